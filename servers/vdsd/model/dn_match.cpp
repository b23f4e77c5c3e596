// DN matching rules and the byte helpers on canonical DN texts.
#include <cstring>
#include <utility>

#include "base/log.h"
#include "memory/memory.h"
#include "model/dn.h"
#include "schema/internal_schema.h"
#include "vds/util.h"

namespace {

// Compares and cuts up DN texts already in canonical form, working on bytes and lengths without
// parsing. The matching-rule functions put their outcome in *matchp, 0 meaning a match, and return
// a separate result code. The helpers find RDN boundaries by looking for ",", which in such text
// stands only between RDNs. Results of dnParent and dnRdn point into the caller's DN, while
// build_new_dn allocates its result. dnIsWithinScope relies on dnIsSuffix having succeeded first,
// the order dnIsSuffixScope follows.
constexpr int kOther = 80;
constexpr int kInvalidSyntax = 21;

bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Length difference, then the byte comparison.
int length_then_bytes(const berval *value, const berval *asserted) {
  // Lengths decide first, so the sign is no alphabetical order: 4 bytes against 6 give -2 without
  // reading either text.
  int match = static_cast<int>(value->bv_len - asserted->bv_len);
  if (match == 0 && value->bv_len > 0)
    match = std::memcmp(value->bv_val, asserted->bv_val, value->bv_len);
  return match;
}

const char *text_or_empty(const berval *bv) { return bv->bv_val != nullptr ? bv->bv_val : ""; }

// Length difference, then bytes, of two normalized forms, logged with the rule's format.
int logged_match(const char *format, const berval *value, const berval *asserted) {
  const int match = length_then_bytes(value, asserted);
  vds_log(VDS_LOG_ARGS, format, match, text_or_empty(value), text_or_empty(asserted));
  return match;
}

// The tail test of the relative rules: the byte before the value's last asserted-length bytes
// is "," and the tail equals the assertion. The assertion is shorter than the value.
int tail_match(const berval *value, const berval *asserted) {
  // For "cn=a,dc=x" (9 bytes) against "dc=x" (4), at is 5: byte 4 must be the "," and the
  // comparison starts at byte 5.
  const ber_len_t at = value->bv_len - asserted->bv_len;
  if (value->bv_val[at - 1] != ',') return 1;
  return asserted->bv_len == 0
             ? 0
             : std::memcmp(value->bv_val + at, asserted->bv_val, asserted->bv_len);
}

// The first "," of the text (the internal invariants of a canonical DN checked), or NULL.
const char *first_separator(const berval *dn) {
  if (dn->bv_len == 0) return nullptr;
  const char *comma = static_cast<const char *>(std::memchr(dn->bv_val, ',', dn->bv_len));
  if (comma == nullptr) return nullptr;
  BER_ASSERT(comma[0] == ',');
  // A type name or a numeric OID must follow the separator, hence a letter or digit.
  BER_ASSERT(is_ascii_alnum(comma[1]));
  return comma;
}

}  // namespace

int dnMatch(int *matchp, vds_mask_t, Syntax *, MatchingRule *, struct berval *value,
            void *assertedValue) {
  *matchp =
      logged_match("dnMatch %d\n\t\"%s\"\n\t\"%s\"\n", value, static_cast<berval *>(assertedValue));
  return 0;
}

int rdnMatch(int *matchp, vds_mask_t, Syntax *, MatchingRule *, struct berval *value,
             void *assertedValue) {
  *matchp = logged_match("rdnMatch %d\n\t\"%s\"\n\t\"%s\"\n", value,
                         static_cast<berval *>(assertedValue));
  return 0;
}

int dnRelativeMatch(int *matchp, vds_mask_t, Syntax *, MatchingRule *mr, struct berval *value,
                    void *assertedValue) {
  berval *asserted = static_cast<berval *>(assertedValue);
  if (mr == vds_schema.si_mr_dnSubtreeMatch) {
    // Equal lengths go on to a byte comparison here, since a subtree includes its own base.
    if (asserted->bv_len > value->bv_len) {
      *matchp = -1;
    } else if (asserted->bv_len == value->bv_len) {
      *matchp =
          value->bv_len == 0 ? 0 : std::memcmp(value->bv_val, asserted->bv_val, value->bv_len);
    } else {
      *matchp = tail_match(value, asserted);
    }
    return 0;
  }
  // The superior rule asks the subordinate question the other way round, so after the swap value
  // is the DN expected to lie lower.
  if (mr == vds_schema.si_mr_dnSuperiorMatch) std::swap(value, asserted);
  if (mr == vds_schema.si_mr_dnSubordinateMatch || mr == vds_schema.si_mr_dnSuperiorMatch ||
      mr == vds_schema.si_mr_dnOneLevelMatch) {
    // Equal length is refused too: under these three rules a DN never matches itself.
    if (asserted->bv_len >= value->bv_len) {
      *matchp = -1;
      return 0;
    }
    int match = tail_match(value, asserted);
    if (match == 0 && mr == vds_schema.si_mr_dnOneLevelMatch) {
      // What is left in front of the separating "," must be a single RDN. "cn=a,ou=b,dc=x" against
      // "dc=x" leaves 14 - 4 - 1 = 9 bytes, "cn=a,ou=b", whose "," makes the result 1.
      berval rdn{value->bv_len - asserted->bv_len - 1, value->bv_val};
      match = dnIsOneLevelRDN(&rdn) ? 0 : 1;
    }
    *matchp = match;
    return 0;
  }
  // *matchp is not set on this path.
  return kOther;
}

