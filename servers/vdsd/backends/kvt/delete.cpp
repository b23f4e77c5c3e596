// Delete from a database: the parent and the entry found, the glue, access, assertion and
// referral rules applied, leaves only; then the DN index records, the index keys and the stored
// entry removed in the attempt's transaction, with the deletion's CSN kept in the entryCSN
// index. A lock conflict runs the attempt again after the store's backoff, with the same CSN.
#include <cstdio>

#include "access/update_access.h"
#include "backends/kvt/kvt_store.h"
#include "backends/kvt/op_attempt.h"
#include "backends/kvt/kvt_update.h"
#include "base/log.h"
#include "core/backend_checks.h"
#include "core/controls.h"
#include "core/pending_csn.h"
#include "frontend/referral.h"
#include "memory/memory.h"
#include "model/dn.h"
#include "schema/internal_schema.h"
#include "vds/ldap.h"

using kvt_ops::answer;
using kvt_ops::entry_is;

namespace {
constexpr char kInternalError[] = "internal error";
constexpr char kBusy[] = "ldap server busy";
constexpr char kNonLeaf[] = "subordinate objects must be deleted first";
constexpr char kDnIndexFailed[] = "DN index delete failed";
constexpr char kIndexFailed[] = "entry index delete failed";
constexpr char kCsnIndexFailed[] = "entryCSN index update failed";
constexpr char kEntryDeleteFailed[] = "entry delete failed";
constexpr char kCommitFailed[] = "commit failed";
// The database flag of a replication shadow.
constexpr unsigned kShadowDb = 0x8000;

// One delete: the parent and entry the current attempt found, what it learnt of the parent,
// and the attempt's state.
struct DeleteRun : WriteAttempt {
  Entry *p = nullptr;
  Entry *e = nullptr;
  bool parent_is_glue = false;
  bool parent_empty = false;

  void release(Entry **x) {
    if (*x != nullptr) store.give_back(op, *x);
    *x = nullptr;
  }

