// Named databases: opening and closing handles, the handle limit, databases created in
// aborted transactions, per-database comparisons and statistics, and emptying and deleting
// databases with every page returned.
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <map>

#include "check.h"
#include "internal.h"
#include "kvt_fixture.h"

using namespace kvttest;

namespace {

class DbiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(kvt_env_set_mapsize(env_, 64 << 20), 0);
    ASSERT_EQ(kvt_env_set_maxdbs(env_, 4), 0);
    ASSERT_EQ(env_.open(dir_.path(), KVT_ENV_NO_SYNC), 0);
  }
  KvtTxnHandle *begin(unsigned flags = 0) {
    KvtTxnHandle *txn = nullptr;
    EXPECT_EQ(kvt_txn_begin(env_, nullptr, flags, &txn), 0);
    return txn;
  }
  static int put(KvtTxnHandle *txn, KvtDbi dbi, const std::string &k, const std::string &v) {
    KvtValue key = val(k), data = val(v);
    return kvt_put(txn, dbi, &key, &data, 0);
  }
  static std::string get(KvtTxnHandle *txn, KvtDbi dbi, const std::string &k) {
    KvtValue key = val(k), data;
    int rc = kvt_get(txn, dbi, &key, &data);
    return rc == 0 ? str(data) : rc == KVT_NOTFOUND ? "<missing>" : "<error " + std::to_string(rc) + ">";
  }
  static std::vector<std::string> keys(KvtTxnHandle *txn, KvtDbi dbi) {
    std::vector<std::string> out;
    KvtCursorHandle *c;
    EXPECT_EQ(kvt_cursor_open(txn, dbi, &c), 0);
    KvtValue key, data;
    for (int rc = kvt_cursor_get(c, &key, &data, KVT_CUR_FIRST); rc == 0;
         rc = kvt_cursor_get(c, &key, &data, KVT_CUR_NEXT))
      out.push_back(str(key));
    kvt_cursor_close(c);
    return out;
  }

  TempDir dir_;
  Env env_;
};

TEST_F(DbiTest, OneNameOneHandleAndClosedHandlesAreReused) {
  KvtTxnHandle *txn = begin();
  KvtDbi a, a2, b, c;
  ASSERT_EQ(kvt_dbi_open(txn, "alpha", KVT_DB_CREATE, &a), 0);
  ASSERT_EQ(kvt_dbi_open(txn, "alpha", 0, &a2), 0);
  EXPECT_EQ(a, a2);
  EXPECT_GE(a, 2u);
  ASSERT_EQ(kvt_dbi_open(txn, "beta", KVT_DB_CREATE, &b), 0);
  EXPECT_NE(a, b);
  ASSERT_EQ(put(txn, a, "k", "in alpha"), 0);
  ASSERT_EQ(put(txn, b, "k", "in beta"), 0);
  ASSERT_EQ(kvt_txn_commit(txn), 0);

  // Closing frees the handle; the next new name takes it, and the data stays.
  kvt_dbi_close(env_, a);
  txn = begin();
  ASSERT_EQ(kvt_dbi_open(txn, "gamma", KVT_DB_CREATE, &c), 0);
  EXPECT_EQ(c, a);
  KvtDbi again;
  ASSERT_EQ(kvt_dbi_open(txn, "alpha", 0, &again), 0);
  EXPECT_NE(again, c);
  EXPECT_EQ(get(txn, again, "k"), "in alpha");
  EXPECT_EQ(get(txn, b, "k"), "in beta");
  EXPECT_EQ(get(txn, c, "k"), "<missing>");
  ASSERT_EQ(kvt_txn_commit(txn), 0);
  ASSERT_EQ(check_env(env_), "");

  // The names are items of the main database holding their records.
  txn = begin(KVT_READ_ONLY);
  EXPECT_EQ(keys(txn, 1), (std::vector<std::string>{"alpha", "beta", "gamma"}));
  kvt_txn_abort(txn);
}

TEST_F(DbiTest, OpenRefusals) {
  KvtTxnHandle *txn = begin();
  TxnGuard guard{txn};
  KvtDbi dbi;
  EXPECT_EQ(kvt_dbi_open(txn, "missing", 0, &dbi), KVT_NOTFOUND);
  EXPECT_EQ(kvt_dbi_open(txn, "x", 0x80, &dbi), EINVAL);
  EXPECT_EQ(kvt_dbi_open(txn, "x", KVT_DB_CREATE | 0x1000000, &dbi), EINVAL);
  // Fixed-size items without sorted duplicates only describe the trees of duplicates.
  EXPECT_EQ(kvt_dbi_open(txn, "x", KVT_DB_CREATE | KVT_DB_DUP_FIXED, &dbi), EINVAL);
  // A plain item of the main database is not a database.
  ASSERT_EQ(put(txn, 1, "plain", "value"), 0);
  EXPECT_EQ(kvt_dbi_open(txn, "plain", 0, &dbi), EINVAL);
  EXPECT_EQ(kvt_dbi_open(txn, "plain", KVT_DB_CREATE, &dbi), EINVAL);
}

