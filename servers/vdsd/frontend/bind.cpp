// The bind request: decoding it, the bind policy of the frontend (anonymous, unauthenticated
// and simple binds, SASL handed to the SASL exchange), and installing a simple bind's identity.
#include "frontend/bind.h"

#include <atomic>
#include <cstring>

#include "auth/sasl.h"
#include "base/connection_settings.h"
#include "base/log.h"
#include "base/request_settings.h"
#include "core/backend.h"
#include "core/backend_checks.h"
#include "core/connection.h"
#include "core/controls.h"
#include "daemon/connections.h"
#include "memory/memory.h"
#include "model/dn.h"
#include "send/send.h"
#include "vds/ldap.h"

namespace {

constexpr ber_tag_t kOctetString = 0x04;
// A writable array, because berval's bv_val is a plain char pointer. Its storage is static, so an
// orb_mechanism that points here must never be freed.
char kSimpleMechanism[] = "SIMPLE";

void send_result(Operation *op, Reply *rs) { op->o_hdr->oh_conn->c_send_ldap_result(op, rs); }

// Sends the result and hands the same code back, so a caller can refuse and return in one
// statement.
int send_refusal(Operation *op, Reply *rs, int code, const char *text) {
  rs->sr_err = code;
  rs->sr_text = text;
  send_result(op, rs);
  return code;
}

// The event loop reads the flag without the connection mutex.
void end_sasl_exchange(Connection *c) {
  std::atomic_ref<unsigned char>(c->c_sasl_bind_in_progress).store(0, std::memory_order_relaxed);
}
// Both callers hold c_mutex, which keeps the answer in step with the mechanism or authorization
// database they handle next.
bool sasl_exchange_running(Connection *c) {
  return std::atomic_ref<unsigned char>(c->c_sasl_bind_in_progress)
             .load(std::memory_order_relaxed) != 0;
}

// Zeroing after the free lets the field be refilled by ber_dupbv or tested as empty without
// leaving a stale pointer.
void free_heap_bv(berval *bv) {
  ch_free(bv->bv_val);
  BER_BVZERO(bv);
}

// Cuts the text to length 0, keeping its storage.
void empty_in_place(berval *bv) {
  if (bv->bv_val != nullptr) bv->bv_val[0] = '\0';
  bv->bv_len = 0;
}

// Checks protocol, mechanism and restrictions before touching the connection's SASL state, so a
// refused request leaves a running exchange as it was.
int sasl_bind(Operation *op, Reply *rs) {
  Connection *c = op->o_hdr->oh_conn;
  // Version 2 can get this far when VDS_ALLOW_BIND_V2 is set. A simple bind is then served, but
  // SASL ends in a notice of disconnection.
  if (op->o_hdr->oh_protocol < 3) {
    vds_log(VDS_LOG_ANY, "do_bind: sasl with LDAPv%ld\n",
            static_cast<long>(op->o_hdr->oh_protocol));
    rs->sr_err = LDAP_PROTOCOL_ERROR;
    rs->sr_text = "SASL bind requires LDAPv3";
    send_ldap_disconnect(op, rs);
    return RESULT_DISCONNECT;
  }
  if (BER_BVISEMPTY(&op->orb_mechanism)) {
    vds_log(VDS_LOG_ANY, "do_bind: no sasl mechanism provided\n");
    return send_refusal(op, rs, LDAP_AUTH_METHOD_NOT_SUPPORTED, "no SASL mechanism provided");
  }
  if (backend_check_restrictions(op, rs, &op->orb_mechanism) != LDAP_SUCCESS) {
    send_result(op, rs);
    return rs->sr_err;
  }
  {
    // A running exchange continues only if the mechanism matches byte for byte; a different name
    // resets it. With no exchange running, the old name is freed and this one is copied, since the
    // request's bytes do not outlive the operation. The lock is released before vds_sasl_bind is
    // called.
    MutexLock lock(&c->c_mutex);
    if (sasl_exchange_running(c)) {
      const berval &running = c->c_sasl_bind_mech;
      if (running.bv_len != op->orb_mechanism.bv_len ||
          std::memcmp(running.bv_val, op->orb_mechanism.bv_val, running.bv_len) != 0)
        vds_sasl_reset(c);
    } else {
      free_heap_bv(&c->c_sasl_bind_mech);
      ber_dupbv(&c->c_sasl_bind_mech, &op->orb_mechanism);
    }
    c->c_sasl_bindop = op;
  }
  return vds_sasl_bind(op, rs);
}

// An anonymous or unauthenticated simple bind: the policy decides, the connection stays
// anonymous.
int anonymous_bind(Operation *op, Reply *rs) {
  // The tests run in order and the first that fails decides. A password without a DN gives
  // invalidCredentials unless VDS_ALLOW_BIND_ANON_CRED is set; a DN without a password gives
  // unwillingToPerform unless VDS_ALLOW_BIND_ANON_DN is set. With both fields empty, only the
  // general ban on anonymous binds and the restrictions remain.
  rs->sr_err = LDAP_SUCCESS;
  rs->sr_text = nullptr;
  if (!BER_BVISEMPTY(&op->orb_credentials) && (global_allows & VDS_ALLOW_BIND_ANON_CRED) == 0) {
    rs->sr_err = LDAP_INVALID_CREDENTIALS;
  } else if (!BER_BVISEMPTY(&op->o_req_ndn) && (global_allows & VDS_ALLOW_BIND_ANON_DN) == 0) {
    rs->sr_err = LDAP_UNWILLING_TO_PERFORM;
    rs->sr_text = "unauthenticated bind (DN with no password) disallowed";
  } else if ((global_disallows & VDS_DISALLOW_BIND_ANON) != 0) {
    rs->sr_err = LDAP_INAPPROPRIATE_AUTH;
    rs->sr_text = "anonymous bind disallowed";
  } else {
    // The return value is not needed, because the check leaves its code in rs, and that is what is
    // sent and returned below.
    backend_check_restrictions(op, rs, &op->orb_mechanism);
  }
  send_result(op, rs);
  vds_log(VDS_LOG_TRACE, "do_bind: v%d anonymous bind\n", op->o_hdr->oh_protocol);
  return rs->sr_err;
}

// Sends every outcome itself or through the function it calls. The one case it must complete is a
// database slot that returns LDAP_SUCCESS: the identity is then installed and the result sent by
// fe_op_bind_success.
int simple_bind(Operation *op, Reply *rs, BackendDB *frontend) {
  // Set before the anonymous branch, which passes the mechanism to the restriction check. The
  // length is 6, without the terminating zero.
  op->orb_mechanism.bv_val = kSimpleMechanism;
  op->orb_mechanism.bv_len = sizeof kSimpleMechanism - 1;
  // Either field being empty is enough: a DN with an empty password never reaches a database, so
  // it cannot pass for an authenticated bind.
  if (BER_BVISEMPTY(&op->orb_credentials) || BER_BVISEMPTY(&op->o_req_ndn))
    return anonymous_bind(op, rs);
  if ((global_disallows & VDS_DISALLOW_BIND_SIMPLE) != 0) {
    send_refusal(op, rs, LDAP_UNWILLING_TO_PERFORM, "unwilling to perform simple authentication");
    vds_log(VDS_LOG_TRACE, "do_bind: v%d simple bind(%s) disallowed\n", op->o_hdr->oh_protocol,
            op->o_req_ndn.bv_val);
    return rs->sr_err;
  }
  op->o_bd = select_backend(&op->o_req_ndn, 0);
  if (op->o_bd == nullptr) {
    // A bind never answers with a referral or noSuchObject.
    op->o_bd = frontend;
    return send_refusal(op, rs, LDAP_INVALID_CREDENTIALS, nullptr);
  }
  if (backend_check_restrictions(op, rs, nullptr) != LDAP_SUCCESS) {
    send_result(op, rs);
    return rs->sr_err;
  }
  if (op->o_bd->be_info->bi_op_bind == nullptr)
    return send_refusal(op, rs, LDAP_UNWILLING_TO_PERFORM,
                        "operation not supported within naming context");
  // Cleared before the database runs, so that no cookie from an earlier bind stays with the new
  // identity.
  op->o_hdr->oh_conn->c_authz_cookie = nullptr;
  const int rc = op->o_bd->be_info->bi_op_bind(op, rs);
  // LDAP_SUCCESS means accepted but not yet answered. Any other code has been answered by the
  // slot, and a bound DN it may have left is freed because no connection will take it over.
  if (rc == LDAP_SUCCESS) return fe_op_bind_success(op, rs);
  free_heap_bv(&op->orb_bound_dn);
  return rc;
}

// Decodes a bind request (its method and SASL mechanism into method and mech), answers what
// is wrong with it, and passes the rest to the frontend database: the result.
// The request's leading fields, "{imt" as ber_scanf reads them, field by field without the
// format walk; an element traced at the BER level goes through ber_scanf for its trace lines.
ber_tag_t decode_leading_fields(BerElement *ber, ber_int_t *version, berval *dn,
                                ber_tag_t *method) {
  if (ber->ber_debug != 0) return ber_scanf(ber, "{imt", version, dn, method);
  ber_len_t len = 0;
  // The outer tag is skipped without checking its value; only a failed read counts. LBER_DEFAULT
  // and LBER_ERROR are the same value in liblber, so the caller's comparison catches either.
  if (ber_skip_tag(ber, &len) == LBER_DEFAULT) return LBER_DEFAULT;
  ber_tag_t tag = ber_get_int(ber, version);
  if (tag != LBER_DEFAULT) tag = ber_get_stringbv(ber, dn, 0);
  // The tag is only peeked at. The method's element stays unread for run_bind_request, which
  // decodes it as a SASL sequence or as a password depending on this tag.
  if (tag != LBER_DEFAULT) tag = *method = ber_peek_tag(ber, &len);
  // A failure after the DN was read clears it, so the caller never sees a half-decoded request.
  if (tag == LBER_DEFAULT) BER_BVZERO(dn);
  return tag;
}

// A simple bind's password and the request's end, "m}" as ber_scanf reads them.
ber_tag_t decode_password(BerElement *ber, berval *password) {
  if (ber->ber_debug != 0) return ber_scanf(ber, "m}", password);
  // The closing brace of the format reads no bytes, so fetching the string alone does the same
  // work.
  return ber_get_stringbv(ber, password, 0);
}

// Decodes the request, refuses what is malformed, and calls the frontend slot with o_bd set to
// frontendDB. The method and mechanism go back through the references because do_bind records them
// once the bind has succeeded. The request DNs are left for do_bind to free on every path.
int run_bind_request(Operation *op, Reply *rs, ber_tag_t &method, berval &mech) {
  const char *prefix = op->o_hdr->oh_log_prefix;
  Connection *c = op->o_hdr->oh_conn;
  void *memctx = op->o_hdr->oh_tmp_memctx;
  ber_int_t version = 0;
  berval dn{};
  BER_BVZERO(&op->orb_credentials);
  BER_BVZERO(&op->orb_mechanism);
  BER_BVZERO(&op->orb_bound_dn);

  bool decoded = decode_leading_fields(op->o_ber, &version, &dn, &method) != LBER_ERROR;
  if (decoded) {
    // Stored before the version is validated, since later refusals and log lines already use
    // oh_protocol. The connection's own c_protocol changes only after the version checks pass.
    op->o_hdr->oh_protocol = version;
    op->orb_method = static_cast<int>(method);
    if (method == LDAP_AUTH_SASL) {
      ber_len_t len = 0;
      decoded = ber_scanf(op->o_ber, "{m", &mech) != LBER_ERROR;
      // SASL credentials are optional. Peeking first keeps a request with only a mechanism from
      // failing to decode; its credentials stay zeroed.
      if (decoded && ber_peek_tag(op->o_ber, &len) == kOctetString)
        decoded = ber_scanf(op->o_ber, "m", &op->orb_credentials) != LBER_ERROR;
      if (decoded) decoded = ber_scanf(op->o_ber, "}}") != LBER_ERROR;
    } else {
      decoded = decode_password(op->o_ber, &op->orb_credentials) != LBER_ERROR;
    }
  }
  if (!decoded) {
    vds_log(VDS_LOG_ANY, "%s do_bind: ber_scanf failed\n", prefix);
    rs->sr_err = LDAP_PROTOCOL_ERROR;
    rs->sr_text = "decoding error";
    send_ldap_disconnect(op, rs);
    return RESULT_DISCONNECT;
  }

  if (get_ctrls(op, rs, 1) != LDAP_SUCCESS) {
    vds_log(VDS_LOG_ANY, "%s do_bind: get_ctrls failed\n", prefix);
    return rs->sr_err;
  }
  if (dnPrettyNormal(nullptr, &dn, &op->o_req_dn, &op->o_req_ndn, memctx) != LDAP_SUCCESS) {
    vds_log(VDS_LOG_ANY, "%s do_bind: invalid dn (%s)\n", prefix, dn.bv_val);
    return send_refusal(op, rs, LDAP_INVALID_DN_SYNTAX, "invalid DN");
  }
  vds_log(VDS_LOG_STATS, "%s BIND dn=\"%s\" method=%ld\n", prefix, op->o_req_dn.bv_val,
          static_cast<long>(method));
  if (method == LDAP_AUTH_SASL) {
    vds_log(VDS_LOG_TRACE, "do_bind: dn (%s) SASL mech %s\n", op->o_req_dn.bv_val,
            mech.bv_val != nullptr ? mech.bv_val : "");
  } else {
    vds_log(VDS_LOG_TRACE, "do_bind: version=%ld dn=\"%s\" method=%ld\n",
            static_cast<long>(version), op->o_req_dn.bv_val, static_cast<long>(method));
  }

  // Version 1 or 4 is refused here. Version 2 passes this test but needs VDS_ALLOW_BIND_V2 for the
  // next one, while version 3 passes both.
  if (version < 2 || version > 3) {
    vds_log(VDS_LOG_ANY, "%s do_bind: unknown version=%ld\n", prefix, static_cast<long>(version));
    return send_refusal(op, rs, LDAP_PROTOCOL_ERROR, "requested protocol version not supported");
  }
  if (version == 2 && (global_allows & VDS_ALLOW_BIND_V2) == 0) {
    return send_refusal(op, rs, LDAP_PROTOCOL_ERROR,
                        "historical protocol version requested, use LDAPv3 instead");
  }

  {
    MutexLock lock(&c->c_mutex);
    c->c_protocol = version;
  }
  // Empty for a simple bind; simple_bind then puts its own static name there, while do_bind's copy
  // stays empty.
  op->orb_mechanism = mech;
  op->o_bd = frontendDB;
  return frontendDB->be_info->bi_op_bind(op, rs);
}

}  // namespace

