// The entry cache of a bdb database: one node per entry looked up, linked to its parent's node
// (a tree under the root node of ID 0) and indexed by ID; a node may hold the decoded entry.
// Entry locks are library locks on the entry's ID, taken through the caller's transaction.
//
// Lock order: ec_lru_mutex, a parent's mutex, its child's mutex, ec_tree_lock, ec_count_mutex.
// Every acquisition against it is a try that backs off; entry locks are waited for only while
// no node mutex is held.
#include <atomic>
#include <cstring>
#include <optional>

#include "backends/bdb/bdb_cache.h"
#include "backends/bdb/hdb.h"
#include "base/log.h"
#include "memory/memory.h"
#include "model/dn.h"
#include "vds/util.h"

namespace {

void lock_node(EntryInfo *ei) { ldap_pvt_thread_mutex_lock(&ei->ei_mutex); }
void unlock_node(EntryInfo *ei) { ldap_pvt_thread_mutex_unlock(&ei->ei_mutex); }

// The lock object of a node: its ID in 8 big-endian bytes and a 0 byte.
struct LockObject {
  unsigned char bytes[BDB_ID_SIZE + 1];
  DBT dbt;
  explicit LockObject(ID id) {
    bdb_id_to_disk(id, bytes);
    bytes[BDB_ID_SIZE] = 0;
    dbt = bdb::user_dbt(bytes, sizeof bytes);
  }
};

// hdb: the user-form RDN of a node, from the entry's DN: all of it for a top entry (whose
// nRDN is its whole normalized DN), else its first RDN.
berval node_rdn(const Entry *e, const berval *nrdn) {
  berval rdn = e->e_name;
  if (nrdn->bv_len != e->e_nname.bv_len) {
    const char *comma = static_cast<const char *>(std::memchr(rdn.bv_val, ',', rdn.bv_len));
    if (comma != nullptr) rdn.bv_len = static_cast<ber_len_t>(comma - rdn.bv_val);
  }
  berval copy;
  ber_dupbv(&copy, &rdn);
  return copy;
}

// Whether the entry needs purging now (decided under ec_count_mutex).
bool purge_due(EntryCache &ec, bool newly_cached) {
  ldap_pvt_thread_rdwr_rlock(&ec.ec_tree_lock);
  const unsigned long leaves = ec.ec_leaves;
  ldap_pvt_thread_rdwr_runlock(&ec.ec_tree_lock);
  ldap_pvt_thread_mutex_lock(&ec.ec_count_mutex);
  bool purge = false;
  if (newly_cached) {
    ++ec.ec_cur_entries;
    purge = !ec.ec_purging && ec.ec_cur_entries > ec.ec_max_entries;
  } else {
    purge = !ec.ec_purging && ec.ec_max_infos != 0 && leaves > ec.ec_max_infos;
  }
  if (purge) ec.ec_purging = 1;
  ldap_pvt_thread_mutex_unlock(&ec.ec_count_mutex);
  return purge;
}

// hdb: rebuilds the DN of a cached entry when a rename above it made it stale, under the
// entry's write lock (readers hold read locks, so none sees a half-built DN), then turns the lock
// back into a read lock. 0, or the lock error (the entry lock is then no longer held).
int refresh_dn(bdb_info *bi, DB_TXN *txn, EntryInfo *ei, DB_LOCK *lock) {
  Entry *e = ei->ei_entry;
  if (hdb_fix_dn(bi, e, 1) == 0) return 0;
  int rc = bdb_cache_entry_db_relock(bi, txn, ei, 1, 0, lock);
  if (rc == 0) {
    hdb_fix_dn(bi, e, 2);
    rc = bdb_cache_entry_db_relock(bi, txn, ei, 0, 0, lock);
  }
  // A failed change may already have released the lock the handle names.
  if (rc != 0 && lock != nullptr) lock->mode = DB_LOCK_NG;
  return rc;
}

}  // namespace

