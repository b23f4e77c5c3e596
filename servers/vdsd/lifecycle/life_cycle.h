// The four calls that bring the server's shared state up and down (the program and the offline
// tools both use them), the helpers that turn option arguments into log masks and syslog
// values, and the SIGCHLD reaper.
//
// Part of lifecycle/. Includes the client library's records; any part of the server may include it.
#pragma once

#include "vds/ldap.h"

struct BackendDB;
struct StatCounters;

// This host's fully qualified name, as text and as a berval over the same bytes (0 length and
// no bytes before start-up).
extern char *global_host;
extern berval global_host_bv;

// Brings up the shared state for the mode (1 server, 2 tool): 0, or 1 after the failing step
// has been logged; the name is kept for the life-cycle log lines.
int vds_init(int mode, const char *name);
// Starts (shuts down) the database, every database when NULL: backend_startup's
// (backend_shutdown's) result.
int vds_startup(BackendDB *be);
int vds_shutdown(BackendDB *be);
// Frees the shared state: backend_destroy's result, or 1 when the mode is not a known one.
int vds_destroy(void);

// Creates (destroys) the block's mutex and zeroes its link and its counts.
void vds_counters_init(StatCounters *counters);
void vds_counters_destroy(StatCounters *counters);

// Parses a -d or -s argument into the mask: a list of level names (unknown ones appended to
// the list, which the caller frees with ldap_charray_free, and reported as deferred) or a number
// (0 clears the mask, another is ORed in): 0, or 1 for a text that is not a whole number.
int parse_debug_level(const char *arg, int *levelp, char ***unknowns);
// Resolves the deferred names into the mask: 0, or 1 when a name is still unknown.
int parse_debug_unknowns(char **unknowns, int *levelp);
// Syslog facility and priority names (any case): 0 with the value stored, or 1 (logged).
int parse_syslog_user(const char *arg, int *syslogUser);
int parse_syslog_level(const char *arg, int *levelp);

// The SIGCHLD handler: reaps every exited child without blocking, keeping errno.
void wait4child(int sig);
