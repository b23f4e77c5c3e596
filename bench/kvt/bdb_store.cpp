// Berkeley DB 5.3: a transactional B-tree in an environment with locking, logging and a memory
// pool. Writes run in transactions; reads run outside them, each get or cursor step taking its
// page locks only while it runs, and retry when the deadlock detector picks them.
#include <db.h>

#include <string>
#include <vector>

#include "store.h"

namespace kvtbench {
namespace {

constexpr std::string_view kName = "bdb";
constexpr u_int32_t kPageSize = 4096;
constexpr u_int32_t kLogBuffer = 8u << 20;
constexpr u_int32_t kMaxLocks = 1u << 20;
// Bounds the length of keys: seek_scan copies the sought key into a buffer of this size, and
// cursors write the keys they find there.
constexpr size_t kKeyBuffer = 512;

void check(int rc, const char *what) {
  if (rc != 0) fail(kName, std::string(what) + ": " + db_strerror(rc));
}

// A DBT over caller-owned bytes the library may write into.
struct Buffer {
  // DB_DBT_USERMEM has the library copy results into bytes, up to ulen, and report an error when
  // one does not fit. The DBT keeps a raw pointer, so bytes must not be resized, and a copied
  // Buffer would still point into the original.
  explicit Buffer(size_t size) : bytes(size) {
    dbt.data = bytes.data();
    dbt.ulen = static_cast<u_int32_t>(bytes.size());
    dbt.flags = DB_DBT_USERMEM;
  }
  std::vector<char> bytes;
  DBT dbt{};
};

// Borrows the bytes, which must outlive the call that takes the DBT.
DBT input(std::string_view bytes) {
  DBT dbt{};
  dbt.data = const_cast<char *>(bytes.data());
  dbt.size = static_cast<u_int32_t>(bytes.size());
  return dbt;
}

class BdbWriter : public Writer {
 public:
  BdbWriter(DB_ENV *env, DB *db) : env_(env), db_(db) {}
  ~BdbWriter() override {
    // A writer destroyed between begin and commit rolls its changes back.
    if (txn_) txn_->abort(txn_);
  }

  void begin() override {
    check(env_->txn_begin(env_, nullptr, &txn_, 0), "txn_begin");
    ops_ = 0;
  }
  void put(std::string_view key, std::string_view value) override {
    DBT k = input(key), v = input(value);
    retry([&] { return db_->put(db_, txn_, &k, &v, 0); }, "put");
  }
  void del(std::string_view key) override {
    DBT k = input(key);
    retry([&] { return db_->del(db_, txn_, &k, 0); }, "del");
  }
  void commit() override {
    int rc = txn_->commit(txn_, 0);
    // The handle is gone after commit, even a failed one, so it is cleared before the check and
    // the destructor cannot abort it again.
    txn_ = nullptr;
    check(rc, "commit");
  }

 private:
  // A deadlock on the first change of a transaction restarts the transaction; later in a
  // transaction it cannot happen here, since only one writer runs and readers hold no locks
  // between calls.
  template <class Op>
  void retry(Op op, const char *what) {
    for (;;) {
      int rc = op();
      // With ops_ at 0 the aborted transaction held no earlier change, so running op again loses
      // nothing. The lambdas read txn_ through this and so pick up the new transaction.
      if (rc == DB_LOCK_DEADLOCK && ops_ == 0) {
        txn_->abort(txn_);
        txn_ = nullptr;
        check(env_->txn_begin(env_, nullptr, &txn_, 0), "txn_begin");
        continue;
      }
      // Deleting an absent key counts as a completed change. A deadlock after the first change
      // ends up here as a failure.
      if (rc != 0 && rc != DB_NOTFOUND) check(rc, what);
      ++ops_;
      return;
    }
  }

  DB_ENV *env_;
  DB *db_;
  DB_TXN *txn_ = nullptr;
  size_t ops_ = 0;
};

class Cursor {
 public:
  explicit Cursor(DB *db) { check(db->cursor(db, nullptr, &dbc_, 0), "cursor"); }
  ~Cursor() { dbc_->close(dbc_); }
  Cursor(const Cursor &) = delete;
  Cursor &operator=(const Cursor &) = delete;
  // 0 or DB_NOTFOUND; DB_LOCK_DEADLOCK is returned for the caller to retry.
  int get(DBT *key, DBT *data, u_int32_t flags) {
    int rc = dbc_->get(dbc_, key, data, flags);
    if (rc != 0 && rc != DB_NOTFOUND && rc != DB_LOCK_DEADLOCK) check(rc, "cursor get");
    return rc;
  }

 private:
  DBC *dbc_ = nullptr;
};

class BdbReader : public Reader {
 public:
  // The extra byte keeps the buffer non-empty even when max_value is 0.
  BdbReader(DB *db, size_t max_value) : db_(db), key_(kKeyBuffer), value_(max_value + 1) {}

