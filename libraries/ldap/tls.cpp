// The TLS framework: default contexts from the TLS settings, sessions and the TLS layer on a
// Sockbuf, the server's handshake, the TLS options and keywords, and the names and strength of
// a session. The TLS library is reached only through ldap_int_tls_impl.
#include <strings.h>

#include <atomic>
#include <cstring>

#include "ldap-int.h"

namespace {

// Turns TLS settings into contexts, wraps a Sockbuf in a TLS session and maps option numbers and
// keywords onto an options record. The TLS library is called through the function table behind
// tls_imp. The server handshake looks for a session already on the Sockbuf, makes one from a
// context if there is none, pushes it as a layer and advances it one step per call. File, cipher,
// protocol and certificate settings are merely stored when set. They are read when
// ldap_int_tls_init_ctx builds a context, so set them before that or follow them with
// LDAP_OPT_X_TLS_NEWCTX.
constexpr char kDebugPrefix[] = "tls_";
constexpr char kNoDefaultCtx[] = "TLS: could not allocate default ctx.\n";
constexpr char kNoHandle[] = "TLS: can't create ssl handle.\n";
constexpr char kCannotAccept[] = "TLS: can't accept: %s.\n";

// Size of the buffer for the TLS library's error texts.
constexpr size_t kErrorTextSize = 256;

TlsImpl *const tls_imp = &ldap_int_tls_impl;

#ifdef VDS_LDAP_THREADED
// Serialises the making of the global default context.
ldap_pvt_thread_mutex_t tls_def_ctx_mutex = PTHREAD_MUTEX_INITIALIZER;
#endif

void free_string(char **field) {
  LDAP_FREE(*field);
  *field = nullptr;
}

// The old string is released before the new one is copied, so value must not point into the string
// the field already holds. A null value clears the setting.
void set_string(char **field, const void *value) {
  LDAP_FREE(*field);
  *field = value != nullptr ? LDAP_STRDUP(static_cast<const char *>(value)) : nullptr;
}

// Keeps an unset option null in the answer instead of handing a null pointer to LDAP_STRDUP.
char *copy_string(const char *value) { return value != nullptr ? LDAP_STRDUP(value) : nullptr; }

// The options record a TLS option applies to: the session's, or the global one; empty for a
// handle whose session is no longer valid.
LDAPOptions *options_of(LDAP *ld) {
  if (ld == nullptr) return &ldap_int_global_options;
  if (!LDAP_VALID(ld)) return nullptr;
  return &LDAP_OPTS(ld);
}

// Reads a decimal number from 0 to 255 with at least one digit; advances *p.
bool parse_version_part(const char **p, int *value) {
  const char *s = *p;
  int v = 0;
  if (*s < '0' || *s > '9') return false;
  while (*s >= '0' && *s <= '9') {
    v = v * 10 + (*s - '0');
    // Testing inside the loop keeps v from overflowing on long digit runs: "256" reaches 25, then
    // 256, and is refused. Neither output is touched on failure.
    if (v > 255) return false;
    s++;
  }
  *value = v;
  *p = s;
  return true;
}

}  // namespace

int ldap_pvt_tls_init(void) {
  // Whichever caller moves the counter away from 0 does the initialisation; later calls return at
  // once. The counter is a plain int in the record, hence the atomic_ref around it.
  if (std::atomic_ref<int>(tls_imp->ti_inited).fetch_add(1) != 0) return 0;
#ifdef VDS_LDAP_THREADED
  tls_imp->ti_thr_init();
#endif
  return tls_imp->ti_init();
}

void ldap_int_tls_ctx_ref(tls_ctx *ctx) {
  if (ctx != nullptr) tls_imp->ti_ctx_ref(ctx);
}

