// Modify DN in a kvt database: the entry's two DN index records move (its link under the
// parent and its own parent link), the subtree below follows without being touched, the
// ancestors' subtree counts follow the move, and the RDN's and the operational changes run
// through the modification engine; all in one write transaction.
#include <cstring>

#include "access/update_access.h"
#include "backends/kvt/kvt_update.h"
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
constexpr char kCursorFailed[] = "DN cursor_open failed";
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

// Checks the new superior the request names, unless it is the old parent (pndn), which is then
// dropped from the request: a new parent must exist outside the entry's subtree, the requester
// needs add access to its children, and no alias or referral object can be one; a move to the
// root asks the root's rule. LDAP_SUCCESS with *np the new parent (none for the root), *to_root
// set for a move to the root and *new_parent_dn the DN the new name goes below (none for the
// root); otherwise the answer set in the reply.
int check_new_superior(Operation *op, Reply *rs, KvtTxnHandle *txn, Entry *e, const berval &pndn,
                       Entry **np, bool *to_root, berval **new_parent_dn) {
  ModrdnRequest &rq = op->oq_modrdn;
  if (rq.rs_newsup == nullptr) return LDAP_SUCCESS;
  vds_log(VDS_LOG_TRACE, "kvt_modrdn: new parent \"%s\" requested...\n", rq.rs_newsup->bv_val);
  if (same_dn(*rq.rs_nnewsup, pndn)) {
    vds_log(VDS_LOG_TRACE, "kvt_back_modrdn: new parent \"%s\" same as the old parent \"%s\"\n",
            rq.rs_newsup->bv_val, (*new_parent_dn)->bv_val);
    rq.rs_newsup = nullptr;
    return LDAP_SUCCESS;
  }
  if (BER_BVISEMPTY(rq.rs_nnewsup)) {
    *to_root = true;
    *new_parent_dn = nullptr;
    if (vds_modrdn_superior_access(op, nullptr, &rs->sr_text) != LDAP_SUCCESS) {
      vds_log(VDS_LOG_TRACE, "no access to new superior\n");
      rs->sr_err = LDAP_INSUFFICIENT_ACCESS;
      return rs->sr_err;
    }
    vds_log(VDS_LOG_TRACE, "kvt_modrdn: wr to new parent's children OK\n");
    return LDAP_SUCCESS;
  }

  *new_parent_dn = rq.rs_newsup;
  if (dnIsSuffix(rq.rs_nnewsup, &e->e_nname)) return answer(rs, LDAP_NO_SUCH_OBJECT, kNoSuperior);
  const int rc = kvt_dn2entry(op, txn, nullptr, rq.rs_nnewsup, np, nullptr, 0);
  if (rc == KVT_NOTFOUND) {
    vds_log(VDS_LOG_TRACE, "kvt_modrdn: newSup(ndn=%s) not here!\n", rq.rs_nnewsup->bv_val);
    return answer(rs, LDAP_NO_SUCH_OBJECT, kNoSuperior);
  }
  if (rc != 0)
    return answer(rs, rc == LDAP_BUSY ? LDAP_BUSY : LDAP_OTHER,
                  rc == LDAP_BUSY ? kBusy : kInternalError);
  if (vds_modrdn_superior_access(op, *np, &rs->sr_text) != LDAP_SUCCESS) {
    vds_log(VDS_LOG_TRACE, "kvt_modrdn: no wr to newSup children\n");
    rs->sr_err = LDAP_INSUFFICIENT_ACCESS;
    return rs->sr_err;
  }
  vds_log(VDS_LOG_TRACE, "kvt_modrdn: wr to new parent OK np=%p, id=%ld\n",
          static_cast<void *>(*np), static_cast<long>((*np)->e_id));
  if (entry_is(*np, vds_schema.si_oc_alias)) {
    vds_log(VDS_LOG_TRACE, "kvt_modrdn: entry is alias\n");
    return answer(rs, LDAP_ALIAS_PROBLEM, kSuperiorAlias);
  }
  if (entry_is(*np, vds_schema.si_oc_referral)) {
    vds_log(VDS_LOG_TRACE, "kvt_modrdn: entry is referral\n");
    return answer(rs, LDAP_OTHER, kSuperiorReferral);
  }
  vds_log(VDS_LOG_TRACE, "kvt_modrdn: wr to new parent's children OK\n");
  return LDAP_SUCCESS;
}

