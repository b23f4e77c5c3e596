// Private interface of the client library: allocation wrappers, the options record, the session
// records and the library's internal mutexes. Tests of the library include it too.
#pragma once

#include <vds/ldap.h>
#include <vds/ldap_server.h>
#include <vds/unicode.h>

#ifdef VDS_LDAP_THREADED
#include <vds/threads.h>
#endif

#include <sys/socket.h>

// ---- Allocation ------------------------------------------------------------------------------
// Everything the library keeps or hands out comes from the BER allocator without a memory
// context.

inline void *LDAP_MALLOC(ber_len_t n) { return ber_memalloc_x(n, nullptr); }
inline void *LDAP_CALLOC(ber_len_t n, ber_len_t s) { return ber_memcalloc_x(n, s, nullptr); }
inline void *LDAP_REALLOC(void *p, ber_len_t n) { return ber_memrealloc_x(p, n, nullptr); }
inline void LDAP_FREE(void *p) { ber_memfree_x(p, nullptr); }
inline void LDAP_VFREE(void *v) { ber_memvfree_x(static_cast<void **>(v), nullptr); }
inline char *LDAP_STRDUP(const char *s) { return ber_strdup_x(s, nullptr); }

// ---- Options record --------------------------------------------------------------------------

// lopt_valid values.
inline constexpr short LDAP_OPT_UNINITIALIZED = 0;
inline constexpr short LDAP_OPT_INITIALIZED = 1;
inline constexpr short LDAP_OPT_VALID_SESSION = 2;

// lopt_flags bits.
inline constexpr uint64_t LDAP_BOOL_REFERRALS = 1u << 0;   // chase referrals
inline constexpr uint64_t LDAP_BOOL_RESTART = 1u << 1;     // restart interrupted system calls
inline constexpr uint64_t LDAP_BOOL_CONNECT_ASYNC = 1u << 4;
inline constexpr uint64_t LDAP_BOOL_SASL_NOCANON = 1u << 5;  // SASL host names not canonicalised

// One element of a list of connect callbacks: allocated by the library, the record is the
// caller's.
struct ConnectCallbackList {
  ConnectCallbackList *ccl_next;
  ConnectCallback *ccl_cb;
};

// Every setting of the client library. ldap_int_global_options holds the process-wide
// defaults; each session holds its own copy (lopt_valid 2) with its own strings and lists.
struct LDAPOptions {
  short lopt_valid;
  int lopt_debug;  // read without the mutex: use ldap_log_check
  int lopt_version;
  int lopt_deref;
  int lopt_timelimit;
  int lopt_sizelimit;
  struct timeval lopt_timeout;          // tv_sec < 0: no limit
  struct timeval lopt_network_timeout;  // tv_sec < 0: no limit
  URLDesc *lopt_urls;
  int lopt_port;
  char *lopt_base;
  char *lopt_binddn;
  int lopt_keepalive_idle;
  int lopt_keepalive_probes;
  int lopt_keepalive_interval;
  int lopt_refhoplimit;
  LDAPControl **lopt_server_controls;
  LDAPControl **lopt_client_controls;
  LDAP_REBIND_PROC *lopt_rebind_fn;
  void *lopt_rebind_arg;
  LDAP_NEXTREF_PROC *lopt_nextref_fn;
  void *lopt_nextref_arg;
  LDAP_URLLIST_PROC *lopt_urllist_fn;
  void *lopt_urllist_arg;
  ConnectCallbackList *lopt_connect_callbacks;
  uint64_t lopt_flags;
  void *lopt_tls_ctx;
  LDAP_TLS_CONNECT_CB *lopt_tls_connect_fn;
  void *lopt_tls_connect_arg;
  char *lopt_tls_certfile;
  char *lopt_tls_keyfile;
  char *lopt_tls_dhfile;
  char *lopt_tls_cacertfile;
  char *lopt_tls_cacertdir;
  char *lopt_tls_ciphersuite;
  char *lopt_tls_crlfile;
  char *lopt_tls_randfile;
  int lopt_tls_protocol_min;
  int lopt_tls_mode;
  int lopt_tls_require_cert;
  int lopt_tls_crlcheck;
  char *lopt_sasl_mech;
  char *lopt_sasl_realm;
  char *lopt_sasl_authcid;
  char *lopt_sasl_authzid;
  sasl_security_properties_t lopt_sasl_secprops;
#ifdef VDS_LDAP_THREADED
  ldap_pvt_thread_mutex_t lopt_mutex;  // guards every field but lopt_debug
#endif
};

