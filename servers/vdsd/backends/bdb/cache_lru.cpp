// The entry cache's LRU ring and its purge (a second chance for referenced nodes; entries
// freed past cachesize, leaf nodes dropped past dncachesize), emptying the cache at close, and
// the per-thread read-committed reader transaction (or an operation's own where the thread has
// no room for it).
#include "backends/bdb/bdb_cache.h"
#include "base/run_mode.h"
#include "base/thread_settings.h"
#include "base/log.h"
#include "vds/util.h"

namespace {

constexpr std::uint16_t kPurgeSkip = EI_DELETED | EI_NOT_LINKED | EI_BUSY | EI_ONELEVEL;

void entryinfo_release(void *data) {
  auto *ei = static_cast<EntryInfo *>(data);
  avl_free(static_cast<AvlNode *>(ei->ei_kids), nullptr);
  ei->ei_kids = nullptr;
  if (Entry *e = ei->ei_entry; e != nullptr) {
    ei->ei_entry = nullptr;
    e->e_private = nullptr;
    bdb_entry_return(e);
  }
  bdb_cache_entryinfo_free(ei);
}

}  // namespace

void bdb_cache_lru_link(bdb_info *bi, EntryInfo *ei) {
  EntryCache &ec = bi->bi_cache;
  ldap_pvt_thread_mutex_lock(&ec.ec_lru_mutex);
  if (ei->ei_lru_prev == nullptr) {
    if (ec.ec_lru_tail == nullptr) {
      ei->ei_lru_next = ei->ei_lru_prev = ei;
      ec.ec_lru_head = ec.ec_lru_tail = ei;
    } else {
      EntryInfo *tail = ec.ec_lru_tail, *head = ec.ec_lru_head;
      ei->ei_lru_prev = tail;
      ei->ei_lru_next = head;
      tail->ei_lru_next = ei;
      head->ei_lru_prev = ei;
      ec.ec_lru_tail = ei;
    }
  }
  ldap_pvt_thread_mutex_unlock(&ec.ec_lru_mutex);
}

void bdb_cache_lru_unlink(EntryCache &ec, EntryInfo *ei) {
  if (ei->ei_lru_prev == nullptr) return;
  if (ei->ei_lru_next == ei) {
    ec.ec_lru_head = ec.ec_lru_tail = nullptr;
  } else {
    // The head (where the purge starts, the oldest) passes to the next older node along
    // ei_lru_next; the tail (the newest) to the next newer one. (Moving the head to its
    // predecessor would make it the tail, after which linking a node breaks the ring.)
    if (ec.ec_lru_head == ei) ec.ec_lru_head = ei->ei_lru_next;
    if (ec.ec_lru_tail == ei) ec.ec_lru_tail = ei->ei_lru_prev;
    ei->ei_lru_prev->ei_lru_next = ei->ei_lru_next;
    ei->ei_lru_next->ei_lru_prev = ei->ei_lru_prev;
  }
  ei->ei_lru_next = ei->ei_lru_prev = nullptr;
}