int bdb_rdn_cmp(const void *a, const void *b) {
  const auto *x = static_cast<const EntryInfo *>(a);
  const auto *y = static_cast<const EntryInfo *>(b);
  if (x->ei_nrdn.bv_len != y->ei_nrdn.bv_len)
    return x->ei_nrdn.bv_len < y->ei_nrdn.bv_len ? -1 : 1;
  return std::memcmp(x->ei_nrdn.bv_val, y->ei_nrdn.bv_val, x->ei_nrdn.bv_len);
}

int bdb_id_cmp(const void *a, const void *b) {
  const ID x = static_cast<const EntryInfo *>(a)->ei_id;
  const ID y = static_cast<const EntryInfo *>(b)->ei_id;
  return x < y ? -1 : x > y ? 1 : 0;
}

// The inserter gets the node already there through its new node's free ring link.
int bdb_id_dup_err(void *existing, void *added) {
  static_cast<EntryInfo *>(added)->ei_lru_next = static_cast<EntryInfo *>(existing);
  return -1;
}

// ---- Entry locks ---------------------------------------------------------------------------

int bdb_cache_entry_db_lock(bdb_info *bi, DB_TXN *txn, EntryInfo *ei, int rw, int tryonly,
                            DB_LOCK *lock) {
  if (lock == nullptr || txn == nullptr) return 0;
  LockObject obj(ei->ei_id);
  DB_ENV *env = bi->bi_env;
  const int rc = env->lock_get(env, txn->id(txn), tryonly ? DB_LOCK_NOWAIT : 0, &obj.dbt,
                               rw ? DB_LOCK_WRITE : DB_LOCK_READ, lock);
  if (rc != 0 && !tryonly)
    vds_log(VDS_LOG_TRACE, "bdb_cache_entry_db_lock: entry %ld, rw %d, rc %d\n",
            static_cast<long>(ei->ei_id), rw, rc);
  return rc;
}

int bdb_cache_entry_db_relock(bdb_info *bi, DB_TXN *txn, EntryInfo *ei, int rw, int tryonly,
                              DB_LOCK *lock) {
  if (lock == nullptr || txn == nullptr) return 0;
  LockObject obj(ei->ei_id);
  DB_LOCKREQ list[2];
  std::memset(list, 0, sizeof list);
  list[0].lock = *lock;
  list[0].op = DB_LOCK_PUT;
  list[1].op = DB_LOCK_GET;
  list[1].lock = *lock;
  list[1].mode = rw ? DB_LOCK_WRITE : DB_LOCK_READ;
  list[1].obj = &obj.dbt;
  DB_ENV *env = bi->bi_env;
  const int rc = env->lock_vec(env, txn->id(txn), tryonly ? DB_LOCK_NOWAIT : 0, list, 2, nullptr);
  if (rc == 0 || tryonly) {
    *lock = list[1].lock;
  } else {
    vds_log(VDS_LOG_TRACE, "bdb_cache_entry_db_relock: entry %ld, rw %d, rc %d\n",
            static_cast<long>(ei->ei_id), rw, rc);
  }
  return rc;
}

int bdb_cache_entry_db_unlock(bdb_info *bi, DB_LOCK *lock) {
  if (lock == nullptr || lock->mode == DB_LOCK_NG || bi->bi_env == nullptr) return 0;
  DB_ENV *env = bi->bi_env;
  const int rc = env->lock_put(env, lock);
  lock->mode = DB_LOCK_NG;
  return rc;
}

// ---- Nodes -----------------------------------------------------------------------------------

EntryInfo *bdb_cache_entryinfo_new() {
  auto *ei = static_cast<EntryInfo *>(ch_calloc(1, sizeof(EntryInfo)));
  ldap_pvt_thread_mutex_init(&ei->ei_mutex);
  ei->ei_state = EI_REFERENCED;
  return ei;
}

