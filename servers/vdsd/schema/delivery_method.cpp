// The Delivery Method syntax: "$"-separated delivery-method words.
#include <string_view>

#include "schema/value_functions.h"
#include "schema/value_internal.h"

namespace {

// The words by first letter, tried in order.
constexpr std::string_view kDeliveryWords[] = {"any",   "g3fax",   "g4fax",     "ia5",
                                               "mhs",   "physical", "telex",    "teletex",
                                               "telephone", "videotex"};

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); i++)
    if (vds_values::ascii_lower(a[i]) != vds_values::ascii_lower(b[i])) return false;
  return true;
}

// The length of the word the text begins with, or 0. Words match by prefix, so "anything"
// begins with "any".
std::size_t delivery_word(std::string_view s) {
  for (std::string_view word : kDeliveryWords)
    if (s.size() >= word.size() && equal_ignoring_case(s.substr(0, word.size()), word))
      return word.size();
  return 0;
}

std::size_t skip_spaces(std::string_view s, std::size_t at) {
  while (at < s.size() && s[at] == ' ') at++;
  return at;
}

}  // namespace

int deliveryMethodValidate(Syntax *, struct berval *in) {
  std::string_view s = vds_values::view(in);
  for (std::size_t at = 0;;) {
    if (s.size() - at < 3) return LDAP_INVALID_SYNTAX;
    std::size_t len = delivery_word(s.substr(at));
    if (len == 0) return LDAP_INVALID_SYNTAX;
    at += len;
    if (at == s.size()) return LDAP_SUCCESS;
    at = skip_spaces(s, at);
    if (at == s.size() || s[at] != '$') return LDAP_INVALID_SYNTAX;
    at = skip_spaces(s, at + 1);
  }
}
