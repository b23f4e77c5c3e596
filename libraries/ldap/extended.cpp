// Extended requests, their responses and intermediate responses.
#include "ldap-int.h"

namespace {

// A response of this type on a version-3 session: 0, or the code (also in ld_errno).
int check_response(LDAP *ld, LDAPMessage *res, ber_tag_t type) {
  if (LDAP_OPTS(ld).lopt_version < LDAP_VERSION3) {
    ld->ld_errno = LDAP_NOT_SUPPORTED;
  } else if (res->lm_msgtype != type) {
    ld->ld_errno = LDAP_PARAM_ERROR;
  } else {
    return LDAP_SUCCESS;
  }
  return ld->ld_errno;
}

// Gives the caller the response name and value it asked for and frees the others.
void hand_out(char *oid, struct berval *data, char **retoidp, struct berval **retdatap) {
  if (retoidp != nullptr) {
    *retoidp = oid;
  } else {
    LDAP_FREE(oid);
  }
  if (retdatap != nullptr) {
    *retdatap = data;
  } else {
    ber_bvfree(data);
  }
}

// Reads an optional response name and an optional response value, each under one of the two
// tags given for it (an IntermediateResponse allows both forms of each), and frees what it read
// when anything fails. A response name is an OID: an empty one is malformed.
bool read_name_and_value(BerElement *ber, ber_tag_t name_tag, ber_tag_t alt_name_tag,
                         ber_tag_t value_tag, ber_tag_t alt_value_tag, char **oidp,
                         struct berval **datap) {
  ber_len_t len;
  ber_tag_t tag = ber_peek_tag(ber, &len);
  bool ok = true;
  if (tag == name_tag || tag == alt_name_tag) {
    ok = ber_scanf(ber, "a", oidp) != LBER_ERROR && **oidp != '\0';
    tag = ber_peek_tag(ber, &len);
  }
  if (ok && (tag == value_tag || tag == alt_value_tag))
    ok = ber_scanf(ber, "O", datap) != LBER_ERROR;
  if (!ok) {
    LDAP_FREE(*oidp);
    *oidp = nullptr;
    ber_bvfree(*datap);
    *datap = nullptr;
  }
  return ok;
}

}  // namespace

int ldap_extended_operation(LDAP *ld, const char *reqoid, struct berval *reqdata,
                            LDAPControl **sctrls, LDAPControl **, int *msgidp) {
  BER_ASSERT( ld != NULL );
  BER_ASSERT( LDAP_VALID( ld ) );
  BER_ASSERT( reqoid != NULL && *reqoid != '\0' );
  BER_ASSERT( msgidp != NULL );
  LDAP_TRACE(ld, "ldap_extended_operation\n");
  if (LDAP_OPTS(ld).lopt_version < LDAP_VERSION3) {
    ld->ld_errno = LDAP_NOT_SUPPORTED;
    return ld->ld_errno;
  }
  BerElement *ber = ldap_alloc_ber_with_options(ld);
  if (ber == nullptr) {
    ld->ld_errno = LDAP_NO_MEMORY;
    return ld->ld_errno;
  }
  ber_int_t id = ldap_int_next_msgid(ld);
  int rc = reqdata != nullptr
               ? ber_printf(ber, "{it{tstON}", id, LDAP_REQ_EXTENDED, LDAP_TAG_EXOP_REQ_OID,
                            reqoid, LDAP_TAG_EXOP_REQ_VALUE, reqdata)
               : ber_printf(ber, "{it{tsN}", id, LDAP_REQ_EXTENDED, LDAP_TAG_EXOP_REQ_OID,
                            reqoid);
  if (rc == -1) {
    ld->ld_errno = LDAP_ENCODING_ERROR;
    ber_free(ber, 1);
    return ld->ld_errno;
  }
  if (ldap_int_end_message(ld, ber, sctrls) != LDAP_SUCCESS) return ld->ld_errno;
  *msgidp = ldap_send_initial_request(ld, LDAP_REQ_EXTENDED, nullptr, ber, id);
  return *msgidp < 0 ? ld->ld_errno : LDAP_SUCCESS;
}

int ldap_extended_operation_s(LDAP *ld, const char *reqoid, struct berval *reqdata,
                              LDAPControl **sctrls, LDAPControl **cctrls, char **retoidp,
                              struct berval **retdatap) {
  BER_ASSERT( ld != NULL );
  BER_ASSERT( LDAP_VALID( ld ) );
  BER_ASSERT( reqoid != NULL && *reqoid != '\0' );
  LDAP_TRACE(ld, "ldap_extended_operation_s\n");
  int msgid;
  int rc = ldap_extended_operation(ld, reqoid, reqdata, sctrls, cctrls, &msgid);
  if (rc != LDAP_SUCCESS) return rc;
  LDAPMessage *res = nullptr;
  if (ldap_result(ld, msgid, LDAP_MSG_ALL, nullptr, &res) <= 0 || res == nullptr)
    return ld->ld_errno;
  if (retoidp != nullptr) *retoidp = nullptr;
  if (retdatap != nullptr) *retdatap = nullptr;
  rc = ldap_parse_extended_result(ld, res, retoidp, retdatap, 0);
  if (rc != LDAP_SUCCESS) {
    ldap_msgfree(res);
    return rc;
  }
  return ldap_result2error(ld, res, 1);
}

