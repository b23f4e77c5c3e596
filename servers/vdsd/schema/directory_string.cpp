// Directory Strings: UTF-8 validation, the normaliser behind the caseIgnore and caseExact
// rules, and their substrings match.
#include <string_view>

#include "schema/assertion.h"
#include "schema/internal_schema.h"
#include "schema/value_functions.h"
#include "schema/value_internal.h"
#include "vds/ldap.h"
#include "vds/unicode.h"

using vds_values::view;

namespace {

bool has_all(vds_mask_t usage, vds_mask_t mask) { return (usage & mask) == mask; }

// A non-empty value of ASCII bytes alone has nothing for the Unicode tables to compose,
// decompose or mark: its normal form is its bytes, capitals folded where asked. Written into a
// new buffer in ctx with a NUL after it; false (nothing allocated) for any other value.
bool ascii_normalize(const berval *val, bool fold, berval *out, void *ctx) {
  const auto *u = reinterpret_cast<const unsigned char *>(val->bv_val);
  const ber_len_t len = val->bv_len;
  if (len == 0) return false;
  for (ber_len_t i = 0; i < len; i++)
    if (u[i] >= 0x80) return false;
  auto *p = static_cast<char *>(ber_memalloc_x(len + 1, ctx));
  if (p == nullptr) return false;
  for (ber_len_t i = 0; i < len; i++) {
    const unsigned char c = u[i];
    p[i] = static_cast<char>(fold && c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  p[len] = '\0';
  *out = berval{len, p};
  return true;
}

}  // namespace

int UTF8StringValidate(Syntax *syntax, struct berval *in) {
  if (in->bv_len == 0)
    return syntax != nullptr && syntax == vds_schema.si_syn_directoryString ? LDAP_INVALID_SYNTAX
                                                                             : LDAP_SUCCESS;
  const unsigned char *u = reinterpret_cast<const unsigned char *>(in->bv_val);
  const ber_len_t len = in->bv_len;
  for (ber_len_t i = 0; i < len;) {
    int clen = u[i] < 0x80 ? 1 : ldap_utf8_lentab[u[i] ^ 0x80];
    if (clen < 1 || clen > 6 || len - i < static_cast<ber_len_t>(clen)) return LDAP_INVALID_SYNTAX;
    // Overlong forms of 3 bytes and more show in the second byte.
    if (clen >= 3 && (u[i + 1] & static_cast<unsigned char>(ldap_utf8_mintab[u[i] & 0x1f])) == 0)
      return LDAP_INVALID_SYNTAX;
    // Exactly clen - 1 continuation bytes: a further one would be taken for the next lead
    // byte and refused there.
    for (int k = 1; k < clen; k++)
      if ((u[i + k] & 0xc0) != 0x80) return LDAP_INVALID_SYNTAX;
    i += clen;
  }
  return LDAP_SUCCESS;
}

int UTF8StringNormalize(vds_mask_t use, Syntax *, MatchingRule *mr, struct berval *val,
                        struct berval *normalized, void *ctx) {
  BER_ASSERT(VDS_MR_IS_VALUE_OF_SYNTAX(use) != 0);
  if (val->bv_val == nullptr) {
    BER_BVZERO(normalized);
    return LDAP_SUCCESS;
  }

  unsigned flags = UCNORM_CASEFOLD;
  if (vds_values::rule_is_or_follows(mr, vds_schema.si_mr_caseExactMatch)) flags = 0;
  if (has_all(use, VDS_MR_EQUALITY_APPROX)) flags |= UCNORM_APPROX;

  berval nvalue = {0, nullptr};
  if (!ascii_normalize(val, (flags & UCNORM_CASEFOLD) != 0, &nvalue, ctx) &&
      UTF8bvnormalize(val, &nvalue, flags, ctx) == nullptr)
    return LDAP_INVALID_SYNTAX;

  // Spaces: runs collapse to one; leading ones go, except that one stays before an any or a
  // final substring; a trailing one goes, except after an initial or an any substring.
  char *const start = nvalue.bv_val;
  const char *p = start, *end = start + nvalue.bv_len;
  char *q = start;
  while (p < end && *p == ' ') p++;
  if (p > start && (has_all(use, VDS_MR_SUBSTR_ANY) || has_all(use, VDS_MR_SUBSTR_FINAL)))
    *q++ = ' ';
  while (p < end) {
    if (*p == ' ') {
      *q++ = ' ';
      while (p < end && *p == ' ') p++;
    } else {
      *q++ = *p++;
    }
  }

  if (q == start) {
    if (nvalue.bv_len > 0) *q++ = ' ';
  } else if (q[-1] == ' ' && !has_all(use, VDS_MR_SUBSTR_INITIAL) &&
             !has_all(use, VDS_MR_SUBSTR_ANY)) {
    q--;
  }
  *q = '\0';
  nvalue.bv_len = static_cast<ber_len_t>(q - start);
  *normalized = nvalue;
  return LDAP_SUCCESS;
}

int directoryStringSubstringsMatch(int *match, vds_mask_t, Syntax *, MatchingRule *,
                                   struct berval *value, void *assertion) {
  const auto *sa = static_cast<const SubstringsAssertion *>(assertion);
  const std::string_view whole = view(value);
  std::size_t at = 0;  // start of what is left of the value
  // The part matched last ended with a space, which may begin the next part too.
  bool shared_space = false;
  auto ends_with_space = [](std::string_view s) { return !s.empty() && s.back() == ' '; };
  auto share_space = [&](std::string_view part) {
    if (shared_space && !part.empty() && part.front() == ' ') at--;
    shared_space = false;
  };

  if (sa->ssa_initial.bv_val != nullptr) {
    std::string_view initial = view(&sa->ssa_initial);
    if (whole.size() < initial.size()) return *match = 1, LDAP_SUCCESS;
    if (int cmp = whole.compare(0, initial.size(), initial); cmp != 0)
      return *match = cmp, LDAP_SUCCESS;
    at = initial.size();
    shared_space = ends_with_space(initial);
  }
  if (sa->ssa_any != nullptr) {
    for (berval *p = sa->ssa_any; p->bv_val != nullptr; p++) {
      std::string_view part = view(p);
      share_space(part);
      if (part.empty()) continue;
      std::size_t found = whole.find(part, at);
      if (found == std::string_view::npos) return *match = 1, LDAP_SUCCESS;
      at = found + part.size();
      shared_space = ends_with_space(part);
    }
  }
  if (sa->ssa_final.bv_val != nullptr) {
    std::string_view final = view(&sa->ssa_final);
    share_space(final);
    if (whole.size() - at < final.size()) return *match = 1, LDAP_SUCCESS;
    *match = whole.compare(whole.size() - final.size(), final.size(), final);
    return LDAP_SUCCESS;
  }
  *match = 0;
  return LDAP_SUCCESS;
}
