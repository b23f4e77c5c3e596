// The StartTLS extended operation: prepares a plain connection for the TLS handshake, which the
// server core runs before it reads the next request; the success response goes out in clear.
#include "base/connection_settings.h"
#include "base/log.h"
#include "base/request_settings.h"
#include "daemon/connections.h"
#include "frontend/extended.h"
#include "vds/ldap.h"

namespace {

// The refusal, or success with the connection marked for the handshake (caller holds c_mutex).
int prepare_tls(Operation *op, Reply *rs, Connection *c) {
  if (c->c_is_tls) {
    rs->sr_text = "TLS already started";
    return LDAP_OPERATIONS_ERROR;
  }
  bool others_running = c->c_pending_ops.opq_first != nullptr;
  for (Operation *o = c->c_ops.opq_first; o != nullptr && !others_running; o = o->o_next)
    others_running = o != op;
  if (others_running) {
    rs->sr_text = "cannot start TLS when operations are outstanding";
    return LDAP_OPERATIONS_ERROR;
  }
  if ((global_disallows & VDS_DISALLOW_TLS_2_ANON) == 0 && !BER_BVISEMPTY(&c->c_dn)) {
    connection2anonymous(c);
    vds_log(VDS_LOG_STATS, "%s AUTHZ anonymous mech=starttls ssf=0\n", op->o_hdr->oh_log_prefix);
  }
  if ((global_disallows & VDS_DISALLOW_TLS_AUTHC) != 0 && !BER_BVISEMPTY(&c->c_dn)) {
    rs->sr_text = "cannot start TLS after authentication";
    return LDAP_OPERATIONS_ERROR;
  }
  if (vds_tls_ctx == nullptr) {
    if (default_referral != nullptr) return LDAP_REFERRAL;
    rs->sr_text = "Could not initialize TLS";
    return LDAP_UNAVAILABLE;
  }
  c->c_is_tls = 1;
  c->c_needs_tls_accept = 1;
  return LDAP_SUCCESS;
}

}  // namespace

int starttls_load(void) {
  berval oid;
  ber_str2bv(vds_EXOP_START_TLS, 0, 0, &oid);
  return load_extop2(&oid, 0, starttls_extop, 1);
}

int starttls_extop(Operation *op, Reply *rs) {
  vds_log(VDS_LOG_STATS, "%s STARTTLS\n", op->o_hdr->oh_log_prefix);
  if (op->ore_reqdata != nullptr) {
    rs->sr_text = "no request data expected";
    return LDAP_PROTOCOL_ERROR;
  }
  Connection *c = op->o_hdr->oh_conn;
  MutexLock lock(&c->c_mutex);
  return prepare_tls(op, rs, c);
}
