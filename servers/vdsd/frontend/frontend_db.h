// The frontend database: the database every request enters first, and the holder of the
// defaults every database copies when it is created (limits, default access, restrictions,
// requirements, security minimums) or merges at run time. It is one static BackendDB with one
// static BackendType, reached through frontendDB, and never in backendDB.
//
// Part of frontend/. Includes core's backend header.
#pragma once

#include "core/backend.h"

// Sets up the frontend database and its type (call once the controls are registered): 0, or
// -1 when a listed control has no id.
int frontend_init(void);
// Fetch and release through the database that holds the DN: 32 when there is none or it cannot.
int fe_entry_get_rw(Operation *op, berval *ndn, ObjectClass *oc, AttributeDescription *at, int rw,
                    Entry **e);
int fe_entry_release_rw(Operation *op, Entry *e, int rw);
