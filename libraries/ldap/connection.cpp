// The connections of a session: opening one to the first reachable URL of a list, with
// StartTLS when a URL asks for it and a bind for referrals; finding the one of a URL, readying
// one to carry a request and releasing them by reference count; the debug dump of a session's
// connections.
#include "ldap-int.h"

#include <strings.h>
#include <sys/time.h>

#include <cstring>
#include <ctime>

namespace {

constexpr const char *kStartTlsOid = "1.3.6.1.4.1.1466.20037";
constexpr char kStartTlsRefused[] =
    "ldap_new_connection: StartTLS refused by the server (%d), going on without TLS\n";

void call_disconnects(LDAP *ld, LDAPOptions *lo, Sockbuf *sb) {
  LDAP_MUTEX_LOCK(&lo->lopt_mutex);
  for (ConnectCallbackList *c = lo->lopt_connect_callbacks; c != nullptr; c = c->ccl_next)
    c->ccl_cb->lc_del(ld, sb, c->ccl_cb);
  LDAP_MUTEX_UNLOCK(&lo->lopt_mutex);
}

// Lock and unlock the mutexes the caller of ldap_new_connection holds, in the session's order.
void release_caller_locks(LDAPSession *s, int m_req, int m_res) {
  if (m_req) LDAP_MUTEX_UNLOCK(&s->ld_req_mutex);
  LDAP_MUTEX_UNLOCK(&s->ld_conn_mutex);
  if (m_res) LDAP_MUTEX_UNLOCK(&s->ld_res_mutex);
  (void)s;
}

void retake_caller_locks(LDAPSession *s, int m_req, int m_res) {
  if (m_res) LDAP_MUTEX_LOCK(&s->ld_res_mutex);
  LDAP_MUTEX_LOCK(&s->ld_conn_mutex);
  if (m_req) LDAP_MUTEX_LOCK(&s->ld_req_mutex);
  (void)s;
}

// The time by which the StartTLS and bind of a connection opened for a referral must be done:
// the limit a connect has, from now; false when nothing limits them.
bool bind_deadline(LDAP *ld, struct timeval *deadline) {
  struct timeval left, now;
  if (!ldap_int_connect_timeout(ld, &left)) return false;
  gettimeofday(&now, nullptr);
  timeradd(&now, &left, deadline);
  return true;
}

// A simple bind with an empty DN and password on the default connection, waited for in steps
// of a tenth of a second until the read deadline, when there is one.
bool anonymous_bind(LDAP *ld) {
  struct berval empty = {0, const_cast<char *>("")};
  int msgid;
  if (ldap_sasl_bind(ld, "", nullptr, &empty, nullptr, nullptr, &msgid) != LDAP_SUCCESS)
    return false;
  struct timeval deadline;
  const bool limited = ldap_int_read_deadline(&deadline);
  for (;;) {
    struct timeval tv = {0, 100000};
    if (limited) {
      struct timeval now;
      gettimeofday(&now, nullptr);
      if (!timercmp(&now, &deadline, <)) return false;
      struct timeval left;
      ldap_int_time_left(&deadline, &left);
      if (timercmp(&left, &tv, <)) tv = left;
    }
    LDAPMessage *res = nullptr;
    int rc = ldap_result(ld, msgid, LDAP_MSG_ALL, &tv, &res);
    if (rc == 0) {
      ldap_msgfree(res);
#ifdef VDS_LDAP_THREADED
      ldap_pvt_thread_yield();
#endif
      continue;
    }
    if (rc == -1) return false;
    if (rc != static_cast<int>(LDAP_RES_BIND)) {
      LDAP_TRACE(ld, "ldap_new_connection %p: unexpected response %d from BIND request id=%d\n",
                 static_cast<void *>(ld), rc, msgid);
      ldap_msgfree(res);
      return false;
    }
    int err = LDAP_SUCCESS;
    return ldap_parse_result(ld, res, &err, nullptr, nullptr, nullptr, nullptr, 1) ==
               LDAP_SUCCESS &&
           err == LDAP_SUCCESS;
  }
}

}  // namespace

