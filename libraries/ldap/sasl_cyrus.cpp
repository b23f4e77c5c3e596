// The SASL client's ties to the Cyrus SASL library: library start-up, the per-connection
// contexts and their external data, the security layer's operations, the SASL result codes and
// the SASL options.
#include <cstdio>
#include <cstring>

#include "ldap-int.h"

namespace {

constexpr char kVersionMismatch[] =
    "ldap_int_sasl_init: SASL library version mismatch: expected 2.1.15, got %s\n";
constexpr char kEncodeFailed[] = "sb_sasl_cyrus_encode: failed to encode packet: %s\n";
constexpr char kDecodeFailed[] = "sb_sasl_cyrus_decode: failed to decode packet: %s\n";


constexpr ber_len_t kMinSendSize = 4096;
constexpr ber_len_t kMaxReceiveSize = 0xffffff;

// Every prompt is answered through interaction records, so no callback has a procedure.
const sasl_callback_t kClientCallbacks[] = {
    {SASL_CB_GETREALM, nullptr, nullptr}, {SASL_CB_USER, nullptr, nullptr},
    {SASL_CB_AUTHNAME, nullptr, nullptr}, {SASL_CB_PASS, nullptr, nullptr},
    {SASL_CB_ECHOPROMPT, nullptr, nullptr}, {SASL_CB_NOECHOPROMPT, nullptr, nullptr},
    {SASL_CB_LIST_END, nullptr, nullptr},
};

bool sasl_initialized = false;
#ifdef VDS_LDAP_THREADED
ldap_pvt_thread_mutex_t sasl_init_mutex = PTHREAD_MUTEX_INITIALIZER;  // guards the flag
#endif

int debug_of(SaslGenericData *p) { return p->sgd_sbiod->sbiod_sb->sb_debug; }

// ---- The security layer's operations on a SASL context -----------------------------------------

void sb_sasl_cyrus_init(SaslGenericData *p, ber_len_t *min_send, ber_len_t *max_send,
                        ber_len_t *max_recv) {
  const void *maxbuf = nullptr;
  *min_send = kMinSendSize;
  *max_send = sasl_getprop(ldap_int_sasl_conn(p->sgd_ctx), SASL_MAXOUTBUF, &maxbuf) == SASL_OK &&
                      maxbuf != nullptr
                  ? *static_cast<const unsigned *>(maxbuf)
                  : kMinSendSize;
  *max_recv = kMaxReceiveSize;
}

// The library's output becomes the buffer's data; the library keeps owning it.
void take_output(SockbufBuffer *dst, const char *out, unsigned outlen) {
  dst->buf_base = const_cast<char *>(out);
  dst->buf_size = outlen;
  dst->buf_end = outlen;
  dst->buf_ptr = 0;
}

int sb_sasl_cyrus_encode(SaslGenericData *p, unsigned char *buf, ber_len_t len,
                         SockbufBuffer *dst) {
  const char *out = nullptr;
  unsigned outlen = 0;
  int rc = sasl_encode(ldap_int_sasl_conn(p->sgd_ctx), reinterpret_cast<const char *>(buf),
                       static_cast<unsigned>(len), &out, &outlen);
  if (rc != SASL_OK) {
    ber_pvt_log_printf(LDAP_DEBUG_ANY, debug_of(p), kEncodeFailed,
                       sasl_errstring(rc, nullptr, nullptr));
    return -1;
  }
  take_output(dst, out, outlen);
  return 0;
}

int sb_sasl_cyrus_decode(SaslGenericData *p, const SockbufBuffer *src, SockbufBuffer *dst) {
  const char *out = nullptr;
  unsigned outlen = 0;
  // The library does its own framing: it is given the packet with its length prefix.
  int rc = sasl_decode(ldap_int_sasl_conn(p->sgd_ctx), src->buf_base,
                       static_cast<unsigned>(src->buf_end), &out, &outlen);
  if (rc != SASL_OK) {
    ber_pvt_log_printf(LDAP_DEBUG_ANY, debug_of(p), kDecodeFailed,
                       sasl_errstring(rc, nullptr, nullptr));
    return -1;
  }
  take_output(dst, out, outlen);
  return 0;
}

void sb_sasl_cyrus_reset_buf(SaslGenericData *, SockbufBuffer *buf) { ber_pvt_sb_buf_init(buf); }

// The decoded-input and output buffers point into the library's memory: the layer must not
// free them.
void sb_sasl_cyrus_fini(SaslGenericData *p) {
  p->sgd_sec_buf_in.buf_base = nullptr;
  p->sgd_buf_out.buf_base = nullptr;
}

const SaslGenericOps kCyrusOps = {sb_sasl_cyrus_init, sb_sasl_cyrus_encode,
                                  sb_sasl_cyrus_decode, sb_sasl_cyrus_reset_buf,
                                  sb_sasl_cyrus_fini};

}  // namespace

