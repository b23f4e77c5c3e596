// Outgoing bind settings: the key table of their text form, the TLS settings handed to a
// client handle, and the connection made from them.
#include "config/bind_settings.h"

#include <strings.h>

#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "base/log.h"
#include "config/tls_directives.h"
#include "config/tls_directives.h"
#include "memory/memory.h"
#include "model/dn.h"
#include "schema/value_functions.h"
#include "vds/ldap_server.h"

namespace {

// The normalisers of the DN and authorization-identity keys, in the key table's signature.
int normalize_dn(unsigned usage, void *, void *, berval *in, berval *out, void *ctx) {
  return dnNormalize(usage, nullptr, nullptr, in, out, ctx);
}

int normalize_authz(unsigned usage, void *, void *, berval *in, berval *out, void *ctx) {
  return authzNormalize(usage, nullptr, nullptr, in, out, ctx);
}

const VerbMask kVersionWords[] = {VDS_VERB("2", 2), VDS_VERB("3", 3), VDS_VERB_END};
const VerbMask kMethodWords[] = {VDS_VERB("none", 0), VDS_VERB("simple", LDAP_AUTH_SIMPLE),
                                 VDS_VERB("sasl", LDAP_AUTH_SASL), VDS_VERB_END};
const VerbMask kStartTlsWords[] = {VDS_VERB("no", VDS_STARTTLS_NO),
                                   VDS_VERB("yes", VDS_STARTTLS_YES),
                                   VDS_VERB("critical", VDS_STARTTLS_CRITICAL), VDS_VERB_END};

#define VDS_KEY(text) berval{sizeof(text) - 1, const_cast<char *>(text)}
#define VDS_AT(field) static_cast<std::uint32_t>(offsetof(BindConf, field))

const CfAuxTable kBindKeys[] = {
    {VDS_KEY("uri="), VDS_AT(bc_uri), 'x', 1, reinterpret_cast<const void *>(&vds_sb_uri)},
    {VDS_KEY("version="), VDS_AT(bc_version), 'i', 0, kVersionWords},
    {VDS_KEY("bindmethod="), VDS_AT(bc_bindmethod), 'i', 0, kMethodWords},
    {VDS_KEY("timeout="), VDS_AT(bc_timeout), 'i', 0, nullptr},
    {VDS_KEY("network-timeout="), VDS_AT(bc_network_timeout), 'i', 0, nullptr},
    {VDS_KEY("binddn="), VDS_AT(bc_binddn), 'b', 1, reinterpret_cast<const void *>(&normalize_dn)},
    {VDS_KEY("credentials="), VDS_AT(bc_credentials), 'b', 1, nullptr},
    {VDS_KEY("saslmech="), VDS_AT(bc_saslmech), 'b', 0, nullptr},
    {VDS_KEY("secprops="), VDS_AT(bc_secprops), 's', 0, nullptr},
    {VDS_KEY("realm="), VDS_AT(bc_realm), 'b', 0, nullptr},
    {VDS_KEY("authcID="), VDS_AT(bc_authcID), 'b', 1, nullptr},
    {VDS_KEY("authzID="), VDS_AT(bc_authzID), 'b', 1,
     reinterpret_cast<const void *>(&normalize_authz)},
    {VDS_KEY("keepalive="), VDS_AT(bc_keepalive), 'x', 0,
     reinterpret_cast<const void *>(&vds_keepalive_parse)},
    // The TLS keys, also read as a table of their own from here on.
    {VDS_KEY("starttls="), VDS_AT(bc_starttls), 'i', 0, kStartTlsWords},
    {VDS_KEY("tls_cert="), VDS_AT(bc_tls_cert), 's', 1, nullptr},
    {VDS_KEY("tls_key="), VDS_AT(bc_tls_key), 's', 1, nullptr},
    {VDS_KEY("tls_cacert="), VDS_AT(bc_tls_cacert), 's', 1, nullptr},
    {VDS_KEY("tls_cacertdir="), VDS_AT(bc_tls_cacertdir), 's', 1, nullptr},
    {VDS_KEY("tls_reqcert="), VDS_AT(bc_tls_reqcert), 's', 0, nullptr},
    {VDS_KEY("tls_cipher_suite="), VDS_AT(bc_tls_cipher_suite), 's', 0, nullptr},
    {VDS_KEY("tls_protocol_min="), VDS_AT(bc_tls_protocol_min), 's', 0, nullptr},
    {VDS_KEY("tls_crlcheck="), VDS_AT(bc_tls_crlcheck), 's', 0, nullptr},
    {berval{0, nullptr}, 0, 0, 0, nullptr},
};

#undef VDS_KEY
#undef VDS_AT

constexpr int kFirstTlsKey = 13;
const CfAuxTable *const kTlsKeys = &kBindKeys[kFirstTlsKey];

// The TLS settings handed to the handle as they are, by option.
struct PlainTlsSetting {
  const char *name;
  char *BindConf::*field;
  int option;
};
constexpr PlainTlsSetting kPlainTls[] = {
    {"tls_cert", &BindConf::bc_tls_cert, LDAP_OPT_X_TLS_CERTFILE},
    {"tls_key", &BindConf::bc_tls_key, LDAP_OPT_X_TLS_KEYFILE},
    {"tls_cacert", &BindConf::bc_tls_cacert, LDAP_OPT_X_TLS_CACERTFILE},
    {"tls_cacertdir", &BindConf::bc_tls_cacertdir, LDAP_OPT_X_TLS_CACERTDIR},
    {"tls_cipher_suite", &BindConf::bc_tls_cipher_suite, LDAP_OPT_X_TLS_CIPHER_SUITE},
};

// The TLS settings handed over as text the library converts.
constexpr PlainTlsSetting kTextTls[] = {
    {"tls_reqcert", &BindConf::bc_tls_reqcert, LDAP_OPT_X_TLS_REQUIRE_CERT},
    {"tls_protocol_min", &BindConf::bc_tls_protocol_min, LDAP_OPT_X_TLS_PROTOCOL_MIN},
    {"tls_crlcheck", &BindConf::bc_tls_crlcheck, LDAP_OPT_X_TLS_CRLCHECK},
};

void free_bv(berval *bv) {
  ch_free(bv->bv_val);
  *bv = berval{0, nullptr};
}

void free_text(char **text) {
  ch_free(*text);
  *text = nullptr;
}

// A keepalive field: a decimal number of at least 0 (none at all is 0), ending at `stop`
// (the end of the text for the last field). False for anything else.
bool read_keepalive_field(const char **p, char stop, int *value) {
  long n = 0;
  const char *s = *p;
  for (; *s >= '0' && *s <= '9'; ++s) {
    n = n * 10 + (*s - '0');
    if (n > INT_MAX) return false;
  }
  if (*s != stop) return false;
  *value = static_cast<int>(n);
  *p = stop == '\0' ? s : s + 1;
  return true;
}

}  // namespace

