// Measuring, stepping, classifying, converting and searching UTF-8 text.
#include <vds/unicode.h>

namespace {

// Plain char may be signed, and then a byte such as 0xC3 would be negative and pass the tests for
// c < 0x80.
inline unsigned char byte_at(const char *p, int i = 0) {
  return static_cast<unsigned char>(p[i]);
}

inline bool is_continuation(unsigned char c) { return (c & 0xc0) == 0x80; }

// Value bits a lead byte carries, by sequence length.
constexpr unsigned char lead_mask[7] = {0, 0x7f, 0x1f, 0x0f, 0x07, 0x03, 0x01};

// One character forward, as the searching functions walk strings.
inline const char *step(const char *p) {
  return byte_at(p) < 0x80 ? p + 1 : ldap_utf8_next(p);
}

}  // namespace

// Sequence length by lead byte, indexed with the top bit flipped off: 0xE2 ^ 0x80 = 0x62 holds 3.
// Zero marks a byte that cannot start a character.
const signed char ldap_utf8_lentab[128] = {
    // 0x80-0xBF: continuation bytes
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    // 0xC0-0xDF: two bytes (0xC0 and 0xC1 only start overlong forms)
    0, 0, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2,
    2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2,
    // 0xE0-0xEF: three bytes
    3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3,
    // 0xF0-0xF7: four, 0xF8-0xFB: five, 0xFC-0xFD: six, 0xFE-0xFF: none
    4, 4, 4, 4, 4, 4, 4, 4, 5, 5, 5, 5, 6, 6, 0, 0};

namespace {
// 0x80 (every continuation byte passes) stored as a signed byte.
constexpr signed char any = -0x80;
}  // namespace

// Bits of which the second byte needs at least one, indexed by the lead byte's low five bits.
// After 0xE0 the mask 0x20 turns away 0x80 to 0x9F, which would spell a value below 0x800 in three
// bytes.
const signed char ldap_utf8_mintab[32] = {
    0x20, any, any, any, any, any, any, any,   // E0-E7
    any,  any, any, any, any, any, any, any,   // E8-EF
    0x30, any, any, any, any, any, any, any,   // F0-F7
    0x38, any, any, any, 0x3c, any, 0, 0};     // F8-FF

ber_len_t ldap_utf8_bytes(const char *s) {
  ber_len_t n = 0;
  while (s[n] != '\0') n++;
  return n;
}

ber_len_t ldap_utf8_chars(const char *s) {
  ber_len_t n = 0;
  for (; *s != '\0'; s = step(s)) n++;
  return n;
}

// Measures the continuation bytes present, whereas ldap_utf8_charlen goes by the lead byte alone.
int ldap_utf8_offset(const char *p) {
  return byte_at(p) < 0x80 ? 1 : static_cast<int>(ldap_utf8_next(p) - p);
}

int ldap_utf8_charlen(const char *p) {
  unsigned char c = byte_at(p);
  return c < 0x80 ? 1 : ldap_utf8_lentab[c ^ 0x80];
}

// Adds the overlong check for three bytes and up: E0 80 gives 0x80 & 0x20 = 0 and so length 0.
// Later bytes are left to the decoder.
int ldap_utf8_charlen2(const char *p) {
  int len = ldap_utf8_charlen(p);
  if (len >= 3 && (byte_at(p, 1) & static_cast<unsigned char>(ldap_utf8_mintab[byte_at(p) & 0x1f])) == 0)
    return 0;
  return len;
}

// Shifts in six bits per continuation byte: E2 82 AC starts as 0x02, becomes 0x82 and ends as
// 0x20AC.
ldap_ucs4_t ldap_x_utf8_to_ucs4(const char *p) {
  int len = ldap_utf8_charlen2(p);
  if (len == 0) return LDAP_UCS4_INVALID;
  uint32_t c = byte_at(p) & lead_mask[len];
  for (int i = 1; i < len; i++) {
    unsigned char b = byte_at(p, i);
    // A terminator is no continuation byte, so a sequence cut short ends here before anything
    // behind it is read.
    if (!is_continuation(b)) return LDAP_UCS4_INVALID;
    c = (c << 6) | (b & 0x3f);
  }
  return static_cast<ldap_ucs4_t>(c);
}

// Returns the byte count, or 0 for a negative c; a null buf only asks for the length. buf needs
// room for up to six bytes and gets no terminator. 0x20AC takes three: 0xE0 | 2, 0x80 | 0x02, 0x80
// | 0x2C.
int ldap_x_ucs4_to_utf8(ldap_ucs4_t c, char *buf) {
  if (c < 0) return 0;
  uint32_t u = static_cast<uint32_t>(c);
  int len = u <= 0x7f ? 1 : u <= 0x7ff ? 2 : u <= 0xffff ? 3 : u <= 0x1fffff ? 4
          : u <= 0x3ffffff ? 5 : 6;
  if (buf == nullptr) return len;
  if (len == 1) {
    buf[0] = static_cast<char>(u);
    return 1;
  }
  // Lead byte: the length's marker bits and the top bits of the value.
  static constexpr unsigned char lead_bits[7] = {0, 0, 0xc0, 0xe0, 0xf0, 0xf8, 0xfc};
  buf[0] = static_cast<char>(lead_bits[len] | (u >> (6 * (len - 1))));
  for (int i = 1; i < len; i++)
    buf[i] = static_cast<char>(0x80 | ((u >> (6 * (len - 1 - i))) & 0x3f));
  return len;
}