int do_bind(Operation *op, Reply *rs) {
  const char *prefix = op->o_hdr->oh_log_prefix;
  Connection *c = op->o_hdr->oh_conn;
  void *memctx = op->o_hdr->oh_tmp_memctx;
  vds_log(VDS_LOG_TRACE, "%s do_bind\n", prefix);

  {
    MutexLock lock(&c->c_mutex);
    const bool sasl_running = sasl_exchange_running(c);
    // A SASL bind can take several requests, and each of them passes through this reset. The
    // database chosen earlier in the exchange is carried across it; without a running exchange it
    // is dropped with the old identity.
    BackendDB *authz_backend = sasl_running ? c->c_authz_backend : nullptr;
    if (!BER_BVISEMPTY(&c->c_dn))
      vds_log(VDS_LOG_STATS, "%s BIND anonymous mech=implicit ssf=0\n", prefix);
    connection2anonymous(c);
    if (sasl_running) c->c_authz_backend = authz_backend;
  }

  // The operation carries its own copy of the identity, which the connection's reset does not
  // reach. Emptying it makes the bind itself run as anonymous.
  empty_in_place(&op->o_authz.sai_dn);
  empty_in_place(&op->o_authz.sai_ndn);

  berval mech{};
  ber_tag_t method = 0;
  const int rc = run_bind_request(op, rs, method, mech);
  if (rc == LDAP_SUCCESS) {
    // The client may send its next request as soon as the result is out, and queueing that
    // request reads the bound identity under the connection's mutex.
    MutexLock lock(&c->c_mutex);
    // A simple bind leaves mech empty, so the connection's mechanism name is cleared. For SASL the
    // name is not touched here. On failure nothing is recorded and the connection stays anonymous.
    if (method != LDAP_AUTH_SASL) {
      free_heap_bv(&c->c_authmech);
      if (!BER_BVISEMPTY(&mech)) ber_dupbv(&c->c_authmech, &mech);
    }
    c->c_authz.sai_method = method;
  }
  // Both DNs come from the operation's temporary memory and must go back to it. They are null if
  // the request failed before its DN was normalized, and zeroing them prevents a second free.
  if (op->o_req_dn.bv_val != nullptr) vds_sl_free(op->o_req_dn.bv_val, memctx);
  if (op->o_req_ndn.bv_val != nullptr) vds_sl_free(op->o_req_ndn.bv_val, memctx);
  BER_BVZERO(&op->o_req_dn);
  BER_BVZERO(&op->o_req_ndn);
  return rc;
}

