// The abandon request and the frontend's abandon slot.
#include "frontend/abandon.h"

#include "base/log.h"
#include "core/backend.h"
#include "core/connection.h"
#include "core/controls.h"
#include "send/send.h"
#include "vds/ldap.h"

namespace {

// LDAP defines no response for unbind or abandon and exempts bind from being abandoned. The test
// covers running operations; a deferred one is dropped whatever its tag.
bool cannot_be_abandoned(ber_tag_t tag) {
  return tag == LDAP_REQ_UNBIND || tag == LDAP_REQ_ABANDON || tag == LDAP_REQ_BIND;
}

// Returns the first match in the o_next chain, or null for an empty queue.
Operation *find_msgid(Operation *first, int msgid) {
  for (Operation *o = first; o != nullptr; o = o->o_next)
    if (o->o_hdr->oh_msgid == msgid) return o;
  return nullptr;
}

}  // namespace

int do_abandon(Operation *op, Reply *rs) {
  const char *prefix = op->o_hdr->oh_log_prefix;
  vds_log(VDS_LOG_TRACE, "%s do_abandon\n", prefix);
  ber_int_t id = 0;
  if (ber_scanf(op->o_ber, "i", &id) == LBER_ERROR) {
    vds_log(VDS_LOG_ANY, "%s do_abandon: ber_scanf failed\n", prefix);
    rs->sr_err = LDAP_PROTOCOL_ERROR;
    rs->sr_text = "decoding error";
    send_ldap_disconnect(op, rs);
    return RESULT_DISCONNECT;
  }
  vds_log(VDS_LOG_STATS, "%s ABANDON msg=%ld\n", prefix, static_cast<long>(id));
  if (get_ctrls(op, rs, 0) != LDAP_SUCCESS) {
    vds_log(VDS_LOG_ANY, "%s do_abandon: get_ctrls failed\n", prefix);
    return rs->sr_err;
  }
  vds_log(VDS_LOG_ARGS, "%s do_abandon: id=%ld\n", prefix, static_cast<long>(id));
  // Message ID 0 is reserved for unsolicited notices, so no request can match it. Abandon has no
  // response, so the bad ID is only logged.
  if (id < 1) {
    vds_log(VDS_LOG_ANY, "%s do_abandon: bad msgid %ld\n", prefix, static_cast<long>(id));
    return LDAP_SUCCESS;
  }

  Connection *c = op->o_hdr->oh_conn;
  const char *outcome = "not found";
  {
    // One lock spans search and action, so the operation found cannot leave its queue before it is
    // marked or freed.
    MutexLock lock(&c->c_mutex);
    if (Operation *o = find_msgid(c->c_ops.opq_first, id)) {
      if (cannot_be_abandoned(o->o_tag)) {
        outcome = "cannot be abandoned";
      } else {
        // The flag and oab_msgid are set before the slot call, because the databases identify the
        // target by oab_msgid.
        o->o_abandon = 1;
        op->oab_msgid = id;
        op->o_bd = frontendDB;
        rs->sr_err = frontendDB->be_info->bi_op_abandon(op, rs);
        outcome = "found";
      }
    } else if (Operation *p = find_msgid(c->c_pending_ops.opq_first, id)) {
      // A deferred operation has not started, so it is unlinked, taken off the pending count and
      // freed without involving a database.
      operation_queue_remove(&c->c_pending_ops, p);
      --c->c_nops_pending;
      vds_op_free(p, op->o_hdr->oh_thread_ctx);
      outcome = "discarded";
    }
  }
  vds_log(VDS_LOG_TRACE, "%s do_abandon: op=%ld %s\n", prefix, static_cast<long>(id), outcome);
  return rs->sr_err;
}

int fe_op_abandon(Operation *op, Reply *rs) {
  for (BackendDB *be = backendDB.bdl_first; be != nullptr; be = be->be_next) {
    op->o_bd = be;
    if (be->be_info->bi_op_abandon != nullptr) be->be_info->bi_op_abandon(op, rs);
  }
  return 0;
}
