// Received messages: releasing them.
#include "ldap-int.h"

int ldap_msgfree(LDAPMessage *lm) {
  ldap_log_printf(nullptr, LDAP_DEBUG_TRACE, "ldap_msgfree\n");
  int type = 0;
  for (LDAPMessage *next; lm != nullptr; lm = next) {
    next = lm->lm_chain;
    type = static_cast<int>(lm->lm_msgtype);
    ber_free(lm->lm_ber, 1);
    LDAP_FREE(lm);
  }
  return type;
}
