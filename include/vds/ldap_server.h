// Internals of the client library that the server uses on purpose: the process-wide address
// family, the TLS settings it configures, the library's clock and CSN text, host-name look-ups,
// and the SASL library's locking hooks. None of it is part of the client interface; the
// clients include <vds/ldap.h> alone.
//
// The server links the threaded build, vds_ldap_r; what is marked threaded-only exists only
// there. Everything else is defined in both builds.
#pragma once

#include <vds/ldap.h>

#include <sys/socket.h>

#include <cstddef>
#include <ctime>

struct hostent;
struct TimeParts;  // broken-down UTC time, <vds/util.h>

// ==== Process-wide settings ===================================================================

// The address family of name resolution for outgoing connections: AF_UNSPEC unless the server
// restricts itself to IPv4 or IPv6.
extern int ldap_int_inet4or6;

// ==== TLS settings ============================================================================
// The TLS layer's own option handlers, for the session given or, without one, the
// process-wide settings: 0 when the option was taken, -1 when it is not a TLS option or the
// value is refused.

int ldap_pvt_tls_get_option(LDAP *ld, int option, void *arg);
int ldap_pvt_tls_set_option(LDAP *ld, int option, void *arg);
// Sets a TLS option from its configuration text (the require-certificate and CRL-check
// keywords, "major[.minor]" for the protocol minimum, the file and cipher options as given).
int ldap_int_tls_config(LDAP *ld, int option, const char *arg);

// ==== Clock, CSN text and host names ==========================================================

// Buffer size for ldap_pvt_csnstr.
inline constexpr size_t LDAP_PVT_CSNSTR_BUFSIZE = 64;

// The system's calendar text of *tp (day, month, time, year and a newline) in buf, which holds
// at least 26 bytes; returns buf, or empty when the system has no text for the time.
char *ldap_pvt_ctime(const time_t *tp, char *buf);
// The current UTC time with the sub-second counter: two calls never give the same instant,
// and the instants handed out never go backwards when the system clock does.
void ldap_pvt_gettime(TimeParts *tm);
// Writes a new CSN text "YYYYmmddHHMMSS.uuuuuuZ#counter#replica#mod" (normally 40 characters)
// for the current time; returns its length, or 0 when it does not fit in len bytes.
size_t ldap_pvt_csnstr(char *buf, size_t len, unsigned int replica, unsigned int mod);

// Host look-ups into resbuf, the work buffer *buf growing as the system asks (the caller
// frees *buf with ber_memfree). 0 when found (*result set), -1 when not found or out of memory.
int ldap_pvt_gethostbyname_a(const char *name, struct hostent *resbuf, char **buf,
                             struct hostent **result, int *herrno_ptr);
int ldap_pvt_gethostbyaddr_a(const char *addr, int len, int type, struct hostent *resbuf,
                             char **buf, struct hostent **result, int *herrno_ptr);
// The host name of a socket address into name: 0, or the resolver's error code with its text
// in *err.
int ldap_pvt_get_hname(const struct sockaddr *sa, int salen, char *name, int namelen,
                       const char **err);
// The fully qualified name of host name (this host when empty): the resolver's official name,
// else a copy of the name looked up. The caller frees it with ber_memfree.
char *ldap_pvt_get_fqdn(const char *name);

// ==== SASL library locking (threaded build only) ==============================================

#ifdef VDS_LDAP_THREADED
// Mutex hooks that let the SASL library lock its own state across the server's threads: new
// gives a thread-layer mutex or empty; lock and unlock give 0 (also for an empty mutex) or -1.
void *ldap_pvt_sasl_mutex_new(void);
int ldap_pvt_sasl_mutex_lock(void *mutex);
int ldap_pvt_sasl_mutex_unlock(void *mutex);
void ldap_pvt_sasl_mutex_dispose(void *mutex);
#endif
