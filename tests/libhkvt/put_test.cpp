// Storing: the put flags, node sizes and the overflow limit, replacing data in place and on
// new overflow runs, page splits (appends, middle inserts, root splits), cursors kept on their
// items, and deletes down to an empty tree.
#include <unistd.h>

#include <cerrno>
#include <map>

#include "case_name.h"
#include "check.h"
#include "internal.h"
#include "kvt_fixture.h"

using namespace kvttest;

namespace {

// The tests put, replace and delete items through a write transaction, then compare the stored
// data, the tree's page counts or the cursors' positions with worked-out values. The fixture opens
// an environment in a temporary directory, and its helpers put, get, stat and leaf_of all act on
// database 1 of the open transaction, so they see changes not yet committed. commit() ends that
// transaction, has the environment checked and begins the next one, so whatever follows it works
// on committed pages. Expected sizes are derived from the system's page size, kPage.
const size_t kPage = size_t(sysconf(_SC_PAGESIZE));
// With 4096-byte pages this is 4080 / 2 = 2040. NodeLimit's cases sit on both sides of it.
const size_t kNodeMax = (kPage - 16) / 2;

// Rounds a node size up to even, as pages store them.
size_t even_size(size_t n) { return (n + 1) & ~size_t{1}; }

// Members are destroyed in reverse order: the transaction guard first, then the environment, then
// the directory, so each goes before what it depends on.
class PutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(kvt_env_set_mapsize(env_, 256 << 20), 0);
    ASSERT_EQ(env_.open(dir_.path(), KVT_ENV_NO_SYNC), 0);
    ASSERT_EQ(kvt_txn_begin(env_, nullptr, 0, &txn_.txn), 0);
  }
  // Returns the result code unchecked, so a test can expect a refusal as easily as a success.
  int put(const std::string &k, const std::string &v, unsigned flags = 0) {
    KvtValue key = val(k), data = val(v);
    return kvt_put(txn_.txn, 1, &key, &data, flags);
  }
  // Folds the result code into the returned string, so one comparison with the expected value also
  // fails when the key is missing or the read goes wrong.
  std::string get(const std::string &k) {
    KvtValue key = val(k), data;
    int rc = kvt_get(txn_.txn, 1, &key, &data);
    return rc == 0 ? str(data) : rc == KVT_NOTFOUND ? "<missing>" : "<error>";
  }
  // Reads the record of database 1 inside the write transaction, so the counts include uncommitted
  // puts and deletes.
  KvtStat stat() {
    KvtStat st;
    kvt::kvt_stat0(env_, &txn_.txn->mt_dbs[1], &st);
    return st;
  }
  // The check runs between two transactions, once the old one is committed and before the next
  // begins. Page pointers and cursors taken before the call belong to the ended transaction; tests
  // look them up again.
  void commit() {
    ASSERT_EQ(kvt_txn_commit(txn_.release()), 0);
    ASSERT_EQ(check_env(env_), "");
    ASSERT_EQ(kvt_txn_begin(env_, nullptr, 0, &txn_.txn), 0);
  }
  // The leaf holding a key, through a cursor of the write transaction.
  kvt::Page *leaf_of(const std::string &k, unsigned *index = nullptr) {
    // The cursor lives only for this call. When the key isn't found the result is null and *index
    // is left unwritten; otherwise the top of the cursor's stack gives the leaf and the item's
    // position on it.
    KvtCursorCouple c;
    kvt::kvt_cursor_init(&c.mc, txn_.txn, 1, nullptr);
    KvtValue key = val(k), data;
    int exact = 0;
    if (kvt::kvt_cursor_set(&c.mc, &key, &data, KVT_CUR_SEEK, &exact)) return nullptr;
    if (index) *index = c.mc.mc_ki[c.mc.mc_top];
    return c.mc.mc_pg[c.mc.mc_top];
  }

  TempDir dir_;
  Env env_;
  TxnGuard txn_;
};