int ldap_int_find_tls_ext(URLDesc *srv) {
  for (char **ext = srv->lud_exts; ext != nullptr && *ext != nullptr; ext++) {
    const char *e = *ext;
    bool critical = *e == '!';
    if (critical) e++;
    if (strcasecmp(e, "StartTLS") == 0 || strcasecmp(e, "X-StartTLS") == 0 ||
        strcmp(e, kStartTlsOid) == 0)
      return critical ? 2 : 1;
  }
  return 0;
}

LDAPConn *ldap_new_connection(LDAP *ld, URLDesc **srvlist, int use_ldsb, int connect,
                              LDAPRequestInfo *bind, int m_req, int m_res) {
  LDAPSession *s = ld->ld_session;
  LDAP_TRACE(ld, "ldap_new_connection %d %d %d\n", use_ldsb, connect, bind != nullptr);
  auto *lc = static_cast<LDAPConn *>(LDAP_CALLOC(1, sizeof(LDAPConn)));
  if (lc == nullptr) {
    ld->ld_errno = LDAP_NO_MEMORY;
    return nullptr;
  }
  if (use_ldsb) {
    BER_ASSERT( ld->ld_session->ld_sb != NULL );
    lc->lconn_sb = s->ld_sb;
  } else if ((lc->lconn_sb = ber_sockbuf_alloc()) == nullptr) {
    LDAP_FREE(lc);
    ld->ld_errno = LDAP_NO_MEMORY;
    return nullptr;
  }

  bool async = false;
  bool connecting = false;
  URLDesc *srv = nullptr;
  if (connect) {
    async = (LDAP_OPTS(ld).lopt_flags & LDAP_BOOL_CONNECT_ASYNC) != 0;
    for (URLDesc **srvp = srvlist; srvp != nullptr && *srvp != nullptr;
         srvp = &(*srvp)->lud_next) {
      int rc = ldap_int_open_connection(ld, lc, *srvp, async);
      if (rc == -1) continue;
      srv = *srvp;
      connecting = rc == -2;
      if (LDAP_OPTS(ld).lopt_urllist_fn != nullptr && (!async || rc != -2))
        LDAP_OPTS(ld).lopt_urllist_fn(ld, srvlist, srvp, LDAP_OPTS(ld).lopt_urllist_arg);
      break;
    }
    if (srv != nullptr) lc->lconn_server = ldap_url_dup(srv);
    if (srv == nullptr || lc->lconn_server == nullptr) {
      if (use_ldsb) {
        ber_int_sb_close(lc->lconn_sb);
        ber_int_sb_destroy(lc->lconn_sb);
      } else {
        ber_sockbuf_free(lc->lconn_sb);
      }
      LDAP_FREE(lc);
      ld->ld_errno = srv == nullptr ? LDAP_SERVER_DOWN : LDAP_NO_MEMORY;
      return nullptr;
    }
  }

  lc->lconn_status = async || connecting ? LDAP_CONNST_CONNECTING : LDAP_CONNST_CONNECTED;
  lc->lconn_next = s->ld_conns;
  s->ld_conns = lc;

  // A connection opened for a referral is readied inside the read that chases the referral,
  // which holds that request meanwhile: while its StartTLS and bind run, it alone is read, and
  // they end with that read or after the network time-out.
  struct timeval deadline;
  LdapDeadlineScope scope(bind != nullptr && bind_deadline(ld, &deadline) ? &deadline : nullptr);
  LDAPConn *saved_binding = s->ld_binding_conn;
  if (bind != nullptr) s->ld_binding_conn = lc;
  auto give_up = [&]() -> LDAPConn * {
    s->ld_binding_conn = saved_binding;
    ldap_free_connection(ld, lc, 1, 0);
    return nullptr;
  };

  int tls = connect && srv->lud_exts != nullptr ? ldap_int_find_tls_ext(srv) : 0;
  if (tls != 0) {
    // StartTLS runs on the default connection and reads its response through the session.
    LDAPConn *saved = s->ld_defconn;
    ++lc->lconn_refcnt;
    s->ld_defconn = lc;
    release_caller_locks(s, m_req, m_res);
    int rc = ldap_start_tls_s(ld, nullptr, nullptr);
    retake_caller_locks(s, m_req, m_res);
    s->ld_defconn = saved;
    --lc->lconn_refcnt;
    // A refusal by the server (its result code) leaves the connection as it was, and only the
    // critical form makes it fatal. Any other failure (the handshake, or a certificate that
    // does not name the host) is fatal in both forms: the connection can neither go on in
    // clear text nor over TLS that was not verified.
    if (rc != LDAP_SUCCESS && (tls == 2 || rc < 0)) return give_up();
    if (rc != LDAP_SUCCESS) ldap_log_printf(ld, LDAP_DEBUG_ANY, kStartTlsRefused, rc);
  }

  if (bind != nullptr) {
    // A connection opened to chase a referral is bound before it carries the request.
    lc->lconn_rebind_inprogress = 1;
    LDAPConn *saved = s->ld_defconn;
    ++lc->lconn_refcnt;
    s->ld_defconn = lc;
    bool bound;
    if (LDAP_OPTS(ld).lopt_rebind_fn != nullptr) {
      LDAP_TRACE(ld, "Call application rebind_proc\n");
      release_caller_locks(s, m_req, m_res);
      bound = LDAP_OPTS(ld).lopt_rebind_fn(ld, bind->ri_url, bind->ri_request, bind->ri_msgid,
                                           LDAP_OPTS(ld).lopt_rebind_arg) == 0;
      retake_caller_locks(s, m_req, m_res);
    } else {
      LDAP_TRACE(ld, "anonymous rebind via ldap_sasl_bind(\"\")\n");
      release_caller_locks(s, m_req, m_res);
      bound = anonymous_bind(ld);
      retake_caller_locks(s, m_req, m_res);
    }
    s->ld_defconn = saved;
    --lc->lconn_refcnt;
    if (!bound) return give_up();
    lc->lconn_rebind_inprogress = 0;
  }
  s->ld_binding_conn = saved_binding;
  return lc;
}

