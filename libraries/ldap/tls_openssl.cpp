// TLS on OpenSSL: the implementation record behind the TLS framework. Contexts from the TLS
// settings, sessions and handshakes, error texts, certificate names, the host-name check, the
// cipher strength, and the TLS Sockbuf layer with the BIO that joins OpenSSL to the layer below.
#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <strings.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

#include "ldap-int.h"

namespace {

constexpr unsigned char kSessionIdContext[] = {'V', 'a', 'l', 'd', 'r', 'i', 'n', 'e'};

// Diffie-Hellman groups below this size are not offered.
constexpr int kMinDhBits = 2048;

// Published groups (RFC 7919) used when no parameter file supplies a size.
struct BuiltinDh {
  int bd_bits;
  const char *bd_group;
};
constexpr BuiltinDh kBuiltinDh[] = {{2048, "ffdhe2048"}, {3072, "ffdhe3072"}, {4096, "ffdhe4096"}};

constexpr char kNoCipherList[] = "TLS: could not set cipher list %s.\n";
constexpr char kNoProtocolMin[] = "TLS: could not set protocol minimum %d.%d.\n";
constexpr char kNoVerifyLocations[] =
    "TLS: could not load verify locations (file:`%s',dir:`%s').\n";
constexpr char kNoClientCaList[] = "TLS: could not load client CA list (file:`%s',dir:`%s').\n";
constexpr char kNoCertificate[] = "TLS: could not use certificate `%s'.\n";
constexpr char kNoKeyFile[] = "TLS: could not use key file `%s'.\n";
constexpr char kNoDhFile[] = "TLS: could not use DH parameters file `%s'.\n";
constexpr char kWeakDh[] = "TLS: DH parameters of %d bits in `%s' are too small, skipped.\n";
constexpr char kNoDhParams[] = "TLS: could not set DH parameters of %d bits.\n";
constexpr char kReportError[] = "TLS: %s %s:%d\n";
constexpr char kNoPeerCert[] = "TLS: unable to get peer certificate.\n";
constexpr char kNoCommonName[] = "TLS: unable to get common name from peer certificate.\n";
constexpr char kNoCommonNameText[] = "TLS: unable to get CN from peer certificate";
constexpr char kCnMismatch[] =
    "TLS: hostname (%s) does not match common name in certificate (%.*s).\n";
constexpr char kCnMismatchText[] = "TLS: hostname does not match CN in peer certificate";
constexpr char kSanMismatch[] =
    "TLS: hostname (%s) does not match any subjectAltName in certificate.\n";
constexpr char kSanMismatchText[] =
    "TLS: hostname does not match subjectAltName in peer certificate";

// ---- Diffie-Hellman parameters ---------------------------------------------------------------
// One process-wide list, newest first, never freed: sizes loaded from parameter files or made
// on demand are shared by every context.

struct DhParamsEntry {
  int keylength;
  EVP_PKEY *param;
  DhParamsEntry *next;
};

DhParamsEntry *dhparams = nullptr;

#ifdef VDS_LDAP_THREADED
ldap_pvt_thread_mutex_t tlso_dh_mutex = PTHREAD_MUTEX_INITIALIZER;  // guards dhparams
#endif

// Puts parameters at the front of the list; false (nothing changed) without memory.
bool dh_list_add(EVP_PKEY *param, int keylength) {
  auto *e = static_cast<DhParamsEntry *>(LDAP_MALLOC(sizeof(DhParamsEntry)));
  if (e == nullptr) return false;
  e->keylength = keylength;
  e->param = param;
  e->next = dhparams;
  dhparams = e;
  return true;
}

// Parameters of a published group, or of a newly generated one with generator 2.
EVP_PKEY *dh_make(int keylength) {
  EVP_PKEY_CTX *pctx = EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr);
  if (pctx == nullptr) return nullptr;
  EVP_PKEY *param = nullptr;
  if (EVP_PKEY_paramgen_init(pctx) > 0) {
    const char *group = nullptr;
    for (const BuiltinDh &b : kBuiltinDh) {
      if (b.bd_bits == keylength) group = b.bd_group;
    }
    bool ready;
    if (group != nullptr) {
      OSSL_PARAM params[] = {
          OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char *>(group),
                                           0),
          OSSL_PARAM_construct_end()};
      ready = EVP_PKEY_CTX_set_params(pctx, params) > 0;
    } else {
      ready = EVP_PKEY_CTX_set_dh_paramgen_prime_len(pctx, keylength) > 0 &&
              EVP_PKEY_CTX_set_dh_paramgen_generator(pctx, 2) > 0;
    }
    if (ready && EVP_PKEY_paramgen(pctx, &param) <= 0) param = nullptr;
  }
  EVP_PKEY_CTX_free(pctx);
  return param;
}