TEST_F(PutTest, FlagChecks) {
  // Key length is tested at its edges: 512 bytes is refused, 511 accepted, and an empty key
  // refused.
  std::string long_key(512, 'k');
  EXPECT_EQ(put(long_key, "v"), EINVAL);
  EXPECT_EQ(put(std::string(511, 'k'), "v"), 0);
  EXPECT_EQ(put("", "v"), EINVAL);
  EXPECT_EQ(put("k", "v", KVT_PUT_CURRENT), EINVAL) << "kvt_put takes no cursor flags";
  EXPECT_EQ(put("k", "v", KVT_PUT_MULTIPLE), EINVAL);
  KvtValue key = val("k"), data = val("v");
  EXPECT_EQ(kvt_put(txn_.txn, 0, &key, &data, 0), EINVAL) << "the free-page database";
  EXPECT_EQ(kvt_put(txn_.txn, 2, &key, &data, 0), EINVAL);
  TxnGuard reader;
  ASSERT_EQ(kvt_txn_begin(env_, nullptr, KVT_READ_ONLY, &reader.txn), 0);
  EXPECT_EQ(kvt_put(reader.txn, 1, &key, &data, 0), EACCES);
}

TEST_F(PutTest, NoOverwriteReturnsTheStoredData) {
  ASSERT_EQ(put("k", "first"), 0);
  // Calls kvt_put directly because data is also an output here: on KVT_KEYEXIST it holds the
  // stored value, which the put helper would drop with its local variable.
  KvtValue key = val("k"), data = val("second");
  EXPECT_EQ(kvt_put(txn_.txn, 1, &key, &data, KVT_PUT_NO_OVERWRITE), KVT_KEYEXIST);
  EXPECT_EQ(str(data), "first");
  EXPECT_EQ(get("k"), "first");
  EXPECT_EQ(put("new", "x", KVT_PUT_NO_OVERWRITE), 0);
  EXPECT_EQ(stat().entries, 2u);
}

TEST_F(PutTest, AppendFillsPagesAndRefusesLowerKeys) {
  const int n = 2000;
  std::string value(100, 'v');
  for (int i = 0; i < n; i++) {
    char k[16];
    // Padding with zeros makes byte order equal numeric order, so every key is higher than the one
    // before, as KVT_PUT_APPEND requires.
    snprintf(k, sizeof(k), "%08d", i);
    ASSERT_EQ(put(k, value, KVT_PUT_APPEND), 0) << i;
  }
  // A node of 8 + 8 + 100 bytes and its offset: 118 bytes, 34 to a 4 KiB page.
  size_t per_page = (kPage - 16) / (even_size(8 + 8 + 100) + 2);
  // Division rounded up: with 34 nodes to a page, (2000 + 33) / 34 = 59 leaves, of which 58 hold
  // 1972 items and the last holds 28. It must be checked before the replacements below shrink a
  // node.
  EXPECT_EQ(stat().leaf_pages, (n + per_page - 1) / per_page) << "every leaf but the last is full";
  EXPECT_EQ(put("00000005", "lower"), 0) << "without the flag a lower key is fine";
  // The flag compares with the highest key, 00001999, so 00000004 is refused although it exists.
  EXPECT_EQ(put("00000004", "lower", KVT_PUT_APPEND), KVT_KEYEXIST);
  EXPECT_EQ(get("00000004"), value) << "the last key's data is not overwritten";
  char last[16];
  snprintf(last, sizeof(last), "%08d", n - 1);
  EXPECT_EQ(get(last), value);
  EXPECT_EQ(put(last, "again", KVT_PUT_APPEND), 0) << "the last key itself is replaced";
  EXPECT_EQ(get(last), "again");
  EXPECT_EQ(stat().entries, uint64_t(n));
  commit();
}

struct SizeCase {
  size_t key, data;
  uint64_t overflow_pages; // pages of the run, 0 when the data stays in its node
};

// SetUp runs anew for each parameter, so the tree holds one item and the overflow count is that
// item's alone.
class NodeLimit : public PutTest, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(NodeLimit, DataMovesToAnOverflowRunAtTheNodeLimit) {
  const SizeCase &c = GetParam();
  std::string key(c.key, 'k'), data(c.data, 'd');
  ASSERT_EQ(put(key, data), 0);
  EXPECT_EQ(stat().overflow_pages, c.overflow_pages);
  EXPECT_EQ(get(key), data);
  commit();
  EXPECT_EQ(get(key), data);
}

