// The first-component normalizer: the leading OID or integer of a schema description value,
// so that a filter can select a description by it.
#include <string_view>

#include "schema/internal_schema.h"
#include "schema/value_functions.h"
#include "schema/value_internal.h"

int firstComponentNormalize(vds_mask_t usage, Syntax *, MatchingRule *mr, struct berval *val,
                            struct berval *normalized, void *ctx) {
  std::string_view s = vds_values::view(val);
  if (usage & VDS_MR_VALUE_OF_ASSERTION_SYNTAX) {
    vds_values::copy_value(normalized, s, ctx);
    return LDAP_SUCCESS;
  }
  if (s.size() <= 2) return LDAP_INVALID_SYNTAX;
  const char open = s.front(), close = s.back();
  if (!((open == '(' && close == ')') || (open == '{' && close == '}')))
    return LDAP_INVALID_SYNTAX;

  // The component runs from the first character after the opening spaces to the next space or
  // to the closing character.
  std::string_view inner = s.substr(1, s.size() - 2);
  std::size_t start = inner.find_first_not_of(' ');
  if (start == std::string_view::npos) start = inner.size();
  std::string_view component = inner.substr(start);
  component = component.substr(0, component.find(' '));

  berval bv = {component.size(), const_cast<char *>(component.data())};
  int rc;
  if (vds_values::is_rule(mr, vds_schema.si_mr_objectIdentifierFirstComponentMatch))
    rc = numericoidValidate(nullptr, &bv);
  else if (vds_values::is_rule(mr, vds_schema.si_mr_integerFirstComponentMatch))
    rc = integerValidate(nullptr, &bv);
  else
    rc = LDAP_INVALID_SYNTAX;
  if (rc != LDAP_SUCCESS) return LDAP_INVALID_SYNTAX;
  vds_values::copy_value(normalized, component, ctx);
  return LDAP_SUCCESS;
}
