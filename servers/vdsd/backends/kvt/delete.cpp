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

void release(Operation *op, Entry **x) {
  if (*x != nullptr) kvt_entry_return(op, *x);
  *x = nullptr;
}

// A referral for an entry that is not there (the sender frees its DN and referrals).
int no_such_object(Operation *op, Reply *rs) {
  vds_log(VDS_LOG_ARGS, "<=- kvt_delete: no such object %s\n", op->o_req_dn.bv_val);
  rs->sr_flags |= REPLY_MATCHED_FREE | REPLY_REF_FREE;
  return answer(rs, LDAP_REFERRAL, nullptr);
}

// The answer for a missing parent: from its closest existing ancestor *x, or from the default
// referral when there is none. *x is returned.
int missing_parent(Operation *op, Reply *rs, Entry **x) {
  if (*x == nullptr || BER_BVISEMPTY(&(*x)->e_name)) {
    rs->sr_ref = kvt_ops::default_referrals(op);
  } else {
    rs->sr_matched = ch_strdup((*x)->e_name.bv_val);
    rs->sr_ref = kvt_ops::rewritten_referrals(op, *x);
  }
  release(op, x);
  return no_such_object(op, rs);
}

// The answer for a missing or hidden entry named by the known entry *x, which is returned.
int known_entry(Operation *op, Reply *rs, Entry **x) {
  rs->sr_matched = ch_strdup((*x)->e_name.bv_val);
  rs->sr_ref = kvt_ops::rewritten_referrals(op, *x);
  release(op, x);
  return no_such_object(op, rs);
}

// Finds the parent (DN pdn; none for a suffix entry) into *p and the entry into *e through the
// DN cursor; a glue entry counts as missing unless the manageDSAit control is sent.
// LDAP_SUCCESS, or the answer set in the reply.
int find_entry(Operation *op, Reply *rs, KvtTxnHandle *txn, KvtCursorHandle *cursor,
               berval *pdn, Entry **p, Entry **e) {
  int rc = kvt_dn2entry(op, txn, cursor, pdn, p, nullptr, 1);
  if (rc == KVT_NOTFOUND && !BER_BVISEMPTY(pdn)) return missing_parent(op, rs, p);
  if (rc == LDAP_BUSY) {
    release(op, p);
    return answer(rs, LDAP_BUSY, kBusy);
  }
  if (rc != 0 && rc != KVT_NOTFOUND) {
    release(op, p);
    return answer(rs, LDAP_OTHER, kInternalError);
  }
  if (rc == KVT_NOTFOUND) release(op, p);  // a suffix entry: no parent in the database

  rc = kvt_dn2entry(op, txn, cursor, &op->o_req_ndn, e, nullptr, 0);
  if (rc == KVT_NOTFOUND) return *p != nullptr ? known_entry(op, rs, p) : missing_parent(op, rs, p);
  if (rc == LDAP_BUSY) return answer(rs, LDAP_BUSY, kBusy);
  if (rc != 0) return answer(rs, LDAP_OTHER, kInternalError);

  if (kvt_ops::control_state(op, vds_cids.sc_manageDSAit) == 0 &&
      entry_is(*e, vds_schema.si_oc_glue))
    return known_entry(op, rs, e);
  return LDAP_SUCCESS;
}

