// Modify DN in a database: the entry's DN index records move to the new name (in the kvt
// backend its link under the parent and its own parent link, the subtree following untouched),
// and the RDN's and the operational changes run through the modification engine; all in the
// attempt's transaction. A store whose DN index cannot move a subtree renames leaves only. A
// lock conflict runs the attempt again after the store's backoff.
#include <cstdio>
#include <cstring>

#include "access/update_access.h"
#include "backends/kvt/kvt_store.h"
#include "backends/kvt/kvt_update.h"
#include "backends/kvt/op_attempt.h"
#include "base/log.h"
#include "core/backend_checks.h"
#include "core/controls.h"
#include "core/pending_csn.h"
#include "frontend/modify_checks.h"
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
constexpr char kRenameSuffix[] = "cannot rename suffix entry";
constexpr char kNoSubtreeRename[] = "subtree rename not supported";
constexpr char kNoSuperior[] = "new superior not found";
constexpr char kSuperiorAlias[] = "new superior is an alias";
constexpr char kSuperiorReferral[] = "new superior is a referral";
constexpr char kDnDeleteFailed[] = "DN index delete fail";
constexpr char kDnAddFailed[] = "DN index add failed";
constexpr char kUpdateFailed[] = "entry update failed";
constexpr char kCommitFailed[] = "txn_commit failed";

bool same_dn(const berval &a, const berval &b) {
  return a.bv_len == b.bv_len && std::memcmp(a.bv_val, b.bv_val, a.bv_len) == 0;
}

// One rename: the entries the current attempt found, the new name (built once, kept across
// attempts), the working entry, and the attempt's state.
struct RenameRun : WriteAttempt {
  Entry *p = nullptr;   // the old parent
  Entry *e = nullptr;   // the entry
  Entry *np = nullptr;  // the new parent, for a non-empty new superior
  Entry work{};
  bool work_owned = false;
  bool to_root = false;
  bool parent_is_glue = false;
  bool parent_empty = false;
  bool sent = false;
  berval new_dn{0, nullptr}, new_ndn{0, nullptr};

  void release(Entry *&x) {
    if (x != nullptr) store.give_back(op, x);
    x = nullptr;
  }
  void forget() {
    if (work_owned) attrs_free(work.e_attrs);
    work_owned = false;
    work.e_attrs = nullptr;
    release(np);
    release(p);
    release(e);
    to_root = parent_is_glue = parent_empty = false;
  }
  void send_now() {
    kvt_ops::send_result(op, rs);
    sent = true;
  }
  // A look-up's failure other than not found: the answer set (or a retry marked).
  int lookup_failed(int rc) {
    if (retried(rc)) return rc;
    return answer(rs, rc == LDAP_BUSY ? LDAP_BUSY : LDAP_OTHER,
                  rc == LDAP_BUSY ? kBusy : kInternalError);
  }

  int check_new_superior(const berval &pndn, berval **new_parent_dn);
  int build_new_name(berval *new_parent_dn);
  int move_records(char *textbuf, std::size_t textlen);
  int attempt(kvt_ops::ReadControls &reads, bool noop, char *textbuf, std::size_t textlen);
};

