// Handles and sessions: creation from URLs, host lists or connected descriptors, duplicated
// handles, the default connection, connecting one server URL, finishing an asynchronous
// connect.
#include "ldap-int.h"

#include <cstring>
#include <ctime>
#include <initializer_list>

namespace {

// The strings of a session's options copy that the session owns.
constexpr char *LDAPOptions::*kOwnedStrings[] = {
    &LDAPOptions::lopt_base, &LDAPOptions::lopt_sasl_mech, &LDAPOptions::lopt_sasl_realm,
    &LDAPOptions::lopt_sasl_authcid, &LDAPOptions::lopt_sasl_authzid};

// The session's options start as a copy of the global record; lists, controls and owned
// strings are the session's own, and TLS starts without a context or file names.
bool adjust_copy(LDAPOptions *lo) {
  const LDAPOptions &g = ldap_int_global_options;
  lo->lopt_valid = LDAP_OPT_VALID_SESSION;
  LDAP_MUTEX_INIT(&lo->lopt_mutex);
  lo->lopt_server_controls = nullptr;
  lo->lopt_client_controls = nullptr;
  lo->lopt_urls = nullptr;
  lo->lopt_connect_callbacks = nullptr;
  for (char *LDAPOptions::*f : kOwnedStrings) lo->*f = nullptr;
  lo->lopt_tls_ctx = nullptr;
  for (char *LDAPOptions::*f :
       {&LDAPOptions::lopt_tls_certfile, &LDAPOptions::lopt_tls_keyfile,
        &LDAPOptions::lopt_tls_dhfile, &LDAPOptions::lopt_tls_cacertfile,
        &LDAPOptions::lopt_tls_cacertdir, &LDAPOptions::lopt_tls_ciphersuite,
        &LDAPOptions::lopt_tls_crlfile, &LDAPOptions::lopt_tls_randfile})
    lo->*f = nullptr;
  lo->lopt_tls_protocol_min = 0;

  if (g.lopt_urls != nullptr && (lo->lopt_urls = ldap_url_duplist(g.lopt_urls)) == nullptr)
    return false;
  // The base is owned by the session like the other strings, so that setting it on the
  // session never frees the global one.
  for (char *LDAPOptions::*f : kOwnedStrings) {
    if (g.*f != nullptr && (lo->*f = LDAP_STRDUP(g.*f)) == nullptr) return false;
  }
  return true;
}

// The layers of a connected descriptor of the given kind, at the provider level.
int push_provider(Sockbuf *sb, int proto, const char *debug_name) {
  const SockbufIO *io = proto == LDAP_PROTO_TCP ? &ber_sockbuf_io_tcp : &ber_sockbuf_io_fd;
  if (ber_sockbuf_add_io(sb, &ber_sockbuf_io_debug, LBER_SBIOD_LEVEL_PROVIDER,
                         const_cast<char *>(debug_name)) != 0)
    return -1;
  return ber_sockbuf_add_io(sb, io, LBER_SBIOD_LEVEL_PROVIDER, nullptr);
}

int push_top_debug(Sockbuf *sb) {
  return ber_sockbuf_add_io(sb, &ber_sockbuf_io_debug, LBER_SBIOD_LEVEL_TOP,
                            const_cast<char *>("ldap_"));
}

bool wants_tls(LDAP *ld, const URLDesc *srv) {
  return LDAP_OPTS(ld).lopt_tls_mode == 1 ||
         (srv != nullptr && srv->lud_scheme != nullptr && strcmp(srv->lud_scheme, "ldaps") == 0);
}

// Attaches a connection without connecting it as the default connection (caller holds
// ld_conn_mutex); empty when memory runs out.
LDAPConn *attach_defconn(LDAP *ld, int fd) {
  LDAPConn *conn = ldap_new_connection(ld, nullptr, 1, 0, nullptr, 0, 0);
  if (conn == nullptr) return nullptr;
  ber_sockbuf_ctrl(conn->lconn_sb, LBER_SB_OPT_SET_FD, &fd);
  ld->ld_session->ld_defconn = conn;
  return conn;
}

}  // namespace

