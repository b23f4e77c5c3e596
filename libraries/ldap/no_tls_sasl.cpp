// The entry points of the TLS and SASL layers for a library built without them: no option code
// or configuration keyword is theirs, and there are no settings to release. The layers replace
// this file when they are built in.
#include "ldap-int.h"

int ldap_pvt_tls_get_option(LDAP *, int, void *) { return -1; }
int ldap_pvt_tls_set_option(LDAP *, int, void *) { return -1; }
int ldap_int_tls_config(LDAP *, int, const char *) { return -1; }
int ldap_int_sasl_get_option(LDAP *, int, void *) { return -1; }
int ldap_int_sasl_set_option(LDAP *, int, void *) { return -1; }
int ldap_int_sasl_config(LDAPOptions *, int, const char *) { return -1; }
void ldap_int_tls_destroy(LDAPOptions *) {}
void ldap_pvt_tls_destroy(void) {}
// Without a TLS layer, TLS cannot be started: ldaps URLs and StartTLS fail.
int ldap_int_tls_start(LDAP *ld, LDAPConn *, URLDesc *) {
  ld->ld_errno = LDAP_NOT_SUPPORTED;
  return LDAP_NOT_SUPPORTED;
}
int ldap_start_tls_s(LDAP *ld, LDAPControl **, LDAPControl **) {
  ld->ld_errno = LDAP_NOT_SUPPORTED;
  return LDAP_NOT_SUPPORTED;
}
void ldap_int_sasl_close(LDAP *, LDAPConn *) {}
