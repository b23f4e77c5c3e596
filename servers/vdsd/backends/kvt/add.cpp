// Add to a database: the schema, the operational attributes and the assertion once, then per
// attempt the parent's existence, kind and access, and the DN index record, the index keys and
// the stored entry written in the attempt's transaction. A lock conflict runs the attempt again
// after the store's backoff; the entry keeps the ID its first attempt took.
#include <cstring>
#include <memory>

#include "access/update_access.h"
#include "backends/kvt/kvt_store.h"
#include "backends/kvt/op_attempt.h"
#include "backends/kvt/kvt_update.h"
#include "base/log.h"
#include "core/backend_checks.h"
#include "core/controls.h"
#include "core/pending_csn.h"
#include "core/schema_check.h"
#include "frontend/modify_checks.h"
#include "memory/memory.h"
#include "model/dn.h"
#include "schema/internal_schema.h"
#include "vds/ldap.h"

using kvt_ops::answer;
using kvt_ops::entry_is;

namespace {
constexpr char kInternalError[] = "internal error";
constexpr char kBusy[] = "ldap server busy";
constexpr char kParentSubentry[] = "parent is a subentry";
constexpr char kParentAlias[] = "parent is an alias";
constexpr char kIndexFailed[] = "index generation failed";
constexpr char kStoreFailed[] = "entry store failed";
constexpr char kCommitFailed[] = "txn_commit failed";

bool same_dn(const berval &a, const berval &b) {
  return a.bv_len == b.bv_len && std::memcmp(a.bv_val, b.bv_val, a.bv_len) == 0;
}

// One add: the parent found by the current attempt, and the attempt's state.
struct AddRun : WriteAttempt {
  Entry *parent = nullptr;  // the found parent, or the root pseudo-entry

  void forget_parent() {
    if (parent != nullptr && parent != &vds_entry_root) store.give_back(op, parent);
    parent = nullptr;
  }

