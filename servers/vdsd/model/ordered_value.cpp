// Comparison of values with index prefixes.
#include "model/ordered_value.h"

#include <cstring>

#include "model/attribute_description.h"
#include "model/entry.h"
#include "schema/attribute_type.h"
#include "schema/value_functions.h"

namespace {

// The index text between "{" and the first "}", when the value begins with "{" and holds a
// "}"; the prefix is split off (the rest left in *rest) only when the text is numeric.
struct Prefix {
  bool has_index = false;
  berval index{0, nullptr};
};

Prefix split_prefix(berval *value, berval *rest) {
  Prefix p;
  *rest = *value;
  if (value->bv_len == 0 || value->bv_val[0] != '{') return p;
  const char *close = static_cast<const char *>(std::memchr(value->bv_val, '}', value->bv_len));
  if (close == nullptr) return p;
  p.has_index = true;
  p.index = {static_cast<ber_len_t>(close - value->bv_val - 1), value->bv_val + 1};
  if (numericStringValidate(nullptr, &p.index) == 0) {
    const ber_len_t used = static_cast<ber_len_t>(close - value->bv_val + 1);
    *rest = {value->bv_len - used, value->bv_val + used};
  }
  return p;
}

}  // namespace

int ordered_value_match(int *match, AttributeDescription *ad, MatchingRule *mr, unsigned flags,
                        struct berval *v1, struct berval *v2, const char **text) {
  berval value = *v1;
  berval asserted = *v2;
  if (ad != nullptr && (ad->ad_type->sat_flags & VDS_AT_ORDERED) != 0) {
    const Prefix asserted_prefix = split_prefix(v2, &asserted);
    const Prefix value_prefix = split_prefix(v1, &value);
    if ((flags & VDS_MR_VALUE_OF_ASSERTION_SYNTAX) != 0 && asserted_prefix.has_index &&
        value_prefix.has_index) {
      berval vi = value_prefix.index;
      berval ai = asserted_prefix.index;
      octetStringOrderingMatch(match, 0, nullptr, nullptr, &vi, &ai);
      if (*match != 0 || asserted.bv_len == 0) return 0;
    }
  }
  if (mr != nullptr && mr->smr_match != nullptr) {
    return value_match(match, ad, mr, flags, &value, &asserted, text);
  }
  if (value.bv_len != asserted.bv_len) {
    *match = value.bv_len < asserted.bv_len ? -1 : 1;
  } else {
    *match = value.bv_len == 0 ? 0 : std::memcmp(value.bv_val, asserted.bv_val, value.bv_len);
  }
  return 0;
}
