// Helpers shared by the BER library's tests.
#pragma once

#include <string>

#include "vds/ber.h"

namespace ber_test {

// Collects every text handed to the BER print function while it lives.
class LogCapture {
 public:
  LogCapture() {
    text().clear();
    ber_set_option(nullptr, LBER_OPT_LOG_PRINT_FN, reinterpret_cast<const void *>(&Collect));
  }
  ~LogCapture() {
    ber_set_option(nullptr, LBER_OPT_LOG_PRINT_FN, reinterpret_cast<const void *>(&ber_error_print));
  }
  LogCapture(const LogCapture &) = delete;
  LogCapture &operator=(const LogCapture &) = delete;

  const std::string &str() const { return text(); }
  void clear() { text().clear(); }

 private:
  static std::string &text() {
    static std::string collected;
    return collected;
  }
  static void Collect(const char *s) { text() += s; }
};

// Lower-case hexadecimal of bytes, without separators.
inline std::string HexOf(const char *data, std::size_t len) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < len; ++i) {
    unsigned char b = static_cast<unsigned char>(data[i]);
    out += digits[b >> 4];
    out += digits[b & 0xf];
  }
  return out;
}
inline std::string HexOf(const std::string &s) { return HexOf(s.data(), s.size()); }

// Bytes from a hexadecimal text; blanks are ignored.
inline std::string FromHex(const std::string &hex) {
  std::string out;
  int nibble = -1;
  for (char c : hex) {
    if (c == ' ') continue;
    int v = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
    if (nibble < 0) {
      nibble = v;
    } else {
      out += static_cast<char>(nibble << 4 | v);
      nibble = -1;
    }
  }
  return out;
}

// A transforming layer that XORs every byte with 0x20, like a tiny security layer.
inline ber_slen_t XorRead(SockbufIODesc *sbiod, void *buf, ber_len_t len) {
  SockbufIODesc *next = sbiod->sbiod_next;
  ber_slen_t n = next->sbiod_io->sbi_read(next, buf, len);
  for (ber_slen_t i = 0; i < n; ++i) static_cast<char *>(buf)[i] ^= 0x20;
  return n;
}
inline ber_slen_t XorWrite(SockbufIODesc *sbiod, const void *buf, ber_len_t len) {
  std::string out(static_cast<const char *>(buf), len);
  for (char &c : out) c ^= 0x20;
  SockbufIODesc *next = sbiod->sbiod_next;
  return next->sbiod_io->sbi_write(next, out.data(), len);
}
inline const SockbufIO kXorLayer = {nullptr, nullptr, nullptr, XorRead, XorWrite, nullptr};

}  // namespace ber_test