int ldap_int_sasl_err2ldap(int saslerr) {
  int rc;
  switch (saslerr) {
    case SASL_OK: rc = LDAP_SUCCESS; break;
    case SASL_CONTINUE: rc = LDAP_MORE_RESULTS_TO_RETURN; break;
    case SASL_INTERACT: rc = LDAP_LOCAL_ERROR; break;
    case SASL_FAIL: rc = LDAP_LOCAL_ERROR; break;
    case SASL_NOMEM: rc = LDAP_NO_MEMORY; break;
    case SASL_NOMECH: rc = LDAP_AUTH_UNKNOWN; break;
    case SASL_BADPROT: rc = LDAP_DECODING_ERROR; break;
    case SASL_BADSERV: rc = LDAP_AUTH_UNKNOWN; break;
    case SASL_BADAUTH: rc = LDAP_AUTH_UNKNOWN; break;
    case SASL_NOAUTHZ: rc = LDAP_PARAM_ERROR; break;
    case SASL_TOOWEAK:
    case SASL_ENCRYPT: rc = LDAP_AUTH_UNKNOWN; break;
    default: rc = LDAP_LOCAL_ERROR; break;
  }
  BER_ASSERT( rc == LDAP_SUCCESS || LDAP_API_ERROR( rc ) );
  return rc;
}

int ldap_int_sasl_init(void) {
  int version = 0;
  sasl_version(nullptr, &version);
  unsigned major = static_cast<unsigned>(version) >> 24;
  int minor = (version >> 16) & 0xff;
  int step = version & 0xffff;
  if (major != 2 || minor != 1 || step < 15) {
    char text[sizeof "255.255.65535"];
    snprintf(text, sizeof text, "%u.%d.%d", major, minor, step);
    ldap_log_printf(nullptr, LDAP_DEBUG_ANY, kVersionMismatch, text);
    return -1;
  }
  LDAP_MUTEX_LOCK(&sasl_init_mutex);
  int rc = 0;
  if (!sasl_initialized) {
#ifdef VDS_LDAP_THREADED
    sasl_set_mutex(ldap_pvt_sasl_mutex_new, ldap_pvt_sasl_mutex_lock, ldap_pvt_sasl_mutex_unlock,
                   ldap_pvt_sasl_mutex_dispose);
#endif
    // A failure is tried again by the next call.
    if (sasl_client_init(nullptr) == SASL_OK) {
      sasl_initialized = true;
    } else {
      rc = -1;
    }
  }
  LDAP_MUTEX_UNLOCK(&sasl_init_mutex);
  return rc;
}

int ldap_int_sasl_open(LDAP *ld, LDAPConn *lc, const char *host) {
  BER_ASSERT( lc->lconn_sasl_authctx == NULL );
  if (host == nullptr || ldap_int_sasl_init() != 0) {
    ld->ld_errno = LDAP_LOCAL_ERROR;
    return ld->ld_errno;
  }
  sasl_conn_t *ctx = nullptr;
  int rc = sasl_client_new("ldap", host, nullptr, nullptr, kClientCallbacks, 0, &ctx);
  if (rc != SASL_OK) {
    ld->ld_errno = ldap_int_sasl_err2ldap(rc);
    return ld->ld_errno;
  }
  LDAP_TRACE(nullptr, "ldap_int_sasl_open: host=%s\n", host);
  lc->lconn_sasl_authctx = ctx;
  return LDAP_SUCCESS;
}

