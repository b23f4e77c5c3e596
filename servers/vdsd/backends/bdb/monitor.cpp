// The monitor hooks of a bdb or hdb database's life cycle. The server has no monitor database
// type yet, so there is nothing to register: each hook succeeds without effect.
#include "backends/bdb/bdb_backend.h"

int bdb_monitor_db_init(BackendDB *) { return 0; }
int bdb_monitor_db_open(BackendDB *) { return 0; }
int bdb_monitor_db_close(BackendDB *) { return 0; }
int bdb_monitor_db_destroy(BackendDB *) { return 0; }
