// The update slots of the core tests' in-memory backend type: add, modify, delete and modify
// DN on the entries of its MemDb, with the operational attributes of the frontend, and the
// subordinate count. Each slot appends "<slot> <dn>" to the event log and sends its result
// through the connection. Installed on a type after its registration, since registering a type
// resets its record.
#pragma once

#include "core/backend.h"
#include "vdsd/core/test_backend.h"

namespace frontend_test {

// Gives the type the update and subordinate slots.
void install_update_slots(BackendType *bi);
// Stores a copy of the LDIF entry in the database: the entry kept, or none when it does not
// parse.
Entry *put_entry(BackendDB *be, const char *ldif);
// The entry stored under the normalized DN, or none.
Entry *stored_entry(BackendDB *be, const char *ndn);

}  // namespace frontend_test