// With 4096-byte pages, 8 + 10 + 2021 = 2039 bytes stay in the node, while one byte more reaches
// 2040 and moves the data out. A run has one 16-byte header: 4080 bytes fill one page, 4081 need
// two, and 12288 + 16 need four.
INSTANTIATE_TEST_SUITE_P(
    Sizes, NodeLimit,
    ::testing::Values(SizeCase{10, kNodeMax - 8 - 10 - 1, 0}, SizeCase{10, kNodeMax - 8 - 10, 1},
                      SizeCase{1, kPage - 16, 1}, SizeCase{1, kPage - 15, 2},
                      SizeCase{511, kPage * 3, 4}),
    [](const auto &info) {
      // The test framework needs a distinct name for each case, so both sizes go into it.
      return vds_test::CaseName("key", info.param.key, "data", info.param.data);
    });

TEST_F(PutTest, OverflowReplacementInPlaceAndOnNewRuns) {
  ASSERT_EQ(put("big", std::string(10000, 'a')), 0);
  // "big" is the only key, so its node is at index 0 of the leaf.
  uint64_t first_run = kvt::node_big_pgno(kvt::node_at(leaf_of("big"), 0));
  // With 4096-byte pages, 10000 + 16 and 9000 + 16 bytes both need three pages, so the new value
  // fits the run already there.
  ASSERT_EQ(put("big", std::string(9000, 'b')), 0);
  EXPECT_EQ(kvt::node_big_pgno(kvt::node_at(leaf_of("big"), 0)), first_run)
      << "a run written in this transaction is rewritten";
  EXPECT_EQ(get("big"), std::string(9000, 'b')) << "with the new size";
  EXPECT_EQ(stat().overflow_pages, 3u);
  commit();
  EXPECT_EQ(get("big"), std::string(9000, 'b'));

  // Two pages would fit in the old three-page run, but that run was committed, so the data must go
  // elsewhere.
  ASSERT_EQ(put("big", std::string(5000, 'c')), 0);
  EXPECT_NE(kvt::node_big_pgno(kvt::node_at(leaf_of("big"), 0)), first_run)
      << "a committed run is never written over";
  EXPECT_EQ(stat().overflow_pages, 2u);
  ASSERT_EQ(put("big", std::string(30000, 'd')), 0) << "a longer value needs a new run";
  // The header's 16 bytes less one, then division and plus one, rounds up: 30015 / 4096 + 1 = 8
  // pages.
  EXPECT_EQ(stat().overflow_pages, (30000 + 15) / kPage + 1);
  ASSERT_EQ(put("big", "small again"), 0);
  EXPECT_EQ(get("big"), "small again");
  commit();
  EXPECT_EQ(get("big"), "small again");
}

TEST_F(PutTest, SameSizeReplacementLeavesTheNodeInPlace) {
  for (int i = 0; i < 20; i++) ASSERT_EQ(put("key" + std::to_string(i), "value-" + std::to_string(i % 10)), 0);
  unsigned before = 0, after = 0;
  kvt::Page *page = leaf_of("key7", &before);
  // Keeps the address of the data itself, so the later comparison shows that the bytes were
  // overwritten where they lay and the node was not rebuilt.
  const char *data_at = kvt::node_data(kvt::node_at(page, before));
  ASSERT_EQ(put("key7", "VALUE-7"), 0);
  EXPECT_EQ(leaf_of("key7", &after), page);
  EXPECT_EQ(after, before);
  EXPECT_EQ(kvt::node_data(kvt::node_at(page, after)), data_at);
  EXPECT_EQ(get("key7"), "VALUE-7");
  EXPECT_EQ(put("key7", "longer value"), 0);
  EXPECT_EQ(get("key7"), "longer value");
  EXPECT_EQ(stat().entries, 20u);
}

