// Private interface of the client library: allocation wrappers, the session records and the
// library's internal mutexes.
#pragma once

#include <vds/ldap.h>

// ---- Allocation ------------------------------------------------------------------------------
// Everything the library keeps or hands out comes from the BER allocator without a memory
// context.

inline void *LDAP_MALLOC(ber_len_t n) { return ber_memalloc_x(n, nullptr); }
inline void *LDAP_CALLOC(ber_len_t n, ber_len_t s) { return ber_memcalloc_x(n, s, nullptr); }
inline void *LDAP_REALLOC(void *p, ber_len_t n) { return ber_memrealloc_x(p, n, nullptr); }
inline void LDAP_FREE(void *p) { ber_memfree_x(p, nullptr); }
inline void LDAP_VFREE(void *v) { ber_memvfree_x(static_cast<void **>(v), nullptr); }
inline char *LDAP_STRDUP(const char *s) { return ber_strdup_x(s, nullptr); }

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

// ---- Invariants and locking ------------------------------------------------------------------

// Program invariants, checked in every build through the BER library's failure path (prints
// the expression and aborts). Input from a peer or a caller never reaches one.
[[noreturn]] void ber_int_assert_fail(const char *expr, const char *file, int line);
#define LDAP_ASSERT(expr) ((expr) ? (void)0 : ber_int_assert_fail(#expr, __FILE__, __LINE__))

// A session is usable while its options copy carries the valid mark.
#define LDAP_VALID(ld) ((ld)->ld_session->ld_options.lopt_valid == LDAP_OPT_VALID_SESSION)
inline constexpr short LDAP_TRASHED_SESSION = 0xff;

// Short names for the session's fields through a handle.
#define LDAP_OPTS(ld) ((ld)->ld_session->ld_options)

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

// ---- Controls --------------------------------------------------------------------------------

// Puts a request's controls (empty: the session's default server controls) after the protocol
// operation. Version 3 writes them as [0]; version 2 cannot send controls and fails with
// LDAP_NOT_SUPPORTED only when one is critical. Each step's code is stored in ld_errno; 0, or
// the failing code.
int ldap_int_put_controls(LDAP *ld, LDAPControl *const *ctrls, BerElement *ber);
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

// Resizes *block through the BER allocator; only on success is *block replaced.
void *safe_realloc(void *block_ptr, ber_len_t size);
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
