// Cursor reads of keys that hold sorted duplicates, on trees built by hand: single items,
// duplicates kept in a sub-page inside the key's node, and duplicates in a sub-database of
// their own; fixed-size duplicates read a page at a time.
#include <cerrno>
#include <vector>

#include "check.h"
#include "internal.h"
#include "kvt_fixture.h"

using namespace kvttest;

namespace {

// An empty value for items that have only a key. The helpers copy it into a local because the
// calls take a pointer to a non-const value.
const KvtValue kNoData{0, nullptr};

// Builds the main database with the given flags in one write transaction.
class Builder {
 public:
  // Database 1 is set up by writing its flags straight into both the transaction's record and the
  // environment's table, so the two agree. This comes before the comparison setup and the cursor,
  // and the helpers below all work through that one cursor pair.
  Builder(KvtEnvHandle *env, unsigned flags) {
    EXPECT_EQ(kvt_txn_begin(env, nullptr, 0, &txn_), 0);
    txn_->mt_dbs[1].md_flags = uint16_t(flags);
    env->me_dbflags[1] = uint16_t(flags);
    kvt::kvt_default_cmp(env, 1, flags);
    kvt::kvt_cursor_init(&c_.mc, txn_, 1, &c_.mx);
  }
  // A failed put returns before the count goes up, so entries_ covers only what was stored.
  void single(const std::string &key, const std::string &value) {
    KvtValue k = val(key), d = val(value);
    ASSERT_EQ(kvt::kvt_cursor_put0(&c_.mc, &k, &d, 0, 0), 0);
    entries_++;
  }
  // Duplicates inline: a sub-page image of exactly the room its nodes need plus some spare.
  void sub_page(const std::string &key, const std::vector<std::string> &values, size_t fixed = 0) {
    // The buffer starts zeroed and is 400 bytes long. It is a complete small page: the lower bound
    // sits just past the header and the upper bound at the end of the buffer, which describes a
    // page with no items yet.
    std::vector<char> image(400, 0);
    kvt::Page *fp = image.data();
    kvt::hdr(fp)->mp_flags = kvt::PAGE_LEAF | kvt::PAGE_SUB | (fixed ? kvt::PAGE_LEAF_FIXED : 0);
    kvt::hdr(fp)->mp_pad = uint16_t(fixed);
    kvt::hdr(fp)->mp_lower = kvt::PAGEHDRSZ;
    kvt::hdr(fp)->mp_upper = uint16_t(image.size());
    for (size_t i = 0; i < values.size(); i++) {
      // Each duplicate goes in as a key with empty data at index i. The index fixes its place, so
      // values must arrive already in sort order.
      KvtValue v = val(values[i]), empty = kNoData;
      ASSERT_EQ(kvt::kvt_node_add_to(&c_.mc, fp, unsigned(i), &v, &empty, 0, 0), 0);
    }
    KvtValue k = val(key), d{image.size(), image.data()};
    // The whole image becomes the data of one node. NODE_DUP_DATA marks those bytes as duplicates
    // rather than as one 400-byte value.
    ASSERT_EQ(kvt::kvt_cursor_put0(&c_.mc, &k, &d, 0, kvt::NODE_DUP_DATA), 0);
    entries_ += values.size();
  }
  // Duplicates in a sub-database, stored through the sub-cursor as its keys.
  void sub_db(const std::string &key, const std::vector<std::string> &values, size_t fixed = 0) {
    KvtXCursor &mx = c_.mx;
    // The sub-cursor is shared by successive calls, so its record, root and page stack are reset
    // first. Each call therefore starts an empty tree of its own.
    mx.mx_db = kvt::KvtDbRecord{};
    mx.mx_db.md_root = kvt::P_INVALID;
    if (fixed) {
      mx.mx_db.md_flags = KVT_DB_DUP_FIXED;
      mx.mx_db.md_pad = uint32_t(fixed);
    }
    mx.mx_dbflag = kvt::KVT_DBH_DIRTY;
    mx.mx_cursor.mc_snum = 0;
    mx.mx_cursor.mc_flags = kvt::C_SUB_CURSOR;
    for (auto &value : values) {
      KvtValue v = val(value), empty = kNoData;
      ASSERT_EQ(kvt::kvt_cursor_put0(&mx.mx_cursor, &v, &empty, 0, 0), 0);
    }
    // The record is copied only after the loop, because until something is stored it names no
    // valid root. The copy then becomes the key's data, flagged as a sub-database.
    kvt::KvtDbRecord record = mx.mx_db;
    KvtValue k = val(key), d{sizeof(record), &record};
    ASSERT_EQ(kvt::kvt_cursor_put0(&c_.mc, &k, &d, 0, kvt::NODE_DUP_DATA | kvt::NODE_SUB_DB), 0);
    entries_ += values.size();
  }
  void commit() {
    // The count is written by hand and counts duplicates, not keys: a sub-page of three values
    // adds 3 although it is a single node in the main tree.
    txn_->mt_dbs[1].md_entries = entries_;
    ASSERT_EQ(kvt_txn_commit(txn_), 0);
  }