  int no_such_object();
  int missing_parent(Entry **x);
  int known_entry(Entry **x);
  int find_entry(berval *pdn);
  int remove_entry();
  int attempt(kvt_ops::ReadControls &reads, bool noop);
};

// A referral for an entry that is not there (the sender frees its DN and referrals).
int DeleteRun::no_such_object() {
  vds_log(VDS_LOG_ARGS, "<=- %s_delete: no such object %s\n", name(), op->o_req_dn.bv_val);
  rs->sr_flags |= REPLY_MATCHED_FREE | REPLY_REF_FREE;
  return answer(rs, LDAP_REFERRAL, nullptr);
}

// The answer for a missing parent: from its closest existing ancestor *x, or from the default
// referral when there is none. *x is given back.
int DeleteRun::missing_parent(Entry **x) {
  if (*x == nullptr || BER_BVISEMPTY(&(*x)->e_name)) {
    rs->sr_ref = kvt_ops::default_referrals(op);
  } else {
    rs->sr_matched = ch_strdup((*x)->e_name.bv_val);
    rs->sr_ref = kvt_ops::rewritten_referrals(op, *x);
  }
  release(x);
  return no_such_object();
}

// The answer for a missing or hidden entry named by the known entry *x, which is given back.
int DeleteRun::known_entry(Entry **x) {
  rs->sr_matched = ch_strdup((*x)->e_name.bv_val);
  rs->sr_ref = kvt_ops::rewritten_referrals(op, *x);
  release(x);
  return no_such_object();
}

// Finds the parent (DN pdn; none for a suffix entry) into p and the entry into e; a glue entry
// counts as missing unless the manageDSAit control is sent. LDAP_SUCCESS, or the answer set in
// the reply (or a retry marked).
int DeleteRun::find_entry(berval *pdn) {
  int rc = store.find(op, pdn, &p, 1);
  if (retried(rc)) return rc;
  if (store.not_found(rc) && !BER_BVISEMPTY(pdn)) return missing_parent(&p);
  if (rc == LDAP_BUSY) {
    release(&p);
    return answer(rs, LDAP_BUSY, kBusy);
  }
  if (rc != 0 && !store.not_found(rc)) {
    release(&p);
    return answer(rs, LDAP_OTHER, kInternalError);
  }
  if (store.not_found(rc)) release(&p);  // a suffix entry: no parent in the database

  rc = store.find(op, &op->o_req_ndn, &e, 0);
  if (retried(rc)) return rc;
  if (store.not_found(rc)) return p != nullptr ? known_entry(&p) : missing_parent(&p);
  if (rc == LDAP_BUSY) return answer(rs, LDAP_BUSY, kBusy);
  if (rc != 0) return answer(rs, LDAP_OTHER, kInternalError);

  if (kvt_ops::control_state(op, vds_cids.sc_manageDSAit) == 0 &&
      entry_is(e, vds_schema.si_oc_glue))
    return known_entry(&e);
  return LDAP_SUCCESS;
}

// Removes the entry, a leaf, inside the attempt's transaction: its DN index records, its index
// keys and its stored record; the deletion's CSN enters the entryCSN index (not on a replication
// shadow). LDAP_SUCCESS, or the failure set in the reply (or a retry marked).
int DeleteRun::remove_entry() {
  rs->sr_text = nullptr;
  if (open_writes("delete") != 0) return rs->sr_err;
  int rc = store.children(op, e);
  if (rc == 0) {
    vds_log(VDS_LOG_ARGS, "<=- %s_delete: non-leaf %s\n", name(), op->o_req_dn.bv_val);
    return answer(rs, LDAP_NOT_ALLOWED_ON_NONLEAF, kNonLeaf);
  }
  if (retried(rc)) return rc;
  if (!store.not_found(rc)) {
    vds_log(VDS_LOG_ARGS, "<=- %s_delete: has_children failed: %s (%d)\n", name(),
            store.error_text(rc), rc);
    return answer(rs, LDAP_OTHER, kInternalError);
  }

  rc = store.dn_delete(op, p, e);
  if (rc != 0) {
    vds_log(VDS_LOG_TRACE, "<=- %s_delete: dn2id failed: %s (%d)\n", name(),
            store.error_text(rc), rc);
    if (retried(rc)) return rc;
    return answer(rs, LDAP_OTHER, kDnIndexFailed);
  }

  rc = store.index_entry(op, INDEX_OP_DELETE, e);
  if (rc != 0) {
    vds_log(VDS_LOG_TRACE, "<=- %s_delete: index failed: %s (%d)\n", name(),
            store.error_text(rc), rc);
    if (retried(rc)) return rc;
    return answer(rs, LDAP_OTHER, kIndexFailed);
  }

  if ((op->o_bd->be_flags & kShadowDb) == 0) {
    berval csns[2] = {op->o_csn, {0, nullptr}};
    rc = store.index_values(op, vds_schema.si_ad_entryCSN, csns, 0, INDEX_OP_ADD);
    if (rc != 0) {
      if (retried(rc)) return rc;
      return answer(rs, LDAP_OTHER, kCsnIndexFailed);
    }
  }

  rc = store.entry_delete(op, e);
  if (rc != 0) {
    vds_log(VDS_LOG_TRACE, "<=- %s_delete: id2entry failed: %s (%d)\n", name(),
            store.error_text(rc), rc);
    if (retried(rc)) return rc;
    return answer(rs, LDAP_OTHER, kEntryDeleteFailed);
  }
  return LDAP_SUCCESS;
}

int DeleteRun::attempt(kvt_ops::ReadControls &reads, bool noop) {
  int rc = store.begin_write(op);
  rs->sr_text = nullptr;
  if (rc != 0) {
    vds_log(VDS_LOG_TRACE, "%s_delete: txn_begin failed: %s (%d)\n", name(),
            store.error_text(rc), rc);
    return answer(rs, LDAP_OTHER, kInternalError);
  }
  open = true;

  berval pdn{0, const_cast<char *>("")};
  if (!be_issuffix(op->o_bd, &op->o_req_ndn)) dnParent(&op->o_req_ndn, &pdn);

  if (find_entry(&pdn) != LDAP_SUCCESS || retry) return rs->sr_err;

  // A suffix entry has no parent in the database: the root pseudo-entry's rule applies.
  const bool top = BER_BVISEMPTY(&pdn);
  if (vds_delete_parent_access(op, top ? nullptr : p, &rs->sr_text) != LDAP_SUCCESS) {
    if (denial_retried()) return LDAP_INSUFFICIENT_ACCESS;
    const char *why = !top                    ? "no write access to parent"
                      : rs->sr_text == nullptr ? "no parent and not root"
                                               : "no access to parent";
    vds_log(VDS_LOG_TRACE, "<=- %s_delete: %s\n", name(), why);
    rs->sr_err = LDAP_INSUFFICIENT_ACCESS;
    return rs->sr_err;
  }

  char who[32];
  std::snprintf(who, sizeof who, "%s_delete", name());
  if (kvt_ops::check_named_entry(op, rs, e, vds_delete_entry_access, who) != LDAP_SUCCESS) {
    if (rs->sr_err == LDAP_INSUFFICIENT_ACCESS) denial_retried();
    return rs->sr_err;
  }

  if (kvt_ops::control_state(op, vds_cids.sc_preRead) != 0 &&
      reads.build(op, rs, e, &vds_pre_read_bv) != LDAP_SUCCESS) {
    vds_log(VDS_LOG_TRACE, "<=- %s_delete: pre-read failed!\n", name());
    rs->sr_err = LDAP_OTHER;
    return rs->sr_err;
  }

  if (remove_entry() != LDAP_SUCCESS || retry) return rs->sr_err;

  if (!BER_BVISEMPTY(&pdn)) {
    parent_is_glue = entry_is(p, vds_schema.si_oc_glue);
    if (parent_children(p, &parent_empty, "delete") != 0) return rs->sr_err;
  }
  if (close_writes() != 0) return rs->sr_err;

  const OpStore::Change change{OpStore::Change::kDelete, p, e};
  rc = store.end_write(op, noop, change);
  open = false;
  if (store.lock_failure(rc)) {
    retry = true;
    return rc;
  }
  release(&p);
  if (rc == OpStore::kNoOperation) return answer(rs, rc, nullptr);
  if (rc != 0) {
    vds_log(VDS_LOG_ANY, "%s_delete: txn_%s failed: %s (%d)\n", name(),
            noop ? "abort (no-op)" : "commit", store.error_text(rc), rc);
    return answer(rs, LDAP_OTHER, kCommitFailed);
  }
  vds_log(VDS_LOG_TRACE, "%s_delete: deleted%s id=%08lx dn=\"%s\"\n", name(),
          noop ? " (no-op)" : "", static_cast<unsigned long>(e->e_id), op->o_req_dn.bv_val);
  return reads.succeed(rs);
}
}  // namespace

