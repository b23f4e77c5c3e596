// The dereference control: the request value (for each DN-valued attribute, the attributes to
// return of the entries it names) and the response, one result per dereferenced value.
#include "client_int.h"

namespace {

// The BER identifier of [0] is 0x80 (context-specific class) plus 0x20 (constructed) plus tag
// number 0.
constexpr ber_tag_t kAttrValsTag = 0xa0;

// Reads one returned attribute { type, SET OF value } into a new record.
DerefValue *read_value(BerElement *attr) {
  // Zeroed memory leaves dv_next null, so the record already ends the list it is linked into, and
  // dv_type is null until it has been read.
  auto *dv = static_cast<DerefValue *>(LDAP_CALLOC(1, sizeof(DerefValue)));
  if (dv == nullptr) return nullptr;
  if (!ldap_int_ber_get_text(attr, LBER_OCTETSTRING, &dv->dv_type) ||
      ldap_int_ber_next_tag(attr) != LBER_SET || ber_scanf(attr, "W", &dv->dv_vals) == LBER_ERROR) {
    LDAP_FREE(dv->dv_type);
    LDAP_FREE(dv);
    return nullptr;
  }
  return dv;
}

// Reads one result { attribute, DN, [0] attributes OPTIONAL } into *dr: false when any part
// does not decode (what was read stays in *dr for the caller to release).
bool read_result(BerElement *result, DerefResult *dr) {
  if (!ldap_int_ber_get_text(result, LBER_OCTETSTRING, &dr->dr_derefattr) ||
      !ldap_int_ber_get_value(result, LBER_OCTETSTRING, &dr->dr_derefval))
    return false;
  ber_tag_t tag;
  if (!ldap_int_ber_peek(result, &tag)) return false;
  // Any other tag counts as the optional part being absent: dr_attrvals then stays null from the
  // caller's zeroed allocation.
  if (tag != kAttrValsTag) return true;
  BerElement vals;
  if (!ldap_int_ber_enter(result, kAttrValsTag, &vals)) return false;
  // tail is the link to fill next: first dr_attrvals, then the dv_next of the record just added.
  // This keeps the order of the message without walking the list.
  DerefValue **tail = &dr->dr_attrvals;
  while (ber_remaining(&vals) > 0) {
    BerElement attr;
    // The result is stored before it is tested: a failed read stores null, so the list stays
    // terminated and the caller can free the records already in it.
    if (!ldap_int_ber_enter(&vals, LBER_SEQUENCE, &attr) || (*tail = read_value(&attr)) == nullptr)
      return false;
    tail = &(*tail)->dv_next;
  }
  return true;
}

}  // namespace

// ds is an array ended by an entry whose ds_derefattr is null. An array holding only that entry is
// accepted and encodes as an empty sequence.
int ldap_create_deref_control_value(LDAP *ld, DerefSpec *ds, struct berval *value) {
  if (ld == nullptr) return LDAP_PARAM_ERROR;
  bool ok = ds != nullptr && value != nullptr;
  // ok is tested before d is used, so a null ds is not dereferenced. The whole array is checked
  // before encoding starts, so a null ds_attributes gives a parameter error and does not reach
  // ber_printf.
  for (DerefSpec *d = ds; ok && d->ds_derefattr != nullptr; d++) ok = d->ds_attributes != nullptr;
  if (!ok) return ld->ld_errno = LDAP_PARAM_ERROR;
  return ldap_int_encode_control_value(ld, value, [&](BerElement *ber) {
    if (ber_printf(ber, "{") == -1) return LDAP_ENCODING_ERROR;
    // Each entry becomes one inner sequence: member with the attributes cn and mail gives {
    // member, { cn, mail } }.
    for (DerefSpec *d = ds; d->ds_derefattr != nullptr; d++)
      if (ber_printf(ber, "{s{v}N}", d->ds_derefattr, d->ds_attributes) == -1)
        return LDAP_ENCODING_ERROR;
    return ber_printf(ber, "N}") == -1 ? LDAP_ENCODING_ERROR : LDAP_SUCCESS;
  });
}

