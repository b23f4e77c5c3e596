// The entry points of the SASL layer and of StartTLS for a library built without them: no option
// code or configuration keyword is theirs. The layers replace this file when they are built in.
#include "ldap-int.h"

int ldap_int_sasl_get_option(LDAP *, int, void *) { return -1; }
int ldap_int_sasl_set_option(LDAP *, int, void *) { return -1; }
int ldap_int_sasl_config(LDAPOptions *, int, const char *) { return -1; }
// Without the extended operations, StartTLS cannot be sent.
int ldap_start_tls_s(LDAP *ld, LDAPControl **, LDAPControl **) {
  ld->ld_errno = LDAP_NOT_SUPPORTED;
  return LDAP_NOT_SUPPORTED;
}
void ldap_int_sasl_close(LDAP *, LDAPConn *) {}
