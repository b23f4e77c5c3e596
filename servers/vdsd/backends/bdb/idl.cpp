// ID lists stored under the keys of a bdb or hdb index database (and of bdb's DN index): each
// key holds its IDs as sorted duplicates of 8 big-endian bytes, or, once a list would reach
// IDL_STORED_MAX, the range 0, lo, hi. Reading a key into an in-memory list with bulk reads,
// adding and removing one ID, and the in-memory delete. The other in-memory list operations are
// the kvt backend's, which work on the same list forms.
#include <cstdio>
#include <cstring>
#include <memory>

#include "backends/bdb/bdb_backend.h"
#include "base/log.h"
#include "memory/memory.h"
#include "core/filter.h"
#include "vds/ldap.h"

namespace {

constexpr std::uint32_t kBulkBytes = IDL_STORED_SIZE * sizeof(ID);
constexpr std::size_t kRangeKeyBytes = 16;
constexpr int kGetGreaterOrEqual = static_cast<int>(VDS_FILTER_GE);
constexpr int kGetLessOrEqual = static_cast<int>(VDS_FILTER_LE);

// The key as the trace lines show it: four-byte hash keys in hex, others as text.
void show_key(const DBT *key, char *buf, std::size_t size) {
  const auto *c = static_cast<const unsigned char *>(key->data);
  if (key->size == 4) {
    std::snprintf(buf, size, "[%02x%02x%02x%02x]", c[0], c[1], c[2], c[3]);
    return;
  }
  std::snprintf(buf, size, "%.*s", static_cast<int>(key->size),
                static_cast<const char *>(key->data));
}

DBT id_dbt(unsigned char bytes[BDB_ID_SIZE], ID id) {
  bdb_id_to_disk(id, bytes);
  return bdb::user_dbt(bytes, BDB_ID_SIZE);
}

ID dbt_id(const DBT &d) { return d.size == BDB_ID_SIZE ? bdb_id_from_disk(d.data) : NOID; }

int open_cursor(BackendDB *be, DB *db, DB_TXN *txn, bdb::Cursor *cursor) {
  auto *bi = static_cast<bdb_info *>(be->be_private);
  return db->cursor(db, txn, cursor->out(), static_cast<std::uint32_t>(bi->bi_open_flags));
}

// Reads every duplicate of the key the cursor is on, a bulk buffer at a time, into ids: 0 or
// the library's code (-1 for a damaged range).
int read_dups(DBC *cursor, DBT *key, std::uint32_t first_op, ID *ids) {
  std::unique_ptr<char, decltype(&ch_free)> buf(static_cast<char *>(ch_malloc(kBulkBytes)),
                                                ch_free);
  DBT data;
  std::memset(&data, 0, sizeof data);
  data.data = buf.get();
  data.ulen = kBulkBytes;
  data.flags = DB_DBT_USERMEM;
  ID count = 0;
  ids[0] = 0;
  int rc = cursor->get(cursor, key, &data, first_op | DB_MULTIPLE);
  if (rc != 0) return rc;  // DB_NOTFOUND here: no such key
  while (rc == 0) {
    void *ptr;
    DB_MULTIPLE_INIT(ptr, &data);
    for (;;) {
      void *item;
      std::uint32_t len;
      DB_MULTIPLE_NEXT(ptr, &data, item, len);
      if (ptr == nullptr) break;
      if (len == BDB_ID_SIZE && count < IDL_STORED_MAX) ids[++count] = bdb_id_from_disk(item);
    }
    rc = cursor->get(cursor, key, &data, DB_NEXT_DUP | DB_MULTIPLE);
  }
  if (rc == DB_NOTFOUND) rc = 0;
  ids[0] = count;
  if (rc == 0 && count > 0 && ids[1] == 0) {
    if (count != 3) {
      vds_log(VDS_LOG_ANY, "=> bdb_idl_fetch_key: range size mismatch: expected %d, got %ld\n",
              3, static_cast<long>(count));
      return -1;
    }
    ids[0] = NOID;
    ids[1] = ids[2];
    ids[2] = ids[3];
  }
  return rc;
}

}  // namespace