void ldap_free_connection(LDAP *ld, LDAPConn *lc, int force, int unbind) {
  LDAPSession *s = ld->ld_session;
  LDAP_TRACE(ld, "ldap_free_connection %d %d\n", force, unbind);
  if (!force) {
    if (--lc->lconn_refcnt > 0) {
      lc->lconn_lastused = time(nullptr);
      LDAP_TRACE(ld, "ldap_free_connection: refcnt %d\n", lc->lconn_refcnt);
      return;
    }
  }

  for (LDAPConn **p = &s->ld_conns; *p != nullptr; p = &(*p)->lconn_next) {
    if (*p == lc) {
      *p = lc->lconn_next;
      break;
    }
  }
  if (s->ld_defconn == lc) s->ld_defconn = nullptr;
  if (s->ld_binding_conn == lc) s->ld_binding_conn = nullptr;

  call_disconnects(ld, &LDAP_OPTS(ld), lc->lconn_sb);
  call_disconnects(ld, &ldap_int_global_options, lc->lconn_sb);

  if (lc->lconn_status == LDAP_CONNST_CONNECTED) {
    ldap_mark_select_clear(ld, lc->lconn_sb);
    if (unbind) ldap_send_unbind(ld, lc->lconn_sb, nullptr, nullptr);
  }
  if (lc->lconn_ber != nullptr) ber_free(lc->lconn_ber, 1);
  ldap_int_sasl_close(ld, lc);
  ldap_free_urldesc(lc->lconn_server);

  if (force) {
    // Each request sent on it goes with its referral children and leaves its parent's list;
    // freeing a tree may take other requests of the list with it, so the walk starts again.
    for (LDAPRequest *lr = s->ld_requests; lr != nullptr;) {
      if (lr->lr_conn == lc) {
        ldap_free_request(ld, lr);
        lr = s->ld_requests;
      } else {
        lr = lr->lr_next;
      }
    }
  }

  if (lc->lconn_sb == s->ld_sb) {
    // The session keeps its Sockbuf for the next default connection, without the layers of
    // this one.
    ber_int_sb_close(lc->lconn_sb);
    ber_int_sb_destroy(lc->lconn_sb);
  } else {
    ber_sockbuf_free(lc->lconn_sb);
  }

  if (lc->lconn_rebind_queue != nullptr) {
    for (char ***q = lc->lconn_rebind_queue; *q != nullptr; q++) LDAP_VFREE(*q);
    LDAP_FREE(lc->lconn_rebind_queue);
  }
  LDAP_FREE(lc);
  LDAP_TRACE(ld, "ldap_free_connection: actually freed\n");
}

