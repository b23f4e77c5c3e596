// Transactions: commit and read back, snapshots, aborts, page reuse and its limits, the
// choice of the meta page at open, and the writable-map and no-sync modes.
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "check.h"
#include "kvt_fixture.h"

using namespace kvttest;

namespace {

// Drives the store through whole environments in temporary directories and checks what
// transactions promise: a commit reads back after a reopen, a reader keeps its snapshot, an abort
// leaves nothing behind, and freed pages come back into use once no reader can reach them. The
// usual path is one put_all per commit, then read_in for a given transaction or get_one for the
// latest commit, with last_page, last_txn or the file size showing what the commits cost. The meta
// page tests close the environment, edit the data file at offsets counted in kPage, and open it
// again.
const size_t kPage = size_t(sysconf(_SC_PAGESIZE));

uint64_t last_page(KvtEnvHandle *env) {
  KvtEnvInfo info;
  EXPECT_EQ(kvt_env_info(env, &info), 0);
  return info.last_page;
}

uint64_t last_txn(KvtEnvHandle *env) {
  KvtEnvInfo info;
  EXPECT_EQ(kvt_env_info(env, &info), 0);
  return info.last_txn_id;
}

// Folds each outcome into one string, so a single comparison covers value, absence and error, and
// a failure prints the code. It reads through the transaction it is given, so it sees that
// snapshot or that writer's own uncommitted puts.
std::string read_in(KvtTxnHandle *txn, const std::string &k) {
  KvtValue key = val(k), data;
  int rc = kvt_get(txn, 1, &key, &data);
  return rc == 0 ? str(data) : rc == KVT_NOTFOUND ? "<missing>" : "<error " + std::to_string(rc) + ">";
}

class ModeTest : public ::testing::TestWithParam<unsigned> {};

TEST_P(ModeTest, PutCommitReopenAndReadBack) {
  TempDir dir;
  std::vector<std::pair<std::string, std::string>> items;
  // 7919 and 2000 share no factor, so the 2000 keys are distinct but arrive scattered: i = 1 gives
  // key1919, i = 2 gives key1838. Value lengths run from 0 to 299, so empty values (i = 0, 300,
  // ...) are covered too.
  for (int i = 0; i < 2000; i++)
    items.emplace_back("key" + std::to_string(i * 7919 % 2000), std::string(i % 300, 'a' + i % 26));
  items.emplace_back("big", std::string(20000, 'B'));
  {
    Env env;
    ASSERT_EQ(kvt_env_set_mapsize(env, 16 << 20), 0);
    ASSERT_EQ(env.open(dir.path(), GetParam()), 0);
    ASSERT_EQ(put_all(env, items), 0);
    EXPECT_EQ(check_env(env), "");
  }
  Env env;
  ASSERT_EQ(env.open(dir.path(), GetParam()), 0);
  TxnGuard t;
  ASSERT_EQ(kvt_txn_begin(env, nullptr, KVT_READ_ONLY, &t.txn), 0);
  for (auto &[k, v] : items) ASSERT_EQ(read_in(t.txn, k), v) << k;
  KvtStat st;
  ASSERT_EQ(kvt_env_stat(env, &st), 0);
  EXPECT_EQ(st.entries, 2001u);
  // Rounds 20016 bytes, the value and 16 more, up to whole pages: with 4096-byte pages 20015 /
  // 4096 + 1 = 5. Only "big" is too long for a leaf, so it accounts for the whole count.
  EXPECT_EQ(st.overflow_pages, (20000 + 15) / kPage + 1);
  EXPECT_EQ(check_env(env), "");
}

INSTANTIATE_TEST_SUITE_P(Modes, ModeTest,
                         ::testing::Values(0u, KVT_ENV_WRITE_MAP, KVT_ENV_NO_SYNC,
                                           KVT_ENV_NO_META_SYNC,
                                           KVT_ENV_WRITE_MAP | KVT_ENV_MAP_ASYNC),
    kvttest::env_mode_name);

TEST(Snapshots, EarlierReadersKeepTheirStateThroughLaterCommits) {
  TempDir dir;
  Env env;
  ASSERT_EQ(env.open(dir.path()), 0);
  ASSERT_EQ(put_all(env, {{"k", "one"}, {"other", "x"}}), 0);
  TxnGuard early;
  ASSERT_EQ(kvt_txn_begin(env, nullptr, KVT_READ_ONLY, &early.txn), 0);
  ASSERT_EQ(put_all(env, {{"k", "two"}}), 0);
  TxnGuard later;
  ASSERT_EQ(kvt_txn_begin(env, nullptr, KVT_READ_ONLY, &later.txn), 0);
  // Twenty commits after both snapshots give page reuse many chances to overwrite pages that early
  // and later still read.
  for (int i = 0; i < 20; i++) ASSERT_EQ(put_all(env, {{"k", "round" + std::to_string(i)}}), 0);
  EXPECT_EQ(read_in(early.txn, "k"), "one");
  EXPECT_EQ(read_in(later.txn, "k"), "two");
  EXPECT_EQ(get_one(env, "k"), "round19");
  // Reset gives up the snapshot but keeps the handle, which is what lets renew take a new snapshot
  // with it.
  kvt_txn_reset(early.txn);
  ASSERT_EQ(kvt_txn_renew(early.txn), 0);
  EXPECT_EQ(read_in(early.txn, "k"), "round19") << "a renewed reader sees the latest commit";
}

TEST(Snapshots, AbortDiscardsAndCommitOfAReaderEndsIt) {
  TempDir dir;
  Env env;
  ASSERT_EQ(env.open(dir.path()), 0);
  ASSERT_EQ(put_all(env, {{"k", "kept"}}), 0);
  KvtTxnHandle *txn;
  ASSERT_EQ(kvt_txn_begin(env, nullptr, 0, &txn), 0);
  KvtValue key = val("k"), data = val("dropped");
  ASSERT_EQ(kvt_put(txn, 1, &key, &data, 0), 0);
  // A writer reads its own puts before they are committed.
  EXPECT_EQ(read_in(txn, "k"), "dropped");
  kvt_txn_abort(txn);
  EXPECT_EQ(get_one(env, "k"), "kept");
  // The abort ended the previous handle, so the variable is free to take a new one. Committing a
  // reader ends it as well, and no abort follows.
  ASSERT_EQ(kvt_txn_begin(env, nullptr, KVT_READ_ONLY, &txn), 0);
  EXPECT_EQ(kvt_txn_commit(txn), 0);
  // On null, renew and commit report EINVAL, while abort and reset simply have to return.
  EXPECT_EQ(kvt_txn_renew(nullptr), EINVAL);
  kvt_txn_abort(nullptr);
  kvt_txn_reset(nullptr);
  EXPECT_EQ(kvt_txn_commit(nullptr), EINVAL);
}

TEST(Snapshots, AWriteTransactionThatOnlyReadsWritesNoMetaPage) {
  TempDir dir;
  Env env;
  ASSERT_EQ(env.open(dir.path()), 0);
  ASSERT_EQ(put_all(env, {{"k", "v"}}), 0);
  auto before = read_file(dir.file("data.kvt"));
  KvtTxnHandle *txn;
  ASSERT_EQ(kvt_txn_begin(env, nullptr, 0, &txn), 0);
  EXPECT_EQ(read_in(txn, "k"), "v");
  ASSERT_EQ(kvt_txn_commit(txn), 0);
  // The id stays at that of the one put_all: a commit with nothing to write does not use up a
  // transaction id.
  EXPECT_EQ(last_txn(env), 1u);
  EXPECT_EQ(read_file(dir.file("data.kvt")), before);
  ASSERT_EQ(kvt_txn_begin(env, nullptr, 0, &txn), 0) << "the writer lock was released";
  kvt_txn_abort(txn);
}

TEST(PageReuse, TheFirstCommitsNeverReusePages) {
  TempDir dir;
  Env env;
  ASSERT_EQ(env.open(dir.path()), 0);
  std::vector<uint64_t> lasts;
  for (int i = 0; i < 6; i++) {
    ASSERT_EQ(put_all(env, {{"k", "value" + std::to_string(i)}}), 0);
    lasts.push_back(last_page(env));
    ASSERT_EQ(check_env(env), "") << "after commit " << i + 1;
  }
  // Each put_all is one commit, so lasts[i] is the last page after commit i + 1. The first three
  // must each extend the file; lasts[3] is left open, and by the fifth commit the number must have
  // settled.
  EXPECT_LT(lasts[0], lasts[1]);
  EXPECT_LT(lasts[1], lasts[2]);
  EXPECT_EQ(lasts[5], lasts[4]) << "later commits reuse freed pages";
}

TEST(PageReuse, PagesAReaderCanStillSeeAreNotReused) {
  TempDir dir;
  Env env;
  ASSERT_EQ(kvt_env_set_mapsize(env, 32 << 20), 0);
  ASSERT_EQ(env.open(dir.path()), 0);
  std::vector<std::pair<std::string, std::string>> items;
  for (int i = 0; i < 300; i++) items.emplace_back("key" + std::to_string(i), std::string(200, 'o'));
  ASSERT_EQ(put_all(env, items), 0);
  // These commits come before the reader, so its snapshot holds "warm4" for key1 and the first
  // values for the rest, and there are already freed pages when it begins.
  for (int i = 0; i < 5; i++) ASSERT_EQ(put_all(env, {{"key1", "warm" + std::to_string(i)}}), 0);

  TxnGuard reader;
  ASSERT_EQ(kvt_txn_begin(env, nullptr, KVT_READ_ONLY, &reader.txn), 0);
  uint64_t pinned = last_page(env);
  for (int round = 0; round < 20; round++) {
    for (auto &item : items) item.second = std::string(200, char('a' + round));
    ASSERT_EQ(put_all(env, items), 0);
  }
  // Each round rewrites 300 values of 200 bytes, 60000 bytes or at least 15 pages of 4096. Twenty
  // rounds without reuse therefore take some 300 pages, well over the margin of 100.
  EXPECT_GT(last_page(env), pinned + 100) << "every commit took new pages";
  for (int i = 0; i < 300; i++)
    ASSERT_EQ(read_in(reader.txn, "key" + std::to_string(i)), i == 1 ? "warm4" : std::string(200, 'o'));

  // release takes the handle out of the guard, so that the guard does not end the same transaction
  // a second time.
  kvt_txn_abort(reader.release());
  // A few commits go by before the baseline is taken, so that the pages the reader held back are
  // in circulation by then.
  for (int i = 0; i < 3; i++) ASSERT_EQ(put_all(env, items), 0);
  uint64_t settled = last_page(env);
  for (int i = 0; i < 10; i++) ASSERT_EQ(put_all(env, items), 0);
  EXPECT_EQ(last_page(env), settled) << "once the reader is gone its pages are reused";
  EXPECT_EQ(check_env(env), "");
}

struct SteadyCase {
  const char *name;
  bool hold_reader; // a reader keeps the snapshot taken before the overwrites
  // True asks for growth of more than 30 pages over the measured rounds, false for a file size
  // that does not change at all.
  bool grows;
};

class SteadyOverwrites : public ::testing::TestWithParam<SteadyCase> {};

// The same items rewritten commit after commit: freed pages come back into use, so the file
// stops growing, unless a reader still holds a snapshot that reaches them.
TEST_P(SteadyOverwrites, TheFileGrowsOnlyWhileAReaderHoldsAnOldSnapshot) {
  const SteadyCase &c = GetParam();
  TempDir dir;
  Env env;
  ASSERT_EQ(kvt_env_set_mapsize(env, 64 << 20), 0);
  ASSERT_EQ(env.open(dir.path(), KVT_ENV_NO_SYNC), 0);
  std::vector<std::pair<std::string, std::string>> items;
  for (int i = 0; i < 500; i++) items.emplace_back("item" + std::to_string(i), std::string(100, 'x'));
  ASSERT_EQ(put_all(env, items), 0);
  // Stays empty in the case without a reader. Otherwise the snapshot is taken here, after the
  // first fill and before any overwrite, so it must go on showing the 'x' values.
  TxnGuard reader;
  if (c.hold_reader) {
    ASSERT_EQ(kvt_txn_begin(env, nullptr, KVT_READ_ONLY, &reader.txn), 0);
  }
  auto overwrite = [&](int round) {
    for (auto &item : items) item.second = std::string(100, char('a' + round % 26));
    return put_all(env, items);
  };
  // The first commits extend the file even without a reader, so five rounds pass before the size
  // is measured.
  for (int round = 0; round < 5; round++) ASSERT_EQ(overwrite(round), 0);
  off_t settled = file_size(dir.file("data.kvt"));
  // Thirty-five rounds, each rewriting 50000 bytes of values: at 4096 bytes a page that is over 12
  // pages a round, so a held snapshot pushes growth far past the 30 pages asked for below.
  for (int round = 5; round < 40; round++) ASSERT_EQ(overwrite(round), 0);
  off_t after = file_size(dir.file("data.kvt"));
  if (c.grows)
    EXPECT_GT(after, settled + off_t(30 * kPage));
  else
    EXPECT_EQ(after, settled);
  if (c.hold_reader) {
    EXPECT_EQ(read_in(reader.txn, "item7"), std::string(100, 'x'));
  }
  EXPECT_EQ(check_env(env), "");
}

INSTANTIATE_TEST_SUITE_P(Readers, SteadyOverwrites,
                         ::testing::Values(SteadyCase{"no_reader", false, false},
                                           SteadyCase{"held_reader", true, true}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(PageReuse, DeletingEverythingAndRefillingReusesTheFreedPages) {
  TempDir dir;
  Env env;
  ASSERT_EQ(kvt_env_set_mapsize(env, 64 << 20), 0);
  ASSERT_EQ(env.open(dir.path(), KVT_ENV_NO_SYNC), 0);
  std::vector<std::pair<std::string, std::string>> items;
  for (int i = 0; i < 2000; i++) items.emplace_back("key" + std::to_string(i * 7919 % 2000), std::string(60, 'v'));
  // A value longer than a page needs a run of overflow pages, so freeing and reusing runs is
  // tested beside single pages.
  items.emplace_back("big", std::string(3 * kPage, 'B'));
  uint64_t full = 0;
  for (int round = 0; round < 4; round++) {
    ASSERT_EQ(put_all(env, items), 0);
    // The baseline is the second fill, not the first, because the first had no freed pages to draw
    // on.
    if (round == 1) full = last_page(env);
    KvtTxnHandle *txn;
    ASSERT_EQ(kvt_txn_begin(env, nullptr, 0, &txn), 0);
    for (size_t i = 0; i < items.size(); i++) {
      // 13 shares no factor with the 2001 items, so the walk deletes each key exactly once in an
      // order unlike that of insertion: 0, 13, 26, and so on, wrapping at i = 154 to item 1. A
      // repeated key would fail the delete.
      KvtValue key = val(items[(i * 13) % items.size()].first);
      ASSERT_EQ(kvt_del(txn, 1, &key, nullptr), 0) << i;
    }
    ASSERT_EQ(kvt_txn_commit(txn), 0);
    KvtStat st;
    ASSERT_EQ(kvt_env_stat(env, &st), 0);
    EXPECT_EQ(st.entries, 0u);
    // An emptied tree has no root page left, hence depth 0 and no pages of any kind.
    EXPECT_EQ(st.depth, 0u);
    EXPECT_EQ(st.leaf_pages + st.branch_pages + st.overflow_pages, 0u);
    ASSERT_EQ(check_env(env), "") << "round " << round;
  }
  EXPECT_LE(last_page(env), full + 8) << "later fills take the pages the deletes freed";
}

TEST(PageReuse, MapFullFailsTheTransactionAndKeepsTheLastCommit) {
  TempDir dir;
  Env env;
  ASSERT_EQ(kvt_env_set_mapsize(env, 32 * kPage), 0);
  ASSERT_EQ(env.open(dir.path()), 0);
  ASSERT_EQ(put_all(env, {{"kept", "yes"}}), 0);
  KvtTxnHandle *txn;
  ASSERT_EQ(kvt_txn_begin(env, nullptr, 0, &txn), 0);
  int rc = 0;
  std::string value(1000, 'v');
  // The loop stops at the first error. A thousand values of 1000 bytes cannot fit: with 4096-byte
  // pages the map holds 32 * 4096 = 131072 bytes, so the put fails long before i reaches 1000.
  for (int i = 0; i < 1000 && rc == 0; i++) {
    std::string k = "key" + std::to_string(i);
    KvtValue key = val(k), data = val(value);
    rc = kvt_put(txn, 1, &key, &data, 0);
  }
  EXPECT_EQ(rc, KVT_MAP_FULL);
  EXPECT_EQ(kvt_txn_commit(txn), EINVAL) << "a failed transaction cannot commit";
  EXPECT_EQ(get_one(env, "kept"), "yes");
  // key0 was put without error before the map filled, yet it must be gone: the failure discards
  // the whole transaction, not just the last put.
  EXPECT_EQ(get_one(env, "key0"), "<missing>");
  EXPECT_EQ(check_env(env), "");
}

// Meta-page offsets, from the start of a meta page.
constexpr size_t kFreeDbAt = 40, kMainDbAt = 88, kLastPageAt = 136, kTxnIdAt = 144;
// These two count from the start of a database record, not of the meta page, and are added to
// kFreeDbAt or kMainDbAt: the main root lies at 88 + 40 = 128.
constexpr size_t kDepthAt = 6, kRootAt = 40;

struct MetaDamage {
  const char *name;
  // Gets the bytes of the whole data file and the offset at which the newer meta page starts, and
  // changes them in place.
  void (*damage)(std::vector<unsigned char> &, size_t base);
  int commits = 2; // the newer meta page is page commits & 1
};

class MetaChoice : public ::testing::TestWithParam<MetaDamage> {};

// The newest commit lives in meta page (commits & 1), the one before it in the other page. A
// damaged newest meta page must not be taken for the current state: the environment falls
// back to the commit before.
TEST_P(MetaChoice, ADamagedNewerMetaFallsBackToTheOther) {
  const MetaDamage &c = GetParam();
  uint64_t n = uint64_t(c.commits);
  TempDir dir;
  {
    // The environment is closed at the end of this block, before the file is read and rewritten
    // underneath it.
    Env env;
    ASSERT_EQ(env.open(dir.path()), 0);
    for (uint64_t i = 1; i <= n; i++) ASSERT_EQ(put_all(env, {{"k", "commit" + std::to_string(i)}}), 0);
  }
  auto bytes = read_file(dir.file("data.kvt"));
  // With n = 2 the newer page is at 0 and the older at kPage; with n = 3 they change places.
  size_t newer = (n & 1) * kPage, older = kPage - newer;
  // Confirms the offsets and the page choice before anything is damaged; otherwise a wrong offset
  // could pass for a successful fallback.
  ASSERT_EQ(read_at<uint64_t>(bytes, newer + kTxnIdAt), n);
  ASSERT_EQ(read_at<uint64_t>(bytes, older + kTxnIdAt), n - 1);
  c.damage(bytes, newer);
  write_file(dir.file("data.kvt"), bytes);
  {
    Env env;
    ASSERT_EQ(env.open(dir.path()), 0);
    EXPECT_EQ(last_txn(env), n - 1);
    EXPECT_EQ(get_one(env, "k"), "commit" + std::to_string(n - 1));
    ASSERT_EQ(put_all(env, {{"k", "rewritten"}}), 0) << "the next commit rewrites the damaged page";
    // Falling back to n - 1 makes the next commit n again, whose parity selects the damaged page,
    // so that page is overwritten with a good one.
    EXPECT_EQ(last_txn(env), n);
    EXPECT_EQ(check_env(env), "");
  }
  Env env;
  ASSERT_EQ(env.open(dir.path()), 0);
  EXPECT_EQ(get_one(env, "k"), "rewritten");
}

// Cases without a number damage page 0 after two commits; those with 3 or 5 commits damage page 1.
// The id 7 written into page 0 is larger than any real one, so it would win on size alone, but an
// odd id belongs in page 1.
INSTANTIATE_TEST_SUITE_P(
    Damage, MetaChoice,
    ::testing::Values(
        MetaDamage{"last_page_beyond_file",
                   [](auto &b, size_t m) { write_at<uint64_t>(b, m + kLastPageAt, 1000000); }},
        MetaDamage{"root_beyond_last_page",
                   [](auto &b, size_t m) {
                     // One past the last page is the smallest root that is out of range.
                     write_at<uint64_t>(b, m + kMainDbAt + kRootAt,
                                        read_at<uint64_t>(b, m + kLastPageAt) + 1);
                   }},
        MetaDamage{"root_on_a_meta_page",
                   [](auto &b, size_t m) { write_at<uint64_t>(b, m + kMainDbAt + kRootAt, 1); }},
        MetaDamage{"depth_too_large",
                   [](auto &b, size_t m) { write_at<uint16_t>(b, m + kMainDbAt + kDepthAt, 40); }},
        MetaDamage{"depth_zero_with_root",
                   [](auto &b, size_t m) { write_at<uint16_t>(b, m + kFreeDbAt + kDepthAt, 0); }},
        MetaDamage{"page_size_differs",
                   [](auto &b, size_t m) { write_at<uint32_t>(b, m + kFreeDbAt, 8192 * 4); }, 3},
        MetaDamage{"newer_is_page_one_beyond_file",
                   [](auto &b, size_t m) { write_at<uint64_t>(b, m + kLastPageAt, 1 << 30); }, 5},
        MetaDamage{"id_of_the_wrong_parity",
                   [](auto &b, size_t m) { write_at<uint64_t>(b, m + kTxnIdAt, 7); }},
        // A page of zeros, its header included; page 0 is the one that records the page size.
        MetaDamage{"page_zero_zeroed_whole",
                   [](auto &b, size_t m) { std::fill_n(b.begin() + long(m), kPage, 0); }},
        MetaDamage{"page_one_zeroed_whole",
                   [](auto &b, size_t m) { std::fill_n(b.begin() + long(m), kPage, 0); }, 3}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(MetaChoice, TheLargerIdWinsAndTiesChoosePageZero) {
  TempDir dir;
  {
    Env env;
    ASSERT_EQ(env.open(dir.path()), 0);
    ASSERT_EQ(put_all(env, {{"k", "first"}}), 0);
    KvtEnvInfo info;
    ASSERT_EQ(kvt_env_info(env, &info), 0);
    EXPECT_EQ(info.last_txn_id, 1u) << "commit 1 is current, from meta page 1";
  }
  auto bytes = read_file(dir.file("data.kvt"));
  // After a single commit page 0 still has id 0 and page 1 has id 1, so the reopen has to prefer
  // the larger id to find "first".
  EXPECT_EQ(read_at<uint64_t>(bytes, kTxnIdAt), 0u);
  EXPECT_EQ(read_at<uint64_t>(bytes, kPage + kTxnIdAt), 1u);
  Env env;
  ASSERT_EQ(env.open(dir.path()), 0);
  EXPECT_EQ(get_one(env, "k"), "first");
}

} // namespace