TEST_F(PutTest, ReserveHandsOutTheRoom) {
  // The first size stays in the node and the second goes to an overflow run, so both ways of
  // handing out room are covered.
  for (size_t size : {size_t{16}, size_t{9000}}) {
    std::string k = "reserved" + std::to_string(size);
    // Only the size goes in; the put sets mv_data to the reserved room, which the caller must fill
    // before the commit.
    KvtValue key = val(k), data{size, nullptr};
    ASSERT_EQ(kvt_put(txn_.txn, 1, &key, &data, KVT_PUT_RESERVE), 0);
    ASSERT_NE(data.mv_data, nullptr);
    std::memset(data.mv_data, 'r', size);
    EXPECT_EQ(get(k), std::string(size, 'r'));
  }
  commit();
  EXPECT_EQ(get("reserved9000"), std::string(9000, 'r'));
}

TEST_F(PutTest, RootSplitRaisesTheDepth) {
  std::string value(200, 'v');
  // Shared by both loops, so the second goes on with new keys rather than replacing old ones.
  int i = 0;
  while (stat().depth < 2) ASSERT_EQ(put("key" + std::to_string(i++), value), 0);
  KvtStat st = stat();
  EXPECT_EQ(st.branch_pages, 1u);
  EXPECT_EQ(st.leaf_pages, 2u);
  while (stat().depth < 3) ASSERT_EQ(put("key" + std::to_string(i++), value), 0);
  EXPECT_EQ(stat().branch_pages, 3u) << "the old root split and a new root was made";
  commit();
}

TEST_F(PutTest, MiddleInsertSplitsAtHalf) {
  // Fill one leaf with keys 0, 2, 4, ... then insert an odd key in the middle.
  std::string value(100, 'v');
  std::vector<std::string> keys;
  for (int i = 0;; i += 2) {
    char k[16];
    snprintf(k, sizeof(k), "%06d", i);
    KvtValue key = val(k), data = val(value);
    // Stops just before a put that would split the leaf. The emptiness test comes first because
    // leaf_of needs a stored key. With 4096-byte pages each item takes 8 + 6 + 100 + 2 = 116
    // bytes, so 35 keys fit, 000000 to 000068.
    if (!keys.empty() && kvt::free_space(leaf_of(keys[0])) < kvt::kvt_leaf_size(env_, &key, &data))
      break;
    ASSERT_EQ(put(k, value), 0);
    keys.push_back(k);
  }
  size_t n = keys.size();
  ASSERT_EQ(stat().leaf_pages, 1u);
  // An odd number is not among the keys, so this is an insert, between 000010 and 000012.
  ASSERT_EQ(put("000011", value), 0);
  ASSERT_EQ(stat().leaf_pages, 2u);
  unsigned index;
  kvt::Page *left = leaf_of(keys[0]);
  kvt::Page *right = leaf_of(keys[n - 1]);
  ASSERT_NE(left, right);
  // A difference of one is allowed because n + 1 items may be an odd number; 36 items split 18 and
  // 18.
  EXPECT_LE(std::abs(int(kvt::num_keys(left)) - int(kvt::num_keys(right))), 1);
  EXPECT_EQ(kvt::num_keys(left) + kvt::num_keys(right), n + 1);
  ASSERT_NE(leaf_of("000011", &index), nullptr);
  commit();
}