TEST_F(DbiTest, TheHandleLimitGivesDbsFull) {
  KvtTxnHandle *txn = begin();
  TxnGuard guard{txn};
  KvtDbi dbi;
  for (const char *name : {"d1", "d2", "d3", "d4"}) ASSERT_EQ(kvt_dbi_open(txn, name, KVT_DB_CREATE, &dbi), 0) << name;
  EXPECT_EQ(kvt_dbi_open(txn, "d5", KVT_DB_CREATE, &dbi), KVT_DBS_FULL);
  EXPECT_STREQ(kvt_strerror(KVT_DBS_FULL), "KVT_DBS_FULL: Environment maxdbs limit reached");
  // An open name still gives its handle at the limit; a closed handle makes room.
  ASSERT_EQ(kvt_dbi_open(txn, "d2", 0, &dbi), 0);
  kvt_dbi_close(env_, dbi);
  KvtDbi fifth;
  ASSERT_EQ(kvt_dbi_open(txn, "d5", KVT_DB_CREATE, &fifth), 0);
  EXPECT_EQ(fifth, dbi);
}

TEST_F(DbiTest, ADatabaseCreatedInAnAbortedTransactionIsAbsent) {
  KvtTxnHandle *txn = begin();
  KvtDbi dbi;
  ASSERT_EQ(kvt_dbi_open(txn, "ghost", KVT_DB_CREATE, &dbi), 0);
  ASSERT_EQ(put(txn, dbi, "k", "v"), 0);
  kvt_txn_abort(txn);

  txn = begin();
  // The handle is stale in later transactions: its first use finds no database.
  EXPECT_EQ(get(txn, dbi, "k"), "<missing>");
  KvtStat st;
  EXPECT_EQ(kvt_stat(txn, dbi, &st), KVT_NOTFOUND);
  KvtValue key = val("k"), data = val("v");
  EXPECT_EQ(kvt_put(txn, dbi, &key, &data, 0), KVT_NOTFOUND);
  kvt_txn_abort(txn);
  txn = begin(KVT_READ_ONLY);
  EXPECT_EQ(keys(txn, 1), std::vector<std::string>{});
  KvtDbi again;
  // Opening it without creating gives back the handle, which finds no database.
  ASSERT_EQ(kvt_dbi_open(txn, "ghost", 0, &again), 0);
  EXPECT_EQ(again, dbi);
  EXPECT_EQ(get(txn, again, "k"), "<missing>");
  kvt_txn_abort(txn);
  ASSERT_EQ(check_env(env_), "");

  // Opening it with create makes the database again under the same handle.
  txn = begin();
  ASSERT_EQ(kvt_dbi_open(txn, "ghost", KVT_DB_CREATE | KVT_DB_DUP_SORT, &again), 0);
  EXPECT_EQ(again, dbi);
  ASSERT_EQ(put(txn, dbi, "k", "v1"), 0);
  ASSERT_EQ(put(txn, dbi, "k", "v2"), 0);
  ASSERT_EQ(kvt_txn_commit(txn), 0);
  txn = begin(KVT_READ_ONLY);
  EXPECT_EQ(keys(txn, dbi), (std::vector<std::string>{"k", "k"}));
  kvt_txn_abort(txn);
  ASSERT_EQ(check_env(env_), "");
  txn = begin();
  ASSERT_EQ(kvt_drop(txn, dbi, 1), 0);
  ASSERT_EQ(kvt_txn_commit(txn), 0);

  // In a new environment handle the name is unknown.
  env_.close();
  ASSERT_EQ(kvt_env_set_maxdbs(env_, 4), 0);
  ASSERT_EQ(env_.open(dir_.path(), KVT_ENV_NO_SYNC), 0);
  txn = begin();
  EXPECT_EQ(kvt_dbi_open(txn, "ghost", 0, &dbi), KVT_NOTFOUND);
  kvt_txn_abort(txn);
}

TEST_F(DbiTest, RecordsAndFlagsSurviveAReopen) {
  KvtTxnHandle *txn = begin();
  KvtDbi dbi;
  ASSERT_EQ(kvt_dbi_open(txn, "ints", KVT_DB_CREATE | KVT_DB_INTEGER_KEY, &dbi), 0);
  for (uint64_t n : {300u, 2u, 70000u, 1u}) {
    KvtValue key{sizeof(n), &n}, data = val("x");
    ASSERT_EQ(kvt_put(txn, dbi, &key, &data, 0), 0);
  }
  ASSERT_EQ(kvt_txn_commit(txn), 0);
  env_.close();
  ASSERT_EQ(kvt_env_set_maxdbs(env_, 4), 0);
  ASSERT_EQ(env_.open(dir_.path(), KVT_ENV_NO_SYNC), 0);

  txn = begin(KVT_READ_ONLY);
  ASSERT_EQ(kvt_dbi_open(txn, "ints", 0, &dbi), 0);
  KvtStat st;
  ASSERT_EQ(kvt_stat(txn, dbi, &st), 0);
  EXPECT_EQ(st.entries, 4u);
  EXPECT_EQ(st.depth, 1u);
  EXPECT_EQ(st.leaf_pages, 1u);
  // Integer keys read back in numeric order.
  std::vector<uint64_t> seen;
  KvtCursorHandle *c;
  ASSERT_EQ(kvt_cursor_open(txn, dbi, &c), 0);
  KvtValue key, data;
  for (int rc = kvt_cursor_get(c, &key, &data, KVT_CUR_FIRST); rc == 0;
       rc = kvt_cursor_get(c, &key, &data, KVT_CUR_NEXT)) {
    uint64_t n;
    std::memcpy(&n, key.mv_data, sizeof(n));
    seen.push_back(n);
  }
  kvt_cursor_close(c);
  EXPECT_EQ(seen, (std::vector<uint64_t>{1, 2, 300, 70000}));
  ASSERT_EQ(kvt_txn_commit(txn), 0);
  // The handle a read transaction opened stays known to later transactions.
  txn = begin(KVT_READ_ONLY);
  ASSERT_EQ(kvt_stat(txn, dbi, &st), 0);
  EXPECT_EQ(st.entries, 4u);
  kvt_txn_abort(txn);
}