void bdb_cache_entryinfo_free(EntryInfo *ei) {
  ch_free(ei->ei_nrdn.bv_val);
  ch_free(ei->ei_rdn.bv_val);
  ei->ei_nrdn = ei->ei_rdn = {0, nullptr};
  ei->ei_kids = nullptr;
  ei->ei_parent = nullptr;
  ldap_pvt_thread_mutex_destroy(&ei->ei_mutex);
  ch_free(ei);
}

int bdb_entryinfo_add_internal(bdb_info *bi, EntryInfo *tmpl, EntryInfo **res) {
  EntryCache &ec = bi->bi_cache;
  EntryInfo *ei = bdb_cache_entryinfo_new();
  EntryInfo *parent = tmpl->ei_parent;
  lock_node(parent);
  ldap_pvt_thread_rdwr_wlock(&ec.ec_tree_lock);
  ei->ei_parent = parent;
  ei->ei_id = tmpl->ei_id;
  // The node takes the template's RDN (hdb), also when it is freed again.
  ei->ei_rdn = tmpl->ei_rdn;
  tmpl->ei_rdn = {0, nullptr};
  if (avl_insert(reinterpret_cast<AvlNode **>(&ec.ec_id_tree), ei, bdb_id_cmp, bdb_id_dup_err) !=
      0) {
    EntryInfo *existing = ei->ei_lru_next;
    ei->ei_lru_next = nullptr;
    bdb_cache_entryinfo_free(ei);
    *res = existing;
    return 0;
  }
  ++ec.ec_infos_used;
  ber_dupbv(&ei->ei_nrdn, &tmpl->ei_nrdn);
  if (parent->ei_kids != nullptr || parent == &ec.ec_root) ++ec.ec_leaves;
  if (avl_insert(reinterpret_cast<AvlNode **>(&parent->ei_kids), ei, bdb_rdn_cmp,
                 avl_dup_error) == 0)
    ++parent->ei_cached_kids;
  *res = ei;
  return 0;
}

// ---- Finding ---------------------------------------------------------------------------------

int bdb_cache_find_ndn(Operation *op, DB_TXN *txn, berval *ndn, EntryInfo **res) {
  BackendDB *be = op->o_bd;
  auto *bi = static_cast<bdb_info *>(be->be_private);
  EntryCache &ec = bi->bi_cache;
  const char *start = ndn->bv_val != nullptr ? ndn->bv_val : "";
  const char *end = start + ndn->bv_len;
  // The component being looked up: [comp, comp_end).
  const char *comp = start;
  const char *comp_end = end;
  EntryInfo *current = *res;
  if (current != nullptr) {
    comp_end = start + dn_rdnlen(be, ndn);
  } else {
    current = &ec.ec_root;
    const berval &suffix = be->be_nsuffix[0];
    if (suffix.bv_len > 0) {
      comp = suffix.bv_len <= ndn->bv_len ? end - suffix.bv_len : start;
    } else {
      comp = end;
      while (comp > start && comp[-1] != ',') --comp;
    }
  }
  lock_node(current);
  for (;;) {
    current->ei_state |= EI_REFERENCED;
    EntryInfo key{};
    key.ei_nrdn.bv_val = const_cast<char *>(comp);
    key.ei_nrdn.bv_len = static_cast<ber_len_t>(comp_end - comp);
    auto *child = static_cast<EntryInfo *>(
        avl_find(static_cast<AvlNode *>(current->ei_kids), &key, bdb_rdn_cmp));
    if (child == nullptr) {
      if (ndn->bv_len == 0) {
        *res = current;
        return 0;
      }
      ++current->ei_pins;
      unlock_node(current);
      berval rest{static_cast<ber_len_t>(end - comp), const_cast<char *>(comp)};
      EntryInfo tmpl{};
      tmpl.ei_parent = current;  // hdb looks the child up under its parent's ID
      DBC *cursor = nullptr;
      const int rc = bdb_dn2id(op, &rest, &tmpl, txn, &cursor);
      if (rc != 0) {
        lock_node(current);
        --current->ei_pins;
        if (cursor != nullptr) cursor->close(cursor);
        ch_free(tmpl.ei_rdn.bv_val);
        *res = current;
        return rc;
      }
      tmpl.ei_nrdn = key.ei_nrdn;
      bdb_entryinfo_add_internal(bi, &tmpl, &child);
      --current->ei_pins;
      // hdb: a node of that ID that is not this one's child is still being linked by a parent
      // walk (or was moved): it is not touched; the look-up is made again after a yield.
      const bool elsewhere = bi->bi_hdb && child->ei_parent != current;
      ldap_pvt_thread_rdwr_wunlock(&ec.ec_tree_lock);
      // The cursor's locks keep the DN index record until the node is in the tree.
      if (cursor != nullptr) cursor->close(cursor);
      ch_free(tmpl.ei_rdn.bv_val);
      if (elsewhere) {
        unlock_node(current);
        ldap_pvt_thread_yield();
        lock_node(current);
        continue;
      }
    }
    lock_node(child);
    if ((child->ei_state & EI_DELETED) != 0) {
      unlock_node(child);
      unlock_node(current);
      ldap_pvt_thread_yield();
      lock_node(current);
      *res = current;
      return DB_NOTFOUND;
    }
    unlock_node(current);
    current = child;
    if (comp == start) {
      *res = current;
      return 0;
    }
    // One RDN to the left: the part before the ',' in front of this component.
    comp_end = comp - 1;
    comp = comp_end;
    while (comp > start && comp[-1] != ',') --comp;
  }
}