// Picks the path by method and restores o_bd at the single exit, because simple_bind points it at
// the selected database.
int fe_op_bind(Operation *op, Reply *rs) {
  BackendDB *frontend = op->o_bd;
  Connection *c = op->o_hdr->oh_conn;
  int rc;
  const int manage_cid = vds_cids.sc_manageDSAit;
  // Only a critical manageDSAit is refused; a noncritical one is ignored. An ID of 0 means the
  // control has no slot to look at.
  if (manage_cid != 0 &&
      (op->o_ctrl_flags[manage_cid] & VDS_CONTROL_MASK) == VDS_CONTROL_CRITICAL) {
    rc = send_refusal(op, rs, LDAP_UNAVAILABLE_CRITICAL_EXTENSION,
                      "manageDSAit control inappropriate");
  } else if (op->orb_method == static_cast<int>(LDAP_AUTH_SASL)) {
    rc = sasl_bind(op, rs);
  } else {
    {
      // Any method other than SASL abandons a running exchange, so its mechanism, flag and state
      // are all cleared under one lock before the new bind starts.
      MutexLock lock(&c->c_mutex);
      free_heap_bv(&c->c_sasl_bind_mech);
      end_sasl_exchange(c);
      vds_sasl_reset(c);
    }
    if (op->orb_method == static_cast<int>(LDAP_AUTH_SIMPLE)) {
      rc = simple_bind(op, rs, frontend);
    } else {
      rc = send_refusal(op, rs, LDAP_AUTH_METHOD_NOT_SUPPORTED, "unknown authentication method");
      vds_log(VDS_LOG_TRACE, "do_bind: v%d unknown authentication method (%d)\n",
              op->o_hdr->oh_protocol, op->orb_method);
    }
  }
  op->o_bd = frontend;
  return rc;
}

