// Readers and writers in parallel threads: readers never wait for the writers, always see a
// whole commit, and never see the committed state go backwards; writers in different
// threads take turns.
#include <atomic>
#include <functional>
#include <initializer_list>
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


// Opens env in dir with named databases of the given names, created empty.
::testing::AssertionResult open_named(const TempDir &dir, Env &env,
                                      std::initializer_list<const char *> names,
                                      std::vector<KvtDbi> *dbis) {
  if (kvt_env_set_mapsize(env, 64 << 20) || kvt_env_set_maxdbs(env, 4) ||
      env.open(dir.path(), KVT_ENV_NO_SYNC))
    return ::testing::AssertionFailure() << "cannot open the environment";
  KvtTxnHandle *txn;
  if (kvt_txn_begin(env, nullptr, 0, &txn)) return ::testing::AssertionFailure() << "no writer";
  for (const char *name : names) {
    KvtDbi dbi;
    if (kvt_dbi_open(txn, name, KVT_DB_CREATE, &dbi)) {
      kvt_txn_abort(txn);
      return ::testing::AssertionFailure() << "cannot create " << name;
    }
    dbis->push_back(dbi);
  }
  if (kvt_txn_commit(txn)) return ::testing::AssertionFailure() << "cannot commit";
  return ::testing::AssertionSuccess();
}

// Stores the number n under "n" in database dbi.
bool put_number(KvtTxnHandle *txn, KvtDbi dbi, long n) {
  std::string v = number(n);
  KvtValue key = val("n"), data = val(v);
  return kvt_put(txn, dbi, &key, &data, 0) == 0;
}

