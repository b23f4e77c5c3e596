// Integers: validation, numeric matching, the bit rules and the ordered index keys.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "base/index_settings.h"
#include "schema/value_functions.h"
#include "schema/value_internal.h"

using vds_values::view;

namespace {

// The smallest work area of the key conversion.
constexpr ber_len_t kWorkAreaSize = 64;

// A signed 64-bit decimal number: 0, 19 when out of range, 21 when not a number.
int to_int64(const berval *text, std::int64_t *out) {
  std::string_view s = view(text);
  // No valid integer of more characters fits 64 bits.
  char buf[32];
  if (s.size() >= sizeof buf) return LDAP_CONSTRAINT_VIOLATION;
  if (s.empty()) return LDAP_INVALID_SYNTAX;
  s.copy(buf, s.size());
  buf[s.size()] = '\0';
  char *end;
  errno = 0;
  long long v = std::strtoll(buf, &end, 10);
  if (end != buf + s.size() || !(vds_values::is_ascii_digit(buf[0]) || buf[0] == '-'))
    return LDAP_INVALID_SYNTAX;
  if (errno == ERANGE) return LDAP_CONSTRAINT_VIOLATION;
  *out = v;
  return LDAP_SUCCESS;
}

// Both operands of a bit rule.
int to_int64_pair(const berval *value, const berval *assertion, std::int64_t *v,
                  std::int64_t *a) {
  int rc = to_int64(value, v);
  return rc != LDAP_SUCCESS ? rc : to_int64(assertion, a);
}

// The work area for converting the given values: every shortened text fits.
berval work_area(BervalArray values, void *ctx) {
  ber_len_t longest = 0;
  for (berval *v = values; v->bv_val != nullptr; v++) longest = std::max(longest, v->bv_len);
  ber_len_t size = std::max(kWorkAreaSize,
                            std::min<ber_len_t>(longest, index_intlen_strlen + 6));
  return berval{size, static_cast<char *>(vds_sl_malloc(size, ctx))};
}

// Keys of every value, or NULL with the first failure's code.
int integer_keys(BervalArray values, std::size_t count, BervalArray *keys, void *ctx) {
  berval area = work_area(values, ctx);
  BervalArray out = vds_values::new_key_array(count, ctx);
  int rc = LDAP_SUCCESS;
  for (std::size_t i = 0; i < count && rc == LDAP_SUCCESS; i++) {
    out[i].bv_len = index_intlen;
    out[i].bv_val = static_cast<char *>(vds_sl_malloc(index_intlen, ctx));
    berval tmp = area;
    rc = integerVal2Key(&values[i], &out[i], &tmp, ctx);
  }
  vds_sl_free(area.bv_val, ctx);
  if (rc != LDAP_SUCCESS) {
    ber_bvarray_free_x(out, ctx);
    out = nullptr;
  }
  *keys = out;
  return rc;
}

}  // namespace

int integerValidate(Syntax *, struct berval *in) {
  std::string_view s = view(in);
  if (s.empty()) return LDAP_INVALID_SYNTAX;
  if (s.front() == '-') {
    s.remove_prefix(1);
    if (s.empty() || s.front() == '0') return LDAP_INVALID_SYNTAX;
  } else if (s.front() == '0' && s.size() > 1) {
    return LDAP_INVALID_SYNTAX;
  }
  for (unsigned char c : s)
    if (!vds_values::is_ascii_digit(c)) return LDAP_INVALID_SYNTAX;
  return LDAP_SUCCESS;
}

int integerMatch(int *match, vds_mask_t flags, Syntax *, MatchingRule *mr, struct berval *value,
                 void *assertion) {
  auto split = [](std::string_view s, int *sign) {
    *sign = 1;
    if (!s.empty() && s.front() == '-') {
      *sign = -1;
      s.remove_prefix(1);
    }
    return s;
  };
  int vsign, asign;
  std::string_view v = split(view(value), &vsign);
  std::string_view a = split(view(static_cast<berval *>(assertion)), &asign);

  int result = vsign - asign;
  if (result == 0) {
    // Without leading zeros, the longer digit string is the larger magnitude.
    if (v.size() != a.size())
      result = v.size() < a.size() ? -1 : 1;
    else
      result = v.compare(a);
    if (vsign < 0) result = -result;
  }
  if ((flags & VDS_MR_EXT) && mr != nullptr && (mr->smr_usage & VDS_MR_ORDERING))
    result = result >= 0 ? 1 : 0;
  *match = result;
  return LDAP_SUCCESS;
}

