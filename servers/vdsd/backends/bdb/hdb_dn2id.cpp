// The hierarchical DN index of hdb ("dn2id.bdb" with hdb_dup_compare): under the key of each
// entry's ID lie its parent link and one child record per child; under key 0 the child records
// of the top entries and a root placeholder. A record is the nRDN length in two bytes (0x8000
// set in a child record), the nRDN and its NUL, the RDN and its NUL, and an ID in 8 bytes.
#include <cstring>
#include <string>

#include "backends/bdb/bdb_cache.h"
#include "backends/bdb/hdb_disk_node.h"
#include "base/log.h"
#include "memory/memory.h"
#include "model/dn.h"
#include "vds/ldap.h"

namespace {

constexpr unsigned kChildFlag = HDB_CHILD_FLAG;
constexpr std::size_t kFixed = HDB_NODE_FIXED;
// The most a record read by ID holds: two RDNs of up to 8192 bytes and the fixed part.
constexpr std::size_t kMaxRecord = 2 * 8192 + kFixed;

DB *dn2id_db(BackendDB *be) {
  return static_cast<bdb_info *>(be->be_private)->bi_db_table[BDB_DN2ID]->ds_db;
}

const char *text(const berval &bv) { return bv.bv_val != nullptr ? bv.bv_val : ""; }

// A child record (or, with child false, a parent link) of the RDNs and the ID.
std::string disk_node(bool child, const char *nrdn, std::size_t nlen, const char *rdn,
                      std::size_t rlen, ID id) {
  std::string r;
  r.reserve(nlen + rlen + kFixed);
  const unsigned len = static_cast<unsigned>(nlen) | (child ? kChildFlag : 0);
  r.push_back(static_cast<char>((len >> 8) & 0xFF));
  r.push_back(static_cast<char>(len & 0xFF));
  r.append(nrdn, nlen);
  r.push_back('\0');
  r.append(rdn, rlen);
  r.push_back('\0');
  unsigned char idb[BDB_ID_SIZE];
  bdb_id_to_disk(id, idb);
  r.append(reinterpret_cast<char *>(idb), BDB_ID_SIZE);
  return r;
}

DBT id_key(unsigned char bytes[BDB_ID_SIZE], ID id) {
  bdb_id_to_disk(id, bytes);
  return bdb::user_dbt(bytes, BDB_ID_SIZE);
}

// The search record of a child: the flagged length and the nRDN with its NUL.
std::string child_probe(const char *nrdn, std::size_t nlen) {
  std::string probe;
  const unsigned len = static_cast<unsigned>(nlen) | kChildFlag;
  probe.push_back(static_cast<char>((len >> 8) & 0xFF));
  probe.push_back(static_cast<char>(len & 0xFF));
  probe.append(nrdn, nlen);
  probe.push_back('\0');
  return probe;
}

berval copy_text(const char *text, std::size_t len) {
  berval bv;
  bv.bv_len = static_cast<ber_len_t>(len);
  bv.bv_val = static_cast<char *>(ch_malloc(len + 1));
  std::memcpy(bv.bv_val, text, len);
  bv.bv_val[len] = '\0';
  return bv;
}

// A change under the parent's key makes the cached scope lists it touches stale: the parent's
// children list and the subtree lists of the parent and the ancestors above it (those of top
// entries only when the suffix is empty, since a non-empty suffix's top subtree is the range of
// every ID). They are dropped and kept out of the cache until the transaction ends.
void scope_lists_changed(BackendDB *be, DB_TXN *txn, DB *db, const EntryInfo *parent) {
  auto *bi = static_cast<bdb_info *>(be->be_private);
  if (bi->bi_idlcache_max == 0 || parent == nullptr) return;
  HdbListKey kids(HDB_KIDS_PREFIX, parent->ei_id);
  DBT key = kids.dbt();
  bdb_idl_cache_changed(bi, txn, db, &key);
  const bool empty_suffix = be->be_nsuffix[0].bv_len == 0;
  for (const EntryInfo *p = parent; p->ei_parent != nullptr; p = p->ei_parent) {
    if (p->ei_parent->ei_parent == nullptr && !empty_suffix) break;
    HdbListKey sub(HDB_SUBTREE_PREFIX, p->ei_id);
    DBT skey = sub.dbt();
    bdb_idl_cache_changed(bi, txn, db, &skey);
  }
}

}  // namespace