  int check_parent();
  int store_entry();
  int attempt(kvt_ops::ReadControls &reads, bool noop);
};

// What an add asks of the new entry's place: the entry must not exist, its parent must (else the
// closest ancestor answers, by its referrals when it is a referral object), the requester needs
// add access to the parent's children, and no subentry, alias or referral object can be a
// parent. LDAP_SUCCESS with the parent kept and the entry's DN ending in its parent's DN as
// stored; otherwise the answer set in the reply (or a retry marked).
int AddRun::check_parent() {
  Entry *e = op->ora_entry;
  berval pdn{0, const_cast<char *>("")};
  if (!be_issuffix(op->o_bd, &e->e_nname)) dnParent(&e->e_nname, &pdn);

  Entry *found = nullptr;
  const int rc = store.find(op, &e->e_nname, &found, 1);
  parent = found;
  if (rc == 0) return answer(rs, LDAP_ALREADY_EXISTS, nullptr);
  if (rc == LDAP_BUSY) return answer(rs, LDAP_BUSY, kBusy);
  if (retried(rc)) return rc;
  if (!store.not_found(rc)) return answer(rs, LDAP_OTHER, kInternalError);

  if (parent == nullptr) parent = &vds_entry_root;
  if (!same_dn(pdn, parent->e_nname)) {
    // The parent is missing: the closest ancestor answers, by its referrals when it is a
    // referral object.
    rs->sr_matched = ch_strdup(parent->e_name.bv_val);
    rs->sr_ref =
        parent != &vds_entry_root ? kvt_ops::rewritten_referrals(op, parent) : nullptr;
    forget_parent();
    vds_log(VDS_LOG_TRACE, "%s_add: parent does not exist\n", name());
    rs->sr_flags |= REPLY_MATCHED_FREE | REPLY_REF_FREE;
    return answer(rs, LDAP_REFERRAL, nullptr);
  }

  if (vds_add_parent_access(op, parent, &rs->sr_text) != LDAP_SUCCESS) {
    if (denial_retried()) return LDAP_INSUFFICIENT_ACCESS;
    forget_parent();
    vds_log(VDS_LOG_TRACE, "%s_add: %s\n", name(), rs->sr_text);
    rs->sr_err = LDAP_INSUFFICIENT_ACCESS;
    return rs->sr_err;
  }
  if (parent == &vds_entry_root) return LDAP_SUCCESS;

  if (entry_is(parent, vds_schema.si_oc_subentry)) {
    forget_parent();
    vds_log(VDS_LOG_TRACE, "%s_add: parent is subentry\n", name());
    return answer(rs, LDAP_OBJECT_CLASS_VIOLATION, kParentSubentry);
  }
  if (entry_is(parent, vds_schema.si_oc_alias)) {
    forget_parent();
    vds_log(VDS_LOG_TRACE, "%s_add: parent is alias\n", name());
    return answer(rs, LDAP_ALIAS_PROBLEM, kParentAlias);
  }
  if (entry_is(parent, vds_schema.si_oc_referral)) {
    rs->sr_matched = ch_strdup(parent->e_name.bv_val);
    rs->sr_ref = kvt_ops::rewritten_referrals(op, parent);
    forget_parent();
    vds_log(VDS_LOG_TRACE, "%s_add: parent is referral\n", name());
    rs->sr_flags |= REPLY_MATCHED_FREE | REPLY_REF_FREE;
    return answer(rs, LDAP_REFERRAL, nullptr);
  }

  if (!BER_BVISEMPTY(&parent->e_nname)) {
    // A new entry carries its parent's DN as stored, whatever form the request gave it.
    berval given_parent{};
    dnParent(&e->e_name, &given_parent);
    if (!same_dn(parent->e_name, given_parent)) {
      berval rdn{}, newdn{};
      dnRdn(&e->e_name, &rdn);
      build_new_dn(&newdn, &parent->e_name, &rdn, nullptr);
      if (e->e_name.bv_val != op->o_req_dn.bv_val) ch_free(e->e_name.bv_val);
      e->e_name = newdn;
    }
  }
  return LDAP_SUCCESS;
}

// Stores the new entry below the parent: an ID (the first attempt's is kept), the DN index
// records, the index keys and the entry record. LDAP_SUCCESS, or the failure set in the reply
// (or a retry marked).
int AddRun::store_entry() {
  Entry *e = op->ora_entry;
  int rc = 0;
  if (e->e_id == NOID) {
    rc = store.next_id(op, &e->e_id);
    if (rc != 0) {
      e->e_id = NOID;
      vds_log(VDS_LOG_TRACE, "%s_add: next_id failed (%d)\n", name(), rc);
      return answer(rs, LDAP_OTHER, kInternalError);
    }
  }

  if (open_writes("add") != 0) return rs->sr_err;

  rc = store.dn_add(op, parent, e);
  if (rc != 0) {
    vds_log(VDS_LOG_TRACE, "%s_add: dn2id_add failed: %s (%d)\n", name(), store.error_text(rc),
            rc);
    if (retried(rc)) return rc;
    answer(rs, store.key_exists(rc) ? LDAP_ALREADY_EXISTS : LDAP_OTHER, nullptr);
    // An RDN too long for the index is the request's fault: say so.
    if (!store.key_exists(rc))
      kvt_dn_rdn_check(op->o_bd, &e->e_name, &e->e_nname, &rs->sr_text);
    return rs->sr_err;
  }

  rc = store.index_entry(op, INDEX_OP_ADD, e);
  if (rc != 0) {
    vds_log(VDS_LOG_TRACE, "%s_add: index_entry_add failed\n", name());
    if (retried(rc)) return rc;
    return answer(rs, LDAP_OTHER, kIndexFailed);
  }
  rc = store.entry_add(op, e);
  if (rc != 0) {
    vds_log(VDS_LOG_TRACE, "%s_add: id2entry_add failed\n", name());
    if (retried(rc)) return rc;
    return answer(rs, LDAP_OTHER, kStoreFailed);
  }
  if (close_writes() != 0) return rs->sr_err;
  return LDAP_SUCCESS;
}

// One attempt, from its transaction to its commit: LDAP_SUCCESS, or the answer set in the reply,
// or a retry marked.
int AddRun::attempt(kvt_ops::ReadControls &reads, bool noop) {
  Entry *e = op->ora_entry;
  rs->sr_text = nullptr;
  int rc = store.begin_write(op);
  if (rc != 0) {
    vds_log(VDS_LOG_TRACE, "%s_add: txn_begin failed: %s (%d)\n", name(), store.error_text(rc),
            rc);
    return answer(rs, LDAP_OTHER, kInternalError);
  }
  open = true;

  if (check_parent() != LDAP_SUCCESS || retry) return rs->sr_err;

  if (vds_add_entry_access(op, e, &rs->sr_text) != LDAP_SUCCESS) {
    if (denial_retried()) return LDAP_INSUFFICIENT_ACCESS;
    vds_log(VDS_LOG_TRACE, "%s_add: %s\n", name(), rs->sr_text);
    rs->sr_err = LDAP_INSUFFICIENT_ACCESS;
    return rs->sr_err;
  }

  if (store_entry() != LDAP_SUCCESS || retry) return rs->sr_err;

  if (kvt_ops::control_state(op, vds_cids.sc_postRead) != 0 &&
      reads.build(op, rs, e, &vds_post_read_bv) != LDAP_SUCCESS) {
    vds_log(VDS_LOG_TRACE, "<=- %s_add: post-read failed!\n", name());
    rs->sr_err = LDAP_OTHER;
    return rs->sr_err;
  }

  const OpStore::Change change{OpStore::Change::kAdd, parent, e};
  rc = store.end_write(op, noop, change);
  open = false;
  if (rc == OpStore::kNoOperation) return answer(rs, rc, nullptr);
  if (rc != 0) {
    vds_log(VDS_LOG_ANY, "%s_add: %s : %s (%d)\n", name(), kCommitFailed, store.error_text(rc),
            rc);
    return answer(rs, LDAP_OTHER, kCommitFailed);
  }

  vds_log(VDS_LOG_TRACE, "%s_add: added%s id=%08lx dn=\"%s\"\n", name(), noop ? " (no-op)" : "",
          static_cast<unsigned long>(e->e_id), e->e_name.bv_val);
  return reads.succeed(rs);
}
}  // namespace

