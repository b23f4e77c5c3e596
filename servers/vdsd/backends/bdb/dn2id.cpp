// The DN index functions of both types: an hdb database is handed to its hierarchical index.
//
// The flat DN index of a bdb database ("dn2id.bdb"): for every entry the key '=' + its
// normalized DN holds its ID, '%' + its normalized DN the IDs of its children, and '@' + its
// normalized DN (not for a suffix entry) the IDs of its subtree, itself included. Keys are the
// prefix byte, the DN and its NUL; values are IDs in the stored list form.
#include <algorithm>
#include <cstring>
#include <string>

#include "backends/bdb/hdb.h"
#include "core/backend_checks.h"
#include "base/log.h"
#include "model/dn.h"
#include "vds/ldap.h"

namespace {

constexpr char kSelf = '=';
constexpr char kChildren = '%';
constexpr char kSubtree = '@';

DB *dn2id_db(BackendDB *be) {
  return static_cast<bdb_info *>(be->be_private)->bi_db_table[BDB_DN2ID]->ds_db;
}

// The key of one of the DN's records: the prefix, the DN, its NUL.
struct DnKey {
  std::string bytes;
  DnKey(char prefix, const berval &ndn) {
    bytes.reserve(ndn.bv_len + 2);
    bytes.push_back(prefix);
    bytes.append(ndn.bv_val, ndn.bv_len);
    bytes.push_back('\0');
  }
  DBT dbt() { return bdb::user_dbt(bytes.data(), static_cast<std::uint32_t>(bytes.size())); }
};

const char *text(const berval &bv) { return bv.bv_val != nullptr ? bv.bv_val : ""; }

// Walks from the entry's parent up through its ancestors, calling fn with each one's DN (the
// parent first, flagged): the parent always, the others while they are below the database's
// suffix. Stops at the first non-zero result.
template <typename Fn>
int for_ancestors(BackendDB *be, const berval &ndn, Fn fn) {
  berval dn = ndn, parent;
  for (bool first = true;; first = false) {
    dnParent(&dn, &parent);
    const bool suffix = be_issuffix(be, &parent) != 0;
    if (!first && suffix) return 0;
    const int rc = fn(parent, first);
    if (rc != 0 || suffix || parent.bv_len == 0) return rc;
    dn = parent;
  }
}

// Adds the entry's ID to (or removes it from) its parent's children list and the subtree lists
// of its ancestors below the suffix, with the failure lines of the add or the delete.
int change_ancestors(BackendDB *be, DB *db, DB_TXN *txn, Entry *e, bool add) {
  const char *fn = add ? "bdb_dn2id_add" : "bdb_dn2id_delete";
  const char *what = add ? "insert" : "delete";
  auto change = [&](DnKey &key) {
    DBT k = key.dbt();
    return add ? bdb_idl_insert_key(be, db, txn, &k, e->e_id)
               : bdb_idl_delete_key(be, db, txn, &k, e->e_id);
  };
  return for_ancestors(be, e->e_nname, [&](const berval &dn, bool parent) {
    if (parent) {
      DnKey kids(kChildren, dn);
      const int r = change(kids);
      if (r != 0) {
        vds_log(VDS_LOG_ANY, "=> %s 0x%lx: parent (%s) %s failed: %d\n", fn,
                static_cast<unsigned long>(e->e_id), dn.bv_val, what, r);
        return r;
      }
    }
    if (be_issuffix(be, &dn) != 0) return 0;
    DnKey up(kSubtree, dn);
    const int r = change(up);
    if (r != 0)
      vds_log(VDS_LOG_ANY, "=> %s 0x%lx: subtree (%s) %s failed: %d\n", fn,
              static_cast<unsigned long>(e->e_id), dn.bv_val, what, r);
    return r;
  });
}

bool is_hdb(Operation *op) { return static_cast<bdb_info *>(op->o_bd->be_private)->bi_hdb != 0; }

}  // namespace

