// The Berkeley DB store of the shared operation logic. Entries come from the entry cache with a
// read entry lock; a read gives its lock back with the entry, a write attempt keeps its locks
// until its parent transaction ends. The writes of an attempt go to a child transaction that
// commits first; an add enters the entry cache only once the parent has committed, so a failed
// commit leaves the cache as the store is.
#include "backends/bdb/bdb_store.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>

#include "base/log.h"
#include "memory/memory.h"
#include "vds/ldap.h"
#include "vds/util.h"

namespace {

// The environments of this thread's stores that read in the thread's reader transaction, one
// element per store. A renewal ends that transaction, so a store renews it only while it is
// the one store reading in it: a read nested in another on the same thread (an operational
// attribute of an entry being sent) would end the transaction the outer read still uses. Each
// thread has its own list: no lock.
thread_local std::vector<DB_ENV *> thread_reader_stores;

}  // namespace

int BdbStore::fail_next_commit = 0;
std::atomic<int> BdbStore::conflict_at_read{0};

bool BdbStore::forced_conflict() {
  int n = conflict_at_read.load(std::memory_order_relaxed);
  while (n > 0)
    if (conflict_at_read.compare_exchange_weak(n, n - 1, std::memory_order_relaxed)) return n == 1;
  return false;
}

BdbStore::BdbStore(Operation *op)
    : op_(op), bi_(static_cast<bdb_info *>(op->o_bd->be_private)) {}

BdbStore::~BdbStore() {
  // The record on o_extra lives in this store: it never outlives it there.
  unlink_info(op_);
  if (parent_ != nullptr) abort_parent();
  if (op_reader_) bdb_reader_put(op_, bi_->bi_env);
  own_reader_ = false;
  track_thread_reader();
}

void BdbStore::track_thread_reader() {
  const bool uses = own_reader_ && !op_reader_ && reader_ != nullptr;
  if (uses == thread_reader_) return;
  thread_reader_ = uses;
  if (uses) {
    thread_reader_stores.push_back(bi_->bi_env);
    return;
  }
  auto it = std::find(thread_reader_stores.begin(), thread_reader_stores.end(), bi_->bi_env);
  if (it != thread_reader_stores.end()) thread_reader_stores.erase(it);
}

DB_TXN *BdbStore::txn() const {
  if (child_ != nullptr) return child_;
  if (parent_ != nullptr) return parent_;
  return reader_;
}

EntryInfo *BdbStore::node_of(Entry *e) {
  if (e == nullptr || e == &vds_entry_root) return &bi_->bi_cache.ec_root;
  return static_cast<EntryInfo *>(e->e_private);
}

void BdbStore::unlink_info(Operation *op) {
  if (!linked_) return;
  for (OperationExtra **p = &op->o_extra; *p != nullptr; p = &(*p)->oe_next)
    if (*p == &boi_.oi_oe) {
      *p = boi_.oi_oe.oe_next;
      break;
    }
  boi_.oi_oe.oe_next = nullptr;
  boi_.oi_oe.oe_key = nullptr;
  boi_.oi_txn = nullptr;
  linked_ = false;
}

int BdbStore::abort_parent() {
  if (child_ != nullptr) bdb_txn_abort(bi_, child_);
  child_ = nullptr;
  DB_TXN *t = parent_;
  parent_ = nullptr;
  boi_.oi_txn = nullptr;
  return t != nullptr ? bdb_txn_abort(bi_, t) : 0;
}

// ---- Reading ---------------------------------------------------------------------------------

int BdbStore::begin_read(Operation *op) {
  if (op_reader_) {
    bdb_reader_put(op, bi_->bi_env);
    op_reader_ = false;
  }
  // A test made inside a write in progress on the same operation reads in its transaction.
  if (bdb_op_info *boi = bdb_op_info_find(op, bi_); boi != nullptr && boi->oi_txn != nullptr) {
    reader_ = boi->oi_txn;
    own_reader_ = false;
    track_thread_reader();
    return 0;
  }
  own_reader_ = true;
  const int rc = bdb_reader_get(op, bi_->bi_env, &reader_, &op_reader_);
  track_thread_reader();
  return rc;
}