 private:
  KvtTxnHandle *txn_ = nullptr;
  KvtCursorCouple c_;
  uint64_t entries_ = 0;
};

// Three zero-padded digits keep byte order equal to numeric order up to 999; from 1000 on, "1000"
// would sort before "999". With n = 300 the values run from prefix000 to prefix299.
std::vector<std::string> numbered(const std::string &prefix, int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; i++) {
    char buf[8];
    snprintf(buf, sizeof(buf), "%03d", i);
    out.push_back(prefix + buf);
  }
  return out;
}

class Duplicates : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(env_.open(dir_.path(), KVT_ENV_NO_SYNC), 0);
    // Keys a to e alternate the three layouts, so walking across the database crosses from a
    // single item into a sub-page, out again, into a sub-database and out again. That makes 1 + 3
    // + 1 + 300 + 1 = 306 items.
    Builder b(env_, KVT_DB_DUP_SORT);
    b.single("a", "a1");
    b.sub_page("b", {"b1", "b2", "b3"});
    b.single("c", "c1");
    b.sub_db("d", numbered("d", 300));
    b.single("e", "e1");
    ASSERT_NO_FATAL_FAILURE(b.commit());
    // The hand-built pages are checked for consistency before reading, so a mistake in the builder
    // shows up here and not as a puzzling cursor result.
    ASSERT_EQ(check_env(env_), "");
    ASSERT_EQ(kvt_txn_begin(env_, nullptr, KVT_READ_ONLY, &txn_.txn), 0);
    ASSERT_EQ(kvt_cursor_open(txn_.txn, 1, &cursor_), 0);
  }
  // The cursor is closed here, before the members are destroyed and txn_ lets go of the
  // transaction it reads from.
  void TearDown() override { kvt_cursor_close(cursor_); }

  // "key=data" of one operation, "NOTFOUND", or the error code. The key argument lives on
  // between calls, as in a caller's loop: moves inside a key's duplicates leave it as it is.
  std::string get(KvtCursorOp op, const std::string &k = "", const std::string &d = "") {
    if (!k.empty()) {
      sought_ = k;
      key_ = val(sought_);
    }
    wanted_ = d;
    KvtValue data = val(wanted_);
    int rc = kvt_cursor_get(cursor_, &key_, &data, op);
    if (rc == KVT_NOTFOUND) return "NOTFOUND";
    if (rc) return "rc " + std::to_string(rc);
    return str(key_) + "=" + str(data);
  }
  std::string sought_, wanted_;
  KvtValue key_{0, nullptr};

  TempDir dir_;
  Env env_;
  TxnGuard txn_;
  KvtCursorHandle *cursor_ = nullptr;
};

TEST_F(Duplicates, ForwardAndBackwardWalksVisitEveryDuplicate) {
  std::vector<std::string> expect = {"a=a1", "b=b1", "b=b2", "b=b3", "c=c1"};
  for (auto &v : numbered("d", 300)) expect.push_back("d=" + v);
  expect.push_back("e=e1");
  std::vector<std::string> forward, backward;
  for (std::string s = get(KVT_CUR_FIRST); s != "NOTFOUND"; s = get(KVT_CUR_NEXT)) forward.push_back(s);
  for (std::string s = get(KVT_CUR_LAST); s != "NOTFOUND"; s = get(KVT_CUR_PREV)) backward.push_back(s);
  // Reversing the backward walk lets both directions be compared with the same list. A mismatch
  // reports only the item count, not hundreds of strings.
  std::reverse(backward.begin(), backward.end());
  EXPECT_TRUE(forward == expect) << forward.size() << " items forward";
  EXPECT_TRUE(backward == expect) << backward.size() << " items backward";
  KvtStat st;
  ASSERT_EQ(kvt_env_stat(env_, &st), 0);
  // The statistic must count every duplicate: 306 entries for five keys.
  EXPECT_EQ(st.entries, expect.size());
}