int bdb_idl_fetch_key(BackendDB *be, DB *db, DB_TXN *txn, DBT *key, ID *ids, DBC **saved,
                      int get_flag) {
  char shown[64];
  show_key(key, shown, sizeof shown);
  vds_log(VDS_LOG_ARGS, "bdb_idl_fetch_key: %s\n", shown);
  const bool walking = saved != nullptr && *saved != nullptr;
  const bool range = get_flag == kGetGreaterOrEqual || get_flag == kGetLessOrEqual;
  std::uint32_t op = DB_SET;
  if (walking)
    op = DB_NEXT;
  else if (get_flag == kGetGreaterOrEqual)
    op = DB_SET_RANGE;
  else if (get_flag == kGetLessOrEqual)
    op = DB_FIRST;

  auto *bi = static_cast<bdb_info *>(be->be_private);
  const bool exact = !walking && op == DB_SET;
  if (exact && bi->bi_idlcache_size != 0) {
    const int crc = bdb_idl_cache_get(bi, db, key, ids);
    if (crc != LDAP_NO_SUCH_OBJECT) return crc;
  }
  bdb::Cursor cursor(walking ? *saved : nullptr);
  if (!walking) {
    const int rc = open_cursor(be, db, txn, &cursor);
    if (rc != 0) {
      vds_log(VDS_LOG_ANY, "=> bdb_idl_fetch_key: cursor failed: %s (%d)\n", db_strerror(rc), rc);
      return rc;
    }
  }
  // A range walk positions a copy of the key, which the library overwrites with the key found.
  unsigned char keybuf[kRangeKeyBytes];
  DBT k = *key;
  if (range) {
    if (key->size > kRangeKeyBytes) {
      if (walking) cursor.release();
      return EINVAL;
    }
    std::memcpy(keybuf, key->data, key->size);
    k = bdb::user_dbt(keybuf, key->size);
    k.ulen = kRangeKeyBytes;
  }
  int rc = 0;
  if (range) {
    // Position on the next key of the same length (and not above the given one for <=).
    DBT skip = bdb::no_data_dbt();
    rc = cursor->get(cursor.get(), &k, &skip, op);
    while (rc == 0 && k.size != key->size) rc = cursor->get(cursor.get(), &k, &skip, DB_NEXT_NODUP);
    if (rc == 0 && get_flag == kGetLessOrEqual && std::memcmp(k.data, key->data, key->size) > 0)
      rc = DB_NOTFOUND;
    if (rc == 0) rc = read_dups(cursor.get(), &k, DB_CURRENT, ids);
  } else {
    rc = read_dups(cursor.get(), &k, op, ids);
  }
  if (rc == -1) {
    if (walking) cursor.release();
    return rc;
  }
  if (saved != nullptr && rc == 0) {
    *saved = cursor.release();
  } else {
    if (saved != nullptr) *saved = nullptr;
    DBC *c = cursor.release();
    const int crc = c->close(c);
    if (crc != 0 && rc == 0) {
      vds_log(VDS_LOG_ANY, "=> bdb_idl_fetch_key: close failed: %s (%d)\n", db_strerror(crc),
              crc);
      return crc;
    }
  }
  if (rc != 0 && rc != DB_NOTFOUND)
    vds_log(VDS_LOG_ANY, "=> bdb_idl_fetch_key: get failed: %s (%d)\n", db_strerror(rc), rc);
  if (rc == 0 && exact && bi->bi_idlcache_max != 0) bdb_idl_cache_put(bi, db, key, ids, rc);
  return rc;
}

