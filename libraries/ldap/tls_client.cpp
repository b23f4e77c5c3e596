// The client side of TLS: the handshake on a connection with the host-name check.
#include <poll.h>

#include <cerrno>

#include "ldap-int.h"

namespace {

// Runs the client handshake on a connection and then checks the server's name against its
// certificate. ldap_int_tls_start repeats single handshake steps, waiting on the socket between
// them, until one succeeds or fails. The public calls lead there either after a StartTLS exchange
// or directly, and refuse a connection that already has TLS.
constexpr char kCannotConnect[] = "TLS: can't connect: %s.\n";

// Size of the buffer for the TLS library's error texts.
constexpr size_t kErrorTextSize = 256;

// One step of the client handshake: 0 done, 1 waiting for the socket, -1 failed (the TLS
// layers are gone).
int ldap_int_tls_connect(LDAP *ld, LDAPConn *conn) {
  Sockbuf *sb = conn->lconn_sb;
  tls_session *ssl = ldap_pvt_tls_sb_ctx(sb);
  // True on the first step only, so a resumed handshake neither makes a second session nor runs
  // the callbacks again.
  if (ssl == nullptr) {
    LDAPOptions *lo = &LDAP_OPTS(ld);
    tls_ctx *ctx = lo->lopt_tls_ctx;
    ssl = ldap_int_tls_alloc_handle(ctx, 0);
    if (ssl == nullptr) return -1;
    if (!ldap_int_tls_push_layer(sb, ssl)) return -1;
    // The handle was made from the global default context. The session's options now adopt that
    // context with a reference of their own, and the callbacks receive it instead of null.
    if (ctx == nullptr) {
      ctx = ldap_int_global_options.lopt_tls_ctx;
      lo->lopt_tls_ctx = ctx;
      ldap_int_tls_ctx_ref(ctx);
    }
    if (lo->lopt_tls_connect_fn != nullptr) {
      lo->lopt_tls_connect_fn(ld, ssl, ctx, lo->lopt_tls_connect_arg);
    }
    LDAPOptions *glo = &ldap_int_global_options;
    // A callback set both globally and for the session runs once, with the session's argument.
    if (glo->lopt_tls_connect_fn != nullptr &&
        glo->lopt_tls_connect_fn != lo->lopt_tls_connect_fn) {
      glo->lopt_tls_connect_fn(ld, ssl, ctx, glo->lopt_tls_connect_arg);
    }
  }

  int err = ldap_int_tls_impl.ti_session_connect(ld, ssl);
  if (err >= 0) return 0;
  if (ldap_int_tls_update_flags(sb, ssl, err)) return 1;

  char buf[kErrorTextSize];
  const char *msg = ldap_int_tls_impl.ti_session_errmsg(ssl, err, buf, sizeof buf);
  if (msg != nullptr) {
    LDAP_FREE(ld->ld_error);
    ld->ld_error = LDAP_STRDUP(msg);
  }
  ldap_log_printf(ld, LDAP_DEBUG_ANY, kCannotConnect,
                  ld->ld_error != nullptr ? ld->ld_error : "");
  ldap_int_tls_pop_layer(sb);
  return -1;
}

// Waits until the descriptor is ready in the direction the handshake asked for, within the
// session's network time-out (none: no limit); false on time-out or failure.
bool wait_for_handshake(LDAP *ld, Sockbuf *sb) {
  int fd = -1;
  ber_sockbuf_ctrl(sb, LBER_SB_OPT_GET_FD, &fd);
  if (fd < 0) return false;
  pollfd pfd{fd, static_cast<short>(sb->sb_trans_needs_write ? POLLOUT : POLLIN), 0};
  const struct timeval &tv = LDAP_OPTS(ld).lopt_network_timeout;
  // Converts to milliseconds: 2 s and 500000 us give 2500. Negative seconds become -1, which makes
  // poll wait without limit.
  int timeout = tv.tv_sec < 0 ? -1 : static_cast<int>(tv.tv_sec * 1000 + tv.tv_usec / 1000);
  int rc;
  do {
    rc = poll(&pfd, 1, timeout);
  } while (rc < 0 && errno == EINTR);
  // An error or hang-up on the socket also counts as ready; the next handshake step then reports
  // it.
  return rc > 0;
}

}  // namespace

