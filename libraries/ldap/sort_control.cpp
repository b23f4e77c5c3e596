// Server-side sorting: sort key lists from their text form "[-]attr[:rule]", the request value
// and the sort result.
#include <cstring>

#include "client_int.h"

namespace {

// Context-specific BER tags. The rule tag of the request and the attribute tag of the response
// share one value without clashing, because each occurs only in its own sequence.
constexpr ber_tag_t kMatchRuleTag = 0x80;
constexpr ber_tag_t kReverseOrderTag = 0x81;
constexpr ber_tag_t kAttrTypeTag = 0x80;

bool is_separator(char c) { return c == ' ' || c == '\t' || c == '\n'; }

// Counts runs of non-separator characters, so leading, trailing and repeated separators add
// nothing: " cn  -sn " gives 2. It must split the text exactly as readNextKey does, because
// ldap_create_sort_keylist sizes its array and its loop by this count.
size_t countKeys(const char *text) {
  size_t n = 0;
  for (const char *p = text; *p != '\0';) {
    while (is_separator(*p)) p++;
    if (*p == '\0') break;
    n++;
    while (*p != '\0' && !is_separator(*p)) p++;
  }
  return n;
}

// Reads the key at *next and moves *next behind it: 0, LDAP_PARAM_ERROR for a key without
// attribute type, LDAP_NO_MEMORY.
int readNextKey(const char **next, SortKey **keyp) {
  const char *p = *next;
  while (is_separator(*p)) p++;
  int reverse = 0;
  if (*p == '-') {
    reverse = 1;
    p++;
  }
  const char *type = p;
  while (*p != '\0' && *p != ':' && !is_separator(*p)) p++;
  const size_t type_len = static_cast<size_t>(p - type);
  // Catches keys such as "-" or ":rule". Nothing has been allocated yet, so a plain return is
  // enough.
  if (type_len == 0) return LDAP_PARAM_ERROR;
  const char *rule = nullptr;
  size_t rule_len = 0;
  if (*p == ':') {
    // Only the first colon divides the key; later ones belong to the rule.
    rule = ++p;
    while (*p != '\0' && !is_separator(*p)) p++;
    rule_len = static_cast<size_t>(p - rule);
  }
  *next = p;

  // The zeroed memory leaves the rule null when the key has none or ends right after its colon,
  // and makes the clean-up below valid if a copy fails.
  auto *key = static_cast<SortKey *>(LDAP_CALLOC(1, sizeof(SortKey)));
  if (key == nullptr) return LDAP_NO_MEMORY;
  key->sk_reverseorder = reverse;
  key->sk_attrtype = ber_strndup(type, type_len);
  if (rule_len > 0) key->sk_matchruleoid = ber_strndup(rule, rule_len);
  if (key->sk_attrtype == nullptr || (rule_len > 0 && key->sk_matchruleoid == nullptr)) {
    LDAP_FREE(key->sk_attrtype);
    LDAP_FREE(key->sk_matchruleoid);
    LDAP_FREE(key);
    return LDAP_NO_MEMORY;
  }
  *keyp = key;
  return LDAP_SUCCESS;
}

}  // namespace

int ldap_create_sort_keylist(SortKey ***sortKeyList, const char *keyString) {
  BER_ASSERT( sortKeyList != NULL );
  BER_ASSERT( keyString != NULL );
  *sortKeyList = nullptr;
  const size_t n = countKeys(keyString);
  if (n == 0) return LDAP_PARAM_ERROR;
  // The extra zeroed slot is the terminating null. As readNextKey stores a key only on success,
  // the list is also properly terminated when a later key fails, and ldap_free_sort_keylist can
  // release the part built so far.
  auto **keys = static_cast<SortKey **>(LDAP_CALLOC(n + 1, sizeof(SortKey *)));
  if (keys == nullptr) return LDAP_NO_MEMORY;
  const char *next = keyString;
  for (size_t i = 0; i < n; i++) {
    int rc = readNextKey(&next, &keys[i]);
    if (rc != LDAP_SUCCESS) {
      ldap_free_sort_keylist(keys);
      return rc;
    }
  }
  *sortKeyList = keys;
  return LDAP_SUCCESS;
}

