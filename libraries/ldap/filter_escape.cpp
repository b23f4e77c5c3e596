// Escaping an arbitrary value for use inside a search filter string.
#include "ldap-int.h"

#include <cstring>

namespace {

// Bytes of the ASCII range that are escaped: the control characters, ( ) * \ and DEL. Every
// byte of 0x80 and above is escaped too.
constexpr bool kEscaped[128] = {
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,  // 0x00
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,  // 0x10
    0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 0, 0, 0, 0, 0,  // 0x20: ( ) *
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // 0x30
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // 0x40
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0,  // 0x50: backslash
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // 0x60
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1,  // 0x70: DEL
};

bool escaped(unsigned char c) { return c >= 0x80 || kEscaped[c]; }

}  // namespace

ber_len_t ldap_bv2escaped_filter_value_len(struct berval *in) {
  BER_ASSERT( in != NULL );
  ber_len_t len = 0;
  for (ber_len_t i = 0; i < in->bv_len; i++)
    len += escaped(static_cast<unsigned char>(in->bv_val[i])) ? 3 : 1;
  return len;
}

int ldap_bv2escaped_filter_value_x(struct berval *in, struct berval *out, int inplace,
                                   void *ctx) {
  BER_BVZERO(out);
  if (in->bv_len == 0 || in->bv_val == nullptr) return 0;
  ber_len_t len = ldap_bv2escaped_filter_value_len(in);
  if (len == in->bv_len) {
    if (inplace) {
      *out = *in;
    } else if (ber_dupbv_x(out, in, ctx) == nullptr) {
      return -1;
    }
    return 0;
  }
  out->bv_val = static_cast<char *>(ber_memalloc_x(len + 1, ctx));
  if (out->bv_val == nullptr) return -1;
  static constexpr char kHex[] = "0123456789ABCDEF";
  char *p = out->bv_val;
  for (ber_len_t i = 0; i < in->bv_len; i++) {
    auto c = static_cast<unsigned char>(in->bv_val[i]);
    if (escaped(c)) {
      *p++ = '\\';
      *p++ = kHex[c >> 4];
      *p++ = kHex[c & 0x0f];
    } else {
      *p++ = static_cast<char>(c);
    }
  }
  *p = '\0';
  out->bv_len = len;
  return 0;
}

int ldap_bv2escaped_filter_value(struct berval *in, struct berval *out) {
  return ldap_bv2escaped_filter_value_x(in, out, 0, nullptr);
}