void ldap_int_free_session_copy(LDAPOptions *lo) {
  ldap_free_urllist(lo->lopt_urls);
  lo->lopt_urls = nullptr;
  for (char *LDAPOptions::*f : kOwnedStrings) {
    LDAP_FREE(lo->*f);
    lo->*f = nullptr;
  }
}

int ldap_create(LDAP **ldp) {
  *ldp = nullptr;
  LDAPOptions *gopts = &ldap_int_global_options;
  if (gopts->lopt_valid != LDAP_OPT_INITIALIZED) ldap_int_initialize(gopts, nullptr);
  if (gopts->lopt_valid != LDAP_OPT_INITIALIZED) return LDAP_LOCAL_ERROR;
  LDAP_TRACE(nullptr, "ldap_create\n");

  auto *ld = static_cast<LDAP *>(LDAP_CALLOC(1, sizeof(LDAP)));
  if (ld == nullptr) return LDAP_NO_MEMORY;
  auto *s = static_cast<LDAPSession *>(LDAP_CALLOC(1, sizeof(LDAPSession)));
  if (s == nullptr) {
    LDAP_FREE(ld);
    return LDAP_NO_MEMORY;
  }
  ld->ld_session = s;

  LDAP_MUTEX_LOCK(&gopts->lopt_mutex);
  s->ld_options = *gopts;
  LDAP_MUTEX_UNLOCK(&gopts->lopt_mutex);
  bool ok = adjust_copy(&s->ld_options);
  if (ok) ok = (s->ld_selectinfo = ldap_new_select_info()) != nullptr;
  s->ld_lberoptions = LBER_USE_DER;
  if (ok) ok = (s->ld_sb = ber_sockbuf_alloc()) != nullptr;
  if (!ok) {
    ldap_free_select_info(s->ld_selectinfo);
    ldap_int_free_session_copy(&s->ld_options);
    LDAP_MUTEX_DESTROY(&s->ld_options.lopt_mutex);
    LDAP_FREE(s);
    LDAP_FREE(ld);
    return LDAP_NO_MEMORY;
  }

  LDAP_MUTEX_INIT(&s->ld_mutex);
  LDAP_MUTEX_INIT(&s->ld_msgid_mutex);
  LDAP_MUTEX_INIT(&s->ld_conn_mutex);
  LDAP_MUTEX_INIT(&s->ld_req_mutex);
  LDAP_MUTEX_INIT(&s->ld_res_mutex);
  LDAP_MUTEX_INIT(&s->ld_abandon_mutex);
  s->ld_refcnt = 1;
  *ldp = ld;
  return LDAP_SUCCESS;
}

int ldap_initialize(LDAP **ldp, const char *url) {
  *ldp = nullptr;
  LDAP *ld;
  int rc = ldap_create(&ld);
  if (rc != LDAP_SUCCESS) return rc;
  if (url != nullptr) {
    rc = ldap_set_option(ld, LDAP_OPT_URI, url);
    if (rc != LDAP_OPT_SUCCESS) {
      ldap_ld_free(ld, 1, nullptr, nullptr);
      return rc;
    }
  }
  *ldp = ld;
  return LDAP_SUCCESS;
}

LDAP *ldap_init(const char *defhost, int defport) {
  LDAP *ld;
  if (ldap_create(&ld) != LDAP_SUCCESS) return nullptr;
  if (defport != 0) LDAP_OPTS(ld).lopt_port = defport;
  if (defhost != nullptr && ldap_set_option(ld, LDAP_OPT_HOST, defhost) != LDAP_OPT_SUCCESS) {
    ldap_ld_free(ld, 1, nullptr, nullptr);
    return nullptr;
  }
  return ld;
}

