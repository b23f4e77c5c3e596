// kvt: the main database of one environment. A reader holds a read-only transaction that it
// resets and renews; a writer runs write transactions. With NO_SYNC, commits write their pages
// (through a writable map of the file) but do not flush them.
#include <vds/kvt.h>

#include <string>

#include "store.h"

namespace kvtbench {
namespace {

constexpr std::string_view kName = "kvt";

void check(int rc, const char *what) {
  if (rc != 0) fail(kName, std::string(what) + ": " + kvt_strerror(rc));
}

KvtValue value_of(std::string_view bytes) {
  return KvtValue{bytes.size(), const_cast<char *>(bytes.data())};
}

// Opening the main database and deleting a key go through kvt_dbi_open and kvt_del where the
// library offers them; the calls depend on the template argument, so they are looked up when
// the template is used, and the overload taking long serves when they are not there.
template <class Txn>
auto open_main(Txn *txn, KvtDbi *dbi, int) -> decltype(kvt_dbi_open(txn, nullptr, 0u, dbi)) {
  return kvt_dbi_open(txn, nullptr, 0u, dbi);
}
template <class Txn>
int open_main(Txn *, KvtDbi *dbi, long) {
  *dbi = 1;  // the main database's handle
  return 0;
}

template <class Txn>
auto delete_key(Txn *txn, KvtDbi dbi, KvtValue *key, int) -> decltype(kvt_del(txn, dbi, key, nullptr)) {
  return kvt_del(txn, dbi, key, nullptr);
}
template <class Txn>
int delete_key(Txn *, KvtDbi, KvtValue *, long) {
  fail(kName, "this build of the library has no deletion");
}

template <class Txn>
constexpr auto can_delete(int) -> decltype(kvt_del(static_cast<Txn *>(nullptr), 0u,
                                                   static_cast<KvtValue *>(nullptr), nullptr),
                                           true) {
  return true;
}
template <class Txn>
constexpr bool can_delete(long) {
  return false;
}

class KvtWriter : public Writer {
 public:
  KvtWriter(KvtEnvHandle *env, KvtDbi dbi) : env_(env), dbi_(dbi) {}
  ~KvtWriter() override { kvt_txn_abort(txn_); }

  void begin() override { check(kvt_txn_begin(env_, nullptr, 0, &txn_), "txn_begin"); }
  void put(std::string_view key, std::string_view value) override { store(key, value, 0); }
  // Ascending keys go behind the last one without a search, and a full page is not halved:
  // the next keys start a new page.
  void append(std::string_view key, std::string_view value) override {
    store(key, value, KVT_PUT_APPEND);
  }
  void del(std::string_view key) override {
    KvtValue k = value_of(key);
    int rc = delete_key(txn_, dbi_, &k, 0);
    if (rc != KVT_NOTFOUND) check(rc, "del");
  }
  void commit() override {
    int rc = kvt_txn_commit(txn_);
    txn_ = nullptr;
    check(rc, "commit");
  }

 private:
  void store(std::string_view key, std::string_view value, unsigned flags) {
    KvtValue k = value_of(key), v = value_of(value);
    check(kvt_put(txn_, dbi_, &k, &v, flags), "put");
  }

  KvtEnvHandle *env_;
  KvtDbi dbi_;
  KvtTxnHandle *txn_ = nullptr;
};

class KvtReader : public Reader {
 public:
  KvtReader(KvtEnvHandle *env, KvtDbi dbi) : dbi_(dbi) {
    check(kvt_txn_begin(env, nullptr, KVT_READ_ONLY, &txn_), "txn_begin");
  }
  ~KvtReader() override {
    kvt_cursor_close(cursor_);
    kvt_txn_abort(txn_);
  }