void bdb_cache_lru_purge(bdb_info *bi) {
  EntryCache &ec = bi->bi_cache;
  ldap_pvt_thread_mutex_lock(&ec.ec_lru_mutex);
  // The counters as their own locks keep them (taken in the lock order after the ring's).
  ldap_pvt_thread_rdwr_rlock(&ec.ec_tree_lock);
  const unsigned long leaves = ec.ec_leaves;
  const unsigned long infos = ec.ec_infos_used;
  ldap_pvt_thread_rdwr_runlock(&ec.ec_tree_lock);
  ldap_pvt_thread_mutex_lock(&ec.ec_count_mutex);
  const unsigned long cur = ec.ec_cur_entries;
  ldap_pvt_thread_mutex_unlock(&ec.ec_count_mutex);
  unsigned long efree = cur > ec.ec_max_entries ? cur - ec.ec_max_entries + ec.ec_min_free : 0;
  unsigned long ifree = 0;
  if ((vdsMode & BDB_MODE_READ_ONLY_TOOL) != 0) {
    ifree = leaves;
  } else if (ec.ec_max_infos != 0 && leaves > ec.ec_max_infos) {
    ifree = 10 * ec.ec_min_free;
    if (ifree >= leaves) ifree /= 2;
  }
  auto done = [&] {
    ldap_pvt_thread_mutex_unlock(&ec.ec_lru_mutex);
    ldap_pvt_thread_mutex_lock(&ec.ec_count_mutex);
    ec.ec_purging = 0;
    ldap_pvt_thread_mutex_unlock(&ec.ec_count_mutex);
  };
  if ((efree == 0 && ifree == 0) || ec.ec_lru_head == nullptr) {
    done();
    return;
  }

  unsigned long eicount = 0, ecount = 0, icount = 0;
  // At most one turn of the ring, even when its first node leaves it.
  unsigned long steps = infos + 1;
  EntryInfo *start = ec.ec_lru_head;
  EntryInfo *ei = start;
  EntryInfo *next = nullptr;
  for (;;) {
    next = ei->ei_lru_next;
    bool freed = false;
    if (ldap_pvt_thread_mutex_trylock(&ei->ei_mutex) == 0) {
      if ((ei->ei_state & EI_REFERENCED) != 0) {
        ei->ei_state &= ~EI_REFERENCED;  // a second chance
        ldap_pvt_thread_mutex_unlock(&ei->ei_mutex);
      } else if ((ei->ei_state & kPurgeSkip) != 0 || ei->ei_pins > 0) {
        ldap_pvt_thread_mutex_unlock(&ei->ei_mutex);
      } else if (ldap_pvt_thread_mutex_trylock(&ei->ei_parent->ei_mutex) != 0) {
        ldap_pvt_thread_mutex_unlock(&ei->ei_mutex);
      } else {
        DB_LOCK lock;
        lock.mode = DB_LOCK_NG;
        DB_LOCK *lockp = ec.ec_purge_txn != nullptr ? &lock : nullptr;
        if (bdb_cache_entry_db_lock(bi, ec.ec_purge_txn, ei, 1, 1, lockp) != 0) {
          ldap_pvt_thread_mutex_unlock(&ei->ei_parent->ei_mutex);
          ldap_pvt_thread_mutex_unlock(&ei->ei_mutex);
        } else {
          bool keep_going = true;
          if (ei->ei_entry != nullptr) {
            ++ecount;
            if (efree == 0 && ecount > ec.ec_max_entries) efree = ec.ec_min_free;
            if (eicount < efree) {
              Entry *e = ei->ei_entry;
              ei->ei_entry = nullptr;
              e->e_private = nullptr;
              bdb_entry_return(e);
              ++eicount;
            } else {
              keep_going = false;
            }
          }
          bdb_cache_entry_db_unlock(bi, lockp);
          if (keep_going) {
            if (ei->ei_kids != nullptr) {
              if (next == ei) next = nullptr;
              bdb_cache_lru_unlink(ec, ei);
            } else if (icount < ifree) {
              if (next == ei) next = nullptr;
              // Unlinking releases the parent; the cleanup releases and frees the node.
              if (bdb_cache_delete_internal(ec, ei, 0) == 0) {
                bdb_cache_delete_cleanup(ec, ei);
                freed = true;
                ++icount;
              }
            }
          }
          if (!freed) {
            ldap_pvt_thread_mutex_unlock(&ei->ei_parent->ei_mutex);
            ldap_pvt_thread_mutex_unlock(&ei->ei_mutex);
          }
        }
      }
    }
    if (eicount >= efree && icount >= ifree) break;
    if (next == nullptr || ec.ec_lru_head == nullptr || next == start || --steps == 0) break;
    ei = next;
  }
  ldap_pvt_thread_mutex_lock(&ec.ec_count_mutex);
  if (ecount > ec.ec_cur_entries) ec.ec_cur_entries = ecount;
  ec.ec_cur_entries -= eicount;
  ldap_pvt_thread_mutex_unlock(&ec.ec_count_mutex);
  // The ring turns: the next purge starts behind this one, and the tail stays the head's
  // predecessor, where new nodes are linked.
  if (ec.ec_lru_head != nullptr && next != nullptr) {
    ec.ec_lru_head = next;
    ec.ec_lru_tail = next->ei_lru_prev;
  }
  done();
}

void bdb_cache_release_all(EntryCache &ec) {
  // No operation runs now; the locks are still taken in the cache's one order.
  ldap_pvt_thread_mutex_lock(&ec.ec_lru_mutex);
  ldap_pvt_thread_rdwr_wlock(&ec.ec_tree_lock);
  vds_log(VDS_LOG_TRACE, "====> bdb_cache_release_all\n");
  avl_free(static_cast<AvlNode *>(ec.ec_root.ei_kids), nullptr);
  ec.ec_root.ei_kids = nullptr;
  // The root stays: its counts of cached and stored children start again (hdb).
  ec.ec_root.ei_cached_kids = 0;
  ec.ec_root.ei_disk_kids = 0;
  avl_free(static_cast<AvlNode *>(ec.ec_id_tree), entryinfo_release);
  ec.ec_id_tree = nullptr;
  ec.ec_cur_entries = ec.ec_infos_used = ec.ec_leaves = 0;
  ec.ec_lru_head = ec.ec_lru_tail = nullptr;
  ldap_pvt_thread_rdwr_wunlock(&ec.ec_tree_lock);
  ldap_pvt_thread_mutex_unlock(&ec.ec_lru_mutex);
}

void bdb_reader_free(void *, void *data) {
  auto *txn = static_cast<DB_TXN *>(data);
  if (txn != nullptr) txn->abort(txn);
}

