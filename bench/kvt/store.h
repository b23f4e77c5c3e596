// The common interface every store of the comparison sits behind: one small adapter per store
// turns these calls into the store's own API, so the workloads run the same code on all of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kvtbench {

struct StoreOptions {
  bool sync = false;          // a commit is on stable storage when it returns
  size_t cache_bytes = 0;     // the store's own cache (SQLite: per connection)
  size_t map_bytes = 0;       // kvt: size of the memory map
  size_t max_value = 0;       // largest value the workloads write
};

// Reads of one thread. A reader is made and used in the thread that reads; renew() moves it to
// the latest committed state (a new snapshot where the store has snapshots).
class Reader {
 public:
  virtual ~Reader() = default;
  virtual void renew() {}
  // Looks the key up; on a hit adds the value's checksum to the sink.
  virtual bool get(std::string_view key) = 0;
  // Visits every item in key order (descending when reverse); returns the number visited.
  virtual uint64_t scan(bool reverse) = 0;
  // Positions at the first key not less than the given one and visits up to n items from there;
  // returns the number visited.
  virtual uint64_t seek_scan(std::string_view key, int n) = 0;

  uint64_t sink = 0;  // keeps the reads from being optimised away

 protected:
  // Reads every byte of a value, as a caller that uses the value does: a store that hands out
  // pointers into its files is measured for the copy it saves, not for bytes never read.
  void touch(const void *data, size_t size) {
    auto bytes = static_cast<const unsigned char *>(data);
    uint64_t sum = 0;
    size_t i = 0;
    for (; i + sizeof(uint64_t) <= size; i += sizeof(uint64_t)) {
      uint64_t word;
      std::memcpy(&word, bytes + i, sizeof(word));
      sum += word;
    }
    for (; i < size; ++i) sum += bytes[i];
    sink += sum;
  }
};

// Writes of one thread, grouped into transactions: begin, puts and deletes, commit. A put
// stores the key with the value whether the key exists or not.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual void begin() = 0;
  virtual void put(std::string_view key, std::string_view value) = 0;
  // Stores a key greater than every key stored: a store with a mode for keys that arrive in
  // ascending order uses it (fillseq), the others put.
  virtual void append(std::string_view key, std::string_view value) { put(key, value); }
  virtual void del(std::string_view key) = 0;
  virtual void commit() = 0;
};

class Store {
 public:
  virtual ~Store() = default;
  virtual std::unique_ptr<Writer> writer() = 0;
  virtual std::unique_ptr<Reader> reader() = 0;
  // Brings the files to a resting state before their size is measured (checkpoints a log into
  // the data file where the store keeps one).
  virtual void settle() {}
  // Waits until the work the store does in the background after writes (compactions) has
  // finished, so that the reads that follow do not share the machine with it; a log-structured
  // store is compacted whole first, so that its reads find the same state every time.
  virtual void quiesce() {}
  // Whether the store's writers can delete (deleterandom is skipped otherwise).
  virtual bool deletes() const { return true; }
  // Whether a file of the store's directory holds its data (or log), as opposed to memory the
  // store keeps in a file; only those count in the file size.
  virtual bool holds_data(std::string_view file_name) const {
    (void)file_name;
    return true;
  }
};

struct StoreKind {
  std::string_view name;
  bool btree;  // a B-tree store, as opposed to a log-structured one
  // Opens (creating when missing) the store kept in the directory, which exists.
  std::unique_ptr<Store> (*open)(const std::string &dir, const StoreOptions &options);
  // The settings the store runs with, in words, for the report.
  std::string (*describe)(const StoreOptions &options);
};

// Every store this build can compare, kvt first when it is built.
const std::vector<StoreKind> &store_kinds();

// Ends the program with a message naming the store and what failed.
[[noreturn]] void fail(std::string_view store, std::string_view what);

}  // namespace kvtbench