// Checks the new superior the request names, unless it is the old parent (pndn), which is then
// dropped from the request: a new parent must exist outside the entry's subtree, the requester
// needs add access to its children, and no alias or referral object can be one; a move to the
// root asks the root's rule. LDAP_SUCCESS with np the new parent (none for the root), to_root
// set for a move to the root and *new_parent_dn the DN the new name goes below (none for the
// root); otherwise the answer set in the reply (or a retry marked).
int RenameRun::check_new_superior(const berval &pndn, berval **new_parent_dn) {
  ModrdnRequest &rq = op->oq_modrdn;
  if (rq.rs_newsup == nullptr) return LDAP_SUCCESS;
  vds_log(VDS_LOG_TRACE, "%s_modrdn: new parent \"%s\" requested...\n", name(),
          rq.rs_newsup->bv_val);
  if (same_dn(*rq.rs_nnewsup, pndn)) {
    vds_log(VDS_LOG_TRACE, "%s_back_modrdn: new parent \"%s\" same as the old parent \"%s\"\n",
            name(), rq.rs_newsup->bv_val, (*new_parent_dn)->bv_val);
    rq.rs_newsup = nullptr;
    return LDAP_SUCCESS;
  }
  if (BER_BVISEMPTY(rq.rs_nnewsup)) {
    to_root = true;
    *new_parent_dn = nullptr;
    if (vds_modrdn_superior_access(op, nullptr, &rs->sr_text) != LDAP_SUCCESS) {
      if (denial_retried()) return LDAP_INSUFFICIENT_ACCESS;
      vds_log(VDS_LOG_TRACE, "no access to new superior\n");
      rs->sr_err = LDAP_INSUFFICIENT_ACCESS;
      return rs->sr_err;
    }
    vds_log(VDS_LOG_TRACE, "%s_modrdn: wr to new parent's children OK\n", name());
    return LDAP_SUCCESS;
  }

  *new_parent_dn = rq.rs_newsup;
  if (dnIsSuffix(rq.rs_nnewsup, &e->e_nname)) return answer(rs, LDAP_NO_SUCH_OBJECT, kNoSuperior);
  const int rc = store.find(op, rq.rs_nnewsup, &np, 0);
  if (store.not_found(rc)) {
    vds_log(VDS_LOG_TRACE, "%s_modrdn: newSup(ndn=%s) not here!\n", name(),
            rq.rs_nnewsup->bv_val);
    return answer(rs, LDAP_NO_SUCH_OBJECT, kNoSuperior);
  }
  if (rc != 0) return lookup_failed(rc);
  if (vds_modrdn_superior_access(op, np, &rs->sr_text) != LDAP_SUCCESS) {
    if (denial_retried()) return LDAP_INSUFFICIENT_ACCESS;
    vds_log(VDS_LOG_TRACE, "%s_modrdn: no wr to newSup children\n", name());
    rs->sr_err = LDAP_INSUFFICIENT_ACCESS;
    return rs->sr_err;
  }
  vds_log(VDS_LOG_TRACE, "%s_modrdn: wr to new parent OK np=%p, id=%ld\n", name(),
          static_cast<void *>(np), static_cast<long>(np->e_id));
  if (entry_is(np, vds_schema.si_oc_alias)) {
    vds_log(VDS_LOG_TRACE, "%s_modrdn: entry is alias\n", name());
    return answer(rs, LDAP_ALIAS_PROBLEM, kSuperiorAlias);
  }
  if (entry_is(np, vds_schema.si_oc_referral)) {
    vds_log(VDS_LOG_TRACE, "%s_modrdn: entry is referral\n", name());
    return answer(rs, LDAP_OTHER, kSuperiorReferral);
  }
  vds_log(VDS_LOG_TRACE, "%s_modrdn: wr to new parent's children OK\n", name());
  return LDAP_SUCCESS;
}

// Builds the entry's new DN below new_parent_dn (none: the root) into new_dn and new_ndn, on the
// heap (a store's cache may take them over), once for all attempts; and refuses a name another
// entry holds. LDAP_SUCCESS, or the answer set in the reply (or a retry marked).
int RenameRun::build_new_name(berval *new_parent_dn) {
  if (new_ndn.bv_val == nullptr) {
    build_new_dn(&new_dn, new_parent_dn, &op->oq_modrdn.rs_newrdn, nullptr);
    const int rc = dnNormalize(0, nullptr, nullptr, &new_dn, &new_ndn, nullptr);
    if (rc != LDAP_SUCCESS) {
      new_ndn = berval{0, nullptr};
      return answer(rs, rc, nullptr);
    }
  }
  vds_log(VDS_LOG_TRACE, "%s_modrdn: new ndn=%s\n", name(), new_ndn.bv_val);

  Entry *taken = nullptr;
  const int rc = store.find(op, &new_ndn, &taken, 0);
  const bool other = rc == 0 && taken->e_id != e->e_id;
  if (taken != nullptr && taken != e) release(taken);
  if (other) return answer(rs, LDAP_ALREADY_EXISTS, nullptr);
  if (retried(rc)) return rc;
  if (rc != 0 && !store.not_found(rc)) return answer(rs, LDAP_OTHER, kInternalError);
  return LDAP_SUCCESS;
}