LDAP *ldap_open(const char *host, int port) {
  LDAP_TRACE(nullptr, "ldap_open(%s, %d)\n", host != nullptr ? host : "(null)", port);
  LDAP *ld = ldap_init(host, port);
  if (ld == nullptr) return nullptr;
  LDAP_MUTEX_LOCK(&ld->ld_session->ld_conn_mutex);
  int rc = ldap_open_defconn(ld);
  LDAP_MUTEX_UNLOCK(&ld->ld_session->ld_conn_mutex);
  if (rc < 0) {
    ldap_ld_free(ld, 0, nullptr, nullptr);
    ld = nullptr;
  }
  LDAP_TRACE(nullptr, "ldap_open: %s\n", ld != nullptr ? "succeeded" : "failed");
  return ld;
}

int ldap_open_defconn(LDAP *ld) {
  LDAPConn *conn = ldap_new_connection(ld, &LDAP_OPTS(ld).lopt_urls, 1, 1, nullptr, 0, 0);
  ld->ld_session->ld_defconn = conn;
  if (conn == nullptr) {
    ld->ld_errno = LDAP_SERVER_DOWN;
    return -1;
  }
  ++conn->lconn_refcnt;  // the session's own reference on its default connection
  return 0;
}

int ldap_int_open_connection(LDAP *ld, LDAPConn *conn, URLDesc *srv, int async) {
  LDAP_TRACE(ld, "ldap_int_open_connection\n");
  int proto = ldap_pvt_url_scheme2proto(srv->lud_scheme);
  int rc;
  switch (proto) {
    case LDAP_PROTO_TCP:
      rc = ldap_connect_to_host(ld, conn->lconn_sb, proto, srv, async);
      // A connect callback that refused the socket has closed it: that is a failure too.
      if (rc != 0 && rc != -2) return -1;
      push_provider(conn->lconn_sb, proto, "tcp_");
      break;
    case LDAP_PROTO_IPC:
      rc = ldap_connect_to_path(ld, conn->lconn_sb, srv, async);
      if (rc != 0) return -1;
      push_provider(conn->lconn_sb, proto, "ipc_");
      break;
    default:
      return -1;
  }
  conn->lconn_created = time(nullptr);
  push_top_debug(conn->lconn_sb);

  if (rc == 0 && wants_tls(ld, srv)) {
    ++conn->lconn_refcnt;
    int tls = ldap_int_tls_start(ld, conn, srv);
    --conn->lconn_refcnt;
    if (tls != LDAP_SUCCESS) {
      // The next URL of a list is connected on the same Sockbuf: nothing of this one stays.
      ber_int_sb_close(conn->lconn_sb);
      ber_int_sb_destroy(conn->lconn_sb);
      return -1;
    }
  }
  // A connect still in progress is reported as such, so that the connection is not taken for
  // connected before the socket is writable.
  return rc;
}

int ldap_int_connect_done(LDAP *ld, LDAPConn *conn) {
  conn->lconn_status = LDAP_CONNST_CONNECTED;
  if (!wants_tls(ld, conn->lconn_server)) return 0;
  ++conn->lconn_refcnt;
  int rc = ldap_int_tls_start(ld, conn, conn->lconn_server);
  --conn->lconn_refcnt;
  // Without the TLS it asked for, the connection must carry nothing: it is taken for broken,
  // as after a failed read, and no request is written on it in clear text.
  if (rc != LDAP_SUCCESS) conn->lconn_status = 0;
  return rc;
}

int ldap_int_check_async_open(LDAP *ld, int sd) {
  struct timeval tv = {0, 0};
  int rc = ldap_int_poll(ld, sd, &tv, 1);
  if (rc == -2) {
    ld->ld_errno = LDAP_X_CONNECTING;
    return -2;
  }
  if (rc != 0) {
    ld->ld_errno = LDAP_CONNECT_ERROR;
    return -1;
  }
  return ldap_int_connect_done(ld, ld->ld_session->ld_defconn);
}

