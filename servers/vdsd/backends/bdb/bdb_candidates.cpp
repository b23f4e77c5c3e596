// The Berkeley DB backends' filter candidates: the shared walk over the filter on the
// attribute indices and the DN index of a bdb or hdb database, and the candidates of a
// search's scope (the DN index's scope list intersected with the filter's candidates).
#include "backends/bdb/bdb_candidates.h"

#include <memory>

#include "backends/bdb/bdb_store.h"
#include "backends/kvt/candidate_filter.h"
#include "backends/kvt/candidate_reads.h"
#include "base/log.h"
#include "memory/memory.h"
#include "model/dn.h"

BdbCandidateReadFault bdb_candidate_read_fault;

namespace {

class BdbCandidateReads final : public CandidateReads {
 public:
  BdbCandidateReads(Operation *op, DB_TXN *txn)
      : op_(op), bi_(static_cast<bdb_info *>(op->o_bd->be_private)), txn_(txn) {
    ldap_pvt_thread_mutex_lock(&bi_->bi_last_id_mutex);
    last_id_ = bi_->bi_last_id;
    ldap_pvt_thread_mutex_unlock(&bi_->bi_last_id_mutex);
  }
  ~BdbCandidateReads() override { range_end(); }
  BdbCandidateReads(const BdbCandidateReads &) = delete;
  BdbCandidateReads &operator=(const BdbCandidateReads &) = delete;

  const char *name() const override { return "bdb"; }
  ID last_id() const override { return last_id_; }
  bool not_found(int rc) const override { return rc == DB_NOTFOUND; }
  bool ends_walk(int rc) const override { return rc == DB_LOCK_DEADLOCK; }

  int index_param(AttributeDescription *desc, int ftype, std::uint64_t *mask,
                  berval *prefix) override {
    return bdb_index_param(op_->o_bd, desc, ftype, &db_, mask, prefix);
  }
  int key_read(berval *key, ID *ids) override {
    if (const int fault = injected_fault(); fault != 0) return fault;
    return bdb_key_read(op_->o_bd, db_, txn_, key, ids, nullptr, 0);
  }
  int range_read(berval *key, ID *ids, int kind) override {
    if (const int fault = injected_fault(); fault != 0) {
      range_end();
      return fault;
    }
    const int rc = bdb_key_read(op_->o_bd, db_, txn_, key, ids, &cursor_, kind);
    // A read that ends the walk has closed the saved cursor.
    if (rc != 0) cursor_ = nullptr;
    return rc;
  }
  void range_end() override {
    if (cursor_ != nullptr) cursor_->close(cursor_);
    cursor_ = nullptr;
  }

  int dn_id(berval *ndn, ID *id) override {
    EntryInfo *ei = nullptr;
    const int rc = bdb_cache_find_ndn(op_, txn_, ndn, &ei);
    if (ei != nullptr) {
      if (rc == 0) *id = ei->ei_id;
      ldap_pvt_thread_mutex_unlock(&ei->ei_mutex);
    }
    return rc;
  }

  // The parent's node, or its closest existing ancestor, and every node above it up to the
  // root. The chain is read while the first node's mutex is held, so that the node is not
  // purged meanwhile (its ancestors stay while it is their descendant).
  int dn_superiors(berval *ndn, ID *ids) override {
    berval parent{};
    dnParent(ndn, &parent);
    EntryInfo *ei = nullptr;
    const int rc = bdb_cache_find_ndn(op_, txn_, &parent, &ei);
    if (ei == nullptr) return rc == 0 ? DB_NOTFOUND : rc;
    // A look-up ended by a lock conflict stopped above the superiors it did not read.
    if (rc != 0 && rc != DB_NOTFOUND) {
      ldap_pvt_thread_mutex_unlock(&ei->ei_mutex);
      return rc;
    }
    for (EntryInfo *up = ei; up != nullptr && up->ei_id != 0;
         up = std::atomic_ref<EntryInfo *>(up->ei_parent).load(std::memory_order_acquire))
      kvt_idl_insert(ids, up->ei_id);
    ldap_pvt_thread_mutex_unlock(&ei->ei_mutex);
    return 0;
  }