int BdbStore::renew_read(Operation *op) {
  if (!own_reader_) {
    // A write in progress on the operation retries as a whole: looking again in its
    // transaction would meet the same conflict for ever, so the read ends busy and the
    // conflict is left for the write.
    if (bdb_op_info *boi = bdb_op_info_find(op, bi_); boi != nullptr && boi->oi_error == 0)
      boi->oi_error = DB_LOCK_DEADLOCK;
    return LDAP_BUSY;
  }
  if (!held_.empty()) {
    // Ending the reader would end the entry locks the caller still relies on.
    vds_log(VDS_LOG_ANY, "%s: reader not renewed: %zu entries still held\n", name(),
            held_.size());
    return -1;
  }
  if (thread_reader_ && std::count(thread_reader_stores.begin(), thread_reader_stores.end(),
                                   bi_->bi_env) > 1) {
    vds_log(VDS_LOG_ANY, "%s: reader not renewed: a read around this one uses it\n", name());
    return -1;
  }
  const int rc = bdb_reader_renew(op, bi_->bi_env, &reader_, &op_reader_);
  track_thread_reader();
  return rc;
}

int BdbStore::find(Operation *op, berval *ndn, Entry **e, int matched) {
  *e = nullptr;
  if (forced_conflict()) return DB_LOCK_DEADLOCK;
  DB_LOCK lock;
  std::memset(&lock, 0, sizeof lock);
  lock.mode = DB_LOCK_NG;
  EntryInfo *ei = nullptr;
  int rc = bdb_dn2entry(op, txn(), ndn, &ei, matched, &lock);
  if (rc == 0 && (ei == nullptr || ei->ei_entry == nullptr || ei == &bi_->bi_cache.ec_root))
    rc = DB_NOTFOUND;  // the root node holds no entry
  if ((rc == 0 || rc == DB_NOTFOUND) && ei != nullptr && ei->ei_entry != nullptr &&
      ei != &bi_->bi_cache.ec_root) {
    *e = ei->ei_entry;
    held_.push_back({*e, lock});
  } else if (!writer_) {
    bdb_cache_entry_db_unlock(bi_, &lock);
  }
  return rc;
}

void BdbStore::give_back(Operation *, Entry *e) {
  if (e == nullptr || e == &vds_entry_root) return;  // the root entry is no cached entry
  auto it = std::find_if(held_.begin(), held_.end(), [e](const Held &h) { return h.entry == e; });
  DB_LOCK lock;
  std::memset(&lock, 0, sizeof lock);
  lock.mode = DB_LOCK_NG;
  if (it != held_.end()) {
    // A write attempt's locks end with its transaction.
    if (!writer_) lock = it->lock;
    held_.erase(it);
  }
  if (e == deleted_) {
    // The committed delete unlinked the node: free it with its entry.
    deleted_ = nullptr;
    auto *ei = static_cast<EntryInfo *>(e->e_private);
    if (ei != nullptr) {
      ldap_pvt_thread_mutex_lock(&ei->ei_mutex);
      bdb_cache_delete_cleanup(bi_->bi_cache, ei);
    }
    return;
  }
  bdb_cache_return_entry_rw(bi_, e, 0, &lock);
}

int BdbStore::find_id(Operation *op, ID id, int flag, Entry **e) {
  *e = nullptr;
  if (forced_conflict()) return DB_LOCK_DEADLOCK;
  DB_LOCK lock;
  std::memset(&lock, 0, sizeof lock);
  lock.mode = DB_LOCK_NG;
  EntryInfo *ei = nullptr;
  const int rc = bdb_cache_find_id(op, txn(), id, &ei, flag, &lock);
  if (rc != 0 || ei == nullptr || ei->ei_entry == nullptr) {
    bdb_cache_entry_db_unlock(bi_, &lock);
    return rc != 0 ? rc : DB_NOTFOUND;
  }
  *e = ei->ei_entry;
  held_.push_back({*e, lock});
  return 0;
}

int BdbStore::scope_ids(Operation *op, berval *ndn, EntryInfo *ei, ID *ids, ID *stack) {
  if (forced_conflict()) return DB_LOCK_DEADLOCK;
  return bdb_dn2idl(op, txn(), ndn, ei, ids, stack);
}

int BdbStore::children(Operation *op, Entry *e) { return bdb_cache_children(op, txn(), e); }

