// What the two read-only walks (vdscat and vdsschema) share: the stop flag of their signal
// handler, the check of the type's slots, and the first ID of the walk with or without the
// backend's own filtering (tools/ only).
#pragma once

#include <csignal>

#include "tools/tool_globals.h"

// Set by the signal handler; the walk ends before the next entry.
extern volatile std::sig_atomic_t tool_walk_stop;
// Installs the handler for SIGPIPE, SIGHUP, SIGINT and SIGTERM.
void tool_walk_signals(void);

struct ToolWalk {
  bool filtered;      // a subtree or a filter was given
  bool local_filter;  // the tool applies them itself
};

// Checks the slots (open, close, next, get, and first or first-with-conditions) and opens
// the database read-only; every failure prints its message and ends with status 1.
void tool_walk_open(const char *progname, BackendType *bi);
// The first ID of the walk: the backend filters when it has the first-with-conditions slot,
// else the tool (walk->local_filter).
ID tool_walk_first(BackendType *bi, ToolWalk *walk);
// With local filtering: whether the entry lies in the subtree and scope and matches the filter.
bool tool_walk_wanted(const ToolWalk &walk, Entry *e);
