// The virtual-list-view control: the request value (a window around a target given by offset or
// by assertion value) and the response {target position, content count, result, context}.
#include <cstring>

#include "client_int.h"

namespace {

// The tags tell the two forms of the target apart: 0xa0 is context tag 0, constructed, for the
// offset and count pair; 0x81 is context tag 1, primitive, for a bare assertion value.
constexpr ber_tag_t kByOffsetTag = 0xa0;
constexpr ber_tag_t kByValueTag = 0x81;

}  // namespace

// Writes a SEQUENCE of before count, after count, target and optional context. Each step runs only
// while ok holds, so the first failed write ends as LDAP_ENCODING_ERROR.
int ldap_create_vlv_control_value(LDAP *ld, VlvRequest *vlvinfop, struct berval *value) {
  if (ld == nullptr) return LDAP_PARAM_ERROR;
  if (vlvinfop == nullptr || value == nullptr) return ld->ld_errno = LDAP_PARAM_ERROR;
  const VlvRequest &v = *vlvinfop;
  return ldap_int_encode_control_value(ld, value, [&](BerElement *ber) {
    bool ok = ber_printf(ber, "{ii", v.vlv_before_count, v.vlv_after_count) != -1;
    // An assertion value takes precedence: when it is set, vlv_offset and vlv_count are not sent.
    if (ok && v.vlv_attrvalue != nullptr) {
      ok = ber_printf(ber, "tO", kByValueTag, v.vlv_attrvalue) != -1;
    } else if (ok) {
      ok = ber_printf(ber, "t{iiN}", kByOffsetTag, v.vlv_offset, v.vlv_count) != -1;
    }
    if (ok && v.vlv_context != nullptr) ok = ber_printf(ber, "O", v.vlv_context) != -1;
    ok = ok && ber_printf(ber, "N}") != -1;
    return ok ? LDAP_SUCCESS : LDAP_ENCODING_ERROR;
  });
}

int ldap_create_vlv_control(LDAP *ld, VlvRequest *vlvinfop, LDAPControl **ctrlp) {
  if (ld == nullptr) return LDAP_PARAM_ERROR;
  if (ctrlp == nullptr) return ld->ld_errno = LDAP_PARAM_ERROR;
  struct berval value;
  int rc = ldap_create_vlv_control_value(ld, vlvinfop, &value);
  // The encoding result is handed on instead of being tested here, so value may be used only if rc
  // says success.
  return ldap_int_wrap_control(ld, LDAP_CONTROL_VLVREQUEST, 1, rc, &value, ctrlp);
}

// Each output pointer may be null. The outputs are written only once everything has been decoded,
// so a failure leaves them untouched. LDAP_SUCCESS means that the control was readable; the
// server's own verdict is in *errcodep.
int ldap_parse_vlvresponse_control(LDAP *ld, LDAPControl *ctrl, ber_int_t *target_posp,
                                   ber_int_t *list_countp, struct berval **contextp,
                                   ber_int_t *errcodep) {
  if (ld == nullptr) return LDAP_PARAM_ERROR;
  if (ctrl == nullptr) return ld->ld_errno = LDAP_PARAM_ERROR;
  if (ctrl->ldctl_oid == nullptr || strcmp(ctrl->ldctl_oid, LDAP_CONTROL_VLVRESPONSE) != 0)
    return ld->ld_errno = LDAP_CONTROL_NOT_FOUND;
  LdapValueReader value;
  int rc = value.Open(&ctrl->ldctl_value);
  if (rc != LDAP_SUCCESS) return ld->ld_errno = rc;
  BerElement seq;
  ber_int_t pos, count, code;
  if (!ldap_int_ber_enter(value.ber(), LBER_SEQUENCE, &seq) ||
      !ldap_int_ber_get_int(&seq, LBER_INTEGER, &pos) ||
      !ldap_int_ber_get_int(&seq, LBER_INTEGER, &count) ||
      !ldap_int_ber_get_int(&seq, LBER_ENUMERATED, &code))
    return ld->ld_errno = LDAP_DECODING_ERROR;
  struct berval *context = nullptr;
  ber_tag_t tag;
  if (!ldap_int_ber_peek(&seq, &tag)) return ld->ld_errno = LDAP_DECODING_ERROR;
  // The context is optional. It is fetched only if the caller wants it, and *contextp becomes null
  // when the response has none.
  if (contextp != nullptr && tag == LBER_OCTETSTRING) {
    struct berval got;
    if (!ldap_int_ber_get_value(&seq, LBER_OCTETSTRING, &got))
      return ld->ld_errno = LDAP_DECODING_ERROR;
    context = static_cast<struct berval *>(LDAP_MALLOC(sizeof(struct berval)));
    if (context == nullptr) {
      // The decoded bytes belong to this function until the record takes them over. On success the
      // caller owns both the record and its bytes.
      LDAP_FREE(got.bv_val);
      return ld->ld_errno = LDAP_NO_MEMORY;
    }
    *context = got;
  }
  if (target_posp != nullptr) *target_posp = pos;
  if (list_countp != nullptr) *list_countp = count;
  if (errcodep != nullptr) *errcodep = code;
  if (contextp != nullptr) *contextp = context;
  return ld->ld_errno = LDAP_SUCCESS;
}
