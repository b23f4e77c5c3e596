// Name And Optional UID values: a DN, optionally followed by "#" and a bit string naming one
// holder of that name; the uniqueMemberMatch rule over them.
#include <cstring>

#include "base/log.h"
#include "memory/memory.h"
#include "model/dn.h"
#include "schema/value_functions.h"
#include "vds/util.h"

namespace {

// Handles a DN with an optional bit string behind "#" by cutting the value in two and leaving the
// name to the DN functions. Validation checks the name, while prettying and normalising convert it
// and put the UID back byte for byte. Matching compares UIDs before names. Indexing and filtering
// use the name alone, so their keys do not tell holders of one name apart. One split function
// serves them all, which keeps them agreed on where the name ends.
constexpr int kInvalidSyntax = 21;

// A value split at its last "#" when a valid bit string follows it; otherwise all DN.
struct NameAndUid {
  berval dn{0, nullptr};
  berval uid{0, nullptr};  // empty pointer: no UID
};

// The parts point into the value and own nothing, so they last no longer than it does. For
// cn=a#'01'B, ten bytes with the "#" at offset 4, the name gets length 4 and the UID the five
// bytes '01'B.
NameAndUid split(const berval *value) {
  NameAndUid parts;
  parts.dn = *value;
  if (value->bv_len == 0) return parts;
  // The last "#" is taken because a DN may hold that character itself; whatever follows an earlier
  // one stays part of the name.
  const char *hash = static_cast<const char *>(memrchr(value->bv_val, '#', value->bv_len));
  if (hash == nullptr) return parts;
  berval uid{value->bv_len - static_cast<ber_len_t>(hash + 1 - value->bv_val),
             const_cast<char *>(hash + 1)};
  // A tail that is no bit string is not an error here: the whole value stays the name, and the DN
  // functions decide whether it is valid.
  if (bitStringValidate(nullptr, &uid) != 0) return parts;
  parts.uid = uid;
  parts.dn.bv_len = static_cast<ber_len_t>(hash - value->bv_val);
  return parts;
}

// A NUL-terminated copy of the DN part in the memory context.
berval copy_dn(const berval &dn, void *ctx) {
  berval copy{dn.bv_len, static_cast<char *>(vds_sl_malloc(dn.bv_len + 1, ctx))};
  if (dn.bv_len > 0) std::memcpy(copy.bv_val, dn.bv_val, dn.bv_len);
  copy.bv_val[dn.bv_len] = '\0';
  return copy;
}

// Appends "#" and the UID to a value made in the memory context.
void append_uid(berval *out, const berval &uid, void *ctx) {
  // One byte for the "#"; the NUL is added in the allocation only, so bv_len does not count it.
  const ber_len_t len = out->bv_len + 1 + uid.bv_len;
  out->bv_val = static_cast<char *>(vds_sl_realloc(out->bv_val, len + 1, ctx));
  char *p = out->bv_val + out->bv_len;
  *p++ = '#';
  std::memcpy(p, uid.bv_val, uid.bv_len);
  p[uid.bv_len] = '\0';
  out->bv_len = len;
}

}  // namespace

int nameUIDValidate(Syntax *syntax, struct berval *in) {
  if (in->bv_len == 0) return 0;
  NameAndUid parts = split(in);
  berval dn = copy_dn(parts.dn, nullptr);
  // The UID needs no check of its own, since split accepts it only after bitStringValidate.
  const int rc = dnValidate(syntax, &dn);
  vds_sl_free(dn.bv_val, nullptr);
  return rc;
}

int nameUIDPretty(Syntax *syntax, struct berval *val, struct berval *out, void *ctx) {
  vds_log(VDS_LOG_TRACE, ">>> nameUIDPretty: <%s>\n", val->bv_val != nullptr ? val->bv_val : "");
  if (val->bv_len == 0) {
    ber_dupbv_x(out, val, ctx);
    return 0;
  }
  // The limit applies to the whole value, UID included, and is tested before the value is split or
  // copied.
  if (val->bv_len > VDS_LDAPDN_MAXLEN) return kInvalidSyntax;
  NameAndUid parts = split(val);
  // With a UID the name ends at "#" instead of a NUL, so it is copied; without one the value
  // itself is used and must not be freed below.
  berval dn = parts.uid.bv_val != nullptr ? copy_dn(parts.dn, ctx) : *val;
  const int rc = dnPretty(syntax, &dn, out, ctx);
  if (parts.uid.bv_val != nullptr) vds_sl_free(dn.bv_val, ctx);
  if (rc != 0) return rc;
  if (parts.uid.bv_val != nullptr) append_uid(out, parts.uid, ctx);
  vds_log(VDS_LOG_TRACE, "<<< nameUIDPretty: <%s>\n", out->bv_val);
  return 0;
}