// Passes the first byte and up to five continuation bytes without consulting the length table, so
// it advances even over malformed text. At a terminator it would step past the end, which is why
// the loops here test for '\0' first.
char *ldap_utf8_next(const char *p) {
  if (byte_at(p) < 0x80) return const_cast<char *>(p + 1);
  int i = 1;
  while (i < 6 && is_continuation(byte_at(p, i))) i++;
  return const_cast<char *>(p + i);
}

// Has no notion of where the string starts; the caller must know that a character precedes p.
char *ldap_utf8_prev(const char *p) {
  int i = -1;
  while (i > -6 && is_continuation(byte_at(p, i))) i--;
  return const_cast<char *>(p + i);
}

// Copies one character without a terminator and returns its byte count; dst needs room for up to
// six.
int ldap_utf8_copy(char *dst, const char *src) {
  dst[0] = src[0];
  if (byte_at(src) < 0x80) return 1;
  int i = 1;
  for (; i < 6 && is_continuation(byte_at(src, i)); i++) dst[i] = src[i];
  return i;
}

int ldap_utf8_isascii(const char *p) { return byte_at(p) < 0x80; }

// This and the class tests below look at one byte, so every character beyond ASCII answers false.
int ldap_utf8_isdigit(const char *p) {
  unsigned char c = byte_at(p);
  return c >= '0' && c <= '9';
}

int ldap_utf8_isxdigit(const char *p) {
  unsigned char c = byte_at(p);
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

int ldap_utf8_isspace(const char *p) {
  unsigned char c = byte_at(p);
  return c == ' ' || (c >= '\t' && c <= '\r');
}

int ldap_utf8_islower(const char *p) {
  unsigned char c = byte_at(p);
  return c >= 'a' && c <= 'z';
}

int ldap_utf8_isupper(const char *p) {
  unsigned char c = byte_at(p);
  return c >= 'A' && c <= 'Z';
}

int ldap_utf8_isalpha(const char *p) { return ldap_utf8_islower(p) || ldap_utf8_isupper(p); }

int ldap_utf8_isalnum(const char *p) { return ldap_utf8_isalpha(p) || ldap_utf8_isdigit(p); }

namespace {

// True when the character at p decodes to one of the characters of set.
bool in_set(const char *p, const char *set) {
  ldap_ucs4_t c = ldap_x_utf8_to_ucs4(p);
  for (; *set != '\0'; set = step(set))
    if (ldap_x_utf8_to_ucs4(set) == c) return true;
  return false;
}

}  // namespace

// Only the first character of chr counts. An empty chr decodes to 0, which the loop never reaches,
// so the result is nullptr.
char *ldap_utf8_strchr(const char *str, const char *chr) {
  ldap_ucs4_t c = ldap_x_utf8_to_ucs4(chr);
  for (; *str != '\0'; str = step(str))
    if (ldap_x_utf8_to_ucs4(str) == c) return const_cast<char *>(str);
  return nullptr;
}

// The length is in bytes, not characters: C3 A9 2C with "," as the set gives 2.
ber_len_t ldap_utf8_strcspn(const char *str, const char *set) {
  const char *p = str;
  while (*p != '\0' && !in_set(p, set)) p = step(p);
  return static_cast<ber_len_t>(p - str);
}

ber_len_t ldap_utf8_strspn(const char *str, const char *set) {
  const char *p = str;
  while (*p != '\0' && in_set(p, set)) p = step(p);
  return static_cast<ber_len_t>(p - str);
}

char *ldap_utf8_strpbrk(const char *str, const char *set) {
  for (; *str != '\0'; str = step(str))
    if (in_set(str, set)) return const_cast<char *>(str);
  return nullptr;
}

// Writes terminators into str and keeps the resume point in *last. "a,,b" with "," gives "a", then
// "b", since the leading strspn skips runs of separators; the next call finds the end, clears
// *last and returns nullptr.
char *ldap_utf8_strtok(char *str, const char *sep, char **last) {
  if (last == nullptr) return nullptr;
  if (str == nullptr) str = *last;
  if (str == nullptr) return nullptr;  // resumed after the last token was handed out

  str += ldap_utf8_strspn(str, sep);
  if (*str == '\0') {
    *last = nullptr;
    return nullptr;
  }
  char *end = str + ldap_utf8_strcspn(str, sep);
  char *next = end;
  if (*end != '\0') {
    next = ldap_utf8_next(end);  // before the separator's first byte is overwritten
    *end = '\0';
  }
  *last = next;
  return str;
}
