// The password-policy control: the request without value, the response (a warning of expiry
// or of grace logins left, and an error number) and the texts of the error numbers.
#include "client_int.h"

namespace {

constexpr ber_tag_t kWarningTag = 0xa0;
constexpr ber_tag_t kTimeBeforeExpirationTag = 0x80;
constexpr ber_tag_t kGraceAuthNsRemainingTag = 0x81;
// Same value as kGraceAuthNsRemainingTag: 0x81 inside the warning element counts grace logins,
// directly in the sequence it is the error number. Only the nesting level tells them apart.
constexpr ber_tag_t kErrorTag = 0x81;

struct ErrorText {
  int err;
  const char *text;
};
constexpr ErrorText kErrorTexts[] = {
    {PP_passwordExpired, "Password expired"},
    {PP_accountLocked, "Account locked"},
    {PP_changeAfterReset, "Password must be changed"},
    {PP_passwordModNotAllowed, "Policy prevents password modification"},
    {PP_mustSupplyOldPassword, "Policy requires old password in order to change password"},
    {PP_insufficientPasswordQuality, "Password fails quality checks"},
    {PP_passwordTooShort, "Password is too short for policy"},
    {PP_passwordTooYoung, "Password has been changed too recently"},
    {PP_passwordInHistory, "New password is in list of old passwords"},
    {PP_noError, "No error"},
};
constexpr const char *kUnknownError = "Unknown error code";

// Reads the response's elements into the three results: false when one does not decode.
bool read_response(BerElement *value, ber_int_t *expire, ber_int_t *grace, ber_int_t *error) {
  // Both elements are optional and accepted in either order; a repeated one overwrites the earlier
  // result. An empty sequence succeeds and leaves the caller's defaults in place.
  BerElement seq;
  if (!ldap_int_ber_enter(value, LBER_SEQUENCE, &seq)) return false;
  for (ber_tag_t tag = ldap_int_ber_next_tag(&seq); tag != LBER_DEFAULT;
       tag = ldap_int_ber_next_tag(&seq)) {
    if (tag == kWarningTag) {
      BerElement warning;
      if (!ldap_int_ber_enter(&seq, kWarningTag, &warning)) return false;
      // The warning is a choice, so its inner tag picks the result to fill. An inner tag that is
      // neither of the two fails the whole response instead of being skipped.
      ber_tag_t inner = ldap_int_ber_next_tag(&warning);
      ber_int_t *into = inner == kTimeBeforeExpirationTag   ? expire
                        : inner == kGraceAuthNsRemainingTag ? grace
                                                            : nullptr;
      if (into == nullptr || !ldap_int_ber_get_int(&warning, inner, into)) return false;
    } else if (tag != kErrorTag || !ldap_int_ber_get_int(&seq, kErrorTag, error)) {
      return false;
    }
  }
  // Bytes that do not form an element end the walk above without reaching the end.
  return ber_remaining(&seq) == 0;
}

}  // namespace

// Sent as not critical, so a server that does not know the control may ignore it and still carry
// out the operation.
int ldap_create_passwordpolicy_control(LDAP *ld, LDAPControl **ctrlp) {
  BER_ASSERT( ld != NULL );
  BER_ASSERT( ctrlp != NULL );
  return ld->ld_errno = ldap_control_create(LDAP_CONTROL_PASSWORDPOLICY, 0, nullptr, 0, ctrlp);
}

int ldap_parse_passwordpolicy_control(LDAP *ld, LDAPControl *ctrl, ber_int_t *expirep,
                                      ber_int_t *gracep, LDAPPasswordPolicyError *errorp) {
  BER_ASSERT( ld != NULL );
  BER_ASSERT( ctrl != NULL );
  LdapValueReader value;
  int rc = value.Open(&ctrl->ldctl_value);
  if (rc != LDAP_SUCCESS) return ld->ld_errno = rc;
  // Defaults for what the response leaves out. A warning with inner tag 0x81 and value 3, and no
  // error element, gives expire -1, grace 3 and error PP_noError.
  ber_int_t expire = -1, grace = -1, error = PP_noError;
  if (!read_response(value.ber(), &expire, &grace, &error))
    return ld->ld_errno = LDAP_DECODING_ERROR;
  // Reached only when the whole response has decoded, so a failure leaves the caller's variables
  // untouched. A null pointer skips that result.
  if (expirep != nullptr) *expirep = expire;
  if (gracep != nullptr) *gracep = grace;
  if (errorp != nullptr) *errorp = static_cast<LDAPPasswordPolicyError>(error);
  return ld->ld_errno = LDAP_SUCCESS;
}

// Returns constant text that the caller must not free. A number outside the table, which a server
// may send, gives kUnknownError and not null.
const char *ldap_passwordpolicy_err2txt(LDAPPasswordPolicyError err) {
  for (const ErrorText &t : kErrorTexts)
    if (t.err == err) return t.text;
  return kUnknownError;
}