int ldap_parse_extended_result(LDAP *ld, LDAPMessage *res, char **retoidp,
                               struct berval **retdatap, int freeit) {
  BER_ASSERT( ld != NULL );
  BER_ASSERT( LDAP_VALID( ld ) );
  BER_ASSERT( res != NULL );
  LDAP_TRACE(ld, "ldap_parse_extended_result\n");
  if (int rc = check_response(ld, res, LDAP_RES_EXTENDED); rc != LDAP_SUCCESS) return rc;
  if (retoidp != nullptr) *retoidp = nullptr;
  if (retdatap != nullptr) *retdatap = nullptr;
  ldap_int_clear_diagnostics(ld);

  BerElement *ber = ber_dup(res->lm_ber);
  if (ber == nullptr) {
    ld->ld_errno = LDAP_NO_MEMORY;
    return ld->ld_errno;
  }
  ber_int_t errcode;
  char *resoid = nullptr;
  struct berval *resdata = nullptr;
  ber_len_t len;
  bool ok = ber_scanf(ber, "{eAA", &errcode, &ld->ld_matched, &ld->ld_error) != LBER_ERROR;
  if (ok && ber_peek_tag(ber, &len) == LDAP_TAG_REFERRAL) ok = ber_scanf(ber, "x") != LBER_ERROR;
  ok = ok && read_name_and_value(ber, LDAP_TAG_EXOP_RES_OID, LDAP_TAG_EXOP_RES_OID,
                                 LDAP_TAG_EXOP_RES_VALUE, LDAP_TAG_EXOP_RES_VALUE, &resoid,
                                 &resdata);
  ber_free(ber, 0);
  if (!ok) {
    ld->ld_errno = LDAP_DECODING_ERROR;
    return ld->ld_errno;
  }

  hand_out(resoid, resdata, retoidp, retdatap);
  ld->ld_errno = errcode;
  if (freeit) ldap_msgfree(res);
  return LDAP_SUCCESS;
}

int ldap_parse_intermediate(LDAP *ld, LDAPMessage *res, char **retoidp,
                            struct berval **retdatap, LDAPControl ***serverctrls, int freeit) {
  BER_ASSERT( ld != NULL );
  BER_ASSERT( LDAP_VALID( ld ) );
  BER_ASSERT( res != NULL );
  LDAP_TRACE(ld, "ldap_parse_intermediate\n");
  if (int rc = check_response(ld, res, LDAP_RES_INTERMEDIATE); rc != LDAP_SUCCESS) return rc;
  if (retoidp != nullptr) *retoidp = nullptr;
  if (retdatap != nullptr) *retdatap = nullptr;
  if (serverctrls != nullptr) *serverctrls = nullptr;

  BerElement *ber = ber_dup(res->lm_ber);
  if (ber == nullptr) {
    ld->ld_errno = LDAP_NO_MEMORY;
    return ld->ld_errno;
  }
  char *resoid = nullptr;
  struct berval *resdata = nullptr;
  bool ok = ber_scanf(ber, "{") != LBER_ERROR &&
            read_name_and_value(ber, LDAP_TAG_IM_RES_OID, LDAP_TAG_EXOP_RES_OID,
                                LDAP_TAG_IM_RES_VALUE, LDAP_TAG_EXOP_RES_VALUE, &resoid,
                                &resdata);
  int rc = LDAP_SUCCESS;
  if (ok && serverctrls != nullptr) {
    ok = ber_scanf(ber, "}") != LBER_ERROR;
    if (ok) rc = ldap_pvt_get_controls(ber, serverctrls);
  }
  ber_free(ber, 0);
  if (!ok) {
    LDAP_FREE(resoid);
    ber_bvfree(resdata);
    ld->ld_errno = LDAP_DECODING_ERROR;
    return ld->ld_errno;
  }
  ld->ld_errno = rc;
  if (rc == LDAP_SUCCESS) {
    hand_out(resoid, resdata, retoidp, retdatap);
  } else {
    // Controls that cannot be read fail the whole response: nothing is handed out.
    LDAP_FREE(resoid);
    ber_bvfree(resdata);
  }
  if (freeit) ldap_msgfree(res);
  return ld->ld_errno;
}