// The process-wide defaults: zero-filled (lopt_valid 0) until the library's first
// initialisation; the mutex is statically initialised.
extern LDAPOptions ldap_int_global_options;

// ---- Sessions --------------------------------------------------------------------------------

struct LDAPConn;
struct LDAPMessage;
struct LDAPRequest;

// The state shared by the handles of one session.
struct LDAPSession {
  Sockbuf *ld_sb;
  unsigned short ld_lberoptions;
  uint64_t ld_msgid;
  LDAPRequest *ld_requests;
  LDAPMessage *ld_responses;
  uint64_t ld_nabandoned;
  ber_int_t *ld_abandoned;
  LDAPConn *ld_defconn;
  LDAPConn *ld_conns;
  void *ld_selectinfo;
  unsigned int ld_refcnt;
  LDAPOptions ld_options;
  // The connection opened for a referral while its StartTLS and bind run (guarded by
  // ld_conn_mutex): results are then read from it alone, so that no other response is handled
  // while the reader that chases the referral holds its request.
  LDAPConn *ld_binding_conn;
#ifdef VDS_LDAP_THREADED
  ldap_pvt_thread_mutex_t ld_mutex;
  ldap_pvt_thread_mutex_t ld_msgid_mutex;
  ldap_pvt_thread_mutex_t ld_conn_mutex;
  ldap_pvt_thread_mutex_t ld_req_mutex;
  ldap_pvt_thread_mutex_t ld_res_mutex;
  ldap_pvt_thread_mutex_t ld_abandon_mutex;
#endif
};

// A caller's handle: its own error state over a shared session.
struct LDAP {
  LDAPSession *ld_session;
  int ld_errno;
  char *ld_error;
  char *ld_matched;
  char **ld_referrals;
};

// ---- Session validity and locking ------------------------------------------------------------

// A session is usable while its options copy carries the valid mark.
#define LDAP_VALID(ld) ((ld)->ld_session->ld_options.lopt_valid == LDAP_OPT_VALID_SESSION)
inline constexpr short LDAP_TRASHED_SESSION = 0xff;

// Short names for the session's fields through a handle.
#define LDAP_OPTS(ld) ((ld)->ld_session->ld_options)

// A trace line of the library's calls and connection steps, under the debug level of the
// handle's session (an empty handle: the global level).
#define LDAP_TRACE(ld, ...) ldap_log_printf(ld, LDAP_DEBUG_TRACE, __VA_ARGS__)

// Session and options mutexes exist only in the threaded build; the unthreaded build takes no
// locks.
#ifdef VDS_LDAP_THREADED
#define LDAP_MUTEX_LOCK(m) ldap_pvt_thread_mutex_lock(m)
#define LDAP_MUTEX_UNLOCK(m) ldap_pvt_thread_mutex_unlock(m)
#define LDAP_MUTEX_INIT(m) ldap_pvt_thread_mutex_init(m)
#define LDAP_MUTEX_DESTROY(m) ldap_pvt_thread_mutex_destroy(m)
#else
#define LDAP_MUTEX_LOCK(m) ((void)0)
#define LDAP_MUTEX_UNLOCK(m) ((void)0)
#define LDAP_MUTEX_INIT(m) ((void)0)
#define LDAP_MUTEX_DESTROY(m) ((void)0)
#endif

// LDAP_SCOPED_LOCK(name, &mutex); holds the mutex until the end of the enclosing scope (the
// threaded build; nothing in the unthreaded one, where the mutex need not exist).
#ifdef VDS_LDAP_THREADED
#define LDAP_SCOPED_LOCK(name, m) MutexLock name(m)
#else
#define LDAP_SCOPED_LOCK(name, m) static_cast<void>(0)
#endif

// ---- Controls --------------------------------------------------------------------------------

// Puts a request's controls (empty: the session's default server controls) after the protocol
// operation. Version 3 writes them as [0]; version 2 cannot send controls and fails with
// LDAP_NOT_SUPPORTED only when one is critical. Each step's code is stored in ld_errno; 0, or
// the failing code.
int ldap_int_put_controls(LDAP *ld, LDAPControl *const *ctrls, BerElement *ber);
// Ends a request's message: its controls (empty: the session's defaults), then the end of the
// LDAPMessage. 0, or the failing code (also in ld_errno) with the element freed.
int ldap_int_end_message(LDAP *ld, BerElement *ber, LDAPControl **sctrls);
// No client control is implemented: 0, or LDAP_NOT_SUPPORTED (also stored in ld_errno) when
// one of them (empty: the session's default client controls) is critical.
int ldap_int_client_controls(LDAP *ld, LDAPControl **ctrlp);