// ---- Writing ---------------------------------------------------------------------------------

int BdbStore::begin_write(Operation *op) {
  writer_ = true;
  DB_ENV *env = bi_->bi_env;
  const int rc =
      env->txn_begin(env, nullptr, &parent_, static_cast<std::uint32_t>(bi_->bi_open_flags));
  if (rc != 0) {
    parent_ = nullptr;
    return rc;
  }
  vds_log(VDS_LOG_TRACE, "%s: txn1 id: %x\n", name(), parent_->id(parent_));
  boi_.oi_txn = parent_;
  boi_.oi_error = 0;
  boi_.oi_locks = nullptr;
  boi_.oi_saved_nocache = op->o_no_entry_cache;
  boi_.oi_flags = 0x1;
  boi_.oi_oe.oe_key = bi_;
  boi_.oi_oe.oe_next = op->o_extra;
  op->o_extra = &boi_.oi_oe;
  linked_ = true;
  return 0;
}

int BdbStore::begin_writes(Operation *) {
  DB_ENV *env = bi_->bi_env;
  const int rc =
      env->txn_begin(env, parent_, &child_, static_cast<std::uint32_t>(bi_->bi_open_flags));
  if (rc != 0) {
    child_ = nullptr;
    return rc;
  }
  vds_log(VDS_LOG_TRACE, "%s: txn2 id: %x\n", name(), child_->id(child_));
  return 0;
}

int BdbStore::next_id(Operation *op, ID *id) { return bdb_next_id(op->o_bd, id); }

int BdbStore::dn_add(Operation *op, Entry *parent, Entry *e) {
  EntryInfo *pei = node_of(parent);
  return bi_->bi_hdb ? hdb_dn2id_add(op, child_, pei, e) : bdb_dn2id_add(op, child_, pei, e);
}

int BdbStore::dn_delete(Operation *op, Entry *parent, Entry *e) {
  EntryInfo *pei = parent != nullptr ? node_of(parent) : node_of(e)->ei_parent;
  return bi_->bi_hdb ? hdb_dn2id_delete(op, child_, pei, e)
                     : bdb_dn2id_delete(op, child_, pei, e);
}

int BdbStore::index_entry(Operation *op, int opid, Entry *e) {
  return bdb_index_entry(op, child_, opid, e);
}

int BdbStore::index_values(Operation *op, AttributeDescription *desc, BervalArray vals, ID id,
                           int opid) {
  return bdb_index_values(op, child_, desc, vals, id, opid);
}

int BdbStore::entry_add(Operation *op, Entry *e) { return bdb_id2entry_add(op->o_bd, child_, e); }

int BdbStore::entry_delete(Operation *op, Entry *e) {
  return bdb_id2entry_delete(op->o_bd, child_, e);
}

int BdbStore::end_writes(Operation *) {
  DB_TXN *t = child_;
  child_ = nullptr;
  return bdb_txn_commit(bi_, t);
}

DB_LOCK *BdbStore::lock_of(Entry *e) {
  auto it = std::find_if(held_.begin(), held_.end(), [e](const Held &h) { return h.entry == e; });
  return it != held_.end() ? &it->lock : nullptr;
}

int BdbStore::commit_parent() {
  DB_TXN *t = parent_;
  parent_ = nullptr;
  if (fail_next_commit != 0) {
    const int rc = fail_next_commit;
    fail_next_commit = 0;
    bdb_txn_abort(bi_, t);
    return rc;
  }
  return bdb_txn_commit(bi_, t);
}

namespace {

// A pinned node is not purged; bdb_cache_deref drops the pin.
void pin(EntryInfo *ei) {
  ldap_pvt_thread_mutex_lock(&ei->ei_mutex);
  ++ei->ei_pins;
  ldap_pvt_thread_mutex_unlock(&ei->ei_mutex);
}

}  // namespace

EntryInfo *BdbStore::pin_node(Entry *e) {
  EntryInfo *ei = node_of(e);
  pin(ei);
  return ei;
}