// The name to check comes from srv, else from the connection's own server, else it is
// LDAP_LOCALHOST.
int ldap_int_tls_start(LDAP *ld, LDAPConn *conn, URLDesc *srv) {
  if (conn == nullptr) return LDAP_PARAM_ERROR;
  const char *host = LDAP_LOCALHOST;
  if (srv != nullptr && srv->lud_host != nullptr && *srv->lud_host != '\0') {
    host = srv->lud_host;
  } else if (conn->lconn_server != nullptr && conn->lconn_server->lud_host != nullptr &&
             *conn->lconn_server->lud_host != '\0') {
    host = conn->lconn_server->lud_host;
  }

  ldap_pvt_tls_init();
  // Cleared so that, after a failure, an error code set during the handshake can be told from
  // none, which becomes LDAP_CONNECT_ERROR.
  ld->ld_errno = LDAP_SUCCESS;
  int ret = ldap_int_tls_connect(ld, conn);
  // The library's sockets are normally blocking here; a non-blocking one is waited for.
  while (ret > 0) {
    if (!wait_for_handshake(ld, conn->lconn_sb)) {
      // A failed step removes its own layers, but a failed wait does not, so it is done here.
      ldap_int_tls_pop_layer(conn->lconn_sb);
      ret = -1;
      break;
    }
    ret = ldap_int_tls_connect(ld, conn);
  }
  if (ret < 0) {
    if (ld->ld_errno == LDAP_SUCCESS) ld->ld_errno = LDAP_CONNECT_ERROR;
    return ld->ld_errno;
  }

  tls_session *ssl = ldap_pvt_tls_sb_ctx(conn->lconn_sb);
  BER_ASSERT( ssl != NULL );
  int reqcert = LDAP_OPTS(ld).lopt_tls_require_cert;
  if (reqcert != LDAP_OPT_X_TLS_NEVER && reqcert != LDAP_OPT_X_TLS_ALLOW) {
    ld->ld_errno = ldap_pvt_tls_check_hostname(ld, ssl, host);
    if (ld->ld_errno != LDAP_SUCCESS) return ld->ld_errno;
  }
  return LDAP_SUCCESS;
}

int ldap_tls_inplace(LDAP *ld) {
  LDAPSession *s = ld->ld_session;
  Sockbuf *sb = s->ld_defconn != nullptr ? s->ld_defconn->lconn_sb : s->ld_sb;
  return sb != nullptr ? ldap_pvt_tls_inplace(sb) : 0;
}

void *ldap_int_tls_defconn_session(LDAP *ld) {
  LDAPConn *lc = ld->ld_session->ld_defconn;
  return lc != nullptr ? ldap_pvt_tls_sb_ctx(lc->lconn_sb) : nullptr;
}

// Only sends the request. Once the server's answer has been received and is a success,
// ldap_install_tls does the handshake.
int ldap_start_tls(LDAP *ld, LDAPControl **serverctrls, LDAPControl **clientctrls,
                   int *msgidp) {
  return ldap_extended_operation(ld, LDAP_EXOP_START_TLS, nullptr, serverctrls, clientctrls,
                                 msgidp);
}

int ldap_start_tls_s(LDAP *ld, LDAPControl **serverctrls, LDAPControl **clientctrls) {
  if (ldap_tls_inplace(ld)) return LDAP_LOCAL_ERROR;
  char *rspoid = nullptr;
  struct berval *rspdata = nullptr;
  int rc = ldap_extended_operation_s(ld, LDAP_EXOP_START_TLS, nullptr, serverctrls, clientctrls,
                                     &rspoid, &rspdata);
  LDAP_FREE(rspoid);
  if (rspdata != nullptr) ber_bvfree(rspdata);
  // The handshake may start only after the server has agreed; until then it still expects plain
  // LDAP.
  if (rc != LDAP_SUCCESS) return rc;
  return ldap_int_tls_start(ld, ld->ld_session->ld_defconn, nullptr);
}

int ldap_install_tls(LDAP *ld) {
  if (ldap_tls_inplace(ld)) return LDAP_LOCAL_ERROR;
  return ldap_int_tls_start(ld, ld->ld_session->ld_defconn, nullptr);
}