int vds_sb_uri(berval *value, void *field, const CfAuxTable *, const char *, int direction) {
  auto *uri = static_cast<berval *>(field);
  if (direction == 1) {
    if (uri->bv_val != nullptr) ber_dupbv(value, uri);
    return 0;
  }
  auto *bc = reinterpret_cast<BindConf *>(static_cast<char *>(field) - offsetof(BindConf, bc_uri));
  ch_free(uri->bv_val);
  *uri = *value;  // taken over: the caller's copy is left empty
  *value = berval{0, nullptr};
  if (ldap_is_ldaps_url(uri->bv_val)) bc->bc_tls_do_init = 1;
  return 0;
}

int vds_keepalive_parse(berval *value, void *field, const CfAuxTable *, const char *,
                        int direction) {
  auto *sk = static_cast<KeepaliveSettings *>(field);
  if (direction == 1) {
    char text[48];
    const int n = std::snprintf(text, sizeof text, "%d:%d:%d", sk->idle, sk->probes, sk->interval);
    ber_mem2bv(text, static_cast<ber_len_t>(n), 1, value);
    return 0;
  }
  const char *p = value->bv_val != nullptr ? value->bv_val : "";
  KeepaliveSettings read{};
  if (!read_keepalive_field(&p, ':', &read.idle) || !read_keepalive_field(&p, ':', &read.probes) ||
      !read_keepalive_field(&p, '\0', &read.interval))
    return -1;
  *sk = read;
  return 0;
}

int bindconf_parse(const char *word, BindConf *bc) {
  if (vds_cf_aux_table_parse(word, bc, kTlsKeys, "tls config") == 0) {
    bc->bc_tls_do_init = 1;
    return 0;
  }
  return vds_cf_aux_table_parse(word, bc, kBindKeys, "bind config");
}

int bindconf_tls_parse(const char *word, BindConf *bc) {
  if (vds_cf_aux_table_parse(word, bc, kTlsKeys, "tls config") != 0) return -1;
  bc->bc_tls_do_init = 1;
  return 0;
}

int bindconf_unparse(BindConf *bc, berval *out) {
  return vds_cf_aux_table_unparse(bc, out, kBindKeys);
}

int bindconf_tls_unparse(BindConf *bc, berval *out) {
  return vds_cf_aux_table_unparse(bc, out, kTlsKeys);
}

