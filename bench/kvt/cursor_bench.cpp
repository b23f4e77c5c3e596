// Cursors on named databases in renewed read transactions, as the directory server's searches
// use them: each operation renews its thread's read transaction and opens a cursor on each of
// a few named databases, seeks one key in each and closes the cursors. With no commit between
// renewals every renewal finds the same snapshot; beside commits to another named database
// (untimed) every renewal finds a new one, in which the read databases did not change.
#include <benchmark/benchmark.h>
#include <vds/kvt.h>

#include <cstdint>
#include <string>
#include <vector>

#include "temp_env.h"

namespace {

constexpr int kDatabases = 4;
constexpr uint64_t kKeys = 10000;

using kvtbench::check;

// An environment in a temporary directory with kDatabases named databases of 8-byte integer
// keys, each holding kKeys items.
class Store {
 public:
  Store() {
    KvtTxnHandle *txn;
    check(kvt_txn_begin(env_, nullptr, 0, &txn), "txn_begin");
    for (int d = 0; d < kDatabases; d++) {
      std::string name = "db" + std::to_string(d);
      KvtDbi dbi;
      check(kvt_dbi_open(txn, name.c_str(), KVT_DB_CREATE | KVT_DB_INTEGER_KEY, &dbi), "dbi_open");
      dbis_.push_back(dbi);
      for (uint64_t k = 0; k < kKeys; k++) {
        KvtValue key{sizeof(k), &k}, data{sizeof(k), &k};
        check(kvt_put(txn, dbi, &key, &data, 0), "put");
      }
    }
    check(kvt_dbi_open(txn, "writes", KVT_DB_CREATE | KVT_DB_INTEGER_KEY, &writes_), "dbi_open");
    check(kvt_txn_commit(txn), "commit");
  }
  // Commits one item to the database the reads leave alone.
  void commit_elsewhere(uint64_t k) {
    KvtTxnHandle *txn;
    check(kvt_txn_begin(env_, nullptr, 0, &txn), "txn_begin");
    KvtValue key{sizeof(k), &k}, data{sizeof(k), &k};
    check(kvt_put(txn, writes_, &key, &data, 0), "put");
    check(kvt_txn_commit(txn), "commit");
  }
  KvtEnvHandle *env() const { return env_; }
  const std::vector<KvtDbi> &dbis() const { return dbis_; }

 private:
  kvtbench::TempEnv temp_{size_t{256} << 20, kDatabases + 1};
  KvtEnvHandle *env_ = temp_.env();
  std::vector<KvtDbi> dbis_;
  KvtDbi writes_ = 0;
};

// Each operation renews `readers` read transactions, one after another in one thread, as
// that many server threads meeting the same snapshot would, and uses each.
void cursors_in_renewed_readers(benchmark::State &state, bool beside_commits, int readers) {
  Store store;
  std::vector<KvtTxnHandle *> txns(readers);
  for (KvtTxnHandle *&txn : txns)
    check(kvt_txn_begin(store.env(), nullptr, KVT_READ_ONLY, &txn), "txn_begin");
  uint64_t k = 0;
  for (auto _ : state) {
    for (KvtTxnHandle *txn : txns) kvt_txn_reset(txn);
    if (beside_commits) {
      state.PauseTiming();
      store.commit_elsewhere(k);
      state.ResumeTiming();
    }
    for (KvtTxnHandle *txn : txns) {
      check(kvt_txn_renew(txn), "txn_renew");
      for (KvtDbi dbi : store.dbis()) {
        KvtCursorHandle *mc;
        check(kvt_cursor_open(txn, dbi, &mc), "cursor_open");
        KvtValue key{sizeof(k), &k}, data;
        check(kvt_cursor_get(mc, &key, &data, KVT_CUR_SEEK_KEY), "cursor_get");
        benchmark::DoNotOptimize(data.mv_data);
        kvt_cursor_close(mc);
      }
    }
    k = (k + 7919) % kKeys;
  }
  for (KvtTxnHandle *txn : txns) kvt_txn_abort(txn);
}

void cursors_in_renewed_reader(benchmark::State &state, bool beside_commits) {
  cursors_in_renewed_readers(state, beside_commits, 1);
}

void BM_CursorsInRenewedReader(benchmark::State &state) { cursors_in_renewed_reader(state, false); }
BENCHMARK(BM_CursorsInRenewedReader);

void BM_CursorsInRenewedReaderBesideCommits(benchmark::State &state) {
  cursors_in_renewed_reader(state, true);
}
BENCHMARK(BM_CursorsInRenewedReaderBesideCommits);

void BM_CursorsInFourRenewedReadersBesideCommits(benchmark::State &state) {
  cursors_in_renewed_readers(state, true, 4);
}
BENCHMARK(BM_CursorsInFourRenewedReadersBesideCommits);

} // namespace
