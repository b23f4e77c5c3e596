// The global settings of connections: deferred operations, idle and write time-outs, the
// strength of local sockets, the largest PDU accepted, the listeners' address family and the
// TLS context of ldaps connections. Defined in base/globals.cpp.
#pragma once

#include "vds/ber.h"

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
// Address family of the listeners: AF_UNSPEC, or AF_INET (-4) or AF_INET6 (-6).
extern int vds_inet4or6;
// The server's TLS context, with which ldaps connections are accepted; none without TLS.
extern void *vds_tls_ctx;
