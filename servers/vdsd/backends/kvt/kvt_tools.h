// The kvt backend's offline-tool slots and the DN index upgrade that "vdsindex entryDN" runs.
//
// Part of backends/kvt/.
#pragma once

#include "backends/kvt/kvt_backend.h"

// Entries stored (or re-indexed) per commit: 500 in the quick tool mode, else 1.
extern int kvt_tool_writes_per_commit;

int kvt_tool_entry_open(BackendDB *be, int mode);
// 0; -1 after a failed commit, or after reporting parents that were never stored.
int kvt_tool_entry_close(BackendDB *be);
ID kvt_tool_entry_first_x(BackendDB *be, berval *base, int scope, Filter *f);
ID kvt_tool_entry_next(BackendDB *be);
Entry *kvt_tool_entry_get(BackendDB *be, ID id);
// The entry of the ID: 0, 32 (a placeholder, or outside the scan's base and scope) or 80.
int kvt_tool_entry_get_int(BackendDB *be, ID id, Entry **ep);
// The entry's new ID, or NOID with the reason in text (an empty buffer of the caller's).
ID kvt_tool_entry_put(BackendDB *be, Entry *e, berval *text);
int kvt_tool_entry_reindex(BackendDB *be, ID id, AttributeDescription **adv);
ID kvt_tool_dn2id_get(BackendDB *be, berval *ndn);
ID kvt_tool_entry_modify(BackendDB *be, Entry *e, berval *text);
// Fills the type's tool slots.
void kvt_tool_install(BackendType *bi);

// Rewrites link records of the older form with their subtree counts: 0, -1 for a tree the
// work area cannot hold, or the library's code of the failed step.
int kvt_dn2id_upgrade(BackendDB *be);