// Reads every DH parameter block of the file into the list; false when it cannot be opened.
bool dh_load_file(const char *file) {
  BIO *bio = BIO_new_file(file, "r");
  if (bio == nullptr) return false;
  LDAP_SCOPED_LOCK(lock, &tlso_dh_mutex);
  EVP_PKEY *param;
  while ((param = PEM_read_bio_Parameters(bio, nullptr)) != nullptr) {
    int bits = EVP_PKEY_get_bits(param);
    if (!EVP_PKEY_is_a(param, "DH")) {
      EVP_PKEY_free(param);
      continue;
    }
    if (bits < kMinDhBits) {
      ldap_log_printf(nullptr, LDAP_DEBUG_ANY, kWeakDh, bits, file);
      EVP_PKEY_free(param);
      continue;
    }
    if (!dh_list_add(param, bits)) EVP_PKEY_free(param);
  }
  // The read that ended the loop leaves an end-of-file error behind.
  ERR_clear_error();
  BIO_free(bio);
  return true;
}

}  // namespace

evp_pkey_st *ldap_int_tls_tmp_dh(int keylength) {
  if (keylength < kMinDhBits) keylength = kMinDhBits;
  LDAP_SCOPED_LOCK(lock, &tlso_dh_mutex);
  for (DhParamsEntry *e = dhparams; e != nullptr; e = e->next) {
    if (e->keylength == keylength) return e->param;
  }
  EVP_PKEY *param = dh_make(keylength);
  if (param == nullptr) return nullptr;
  if (!dh_list_add(param, keylength)) {
    EVP_PKEY_free(param);
    return nullptr;
  }
  return param;
}