// Builds the entry's new DN below new_parent_dn (none: the root) into *new_dn and *new_ndn, in
// operation memory, and refuses one another entry holds. LDAP_SUCCESS, or the answer set in
// the reply.
int build_new_name(Operation *op, Reply *rs, KvtTxnHandle *txn, Entry *e, berval *new_parent_dn,
                   berval *new_dn, berval *new_ndn) {
  build_new_dn(new_dn, new_parent_dn, &op->oq_modrdn.rs_newrdn, op->o_hdr->oh_tmp_memctx);
  int rc = dnNormalize(0, nullptr, nullptr, new_dn, new_ndn, op->o_hdr->oh_tmp_memctx);
  if (rc != LDAP_SUCCESS) return answer(rs, rc, nullptr);
  vds_log(VDS_LOG_TRACE, "kvt_modrdn: new ndn=%s\n", new_ndn->bv_val);

  ID taken = 0;
  rc = kvt_dn2id(op, txn, nullptr, new_ndn, &taken, nullptr, nullptr, nullptr);
  if (rc == 0 && taken != e->e_id) return answer(rs, LDAP_ALREADY_EXISTS, nullptr);
  if (rc != 0 && rc != KVT_NOTFOUND) return answer(rs, LDAP_OTHER, kInternalError);
  return LDAP_SUCCESS;
}

// Moves the entry's records to its new name (work: the entry under its new DN) inside the
// write transaction: its DN index records leave the old parent and come back below pid, the
// change list runs through the modification engine on work, and the stored record is
// rewritten. *owned turns true once work holds an attribute list of its own. LDAP_SUCCESS, or
// the failure set in the reply.
int move_records(Operation *op, Reply *rs, KvtTxnHandle *txn, KvtCursorHandle *cursor, Entry *e,
                 ID pid, ID nsubs, Entry *work, bool *owned, char *textbuf, std::size_t textlen) {
  // The entry's record leaves with its whole subtree count and comes back with it, also
  // within the same parent, so its own count stays exact and every ancestor ends as before
  // (same parent) or changed by the subtree (another parent, the root included).
  int rc = kvt_dn2id_delete(op, cursor, e->e_id, nsubs);
  if (rc != 0) {
    vds_log(VDS_LOG_TRACE, "<=- kvt_modrdn: dn2id del failed: %s (%d)\n", kvt_strerror(rc), rc);
    return answer(rs, LDAP_OTHER, kDnDeleteFailed);
  }
  rc = kvt_dn2id_add(op, cursor, cursor, pid, nsubs, work);
  if (rc != 0) {
    vds_log(VDS_LOG_TRACE, "<=- kvt_modrdn: dn2id add failed: %s (%d)\n", kvt_strerror(rc), rc);
    answer(rs, LDAP_OTHER, kDnAddFailed);
    if (rc == EINVAL) kvt_dn_rdn_check(op->o_bd, &work->e_name, &work->e_nname, &rs->sr_text);
    return rs->sr_err;
  }

  work->e_attrs = e->e_attrs;
  work->e_class_bits.store(e->e_class_bits.load(std::memory_order_relaxed),
                           std::memory_order_relaxed);
  rc = kvt_modify_internal(op, txn, op->orr_modlist, work, &rs->sr_text, textbuf, textlen);
  if (rc != LDAP_SUCCESS) {
    vds_log(VDS_LOG_TRACE, "<=- kvt_modrdn: modify failed: %s (%d)\n",
            rs->sr_text != nullptr ? rs->sr_text : "", rc);
    rs->sr_err = rc;
    return rc;
  }
  *owned = work->e_attrs != e->e_attrs;

  rc = kvt_id2entry_update(op, txn, nullptr, work);
  if (rc != 0) {
    vds_log(VDS_LOG_TRACE, "<=- kvt_modrdn: id2entry failed: %s (%d)\n", kvt_strerror(rc), rc);
    return answer(rs, LDAP_OTHER, kUpdateFailed);
  }
  return LDAP_SUCCESS;
}
}  // namespace

