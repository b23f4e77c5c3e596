// The assertion control: its value is a search filter in the protocol's Filter encoding.
#include "client_int.h"

// A null ld is reported only by the return value, as there is no handle to hold the error; other
// bad arguments also set ld_errno.
int ldap_create_assertion_control_value(LDAP *ld, const char *assertion, struct berval *value) {
  if (ld == nullptr) return LDAP_PARAM_ERROR;
  if (assertion == nullptr || *assertion == '\0' || value == nullptr)
    return ld->ld_errno = LDAP_PARAM_ERROR;
  return ldap_int_encode_control_value(ld, value, [&](BerElement *ber) {
    int rc = ldap_pvt_put_filter(ber, assertion);
    if (rc == LDAP_SUCCESS) return LDAP_SUCCESS;
    // Running out of memory stays distinct; other filter failures become an encoding error.
    return rc == LDAP_NO_MEMORY ? LDAP_NO_MEMORY : LDAP_ENCODING_ERROR;
  });
}

int ldap_create_assertion_control(LDAP *ld, const char *filter, int iscritical,
                                  LDAPControl **ctrlp) {
  if (ld == nullptr) return LDAP_PARAM_ERROR;
  if (ctrlp == nullptr) return ld->ld_errno = LDAP_PARAM_ERROR;
  struct berval value;
  int rc = ldap_create_assertion_control_value(ld, filter, &value);
  // rc goes along with value, which is still unset when the filter was null or empty.
  return ldap_int_wrap_control(ld, LDAP_CONTROL_ASSERT, iscritical, rc, &value, ctrlp);
}
