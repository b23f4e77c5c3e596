// Walking results: the search entries of a chain, an entry's attributes, the values of one
// attribute and the entry's controls; the library's allocation wrappers and modification
// arrays.
#include "ldap-int.h"

#include <strings.h>

#include <cstring>

namespace {

void assert_handle(LDAP *ld) {
  BER_ASSERT( ld != NULL );
  BER_ASSERT( LDAP_VALID( ld ) );
}

// Positions a private copy of the entry's decoding state at its first attribute's type, or
// fails with LDAP_DECODING_ERROR on the handle.
bool find_attribute(LDAP *ld, LDAPMessage *entry, const char *target, BerElement *ber) {
  *ber = *entry->lm_ber;
  char *type = nullptr;
  if (ber_scanf(ber, "{x{{a", &type) == LBER_ERROR) {
    ld->ld_errno = LDAP_DECODING_ERROR;
    return false;
  }
  while (strcasecmp(target, type) != 0) {
    LDAP_FREE(type);
    type = nullptr;
    if (ber_scanf(ber, "x}{a", &type) == LBER_ERROR) {
      ld->ld_errno = LDAP_DECODING_ERROR;
      return false;
    }
  }
  LDAP_FREE(type);
  return true;
}

// The values of one attribute of an entry, read with format ("[v]" strings, "[V]" bervals)
// into a new array; empty with LDAP_DECODING_ERROR on the handle when the entry lacks it.
template <class T>
T *values_of(LDAP *ld, LDAPMessage *entry, const char *target, const char *trace,
             const char *format) {
  assert_handle(ld);
  BER_ASSERT( entry != NULL );
  BER_ASSERT( target != NULL );
  LDAP_TRACE(ld, "%s", trace);
  BerElement ber;
  if (!find_attribute(ld, entry, target, &ber)) return nullptr;
  T *vals = nullptr;
  if (ber_scanf(&ber, format, &vals) == LBER_ERROR) {
    ld->ld_errno = LDAP_DECODING_ERROR;
    return nullptr;
  }
  return vals;
}

}  // namespace

LDAPMessage *ldap_first_entry(LDAP *ld, LDAPMessage *chain) {
  assert_handle(ld);
  BER_ASSERT( chain != NULL );
  return chain->lm_msgtype == LDAP_RES_SEARCH_ENTRY ? chain : ldap_next_entry(ld, chain);
}

LDAPMessage *ldap_next_entry(LDAP *ld, LDAPMessage *entry) {
  assert_handle(ld);
  BER_ASSERT( entry != NULL );
  for (entry = entry->lm_chain; entry != nullptr; entry = entry->lm_chain)
    if (entry->lm_msgtype == LDAP_RES_SEARCH_ENTRY) return entry;
  return nullptr;
}

int ldap_count_entries(LDAP *ld, LDAPMessage *chain) {
  assert_handle(ld);
  int n = 0;
  for (; chain != nullptr; chain = chain->lm_chain)
    if (chain->lm_msgtype == LDAP_RES_SEARCH_ENTRY) n++;
  return n;
}

int ldap_get_entry_controls(LDAP *ld, LDAPMessage *entry, LDAPControl ***sctrls) {
  assert_handle(ld);
  BER_ASSERT( entry != NULL );
  BER_ASSERT( sctrls != NULL );
  if (entry->lm_msgtype != LDAP_RES_SEARCH_ENTRY) return LDAP_PARAM_ERROR;
  BerElement ber = *entry->lm_ber;
  int rc = ber_scanf(&ber, "{xx") == LBER_ERROR ? LDAP_DECODING_ERROR
                                                 : ldap_pvt_get_controls(&ber, sctrls);
  if (rc != LDAP_SUCCESS) {
    ld->ld_errno = rc;
    ldap_int_clear_diagnostics(ld);
  }
  return rc;
}

char *ldap_first_attribute(LDAP *ld, LDAPMessage *entry, BerElement **berout) {
  assert_handle(ld);
  BER_ASSERT( entry != NULL );
  BER_ASSERT( berout != NULL );
  LDAP_TRACE(ld, "ldap_first_attribute\n");
  *berout = nullptr;
  BerElement *ber = ldap_alloc_ber_with_options(ld);
  if (ber == nullptr) return nullptr;
  *ber = *entry->lm_ber;
  ber_len_t len;
  if (ber_scanf(ber, "{xl{", &len) == LBER_ERROR) {
    ld->ld_errno = LDAP_DECODING_ERROR;
    ber_free(ber, 0);
    return nullptr;
  }
  // The cursor ends with the attribute list, before the entry's controls.
  if (ber_set_option(ber, LBER_OPT_BER_REMAINING_BYTES, &len) != 0) {
    ld->ld_errno = LDAP_LOCAL_ERROR;
    ber_free(ber, 0);
    return nullptr;
  }
  if (ber_remaining(ber) <= 0) {
    ber_free(ber, 0);
    return nullptr;
  }
  char *attr = nullptr;
  if (ber_scanf(ber, "{ax}", &attr) == LBER_ERROR) {
    ld->ld_errno = LDAP_DECODING_ERROR;
    ber_free(ber, 0);
    return nullptr;
  }
  *berout = ber;
  return attr;
}

