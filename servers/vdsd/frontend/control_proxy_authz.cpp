// The proxied-authorisation control: the request runs under another identity, when the
// requester may assume it.
#include "auth/authz.h"
#include "auth/sasl.h"
#include "base/log.h"
#include "base/request_settings.h"
#include "frontend/control_parse.h"
#include "memory/memory.h"

using vds_controls::refuse;

namespace {

constexpr char kRepeated[] = "proxy authorization control specified multiple times";
constexpr char kAbsent[] = "proxy authorization control value absent";
constexpr char kNonCritical[] = "proxied authorization criticality of FALSE not allowed";
constexpr char kAnonymous[] = "anonymous proxied authorization not allowed";
constexpr char kMappingFailed[] = "authzId mapping failed";
constexpr char kNotAuthorized[] = "not authorized to assume identity";

// Empties a DN of the operation's identity without freeing it.
void truncate_dn(berval *dn) {
  // The buffer stays allocated and owned by the operation, so a later free of the DN still works.
  // A null DN only gets its length set.
  if (dn->bv_val != nullptr) dn->bv_val[0] = '\0';
  dn->bv_len = 0;
}

}  // namespace

// On success op->o_authz itself holds the new identity, so code that reads it afterwards sees that
// identity and no longer the requester's.
int parseProxyAuthz(Operation *op, Reply *rs, LDAPControl *ctrl) {
  const int cid = vds_cids.sc_proxyAuthz;
  if (vds_controls::present(op, cid)) return refuse(rs, LDAP_PROTOCOL_ERROR, kRepeated);
  if (vds_controls::value_absent(ctrl)) return refuse(rs, LDAP_PROTOCOL_ERROR, kAbsent);
  if (!ctrl->ldctl_critical && (global_disallows & VDS_DISALLOW_PROXY_AUTHZ_N_CRIT) != 0)
    return refuse(rs, LDAP_PROTOCOL_ERROR, kNonCritical);
  // Tests the requester's own DN, which is still unchanged at this point, and not the identity
  // asked for.
  if (op->o_authz.sai_ndn.bv_len == 0 && (global_allows & VDS_ALLOW_PROXY_AUTHZ_ANON) == 0)
    return refuse(rs, LDAP_AUTHORIZATION_DENIED, kAnonymous);

  // Recorded before the identity is worked out, so the refusals further down return with the state
  // already set.
  vds_controls::set_state(op, cid, ctrl);
  berval &value = ctrl->ldctl_value;
  vds_log(VDS_LOG_ARGS, "parseProxyAuthz: conn %lu authzid=\"%s\"\n", vds_controls::conn_id(op),
          value.bv_len != 0 ? value.bv_val : "anonymous");

  // An empty value asks for the anonymous identity. Both DNs are cut to length zero and there is
  // no name to map.
  if (value.bv_len == 0) {
    vds_log(VDS_LOG_TRACE, "parseProxyAuthz: conn=%lu anonymous\n", vds_controls::conn_id(op));
    truncate_dn(&op->o_authz.sai_dn);
    truncate_dn(&op->o_authz.sai_ndn);
    return LDAP_SUCCESS;
  }

  berval dn{0, nullptr};
  if (vds_sasl_getdn(op->o_hdr->oh_conn, op, &value, nullptr, &dn, VDS_GETDN_AUTHZID) !=
      LDAP_SUCCESS)
    return refuse(rs, LDAP_AUTHORIZATION_DENIED, kMappingFailed);
  vds_log(VDS_LOG_TRACE, "parseProxyAuthz: conn=%lu \"%s\"\n", vds_controls::conn_id(op),
          dn.bv_len != 0 ? dn.bv_val : "(NULL)");

  // Needs the requester's DN as it was, so the old identity may be freed only after this call.
  if (vds_sasl_authorized(op, &op->o_authz.sai_ndn, &dn) != LDAP_SUCCESS) {
    // The mapped DN still belongs to this function here, since the operation has not taken it
    // over.
    ch_free(dn.bv_val);
    return refuse(rs, LDAP_AUTHORIZATION_DENIED, kNotAuthorized);
  }
  ch_free(op->o_authz.sai_ndn.bv_val);
  ch_free(op->o_authz.sai_dn.bv_val);
  // Hands the buffer over to the operation, so dn must not be freed from here on; the log line
  // below still reads it.
  op->o_authz.sai_ndn = dn;
  // A separate copy, because the two DNs are freed one by one, as the lines above do, and a shared
  // buffer would be freed twice.
  ber_dupbv(&op->o_authz.sai_dn, &dn);
  vds_log(VDS_LOG_STATS, "%s PROXYAUTHZ dn=\"%s\"\n", op->o_hdr->oh_log_prefix,
          dn.bv_len != 0 ? dn.bv_val : "");
  return LDAP_SUCCESS;
}
