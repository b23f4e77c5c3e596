// The table of built-in backend types, which the core registers at start-up (backend_init)
// through vds_binfo.
#include "backends/bdb/bdb_backend.h"
#include "backends/kvt/kvt_backend.h"
#include "backends/ldif/ldif.h"
#include "backends/monitor/monitor.h"
#include "backends/relay/relay.h"
#include "config/config_backend.h"
#include "core/backend.h"

namespace {

// A row of the table: a record with only its name and initialise function filled.
BackendType builtin_type(const char *name, BackendTypeFunc *init) {
  BackendType bi{};
  bi.bi_type = name;
  bi.bi_init = init;
  return bi;
}

// Built-in types join this table as they are built; the empty name ends it. The configuration
// database's type comes first.
BackendType builtin_types[] = {
    builtin_type("config", config_back_initialize),
    builtin_type("ldif", ldif_back_initialize),
    builtin_type("bdb", bdb_back_initialize),
    builtin_type("hdb", hdb_back_initialize),
    builtin_type("kvt", kvt_back_initialize),
    builtin_type("monitor", monitor_back_initialize),
    builtin_type("relay", relay_back_initialize),
    BackendType{},
};

[[maybe_unused]] const bool filled = [] {
  vds_binfo = builtin_types;
  return true;
}();

}  // namespace
