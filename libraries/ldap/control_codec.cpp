// Shared steps of the client control codecs: wrapping an encoded value into a control, and the
// bounded readers of received values.
#include "client_int.h"

int ldap_int_wrap_control(LDAP *ld, const char *oid, int critical, int value_rc,
                          struct berval *value, LDAPControl **ctrlp) {
  if (value_rc == LDAP_SUCCESS) {
    value_rc = ldap_control_create(oid, critical, value, 0, ctrlp);
    if (value_rc != LDAP_SUCCESS) LDAP_FREE(value->bv_val);
  }
  return ld->ld_errno = value_rc;
}

int LdapValueReader::Open(const struct berval *value) {
  if (value == nullptr || value->bv_val == nullptr) return LDAP_DECODING_ERROR;
  if (ber_dupbv(&copy_, value) == nullptr) return LDAP_NO_MEMORY;
  ber_init2(&ber_, &copy_, 0);
  return LDAP_SUCCESS;
}

ber_tag_t ldap_int_ber_next_tag(BerElement *ber) {
  ber_len_t len;
  return ber_peek_tag(ber, &len);
}

bool ldap_int_ber_peek(BerElement *ber, ber_tag_t *tag) {
  *tag = ldap_int_ber_next_tag(ber);
  return *tag != LBER_DEFAULT || ber_remaining(ber) == 0;
}

bool ldap_int_ber_enter(BerElement *outer, ber_tag_t tag, BerElement *inner) {
  struct berval contents;
  if (ber_peek_element(outer, &contents) != tag || tag == LBER_DEFAULT) return false;
  ber_skip_element(outer, &contents);
  ber_init2(inner, &contents, outer->ber_options);
  return true;
}

bool ldap_int_ber_get_int(BerElement *ber, ber_tag_t tag, ber_int_t *out) {
  return ldap_int_ber_next_tag(ber) == tag && ber_get_int(ber, out) == tag;
}

bool ldap_int_ber_get_text(BerElement *ber, ber_tag_t tag, char **out) {
  struct berval bv;
  if (ldap_int_ber_next_tag(ber) != tag ||
      ber_get_stringbv(ber, &bv, LBER_BV_ALLOC | LBER_BV_STRING) != tag)
    return false;
  if (bv.bv_len > 0 && bv.bv_val[bv.bv_len - 1] == '\0') {  // a trailing NUL is not text
    LDAP_FREE(bv.bv_val);
    return false;
  }
  *out = bv.bv_val;
  return true;
}

bool ldap_int_ber_get_value(BerElement *ber, ber_tag_t tag, struct berval *out) {
  return ldap_int_ber_next_tag(ber) == tag && ber_get_stringbv(ber, out, LBER_BV_ALLOC) == tag;
}