int store_add(Operation *op, Reply *rs, OpStore &store) {
  Entry *e = op->ora_entry;
  char textbuf[kvt_ops::kTextBufferSize];
  kvt_ops::ReadControls reads;
  const bool noop = kvt_ops::control_state(op, vds_cids.sc_noOp) != 0;
  AddRun run{{op, rs, store}};
  const char *name = store.name();

  vds_log(VDS_LOG_ARGS, "==> %s_add: %s\n", name, e->e_name.bv_val);

  do {
    rs->sr_err = entry_schema_check(op, e, nullptr, kvt_ops::control_state(op, vds_cids.sc_relax),
                                    1, nullptr, &rs->sr_text, textbuf, sizeof textbuf);
    if (rs->sr_err != LDAP_SUCCESS) {
      vds_log(VDS_LOG_TRACE, "%s_add: entry failed schema check: %s (%d)\n", name,
              rs->sr_text != nullptr ? rs->sr_text : "", rs->sr_err);
      break;
    }

    rs->sr_err = vds_add_opattrs(op, &rs->sr_text, textbuf, sizeof textbuf, 1);
    if (rs->sr_err != LDAP_SUCCESS) {
      vds_log(VDS_LOG_TRACE, "%s_add: entry failed op attrs add: %s (%d)\n", name,
              rs->sr_text != nullptr ? rs->sr_text : "", rs->sr_err);
      break;
    }

    if (kvt_ops::assertion_fails(op, e)) {
      answer(rs, kvt_ops::kAssertionFailed, nullptr);
      break;
    }

    e->e_id = NOID;
    run_attempts(
        run, "add", [&] { run.attempt(reads, noop); },
        [&] {
          run.forget_parent();
          reads.free_all(op);
        });
  } while (false);

  const int result = rs->sr_err;
  if (result != RESULT_NO_REPLY) kvt_ops::send_result(op, rs);
  run.forget_parent();
  if (run.open) store.abort_write(op);
  if (result == LDAP_SUCCESS) {
    store.after_write(op, OpStore::Change{OpStore::Change::kAdd, nullptr, e});
  }
  vds_graduate_commit_csn(op);
  if (rs->sr_ctrls == reads.ctrls) rs->sr_ctrls = nullptr;
  reads.free_all(op);
  return result;
}

int kvt_add(Operation *op, Reply *rs) {
  KvtStore store(op);
  return store_add(op, rs, store);
}