namespace {

// Adds id under the key through the cursor: 0 or the failing step's code (its name in *step).
int insert_one(DB *db, DBC *c, DBT *key, ID id, const char **step, bool *changed) {
  // Every path that writes sets the flag first: a failure part-way leaves a change too.
  *changed = false;
  unsigned char idb[BDB_ID_SIZE], first[BDB_ID_SIZE];
  DBT data = bdb::user_dbt(first, BDB_ID_SIZE);
  *step = "c_get";
  int rc = c->get(c, key, &data, DB_SET);
  if (rc == DB_NOTFOUND) {
    DBT v = id_dbt(idb, id);
    *step = "c_put id";
    rc = c->put(c, key, &v, DB_NODUPDATA);
    *changed = rc != DB_KEYEXIST;
    return rc == DB_KEYEXIST ? 0 : rc;
  }
  if (rc != 0) return rc;
  const ID lo0 = dbt_id(data);
  if (lo0 != 0) {
    db_recno_t count = 0;
    *step = "c_count";
    if ((rc = c->count(c, &count, 0)) != 0) return rc;
    if (count < IDL_STORED_MAX) {
      DBT v = id_dbt(idb, id);
      *step = "c_put id";
      rc = c->put(c, key, &v, DB_NODUPDATA);
      *changed = rc != DB_KEYEXIST;
      return rc == DB_KEYEXIST ? 0 : rc;
    }
    *changed = true;
    // The list is full: it becomes the range of its IDs and the new one. Its last duplicate
    // is found by stepping to the next key and back (or to the last item of the database).
    ID lo = lo0, hi = 0;
    unsigned char hib[BDB_ID_SIZE];
    DBT k2;
    std::memset(&k2, 0, sizeof k2);
    k2.flags = DB_DBT_PARTIAL;  // the key's bytes are not fetched
    DBT d2 = bdb::user_dbt(hib, BDB_ID_SIZE);
    *step = "c_get next_nodup";
    rc = c->get(c, &k2, &d2, DB_NEXT_NODUP);
    if (rc == 0) {
      *step = "c_get prev";
      rc = c->get(c, &k2, &d2, DB_PREV);
    } else if (rc == DB_NOTFOUND) {
      *step = "c_get last";
      rc = c->get(c, &k2, &d2, DB_LAST);
    }
    if (rc != 0) return rc;
    hi = dbt_id(d2);
    if (id < lo)
      lo = id;
    else if (id > hi)
      hi = id;
    DBT none = bdb::no_data_dbt();
    *step = "c_get 2";
    if ((rc = c->get(c, key, &none, DB_SET)) != 0) return rc;
    *step = "c_del range1";
    if ((rc = c->del(c, 0)) != 0) return rc;
    for (db_recno_t i = 1; i < count; ++i) {
      *step = "c_get next_dup";
      if ((rc = c->get(c, key, &none, DB_NEXT_DUP)) != 0) return rc;
      *step = "c_del range";
      if ((rc = c->del(c, 0)) != 0) return rc;
    }
    DBT v = id_dbt(idb, 0);
    *step = "c_put range";
    if ((rc = c->put(c, key, &v, DB_KEYFIRST)) != 0) return rc;
    v = id_dbt(idb, lo);
    *step = "c_put lo";
    if ((rc = c->put(c, key, &v, DB_KEYLAST)) != 0) return rc;
    v = id_dbt(idb, hi);
    *step = "c_put hi";
    return c->put(c, key, &v, DB_KEYLAST);
  }
  // A range: widen it when the ID lies outside.
  unsigned char b[BDB_ID_SIZE];
  DBT d = bdb::user_dbt(b, BDB_ID_SIZE);
  *step = "c_get lo";
  if ((rc = c->get(c, key, &d, DB_NEXT_DUP)) != 0) return rc;
  const ID lo = dbt_id(d);
  ID hi = id;
  if (id > lo) {
    *step = "c_get hi";
    if ((rc = c->get(c, key, &d, DB_NEXT_DUP)) != 0) return rc;
    hi = dbt_id(d);
  }
  if (id < lo || id > hi) {
    *changed = true;
    *step = "c_del";
    if ((rc = c->del(c, 0)) != 0) return rc;
    DBT v = id_dbt(idb, id);
    *step = "c_put lo/hi";
    rc = c->put(c, key, &v, DB_KEYFIRST);
  }
  (void)db;
  return rc;
}

// Removes id from the key through the cursor: 0, DB_NOTFOUND or the failing step's code.
int delete_one(DB *db, DB_TXN *txn, DBC *c, DBT *key, ID id, const char **step) {
  unsigned char first[BDB_ID_SIZE];
  DBT data = bdb::user_dbt(first, BDB_ID_SIZE);
  *step = "c_get";
  int rc = c->get(c, key, &data, DB_SET);
  if (rc != 0) return rc;
  const ID lo0 = dbt_id(data);
  if (lo0 != 0) {
    if (lo0 != id) {
      unsigned char want[BDB_ID_SIZE];
      DBT v = id_dbt(want, id);
      *step = "c_get id";
      if ((rc = c->get(c, key, &v, DB_GET_BOTH)) != 0) return rc;
    }
    *step = "c_del id";
    return c->del(c, 0);
  }
  unsigned char b[BDB_ID_SIZE];
  DBT d = bdb::user_dbt(b, BDB_ID_SIZE);
  *step = "c_get lo";
  if ((rc = c->get(c, key, &d, DB_NEXT_DUP)) != 0) return rc;
  ID lo = dbt_id(d);
  *step = "c_get hi";
  if ((rc = c->get(c, key, &d, DB_NEXT_DUP)) != 0) return rc;
  ID hi = dbt_id(d);
  const bool is_lo = id == lo, is_hi = id == hi;
  if (!is_lo && !is_hi) return 0;
  if (is_lo)
    ++lo;
  else
    --hi;
  ID bound = is_lo ? lo : hi;
  if (lo < hi) {
    if (is_lo) {
      *step = "c_get prev";
      if ((rc = c->get(c, key, &d, DB_PREV)) != 0) return rc;
    }
    *step = "c_del";
    if ((rc = c->del(c, 0)) != 0) return rc;
  } else {
    *step = "del";
    if ((rc = db->del(db, txn, key, 0)) != 0) return rc;
  }
  if (lo <= hi) {
    unsigned char nb[BDB_ID_SIZE];
    DBT v = id_dbt(nb, bound);
    *step = "c_put lo/hi";
    rc = c->put(c, key, &v, DB_KEYFIRST);
  }
  return rc;
}

}  // namespace

