// Conveniences over the DN parser and printers: normalising a DN string from one form into
// another, the fixed conversions between forms, and exploding a DN or an RDN into strings.
#include <cstring>

#include "dn_escape.h"
#include "ldap-int.h"

namespace {

// The conversions each log their own name, then normalise between two forms.
char *ConvertDn(const char *name_line, const char *dn, unsigned in_form, unsigned out_form) {
  // The result code is dropped, so callers see only a null string, both for null input and for
  // text that does not parse.
  LDAP_TRACE(nullptr, "%s", name_line);
  char *out = nullptr;
  ldap_dn_normalize(dn, in_form, &out, out_form);
  return out;
}

}  // namespace

// Null input is a success that leaves *out null, so callers must look at the return code to tell
// it from an error.
int ldap_dn_normalize(const char *in, unsigned in_flags, char **out, unsigned out_flags) {
  BER_ASSERT(out != nullptr);
  *out = nullptr;
  LDAP_TRACE(nullptr, "ldap_dn_normalize\n");
  if (in == nullptr) return LDAP_SUCCESS;
  LDAPDN dn = nullptr;
  int rc = ldap_str2dn(in, &dn, in_flags);
  if (rc != LDAP_SUCCESS) return rc;
  rc = ldap_dn2str(dn, out, out_flags);
  // The parsed form is released whether or not printing worked. An empty string parses to a null
  // dn, which ldap_dnfree accepts.
  ldap_dnfree(dn);
  return rc;
}

char *ldap_dn2ufn(const char *dn) {
  return ConvertDn("ldap_dn2ufn\n", dn, LDAP_DN_SYNTAX_LDAP, LDAP_DN_SYNTAX_UFN);
}

char *ldap_dn2dcedn(const char *dn) {
  return ConvertDn("ldap_dn2dcedn\n", dn, LDAP_DN_SYNTAX_LDAP, LDAP_DN_SYNTAX_DCE);
}

// The DCE form needs a leading '/' and lists RDNs from the root down; the parser reverses them, so
// /dc=com/dc=example becomes dc=example,dc=com.
char *ldap_dcedn2dn(const char *dn) {
  return ConvertDn("ldap_dcedn2dn\n", dn, LDAP_DN_SYNTAX_DCE, LDAP_DN_SYNTAX_V3);
}

char *ldap_dn2ad_canonical(const char *dn) {
  return ConvertDn("ldap_dn2ad_canonical\n", dn, LDAP_DN_SYNTAX_LDAP, LDAP_DN_SYNTAX_ADC);
}

char **ldap_explode_dn(const char *text, int notypes) {
  LDAP_TRACE(nullptr, "ldap_explode_dn\n");
  LDAPDN dn = nullptr;
  if (ldap_str2dn(text, &dn, LDAP_DN_SYNTAX_LDAP) != LDAP_SUCCESS) return nullptr;
  int n = 0;
  while (dn != nullptr && dn[n] != nullptr) n++;
  // The extra zeroed slot terminates the array, and unfilled slots are null, so a partly filled
  // array can be freed on failure. Empty text gives n = 0 and an array holding just the
  // terminator.
  auto **values = static_cast<char **>(ber_memcalloc(n + 1, sizeof(char *)));
  if (values == nullptr) {
    ldap_dnfree(dn);
    return nullptr;
  }
  const unsigned form = notypes ? LDAP_DN_SYNTAX_UFN : LDAP_DN_SYNTAX_V3;
  for (int i = 0; i < n; i++) {
    if (ldap_rdn2str(dn[i], &values[i], form) != LDAP_SUCCESS) {
      ber_memvfree(reinterpret_cast<void **>(values));
      ldap_dnfree(dn);
      return nullptr;
    }
  }
  ldap_dnfree(dn);
  return values;
}

// Splits only the first RDN into its AVAs; text after it is ignored. For example, cn=a+sn=b,dc=x
// gives cn=a and sn=b, or a and b with notypes.
char **ldap_explode_rdn(const char *text, int notypes) {
  LDAP_TRACE(nullptr, "ldap_explode_rdn\n");
  BER_ASSERT(text != nullptr);
  if (*text == '\0') return nullptr;  // text from a peer never reaches the parser's assertion
  LDAPRDN rdn = nullptr;
  char *end = nullptr;
  if (ldap_str2rdn(text, &rdn, &end, LDAP_DN_SYNTAX_LDAP) != LDAP_SUCCESS) return nullptr;
  int n = 0;
  while (rdn[n] != nullptr) n++;
  auto **values = static_cast<char **>(ber_memcalloc(n + 1, sizeof(char *)));
  if (values == nullptr) {
    ldap_rdnfree(rdn);
    return nullptr;
  }
  for (int i = 0; i < n; i++) {
    const LDAPAVA *ava = rdn[i];
    const bool binary = (ava->ava_flags & AVA_KIND_BINARY) != 0;
    // This is the size of a binary value: '#' plus two digits per byte, so 3 bytes take 7. For a
    // string, strval2strlen replaces it with the escaped length, or fails on bad UTF-8.
    ber_len_t vl = 2 * ava->ava_value.bv_len + 1;
    if (!binary && ldap_dn_escape::strval2strlen(&ava->ava_value, ava->ava_flags, &vl) != 0)
      goto failed;
    {
      // The prefix is the type and its '=', and one more byte is allocated for the NUL: cn=abc has
      // tl = 3 and vl = 3, so 7 bytes.
      const ber_len_t tl = notypes ? 0 : ava->ava_attr.bv_len + 1;
      char *s = static_cast<char *>(ber_memalloc(tl + vl + 1));
      if (s == nullptr) goto failed;
      // Storing the string in the array right away lets a failure on a later AVA free it with the
      // others.
      values[i] = s;
      if (!notypes) {
        std::memcpy(s, ava->ava_attr.bv_val, ava->ava_attr.bv_len);
        s[tl - 1] = '=';
      }
      char *v = s + tl;
      if (binary) {
        // Neither escaper writes a NUL, so v is moved to the end of the text for the terminator.
        v += ldap_dn_escape::binval2hexstr(&ava->ava_value, v);
      } else {
        ber_len_t written = 0;
        ldap_dn_escape::strval2str(&ava->ava_value, v, ava->ava_flags, &written);
        v += written;
      }
      *v = '\0';
    }
  }
  ldap_rdnfree(rdn);
  return values;

failed:
  ber_memvfree(reinterpret_cast<void **>(values));
  ldap_rdnfree(rdn);
  return nullptr;
}
