// RocksDB with compression off, a Bloom filter and a block cache of the configured size;
// everything else is the library's default. Gets read through pinned slices, without copying
// the value.
#include <rocksdb/cache.h>
#include <rocksdb/db.h>
#include <rocksdb/filter_policy.h>
#include <rocksdb/table.h>
#include <rocksdb/version.h>
#include <rocksdb/write_batch.h>

#include <chrono>
#include <thread>

#include "lsm_store.h"

namespace kvtbench {
namespace {

struct RocksDb {
  static constexpr std::string_view kName = "rocksdb";
  using DB = rocksdb::DB;
  using Iterator = rocksdb::Iterator;
  using WriteBatch = rocksdb::WriteBatch;
  using WriteOptions = rocksdb::WriteOptions;
  using ReadOptions = rocksdb::ReadOptions;
  using Slice = rocksdb::Slice;

  struct Handle {
    Handle(const std::string &dir, const StoreOptions &options) {
      rocksdb::BlockBasedTableOptions table;
      table.block_cache = rocksdb::NewLRUCache(options.cache_bytes);
      table.filter_policy.reset(rocksdb::NewBloomFilterPolicy(kBloomBitsPerKey));
      rocksdb::Options settings;
      settings.create_if_missing = true;
      settings.compression = rocksdb::kNoCompression;
      settings.table_factory.reset(rocksdb::NewBlockBasedTableFactory(table));
      auto status = DB::Open(settings, dir, &db);
      if (!status.ok()) fail(kName, "open " + dir + ": " + status.ToString());
    }
    ~Handle() {
      if (db) db->Close();
      delete db;
    }
    Handle(const Handle &) = delete;
    Handle &operator=(const Handle &) = delete;

    DB *db = nullptr;
  };

  // Compacts the store whole, as LevelDB's adapter does, so that every repetition reads the
  // same state; then waits until no flush or compaction is pending or running.
  static void quiesce(DB *db) {
    auto compacted = db->CompactRange(rocksdb::CompactRangeOptions(), nullptr, nullptr);
    if (!compacted.ok()) fail(kName, "compact: " + compacted.ToString());
    const std::string *busy[] = {&DB::Properties::kMemTableFlushPending,
                                 &DB::Properties::kNumRunningFlushes,
                                 &DB::Properties::kCompactionPending,
                                 &DB::Properties::kNumRunningCompactions};
    for (;;) {
      uint64_t total = 0;
      for (const std::string *property : busy) {
        uint64_t value = 0;
        if (!db->GetIntProperty(*property, &value)) fail(kName, "no property " + *property);
        total += value;
      }
      if (total == 0) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  template <class Touch>
  static bool get(DB *db, std::string_view key, Touch touch) {
    rocksdb::PinnableSlice value;
    auto status = db->Get(ReadOptions(), db->DefaultColumnFamily(), Slice(key.data(), key.size()),
                          &value);
    if (status.IsNotFound()) return false;
    if (!status.ok()) fail(kName, "get: " + status.ToString());
    touch(value.data(), value.size());
    return true;
  }
};

std::string describe_rocksdb(const StoreOptions &options) {
  return describe_lsm("RocksDB " + std::to_string(ROCKSDB_MAJOR) + "." +
                          std::to_string(ROCKSDB_MINOR) + "." + std::to_string(ROCKSDB_PATCH),
                      options);
}

}  // namespace

extern const StoreKind kRocksDbKind{RocksDb::kName, false, open_lsm<RocksDb>, describe_rocksdb};

}  // namespace kvtbench
