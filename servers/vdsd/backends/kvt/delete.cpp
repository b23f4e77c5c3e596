// Delete from a kvt database: the parent and the entry found, the glue, access, assertion and
// referral rules applied, leaves only; then the DN index records, the index keys and the
// stored entry removed in one write transaction, with the deletion's CSN kept in the entryCSN
// index.
#include "access/update_access.h"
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
}  // namespace

int kvt_delete(Operation *op, Reply *rs) {
  auto *ki = static_cast<kvt_info *>(op->o_bd->be_private);
  kvt_op_info own{};
  kvt_op_info *moi = nullptr;
  KvtTxnHandle *txn = nullptr;
  KvtCursorHandle *cursor = nullptr;
  Entry *p = nullptr;
  Entry *e = nullptr;
  bool parent_is_glue = false;
  bool parent_empty = false;
  char csnbuf[64];
  kvt_ops::ReadControls reads;
  const int manage_dsait = kvt_ops::control_state(op, vds_cids.sc_manageDSAit);
  const bool noop = kvt_ops::control_state(op, vds_cids.sc_noOp) != 0;

  vds_log(VDS_LOG_ARGS, "==> kvt_delete: %s\n", op->o_req_dn.bv_val);

  auto fail = [&](int code, const char *text) {
    rs->sr_err = code;
    rs->sr_text = text;
  };
  auto release = [&](Entry *&x) {
    if (x != nullptr) kvt_entry_return(op, x);
    x = nullptr;
  };
  auto no_such_object = [&] {
    vds_log(VDS_LOG_ARGS, "<=- kvt_delete: no such object %s\n", op->o_req_dn.bv_val);
    rs->sr_flags |= REPLY_MATCHED_FREE | REPLY_REF_FREE;
    fail(LDAP_REFERRAL, nullptr);
  };
  // The answers for a missing parent (its closest existing ancestor x, or none) and for a
  // missing or hidden entry named by a known entry x.
  auto missing_parent = [&](Entry *&x) {
    if (x == nullptr || BER_BVISEMPTY(&x->e_name)) {
      rs->sr_ref = kvt_ops::default_referrals(op);
    } else {
      rs->sr_matched = ch_strdup(x->e_name.bv_val);
      rs->sr_ref = kvt_ops::rewritten_referrals(op, x);
    }
    release(x);
    no_such_object();
  };
  auto known_entry = [&](Entry *&x) {
    rs->sr_matched = ch_strdup(x->e_name.bv_val);
    rs->sr_ref = kvt_ops::rewritten_referrals(op, x);
    release(x);
    no_such_object();
  };

  do {
    if (kvt_ops::begin_write(op, &own, &moi, rs, "kvt_delete") != 0) break;
    txn = moi->ko_txn;
    int rc = 0;

    if (op->o_csn.bv_len == 0) {
      berval csn{sizeof csnbuf, csnbuf};
      vds_get_csn(op, &csn, 1);
    }

    berval pdn{0, const_cast<char *>("")};
    if (!be_issuffix(op->o_bd, &op->o_req_ndn)) dnParent(&op->o_req_ndn, &pdn);

    rc = kvt_cursor_open(txn, ki->ki_dbis[KVT_DN2I], &cursor);
    if (rc != 0) {
      cursor = nullptr;
      fail(LDAP_OTHER, kInternalError);
      break;
    }

    rc = kvt_dn2entry(op, txn, cursor, &pdn, &p, nullptr, 1);
    if (rc == KVT_NOTFOUND && !BER_BVISEMPTY(&pdn)) {
      missing_parent(p);
      break;
    }
    if (rc == LDAP_BUSY) {
      release(p);
      fail(LDAP_BUSY, kBusy);
      break;
    }
    if (rc != 0 && rc != KVT_NOTFOUND) {
      release(p);
      fail(LDAP_OTHER, kInternalError);
      break;
    }
    if (rc == KVT_NOTFOUND) release(p);  // a suffix entry: no parent in the database

    rc = kvt_dn2entry(op, txn, cursor, &op->o_req_ndn, &e, nullptr, 0);
    if (rc == KVT_NOTFOUND) {
      if (p != nullptr)
        known_entry(p);
      else
        missing_parent(p);
      break;
    }
    if (rc == LDAP_BUSY) {
      fail(LDAP_BUSY, kBusy);
      break;
    }
    if (rc != 0) {
      fail(LDAP_OTHER, kInternalError);
      break;
    }

    if (manage_dsait == 0 && entry_is(e, vds_schema.si_oc_glue)) {
      known_entry(e);
      break;
    }

    // A suffix entry has no parent in the database: the root pseudo-entry's rule applies.
    const bool top = BER_BVISEMPTY(&pdn);
    if (vds_delete_parent_access(op, top ? nullptr : p, &rs->sr_text) != LDAP_SUCCESS) {
      const char *why = !top                    ? "no write access to parent"
                        : rs->sr_text == nullptr ? "no parent and not root"
                                                 : "no access to parent";
      vds_log(VDS_LOG_TRACE, "<=- kvt_delete: %s\n", why);
      rs->sr_err = LDAP_INSUFFICIENT_ACCESS;
      break;
    }

    if (kvt_ops::assertion_fails(op, e)) {
      fail(kvt_ops::kAssertionFailed, nullptr);
      break;
    }

    if (vds_delete_entry_access(op, e, &rs->sr_text) != LDAP_SUCCESS) {
      vds_log(VDS_LOG_TRACE, "<=- kvt_delete: %s\n", rs->sr_text);
      rs->sr_err = LDAP_INSUFFICIENT_ACCESS;
      break;
    }

    if (manage_dsait == 0 && entry_is(e, vds_schema.si_oc_referral)) {
      rs->sr_ref = get_entry_referrals(op, e);
      vds_log(VDS_LOG_TRACE, "kvt_delete: entry is referral\n");
      rs->sr_matched = ch_strdup(e->e_name.bv_val);
      rs->sr_flags |= REPLY_MATCHED_FREE | REPLY_REF_FREE;
      fail(LDAP_REFERRAL, nullptr);
      break;
    }

    if (kvt_ops::control_state(op, vds_cids.sc_preRead) != 0 &&
        reads.build(op, rs, e, &vds_pre_read_bv) != LDAP_SUCCESS) {
      vds_log(VDS_LOG_TRACE, "<=- kvt_delete: pre-read failed!\n");
      rs->sr_err = LDAP_OTHER;
      break;
    }

    rs->sr_text = nullptr;
    rc = kvt_dn2id_children(op, txn, e);
    if (rc == 0) {
      vds_log(VDS_LOG_ARGS, "<=- kvt_delete: non-leaf %s\n", op->o_req_dn.bv_val);
      fail(LDAP_NOT_ALLOWED_ON_NONLEAF, kNonLeaf);
      break;
    }
    if (rc != KVT_NOTFOUND) {
      vds_log(VDS_LOG_ARGS, "<=- kvt_delete: has_children failed: %s (%d)\n", kvt_strerror(rc),
              rc);
      fail(LDAP_OTHER, kInternalError);
      break;
    }

    rc = kvt_dn2id_delete(op, cursor, e->e_id, 1);
    kvt_cursor_close(cursor);
    cursor = nullptr;
    if (rc != 0) {
      vds_log(VDS_LOG_TRACE, "<=- kvt_delete: dn2id failed: %s (%d)\n", kvt_strerror(rc), rc);
      fail(LDAP_OTHER, kDnIndexFailed);
      break;
    }

    rc = kvt_index_entry(op, txn, INDEX_OP_DELETE, e);
    if (rc != 0) {
      vds_log(VDS_LOG_TRACE, "<=- kvt_delete: index failed: %s (%d)\n", kvt_strerror(rc), rc);
      fail(LDAP_OTHER, kIndexFailed);
      break;
    }

    if ((op->o_bd->be_flags & kShadowDb) == 0) {
      berval csns[2] = {op->o_csn, {0, nullptr}};
      if (kvt_index_values(op, txn, vds_schema.si_ad_entryCSN, csns, 0, INDEX_OP_ADD) != 0) {
        fail(LDAP_OTHER, kCsnIndexFailed);
        break;
      }
    }

    rc = kvt_id2entry_delete(op->o_bd, txn, e);
    if (rc != 0) {
      vds_log(VDS_LOG_TRACE, "<=- kvt_delete: id2entry failed: %s (%d)\n", kvt_strerror(rc), rc);
      fail(LDAP_OTHER, kEntryDeleteFailed);
      break;
    }

    if (!BER_BVISEMPTY(&pdn)) {
      parent_is_glue = entry_is(p, vds_schema.si_oc_glue);
      rc = kvt_dn2id_children(op, txn, p);
      if (rc == KVT_NOTFOUND) {
        parent_empty = true;
      } else if (rc != 0) {
        vds_log(VDS_LOG_ARGS, "<=- kvt_delete: has_children failed: %s (%d)\n",
                kvt_strerror(rc), rc);
        fail(LDAP_OTHER, kInternalError);
        break;
      }
    }
    release(p);

    rc = kvt_ops::end_write(op, &own, &moi, txn, noop);
    if (rc == kvt_ops::kNoOperation) {
      fail(rc, nullptr);
      break;
    }
    if (rc != 0) {
      vds_log(VDS_LOG_ANY, "kvt_delete: txn_%s failed: %s (%d)\n",
              noop ? "abort (no-op)" : "commit", kvt_strerror(rc), rc);
      fail(LDAP_OTHER, kCommitFailed);
      break;
    }
    vds_log(VDS_LOG_TRACE, "kvt_delete: deleted%s id=%08lx dn=\"%s\"\n", noop ? " (no-op)" : "",
            static_cast<unsigned long>(e->e_id), op->o_req_dn.bv_val);
    rs->sr_text = nullptr;
    if (reads.count != 0) rs->sr_ctrls = reads.ctrls;
    rs->sr_err = LDAP_SUCCESS;
  } while (false);

  const int result = rs->sr_err;
  if (result == LDAP_SUCCESS && parent_is_glue && parent_empty) op->o_remove_empty_glue = 1;
  release(p);
  release(e);
  if (cursor != nullptr) kvt_cursor_close(cursor);
  if (moi == &own) kvt_ops::opinfo_done(op, moi, true);
  kvt_ops::send_result(op, rs);
  vds_graduate_commit_csn(op);
  if (rs->sr_ctrls == reads.ctrls) rs->sr_ctrls = nullptr;
  reads.free_all(op);
  return result;
}
