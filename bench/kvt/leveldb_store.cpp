// LevelDB with compression off and a block cache of the configured size; everything else is the
// library's default.
#include <leveldb/cache.h>
#include <leveldb/db.h>
#include <leveldb/write_batch.h>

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
        : cache(leveldb::NewLRUCache(options.cache_bytes)) {
      leveldb::Options settings;
      settings.create_if_missing = true;
      settings.compression = leveldb::kNoCompression;
      settings.block_cache = cache.get();
      auto status = DB::Open(settings, dir, &db);
      if (!status.ok()) fail(kName, "open " + dir + ": " + status.ToString());
    }
    ~Handle() { delete db; }
    Handle(const Handle &) = delete;
    Handle &operator=(const Handle &) = delete;

    std::unique_ptr<leveldb::Cache> cache;
    DB *db = nullptr;
  };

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