LDAPConn *ldap_int_find_connection(LDAP *ld, URLDesc *srv, int any) {
  for (LDAPConn *lc = ld->ld_session->ld_conns; lc != nullptr; lc = lc->lconn_next) {
    URLDesc *lsu = lc->lconn_server;
    if (lsu == nullptr) continue;
    int lsu_port = ldap_pvt_url_scheme_port(lsu->lud_scheme, lsu->lud_port);
    for (URLDesc *lcu = srv; lcu != nullptr; lcu = lcu->lud_next) {
      int lcu_port = ldap_pvt_url_scheme_port(lcu->lud_scheme, lcu->lud_port);
      if (lsu_port == lcu_port && strcmp(lcu->lud_scheme, lsu->lud_scheme) == 0 &&
          lcu->lud_host != nullptr && lsu->lud_host != nullptr &&
          strcasecmp(lcu->lud_host, lsu->lud_host) == 0)
        return lc;
      if (!any) break;
    }
  }
  return nullptr;
}

bool ldap_int_use_connection(LDAP *ld, LDAPConn *lc) {
  if (lc->lconn_status == LDAP_CONNST_CONNECTING) {
    int sd = -1;
    ber_sockbuf_ctrl(lc->lconn_sb, LBER_SB_OPT_GET_FD, &sd);
    struct timeval zero = {0, 0};
    int rc = ldap_int_poll(ld, sd, &zero, 1);
    if (rc == 0) {
      // A TLS start that fails leaves the connection broken, and the request is refused.
      ldap_int_connect_done(ld, lc);
    } else if (rc == -2) {
      LDAP_MUTEX_LOCK(&LDAP_OPTS(ld).lopt_mutex);
      time_t limit = LDAP_OPTS(ld).lopt_network_timeout.tv_sec;
      LDAP_MUTEX_UNLOCK(&LDAP_OPTS(ld).lopt_mutex);
      if (time(nullptr) - lc->lconn_created <= limit) ld->ld_errno = LDAP_X_CONNECTING;
    }
  }
  if (lc->lconn_status != LDAP_CONNST_CONNECTED) return false;
  ++lc->lconn_refcnt;
  lc->lconn_lastused = time(nullptr);
  return true;
}

void ldap_dump_connection(LDAP *ld, LDAPConn *lconns, int all) {
  if (!ldap_log_check(ld, LDAP_DEBUG_TRACE)) return;
  LDAPSession *s = ld->ld_session;
  LDAP_MUTEX_LOCK(&s->ld_conn_mutex);
  LDAP_TRACE(ld, "** ld %p Connection%s:\n", static_cast<void *>(ld), all ? "s" : "");
  for (LDAPConn *lc = lconns; lc != nullptr; lc = lc->lconn_next) {
    if (lc->lconn_server != nullptr) {
      LDAP_TRACE(ld, "* host: %s  port: %d%s\n",
                 lc->lconn_server->lud_host != nullptr ? lc->lconn_server->lud_host : "(null)",
                 lc->lconn_server->lud_port, lc->lconn_sb == s->ld_sb ? "  (default)" : "");
    }
    LDAP_TRACE(ld, "  refcnt: %d  status: %s\n", lc->lconn_refcnt,
               lc->lconn_status == LDAP_CONNST_NEEDSOCKET    ? "NeedSocket"
               : lc->lconn_status == LDAP_CONNST_CONNECTING ? "Connecting"
                                                             : "Connected");
    char timebuf[32];
    time_t lastused = lc->lconn_lastused;
    const char *when = ldap_pvt_ctime(&lastused, timebuf);
    LDAP_TRACE(ld, "  last used: %s%s\n", when != nullptr ? when : "",
               lc->lconn_rebind_inprogress ? "  rebind in progress" : "");
    if (lc->lconn_rebind_inprogress) {
      if (lc->lconn_rebind_queue != nullptr) {
        for (int i = 0; lc->lconn_rebind_queue[i] != nullptr; i++) {
          for (int j = 0; lc->lconn_rebind_queue[i][j] != nullptr; j++)
            LDAP_TRACE(ld, "    queue %d entry %d - %s\n", i, j, lc->lconn_rebind_queue[i][j]);
        }
      } else {
        LDAP_TRACE(ld, "    queue is empty\n");
      }
    }
    LDAP_TRACE(ld, "\n");
    if (!all) break;
  }
  LDAP_MUTEX_UNLOCK(&s->ld_conn_mutex);
}