// A writer thread making commits 1 to commits, each with write(txn, n), beside kReaders
// threads of renewed readers, each of whose snapshots read judges; both return false on a
// fault. Returns the number of faults.
int writer_beside_renewed_readers(KvtEnvHandle *env, long commits,
                                  const std::function<bool(KvtTxnHandle *, long)> &write,
                                  const std::function<bool(KvtTxnHandle *)> &read) {
  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    for (long n = 1; n <= commits; n++) {
      KvtTxnHandle *txn;
      if (kvt_txn_begin(env, nullptr, 0, &txn) != 0) {
        failures++;
        break;
      }
      if (!write(txn, n)) failures++;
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
        if (!read(txn)) failures++;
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
  return failures.load();
}

// The number under "n" in dbi through a new cursor, 0 when there is none, -1 on an error.
long cursor_number(KvtTxnHandle *txn, KvtDbi dbi) {
  KvtCursorHandle *mc;
  if (kvt_cursor_open(txn, dbi, &mc) != 0) return -1;
  KvtValue key = val("n"), data;
  int rc = kvt_cursor_get(mc, &key, &data, KVT_CUR_SEEK_KEY);
  long n = rc == 0 ? std::stol(str(data)) : rc == KVT_NOTFOUND ? 0 : -1;
  kvt_cursor_close(mc);
  return n;
}

// Named databases read by renewed readers while a writer changes them: every commit stores
// its number in the main database and in both named databases (and now and then empties one
// and fills it again), so a reader that found any database's record of another snapshot sees
// two different numbers.
TEST(NamedConcurrency, RenewedReadersSeeEveryNamedDatabaseOfTheirSnapshot) {
  TempDir dir;
  Env env;
  std::vector<KvtDbi> dbis;
  ASSERT_TRUE(open_named(dir, env, {"x", "y"}, &dbis));
  KvtDbi x = dbis[0], y = dbis[1];
  auto read = [](KvtTxnHandle *txn, KvtDbi dbi) {
    KvtValue key = val("n"), data;
    int rc = kvt_get(txn, dbi, &key, &data);
    return rc == 0 ? std::stol(str(data)) : rc == KVT_NOTFOUND ? 0 : -1;
  };
  int failures = writer_beside_renewed_readers(
      env, 300,
      [&](KvtTxnHandle *txn, long n) {
        bool ok = n % 10 != 0 || kvt_drop(txn, y, 0) == 0;
        for (KvtDbi dbi : {KvtDbi{1}, x, y}) ok &= put_number(txn, dbi, n);
        return ok;
      },
      [&](KvtTxnHandle *txn) {
        long main = read(txn, 1);
        return read(txn, x) == main && read(txn, y) == main;
      });
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(check_env(env), "");
}

// Readers opening cursors on named databases while a writer changes one database at each
// commit, in turn: "x" at even commits, "z" at odd ones, and the count in "y" at every one.
// A reader's snapshot n holds n in y, the last even number up to n in x and the last odd one
// in z; the records of x and z are carried across the commits that leave them alone, and
// never across one that changes them.
TEST(NamedConcurrency, RecordsCarriedAcrossCommitsStayThoseOfTheReadersSnapshot) {
  TempDir dir;
  Env env;
  std::vector<KvtDbi> dbis;
  ASSERT_TRUE(open_named(dir, env, {"x", "y", "z"}, &dbis));
  KvtDbi x = dbis[0], y = dbis[1], z = dbis[2];
  auto read = cursor_number;
  int failures = writer_beside_renewed_readers(
      env, 300,
      [&](KvtTxnHandle *txn, long n) {
        return put_number(txn, y, n) && put_number(txn, n % 2 ? z : x, n);
      },
      [&](KvtTxnHandle *txn) {
        long n = read(txn, y);
        long even = n - n % 2, odd = n % 2 ? n : n > 0 ? n - 1 : 0;
        return n >= 0 && read(txn, x) == even && read(txn, z) == odd;
      });
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(check_env(env), "");
}

// Readers opening cursors on trees of two levels, whose roots each snapshot's first reader
// checks for the others, while a writer changes both trees at every commit (so each commit
// makes new roots, at page numbers earlier snapshots used for other pages): every reader sees
// the same count in both trees and whole values under the keys loaded before.
TEST(NamedConcurrency, ReadersTakingEachOthersRootChecksSeeTheirOwnSnapshots) {
  TempDir dir;
  Env env;
  std::vector<KvtDbi> dbis;
  ASSERT_TRUE(open_named(dir, env, {"x"}, &dbis));
  KvtDbi x = dbis[0];
  auto key_of = [](long i) { return "key" + std::to_string(1000 + i % 300); };
  const std::string value(100, 'v');
  {
    KvtTxnHandle *txn;
    ASSERT_EQ(kvt_txn_begin(env, nullptr, 0, &txn), 0);
    for (long i = 0; i < 300; i++) {
      std::string k = key_of(i);
      KvtValue key = val(k), data = val(value);
      for (KvtDbi dbi : {KvtDbi{1}, x}) ASSERT_EQ(kvt_put(txn, dbi, &key, &data, 0), 0);
    }
    ASSERT_EQ(kvt_txn_commit(txn), 0);
  }
  std::atomic<long> probe{0};
  int failures = writer_beside_renewed_readers(
      env, 300,
      [&](KvtTxnHandle *txn, long n) {
        std::string k = key_of(n * 7);
        KvtValue key = val(k), data = val(value);
        return put_number(txn, 1, n) && put_number(txn, x, n) &&
               kvt_put(txn, x, &key, &data, 0) == 0;
      },
      [&](KvtTxnHandle *txn) {
        long n = cursor_number(txn, 1);
        if (n < 0 || cursor_number(txn, x) != n) return false;
        std::string k = key_of(probe++);
        KvtCursorHandle *mc;
        if (kvt_cursor_open(txn, x, &mc) != 0) return false;
        KvtValue key = val(k), data;
        bool whole = kvt_cursor_get(mc, &key, &data, KVT_CUR_SEEK_KEY) == 0 && str(data) == value;
        kvt_cursor_close(mc);
        return whole;
      });
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(check_env(env), "");
}

} // namespace