int bdb_dn2id_add(Operation *op, DB_TXN *txn, EntryInfo *parent, Entry *e) {
  if (is_hdb(op)) return hdb_dn2id_add(op, txn, parent, e);
  BackendDB *be = op->o_bd;
  DB *db = dn2id_db(be);
  vds_log(VDS_LOG_TRACE, "=> bdb_dn2id_add 0x%lx: \"%s\"\n", static_cast<unsigned long>(e->e_id),
          text(e->e_nname));
  BER_ASSERT(e->e_id != NOID);
  unsigned char idb[BDB_ID_SIZE];
  bdb_id_to_disk(e->e_id, idb);
  DBT data = bdb::user_dbt(idb, BDB_ID_SIZE);

  DnKey self(kSelf, e->e_nname);
  DBT key = self.dbt();
  int rc = db->put(db, txn, &key, &data, DB_NOOVERWRITE);
  if (rc != 0) {
    char buf[256];  // the text is cut at its size
    const int n = std::snprintf(buf, sizeof buf, "%s => bdb_dn2id_add dn=\"%s\" ID=0x%lx",
                  op->o_hdr != nullptr ? op->o_hdr->oh_log_prefix : "", e->e_name.bv_val,
                  static_cast<unsigned long>(e->e_id));
    if (n > 0) vds_log(VDS_LOG_ANY, "%s: put failed: %s %d\n", buf, db_strerror(rc), rc);
  } else if (be_issuffix(be, &e->e_nname) == 0) {
    DnKey sub(kSubtree, e->e_nname);
    key = sub.dbt();
    rc = db->put(db, txn, &key, &data, DB_NOOVERWRITE);
    if (rc != 0) {
      vds_log(VDS_LOG_ANY, "=> bdb_dn2id_add 0x%lx: subtree (%s) put failed: %d\n",
              static_cast<unsigned long>(e->e_id), e->e_nname.bv_val, rc);
    } else {
      rc = change_ancestors(be, db, txn, e, true);
    }
  }
  vds_log(VDS_LOG_TRACE, "<= bdb_dn2id_add 0x%lx: %d\n", static_cast<unsigned long>(e->e_id), rc);
  return rc;
}

int bdb_dn2id_delete(Operation *op, DB_TXN *txn, EntryInfo *parent, Entry *e) {
  if (is_hdb(op)) return hdb_dn2id_delete(op, txn, parent, e);
  BackendDB *be = op->o_bd;
  DB *db = dn2id_db(be);
  vds_log(VDS_LOG_TRACE, "=> bdb_dn2id_delete 0x%lx: \"%s\"\n",
          static_cast<unsigned long>(e->e_id), text(e->e_nname));
  DnKey self(kSelf, e->e_nname);
  DBT key = self.dbt();
  int rc = db->del(db, txn, &key, 0);
  if (rc != 0) {
    vds_log(VDS_LOG_ANY, "=> bdb_dn2id_delete 0x%lx: delete failed: %s %d\n",
            static_cast<unsigned long>(e->e_id), db_strerror(rc), rc);
  } else if (be_issuffix(be, &e->e_nname) == 0) {
    DnKey sub(kSubtree, e->e_nname);
    key = sub.dbt();
    rc = bdb_idl_delete_key(be, db, txn, &key, e->e_id);
    if (rc != 0) {
      vds_log(VDS_LOG_ANY, "=> bdb_dn2id_delete 0x%lx: subtree (%s) delete failed: %d\n",
              static_cast<unsigned long>(e->e_id), e->e_nname.bv_val, rc);
    } else {
      rc = change_ancestors(be, db, txn, e, false);
    }
  }
  vds_log(VDS_LOG_TRACE, "<= bdb_dn2id_delete 0x%lx: %d\n",
          static_cast<unsigned long>(e->e_id), rc);
  return rc;
}

int bdb_dn2id(Operation *op, berval *ndn, EntryInfo *ei, DB_TXN *txn, DBC **cursor) {
  if (is_hdb(op)) return hdb_dn2id(op, ndn, ei, txn, cursor);
  BackendDB *be = op->o_bd;
  auto *bi = static_cast<bdb_info *>(be->be_private);
  DB *db = dn2id_db(be);
  vds_log(VDS_LOG_TRACE, "=> bdb_dn2id(\"%s\")\n", ndn->bv_val != nullptr ? ndn->bv_val : "");
  DnKey self(kSelf, *ndn);
  DBT key = self.dbt();
  int rc = db->cursor(db, txn, cursor, static_cast<std::uint32_t>(bi->bi_open_flags));
  if (rc == 0) {
    unsigned char idb[BDB_ID_SIZE];
    DBT data = bdb::user_dbt(idb, BDB_ID_SIZE);
    rc = (*cursor)->get(*cursor, &key, &data, DB_SET);
    if (rc == 0) {
      ei->ei_id = bdb_id_from_disk(idb);
      vds_log(VDS_LOG_TRACE, "<= bdb_dn2id: got id=0x%lx\n", static_cast<unsigned long>(ei->ei_id));
      return 0;
    }
  }
  vds_log(VDS_LOG_TRACE, "<= bdb_dn2id: get failed: %s (%d)\n", db_strerror(rc), rc);
  return rc;
}