  void renew() override {
    kvt_txn_reset(txn_);
    check(kvt_txn_renew(txn_), "txn_renew");
    if (cursor_) check(kvt_cursor_renew(txn_, cursor_), "cursor_renew");
  }
  bool get(std::string_view key) override {
    KvtValue k = value_of(key), v{};
    int rc = kvt_get(txn_, dbi_, &k, &v);
    if (rc == KVT_NOTFOUND) return false;
    check(rc, "get");
    touch(v.mv_data, v.mv_size);
    return true;
  }
  // Steps from an unpositioned cursor, which starts at the first item going forward and at the
  // last going backward.
  uint64_t scan(bool reverse) override {
    if (cursor_) check(kvt_cursor_renew(txn_, cursor_), "cursor_renew");
    KvtValue k{}, v{};
    uint64_t n = 0;
    for (; step(&k, &v, reverse ? KVT_CUR_PREV : KVT_CUR_NEXT) == 0; ++n) touch(v.mv_data, v.mv_size);
    return n;
  }
  // Moves past an item only to visit another, as every store's seek_scan does.
  uint64_t seek_scan(std::string_view key, int count) override {
    KvtValue k = value_of(key), v{};
    uint64_t n = 0;
    for (int rc = step(&k, &v, KVT_CUR_SEEK_RANGE); rc == 0 && n < static_cast<uint64_t>(count);) {
      touch(v.mv_data, v.mv_size);
      if (++n < static_cast<uint64_t>(count)) rc = step(&k, &v, KVT_CUR_NEXT);
    }
    return n;
  }

 private:
  // A cursor move: 0, or KVT_NOTFOUND at either end.
  int step(KvtValue *key, KvtValue *data, KvtCursorOp op) {
    if (!cursor_) check(kvt_cursor_open(txn_, dbi_, &cursor_), "cursor_open");
    int rc = kvt_cursor_get(cursor_, key, data, op);
    if (rc != KVT_NOTFOUND) check(rc, "cursor_get");
    return rc;
  }

  KvtDbi dbi_;
  KvtTxnHandle *txn_ = nullptr;
  KvtCursorHandle *cursor_ = nullptr;
};

class KvtStore : public Store {
 public:
  KvtStore(const std::string &dir, const StoreOptions &options) {
    check(kvt_env_create(&env_), "env_create");
    check(kvt_env_set_mapsize(env_, options.map_bytes), "env_set_mapsize");
    check(kvt_env_open(env_, dir.c_str(), options.sync ? 0 : KVT_ENV_NO_SYNC, 0600), "env_open");
    KvtTxnHandle *txn = nullptr;
    check(kvt_txn_begin(env_, nullptr, 0, &txn), "txn_begin");
    int rc = open_main(txn, &dbi_, 0);
    if (rc != 0) {
      kvt_txn_abort(txn);
      check(rc, "dbi_open");
    }
    check(kvt_txn_commit(txn), "commit");
  }
  ~KvtStore() override { kvt_env_close(env_); }

  std::unique_ptr<Writer> writer() override { return std::make_unique<KvtWriter>(env_, dbi_); }
  std::unique_ptr<Reader> reader() override { return std::make_unique<KvtReader>(env_, dbi_); }
  bool deletes() const override { return can_delete<KvtTxnHandle>(0); }

 private:
  KvtEnvHandle *env_ = nullptr;
  KvtDbi dbi_ = 0;
};

std::unique_ptr<Store> open_kvt(const std::string &dir, const StoreOptions &options) {
  return std::make_unique<KvtStore>(dir, options);
}

std::string describe_kvt(const StoreOptions &) {
  int major = 0, minor = 0, patch = 0;
  kvt_version(&major, &minor, &patch);
  return "kvt " + std::to_string(major) + "." + std::to_string(minor) + "." +
         std::to_string(patch) +
         ": the main database, a map with room for more than twice the data (address space "
         "only), fillseq storing with KVT_PUT_APPEND (its mode for ascending keys), pages "
         "and the meta page written with pwrite (no write-map mode), when synced a commit "
         "flushes the data file and writes the meta page synchronously, when not the "
         "environment has NO_SYNC (pages copied into a writable map of the file where it "
         "holds them, nothing flushed), no cache of its own: reads go through the "
         "memory map to the system's page cache";
}

}  // namespace

extern const StoreKind kKvtKind{kName, true, open_kvt, describe_kvt};

}  // namespace kvtbench
