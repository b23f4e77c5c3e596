// Sending a BindRequest, simple or SASL.
#include "ldap-int.h"

#include <cstring>

namespace {

// An upper bound of a BindRequest's encoded size: each field with its tag and a five-byte
// length, each control with its three fields.
ber_len_t bind_request_room(const char *dn, const char *mechanism, const berval *cred,
                            LDAPControl *const *ctrls) {
  ber_len_t room = 96 + std::strlen(dn);
  if (mechanism != nullptr) room += std::strlen(mechanism);
  if (cred != nullptr && cred->bv_val != nullptr) room += cred->bv_len;
  for (; ctrls != nullptr && *ctrls != nullptr; ++ctrls) {
    room += 24 + std::strlen((*ctrls)->ldctl_oid);
    if ((*ctrls)->ldctl_value.bv_val != nullptr) room += (*ctrls)->ldctl_value.bv_len;
  }
  return room;
}

}  // namespace

int ldap_sasl_bind(LDAP *ld, const char *dn, const char *mechanism, struct berval *cred,
                   LDAPControl **sctrls, LDAPControl **cctrls, int *msgidp) {
  BER_ASSERT( ld != NULL );
  BER_ASSERT( LDAP_VALID( ld ) );
  BER_ASSERT( msgidp != NULL );
  LDAP_TRACE(ld, "ldap_sasl_bind\n");
  int rc = ldap_int_client_controls(ld, cctrls);
  if (rc != LDAP_SUCCESS) return rc;

  if (mechanism != nullptr) {
    if (LDAP_OPTS(ld).lopt_version < LDAP_VERSION3) {
      ld->ld_errno = LDAP_NOT_SUPPORTED;
      return ld->ld_errno;
    }
  } else if (dn == nullptr && cred != nullptr && cred->bv_len != 0) {
    dn = LDAP_OPTS(ld).lopt_binddn;
  }
  if (dn == nullptr) dn = "";

  BerElement *ber = ldap_alloc_ber_with_options(ld);
  if (ber == nullptr) return LDAP_NO_MEMORY;
  // The whole request is given room at once, so the buffer holding the credentials never
  // moves and leaves a copy of them behind in freed memory; it is wiped when freed.
  LDAPControl *const *ctrls = sctrls != nullptr ? sctrls : LDAP_OPTS(ld).lopt_server_controls;
  if (ber_realloc(ber, bind_request_room(dn, mechanism, cred, ctrls)) != 0) {
    ber_free(ber, 1);
    ld->ld_errno = LDAP_NO_MEMORY;
    return ld->ld_errno;
  }
  ber_int_t id = ldap_int_next_msgid(ld);
  const int version = LDAP_OPTS(ld).lopt_version;
  struct berval empty = {0, const_cast<char *>("")};
  if (mechanism == nullptr) {
    rc = ber_printf(ber, "{it{istON}", id, LDAP_REQ_BIND, version, dn, LDAP_AUTH_SIMPLE,
                    cred != nullptr && cred->bv_val != nullptr ? cred : &empty);
  } else if (cred == nullptr || cred->bv_val == nullptr) {
    rc = ber_printf(ber, "{it{ist{sN}N}", id, LDAP_REQ_BIND, version, dn, LDAP_AUTH_SASL,
                    mechanism);
  } else {
    rc = ber_printf(ber, "{it{ist{sON}N}", id, LDAP_REQ_BIND, version, dn, LDAP_AUTH_SASL,
                    mechanism, cred);
  }
  if (rc == -1) {
    ld->ld_errno = LDAP_ENCODING_ERROR;
    ldap_int_free_request_ber(ber);
    return -1;
  }
  if (ldap_int_end_message(ld, ber, sctrls) != LDAP_SUCCESS) return ld->ld_errno;
  *msgidp = ldap_send_initial_request(ld, LDAP_REQ_BIND, dn, ber, id);
  return *msgidp < 0 ? ld->ld_errno : LDAP_SUCCESS;
}