void bindconf_free(BindConf *bc) {
  for (berval *bv : {&bc->bc_uri, &bc->bc_binddn, &bc->bc_credentials, &bc->bc_saslmech,
                     &bc->bc_realm, &bc->bc_authcID, &bc->bc_authzID})
    free_bv(bv);
  for (char **text : {&bc->bc_secprops, &bc->bc_tls_cert, &bc->bc_tls_key, &bc->bc_tls_cacert,
                      &bc->bc_tls_cacertdir, &bc->bc_tls_reqcert, &bc->bc_tls_cipher_suite,
                      &bc->bc_tls_protocol_min, &bc->bc_tls_crlcheck})
    free_text(text);
  if (bc->bc_tls_ctx != nullptr) ldap_pvt_tls_ctx_free(bc->bc_tls_ctx);
  bc->bc_tls_ctx = nullptr;
}

void bindconf_tls_defaults(BindConf *bc) {
  if (!bc->bc_tls_do_init) return;
  for (const PlainTlsSetting &s : kPlainTls) {
    char *&field = bc->*s.field;
    if (field != nullptr) continue;
    char *value = nullptr;
    if (ldap_pvt_tls_get_option(vds_tls_ld, s.option, &value) == 0) field = value;
  }
  if (bc->bc_tls_reqcert == nullptr) bc->bc_tls_reqcert = ch_strdup("demand");
  if (bc->bc_tls_crlcheck == nullptr) {
    char *word = nullptr;
    if (vds_tls_get_config(vds_tls_ld, LDAP_OPT_X_TLS_CRLCHECK, &word) == 0)
      bc->bc_tls_crlcheck = word;
  }
}

int bindconf_tls_set(BindConf *bc, LDAP *ld) {
  bc->bc_tls_do_init = 0;
  int result = 0;
  int set = 0;
  for (const PlainTlsSetting &s : kPlainTls) {
    const char *value = bc->*s.field;
    if (value == nullptr) continue;
    if (ldap_set_option(ld, s.option, value) != LDAP_OPT_SUCCESS) {
      vds_log(VDS_LOG_ANY, "bindconf_tls_set: failed to set %s to %s\n", s.name, value);
      result = -1;
    } else {
      ++set;
    }
  }
  for (const PlainTlsSetting &s : kTextTls) {
    const char *value = bc->*s.field;
    if (value == nullptr) continue;
    if (ldap_int_tls_config(ld, s.option, value) != 0) {
      vds_log(VDS_LOG_ANY, "bindconf_tls_set: failed to set %s to %s\n", s.name, value);
      result = -1;
    } else {
      ++set;
    }
  }
  if (set > 0) {
    if (bc->bc_tls_ctx != nullptr) ldap_pvt_tls_ctx_free(bc->bc_tls_ctx);
    bc->bc_tls_ctx = nullptr;
    int is_server = 0;
    const int rc = ldap_pvt_tls_set_option(ld, LDAP_OPT_X_TLS_NEWCTX, &is_server);
    if (rc != 0) return rc;
    ldap_pvt_tls_get_option(ld, LDAP_OPT_X_TLS_CTX, &bc->bc_tls_ctx);
  }
  return result;
}

void vds_client_keepalive(LDAP *ld, const KeepaliveSettings *sk) {
  if (sk == nullptr) return;
  if (sk->idle != 0) ldap_set_option(ld, LDAP_OPT_X_KEEPALIVE_IDLE, &sk->idle);
  if (sk->probes != 0) ldap_set_option(ld, LDAP_OPT_X_KEEPALIVE_PROBES, &sk->probes);
  if (sk->interval != 0) ldap_set_option(ld, LDAP_OPT_X_KEEPALIVE_INTERVAL, &sk->interval);
}