BdbStore::CachedBefore BdbStore::remember(Entry *e, const Change &change,
                                          EntryInfo *new_parent) {
  const bool renamed = change.kind == Change::kRename;
  CachedBefore before;
  before.entry = e;
  before.attrs = attrs_dup(e->e_attrs);
  before.installed = change.work->e_attrs;
  before.class_bits = e->e_class_bits.load(std::memory_order_relaxed);
  auto *ei = static_cast<EntryInfo *>(e->e_private);
  pin(ei);
  before.renamed = renamed;
  if (renamed) {
    ber_dupbv(&before.name, &e->e_name);
    ber_dupbv(&before.nname, &e->e_nname);
    ldap_pvt_thread_mutex_lock(&ei->ei_mutex);
    ber_dupbv(&before.nrdn, &ei->ei_nrdn);
    ldap_pvt_thread_mutex_unlock(&ei->ei_mutex);
    if (new_parent != nullptr) {
      before.parent = ei->ei_parent;
      pin(before.parent);
    }
  }
  return before;
}

void BdbStore::forget(CachedBefore &before) {
  attrs_free(before.attrs);
  ch_free(before.name.bv_val);
  ch_free(before.nname.bv_val);
  ch_free(before.nrdn.bv_val);
  if (before.parent != nullptr) bdb_cache_deref(before.parent);
  bdb_cache_deref(static_cast<EntryInfo *>(before.entry->e_private));
  before = CachedBefore{};
}

void BdbStore::restore_cached(CachedBefore &before) {
  Entry *e = before.entry;
  DB_ENV *env = bi_->bi_env;
  DB_TXN *t = nullptr;
  int rc = env->txn_begin(env, nullptr, &t, static_cast<std::uint32_t>(bi_->bi_open_flags));
  if (rc == 0) {
    DB_LOCK lock;
    std::memset(&lock, 0, sizeof lock);
    lock.mode = DB_LOCK_NG;
    rc = bdb_cache_entry_db_lock(bi_, t, static_cast<EntryInfo *>(e->e_private), 1, 0, &lock);
    const bool changed_since = rc == 0 && e->e_attrs != before.installed;
    if (changed_since) {
      vds_log(VDS_LOG_TRACE, "%s: entry %s was changed again after a failed commit\n", name(),
              e->e_name.bv_val);
    } else if (rc == 0 && before.renamed) {
      // The names and attributes travel in a carrier, as they came in the rename.
      Entry *carrier = entry_alloc();
      carrier->e_name = before.name;
      carrier->e_nname = before.nname;
      carrier->e_attrs = before.attrs;
      before.name = before.nname = {0, nullptr};
      before.attrs = nullptr;
      rc = bdb_cache_modrdn(bi_, e, &before.nrdn, carrier, before.parent, t, &lock);
      entry_free(carrier);
    } else if (rc == 0) {
      rc = bdb_cache_modify(bi_, e, before.attrs, t, &lock);
      if (rc == 0) before.attrs = nullptr;
    }
    if (rc == 0 && !changed_since)
      e->e_class_bits.store(before.class_bits, std::memory_order_relaxed);
    bdb_txn_abort(bi_, t);
  }
  if (rc != 0)
    vds_log(VDS_LOG_ANY,
            "%s: entry %s could not take back its change after a failed commit (%d)\n", name(),
            e->e_name.bv_val, rc);
}

int BdbStore::commit_cached(int cache_rc, CachedBefore &before, const Change &change) {
  if (cache_rc != 0)
    before.entry->e_class_bits.store(before.class_bits, std::memory_order_relaxed);
  if (lock_failure(cache_rc)) {
    forget(before);
    abort_parent();
    return cache_rc;
  }
  if (cache_rc == 0 && change.taken != nullptr) *change.taken = true;
  const int rc = commit_parent();
  if (rc != 0 && cache_rc == 0) restore_cached(before);
  forget(before);
  return rc;
}

