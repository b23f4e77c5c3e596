// What the kvt operations share: control states, class tests, the referral lists of their
// answers, the checks of a found entry and the read controls.
#include <cstring>

#include "backends/kvt/kvt_update.h"
#include "base/log.h"
#include "base/request_settings.h"
#include "core/connection.h"
#include "core/controls.h"
#include "core/filter.h"
#include "frontend/referral.h"
#include "memory/memory.h"
#include "schema/internal_schema.h"
#include "schema/object_class.h"
#include "send/send.h"
#include "vds/ldap.h"

namespace kvt_ops {

namespace {
constexpr char kInternalError[] = "internal error";
}  // namespace

// Returning the code lets a caller set the reply and leave in one statement. The text is stored as
// a pointer, not copied, so it must outlive the reply's use of it.
int answer(Reply *rs, int code, const char *text) {
  rs->sr_err = code;
  rs->sr_text = text;
  return code;
}

// An id outside 1 to VDS_MAX_CIDS - 1 reads as an absent control, which also keeps the index
// within o_ctrl_flags.
int control_state(Operation *op, int cid) {
  if (cid <= 0 || cid >= VDS_MAX_CIDS) return 0;
  return op->o_ctrl_flags[cid] & VDS_CONTROL_MASK;
}

// Without the control nothing fails. With it, any result but LDAP_COMPARE_TRUE counts as a
// failure, including a filter that cannot be evaluated.
bool assertion_fails(Operation *op, Entry *e) {
  const int cid = vds_cids.sc_assert;
  if (control_state(op, cid) == 0 || op->o_controls == nullptr) return false;
  return test_filter(op, e, static_cast<Filter *>(op->o_controls[cid])) != LDAP_COMPARE_TRUE;
}

bool entry_is(Entry *e, ObjectClass *oc) {
  return oc != nullptr && is_entry_objectclass(e, oc, VDS_OCF_SET_FLAGS);
}

// Ends the transaction if the record still holds one, then takes the record off the operation. A
// thread's reader is reset since the thread keeps it; others are aborted, a writer through the
// call that also takes the kvt_info. ko_refs is not consulted and the record is not freed: its
// memory stays with the caller.
void opinfo_done(Operation *op, kvt_op_info *moi, bool writer) {
  if (moi->ko_txn != nullptr) {
    if ((moi->ko_flags & KVT_OPINFO_READER) != 0)
      kvt_txn_reset(moi->ko_txn);
    else if (!writer)
      kvt_txn_abort(moi->ko_txn);
    else
      kvt_txn_abort_w(static_cast<kvt_info *>(op->o_bd->be_private), moi->ko_txn);
    moi->ko_txn = nullptr;
  }
  for (OperationExtra **p = &op->o_extra; *p != nullptr; p = &(*p)->oe_next)
    if (*p == &moi->ko_extra) {
      *p = moi->ko_extra.oe_next;
      break;
    }
  moi->ko_extra.oe_next = nullptr;
  moi->ko_extra.oe_key = nullptr;
}

// With a null rs the failure is only returned; otherwise the error is also sent, and the caller
// must not send a second result.
int begin_read(Operation *op, kvt_op_info *own, kvt_op_info **moi, Reply *rs) {
  *moi = own;
  const int rc = kvt_opinfo_get(op, static_cast<kvt_info *>(op->o_bd->be_private), 1, moi);
  if (rc != 0) {
    *moi = nullptr;
    if (rs != nullptr) {
      rs->sr_err = LDAP_OTHER;
      rs->sr_text = kInternalError;
      send_result(op, rs);
    }
  }
  return rc;
}

// Unlike begin_read, a failure is set in rs but not sent. sr_text is cleared on success too, so no
// earlier text reaches the answer.
int begin_write(Operation *op, kvt_op_info *own, kvt_op_info **moi, Reply *rs, const char *name) {
  *moi = own;
  const int rc = kvt_opinfo_get(op, static_cast<kvt_info *>(op->o_bd->be_private), 0, moi);
  rs->sr_text = nullptr;
  if (rc != 0) {
    vds_log(VDS_LOG_TRACE, "%s: txn_begin failed: %s (%d)\n", name, kvt_strerror(rc), rc);
    *moi = nullptr;
    rs->sr_err = LDAP_OTHER;
    rs->sr_text = kInternalError;
  }
  return rc;
}

int end_write(Operation *op, kvt_op_info *own, kvt_op_info **moi, KvtTxnHandle *txn, bool noop) {
  // A different record means the operation joined a transaction begun further up. It is neither
  // committed nor aborted here, even for a no-op, and its owner ends it.
  if (*moi != own) return 0;
  auto *ki = static_cast<kvt_info *>(op->o_bd->be_private);
  // The handle is detached first because opinfo_done aborts whatever transaction the record still
  // holds; the commit below would then work on a dead one.
  own->ko_txn = nullptr;
  opinfo_done(op, own, true);
  *moi = nullptr;
  if (noop) {
    kvt_txn_abort_w(ki, txn);
    return kNoOperation;
  }
  return kvt_txn_commit_w(ki, txn);
}

void send_result(Operation *op, Reply *rs) { op->o_hdr->oh_conn->c_send_ldap_result(op, rs); }

// A null text becomes an empty string, so the result is a copy in the operation's memory in either
// case.
char *op_strdup(Operation *op, const char *text) {
  return ber_strdup_x(text != nullptr ? text : "", op->o_hdr->oh_tmp_memctx);
}

// Null for an entry that is no referral. The entry's own list is freed once rewritten, and the
// returned list is the caller's to free.
BervalArray rewritten_referrals(Operation *op, Entry *x) {
  if (!entry_is(x, vds_schema.si_oc_referral)) return nullptr;
  BervalArray refs = get_entry_referrals(op, x);
  BervalArray out = referral_rewrite(refs, &x->e_name, &op->o_req_dn, -1);
  ber_bvarray_free(refs);
  return out;
}

BervalArray default_referrals(Operation *op) {
  return default_referral != nullptr
             ? referral_rewrite(default_referral, nullptr, &op->o_req_dn, -1)
             : nullptr;
}

// The order decides what a client learns: a failed assertion is answered first, and the referral's
// targets are given only after the access check has passed.
int check_named_entry(Operation *op, Reply *rs, Entry *e, EntryAccessCheck access,
                      const char *name) {
  if (assertion_fails(op, e)) {
    rs->sr_err = kAssertionFailed;
    rs->sr_text = nullptr;
    return rs->sr_err;
  }
  if (access(op, e, &rs->sr_text) != LDAP_SUCCESS) {
    vds_log(VDS_LOG_TRACE, "<=- %s: no access to entry: %s\n", name,
            rs->sr_text != nullptr ? rs->sr_text : "");
    rs->sr_err = LDAP_INSUFFICIENT_ACCESS;
    return rs->sr_err;
  }
  // Under the manageDSAit control a referral entry is handled as an ordinary one, so that it can
  // itself be changed.
  if (control_state(op, vds_cids.sc_manageDSAit) == 0 && entry_is(e, vds_schema.si_oc_referral)) {
    vds_log(VDS_LOG_TRACE, "%s: entry %s is referral\n", name, e->e_name.bv_val);
    rs->sr_ref = get_entry_referrals(op, e);
    // The name is copied so that the reply does not depend on the entry staying held; the two
    // flags mark the copy and the referral list for freeing with the reply.
    rs->sr_matched = ch_strdup(e->e_name.bv_val);
    rs->sr_flags |= REPLY_MATCHED_FREE | REPLY_REF_FREE;
    rs->sr_err = LDAP_REFERRAL;
    rs->sr_text = nullptr;
    return rs->sr_err;
  }
  return LDAP_SUCCESS;
}

int ReadControls::build(Operation *op, Reply *rs, Entry *e, const berval *oid) {
  LDAPControl **slot = &ctrls[count];
  const int rc = vds_read_controls(op, rs, e, oid, slot);
  // Cleared on success and failure alike, so the reply keeps no pointer to an entry the caller
  // will give back.
  rs->sr_entry = nullptr;
  rs->sr_attrs = nullptr;
  if (rc != LDAP_SUCCESS) {
    // A response control the client asked for cannot be given: the update is refused rather
    // than answered as a success it would not be able to read back.
    if (*slot != nullptr) {
      vds_sl_free((*slot)->ldctl_value.bv_val, op->o_hdr->oh_tmp_memctx);
      ch_free(*slot);
      *slot = nullptr;
    }
    // The address is compared, not the content: a caller must pass vds_pre_read_bv itself, as a
    // copy of it would select the post-read text.
    rs->sr_text = oid == &vds_pre_read_bv ? kPreReadFailed : kPostReadFailed;
    return LDAP_OTHER;
  }
  // The slot counts only once it is filled, so free_all never meets a failed one.
  ++count;
  return LDAP_SUCCESS;
}

// The value and the control come from different allocators and are released separately. Resetting
// count makes a second call harmless.
void ReadControls::free_all(Operation *op) {
  for (int i = 0; i < count; ++i) {
    vds_sl_free(ctrls[i]->ldctl_value.bv_val, op->o_hdr->oh_tmp_memctx);
    ch_free(ctrls[i]);
    ctrls[i] = nullptr;
  }
  count = 0;
}

}  // namespace kvt_ops
