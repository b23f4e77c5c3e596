// Compare against a database: an attribute value assertion tested on one entry, with the
// referral and no-such-object answers that disclose an entry only to those allowed to know it.
#include "access/access.h"
#include "backends/kvt/kvt_store.h"
#include "backends/kvt/kvt_update.h"
#include "base/log.h"
#include "core/controls.h"
#include "frontend/referral.h"
#include "frontend/update_handlers.h"
#include "memory/memory.h"
#include "schema/internal_schema.h"
#include "vds/ldap.h"

using kvt_ops::entry_is;

namespace {
constexpr char kInternalError[] = "internal error";
constexpr char kBusy[] = "ldap server busy";

bool may_disclose(Operation *op, Entry *e) {
  return access_allowed_mask(op, e, vds_schema.si_ad_entry, nullptr, VDS_ACL_DISCLOSE, nullptr,
                             nullptr) != 0;
}
}  // namespace

int store_compare(Operation *op, Reply *rs, OpStore &store) {
  const int manage_dsait = kvt_ops::control_state(op, vds_cids.sc_manageDSAit);

  if (store.begin_read(op) != 0) {
    rs->sr_err = LDAP_OTHER;
    rs->sr_text = kInternalError;
    kvt_ops::send_result(op, rs);
    return rs->sr_err;
  }

  // A lock conflict of the look-up is answered by looking again.
  Entry *e = nullptr;
  const int rc = repeat_read(op, store, [&] { return store.find(op, &op->o_req_ndn, &e, 1); });
  if (rc == LDAP_BUSY) {
    rs->sr_err = LDAP_BUSY;
    rs->sr_text = kBusy;
    kvt_ops::send_result(op, rs);
  } else if (rc != 0 && !store.not_found(rc)) {
    rs->sr_err = LDAP_OTHER;
    rs->sr_text = kInternalError;
    kvt_ops::send_result(op, rs);
  } else if (store.not_found(rc)) {
    // The closest existing ancestor, when there is one, names itself only to those who may
    // know it exists.
    rs->sr_err = LDAP_REFERRAL;
    if (e == nullptr) {
      rs->sr_ref = kvt_ops::default_referrals(op);
      if (rs->sr_ref == nullptr) rs->sr_err = LDAP_NO_SUCH_OBJECT;
    } else if (!may_disclose(op, e)) {
      rs->sr_err = LDAP_NO_SUCH_OBJECT;
    } else {
      rs->sr_matched = ch_strdup(e->e_name.bv_val);
      rs->sr_ref = kvt_ops::rewritten_referrals(op, e);
    }
    if (e != nullptr) {
      store.give_back(op, e);
      e = nullptr;
    }
    rs->sr_flags |= REPLY_MATCHED_FREE | REPLY_REF_FREE;
    kvt_ops::send_result(op, rs);
  } else if (manage_dsait == 0 && entry_is(e, vds_schema.si_oc_referral)) {
    if (!may_disclose(op, e)) {
      rs->sr_err = LDAP_NO_SUCH_OBJECT;
    } else {
      rs->sr_ref = get_entry_referrals(op, e);
      rs->sr_err = LDAP_REFERRAL;
      rs->sr_matched = e->e_name.bv_val;
    }
    vds_log(VDS_LOG_TRACE, "entry is referral\n");
    kvt_ops::send_result(op, rs);
    ber_bvarray_free(rs->sr_ref);
    rs->sr_ref = nullptr;
    rs->sr_matched = nullptr;
  } else {
    rs->sr_err = vds_compare_entry(op, e, op->orc_assertion);
    kvt_ops::send_result(op, rs);
    if (rs->sr_err == LDAP_COMPARE_TRUE || rs->sr_err == LDAP_COMPARE_FALSE)
      rs->sr_err = LDAP_SUCCESS;
  }

  if (e != nullptr) store.give_back(op, e);
  store.end_read(op);
  return rs->sr_err;
}

int kvt_compare(Operation *op, Reply *rs) {
  KvtStore store(op);
  return store_compare(op, rs, store);
}
