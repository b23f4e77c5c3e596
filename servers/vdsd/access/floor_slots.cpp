// The slots of the floors below that access control fills at start-up: the core's own access
// checks, the default decision behind an overlay stack and the freeing of a database's access
// rules.
#include "access/access.h"
#include "access/acl.h"

namespace {

[[maybe_unused]] const bool filled = [] {
  vds_access_check = access_allowed_mask;
  vds_access_default = vds_access_allowed;
  vds_acl_destroy = acl_destroy;
  return true;
}();

}  // namespace