int bdb_idl_insert_key(BackendDB *be, DB *db, DB_TXN *txn, DBT *key, ID id) {
  char shown[64];
  show_key(key, shown, sizeof shown);
  vds_log(VDS_LOG_ARGS, "bdb_idl_insert_key: %lx %s\n", static_cast<unsigned long>(id), shown);
  BER_ASSERT(id != NOID);
  bdb::Cursor cursor;
  int rc = open_cursor(be, db, txn, &cursor);
  if (rc != 0) {
    vds_log(VDS_LOG_ANY, "=> bdb_idl_insert_key: cursor failed: %s (%d)\n", db_strerror(rc), rc);
    return rc;
  }
  const char *step = "";
  bool changed = false;
  rc = insert_one(db, cursor.get(), key, id, &step, &changed);
  if (changed) bdb_idl_cache_changed(static_cast<bdb_info *>(be->be_private), txn, db, key);
  if (rc != 0) {
    vds_log(VDS_LOG_ANY, "=> bdb_idl_insert_key: %s failed: %s (%d)\n", step, db_strerror(rc),
            rc);
    return rc;
  }
  DBC *c = cursor.release();
  rc = c->close(c);
  if (rc != 0)
    vds_log(VDS_LOG_ANY, "=> bdb_idl_insert_key: c_close failed: %s (%d)\n", db_strerror(rc), rc);
  return rc;
}

int bdb_idl_delete_key(BackendDB *be, DB *db, DB_TXN *txn, DBT *key, ID id) {
  char shown[64];
  show_key(key, shown, sizeof shown);
  vds_log(VDS_LOG_ARGS, "bdb_idl_delete_key: %lx %s\n", static_cast<unsigned long>(id), shown);
  BER_ASSERT(id != NOID);
  bdb::Cursor cursor;
  int rc = open_cursor(be, db, txn, &cursor);
  if (rc != 0) {
    vds_log(VDS_LOG_ANY, "=> bdb_idl_delete_key: cursor failed: %s (%d)\n", db_strerror(rc), rc);
    return rc;
  }
  // The key's list is dropped before the change, and stays out until the transaction ends.
  bdb_idl_cache_changed(static_cast<bdb_info *>(be->be_private), txn, db, key);
  const char *step = "";
  rc = delete_one(db, txn, cursor.get(), key, id, &step);
  if (rc != 0) {
    if (rc != DB_NOTFOUND)
      vds_log(VDS_LOG_ANY, "=> bdb_idl_delete_key: %s failed: %s (%d)\n", step, db_strerror(rc),
              rc);
    return rc;
  }
  DBC *c = cursor.release();
  rc = c->close(c);
  if (rc != 0)
    vds_log(VDS_LOG_ANY, "=> bdb_idl_delete_key: c_close failed: %s (%d)\n", db_strerror(rc), rc);
  return rc;
}

int bdb_idl_delete(ID *ids, ID id) {
  if (KVT_IDL_IS_RANGE(ids)) {
    if (id == ids[1])
      ++ids[1];
    else if (id == ids[2])
      --ids[2];
    if (ids[1] > ids[2]) {
      ids[0] = 0;
    } else if (ids[1] == ids[2]) {
      ids[0] = 1;
    }
    return 0;
  }
  const unsigned x = kvt_idl_search(ids, id);
  if (x > ids[0] || ids[x] != id) return -1;
  std::memmove(&ids[x], &ids[x + 1], (ids[0] - x) * sizeof(ID));
  --ids[0];
  return 0;
}
