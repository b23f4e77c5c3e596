// The slots of the floors below that the replication consumer fills at start-up: the syncrepl
// directive's handler, and the release of a database's consumers.
#include "config/global_table.h"
#include "core/backend.h"
#include "sync/syncrepl.h"

namespace {

[[maybe_unused]] const bool filled = [] {
  vds_syncrepl_config = syncrepl_config;
  vds_syncinfo_free = syncinfo_free;
  return true;
}();

}  // namespace
