// Extended operations of the clients: cancel of an outstanding request, who am I, and the
// refresh of a dynamic entry's time to live.
#include "client_int.h"

namespace {

constexpr ber_tag_t kEntryNameTag = 0x80;
constexpr ber_tag_t kTtlTag = 0x81;

void assert_handle(LDAP *ld) {
  BER_ASSERT( ld != NULL );
  BER_ASSERT( LDAP_VALID( ld ) );
}

// Refuses critical client controls, then hands send the cancel request value { message ID },
// encoded with minimal lengths: send's code, or the refusal's (stored in the handle).
template <class Send>
int with_cancel_value(LDAP *ld, int cancelid, LDAPControl **cctrls, Send send) {
  int rc = ldap_int_client_controls(ld, cctrls);
  if (rc != LDAP_SUCCESS) return rc;
  BerElement *ber = ber_alloc_t(LBER_USE_DER);
  if (ber == nullptr) return ld->ld_errno = LDAP_NO_MEMORY;
  struct berval value;
  if (ber_printf(ber, "{i}", cancelid) == -1 || ber_flatten2(ber, &value, 0) == -1) {
    rc = ld->ld_errno = LDAP_ENCODING_ERROR;
  } else {
    rc = send(&value);
  }
  ber_free(ber, 1);
  return rc;
}

// The synchronous form of an extended request that sent (rc 0) as msgid: parse decodes the
// response first; its failure is returned, otherwise the response's result code.
template <class Parse>
int parsed_result_of(LDAP *ld, int rc, int msgid, Parse parse) {
  if (rc != LDAP_SUCCESS) return rc;
  LDAPMessage *res = nullptr;
  rc = ldap_int_wait_response(ld, msgid, &res);
  if (rc != LDAP_SUCCESS) return rc;
  rc = parse(res);
  if (rc != LDAP_SUCCESS) {
    ldap_msgfree(res);
    return rc;
  }
  return ldap_result2error(ld, res, 1);
}

}  // namespace

// ---- Cancel ----------------------------------------------------------------------------------

int ldap_cancel(LDAP *ld, int cancelid, LDAPControl **sctrls, LDAPControl **cctrls,
                int *msgidp) {
  assert_handle(ld);
  BER_ASSERT( msgidp != NULL );
  LDAP_TRACE(ld, "ldap_cancel\n");
  return with_cancel_value(ld, cancelid, cctrls, [&](struct berval *value) {
    return ldap_extended_operation(ld, LDAP_EXOP_CANCEL, value, sctrls, cctrls, msgidp);
  });
}

int ldap_cancel_s(LDAP *ld, int cancelid, LDAPControl **sctrls, LDAPControl **cctrls) {
  assert_handle(ld);
  LDAP_TRACE(ld, "ldap_cancel_s\n");
  return with_cancel_value(ld, cancelid, cctrls, [&](struct berval *value) {
    return ldap_extended_operation_s(ld, LDAP_EXOP_CANCEL, value, sctrls, cctrls, nullptr,
                                     nullptr);
  });
}

// ---- Who am I --------------------------------------------------------------------------------

int ldap_whoami(LDAP *ld, LDAPControl **sctrls, LDAPControl **cctrls, int *msgidp) {
  assert_handle(ld);
  BER_ASSERT( msgidp != NULL );
  LDAP_TRACE(ld, "ldap_whoami\n");
  int rc = ldap_int_client_controls(ld, cctrls);
  if (rc != LDAP_SUCCESS) return rc;
  return ldap_extended_operation(ld, LDAP_EXOP_WHO_AM_I, nullptr, sctrls, cctrls, msgidp);
}

int ldap_parse_whoami(LDAP *ld, LDAPMessage *res, struct berval **authzid) {
  assert_handle(ld);
  BER_ASSERT( res != NULL );
  BER_ASSERT( authzid != NULL );
  char *oid = nullptr;
  int rc = ldap_parse_extended_result(ld, res, &oid, authzid, 0);
  if (rc != LDAP_SUCCESS) {
    ldap_perror(ld, "ldap_parse_whoami");
    return rc;
  }
  LDAP_FREE(oid);
  return LDAP_SUCCESS;
}

int ldap_whoami_s(LDAP *ld, struct berval **authzid, LDAPControl **sctrls,
                  LDAPControl **cctrls) {
  int msgid = -1;
  int rc = ldap_whoami(ld, sctrls, cctrls, &msgid);
  return parsed_result_of(ld, rc, msgid,
                          [&](LDAPMessage *res) { return ldap_parse_whoami(ld, res, authzid); });
}

// ---- Refresh ---------------------------------------------------------------------------------

int ldap_refresh(LDAP *ld, struct berval *dn, ber_int_t ttl, LDAPControl **sctrls,
                 LDAPControl **cctrls, int *msgidp) {
  assert_handle(ld);
  BER_ASSERT( dn != NULL );
  BER_ASSERT( msgidp != NULL );
  LDAP_TRACE(ld, "ldap_refresh\n");
  *msgidp = -1;
  int rc = ldap_int_client_controls(ld, cctrls);
  if (rc != LDAP_SUCCESS) return rc;
  BerElement *ber = ldap_alloc_ber_with_options(ld);
  if (ber == nullptr) return ld->ld_errno = LDAP_NO_MEMORY;
  struct berval value;
  if (ber_printf(ber, "{tOtiN}", kEntryNameTag, dn, kTtlTag, ttl) == -1 ||
      ber_flatten2(ber, &value, 0) == -1) {
    rc = ld->ld_errno = LDAP_ENCODING_ERROR;
  } else {
    rc = ldap_extended_operation(ld, LDAP_EXOP_REFRESH, &value, sctrls, cctrls, msgidp);
  }
  ber_free(ber, 1);
  return rc;
}

int ldap_parse_refresh(LDAP *ld, LDAPMessage *res, ber_int_t *newttl) {
  assert_handle(ld);
  BER_ASSERT( res != NULL );
  BER_ASSERT( newttl != NULL );
  *newttl = 0;
  char *oid = nullptr;
  struct berval *data = nullptr;
  int rc = ldap_parse_extended_result(ld, res, &oid, &data, 0);
  if (rc != LDAP_SUCCESS) return rc;
  LDAP_FREE(oid);
  if (ld->ld_errno != LDAP_SUCCESS) {  // the server refused
    ber_bvfree(data);
    return ld->ld_errno;
  }
  LdapValueReader value;
  rc = value.Open(data);
  ber_bvfree(data);
  if (rc != LDAP_SUCCESS) return ld->ld_errno = rc;
  BerElement seq;
  ber_int_t ttl;
  if (!ldap_int_ber_enter(value.ber(), LBER_SEQUENCE, &seq) ||
      !ldap_int_ber_get_int(&seq, kTtlTag, &ttl))
    return ld->ld_errno = LDAP_DECODING_ERROR;
  *newttl = ttl;
  return LDAP_SUCCESS;
}

int ldap_refresh_s(LDAP *ld, struct berval *dn, ber_int_t ttl, ber_int_t *newttl,
                   LDAPControl **sctrls, LDAPControl **cctrls) {
  BER_ASSERT( newttl != NULL );
  int msgid = -1;
  int rc = ldap_refresh(ld, dn, ttl, sctrls, cctrls, &msgid);
  return parsed_result_of(ld, rc, msgid,
                          [&](LDAPMessage *res) { return ldap_parse_refresh(ld, res, newttl); });
}
