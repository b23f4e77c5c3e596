// Add to a kvt database: the schema, the operational attributes, the parent's existence, kind
// and access, then the DN index record, the index keys and the stored entry in one write
// transaction.
#include <cstring>
#include <memory>

#include "access/update_access.h"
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

// Returns a parent found in the database; the root pseudo-entry stays.
struct ParentRelease {
  Operation *op;
  void operator()(Entry *p) const {
    if (p != &vds_entry_root) kvt_entry_return(op, p);
  }
};
using ParentHolder = std::unique_ptr<Entry, ParentRelease>;

// What an add asks of the new entry's place, looked up through the DN cursor: the entry must
// not exist, its parent must (else the closest ancestor answers, by its referrals when it is a
// referral object), the requester needs add access to the parent's children, and no subentry,
// alias or referral object can be a parent. LDAP_SUCCESS with *pid the parent's ID (0 below the
// root) and the entry's DN ending in its parent's DN as stored; otherwise the answer set in the
// reply.
int check_parent(Operation *op, Reply *rs, KvtTxnHandle *txn, KvtCursorHandle *dn_cursor,
                 ID *pid) {
  Entry *e = op->ora_entry;
  berval pdn{0, const_cast<char *>("")};
  if (!be_issuffix(op->o_bd, &e->e_nname)) dnParent(&e->e_nname, &pdn);

  Entry *found = nullptr;
  const int rc = kvt_dn2entry(op, txn, dn_cursor, &e->e_nname, &found, nullptr, 1);
  ParentHolder p(found, ParentRelease{op});
  if (rc == 0) return answer(rs, LDAP_ALREADY_EXISTS, nullptr);
  if (rc == LDAP_BUSY) return answer(rs, LDAP_BUSY, kBusy);
  if (rc != KVT_NOTFOUND) return answer(rs, LDAP_OTHER, kInternalError);

  if (p == nullptr) p.reset(&vds_entry_root);
  if (!same_dn(pdn, p->e_nname)) {
    // The parent is missing: the closest ancestor answers, by its referrals when it is a
    // referral object.
    rs->sr_matched = ch_strdup(p->e_name.bv_val);
    rs->sr_ref = p.get() != &vds_entry_root ? kvt_ops::rewritten_referrals(op, p.get()) : nullptr;
    p.reset();
    vds_log(VDS_LOG_TRACE, "kvt_add: parent does not exist\n");
    rs->sr_flags |= REPLY_MATCHED_FREE | REPLY_REF_FREE;
    return answer(rs, LDAP_REFERRAL, nullptr);
  }

  if (vds_add_parent_access(op, p.get(), &rs->sr_text) != LDAP_SUCCESS) {
    p.reset();
    vds_log(VDS_LOG_TRACE, "kvt_add: %s\n", rs->sr_text);
    rs->sr_err = LDAP_INSUFFICIENT_ACCESS;
    return rs->sr_err;
  }
  if (p.get() == &vds_entry_root) return LDAP_SUCCESS;

  if (entry_is(p.get(), vds_schema.si_oc_subentry)) {
    p.reset();
    vds_log(VDS_LOG_TRACE, "kvt_add: parent is subentry\n");
    return answer(rs, LDAP_OBJECT_CLASS_VIOLATION, kParentSubentry);
  }
  if (entry_is(p.get(), vds_schema.si_oc_alias)) {
    p.reset();
    vds_log(VDS_LOG_TRACE, "kvt_add: parent is alias\n");
    return answer(rs, LDAP_ALIAS_PROBLEM, kParentAlias);
  }
  if (entry_is(p.get(), vds_schema.si_oc_referral)) {
    rs->sr_matched = ch_strdup(p->e_name.bv_val);
    rs->sr_ref = kvt_ops::rewritten_referrals(op, p.get());
    p.reset();
    vds_log(VDS_LOG_TRACE, "kvt_add: parent is referral\n");
    rs->sr_flags |= REPLY_MATCHED_FREE | REPLY_REF_FREE;
    return answer(rs, LDAP_REFERRAL, nullptr);
  }

  *pid = p->e_id;
  if (!BER_BVISEMPTY(&p->e_nname)) {
    // A new entry carries its parent's DN as stored, whatever form the request gave it.
    berval given_parent{};
    dnParent(&e->e_name, &given_parent);
    if (!same_dn(p->e_name, given_parent)) {
      berval rdn{}, newdn{};
      dnRdn(&e->e_name, &rdn);
      build_new_dn(&newdn, &p->e_name, &rdn, nullptr);
      if (e->e_name.bv_val != op->o_req_dn.bv_val) ch_free(e->e_name.bv_val);
      e->e_name = newdn;
    }
  }
  return LDAP_SUCCESS;
}