// Installs the identity before the result goes out, so a request the client sends on seeing
// success finds the connection bound.
int fe_op_bind_success(Operation *op, Reply *rs) {
  Connection *c = op->o_hdr->oh_conn;
  {
    MutexLock lock(&c->c_mutex);
    // A database already recorded is kept; otherwise the one that accepted the bind is used.
    if (c->c_authz_backend == nullptr) c->c_authz_backend = op->o_bd;
    free_heap_bv(&c->c_dn);
    free_heap_bv(&c->c_ndn);
    if (!BER_BVISEMPTY(&op->orb_bound_dn)) {
      // The DN reported by the database is moved, not copied: the connection now owns it, and the
      // operation's field is zeroed so it is not freed twice. Without one, the request's DN is
      // copied, because do_bind frees that later.
      c->c_dn = op->orb_bound_dn;
      BER_BVZERO(&op->orb_bound_dn);
    } else {
      ber_dupbv(&c->c_dn, &op->o_req_dn);
    }
    ber_dupbv(&c->c_ndn, &op->o_req_ndn);
    // An authenticated client gets the separate incoming size limit; a connection without a socket
    // buffer has nothing to set.
    if (!BER_BVISEMPTY(&c->c_dn) && c->c_sockbuf != nullptr)
      ber_sockbuf_ctrl(c->c_sockbuf, LBER_SB_OPT_SET_MAX_INCOMING, &sockbuf_max_incoming_auth);
    vds_log(VDS_LOG_STATS, "%s BIND dn=\"%s\" mech=%s ssf=0\n", op->o_hdr->oh_log_prefix,
            c->c_dn.bv_val, op->orb_mechanism.bv_val);
    vds_log(VDS_LOG_TRACE, "do_bind: v%d bind: \"%s\" to \"%s\"\n", op->o_hdr->oh_protocol,
            op->o_req_dn.bv_val, c->c_dn.bv_val);
  }
  rs->sr_err = LDAP_SUCCESS;
  send_result(op, rs);
  return LDAP_SUCCESS;
}