int bdb_cache_find_id(Operation *op, DB_TXN *txn, ID id, EntryInfo **eip, int flag,
                      DB_LOCK *lock) {
  BackendDB *be = op->o_bd;
  auto *bi = static_cast<bdb_info *>(be->be_private);
  EntryCache &ec = bi->bi_cache;
  EntryInfo *ei = *eip;
  bool locked = (flag & FIND_LOCKED) != 0 && ei != nullptr;
  Entry *read = nullptr;
  int rc = 0;

  if (ei == nullptr) {
    EntryInfo key{};
    key.ei_id = id;
    for (;;) {
      ldap_pvt_thread_rdwr_rlock(&ec.ec_tree_lock);
      ei = static_cast<EntryInfo *>(
          avl_find(static_cast<AvlNode *>(ec.ec_id_tree), &key, bdb_id_cmp));
      if (ei == nullptr) {
        ldap_pvt_thread_rdwr_runlock(&ec.ec_tree_lock);
        break;
      }
      // Against the lock order: only try the node's mutex, and back off. (Its state is not
      // read without the mutex: a node being deleted leaves the tree, so the retry ends.)
      if (ldap_pvt_thread_mutex_trylock(&ei->ei_mutex) != 0) {
        ldap_pvt_thread_rdwr_runlock(&ec.ec_tree_lock);
        ldap_pvt_thread_yield();
        continue;
      }
      if ((ei->ei_state & EI_NOT_LINKED) != 0) {
        unlock_node(ei);
        ldap_pvt_thread_rdwr_runlock(&ec.ec_tree_lock);
        ldap_pvt_thread_yield();
        continue;
      }
      locked = true;
      ldap_pvt_thread_rdwr_runlock(&ec.ec_tree_lock);
      break;
    }
  }
  if (ei == nullptr && bi->bi_hdb) {
    // hdb: the node is built with its missing ancestors from the DN index; it comes back
    // locked.
    rc = hdb_cache_find_parent(op, txn, id, &ei);
    if (rc != 0) return rc;
    locked = true;
  } else if (ei == nullptr) {
    rc = bdb_id2entry(be, txn, id, &read);
    if (rc != 0) return rc;
    EntryInfo *found = nullptr;
    rc = bdb_cache_find_ndn(op, txn, &read->e_nname, &found);
    if (rc != 0) {
      if (found != nullptr) unlock_node(found);
      bdb_entry_return(read);
      return rc;
    }
    ei = found;
    locked = true;
  }

  if (!locked) lock_node(ei);
  if ((ei->ei_state & EI_DELETED) != 0) {
    unlock_node(ei);
    if (read != nullptr) bdb_entry_return(read);
    return DB_NOTFOUND;
  }
  ++ei->ei_pins;
  ei->ei_state |= EI_REFERENCED;
  if ((flag & FIND_INFO_ONLY) != 0) {
    unlock_node(ei);
    if (read != nullptr) bdb_entry_return(read);
    *eip = ei;
    return 0;
  }

  bool load = false, newly_cached = false;
  for (;;) {
    if (ei->ei_entry == nullptr && (ei->ei_state & EI_BUSY) == 0) {
      ei->ei_state |= EI_BUSY;
      load = true;
      newly_cached = true;
    } else if ((ei->ei_state & EI_NOT_CACHED) != 0) {
      ei->ei_state &= ~EI_NOT_CACHED;
      newly_cached = true;
    }
    unlock_node(ei);
    rc = bdb_cache_entry_db_lock(bi, txn, ei, load ? 1 : 0, 0, lock);
    lock_node(ei);
    if (rc == 0 && (ei->ei_state & EI_DELETED) != 0) {
      unlock_node(ei);
      bdb_cache_entry_db_unlock(bi, lock);
      lock_node(ei);
      rc = DB_NOTFOUND;
    }
    if (rc != 0) {
      --ei->ei_pins;
      if (load) ei->ei_state &= ~EI_BUSY;
      unlock_node(ei);
      if (read != nullptr) bdb_entry_return(read);
      return rc;
    }
    if (load) {
      unlock_node(ei);
      Entry *e = read;
      read = nullptr;
      if (e == nullptr) rc = bdb_id2entry(be, txn, id, &e);
      if (rc == 0) {
        e->e_private = ei;
        lock_node(ei);
        if (bi->bi_hdb) {
          // The DN comes from the node's chain, once it is linked.
          while ((ei->ei_state & EI_NOT_LINKED) != 0) {
            unlock_node(ei);
            ldap_pvt_thread_yield();
            lock_node(ei);
          }
          hdb_fix_dn(bi, e, 0);
        }
        Entry *spare = nullptr;
        if (ei->ei_entry != nullptr) {
          // An add that committed meanwhile attached its entry (it takes no entry lock): that
          // one stays, counted by the adder, and the copy read here is dropped.
          spare = e;
          newly_cached = false;
        } else {
          ei->ei_entry = e;
          if ((flag & FIND_NO_CACHE) != 0 && ei->ei_pins == 1) {
            ei->ei_state |= EI_NOT_CACHED;
            newly_cached = false;
          }
        }
        unlock_node(ei);
        if (spare != nullptr) {
          spare->e_private = nullptr;
          bdb_entry_return(spare);
        }
        bdb_cache_lru_link(bi, ei);
        bdb_cache_entry_db_relock(bi, txn, ei, 0, 0, lock);
      } else {
        bdb_cache_entry_db_unlock(bi, lock);
      }
      lock_node(ei);
      break;
    }
    if (ei->ei_entry == nullptr) {
      // Another finder is loading it: wait for its write lock to end, then look again.
      unlock_node(ei);
      bdb_cache_entry_db_unlock(bi, lock);
      lock_node(ei);
      continue;
    }
    break;
  }
  if (rc == 0 && !load && bi->bi_hdb) {
    unlock_node(ei);
    rc = refresh_dn(bi, txn, ei, lock);
    lock_node(ei);
  }
  --ei->ei_pins;
  if (load) ei->ei_state &= ~EI_BUSY;
  unlock_node(ei);
  if (read != nullptr) bdb_entry_return(read);
  if (rc != 0) return rc;
  *eip = ei;
  if (purge_due(ec, newly_cached)) bdb_cache_lru_purge(bi);
  return 0;
}

