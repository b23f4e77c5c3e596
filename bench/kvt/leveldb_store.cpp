// LevelDB with compression off, a Bloom filter and a block cache of the configured size;
// everything else is the library's default.
#include <leveldb/cache.h>
#include <leveldb/db.h>
#include <leveldb/filter_policy.h>
#include <leveldb/write_batch.h>

#include <chrono>
#include <thread>

#include "lsm_store.h"

namespace kvtbench {
namespace {

struct LevelDb {
  static constexpr std::string_view kName = "leveldb";
  using DB = leveldb::DB;
  using Iterator = leveldb::Iterator;
  using WriteBatch = leveldb::WriteBatch;
  using WriteOptions = leveldb::WriteOptions;
  using ReadOptions = leveldb::ReadOptions;
  using Slice = leveldb::Slice;

  struct Handle {
    Handle(const std::string &dir, const StoreOptions &options)
        : cache(leveldb::NewLRUCache(options.cache_bytes)),
          filter(leveldb::NewBloomFilterPolicy(kBloomBitsPerKey)) {
      leveldb::Options settings;
      settings.create_if_missing = true;
      settings.compression = leveldb::kNoCompression;
      settings.block_cache = cache.get();
      settings.filter_policy = filter.get();
      auto status = DB::Open(settings, dir, &db);
      if (!status.ok()) fail(kName, "open " + dir + ": " + status.ToString());
    }
    ~Handle() { delete db; }
    Handle(const Handle &) = delete;
    Handle &operator=(const Handle &) = delete;

    std::unique_ptr<leveldb::Cache> cache;
    std::unique_ptr<const leveldb::FilterPolicy> filter;
    DB *db = nullptr;
  };

  // Reads start on the store compacted whole: left to itself, LevelDB settles with its files
  // spread over two or three levels, which every seek searches, and compactions that its reads
  // trigger move them again while the reads run, so that its read rates would depend on where
  // the load happened to leave them. Compacted, every repetition reads the same state, the one
  // LevelDB reads fastest. A compaction over a store already compacted rewrites nothing.
  // LevelDB does not tell whether a compaction is pending: its table files are taken to have
  // settled once their list has not changed for a second.
  static void quiesce(DB *db) {
    db->CompactRange(nullptr, nullptr);
    constexpr auto kPoll = std::chrono::milliseconds(100);
    constexpr int kQuietPolls = 10;
    std::string before, now;
    db->GetProperty("leveldb.sstables", &before);
    for (int quiet = 0; quiet < kQuietPolls;) {
      std::this_thread::sleep_for(kPoll);
      db->GetProperty("leveldb.sstables", &now);
      quiet = now == before ? quiet + 1 : 0;
      before.swap(now);
    }
  }

  template <class Touch>
  static bool get(DB *db, std::string_view key, Touch touch) {
    thread_local std::string value;
    auto status = db->Get(ReadOptions(), Slice(key.data(), key.size()), &value);
    if (status.IsNotFound()) return false;
    if (!status.ok()) fail(kName, "get: " + status.ToString());
    touch(value.data(), value.size());
    return true;
  }
};

std::string describe_leveldb(const StoreOptions &options) {
  return describe_lsm("LevelDB " + std::to_string(leveldb::kMajorVersion) + "." +
                          std::to_string(leveldb::kMinorVersion),
                      options);
}

}  // namespace

extern const StoreKind kLevelDbKind{LevelDb::kName, false, open_lsm<LevelDb>, describe_leveldb};

}  // namespace kvtbench
