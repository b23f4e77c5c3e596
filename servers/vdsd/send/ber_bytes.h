// Writers of BER element bytes straight into a buffer, for the senders that encode a whole
// response in one piece with its lengths known: the same bytes the element encoder writes
// (definite lengths in the shortest form, integers in the shortest two's complement).
// The caller makes sure the buffer has room.
//
// Part of send/; used by the senders only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "vds/ber.h"

namespace vds_ber_bytes {

constexpr unsigned char kTagInteger = 0x02;
constexpr unsigned char kTagOctetString = 0x04;
constexpr unsigned char kTagEnumerated = 0x0a;
constexpr unsigned char kTagSequence = 0x30;
constexpr unsigned char kTagSet = 0x31;

// Bytes of the shortest definite length form of len.
inline std::size_t length_size(std::size_t len) {
  if (len < 0x80) return 1;
  std::size_t n = 1;
  while (n < sizeof len && (len >> (8 * n)) != 0) ++n;
  return n + 1;
}

// Writes the shortest definite length form; returns the position after it.
inline unsigned char *put_length(unsigned char *out, std::size_t len) {
  if (len < 0x80) {
    *out = static_cast<unsigned char>(len);
    return out + 1;
  }
  const std::size_t n = length_size(len) - 1;
  *out++ = static_cast<unsigned char>(0x80 | n);
  for (std::size_t i = n; i-- > 0;) *out++ = static_cast<unsigned char>(len >> (8 * i));
  return out;
}

// Content bytes of an INTEGER or ENUMERATED holding value.
inline std::size_t integer_size(ber_int_t value) {
  const auto bits = static_cast<std::uint32_t>(value);
  const std::uint32_t magnitude = value < 0 ? ~bits : bits;
  std::size_t n = 1;
  while (n < 4 && (magnitude >> (8 * n - 1)) != 0) ++n;
  return n;
}

// Writes an INTEGER or ENUMERATED element; returns the position after it.
inline unsigned char *put_integer(unsigned char *out, unsigned char tag, ber_int_t value) {
  const std::size_t n = integer_size(value);
  *out++ = tag;
  *out++ = static_cast<unsigned char>(n);
  for (std::size_t i = n; i-- > 0;)
    *out++ = static_cast<unsigned char>(static_cast<std::uint32_t>(value) >> (8 * i));
  return out;
}

// Writes an OCTET STRING element; returns the position after it.
inline unsigned char *put_octets(unsigned char *out, const char *bytes, std::size_t len) {
  *out++ = kTagOctetString;
  out = put_length(out, len);
  if (len > 0) std::memcpy(out, bytes, len);
  return out + len;
}

}  // namespace vds_ber_bytes