int hdb_dn2id_add(Operation *op, DB_TXN *txn, EntryInfo *parent, Entry *e) {
  BackendDB *be = op->o_bd;
  DB *db = dn2id_db(be);
  vds_log(VDS_LOG_TRACE, "=> hdb_dn2id_add 0x%lx: \"%s\"\n", static_cast<unsigned long>(e->e_id),
          text(e->e_name));
  std::size_t nlen = static_cast<std::size_t>(dn_rdnlen(be, &e->e_nname));
  std::size_t rlen = 0;
  if (nlen == 0) {
    nlen = e->e_nname.bv_len;  // a suffix entry: the whole DN
    rlen = e->e_name.bv_len;
  } else {
    rlen = static_cast<std::size_t>(dn_rdnlen(be, &e->e_name));
  }
  const ID pid = parent != nullptr ? parent->ei_id : 0;
  std::string rec = disk_node(true, e->e_nname.bv_val, nlen, e->e_name.bv_val, rlen, e->e_id);
  unsigned char kb[BDB_ID_SIZE];
  DBT key = id_key(kb, pid);
  if (pid == 0) {
    char placeholder[kFixed] = {};
    DBT d = bdb::user_dbt(placeholder, kFixed);
    db->put(db, txn, &key, &d, DB_NODUPDATA);  // there after the first top entry
  }
  DBT data = bdb::user_dbt(rec.data(), static_cast<std::uint32_t>(rec.size()));
  int rc = db->put(db, txn, &key, &data, DB_NODUPDATA);
  if (rc == 0) {
    // The same record as the entry's parent link: the parent's ID, the flag clear.
    std::string link = disk_node(false, e->e_nname.bv_val, nlen, e->e_name.bv_val, rlen, pid);
    unsigned char own[BDB_ID_SIZE];
    DBT okey = id_key(own, e->e_id);
    DBT ldata = bdb::user_dbt(link.data(), static_cast<std::uint32_t>(link.size()));
    rc = db->put(db, txn, &okey, &ldata, DB_NODUPDATA);
  }
  if (rc == 0) scope_lists_changed(be, txn, db, parent);
  vds_log(VDS_LOG_TRACE, "<= hdb_dn2id_add 0x%lx: %d\n", static_cast<unsigned long>(e->e_id), rc);
  return rc;
}

