// The set-up's own view of the option tables and the syslog settings of -o (tools/ only).
#pragma once

#include "tools/tool_globals.h"

// The getopt string of the tool (never permuting), or NULL for an unknown code.
const char *tool_option_string(int tool);
// Unknown syslog level names of -o syslog, resolved after the configuration is read.
extern char **tool_syslog_unknowns;
// The syslog facility (-o syslog-user, default LOCAL4) and whether syslog is to be opened.
extern int tool_syslog_facility;
extern bool tool_open_syslog;