int ldap_create_deref_control(LDAP *ld, DerefSpec *ds, int iscritical, LDAPControl **ctrlp) {
  if (ld == nullptr) return LDAP_PARAM_ERROR;
  if (ctrlp == nullptr) return ld->ld_errno = LDAP_PARAM_ERROR;
  struct berval value;
  // ds is not checked here: the value builder refuses a null one, and its result code is handed on
  // in rc.
  int rc = ldap_create_deref_control_value(ld, ds, &value);
  return ldap_int_wrap_control(ld, LDAP_CONTROL_X_DEREF, iscritical, rc, &value, ctrlp);
}

// The list is handed over only once every result has decoded; after a decoding or memory error
// *drp is null. An empty sequence succeeds with a null list. The caller releases the list with
// ldap_derefresponse_free.
int ldap_parse_derefresponse_control(LDAP *ld, LDAPControl *ctrl, DerefResult **drp) {
  if (ld == nullptr) return LDAP_PARAM_ERROR;
  if (ctrl == nullptr || drp == nullptr) return ld->ld_errno = LDAP_PARAM_ERROR;
  *drp = nullptr;
  LdapValueReader value;
  int rc = value.Open(&ctrl->ldctl_value);
  if (rc != LDAP_SUCCESS) return ld->ld_errno = rc;
  BerElement results;
  if (!ldap_int_ber_enter(value.ber(), LBER_SEQUENCE, &results))
    return ld->ld_errno = LDAP_DECODING_ERROR;
  DerefResult *list = nullptr;
  DerefResult **tail = &list;
  while (ber_remaining(&results) > 0) {
    BerElement result;
    if (!ldap_int_ber_enter(&results, LBER_SEQUENCE, &result)) {
      rc = LDAP_DECODING_ERROR;
      break;
    }
    // The record is linked before it is read, so that a half-read one is still reachable from list
    // and is released with the rest on failure.
    if ((*tail = static_cast<DerefResult *>(LDAP_CALLOC(1, sizeof(DerefResult)))) == nullptr) {
      rc = LDAP_NO_MEMORY;
      break;
    }
    if (!read_result(&result, *tail)) {
      rc = LDAP_DECODING_ERROR;
      break;
    }
    tail = &(*tail)->dr_next;
  }
  if (rc != LDAP_SUCCESS) {
    ldap_derefresponse_free(list);
    return ld->ld_errno = rc;
  }
  *drp = list;
  return ld->ld_errno = LDAP_SUCCESS;
}

int ldap_parse_deref_control(LDAP *ld, LDAPControl **ctrls, DerefResult **drp) {
  if (ld == nullptr) return LDAP_PARAM_ERROR;
  if (drp == nullptr) return ld->ld_errno = LDAP_PARAM_ERROR;
  *drp = nullptr;
  LDAPControl *c = ldap_control_find(LDAP_CONTROL_X_DEREF, ctrls, nullptr);
  // A code of its own lets the caller tell an absent control from one that does not decode; *drp
  // is null in both cases.
  if (c == nullptr) return ld->ld_errno = LDAP_CONTROL_NOT_FOUND;
  return ldap_parse_derefresponse_control(ld, c, drp);
}

// Releases the whole chain, not just the first result; null is accepted and does nothing.
void ldap_derefresponse_free(DerefResult *dr) {
  while (dr != nullptr) {
    // The link must be saved first, since the record holding it is freed before the loop moves on.
    DerefResult *next = dr->dr_next;
    for (DerefValue *dv = dr->dr_attrvals; dv != nullptr;) {
      DerefValue *following = dv->dv_next;
      LDAP_FREE(dv->dv_type);
      ber_bvarray_free(dv->dv_vals);
      LDAP_FREE(dv);
      dv = following;
    }
    LDAP_FREE(dr->dr_derefattr);
    LDAP_FREE(dr->dr_derefval.bv_val);
    LDAP_FREE(dr);
    dr = next;
  }
}
