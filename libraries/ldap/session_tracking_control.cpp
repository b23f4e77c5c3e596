// The session-tracking control: SEQUENCE { source IP, source name, format OID, identifier },
// four OCTET STRINGs, missing parts empty.
#include <cstring>

#include "client_int.h"

namespace {

// The limits count bytes without the terminating NUL and are inclusive: a source IP of 128 bytes
// passes, one of 129 is refused. They apply when a value is built; the parser doesn't check them.
constexpr size_t kMaxSourceIp = 128;
constexpr size_t kMaxSourceName = 65536;
constexpr size_t kMaxFormatOid = 1024;

}  // namespace

int ldap_create_session_tracking_value(LDAP *ld, const char *sessionSourceIp,
                                       const char *sessionSourceName, const char *formatOID,
                                       struct berval *sessionTrackingIdentifier,
                                       struct berval *value) {
  // Errors are stored in ld as well as returned, so ld has to be checked before anything else;
  // without it the code can only be returned.
  if (ld == nullptr) return LDAP_PARAM_ERROR;
  // The format OID is the one required part. The other three may be null and are then encoded as
  // empty strings. The identifier has no length limit here.
  if (formatOID == nullptr || value == nullptr ||
      (sessionSourceIp != nullptr && strlen(sessionSourceIp) > kMaxSourceIp) ||
      (sessionSourceName != nullptr && strlen(sessionSourceName) > kMaxSourceName) ||
      strlen(formatOID) > kMaxFormatOid)
    return ld->ld_errno = LDAP_PARAM_ERROR;
  struct berval ip, name, oid, id = {0, const_cast<char *>("")};
  // The zero length makes ber_str2bv measure the string and the zero dup flag makes it point at
  // the caller's bytes. Nothing is copied, so nothing needs freeing, but the strings must stay
  // unchanged until the encoding below is done.
  ber_str2bv(sessionSourceIp != nullptr ? sessionSourceIp : "", 0, 0, &ip);
  ber_str2bv(sessionSourceName != nullptr ? sessionSourceName : "", 0, 0, &name);
  ber_str2bv(formatOID, 0, 0, &oid);
  if (sessionTrackingIdentifier != nullptr && sessionTrackingIdentifier->bv_val != nullptr)
    id = *sessionTrackingIdentifier;
  return ldap_int_encode_control_value(ld, value, [&](BerElement *ber) {
    return ber_printf(ber, "{OOOO}", &ip, &name, &oid, &id) == -1 ? LDAP_ENCODING_ERROR
                                                                  : LDAP_SUCCESS;
  });
}

int ldap_create_session_tracking_control(LDAP *ld, const char *sessionSourceIp,
                                         const char *sessionSourceName, const char *formatOID,
                                         struct berval *sessionTrackingIdentifier,
                                         LDAPControl **ctrlp) {
  if (ld == nullptr) return LDAP_PARAM_ERROR;
  if (ctrlp == nullptr) return ld->ld_errno = LDAP_PARAM_ERROR;
  struct berval value;
  int rc = ldap_create_session_tracking_value(ld, sessionSourceIp, sessionSourceName, formatOID,
                                              sessionTrackingIdentifier, &value);
  // The value function can return before it has touched value, so rc must travel with it to tell
  // whether value holds anything.
  return ldap_int_wrap_control(ld, LDAP_CONTROL_X_SESSION_TRACKING, 0, rc, &value, ctrlp);
}

int ldap_parse_session_tracking_control(LDAP *ld, LDAPControl *ctrl, struct berval *ip,
                                        struct berval *name, struct berval *oid,
                                        struct berval *id) {
  if (ld == nullptr) return LDAP_PARAM_ERROR;
  if (ctrl == nullptr || ip == nullptr || name == nullptr || oid == nullptr || id == nullptr)
    return ld->ld_errno = LDAP_PARAM_ERROR;
  // Cleared before decoding starts, so a caller that gets a decoding error finds four empty parts
  // and no stale pointers.
  BER_BVZERO(ip);
  BER_BVZERO(name);
  BER_BVZERO(oid);
  BER_BVZERO(id);
  LdapValueReader value;
  int rc = value.Open(&ctrl->ldctl_value);
  if (rc != LDAP_SUCCESS) return ld->ld_errno = rc;
  BerElement seq;
  struct berval parts[4] = {};
  bool ok = ldap_int_ber_enter(value.ber(), LBER_SEQUENCE, &seq);
  for (struct berval &part : parts) {
    // The parts are read in the order they were encoded. Once one read fails, ok stays false and
    // the remaining parts keep their zero initialisation, which lets the clean-up run over all
    // four.
    ok = ok && ldap_int_ber_get_value(&seq, LBER_OCTETSTRING, &part);
    if (ok && part.bv_len == 0) {  // an empty part stays empty
      LDAP_FREE(part.bv_val);
      BER_BVZERO(&part);
    }
  }
  // An empty format OID was turned into a null pointer above, so it is refused just like a
  // malformed sequence. On success the allocated strings pass to the caller's bervals, which is
  // why only this branch frees them.
  if (!ok || parts[2].bv_val == nullptr) {
    for (struct berval &part : parts) LDAP_FREE(part.bv_val);
    return ld->ld_errno = LDAP_DECODING_ERROR;
  }
  *ip = parts[0];
  *name = parts[1];
  *oid = parts[2];
  *id = parts[3];
  return ld->ld_errno = LDAP_SUCCESS;
}
