// Change sequence numbers in their current and two older layouts, server IDs and hexadecimal
// strings.
#include <string>
#include <string_view>

#include "schema/value_functions.h"
#include "schema/value_internal.h"

using vds_values::view;

namespace {

// Each parser here cuts at this character or tests for it at a fixed offset. It is not a
// hexadecimal digit, so a surplus separator inside a field makes the digit check fail.
constexpr char kCsnSeparator = '#';

// Lengths of the current layout YYYYmmddHHMMSS.uuuuuuZ#cccccc#sss#mmmmmm and its fields.
constexpr std::size_t kCsnLength = 40;
constexpr std::size_t kCsnTimeLength = 22;
constexpr std::size_t kCsnOldTimeLength = 15;  // YYYYmmddHHMMSSZ
constexpr std::size_t kCsnCountLength = 6;
constexpr std::size_t kCsnModifierLength = 6;
// Server IDs are brought to this width before they are stored or compared: one digit from the
// 31-character layout gains two zeros, two digits from the 32-character layout gain one.
constexpr std::size_t kSidLength = 3;
constexpr std::size_t kOldSidLength = 2;
// Where the server ID starts in the current layout; it and the modifier are kept in lower case.
constexpr std::size_t kCsnSidStart = 30;
// The two older layouts, by length.
constexpr std::size_t kCsn21Length = 31;  // YYYYmmddHH:MM:SSz#0xcccc#s#mmmm
constexpr std::size_t kCsn23Length = 32;  // YYYYmmddHHMMSSZ#cccccc#ss#mmmmmm

// True for empty text as well, so a caller that needs a fixed number of digits must check the
// length itself.
bool all_hex(std::string_view s) {
  for (unsigned char c : s)
    if (!vds_values::is_hex_digit(c)) return false;
  return true;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char &c : out) c = vds_values::ascii_lower(c);
  return out;
}

// Splits the text at the next separator: the field before it and the rest after it. False when
// there is no separator or nothing follows it.
bool next_field(std::string_view *rest, std::string_view *field) {
  // On failure neither output is touched. On success the rest is never empty, but the field may
  // be: "#ab" gives an empty field and the rest "ab". Both stay views into the caller's bytes.
  std::size_t at = rest->find(kCsnSeparator);
  if (at == std::string_view::npos || at + 1 == rest->size()) return false;
  *field = rest->substr(0, at);
  rest->remove_prefix(at + 1);
  return true;
}

// A converted older CSN, when the result is a valid CSN.
int finish_csn(const std::string &csn, struct berval *normalized, void *ctx) {
  berval bv = {csn.size(), const_cast<char *>(csn.data())};
  // The converters check little beyond lengths and a few marks, so bad digits or an impossible
  // time are caught here, before the result is written.
  if (csnValidate(nullptr, &bv) != LDAP_SUCCESS) return LDAP_INVALID_SYNTAX;
  vds_values::copy_value(normalized, csn, ctx);
  return LDAP_SUCCESS;
}

}  // namespace

int hexValidate(Syntax *, struct berval *in) {
  return all_hex(view(in)) ? LDAP_SUCCESS : LDAP_INVALID_SYNTAX;
}

int hexNormalize(vds_mask_t, Syntax *, MatchingRule *, struct berval *val,
                 struct berval *normalized, void *ctx) {
  std::string_view s = view(val);
  // Refused before the result is touched. The empty string passes and normalizes to an empty
  // value.
  if (!all_hex(s)) return LDAP_INVALID_SYNTAX;
  vds_values::copy_value(normalized, lower(s), ctx);
  return LDAP_SUCCESS;
}

int sidValidate(Syntax *syntax, struct berval *in) {
  return in->bv_len == kSidLength ? hexValidate(syntax, in) : LDAP_INVALID_SYNTAX;
}

int sidNormalize(vds_mask_t usage, Syntax *syntax, MatchingRule *mr, struct berval *val,
                 struct berval *normalized, void *ctx) {
  // The length has to be tested here, because the hexadecimal normalizer accepts any number of
  // digits.
  if (val->bv_len != kSidLength) return LDAP_INVALID_SYNTAX;
  return hexNormalize(usage, syntax, mr, val, normalized, ctx);
}

int sidPretty(Syntax *syntax, struct berval *val, struct berval *out, void *ctx) {
  // The pretty form is the normal form. The null matching rule is harmless, since the hexadecimal
  // normalizer ignores its rule and usage arguments.
  return sidNormalize(VDS_MR_VALUE_OF_SYNTAX, syntax, nullptr, val, out, ctx);
}

int csnValidate(Syntax *, struct berval *in) {
  std::string_view rest = view(in), field;
  if (rest.empty() || !next_field(&rest, &field)) return LDAP_INVALID_SYNTAX;
  // A view of the field without a terminating NUL; only the length marks its end.
  berval time = {field.size(), const_cast<char *>(field.data())};
  // A 22-character time belongs to the current layout and a 15-character one to the 32-character
  // layout. The 31-character layout has 17 characters here, so it is refused until it has been
  // converted.
  if ((field.size() != kCsnTimeLength && field.size() != kCsnOldTimeLength) ||
      generalizedTimeValidate(nullptr, &time) != LDAP_SUCCESS)
    return LDAP_INVALID_SYNTAX;
  if (!next_field(&rest, &field) || field.size() != kCsnCountLength || !all_hex(field))
    return LDAP_INVALID_SYNTAX;
  if (!next_field(&rest, &field)) return LDAP_INVALID_SYNTAX;
  // The server ID: two hexadecimal digits in the older layout, else three.
  bool sid_ok = (field.size() == kOldSidLength || field.size() == kSidLength) && all_hex(field);
  if (!sid_ok) return LDAP_INVALID_SYNTAX;
  // The modifier is whatever follows the third separator, so a fifth field would fail here.
  return rest.size() == kCsnModifierLength && all_hex(rest) ? LDAP_SUCCESS : LDAP_INVALID_SYNTAX;
}