// Stores the new entry below the parent pid: a new ID, the DN index records, the index keys
// and the entry record. LDAP_SUCCESS, or the failure set in the reply. The cursors stay the
// caller's to close; the DN cursor is closed here once its records are written.
int store_entry(Operation *op, Reply *rs, KvtTxnHandle *txn, ID pid, KvtCursorHandle *&dn_cursor,
                KvtCursorHandle *&id_cursor) {
  auto *ki = static_cast<kvt_info *>(op->o_bd->be_private);
  Entry *e = op->ora_entry;
  int rc = kvt_cursor_open(txn, ki->ki_dbis[KVT_ID2E], &id_cursor);
  if (rc != 0) {
    vds_log(VDS_LOG_TRACE, "kvt_add: kvt_cursor_open failed (%d)\n", rc);
    id_cursor = nullptr;
    return answer(rs, LDAP_OTHER, kInternalError);
  }
  rc = kvt_next_id(op->o_bd, id_cursor, &e->e_id);
  if (rc != 0) {
    vds_log(VDS_LOG_TRACE, "kvt_add: next_id failed (%d)\n", rc);
    return answer(rs, LDAP_OTHER, kInternalError);
  }

  rc = kvt_dn2id_add(op, dn_cursor, dn_cursor, pid, 1, e);
  kvt_cursor_close(dn_cursor);
  dn_cursor = nullptr;
  if (rc != 0) {
    vds_log(VDS_LOG_TRACE, "kvt_add: dn2id_add failed: %s (%d)\n", kvt_strerror(rc), rc);
    answer(rs, rc == KVT_KEYEXIST ? LDAP_ALREADY_EXISTS : LDAP_OTHER, nullptr);
    // An RDN too long for the index is the request's fault: say so.
    if (rc != KVT_KEYEXIST) kvt_dn_rdn_check(op->o_bd, &e->e_name, &e->e_nname, &rs->sr_text);
    return rs->sr_err;
  }

  if (kvt_index_entry(op, txn, INDEX_OP_ADD, e) != 0) {
    vds_log(VDS_LOG_TRACE, "kvt_add: index_entry_add failed\n");
    return answer(rs, LDAP_OTHER, kIndexFailed);
  }
  if (kvt_id2entry_add(op, txn, id_cursor, e) != 0) {
    vds_log(VDS_LOG_TRACE, "kvt_add: id2entry_add failed\n");
    return answer(rs, LDAP_OTHER, kStoreFailed);
  }
  return LDAP_SUCCESS;
}
}  // namespace

