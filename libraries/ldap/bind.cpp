// Sending a BindRequest, simple or SASL.
#include "ldap-int.h"

int ldap_sasl_bind(LDAP *ld, const char *dn, const char *mechanism, struct berval *cred,
                   LDAPControl **sctrls, LDAPControl **cctrls, int *msgidp) {
  LDAP_ASSERT( ld != NULL );
  LDAP_ASSERT( LDAP_VALID( ld ) );
  LDAP_ASSERT( msgidp != NULL );
  ldap_log_printf(ld, LDAP_DEBUG_TRACE, "ldap_sasl_bind\n");
  int rc = ldap_int_client_controls(ld, cctrls);
  if (rc != LDAP_SUCCESS) return rc;

  if (mechanism != nullptr) {
    if (LDAP_OPTS(ld).lopt_version < LDAP_VERSION3) {
      ld->ld_errno = LDAP_NOT_SUPPORTED;
      return ld->ld_errno;
    }
  } else if (dn == nullptr && cred != nullptr && cred->bv_len != 0) {
    dn = LDAP_OPTS(ld).lopt_binddn;
  }
  if (dn == nullptr) dn = "";

  BerElement *ber = ldap_alloc_ber_with_options(ld);
  if (ber == nullptr) return LDAP_NO_MEMORY;
  ber_int_t id = ldap_int_next_msgid(ld);
  const int version = LDAP_OPTS(ld).lopt_version;
  struct berval empty = {0, const_cast<char *>("")};
  if (mechanism == nullptr) {
    rc = ber_printf(ber, "{it{istON}", id, LDAP_REQ_BIND, version, dn, LDAP_AUTH_SIMPLE,
                    cred != nullptr && cred->bv_val != nullptr ? cred : &empty);
  } else if (cred == nullptr || cred->bv_val == nullptr) {
    rc = ber_printf(ber, "{it{ist{sN}N}", id, LDAP_REQ_BIND, version, dn, LDAP_AUTH_SASL,
                    mechanism);
  } else {
    rc = ber_printf(ber, "{it{ist{sON}N}", id, LDAP_REQ_BIND, version, dn, LDAP_AUTH_SASL,
                    mechanism, cred);
  }
  if (rc == -1) {
    ld->ld_errno = LDAP_ENCODING_ERROR;
    ber_free(ber, 1);
    return -1;
  }
  if (ldap_int_end_message(ld, ber, sctrls) != LDAP_SUCCESS) return ld->ld_errno;
  *msgidp = ldap_send_initial_request(ld, LDAP_REQ_BIND, dn, ber, id);
  return *msgidp < 0 ? ld->ld_errno : LDAP_SUCCESS;
}
