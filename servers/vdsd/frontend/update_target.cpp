// Database choice, replica rules and glue clean-up of the frontend's updates.
#include "frontend/update_target.h"

#include <cstring>

#include "base/request_settings.h"
#include "core/backend_checks.h"
#include "core/backend_queries.h"
#include "core/controls.h"
#include "core/controls.h"
#include "core/pending_csn.h"
#include "frontend/frontend_db.h"
#include "frontend/referral.h"
#include "frontend/root_dse.h"
#include "model/dn.h"
#include "send/send.h"
#include "send/send.h"
#include "vds/ldap.h"

namespace {

// Sends a referral to the list rewritten for dn (the list itself when the rewrite gives
// nothing); only the rewritten copy is freed.
void send_referral(Operation *op, Reply *rs, BervalArray refs, berval *dn) {
  BervalArray rewritten = referral_rewrite(refs, nullptr, dn, -1);
  rs->sr_ref = rewritten != nullptr ? rewritten : refs;
  rs->sr_err = LDAP_REFERRAL;
  rs->sr_text = nullptr;
  op->o_hdr->oh_conn->c_send_ldap_result(op, rs);
  // Cleared before the free, so the reply keeps no pointer to the freed copy or to the configured
  // list.
  rs->sr_ref = nullptr;
  if (rewritten != nullptr) ber_bvarray_free(rewritten);
}

}  // namespace

bool fe_is_schema_dn(const berval &ndn) {
  // While the frontend has no schema DN, no DN matches. The comparison is bytewise, hence the need
  // for a normalized DN.
  const berval &schema = frontendDB->be_schema_ndn;
  return !BER_BVISNULL(&schema) && ndn.bv_len == schema.bv_len &&
         std::memcmp(ndn.bv_val, schema.bv_val, schema.bv_len) == 0;
}

void fe_free_request_dn(Operation *op) {
  void *memctx = op->o_hdr->oh_tmp_memctx;
  if (!BER_BVISNULL(&op->o_req_dn)) ber_memfree_x(op->o_req_dn.bv_val, memctx);
  if (!BER_BVISNULL(&op->o_req_ndn)) ber_memfree_x(op->o_req_ndn.bv_val, memctx);
  // Clearing both lets a second call find nothing to free.
  BER_BVZERO(&op->o_req_dn);
  BER_BVZERO(&op->o_req_ndn);
}

void fe_send_result(Operation *op, Reply *rs, int code, const char *text) {
  rs->sr_err = code;
  rs->sr_text = text;
  op->o_hdr->oh_conn->c_send_ldap_result(op, rs);
}

int fe_send_disconnect(Operation *op, Reply *rs, const char *text) {
  rs->sr_err = LDAP_PROTOCOL_ERROR;
  rs->sr_text = text;
  send_ldap_disconnect(op, rs);
  return RESULT_DISCONNECT;
}

bool fe_update_select(Operation *op, Reply *rs, berval *ndn, berval *dn, UpdateTarget *t) {
  t->ut_target = select_backend(ndn, 1);
  if (t->ut_target == nullptr) {
    if (default_referral != nullptr)
      send_referral(op, rs, default_referral, dn);
    else
      fe_send_result(op, rs, LDAP_UNWILLING_TO_PERFORM, "no global superior knowledge");
    return false;
  }
  t->ut_rules = t->ut_target;
  // Suppose dc=example carries the glue overlay and ou=a,dc=example is a database below it. An
  // update of cn=x,ou=a,dc=example then calls the slot of dc=example but obeys the rules of
  // ou=a,dc=example.
  if ((t->ut_target->be_flags & VDS_DBFLAG_GLUE_INSTANCE) != 0) {
    BackendDB *sub = select_backend(ndn, 0);
    if (sub != nullptr) t->ut_rules = sub;
  }
  // Set before the checks, which take the database from the operation, and left set for
  // fe_update_replica_rule.
  op->o_bd = t->ut_rules;
  // A failed restriction check leaves its answer in rs to be sent here, whereas the referral check
  // below has already answered when it fails.
  if (backend_check_restrictions(op, rs, nullptr) != LDAP_SUCCESS) {
    op->o_hdr->oh_conn->c_send_ldap_result(op, rs);
    return false;
  }
  return backend_check_referrals(op, rs) == LDAP_SUCCESS;
}

bool fe_update_replica_rule(Operation *op, Reply *rs, berval *dn, bool *replication) {
  BackendDB *rules = op->o_bd;
  // Kept apart from the shadow test because only the update DN passes a single-shadow database.
  // be_shadow_update alone sets *replication, yet the request is still referred or refused.
  const bool update_dn = be_gulp_update(op) != 0;
  *replication = update_dn || be_shadow_update(op) != 0;
  if ((rules->be_flags & VDS_DBFLAG_SINGLE_SHADOW) == 0 || update_dn) return true;
  BervalArray refs = rules->be_update_refs != nullptr ? rules->be_update_refs : default_referral;
  if (refs != nullptr)
    send_referral(op, rs, refs, dn);
  else
    fe_send_result(op, rs, LDAP_UNWILLING_TO_PERFORM, "shadow context; no update referral");
  return false;
}

void fe_remove_empty_glue(Operation *op, Reply *rs, BackendDB *target) {
  // Saves the pointers and lengths, not the strings. The loop only repoints these fields, so
  // putting them back restores the request exactly.
  const berval req_dn = op->o_req_dn;
  const berval req_ndn = op->o_req_ndn;
  const berval authz_dn = op->o_authz.sai_dn;
  const berval authz_ndn = op->o_authz.sai_ndn;
  const int manage_cid = vds_cids.sc_manageDSAit;
  const char manage = op->o_ctrl_flags[manage_cid];
  OpCallback *callbacks = op->o_callback;

  op->o_authz.sai_dn = target->be_rootdn;
  op->o_authz.sai_ndn = target->be_rootndn;
  // A control id of 0 is taken to mean that manageDSAit is not registered, and the flags are then
  // left alone.
  if (manage_cid != 0) op->o_ctrl_flags[manage_cid] = VDS_CONTROL_NONCRITICAL;
  OpCallback discard{nullptr, vds_null_cb, nullptr, nullptr};
  while (rs->sr_err == LDAP_SUCCESS && op->o_remove_empty_glue) {
    // Reset before each delete, so the loop goes on only if that delete raises it again. If
    // removing cn=x,ou=b,ou=a,dc=example empties the glue ou=b, the first pass deletes ou=b;
    // should that empty ou=a, the next pass deletes ou=a, and the suffix dc=example ends the loop.
    op->o_remove_empty_glue = 0;
    if (be_issuffix(target, &op->o_req_ndn)) break;
    berval parent;
    dnParent(&op->o_req_ndn, &parent);
    // A suffix entry stays, glue or not.
    if (be_issuffix(target, &parent)) break;
    op->o_req_dn = parent;
    op->o_req_ndn = parent;
    op->o_callback = &discard;
    // Calls the slot directly, without the frontend's checks. The outcome lands in rs->sr_err,
    // where a failure stops the climb.
    target->be_info->bi_op_delete(op, rs);
  }

  op->o_req_dn = req_dn;
  op->o_req_ndn = req_ndn;
  op->o_authz.sai_dn = authz_dn;
  op->o_authz.sai_ndn = authz_ndn;
  if (manage_cid != 0) op->o_ctrl_flags[manage_cid] = manage;
  // discard lives on this stack frame, so the operation must not keep pointing to it after the
  // return.
  op->o_callback = callbacks;
  op->o_remove_empty_glue = 0;
}
