// The conventions shared by the schema registries.
#include "schema/registry.h"

#include <cstring>

namespace {

// Messages of the registration results, by code (the spelling is the server's own).
constexpr const char *kSchemaErrors[] = {
    "Success",
    "Out of memory",
    "ObjectClass not found",
    "user-defined ObjectClass includes operational attributes",
    "user-defined ObjectClass has inappropriate SUPerior",
    "Duplicate objectClass",
    "Inconsistent duplicate objectClass",
    "AttributeType not found",
    "AttributeType inappropriate matching rule",
    "AttributeType inappropriate USAGE",
    "AttributeType inappropriate SUPerior",
    "AttributeType SYNTAX or SUPerior required",
    "Duplicate attributeType",
    "Inconsistent duplicate attributeType",
    "MatchingRule not found",
    "MatchingRule incomplete",
    "Duplicate matchingRule",
    "Syntax not found",
    "Duplicate ldapSyntax",
    "Superior syntax not found",
    "Substitute syntax not specified",
    "Substitute syntax not found",
    "OID or name required",
    "Qualifier not supported",
    "Invalid NAME",
    "OID could not be expanded",
    "Duplicate Content Rule",
    "Content Rule not for STRUCTURAL object class",
    "Content Rule AUX contains inappropriate object class",
    "Content Rule attribute type list contains duplicate",
};
// Messages are looked up by code alone, so the table must follow the enum's order. This stops the
// build when a code is added without a message, but it compares only counts and cannot notice two
// messages that are swapped.
static_assert(sizeof kSchemaErrors / sizeof kSchemaErrors[0] == VDS_SCHERR_LAST + 1);

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

const char *scherr2str(int code) {
  // Both ends are tested because the code is a signed index: 29 gives the last message, while 30
  // and -1 give the fallback.
  if (code < 0 || code > VDS_SCHERR_LAST) return "Unknown error";
  return kSchemaErrors[code];
}

bool vds_valid_descr(const char *text) {
  // An empty text stops here, since its first byte is the terminator and no letter; the loop can
  // therefore start at the second byte.
  if (text == nullptr || !is_ascii_alpha(text[0])) return false;
  for (const char *p = text + 1; *p != '\0'; ++p) {
    if (!is_ascii_alpha(*p) && !is_ascii_digit(*p) && *p != '-') return false;
  }
  return true;
}

// For the name "cn" and the delimiter ';', the text "cn;x" gives 2, the offset of the delimiter,
// and "cnx" gives 0.
int dscompare(const char *name, const char *text, char delim) {
  const std::size_t len = std::strlen(name);
  if (std::strncmp(name, text, len) != 0) return 0;
  if (text[len] == '\0' || text[len] == delim) return static_cast<int>(len);
  return 0;
}