void ldap_int_sasl_close(LDAP *, LDAPConn *lc) {
  // The layer's context goes too, also when no exchange context is left beside it.
  if (lc->lconn_sasl_sockctx != nullptr && lc->lconn_sasl_sockctx != lc->lconn_sasl_authctx) {
    ldap_int_sasl_dispose(lc->lconn_sasl_sockctx);
  }
  if (lc->lconn_sasl_authctx != nullptr) ldap_int_sasl_dispose(lc->lconn_sasl_authctx);
  lc->lconn_sasl_authctx = nullptr;
  lc->lconn_sasl_sockctx = nullptr;
}

int ldap_int_sasl_external(LDAP *, LDAPConn *conn, const char *authid, ber_len_t ssf) {
  sasl_conn_t *ctx = ldap_int_sasl_conn(conn->lconn_sasl_authctx);
  if (ctx == nullptr) return LDAP_LOCAL_ERROR;
  sasl_ssf_t sasl_ssf = static_cast<sasl_ssf_t>(ssf);
  if (sasl_setprop(ctx, SASL_SSF_EXTERNAL, &sasl_ssf) != SASL_OK) return LDAP_LOCAL_ERROR;
  if (sasl_setprop(ctx, SASL_AUTH_EXTERNAL, authid) != SASL_OK) return LDAP_LOCAL_ERROR;
  return LDAP_SUCCESS;
}

int ldap_pvt_sasl_install(Sockbuf *sb, void *ctx_arg) {
  SaslGenericInstall install = {&kCyrusOps, ctx_arg};
  return ldap_pvt_sasl_generic_install(sb, &install);
}

void ldap_pvt_sasl_remove(Sockbuf *sb) { ldap_pvt_sasl_generic_remove(sb); }

int ldap_int_sasl_config(LDAPOptions *lo, int option, const char *arg) {
  if (option != LDAP_OPT_X_SASL_SECPROPS) return -1;
  return ldap_pvt_sasl_secprops(arg, &lo->lopt_sasl_secprops) == LDAP_SUCCESS ? 0 : -1;
}

namespace {

char *copy_or_empty(const char *s) { return s != nullptr ? LDAP_STRDUP(s) : nullptr; }

}  // namespace

int ldap_int_sasl_get_option(LDAP *ld, int option, void *arg) {
  if (option == LDAP_OPT_X_SASL_MECHLIST) {
    if (ldap_int_sasl_init() != 0) return -1;
    *static_cast<const char ***>(arg) = sasl_global_listmech();
    return 0;
  }
  if (ld == nullptr) return -1;
  LDAPOptions *lo = &LDAP_OPTS(ld);
  LDAPConn *lc = ld->ld_session->ld_defconn;
  switch (option) {
    case LDAP_OPT_X_SASL_MECH:
      *static_cast<char **>(arg) = copy_or_empty(lo->lopt_sasl_mech);
      return 0;
    case LDAP_OPT_X_SASL_REALM:
      *static_cast<char **>(arg) = copy_or_empty(lo->lopt_sasl_realm);
      return 0;
    case LDAP_OPT_X_SASL_AUTHCID:
      *static_cast<char **>(arg) = copy_or_empty(lo->lopt_sasl_authcid);
      return 0;
    case LDAP_OPT_X_SASL_AUTHZID:
      *static_cast<char **>(arg) = copy_or_empty(lo->lopt_sasl_authzid);
      return 0;
    case LDAP_OPT_X_SASL_SSF: {
      if (lc == nullptr || lc->lconn_sasl_sockctx == nullptr) return -1;
      const void *ssf = nullptr;
      if (sasl_getprop(ldap_int_sasl_conn(lc->lconn_sasl_sockctx), SASL_SSF, &ssf) != SASL_OK) {
        return -1;
      }
      *static_cast<ber_len_t *>(arg) = *static_cast<const sasl_ssf_t *>(ssf);
      return 0;
    }
    case LDAP_OPT_X_SASL_SSF_MIN:
      *static_cast<ber_len_t *>(arg) = lo->lopt_sasl_secprops.min_ssf;
      return 0;
    case LDAP_OPT_X_SASL_SSF_MAX:
      *static_cast<ber_len_t *>(arg) = lo->lopt_sasl_secprops.max_ssf;
      return 0;
    case LDAP_OPT_X_SASL_MAXBUFSIZE:
      *static_cast<ber_len_t *>(arg) = lo->lopt_sasl_secprops.maxbufsize;
      return 0;
    case LDAP_OPT_X_SASL_NOCANON:
      *static_cast<int *>(arg) = (lo->lopt_flags & LDAP_BOOL_SASL_NOCANON) ? -1 : 0;
      return 0;
    case LDAP_OPT_X_SASL_USERNAME: {
      if (lc == nullptr || lc->lconn_sasl_authctx == nullptr) return -1;
      const void *name = nullptr;
      sasl_conn_t *ctx = ldap_int_sasl_conn(lc->lconn_sasl_authctx);
      if (sasl_getprop(ctx, SASL_USERNAME, &name) != SASL_OK) {
        return -1;
      }
      *static_cast<char **>(arg) = copy_or_empty(static_cast<const char *>(name));
      return 0;
    }
    default:
      return -1;
  }
}

