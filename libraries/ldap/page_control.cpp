// The paged-results control: the request value {size, cookie} and the response {estimate,
// cookie}.
#include "client_int.h"

// Writes a sequence of page size and cookie through ldap_int_encode_control_value; the callback
// turns a failed ber_printf into LDAP_ENCODING_ERROR. A page size below 1 is refused with
// LDAP_PARAM_ERROR.
int ldap_create_page_control_value(LDAP *ld, ber_int_t pagesize, struct berval *cookie,
                                   struct berval *value) {
  if (ld == nullptr || value == nullptr || pagesize < 1) {
    if (ld != nullptr) ld->ld_errno = LDAP_PARAM_ERROR;
    return LDAP_PARAM_ERROR;
  }
  struct berval empty = {0, const_cast<char *>("")};
  // The first page has no cookie yet, but the sequence still needs its second element: a null
  // cookie, or one with a null bv_val, goes out as an octet string of length 0.
  if (cookie == nullptr || cookie->bv_val == nullptr) cookie = &empty;
  return ldap_int_encode_control_value(ld, value, [&](BerElement *ber) {
    return ber_printf(ber, "{iO}", pagesize, cookie) == -1 ? LDAP_ENCODING_ERROR : LDAP_SUCCESS;
  });
}

int ldap_create_page_control(LDAP *ld, ber_int_t pagesize, struct berval *cookie, int iscritical,
                             LDAPControl **ctrlp) {
  if (ld == nullptr) return LDAP_PARAM_ERROR;
  if (ctrlp == nullptr) return ld->ld_errno = LDAP_PARAM_ERROR;
  struct berval value;
  // rc is handed on untested together with the value. With pagesize 0, for example, nothing has
  // been written to value, so only rc may be relied on then.
  int rc = ldap_create_page_control_value(ld, pagesize, cookie, &value);
  return ldap_int_wrap_control(ld, LDAP_CONTROL_PAGEDRESULTS, iscritical, rc, &value, ctrlp);
}

int ldap_parse_pageresponse_control(LDAP *ld, LDAPControl *ctrl, ber_int_t *countp,
                                    struct berval *cookie) {
  if (ld == nullptr || ctrl == nullptr || cookie == nullptr) {
    if (ld != nullptr) ld->ld_errno = LDAP_PARAM_ERROR;
    return LDAP_PARAM_ERROR;
  }
  LdapValueReader value;
  int rc = value.Open(&ctrl->ldctl_value);
  if (rc != LDAP_SUCCESS) return ld->ld_errno = rc;
  BerElement seq;
  // Decoded into locals first: a response that breaks off after the count leaves *countp and
  // *cookie as the caller had them.
  ber_int_t count;
  struct berval got = BER_BVNULL;
  if (!ldap_int_ber_enter(value.ber(), LBER_SEQUENCE, &seq) ||
      !ldap_int_ber_get_int(&seq, LBER_INTEGER, &count) ||
      !ldap_int_ber_get_value(&seq, LBER_OCTETSTRING, &got))
    return ld->ld_errno = LDAP_DECODING_ERROR;
  *cookie = got;
  if (countp != nullptr) *countp = count;
  return ld->ld_errno = LDAP_SUCCESS;
}

int ldap_parse_page_control(LDAP *ld, LDAPControl **ctrls, ber_int_t *countp,
                            struct berval **cookiep) {
  if (ld == nullptr || cookiep == nullptr) {
    if (ld != nullptr) ld->ld_errno = LDAP_PARAM_ERROR;
    return LDAP_PARAM_ERROR;
  }
  LDAPControl *c = ldap_control_find(LDAP_CONTROL_PAGEDRESULTS, ctrls, nullptr);
  if (c == nullptr) return ld->ld_errno = LDAP_CONTROL_NOT_FOUND;
  auto *cookie = static_cast<struct berval *>(LDAP_MALLOC(sizeof(struct berval)));
  if (cookie == nullptr) return ld->ld_errno = LDAP_NO_MEMORY;
  int rc = ldap_parse_pageresponse_control(ld, c, countp, cookie);
  // A failed parse has stored nothing in the new struct, so freeing the struct itself is enough;
  // *cookiep is set on success alone.
  if (rc != LDAP_SUCCESS) {
    LDAP_FREE(cookie);
    return rc;
  }
  *cookiep = cookie;
  return LDAP_SUCCESS;
}
