// A dynamic module that gives the real program the configuration tests' backend types
// ("testdb", "onedb") and the core tests' overlays, so that the same configuration files can
// be read in-process and by vdsd itself.
#include "core/backend.h"
#include "test_database.h"
#include "vdsd/core/test_overlay.h"

extern "C" int init_module(int, char *[]) {
  if (backend_add(config_test::testdb_type()) != 0) return -1;
  if (backend_add(config_test::onedb_type()) != 0) return -1;
  core_test::register_test_overlays();
  return 0;
}