int hdb_dn2id_delete(Operation *op, DB_TXN *txn, EntryInfo *parent, Entry *e) {
  BackendDB *be = op->o_bd;
  auto *bi = static_cast<bdb_info *>(be->be_private);
  DB *db = dn2id_db(be);
  vds_log(VDS_LOG_TRACE, "=> hdb_dn2id_delete 0x%lx: \"%s\"\n",
          static_cast<unsigned long>(e->e_id), text(e->e_name));
  // The node's nRDN; for an entry without one, the first RDN of its DN (all of a suffix's).
  auto *ei = static_cast<EntryInfo *>(e->e_private);
  berval nrdn = e->e_nname;
  if (ei != nullptr && ei->ei_nrdn.bv_val != nullptr) {
    nrdn = ei->ei_nrdn;
  } else if (const int n = dn_rdnlen(be, &e->e_nname); n > 0) {
    nrdn.bv_len = static_cast<ber_len_t>(n);
  }
  const ID pid = parent != nullptr ? parent->ei_id : 0;
  std::string probe = child_probe(nrdn.bv_val, nrdn.bv_len);
  unsigned char kb[BDB_ID_SIZE];
  DBT key = id_key(kb, pid);
  // The duplicate order compares the length and the nRDN only, so the search positions on
  // the entry's record; the record found comes back in memory of the library's allocation.
  DBT data;
  std::memset(&data, 0, sizeof data);
  data.data = probe.data();
  data.size = static_cast<std::uint32_t>(probe.size());
  data.flags = DB_DBT_MALLOC;
  bdb::Cursor cursor;
  int rc = db->cursor(db, txn, cursor.out(), static_cast<std::uint32_t>(bi->bi_open_flags));
  if (rc == 0) {
    rc = cursor->get(cursor.get(), &key, &data, DB_GET_BOTH_RANGE);
    if (rc == 0) {
      const bool same = data.size >= probe.size() &&
                        std::memcmp(data.data, probe.data(), probe.size()) == 0;
      ch_free(data.data);
      if (!same) rc = DB_NOTFOUND;
    }
    if (rc == 0) rc = cursor->del(cursor.get(), 0);
    if (rc == 0) {
      unsigned char own[BDB_ID_SIZE];
      DBT okey = id_key(own, e->e_id);
      DBT none = bdb::no_data_dbt();
      rc = cursor->get(cursor.get(), &okey, &none, DB_SET);
      if (rc == 0) rc = cursor->del(cursor.get(), 0);
    }
  }
  if (rc == 0) scope_lists_changed(be, txn, db, parent);
  vds_log(VDS_LOG_TRACE, "<= hdb_dn2id_delete 0x%lx: %d\n",
          static_cast<unsigned long>(e->e_id), rc);
  return rc;
}

int hdb_dn2id(Operation *op, berval *dn, EntryInfo *ei, DB_TXN *txn, DBC **cursor) {
  BackendDB *be = op->o_bd;
  auto *bi = static_cast<bdb_info *>(be->be_private);
  DB *db = dn2id_db(be);
  vds_log(VDS_LOG_TRACE, "=> hdb_dn2id(\"%s\")\n", text(*dn));
  std::size_t nlen = static_cast<std::size_t>(dn_rdnlen(be, dn));
  if (nlen == 0) nlen = dn->bv_len;
  EntryInfo *parent = ei->ei_parent;
  unsigned char kb[BDB_ID_SIZE];
  DBT key = id_key(kb, parent != nullptr ? parent->ei_id : 0);
  int rc = db->cursor(db, txn, cursor, static_cast<std::uint32_t>(bi->bi_open_flags));
  if (rc != 0) return rc;
  std::string probe = child_probe(dn->bv_val, nlen);
  DBT data;
  std::memset(&data, 0, sizeof data);
  data.data = probe.data();
  data.size = static_cast<std::uint32_t>(probe.size());
  data.flags = DB_DBT_MALLOC;
  rc = (*cursor)->get(*cursor, &key, &data, DB_GET_BOTH_RANGE);
  if (rc == 0) {
    // The record found is the first at or after the probe: it must be the component itself
    // (same length, same nRDN), not the next sibling.
    DiskNodeView node{};
    const bool same = hdb_disk_node_parse(data.data, data.size, &node) && node.dn_child &&
                      node.dn_nlen == nlen && std::strncmp(node.dn_nrdn, dn->bv_val, nlen) == 0;
    if (same) {
      ei->ei_id = node.dn_id;
      ch_free(ei->ei_rdn.bv_val);
      ei->ei_rdn = copy_text(node.dn_rdn, node.dn_rlen);
    } else {
      rc = DB_NOTFOUND;
    }
    ch_free(data.data);
  }
  if (rc == 0 && parent != nullptr) {
    // The parent's records are counted once (its children and its link).
    db_recno_t count = 0;
    ldap_pvt_thread_mutex_lock(&parent->ei_mutex);
    const bool counted = parent->ei_disk_kids != 0;
    ldap_pvt_thread_mutex_unlock(&parent->ei_mutex);
    if (!counted && (*cursor)->count(*cursor, &count, 0) == 0) {
      ldap_pvt_thread_mutex_lock(&parent->ei_mutex);
      if (parent->ei_disk_kids == 0) parent->ei_disk_kids = static_cast<int>(count);
      ldap_pvt_thread_mutex_unlock(&parent->ei_mutex);
    }
  }
  if (rc != 0)
    vds_log(VDS_LOG_TRACE, "<= hdb_dn2id: get failed: %s (%d)\n", db_strerror(rc), rc);
  else
    vds_log(VDS_LOG_TRACE, "<= hdb_dn2id: got id=0x%lx\n", static_cast<unsigned long>(ei->ei_id));
  return rc;
}