int bdb_cache_return_entry_rw(bdb_info *bi, Entry *e, int, DB_LOCK *lock) {
  auto *ei = static_cast<EntryInfo *>(e->e_private);
  bool drop = false;
  if (ei != nullptr) {
    lock_node(ei);
    if ((ei->ei_state & EI_NOT_CACHED) != 0) {
      ei->ei_state &= ~EI_NOT_CACHED;
      ei->ei_entry = nullptr;
      drop = true;
    }
    unlock_node(ei);
  }
  bdb_cache_entry_db_unlock(bi, lock);
  if (drop) {
    e->e_private = nullptr;
    bdb_entry_return(e);
  }
  return 0;
}

int bdb_cache_children(Operation *op, DB_TXN *txn, Entry *e) {
  auto *ei = static_cast<EntryInfo *>(e->e_private);
  if (ei != nullptr) {
    lock_node(ei);
    const bool kids = ei->ei_kids != nullptr;
    const bool none = (ei->ei_state & EI_NO_KIDS) != 0;
    unlock_node(ei);
    if (kids) return 0;
    if (none) return DB_NOTFOUND;
  }
  const int rc = bdb_dn2id_children(op, txn, e);
  if (rc == DB_NOTFOUND && ei != nullptr) {
    lock_node(ei);
    ei->ei_state |= EI_NO_KIDS | EI_NO_GRANDKIDS;
    unlock_node(ei);
  }
  return rc;
}