  bool get(std::string_view key) override {
    DBT k = input(key);
    for (;;) {
      int rc = db_->get(db_, nullptr, &k, &value_.dbt, 0);
      // Outside a transaction there is nothing to abort, so the same get is simply issued again.
      if (rc == DB_LOCK_DEADLOCK) continue;
      if (rc == DB_NOTFOUND) return false;
      check(rc, "get");
      touch(value_.dbt.data, value_.dbt.size);
      return true;
    }
  }
  uint64_t scan(bool reverse) override {
    Cursor cursor(db_);
    uint64_t n = 0;
    for (;;) {
      // On a new cursor DB_NEXT starts at the first item and DB_PREV at the last.
      int rc = cursor.get(&key_.dbt, &value_.dbt, reverse ? DB_PREV : DB_NEXT);
      if (rc == DB_LOCK_DEADLOCK) fail(kName, "deadlock during a scan");
      if (rc == DB_NOTFOUND) return n;
      touch(value_.dbt.data, value_.dbt.size);
      ++n;
    }
  }
  uint64_t seek_scan(std::string_view key, int count) override {
    // A deadlock at any step starts over with a new cursor and n at 0. The key is copied in again
    // because the cursor overwrites key_ with each key it finds.
    for (;;) {
      uint64_t n = 0;
      Cursor cursor(db_);
      key.copy(key_.bytes.data(), key.size());
      key_.dbt.size = static_cast<u_int32_t>(key.size());
      int rc = cursor.get(&key_.dbt, &value_.dbt, DB_SET_RANGE);
      while (rc == 0) {
        touch(value_.dbt.data, value_.dbt.size);
        // Stops before stepping to an item that would not be visited: a count of 3 takes one
        // DB_SET_RANGE and two DB_NEXT. The count must be at least 1.
        if (++n == static_cast<uint64_t>(count)) break;
        rc = cursor.get(&key_.dbt, &value_.dbt, DB_NEXT);
      }
      if (rc != DB_LOCK_DEADLOCK) return n;
    }
  }

 private:
  DB *db_;
  Buffer key_, value_;
};

class BdbStore : public Store {
 public:
  BdbStore(const std::string &dir, const StoreOptions &options) : options_(options) {
    check(db_env_create(&env_, 0), "db_env_create");
    // The size is passed as whole GiB plus remaining bytes, in one region: 1.5 GiB becomes 1 and
    // 536870912.
    check(env_->set_cachesize(env_, static_cast<u_int32_t>(options.cache_bytes >> 30),
                              static_cast<u_int32_t>(options.cache_bytes & ((1u << 30) - 1)), 1),
          "set_cachesize");
    check(env_->set_lg_bsize(env_, kLogBuffer), "set_lg_bsize");
    check(env_->log_set_config(env_, DB_LOG_AUTO_REMOVE, 1), "log_set_config");
    check(env_->set_lk_max_locks(env_, kMaxLocks), "set_lk_max_locks");
    check(env_->set_lk_max_objects(env_, kMaxLocks), "set_lk_max_objects");
    // Runs the detector whenever a lock request conflicts; the retries above depend on the
    // DB_LOCK_DEADLOCK it produces.
    check(env_->set_lk_detect(env_, DB_LOCK_DEFAULT), "set_lk_detect");
    if (!options.sync) check(env_->set_flags(env_, DB_TXN_WRITE_NOSYNC, 1), "set_flags");
    check(env_->open(env_, dir.c_str(),
                     DB_CREATE | DB_INIT_LOCK | DB_INIT_LOG | DB_INIT_MPOOL | DB_INIT_TXN |
                         DB_THREAD | DB_RECOVER,
                     0600),
          "env open");
    check(db_create(&db_, env_, 0), "db_create");
    check(db_->set_pagesize(db_, kPageSize), "set_pagesize");
    // DB_AUTO_COMMIT makes the open itself transactional, which later puts and deletes inside
    // transactions require.
    check(db_->open(db_, nullptr, "data.bdb", nullptr, DB_BTREE,
                    DB_CREATE | DB_AUTO_COMMIT | DB_THREAD, 0600),
          "db open");
  }
  ~BdbStore() override {
    // The database closes before its environment, and writers and readers must be gone before
    // either.
    db_->close(db_, 0);
    env_->close(env_, 0);
  }

  std::unique_ptr<Writer> writer() override { return std::make_unique<BdbWriter>(env_, db_); }
  std::unique_ptr<Reader> reader() override {
    return std::make_unique<BdbReader>(db_, options_.max_value);
  }
  void settle() override {
    // The checkpoint comes first, since it is what makes older log files unnecessary and lets
    // log_archive remove them.
    check(env_->txn_checkpoint(env_, 0, 0, DB_FORCE), "txn_checkpoint");
    check(env_->log_archive(env_, nullptr, DB_ARCH_REMOVE), "log_archive");
  }
  // The __db.NNN files back the environment's shared memory regions (cache, locks, log buffer).
  bool holds_data(std::string_view file_name) const override {
    // Matches only at position 0: "__db.001" is excluded, "data.bdb" counts.
    return file_name.rfind("__db.", 0) != 0;
  }

 private:
  StoreOptions options_;
  DB_ENV *env_ = nullptr;
  DB *db_ = nullptr;
};

std::unique_ptr<Store> open_bdb(const std::string &dir, const StoreOptions &options) {
  return std::make_unique<BdbStore>(dir, options);
}

std::string describe_bdb(const StoreOptions &options) {
  int major = 0, minor = 0, patch = 0;
  db_version(&major, &minor, &patch);
  return "Berkeley DB " + std::to_string(major) + "." + std::to_string(minor) + "." +
         std::to_string(patch) + ": transactional B-tree, page size 4096, cache " +
         std::to_string(options.cache_bytes >> 20) + " MiB, log buffer 8 MiB, " +
         "log flushed at commit when synced, DB_TXN_WRITE_NOSYNC (log written, not flushed) when "
         "not" +
         ", reads outside transactions; the file size counts the data file and the log files "
         "a checkpoint keeps";
}

}  // namespace

// Without extern a const at namespace scope would be invisible to other source files.
extern const StoreKind kBdbKind{kName, true, open_bdb, describe_bdb};

}  // namespace kvtbench