// Makes a session from the given context or, without one, from the global default context, which
// is built on first use. The client handshake relies on this fallback: after a call with a null
// context it finds the one used in ldap_int_global_options.
tls_session *ldap_int_tls_alloc_handle(tls_ctx *ctx, int is_server) {
  if (ctx == nullptr) {
    if (ldap_pvt_tls_init_def_ctx(is_server) < 0) return nullptr;
    ctx = ldap_int_global_options.lopt_tls_ctx;
  }
  tls_session *ssl = tls_imp->ti_session_new(ctx, is_server);
  if (ssl == nullptr) ldap_log_printf(nullptr, LDAP_DEBUG_ANY, kNoHandle);
  return ssl;
}

bool ldap_int_tls_push_layer(Sockbuf *sb, tls_session *ssl) {
  ber_sockbuf_add_io(sb, &ber_sockbuf_io_debug, LBER_SBIOD_LEVEL_TRANSPORT,
                     const_cast<char *>(kDebugPrefix));
  // From here the layer holds the session, and removing the layer frees it. If the push fails, the
  // debug layer added just before is taken off again so that the Sockbuf is left as it was.
  if (ber_sockbuf_add_io(sb, tls_imp->ti_sbio, LBER_SBIOD_LEVEL_TRANSPORT, ssl) < 0) {
    ber_sockbuf_remove_io(sb, &ber_sockbuf_io_debug, LBER_SBIOD_LEVEL_TRANSPORT);
    return false;
  }
  return true;
}

// Takes the two layers off in the reverse order of ldap_int_tls_push_layer. The TLS layer's remove
// function frees the session, so no pointer to it may be used afterwards.
void ldap_int_tls_pop_layer(Sockbuf *sb) {
  ber_sockbuf_remove_io(sb, tls_imp->ti_sbio, LBER_SBIOD_LEVEL_TRANSPORT);
  ber_sockbuf_remove_io(sb, &ber_sockbuf_io_debug, LBER_SBIOD_LEVEL_TRANSPORT);
}

int ldap_int_tls_update_flags(Sockbuf *sb, tls_session *ssl, int rc) {
  // Both flags are cleared first because the back end only ever sets one. A direction left from an
  // earlier step would otherwise make the caller wait for the wrong event.
  sb->sb_trans_needs_read = 0;
  sb->sb_trans_needs_write = 0;
  return tls_imp->ti_session_upflags(sb, ssl, rc);
}

int ldap_int_tls_init_ctx(LDAPOptions *lo, int is_server) {
  // An existing context is kept as it is, even if settings have changed since it was built.
  if (lo->lopt_tls_ctx != nullptr) return 0;
  ldap_pvt_tls_init();
  TlsFileSettings lt = {lo->lopt_tls_certfile,     lo->lopt_tls_keyfile,
                        lo->lopt_tls_dhfile,      lo->lopt_tls_cacertfile,
                        lo->lopt_tls_cacertdir,   lo->lopt_tls_ciphersuite,
                        lo->lopt_tls_crlfile,     lo->lopt_tls_randfile,
                        lo->lopt_tls_protocol_min};
  // A server without any of these has no TLS configured.
  if (is_server && lt.lt_certfile == nullptr && lt.lt_keyfile == nullptr &&
      lt.lt_cacertfile == nullptr && lt.lt_cacertdir == nullptr) {
    return LDAP_NOT_SUPPORTED;
  }
  lo->lopt_tls_ctx = tls_imp->ti_ctx_new(lo);
  if (lo->lopt_tls_ctx == nullptr) {
    ldap_log_printf(nullptr, LDAP_DEBUG_ANY, kNoDefaultCtx);
    return -1;
  }
  // The context has to be in lo before this call, since the back end reads it from there. On
  // failure it is freed and the field reset; otherwise the check at the top would take the
  // half-configured context for a finished one next time.
  int rc = tls_imp->ti_ctx_init(lo, &lt, is_server);
  if (rc < 0) {
    tls_imp->ti_ctx_free(lo->lopt_tls_ctx);
    lo->lopt_tls_ctx = nullptr;
  }
  return rc;
}

