// Fuzzes the conversion of DER names to DN text: arbitrary bytes, handed over in a block of
// exactly their size. The first byte chooses whether a rewrite hook runs. Whatever converts
// must be DN text that parses back.
#include <vds/ldap.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {

// Touches every AVA, as a rewrite hook reading the structure would.
int WalkRewrite(LDAPDN dn, unsigned, void *) {
  size_t n = 0;
  for (LDAPDN r = dn; r != nullptr && *r != nullptr; r++) {
    for (LDAPRDN a = *r; *a != nullptr; a++) n += (*a)->ava_attr.bv_len + (*a)->ava_value.bv_len;
  }
  return n == static_cast<size_t>(-1) ? LDAP_OTHER : LDAP_SUCCESS;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  std::vector<char> bytes(data + 1, data + size);
  berval der = {bytes.size(), bytes.data()};
  berval out{};
  int rc = ldap_X509dn2bv(&der, &out, (data[0] & 1) ? WalkRewrite : nullptr, 0);
  if (rc != LDAP_SUCCESS) {
    if (out.bv_val != nullptr) abort();
    return 0;
  }
  LDAPDN dn = nullptr;
  if (ldap_bv2dn(&out, &dn, LDAP_DN_SYNTAX_V3) != LDAP_SUCCESS) abort();
  ldap_dnfree(dn);
  ber_memfree(out.bv_val);
  return 0;
}
