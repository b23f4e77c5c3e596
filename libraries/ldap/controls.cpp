// Request and response controls: encoding into requests, decoding from responses, the
// client-control check, and the constructors, copies, look-up and release of controls.
#include "ldap-int.h"

#include <cstring>

namespace {

bool no_controls(LDAPControl *const *ctrls) { return ctrls == nullptr || *ctrls == nullptr; }

}  // namespace

int ldap_pvt_put_control(const LDAPControl *c, BerElement *ber) {
  if (ber_printf(ber, "{s", c->ldctl_oid) == -1) return LDAP_ENCODING_ERROR;
  // DEFAULT FALSE: the criticality is written only when it is TRUE.
  if (c->ldctl_critical && ber_printf(ber, "b", static_cast<int>(c->ldctl_critical)) == -1)
    return LDAP_ENCODING_ERROR;
  if (c->ldctl_value.bv_val != nullptr && ber_printf(ber, "O", &c->ldctl_value) == -1)
    return LDAP_ENCODING_ERROR;
  if (ber_printf(ber, "N}") == -1) return LDAP_ENCODING_ERROR;
  return LDAP_SUCCESS;
}

int ldap_int_put_controls(LDAP *ld, LDAPControl *const *ctrls, BerElement *ber) {
  BER_ASSERT( ld != NULL );
  BER_ASSERT( LDAP_VALID( ld ) );
  BER_ASSERT( ber != NULL );
  if (ctrls == nullptr) ctrls = LDAP_OPTS(ld).lopt_server_controls;
  if (no_controls(ctrls)) return LDAP_SUCCESS;

  if (LDAP_OPTS(ld).lopt_version < 3) {
    // Version 2 has no place for controls: the request goes without them unless one of them
    // must not be ignored.
    for (LDAPControl *const *c = ctrls; *c != nullptr; ++c) {
      if ((*c)->ldctl_critical) {
        ld->ld_errno = LDAP_NOT_SUPPORTED;
        return ld->ld_errno;
      }
    }
    return LDAP_SUCCESS;
  }

  if (ber_printf(ber, "t{", LDAP_TAG_CONTROLS) == -1) {
    ld->ld_errno = LDAP_ENCODING_ERROR;
    return ld->ld_errno;
  }
  for (LDAPControl *const *c = ctrls; *c != nullptr; ++c) {
    ld->ld_errno = ldap_pvt_put_control(*c, ber);
    if (ld->ld_errno != LDAP_SUCCESS) return ld->ld_errno;
  }
  if (ber_printf(ber, "N}") == -1) {
    ld->ld_errno = LDAP_ENCODING_ERROR;
    return ld->ld_errno;
  }
  return LDAP_SUCCESS;
}

int ldap_int_end_message(LDAP *ld, BerElement *ber, LDAPControl **sctrls) {
  if (ldap_int_put_controls(ld, sctrls, ber) != LDAP_SUCCESS) {
    ldap_int_free_request_ber(ber);
    return ld->ld_errno;
  }
  if (ber_printf(ber, "N}") == -1) {
    ld->ld_errno = LDAP_ENCODING_ERROR;
    ldap_int_free_request_ber(ber);
    return ld->ld_errno;
  }
  return LDAP_SUCCESS;
}

int ldap_pvt_get_controls(BerElement *ber, LDAPControl ***ctrls) {
  BER_ASSERT( ber != NULL );
  if (ctrls == nullptr) return LDAP_SUCCESS;
  *ctrls = nullptr;
  ber_len_t len;
  if (ber_remaining(ber) <= 0) return LDAP_SUCCESS;

  ber_tag_t tag = ber_peek_tag(ber, &len);
  if (tag != LDAP_TAG_CONTROLS) return tag == LBER_ERROR ? LDAP_DECODING_ERROR : LDAP_SUCCESS;

  auto *array = static_cast<LDAPControl **>(LDAP_MALLOC(sizeof(LDAPControl *)));
  if (array == nullptr) return LDAP_NO_MEMORY;
  array[0] = nullptr;
  size_t count = 0;
  char *end;
  for (tag = ber_first_element(ber, &len, &end); tag != LBER_ERROR;
       tag = ber_next_element(ber, &len, end)) {
    auto *c = static_cast<LDAPControl *>(LDAP_CALLOC(1, sizeof(LDAPControl)));
    auto *grown = c == nullptr ? nullptr
                               : static_cast<LDAPControl **>(
                                     LDAP_REALLOC(array, (count + 2) * sizeof(LDAPControl *)));
    if (grown == nullptr) {
      LDAP_FREE(c);
      ldap_controls_free(array);
      *ctrls = nullptr;
      return LDAP_NO_MEMORY;
    }
    array = grown;
    array[count++] = c;
    array[count] = nullptr;
    *ctrls = array;

    if (ber_scanf(ber, "{a", &c->ldctl_oid) == LBER_ERROR) {
      ldap_controls_free(array);
      *ctrls = nullptr;
      return LDAP_DECODING_ERROR;
    }
    tag = ber_peek_tag(ber, &len);
    if (tag == LBER_BOOLEAN) {
      ber_int_t critical;
      tag = ber_scanf(ber, "b", &critical);
      c->ldctl_critical = critical ? 1 : 0;
      tag = ber_peek_tag(ber, &len);
    }
    if (tag == LBER_OCTETSTRING) {
      tag = ber_scanf(ber, "o", &c->ldctl_value);
    } else {
      BER_BVZERO(&c->ldctl_value);
    }
  }
  if (count == 0) {
    LDAP_FREE(array);  // an empty list: no controls
    array = nullptr;
  }
  *ctrls = array;
  return LDAP_SUCCESS;
}