namespace {

// A read transaction of one operation's own in an environment, for a thread whose context has
// no room left for the environment's reader: on o_extra under the environment's address, one
// for all the operation's reads there (one locker, as the thread's reader would be), ended
// when its last user gives it back.
struct OpReader {
  OperationExtra or_oe;
  DB_TXN *or_txn;
  int or_refs;
};

ThreadContext *reader_context(Operation *op) {
  return op != nullptr && op->o_hdr != nullptr ? op->o_hdr->oh_thread_ctx
                                               : ldap_pvt_thread_pool_context();
}

OpReader *op_reader_find(Operation *op, DB_ENV *env) {
  for (OperationExtra *oe = op->o_extra; oe != nullptr; oe = oe->oe_next)
    if (oe->oe_key == env) return reinterpret_cast<OpReader *>(oe);
  return nullptr;
}

// A read-committed transaction, begun in up to 4 attempts: 0 or the last attempt's code.
int reader_begin(DB_ENV *env, DB_TXN **txn) {
  int rc = 0;
  for (int attempt = 0; attempt < 4; ++attempt) {
    rc = env->txn_begin(env, nullptr, txn, DB_READ_COMMITTED);
    if (rc == 0) return 0;
    ldap_pvt_thread_yield();
  }
  *txn = nullptr;
  return rc;
}

}  // namespace

int bdb_reader_get(Operation *op, DB_ENV *env, DB_TXN **txn, bool *own) {
  if (env == nullptr || txn == nullptr) return -1;
  if (own != nullptr) *own = false;
  ThreadContext *ctx = reader_context(op);
  if (ctx == nullptr) {
    *txn = nullptr;
    return 0;
  }
  void *data = nullptr;
  if (ldap_pvt_thread_pool_getkey(ctx, env, &data, nullptr) == 0) {
    *txn = static_cast<DB_TXN *>(data);
    return 0;
  }
  const bool may_own = own != nullptr && op != nullptr;
  if (may_own) {
    if (OpReader *r = op_reader_find(op, env); r != nullptr) {
      ++r->or_refs;
      *txn = r->or_txn;
      *own = true;
      return 0;
    }
  }
  DB_TXN *t = nullptr;
  int rc = reader_begin(env, &t);
  if (rc != 0) return rc;
  rc = ldap_pvt_thread_pool_setkey(ctx, env, t, bdb_reader_free, nullptr, nullptr);
  if (rc == 0) {
    *txn = t;
    return 0;
  }
  if (!may_own) {
    t->abort(t);
    vds_log(VDS_LOG_ANY, "bdb_reader_get: err %s(%d)\n", db_strerror(rc), rc);
    return rc;
  }
  // The thread's context has no room left for this environment's reader (each database the
  // thread reads keeps one there): the transaction serves this operation alone and ends when
  // its last user gives it back.
  vds_log(VDS_LOG_TRACE, "bdb_reader_get: err %s(%d)\n", db_strerror(rc), rc);
  auto *r = static_cast<OpReader *>(bdb_op_alloc(op, sizeof(OpReader)));
  r->or_oe.oe_key = env;
  r->or_oe.oe_next = op->o_extra;
  op->o_extra = &r->or_oe;
  r->or_txn = t;
  r->or_refs = 1;
  *txn = t;
  *own = true;
  return 0;
}

void bdb_reader_put(Operation *op, DB_ENV *env) {
  OpReader *r = op_reader_find(op, env);
  if (r == nullptr || --r->or_refs > 0) return;
  for (OperationExtra **oe = &op->o_extra; *oe != nullptr; oe = &(*oe)->oe_next)
    if (*oe == &r->or_oe) {
      *oe = r->or_oe.oe_next;
      break;
    }
  bdb_reader_free(env, r->or_txn);
  bdb_op_release(op, r);
}

int bdb_reader_renew(Operation *op, DB_ENV *env, DB_TXN **txn, bool *own) {
  if (own != nullptr && *own) {
    // Another read of the operation may still hold entry locks in the transaction.
    if (OpReader *r = op_reader_find(op, env); r != nullptr && r->or_refs > 1) {
      vds_log(VDS_LOG_ANY, "bdb_reader_renew: reader not renewed: %d users\n", r->or_refs);
      return -1;
    }
    bdb_reader_put(op, env);
    *txn = nullptr;
    return bdb_reader_get(op, env, txn, own);
  }
  ThreadContext *ctx = reader_context(op);
  void *data = nullptr;
  if (ctx != nullptr && ldap_pvt_thread_pool_getkey(ctx, env, &data, nullptr) == 0) {
    ldap_pvt_thread_pool_setkey(ctx, env, nullptr, nullptr, nullptr, nullptr);
    bdb_reader_free(env, data);
  }
  return bdb_reader_get(op, env, txn, own);
}

void bdb_reader_flush(DB_ENV *env) {
  ThreadContext *ctx = ldap_pvt_thread_pool_context();
  void *data = nullptr;
  if (ctx == nullptr || ldap_pvt_thread_pool_getkey(ctx, env, &data, nullptr) != 0) return;
  ldap_pvt_thread_pool_setkey(ctx, env, nullptr, nullptr, nullptr, nullptr);
  bdb_reader_free(env, data);
}