// Removes the entry, a leaf, inside the write transaction: its DN index records (through the
// cursor, which is closed then), its index keys and its stored record; the deletion's CSN
// enters the entryCSN index (not on a replication shadow). LDAP_SUCCESS, or the failure set in
// the reply.
int remove_entry(Operation *op, Reply *rs, KvtTxnHandle *txn, KvtCursorHandle **cursor,
                 Entry *e) {
  rs->sr_text = nullptr;
  int rc = kvt_dn2id_children(op, txn, e);
  if (rc == 0) {
    vds_log(VDS_LOG_ARGS, "<=- kvt_delete: non-leaf %s\n", op->o_req_dn.bv_val);
    return answer(rs, LDAP_NOT_ALLOWED_ON_NONLEAF, kNonLeaf);
  }
  if (rc != KVT_NOTFOUND) {
    vds_log(VDS_LOG_ARGS, "<=- kvt_delete: has_children failed: %s (%d)\n", kvt_strerror(rc),
            rc);
    return answer(rs, LDAP_OTHER, kInternalError);
  }

  rc = kvt_dn2id_delete(op, *cursor, e->e_id, 1);
  kvt_cursor_close(*cursor);
  *cursor = nullptr;
  if (rc != 0) {
    vds_log(VDS_LOG_TRACE, "<=- kvt_delete: dn2id failed: %s (%d)\n", kvt_strerror(rc), rc);
    return answer(rs, LDAP_OTHER, kDnIndexFailed);
  }

  rc = kvt_index_entry(op, txn, INDEX_OP_DELETE, e);
  if (rc != 0) {
    vds_log(VDS_LOG_TRACE, "<=- kvt_delete: index failed: %s (%d)\n", kvt_strerror(rc), rc);
    return answer(rs, LDAP_OTHER, kIndexFailed);
  }

  if ((op->o_bd->be_flags & kShadowDb) == 0) {
    berval csns[2] = {op->o_csn, {0, nullptr}};
    if (kvt_index_values(op, txn, vds_schema.si_ad_entryCSN, csns, 0, INDEX_OP_ADD) != 0)
      return answer(rs, LDAP_OTHER, kCsnIndexFailed);
  }

  rc = kvt_id2entry_delete(op->o_bd, txn, e);
  if (rc != 0) {
    vds_log(VDS_LOG_TRACE, "<=- kvt_delete: id2entry failed: %s (%d)\n", kvt_strerror(rc), rc);
    return answer(rs, LDAP_OTHER, kEntryDeleteFailed);
  }
  return LDAP_SUCCESS;
}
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
  const bool noop = kvt_ops::control_state(op, vds_cids.sc_noOp) != 0;

  vds_log(VDS_LOG_ARGS, "==> kvt_delete: %s\n", op->o_req_dn.bv_val);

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
      answer(rs, LDAP_OTHER, kInternalError);
      break;
    }

    if (find_entry(op, rs, txn, cursor, &pdn, &p, &e) != LDAP_SUCCESS) break;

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

    if (kvt_ops::check_named_entry(op, rs, e, vds_delete_entry_access, "kvt_delete") !=
        LDAP_SUCCESS)
      break;

    if (kvt_ops::control_state(op, vds_cids.sc_preRead) != 0 &&
        reads.build(op, rs, e, &vds_pre_read_bv) != LDAP_SUCCESS) {
      vds_log(VDS_LOG_TRACE, "<=- kvt_delete: pre-read failed!\n");
      rs->sr_err = LDAP_OTHER;
      break;
    }

    if (remove_entry(op, rs, txn, &cursor, e) != LDAP_SUCCESS) break;

    if (!BER_BVISEMPTY(&pdn)) {
      parent_is_glue = entry_is(p, vds_schema.si_oc_glue);
      rc = kvt_dn2id_children(op, txn, p);
      if (rc == KVT_NOTFOUND) {
        parent_empty = true;
      } else if (rc != 0) {
        vds_log(VDS_LOG_ARGS, "<=- kvt_delete: has_children failed: %s (%d)\n",
                kvt_strerror(rc), rc);
        answer(rs, LDAP_OTHER, kInternalError);
        break;
      }
    }
    release(op, &p);

    rc = kvt_ops::end_write(op, &own, &moi, txn, noop);
    if (rc == kvt_ops::kNoOperation) {
      answer(rs, rc, nullptr);
      break;
    }
    if (rc != 0) {
      vds_log(VDS_LOG_ANY, "kvt_delete: txn_%s failed: %s (%d)\n",
              noop ? "abort (no-op)" : "commit", kvt_strerror(rc), rc);
      answer(rs, LDAP_OTHER, kCommitFailed);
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
  release(op, &p);
  release(op, &e);
  if (cursor != nullptr) kvt_cursor_close(cursor);
  if (moi == &own) kvt_ops::opinfo_done(op, moi, true);
  kvt_ops::send_result(op, rs);
  vds_graduate_commit_csn(op);
  if (rs->sr_ctrls == reads.ctrls) rs->sr_ctrls = nullptr;
  reads.free_all(op);
  return result;
}