// ---- Changes -------------------------------------------------------------------------------

int bdb_cache_add(bdb_info *bi, EntryInfo *parent, Entry *e, berval *nrdn, DB_TXN *,
                  DB_LOCK *) {
  EntryCache &ec = bi->bi_cache;
  if (EntryInfo *grand = parent->ei_parent; grand != nullptr) {
    lock_node(grand);
    grand->ei_state &= ~EI_NO_GRANDKIDS;
    unlock_node(grand);
  }
  EntryInfo tmpl{};
  tmpl.ei_parent = parent;
  tmpl.ei_id = e->e_id;
  tmpl.ei_nrdn = *nrdn;
  if (bi->bi_hdb) tmpl.ei_rdn = node_rdn(e, nrdn);
  EntryInfo *ei = nullptr;
  bdb_entryinfo_add_internal(bi, &tmpl, &ei);
  ldap_pvt_thread_rdwr_wunlock(&ec.ec_tree_lock);
  // A parent whose records were counted has one more now.
  if (parent->ei_disk_kids != 0) ++parent->ei_disk_kids;
  // The change is added once committed, so a reader may have found the entry by its ID and
  // loaded it into a node of its own first, or be loading it now (EI_BUSY: its load installs
  // the entry it read): that entry stays (its finders hold it), and the adder's entry is then
  // not cached and not pinned; its null e_private tells the adder to free it.
  lock_node(ei);
  const bool attached = ei->ei_entry == nullptr && (ei->ei_state & EI_BUSY) == 0;
  if (attached) {
    ei->ei_entry = e;
    e->e_private = ei;
    if (ei->ei_kids == nullptr) ei->ei_state |= EI_NO_KIDS | EI_NO_GRANDKIDS;
    ++ei->ei_pins;  // the adder drops it with bdb_cache_deref
  }
  unlock_node(ei);
  parent->ei_state &= ~EI_NO_KIDS;
  unlock_node(parent);

  // An unpinned node may be purged from here on; the reader's load puts it on the ring.
  if (!attached) return 0;
  const bool purge = purge_due(ec, true);
  bdb_cache_lru_link(bi, ei);
  if (purge) bdb_cache_lru_purge(bi);
  return 0;
}

void bdb_cache_deref(EntryInfo *ei) {
  lock_node(ei);
  --ei->ei_pins;
  unlock_node(ei);
}

// The attribute list of an entry, freed unless it is the array the decoder placed behind the
// record.
void replace_attrs(Entry *e, Attribute *attrs) {
  if (e->e_attrs != reinterpret_cast<Attribute *>(e + 1)) attrs_free(e->e_attrs);
  e->e_attrs = attrs;
}