TEST_F(DbiTest, ADatabaseRecreatedWithOtherFlagsIsIncompatible) {
  KvtTxnHandle *txn = begin();
  KvtDbi dbi;
  ASSERT_EQ(kvt_dbi_open(txn, "db", KVT_DB_CREATE, &dbi), 0);
  ASSERT_EQ(put(txn, dbi, "k", "v"), 0);
  ASSERT_EQ(kvt_txn_commit(txn), 0);

  // Another environment handle (as another process would) drops it and creates it anew.
  Env other;
  ASSERT_EQ(kvt_env_set_maxdbs(other, 4), 0);
  ASSERT_EQ(other.open(dir_.path(), KVT_ENV_NO_SYNC), 0);
  KvtTxnHandle *t2;
  ASSERT_EQ(kvt_txn_begin(other, nullptr, 0, &t2), 0);
  KvtDbi d2;
  ASSERT_EQ(kvt_dbi_open(t2, "db", 0, &d2), 0);
  ASSERT_EQ(kvt_drop(t2, d2, 1), 0);
  ASSERT_EQ(kvt_dbi_open(t2, "db", KVT_DB_CREATE | KVT_DB_REVERSE_KEY, &d2), 0);
  ASSERT_EQ(kvt_txn_commit(t2), 0);

  txn = begin(KVT_READ_ONLY);
  KvtValue key = val("k"), data;
  EXPECT_EQ(kvt_get(txn, dbi, &key, &data), KVT_INCOMPATIBLE);
  kvt_txn_abort(txn);
}

int reverse_bytes(const KvtValue *a, const KvtValue *b) {
  // Descending byte order.
  return -kvt_cmp_memn(a, b);
}

TEST_F(DbiTest, ComparisonsAreSetPerDatabase) {
  KvtTxnHandle *txn = begin();
  KvtDbi down, up;
  ASSERT_EQ(kvt_dbi_open(txn, "down", KVT_DB_CREATE, &down), 0);
  ASSERT_EQ(kvt_dbi_open(txn, "up", KVT_DB_CREATE, &up), 0);
  ASSERT_EQ(kvt_set_compare(txn, down, reverse_bytes), 0);
  EXPECT_EQ(kvt_set_compare(txn, 0, reverse_bytes), EINVAL);
  EXPECT_EQ(kvt_set_compare(nullptr, down, reverse_bytes), EINVAL);
  EXPECT_EQ(kvt_set_dupsort(txn, 99, reverse_bytes), EINVAL);
  for (const char *k : {"b", "d", "a", "c"}) {
    ASSERT_EQ(put(txn, down, k, k), 0);
    ASSERT_EQ(put(txn, up, k, k), 0);
  }
  EXPECT_EQ(keys(txn, down), (std::vector<std::string>{"d", "c", "b", "a"}));
  EXPECT_EQ(keys(txn, up), (std::vector<std::string>{"a", "b", "c", "d"}));
  KvtValue a = val("a"), b = val("b");
  EXPECT_GT(kvt_cmp(txn, down, &a, &b), 0);
  EXPECT_LT(kvt_cmp(txn, up, &a, &b), 0);
  ASSERT_EQ(kvt_txn_commit(txn), 0);
  // The comparison belongs to the handle: later transactions use it too.
  txn = begin(KVT_READ_ONLY);
  EXPECT_EQ(keys(txn, down), (std::vector<std::string>{"d", "c", "b", "a"}));
  EXPECT_EQ(get(txn, down, "c"), "c");
  kvt_txn_abort(txn);
}