// ---- Internal utilities ----------------------------------------------------------------------

// The clock behind ldap_pvt_gettime, given the time just read from the system.
void ldap_int_gettime_at(const struct timeval *now, TimeParts *tm);

// Marks the library's internal mutexes as created; they are statically initialised, so they
// are usable before this call and it never disturbs a mutex another thread holds.
void ldap_int_utils_init(void);

// This host's fully qualified name, filled at initialisation and freed at exit.
extern char *ldap_int_hostname;

#ifdef VDS_LDAP_THREADED
extern ldap_pvt_thread_mutex_t ldap_int_resolv_mutex;    // around the system resolver
extern ldap_pvt_thread_mutex_t ldap_int_hostname_mutex;  // guards ldap_int_hostname
extern ldap_pvt_thread_mutex_t ldap_int_gettime_mutex;   // the clock's state
extern ldap_pvt_thread_mutex_t ldap_int_sasl_mutex;      // held by every step of a SASL bind
#endif

// ---- SASL and TLS layers ---------------------------------------------------------------------

// Trace level of lines that are written whatever debug bits are set.
inline constexpr int LDAP_DEBUG_ANY = -1;

// The layer below a transforming Sockbuf layer (the TLS and SASL layers always have one).
inline ber_slen_t ldap_int_sbiod_read_next(SockbufIODesc *sbiod, void *buf, ber_len_t len) {
  SockbufIODesc *next = sbiod->sbiod_next;
  return next->sbiod_io->sbi_read(next, buf, len);
}
inline ber_slen_t ldap_int_sbiod_write_next(SockbufIODesc *sbiod, const void *buf,
                                            ber_len_t len) {
  SockbufIODesc *next = sbiod->sbiod_next;
  return next->sbiod_io->sbi_write(next, buf, len);
}
// Options a layer does not answer go below; 0 when there is no layer below that answers.
inline int ldap_int_sbiod_ctrl_next(SockbufIODesc *sbiod, int opt, void *arg) {
  SockbufIODesc *next = sbiod->sbiod_next;
  if (next == nullptr || next->sbiod_io->sbi_ctrl == nullptr) return 0;
  return next->sbiod_io->sbi_ctrl(next, opt, arg);
}

// ---- Library options and initialisation ------------------------------------------------------

// The fixed name of this host where a URL names none, and the default server list.
inline constexpr const char *LDAP_LOCALHOST = "localhost";
inline constexpr const char *LDAP_DEFAULT_URL = "ldap://localhost/";
inline constexpr int LDAP_DEFAULT_REFHOPLIMIT = 5;
inline constexpr unsigned LDAP_DEFAULT_SASL_MAXBUFSIZE = 0xffffff;

// The system configuration file and the name of the user files.
inline constexpr const char *LDAP_CONF_FILE = "/usr/local/etc/valdrine/ldap.conf";
inline constexpr const char *LDAP_USERRC_FILE = "ldaprc";

// Fills the defaults into the record once (while lopt_valid is not 1) and registers the exit
// handler; the debug level comes from dbglvl when given.
void ldap_int_initialize_global_options(LDAPOptions *gopts, int *dbglvl);
// The one-time initialisation of the library: defaults, then configuration files and the
// environment. Returns at once when the record is already initialised.
void ldap_int_initialize(LDAPOptions *gopts, int *dbglvl);
// The exit handler: marks the global record uninitialised and frees what it holds.
void ldap_int_destroy_global_options(void);

// Reads one file into the global record; keywords marked for user files only are taken only
// when userconf is set.
void valdrine_ldap_init_w_conf(const char *file, int userconf);
void valdrine_ldap_init_w_sysconf(const char *file);
// Reads $HOME/file, $HOME/.file and file as user files; nothing for an empty name.
void valdrine_ldap_init_w_userconf(const char *file);
// Applies every variable <prefix><KEYWORD> that is set (prefix empty: "LDAP"; at most 8 of its
// characters are used).
void valdrine_ldap_init_w_env(LDAPOptions *gopts, const char *prefix);