// Moves the entry's records to its new name (work: the entry under its new DN) inside the
// attempt: its DN index records leave the old parent and come back below the new one (the
// root for a move to the root, else the old parent), the change list runs through the
// modification engine on work, and the stored record is rewritten. work_owned turns true once
// work holds an attribute list of its own. LDAP_SUCCESS, or the failure set in the reply (or a
// retry marked).
int RenameRun::move_records(char *textbuf, std::size_t textlen) {
  int rc = store.dn_delete(op, p, e);
  if (rc != 0) {
    vds_log(VDS_LOG_TRACE, "<=- %s_modrdn: dn2id del failed: %s (%d)\n", name(),
            store.error_text(rc), rc);
    if (retried(rc)) return rc;
    return answer(rs, LDAP_OTHER, kDnDeleteFailed);
  }
  Entry *under = np != nullptr ? np : to_root ? &vds_entry_root : p;
  rc = store.dn_add(op, under, &work);
  if (rc != 0) {
    vds_log(VDS_LOG_TRACE, "<=- %s_modrdn: dn2id add failed: %s (%d)\n", name(),
            store.error_text(rc), rc);
    if (retried(rc)) return rc;
    answer(rs, LDAP_OTHER, kDnAddFailed);
    if (rc == EINVAL) kvt_dn_rdn_check(op->o_bd, &work.e_name, &work.e_nname, &rs->sr_text);
    return rs->sr_err;
  }

  work.e_attrs = e->e_attrs;
  work.e_class_bits.store(e->e_class_bits.load(std::memory_order_relaxed),
                          std::memory_order_relaxed);
  rc = modify_internal(op, store, op->orr_modlist, &work, &rs->sr_text, textbuf, textlen);
  if (rc != LDAP_SUCCESS) {
    vds_log(VDS_LOG_TRACE, "<=- %s_modrdn: modify failed: %s (%d)\n", name(),
            rs->sr_text != nullptr ? rs->sr_text : "", rc);
    work.e_attrs = nullptr;
    if (rc == LDAP_INSUFFICIENT_ACCESS && denial_retried()) return rc;
    if (retried(rc)) return rc;
    rs->sr_err = rc;
    return rc;
  }
  work_owned = work.e_attrs != e->e_attrs;

  rc = store.entry_update(op, &work);
  if (rc != 0) {
    vds_log(VDS_LOG_TRACE, "<=- %s_modrdn: id2entry failed: %s (%d)\n", name(),
            store.error_text(rc), rc);
    if (retried(rc)) return rc;
    return answer(rs, LDAP_OTHER, kUpdateFailed);
  }
  return LDAP_SUCCESS;
}

