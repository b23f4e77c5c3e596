// Values that name schema elements: the OID syntax of objectClass and the subschema attributes,
// the canonical class names objectClass values are stored as, matching by the element named,
// and the class-hierarchy matching and keys that let (objectClass=X) find entries of every
// subclass of X.
#include <string_view>
#include <vector>

#include "schema/attribute_type.h"
#include "schema/object_class.h"
#include "schema/value_functions.h"
#include "schema/value_internal.h"

using vds_values::is_ascii_alnum;
using vds_values::is_ascii_alpha;
using vds_values::is_ascii_digit;

namespace {

bool is_descriptor(std::string_view s) {
  if (s.empty() || !is_ascii_alpha(s[0])) return false;
  for (unsigned char c : s.substr(1)) {
    if (!is_ascii_alnum(c) && c != '-') return false;
  }
  return true;
}

// At least two dot-separated components, each "0" or digits without a leading zero.
bool is_numeric_oid(std::string_view s) {
  int components = 0;
  std::size_t i = 0;
  while (true) {
    std::size_t start = i;
    while (i < s.size() && is_ascii_digit(s[i])) ++i;
    if (i == start || (s[start] == '0' && i - start > 1)) return false;
    ++components;
    if (i == s.size()) return components >= 2;
    if (s[i] != '.') return false;
    ++i;
  }
}

// The shared frame of the three name matchers: find looks a value up as a type, rule or class.
template <class Record>
int match_named(int *match, berval *value, berval *asserted, Record *(*find)(const berval *),
                bool (*same)(Record *stored, Record *asserted)) {
  Record *a = find(asserted);
  if (a == nullptr) {
    // An unknown OID names nothing the value could be; an unknown name leaves it undefined.
    if (asserted->bv_len > 0 && is_ascii_digit(asserted->bv_val[0])) {
      *match = 1;
      return LDAP_SUCCESS;
    }
    return LDAP_INVALID_SYNTAX;
  }
  Record *s = find(value);
  if (s == nullptr) return LDAP_INVALID_SYNTAX;
  *match = same(s, a) ? 0 : 1;
  return LDAP_SUCCESS;
}

template <class Record>
bool identical(Record *stored, Record *asserted) {
  return stored == asserted;
}

// Whether the stored class is the asserted one or one of its subclasses.
bool is_asserted_or_subclass(ObjectClass *stored, ObjectClass *asserted) {
  return is_object_subclass(asserted, stored);
}

bool contains(const std::vector<ObjectClass *> &classes, ObjectClass *oc) {
  for (ObjectClass *c : classes) {
    if (c == oc) return true;
  }
  return false;
}

}  // namespace

int oidValidate(Syntax *, struct berval *in) {
  std::string_view s = vds_values::view(in);
  if (s.empty()) return LDAP_INVALID_SYNTAX;
  if (is_ascii_alpha(s[0])) return is_descriptor(s) ? LDAP_SUCCESS : LDAP_INVALID_SYNTAX;
  if (is_ascii_digit(s[0])) return is_numeric_oid(s) ? LDAP_SUCCESS : LDAP_INVALID_SYNTAX;
  return LDAP_INVALID_SYNTAX;
}

int objectClassPretty(Syntax *syntax, struct berval *in, struct berval *out, void *ctx) {
  if (oidValidate(syntax, in) != LDAP_SUCCESS) return LDAP_INVALID_SYNTAX;
  ObjectClass *oc = oc_bvfind(in);
  if (oc == nullptr) return LDAP_INVALID_SYNTAX;
  vds_values::copy_value(out, vds_values::view(&oc->soc_cname), ctx);
  return LDAP_SUCCESS;
}

int attributeTypeMatch(int *match, vds_mask_t, Syntax *, MatchingRule *, struct berval *value,
                       void *assertion) {
  return match_named<AttributeType>(match, value, static_cast<berval *>(assertion), at_bvfind,
                                    identical<AttributeType>);
}

int matchingRuleMatch(int *match, vds_mask_t, Syntax *, MatchingRule *, struct berval *value,
                      void *assertion) {
  return match_named<MatchingRule>(match, value, static_cast<berval *>(assertion), mr_bvfind,
                                   identical<MatchingRule>);
}

int objectClassMatch(int *match, vds_mask_t, Syntax *, MatchingRule *, struct berval *value,
                     void *assertion) {
  return match_named<ObjectClass>(match, value, static_cast<berval *>(assertion), oc_bvfind,
                                  identical<ObjectClass>);
}

int objectSubClassMatch(int *match, vds_mask_t flags, Syntax *, MatchingRule *,
                        struct berval *value, void *assertion) {
  // An asserted value that is itself a stored value (a value lookup) names only its own class.
  bool (*same)(ObjectClass *, ObjectClass *) = (flags & VDS_MR_VALUE_OF_ATTRIBUTE_SYNTAX) != 0
                                                   ? identical<ObjectClass>
                                                   : is_asserted_or_subclass;
  return match_named<ObjectClass>(match, value, static_cast<berval *>(assertion), oc_bvfind, same);
}

int objectSubClassIndexer(vds_mask_t usage, vds_mask_t flags, Syntax *syntax, MatchingRule *mr,
                          struct berval *prefix, BervalArray values, BervalArray *keys, void *ctx) {
  std::size_t nvalues = 0;
  while (values[nvalues].bv_val != nullptr) ++nvalues;

  // The values' classes, then every superclass not met yet, walking the list as it grows.
  std::vector<ObjectClass *> classes;
  for (std::size_t i = 0; i < nvalues; ++i) classes.push_back(oc_bvfind(&values[i]));
  for (std::size_t j = 0; j < classes.size(); ++j) {
    if (classes[j] == nullptr || classes[j]->soc_sups == nullptr) continue;
    for (ObjectClass **sup = classes[j]->soc_sups; *sup != nullptr; ++sup) {
      if (!contains(classes, *sup)) classes.push_back(*sup);
    }
  }

  // The classes by canonical name; a value naming no class stays as it is.
  std::vector<berval> names(classes.size() + 1, berval{0, nullptr});
  for (std::size_t i = 0; i < classes.size(); ++i) {
    names[i] = classes[i] != nullptr ? classes[i]->soc_cname : values[i];
  }
  return octetStringIndexer(usage, flags, syntax, mr, prefix, names.data(), keys, ctx);
}
