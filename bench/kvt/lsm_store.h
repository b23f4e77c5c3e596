// The adapter shared by the two log-structured stores, whose APIs have the same shape. A Lib
// names the library's types and the few calls that differ:
//   Lib::DB, Lib::Iterator, Lib::WriteBatch, Lib::WriteOptions, Lib::ReadOptions, Lib::Slice
//   Lib::Handle(dir, options), with member DB *db: the open store and what it needs to live,
//                                          released by its destructor (ends the program on failure)
//   Lib::get(db, key, touch) -> bool        (touch(data, size) called on a hit)
//   Lib::quiesce(db)                        compacts the store whole and returns once the
//                                           background compactions are done
// Neither store has transactions: a transaction becomes write batches of at most kBatchPuts
// changes; only the last write of a transaction waits for the log to be flushed (in synced runs),
// which makes all of it durable, the log being written in order.
#pragma once

#include <memory>
#include <string>

#include "store.h"

namespace kvtbench {

constexpr int kBatchPuts = 1000;
// The Bloom filter both libraries' documentation recommends.
constexpr int kBloomBitsPerKey = 10;

template <class Lib>
class LsmWriter : public Writer {
 public:
  LsmWriter(typename Lib::DB *db, bool sync) : db_(db), sync_(sync) {}

  void begin() override {
    batch_.Clear();
    changes_ = 0;
  }
  void put(std::string_view key, std::string_view value) override {
    batch_.Put(slice(key), slice(value));
    if (++changes_ == kBatchPuts) write(false);
  }
  void del(std::string_view key) override {
    batch_.Delete(slice(key));
    if (++changes_ == kBatchPuts) write(false);
  }
  void commit() override { write(sync_); }

 private:
  static typename Lib::Slice slice(std::string_view s) { return {s.data(), s.size()}; }
  void write(bool sync) {
    typename Lib::WriteOptions options;
    options.sync = sync;
    auto status = db_->Write(options, &batch_);
    if (!status.ok()) fail(Lib::kName, "write: " + status.ToString());
    batch_.Clear();
    changes_ = 0;
  }

  typename Lib::DB *db_;
  bool sync_;
  typename Lib::WriteBatch batch_;
  int changes_ = 0;
};

// Gets read the latest state; scans and seeks go through an iterator, which holds a snapshot
// and is made again when the reader is renewed.
template <class Lib>
class LsmReader : public Reader {
 public:
  explicit LsmReader(typename Lib::DB *db) : db_(db) {}

  void renew() override { iterator_.reset(); }
  bool get(std::string_view key) override {
    return Lib::get(db_, key, [this](const void *data, size_t size) { touch(data, size); });
  }
  uint64_t scan(bool reverse) override {
    auto &it = iterator();
    uint64_t n = 0;
    for (reverse ? it.SeekToLast() : it.SeekToFirst(); it.Valid();
         reverse ? it.Prev() : it.Next(), ++n)
      touch(it.value().data(), it.value().size());
    check(it);
    return n;
  }
  // Moves past an item only to visit another, as every store's seek_scan does.
  uint64_t seek_scan(std::string_view key, int count) override {
    auto &it = iterator();
    uint64_t n = 0;
    for (it.Seek(typename Lib::Slice(key.data(), key.size()));
         it.Valid() && n < static_cast<uint64_t>(count);) {
      touch(it.value().data(), it.value().size());
      if (++n < static_cast<uint64_t>(count)) it.Next();
    }
    check(it);
    return n;
  }

 private:
  typename Lib::Iterator &iterator() {
    if (!iterator_) iterator_.reset(db_->NewIterator(typename Lib::ReadOptions()));
    return *iterator_;
  }
  static void check(typename Lib::Iterator &it) {
    if (!it.status().ok()) fail(Lib::kName, "iterator: " + it.status().ToString());
  }

  typename Lib::DB *db_;
  std::unique_ptr<typename Lib::Iterator> iterator_;
};

template <class Lib>
class LsmStore : public Store {
 public:
  LsmStore(const std::string &dir, const StoreOptions &options)
      : handle_(dir, options), sync_(options.sync) {}

  std::unique_ptr<Writer> writer() override {
    return std::make_unique<LsmWriter<Lib>>(handle_.db, sync_);
  }
  std::unique_ptr<Reader> reader() override { return std::make_unique<LsmReader<Lib>>(handle_.db); }
  void quiesce() override { Lib::quiesce(handle_.db); }

 private:
  typename Lib::Handle handle_;
  bool sync_;
};

template <class Lib>
std::unique_ptr<Store> open_lsm(const std::string &dir, const StoreOptions &options) {
  return std::make_unique<LsmStore<Lib>>(dir, options);
}

// The settings both run with; version is the library's name and version.
inline std::string describe_lsm(const std::string &version, const StoreOptions &options) {
  return version + ": compression off, block cache " + std::to_string(options.cache_bytes >> 20) +
         " MiB, a Bloom filter of " + std::to_string(kBloomBitsPerKey) +
         " bits a key, the log synced at commit when synced and written without sync when not, "
         "reads starting on the store compacted whole (the same state in every repetition) once "
         "its background compactions are done, other settings the "
         "library's defaults";
}

}  // namespace kvtbench