// ---- The TLS and SASL layers -----------------------------------------------------------------
// Option handlers and configuration entry point of the SASL layer (the TLS layer's are in
// <vds/ldap_server.h>): 0 when the code was taken, -1 when it is not theirs or the value is
// refused.

int ldap_int_sasl_get_option(LDAP *ld, int option, void *arg);
int ldap_int_sasl_set_option(LDAP *ld, int option, void *arg);
int ldap_int_sasl_config(LDAPOptions *lo, int option, const char *arg);
// Releases the TLS settings of an options record, and the global ones with the implementation.
void ldap_int_tls_destroy(LDAPOptions *lo);
// Disposes of a connection's SASL contexts.
void ldap_int_sasl_close(LDAP *ld, struct LDAPConn *lc);

// ---- Transports ------------------------------------------------------------------------------
// Results of the connect functions: 0 connected, -2 connect in progress, -1 failure, or the
// non-zero result of a connect callback that refused the socket.

int ldap_connect_to_host(LDAP *ld, Sockbuf *sb, int proto, URLDesc *srv, int async);
int ldap_connect_to_path(LDAP *ld, Sockbuf *sb, URLDesc *srv, int async);
// One TCP connect with the network time-out: 0, -2 or -1.
int ldap_pvt_connect(LDAP *ld, int s, struct sockaddr *sin, socklen_t addrlen, int async);
// Waits until s is ready (for writing when wr is set): 0 ready and connected, -2 not ready
// with a zero time-out, -1 failure or time-out (errno ETIMEDOUT).
int ldap_int_poll(LDAP *ld, int s, struct timeval *tvp, int wr);
int ldap_pvt_is_socket_ready(LDAP *ld, int s);  // 0 when s has a peer, else -1
int ldap_int_prepare_socket(LDAP *ld, int s, int proto);  // TCP socket options; always 0
int ldap_int_socket(LDAP *ld, int family, int type);      // close-on-exec, or -1
int ldap_pvt_close_socket(LDAP *ld, int s);
int ldap_pvt_ndelay_on(LDAP *ld, int fd);
int ldap_pvt_ndelay_off(LDAP *ld, int fd);
int ldap_pvt_set_errno(int err);
// Installs *s in sb and runs the session's, then the global connect callbacks; a refusal
// undoes the ones already called and is returned, with *s read back from sb.
int ldap_int_connect_cbs(LDAP *ld, Sockbuf *sb, int *s, URLDesc *srv, struct sockaddr *addr);
// The peer's host name (this host's for local and loopback peers), else a copy of host; the
// caller frees it.
char *ldap_host_connected_to(Sockbuf *sb, const char *host);
// 0 with a new copy in *dest (empty for an empty src), 1 when it cannot be allocated.
int ldap_int_timeval_dup(struct timeval **dest, const struct timeval *src);

// The socket steps shared by both transports, tracing through the given handle (empty: the
// global debug level). The readiness check traces its failure with failure_format (socket,
// error number, error text).
int ldap_int_sock_close(LDAP *trace, int s);
int ldap_int_sock_ndelay(LDAP *trace, int s, int on);
int ldap_int_sock_ready(LDAP *trace, int s, const char *failure_format);
// The time a connect (or the StartTLS and bind of a connection opened for a referral) may
// take: the network time-out, or less when it runs inside a result read whose deadline comes
// first. False when nothing limits it.
bool ldap_int_connect_timeout(LDAP *ld, struct timeval *tv);

// The poll list of a session.
void *ldap_new_select_info(void);
void ldap_free_select_info(void *sip);
void ldap_mark_select_read(LDAP *ld, Sockbuf *sb);
void ldap_mark_select_write(LDAP *ld, Sockbuf *sb);
void ldap_mark_select_clear(LDAP *ld, Sockbuf *sb);
void ldap_clear_select_write(LDAP *ld, Sockbuf *sb);
int ldap_is_read_ready(LDAP *ld, Sockbuf *sb);
int ldap_is_write_ready(LDAP *ld, Sockbuf *sb);
// One poll over the session's list: poll's result.
int ldap_int_select(LDAP *ld, struct timeval *timeout);
// One poll over the entry of sb alone (the others are left not ready): poll's result.
int ldap_int_select_one(LDAP *ld, Sockbuf *sb, struct timeval *timeout);

// ---- Connections, requests and messages ------------------------------------------------------

