// Generalized Time: the syntax check with offsets and fractions, the normalized UTC form, its
// ordering, and the ordered 5-byte time index keys.
#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "schema/value_functions.h"
#include "schema/value_internal.h"

using vds_values::is_ascii_digit;
using vds_values::view;

namespace {

// The exclusive upper limit of each part (the day's is that of the longest month).
constexpr int kCeiling[TIME_PARTS] = {100, 100, 12, 31, 24, 60, 60, 24, 60};
constexpr int kMonthDays[2][12] = {{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31},
                                   {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31}};

constexpr ber_len_t kTimeKeyLength = 5;
// The shortest value the key reader is given: the date and the hour.
constexpr ber_len_t kShortestKeyedValue = 10;

bool is_leap(const int parts[TIME_PARTS]) {
  int year = parts[TIME_YEAR];
  return year % 4 == 0 && (year != 0 || parts[TIME_CENTURY] % 4 == 0);
}

// Reads two digits at s[at]; false when they are not both there.
bool read_pair(std::string_view s, std::size_t at, int *value) {
  if (at + 1 >= s.size() || !is_ascii_digit(s[at]) || !is_ascii_digit(s[at + 1])) return false;
  *value = (s[at] - '0') * 10 + (s[at + 1] - '0');
  return true;
}

// Multiplies the decimal fraction 0.digits by unit (60 or 3600): returns the whole part and
// leaves the fraction's digits in place.
int scale_fraction(std::string *digits, int unit) {
  int carry = 0;
  for (std::size_t i = digits->size(); i-- > 0;) {
    int v = ((*digits)[i] - '0') * unit + carry;
    (*digits)[i] = static_cast<char>('0' + v % 10);
    carry = v / 10;
  }
  return carry;
}

void strip_trailing_zeros(std::string *digits) {
  std::size_t last = digits->find_last_not_of('0');
  digits->resize(last == std::string::npos ? 0 : last + 1);
}

// Applies an offset east of UTC (subtract) or west of it (add), carrying or borrowing from the
// minute up to the century; false when the century runs out.
bool apply_offset(int parts[TIME_PARTS], bool west) {
  const int *days = kMonthDays[is_leap(parts)];
  int sign = west ? 1 : -1;
  parts[TIME_HOUR] += sign * parts[TIME_OFFSET_HOUR];
  parts[TIME_MINUTE] += sign * parts[TIME_OFFSET_MINUTE];
  for (int i = TIME_MINUTE; i >= TIME_CENTURY; i--) {
    if (west) {
      int limit = i == TIME_DAY ? days[parts[TIME_MONTH]] : kCeiling[i];
      if (parts[i] < limit) {
        if (i < TIME_MINUTE) break;
        continue;
      }
      parts[i] -= limit;
      if (i == TIME_CENTURY) return false;
      parts[i - 1]++;
    } else {
      if (parts[i] >= 0) {
        if (i < TIME_MINUTE) break;
        continue;
      }
      // A day borrows the length of the month before it (December for January).
      parts[i] += i == TIME_DAY ? days[(parts[TIME_MONTH] + 11) % 12] : kCeiling[i];
      if (i == TIME_CENTURY) return false;
      parts[i - 1]--;
    }
  }
  return true;
}

// The 5-byte key of a time value: the seconds since 1970, high byte first. False when the
// value cannot be read.
bool time_key(const berval *value, unsigned char key[kTimeKeyLength]) {
  // The reader needs a NUL-terminated text; only the time before its "Z" matters.
  std::string_view s = view(value);
  std::size_t z = s.find('Z');
  if (z != std::string_view::npos) s = s.substr(0, z + 1);
  std::string text(s);
  TimeParts tm{};
  if (lutil_parsetime(text.c_str(), &tm) != 0) return false;
  // Times before 1970 all share the smallest key, which keeps the keys in the order of the
  // times (the second count has no sign).
  if (tm.tp_year < 70) {
    std::memset(key, 0, kTimeKeyLength);
    return true;
  }
  TimeValue tv;
  lutil_tm2time(&tm, &tv);
  key[0] = static_cast<unsigned char>(tv.tv_high & 0xff);
  for (int i = 0; i < 4; i++) key[1 + i] = static_cast<unsigned char>(tv.tv_low >> (24 - 8 * i));
  return true;
}

void set_time_key(berval *key, const unsigned char bytes[kTimeKeyLength], void *ctx) {
  vds_values::copy_value(key, std::string_view(reinterpret_cast<const char *>(bytes),
                                               kTimeKeyLength), ctx);
  key->bv_len = kTimeKeyLength;
}

}  // namespace

