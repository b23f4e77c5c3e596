// Damaged data files: pages whose header, nodes or overflow runs do not fit where they
// should give result codes on read, never a read outside the page or the file, and the
// consistency walk names the damage.
#include <fcntl.h>
#include <unistd.h>

#include <gmock/gmock.h>

#include "check.h"
#include "internal.h"
#include "kvt_fixture.h"

using namespace kvttest;
using ::testing::HasSubstr;

namespace {

const size_t kPage = size_t(sysconf(_SC_PAGESIZE));

// Where the items of the one-leaf tree lie in the file.
struct Layout {
  size_t leaf;                 // file offset of the root leaf
  std::vector<size_t> nodes;   // file offsets of its nodes, in key order ("a", "b", "big")
  uint64_t leaf_pgno, run_pgno; // the leaf's page and the first page of big's overflow run
};

struct DamageCase {
  const char *name;
  void (*damage)(std::vector<unsigned char> &, const Layout &);
  // The key read after the damage: "" for a walk from the first item, "key" for a lookup,
  // "@key" for a cursor seek ("@key@key2" for a second seek with the same cursor), "@key>" and
  // "@key<" for a seek and a step to the next or the previous item.
  const char *read;
  int expect;
  const char *found; // what the consistency walk reports
};

class DamagedPage : public ::testing::TestWithParam<DamageCase> {};

TEST_P(DamagedPage, GivesAResultCode) {
  const DamageCase &c = GetParam();
  TempDir dir;
  Layout at{};
  {
    Env env;
    ASSERT_EQ(env.open(dir.path()), 0);
    ASSERT_EQ(put_all(env, {{"a", "one"}, {"b", "two"}, {"big", std::string(3 * kPage, 'B')}}), 0);
    KvtTxnHandle *txn;
    ASSERT_EQ(kvt_txn_begin(env, nullptr, KVT_READ_ONLY, &txn), 0);
    at.leaf_pgno = txn->mt_dbs[kvt::MAIN_DBI].md_root;
    at.leaf = at.leaf_pgno * kPage;
    const kvt::Page *leaf = env.get()->me_map + at.leaf;
    ASSERT_EQ(kvt::num_keys(leaf), 3u);
    for (unsigned i = 0; i < 3; i++) at.nodes.push_back(at.leaf + kvt::node_offset(leaf, i));
    at.run_pgno = kvt::node_big_pgno(kvt::node_at(leaf, 2));
    kvt_txn_abort(txn);
  }
  auto bytes = read_file(dir.file("data.kvt"));
  c.damage(bytes, at);
  write_file(dir.file("data.kvt"), bytes);

  Env env;
  ASSERT_EQ(env.open(dir.path(), KVT_READ_ONLY), 0);
  TxnGuard txn;
  ASSERT_EQ(kvt_txn_begin(env, nullptr, KVT_READ_ONLY, &txn.txn), 0);
  KvtValue key, data;
  int rc;
  if (*c.read == '@') {
    std::string keys = c.read + 1;
    char step = keys.back() == '<' || keys.back() == '>' ? keys.back() : 0;
    if (step) keys.pop_back();
    KvtCursorHandle *mc;
    ASSERT_EQ(kvt_cursor_open(txn.txn, 1, &mc), 0);
    rc = 0;
    for (size_t from = 0; rc == 0 && from <= keys.size();) {
      size_t end = std::min(keys.find('@', from), keys.size());
      std::string k = keys.substr(from, end - from);
      key = val(k);
      rc = kvt_cursor_get(mc, &key, &data, KVT_CUR_SEEK);
      from = end + 1;
    }
    if (rc == 0 && step)
      rc = kvt_cursor_get(mc, &key, &data, step == '>' ? KVT_CUR_NEXT : KVT_CUR_PREV);
    kvt_cursor_close(mc);
  } else if (*c.read) {
    std::string k = c.read;
    key = val(k);
    rc = kvt_get(txn.txn, 1, &key, &data);
  } else {
    KvtCursorHandle *mc;
    ASSERT_EQ(kvt_cursor_open(txn.txn, 1, &mc), 0);
    rc = kvt_cursor_get(mc, &key, &data, KVT_CUR_FIRST);
    while (rc == 0) rc = kvt_cursor_get(mc, &key, &data, KVT_CUR_NEXT);
    kvt_cursor_close(mc);
  }
  EXPECT_EQ(rc, c.expect) << kvt_strerror(rc);
  char fault[256];
  EXPECT_EQ(kvt_env_check(env, fault, sizeof(fault)), KVT_CORRUPTED);
  EXPECT_THAT(std::string(fault), HasSubstr(std::string("page ") + std::to_string(at.leaf_pgno) +
                               " of the main database: "));
  EXPECT_THAT(std::string(fault), HasSubstr(c.found));
}

// Node header fields: data size at 0, flags at 4, key size at 6.
INSTANTIATE_TEST_SUITE_P(
    Damage, DamagedPage,
    ::testing::Values(
        DamageCase{"node_offset_past_the_page",
                   [](auto &b, const Layout &l) { write_at<uint16_t>(b, l.leaf + 16, uint16_t(kPage - 4)); },
                   "a", KVT_CORRUPTED,
                   "a node outside the node area"},
        DamageCase{"node_offset_in_the_header",
                   [](auto &b, const Layout &l) { write_at<uint16_t>(b, l.leaf + 18, 4); }, "",
                   KVT_CORRUPTED,
                   "a node outside the node area"},
        DamageCase{"key_past_the_page",
                   [](auto &b, const Layout &l) { write_at<uint16_t>(b, l.nodes[0] + 6, 60000); },
                   "a", KVT_CORRUPTED,
                   "a key longer than any store accepts"},
        // A lookup checks the nodes its search reaches ("b" is found at the first probe):
        // the damaged one is never read, and the walk over every item finds it.
        DamageCase{"key_past_the_page_beside_the_item_looked_up",
                   [](auto &b, const Layout &l) { write_at<uint16_t>(b, l.nodes[0] + 6, 60000); },
                   "b", 0,
                   "a key longer than any store accepts"},
        // A seek checks the nodes of its leaf that it reads, like a lookup; a step from there
        // checks the whole leaf first, whichever node it lands on.
        DamageCase{"key_past_the_page_beside_the_item_sought",
                   [](auto &b, const Layout &l) { write_at<uint16_t>(b, l.nodes[0] + 6, 60000); },
                   "@b", 0,
                   "a key longer than any store accepts"},
        DamageCase{"key_past_the_page_of_the_item_sought",
                   [](auto &b, const Layout &l) { write_at<uint16_t>(b, l.nodes[1] + 6, 60000); },
                   "@b", KVT_CORRUPTED,
                   "a key longer than any store accepts"},
        DamageCase{"key_past_the_page_compared_by_a_second_seek",
                   [](auto &b, const Layout &l) { write_at<uint16_t>(b, l.nodes[0] + 6, 60000); },
                   "@b@big", KVT_CORRUPTED,
                   "a key longer than any store accepts"},
        DamageCase{"key_past_the_page_stepped_onto_after_a_seek",
                   [](auto &b, const Layout &l) { write_at<uint16_t>(b, l.nodes[0] + 6, 60000); },
                   "@b<", KVT_CORRUPTED,
                   "a key longer than any store accepts"},
        DamageCase{"key_past_the_page_behind_a_step_after_a_seek",
                   [](auto &b, const Layout &l) { write_at<uint16_t>(b, l.nodes[0] + 6, 60000); },
                   "@b>", KVT_CORRUPTED,
                   "a key longer than any store accepts"},
        DamageCase{"inline_data_past_the_page_sought",
                   [](auto &b, const Layout &l) { write_at<uint32_t>(b, l.nodes[1], 100000); },
                   "@b", KVT_CORRUPTED,
                   "a node past the page"},
        DamageCase{"upper_past_the_page_sought",
                   [](auto &b, const Layout &l) { write_at<uint16_t>(b, l.leaf + 14, uint16_t(kPage + 2)); },
                   "@a", KVT_CORRUPTED,
                   "a header whose offsets lie outside the page"},
        DamageCase{"leaf_marked_dirty_sought",
                   [](auto &b, const Layout &l) {
                     write_at<uint16_t>(b, l.leaf + 10, kvt::PAGE_LEAF | kvt::PAGE_DIRTY);
                   },
                   "@a", KVT_CORRUPTED,
                   "the dirty flag in the file"},
        DamageCase{"key_past_the_page_in_a_walk",
                   [](auto &b, const Layout &l) { write_at<uint16_t>(b, l.nodes[0] + 6, 60000); },
                   "", KVT_CORRUPTED,
                   "a key longer than any store accepts"},
        DamageCase{"key_longer_than_any_store_accepts_in_a_walk",
                   [](auto &b, const Layout &l) { write_at<uint16_t>(b, l.nodes[0] + 6, 512); },
                   "", KVT_CORRUPTED,
                   "a key longer than any store accepts"},
        DamageCase{"inline_data_past_the_page",
                   [](auto &b, const Layout &l) { write_at<uint32_t>(b, l.nodes[1], 100000); },
                   "", KVT_CORRUPTED,
                   "a node past the page"},
        DamageCase{"lower_above_upper",
                   [](auto &b, const Layout &l) { write_at<uint16_t>(b, l.leaf + 12, uint16_t(kPage - 2)); },
                   "a", KVT_CORRUPTED,
                   "a header whose offsets lie outside the page"},
        DamageCase{"upper_past_the_page",
                   [](auto &b, const Layout &l) { write_at<uint16_t>(b, l.leaf + 14, uint16_t(kPage + 2)); },
                   "a", KVT_CORRUPTED,
                   "a header whose offsets lie outside the page"},
        DamageCase{"wrong_own_number",
                   [](auto &b, const Layout &l) { write_at<uint64_t>(b, l.leaf, l.leaf_pgno + 1); },
                   "a", KVT_CORRUPTED,
                   "another page's number"},
        DamageCase{"leaf_marked_dirty_looked_up",
                   [](auto &b, const Layout &l) {
                     write_at<uint16_t>(b, l.leaf + 10, kvt::PAGE_LEAF | kvt::PAGE_DIRTY);
                   },
                   "a", KVT_CORRUPTED,
                   "the dirty flag in the file"},
        DamageCase{"leaf_marked_dirty_in_a_walk",
                   [](auto &b, const Layout &l) {
                     write_at<uint16_t>(b, l.leaf + 10, kvt::PAGE_LEAF | kvt::PAGE_DIRTY);
                   },
                   "", KVT_CORRUPTED,
                   "the dirty flag in the file"},
        DamageCase{"neither_branch_nor_leaf",
                   [](auto &b, const Layout &l) { write_at<uint16_t>(b, l.leaf + 10, 0); }, "a",
                   KVT_CORRUPTED,
                   "neither a branch nor a leaf page"},
        DamageCase{"duplicates_that_are_no_page",
                   [](auto &b, const Layout &l) { write_at<uint16_t>(b, l.nodes[0] + 4, 0x04); },
                   "a", KVT_CORRUPTED,
                   "duplicates that are no page"},
        DamageCase{"database_record_of_the_wrong_size",
                   [](auto &b, const Layout &l) { write_at<uint16_t>(b, l.nodes[1] + 4, 0x02); },
                   "a", KVT_CORRUPTED,
                   "a database record of the wrong size"},
        DamageCase{"overflow_run_beyond_the_last_page",
                   [](auto &b, const Layout &l) { write_at<uint64_t>(b, l.nodes[2] + 8 + 3, 1000000); },
                   "big", KVT_PAGE_NOTFOUND,
                   "an overflow run outside the file"},
        DamageCase{"overflow_run_on_a_leaf",
                   [](auto &b, const Layout &l) { write_at<uint64_t>(b, l.nodes[2] + 8 + 3, l.leaf_pgno); },
                   "big", KVT_CORRUPTED,
                   "an overflow run on a page that is none"},
        DamageCase{"overflow_data_longer_than_the_run",
                   [](auto &b, const Layout &l) { write_at<uint32_t>(b, l.nodes[2], uint32_t(4 * kPage)); },
                   "big", KVT_CORRUPTED,
                   "data longer than its overflow run"},
        DamageCase{"overflow_run_on_a_meta_page_marked_dirty",
                   [](auto &b, const Layout &l) {
                     write_at<uint64_t>(b, l.nodes[2] + 8 + 3, 0);
                     write_at<uint16_t>(b, 10, kvt::PAGE_META | kvt::PAGE_OVERFLOW | kvt::PAGE_DIRTY);
                   },
                   "", KVT_CORRUPTED,
                   "an overflow run outside the file"},
        DamageCase{"overflow_run_marked_dirty_longer_than_the_file",
                   [](auto &b, const Layout &l) {
                     write_at<uint16_t>(b, l.run_pgno * kPage + 10, kvt::PAGE_OVERFLOW | kvt::PAGE_DIRTY);
                     write_at<uint32_t>(b, l.run_pgno * kPage + 12, 1000);
                   },
                   "big", KVT_CORRUPTED,
                   "the dirty flag in the file"},
        DamageCase{"overflow_run_longer_than_the_file",
                   [](auto &b, const Layout &l) { write_at<uint32_t>(b, l.run_pgno * kPage + 12, 1000); },
                   "big", KVT_CORRUPTED,
                   "an overflow run past the file"}),
    [](const auto &info) { return std::string(info.param.name); });

// A leaf of twenty items, checked eight nodes at a time and the last four one by one: a damaged
// node is found wherever it lies, by a walk and by a step after a seek, beside a sound node that
// is not plain (the big value of "k03", held in an overflow run).
struct ManyNodesCase {
  const char *name;
  int node;                                                // the damaged one; -1: none
  void (*damage)(std::vector<unsigned char> &, size_t node, size_t slot); // file offsets
  const char *found;                                       // null: the walk finds no fault
};

class DamagedNodeAmongMany : public ::testing::TestWithParam<ManyNodesCase> {};

TEST_P(DamagedNodeAmongMany, IsFoundWhereverItLies) {
  const ManyNodesCase &c = GetParam();
  constexpr unsigned kItems = 20;
  auto key_of = [](unsigned i) { return std::string("k") + char('0' + i / 10) + char('0' + i % 10); };
  TempDir dir;
  uint64_t leaf_pgno = 0;
  std::vector<unsigned char> bytes;
  {
    Env env;
    ASSERT_EQ(env.open(dir.path()), 0);
    std::vector<std::pair<std::string, std::string>> items;
    for (unsigned i = 0; i < kItems; i++)
      items.emplace_back(key_of(i), i == 3 ? std::string(2 * kPage, 'B') : "v" + key_of(i));
    ASSERT_EQ(put_all(env, items), 0);
    KvtTxnHandle *txn;
    ASSERT_EQ(kvt_txn_begin(env, nullptr, KVT_READ_ONLY, &txn), 0);
    ASSERT_EQ(txn->mt_dbs[kvt::MAIN_DBI].md_depth, 1u);
    leaf_pgno = txn->mt_dbs[kvt::MAIN_DBI].md_root;
    const kvt::Page *leaf = env.get()->me_map + leaf_pgno * kPage;
    ASSERT_EQ(kvt::num_keys(leaf), kItems);
    size_t node = c.node < 0 ? 0 : leaf_pgno * kPage + kvt::node_offset(leaf, unsigned(c.node));
    size_t slot = c.node < 0 ? 0 : leaf_pgno * kPage + kvt::PAGEHDRSZ + 2 * size_t(c.node);
    kvt_txn_abort(txn);
    bytes = read_file(dir.file("data.kvt"));
    if (c.damage) c.damage(bytes, node, slot);
  }
  write_file(dir.file("data.kvt"), bytes);

  Env env;
  ASSERT_EQ(env.open(dir.path(), KVT_READ_ONLY), 0);
  int expect = c.found ? KVT_CORRUPTED : 0;
  TxnGuard txn;
  ASSERT_EQ(kvt_txn_begin(env, nullptr, KVT_READ_ONLY, &txn.txn), 0);
  KvtCursorHandle *mc;
  ASSERT_EQ(kvt_cursor_open(txn.txn, 1, &mc), 0);
  KvtValue key, data;
  unsigned read = 0;
  int rc = kvt_cursor_get(mc, &key, &data, KVT_CUR_FIRST);
  for (; rc == 0; rc = kvt_cursor_get(mc, &key, &data, KVT_CUR_NEXT)) read++;
  EXPECT_EQ(rc, c.found ? KVT_CORRUPTED : KVT_NOTFOUND) << kvt_strerror(rc);
  if (!c.found) {
    EXPECT_EQ(read, kItems);
  }
  // A seek reads only the nodes it compares; the step after it checks the whole leaf.
  std::string last = key_of(kItems - 1);
  key = val(last);
  ASSERT_EQ(kvt_cursor_renew(txn.txn, mc), 0);
  rc = kvt_cursor_get(mc, &key, &data, KVT_CUR_SEEK_KEY);
  if (rc == 0) rc = kvt_cursor_get(mc, &key, &data, KVT_CUR_PREV);
  EXPECT_EQ(rc, expect) << kvt_strerror(rc);
  kvt_cursor_close(mc);

  char fault[256];
  EXPECT_EQ(kvt_env_check(env, fault, sizeof(fault)), expect);
  if (c.found) {
    EXPECT_THAT(std::string(fault), HasSubstr(std::string("page ") + std::to_string(leaf_pgno) +
                                              " of the main database: " + c.found));
  }
}

void long_key(std::vector<unsigned char> &b, size_t node, size_t) { write_at<uint16_t>(b, node + 6, 512); }
void data_past_the_page(std::vector<unsigned char> &b, size_t node, size_t) {
  write_at<uint32_t>(b, node, uint32_t(kPage));
}
void offset_past_the_page(std::vector<unsigned char> &b, size_t, size_t slot) {
  write_at<uint16_t>(b, slot, uint16_t(kPage - 4));
}
void offset_in_the_header(std::vector<unsigned char> &b, size_t, size_t slot) {
  write_at<uint16_t>(b, slot, 4);
}

std::vector<ManyNodesCase> many_nodes_cases() {
  std::vector<ManyNodesCase> cases{{"sound", -1, nullptr, nullptr}};
  static const std::vector<std::string> names = [] {
    std::vector<std::string> v;
    for (const char *kind : {"long_key", "data_past_the_page", "offset_past_the_page",
                             "offset_in_the_header"})
      for (int at : {0, 7, 8, 13, 19}) v.push_back(std::string(kind) + "_at_" + std::to_string(at));
    return v;
  }();
  struct Kind {
    void (*damage)(std::vector<unsigned char> &, size_t, size_t);
    const char *found;
  };
  const Kind kinds[] = {{long_key, "a key longer than any store accepts"},
                        {data_past_the_page, "a node past the page"},
                        {offset_past_the_page, "a node outside the node area"},
                        {offset_in_the_header, "a node outside the node area"}};
  size_t n = 0;
  for (const Kind &k : kinds)
    for (int at : {0, 7, 8, 13, 19}) cases.push_back({names[n++].c_str(), at, k.damage, k.found});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Damage, DamagedNodeAmongMany, ::testing::ValuesIn(many_nodes_cases()),
                         [](const auto &info) { return std::string(info.param.name); });

// A free-page record that names a meta page: reusing it would have a commit write a tree
// page over the meta page. The write fails instead and the file keeps both meta pages.
TEST(DamagedFreeList, ARecordNamingAMetaPageIsNotReused) {
  TempDir dir;
  uint64_t free_leaf = 0;
  size_t first_number = 0;
  {
    Env env;
    ASSERT_EQ(env.open(dir.path()), 0);
    for (int i = 0; i < 6; i++) ASSERT_EQ(put_all(env, {{"k", "v" + std::to_string(i)}}), 0);
    KvtTxnHandle *txn;
    ASSERT_EQ(kvt_txn_begin(env, nullptr, KVT_READ_ONLY, &txn), 0);
    ASSERT_EQ(txn->mt_dbs[kvt::FREE_DBI].md_depth, 1u);
    free_leaf = txn->mt_dbs[kvt::FREE_DBI].md_root;
    const kvt::Page *leaf = env.get()->me_map + free_leaf * kPage;
    ASSERT_GE(kvt::num_keys(leaf), 1u);
    const kvt::KvtNode *node = kvt::node_at(leaf, 0);
    uint64_t count;
    std::memcpy(&count, kvt::node_data(node), 8);
    ASSERT_GE(count, 1u);
    first_number = free_leaf * kPage + kvt::node_offset(leaf, 0) + 8 + node->mn_ksize + 8;
    kvt_txn_abort(txn);
  }
  auto bytes = read_file(dir.file("data.kvt"));
  write_at<uint64_t>(bytes, first_number, 1);
  write_file(dir.file("data.kvt"), bytes);

  int first_error = 0;
  {
    Env env;
    ASSERT_EQ(env.open(dir.path()), 0);
    EXPECT_THAT(check_env(env), HasSubstr("names page 1, outside the file"));
    for (int i = 0; i < 4 && !first_error; i++) first_error = put_all(env, {{"k", "after" + std::to_string(i)}});
  }
  EXPECT_EQ(first_error, KVT_CORRUPTED);
  bytes = read_file(dir.file("data.kvt"));
  EXPECT_EQ(read_at<uint16_t>(bytes, kPage + 10), kvt::PAGE_META) << "meta page 1 is still one";
  EXPECT_EQ(read_at<uint16_t>(bytes, 10), kvt::PAGE_META);
  Env env;
  ASSERT_EQ(env.open(dir.path(), KVT_READ_ONLY), 0);
  EXPECT_NE(get_one(env, "k"), "<error>");
}

// Two nodes of a leaf that share bytes read back as stored, but the page is refused for
// writing: removing or moving one would shift the other past the page.
struct SharedBytesCase {
  const char *name;
  uint16_t shift; // where node 2 ("c") starts, in bytes after the start of node 1 ("b")
  const char *found;
};

class NodesSharingBytes : public ::testing::TestWithParam<SharedBytesCase> {};

TEST_P(NodesSharingBytes, AreReadButNotWritten) {
  const SharedBytesCase &c = GetParam();
  TempDir dir;
  size_t leaf = 0;
  {
    Env env;
    ASSERT_EQ(env.open(dir.path()), 0);
    ASSERT_EQ(put_all(env, {{"a", "one"}, {"b", "two"}, {"c", "333"}}), 0);
    KvtTxnHandle *txn;
    ASSERT_EQ(kvt_txn_begin(env, nullptr, KVT_READ_ONLY, &txn), 0);
    leaf = txn->mt_dbs[kvt::MAIN_DBI].md_root * kPage;
    kvt_txn_abort(txn);
  }
  auto bytes = read_file(dir.file("data.kvt"));
  write_at<uint16_t>(bytes, leaf + 20, uint16_t(read_at<uint16_t>(bytes, leaf + 18) + c.shift));
  write_file(dir.file("data.kvt"), bytes);
  Env env;
  ASSERT_EQ(env.open(dir.path()), 0);
  EXPECT_THAT(check_env(env), HasSubstr(std::string("of the main database: ") + c.found));
  EXPECT_EQ(get_one(env, "a"), "one");
  KvtTxnHandle *txn;
  ASSERT_EQ(kvt_txn_begin(env, nullptr, 0, &txn), 0);
  KvtValue key = val("a");
  EXPECT_EQ(kvt_del(txn, 1, &key, nullptr), KVT_CORRUPTED);
  kvt_txn_abort(txn);
  EXPECT_EQ(get_one(env, "a"), "one");
}

// Starting inside the node before, node 2's key size is read from the bytes of "b".
INSTANTIATE_TEST_SUITE_P(
    Damage, NodesSharingBytes,
    ::testing::Values(
        SharedBytesCase{"starting_inside_the_node_before", 2,
                        "a key longer than any store accepts"},
        SharedBytesCase{"at_the_place_of_the_node_before", 0, "nodes that share bytes"}),
    [](const auto &info) { return std::string(info.param.name); });

// A damaged file (found by fuzzing) whose sorted duplicates share pages with the tree that
// holds their key: deleting duplicates through it changes the page under the key's node,
// whose record must not then be written where the node no longer is.
TEST(DamagedPage, DuplicatesSharingTheirKeysPageAreNotWrittenOver) {
  TempDir dir;
  std::string path = dir.file("data.kvt");
  write_file(path, read_file(std::string(KVT_TEST_DATA) + "/duplicates_sharing_their_keys_page.kvt"));
  KvtEnvHandle *env;
  ASSERT_EQ(kvt_env_create(&env), 0);
  ASSERT_EQ(kvt_env_open(env, path.c_str(), KVT_ENV_NO_SUBDIR | KVT_ENV_NO_SYNC, 0600), 0);
  EXPECT_THAT(check_env(env), HasSubstr("the duplicates of a key in page "));
  KvtTxnHandle *txn;
  ASSERT_EQ(kvt_txn_begin(env, nullptr, 0, &txn), 0);
  KvtCursorHandle *mc;
  ASSERT_EQ(kvt_cursor_open(txn, 1, &mc), 0);
  KvtValue key, data;
  int rc = 0;
  for (int i = 0; i < 20 && rc == 0; i++) {
    rc = kvt_cursor_get(mc, &key, &data, KVT_CUR_FIRST);
    if (rc == 0) rc = kvt_cursor_del(mc, 0);
  }
  EXPECT_EQ(rc, KVT_CORRUPTED);
  kvt_cursor_close(mc);
  EXPECT_EQ(kvt_txn_commit(txn), EINVAL) << "the failed transaction does not commit";
  kvt_env_close(env);
}

// A committed page never carries the dirty flag; one that does in the file is not taken for
// the writer's own page and changed in place (in the read-only map that stopped the process).
TEST(DamagedPage, APageMarkedDirtyInTheFileIsNotChangedInPlace) {
  TempDir dir;
  size_t leaf = 0;
  {
    Env env;
    ASSERT_EQ(env.open(dir.path()), 0);
    ASSERT_EQ(put_all(env, {{"a", "one"}, {"b", "two"}}), 0);
    KvtTxnHandle *txn;
    ASSERT_EQ(kvt_txn_begin(env, nullptr, KVT_READ_ONLY, &txn), 0);
    leaf = txn->mt_dbs[kvt::MAIN_DBI].md_root * kPage;
    kvt_txn_abort(txn);
  }
  auto bytes = read_file(dir.file("data.kvt"));
  write_at<uint16_t>(bytes, leaf + 10, kvt::PAGE_LEAF | kvt::PAGE_DIRTY);
  write_file(dir.file("data.kvt"), bytes);
  Env env;
  ASSERT_EQ(env.open(dir.path()), 0);
  EXPECT_THAT(check_env(env), HasSubstr("of the main database: the dirty flag in the file"));
  KvtTxnHandle *txn;
  ASSERT_EQ(kvt_txn_begin(env, nullptr, 0, &txn), 0);
  KvtValue key = val("a");
  EXPECT_EQ(kvt_del(txn, 1, &key, nullptr), KVT_CORRUPTED);
  kvt_txn_abort(txn);
}

// A writer remembers the pages it found sound or wrote, and forgets them once another handle
// (or process) has committed, which may have reused any of them: a page damaged since is
// checked again before it is changed.
TEST(DamagedPage, AWriterChecksItsPagesAgainAfterAnotherHandleCommitted) {
  TempDir dir;
  Env writer;
  ASSERT_EQ(writer.open(dir.path()), 0);
  std::vector<std::pair<std::string, std::string>> items;
  for (int i = 0; i < 300; i++)
    items.emplace_back("key" + std::to_string(1000 + i), std::string(100, 'v'));
  ASSERT_EQ(put_all(writer, items), 0);
  ASSERT_EQ(put_all(writer, {{"key1299", "known"}}), 0) << "the last leaf, written by this handle";
  uint64_t last_leaf = 0;
  {
    KvtTxnHandle *txn;
    ASSERT_EQ(kvt_txn_begin(writer, nullptr, KVT_READ_ONLY, &txn), 0);
    const kvt::Page *root = writer.get()->me_map + txn->mt_dbs[kvt::MAIN_DBI].md_root * kPage;
    ASSERT_TRUE(kvt::is_branch(root));
    last_leaf = kvt::node_pgno(kvt::node_at(root, kvt::num_keys(root) - 1));
    kvt_txn_abort(txn);
  }
  {
    Env other;
    ASSERT_EQ(other.open(dir.path()), 0);
    ASSERT_EQ(put_all(other, {{"key1000", "changed"}}), 0) << "a commit the writer did not make";
  }
  int fd = open(dir.file("data.kvt").c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  uint16_t flags = kvt::PAGE_LEAF | kvt::PAGE_DIRTY;
  ASSERT_EQ(pwrite(fd, &flags, sizeof(flags), off_t(last_leaf * kPage + 10)), 2);
  close(fd);
  KvtTxnHandle *txn;
  ASSERT_EQ(kvt_txn_begin(writer, nullptr, 0, &txn), 0);
  KvtValue key = val("key1299");
  EXPECT_EQ(kvt_del(txn, 1, &key, nullptr), KVT_CORRUPTED);
  kvt_txn_abort(txn);
}

// A reader remembers the branch pages it checked while its snapshot stays, and forgets them
// when a commit gives it a new one: a page damaged since is checked again, even one that the
// commit left where it was.
TEST(DamagedPage, AReaderChecksItsBranchPagesAgainInTheSnapshotAfterACommit) {
  TempDir dir;
  Env env;
  ASSERT_EQ(env.open(dir.path()), 0);
  // Long keys make a tree of three levels out of a few hundred items.
  auto key_of = [](int i) { return std::to_string(100000 + i) + std::string(400, 'k'); };
  std::vector<std::pair<std::string, std::string>> items;
  for (int i = 0; i < 600; i++) items.emplace_back(key_of(i), "v");
  ASSERT_EQ(put_all(env, items), 0);
  TxnGuard reader;
  ASSERT_EQ(kvt_txn_begin(env, nullptr, KVT_READ_ONLY, &reader.txn), 0);
  auto first_branch = [&] {
    const kvt::KvtDbRecord &db = reader.txn->mt_dbs[kvt::MAIN_DBI];
    const kvt::Page *root = env.get()->me_map + db.md_root * kPage;
    EXPECT_GE(db.md_depth, 3u);
    EXPECT_GE(kvt::num_keys(root), 2u);
    return kvt::node_pgno(kvt::node_at(root, 0));
  };
  uint64_t branch = first_branch();
  KvtCursorHandle *mc;
  ASSERT_EQ(kvt_cursor_open(reader.txn, 1, &mc), 0);
  std::string first = key_of(0);
  KvtValue key = val(first), data;
  ASSERT_EQ(kvt_cursor_get(mc, &key, &data, KVT_CUR_SEEK), 0) << "the branch page checked";
  kvt_txn_reset(reader.txn);
  ASSERT_EQ(put_all(env, {{key_of(599), "changed"}}), 0) << "a commit under another branch";
  int fd = open(dir.file("data.kvt").c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  uint16_t past = uint16_t(kPage - 4); // the offset of the branch page's second node
  ASSERT_EQ(pwrite(fd, &past, sizeof(past), off_t(branch * kPage + 18)), 2);
  close(fd);
  ASSERT_EQ(kvt_txn_renew(reader.txn), 0);
  EXPECT_EQ(first_branch(), branch) << "the new snapshot still reaches the page";
  ASSERT_EQ(kvt_cursor_renew(reader.txn, mc), 0);
  key = val(first);
  EXPECT_EQ(kvt_cursor_get(mc, &key, &data, KVT_CUR_SEEK), KVT_CORRUPTED);
  kvt_cursor_close(mc);
}

// Readers share the check of a database's root within a snapshot; a root found damaged is
// never shared, and a check made in one snapshot serves no reader of another.
class DamagedRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(kvt_env_set_maxdbs(env, 4), 0);
    ASSERT_EQ(env.open(dir.path()), 0);
    KvtTxnHandle *txn;
    ASSERT_EQ(kvt_txn_begin(env, nullptr, 0, &txn), 0);
    ASSERT_EQ(kvt_dbi_open(txn, "x", KVT_DB_CREATE, &x), 0);
    ASSERT_EQ(kvt_dbi_open(txn, "y", KVT_DB_CREATE, &y), 0);
    std::string value(100, 'v');
    for (int i = 0; i < 300; i++) {
      std::string k = key(i);
      KvtValue kv = val(k), data = val(value);
      ASSERT_EQ(kvt_put(txn, x, &kv, &data, 0), 0);
    }
    ASSERT_EQ(kvt_txn_commit(txn), 0);
  }
  static std::string key(int i) { return "key" + std::to_string(1000 + i); }
  // The root of x in the latest snapshot, a branch page, as another handle of the file finds
  // it: what it checks is none of env's.
  uint64_t root_of_x() {
    Env other;
    EXPECT_EQ(kvt_env_set_maxdbs(other, 4), 0);
    EXPECT_EQ(other.open(dir.path()), 0);
    TxnGuard reader;
    EXPECT_EQ(kvt_txn_begin(other, nullptr, KVT_READ_ONLY, &reader.txn), 0);
    KvtDbi dbi;
    EXPECT_EQ(kvt_dbi_open(reader.txn, "x", 0, &dbi), 0);
    std::string k = key(0);
    KvtValue kv = val(k), data;
    EXPECT_EQ(kvt_get(reader.txn, dbi, &kv, &data), 0);
    const kvt::KvtDbRecord &db = reader.txn->mt_dbs[dbi];
    EXPECT_GE(db.md_depth, 2u);
    return db.md_root;
  }
  // A seek in dbi with a new cursor of txn.
  static int seek(KvtTxnHandle *txn, KvtDbi dbi) {
    KvtCursorHandle *mc;
    if (int rc = kvt_cursor_open(txn, dbi, &mc)) return rc;
    std::string k = key(150);
    KvtValue kv = val(k), data;
    int rc = kvt_cursor_get(mc, &kv, &data, KVT_CUR_SEEK);
    kvt_cursor_close(mc);
    return rc;
  }
  // Points the root's second node past the page, in the file.
  void damage(uint64_t root) {
    int fd = open(dir.file("data.kvt").c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    uint16_t past = uint16_t(kPage - 4);
    ASSERT_EQ(pwrite(fd, &past, sizeof(past), off_t(root * kPage + 18)), 2);
    close(fd);
  }

  TempDir dir;
  Env env;
  KvtDbi x = 0, y = 0;
};

TEST_F(DamagedRoot, IsRefusedToEveryReaderOfTheSnapshotThatReachesIt) {
  TxnGuard first, second;
  ASSERT_NO_FATAL_FAILURE(damage(root_of_x()));
  ASSERT_EQ(kvt_txn_begin(env, nullptr, KVT_READ_ONLY, &first.txn), 0);
  ASSERT_EQ(kvt_txn_begin(env, nullptr, KVT_READ_ONLY, &second.txn), 0);
  ASSERT_EQ(first.txn->mt_txnid, second.txn->mt_txnid);
  EXPECT_EQ(seek(first.txn, x), KVT_CORRUPTED);
  EXPECT_EQ(seek(second.txn, x), KVT_CORRUPTED) << "the first reader's finding is no check";
  EXPECT_EQ(seek(first.txn, x), KVT_CORRUPTED) << "nor for the first reader itself";
}

TEST_F(DamagedRoot, CheckedSoundInOneSnapshotIsCheckedAgainInTheNext) {
  TxnGuard first;
  uint64_t root = root_of_x();
  ASSERT_EQ(kvt_txn_begin(env, nullptr, KVT_READ_ONLY, &first.txn), 0);
  ASSERT_EQ(seek(first.txn, x), 0) << "the root checked, and the check shared";
  {
    TxnGuard same;
    ASSERT_EQ(kvt_txn_begin(env, nullptr, KVT_READ_ONLY, &same.txn), 0);
    EXPECT_EQ(seek(same.txn, x), 0) << "a reader of the same snapshot";
  }
  kvt_txn_reset(first.txn);
  ASSERT_NO_FATAL_FAILURE(damage(root));
  KvtTxnHandle *txn;
  ASSERT_EQ(kvt_txn_begin(env, nullptr, 0, &txn), 0);
  std::string in_y = key(150);
  KvtValue k = val(in_y), data = val("v");
  ASSERT_EQ(kvt_put(txn, y, &k, &data, 0), 0);
  ASSERT_EQ(kvt_txn_commit(txn), 0) << "a commit that leaves x alone";
  TxnGuard next;
  ASSERT_EQ(kvt_txn_begin(env, nullptr, KVT_READ_ONLY, &next.txn), 0);
  EXPECT_EQ(seek(next.txn, x), KVT_CORRUPTED);
  EXPECT_EQ(next.txn->mt_dbs[x].md_root, root) << "the new snapshot still reaches the page";
  EXPECT_EQ(seek(next.txn, y), 0);
}

TEST(DamagedPage, IntegerKeysShorterThanTheirWidthCompareByBytes) {
  unsigned char one = 1, two[8] = {2, 0, 0, 0, 0, 0, 0, 0};
  KvtValue shorter{1, &one}, full{8, two};
  EXPECT_LT(kvt_cmp_long(&shorter, &full), 0);
  EXPECT_GT(kvt_cmp_int(&full, &shorter), 0);
  EXPECT_LT(kvt_cmp_cint(&shorter, &full), 0);
  EXPECT_GT(kvt_cmp_cint(&full, &shorter), 0);
}

} // namespace