int kvt_modrdn(Operation *op, Reply *rs) {
  auto *ki = static_cast<kvt_info *>(op->o_bd->be_private);
  ModrdnRequest &rq = op->oq_modrdn;
  void *memctx = op->o_hdr->oh_tmp_memctx;
  char textbuf[kvt_ops::kTextBufferSize];
  kvt_op_info own{};
  kvt_op_info *moi = nullptr;
  KvtTxnHandle *txn = nullptr;
  KvtCursorHandle *cursor = nullptr;
  Entry *p = nullptr;   // the old parent
  Entry *e = nullptr;   // the entry
  Entry *np = nullptr;  // the new parent, for a non-empty new superior
  Entry work{};
  bool work_owned = false;
  bool to_root = false;
  bool parent_is_glue = false;
  bool parent_empty = false;
  bool sent = false;
  ID nsubs = 0;
  berval new_dn{0, nullptr}, new_ndn{0, nullptr};
  kvt_ops::ReadControls reads;
  const int manage_dsait = kvt_ops::control_state(op, vds_cids.sc_manageDSAit);
  const bool noop = kvt_ops::control_state(op, vds_cids.sc_noOp) != 0;

  vds_log(VDS_LOG_TRACE, "==>kvt_modrdn(%s,%s,%s)\n", op->o_req_dn.bv_val, rq.rs_newrdn.bv_val,
          rq.rs_newsup != nullptr ? rq.rs_newsup->bv_val : "NULL");

  auto release = [&](Entry *&x) {
    if (x != nullptr) kvt_entry_return(op, x);
    x = nullptr;
  };
  auto send_now = [&] {
    kvt_ops::send_result(op, rs);
    sent = true;
  };

  do {
    if (kvt_ops::begin_write(op, &own, &moi, rs, "kvt_modrdn") != 0) break;
    txn = moi->ko_txn;
    int rc = 0;

    vds_mods_opattrs(op, &op->orr_modlist, 1);

    if (be_issuffix(op->o_bd, &op->o_req_ndn)) {
      answer(rs, LDAP_NAMING_VIOLATION, kRenameSuffix);
      break;
    }

    berval pndn{};
    dnParent(&op->o_req_ndn, &pndn);

    rc = kvt_cursor_open(txn, ki->ki_dbis[KVT_DN2I], &cursor);
    if (rc != 0) {
      vds_log(VDS_LOG_TRACE, "<=- kvt_modrdn: cursor_open failed: %s (%d)\n", kvt_strerror(rc),
              rc);
      cursor = nullptr;
      answer(rs, LDAP_OTHER, kCursorFailed);
      break;
    }

    rc = kvt_dn2entry(op, txn, cursor, &pndn, &p, nullptr, 0);
    if (rc == KVT_NOTFOUND) {
      vds_log(VDS_LOG_TRACE, "kvt_modrdn: parent does not exist\n");
      rs->sr_ref = kvt_ops::default_referrals(op);
      answer(rs, LDAP_REFERRAL, nullptr);
      send_now();
      ber_bvarray_free(rs->sr_ref);
      rs->sr_ref = nullptr;
      break;
    }
    if (rc != 0) {
      answer(rs, rc == LDAP_BUSY ? LDAP_BUSY : LDAP_OTHER,
             rc == LDAP_BUSY ? kBusy : kInternalError);
      break;
    }

    if (vds_modrdn_parent_access(op, p, &rs->sr_text) != LDAP_SUCCESS) {
      vds_log(VDS_LOG_TRACE, "no access to parent\n");
      rs->sr_err = LDAP_INSUFFICIENT_ACCESS;
      break;
    }
    vds_log(VDS_LOG_TRACE, "kvt_modrdn: wr to children of entry %s OK\n", pndn.bv_val);

    berval pdn{0, const_cast<char *>("")};
    dnParent(&op->o_req_dn, &pdn);
    vds_log(VDS_LOG_TRACE, "kvt_modrdn: parent dn=%s\n", pdn.bv_val);

    rc = kvt_dn2entry(op, txn, cursor, &op->o_req_ndn, &e, &nsubs, 0);
    if (rc == KVT_NOTFOUND) {
      e = p;
      p = nullptr;
    } else if (rc != 0) {
      answer(rs, rc == LDAP_BUSY ? LDAP_BUSY : LDAP_OTHER,
             rc == LDAP_BUSY ? kBusy : kInternalError);
      break;
    }
    if (rc == KVT_NOTFOUND || (manage_dsait == 0 && entry_is(e, vds_schema.si_oc_glue))) {
      rs->sr_matched = ch_strdup(e->e_name.bv_val);
      rs->sr_ref = kvt_ops::rewritten_referrals(op, e);
      release(e);
      answer(rs, LDAP_REFERRAL, nullptr);
      send_now();
      ber_bvarray_free(rs->sr_ref);
      rs->sr_ref = nullptr;
      ch_free(const_cast<char *>(rs->sr_matched));
      rs->sr_matched = nullptr;
      break;
    }

    if (kvt_ops::check_named_entry(op, rs, e, vds_modrdn_entry_access, "kvt_modrdn") !=
        LDAP_SUCCESS)
      break;

    berval *new_parent_dn = &pdn;
    if (check_new_superior(op, rs, txn, e, pndn, &np, &to_root, &new_parent_dn) != LDAP_SUCCESS)
      break;

    if (build_new_name(op, rs, txn, e, new_parent_dn, &new_dn, &new_ndn) != LDAP_SUCCESS) break;

    BER_ASSERT(op->orr_modlist != nullptr);

    if (kvt_ops::control_state(op, vds_cids.sc_preRead) != 0 &&
        reads.build(op, rs, e, &vds_pre_read_bv) != LDAP_SUCCESS) {
      vds_log(VDS_LOG_TRACE, "<=- kvt_modrdn: pre-read failed!\n");
      rs->sr_err = LDAP_OTHER;
      break;
    }

    work.e_id = e->e_id;
    work.e_name = new_dn;
    work.e_nname = new_ndn;
    work.e_private = e->e_private;
    // A move to the root files the entry under the root, not under its old parent.
    const ID pid = np != nullptr ? np->e_id : to_root ? 0 : p->e_id;
    if (move_records(op, rs, txn, cursor, e, pid, nsubs, &work, &work_owned, textbuf,
                     sizeof textbuf) != LDAP_SUCCESS)
      break;

    if (!BER_BVISEMPTY(&pndn)) {
      if (entry_is(p, vds_schema.si_oc_glue)) {
        parent_is_glue = true;
        rc = kvt_dn2id_children(op, txn, p);
        if (rc == KVT_NOTFOUND) {
          parent_empty = true;
        } else if (rc != 0) {
          vds_log(VDS_LOG_ARGS, "<=- kvt_modrdn: has_children failed: %s (%d)\n",
                  kvt_strerror(rc), rc);
          answer(rs, LDAP_OTHER, kInternalError);
          break;
        }
      }
      release(p);
    }

    if (kvt_ops::control_state(op, vds_cids.sc_postRead) != 0 &&
        reads.build(op, rs, &work, &vds_post_read_bv) != LDAP_SUCCESS) {
      vds_log(VDS_LOG_TRACE, "<=- kvt_modrdn: post-read failed!\n");
      rs->sr_err = LDAP_OTHER;
      break;
    }

    kvt_cursor_close(cursor);
    cursor = nullptr;
    rc = kvt_ops::end_write(op, &own, &moi, txn, noop);
    if (rc == kvt_ops::kNoOperation) {
      answer(rs, rc, nullptr);
      break;
    }
    if (rc != 0) {
      vds_log(VDS_LOG_ANY, "kvt_modrdn: %s : %s (%d)\n", kCommitFailed, kvt_strerror(rc), rc);
      answer(rs, LDAP_OTHER, kCommitFailed);
      break;
    }
    vds_log(VDS_LOG_TRACE, "kvt_modrdn: rdn modified%s id=%08lx dn=\"%s\"\n",
            noop ? " (no-op)" : "", static_cast<unsigned long>(e->e_id), op->o_req_dn.bv_val);
    rs->sr_text = nullptr;
    if (reads.count != 0) rs->sr_ctrls = reads.ctrls;
    rs->sr_err = LDAP_SUCCESS;
  } while (false);

  const int result = rs->sr_err;
  if (work_owned) attrs_free(work.e_attrs);
  if (!sent) {
    kvt_ops::send_result(op, rs);
    if (result == LDAP_SUCCESS && parent_is_glue && parent_empty) op->o_remove_empty_glue = 1;
  }
  vds_graduate_commit_csn(op);
  if (new_dn.bv_val != nullptr) vds_sl_free(new_dn.bv_val, memctx);
  if (new_ndn.bv_val != nullptr) vds_sl_free(new_ndn.bv_val, memctx);
  release(np);
  release(p);
  release(e);
  if (cursor != nullptr) kvt_cursor_close(cursor);
  if (moi == &own) kvt_ops::opinfo_done(op, moi, true);
  if (rs->sr_ctrls == reads.ctrls) rs->sr_ctrls = nullptr;
  reads.free_all(op);
  return result;
}
