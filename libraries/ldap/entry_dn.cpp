// The DN of a search entry message: as a new string, or in place with the element positioned
// at the entry's attributes for the attribute readers.

#include "ldap-int.h"

char *ldap_get_dn(LDAP *ld, LDAPMessage *entry) {
  LDAP_TRACE(nullptr, "ldap_get_dn\n");
  BER_ASSERT(ld != NULL);
  BER_ASSERT(LDAP_VALID(ld));
  BER_ASSERT(entry != NULL);
  // Read from a copy, so that the message's own position does not move.
  BerElement tmp = *entry->lm_ber;
  char *dn = nullptr;
  if (ber_scanf(&tmp, "{a", &dn) == LBER_ERROR) {
    ld->ld_errno = LDAP_DECODING_ERROR;
    return nullptr;
  }
  return dn;
}

int ldap_get_dn_ber(LDAP *ld, LDAPMessage *entry, BerElement **berout, berval *dn) {
  LDAP_TRACE(nullptr, "ldap_get_dn_ber\n");
  BER_ASSERT(ld != NULL);
  BER_ASSERT(LDAP_VALID(ld));
  BER_ASSERT(entry != NULL);
  BER_ASSERT(dn != NULL);
  BER_BVZERO(dn);

  BerElement tmp;
  BerElement *ber = &tmp;
  if (berout != nullptr) {
    *berout = nullptr;
    ber = ldap_alloc_ber_with_options(ld);
    if (ber == nullptr) return LDAP_NO_MEMORY;
  }
  // The copy shares the message's buffer; a handed-out element is freed without it.
  *ber = *entry->lm_ber;
  auto fail = [&](int rc) {
    ld->ld_errno = rc;
    BER_BVZERO(dn);
    if (berout != nullptr) ber_free(ber, 0);
    return rc;
  };
  ber_len_t len = 0;
  if (ber_scanf(ber, "{ml{", dn, &len) == LBER_ERROR) return fail(LDAP_DECODING_ERROR);
  // The element ends with the attribute list.
  if (ber_set_option(ber, LBER_OPT_BER_REMAINING_BYTES, &len) != 0) return fail(LDAP_LOCAL_ERROR);
  if (berout != nullptr) *berout = ber;
  return LDAP_SUCCESS;
}
