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