// Connection status.
inline constexpr int LDAP_CONNST_NEEDSOCKET = 1;  // only named by the debug dump
inline constexpr int LDAP_CONNST_CONNECTING = 2;
inline constexpr int LDAP_CONNST_CONNECTED = 3;

// Request status.
inline constexpr int LDAP_REQST_COMPLETED = 0;
inline constexpr int LDAP_REQST_INPROGRESS = 1;
inline constexpr int LDAP_REQST_CHASINGREFS = 2;
inline constexpr int LDAP_REQST_NOTCONNECTED = 3;  // only named by the debug dump
inline constexpr int LDAP_REQST_WRITING = 4;

// One server connection of a session.
struct LDAPConn {
  Sockbuf *lconn_sb;             // the session's ld_sb for the default connection
  void *lconn_sasl_authctx;      // SASL context of the bind exchange
  void *lconn_sasl_sockctx;      // SASL context of the installed security layer
  int lconn_refcnt;
  time_t lconn_created;          // when the connect was started
  time_t lconn_lastused;
  int lconn_rebind_inprogress;   // while the bind of a referral connection runs
  char ***lconn_rebind_queue;    // referral lists queued meanwhile
  int lconn_status;
  URLDesc *lconn_server;         // a copy of the URL connected, or empty
  BerElement *lconn_ber;         // the incoming PDU being read
  LDAPConn *lconn_next;
};

// One outstanding request or referral request.
struct LDAPRequest {
  ber_int_t lr_msgid;
  int lr_status;
  int lr_refcnt;       // holders; negative: freed while held
  int lr_outrefcnt;    // referral children not yet completed
  int lr_abandoned;
  ber_int_t lr_origid;  // the root request's message ID
  int lr_parentcnt;    // referral count used by the hop limit
  ber_tag_t lr_res_msgtype;
  int lr_res_errno;
  char *lr_res_error;
  char *lr_res_matched;
  BerElement *lr_ber;  // the encoded request, owned
  LDAPConn *lr_conn;
  struct berval lr_dn;  // the target DN inside lr_ber's buffer (not owned)
  LDAPRequest *lr_parent;
  LDAPRequest *lr_child;
  LDAPRequest *lr_refnext;
  LDAPRequest *lr_prev;
  LDAPRequest *lr_next;
};

// What a connection opened to chase a referral is told about the request being chased.
struct LDAPRequestInfo {
  ber_int_t ri_msgid;  // the root request's message ID
  ber_tag_t ri_request;
  const char *ri_url;
};

// One received protocol message.
struct LDAPMessage {
  ber_int_t lm_msgid;  // the root request's ID; 0 for unsolicited notifications
  ber_tag_t lm_msgtype;
  BerElement *lm_ber;  // the whole PDU, read position behind the message ID
  LDAPMessage *lm_chain;
  LDAPMessage *lm_chain_tail;  // kept in a chain's first message
  LDAPMessage *lm_next;        // next chain of ld_responses
};

// A new message ID for the next PDU of the session. IDs run from 1 to 2147483647 and then
// start again at 1, so that they stay positive.
ber_int_t ldap_int_next_msgid(LDAP *ld);

// A new element with the session's BER options; empty sets ld_errno LDAP_NO_MEMORY.
BerElement *ldap_alloc_ber_with_options(LDAP *ld);
void ldap_set_ber_options(LDAP *ld, BerElement *ber);

// Opens a connection to the first URL of the list that connects (caller holds ld_conn_mutex).
// use_ldsb: the connection uses the session's own Sockbuf; connect: connect at all (else the
// caller installs a descriptor). bind is given for connections opened to chase a referral.
LDAPConn *ldap_new_connection(LDAP *ld, URLDesc **srvlist, int use_ldsb, int connect,
                              LDAPRequestInfo *bind, int m_req, int m_res);
// Releases one reference, or the connection itself with force or when the count runs out;
// with unbind an UnbindRequest is sent first (caller holds ld_conn_mutex).
void ldap_free_connection(LDAP *ld, LDAPConn *lc, int force, int unbind);
// 0, 1 or 2: the URL has no StartTLS extension, a plain one, a critical one.
int ldap_int_find_tls_ext(URLDesc *srv);

// Frees a request with its referral children, or only the request (caller holds
// ld_req_mutex).
void ldap_free_request(LDAP *ld, LDAPRequest *lr);
void ldap_free_request_int(LDAP *ld, LDAPRequest *lr);

// Frees the default server list and the strings a session's options copy owns.
void ldap_int_free_session_copy(LDAPOptions *lo);

