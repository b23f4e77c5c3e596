// hdb's scope lists: the IDs of a base's children (one level) or of the base and all its
// descendants (subtree), walked from the records under each entry's ID and from the entry
// cache, which keeps a node's children once they were all read. Lists found along the way are
// kept in the ID-list cache under '%' or '@' and the entry's ID.
#include <cstring>
#include <string>
#include <vector>

#include "backends/bdb/hdb.h"
#include "backends/bdb/hdb_disk_node.h"
#include "base/log.h"
#include "vds/ldap.h"
#include "vds/util.h"

namespace {

// Children are read in bulk into a buffer of this size.
constexpr std::uint32_t kBulkBytes = 1024 * 1024;
// Lists of at most this many IDs are not worth sorting.
constexpr ID kSortAbove = 3;

struct HdbScopeWalk {
  BackendDB *be;
  bdb_info *bi;
  Operation *op;
  DB_TXN *txn;
  DB *db;
  EntryInfo *ei;  // the current node
  ID id;          // its ID
  ID *ids;        // the result
  ID *tmp;        // the current node's children
  ID *buf;        // scratch of the sort
  int depth;
  bool need_sort;
  char prefix;
};

void lock_node(EntryInfo *ei) { ldap_pvt_thread_mutex_lock(&ei->ei_mutex); }
void unlock_node(EntryInfo *ei) { ldap_pvt_thread_mutex_unlock(&ei->ei_mutex); }

std::uint16_t state_of(EntryInfo *ei) {
  lock_node(ei);
  const std::uint16_t s = ei->ei_state;
  unlock_node(ei);
  return s;
}

void sort_if_long(ID *ids, ID *buf) {
  if (!KVT_IDL_IS_RANGE(ids) && ids[0] > kSortAbove) hdb_idl_sort(ids, buf);
}

std::size_t list_size(const ID *ids) { return KVT_IDL_IS_RANGE(ids) ? 3 : ids[0] + 1; }

// The cached list of prefix + id into ids: true when found.
bool cached_list(HdbScopeWalk &w, char prefix, ID id, ID *ids) {
  HdbListKey k(prefix, id);
  DBT key = k.dbt();
  return bdb_idl_cache_get(w.bi, w.db, &key, ids) == 0;
}

void keep_list(HdbScopeWalk &w, char prefix, ID id, const ID *ids) {
  HdbListKey k(prefix, id);
  DBT key = k.dbt();
  bdb_idl_cache_put(w.bi, w.db, &key, ids, 0);
}

// Appends the ID of every cached child (post-order) to the walk's children list.
int append_child(void *data, void *arg) {
  hdb_idl_append_one(static_cast<ID *>(arg), static_cast<EntryInfo *>(data)->ei_id);
  return 0;
}

// Reads the children of the current node from the index (its parent link skipped), adding
// each to the cache and to the children list; counts the node's records when noted is 0.
int load_children(HdbScopeWalk &w, int noted) {
  bdb::Cursor cursor;
  int rc = w.db->cursor(w.db, nullptr, cursor.out(), static_cast<std::uint32_t>(w.bi->bi_open_flags));
  if (rc != 0) return rc;
  unsigned char kb[BDB_ID_SIZE];
  bdb_id_to_disk(w.id, kb);
  DBT key = bdb::user_dbt(kb, BDB_ID_SIZE);
  unsigned char link[BDB_ID_SIZE];
  DBT first = bdb::head_dbt(link, BDB_ID_SIZE);
  rc = cursor->get(cursor.get(), &key, &first, DB_SET);
  if (rc != 0) return rc;
  db_recno_t count = static_cast<db_recno_t>(noted);
  if (noted == 0) {
    rc = cursor->count(cursor.get(), &count, 0);
    if (rc != 0) return rc;
    lock_node(w.ei);
    w.ei->ei_disk_kids = static_cast<int>(count);
    unlock_node(w.ei);
  }
  if (count > 1) {
    std::vector<unsigned char> bulk(kBulkBytes);
    DBT data = bdb::user_dbt(bulk.data(), kBulkBytes);
    for (;;) {
      rc = cursor->get(cursor.get(), &key, &data, DB_MULTIPLE | DB_NEXT_DUP);
      if (rc != 0) break;
      void *p = nullptr;
      DB_MULTIPLE_INIT(p, &data);
      for (;;) {
        void *rec = nullptr;
        std::uint32_t len = 0;
        DB_MULTIPLE_NEXT(p, &data, rec, len);
        if (p == nullptr) break;
        DiskNodeView node{};
        if (!hdb_disk_node_parse(rec, len, &node) || !node.dn_child) return LDAP_OTHER;
        hdb_idl_append_one(w.tmp, node.dn_id);
        EntryInfo tmpl{};
        tmpl.ei_parent = w.ei;
        tmpl.ei_id = node.dn_id;
        tmpl.ei_nrdn.bv_val = const_cast<char *>(node.dn_nrdn);
        tmpl.ei_nrdn.bv_len = static_cast<ber_len_t>(node.dn_nlen);
        tmpl.ei_rdn.bv_val = const_cast<char *>(node.dn_rdn);
        tmpl.ei_rdn.bv_len = static_cast<ber_len_t>(node.dn_rlen);
        EntryInfo *kid = nullptr;
        hdb_cache_load(w.bi, &tmpl, &kid);
      }
    }
    // The end of the records is no failure; any other one is, since the list would lack IDs.
    if (rc != DB_NOTFOUND) return rc;
  }
  DBC *c = cursor.release();
  return c->close(c);
}

// The current node's children into w.tmp, from the cache when it holds them all, else from
// the index (one thread at a time per node).
int list_children(HdbScopeWalk &w) {
  EntryInfo *ei = w.ei;
  lock_node(ei);
  bool in_sync = ei->ei_cached_kids + 1 == ei->ei_disk_kids;
  const int noted = ei->ei_disk_kids;
  while (!in_sync && (ei->ei_state & EI_ONELEVEL) != 0) {
    unlock_node(ei);
    ldap_pvt_thread_yield();
    lock_node(ei);
    in_sync = ei->ei_cached_kids + 1 == ei->ei_disk_kids;
  }
  if (in_sync) {
    if (ei->ei_cached_kids > 0)
      avl_apply(static_cast<AvlNode *>(ei->ei_kids), append_child, w.tmp, -1, AVL_POSTORDER);
    unlock_node(ei);
    return 0;
  }
  ei->ei_state |= EI_ONELEVEL;
  unlock_node(ei);
  const int rc = load_children(w, noted);
  lock_node(ei);
  ei->ei_state &= ~EI_ONELEVEL;
  unlock_node(ei);
  return rc;
}

int walk_step(HdbScopeWalk &w);

// Descends into each child of the current node (its IDs in w.tmp) that has children of its
// own; marks the node EI_NO_GRANDKIDS when none has. A child that vanished is skipped.
int descend(HdbScopeWalk &w) {
  std::vector<ID> kids;
  ID cursor = 0;
  for (ID id = kvt_idl_first(w.tmp, &cursor); id != NOID; id = kvt_idl_next(w.tmp, &cursor))
    kids.push_back(id);
  EntryInfo *node = w.ei;
  const ID node_id = w.id;
  bool grandkids = false;
  int rc = 0;
  ++w.depth;
  for (ID id : kids) {
    EntryInfo *kid = nullptr;
    if (bdb_cache_find_id(w.op, w.txn, id, &kid, FIND_INFO_ONLY, nullptr) != 0) continue;
    if ((state_of(kid) & EI_NO_KIDS) == 0) {
      w.ei = kid;
      w.id = id;
      rc = walk_step(w);
      if (rc == DB_NOTFOUND) rc = 0;
      if (!KVT_IDL_IS_ZERO(w.tmp)) grandkids = true;
    }
    bdb_cache_deref(kid);
    if (rc != 0) break;
  }
  --w.depth;
  w.ei = node;
  w.id = node_id;
  if (rc == 0 && !grandkids) {
    lock_node(node);
    node->ei_state |= EI_NO_GRANDKIDS;
    unlock_node(node);
  }
  return rc;
}

// One node of the walk: its children (and, for a subtree, their descendants) into the result.
int walk_step(HdbScopeWalk &w) {
  w.tmp[0] = 0;
  bool from_cache = false;
  if (w.bi->bi_idlcache_size != 0) {
    if (w.prefix == HDB_SUBTREE_PREFIX) {
      // A cached subtree below the base holds the node itself, which its parent's list has.
      ID *into = w.depth > 0 ? w.tmp : w.ids;
      if (cached_list(w, HDB_SUBTREE_PREFIX, w.id, into)) {
        if (w.depth > 0) {
          bdb_idl_delete(w.tmp, w.id);
          hdb_idl_append(w.ids, w.tmp);
          w.need_sort = true;
        }
        return 0;
      }
    }
    from_cache = cached_list(w, HDB_KIDS_PREFIX, w.id, w.tmp);
  }
  if (!from_cache) {
    const int rc = list_children(w);
    if (rc != 0) return rc;
    sort_if_long(w.tmp, w.buf);
    if (w.bi->bi_idlcache_max != 0 && !KVT_IDL_IS_ZERO(w.tmp))
      keep_list(w, HDB_KIDS_PREFIX, w.id, w.tmp);
  }
  if (KVT_IDL_IS_ZERO(w.tmp)) return 0;
  if (w.prefix == HDB_KIDS_PREFIX) {
    std::memcpy(w.ids, w.tmp, list_size(w.tmp) * sizeof(ID));
    return 0;
  }
  hdb_idl_append(w.ids, w.tmp);
  w.need_sort = true;
  if ((state_of(w.ei) & EI_NO_GRANDKIDS) == 0) {
    if (const int rc = descend(w); rc != 0) return rc;
  }
  // The caller sees that there were children.
  w.tmp[0] = 1;
  return 0;
}

}  // namespace