int bdb_cache_modify(bdb_info *bi, Entry *e, Attribute *attrs, DB_TXN *txn, DB_LOCK *lock) {
  auto *ei = static_cast<EntryInfo *>(e->e_private);
  const int rc = bdb_cache_entry_db_relock(bi, txn, ei, 1, 0, lock);
  if (rc != 0) return rc;
  replace_attrs(e, attrs);
  return 0;
}

int bdb_cache_modrdn(bdb_info *bi, Entry *e, berval *nrdn, Entry *carrier, EntryInfo *new_parent,
                     DB_TXN *txn, DB_LOCK *lock) {
  auto *ei = static_cast<EntryInfo *>(e->e_private);
  const int rc = bdb_cache_entry_db_relock(bi, txn, ei, 1, 0, lock);
  if (rc != 0) return rc;
  replace_attrs(e, carrier->e_attrs);
  carrier->e_attrs = nullptr;
  const char *start = e->e_buffer.bv_val;
  const char *ndn = e->e_nname.bv_val;
  if (start == nullptr || ndn < start || ndn > start + e->e_buffer.bv_len) {
    if (e->e_nname.bv_val != e->e_name.bv_val) ch_free(e->e_nname.bv_val);
    ch_free(e->e_name.bv_val);
  }
  e->e_name = carrier->e_name;
  e->e_nname = carrier->e_nname;
  carrier->e_name = carrier->e_nname = {0, nullptr};

  EntryInfo *parent = ei->ei_parent;
  lock_node(parent);
  if (avl_delete(reinterpret_cast<AvlNode **>(&parent->ei_kids), ei, bdb_rdn_cmp) != nullptr &&
      new_parent != nullptr)
    --parent->ei_cached_kids;
  {
    // hdb builds its descendants' DNs from these (under the same mutex).
    std::optional<MutexLock> renames;
    if (bi->bi_hdb) renames.emplace(&bi->bi_rename_mutex);
    ch_free(ei->ei_nrdn.bv_val);
    ber_dupbv(&ei->ei_nrdn, nrdn);
    if (bi->bi_hdb) {
      ch_free(ei->ei_rdn.bv_val);
      ei->ei_rdn = node_rdn(e, nrdn);
    }
    if (new_parent != nullptr)
      std::atomic_ref<EntryInfo *>(ei->ei_parent).store(new_parent, std::memory_order_release);
  }
  if (new_parent != nullptr) {
    if (bi->bi_hdb && parent->ei_disk_kids != 0 && --parent->ei_disk_kids < 2)
      parent->ei_state |= EI_NO_KIDS | EI_NO_GRANDKIDS;
    unlock_node(parent);
    parent = new_parent;
    // The new parent's parent first: a node's mutex is never taken under its child's.
    if (EntryInfo *grand = parent->ei_parent; grand != nullptr) {
      lock_node(grand);
      grand->ei_state &= ~EI_NO_GRANDKIDS;
      unlock_node(grand);
    }
    lock_node(parent);
    parent->ei_state &= ~EI_NO_KIDS;
    if (bi->bi_hdb) {
      lock_node(ei);
      const bool moved_has_kids = (ei->ei_state & EI_NO_KIDS) == 0;
      unlock_node(ei);
      if (moved_has_kids) parent->ei_state &= ~EI_NO_GRANDKIDS;
      if (parent->ei_disk_kids != 0) ++parent->ei_disk_kids;
    }
  }
  if (bi->bi_hdb) {
    // The DNs below the moved node are stale from now on: their nodes' counters are lower.
    ldap_pvt_thread_mutex_lock(&bi->bi_rename_mutex);
    std::atomic_ref<int>(ei->ei_rename_seq).store(++bi->bi_rename_seq, std::memory_order_release);
    ldap_pvt_thread_mutex_unlock(&bi->bi_rename_mutex);
  }
  const bool renamed_in_place = new_parent == nullptr;
  if (avl_insert(reinterpret_cast<AvlNode **>(&parent->ei_kids), ei, bdb_rdn_cmp,
                 avl_dup_error) == 0 &&
      !renamed_in_place)
    ++parent->ei_cached_kids;
  unlock_node(parent);
  return 0;
}