int ldap_init_fd(int fd, int proto, const char *url, LDAP **ldp) {
  *ldp = nullptr;
  // A kind that cannot be served is refused before the descriptor is attached, so that
  // nothing is written on it and it stays the caller's.
  if (proto != LDAP_PROTO_TCP && proto != LDAP_PROTO_IPC && proto != LDAP_PROTO_EXT)
    return LDAP_PARAM_ERROR;
  LDAP *ld;
  int rc = ldap_create(&ld);
  if (rc != LDAP_SUCCESS) return rc;
  if (url != nullptr && (rc = ldap_set_option(ld, LDAP_OPT_URI, url)) != LDAP_OPT_SUCCESS) {
    ldap_ld_free(ld, 1, nullptr, nullptr);
    return rc;
  }

  [[maybe_unused]] LDAPSession *s = ld->ld_session;
  LDAP_MUTEX_LOCK(&s->ld_conn_mutex);
  LDAPConn *conn = attach_defconn(ld, fd);
  if (conn == nullptr) {
    LDAP_MUTEX_UNLOCK(&s->ld_conn_mutex);
    ldap_unbind_ext(ld, nullptr, nullptr);
    return LDAP_NO_MEMORY;
  }
  if (url != nullptr) conn->lconn_server = ldap_url_dup(LDAP_OPTS(ld).lopt_urls);
  ++conn->lconn_refcnt;
  LDAP_MUTEX_UNLOCK(&s->ld_conn_mutex);

  if (proto == LDAP_PROTO_TCP) {
    push_provider(conn->lconn_sb, proto, "tcp_");
  } else if (proto == LDAP_PROTO_IPC) {
    push_provider(conn->lconn_sb, proto, "ipc_");
  }
  push_top_debug(conn->lconn_sb);
  ldap_mark_select_read(ld, conn->lconn_sb);
  *ldp = ld;
  return LDAP_SUCCESS;
}

int ldap_open_internal_connection(LDAP **ldp, int *fdp) {
  LDAP *ld;
  int rc = ldap_create(&ld);
  if (rc != LDAP_SUCCESS) {
    *ldp = nullptr;
    return rc;
  }
  [[maybe_unused]] LDAPSession *s = ld->ld_session;
  // A placeholder request in progress, so that the session reads responses for message ID 0.
  auto *lr = static_cast<LDAPRequest *>(LDAP_CALLOC(1, sizeof(LDAPRequest)));
  if (lr == nullptr) {
    ldap_unbind_ext(ld, nullptr, nullptr);
    *ldp = nullptr;
    return LDAP_NO_MEMORY;
  }
  lr->lr_status = LDAP_REQST_INPROGRESS;
  s->ld_requests = lr;

  LDAP_MUTEX_LOCK(&s->ld_conn_mutex);
  LDAPConn *conn = attach_defconn(ld, *fdp);
  if (conn == nullptr) {
    LDAP_MUTEX_UNLOCK(&s->ld_conn_mutex);
    ldap_unbind_ext(ld, nullptr, nullptr);
    *ldp = nullptr;
    return LDAP_NO_MEMORY;
  }
  push_provider(conn->lconn_sb, LDAP_PROTO_TCP, "int_");
  LDAP_MUTEX_UNLOCK(&s->ld_conn_mutex);
  ldap_mark_select_read(ld, conn->lconn_sb);

  int version = LDAP_VERSION3;
  ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
  *ldp = ld;
  ++conn->lconn_refcnt;
  return LDAP_SUCCESS;
}

LDAP *ldap_dup(LDAP *old) {
  if (old == nullptr) return nullptr;
  LDAP_TRACE(old, "ldap_dup\n");
  auto *ld = static_cast<LDAP *>(LDAP_CALLOC(1, sizeof(LDAP)));
  if (ld == nullptr) return nullptr;
  LDAP_MUTEX_LOCK(&old->ld_session->ld_mutex);
  ld->ld_session = old->ld_session;
  ld->ld_session->ld_refcnt++;
  LDAP_MUTEX_UNLOCK(&old->ld_session->ld_mutex);
  return ld;
}