int RenameRun::attempt(kvt_ops::ReadControls &reads, bool noop, char *textbuf,
                       std::size_t textlen) {
  const int manage_dsait = kvt_ops::control_state(op, vds_cids.sc_manageDSAit);
  rs->sr_text = nullptr;
  int rc = store.begin_write(op);
  if (rc != 0) {
    vds_log(VDS_LOG_TRACE, "%s_modrdn: txn_begin failed: %s (%d)\n", name(),
            store.error_text(rc), rc);
    return answer(rs, LDAP_OTHER, kInternalError);
  }
  open = true;

  if (be_issuffix(op->o_bd, &op->o_req_ndn)) return answer(rs, LDAP_NAMING_VIOLATION, kRenameSuffix);

  berval pndn{};
  dnParent(&op->o_req_ndn, &pndn);

  rc = store.find(op, &pndn, &p, 0);
  if (store.not_found(rc)) {
    vds_log(VDS_LOG_TRACE, "%s_modrdn: parent does not exist\n", name());
    rs->sr_ref = kvt_ops::default_referrals(op);
    answer(rs, LDAP_REFERRAL, nullptr);
    send_now();
    ber_bvarray_free(rs->sr_ref);
    rs->sr_ref = nullptr;
    return rs->sr_err;
  }
  if (rc != 0) return lookup_failed(rc);

  if (vds_modrdn_parent_access(op, p, &rs->sr_text) != LDAP_SUCCESS) {
    if (denial_retried()) return LDAP_INSUFFICIENT_ACCESS;
    vds_log(VDS_LOG_TRACE, "no access to parent\n");
    rs->sr_err = LDAP_INSUFFICIENT_ACCESS;
    return rs->sr_err;
  }
  vds_log(VDS_LOG_TRACE, "%s_modrdn: wr to children of entry %s OK\n", name(), pndn.bv_val);

  berval pdn{0, const_cast<char *>("")};
  dnParent(&op->o_req_dn, &pdn);
  vds_log(VDS_LOG_TRACE, "%s_modrdn: parent dn=%s\n", name(), pdn.bv_val);

  rc = store.find(op, &op->o_req_ndn, &e, 0);
  if (store.not_found(rc)) {
    e = p;
    p = nullptr;
  } else if (rc != 0) {
    return lookup_failed(rc);
  }
  if (store.not_found(rc) || (manage_dsait == 0 && entry_is(e, vds_schema.si_oc_glue))) {
    rs->sr_matched = ch_strdup(e->e_name.bv_val);
    rs->sr_ref = kvt_ops::rewritten_referrals(op, e);
    release(e);
    answer(rs, LDAP_REFERRAL, nullptr);
    send_now();
    ber_bvarray_free(rs->sr_ref);
    rs->sr_ref = nullptr;
    ch_free(const_cast<char *>(rs->sr_matched));
    rs->sr_matched = nullptr;
    return rs->sr_err;
  }

  char who[32];
  std::snprintf(who, sizeof who, "%s_modrdn", name());
  if (kvt_ops::check_named_entry(op, rs, e, vds_modrdn_entry_access, who) != LDAP_SUCCESS) {
    if (rs->sr_err == LDAP_INSUFFICIENT_ACCESS) denial_retried();
    return rs->sr_err;
  }

  if (!store.moves_subtrees()) {
    // Every entry's full DN is a key of this store's DN index: only a leaf can be renamed.
    rc = store.children(op, e);
    if (rc == 0) {
      vds_log(VDS_LOG_ARGS, "<=- %s_modrdn: non-leaf %s\n", name(), op->o_req_dn.bv_val);
      return answer(rs, LDAP_NOT_ALLOWED_ON_NONLEAF, kNoSubtreeRename);
    }
    if (retried(rc)) return rc;
    if (!store.not_found(rc)) {
      vds_log(VDS_LOG_ARGS, "<=- %s_modrdn: has_children failed: %s (%d)\n", name(),
              store.error_text(rc), rc);
      return answer(rs, LDAP_OTHER, kInternalError);
    }
  }

  berval *new_parent_dn = &pdn;
  if (check_new_superior(pndn, &new_parent_dn) != LDAP_SUCCESS || retry) return rs->sr_err;
  if (build_new_name(new_parent_dn) != LDAP_SUCCESS || retry) return rs->sr_err;

  BER_ASSERT(op->orr_modlist != nullptr);

  if (kvt_ops::control_state(op, vds_cids.sc_preRead) != 0 &&
      reads.build(op, rs, e, &vds_pre_read_bv) != LDAP_SUCCESS) {
    vds_log(VDS_LOG_TRACE, "<=- %s_modrdn: pre-read failed!\n", name());
    rs->sr_err = LDAP_OTHER;
    return rs->sr_err;
  }

  if (open_writes("modrdn") != 0) return rs->sr_err;

  work.e_id = e->e_id;
  work.e_name = new_dn;
  work.e_nname = new_ndn;
  work.e_private = e->e_private;
  if (move_records(textbuf, textlen) != LDAP_SUCCESS || retry) return rs->sr_err;

  if (!BER_BVISEMPTY(&pndn) && entry_is(p, vds_schema.si_oc_glue)) {
    parent_is_glue = true;
    if (parent_children(p, &parent_empty, "modrdn") != 0) return rs->sr_err;
  }
  if (close_writes() != 0) return rs->sr_err;

  if (kvt_ops::control_state(op, vds_cids.sc_postRead) != 0 &&
      reads.build(op, rs, &work, &vds_post_read_bv) != LDAP_SUCCESS) {
    vds_log(VDS_LOG_TRACE, "<=- %s_modrdn: post-read failed!\n", name());
    rs->sr_err = LDAP_OTHER;
    return rs->sr_err;
  }

  bool taken = false;
  Entry *new_parent = np != nullptr ? np : to_root ? &vds_entry_root : nullptr;
  const OpStore::Change change{OpStore::Change::kRename, new_parent, e, &work, &taken};
  rc = store.end_write(op, noop, change);
  open = false;
  if (taken) {
    // The cache holds the new names and attributes now.
    work_owned = false;
    new_dn = new_ndn = berval{0, nullptr};
  }
  if (retried(rc)) return rc;
  if (!BER_BVISEMPTY(&pndn)) release(p);
  if (rc == OpStore::kNoOperation) return answer(rs, rc, nullptr);
  if (rc != 0) {
    vds_log(VDS_LOG_ANY, "%s_modrdn: %s : %s (%d)\n", name(), kCommitFailed,
            store.error_text(rc), rc);
    return answer(rs, LDAP_OTHER, kCommitFailed);
  }
  vds_log(VDS_LOG_TRACE, "%s_modrdn: rdn modified%s id=%08lx dn=\"%s\"\n", name(),
          noop ? " (no-op)" : "", static_cast<unsigned long>(e->e_id), op->o_req_dn.bv_val);
  return reads.succeed(rs);
}
}  // namespace

