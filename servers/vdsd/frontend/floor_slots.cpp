// The slots of the floors below that the frontend fills at start-up: the freeing of a
// database's limits.
#include "core/backend.h"
#include "frontend/limits.h"

namespace {

[[maybe_unused]] const bool filled = [] {
  vds_limits_destroy = limits_destroy;
  return true;
}();

}  // namespace