// Opens the default connection from the default server list (caller holds ld_conn_mutex):
// 0, or -1 with ld_errno LDAP_SERVER_DOWN.
int ldap_open_defconn(LDAP *ld);
// Connects one URL on the connection's Sockbuf: 0 connected (or connecting), -1 failure.
int ldap_int_open_connection(LDAP *ld, LDAPConn *conn, URLDesc *srvlist, int async);
// Finishes an asynchronous connect of the default connection: 0, -2 still connecting
// (ld_errno LDAP_X_CONNECTING), -1 failed (ld_errno LDAP_CONNECT_ERROR), or the failure of
// the TLS start.
int ldap_int_check_async_open(LDAP *ld, int sd);
// A connection whose connect has completed: connected, and TLS started when the session's TLS
// mode or the URL's scheme asks for it. 0, or the TLS start's code, with the connection then
// taken for broken (status 0) so that nothing is sent on it in clear text.
int ldap_int_connect_done(LDAP *ld, LDAPConn *conn);

// Tears the session down with its last handle, otherwise releases this handle. With close,
// every connected connection gets an UnbindRequest. Returns 0.
int ldap_ld_free(LDAP *ld, int close, LDAPControl **sctrls, LDAPControl **cctrls);
// Writes an UnbindRequest on sb: ld_errno (0 on success).
int ldap_send_unbind(LDAP *ld, Sockbuf *sb, LDAPControl **sctrls, LDAPControl **cctrls);

// Starts TLS on a connection: 0 or an LDAP code.
int ldap_int_tls_start(LDAP *ld, LDAPConn *conn, URLDesc *srv);

// ---- Sending requests and reading results ----------------------------------------------------

// Sends the first PDU of a request (its element is taken over) on the default connection,
// opening it when needed: the message ID, or -1 with ld_errno set.
int ldap_send_initial_request(LDAP *ld, ber_tag_t msgtype, const char *dn, BerElement *ber,
                              ber_int_t msgid);
// Sends a request on the given connection, the default one, or one to the URL list (found or
// opened), and records it, as a child of parentreq when given. The caller holds ld_req_mutex,
// and ld_conn_mutex unless lock_conns is set; m_res: the caller holds ld_res_mutex. The
// message ID (also when the write waits for the socket, ld_errno LDAP_BUSY), or -1.
int ldap_send_server_request(LDAP *ld, BerElement *ber, ber_int_t msgid, LDAPRequest *parentreq,
                             URLDesc **srvlist, LDAPConn *lc, LDAPRequestInfo *bind,
                             int lock_conns, int m_res);
// Frees an encoded request with its bytes wiped first, since a BindRequest carries a password.
void ldap_int_free_request_ber(BerElement *ber);
// Writes a request's PDU: 0, -2 when the write would block (status writing), -1 failed (the
// request is freed).
int ldap_int_flush_request(LDAP *ld, LDAPRequest *lr);
// A connection to the first URL of the list (any: to any of them), or empty.
LDAPConn *ldap_int_find_connection(LDAP *ld, URLDesc *srv, int any);
// Readies a connection to carry a request: a pending asynchronous connect is looked at once
// without waiting (finished when the socket has become writable; while it is still pending
// and the network time-out has not run out, ld_errno LDAP_X_CONNECTING). A connected
// connection gets one more reference: true. Otherwise false, with nothing taken.
bool ldap_int_use_connection(LDAP *ld, LDAPConn *lc);
// The request in progress with this message ID, with one more holder; released with
// ldap_return_request (freed too with freeit).
LDAPRequest *ldap_find_request_by_msgid(LDAP *ld, ber_int_t msgid);
void ldap_return_request(LDAP *ld, LDAPRequest *lr, int freeit);
// The time (gettimeofday's clock) by which the result read that runs in this thread must end,
// for the steps it takes on the way, such as the connect and bind of a referral connection:
// false when no read runs or it has no time limit.
bool ldap_int_read_deadline(struct timeval *deadline);
// Limits the result reads this thread runs during its life to end by the deadline (empty: no
// limit of its own), or earlier when the read around them ends earlier.
class LdapDeadlineScope {
 public:
  explicit LdapDeadlineScope(const struct timeval *deadline);
  ~LdapDeadlineScope();
  LdapDeadlineScope(const LdapDeadlineScope &) = delete;
  LdapDeadlineScope &operator=(const LdapDeadlineScope &) = delete;

