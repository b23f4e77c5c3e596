/*
 * Puts the attribute types before the classes that name them.
 */
#include "user_schema.h"

namespace vds_test {

std::string UserSchema() {
  return std::string(kUserAttributeTypes) + kDomainClass + kOrganizationalUnitClass +
         kPersonClass;
}

}  // namespace vds_test
