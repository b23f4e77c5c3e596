// The RFC 2307 syntaxes: NIS netgroup triples and boot parameters.
#include <string_view>

#include "schema/value_functions.h"
#include "schema/value_internal.h"

namespace {

// Host, user and domain names, keys and servers: letters, digits, "-", "." and ";".
bool is_name_char(unsigned char c) {
  return vds_values::is_ascii_alnum(c) || c == '-' || c == '.' || c == ';';
}

// The end of the run of name characters from at.
std::size_t skip_name(std::string_view s, std::size_t at) {
  while (at < s.size() && is_name_char(static_cast<unsigned char>(s[at]))) at++;
  return at;
}

}  // namespace

int nisNetgroupTripleValidate(Syntax *, struct berval *in) {
  std::string_view s = vds_values::view(in);
  if (s.empty() || s.front() != '(') return LDAP_INVALID_SYNTAX;
  int commas = 0;
  std::size_t at = 1;
  for (;; at++) {
    at = skip_name(s, at);
    if (at == s.size() || s[at] != ',') break;
    if (++commas > 2) return LDAP_INVALID_SYNTAX;
  }
  bool closed = at < s.size() && s[at] == ')';
  return commas == 2 && closed && at + 1 == s.size() ? LDAP_SUCCESS : LDAP_INVALID_SYNTAX;
}

int bootParameterValidate(Syntax *, struct berval *in) {
  std::string_view s = vds_values::view(in);
  if (s.empty()) return LDAP_INVALID_SYNTAX;
  std::size_t at = skip_name(s, 0);
  if (at == s.size() || s[at] != '=') return LDAP_INVALID_SYNTAX;
  at = skip_name(s, at + 1);
  if (at == s.size() || s[at] != ':') return LDAP_INVALID_SYNTAX;
  for (unsigned char c : s.substr(at + 1))
    if (!vds_values::is_printable_char(c)) return LDAP_INVALID_SYNTAX;
  return LDAP_SUCCESS;
}
