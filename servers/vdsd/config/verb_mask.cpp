// Keyword tables and the registry of LDAP result-code names.
#include "config/verb_mask.h"

#include <strings.h>

#include <cstring>

#include "memory/memory.h"
#include "vds/util.h"

namespace {

bool same_word(const berval *a, const berval *b) {
  return a->bv_len == b->bv_len && strncasecmp(a->bv_val, b->bv_val, a->bv_len) == 0;
}

// The bits of row i, an alias taking those of the nearest earlier row with bits.
std::uint64_t bits_of(const VerbMask *table, int i) {
  while (i > 0 && table[i].mask == 0) --i;
  return table[i].mask;
}

int count_rows(const VerbMask *table) {
  int n = 0;
  if (table != nullptr)
    while (table[n].word.bv_val != nullptr) ++n;
  return n;
}

// Calls fn(word) for each word that names the mask, in the walk's order.
template <class Fn>
bool walk_mask(const VerbMask *table, std::uint64_t mask, Fn fn) {
  bool any = false;
  std::uint64_t rest = mask;
  for (int i = 0; rest != 0 && table[i].word.bv_val != nullptr; ++i) {
    const std::uint64_t m = table[i].mask;
    if (m == 0 || (rest & m) != m) continue;
    fn(table[i].word);
    any = true;
    const bool exact = rest == m;
    rest &= ~m;
    if (exact) break;
  }
  return any;
}

// The result-code names, in this order.
const VerbMask kResponseCodes[] = {
    VDS_VERB("success", 0),
    VDS_VERB("operationsError", 1),
    VDS_VERB("protocolError", 2),
    VDS_VERB("timelimitExceeded", 3),
    VDS_VERB("sizelimitExceeded", 4),
    VDS_VERB("compareFalse", 5),
    VDS_VERB("compareTrue", 6),
    VDS_VERB("authMethodNotSupported", 7),
    VDS_VERB("strongAuthNotSupported", 7),
    VDS_VERB("strongAuthRequired", 8),
    VDS_VERB("strongerAuthRequired", 8),
    VDS_VERB("referral", 10),
    VDS_VERB("adminlimitExceeded", 11),
    VDS_VERB("unavailableCriticalExtension", 12),
    VDS_VERB("confidentialityRequired", 13),
    VDS_VERB("saslBindInProgress", 14),
    VDS_VERB("noSuchAttribute", 16),
    VDS_VERB("undefinedType", 17),
    VDS_VERB("inappropriateMatching", 18),
    VDS_VERB("constraintViolation", 19),
    VDS_VERB("typeOrValueExists", 20),
    VDS_VERB("invalidSyntax", 21),
    VDS_VERB("noSuchObject", 32),
    VDS_VERB("aliasProblem", 33),
    VDS_VERB("invalidDnSyntax", 34),
    VDS_VERB("aliasDerefProblem", 36),
    VDS_VERB("proxyAuthzFailure", 47),
    VDS_VERB("inappropriateAuth", 48),
    VDS_VERB("invalidCredentials", 49),
    VDS_VERB("insufficientAccess", 50),
    VDS_VERB("busy", 51),
    VDS_VERB("unavailable", 52),
    VDS_VERB("unwillingToPerform", 53),
    VDS_VERB("loopDetect", 54),
    VDS_VERB("namingViolation", 64),
    VDS_VERB("objectClassViolation", 65),
    VDS_VERB("notAllowedOnNonleaf", 66),
    VDS_VERB("notAllowedOnRdn", 67),
    VDS_VERB("alreadyExists", 68),
    VDS_VERB("noObjectClassMods", 69),
    VDS_VERB("resultsTooLarge", 70),
    VDS_VERB("affectsMultipleDsas", 71),
    VDS_VERB("other", 80),
    VDS_VERB("cupResourcesExhausted", 113),
    VDS_VERB("cupSecurityViolation", 114),
    VDS_VERB("cupInvalidData", 115),
    VDS_VERB("cupUnsupportedScheme", 116),
    VDS_VERB("cupReloadRequired", 117),
    VDS_VERB("cancelled", 118),
    VDS_VERB("noSuchOperation", 119),
    VDS_VERB("tooLate", 120),
    VDS_VERB("cannotCancel", 121),
    VDS_VERB("assertionFailed", 122),
    VDS_VERB("proxiedAuthorizationDenied", 123),
    VDS_VERB("syncRefreshRequired", 4096),
    VDS_VERB("noOperation", 16654),
    VDS_VERB_END,
};

VerbMask *response_code_registry = nullptr;

}  // namespace

VerbMask *vds_ldap_response_code = const_cast<VerbMask *>(kResponseCodes);

int bverb_to_mask(const berval *word, const VerbMask *table) {
  int i = 0;
  for (; table[i].word.bv_val != nullptr; ++i)
    if (same_word(word, &table[i].word)) break;
  return i;
}

int verb_to_mask(const char *word, const VerbMask *table) {
  berval bv;
  ber_str2bv(word, 0, 0, &bv);
  return bverb_to_mask(&bv, table);
}