int check_time_syntax(struct berval *val, int parts[TIME_PARTS], std::string *fraction) {
  std::string_view s = view(val);
  std::fill(parts, parts + TIME_PARTS, 0);
  fraction->clear();

  std::size_t at = 0;
  int read = 0;
  for (; read <= TIME_SECOND && at < s.size() && is_ascii_digit(s[at]); read++, at += 2) {
    int v;
    if (!read_pair(s, at, &v)) return LDAP_INVALID_SYNTAX;
    if (read == TIME_MONTH || read == TIME_DAY) v--;
    if (v < 0 || (v >= kCeiling[read] && !(read == TIME_SECOND && v == 60)))
      return LDAP_INVALID_SYNTAX;
    parts[read] = v;
  }
  if (read <= TIME_HOUR) return LDAP_INVALID_SYNTAX;
  if (parts[TIME_DAY] >= kMonthDays[is_leap(parts)][parts[TIME_MONTH]]) return LDAP_INVALID_SYNTAX;

  if (at < s.size() && (s[at] == '.' || s[at] == ',')) {
    std::size_t start = ++at;
    while (at < s.size() && is_ascii_digit(s[at])) at++;
    if (at == start) return LDAP_INVALID_SYNTAX;
    fraction->assign(s.substr(start, at - start));
    strip_trailing_zeros(fraction);
    // The fraction belongs to the last part given: an hour's or a minute's becomes minutes and
    // seconds, and what is left a fraction of the second.
    const int last = read - 1;
    if (last == TIME_HOUR) {
      int seconds = scale_fraction(fraction, 3600);
      parts[TIME_MINUTE] = seconds / 60;
      parts[TIME_SECOND] = seconds % 60;
    } else if (last == TIME_MINUTE) {
      parts[TIME_SECOND] = scale_fraction(fraction, 60);
    }
    strip_trailing_zeros(fraction);
  }

  if (at >= s.size()) return LDAP_INVALID_SYNTAX;
  char zone = s[at++];
  if (zone == '+' || zone == '-') {
    int got = 0;
    for (int part = TIME_OFFSET_HOUR; part <= TIME_OFFSET_MINUTE; part++, got++, at += 2) {
      if (at >= s.size() || !is_ascii_digit(s[at])) break;
      int v;
      if (!read_pair(s, at, &v) || v >= kCeiling[part]) return LDAP_INVALID_SYNTAX;
      parts[part] = v;
    }
    if (got == 0) return LDAP_INVALID_SYNTAX;
    if (!apply_offset(parts, zone == '-')) return LDAP_INVALID_SYNTAX;
  } else if (zone != 'Z') {
    return LDAP_INVALID_SYNTAX;
  }
  return at == s.size() ? LDAP_SUCCESS : LDAP_INVALID_SYNTAX;
}

int generalizedTimeValidate(Syntax *, struct berval *in) {
  int parts[TIME_PARTS];
  std::string fraction;
  return check_time_syntax(in, parts, &fraction);
}

int generalizedTimeNormalize(vds_mask_t, Syntax *, MatchingRule *, struct berval *val,
                             struct berval *normalized, void *ctx) {
  int parts[TIME_PARTS];
  std::string fraction;
  if (int rc = check_time_syntax(val, parts, &fraction); rc != LDAP_SUCCESS) return rc;

  ber_len_t len = 15 + (fraction.empty() ? 0 : 1 + fraction.size());
  char *out = vds_values::new_value(normalized, len, ctx);
  char *q = out;
  for (int part = TIME_CENTURY; part <= TIME_SECOND; part++) {
    int v = parts[part] + (part == TIME_MONTH || part == TIME_DAY ? 1 : 0);
    *q++ = static_cast<char>('0' + v / 10);
    *q++ = static_cast<char>('0' + v % 10);
  }
  if (!fraction.empty()) {
    *q++ = '.';
    q = static_cast<char *>(lutil_memcopy(q, fraction.data(), fraction.size()));
  }
  *q++ = 'Z';
  *q = '\0';
  return LDAP_SUCCESS;
}

int generalizedTimeOrderingMatch(int *match, vds_mask_t flags, Syntax *, MatchingRule *,
                                 struct berval *value, void *assertion) {
  std::string_view v = view(value), a = view(static_cast<berval *>(assertion));
  // Normalized times share their layout up to the shorter one's final "Z"; a longer value
  // there has a fraction the other lacks.
  std::size_t n = std::min(v.size(), a.size());
  int cmp = n > 1 ? std::memcmp(v.data(), a.data(), n - 1) : 0;
  if (cmp == 0) cmp = static_cast<int>(v.size()) - static_cast<int>(a.size());
  if (flags & VDS_MR_EXT) cmp = cmp >= 0 ? 1 : 0;
  *match = cmp;
  return LDAP_SUCCESS;
}

int generalizedTimeIndexer(vds_mask_t, vds_mask_t, Syntax *, MatchingRule *, struct berval *,
                           BervalArray values, BervalArray *keys, void *ctx) {
  std::size_t count = 0;
  while (values[count].bv_val != nullptr) count++;
  BervalArray out = vds_values::new_key_array(count, ctx);
  std::size_t made = 0;
  for (std::size_t i = 0; i < count; i++) {
    BER_ASSERT(values[i].bv_val != NULL && values[i].bv_len >= kShortestKeyedValue);
    unsigned char key[kTimeKeyLength];
    if (time_key(&values[i], key)) set_time_key(&out[made++], key, ctx);
  }
  *keys = out;
  return LDAP_SUCCESS;
}

int generalizedTimeFilter(vds_mask_t, vds_mask_t, Syntax *, MatchingRule *, struct berval *,
                          void *assertion, BervalArray *keys, void *ctx) {
  const auto *value = static_cast<const berval *>(assertion);
  unsigned char key[kTimeKeyLength];
  *keys = nullptr;
  if (value->bv_val == nullptr || value->bv_len < kShortestKeyedValue || !time_key(value, key))
    return LDAP_SUCCESS;
  BervalArray out = vds_values::new_key_array(1, ctx);
  set_time_key(&out[0], key, ctx);
  *keys = out;
  return LDAP_SUCCESS;
}