void dnParent(struct berval *dn, struct berval *pdn) {
  const char *comma = first_separator(dn);
  if (comma == nullptr) {
    pdn->bv_val = dn->bv_val + dn->bv_len;
    pdn->bv_len = 0;
    return;
  }
  pdn->bv_val = const_cast<char *>(comma + 1);
  pdn->bv_len = dn->bv_len - static_cast<ber_len_t>(comma + 1 - dn->bv_val);
}

void dnRdn(struct berval *dn, struct berval *rdn) {
  *rdn = *dn;
  const char *comma = first_separator(dn);
  // Only the length shrinks, so the RDN text is followed by "," rather than a NUL.
  if (comma != nullptr) rdn->bv_len = static_cast<ber_len_t>(comma - dn->bv_val);
}

// Must be set before dn_rdnlen is called with a database, which calls it without a null test.
int (*dn_be_issuffix)(BackendDB *be, const berval *ndn) = nullptr;

int dn_rdnlen(BackendDB *be, struct berval *dn_in) {
  if (dn_in == nullptr || dn_in->bv_len == 0) return 0;
  if (be != nullptr && dn_be_issuffix(be, dn_in)) return 0;
  const char *comma = static_cast<const char *>(std::memchr(dn_in->bv_val, ',', dn_in->bv_len));
  return static_cast<int>(comma != nullptr ? comma - dn_in->bv_val : dn_in->bv_len);
}

int rdn_validate(struct berval *rdn) {
  if (rdn == nullptr || rdn->bv_val == nullptr || rdn->bv_len == 0) return kInvalidSyntax;
  if (rdn->bv_len > VDS_LDAPDN_MAXLEN) return kInvalidSyntax;
  if (std::memchr(rdn->bv_val, ',', rdn->bv_len) != nullptr) return kInvalidSyntax;
  return 0;
}

void build_new_dn(struct berval *new_dn, struct berval *parent_dn, struct berval *newrdn,
                  void *memctx) {
  if (parent_dn == nullptr || parent_dn->bv_len == 0) {
    new_dn->bv_len = newrdn->bv_len;
    new_dn->bv_val = static_cast<char *>(vds_sl_malloc(newrdn->bv_len + 1, memctx));
    std::memcpy(new_dn->bv_val, newrdn->bv_val, newrdn->bv_len);
    new_dn->bv_val[newrdn->bv_len] = '\0';
    return;
  }
  // The extra byte is the ","; the terminator is added in the allocation only. "cn=a" under "dc=x"
  // has length 9 and takes 10 bytes.
  new_dn->bv_len = parent_dn->bv_len + newrdn->bv_len + 1;
  new_dn->bv_val = static_cast<char *>(vds_sl_malloc(new_dn->bv_len + 1, memctx));
  char *p = static_cast<char *>(lutil_memcopy(new_dn->bv_val, newrdn->bv_val, newrdn->bv_len));
  *p++ = ',';
  std::memcpy(p, parent_dn->bv_val, parent_dn->bv_len);
  p[parent_dn->bv_len] = '\0';
}

int dnIsSuffix(const struct berval *dn, const struct berval *suffix) {
  if (suffix->bv_len == 0) return 1;
  const int d = static_cast<int>(dn->bv_len - suffix->bv_len);
  // A negative d means the DN is shorter than the suffix; a single extra byte cannot hold both an
  // RDN and its ",".
  if (d < 0 || d == 1) return 0;
  // Keeps a suffix from matching in the middle of a type name: "foo=a,adc=x" ends with "dc=x", but
  // the byte before it is "a".
  if (d > 1 && dn->bv_val[d - 1] != ',') return 0;
  return std::memcmp(dn->bv_val + d, suffix->bv_val, suffix->bv_len) == 0 ? 1 : 0;
}

int dnIsWithinScope(struct berval *ndn, struct berval *nbase, int scope) {
  switch (scope) {
    case 0:  // base
      // Comparing lengths is enough, because the DN is known to end with the base.
      return ndn->bv_len == nbase->bv_len ? 1 : 0;
    case 1: {  // one level
      berval pdn;
      dnParent(ndn, &pdn);
      return pdn.bv_len == nbase->bv_len ? 1 : 0;
    }
    case 3:  // subordinate
      return ndn->bv_len == nbase->bv_len ? 0 : 1;
    case 2:  // subtree
    case -1:
      return 1;
  }
  return -1;
}

int dnIsSuffixScope(struct berval *ndn, struct berval *nbase, int scope) {
  // Has to come first, as the scope test would accept an unrelated DN of fitting length.
  if (!dnIsSuffix(ndn, nbase)) return 0;
  return dnIsWithinScope(ndn, nbase, scope);
}

int dnIsOneLevelRDN(struct berval *rdn) {
  // The length test comes first, so memchr is not called for an empty RDN, which counts as one
  // level.
  return rdn->bv_len == 0 || std::memchr(rdn->bv_val, ',', rdn->bv_len) == nullptr ? 1 : 0;
}
