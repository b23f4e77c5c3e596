// UUIDs: the 36-character text form, its lower-case pretty form and the 16-byte normalized
// form, which the filter printer turns back into text.
#include <string_view>

#include "schema/value_functions.h"
#include "schema/value_internal.h"

using vds_values::view;

namespace {

// Checks and converts UUIDs between text and bytes. Validation and the pretty form share one
// strict test of length, hyphen positions and hexadecimal digits, while normalization parses the
// text itself and packs each digit pair into a byte. The same normalizer also runs in reverse when
// its usage flags ask for it.
constexpr std::size_t kUuidTextLength = 36;
constexpr std::size_t kUuidLength = 16;

bool is_hyphen_position(std::size_t i) { return i == 8 || i == 13 || i == 18 || i == 23; }

bool valid_uuid_text(std::string_view s) {
  if (s.size() != kUuidTextLength) return false;
  for (std::size_t i = 0; i < s.size(); i++) {
    bool ok = is_hyphen_position(i) ? s[i] == '-'
                                    : vds_values::is_hex_digit(static_cast<unsigned char>(s[i]));
    if (!ok) return false;
  }
  return true;
}

// Expects a character already checked as a hexadecimal digit; 'F' is lowered to 'f' and gives 5 +
// 10 = 15.
int hex_value(char c) {
  if (vds_values::is_ascii_digit(static_cast<unsigned char>(c))) return c - '0';
  return vds_values::ascii_lower(c) - 'a' + 10;
}

}  // namespace

int UUIDValidate(Syntax *, struct berval *in) {
  return valid_uuid_text(view(in)) ? LDAP_SUCCESS : LDAP_INVALID_SYNTAX;
}

int UUIDPretty(Syntax *, struct berval *in, struct berval *out, void *ctx) {
  std::string_view s = view(in);
  if (!valid_uuid_text(s)) return LDAP_INVALID_SYNTAX;
  char *q = vds_values::new_value(out, s.size(), ctx);
  for (char c : s) *q++ = vds_values::ascii_lower(c);
  return LDAP_SUCCESS;
}

int UUIDNormalize(vds_mask_t usage, Syntax *, MatchingRule *, struct berval *val,
                  struct berval *normalized, void *ctx) {
  // Values of another length cannot have come from this normalizer or its syntax.
  if (usage & VDS_MR_DENORMALIZE) {
    if (val->bv_len != kUuidLength) return LDAP_INVALID_SYNTAX;
    char *text = vds_values::new_value(normalized, kUuidTextLength, ctx);
    // The size passed includes the terminating NUL.
    lutil_uuidstr_from_normalized(val->bv_val, val->bv_len, text, kUuidTextLength + 1);
    return LDAP_SUCCESS;
  }
  std::string_view s = view(val);
  if (s.size() != kUuidTextLength) return LDAP_INVALID_SYNTAX;
  unsigned char bytes[kUuidLength];
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size();) {
    // A hyphen is skipped wherever a byte could begin, but one inside a digit pair fails the test
    // below.
    if (s[i] == '-') {
      i++;
      continue;
    }
    // The count is tested before storing: 36 digits without hyphens would make 18 bytes and
    // overrun the array. The end test protects the read of s[i + 1].
    if (n == kUuidLength || i + 1 == s.size() ||
        !vds_values::is_hex_digit(static_cast<unsigned char>(s[i])) ||
        !vds_values::is_hex_digit(static_cast<unsigned char>(s[i + 1])))
      return LDAP_INVALID_SYNTAX;
    // For "4f" this is 4 << 4 | 15, or 0x4f.
    bytes[n++] = static_cast<unsigned char>(hex_value(s[i]) << 4 | hex_value(s[i + 1]));
    i += 2;
  }
  // Too many hyphens end up here: six of them leave 30 digits and only 15 bytes.
  if (n != kUuidLength) return LDAP_INVALID_SYNTAX;
  vds_values::copy_value(normalized,
                         std::string_view(reinterpret_cast<const char *>(bytes), kUuidLength), ctx);
  return LDAP_SUCCESS;
}
