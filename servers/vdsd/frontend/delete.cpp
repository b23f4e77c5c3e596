// The delete request: its decoder and the frontend's delete with the removal of glue parents.
#include <cstring>

#include "core/backend_checks.h"
#include "frontend/frontend_db.h"
#include "base/log.h"
#include "frontend/update_handlers.h"
#include "core/backend_queries.h"
#include "core/pending_csn.h"
#include "send/send.h"
#include "core/controls.h"
#include "frontend/referral.h"
#include "frontend/root_dse.h"
#include "frontend/update_target.h"
#include "model/dn.h"
#include "vds/ldap.h"

int do_delete(Operation *op, Reply *rs) {
  const char *prefix = op->o_hdr->oh_log_prefix;
  void *memctx = op->o_hdr->oh_tmp_memctx;
  vds_log(VDS_LOG_TRACE, "%s do_delete\n", prefix);
  berval dn{};
  if (ber_scanf(op->o_ber, "m", &dn) == LBER_ERROR) {
    vds_log(VDS_LOG_ANY, "%s do_delete: ber_scanf failed\n", prefix);
    return fe_send_disconnect(op, rs, "decoding error");
  }

  if (get_ctrls(op, rs, 1) != LDAP_SUCCESS) {
    vds_log(VDS_LOG_ANY, "%s do_delete: get_ctrls failed\n", prefix);
  } else if (dnPrettyNormal(nullptr, &dn, &op->o_req_dn, &op->o_req_ndn, memctx) !=
             LDAP_SUCCESS) {
    vds_log(VDS_LOG_ANY, "%s do_delete: invalid dn (%s)\n", prefix, dn.bv_val);
    fe_send_result(op, rs, LDAP_INVALID_DN_SYNTAX, "invalid DN");
  } else {
    vds_log(VDS_LOG_STATS, "%s DEL dn=\"%s\"\n", prefix, op->o_req_dn.bv_val);
    if (BER_BVISEMPTY(&op->o_req_ndn)) {
      vds_log(VDS_LOG_ANY, "%s do_delete: root dse!\n", prefix);
      fe_send_result(op, rs, LDAP_UNWILLING_TO_PERFORM, "cannot delete the root DSE");
    } else if (fe_is_schema_dn(op->o_req_ndn)) {
      vds_log(VDS_LOG_ANY, "%s do_delete: subschema subentry!\n", prefix);
      fe_send_result(op, rs, LDAP_UNWILLING_TO_PERFORM, nullptr);
    } else {
      op->o_bd = frontendDB;
      rs->sr_err = frontendDB->be_info->bi_op_delete(op, rs);
    }
  }

  fe_free_request_dn(op);
  return rs->sr_err;
}

int fe_op_delete(Operation *op, Reply *rs) {
  BackendDB *caller = op->o_bd;
  UpdateTarget t{};
  bool replication = false;
  if (fe_update_select(op, rs, &op->o_req_ndn, &op->o_req_dn, &t)) {
    if (t.ut_rules->be_info->bi_op_delete == nullptr) {
      fe_send_result(op, rs, LDAP_UNWILLING_TO_PERFORM,
                     "operation not supported within namingContext");
    } else if (fe_update_replica_rule(op, rs, &op->o_req_dn, &replication)) {
      op->o_bd = t.ut_target;
      t.ut_target->be_info->bi_op_delete(op, rs);
      fe_remove_empty_glue(op, rs, t.ut_target);
    }
  }
  op->o_bd = caller;
  return rs->sr_err;
}