int ldap_pvt_tls_init_def_ctx(int is_server) {
  // Two threads starting their first TLS session together would both find no default context and
  // both build one. Under the lock the second finds the first one's result and returns 0.
  LDAP_MUTEX_LOCK(&tls_def_ctx_mutex);
  int rc = ldap_int_tls_init_ctx(&ldap_int_global_options, is_server);
  LDAP_MUTEX_UNLOCK(&tls_def_ctx_mutex);
  return rc;
}

void ldap_pvt_tls_ctx_free(void *ctx) {
  if (ctx != nullptr) tls_imp->ti_ctx_free(ctx);
}

// Releases the record's context reference and its file and cipher strings, nulling each field so
// that a repeated call finds nothing to free. The random file is left out: it can be set on the
// global record alone, and the OpenSSL back end's destroy function frees it there.
void ldap_int_tls_destroy(LDAPOptions *lo) {
  if (lo->lopt_tls_ctx != nullptr) {
    ldap_pvt_tls_ctx_free(lo->lopt_tls_ctx);
    lo->lopt_tls_ctx = nullptr;
  }
  free_string(&lo->lopt_tls_certfile);
  free_string(&lo->lopt_tls_keyfile);
  free_string(&lo->lopt_tls_dhfile);
  free_string(&lo->lopt_tls_cacertfile);
  free_string(&lo->lopt_tls_cacertdir);
  free_string(&lo->lopt_tls_ciphersuite);
  free_string(&lo->lopt_tls_crlfile);
}

void ldap_pvt_tls_destroy(void) {
  ldap_int_tls_destroy(&ldap_int_global_options);
  tls_imp->ti_destroy();
}

// One step of the server handshake: 0 done, 1 call again once the socket is ready, -1 failed. The
// first call creates the session and its layers; later calls find them on the Sockbuf and resume.
// A null ctx_arg selects the global default context.
int ldap_pvt_tls_accept(Sockbuf *sb, void *ctx_arg) {
  tls_session *ssl = ldap_pvt_tls_sb_ctx(sb);
  if (ssl == nullptr) {
    ssl = ldap_int_tls_alloc_handle(ctx_arg, 1);
    if (ssl == nullptr) return -1;
    if (!ldap_int_tls_push_layer(sb, ssl)) return -1;
  }
  // The back end returns OpenSSL's result less one, so success, 1, arrives as 0, and -1 arrives as
  // -2. The flag update adds the one back before asking OpenSSL what went wrong, so err must be
  // passed on unchanged.
  int err = tls_imp->ti_session_accept(ssl);
  if (err >= 0) return 0;
  if (ldap_int_tls_update_flags(sb, ssl, err)) return 1;
  if (ldap_log_check(nullptr, LDAP_DEBUG_ANY)) {
    char buf[kErrorTextSize];
    // The error text has to be fetched while the session still exists, before the layers are
    // popped.
    const char *msg = tls_imp->ti_session_errmsg(ssl, err, buf, sizeof buf);
    ldap_log_printf(nullptr, LDAP_DEBUG_ANY, kCannotAccept, msg != nullptr ? msg : "(unknown)");
  }
  ldap_int_tls_pop_layer(sb);
  return -1;
}

int ldap_pvt_tls_inplace(Sockbuf *sb) {
  return ber_sockbuf_ctrl(sb, LBER_SB_OPT_HAS_IO, const_cast<SockbufIO *>(tls_imp->ti_sbio))
             ? 1
             : 0;
}

// Returns the session without giving up ownership: it stays with the layer and dies with it. Null
// means that no TLS layer is in place, which both handshakes take as the sign to start one.
void *ldap_pvt_tls_sb_ctx(Sockbuf *sb) {
  void *ssl = nullptr;
  if (ldap_pvt_tls_inplace(sb)) ber_sockbuf_ctrl(sb, LBER_SB_OPT_GET_SSL, &ssl);
  return ssl;
}

int ldap_pvt_tls_get_strength(void *s) { return tls_imp->ti_session_strength(s); }