int hdb_dn2idl(Operation *op, DB_TXN *txn, berval *ndn, EntryInfo *ei, ID *ids, ID *stack) {
  BackendDB *be = op->o_bd;
  auto *bi = static_cast<bdb_info *>(be->be_private);
  vds_log(VDS_LOG_TRACE, "=> hdb_dn2idl(\"%s\")\n", ndn->bv_val != nullptr ? ndn->bv_val : "");
  const bool onelevel = op->ors_search_scope == LDAP_SCOPE_ONELEVEL;
  if (bdb_dn2idl_everything(op, ei, ids)) return 0;
  HdbScopeWalk w{};
  w.be = be;
  w.bi = bi;
  w.op = op;
  w.txn = txn;
  w.db = bi->bi_db_table[BDB_DN2ID]->ds_db;
  w.ei = ei;
  w.id = ei->ei_id;
  w.ids = ids;
  w.tmp = stack;
  w.buf = stack + IDL_MEM_SIZE;
  w.prefix = onelevel ? HDB_KIDS_PREFIX : HDB_SUBTREE_PREFIX;
  if (onelevel) {
    ids[0] = 0;
  } else {
    ids[0] = 1;
    ids[1] = ei->ei_id;
  }
  if ((state_of(ei) & EI_NO_KIDS) != 0) return 0;
  int rc = walk_step(w);
  if (w.need_sort) {
    sort_if_long(ids, w.tmp);
    // Only a complete list is kept.
    if (rc == 0 && bi->bi_idlcache_max != 0) keep_list(w, w.prefix, ei->ei_id, ids);
  }
  if (rc == DB_NOTFOUND) rc = 0;
  return rc;
}
