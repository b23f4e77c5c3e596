// ASCII character classes shared by the parsers of DNs, filters, URLs and LDIF. The process
// never changes its locale, so these are plain byte tests.
#pragma once

#include <climits>

#include "vds/ber.h"

namespace textchars {

inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }
inline bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool IsAlnum(char c) { return IsDigit(c) || IsAlpha(c); }
inline bool IsHexDigit(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
inline int HexValue(char c) {
  if (IsDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}
// Two hexadecimal digits, high first, as one byte.
inline unsigned char HexPair(const char *p) {
  return static_cast<unsigned char>(HexValue(p[0]) << 4 | HexValue(p[1]));
}
// A space inside DN text: blank, TAB, LF or CR.
inline bool IsDnSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
inline bool IsPrintableByte(unsigned char c) { return c >= 0x20 && c <= 0x7e; }

inline constexpr char kUpperHex[] = "0123456789ABCDEF";

// A berval length as the precision argument of "%.*s" in a trace line.
inline int LogLength(ber_len_t len) { return len > INT_MAX ? INT_MAX : static_cast<int>(len); }

}  // namespace textchars