int ldap_pvt_tls_get_my_dn(void *s, struct berval *dn, LDAPDN_rewrite_func *func,
                           unsigned flags) {
  // The DER name points into the certificate held by the session, so it is not freed here and must
  // be converted while the session lives.
  struct berval der;
  int rc = tls_imp->ti_session_my_dn(s, &der);
  if (rc != LDAP_SUCCESS) return rc;
  return ldap_X509dn2bv(&der, dn, func, flags);
}

int ldap_pvt_tls_get_peer_dn(void *s, struct berval *dn, LDAPDN_rewrite_func *func,
                             unsigned flags) {
  struct berval der;
  // Fails with LDAP_INVALID_CREDENTIALS unless the peer presented a certificate that passed
  // verification, so an unverified name is never returned.
  int rc = tls_imp->ti_session_peer_dn(s, &der);
  if (rc != LDAP_SUCCESS) return rc;
  return ldap_X509dn2bv(&der, dn, func, flags);
}

int ldap_pvt_tls_check_hostname(LDAP *ld, void *s, const char *name_in) {
  return tls_imp->ti_session_chkhost(ld, s, name_in);
}

// Strings are returned as copies that the caller has to free, with null for an unset one. The
// callback, its argument and the session are handed out as they are.
int ldap_pvt_tls_get_option(LDAP *ld, int option, void *arg) {
  LDAPOptions *lo = options_of(ld);
  if (lo == nullptr || arg == nullptr) return -1;
  switch (option) {
    case LDAP_OPT_X_TLS:
      *static_cast<int *>(arg) = lo->lopt_tls_mode;
      break;
    case LDAP_OPT_X_TLS_CTX:
      *static_cast<void **>(arg) = lo->lopt_tls_ctx;
      // The caller receives a reference of its own and has to release it with
      // ldap_pvt_tls_ctx_free.
      ldap_int_tls_ctx_ref(lo->lopt_tls_ctx);
      break;
    case LDAP_OPT_X_TLS_CACERTFILE:
      *static_cast<char **>(arg) = copy_string(lo->lopt_tls_cacertfile);
      break;
    case LDAP_OPT_X_TLS_CACERTDIR:
      *static_cast<char **>(arg) = copy_string(lo->lopt_tls_cacertdir);
      break;
    case LDAP_OPT_X_TLS_CERTFILE:
      *static_cast<char **>(arg) = copy_string(lo->lopt_tls_certfile);
      break;
    case LDAP_OPT_X_TLS_KEYFILE:
      *static_cast<char **>(arg) = copy_string(lo->lopt_tls_keyfile);
      break;
    case LDAP_OPT_X_TLS_REQUIRE_CERT:
      *static_cast<int *>(arg) = lo->lopt_tls_require_cert;
      break;
    case LDAP_OPT_X_TLS_PROTOCOL_MIN:
      *static_cast<int *>(arg) = lo->lopt_tls_protocol_min;
      break;
    case LDAP_OPT_X_TLS_CIPHER_SUITE:
      *static_cast<char **>(arg) = copy_string(lo->lopt_tls_ciphersuite);
      break;
    case LDAP_OPT_X_TLS_RANDOM_FILE:
      *static_cast<char **>(arg) = copy_string(lo->lopt_tls_randfile);
      break;
    case LDAP_OPT_X_TLS_SSL_CTX:
      *static_cast<void **>(arg) = ld != nullptr ? ldap_int_tls_defconn_session(ld) : nullptr;
      break;
    case LDAP_OPT_X_TLS_CRLCHECK:
      *static_cast<int *>(arg) = lo->lopt_tls_crlcheck;
      break;
    case LDAP_OPT_X_TLS_CONNECT_CB:
      *static_cast<LDAP_TLS_CONNECT_CB **>(arg) = lo->lopt_tls_connect_fn;
      break;
    case LDAP_OPT_X_TLS_CONNECT_ARG:
      *static_cast<void **>(arg) = lo->lopt_tls_connect_arg;
      break;
    case LDAP_OPT_X_TLS_DHFILE:
      *static_cast<char **>(arg) = copy_string(lo->lopt_tls_dhfile);
      break;
    case LDAP_OPT_X_TLS_CRLFILE:
      *static_cast<char **>(arg) = copy_string(lo->lopt_tls_crlfile);
      break;
    case LDAP_OPT_X_TLS_PACKAGE:
      *static_cast<char **>(arg) = LDAP_STRDUP(tls_imp->ti_name);
      break;
    default:
      return -1;
  }
  return 0;
}