// Frees the strings, the keys and the array, so the list must own all of them through the LDAP
// allocator, as those from ldap_create_sort_keylist do. It stops at the first null slot.
void ldap_free_sort_keylist(SortKey **keyList) {
  if (keyList == nullptr) return;
  for (SortKey **k = keyList; *k != nullptr; k++) {
    LDAP_FREE((*k)->sk_attrtype);
    LDAP_FREE((*k)->sk_matchruleoid);
    LDAP_FREE(*k);
  }
  LDAP_FREE(keyList);
}

int ldap_create_sort_control_value(LDAP *ld, SortKey **keyList, struct berval *value) {
  if (ld == nullptr) return LDAP_PARAM_ERROR;
  if (keyList == nullptr || value == nullptr) return ld->ld_errno = LDAP_PARAM_ERROR;
  return ldap_int_encode_control_value(ld, value, [&](BerElement *ber) {
    // Opens the outer sequence; each key then becomes an inner sequence of its own, in list order,
    // which makes the first key the primary one.
    if (ber_printf(ber, "{") == -1) return LDAP_ENCODING_ERROR;
    for (SortKey **k = keyList; *k != nullptr; k++) {
      // The optional fields are written only when present: the rule if there is one, the reverse
      // flag if it is set, since an absent flag means ascending order. The "t" in a format
      // replaces the tag of the element after it.
      if (ber_printf(ber, "{s", (*k)->sk_attrtype) == -1 ||
          ((*k)->sk_matchruleoid != nullptr &&
           ber_printf(ber, "ts", kMatchRuleTag, (*k)->sk_matchruleoid) == -1) ||
          ((*k)->sk_reverseorder && ber_printf(ber, "tb", kReverseOrderTag, 1) == -1) ||
          ber_printf(ber, "N}") == -1)
        return LDAP_ENCODING_ERROR;
    }
    return ber_printf(ber, "N}") == -1 ? LDAP_ENCODING_ERROR : LDAP_SUCCESS;
  });
}

int ldap_create_sort_control(LDAP *ld, SortKey **keyList, int iscritical, LDAPControl **ctrlp) {
  if (ld == nullptr) return LDAP_PARAM_ERROR;
  if (ctrlp == nullptr) return ld->ld_errno = LDAP_PARAM_ERROR;
  struct berval value;
  int rc = ldap_create_sort_control_value(ld, keyList, &value);
  return ldap_int_wrap_control(ld, LDAP_CONTROL_SORTREQUEST, iscritical, rc, &value, ctrlp);
}

int ldap_parse_sortresponse_control(LDAP *ld, LDAPControl *ctrl, ber_int_t *returnCode,
                                    char **attribute) {
  if (ld == nullptr) return LDAP_PARAM_ERROR;
  if (ctrl == nullptr) return ld->ld_errno = LDAP_PARAM_ERROR;
  // Cleared before the control is examined, so the caller's pointer is null after every later
  // failure.
  if (attribute != nullptr) *attribute = nullptr;
  if (ctrl->ldctl_oid == nullptr || strcmp(ctrl->ldctl_oid, LDAP_CONTROL_SORTRESPONSE) != 0)
    return ld->ld_errno = LDAP_CONTROL_NOT_FOUND;
  LdapValueReader value;
  int rc = value.Open(&ctrl->ldctl_value);
  if (rc != LDAP_SUCCESS) return ld->ld_errno = rc;
  BerElement seq;
  ber_int_t code;
  if (!ldap_int_ber_enter(value.ber(), LBER_SEQUENCE, &seq) ||
      !ldap_int_ber_get_int(&seq, LBER_ENUMERATED, &code))
    return ld->ld_errno = LDAP_DECODING_ERROR;
  char *attr = nullptr;
  ber_tag_t tag;
  // The attribute type is optional and is decoded only if the caller asked for it and the next tag
  // announces it. Otherwise attr stays null and the call can still succeed.
  if (!ldap_int_ber_peek(&seq, &tag) ||
      (attribute != nullptr && tag == kAttrTypeTag &&
       !ldap_int_ber_get_text(&seq, kAttrTypeTag, &attr)))
    return ld->ld_errno = LDAP_DECODING_ERROR;
  // The outputs are written after all decoding has succeeded, so *returnCode is untouched on
  // failure. The attribute string passes to the caller.
  if (returnCode != nullptr) *returnCode = code;
  if (attribute != nullptr) *attribute = attr;
  return ld->ld_errno = LDAP_SUCCESS;
}
