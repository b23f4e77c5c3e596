// Strict conversions of whole texts to numbers.
#include "vds/util.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <limits>

// Returns -1 when the text is not entirely a number in base x, and 1 when it is one but does not
// fit an int. *v is written on success alone.
int lutil_atoix(int *v, const char *s, int x) {
  BER_ASSERT(s != NULL);
  BER_ASSERT(v != NULL);
  char *next;
  // strtol sets errno on overflow but does not clear it otherwise, so an old ERANGE would look
  // like a failure.
  errno = 0;
  long value = strtol(s, &next, x);
  if (next == s || *next != '\0') return -1;
  // Where long is wider than int, 3000000000 converts without ERANGE and is caught by the int
  // limits.
  if (errno == ERANGE || value < INT_MIN || value > INT_MAX) return 1;
  *v = static_cast<int>(value);
  return 0;
}

int lutil_atoux(unsigned *v, const char *s, int x) {
  BER_ASSERT(s != NULL);
  BER_ASSERT(v != NULL);
  if (*s == '-') return -1;
  char *next;
  errno = 0;
  unsigned long value = strtoul(s, &next, x);
  if (next == s || *next != '\0') return -1;
  if (errno == ERANGE || value > UINT_MAX) return 1;
  *v = static_cast<unsigned>(value);
  return 0;
}

namespace {

// One body serves long and long long. Unlike lutil_atoix it reports overflow as -1 too, and it
// refuses the leading white space that the library function would skip.
template <typename T, T (*convert)(const char *, char **, int)>
int to_signed(T *v, const char *s, int x) {
  BER_ASSERT(s != NULL);
  BER_ASSERT(v != NULL);
  if (isspace(static_cast<unsigned char>(*s))) return -1;
  char *next;
  errno = 0;
  T value = convert(s, &next, x);
  if (next == s || *next != '\0') return -1;
  // The extreme values are legal results as well as the marks of an overflow; errno tells the two
  // apart, so the largest long itself is accepted.
  if ((value == std::numeric_limits<T>::min() || value == std::numeric_limits<T>::max()) &&
      errno != 0)
    return -1;
  *v = value;
  return 0;
}

template <typename T, T (*convert)(const char *, char **, int)>
int to_unsigned(T *v, const char *s, int x) {
  BER_ASSERT(s != NULL);
  BER_ASSERT(v != NULL);
  // The library would accept a minus sign and wrap the value round instead of failing.
  if (*s == '-' || isspace(static_cast<unsigned char>(*s))) return -1;
  char *next;
  errno = 0;
  T value = convert(s, &next, x);
  if (next == s || *next != '\0') return -1;
  if ((value == 0 || value == std::numeric_limits<T>::max()) && errno != 0) return -1;
  *v = value;
  return 0;
}

}  // namespace

int lutil_atolx(long *v, const char *s, int x) { return to_signed<long, strtol>(v, s, x); }

int lutil_atollx(long long *v, const char *s, int x) {
  return to_signed<long long, strtoll>(v, s, x);
}

int lutil_atoulx(unsigned long *v, const char *s, int x) {
  return to_unsigned<unsigned long, strtoul>(v, s, x);
}

int lutil_atoullx(unsigned long long *v, const char *s, int x) {
  return to_unsigned<unsigned long long, strtoull>(v, s, x);
}