int ldap_pvt_tls_set_option(LDAP *ld, int option, void *arg) {
  LDAPOptions *lo = options_of(ld);
  if (lo == nullptr) return -1;
  switch (option) {
    case LDAP_OPT_X_TLS:
    case LDAP_OPT_X_TLS_REQUIRE_CERT: {
      if (arg == nullptr) return -1;
      int level = *static_cast<int *>(arg);
      // A range test suffices only while the levels are consecutive numbers with NEVER lowest and
      // TRY highest.
      if (level < LDAP_OPT_X_TLS_NEVER || level > LDAP_OPT_X_TLS_TRY) return -1;
      (option == LDAP_OPT_X_TLS ? lo->lopt_tls_mode : lo->lopt_tls_require_cert) = level;
      return 0;
    }
    case LDAP_OPT_X_TLS_CTX:
      ldap_pvt_tls_ctx_free(lo->lopt_tls_ctx);
      lo->lopt_tls_ctx = arg;
      // The record takes its own reference, so the caller keeps, and must still release, the one
      // it holds.
      ldap_int_tls_ctx_ref(arg);
      return 0;
    case LDAP_OPT_X_TLS_CACERTFILE:
      set_string(&lo->lopt_tls_cacertfile, arg);
      return 0;
    case LDAP_OPT_X_TLS_CACERTDIR:
      set_string(&lo->lopt_tls_cacertdir, arg);
      return 0;
    case LDAP_OPT_X_TLS_CERTFILE:
      set_string(&lo->lopt_tls_certfile, arg);
      return 0;
    case LDAP_OPT_X_TLS_KEYFILE:
      set_string(&lo->lopt_tls_keyfile, arg);
      return 0;
    case LDAP_OPT_X_TLS_PROTOCOL_MIN:
      if (arg == nullptr) return -1;
      lo->lopt_tls_protocol_min = *static_cast<int *>(arg);
      return 0;
    case LDAP_OPT_X_TLS_CIPHER_SUITE:
      set_string(&lo->lopt_tls_ciphersuite, arg);
      return 0;
    case LDAP_OPT_X_TLS_RANDOM_FILE:
      if (ld != nullptr) return -1;
      set_string(&lo->lopt_tls_randfile, arg);
      return 0;
    case LDAP_OPT_X_TLS_CRLCHECK: {
      if (arg == nullptr) return -1;
      int check = *static_cast<int *>(arg);
      if (check < LDAP_OPT_X_TLS_CRL_NONE || check > LDAP_OPT_X_TLS_CRL_ALL) return -1;
      lo->lopt_tls_crlcheck = check;
      return 0;
    }
    case LDAP_OPT_X_TLS_CONNECT_CB:
      lo->lopt_tls_connect_fn = reinterpret_cast<LDAP_TLS_CONNECT_CB *>(arg);
      return 0;
    case LDAP_OPT_X_TLS_CONNECT_ARG:
      lo->lopt_tls_connect_arg = arg;
      return 0;
    case LDAP_OPT_X_TLS_DHFILE:
      set_string(&lo->lopt_tls_dhfile, arg);
      return 0;
    case LDAP_OPT_X_TLS_NEWCTX:
      if (arg == nullptr) return -1;
      // Drops the old context so that the next call really builds a new one from the current
      // settings; arg points to the is_server flag. Sessions made earlier go on with the old
      // context, because each holds a reference to it.
      ldap_pvt_tls_ctx_free(lo->lopt_tls_ctx);
      lo->lopt_tls_ctx = nullptr;
      return ldap_int_tls_init_ctx(lo, *static_cast<int *>(arg));
    case LDAP_OPT_X_TLS_CRLFILE:
      set_string(&lo->lopt_tls_crlfile, arg);
      return 0;
    default:
      return -1;
  }
}

