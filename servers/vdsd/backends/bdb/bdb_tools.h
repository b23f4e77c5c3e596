// The offline-tool slots of the bdb and hdb types, and the quick mode's pool tasks: the trickle
// task that writes dirty cache pages on request, and the index tasks that index the slices of an
// added entry's attributes beside the tool's own thread.
//
// Part of backends/bdb/. One set of tool state per process: a tool works on one database at a
// time.
#pragma once

#include "backends/bdb/bdb_backend.h"

struct Filter;

int bdb_tool_entry_open(BackendDB *be, int mode);
// 0; -1 when parents given placeholder IDs were never stored (they are reported first).
int bdb_tool_entry_close(BackendDB *be);
ID bdb_tool_entry_first_x(BackendDB *be, berval *base, int scope, Filter *f);
ID bdb_tool_entry_next(BackendDB *be);
ID hdb_tool_entry_next(BackendDB *be);
Entry *bdb_tool_entry_get(BackendDB *be, ID id);
// The entry's new ID, or NOID with the reason in text (an empty buffer of the caller's).
ID bdb_tool_entry_put(BackendDB *be, Entry *e, berval *text);
int bdb_tool_entry_reindex(BackendDB *be, ID id, AttributeDescription **adv);
ID bdb_tool_dn2id_get(BackendDB *be, berval *ndn);
ID bdb_tool_entry_modify(BackendDB *be, Entry *e, berval *text);
// Fills the type's tool slots (hdb's next step for an hdb type).
void bdb_tool_install(BackendType *bi, bool hdb);

// ---- Quick-mode tasks ------------------------------------------------------------------------

// Starts the trickle task and, with more than two tool threads and indexed attributes, the
// index tasks of the database (once per run): 0, or -1 when the pool refused a task (those
// started are stopped again).
int bdb_tool_tasks_start(BackendDB *be);
// Stops the tasks of bdb_tool_tasks_start and waits until they are gone.
void bdb_tool_tasks_stop();
// Whether index tasks run beside the tool's thread.
bool bdb_tool_index_tasks_running();
// Asks the trickle task for a write-out (a request while it is busy is lost).
void bdb_tool_trickle_wake();
// Indexes the entry's attributes (INDEX_OP_ADD) in the tool's thread (slice 0) and the index
// tasks (the other slices), without a transaction: 0, or the first failure of any slice.
int bdb_tool_index_slices(Operation *op, Entry *e);
