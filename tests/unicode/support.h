// Helpers shared by the Unicode tests.
#pragma once

#include <vds/unicode.h>

#include <string>

namespace unicode_test {

// Bytes from their hexadecimal spelling ("65cc81").
inline std::string FromHex(const std::string &hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// Lower-case hexadecimal of bytes.
inline std::string ToHex(const char *data, std::size_t len) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < len; i++) {
    auto b = static_cast<unsigned char>(data[i]);
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

inline berval View(const std::string &s) {
  return berval{s.size(), const_cast<char *>(s.data())};
}

// The normal form of bytes as hexadecimal, or "null" when the normaliser refuses them.
inline std::string NormalizeHex(const std::string &bytes, unsigned flags, void *ctx = nullptr) {
  berval in = View(bytes);
  berval *out = UTF8bvnormalize(&in, nullptr, flags, ctx);
  if (out == nullptr) return "null";
  std::string hex = ToHex(out->bv_val, out->bv_len);
  if (out->bv_val[out->bv_len] != '\0') hex += "(no NUL)";
  ber_memfree_x(out->bv_val, ctx);
  ber_memfree_x(out, ctx);
  return hex;
}

}  // namespace unicode_test