namespace {

// ---- Logging -----------------------------------------------------------------------------------

// Logs and removes every error of OpenSSL's queue.
void tlso_report_error(void) {
  const char *file;
  int line;
  unsigned long err;
  while ((err = ERR_get_error_all(&file, &line, nullptr, nullptr, nullptr)) != 0) {
    char buf[200];
    ERR_error_string_n(err, buf, sizeof buf);
    ldap_log_printf(nullptr, LDAP_DEBUG_ANY, kReportError, buf, file != nullptr ? file : "",
                    line);
  }
}

void tlso_info_cb(const SSL *ssl, int where, int ret) {
  const char *op = (where & SSL_ST_CONNECT) ? "SSL_connect"
                   : (where & SSL_ST_ACCEPT) ? "SSL_accept"
                                             : "undefined";
  if (where & SSL_CB_LOOP) {
    LDAP_TRACE(nullptr, "TLS trace: %s:%s\n", op,
               SSL_state_string_long(ssl));
  } else if (where & SSL_CB_ALERT) {
    LDAP_TRACE(nullptr, "TLS trace: SSL3 alert %s:%s:%s\n",
               (where & SSL_CB_READ) ? "read" : "write", SSL_alert_type_string_long(ret),
               SSL_alert_desc_string_long(ret));
  } else if (where & SSL_CB_EXIT) {
    if (ret == 0) {
      LDAP_TRACE(nullptr, "TLS trace: %s:failed in %s\n", op,
                 SSL_state_string_long(ssl));
    } else if (ret < 0) {
      LDAP_TRACE(nullptr, "TLS trace: %s:error in %s\n", op,
                 SSL_state_string_long(ssl));
    }
  }
}

void log_verification(int ok, X509_STORE_CTX *ctx) {
  X509 *cert = X509_STORE_CTX_get_current_cert(ctx);
  int errnum = X509_STORE_CTX_get_error(ctx);
  int errdepth = X509_STORE_CTX_get_error_depth(ctx);
  char *sname = nullptr;
  char *iname = nullptr;
  if (cert != nullptr) {
    sname = X509_NAME_oneline(X509_get_subject_name(cert), nullptr, 0);
    iname = X509_NAME_oneline(X509_get_issuer_name(cert), nullptr, 0);
  }
  LDAP_TRACE(nullptr, 
             "TLS certificate verification: depth: %d, err: %d, subject: %s,", errdepth,
             errnum, sname != nullptr ? sname : "-unknown-");
  LDAP_TRACE(nullptr, " issuer: %s\n",
             iname != nullptr ? iname : "-unknown-");
  if (!ok) {
    ldap_log_printf(nullptr, LDAP_DEBUG_ANY, "TLS certificate verification: Error, %s\n",
                    X509_verify_cert_error_string(errnum));
  }
  OPENSSL_free(sname);
  OPENSSL_free(iname);
}

int tlso_verify_cb(int ok, X509_STORE_CTX *ctx) {
  log_verification(ok, ctx);
  return ok;
}

// The allow level: every certificate is accepted, its verification failures only logged.
int tlso_verify_ok(int ok, X509_STORE_CTX *ctx) {
  log_verification(ok, ctx);
  return 1;
}

// ---- Library, contexts and sessions ------------------------------------------------------------

int tlso_init(void) {
  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
  return 0;
}

// OpenSSL releases its own tables when the process ends; shutting it down here would keep it
// from ever starting again in this process.
void tlso_destroy(void) {
  ERR_clear_error();
  OPENSSL_thread_stop();
  LDAP_FREE(ldap_int_global_options.lopt_tls_randfile);
  ldap_int_global_options.lopt_tls_randfile = nullptr;
}

// OpenSSL 3 locks its own state; the DH list has a statically initialised mutex.
void tlso_thr_init(void) {}

tls_ctx *tlso_ctx_new(LDAPOptions *) { return SSL_CTX_new(TLS_method()); }

void tlso_ctx_ref(tls_ctx *ctx) { SSL_CTX_up_ref(static_cast<SSL_CTX *>(ctx)); }

void tlso_ctx_free(tls_ctx *ctx) { SSL_CTX_free(static_cast<SSL_CTX *>(ctx)); }

const char *or_empty(const char *s) { return s != nullptr ? s : ""; }

// The CA names a server asks its clients for: those of the file, then those of the directory.
STACK_OF(X509_NAME) *tlso_ca_list(const char *file, const char *dir) {
  STACK_OF(X509_NAME) *ca_list = nullptr;
  if (file != nullptr) ca_list = SSL_load_client_CA_file(file);
  if (dir != nullptr) {
    bool made = false;
    if (ca_list == nullptr) {
      ca_list = sk_X509_NAME_new_null();
      made = true;
    }
    if (ca_list != nullptr && !SSL_add_dir_cert_subjects_to_stack(ca_list, dir) && made) {
      sk_X509_NAME_pop_free(ca_list, X509_NAME_free);
      ca_list = nullptr;
    }
  }
  return ca_list;
}

int fail(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
int fail(const char *fmt, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  ldap_log_printf(nullptr, LDAP_DEBUG_ANY, "%s", buf);
  tlso_report_error();
  return -1;
}

int tlso_ctx_init(LDAPOptions *lo, TlsFileSettings *lt, int is_server) {
  SSL_CTX *ctx = static_cast<SSL_CTX *>(lo->lopt_tls_ctx);

  if (is_server) SSL_CTX_set_session_id_context(ctx, kSessionIdContext, sizeof kSessionIdContext);

  // OpenSSL offers neither SSLv2 nor SSLv3; a higher minimum is enforced as a minimum, so no
  // protocol below it can be negotiated.
  if (lt->lt_protocol_min > SSL3_VERSION &&
      !SSL_CTX_set_min_proto_version(ctx, lt->lt_protocol_min)) {
    return fail(kNoProtocolMin, lt->lt_protocol_min >> 8, lt->lt_protocol_min & 0xff);
  }

  if (lt->lt_ciphersuite != nullptr && !SSL_CTX_set_cipher_list(ctx, lt->lt_ciphersuite)) {
    return fail(kNoCipherList, lt->lt_ciphersuite);
  }

  if (lt->lt_cacertfile != nullptr || lt->lt_cacertdir != nullptr) {
    if (!SSL_CTX_load_verify_locations(ctx, lt->lt_cacertfile, lt->lt_cacertdir) ||
        !SSL_CTX_set_default_verify_paths(ctx)) {
      return fail(kNoVerifyLocations, or_empty(lt->lt_cacertfile), or_empty(lt->lt_cacertdir));
    }
    if (is_server) {
      STACK_OF(X509_NAME) *calist = tlso_ca_list(lt->lt_cacertfile, lt->lt_cacertdir);
      if (calist == nullptr) {
        return fail(kNoClientCaList, or_empty(lt->lt_cacertfile), or_empty(lt->lt_cacertdir));
      }
      SSL_CTX_set_client_CA_list(ctx, calist);
    }
  }

  if (lt->lt_certfile != nullptr &&
      !SSL_CTX_use_certificate_file(ctx, lt->lt_certfile, SSL_FILETYPE_PEM)) {
    return fail(kNoCertificate, lt->lt_certfile);
  }
  if (lt->lt_keyfile != nullptr &&
      !SSL_CTX_use_PrivateKey_file(ctx, lt->lt_keyfile, SSL_FILETYPE_PEM)) {
    return fail(kNoKeyFile, lt->lt_keyfile);
  }

  if (lt->lt_dhfile != nullptr) {
    if (!dh_load_file(lt->lt_dhfile)) return fail(kNoDhFile, lt->lt_dhfile);
    // OpenSSL asks for one size only; the smallest group offered is the minimum.
    EVP_PKEY *param = ldap_int_tls_tmp_dh(kMinDhBits);
    if (param == nullptr || !EVP_PKEY_up_ref(param)) return fail(kNoDhParams, kMinDhBits);
    if (!SSL_CTX_set0_tmp_dh_pkey(ctx, param)) {
      EVP_PKEY_free(param);
      return fail(kNoDhParams, kMinDhBits);
    }
  }

  SSL_CTX_set_info_callback(ctx, tlso_info_cb);

  int mode = SSL_VERIFY_NONE;
  switch (lo->lopt_tls_require_cert) {
    case LDAP_OPT_X_TLS_NEVER:
      break;
    case LDAP_OPT_X_TLS_HARD:
    case LDAP_OPT_X_TLS_DEMAND:
      mode = SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
      break;
    default:
      mode = SSL_VERIFY_PEER;
      break;
  }
  SSL_CTX_set_verify(ctx, mode,
                     lo->lopt_tls_require_cert == LDAP_OPT_X_TLS_ALLOW ? tlso_verify_ok
                                                                       : tlso_verify_cb);

  X509_STORE *store = SSL_CTX_get_cert_store(ctx);
  if (lo->lopt_tls_crlcheck == LDAP_OPT_X_TLS_CRL_PEER) {
    X509_STORE_set_flags(store, X509_V_FLAG_CRL_CHECK);
  } else if (lo->lopt_tls_crlcheck == LDAP_OPT_X_TLS_CRL_ALL) {
    X509_STORE_set_flags(store, X509_V_FLAG_CRL_CHECK | X509_V_FLAG_CRL_CHECK_ALL);
  }
  return 0;
}

tls_session *tlso_session_new(tls_ctx *ctx, int) { return SSL_new(static_cast<SSL_CTX *>(ctx)); }

int tlso_session_connect(LDAP *, tls_session *s) {
  return SSL_connect(static_cast<SSL *>(s)) - 1;
}

int tlso_session_accept(tls_session *s) { return SSL_accept(static_cast<SSL *>(s)) - 1; }

int tlso_session_upflags(Sockbuf *sb, tls_session *s, int rc) {
  switch (SSL_get_error(static_cast<SSL *>(s), rc + 1)) {
    case SSL_ERROR_WANT_READ:
      sb->sb_trans_needs_read = 1;
      return 1;
    case SSL_ERROR_WANT_WRITE:
      sb->sb_trans_needs_write = 1;
      return 1;
    case SSL_ERROR_WANT_CONNECT:
      return 1;
    default:
      return 0;
  }
}

char *tlso_session_errmsg(tls_session *s, int, char *buf, size_t len) {
  unsigned long err = ERR_peek_error();
  if (err == 0 || buf == nullptr || len == 0) return nullptr;
  char text[256];
  ERR_error_string_n(err, text, sizeof text);
  std::string msg = text;
  if (ERR_GET_LIB(err) == ERR_LIB_SSL && ERR_GET_REASON(err) == SSL_R_CERTIFICATE_VERIFY_FAILED &&
      s != nullptr) {
    msg += " (";
    msg += X509_verify_cert_error_string(SSL_get_verify_result(static_cast<SSL *>(s)));
    msg += ")";
  }
  snprintf(buf, len, "%s", msg.c_str());
  return buf;
}

// The peer's certificate, only when it was verified; the caller frees the reference.
X509 *tlso_get_cert(SSL *s) {
  if (SSL_get_verify_result(s) != X509_V_OK) return nullptr;
  return SSL_get1_peer_certificate(s);
}

bool subject_der(X509 *x, struct berval *der_dn) {
  const unsigned char *der;
  size_t len;
  if (!X509_NAME_get0_der(X509_get_subject_name(x), &der, &len)) return false;
  der_dn->bv_val = reinterpret_cast<char *>(const_cast<unsigned char *>(der));
  der_dn->bv_len = len;
  return true;
}

int tlso_session_my_dn(tls_session *s, struct berval *der_dn) {
  X509 *x = SSL_get_certificate(static_cast<SSL *>(s));
  if (x == nullptr || !subject_der(x, der_dn)) return LDAP_INVALID_CREDENTIALS;
  return LDAP_SUCCESS;
}

int tlso_session_peer_dn(tls_session *s, struct berval *der_dn) {
  X509 *x = tlso_get_cert(static_cast<SSL *>(s));
  if (x == nullptr) return LDAP_INVALID_CREDENTIALS;
  // The session keeps its own reference, so the name stays valid after this one is gone.
  bool ok = subject_der(x, der_dn);
  X509_free(x);
  return ok ? LDAP_SUCCESS : LDAP_INVALID_CREDENTIALS;
}

int tlso_session_strength(tls_session *s) {
  int bits = 0;
  SSL_CIPHER_get_bits(SSL_get_current_cipher(static_cast<SSL *>(s)), &bits);
  return bits;
}

// ---- Host-name check -------------------------------------------------------------------------

void set_diagnostic(LDAP *ld, const char *text) {
  if (ld == nullptr) return;
  LDAP_FREE(ld->ld_error);
  ld->ld_error = LDAP_STRDUP(text);
}

bool has_dns_alt_name(X509 *x) {
  auto *alt = static_cast<GENERAL_NAMES *>(
      X509_get_ext_d2i(x, NID_subject_alt_name, nullptr, nullptr));
  if (alt == nullptr) return false;
  bool found = false;
  for (int i = 0; i < sk_GENERAL_NAME_num(alt) && !found; i++) {
    found = sk_GENERAL_NAME_value(alt, i)->type == GEN_DNS;
  }
  GENERAL_NAMES_free(alt);
  return found;
}

// The common-name step for a certificate without DNS names: the last commonName of the
// subject, equal to the name, or for a DNS name a wildcard of exactly its first label.
int check_common_name(LDAP *ld, X509 *x, const std::string &name, bool is_address) {
  X509_NAME *subject = X509_get_subject_name(x);
  X509_NAME_ENTRY *entry = nullptr;
  for (int i = X509_NAME_entry_count(subject) - 1; i >= 0; i--) {
    X509_NAME_ENTRY *e = X509_NAME_get_entry(subject, i);
    if (OBJ_obj2nid(X509_NAME_ENTRY_get_object(e)) == NID_commonName) {
      entry = e;
      break;
    }
  }
  if (entry == nullptr) {
    ldap_log_printf(ld, LDAP_DEBUG_ANY, kNoCommonName);
    set_diagnostic(ld, kNoCommonNameText);
    return LDAP_CONNECT_ERROR;
  }
  ASN1_STRING *cn = X509_NAME_ENTRY_get_data(entry);
  const char *value = reinterpret_cast<const char *>(ASN1_STRING_get0_data(cn));
  size_t vlen = static_cast<size_t>(ASN1_STRING_length(cn));
  if (vlen == name.size() && strncasecmp(value, name.c_str(), vlen) == 0) return LDAP_SUCCESS;
  size_t dot = name.find('.');
  if (!is_address && dot != std::string::npos && vlen >= 2 && value[0] == '*' &&
      value[1] == '.' && vlen == name.size() - dot + 1 &&
      strncasecmp(value + 1, name.c_str() + dot, vlen - 1) == 0) {
    return LDAP_SUCCESS;
  }
  ldap_log_printf(ld, LDAP_DEBUG_ANY, kCnMismatch, name.c_str(), static_cast<int>(vlen), value);
  set_diagnostic(ld, kCnMismatchText);
  return LDAP_CONNECT_ERROR;
}

int tlso_session_chkhost(LDAP *ld, tls_session *sess, const char *name_in) {
  SSL *s = static_cast<SSL *>(sess);
  std::string name;
  LDAP_MUTEX_LOCK(&ldap_int_hostname_mutex);
  if (ldap_int_hostname != nullptr &&
      (name_in == nullptr || strcasecmp(name_in, LDAP_LOCALHOST) == 0)) {
    name = ldap_int_hostname;
  } else if (name_in != nullptr) {
    name = name_in;
  }
  LDAP_MUTEX_UNLOCK(&ldap_int_hostname_mutex);

  X509 *x = tlso_get_cert(s);
  if (x == nullptr) {
    // A level that demands a certificate has already failed the handshake without one.
    ldap_log_printf(ld, LDAP_DEBUG_ANY, kNoPeerCert);
    return LDAP_SUCCESS;
  }

  unsigned char addr[16];
  size_t addrlen = 0;
  size_t lastdot = name.rfind('.');
  if (inet_pton(AF_INET6, name.c_str(), addr) == 1) {
    addrlen = 16;
  } else if (lastdot != std::string::npos && lastdot + 1 < name.size() &&
             name[lastdot + 1] >= '0' && name[lastdot + 1] <= '9' &&
             inet_pton(AF_INET, name.c_str(), addr) == 1) {
    addrlen = 4;
  }

  // Addresses match only iPAddress entries, byte for byte; DNS names match dNSName entries,
  // a wildcard standing for exactly one whole first label.
  bool matched = addrlen > 0
                     ? X509_check_ip(x, addr, addrlen, 0) == 1
                     : X509_check_host(x, name.c_str(), name.size(),
                                       X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS |
                                           X509_CHECK_FLAG_NEVER_CHECK_SUBJECT,
                                       nullptr) == 1;
  int ret = LDAP_SUCCESS;
  if (!matched) {
    // A certificate that names its hosts by DNS names is judged by them alone.
    if (has_dns_alt_name(x)) {
      ldap_log_printf(ld, LDAP_DEBUG_ANY, kSanMismatch, name.c_str());
      set_diagnostic(ld, kSanMismatchText);
      ret = LDAP_CONNECT_ERROR;
    } else {
      ret = check_common_name(ld, x, name, addrlen > 0);
    }
  }
  X509_free(x);
  return ret;
}

// ---- The glue BIO between OpenSSL and the layer below the TLS layer -------------------------

struct TlsLayerData {
  SSL *session;
  SockbufIODesc *sbiod;
#ifdef VDS_LDAP_THREADED
  // A session may not be used by two threads at once, and the server reads a connection on
  // one thread while another writes its responses: every call into the session after the
  // handshake holds this lock. The calls never wait on the socket (the server's sockets do not
  // block), so the lock is held briefly.
  ldap_pvt_thread_mutex_t session_mutex;
#endif
};

// The Sockbuf's needs-read and needs-write flags are written by the thread that reads and the
// one that writes, and read by the event loop: each is its own byte, moved as an atomic.
void set_needs(unsigned char &flag, bool on) {
  std::atomic_ref<unsigned char>(flag).store(on ? 1 : 0, std::memory_order_relaxed);
}

int tlso_bio_create(BIO *b) {
  BIO_set_init(b, 1);
  BIO_set_data(b, nullptr);
  BIO_clear_flags(b, ~0);
  return 1;
}

int tlso_bio_destroy(BIO *b) {
  if (b == nullptr) return 0;
  BIO_set_data(b, nullptr);
  BIO_set_init(b, 0);
  BIO_clear_flags(b, ~0);
  return 1;
}

int tlso_bio_read(BIO *b, char *buf, int len) {
  auto *p = static_cast<TlsLayerData *>(BIO_get_data(b));
  if (buf == nullptr || len <= 0 || p == nullptr || p->sbiod == nullptr) return 0;
  ber_slen_t ret = ldap_int_sbiod_read_next(p->sbiod, buf, static_cast<ber_len_t>(len));
  BIO_clear_retry_flags(b);
  if (ret < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) BIO_set_retry_read(b);
  return static_cast<int>(ret);
}

int tlso_bio_write(BIO *b, const char *buf, int len) {
  auto *p = static_cast<TlsLayerData *>(BIO_get_data(b));
  if (buf == nullptr || len <= 0 || p == nullptr || p->sbiod == nullptr) return 0;
  ber_slen_t ret = ldap_int_sbiod_write_next(p->sbiod, buf, static_cast<ber_len_t>(len));
  BIO_clear_retry_flags(b);
  if (ret < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) BIO_set_retry_write(b);
  return static_cast<int>(ret);
}

int tlso_bio_puts(BIO *b, const char *str) {
  return tlso_bio_write(b, str, static_cast<int>(strlen(str)));
}

int tlso_bio_gets(BIO *, char *, int) { return -1; }

long tlso_bio_ctrl(BIO *, int cmd, long, void *) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

// Made once per process and kept for its life.
BIO_METHOD *tlso_bio_method() {
  static BIO_METHOD *method = [] {
    BIO_METHOD *m = BIO_meth_new(100 | BIO_TYPE_SOURCE_SINK, "sockbuf glue");
    if (m != nullptr) {
      BIO_meth_set_write(m, tlso_bio_write);
      BIO_meth_set_read(m, tlso_bio_read);
      BIO_meth_set_puts(m, tlso_bio_puts);
      BIO_meth_set_gets(m, tlso_bio_gets);
      BIO_meth_set_ctrl(m, tlso_bio_ctrl);
      BIO_meth_set_create(m, tlso_bio_create);
      BIO_meth_set_destroy(m, tlso_bio_destroy);
    }
    return m;
  }();
  return method;
}

// ---- The TLS Sockbuf layer -------------------------------------------------------------------

int tlso_sb_setup(SockbufIODesc *sbiod, void *arg) {
  auto *p = static_cast<TlsLayerData *>(LDAP_MALLOC(sizeof(TlsLayerData)));
  if (p == nullptr) return -1;
  p->session = static_cast<SSL *>(arg);
  p->sbiod = sbiod;
  BIO_METHOD *method = tlso_bio_method();
  BIO *bio = method != nullptr ? BIO_new(method) : nullptr;
  if (bio == nullptr) {
    LDAP_FREE(p);
    return -1;
  }
  LDAP_MUTEX_INIT(&p->session_mutex);
  BIO_set_data(bio, p);
  // One BIO for both directions: the session takes the one reference.
  SSL_set_bio(p->session, bio, bio);
  sbiod->sbiod_pvt = p;
  return 0;
}

int tlso_sb_remove(SockbufIODesc *sbiod) {
  auto *p = static_cast<TlsLayerData *>(sbiod->sbiod_pvt);
  SSL_free(p->session);
  LDAP_MUTEX_DESTROY(&p->session_mutex);
  LDAP_FREE(p);
  sbiod->sbiod_pvt = nullptr;
  return 0;
}

int tlso_sb_close(SockbufIODesc *sbiod) {
  auto *p = static_cast<TlsLayerData *>(sbiod->sbiod_pvt);
  LDAP_SCOPED_LOCK(lock, &p->session_mutex);
  SSL_shutdown(p->session);
  return 0;
}

int tlso_sb_ctrl(SockbufIODesc *sbiod, int opt, void *arg) {
  auto *p = static_cast<TlsLayerData *>(sbiod->sbiod_pvt);
  if (opt == LBER_SB_OPT_GET_SSL) {
    *static_cast<void **>(arg) = p->session;
    return 1;
  }
  if (opt == LBER_SB_OPT_DATA_READY) {
    LDAP_SCOPED_LOCK(lock, &p->session_mutex);
    if (SSL_pending(p->session) > 0) return 1;
  }
  return ldap_int_sbiod_ctrl_next(sbiod, opt, arg);
}

int clamp_length(ber_len_t len) { return len > INT_MAX ? INT_MAX : static_cast<int>(len); }

ber_slen_t tlso_sb_read(SockbufIODesc *sbiod, void *buf, ber_len_t len) {
  auto *p = static_cast<TlsLayerData *>(sbiod->sbiod_pvt);
  LDAP_SCOPED_LOCK(lock, &p->session_mutex);
  int ret = SSL_read(p->session, buf, clamp_length(len));
  const bool wants_read = SSL_get_error(p->session, ret) == SSL_ERROR_WANT_READ;
  set_needs(sbiod->sbiod_sb->sb_trans_needs_read, wants_read);
  if (wants_read) errno = EWOULDBLOCK;
  return ret;
}

ber_slen_t tlso_sb_write(SockbufIODesc *sbiod, const void *buf, ber_len_t len) {
  auto *p = static_cast<TlsLayerData *>(sbiod->sbiod_pvt);
  LDAP_SCOPED_LOCK(lock, &p->session_mutex);
  int ret = SSL_write(p->session, buf, clamp_length(len));
  const bool wants_write = SSL_get_error(p->session, ret) == SSL_ERROR_WANT_WRITE;
  set_needs(sbiod->sbiod_sb->sb_trans_needs_write, wants_write);
  if (wants_write) errno = EWOULDBLOCK;
  return ret;
}

const SockbufIO tlso_sbio = {tlso_sb_setup, tlso_sb_remove, tlso_sb_ctrl,
                             tlso_sb_read,  tlso_sb_write,  tlso_sb_close};

}  // namespace

TlsImpl ldap_int_tls_impl = {
    "OpenSSL",
    tlso_init,
    tlso_destroy,
    tlso_ctx_new,
    tlso_ctx_ref,
    tlso_ctx_free,
    tlso_ctx_init,
    tlso_session_new,
    tlso_session_connect,
    tlso_session_accept,
    tlso_session_upflags,
    tlso_session_errmsg,
    tlso_session_my_dn,
    tlso_session_peer_dn,
    tlso_session_chkhost,
    tlso_session_strength,
    &tlso_sbio,
    tlso_thr_init,
    0,
};