int verbs_to_mask(int argc, char *argv[], const VerbMask *table, std::uint64_t *mask) {
  for (int i = 1; i < argc; ++i) {
    const int j = verb_to_mask(argv[i], table);
    if (table[j].word.bv_val == nullptr) return i;
    *mask |= bits_of(table, j);
  }
  return 0;
}

int mask_to_verbs(const VerbMask *table, std::uint64_t mask, BervalArray *out) {
  if (mask == 0) return 1;
  const bool any = walk_mask(table, mask, [out](const berval &word) {
    berval copy;
    ber_dupbv(&copy, &word);
    ber_bvarray_add(out, &copy);
  });
  return any ? 0 : 1;
}

int mask_to_verbstring(const VerbMask *table, std::uint64_t mask, char delim, berval *out) {
  BER_BVZERO(out);
  if (mask == 0) return 1;
  ber_len_t size = 0;
  walk_mask(table, mask, [&size](const berval &word) { size += word.bv_len + 1; });
  if (size == 0) return 1;
  char *text = static_cast<char *>(ch_malloc(size));
  char *p = text;
  walk_mask(table, mask, [&p, delim](const berval &word) {
    std::memcpy(p, word.bv_val, word.bv_len);
    p += word.bv_len;
    *p++ = delim;
  });
  p[-1] = '\0';
  out->bv_val = text;
  out->bv_len = size - 1;
  return 0;
}

int verbstring_to_mask(const VerbMask *table, const char *text, char delim,
                       std::uint64_t *mask) {
  const char *p = text;
  for (;;) {
    const char *end = std::strchr(p, delim);
    berval piece;
    piece.bv_val = const_cast<char *>(p);
    piece.bv_len = end != nullptr ? static_cast<ber_len_t>(end - p) : std::strlen(p);
    const int j = bverb_to_mask(&piece, table);
    if (table[j].word.bv_val == nullptr) return 1;
    *mask |= bits_of(table, j);
    if (end == nullptr) return 0;
    p = end + 1;
  }
}

int enum_to_verb(const VerbMask *table, std::uint64_t value, berval *bv) {
  for (int i = 0; table[i].word.bv_val != nullptr; ++i) {
    if (table[i].mask != value) continue;
    if (bv != nullptr) *bv = table[i].word;
    return i;
  }
  return -1;
}

int vds_verbmasks_init(VerbMask **table, const VerbMask *source) {
  BER_ASSERT(*table == NULL);
  const int n = count_rows(source);
  auto *copy = static_cast<VerbMask *>(ch_calloc(n + 1, sizeof(VerbMask)));
  for (int i = 0; i < n; ++i) {
    ber_dupbv(&copy[i].word, &source[i].word);
    copy[i].mask = source[i].mask;
  }
  *table = copy;
  return 0;
}

void vds_verbmasks_destroy(VerbMask *table) {
  BER_ASSERT(table != NULL);
  for (int i = 0; table[i].word.bv_val != nullptr; ++i) ch_free(table[i].word.bv_val);
  ch_free(table);
}

int vds_verbmasks_append(VerbMask **table, std::uint64_t mask, const berval *word,
                         const std::uint64_t *ignore) {
  if (mask == 0) return 1;
  VerbMask *t = *table;
  const int n = count_rows(t);
  for (int i = 0; i < n; ++i) {
    const std::uint64_t m = t[i].mask;
    if (m == 0) continue;
    bool skipped = false;
    for (const std::uint64_t *ig = ignore; ig != nullptr && *ig != 0; ++ig)
      if (*ig == m) skipped = true;
    if (skipped) continue;
    if ((mask & m) == m) return same_word(word, &t[i].word) ? 0 : 20;  // typeOrValueExists
    if ((mask & m) != 0) return 19;                                    // constraintViolation
  }
  t = static_cast<VerbMask *>(ch_realloc(t, (n + 2) * sizeof(VerbMask)));
  ber_dupbv(&t[n].word, word);
  t[n].mask = mask;
  t[n + 1] = VDS_VERB_END;
  *table = t;
  return 0;
}

int vds_verbmask_register(const VerbMask *source, VerbMask **registry, const berval *word,
                          std::uint64_t code) {
  VerbMask *t = *registry;
  if (t == nullptr || t == source) {
    t = nullptr;
    vds_verbmasks_init(&t, source);
  }
  const int n = count_rows(t);
  if (bverb_to_mask(word, t) != n) {
    *registry = t;
    return -1;
  }
  t = static_cast<VerbMask *>(ch_realloc(t, (n + 2) * sizeof(VerbMask)));
  ber_dupbv(&t[n].word, word);
  t[n].mask = code;
  t[n + 1] = VDS_VERB_END;
  *registry = t;
  return n;
}

int vds_ldap_response_code_register(const berval *word, std::uint64_t code) {
  const int rc = vds_verbmask_register(kResponseCodes, &vds_ldap_response_code, word, code);
  response_code_registry = vds_ldap_response_code;
  return rc;
}

void vds_ldap_response_code_destroy(void) {
  if (response_code_registry != nullptr) vds_verbmasks_destroy(response_code_registry);
  response_code_registry = nullptr;
  vds_ldap_response_code = const_cast<VerbMask *>(kResponseCodes);
}
