// The attribute indices of a bdb or hdb database: each index lives in the database file of the
// name its keys are generated under (found or opened through bdb_db_cache), its keys are added
// and removed one at a time, and lock conflicts of the library pass through to the caller so
// that the update retries. The walk over an entry's attributes and the key generation are the
// kvt backend's, shared.
#include "backends/bdb/bdb_backend.h"
#include "base/log.h"
#include "schema/attribute_description.h"
#include "core/filter.h"
#include "config/index_keywords.h"
#include "schema/attribute_type.h"
#include "vds/ldap.h"

namespace {

// The presence key: every entry that has the attribute is filed under it.
char presence_byte[1] = {0};
const berval presence_key{1, presence_byte};

bool lock_conflict(int rc) { return rc == DB_LOCK_DEADLOCK || rc == DB_LOCK_NOTGRANTED; }

// The keys of one record's values, each through bdb_key_change.
struct KeyTarget {
  BackendDB *be;
  DB *db;
  DB_TXN *txn;
  ID id;
  int opid;
};

int put_keys(void *ctx, BervalArray keys) {
  auto *t = static_cast<KeyTarget *>(ctx);
  for (int i = 0; keys[i].bv_val != nullptr; ++i) {
    const int rc = bdb_key_change(t->be, t->db, t->txn, &keys[i], t->id, t->opid);
    if (rc != 0) return rc;
  }
  return 0;
}

}  // namespace

int bdb_index_record(Operation *op, void *txn, AttrIndex *ai, berval *atname, BervalArray vals,
                     ID id, int opid, std::uint64_t mask) {
  BER_ASSERT(mask != 0);
  DB *db = nullptr;
  if (bdb_db_cache(op->o_bd, atname, &db) != 0) {
    vds_log(VDS_LOG_ANY, "bdb_index_read: Could not open DB %s\n", atname->bv_val);
    return LDAP_OTHER;
  }
  KeyTarget target{op->o_bd, db, static_cast<DB_TXN *>(txn), id, opid};
  const IndexKeySink sink{"bdb_index", &target, put_keys};
  const int rc = attr_index_keys(op, sink, ai, atname, presence_key, vals, mask);
  return rc == 0 || lock_conflict(rc) ? rc : LDAP_OTHER;
}

namespace {

IndexWriter writer(BackendDB *be, DB_TXN *txn) {
  return IndexWriter{bdb_attr_table(static_cast<bdb_info *>(be->be_private)), bdb_index_record,
                     txn};
}

}  // namespace

int bdb_index_values(Operation *op, DB_TXN *txn, AttributeDescription *desc, BervalArray vals,
                     ID id, int opid) {
  return attr_index_values(op, writer(op->o_bd, txn), desc, vals, id, opid);
}

int bdb_index_entry(Operation *op, DB_TXN *txn, int opid, Entry *e) {
  return attr_index_entry(op, writer(op->o_bd, txn), opid, e);
}

AttrIndex *bdb_index_mask(BackendDB *be, AttributeDescription *desc, berval *atname) {
  return attr_table_index_mask(bdb_attr_table(static_cast<bdb_info *>(be->be_private)), desc,
                               atname);
}

int bdb_index_param(BackendDB *be, AttributeDescription *desc, int ftype, DB **db,
                    std::uint64_t *maskp, berval *prefixp) {
  AttrIndex *ai = bdb_index_mask(be, desc, prefixp);
  if (ai == nullptr) return LDAP_INAPPROPRIATE_MATCHING;
  const int rc = bdb_db_cache(be, prefixp, db);
  if (rc != 0) return rc;
  const int serves = attr_index_serves(ai, desc, ftype, presence_key, prefixp);
  if (serves != 0) return serves;
  *maskp = ai->mask;
  return 0;
}

int bdb_key_read(BackendDB *be, DB *db, DB_TXN *txn, berval *k, ID *ids, DBC **saved,
                 int get_flag) {
  vds_log(VDS_LOG_TRACE, "=> key_read\n");
  DBT key = bdb::user_dbt(k->bv_val, static_cast<std::uint32_t>(k->bv_len));
  const int rc = bdb_idl_fetch_key(be, db, txn, &key, ids, saved, get_flag);
  if (rc != 0) {
    vds_log(VDS_LOG_TRACE, "<= bdb_index_read: failed (%d)\n", rc);
  } else {
    const ID n = KVT_IDL_IS_RANGE(ids) ? ids[2] - ids[1] + 1 : ids[0];
    vds_log(VDS_LOG_TRACE, "<= bdb_index_read %ld candidates\n", static_cast<long>(n));
  }
  return rc;
}

int bdb_key_change(BackendDB *be, DB *db, DB_TXN *txn, const berval *k, ID id, int opid) {
  vds_log(VDS_LOG_TRACE, "=> key_change(%s,%lx)\n", opid == INDEX_OP_ADD ? "ADD" : "DELETE",
          static_cast<unsigned long>(id));
  DBT key = bdb::user_dbt(k->bv_val, static_cast<std::uint32_t>(k->bv_len));
  int rc = 0;
  if (opid == INDEX_OP_ADD) {
    rc = bdb_idl_insert_key(be, db, txn, &key, id);
    if (rc == DB_KEYEXIST) rc = 0;
  } else {
    rc = bdb_idl_delete_key(be, db, txn, &key, id);
    if (rc == DB_NOTFOUND) rc = 0;
  }
  vds_log(VDS_LOG_TRACE, "<= key_change %d\n", rc);
  return rc;
}