int ldap_int_sasl_set_option(LDAP *ld, int option, void *arg) {
  if (ld == nullptr) return -1;
  LDAPOptions *lo = &LDAP_OPTS(ld);
  if (option == LDAP_OPT_X_SASL_NOCANON) {
    if (arg == nullptr) {
      lo->lopt_flags &= ~LDAP_BOOL_SASL_NOCANON;
    } else {
      lo->lopt_flags |= LDAP_BOOL_SASL_NOCANON;
    }
    return 0;
  }
  if (arg == nullptr) return -1;
  switch (option) {
    case LDAP_OPT_X_SASL_SSF_EXTERNAL: {
      LDAPConn *lc = ld->ld_session->ld_defconn;
      if (lc == nullptr || lc->lconn_sasl_authctx == nullptr) return -1;
      sasl_ssf_t ssf = static_cast<sasl_ssf_t>(*static_cast<ber_len_t *>(arg));
      sasl_conn_t *ctx = ldap_int_sasl_conn(lc->lconn_sasl_authctx);
      return sasl_setprop(ctx, SASL_SSF_EXTERNAL, &ssf) == SASL_OK ? 0 : -1;
    }
    case LDAP_OPT_X_SASL_SECPROPS:
      return ldap_pvt_sasl_secprops(static_cast<const char *>(arg), &lo->lopt_sasl_secprops) ==
                     LDAP_SUCCESS
                 ? 0
                 : -1;
    case LDAP_OPT_X_SASL_SSF_MIN:
      lo->lopt_sasl_secprops.min_ssf = static_cast<sasl_ssf_t>(*static_cast<ber_len_t *>(arg));
      return 0;
    case LDAP_OPT_X_SASL_SSF_MAX:
      lo->lopt_sasl_secprops.max_ssf = static_cast<sasl_ssf_t>(*static_cast<ber_len_t *>(arg));
      return 0;
    case LDAP_OPT_X_SASL_MAXBUFSIZE:
      lo->lopt_sasl_secprops.maxbufsize = static_cast<unsigned>(*static_cast<ber_len_t *>(arg));
      return 0;
    default:
      return -1;
  }
}

#ifdef VDS_LDAP_THREADED
void *ldap_pvt_sasl_mutex_new(void) {
  auto *mutex =
      static_cast<ldap_pvt_thread_mutex_t *>(LDAP_MALLOC(sizeof(ldap_pvt_thread_mutex_t)));
  if (mutex == nullptr) return nullptr;
  if (ldap_pvt_thread_mutex_init(mutex) == 0) return mutex;
  LDAP_FREE(mutex);
  return nullptr;
}

int ldap_pvt_sasl_mutex_lock(void *mutex) {
  if (mutex == nullptr) return SASL_OK;
  return ldap_pvt_thread_mutex_lock(static_cast<ldap_pvt_thread_mutex_t *>(mutex)) == 0
             ? SASL_OK
             : SASL_FAIL;
}

int ldap_pvt_sasl_mutex_unlock(void *mutex) {
  if (mutex == nullptr) return SASL_OK;
  return ldap_pvt_thread_mutex_unlock(static_cast<ldap_pvt_thread_mutex_t *>(mutex)) == 0
             ? SASL_OK
             : SASL_FAIL;
}

void ldap_pvt_sasl_mutex_dispose(void *mutex) {
  if (mutex == nullptr) return;
  ldap_pvt_thread_mutex_destroy(static_cast<ldap_pvt_thread_mutex_t *>(mutex));
  LDAP_FREE(mutex);
}
#endif
