// The slots of the floors below that the core fills at start-up: DN helpers ask whether a DN
// is one of a database's suffixes.
#include "core/backend_checks.h"
#include "model/dn.h"

namespace {

[[maybe_unused]] const bool filled = [] {
  dn_be_issuffix = be_issuffix;
  return true;
}();

}  // namespace
