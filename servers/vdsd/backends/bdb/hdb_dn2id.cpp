// The hierarchical DN index of hdb ("dn2id.bdb" with hdb_dup_compare): under the key of each
// entry's ID lie its parent link and one child record per child; under key 0 the child records
// of the top entries and a root placeholder. A record is the nRDN length in two bytes (0x8000
// set in a child record), the nRDN and its NUL, the RDN and its NUL, and an ID in 8 bytes.
#include <cstring>
#include <string>

#include "backends/bdb/bdb_backend.h"
#include "base/log.h"
#include "memory/memory.h"
#include "model/dn.h"

namespace {

constexpr unsigned kChildFlag = 0x8000;
constexpr std::size_t kFixed = 12;  // the length field, two NULs and the ID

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
  // The search record: the flagged length and the nRDN with its NUL.
  std::string probe;
  const unsigned len = static_cast<unsigned>(nrdn.bv_len) | kChildFlag;
  probe.push_back(static_cast<char>((len >> 8) & 0xFF));
  probe.push_back(static_cast<char>(len & 0xFF));
  probe.append(nrdn.bv_val, nrdn.bv_len);
  probe.push_back('\0');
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
  vds_log(VDS_LOG_TRACE, "<= hdb_dn2id_delete 0x%lx: %d\n",
          static_cast<unsigned long>(e->e_id), rc);
  return rc;
}