int store_delete(Operation *op, Reply *rs, OpStore &store) {
  char csnbuf[64];
  kvt_ops::ReadControls reads;
  const bool noop = kvt_ops::control_state(op, vds_cids.sc_noOp) != 0;
  DeleteRun run{{op, rs, store}};
  const char *name = store.name();

  vds_log(VDS_LOG_ARGS, "==> %s_delete: %s\n", name, op->o_req_dn.bv_val);

  if (op->o_csn.bv_len == 0) {
    berval csn{sizeof csnbuf, csnbuf};
    vds_get_csn(op, &csn, 1);
  }

  run_attempts(
      run, "delete", [&] { run.attempt(reads, noop); },
      [&] {
        run.release(&run.e);
        run.release(&run.p);
        reads.free_all(op);
        run.parent_is_glue = run.parent_empty = false;
      });

  const int result = rs->sr_err;
  if (result == LDAP_SUCCESS && run.parent_is_glue && run.parent_empty)
    op->o_remove_empty_glue = 1;
  run.release(&run.p);
  if (result == LDAP_SUCCESS)
    store.after_write(op, OpStore::Change{OpStore::Change::kDelete, nullptr, run.e});
  run.release(&run.e);
  if (run.open) store.abort_write(op);
  if (result != RESULT_NO_REPLY) kvt_ops::send_result(op, rs);
  vds_graduate_commit_csn(op);
  if (rs->sr_ctrls == reads.ctrls) rs->sr_ctrls = nullptr;
  reads.free_all(op);
  return result;
}

int kvt_delete(Operation *op, Reply *rs) {
  KvtStore store(op);
  return store_delete(op, rs, store);
}