// One cursor call and the text get() should return for it. An empty key means the step continues
// with the key already held.
struct Step {
  KvtCursorOp op;
  const char *key, *data, *expect;
};

// Steps run in order on one cursor, so each expectation depends on the position left by the step
// before. The name becomes part of the test's name and has to be unique and valid there.
struct Script {
  const char *name;
  std::vector<Step> steps;
};

// Deriving from the fixture gives each script a freshly built environment and an unpositioned
// cursor.
class DuplicateScript : public Duplicates, public ::testing::WithParamInterface<Script> {};

TEST_P(DuplicateScript, RunsTheScript) {
  for (size_t i = 0; i < GetParam().steps.size(); i++) {
    const Step &s = GetParam().steps[i];
    // A mismatch does not stop the script, so later steps still run; the first failing step number
    // is the one to look at.
    EXPECT_EQ(get(s.op, s.key, s.data), s.expect) << "step " << i;
  }
}

// A failed step inside the duplicates must not move the cursor: after NOTFOUND past b3, CURRENT
// still gives b3. Range lookups stay within the key: b15 sorts between b1 and b2 and so finds b2,
// while b4 is past b3 and finds nothing instead of moving on to c. Going backward, PREV_KEY lands
// on the previous key's last duplicate, b3, whereas NEXT_KEY lands on the first. The expected "rc
// 22" is EINVAL.
INSTANTIATE_TEST_SUITE_P(
    Scripts, DuplicateScript,
    ::testing::Values(
        Script{"sub_page_steps",
               {{KVT_CUR_SEEK, "b", "", "b=b1"},
                {KVT_CUR_NEXT_DUP, "", "", "b=b2"},
                {KVT_CUR_NEXT_DUP, "", "", "b=b3"},
                {KVT_CUR_NEXT_DUP, "", "", "NOTFOUND"},
                {KVT_CUR_CURRENT, "", "", "b=b3"},
                {KVT_CUR_PREV_DUP, "", "", "b=b2"},
                {KVT_CUR_CURRENT, "", "", "b=b2"},
                {KVT_CUR_FIRST_DUP, "", "", "b=b1"},
                {KVT_CUR_PREV_DUP, "", "", "NOTFOUND"},
                {KVT_CUR_CURRENT, "", "", "b=b1"},
                {KVT_CUR_LAST_DUP, "", "", "b=b3"},
                {KVT_CUR_PREV_DUP, "", "", "b=b2"},
                {KVT_CUR_NEXT, "", "", "b=b3"},
                {KVT_CUR_NEXT, "", "", "c=c1"}}},
        Script{"next_key_skips_remaining_duplicates",
               {{KVT_CUR_SEEK, "b", "", "b=b1"},
                {KVT_CUR_NEXT_KEY, "", "", "c=c1"},
                {KVT_CUR_PREV_KEY, "", "", "b=b3"},
                {KVT_CUR_PREV_KEY, "", "", "a=a1"},
                {KVT_CUR_NEXT_DUP, "", "", "NOTFOUND"}}},
        Script{"key_and_data",
               {{KVT_CUR_KEY_DATA, "b", "b2", "b=b2"},
                {KVT_CUR_KEY_DATA, "b", "b4", "NOTFOUND"},
                {KVT_CUR_KEY_DATA_RANGE, "b", "b15", "b=b2"},
                {KVT_CUR_KEY_DATA_RANGE, "b", "b4", "NOTFOUND"},
                {KVT_CUR_KEY_DATA, "x", "x1", "NOTFOUND"}}},
        Script{"key_and_data_of_a_single_item",
               {{KVT_CUR_KEY_DATA, "c", "c1", "c=c1"},
                {KVT_CUR_KEY_DATA, "c", "c2", "NOTFOUND"},
                {KVT_CUR_KEY_DATA_RANGE, "c", "c0", "c=c0"},
                {KVT_CUR_KEY_DATA_RANGE, "c", "c2", "NOTFOUND"},
                {KVT_CUR_FIRST_DUP, "", "", "rc 22"}}},
        Script{"sub_database_steps",
               {{KVT_CUR_SEEK, "d", "", "d=d000"},
                {KVT_CUR_NEXT_DUP, "", "", "d=d001"},
                {KVT_CUR_LAST_DUP, "", "", "d=d299"},
                {KVT_CUR_NEXT_DUP, "", "", "NOTFOUND"},
                {KVT_CUR_KEY_DATA, "d", "d150", "d=d150"},
                {KVT_CUR_PREV, "", "", "d=d149"},
                {KVT_CUR_KEY_DATA_RANGE, "d", "d1505", "d=d151"},
                {KVT_CUR_NEXT_KEY, "", "", "e=e1"},
                {KVT_CUR_PREV, "", "", "d=d299"},
                {KVT_CUR_FIRST_DUP, "", "", "d=d000"},
                {KVT_CUR_PREV, "", "", "c=c1"}}},
        Script{"seek_range_lands_on_the_first_duplicate",
               {{KVT_CUR_SEEK_RANGE, "bb", "", "c=c1"},
                {KVT_CUR_SEEK_RANGE, "ca", "", "d=d000"},
                {KVT_CUR_SEEK_KEY, "b", "", "b=b1"}}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Duplicates, LookupsAndMovesWithoutData) {
  KvtValue key = val("b"), data;
  ASSERT_EQ(kvt_get(txn_.txn, 1, &key, &data), 0);
  EXPECT_EQ(str(data), "b1") << "a lookup returns the first duplicate";
  key = val("d");
  ASSERT_EQ(kvt_get(txn_.txn, 1, &key, &data), 0);
  EXPECT_EQ(str(data), "d000");

  // A move that asks for no data leaves a sub-database's sub-cursor unpositioned; a step
  // inside the duplicates then starts at the first one.
  sought_ = "d";
  key_ = val(sought_);
  ASSERT_EQ(kvt_cursor_get(cursor_, &key_, nullptr, KVT_CUR_SEEK), 0);
  EXPECT_EQ(get(KVT_CUR_PREV_DUP), "NOTFOUND");
  EXPECT_EQ(get(KVT_CUR_NEXT_DUP), "d=d000");
  EXPECT_EQ(get(KVT_CUR_NEXT_DUP), "d=d001");
  // Seeking without data again undoes the positioning of the steps above, so CURRENT also has to
  // find the first duplicate by itself.
  ASSERT_EQ(kvt_cursor_get(cursor_, &key_, nullptr, KVT_CUR_SEEK), 0);
  EXPECT_EQ(get(KVT_CUR_CURRENT), "d=d000");
  // The database was built without KVT_DB_DUP_FIXED, so a request for a whole page of items is
  // refused.
  EXPECT_EQ(kvt_cursor_get(cursor_, &key, &data, KVT_CUR_MULTIPLE), EINVAL) << "not fixed-size";
}

TEST(FixedDuplicates, MultipleReturnsAPageOfItems) {
  TempDir dir;
  Env env;
  ASSERT_EQ(env.open(dir.path(), KVT_ENV_NO_SYNC), 0);
  std::vector<std::string> items;
  // Each item is the 8 raw bytes of a number. On a little-endian machine the first byte holds the
  // whole value from 1 to 10, so the items are in byte order as they stand.
  for (uint64_t i = 1; i <= 10; i++) items.push_back(std::string(reinterpret_cast<char *>(&i), 8));
  {
    Builder b(env, KVT_DB_DUP_SORT | KVT_DB_DUP_FIXED);
    b.single("a", "12345678");
    b.sub_page("f", items, 8);
    b.single("g", "87654321");
    ASSERT_NO_FATAL_FAILURE(b.commit());
  }
  ASSERT_EQ(check_env(env), "");
  TxnGuard t;
  ASSERT_EQ(kvt_txn_begin(env, nullptr, KVT_READ_ONLY, &t.txn), 0);
  KvtCursorHandle *c;
  ASSERT_EQ(kvt_cursor_open(t.txn, 1, &c), 0);
  KvtValue key = val("f"), data;
  ASSERT_EQ(kvt_cursor_get(c, &key, &data, KVT_CUR_SEEK), 0);
  EXPECT_EQ(str(data), items[0]);
  ASSERT_EQ(kvt_cursor_get(c, &key, &data, KVT_CUR_MULTIPLE), 0);
  std::string all;
  for (auto &i : items) all += i;
  // One call returns all ten items joined together, 80 bytes, with no separators.
  EXPECT_EQ(str(data), all);
  EXPECT_EQ(kvt_cursor_get(c, &key, &data, KVT_CUR_NEXT_MULTIPLE), KVT_NOTFOUND)
      << "the key's only page was returned";
  // MULTIPLE has used up the key's items, so the next plain step goes to g and not to the second
  // item of f.
  ASSERT_EQ(kvt_cursor_get(c, &key, &data, KVT_CUR_NEXT), 0);
  EXPECT_EQ(str(key), "g");
  kvt_cursor_close(c);
}

TEST(FixedDuplicates, ASubDatabaseOfFixedItemsIsReadPageByPage) {
  TempDir dir;
  Env env;
  ASSERT_EQ(env.open(dir.path(), KVT_ENV_NO_SYNC), 0);
  std::vector<std::string> items;
  for (uint64_t i = 0; i < 3000; i++) {
    // Values reach 8997, beyond one byte, so the most significant byte must come first for byte
    // order to match numeric order. In little-endian form 258 (02 01) would sort before 255 (ff
    // 00). Multiplying by 3 leaves gaps for the range lookup further down.
    uint64_t big_endian = __builtin_bswap64(i * 3);
    items.push_back(std::string(reinterpret_cast<char *>(&big_endian), 8));
  }
  {
    Builder b(env, KVT_DB_DUP_SORT | KVT_DB_DUP_FIXED);
    b.sub_db("f", items, 8);
    ASSERT_NO_FATAL_FAILURE(b.commit());
  }
  ASSERT_EQ(check_env(env), "") << "fixed-key leaves split along the way";
  TxnGuard t;
  ASSERT_EQ(kvt_txn_begin(env, nullptr, KVT_READ_ONLY, &t.txn), 0);
  KvtCursorHandle *c;
  ASSERT_EQ(kvt_cursor_open(t.txn, 1, &c), 0);
  KvtValue key, data;
  std::string all, expect;
  for (auto &i : items) expect += i;
  int pages = 0;
  // The first call is made on an unpositioned cursor and has to start at the first page. Any
  // nonzero result ends the loop; the comparison with all the expected bytes then catches a walk
  // that stopped early.
  for (int rc = kvt_cursor_get(c, &key, &data, KVT_CUR_NEXT_MULTIPLE); rc == 0;
       rc = kvt_cursor_get(c, &key, &data, KVT_CUR_NEXT_MULTIPLE), pages++) {
    ASSERT_EQ(data.mv_size % 8, 0u);
    all += str(data);
  }
  EXPECT_TRUE(all == expect) << all.size() / 8 << " items read";
  // The items take 24,000 bytes, so pages of 4096 bytes would need at least six.
  EXPECT_GT(pages, 4);
  // Exact and range positioning inside the fixed items.
  std::string probe = items[1234], between = items[1234];
  // Item 1234 holds 3702, whose low byte is 0x76, so adding one gives 3703 without a carry. No
  // item has that value, and the range lookup must move up to item 1235, which holds 3705.
  between[7] = char(between[7] + 1);
  KvtValue k = val("f"), d = val(probe);
  ASSERT_EQ(kvt_cursor_get(c, &k, &d, KVT_CUR_KEY_DATA), 0);
  d = val(between);
  ASSERT_EQ(kvt_cursor_get(c, &k, &d, KVT_CUR_KEY_DATA_RANGE), 0);
  EXPECT_EQ(str(d), items[1235]);
  ASSERT_EQ(kvt_cursor_get(c, &k, &d, KVT_CUR_LAST), 0);
  EXPECT_EQ(str(d), items.back());
  kvt_cursor_close(c);
}

} // namespace

namespace {

// A cursor on a database of sorted duplicates led toward each key (kvt_cursor_lead) answers
// the seeks into the key's duplicates, and the steps after them, as a cursor without a lead:
// duplicates inside the key's node and in a sub-database, in a tree of several levels.
TEST(LedDuplicates, SeekAndStepAsCursorsWithoutALead) {
  TempDir dir;
  Env env;
  // The map size, 64 MiB, and the number of named databases are set before the environment is
  // opened.
  ASSERT_EQ(kvt_env_set_mapsize(env, size_t{64} << 20), 0);
  ASSERT_EQ(kvt_env_set_maxdbs(env, 2), 0);
  ASSERT_EQ(env.open(dir.path(), KVT_ENV_NO_SYNC), 0);
  auto key_of = [](int i) {
    char k[16];
    // Zero padding keeps the keys' byte order the same as their numeric order.
    snprintf(k, sizeof(k), "k%05d", i);
    return std::string(k);
  };
  KvtDbi dbi = 0;
  {
    TxnGuard w;
    ASSERT_EQ(kvt_txn_begin(env, nullptr, 0, &w.txn), 0);
    ASSERT_EQ(kvt_dbi_open(w.txn, "dups", KVT_DB_CREATE | KVT_DB_DUP_SORT, &dbi), 0);
    for (int i = 0; i < 3000; i++) {
      std::string k = key_of(i);
      // Every hundredth key holds enough duplicates for a sub-database of its own.
      for (const std::string &v : numbered("v" + std::string(40, 'x'), i % 100 == 0 ? 300 : 3)) {
        KvtValue key = val(k), data = val(v);
        ASSERT_EQ(kvt_put(w.txn, dbi, &key, &data, 0), 0);
      }
    }
    // release() hands the transaction over to the commit, so the guard no longer ends it.
    ASSERT_EQ(kvt_txn_commit(w.release()), 0);
  }
  TxnGuard r;
  ASSERT_EQ(kvt_txn_begin(env, nullptr, KVT_READ_ONLY, &r.txn), 0);
  KvtStat st{};
  ASSERT_EQ(kvt_stat(r.txn, dbi, &st), 0);
  ASSERT_GE(st.depth, 2u);
  KvtCursorHandle *plain = nullptr, *led = nullptr;
  ASSERT_EQ(kvt_cursor_open(r.txn, dbi, &plain), 0);
  ASSERT_EQ(kvt_cursor_open(r.txn, dbi, &led), 0);
  // The outcome of a seek and two steps after it, on one cursor.
  auto run = [](KvtCursorHandle *c, KvtCursorOp op, const std::string &k, const std::string &d) {
    std::string out;
    KvtValue key = val(k), data = val(d);
    int rc = kvt_cursor_get(c, &key, &data, op);
    for (KvtCursorOp step : {KVT_CUR_NEXT_DUP, KVT_CUR_NEXT}) {
      out += rc == 0 ? str(key) + "=" + str(data) + " " : "rc " + std::to_string(rc) + " ";
      if (rc == 0) rc = kvt_cursor_get(c, &key, &data, step);
    }
    return out + (rc == 0 ? str(key) + "=" + str(data) : "rc " + std::to_string(rc));
  };
  const std::string x(40, 'x');
  // Steps of 7 visit 429 keys. Five of them, the multiples of 700, have a sub-database; the others
  // have three duplicates.
  for (int i = 0; i < 3000; i += 7) {
    const std::string k = key_of(i);
    const struct {
      KvtCursorOp op;
      std::string data;
    } seeks[] = {{KVT_CUR_SEEK, ""},
                 {KVT_CUR_KEY_DATA, "v" + x + "001"},
                 {KVT_CUR_KEY_DATA, "v" + x + "005"},
                 {KVT_CUR_KEY_DATA_RANGE, "v" + x + "0015"},
                 {KVT_CUR_KEY_DATA_RANGE, "w"}};
    for (const auto &s : seeks) {
      KvtValue lk = val(k);
      // The lead is given anew before each seek, since the steps of the previous run may have
      // taken the cursor on to another key. The plain cursor makes the same calls and supplies the
      // expected answer.
      kvt_cursor_lead(led, &lk);
      EXPECT_EQ(run(led, s.op, k, s.data), run(plain, s.op, k, s.data)) << k << " " << s.op;
    }
  }
  // Both cursors are closed before the guard r ends their transaction.
  kvt_cursor_close(plain);
  kvt_cursor_close(led);
}

}  // namespace
