// The thin layer over Berkeley DB that the bdb and hdb backends call: the version gate that
// holds the library found at run time to the header the backends were built with, owning
// holders of the library's handles (environment, database, transaction, cursor) that close or
// abort what they still hold when they go out of scope, and the conversions of entry IDs to and
// from the 8-byte, most-significant-first form of keys and stored ID lists.
//
// Codes and flags are always the library's names; no number of another version is quoted.
#pragma once

#include <db.h>

#include <cstdint>
#include <cstring>
#include <utility>

#include "model/entry.h"

// The library's own version call: its text, and the three numbers through the pointers.
typedef char *BdbVersionFunc(int *major, int *minor, int *patch);

// 0 when the library that version() reports is exactly the one of the header the backends were
// built with (major, minor and patch all equal); else -1 after logging, behind who and ": ",
// "BDB library version mismatch: expected <header text>, got <library text>". On success the
// library's text is logged at Trace behind the same prefix.
int bdb_version_check(const char *who, BdbVersionFunc *version = db_version);

// An ID as a key or list element: 8 bytes, most significant first, so that byte order is
// numeric order.
inline constexpr std::size_t BDB_ID_SIZE = 8;
inline void bdb_id_to_disk(ID id, unsigned char out[BDB_ID_SIZE]) {
  for (int i = BDB_ID_SIZE - 1; i >= 0; --i) {
    out[i] = static_cast<unsigned char>(id & 0xFF);
    id >>= 8;
  }
}
inline ID bdb_id_from_disk(const void *in) {
  const auto *p = static_cast<const unsigned char *>(in);
  ID id = 0;
  for (std::size_t i = 0; i < BDB_ID_SIZE; ++i) id = (id << 8) | p[i];
  return id;
}

namespace bdb {

// Holds one handle of type H and gives it back with Close when it goes out of scope (or is
// reset). release() hands the handle over to a caller that keeps it.
template <class H, void (*Close)(H *)>
class Holder {
 public:
  Holder() = default;
  explicit Holder(H *h) : h_(h) {}
  Holder(const Holder &) = delete;
  Holder &operator=(const Holder &) = delete;
  Holder(Holder &&o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
  Holder &operator=(Holder &&o) noexcept {
    reset(std::exchange(o.h_, nullptr));
    return *this;
  }
  ~Holder() { reset(); }

  H *get() const { return h_; }
  H *operator->() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }
  // The slot a create or open call fills; whatever was held is given back first.
  H **out() {
    reset();
    return &h_;
  }
  H *release() { return std::exchange(h_, nullptr); }
  void reset(H *h = nullptr) {
    if (h_ != nullptr) Close(h_);
    h_ = h;
  }

 private:
  H *h_ = nullptr;
};

inline void close_env(DB_ENV *env) { env->close(env, 0); }
inline void close_db(DB *db) { db->close(db, 0); }
inline void abort_txn(DB_TXN *txn) { txn->abort(txn); }
inline void close_cursor(DBC *dbc) { dbc->close(dbc); }

using Env = Holder<DB_ENV, close_env>;
using Db = Holder<DB, close_db>;
// A transaction still held at the end of its scope is aborted; commit() ends it for good.
class Txn : public Holder<DB_TXN, abort_txn> {
 public:
  using Holder::Holder;
  int commit(std::uint32_t flags = 0) {
    DB_TXN *txn = release();
    return txn == nullptr ? EINVAL : txn->commit(txn, flags);
  }
  int abort() {
    DB_TXN *txn = release();
    return txn == nullptr ? 0 : txn->abort(txn);
  }
};
using Cursor = Holder<DBC, close_cursor>;

// A DBT over caller memory of exactly size bytes (nothing is allocated by the library).
inline DBT user_dbt(void *data, std::uint32_t size) {
  DBT dbt;
  std::memset(&dbt, 0, sizeof dbt);
  dbt.data = data;
  dbt.size = size;
  dbt.ulen = size;
  dbt.flags = DB_DBT_USERMEM;
  return dbt;
}
// A DBT that reads the first size bytes of a record into caller memory (a partial read).
inline DBT head_dbt(void *data, std::uint32_t size) {
  DBT dbt = user_dbt(data, size);
  dbt.flags |= DB_DBT_PARTIAL;
  dbt.dlen = size;
  dbt.doff = 0;
  return dbt;
}
// A DBT that reads no bytes of a record: a partial read of length 0.
inline DBT no_data_dbt() {
  DBT dbt;
  std::memset(&dbt, 0, sizeof dbt);
  dbt.flags = DB_DBT_USERMEM | DB_DBT_PARTIAL;
  return dbt;
}

}  // namespace bdb