int csnNormalize21(vds_mask_t, Syntax *, MatchingRule *, struct berval *val,
                   struct berval *normalized, void *ctx) {
  std::string_view rest = view(val), time, count, sid;
  if (!next_field(&rest, &time) || time.size() != 17 || time[10] != ':' || time[13] != ':')
    return LDAP_INVALID_SYNTAX;
  if (!next_field(&rest, &count) || count.size() != 6 || count.substr(0, 2) != "0x")
    return LDAP_INVALID_SYNTAX;
  if (!next_field(&rest, &sid) || sid.size() != 1 || rest.size() != 4) return LDAP_INVALID_SYNTAX;

  std::string csn;
  csn.reserve(kCsnLength);
  // Drops the colons at 10 and 13 and the closing character at 16, leaving the 14 digits of date
  // and time.
  csn.append(time.substr(0, 10)).append(time.substr(11, 2)).append(time.substr(14, 2));
  // Zero padding widens each field to its current size: 2005010112:30:45z#0x0001#A#00FF becomes
  // 20050101123045.000000Z#000001#00a#0000ff, 40 characters.
  csn.append(".000000Z#00").append(count.substr(2));
  csn.append("#00").append(lower(sid)).append("#00").append(lower(rest));
  return finish_csn(csn, normalized, ctx);
}

int csnNormalize23(vds_mask_t, Syntax *, MatchingRule *, struct berval *val,
                   struct berval *normalized, void *ctx) {
  std::string_view s = view(val);
  // The fields below are cut at fixed offsets, so the exact length must hold first; substr throws
  // when its start lies past the end.
  if (s.size() != kCsn23Length) return LDAP_INVALID_SYNTAX;
  std::string csn;
  csn.reserve(kCsnLength);
  // Time digits are at 0 to 13, the count at 16, the server ID at 23 and the modifier at 26. The
  // fraction is filled with zeros, and an ID of 1A becomes 01a.
  csn.append(s.substr(0, 14)).append(".000000Z#").append(s.substr(16, kCsnCountLength));
  csn.append("#0").append(lower(s.substr(23, kOldSidLength)));
  csn.append("#").append(lower(s.substr(26, kCsnModifierLength)));
  return finish_csn(csn, normalized, ctx);
}

int csnNormalize(vds_mask_t usage, Syntax *syntax, MatchingRule *mr, struct berval *val,
                 struct berval *normalized, void *ctx) {
  BER_ASSERT(VDS_MR_IS_VALUE_OF_SYNTAX(usage) != 0);
  std::string_view s = view(val);
  // The three layouts differ in length (31, 32 and 40), so the size alone selects the conversion.
  switch (s.size()) {
    case kCsn21Length:
      return csnNormalize21(usage, syntax, mr, val, normalized, ctx);
    case kCsn23Length:
      return csnNormalize23(usage, syntax, mr, val, normalized, ctx);
    case kCsnLength:
      break;
    default:
      return LDAP_INVALID_SYNTAX;
  }
  // Tests offsets 22, 29 and 33, all within the 40 characters that the switch has established.
  if (s[kCsnTimeLength] != kCsnSeparator || s[kCsnSidStart - 1] != kCsnSeparator ||
      s[kCsnSidStart + kSidLength] != kCsnSeparator)
    return LDAP_INVALID_SYNTAX;
  // The time and count, with the separator after them, are kept as they are; only what follows is
  // folded to lower case.
  std::string csn(s.substr(0, kCsnSidStart));
  csn.append(lower(s.substr(kCsnSidStart)));
  vds_values::copy_value(normalized, csn, ctx);
  return LDAP_SUCCESS;
}

int csnPretty(Syntax *syntax, struct berval *val, struct berval *out, void *ctx) {
  return csnNormalize(VDS_MR_VALUE_OF_SYNTAX, syntax, nullptr, val, out, ctx);
}

int csnSidNormalize(vds_mask_t usage, Syntax *syntax, MatchingRule *mr, struct berval *val,
                    struct berval *normalized, void *ctx) {
  if (val->bv_len == 0) return LDAP_INVALID_SYNTAX;
  // An assertion is a bare server ID rather than a whole CSN, so it must already have three
  // digits.
  if (usage & VDS_MR_VALUE_OF_ASSERTION_SYNTAX)
    return sidNormalize(usage, syntax, mr, val, normalized, ctx);

  BER_ASSERT(VDS_MR_IS_VALUE_OF_ATTRIBUTE_SYNTAX(usage) != 0);
  // A stored CSN: its third field is the server ID.
  std::string_view rest = view(val), field;
  // The third call succeeds only if something follows the server ID, so a value cut off before its
  // modifier is refused.
  if (!next_field(&rest, &field) || !next_field(&rest, &field) || !next_field(&rest, &field))
    return LDAP_INVALID_SYNTAX;
  // Three digits go through as they stand. Other lengths are refused by the length check in
  // sidNormalize, including the single digit of an unconverted 31-character CSN.
  if (field.size() != kOldSidLength) {
    berval bv = {field.size(), const_cast<char *>(field.data())};
    return sidNormalize(usage, syntax, mr, &bv, normalized, ctx);
  }
  // The older two-digit server ID.
  char sid[kSidLength] = {'0', field[0], field[1]};
  // With the zero in front, a stored 1A yields 01a and so equals an assertion of 01a.
  berval bv = {kSidLength, sid};
  return sidNormalize(usage, syntax, mr, &bv, normalized, ctx);
}