int store_modrdn(Operation *op, Reply *rs, OpStore &store) {
  ModrdnRequest &rq = op->oq_modrdn;
  char textbuf[kvt_ops::kTextBufferSize];
  kvt_ops::ReadControls reads;
  const bool noop = kvt_ops::control_state(op, vds_cids.sc_noOp) != 0;
  RenameRun run{{op, rs, store}};

  vds_log(VDS_LOG_TRACE, "==>%s_modrdn(%s,%s,%s)\n", store.name(), op->o_req_dn.bv_val,
          rq.rs_newrdn.bv_val, rq.rs_newsup != nullptr ? rq.rs_newsup->bv_val : "NULL");

  // The operational changes are made once, whatever the attempts.
  vds_mods_opattrs(op, &op->orr_modlist, 1);

  run_attempts(
      run, "modrdn", [&] { run.attempt(reads, noop, textbuf, sizeof textbuf); },
      [&] {
        run.forget();
        reads.free_all(op);
      });

  const int result = rs->sr_err;
  if (run.work_owned) attrs_free(run.work.e_attrs);
  run.work_owned = false;
  if (!run.sent && result != RESULT_NO_REPLY) {
    kvt_ops::send_result(op, rs);
    if (result == LDAP_SUCCESS && run.parent_is_glue && run.parent_empty)
      op->o_remove_empty_glue = 1;
  }
  vds_graduate_commit_csn(op);
  ch_free(run.new_dn.bv_val);
  ch_free(run.new_ndn.bv_val);
  if (run.open) store.abort_write(op);
  if (result == LDAP_SUCCESS)
    store.after_write(op, OpStore::Change{OpStore::Change::kRename, nullptr, run.e});
  run.release(run.np);
  run.release(run.p);
  run.release(run.e);
  if (rs->sr_ctrls == reads.ctrls) rs->sr_ctrls = nullptr;
  reads.free_all(op);
  return result;
}

int kvt_modrdn(Operation *op, Reply *rs) {
  KvtStore store(op);
  return store_modrdn(op, rs, store);
}
