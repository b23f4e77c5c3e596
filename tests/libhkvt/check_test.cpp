// The consistency walk (kvt_env_check) against damage that reads do not notice: pages whose
// own checks pass but whose place in the file does not add up.
#include <unistd.h>

#include <gmock/gmock.h>

#include "check.h"
#include "kvt_fixture.h"

using namespace kvttest;
using ::testing::HasSubstr;

namespace {

const size_t kPage = size_t(sysconf(_SC_PAGESIZE));
constexpr size_t kMetaBody = 16;                       // the meta body's offset in its page
constexpr size_t kMainEntriesAt = kMetaBody + 72 + 32; // entries of the main database's record
constexpr size_t kLastPageAt = kMetaBody + 120, kTxnIdAt = kMetaBody + 128;

std::string key_of(int i) { return "key" + std::to_string(1000 + i); }

// Where things lie in a file of a two-level main tree and a free-page database.
struct Layout {
  size_t meta;                  // file offset of the current meta page
  size_t root;                  // file offset of the main tree's root (a branch page)
  std::vector<uint64_t> leaves; // the leaves below it, in key order
  size_t free_number;           // file offset of a page number in a free-page record
  uint64_t last_page;
};

struct CheckCase {
  const char *name;
  void (*damage)(std::vector<unsigned char> &, const Layout &);
  const char *found;
};

class Check : public ::testing::TestWithParam<CheckCase> {};

TEST_P(Check, FindsDamageThatReadsPassOver) {
  const CheckCase &c = GetParam();
  TempDir dir;
  Layout at{};
  {
    Env env;
    ASSERT_EQ(env.open(dir.path()), 0);
    std::vector<std::pair<std::string, std::string>> items;
    for (int i = 0; i < 300; i++) items.emplace_back(key_of(i), std::string(100, 'v'));
    ASSERT_EQ(put_all(env, items), 0);
    for (int i = 0; i < 5; i++) ASSERT_EQ(put_all(env, {{key_of(i * 50), "changed"}}), 0);
    ASSERT_EQ(check_env(env), "") << "sound before the damage";

    KvtTxnHandle *txn;
    ASSERT_EQ(kvt_txn_begin(env, nullptr, KVT_READ_ONLY, &txn), 0);
    const char *map = env.get()->me_map;
    at.meta = (txn->mt_txnid & 1) * kPage;
    at.last_page = txn->mt_next_pgno - 1;
    at.root = txn->mt_dbs[kvt::MAIN_DBI].md_root * kPage;
    const kvt::Page *root = map + at.root;
    ASSERT_TRUE(kvt::is_branch(root));
    for (unsigned i = 0; i < kvt::num_keys(root); i++)
      at.leaves.push_back(kvt::node_pgno(kvt::node_at(root, i)));
    ASSERT_GE(at.leaves.size(), 3u);
    const kvt::Page *free_leaf = map + txn->mt_dbs[kvt::FREE_DBI].md_root * kPage;
    ASSERT_TRUE(kvt::is_leaf(free_leaf));
    const kvt::KvtNode *record = kvt::node_at(free_leaf, 0);
    ASSERT_EQ(kvt::node_flags(record), 0);
    at.free_number = size_t(kvt::node_data(record) + 8 - map);
    kvt_txn_abort(txn);
  }
  auto bytes = read_file(dir.file("data.kvt"));
  c.damage(bytes, at);
  write_file(dir.file("data.kvt"), bytes);

  Env env;
  ASSERT_EQ(env.open(dir.path(), KVT_READ_ONLY), 0);
  char fault[256];
  EXPECT_EQ(kvt_env_check(env, fault, sizeof(fault)), KVT_CORRUPTED);
  EXPECT_THAT(std::string(fault), HasSubstr(c.found));
  char small[12];
  EXPECT_EQ(kvt_env_check(env, small, sizeof(small)), KVT_CORRUPTED);
  EXPECT_EQ(std::string(small), std::string(fault).substr(0, sizeof(small) - 1)) << "cut to fit";
  EXPECT_EQ(kvt_env_check(env, nullptr, 0), KVT_CORRUPTED);
}

// Branch node i's child number lies in its first six bytes; a leaf's node offsets at 16.
INSTANTIATE_TEST_SUITE_P(
    Damage, Check,
    ::testing::Values(
        CheckCase{"keys_out_of_order",
                  [](auto &b, const Layout &l) {
                    size_t leaf = l.leaves[1] * kPage;
                    uint16_t first = read_at<uint16_t>(b, leaf + 16);
                    write_at<uint16_t>(b, leaf + 16, read_at<uint16_t>(b, leaf + 18));
                    write_at<uint16_t>(b, leaf + 18, first);
                  },
                  "keys out of order"},
        CheckCase{"key_below_its_separator",
                  [](auto &b, const Layout &l) {
                    size_t leaf = l.leaves[2] * kPage;
                    b[leaf + read_at<uint16_t>(b, leaf + 16) + 8] = 'a';
                  },
                  "a key below its separator"},
        CheckCase{"two_branch_nodes_naming_one_leaf",
                  [](auto &b, const Layout &l) {
                    size_t node1 = l.root + read_at<uint16_t>(b, l.root + 18);
                    size_t node2 = l.root + read_at<uint16_t>(b, l.root + 20);
                    write_at<uint32_t>(b, node2, read_at<uint32_t>(b, node1));
                  },
                  "names page"},
        CheckCase{"item_count_that_differs",
                  [](auto &b, const Layout &l) {
                    uint64_t entries = read_at<uint64_t>(b, l.meta + kMainEntriesAt);
                    write_at<uint64_t>(b, l.meta + kMainEntriesAt, entries + 1);
                  },
                  "overflow pages and 300 items found"},
        CheckCase{"free_record_naming_a_page_in_use",
                  [](auto &b, const Layout &l) {
                    write_at<uint64_t>(b, l.free_number, l.leaves[0]);
                  },
                  "reached before"},
        CheckCase{"page_neither_in_use_nor_free",
                  [](auto &b, const Layout &l) {
                    // One more page in the file and in the meta page, which nothing names.
                    b.resize(b.size() + kPage, 0);
                    write_at<uint64_t>(b, l.meta + kLastPageAt, l.last_page + 1);
                  },
                  "is neither in use nor free"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(Check, ASoundEnvironmentGivesAnEmptyText) {
  TempDir dir;
  Env env;
  ASSERT_EQ(env.open(dir.path()), 0);
  char fault[64] = "unchanged";
  EXPECT_EQ(kvt_env_check(env, fault, sizeof(fault)), 0);
  EXPECT_STREQ(fault, "");
  ASSERT_EQ(put_all(env, {{"a", "1"}, {"b", std::string(3 * kPage, 'b')}}), 0);
  EXPECT_EQ(kvt_env_check(env, fault, sizeof(fault)), 0);
  EXPECT_STREQ(fault, "");
  EXPECT_EQ(kvt_env_check(nullptr, fault, sizeof(fault)), EINVAL);
}

} // namespace
