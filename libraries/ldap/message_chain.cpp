// Walking the chain of messages of one response: every message, the search references among
// them, and the URLs and controls of a reference.
#include "client_int.h"

namespace {

void assert_handle(LDAP *ld) {
  BER_ASSERT( ld != NULL );
  BER_ASSERT( LDAP_VALID( ld ) );
}

}  // namespace

LDAPMessage *ldap_first_message(LDAP *ld, LDAPMessage *chain) {
  assert_handle(ld);
  return chain;
}

LDAPMessage *ldap_next_message(LDAP *ld, LDAPMessage *msg) {
  assert_handle(ld);
  BER_ASSERT( msg != NULL );
  return msg->lm_chain;
}

int ldap_count_messages(LDAP *ld, LDAPMessage *chain) {
  assert_handle(ld);
  int n = 0;
  for (; chain != nullptr; chain = chain->lm_chain) n++;
  return n;
}

BerElement *ldap_get_message_ber(LDAPMessage *msg) {
  BER_ASSERT( msg != NULL );
  return msg->lm_ber;
}

LDAPMessage *ldap_first_reference(LDAP *ld, LDAPMessage *chain) {
  assert_handle(ld);
  if (chain == nullptr || chain->lm_msgtype == LDAP_RES_SEARCH_REFERENCE) return chain;
  return ldap_next_reference(ld, chain);
}

LDAPMessage *ldap_next_reference(LDAP *ld, LDAPMessage *ref) {
  assert_handle(ld);
  BER_ASSERT( ref != NULL );
  for (ref = ref->lm_chain; ref != nullptr; ref = ref->lm_chain)
    if (ref->lm_msgtype == LDAP_RES_SEARCH_REFERENCE) return ref;
  return nullptr;
}

int ldap_count_references(LDAP *ld, LDAPMessage *chain) {
  assert_handle(ld);
  int n = 0;
  for (; chain != nullptr; chain = chain->lm_chain)
    if (chain->lm_msgtype == LDAP_RES_SEARCH_REFERENCE) n++;
  return n;
}

int ldap_parse_reference(LDAP *ld, LDAPMessage *ref, char ***referralsp,
                         LDAPControl ***serverctrls, int freeit) {
  assert_handle(ld);
  BER_ASSERT( ref != NULL );
  if (ref->lm_msgtype != LDAP_RES_SEARCH_REFERENCE) return LDAP_PARAM_ERROR;
  if (referralsp != nullptr) *referralsp = nullptr;
  if (serverctrls != nullptr) *serverctrls = nullptr;

  // A copy of the read state: the message stays readable.
  BerElement ber = *ref->lm_ber;
  char **refs = nullptr;
  int rc = LDAP_SUCCESS;
  if (ber_scanf(&ber, "{v}", &refs) == LBER_ERROR ||
      (serverctrls != nullptr && ldap_pvt_get_controls(&ber, serverctrls) != LDAP_SUCCESS))
    rc = LDAP_DECODING_ERROR;
  if (rc == LDAP_SUCCESS && referralsp != nullptr) {
    *referralsp = refs;
  } else {
    ldap_charray_free(refs);
  }
  if (rc != LDAP_SUCCESS) {
    ld->ld_errno = rc;
    ldap_int_clear_diagnostics(ld);
  }
  if (freeit) ldap_msgfree(ref);
  return rc;
}