  bool reads_dn_scopes() const override { return true; }
  int dn_scope(berval *ndn, int scope, ID *ids, ID *stack) override {
    EntryInfo *ei = nullptr;
    int rc = bdb_cache_find_ndn(op_, txn_, ndn, &ei);
    if (ei == nullptr) return rc == 0 ? DB_NOTFOUND : rc;
    // The node is pinned while its scope is read, so that no purge frees it.
    if (rc == 0) ++ei->ei_pins;
    ldap_pvt_thread_mutex_unlock(&ei->ei_mutex);
    if (rc != 0) return rc;
    const int saved = op_->ors_search_scope;
    op_->ors_search_scope = scope;
    rc = bdb_dn2idl(op_, txn_, ndn, ei, ids, stack);
    op_->ors_search_scope = saved;
    bdb_cache_deref(ei);
    return rc;
  }

 private:
  // The code the test hook puts in place of this read, or 0.
  int injected_fault() {
    ++reads_;
    BdbCandidateReadFault &f = bdb_candidate_read_fault;
    if (f.runs.load() <= 0 || reads_ != f.at.load()) return 0;
    if (f.runs.fetch_sub(1) <= 0) return 0;
    return f.code.load();
  }

  Operation *op_;
  bdb_info *bi_;
  DB_TXN *txn_;
  ID last_id_ = 0;
  DB *db_ = nullptr;
  DBC *cursor_ = nullptr;
  int reads_ = 0;
};

struct ChFree {
  void operator()(ID *p) const { ch_free(p); }
};

// One selection: the scope's IDs (with the base itself when with_base is set), then the
// filter's candidates intersected with them.
int select_once(Operation *op, BdbStore &store, Entry *base, bool with_base, Filter *f, ID *ids,
                ID *stack) {
  ids[0] = ids[1] = ids[2] = 0;
  int rc = store.scope_ids(op, base, ids, stack);
  if (store.not_found(rc) && with_base) {
    ids[0] = 0;
    rc = 0;
  }
  if (rc != 0) return rc;
  if (with_base) kvt_idl_insert(ids, base->e_id);
  BdbCandidateReads reads(op, store.read_txn());
  return filter_candidates(op, reads, f, ids, stack, stack + IDL_MEM_SIZE);
}

}  // namespace

int bdb_filter_candidates(Operation *op, DB_TXN *txn, Filter *f, ID *ids, ID *tmp, ID *stack) {
  BdbCandidateReads reads(op, txn);
  return filter_candidates(op, reads, f, ids, tmp, stack);
}

int bdb_search_candidates(Operation *op, BdbStore &store, Entry *base, ID *ids) {
  int depth = 1;
  CandidateFilter nodes;
  Filter *f = candidate_filter(op, base, &nodes, true, &depth);
  // The thread's search stack, or a buffer of this selection's own when the filter nests
  // deeper: the scratch list, one list per and/or level, and one more for the second scratch
  // list of a DN scope read.
  auto *bi = static_cast<bdb_info *>(op->o_bd->be_private);
  const int needed = depth + 2;
  int lists = 0;
  ID *stack = search_stack_of(op, bi->bi_search_depth, &bi->bi_search_stack, &lists);
  std::unique_ptr<ID, ChFree> own;
  if (needed > lists) {
    own.reset(static_cast<ID *>(
        ch_malloc(sizeof(ID) * static_cast<std::size_t>(needed) * IDL_MEM_SIZE)));
    stack = own.get();
  }
  // A children search reads the subtree; the search leaves the base out. A subtree search holds
  // the base itself (the root entry is no stored entry).
  const int scope = op->ors_search_scope;
  const bool with_base = scope == LDAP_SCOPE_SUBTREE && base->e_id != 0;
  if (scope == LDAP_SCOPE_SUBORDINATE) op->ors_search_scope = LDAP_SCOPE_SUBTREE;
  bdb_op_info *boi = bdb_op_info_find(op, bi);
  const int rc = repeat_read(op, store, [&] {
    const int once = select_once(op, store, base, with_base, f, ids, stack);
    // Inside an operation with an op info the conflict is the enclosing operation's to settle.
    if (once == DB_LOCK_DEADLOCK && boi != nullptr) {
      boi->oi_error = once;
      return LDAP_BUSY;
    }
    return once;
  });
  op->ors_search_scope = scope;
  candidates_selected("bdb", rc, ids);
  return rc;
}