TEST_F(DbiTest, StatisticsPerDatabase) {
  KvtTxnHandle *txn = begin();
  KvtDbi small, big;
  ASSERT_EQ(kvt_dbi_open(txn, "small", KVT_DB_CREATE, &small), 0);
  ASSERT_EQ(kvt_dbi_open(txn, "big", KVT_DB_CREATE, &big), 0);
  ASSERT_EQ(put(txn, small, "one", "1"), 0);
  for (int i = 0; i < 2000; i++) ASSERT_EQ(put(txn, big, "key" + std::to_string(i), std::string(100, 'v')), 0);
  ASSERT_EQ(put(txn, big, "huge", std::string(3 * 4096 + 10, 'h')), 0);
  KvtStat st;
  ASSERT_EQ(kvt_stat(txn, small, &st), 0);
  EXPECT_EQ(st.entries, 1u);
  EXPECT_EQ(st.depth, 1u);
  ASSERT_EQ(kvt_stat(txn, big, &st), 0);
  EXPECT_EQ(st.entries, 2001u);
  EXPECT_GE(st.depth, 2u);
  EXPECT_GT(st.leaf_pages, 10u);
  EXPECT_GE(st.branch_pages, 1u);
  EXPECT_GE(st.overflow_pages, 1u);
  EXPECT_EQ(st.page_size, unsigned(sysconf(_SC_PAGESIZE)));
  // The main database holds the two names.
  ASSERT_EQ(kvt_stat(txn, 1, &st), 0);
  EXPECT_EQ(st.entries, 2u);
  EXPECT_EQ(kvt_stat(txn, 40, &st), EINVAL);
  EXPECT_EQ(kvt_stat(txn, small, nullptr), EINVAL);
  ASSERT_EQ(kvt_txn_commit(txn), 0);

  // A handle not yet used in a transaction reports the current counts.
  txn = begin(KVT_READ_ONLY);
  ASSERT_EQ(kvt_stat(txn, big, &st), 0);
  EXPECT_EQ(st.entries, 2001u);
  kvt_txn_abort(txn);
}

// How many pages of the file a consistent state has in use and free.
struct PageUse {
  uint64_t last = 0, free = 0;
};

PageUse page_use(KvtEnvHandle *env) {
  PageUse u;
  KvtTxnHandle *txn;
  EXPECT_EQ(kvt_txn_begin(env, nullptr, KVT_READ_ONLY, &txn), 0);
  u.last = txn->mt_next_pgno - 1;
  KvtCursorHandle *c;
  EXPECT_EQ(kvt_cursor_open(txn, 0, &c), 0);
  KvtValue key, data;
  for (int rc = kvt_cursor_get(c, &key, &data, KVT_CUR_FIRST); rc == 0;
       rc = kvt_cursor_get(c, &key, &data, KVT_CUR_NEXT)) {
    uint64_t n;
    std::memcpy(&n, data.mv_data, sizeof(n));
    u.free += n;
  }
  kvt_cursor_close(c);
  kvt_txn_abort(txn);
  return u;
}

struct DropCase {
  const char *name;
  int del;
  int items;
  size_t value_size;
};

class DropTest : public DbiTest, public ::testing::WithParamInterface<DropCase> {};

// After the drop every page but the meta pages, the main database's and the free-page
// database's own is free: the checker sees each page exactly once.
TEST_P(DropTest, EveryPageOfTheTreeIsFreed) {
  auto [name, del, items, value_size] = GetParam();
  KvtTxnHandle *txn = begin();
  KvtDbi dbi, keep;
  ASSERT_EQ(kvt_dbi_open(txn, "victim", KVT_DB_CREATE, &dbi), 0);
  ASSERT_EQ(kvt_dbi_open(txn, "keep", KVT_DB_CREATE, &keep), 0);
  ASSERT_EQ(put(txn, keep, "stays", "here"), 0);
  // Long keys make a deep tree from few items.
  for (int i = 0; i < items; i++) {
    char head[16];
    snprintf(head, sizeof(head), "%08d", i);
    std::string k = head + std::string(480, 'k');
    ASSERT_EQ(put(txn, dbi, k, std::string(value_size + i % 7, 'v')), 0);
  }
  ASSERT_EQ(kvt_txn_commit(txn), 0);
  ASSERT_EQ(check_env(env_), "");

  txn = begin();
  KvtStat before;
  ASSERT_EQ(kvt_stat(txn, dbi, &before), 0);
  ASSERT_EQ(before.entries, uint64_t(items));
  if (items >= 1500) {
    EXPECT_GE(before.depth, 4u);
  }
  if (value_size >= 5000) {
    EXPECT_GE(before.overflow_pages, uint64_t(2 * items));
  }
  ASSERT_EQ(kvt_drop(txn, dbi, del), 0);
  if (!del) {
    KvtStat st;
    ASSERT_EQ(kvt_stat(txn, dbi, &st), 0);
    EXPECT_EQ(st.entries, 0u);
    EXPECT_EQ(st.depth, 0u);
    EXPECT_EQ(st.leaf_pages + st.branch_pages + st.overflow_pages, 0u);
  }
  ASSERT_EQ(kvt_txn_commit(txn), 0);
  ASSERT_EQ(check_env(env_), "");

  PageUse u = page_use(env_);
  uint64_t tree = before.branch_pages + before.leaf_pages + before.overflow_pages;
  EXPECT_GE(u.free, tree);
  txn = begin();
  KvtDbi again;
  if (del) {
    EXPECT_EQ(kvt_dbi_open(txn, "victim", 0, &again), KVT_NOTFOUND);
  } else {
    ASSERT_EQ(kvt_dbi_open(txn, "victim", 0, &again), 0);
    EXPECT_EQ(keys(txn, again), std::vector<std::string>{});
    // The emptied database takes new items.
    ASSERT_EQ(put(txn, again, "new", "item"), 0);
  }
  EXPECT_EQ(get(txn, keep, "stays"), "here");
  ASSERT_EQ(kvt_txn_commit(txn), 0);
  ASSERT_EQ(check_env(env_), "");
}

