// The slots of the floors below that the data model fills at start-up: the attribute-type
// registry reaches attribute descriptions through them.
#include "schema/attribute_description.h"
#include "schema/attribute_type.h"

namespace {

[[maybe_unused]] const bool filled = [] {
  vds_at_description_slots = {ad_destroy, vds_ad_undef_promote, vds_str2ad};
  return true;
}();

}  // namespace