TEST_F(PutTest, OtherCursorsStayOnTheirItems) {
  for (int i = 0; i < 30; i++) ASSERT_EQ(put("key" + std::to_string(100 + i * 2), std::string(100, 'v')), 0);
  KvtCursorHandle *writer, *watcher;
  ASSERT_EQ(kvt_cursor_open(txn_.txn, 1, &writer), 0);
  ASSERT_EQ(kvt_cursor_open(txn_.txn, 1, &watcher), 0);
  KvtValue key = val("key150"), data;
  ASSERT_EQ(kvt_cursor_get(watcher, &key, &data, KVT_CUR_SEEK), 0);
  // Inserts before and after the watched item, on its page and, once pages split, beyond.
  for (int i = 0; i < 300; i++) {
    // 37 and 200 share no factor, so the numbers 100 to 299 come in scattered order, and the
    // suffix i keeps repeated ones distinct. Those below 150 land before the watched item, the
    // others after it.
    std::string k = "key" + std::to_string(100 + (i * 37) % 200) + "x" + std::to_string(i);
    std::string v(100, 'w');
    KvtValue kk = val(k), dd = val(v);
    ASSERT_EQ(kvt_cursor_put(writer, &kk, &dd, 0), 0);
    KvtValue cur, curdata;
    ASSERT_EQ(kvt_cursor_get(watcher, &cur, &curdata, KVT_CUR_CURRENT), 0) << i;
    ASSERT_EQ(str(cur), "key150") << "after insert " << i;
    ASSERT_EQ(str(curdata), std::string(100, 'v'));
  }
  EXPECT_GT(stat().leaf_pages, 5u);
  KvtValue next, nextdata;
  ASSERT_EQ(kvt_cursor_get(watcher, &next, &nextdata, KVT_CUR_NEXT), 0);
  // Number 150 comes up at i = 50 and i = 250, and both keys sort directly after key150.
  EXPECT_EQ(str(next).substr(0, 7), "key150x");
  kvt_cursor_close(writer);
  kvt_cursor_close(watcher);
  commit();
}

// A replacement with larger data removes the item's node and inserts it again, which can
// split the page: cursors on the item, and on the items behind it, keep their items.
TEST_F(PutTest, ReplacementsThatSplitKeepCursorsOnTheirItems) {
  for (int i = 0; i < 30; i++) ASSERT_EQ(put("key" + std::to_string(100 + i), std::string(100, 'v')), 0);
  ASSERT_EQ(stat().leaf_pages, 1u);
  // Three neighbours and the last item of the leaf: replacing one key tests the cursor on it as
  // well as those on items behind it.
  const char *watched[] = {"key110", "key111", "key112", "key129"};
  KvtCursorHandle *watchers[4];
  for (int w = 0; w < 4; w++) {
    ASSERT_EQ(kvt_cursor_open(txn_.txn, 1, &watchers[w]), 0);
    KvtValue key = val(watched[w]), data;
    ASSERT_EQ(kvt_cursor_get(watchers[w], &key, &data, KVT_CUR_SEEK), 0);
  }
  for (int round = 0; round < 3; round++) {
    for (int i = 0; i < 30; i++) {
      std::string k = "key" + std::to_string(100 + (i * 7) % 30);
      // The data grows to 160, 220 and 280 bytes by round, so each put is a replacement with
      // larger data. Since 7 and 30 share no factor, a round reaches every key once.
      ASSERT_EQ(put(k, std::string(100 + 60 * (round + 1), 'r')), 0);
      for (int w = 0; w < 4; w++) {
        KvtValue cur, curdata;
        ASSERT_EQ(kvt_cursor_get(watchers[w], &cur, &curdata, KVT_CUR_CURRENT), 0);
        ASSERT_EQ(str(cur), watched[w]) << "round " << round << " after " << k;
      }
    }
  }
  EXPECT_GT(stat().leaf_pages, 3u);
  for (auto *c : watchers) kvt_cursor_close(c);
  commit();
}

TEST_F(PutTest, CurrentReplacesTheItemAtTheCursor) {
  for (int i = 0; i < 10; i++) ASSERT_EQ(put("k" + std::to_string(i), "short"), 0);
  KvtCursorHandle *c;
  ASSERT_EQ(kvt_cursor_open(txn_.txn, 1, &c), 0);
  KvtValue key = val("k4"), data;
  ASSERT_EQ(kvt_cursor_get(c, &key, &data, KVT_CUR_SEEK), 0);
  // The values cover the same size, a longer one, one on an overflow run, and a return to the
  // node. The cursor is not repositioned in between, so each replacement must leave it on k4.
  for (const std::string &v : std::vector<std::string>{"SHORT", "a much longer value than before",
                                                        std::string(9000, 'o'), "x"}) {
    KvtValue d = val(v);
    ASSERT_EQ(kvt_cursor_put(c, &key, &d, KVT_PUT_CURRENT), 0);
    EXPECT_EQ(get("k4"), v);
    EXPECT_EQ(stat().entries, 10u) << "a replaced item is still one entry";
  }
  KvtCursorHandle *fresh;
  ASSERT_EQ(kvt_cursor_open(txn_.txn, 1, &fresh), 0);
  EXPECT_EQ(kvt_cursor_put(fresh, &key, &data, KVT_PUT_CURRENT), EINVAL) << "not positioned";
  kvt_cursor_close(fresh);
  kvt_cursor_close(c);
  commit();
}