namespace {

int sasl_bind(LDAP *ld, BindConf *bc) {
  const char *uri = bc->bc_uri.bv_val;
  if (bc->bc_secprops != nullptr) {
    const int rc = ldap_set_option(ld, LDAP_OPT_X_SASL_SECPROPS, bc->bc_secprops);
    if (rc != LDAP_OPT_SUCCESS) {
      vds_log(VDS_LOG_ANY,
              "vds_client_connect: error, ldap_set_option (%s,SECPROPS,\"%s\") failed!\n", uri,
              bc->bc_secprops);
      return rc;
    }
  }
  SaslDefaults *defaults =
      lutil_sasl_defaults(ld, bc->bc_saslmech.bv_val, bc->bc_realm.bv_val, bc->bc_authcID.bv_val,
                          bc->bc_credentials.bv_val, bc->bc_authzID.bv_val);
  if (defaults == nullptr) return LDAP_OTHER;
  int rc = ldap_sasl_interactive_bind_s(ld, bc->bc_binddn.bv_val, bc->bc_saslmech.bv_val,
                                        nullptr, nullptr, LDAP_SASL_QUIET, lutil_sasl_interact,
                                        defaults);
  lutil_sasl_freedefs(defaults);
  if (rc != LDAP_SUCCESS) {
    vds_log(VDS_LOG_ANY, "vds_client_connect: URI=%s ldap_sasl_interactive_bind_s failed (%d)\n",
            uri, rc);
    // Kerberos without a ticket yet: worth trying again later, like a server that is down.
    if (bc->bc_saslmech.bv_val != nullptr && std::strcmp(bc->bc_saslmech.bv_val, "GSSAPI") == 0 &&
        rc == LDAP_LOCAL_ERROR)
      rc = LDAP_SERVER_DOWN;
  }
  return rc;
}

int simple_bind(LDAP *ld, BindConf *bc) {
  const int rc = ldap_sasl_bind_s(ld, bc->bc_binddn.bv_val, LDAP_SASL_SIMPLE, &bc->bc_credentials,
                                  nullptr, nullptr, nullptr);
  if (rc != LDAP_SUCCESS) {
    vds_log(VDS_LOG_ANY, "vds_client_connect: URI=%s DN=\"%s\" ldap_sasl_bind_s failed (%d)\n",
            bc->bc_uri.bv_val, bc->bc_binddn.bv_val != nullptr ? bc->bc_binddn.bv_val : "", rc);
  }
  return rc;
}

// Whether the configured bind sends its password readable on the wire: a simple bind with
// credentials, or a SASL mechanism that carries the password as it is.
bool sends_clear_secret(const BindConf *bc) {
  if (bc->bc_bindmethod == LDAP_AUTH_SIMPLE) return bc->bc_credentials.bv_len != 0;
  if (bc->bc_bindmethod != LDAP_AUTH_SASL || bc->bc_saslmech.bv_val == nullptr) return false;
  return strcasecmp(bc->bc_saslmech.bv_val, "PLAIN") == 0 ||
         strcasecmp(bc->bc_saslmech.bv_val, "LOGIN") == 0;
}

// Everything after the handle exists: 0, or the failure (logged).
int secure_and_bind(LDAP *ld, BindConf *bc) {
  const char *uri = bc->bc_uri.bv_val;
  if (bc->bc_version != 0) ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &bc->bc_version);
  if (bc->bc_timeout != 0) {
    const timeval tv{bc->bc_timeout, 0};
    ldap_set_option(ld, LDAP_OPT_TIMEOUT, &tv);
  }
  if (bc->bc_network_timeout != 0) {
    const timeval tv{bc->bc_network_timeout, 0};
    ldap_set_option(ld, LDAP_OPT_NETWORK_TIMEOUT, &tv);
  }
  vds_client_keepalive(ld, &bc->bc_keepalive);

  int rc = 0;
  if (bc->bc_tls_do_init)
    rc = bindconf_tls_set(bc, ld);
  else if (bc->bc_tls_ctx != nullptr)
    rc = ldap_set_option(ld, LDAP_OPT_X_TLS_CTX, bc->bc_tls_ctx);
  if (rc != 0) {
    vds_log(VDS_LOG_ANY, "vds_client_connect: URI=%s TLS context initialization failed (%d)\n",
            uri, rc);
    return rc;
  }

  if (bc->bc_starttls != VDS_STARTTLS_NO) {
    rc = ldap_start_tls_s(ld, nullptr, nullptr);
    if (rc != LDAP_SUCCESS) {
      // Without TLS, a bind that would send a password in the clear fails as in critical mode.
      const bool critical = bc->bc_starttls == VDS_STARTTLS_CRITICAL || sends_clear_secret(bc);
      vds_log(VDS_LOG_ANY, "vds_client_connect: URI=%s %s, ldap_start_tls failed (%d)\n", uri,
              critical ? "Error" : "Warning", rc);
      if (critical) return rc;
    }
  }

  switch (bc->bc_bindmethod) {
    case LDAP_AUTH_SASL:
      return sasl_bind(ld, bc);
    case LDAP_AUTH_SIMPLE:
      return simple_bind(ld, bc);
    default:
      return LDAP_SUCCESS;
  }
}

}  // namespace

int vds_client_connect(LDAP **ldp, BindConf *bc) {
  *ldp = nullptr;
  LDAP *ld = nullptr;
  const int rc = ldap_initialize(&ld, bc->bc_uri.bv_val);
  if (rc != LDAP_SUCCESS) {
    vds_log(VDS_LOG_ANY, "vds_client_connect: ldap_initialize(%s) failed (%d)\n",
            bc->bc_uri.bv_val != nullptr ? bc->bc_uri.bv_val : "", rc);
    return rc;
  }
  const int bound = secure_and_bind(ld, bc);
  if (bound != LDAP_SUCCESS) {
    ldap_unbind_ext(ld, nullptr, nullptr);
    return bound;
  }
  *ldp = ld;
  return LDAP_SUCCESS;
}