// Keys are index_intlen bytes, compared as unsigned bytes. A number that fits is its
// two's-complement bytes, sign-extended to the key length, with the top bit flipped so that
// negative numbers sort first. A longer number starts with a length mark: its first bits give
// how many length bytes follow the mark, which tell how many bytes the number needs beyond the
// key; then come its leading bytes. Numbers of more than index_intlen_strlen characters lose
// their last digits, 7 digits standing for 3 bytes.
int integerVal2Key(struct berval *in, struct berval *key, struct berval *tmp, void *ctx) {
  const bool negative = in->bv_len > 0 && in->bv_val[0] == '-';
  const unsigned char s = negative ? 0xff : 0x00;
  const ber_len_t limit = negative ? index_intlen_strlen : index_intlen_strlen - 1;
  const ber_len_t keylen = index_intlen;
  unsigned char *k = reinterpret_cast<unsigned char *>(key->bv_val);

  berval text = *in;
  long chop = 0;
  if (text.bv_len > limit) {
    chop = static_cast<long>((text.bv_len - limit + 2) / 7);
    text.bv_len -= static_cast<ber_len_t>(7 * chop);
    chop *= 3;
  }
  if (lutil_str2bin(&text, tmp, ctx) != 0) return LDAP_INVALID_SYNTAX;
  const unsigned char *n = reinterpret_cast<const unsigned char *>(tmp->bv_val);
  long nlen = static_cast<long>(tmp->bv_len);
  if (nlen > 0 && n[0] == s) {
    n++;
    nlen--;
  }

  // The key is filled with the sign byte first, so that a shortened number whose bytes do
  // not reach the end of the key still gives a whole key.
  std::memset(k, s, keylen);
  const long spare = static_cast<long>(keylen) - (nlen + chop);
  std::uint32_t mark = 0xffffff80u;
  std::size_t at = 0;  // where the number's bytes start
  if (spare > 0) {
    BER_ASSERT(chop == 0);
    at = static_cast<std::size_t>(spare);
  } else if (!(spare == 0 && nlen > 0 && (n[0] & 0xc0) == (s & 0xc0))) {
    // Length bytes of the excess, big-endian, each exclusive-or the sign byte; one more byte
    // in front while the front byte's bits would run into the length mark.
    unsigned char lengths[sizeof(long) + 8];
    std::size_t front = sizeof lengths;
    unsigned long excess = static_cast<unsigned long>(-spare);
    do {
      lengths[--front] = static_cast<unsigned char>((excess & 0xff) ^ s);
      mark >>= 1;
      excess >>= 8;
    } while (excess != 0);
    while (((mark >> 1) & static_cast<unsigned char>(lengths[front] ^ s)) != 0) {
      lengths[--front] = s;
      mark >>= 1;
    }
    at = std::min<std::size_t>(sizeof lengths - front, keylen);
    std::memcpy(k, lengths + front, at);
  }
  std::memcpy(k + at, n, std::min<std::size_t>(static_cast<std::size_t>(nlen), keylen - at));
  k[0] ^= static_cast<unsigned char>(mark & 0xff);
  key->bv_len = keylen;
  return LDAP_SUCCESS;
}

int integerIndexer(vds_mask_t, vds_mask_t, Syntax *, MatchingRule *, struct berval *,
                   BervalArray values, BervalArray *keys, void *ctx) {
  std::size_t count = 0;
  while (values[count].bv_val != nullptr) count++;
  BER_ASSERT(count > 0);
  return integer_keys(values, count, keys, ctx);
}

int integerFilter(vds_mask_t, vds_mask_t, Syntax *, MatchingRule *, struct berval *,
                  void *assertion, BervalArray *keys, void *ctx) {
  berval values[2] = {*static_cast<berval *>(assertion), {0, nullptr}};
  return integer_keys(values, 1, keys, ctx);
}

int integerBitAndMatch(int *match, vds_mask_t, Syntax *, MatchingRule *, struct berval *value,
                       void *assertion) {
  std::int64_t v, a;
  int rc = to_int64_pair(value, static_cast<berval *>(assertion), &v, &a);
  if (rc == LDAP_SUCCESS) *match = (v & a) == a ? 0 : 1;
  return rc;
}

int integerBitOrMatch(int *match, vds_mask_t, Syntax *, MatchingRule *, struct berval *value,
                      void *assertion) {
  std::int64_t v, a;
  int rc = to_int64_pair(value, static_cast<berval *>(assertion), &v, &a);
  if (rc == LDAP_SUCCESS) *match = (v & a) != 0 ? 0 : -1;
  return rc;
}