 private:
  struct timeval saved_;
  bool had_;
};
// The time left of a deadline, never less than a millisecond, into left.
void ldap_int_time_left(const struct timeval *deadline, struct timeval *left);
void ldap_dump_connection(LDAP *ld, LDAPConn *lconns, int all);
void ldap_dump_requests_and_responses(LDAP *ld);

const char *ldap_int_msgtype2str(ber_tag_t tag);
// A response that ends its operation: anything but a search entry, a search reference or an
// intermediate response.
inline bool ldap_int_is_final(ber_tag_t tag) {
  return tag != LDAP_RES_SEARCH_ENTRY && tag != LDAP_RES_SEARCH_REFERENCE &&
         tag != LDAP_RES_INTERMEDIATE;
}
int ldap_abandoned(LDAP *ld, ber_int_t msgid);
int ldap_mark_abandoned(LDAP *ld, ber_int_t msgid);
void ldap_int_error_init(void);
// Forgets the session's diagnostic text and matched DN, as reading a new response does.
void ldap_int_clear_diagnostics(LDAP *ld);

// The sorted abandoned-ID array: found 1 (its position in *idxp) or 0 (where it belongs).
int ldap_int_bisect_find(ber_int_t *v, ber_len_t n, ber_int_t id, int *idxp);
int ldap_int_bisect_insert(ber_int_t **vp, ber_len_t *np, ber_int_t id, int idx);
int ldap_int_bisect_delete(ber_int_t **vp, ber_len_t *np, ber_int_t id, int idx);

// Referral chasing (the reader holds ld_res_mutex, ld_conn_mutex and ld_req_mutex). The
// number of referrals followed, or a negative failure (ld_errno says why); URLs not followed
// are collected in *errstrp after "Referral:\n".
int ldap_chase_v3referrals(LDAP *ld, LDAPRequest *lr, char **refs, int sref, char **errstrp,
                           int *hadrefp);
int ldap_chase_referrals(LDAP *ld, LDAPRequest *lr, char **errstrp, int sref, int *hadrefp);
int ldap_append_referral(LDAP *ld, char **referralsp, const char *s);
// The next referral URL to chase: *cntp moves to its index, or -1 at the end. The default one.
int ldap_int_nextref(LDAP *ld, char ***refsp, int *cntp, void *params);
// The root request re-encoded with a new message ID for the URL's DN and scope, or empty.
BerElement *ldap_int_re_encode_request(LDAP *ld, BerElement *origber, ber_int_t msgid,
                                       int sref, URLDesc *srv, ber_tag_t *type);

// ---- Schema descriptions ---------------------------------------------------------------------

// Numeric-OID parse flag of ldap_int_parse_numericoid alone, never passed to the description
// parsers: hand back a pointer into the text instead of a copy.
inline constexpr unsigned LDAP_SCHEMA_IN_PLACE = 0x80;

// Reads a numeric OID at *sp and advances it. Returns a copy, or with LDAP_SCHEMA_IN_PLACE a
// pointer into the text at its first digit (not terminated); empty with *code on failure.
char *ldap_int_parse_numericoid(const char **sp, int *code, unsigned flags);
// Reads a decimal rule id at *sp into *ruleid: 0, or -1 with *code 5 (no digit, or a value
// beyond a signed 32-bit integer).
int ldap_int_parse_ruleid(const char **sp, int *code, unsigned flags, int *ruleid);

// ---- SASL client -----------------------------------------------------------------------------

// Library codes are negative.
#define LDAP_API_ERROR(n) ((n) < 0)

// The SASL library's context behind a connection's pointer, and its disposal.
inline sasl_conn_t *ldap_int_sasl_conn(void *ctx) { return static_cast<sasl_conn_t *>(ctx); }
inline void ldap_int_sasl_dispose(void *ctx) {
  sasl_conn_t *conn = ldap_int_sasl_conn(ctx);
  sasl_dispose(&conn);
}

// The LDAP code of a SASL library result: 0 or a negative library code.
int ldap_int_sasl_err2ldap(int saslerr);
// Starts the SASL library's client side once per process: 0, or -1 (also for a library older
// than 2.1.15).
int ldap_int_sasl_init(void);
// A new SASL client context for the connection and host: 0 or an LDAP code (in ld_errno).
int ldap_int_sasl_open(LDAP *ld, LDAPConn *lc, const char *host);
// One exchange step of an interactive bind (the caller holds ldap_int_sasl_mutex).
int ldap_int_sasl_bind(LDAP *ld, const char *dn, const char *mechs, LDAPControl **sctrls,
                       LDAPControl **cctrls, unsigned flags, LDAP_SASL_INTERACT_PROC *interact,
                       void *defaults, LDAPMessage *result, const char **rmech, int *msgid);