int uniqueMemberNormalize(vds_mask_t usage, Syntax *syntax, MatchingRule *mr, struct berval *val,
                          struct berval *normalized, void *ctx) {
  // The assertion's text is printed as written.
  // clang-format off
  BER_ASSERT(VDS_MR_IS_VALUE_OF_SYNTAX( usage ) != 0);
  // clang-format on
  if (val->bv_len == 0) {
    ber_dupbv_x(normalized, val, ctx);
    return 0;
  }
  NameAndUid parts = split(val);
  berval dn = copy_dn(parts.dn, ctx);
  const int rc = dnNormalize(usage, syntax, mr, &dn, normalized, ctx);
  vds_sl_free(dn.bv_val, ctx);
  // Whatever code the DN normaliser returned, the caller sees 21.
  if (rc != 0) return kInvalidSyntax;
  if (parts.uid.bv_val != nullptr) append_uid(normalized, parts.uid, ctx);
  return 0;
}

int uniqueMemberMatch(int *matchp, vds_mask_t flags, Syntax *syntax, MatchingRule *mr,
                      struct berval *value, void *assertedValue) {
  const NameAndUid v = split(value);
  const NameAndUid a = split(static_cast<berval *>(assertedValue));
  // Requires all bits of the mask, so a caller that sets just some of them gets the strict
  // comparison.
  const bool approx = (flags & VDS_MR_EQUALITY_APPROX) == VDS_MR_EQUALITY_APPROX;
  const bool value_uid = v.uid.bv_val != nullptr;
  const bool asserted_uid = a.uid.bv_val != nullptr;
  if (value_uid && asserted_uid) {
    // UIDs of different length are ordered by length without looking at the names, and equal
    // lengths by their bytes. Only equal UIDs, or none on either side, go on to the DN comparison.
    if (v.uid.bv_len != a.uid.bv_len) {
      *matchp = v.uid.bv_len < a.uid.bv_len ? -1 : 1;
      return 0;
    }
    if (const int c = std::memcmp(v.uid.bv_val, a.uid.bv_val, v.uid.bv_len); c != 0) {
      *matchp = c;
      return 0;
    }
  } else if (value_uid != asserted_uid && !approx) {
    *matchp = value_uid ? -1 : 1;
    // A UID on one side only is a mismatch, except under the approximate flag, where it is ignored
    // and the names decide.
    return 0;
  }
  berval vdn = v.dn;
  berval adn = a.dn;
  return dnMatch(matchp, flags, syntax, mr, &vdn, &adn);
}

int uniqueMemberIndexer(vds_mask_t use, vds_mask_t flags, Syntax *syntax, MatchingRule *mr,
                        struct berval *prefix, BervalArray values, BervalArray *keysp, void *ctx) {
  int i = 0;
  while (values[i].bv_val != nullptr) ++i;
  BER_ASSERT(i > 0);
  auto *dns = static_cast<BervalArray>(vds_sl_malloc((i + 1) * sizeof(berval), ctx));
  // These bervals point into the values, so only the array is freed after indexing, not the
  // strings.
  for (int k = 0; k < i; ++k) dns[k] = split(&values[k]).dn;
  dns[i] = {0, nullptr};
  const int rc = octetStringIndexer(use, flags, syntax, mr, prefix, dns, keysp, ctx);
  vds_sl_free(dns, ctx);
  return rc;
}

int uniqueMemberFilter(vds_mask_t use, vds_mask_t flags, Syntax *syntax, MatchingRule *mr,
                       struct berval *prefix, void *assertedValue, BervalArray *keysp, void *ctx) {
  // Drops the UID just as the indexer does; a key made from the whole value would not equal the
  // stored one.
  berval dn = split(static_cast<berval *>(assertedValue)).dn;
  return octetStringFilter(use, flags, syntax, mr, prefix, &dn, keysp, ctx);
}
