// Fuzzes the DN and RDN parsers in every form and flag combination, and the printers. The
// first byte chooses the flags; the rest is the text, handed over in a block of exactly its
// size so that a read past the end is caught. Whatever parses prints in the LDAPv3 form to a
// text that parses back to the same print.
#include <vds/ldap.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::string PrintV3(LDAPDN dn, unsigned flags) {
  berval bv;
  if (ldap_dn2bv(dn, &bv, LDAP_DN_SYNTAX_V3 | flags) != LDAP_SUCCESS) return std::string(1, '\0');
  std::string text(bv.bv_val, bv.bv_len);
  ber_memfree(bv.bv_val);
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  // Form in the high nibble (print-only and unknown forms included), strict bits and skip.
  const unsigned flags = (data[0] & 0x70) | ((data[0] & 0x0c) << 10) | ((data[0] & 0x80) << 7) |
                        ((data[0] & 0x01) << 9);
  std::vector<char> bytes(data + 1, data + size);
  berval text = {bytes.size(), bytes.data()};
  if (bytes.empty()) text.bv_val = const_cast<char *>("");

  LDAPDN dn = nullptr;
  if (ldap_bv2dn(&text, &dn, flags) == LDAP_SUCCESS && !(flags & LDAP_DN_SKIP)) {
    for (unsigned form : {0x10u, 0x20u, 0x30u, 0x40u, 0x50u, 0x150u, 0x5050u}) {
      berval out;
      if (ldap_dn2bv(dn, &out, form) == LDAP_SUCCESS) ber_memfree(out.bv_val);
    }
    for (unsigned raw : {0u, static_cast<unsigned>(LDAP_DN_RAW_UTF8)}) {
      const std::string printed = PrintV3(dn, raw);
      if (printed != std::string(1, '\0')) {
        LDAPDN again = nullptr;
        if (ldap_str2dn(printed.c_str(), &again, LDAP_DN_SYNTAX_V3) != LDAP_SUCCESS ||
            PrintV3(again, raw) != printed)
          __builtin_trap();
        ldap_dnfree(again);
      }
    }
    for (int i = 0; dn != nullptr && dn[i] != nullptr; i++) {
      for (unsigned form : {0x10u, 0x20u, 0x30u, 0x40u, 0x50u}) {
        berval out;
        if (ldap_rdn2bv(dn[i], &out, form) == LDAP_SUCCESS) ber_memfree(out.bv_val);
      }
    }
  }
  ldap_dnfree(dn);

  if (!bytes.empty()) {
    LDAPRDN rdn = nullptr;
    char *end = nullptr;
    if (ldap_bv2rdn(&text, (flags & LDAP_DN_SKIP) ? nullptr : &rdn, &end, flags) == LDAP_SUCCESS &&
        (end < text.bv_val || end > text.bv_val + text.bv_len))
      __builtin_trap();
    ldap_rdnfree(rdn);
  }
  const std::string nul_terminated(bytes.begin(), bytes.end());
  if (nul_terminated.find('\0') == std::string::npos) {
    ber_memvfree(reinterpret_cast<void **>(ldap_explode_dn(nul_terminated.c_str(), data[0] & 1)));
    ber_memvfree(reinterpret_cast<void **>(ldap_explode_rdn(nul_terminated.c_str(), data[0] & 2)));
  }
  return 0;
}