int bdb_dn2id_children(Operation *op, DB_TXN *txn, Entry *e) {
  if (is_hdb(op)) return hdb_dn2id_children(op, txn, e);
  BackendDB *be = op->o_bd;
  auto *bi = static_cast<bdb_info *>(be->be_private);
  DB *db = dn2id_db(be);
  vds_log(VDS_LOG_TRACE, "=> bdb_dn2id_children(\"%s\")\n", text(e->e_nname));
  DnKey kids(kChildren, e->e_nname);
  DBT key = kids.dbt();
  int rc = LDAP_NO_SUCH_OBJECT;
  if (bi->bi_idlcache_size != 0) rc = bdb_idl_cache_get(bi, db, &key, nullptr);
  if (rc != LDAP_NO_SUCH_OBJECT) return rc;
  unsigned char idb[BDB_ID_SIZE];
  DBT data = bdb::user_dbt(idb, BDB_ID_SIZE);
  rc = db->get(db, txn, &key, &data, static_cast<std::uint32_t>(bi->bi_open_flags));
  vds_log(VDS_LOG_TRACE, "<= bdb_dn2id_children(\"%s\"): %s (%d)\n", text(e->e_nname),
          rc == 0 ? "" : rc == DB_NOTFOUND ? "no " : db_strerror(rc), rc);
  return rc;
}

bool bdb_dn2idl_everything(Operation *op, EntryInfo *ei, ID *ids) {
  BackendDB *be = op->o_bd;
  if (op->ors_search_scope == LDAP_SCOPE_ONELEVEL) return false;
  // The subtree of the root, or of a top entry below a non-empty suffix: no '@' record (bdb)
  // and no walk (hdb) is needed for it.
  if (ei->ei_id != 0 &&
      (ei->ei_parent == nullptr || ei->ei_parent->ei_id != 0 || be->be_nsuffix[0].bv_len == 0))
    return false;
  ids[0] = NOID;
  ids[1] = 1;
  ids[2] = static_cast<bdb_info *>(be->be_private)->bi_last_id;
  return true;
}

int bdb_dn2idl(Operation *op, DB_TXN *txn, berval *ndn, EntryInfo *ei, ID *ids, ID *stack) {
  if (is_hdb(op)) return hdb_dn2idl(op, txn, ndn, ei, ids, stack);
  BackendDB *be = op->o_bd;
  const char prefix = op->ors_search_scope == LDAP_SCOPE_ONELEVEL ? kChildren : kSubtree;
  vds_log(VDS_LOG_TRACE, "=> bdb_dn2idl(\"%s\")\n", ndn->bv_val != nullptr ? ndn->bv_val : "");
  if (bdb_dn2idl_everything(op, ei, ids)) return 0;
  DnKey k(prefix, *ndn);
  DBT key = k.dbt();
  ids[0] = 0;
  const int rc = bdb_idl_fetch_key(be, dn2id_db(be), txn, &key, ids, nullptr, 0);
  if (rc != 0)
    vds_log(VDS_LOG_TRACE, "<= bdb_dn2idl: get failed: %s (%d)\n", db_strerror(rc), rc);
  else
    vds_log(VDS_LOG_TRACE, "<= bdb_dn2idl: id=%ld first=%ld last=%ld\n",
            static_cast<long>(ids[0]), static_cast<long>(KVT_IDL_FIRST(ids)),
            static_cast<long>(KVT_IDL_LAST(ids)));
  return rc;
}

int hdb_dup_compare(DB *, const DBT *a, const DBT *b) {
  const auto *x = static_cast<const unsigned char *>(a->data);
  const auto *y = static_cast<const unsigned char *>(b->data);
  // The two length bytes as unsigned numbers (a parent link's flag bit is clear, so it sorts
  // before the child records), then the nRDNs up to their NUL. Records shorter than their
  // fixed part compare by what they hold.
  const std::size_t n = std::min<std::size_t>(a->size, b->size);
  for (std::size_t i = 0; i < 2 && i < n; ++i)
    if (x[i] != y[i]) return x[i] < y[i] ? -1 : 1;
  if (n < 2) return a->size < b->size ? -1 : a->size > b->size ? 1 : 0;
  for (std::size_t i = 2;; ++i) {
    const int cx = i < a->size ? x[i] : 0;
    const int cy = i < b->size ? y[i] : 0;
    if (cx != cy) return cx < cy ? -1 : 1;
    if (cx == 0) return 0;
  }
}
