// The checks the add tool makes of every entry it loads, and the -w tracking of the greatest
// CSN per server ID, written into the context entry's contextCSN when the load has ended.
//
// Part of tools/.
#pragma once

#include <cstddef>

#include "core/operation.h"
#include "tools/tool_globals.h"

// Points each tracked CSN at its buffer (with -w); 0.
int vds_tool_update_ctxcsn_init(void);
// Folds the entry's entryCSN into the tracked CSNs (with -w): all one bits.
unsigned long vds_tool_update_ctxcsn_check(const char *progname, Entry *e);
// Writes the contextCSN values of the context entry (with -w, without -u, sid not
// VDS_TOOL_NO_SID): 0, or 1 after printing why not. text is a 256-byte message buffer.
int vds_tool_update_ctxcsn(const char *progname, unsigned long sid, berval *text);
// Whether the entry may be stored (objectClass, the schema unless its check is off, the
// value rules when asked for): 0, or the result code after printing why not.
int vds_tool_entry_check(const char *progname, Operation *op, Entry *e, int lineno,
                         const char **text, char *textbuf, std::size_t textlen);
