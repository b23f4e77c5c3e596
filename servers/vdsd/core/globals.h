// Process-wide settings that the program entry and the configuration write and every part of
// the server reads. Each is defined once, in globals.cpp. Any part may include this header.
#pragma once

#include <ctime>

#include "vds/ber.h"
#include "vds/threads.h"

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

// The server's version banner; the text between its first two "$" names the build (the
// monitor shows it).
extern const char Versionstr[];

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

// ---- Settings of the global configuration directives ---------------------------------------

// Deferred operations allowed per anonymous and per bound connection.
extern int vds_conn_max_pending;
extern int vds_conn_max_pending_auth;
// On: SIGHUP waits for the operations in progress; off: it shuts down at once.
extern int global_gentlehup;
// Seconds before an idle connection is closed, and before a blocked writer gives up; 0: never.
extern int global_idletimeout;
extern int global_writetimeout;
// Security strength given to local-socket connections.
extern int local_ssf;
// Largest PDU accepted from an anonymous and from a bound client.
extern ber_len_t sockbuf_max_incoming;
extern ber_len_t sockbuf_max_incoming_auth;
// The server's one worker pool (created at start-up; NULL before).
extern ldap_pvt_thread_pool_t connection_pool;
// Worker threads configured ("threads") and in tool mode ("tool-threads").
extern int connection_pool_max;
extern int vds_tool_thread_max;
// Event-loop threads (a power of two, at most 16) and the mask that picks a descriptor's thread.
extern int vdsd_daemon_threads;
extern int vdsd_daemon_mask;
// This server's replication identity (0 to 4095).
extern int vds_serverID;
// Files the server writes at start-up (unset: none), and the SASL settings.
extern char *vdsd_args_file;
extern char *vdsd_pid_file;
extern char *sasl_host;
extern char *global_realm;
extern char *vds_sasl_auxprops;
// The base DN given to searches with an empty base ("defaultSearchBase"), given and normalized.
extern berval default_search_base;
extern berval default_search_nbase;
// The URLs a request for a DN that no database holds is referred to; NULL for none.
extern BervalArray default_referral;
// The "disallows" directive's bits.
extern unsigned global_disallows;

#define VDS_DISALLOW_BIND_ANON 0x0001
#define VDS_DISALLOW_BIND_SIMPLE 0x0002
#define VDS_DISALLOW_TLS_2_ANON 0x0010
#define VDS_DISALLOW_TLS_AUTHC 0x0020
#define VDS_DISALLOW_PROXY_AUTHZ_N_CRIT 0x0100
#define VDS_DISALLOW_DONTUSECOPY_N_CRIT 0x0200

// Password schemes new passwords are hashed with, NULL-terminated; NULL means "{SSHA}".
extern char **default_passwd_hash;

// ---- Connections and the event loop ------------------------------------------------------------

// Address family of the listeners: AF_UNSPEC, or AF_INET (-4) or AF_INET6 (-6).
extern int vds_inet4or6;
// The server's TLS context, with which ldaps connections are accepted; none without TLS.
extern void *vds_tls_ctx;
// The periodic tasks the event loop starts; callers hold its rq_mutex around every call.
extern RunQueue vdsd_rq;