int kvt_add(Operation *op, Reply *rs) {
  auto *ki = static_cast<kvt_info *>(op->o_bd->be_private);
  Entry *e = op->ora_entry;
  char textbuf[kvt_ops::kTextBufferSize];
  kvt_op_info own{};
  kvt_op_info *moi = nullptr;
  KvtTxnHandle *txn = nullptr;
  KvtCursorHandle *dn_cursor = nullptr;
  KvtCursorHandle *id_cursor = nullptr;
  ID pid = 0;
  kvt_ops::ReadControls reads;
  const bool noop = kvt_ops::control_state(op, vds_cids.sc_noOp) != 0;

  vds_log(VDS_LOG_ARGS, "==> kvt_add: %s\n", e->e_name.bv_val);

  auto close_cursors = [&] {
    if (dn_cursor != nullptr) kvt_cursor_close(dn_cursor);
    if (id_cursor != nullptr) kvt_cursor_close(id_cursor);
    dn_cursor = id_cursor = nullptr;
  };

  do {
    rs->sr_err = entry_schema_check(op, e, nullptr, kvt_ops::control_state(op, vds_cids.sc_relax),
                                    1, nullptr, &rs->sr_text, textbuf, sizeof textbuf);
    if (rs->sr_err != LDAP_SUCCESS) {
      vds_log(VDS_LOG_TRACE, "kvt_add: entry failed schema check: %s (%d)\n",
              rs->sr_text != nullptr ? rs->sr_text : "", rs->sr_err);
      break;
    }

    if (kvt_ops::begin_write(op, &own, &moi, rs, "kvt_add") != 0) break;
    txn = moi->ko_txn;
    int rc = 0;

    rs->sr_err = vds_add_opattrs(op, &rs->sr_text, textbuf, sizeof textbuf, 1);
    if (rs->sr_err != LDAP_SUCCESS) {
      vds_log(VDS_LOG_TRACE, "kvt_add: entry failed op attrs add: %s (%d)\n",
              rs->sr_text != nullptr ? rs->sr_text : "", rs->sr_err);
      break;
    }

    if (kvt_ops::assertion_fails(op, e)) {
      answer(rs, kvt_ops::kAssertionFailed, nullptr);
      break;
    }

    rc = kvt_cursor_open(txn, ki->ki_dbis[KVT_DN2I], &dn_cursor);
    if (rc != 0) {
      vds_log(VDS_LOG_TRACE, "kvt_add: kvt_cursor_open failed (%d)\n", rc);
      dn_cursor = nullptr;
      answer(rs, LDAP_OTHER, kInternalError);
      break;
    }

    if (check_parent(op, rs, txn, dn_cursor, &pid) != LDAP_SUCCESS) break;

    if (vds_add_entry_access(op, e, &rs->sr_text) != LDAP_SUCCESS) {
      vds_log(VDS_LOG_TRACE, "kvt_add: %s\n", rs->sr_text);
      rs->sr_err = LDAP_INSUFFICIENT_ACCESS;
      break;
    }

    if (store_entry(op, rs, txn, pid, dn_cursor, id_cursor) != LDAP_SUCCESS) break;

    if (kvt_ops::control_state(op, vds_cids.sc_postRead) != 0 &&
        reads.build(op, rs, e, &vds_post_read_bv) != LDAP_SUCCESS) {
      vds_log(VDS_LOG_TRACE, "<=- kvt_add: post-read failed!\n");
      rs->sr_err = LDAP_OTHER;
      break;
    }

    close_cursors();
    rc = kvt_ops::end_write(op, &own, &moi, txn, noop);
    if (rc == kvt_ops::kNoOperation) {
      answer(rs, rc, nullptr);
      break;
    }
    if (rc != 0) {
      vds_log(VDS_LOG_ANY, "kvt_add: %s : %s (%d)\n", kCommitFailed, kvt_strerror(rc), rc);
      answer(rs, LDAP_OTHER, kCommitFailed);
      break;
    }

    vds_log(VDS_LOG_TRACE, "kvt_add: added%s id=%08lx dn=\"%s\"\n", noop ? " (no-op)" : "",
            static_cast<unsigned long>(e->e_id), e->e_name.bv_val);
    rs->sr_text = nullptr;
    if (reads.count != 0) rs->sr_ctrls = reads.ctrls;
    rs->sr_err = LDAP_SUCCESS;
  } while (false);

  const int result = rs->sr_err;
  kvt_ops::send_result(op, rs);
  if (moi == &own) {
    close_cursors();
    kvt_ops::opinfo_done(op, moi, true);
  } else {
    close_cursors();
  }
  vds_graduate_commit_csn(op);
  if (rs->sr_ctrls == reads.ctrls) rs->sr_ctrls = nullptr;
  reads.free_all(op);
  return result;
}
