// Readers and writers in parallel threads: readers never wait for the writers, always see a
// whole commit, and never see the committed state go backwards; writers in different
// threads take turns.
#include <atomic>
#include <thread>
#include <vector>

#include "check.h"
#include "kvt_fixture.h"

using namespace kvttest;

namespace {

constexpr int kWriters = 2;
constexpr int kCommitsPerWriter = 200;
constexpr int kReaders = 4;
constexpr long kTotal = 1000;

std::string number(long n) { return std::to_string(n); }

long read_long(KvtTxnHandle *txn, const std::string &k) {
  KvtValue key = val(k), data;
  if (kvt_get(txn, 1, &key, &data) != 0) return -1;
  return std::stol(str(data));
}

class Concurrency : public ::testing::TestWithParam<unsigned> {};

TEST_P(Concurrency, ReadersSeeWholeCommitsWhileWritersTakeTurns) {
  TempDir dir;
  Env env;
  ASSERT_EQ(kvt_env_set_mapsize(env, 64 << 20), 0);
  ASSERT_EQ(env.open(dir.path(), GetParam() | KVT_ENV_NO_SYNC), 0);
  ASSERT_EQ(put_all(env, {{"counter", "0"}, {"a", number(kTotal)}, {"b", "0"}}), 0);

  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; w++) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < kCommitsPerWriter; i++) {
        KvtTxnHandle *txn;
        if (kvt_txn_begin(env, nullptr, 0, &txn) != 0) {
          failures++;
          return;
        }
        long counter = read_long(txn, "counter") + 1;
        long a = (counter * 37 + w) % kTotal;
        std::string churn(100 + counter % 3000, 'c');
        std::vector<std::pair<std::string, std::string>> items = {
            {"counter", number(counter)}, {"a", number(a)}, {"b", number(kTotal - a)},
            {"churn" + number(counter % 40), churn}};
        for (auto &[k, v] : items) {
          KvtValue key = val(k), data = val(v);
          if (kvt_put(txn, 1, &key, &data, 0) != 0) failures++;
        }
        if (kvt_txn_commit(txn) != 0) failures++;
      }
    });
  }
  for (int r = 0; r < kReaders; r++) {
    threads.emplace_back([&] {
      KvtTxnHandle *txn = nullptr;
      long last = 0;
      while (!done.load()) {
        int rc = txn ? (kvt_txn_reset(txn), kvt_txn_renew(txn))
                     : kvt_txn_begin(env, nullptr, KVT_READ_ONLY, &txn);
        if (rc != 0) {
          failures++;
          break;
        }
        long counter = read_long(txn, "counter");
        long a = read_long(txn, "a"), b = read_long(txn, "b");
        if (a + b != kTotal || counter < last || read_long(txn, "counter") != counter) failures++;
        last = counter;
      }
      kvt_txn_abort(txn);
    });
  }
  for (int w = 0; w < kWriters; w++) threads[size_t(w)].join();
  done = true;
  for (size_t t = kWriters; t < threads.size(); t++) threads[t].join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(get_one(env, "counter"), number(kWriters * kCommitsPerWriter));
  EXPECT_EQ(check_env(env), "");
}

INSTANTIATE_TEST_SUITE_P(Modes, Concurrency, ::testing::Values(0u, KVT_ENV_WRITE_MAP),
    kvttest::env_mode_name);


// Named databases read by renewed readers while a writer changes them: every commit stores
// its number in the main database and in both named databases (and now and then empties one
// and fills it again), so a reader that found any database's record of another snapshot sees
// two different numbers.
TEST(NamedConcurrency, RenewedReadersSeeEveryNamedDatabaseOfTheirSnapshot) {
  constexpr int kCommits = 300;
  TempDir dir;
  Env env;
  ASSERT_EQ(kvt_env_set_mapsize(env, 64 << 20), 0);
  ASSERT_EQ(kvt_env_set_maxdbs(env, 4), 0);
  ASSERT_EQ(env.open(dir.path(), KVT_ENV_NO_SYNC), 0);
  KvtDbi x, y;
  {
    KvtTxnHandle *txn;
    ASSERT_EQ(kvt_txn_begin(env, nullptr, 0, &txn), 0);
    ASSERT_EQ(kvt_dbi_open(txn, "x", KVT_DB_CREATE, &x), 0);
    ASSERT_EQ(kvt_dbi_open(txn, "y", KVT_DB_CREATE, &y), 0);
    ASSERT_EQ(kvt_txn_commit(txn), 0);
  }
  auto read = [](KvtTxnHandle *txn, KvtDbi dbi) {
    KvtValue key = val("n"), data;
    int rc = kvt_get(txn, dbi, &key, &data);
    return rc == 0 ? std::stol(str(data)) : rc == KVT_NOTFOUND ? 0 : -1;
  };
  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    for (long n = 1; n <= kCommits; n++) {
      KvtTxnHandle *txn;
      if (kvt_txn_begin(env, nullptr, 0, &txn) != 0) {
        failures++;
        break;
      }
      if (n % 10 == 0 && kvt_drop(txn, y, 0) != 0) failures++;
      std::string v = number(n);
      for (KvtDbi dbi : {KvtDbi{1}, x, y}) {
        KvtValue key = val("n"), data = val(v);
        if (kvt_put(txn, dbi, &key, &data, 0) != 0) failures++;
      }
      if (kvt_txn_commit(txn) != 0) failures++;
      std::this_thread::yield();
    }
    done = true;
  });
  for (int r = 0; r < kReaders; r++) {
    threads.emplace_back([&] {
      KvtTxnHandle *txn = nullptr;
      if (kvt_txn_begin(env, nullptr, KVT_READ_ONLY, &txn) != 0) {
        failures++;
        return;
      }
      while (!done.load()) {
        long main = read(txn, 1);
        if (read(txn, x) != main || read(txn, y) != main) failures++;
        kvt_txn_reset(txn);
        if (kvt_txn_renew(txn) != 0) {
          failures++;
          break;
        }
      }
      kvt_txn_abort(txn);
    });
  }
  for (auto &t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(check_env(env), "");
}

} // namespace
