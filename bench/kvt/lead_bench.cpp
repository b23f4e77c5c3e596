// Two cold records of one ID read one after the other, as the directory server's search reads a
// candidate's DN record and then its entry record: seeks of random IDs in two named databases
// too large for the cache, with and without the second cursor led toward the ID first
// (kvt_cursor_lead), so that its leaf's misses overlap the first seek's.
#include <benchmark/benchmark.h>
#include <vds/kvt.h>

#include <cstdint>
#include <random>
#include <string>

#include "temp_env.h"

namespace {

constexpr uint64_t kIds = 300000;
constexpr size_t kDnRecord = 60;
constexpr size_t kEntryRecord = 600;

using kvtbench::check;

// An environment in a temporary directory with the two databases of 8-byte integer keys.
class Store {
 public:
  Store() {
    KvtTxnHandle *txn;
    check(kvt_txn_begin(env_, nullptr, 0, &txn), "txn_begin");
    check(kvt_dbi_open(txn, "dns", KVT_DB_CREATE | KVT_DB_INTEGER_KEY, &dns_), "dbi_open");
    check(kvt_dbi_open(txn, "entries", KVT_DB_CREATE | KVT_DB_INTEGER_KEY, &entries_), "dbi_open");
    std::string dn(kDnRecord, 'd'), entry(kEntryRecord, 'e');
    for (uint64_t id = 1; id <= kIds; id++) {
      KvtValue key{sizeof(id), &id}, d{dn.size(), dn.data()}, e{entry.size(), entry.data()};
      check(kvt_put(txn, dns_, &key, &d, KVT_PUT_APPEND), "put");
      check(kvt_put(txn, entries_, &key, &e, KVT_PUT_APPEND), "put");
    }
    check(kvt_txn_commit(txn), "commit");
  }
  KvtEnvHandle *env() const { return env_; }
  KvtDbi dns() const { return dns_; }
  KvtDbi entries() const { return entries_; }

 private:
  kvtbench::TempEnv temp_{size_t{1} << 30, 2};
  KvtEnvHandle *env_ = temp_.env();
  KvtDbi dns_ = 0, entries_ = 0;
};

Store &store() {
  static Store s;
  return s;
}

// Each operation seeks a random ID's DN record, then its entry record, and reads the entry's
// first and last lines.
void dn_then_entry(benchmark::State &state, bool lead) {
  Store &s = store();
  KvtTxnHandle *txn;
  check(kvt_txn_begin(s.env(), nullptr, KVT_READ_ONLY, &txn), "txn_begin");
  KvtCursorHandle *dc, *ec;
  check(kvt_cursor_open(txn, s.dns(), &dc), "cursor_open");
  check(kvt_cursor_open(txn, s.entries(), &ec), "cursor_open");
  std::mt19937_64 rng(5);
  uint64_t sum = 0;
  for (auto _ : state) {
    uint64_t id = rng() % kIds + 1;
    KvtValue key{sizeof(id), &id}, data;
    if (lead) kvt_cursor_lead(ec, &key);
    check(kvt_cursor_get(dc, &key, &data, KVT_CUR_SEEK), "dn seek");
    sum += static_cast<const unsigned char *>(data.mv_data)[0];
    check(kvt_cursor_get(ec, &key, &data, KVT_CUR_SEEK), "entry seek");
    const auto *bytes = static_cast<const unsigned char *>(data.mv_data);
    sum += bytes[0] + bytes[data.mv_size - 1];
  }
  benchmark::DoNotOptimize(sum);
  kvt_cursor_close(dc);
  kvt_cursor_close(ec);
  kvt_txn_abort(txn);
}

void BM_DnThenEntry(benchmark::State &state) { dn_then_entry(state, false); }
BENCHMARK(BM_DnThenEntry);

void BM_DnThenLedEntry(benchmark::State &state) { dn_then_entry(state, true); }
BENCHMARK(BM_DnThenLedEntry);

}  // namespace