namespace {

// Converts len characters at s with strtoul or strtol in the base; false when a character is
// not a digit of the base or the value does not fit.
bool convert_group(const char *s, size_t len, int base, unsigned long *value) {
  // Room for 16 digits and a terminator. The callers keep to that with groups of at most 16 and 8
  // digits.
  char group[17];
  memcpy(group, s, len);
  group[len] = '\0';
  if (len == 0 || group[0] == '-' || group[0] == '+' ||
      isspace(static_cast<unsigned char>(group[0])))
    return false;
  char *end;
  errno = 0;
  *value = base == 16 ? strtoul(group, &end, 16) : static_cast<unsigned long>(strtol(group, &end, 10));
  // Stopping before the end means a character that is no digit, or a zero byte inside the text.
  return errno == 0 && end == group + len;
}

int hex_to_bin(const char *digits, size_t n, berval *out) {
  // The odd-sized group comes first, so that those behind it are full and start on a byte
  // boundary. Seventeen digits split into 1 and 16 and give 1 + 8 bytes.
  size_t first = n % 16 == 0 ? 16 : n % 16;
  unsigned char *dst = reinterpret_cast<unsigned char *>(out->bv_val);
  size_t written = 0;
  for (size_t at = 0, group = first; at < n; at += group, group = 16) {
    unsigned long value;
    if (!convert_group(digits + at, group, 16, &value)) return -1;
    // An odd digit count is rounded up, which puts a zero in the high half of the first byte: 123
    // becomes 01 23.
    size_t bytes = (group + 1) / 2;
    for (size_t i = 0; i < bytes; i++)
      dst[written + i] = static_cast<unsigned char>(value >> (8 * (bytes - 1 - i)));
    written += bytes;
  }
  out->bv_len = written;
  return 0;
}

// The result is two's complement, most significant byte first, in as few bytes as show the sign:
// 128 gives 00 80, -128 gives 80 and -129 gives ff 7f.
int decimal_to_bin(const char *digits, size_t n, bool negative, unsigned char *mag, size_t cap,
                   berval *out) {
  if (n == 0) return -1;
  // The magnitude accumulates least significant byte first in mag[0..used).
  size_t used = 0;
  size_t first = n % 8 == 0 ? 8 : n % 8;
  for (size_t at = 0, group = first; at < n; at += group, group = 8) {
    unsigned long value;
    if (!convert_group(digits + at, group, 10, &value)) return -1;
    uint64_t carry = value;
    // Multiplies the magnitude by 10^8, the weight of a full group, and adds the new group through
    // carry. On the first group used is 0, so the loop below simply stores the value.
    for (size_t i = 0; i < used; i++) {
      uint64_t v = uint64_t{mag[i]} * 100000000u + carry;
      mag[i] = static_cast<unsigned char>(v);
      carry = v >> 8;
    }
    for (; carry != 0; carry >>= 8) {
      if (used == cap) return -1;
      mag[used++] = static_cast<unsigned char>(carry);
    }
  }
  // Any run of zeros leaves the magnitude empty. It becomes one zero byte, and a minus sign is
  // dropped.
  if (used == 0) {
    mag[used++] = 0;
    negative = false;
  }
  if (negative) {
    // Negates by inverting and adding one from the low end: 256 is held as 00 01, turns into 00 ff
    // and is written out as ff 00.
    unsigned carry = 1;
    for (size_t i = 0; i < used; i++) {
      unsigned v = static_cast<unsigned char>(~mag[i]) + carry;
      mag[i] = static_cast<unsigned char>(v);
      carry = v >> 8;
    }
  }
  // A sign byte goes in front when the top bit does not show the sign.
  bool top_bit = (mag[used - 1] & 0x80) != 0;
  if (top_bit != negative) {
    if (used == cap) return -1;
    mag[used++] = negative ? 0xff : 0x00;
  }
  for (size_t i = 0; i < used; i++) out->bv_val[i] = static_cast<char>(mag[used - 1 - i]);
  out->bv_len = used;
  return 0;
}

}  // namespace

// out->bv_len is the room on entry and the length on success. The room must be at least the length
// of the text, which also covers the sign byte. Hexadecimal forms become plain bytes without a
// sign.
int lutil_str2bin(berval *in, berval *out, void *ctx) {
  if (in == nullptr || out == nullptr || out->bv_val == nullptr || out->bv_len < in->bv_len)
    return -1;
  const char *text = in->bv_val;
  size_t len = in->bv_len;

  if (len >= 3 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
    return hex_to_bin(text + 2, len - 2, out);
  if (len > 3 && text[0] == '\'' && text[len - 2] == '\'' && text[len - 1] == 'H')
    return hex_to_bin(text + 1, len - 3, out);

  bool negative = len > 0 && text[0] == '-';
  if (negative) {
    text++;
    len--;
  }
  size_t cap = out->bv_len;
  unsigned char stack_area[64];
  unsigned char *mag = stack_area;
  // The scratch area has at least the room of out, so the cap check in decimal_to_bin guards both.
  if (cap > sizeof stack_area) {
    mag = static_cast<unsigned char *>(ber_memalloc_x(cap, ctx));
    if (mag == nullptr) return -1;
  }
  int rc = decimal_to_bin(text, len, negative, mag, cap, out);
  if (mag != stack_area) ber_memfree_x(mag, ctx);
  return rc;
}
