// Process-wide settings that the program entry and the configuration write and every part of
// the server reads. Each is defined once, in globals.cpp. Any part may include this header.
#pragma once

#include <ctime>

#include "vds/ber.h"

// Debug mask (-d): diagnostics whose level shares a bit with it go to the debug output.
extern int vds_debug;
// Syslog mask (-s, initially the Stats level) and the priority lines are sent with (-S).
extern int ldap_syslog;
extern int ldap_syslog_level;
// Run mode: VDS_SERVER_MODE or VDS_TOOL_MODE in the low two bits, the offline tools' own flag
// bits above them; 0 until the server's initialisation stores it.
extern int vdsMode;

// The server's start time in seconds, taken once at start-up.
extern std::time_t starttime;

#define VDS_SERVER_MODE 0x0001
#define VDS_TOOL_MODE 0x0002

// Index key settings ("index_substr_*", "index_intlen"): the lengths of substring key slices
// and the step between any-slices of an assertion, and the length of integer keys with the
// number of decimal characters that length stands for.
extern unsigned int index_substr_if_minlen;
extern unsigned int index_substr_if_maxlen;
extern unsigned int index_substr_any_len;
extern unsigned int index_substr_any_step;
extern unsigned int index_intlen;
extern unsigned int index_intlen_strlen;

// The "allows" directive's bits.
extern unsigned global_allows;

#define VDS_ALLOW_BIND_V2 0x0001
#define VDS_ALLOW_BIND_ANON_CRED 0x0002
#define VDS_ALLOW_BIND_ANON_DN 0x0004
#define VDS_ALLOW_UPDATE_ANON 0x0008
#define VDS_ALLOW_PROXY_AUTHZ_ANON 0x0010

// Flags added to the proxied look-up of a DN's undefined attribute types: 2 (no insertion)
// while the server runs; 0 while the configuration directory is read, at start-up, so that
// the types met there get a proxied description.
extern int vds_DN_strict;

// The empty value (length 0, empty text).
extern const struct berval vds_empty_bv;
