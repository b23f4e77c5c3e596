// Strings of big-endian UCS-2 or UCS-4 code units, as X.509 names carry them, to UTF-8.
#include "ldap-int.h"

#include <cstdint>

int ldap_ucs_to_utf8s(struct berval *ucs, int csize, struct berval *utf8s) {
  BER_ASSERT(csize == 1 || csize == 2 || csize == 4);
  utf8s->bv_len = 0;
  utf8s->bv_val = nullptr;

  const auto *in = reinterpret_cast<const unsigned char *>(ucs->bv_val);
  ber_len_t len = ucs->bv_len & ~static_cast<ber_len_t>(csize - 1);
  auto unit = [&](ber_len_t i) {
    uint32_t u = 0;
    for (int k = 0; k < csize; k++) u = (u << 8) | in[i + k];
    return static_cast<ldap_ucs4_t>(u);
  };

  ber_len_t total = 0;
  for (ber_len_t i = 0; i < len; i += csize) {
    int n = ldap_x_ucs4_to_utf8(unit(i), nullptr);
    if (n == 0) return LDAP_INVALID_SYNTAX;
    total += n;
  }
  auto *out = static_cast<char *>(LDAP_MALLOC(total + 1));
  if (out == nullptr) return LDAP_NO_MEMORY;
  char *p = out;
  for (ber_len_t i = 0; i < len; i += csize) p += ldap_x_ucs4_to_utf8(unit(i), p);
  *p = '\0';
  utf8s->bv_val = out;
  utf8s->bv_len = total;
  return LDAP_SUCCESS;
}
