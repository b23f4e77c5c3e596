// Helpers shared by the client library's session tests.
#pragma once

#include <cstdlib>
#include <string>

#include "ldap-int.h"

namespace ldap_test {

// Tests never read the configuration of the machine they run on: the library is told so
// before its first use.
inline const bool kNoInit = setenv("LDAPNOINIT", "1", 1) == 0;

// A string option of a handle (empty: the global record): its text, "(none)" when unset,
// "(failed)" when the option was refused.
inline std::string OptionText(LDAP *ld, int option) {
  char *text = nullptr;
  if (ldap_get_option(ld, option, &text) != LDAP_OPT_SUCCESS) return "(failed)";
  std::string out = text != nullptr ? text : "(none)";
  ber_memfree(text);
  return out;
}

// An integer option, or 12345 when the option was refused.
inline int OptionInt(LDAP *ld, int option) {
  int value = 12345;
  if (ldap_get_option(ld, option, &value) != LDAP_OPT_SUCCESS) return 12345;
  return value;
}

}  // namespace ldap_test
