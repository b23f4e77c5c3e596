// StartTLS for a library built without the extended operations.
#include "ldap-int.h"

int ldap_start_tls_s(LDAP *ld, LDAPControl **, LDAPControl **) {
  ld->ld_errno = LDAP_NOT_SUPPORTED;
  return LDAP_NOT_SUPPORTED;
}
