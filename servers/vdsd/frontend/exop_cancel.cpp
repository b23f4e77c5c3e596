// The cancel extended operation: marks an operation of the same connection cancelled, offers
// the cancel to the databases, and waits until that operation has ended, so that the response
// tells what became of it.
#include "base/log.h"
#include "core/backend.h"
#include "daemon/connections.h"
#include "frontend/extended.h"
#include "frontend/frontend_db.h"
#include "vds/ldap.h"

namespace {

constexpr int kNoSuchOperation = 119;
constexpr int kTooLate = 120;
constexpr int kCannotCancel = 121;

Operation *find_msgid(Operation *first, int msgid) {
  for (Operation *o = first; o != nullptr; o = o->o_next)
    if (o->o_hdr->oh_msgid == msgid) return o;
  return nullptr;
}

// The checks under c_mutex: 0 with *target marked for cancelling, or the refusal.
int mark_target(Operation *op, Reply *rs, Connection *c, int msgid, Operation **target) {
  if (op->o_abandon) {
    rs->sr_text = "tried to abandon or cancel this operation";
    return LDAP_OPERATIONS_ERROR;
  }
  if (find_msgid(c->c_pending_ops.opq_first, msgid) != nullptr) {
    rs->sr_text = "too busy for Cancel, try Abandon instead";
    return kCannotCancel;
  }
  Operation *o = find_msgid(c->c_ops.opq_first, msgid);
  // A target whose cancel is done has answered and is only being let go of: it is gone.
  if (o == nullptr || o->o_cancel == VDS_CANCEL_DONE) {
    rs->sr_text = "message ID not found";
    return kNoSuchOperation;
  }
  if (o->o_tag == LDAP_REQ_BIND || o->o_tag == LDAP_REQ_UNBIND || o->o_tag == LDAP_REQ_ABANDON)
    return kCannotCancel;
  if (o->o_cancel != VDS_CANCEL_NONE) {
    rs->sr_text = "message ID already being cancelled";
    return LDAP_OPERATIONS_ERROR;
  }
  if (o == op) {
    // A cancel of itself would wait for itself: it stops, unanswered, as its target would.
    op->o_abandon = 1;
    return RESULT_NO_REPLY;
  }
  // The cancel is known before the abandon: whoever sees the operation abandoned also sees that
  // a cancel waits for its answer, so that its result goes out as "canceled" instead of being
  // dropped as an abandoned operation's.
  connection_cancel_state(o, VDS_CANCEL_REQUESTED);
  o->o_abandon = 1;
  *target = o;
  return LDAP_SUCCESS;
}

}  // namespace

int cancel_extop(Operation *op, Reply *rs) {
  if (op->ore_reqdata == nullptr) {
    rs->sr_text = "no message ID supplied";
    return LDAP_PROTOCOL_ERROR;
  }
  BerElement *ber = ber_init(op->ore_reqdata);
  if (ber == nullptr) {
    rs->sr_text = "internal error";
    return LDAP_OTHER;
  }
  ber_int_t msgid = 0;
  const bool decoded = ber_scanf(ber, "{i}", &msgid) != LBER_ERROR;
  ber_free(ber, 1);
  if (!decoded) {
    rs->sr_text = "message ID parse failed";
    return LDAP_PROTOCOL_ERROR;
  }
  vds_log(VDS_LOG_STATS, "%s CANCEL msg=%d\n", op->o_hdr->oh_log_prefix, msgid);
  if (msgid < 0) {
    rs->sr_text = "message ID invalid";
    return LDAP_PROTOCOL_ERROR;
  }

  Connection *c = op->o_hdr->oh_conn;
  Operation *target = nullptr;
  int rc = LDAP_SUCCESS;
  {
    MutexLock lock(&c->c_mutex);
    rc = mark_target(op, rs, c, msgid, &target);
  }
  if (rc != LDAP_SUCCESS) return rc;

  // The ID sits in the request data for the databases' cancel slots.
  op->ocn_msgid = msgid;
  BackendDB *caller = op->o_bd;
  for (BackendDB *be = backendDB.bdl_first; be != nullptr; be = be->be_next) {
    if (be->be_info->bi_op_cancel == nullptr) continue;
    op->o_bd = be;
    rc = be->be_info->bi_op_cancel(op, rs);
    if (rc == LDAP_SUCCESS) {
      op->o_bd = caller;
      return LDAP_SUCCESS;
    }
  }
  op->o_bd = caller;

  // The target's worker announces its outcome and then waits for DONE before it lets go of the
  // operation, so the target stays valid until the state is set below.
  const int state = connection_cancel_wait(target, VDS_CANCEL_ACKNOWLEDGED, kTooLate);
  connection_cancel_state(target, VDS_CANCEL_DONE);
  rs->sr_text = nullptr;
  return state == VDS_CANCEL_ACKNOWLEDGED ? LDAP_SUCCESS : state;
}