TEST_F(PutTest, DeletingEverythingLeavesAnEmptyTreeAndFreesItsPages) {
  std::vector<std::string> keys;
  // 7919 and 3000 share no factor, so all 3000 keys are distinct and arrive in scattered order.
  for (int i = 0; i < 3000; i++) keys.push_back("key" + std::to_string(i * 7919 % 3000));
  // Keys of 4 to 7 characters give values of 80 to 140 bytes, so node sizes differ within a page.
  for (auto &k : keys) ASSERT_EQ(put(k, std::string(k.size() * 20, 'v')), 0);
  ASSERT_EQ(put("overflow", std::string(20000, 'o')), 0);
  commit();
  ASSERT_GE(stat().depth, 2u);
  KvtValue key = val("missing");
  EXPECT_EQ(kvt_del(txn_.txn, 1, &key, nullptr), KVT_NOTFOUND);
  key = val("overflow");
  ASSERT_EQ(kvt_del(txn_.txn, 1, &key, nullptr), 0);
  EXPECT_EQ(stat().overflow_pages, 0u);
  for (size_t i = 0; i < keys.size(); i++) {
    // A step of 13, which shares no factor with 3000, deletes each key exactly once in an order
    // unlike that of the inserts.
    KvtValue k = val(keys[(i * 13) % keys.size()]);
    ASSERT_EQ(kvt_del(txn_.txn, 1, &k, nullptr), 0) << i;
  }
  KvtStat st = stat();
  EXPECT_EQ(st.entries, 0u);
  // An empty tree has no root page at all, hence depth 0 and not 1.
  EXPECT_EQ(st.depth, 0u);
  EXPECT_EQ(st.leaf_pages + st.branch_pages, 0u);
  commit();
}

TEST_F(PutTest, CursorDeleteMovesToTheNextItem) {
  for (int i = 0; i < 5; i++) ASSERT_EQ(put("k" + std::to_string(i), "v"), 0);
  KvtCursorHandle *c;
  ASSERT_EQ(kvt_cursor_open(txn_.txn, 1, &c), 0);
  KvtValue key = val("k2"), data;
  ASSERT_EQ(kvt_cursor_get(c, &key, &data, KVT_CUR_SEEK), 0);
  ASSERT_EQ(kvt_cursor_del(c, 0), 0);
  ASSERT_EQ(kvt_cursor_get(c, &key, &data, KVT_CUR_CURRENT), 0);
  // The cursor now stands on the item that followed the deleted one, without a move.
  EXPECT_EQ(str(key), "k3");
  ASSERT_EQ(kvt_cursor_get(c, &key, &data, KVT_CUR_LAST), 0);
  ASSERT_EQ(kvt_cursor_del(c, 0), 0);
  EXPECT_EQ(kvt_cursor_get(c, &key, &data, KVT_CUR_CURRENT), EINVAL)
      << "deleting the last item of a page leaves the cursor unpositioned";
  EXPECT_EQ(kvt_cursor_del(c, 0), EINVAL);
  kvt_cursor_close(c);
  // k2 and k4 are gone; k0, k1 and k3 remain.
  EXPECT_EQ(stat().entries, 3u);
  TxnGuard reader;
  // The fixture's write transaction is still open, so the reader sees the state before any of the
  // puts.
  ASSERT_EQ(kvt_txn_begin(env_, nullptr, KVT_READ_ONLY, &reader.txn), 0);
  ASSERT_EQ(kvt_cursor_open(reader.txn, 1, &c), 0);
  ASSERT_EQ(kvt_cursor_get(c, &key, &data, KVT_CUR_FIRST), KVT_NOTFOUND) << "nothing committed";
  kvt_cursor_close(c);
}

} // namespace