// Tells the connection's context what the transport proves: 0, or LDAP_LOCAL_ERROR.
int ldap_int_sasl_external(LDAP *ld, LDAPConn *conn, const char *authid, ber_len_t ssf);

// ---- TLS implementation record ---------------------------------------------------------------
// All TLS work goes through one record of operations, ldap_int_tls_impl (filled with OpenSSL).
// A context is the TLS library's context object, a session its connection object.

using tls_ctx = void;
using tls_session = void;

// The TLS file settings of an options record, copied as one record into a context set-up.
struct TlsFileSettings {
  char *lt_certfile;
  char *lt_keyfile;
  char *lt_dhfile;
  char *lt_cacertfile;
  char *lt_cacertdir;
  char *lt_ciphersuite;
  char *lt_crlfile;
  char *lt_randfile;
  int lt_protocol_min;  // major * 256 + minor
};

struct TlsImpl {
  const char *ti_name;
  int (*ti_init)(void);
  void (*ti_destroy)(void);
  tls_ctx *(*ti_ctx_new)(LDAPOptions *lo);
  void (*ti_ctx_ref)(tls_ctx *ctx);
  void (*ti_ctx_free)(tls_ctx *ctx);
  // 0, or -1 after logging the reason.
  int (*ti_ctx_init)(LDAPOptions *lo, TlsFileSettings *lt, int is_server);
  tls_session *(*ti_session_new)(tls_ctx *ctx, int is_server);
  // 0 when the handshake finished, negative otherwise.
  int (*ti_session_connect)(LDAP *ld, tls_session *s);
  int (*ti_session_accept)(tls_session *s);
  // 1 when the handshake only waits for I/O (the Sockbuf's needs-read or needs-write bit is
  // then set), else 0.
  int (*ti_session_upflags)(Sockbuf *sb, tls_session *s, int rc);
  // The text of the last failure in buf, or empty.
  char *(*ti_session_errmsg)(tls_session *s, int rc, char *buf, size_t len);
  // 0 and the DER subject name of the local (verified peer) certificate, pointing into the
  // certificate, or LDAP_INVALID_CREDENTIALS without one.
  int (*ti_session_my_dn)(tls_session *s, struct berval *der_dn);
  int (*ti_session_peer_dn)(tls_session *s, struct berval *der_dn);
  // 0, or an LDAP code with ld_error set.
  int (*ti_session_chkhost)(LDAP *ld, tls_session *s, const char *name);
  int (*ti_session_strength)(tls_session *s);  // bits of the current cipher
  const SockbufIO *ti_sbio;                    // the TLS layer
  void (*ti_thr_init)(void);                   // thread locking; the threaded build only
  int ti_inited;                               // how many times the library was started
};

extern TlsImpl ldap_int_tls_impl;

// Makes the record's default context (0 also when it has one already): 0, -1, or
// LDAP_NOT_SUPPORTED for a server without certificate, key and CA settings.
int ldap_int_tls_init_ctx(LDAPOptions *lo, int is_server);
void ldap_int_tls_ctx_ref(tls_ctx *ctx);
// A new session on the context (empty: the global default context, made when needed), or
// empty after logging.
tls_session *ldap_int_tls_alloc_handle(tls_ctx *ctx, int is_server);
// Pushes the "tls_" debug layer and then the TLS layer, which takes over the session, at the
// transport level; false when the TLS layer cannot be set up (the session is gone with it).
bool ldap_int_tls_push_layer(Sockbuf *sb, tls_session *ssl);
void ldap_int_tls_pop_layer(Sockbuf *sb);
// 1 when a failed handshake step only waits for I/O (the direction is then flagged on sb).
int ldap_int_tls_update_flags(Sockbuf *sb, tls_session *ssl, int rc);
// The TLS session of the session's default connection, or empty.
void *ldap_int_tls_defconn_session(LDAP *ld);

// Diffie-Hellman parameters of the given size (never below 2048 bits): from the parameter
// files loaded, a published group, or generated once; kept for the life of the process.
struct evp_pkey_st;
evp_pkey_st *ldap_int_tls_tmp_dh(int keylength);