INSTANTIATE_TEST_SUITE_P(
    Trees, DropTest,
    ::testing::Values(DropCase{"EmptyOneLeaf", 0, 3, 10}, DropCase{"DeleteOneLeaf", 1, 3, 10},
                      DropCase{"EmptyFourLevels", 0, 1500, 20},
                      DropCase{"DeleteFourLevels", 1, 1500, 20},
                      DropCase{"EmptyWithOverflow", 0, 60, 5000},
                      DropCase{"DeleteWithOverflow", 1, 60, 5000},
                      DropCase{"EmptyAnEmptyDatabase", 0, 0, 0}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(DbiTest, DropInTheSameTransactionAsTheChangesFreesTheCurrentTree) {
  KvtTxnHandle *txn = begin();
  KvtDbi dbi;
  ASSERT_EQ(kvt_dbi_open(txn, "db", KVT_DB_CREATE, &dbi), 0);
  for (int i = 0; i < 500; i++) ASSERT_EQ(put(txn, dbi, "k" + std::to_string(i), std::string(200, 'x')), 0);
  ASSERT_EQ(kvt_txn_commit(txn), 0);
  txn = begin();
  for (int i = 0; i < 500; i += 3) ASSERT_EQ(put(txn, dbi, "k" + std::to_string(i), "changed"), 0);
  ASSERT_EQ(kvt_drop(txn, dbi, 0), 0);
  ASSERT_EQ(put(txn, dbi, "after", "drop"), 0);
  ASSERT_EQ(kvt_txn_commit(txn), 0);
  ASSERT_EQ(check_env(env_), "");
  txn = begin(KVT_READ_ONLY);
  EXPECT_EQ(keys(txn, dbi), std::vector<std::string>{"after"});
  kvt_txn_abort(txn);
}

TEST_F(DbiTest, EmptyingTheMainDatabaseFreesTheNamedDatabasesToo) {
  KvtTxnHandle *txn = begin();
  KvtDbi a, b;
  ASSERT_EQ(kvt_dbi_open(txn, "a", KVT_DB_CREATE, &a), 0);
  ASSERT_EQ(kvt_dbi_open(txn, "b", KVT_DB_CREATE, &b), 0);
  for (int i = 0; i < 300; i++) {
    ASSERT_EQ(put(txn, a, "k" + std::to_string(i), std::string(100, 'a')), 0);
    ASSERT_EQ(put(txn, b, "k" + std::to_string(i), std::string(100, 'b')), 0);
  }
  ASSERT_EQ(put(txn, 1, "plain", std::string(9000, 'p')), 0);
  ASSERT_EQ(kvt_txn_commit(txn), 0);
  txn = begin();
  // b is changed in this transaction before the main database goes.
  ASSERT_EQ(put(txn, b, "k7", "new"), 0);
  ASSERT_EQ(kvt_drop(txn, 1, 0), 0);
  ASSERT_EQ(kvt_txn_commit(txn), 0);
  ASSERT_EQ(check_env(env_), "");
  // The handles stay open but find no database any more.
  txn = begin();
  EXPECT_EQ(keys(txn, 1), std::vector<std::string>{});
  EXPECT_EQ(get(txn, a, "k1"), "<missing>");
  EXPECT_EQ(get(txn, b, "k7"), "<missing>");
  kvt_txn_abort(txn);
  env_.close();
  ASSERT_EQ(kvt_env_set_maxdbs(env_, 4), 0);
  ASSERT_EQ(env_.open(dir_.path(), KVT_ENV_NO_SYNC), 0);
  txn = begin();
  KvtDbi x;
  EXPECT_EQ(kvt_dbi_open(txn, "a", 0, &x), KVT_NOTFOUND);
  kvt_txn_abort(txn);
}

TEST_F(DbiTest, DropRefusals) {
  KvtTxnHandle *txn = begin();
  KvtDbi dbi;
  ASSERT_EQ(kvt_dbi_open(txn, "db", KVT_DB_CREATE, &dbi), 0);
  EXPECT_EQ(kvt_drop(txn, 0, 0), EINVAL);
  EXPECT_EQ(kvt_drop(txn, dbi, 2), EINVAL);
  EXPECT_EQ(kvt_drop(txn, 50, 0), EINVAL);
  EXPECT_EQ(kvt_drop(nullptr, dbi, 0), EINVAL);
  ASSERT_EQ(kvt_txn_commit(txn), 0);
  txn = begin(KVT_READ_ONLY);
  EXPECT_EQ(kvt_drop(txn, dbi, 0), EACCES);
  kvt_txn_abort(txn);
}


// What a writer does to the named database "db" between read transactions: in this
// environment handle (env) or in another one on the same files, as another process would
// (other); and what a read transaction of the newer snapshot then finds there: the result of
// looking up "k1" and the keys a walk finds. The rows run in order on one environment.
struct NamedChange {
  const char *change;
  int (*apply)(KvtEnvHandle *env, KvtEnvHandle *other, KvtDbi dbi);
  int lookup;
  std::vector<std::string> walk;
};

int in_txn(KvtEnvHandle *env, const std::function<int(KvtTxnHandle *)> &work) {
  KvtTxnHandle *txn;
  if (int rc = kvt_txn_begin(env, nullptr, 0, &txn)) return rc;
  if (int rc = work(txn)) {
    kvt_txn_abort(txn);
    return rc;
  }
  return kvt_txn_commit(txn);
}

int put_one(KvtTxnHandle *txn, KvtDbi dbi, const char *k) {
  KvtValue key = val(k), data = val("v");
  return kvt_put(txn, dbi, &key, &data, 0);
}

// Creates the database "db" holding the key "k1".
int create_db_with_k1(KvtEnvHandle *env, KvtDbi *dbi) {
  return in_txn(env, [&](KvtTxnHandle *t) {
    if (int rc = kvt_dbi_open(t, "db", KVT_DB_CREATE, dbi)) return rc;
    return put_one(t, *dbi, "k1");
  });
}

const NamedChange kNamedChanges[] = {
    {"nothing", [](KvtEnvHandle *, KvtEnvHandle *, KvtDbi) { return 0; }, 0, {"k1"}},
    {"a key added",
     [](KvtEnvHandle *env, KvtEnvHandle *, KvtDbi dbi) {
       return in_txn(env, [&](KvtTxnHandle *t) { return put_one(t, dbi, "k2"); });
     },
     0, {"k1", "k2"}},
    {"nothing", [](KvtEnvHandle *, KvtEnvHandle *, KvtDbi) { return 0; }, 0, {"k1", "k2"}},
    {"deleted elsewhere",
     [](KvtEnvHandle *, KvtEnvHandle *other, KvtDbi) {
       return in_txn(other, [](KvtTxnHandle *t) {
         KvtDbi d;
         if (int rc = kvt_dbi_open(t, "db", 0, &d)) return rc;
         return kvt_drop(t, d, 1);
       });
     },
     KVT_NOTFOUND, {}},
    {"nothing", [](KvtEnvHandle *, KvtEnvHandle *, KvtDbi) { return 0; }, KVT_NOTFOUND, {}},
    {"created elsewhere",
     [](KvtEnvHandle *, KvtEnvHandle *other, KvtDbi) {
       return in_txn(other, [](KvtTxnHandle *t) {
         KvtDbi d;
         if (int rc = kvt_dbi_open(t, "db", KVT_DB_CREATE, &d)) return rc;
         return put_one(t, d, "k3");
       });
     },
     KVT_NOTFOUND, {"k3"}},
    {"emptied",
     [](KvtEnvHandle *env, KvtEnvHandle *, KvtDbi dbi) {
       return in_txn(env, [&](KvtTxnHandle *t) { return kvt_drop(t, dbi, 0); });
     },
     KVT_NOTFOUND, {}},
    {"created elsewhere with other flags",
     [](KvtEnvHandle *, KvtEnvHandle *other, KvtDbi) {
       return in_txn(other, [](KvtTxnHandle *t) {
         KvtDbi d;
         if (int rc = kvt_dbi_open(t, "db", 0, &d)) return rc;
         if (int rc = kvt_drop(t, d, 1)) return rc;
         if (int rc = kvt_dbi_open(t, "db", KVT_DB_CREATE | KVT_DB_REVERSE_KEY, &d)) return rc;
         return put_one(t, d, "k1");
       });
     },
     KVT_INCOMPATIBLE, {}},
};

// Read transactions of one snapshot share the named databases' records they find (renewed
// onto the same snapshot, a reader takes them without searching the main database); none
// may ever get a record of another snapshot. After each change: a renewed reader, a new one,
// and one that began before the change but reads the database only after the others found
// the newer record.
TEST_F(DbiTest, ReadersOfEachSnapshotFindItsNamedDatabaseRecords) {
  KvtDbi dbi;
  ASSERT_EQ(create_db_with_k1(env_, &dbi), 0);
  Env other;
  ASSERT_EQ(kvt_env_set_maxdbs(other, 4), 0);
  ASSERT_EQ(other.open(dir_.path(), KVT_ENV_NO_SYNC), 0);

  auto lookup = [&](KvtTxnHandle *txn) {
    KvtValue key = val("k1"), data;
    return kvt_get(txn, dbi, &key, &data);
  };
  TxnGuard renewed;
  renewed.txn = begin(KVT_READ_ONLY);
  EXPECT_EQ(keys(renewed.txn, dbi), std::vector<std::string>{"k1"});
  int before_lookup = 0;
  std::vector<std::string> before_walk{"k1"};
  for (const NamedChange &c : kNamedChanges) {
    SCOPED_TRACE(c.change);
    TxnGuard early;
    early.txn = begin(KVT_READ_ONLY);
    ASSERT_EQ(c.apply(env_, other, dbi), 0);
    kvt_txn_reset(renewed.txn);
    ASSERT_EQ(kvt_txn_renew(renewed.txn), 0);
    EXPECT_EQ(lookup(renewed.txn), c.lookup);
    EXPECT_EQ(keys(renewed.txn, dbi), c.walk);
    TxnGuard fresh;
    fresh.txn = begin(KVT_READ_ONLY);
    EXPECT_EQ(keys(fresh.txn, dbi), c.walk);
    EXPECT_EQ(lookup(fresh.txn), c.lookup);
    EXPECT_EQ(keys(early.txn, dbi), before_walk);
    EXPECT_EQ(lookup(early.txn), before_lookup);
    before_lookup = c.lookup;
    before_walk = c.walk;
  }
}

// The kept record belongs to the handle's name: a handle freed and opened on another
// database never gives the old database's record, in the same snapshot either.
TEST_F(DbiTest, AHandleGivenToAnotherNameNeverGivesTheOldNamesRecord) {
  KvtDbi a, b;
  ASSERT_EQ(in_txn(env_, [&](KvtTxnHandle *t) {
              if (int rc = kvt_dbi_open(t, "a", KVT_DB_CREATE, &a)) return rc;
              if (int rc = kvt_dbi_open(t, "b", KVT_DB_CREATE, &b)) return rc;
              if (int rc = put_one(t, a, "in-a")) return rc;
              return put_one(t, b, "in-b");
            }),
            0);
  kvt_dbi_close(env_, b);
  TxnGuard reader;
  reader.txn = begin(KVT_READ_ONLY);
  EXPECT_EQ(keys(reader.txn, a), std::vector<std::string>{"in-a"});
  KvtStat st;
  ASSERT_EQ(kvt_stat(reader.txn, a, &st), 0);
  EXPECT_EQ(st.entries, 1u);
  kvt_txn_reset(reader.txn);

  kvt_dbi_close(env_, a);
  TxnGuard opener;
  opener.txn = begin(KVT_READ_ONLY);
  KvtDbi again;
  ASSERT_EQ(kvt_dbi_open(opener.txn, "b", 0, &again), 0);
  ASSERT_EQ(again, a) << "the freed handle is reused";
  ASSERT_EQ(kvt_txn_renew(reader.txn), 0);
  EXPECT_EQ(keys(reader.txn, again), std::vector<std::string>{"in-b"});
}

// Within one snapshot, the record one reader found serves the others.
TEST_F(DbiTest, ARenewedReaderTakesTheRecordAReaderOfItsSnapshotFound) {
  KvtDbi dbi;
  ASSERT_EQ(create_db_with_k1(env_, &dbi), 0);
  TxnGuard first, second;
  first.txn = begin(KVT_READ_ONLY);
  second.txn = begin(KVT_READ_ONLY);
  kvt::KvtDbRecord kept;
  EXPECT_FALSE(kvt::kvt_named_kept(second.txn, dbi, &kept));
  EXPECT_EQ(keys(first.txn, dbi), std::vector<std::string>{"k1"});
  ASSERT_TRUE(kvt::kvt_named_kept(second.txn, dbi, &kept));
  EXPECT_EQ(std::memcmp(&kept, &first.txn->mt_dbs[dbi], sizeof(kept)), 0);
  EXPECT_EQ(kept.md_entries, 1u);
  ASSERT_EQ(in_txn(env_, [&](KvtTxnHandle *t) { return put_one(t, dbi, "k2"); }), 0);
  kvt_txn_reset(second.txn);
  ASSERT_EQ(kvt_txn_renew(second.txn), 0);
  EXPECT_FALSE(kvt::kvt_named_kept(second.txn, dbi, &kept));
}

// A record one reader found serves a reader of a later snapshot only when every commit in
// between was this environment handle's and none could have changed it; the record served
// is the one the later snapshot holds.
struct CarriedRecord {
  const char *commit;
  int (*apply)(KvtEnvHandle *env, KvtEnvHandle *other, KvtDbi dbi, KvtDbi neighbour);
  bool carried;
};

const CarriedRecord kCarriedRecords[] = {
    {"another named database changed",
     [](KvtEnvHandle *env, KvtEnvHandle *, KvtDbi, KvtDbi neighbour) {
       return in_txn(env, [&](KvtTxnHandle *t) { return put_one(t, neighbour, "n"); });
     },
     true},
    {"the database changed",
     [](KvtEnvHandle *env, KvtEnvHandle *, KvtDbi dbi, KvtDbi) {
       return in_txn(env, [&](KvtTxnHandle *t) { return put_one(t, dbi, "k2"); });
     },
     false},
    {"the main database written",
     [](KvtEnvHandle *env, KvtEnvHandle *, KvtDbi, KvtDbi) {
       return in_txn(env, [&](KvtTxnHandle *t) { return put_one(t, 1, "m"); });
     },
     false},
    {"the database emptied",
     [](KvtEnvHandle *env, KvtEnvHandle *, KvtDbi dbi, KvtDbi) {
       return in_txn(env, [&](KvtTxnHandle *t) { return kvt_drop(t, dbi, 0); });
     },
     false},
    {"a nested transaction changed the database",
     [](KvtEnvHandle *env, KvtEnvHandle *, KvtDbi dbi, KvtDbi) {
       return in_txn(env, [&](KvtTxnHandle *t) {
         KvtTxnHandle *child;
         if (int rc = kvt_txn_begin(env, t, 0, &child)) return rc;
         if (int rc = put_one(child, dbi, "k3")) {
           kvt_txn_abort(child);
           return rc;
         }
         return kvt_txn_commit(child);
       });
     },
     false},
    {"another handle committed",
     [](KvtEnvHandle *, KvtEnvHandle *other, KvtDbi, KvtDbi) {
       return in_txn(other, [](KvtTxnHandle *t) {
         KvtDbi d;
         if (int rc = kvt_dbi_open(t, "db", 0, &d)) return rc;
         return put_one(t, d, "k4");
       });
     },
     false},
    {"another handle committed, then this one elsewhere",
     [](KvtEnvHandle *env, KvtEnvHandle *other, KvtDbi, KvtDbi neighbour) {
       int rc = in_txn(other, [](KvtTxnHandle *t) {
         KvtDbi d;
         if (int rc = kvt_dbi_open(t, "db", 0, &d)) return rc;
         return put_one(t, d, "k5");
       });
       if (rc) return rc;
       return in_txn(env, [&](KvtTxnHandle *t) { return put_one(t, neighbour, "n2"); });
     },
     false},
};

// The databases "db" (holding "k1") and "neighbour", and another handle of the files.
void carried_setup(KvtEnvHandle *env, const std::string &dir, KvtDbi *dbi, KvtDbi *neighbour,
                   Env &other) {
  ASSERT_EQ(in_txn(env, [&](KvtTxnHandle *t) {
              if (int rc = kvt_dbi_open(t, "db", KVT_DB_CREATE, dbi)) return rc;
              if (int rc = kvt_dbi_open(t, "neighbour", KVT_DB_CREATE, neighbour)) return rc;
              return put_one(t, *dbi, "k1");
            }),
            0);
  ASSERT_EQ(kvt_env_set_maxdbs(other, 4), 0);
  ASSERT_EQ(other.open(dir, KVT_ENV_NO_SYNC), 0);
}

TEST_F(DbiTest, ARecordIsCarriedToALaterSnapshotOnlyAcrossCommitsThatCannotChangeIt) {
  KvtDbi dbi, neighbour;
  Env other;
  ASSERT_NO_FATAL_FAILURE(carried_setup(env_, dir_.path(), &dbi, &neighbour, other));
  for (const CarriedRecord &c : kCarriedRecords) {
    SCOPED_TRACE(c.commit);
    // The record as a reader of the earlier snapshot found it.
    TxnGuard earlier;
    earlier.txn = begin(KVT_READ_ONLY);
    std::vector<std::string> before = keys(earlier.txn, dbi);
    ASSERT_EQ(c.apply(env_, other, dbi, neighbour), 0);
    TxnGuard later;
    later.txn = begin(KVT_READ_ONLY);
    ASSERT_NE(later.txn->mt_txnid, earlier.txn->mt_txnid);
    kvt::KvtDbRecord kept;
    EXPECT_EQ(kvt::kvt_named_kept(later.txn, dbi, &kept), c.carried);
    std::vector<std::string> after = keys(later.txn, dbi);
    if (c.carried) {
      EXPECT_EQ(after, before);
      EXPECT_EQ(std::memcmp(&kept, &later.txn->mt_dbs[dbi], sizeof(kept)), 0);
    }
    // What the later reader found from the main database is what a fresh search finds.
    TxnGuard fresh;
    fresh.txn = begin(KVT_READ_ONLY);
    EXPECT_EQ(keys(fresh.txn, dbi), after);
    // The earlier reader, opening a cursor now, still gets its own snapshot's record.
    EXPECT_EQ(keys(earlier.txn, dbi), before);
  }
}

// A reader renewed keeps the record it found in its last snapshot, without taking it again,
// when nothing was committed or only commits that cannot have changed it; otherwise it takes
// the record of its new snapshot, and sees what the commit changed. (A handle given to another
// name between renewals: AHandleGivenToAnotherNameNeverGivesTheOldNamesRecord.)
TEST_F(DbiTest, ARenewedReaderKeepsItsRecordOnlyAcrossCommitsThatCannotChangeIt) {
  KvtDbi dbi, neighbour;
  Env other;
  ASSERT_NO_FATAL_FAILURE(carried_setup(env_, dir_.path(), &dbi, &neighbour, other));
  TxnGuard renewed;
  renewed.txn = begin(KVT_READ_ONLY);
  auto renew = [&] {
    kvt_txn_reset(renewed.txn);
    ASSERT_EQ(kvt_txn_renew(renewed.txn), 0);
  };
  // Unused in the last snapshot, the record is taken on use.
  renew();
  EXPECT_EQ(renewed.txn->mt_dbflags[dbi], kvt::KVT_DBH_STALE);
  std::vector<std::string> before = keys(renewed.txn, dbi);
  renew();
  EXPECT_EQ(renewed.txn->mt_dbflags[dbi], 0) << "the same snapshot";
  EXPECT_EQ(keys(renewed.txn, dbi), before);
  for (const CarriedRecord &c : kCarriedRecords) {
    SCOPED_TRACE(c.commit);
    before = keys(renewed.txn, dbi);
    kvt::KvtDbRecord found = renewed.txn->mt_dbs[dbi];
    ASSERT_EQ(c.apply(env_, other, dbi, neighbour), 0);
    renew();
    EXPECT_EQ(renewed.txn->mt_dbflags[dbi] == 0, c.carried);
    if (c.carried) {
      EXPECT_EQ(std::memcmp(&found, &renewed.txn->mt_dbs[dbi], sizeof(found)), 0);
    }
    std::vector<std::string> after = keys(renewed.txn, dbi);
    TxnGuard fresh;
    fresh.txn = begin(KVT_READ_ONLY);
    EXPECT_EQ(after, keys(fresh.txn, dbi));
    if (c.carried) {
      EXPECT_EQ(after, before);
    }
  }
}

} // namespace