int ldap_int_client_controls(LDAP *ld, LDAPControl **ctrls) {
  BER_ASSERT( ld != NULL );
  BER_ASSERT( LDAP_VALID( ld ) );
  if (ctrls == nullptr) ctrls = LDAP_OPTS(ld).lopt_client_controls;
  if (no_controls(ctrls)) return LDAP_SUCCESS;
  // No client control is implemented: a critical one cannot be honoured, the others are
  // ignored.
  for (LDAPControl **c = ctrls; *c != nullptr; ++c) {
    if ((*c)->ldctl_critical) {
      ld->ld_errno = LDAP_NOT_SUPPORTED;
      return ld->ld_errno;
    }
  }
  return LDAP_SUCCESS;
}

int ldap_control_create(const char *requestOID, int iscritical, struct berval *value,
                        int dupval, LDAPControl **ctrlp) {
  BER_ASSERT( requestOID != NULL );
  BER_ASSERT( ctrlp != NULL );
  auto *c = static_cast<LDAPControl *>(LDAP_CALLOC(1, sizeof(LDAPControl)));
  if (c == nullptr) return LDAP_NO_MEMORY;
  c->ldctl_critical = iscritical ? 1 : 0;
  c->ldctl_oid = LDAP_STRDUP(requestOID);
  if (c->ldctl_oid == nullptr) {
    LDAP_FREE(c);
    return LDAP_NO_MEMORY;
  }
  if (value != nullptr && value->bv_val != nullptr) {
    if (dupval) {
      if (ber_dupbv(&c->ldctl_value, value) == nullptr) {
        ldap_control_free(c);
        return LDAP_NO_MEMORY;
      }
    } else {
      c->ldctl_value = *value;
    }
  }
  *ctrlp = c;
  return LDAP_SUCCESS;
}

int ldap_create_control(const char *requestOID, BerElement *ber, int iscritical,
                        LDAPControl **ctrlp) {
  BER_ASSERT( requestOID != NULL );
  BER_ASSERT( ctrlp != NULL );
  berval value = BER_BVNULL;
  if (ber != nullptr && ber_flatten2(ber, &value, 1) == -1) return LDAP_NO_MEMORY;
  int rc = ldap_control_create(requestOID, iscritical, ber != nullptr ? &value : nullptr, 0,
                               ctrlp);
  if (rc != LDAP_SUCCESS) ber_memfree(value.bv_val);
  return rc;
}

LDAPControl *ldap_control_dup(const LDAPControl *c) {
  if (c == nullptr || c->ldctl_oid == nullptr) return nullptr;
  LDAPControl *copy = nullptr;
  berval value = c->ldctl_value;
  if (ldap_control_create(c->ldctl_oid, c->ldctl_critical, &value, 1, &copy) != LDAP_SUCCESS)
    return nullptr;
  return copy;
}

LDAPControl **ldap_controls_dup(LDAPControl *const *controls) {
  if (no_controls(controls)) return nullptr;
  size_t n = 0;
  while (controls[n] != nullptr) n++;
  auto *copy = static_cast<LDAPControl **>(LDAP_CALLOC(n + 1, sizeof(LDAPControl *)));
  if (copy == nullptr) return nullptr;
  for (size_t i = 0; i < n; i++) {
    copy[i] = ldap_control_dup(controls[i]);
    if (copy[i] == nullptr) {
      ldap_controls_free(copy);
      return nullptr;
    }
  }
  return copy;
}

LDAPControl *ldap_control_find(const char *oid, LDAPControl **ctrls,
                               LDAPControl ***nextctrlp) {
  if (oid == nullptr || no_controls(ctrls)) return nullptr;
  for (LDAPControl **c = ctrls; *c != nullptr; ++c) {
    if ((*c)->ldctl_oid != nullptr && strcmp((*c)->ldctl_oid, oid) == 0) {
      if (nextctrlp != nullptr) *nextctrlp = c + 1;
      return *c;
    }
  }
  if (nextctrlp != nullptr) *nextctrlp = nullptr;
  return nullptr;
}

LDAPControl *ldap_find_control(const char *oid, LDAPControl **ctrls) {
  return ldap_control_find(oid, ctrls, nullptr);
}

void ldap_control_free(LDAPControl *c) {
  if (c == nullptr) return;
  LDAP_FREE(c->ldctl_oid);
  LDAP_FREE(c->ldctl_value.bv_val);
  LDAP_FREE(c);
}

void ldap_controls_free(LDAPControl **ctrls) {
  if (ctrls == nullptr) return;
  for (LDAPControl **c = ctrls; *c != nullptr; ++c) ldap_control_free(*c);
  LDAP_FREE(ctrls);
}