int bdb_cache_delete_internal(EntryCache &ec, EntryInfo *ei, int decr_disk_kids) {
  EntryInfo *parent = ei->ei_parent;
  if (parent == nullptr) return -1;
  if (avl_delete(reinterpret_cast<AvlNode **>(&parent->ei_kids), ei, bdb_rdn_cmp) == nullptr)
    return -1;
  --parent->ei_cached_kids;
  if (decr_disk_kids && parent->ei_disk_kids != 0) --parent->ei_disk_kids;
  const bool parent_has_kids = parent->ei_kids != nullptr;
  ldap_pvt_thread_rdwr_wlock(&ec.ec_tree_lock);
  if (avl_delete(reinterpret_cast<AvlNode **>(&ec.ec_id_tree), ei, bdb_id_cmp) == nullptr) {
    ldap_pvt_thread_rdwr_wunlock(&ec.ec_tree_lock);
    return -1;
  }
  --ec.ec_infos_used;
  if (parent_has_kids) --ec.ec_leaves;
  ldap_pvt_thread_rdwr_wunlock(&ec.ec_tree_lock);
  unlock_node(parent);
  bdb_cache_lru_unlink(ec, ei);
  if (ei->ei_entry != nullptr) {
    ldap_pvt_thread_mutex_lock(&ec.ec_count_mutex);
    --ec.ec_cur_entries;
    ldap_pvt_thread_mutex_unlock(&ec.ec_count_mutex);
  }
  return 0;
}

int bdb_cache_delete(bdb_info *bi, Entry *e, DB_TXN *txn, DB_LOCK *lock) {
  EntryCache &ec = bi->bi_cache;
  auto *ei = static_cast<EntryInfo *>(e->e_private);
  constexpr std::uint16_t kBusy = EI_NOT_LINKED | EI_BUSY | EI_ONELEVEL;
  lock_node(ei);
  ei->ei_state |= EI_DELETED;
  // A finder between its locks (a pin) or a load in progress keeps the node busy.
  int tries = 0;
  while (((ei->ei_state & kBusy) != 0 || ei->ei_pins > 0) && tries < 1000) {
    unlock_node(ei);
    ldap_pvt_thread_yield();
    lock_node(ei);
    ++tries;
  }
  if ((ei->ei_state & kBusy) != 0 || ei->ei_pins > 0) {
    ei->ei_state &= ~EI_DELETED;
    unlock_node(ei);
    return DB_LOCK_DEADLOCK;
  }
  unlock_node(ei);
  int rc = bdb_cache_entry_db_relock(bi, txn, ei, 1, 0, lock);
  if (rc != 0) {
    lock_node(ei);
    ei->ei_state &= ~EI_DELETED;
    unlock_node(ei);
    return rc;
  }
  vds_log(VDS_LOG_TRACE, "====> bdb_cache_delete( %ld )\n", static_cast<long>(e->e_id));
  ldap_pvt_thread_mutex_lock(&ec.ec_lru_mutex);
  lock_node(ei->ei_parent);
  lock_node(ei);
  rc = bdb_cache_delete_internal(ec, ei, 1);
  unlock_node(ei);
  ldap_pvt_thread_mutex_unlock(&ec.ec_lru_mutex);
  return rc;
}

void bdb_cache_delete_cleanup(EntryCache &, EntryInfo *ei) {
  if (ei->ei_parent == nullptr) {
    unlock_node(ei);
    return;
  }
  if (Entry *e = ei->ei_entry; e != nullptr) {
    ei->ei_entry = nullptr;
    e->e_private = nullptr;
    bdb_entry_return(e);
  }
  unlock_node(ei);
  bdb_cache_entryinfo_free(ei);
}