int hdb_dn2id_parent(Operation *op, DB_TXN *txn, EntryInfo *ei, ID *idp) {
  BackendDB *be = op->o_bd;
  auto *bi = static_cast<bdb_info *>(be->be_private);
  DB *db = dn2id_db(be);
  unsigned char kb[BDB_ID_SIZE];
  DBT key = id_key(kb, ei->ei_id);
  bdb::Cursor cursor;
  int rc = db->cursor(db, txn, cursor.out(), static_cast<std::uint32_t>(bi->bi_open_flags));
  if (rc != 0) return rc;
  std::string buf(kMaxRecord, '\0');
  DBT data = bdb::user_dbt(buf.data(), static_cast<std::uint32_t>(buf.size()));
  data.size = 0;
  rc = cursor->get(cursor.get(), &key, &data, DB_SET);
  if (rc != 0) return rc;
  // The first record under an ID is its parent link; anything else is a damaged index.
  DiskNodeView node{};
  if (!hdb_disk_node_parse(buf.data(), data.size, &node) || node.dn_child) return LDAP_OTHER;
  *idp = node.dn_id;
  ch_free(ei->ei_nrdn.bv_val);
  ch_free(ei->ei_rdn.bv_val);
  ei->ei_nrdn = copy_text(node.dn_nrdn, node.dn_nlen);
  ei->ei_rdn = copy_text(node.dn_rdn, node.dn_rlen);
  return 0;
}

int hdb_dn2id_children(Operation *op, DB_TXN *txn, Entry *e) {
  BackendDB *be = op->o_bd;
  auto *bi = static_cast<bdb_info *>(be->be_private);
  DB *db = dn2id_db(be);
  if (bi->bi_idlcache_size != 0) {
    HdbListKey kids(HDB_KIDS_PREFIX, e->e_id);
    DBT lkey = kids.dbt();
    const int crc = bdb_idl_cache_get(bi, db, &lkey, nullptr);
    if (crc != LDAP_NO_SUCH_OBJECT) return crc;
  }
  unsigned char kb[BDB_ID_SIZE];
  DBT key = id_key(kb, e->e_id);
  bdb::Cursor cursor;
  int rc = db->cursor(db, txn, cursor.out(), static_cast<std::uint32_t>(bi->bi_open_flags));
  if (rc != 0) return rc;
  char head[kFixed];
  DBT data = bdb::head_dbt(head, kFixed);
  rc = cursor->get(cursor.get(), &key, &data, DB_SET);
  if (rc == 0) {
    db_recno_t count = 0;
    rc = cursor->count(cursor.get(), &count, 0);
    if (rc == 0) {
      if (auto *ei = static_cast<EntryInfo *>(e->e_private); ei != nullptr) {
        ldap_pvt_thread_mutex_lock(&ei->ei_mutex);
        ei->ei_disk_kids = static_cast<int>(count);
        ldap_pvt_thread_mutex_unlock(&ei->ei_mutex);
      }
      if (count < 2) rc = DB_NOTFOUND;
    }
  }
  return rc;
}