namespace {

struct LevelName {
  const char *ln_name;
  int ln_value;
};

constexpr LevelName kRequireCertNames[] = {
    {"never", LDAP_OPT_X_TLS_NEVER}, {"demand", LDAP_OPT_X_TLS_DEMAND},
    {"allow", LDAP_OPT_X_TLS_ALLOW}, {"try", LDAP_OPT_X_TLS_TRY},
    {"hard", LDAP_OPT_X_TLS_HARD},   {"on", LDAP_OPT_X_TLS_HARD},
    {"yes", LDAP_OPT_X_TLS_HARD},    {"true", LDAP_OPT_X_TLS_HARD},
};

constexpr LevelName kCrlCheckNames[] = {
    {"none", LDAP_OPT_X_TLS_CRL_NONE},
    {"peer", LDAP_OPT_X_TLS_CRL_PEER},
    {"all", LDAP_OPT_X_TLS_CRL_ALL},
};

// Matches without regard to case and leaves *value unset when no row fits, so callers must check
// the result before using it.
template <size_t N>
bool level_of(const LevelName (&table)[N], const char *name, int *value) {
  for (const LevelName &row : table) {
    if (strcasecmp(name, row.ln_name) == 0) {
      *value = row.ln_value;
      return true;
    }
  }
  return false;
}

}  // namespace

// Takes settings as text, such as configuration values, and passes them to ldap_pvt_tls_set_option
// in the form it expects. "Yes" for LDAP_OPT_X_TLS_REQUIRE_CERT, for example, becomes
// LDAP_OPT_X_TLS_HARD.
int ldap_int_tls_config(LDAP *ld, int option, const char *arg) {
  if (arg == nullptr) return -1;
  int value;
  switch (option) {
    case LDAP_OPT_X_TLS:
    case LDAP_OPT_X_TLS_REQUIRE_CERT:
      if (!level_of(kRequireCertNames, arg, &value)) return -1;
      return ldap_pvt_tls_set_option(ld, option, &value);
    case LDAP_OPT_X_TLS_CACERTFILE:
    case LDAP_OPT_X_TLS_CACERTDIR:
    case LDAP_OPT_X_TLS_CERTFILE:
    case LDAP_OPT_X_TLS_KEYFILE:
    case LDAP_OPT_X_TLS_CIPHER_SUITE:
    case LDAP_OPT_X_TLS_RANDOM_FILE:
    case LDAP_OPT_X_TLS_DHFILE:
    case LDAP_OPT_X_TLS_CRLFILE:
      // Casting away const is harmless here, since the setter copies the string and never writes
      // to it.
      return ldap_pvt_tls_set_option(ld, option, const_cast<char *>(arg));
    case LDAP_OPT_X_TLS_PROTOCOL_MIN: {
      const char *p = arg;
      int major, minor = 0;
      if (!parse_version_part(&p, &major)) return -1;
      if (*p == '.') {
        p++;
        if (!parse_version_part(&p, &minor)) return -1;
      }
      if (*p != '\0') return -1;
      // Major goes in the high byte and minor in the low one: "3.3" gives 3 * 256 + 3 = 771, and
      // "3" alone gives 768. Limiting each part to 255 keeps them from running into each other.
      value = major * 256 + minor;
      return ldap_pvt_tls_set_option(ld, option, &value);
    }
    case LDAP_OPT_X_TLS_CRLCHECK:
      if (!level_of(kCrlCheckNames, arg, &value)) return -1;
      return ldap_pvt_tls_set_option(ld, option, &value);
    default:
      return -1;
  }
}
