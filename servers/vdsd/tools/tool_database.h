// The choice of the database a tool works on: by -b, by -n, or the first one that is not the
// configuration database, a monitor database or a glued subordinate (tools/ only).
#pragma once

#include "tools/tool_globals.h"

struct ToolDatabaseChoice {
  const char *base;     // -b, or NULL
  const char *subtree;  // -s or the DN of -H, or NULL
  const char *filter;   // -a or the filter of -H, or NULL
  bool dbnum_given;     // -n
};

// Sets tg_be (and tg_filter, tg_sub_ndn, tg_glued_context) for the tool; every failure prints
// its message and ends the process with status 1.
void tool_choose_database(const char *progname, int tool, const ToolDatabaseChoice &choice);
