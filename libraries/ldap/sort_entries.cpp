// Client-side sorting: the entries of a response chain by an attribute's values or by the
// values of their DNs, and arrays of strings.
#include <strings.h>

#include <algorithm>
#include <cstdlib>

#include "client_int.h"

namespace {

using StringCompare = int (*)(const char *, const char *);

// One entry while its chain is sorted.
struct SortRecord {
  char **values;  // NULL-terminated; empty when the entry has none
  LDAPMessage *msg;
  StringCompare cmp;
};

// Entries without values sort first; otherwise the values compare pairwise in order and the
// first difference decides, and a list that ends first sorts first.
int et_cmp(const SortRecord &a, const SortRecord &b) {
  if (a.values == nullptr) return b.values == nullptr ? 0 : -1;
  if (b.values == nullptr) return 1;
  size_t i = 0;
  for (; a.values[i] != nullptr && b.values[i] != nullptr; i++)
    if (int rc = a.cmp(a.values[i], b.values[i]); rc != 0) return rc;
  if (a.values[i] == nullptr) return b.values[i] == nullptr ? 0 : -1;
  return 1;
}

// The values an entry sorts by: the attribute's, or the RDN values of its DN.
char **sort_values_of(LDAP *ld, LDAPMessage *entry, const char *attr) {
  if (attr != nullptr) return ldap_get_values(ld, entry, attr);
  char *dn = ldap_get_dn(ld, entry);
  if (dn == nullptr) return nullptr;
  char **values = ldap_explode_dn(dn, 1);
  LDAP_FREE(dn);
  return values;
}

// Links the messages in the given order into one chain whose head is *chain.
void relink(LDAPMessage **chain, LDAPMessage *const *order, size_t n) {
  for (size_t i = 0; i + 1 < n; i++) order[i]->lm_chain = order[i + 1];
  order[n - 1]->lm_chain = nullptr;
  order[0]->lm_chain_tail = order[n - 1];
  *chain = order[0];
}

}  // namespace

int ldap_sort_entries(LDAP *ld, LDAPMessage **chain, const char *attr, StringCompare cmp) {
  BER_ASSERT( ld != NULL );
  BER_ASSERT( LDAP_VALID( ld ) );
  BER_ASSERT( chain != NULL );
  BER_ASSERT( cmp != NULL );
  size_t total = 0, entries = 0;
  for (LDAPMessage *m = *chain; m != nullptr; m = m->lm_chain) {
    total++;
    if (m->lm_msgtype == LDAP_RES_SEARCH_ENTRY) entries++;
  }
  if (total == 0) return 0;

  auto *order = static_cast<LDAPMessage **>(LDAP_CALLOC(total, sizeof(LDAPMessage *)));
  auto *records = static_cast<SortRecord *>(LDAP_CALLOC(entries + 1, sizeof(SortRecord)));
  if (order == nullptr || records == nullptr) {
    LDAP_FREE(order);
    LDAP_FREE(records);
    ld->ld_errno = LDAP_NO_MEMORY;
    return -1;
  }
  // The entries first, then the other messages, each in chain order.
  size_t e = 0, o = entries;
  for (LDAPMessage *m = *chain; m != nullptr; m = m->lm_chain) {
    if (m->lm_msgtype == LDAP_RES_SEARCH_ENTRY) {
      records[e++].msg = m;
    } else {
      order[o++] = m;
    }
  }
  if (entries > 1) {
    for (size_t i = 0; i < entries; i++) {
      records[i].values = sort_values_of(ld, records[i].msg, attr);
      records[i].cmp = cmp;
    }
    // Stable, so entries that compare equal keep the server's order.
    std::stable_sort(records, records + entries,
                     [](const SortRecord &a, const SortRecord &b) { return et_cmp(a, b) < 0; });
  }
  for (size_t i = 0; i < entries; i++) {
    order[i] = records[i].msg;
    LDAP_VFREE(records[i].values);
  }
  relink(chain, order, total);
  LDAP_FREE(order);
  LDAP_FREE(records);
  return 0;
}

int ldap_sort_values(LDAP *ld, char **vals, int (*cmp)(const void *, const void *)) {
  BER_ASSERT( ld != NULL );
  BER_ASSERT( LDAP_VALID( ld ) );
  BER_ASSERT( cmp != NULL );
  if (vals == nullptr) return 0;
  size_t n = 0;
  while (vals[n] != nullptr) n++;
  qsort(vals, n, sizeof(char *), cmp);
  return 0;
}

int ldap_sort_strcasecmp(const void *a, const void *b) {
  return strcasecmp(*static_cast<char *const *>(a), *static_cast<char *const *>(b));
}