char *ldap_next_attribute(LDAP *ld, LDAPMessage *entry, BerElement *ber) {
  assert_handle(ld);
  BER_ASSERT( entry != NULL );
  BER_ASSERT( ber != NULL );
  LDAP_TRACE(ld, "ldap_next_attribute\n");
  if (ber_remaining(ber) <= 0) return nullptr;
  char *attr = nullptr;
  if (ber_scanf(ber, "{ax}", &attr) == LBER_ERROR) {
    ld->ld_errno = LDAP_DECODING_ERROR;
    return nullptr;
  }
  return attr;
}

int ldap_get_attribute_ber(LDAP *ld, LDAPMessage *entry, BerElement *ber, struct berval *attr,
                           struct berval **vals) {
  assert_handle(ld);
  BER_ASSERT( entry != NULL );
  BER_ASSERT( ber != NULL );
  BER_ASSERT( attr != NULL );
  LDAP_TRACE(ld, "ldap_get_attribute_ber\n");
  BER_BVZERO(attr);
  if (vals != nullptr) *vals = nullptr;
  if (ber_remaining(ber) <= 0) return LDAP_SUCCESS;
  ber_tag_t tag;
  if (vals != nullptr) {
    ber_len_t count = sizeof(struct berval);  // the record size in, the value count out
    tag = ber_scanf(ber, "{mM}", attr, vals, &count, static_cast<ber_len_t>(0));
  } else {
    tag = ber_scanf(ber, "{mx}", attr);
  }
  if (tag == LBER_ERROR) {
    ld->ld_errno = LDAP_DECODING_ERROR;
    return LDAP_DECODING_ERROR;
  }
  return LDAP_SUCCESS;
}

char **ldap_get_values(LDAP *ld, LDAPMessage *entry, const char *target) {
  return values_of<char *>(ld, entry, target, "ldap_get_values\n", "[v]");
}

struct berval **ldap_get_values_len(LDAP *ld, LDAPMessage *entry, const char *target) {
  return values_of<struct berval *>(ld, entry, target, "ldap_get_values_len\n", "[V]");
}

int ldap_count_values(char **vals) {
  int n = 0;
  if (vals != nullptr)
    while (vals[n] != nullptr) n++;
  return n;
}

int ldap_count_values_len(struct berval **vals) {
  int n = 0;
  if (vals != nullptr)
    while (vals[n] != nullptr) n++;
  return n;
}

void ldap_value_free(char **vals) { LDAP_VFREE(vals); }

void ldap_value_free_len(struct berval **vals) { ber_bvecfree(vals); }

char **ldap_value_dup(char *const *vals) {
  if (vals == nullptr || vals[0] == nullptr) return nullptr;
  size_t n = 0;
  while (vals[n] != nullptr) n++;
  auto *copy = static_cast<char **>(LDAP_CALLOC(n + 1, sizeof(char *)));
  if (copy == nullptr) return nullptr;
  for (size_t i = 0; i < n; i++) {
    if ((copy[i] = LDAP_STRDUP(vals[i])) == nullptr) {
      LDAP_VFREE(copy);
      return nullptr;
    }
  }
  return copy;
}

void *ldap_memalloc(ber_len_t s) { return LDAP_MALLOC(s); }
void *ldap_memcalloc(ber_len_t n, ber_len_t s) { return LDAP_CALLOC(n, s); }
void *ldap_memrealloc(void *p, ber_len_t s) { return LDAP_REALLOC(p, s); }
char *ldap_strdup(const char *p) { return p != nullptr ? LDAP_STRDUP(p) : nullptr; }
void ldap_memfree(void *p) { LDAP_FREE(p); }
void ldap_memvfree(void **v) { LDAP_VFREE(v); }

void ldap_mods_free(LDAPMod **mods, int freemods) {
  if (mods == nullptr) return;
  for (LDAPMod **m = mods; *m != nullptr; m++) {
    if ((*m)->mod_op & LDAP_MOD_BVALUES) {
      ber_bvecfree((*m)->mod_bvalues);
    } else {
      LDAP_VFREE((*m)->mod_values);
    }
    LDAP_FREE((*m)->mod_type);
    LDAP_FREE(*m);
  }
  if (freemods) LDAP_FREE(mods);
}