int BdbStore::end_write(Operation *op, bool noop, const Change &change) {
  unlink_info(op);
  if (noop) {
    const int rc = abort_parent();
    return rc == 0 ? kNoOperation : rc;
  }
  switch (change.kind) {
    case Change::kAdd:
      break;
    case Change::kDelete: {
      // The node is marked and unlinked before the commit, so that no finder gets the entry
      // any more; a failed commit leaves the entry in the store, where the next finder reads
      // it. The parent's node, pinned across the commit, then no longer knows its count of
      // children (the unlink took one off), so the next listing counts them in the index.
      EntryInfo *pei = node_of(change.entry)->ei_parent;
      pin(pei);
      const int rc = bdb_cache_delete(bi_, change.entry, parent_, lock_of(change.entry));
      if (lock_failure(rc)) {
        bdb_cache_deref(pei);
        abort_parent();
        return rc;
      }
      if (rc == 0) deleted_ = change.entry;
      const int commit_rc = commit_parent();
      if (commit_rc != 0 && rc == 0) {
        ldap_pvt_thread_mutex_lock(&pei->ei_mutex);
        pei->ei_disk_kids = 0;
        ldap_pvt_thread_mutex_unlock(&pei->ei_mutex);
      }
      bdb_cache_deref(pei);
      return commit_rc;
    }
    case Change::kModify: {
      // The cached entry takes the new list under a write lock of the attempt, just before the
      // commit; when the commit fails, it takes back its old list.
      Entry *e = change.entry;
      CachedBefore before = remember(e, change, nullptr);
      e->e_class_bits.store(change.work->e_class_bits.load(std::memory_order_relaxed),
                            std::memory_order_relaxed);
      return commit_cached(bdb_cache_modify(bi_, e, change.work->e_attrs, parent_, lock_of(e)),
                           before, change);
    }
    case Change::kRename: {
      // The cached entry takes its new names and attributes and its node moves, under a write
      // lock of the attempt, just before the commit; when the commit fails, the entry takes
      // back its old names and attributes and its node moves back.
      Entry *e = change.entry;
      EntryInfo *new_parent = change.parent != nullptr ? node_of(change.parent) : nullptr;
      CachedBefore before = remember(e, change, new_parent);
      return commit_cached(bdb_cache_modrdn(bi_, e, &op->oq_modrdn.rs_nnewrdn, change.work,
                                            new_parent, parent_, lock_of(e)),
                           before, change);
    }
  }

  // An add: the parent's node stays pinned across the commit, so that no purge takes it before
  // the new entry is linked below it.
  EntryInfo *pei = node_of(change.parent);
  pin(pei);
  const int rc = commit_parent();
  if (rc != 0) {
    bdb_cache_deref(pei);
    return rc;
  }

  // The new entry's normalized RDN: the whole DN below the root, else what precedes the ","
  // before the parent's DN.
  Entry *e = change.entry;
  berval nrdn = e->e_nname;
  if (change.parent != nullptr && !BER_BVISEMPTY(&change.parent->e_nname))
    nrdn.bv_len = e->e_nname.bv_len - change.parent->e_nname.bv_len - 1;
  bdb_cache_add(bi_, pei, e, &nrdn, nullptr, nullptr);
  bdb_cache_deref(pei);
  return 0;
}

int BdbStore::abort_write(Operation *op) {
  unlink_info(op);
  op->o_no_entry_cache = boi_.oi_saved_nocache;
  return abort_parent();
}

void BdbStore::backoff(int retries) { bdb_trans_backoff(retries); }

void BdbStore::after_write(Operation *op, const Change &change) {
  if (change.kind == Change::kAdd && change.entry->e_private != nullptr) {
    // The cache holds the new entry now: drop the adder's pin and the request's pointer.
    bdb_cache_deref(static_cast<EntryInfo *>(change.entry->e_private));
    if (op->ora_entry == change.entry) op->ora_entry = nullptr;
  }
  if (bi_->bi_ckpt_kbytes != 0)
    bi_->bi_env->txn_checkpoint(bi_->bi_env, bi_->bi_ckpt_kbytes, bi_->bi_ckpt_minutes, 0);
}

void bdb_trans_backoff(int retries) {
  unsigned char bytes[8];
  std::uint64_t r = 0;
  if (lutil_entropy(bytes, sizeof bytes) == 0)
    for (unsigned char b : bytes) r = (r << 8) | b;
  const double factor = std::pow(4.0, std::min(retries, 5));
  long delay = static_cast<long>(static_cast<double>(r) * factor /
                                 18446744073709551615.0 * 16384.0);
  if (delay == 0) delay = 1;
  vds_log(VDS_LOG_TRACE, "delay = %d, num_retries = %d\n", static_cast<int>(delay), retries);
  std::this_thread::sleep_for(std::chrono::microseconds(delay));
}
