// The TLS directives: options of the server's TLS handle set, shown and reset, and the TLS
// context rebuilt after a change through the configuration backend.
#include "config/tls_directives.h"

#include <cstdio>

#include "base/connection_settings.h"
#include "base/log.h"
#include "config/global_table.h"
#include "frontend/extended.h"
#include "memory/memory.h"
#include "vds/ldap_server.h"
#include "vds/util.h"

LDAP *vds_tls_ld = nullptr;

namespace {

struct TlsOptionRow {
  int code;    // handler code of the directive
  int option;  // the TLS layer's option
};

constexpr TlsOptionRow kTlsOptions[] = {
    {CFG_TLS_RAND, LDAP_OPT_X_TLS_RANDOM_FILE},
    {CFG_TLS_CIPHER, LDAP_OPT_X_TLS_CIPHER_SUITE},
    {CFG_TLS_PROTOCOL_MIN, LDAP_OPT_X_TLS_PROTOCOL_MIN},
    {CFG_TLS_CERT_FILE, LDAP_OPT_X_TLS_CERTFILE},
    {CFG_TLS_CERT_KEY, LDAP_OPT_X_TLS_KEYFILE},
    {CFG_TLS_CA_PATH, LDAP_OPT_X_TLS_CACERTDIR},
    {CFG_TLS_CA_FILE, LDAP_OPT_X_TLS_CACERTFILE},
    {CFG_TLS_DH_FILE, LDAP_OPT_X_TLS_DHFILE},
    {CFG_TLS_VERIFY, LDAP_OPT_X_TLS_REQUIRE_CERT},
    {CFG_TLS_CRLCHECK, LDAP_OPT_X_TLS_CRLCHECK},
};

struct LevelWord {
  int value;
  const char *word;
};

// How the levels are shown; "hard" also stands for on, yes and true when read.
constexpr LevelWord kVerifyWords[] = {
    {LDAP_OPT_X_TLS_NEVER, "never"}, {LDAP_OPT_X_TLS_ALLOW, "allow"},
    {LDAP_OPT_X_TLS_TRY, "try"},     {LDAP_OPT_X_TLS_DEMAND, "demand"},
    {LDAP_OPT_X_TLS_HARD, "hard"},
};
constexpr LevelWord kCrlWords[] = {
    {LDAP_OPT_X_TLS_CRL_NONE, "none"},
    {LDAP_OPT_X_TLS_CRL_PEER, "peer"},
    {LDAP_OPT_X_TLS_CRL_ALL, "all"},
};

constexpr char kUnknownOption[] = "%s: unknown tls_option <0x%x>\n";
constexpr char kUnparsable[] = "%s: unable to parse %s \"%s\"\n";

// The option of the handler code, or 0 when the code is not a TLS row.
int option_of(int code) {
  for (const TlsOptionRow &row : kTlsOptions)
    if (row.code == code) return row.option;
  return 0;
}

template <std::size_t N>
const char *word_of(const LevelWord (&table)[N], int value) {
  for (const LevelWord &row : table)
    if (row.value == value) return row.word;
  return nullptr;
}

// Drops the string the engine converted for a CT_STRING row.
void drop_converted(ConfigContext *c) {
  ch_free(c->value_string);
  c->value_string = nullptr;
}

}  // namespace

int vds_tls_get_config(LDAP *ld, int option, char **text) {
  *text = nullptr;
  int value = 0;
  const char *word = nullptr;
  switch (option) {
    case LDAP_OPT_X_TLS_REQUIRE_CERT:
    case LDAP_OPT_X_TLS_CRLCHECK:
      if (ldap_pvt_tls_get_option(ld, option, &value) != 0) return -1;
      word = option == LDAP_OPT_X_TLS_CRLCHECK ? word_of(kCrlWords, value)
                                                : word_of(kVerifyWords, value);
      if (word == nullptr) return -1;
      *text = ch_strdup(word);
      return 0;
    case LDAP_OPT_X_TLS_PROTOCOL_MIN: {
      if (ldap_pvt_tls_get_option(ld, option, &value) != 0) return -1;
      char buf[16];
      std::snprintf(buf, sizeof buf, "%d.%d", (value >> 8) & 0xff, value & 0xff);
      *text = ch_strdup(buf);
      return 0;
    }
    default:
      return -1;
  }
}

int config_tls_option(ConfigContext *c) {
  const int option = option_of(c->handler_code);
  if (option == 0 || option == LDAP_OPT_X_TLS_PROTOCOL_MIN ||
      option == LDAP_OPT_X_TLS_REQUIRE_CERT || option == LDAP_OPT_X_TLS_CRLCHECK) {
    vds_log(VDS_LOG_ANY, kUnknownOption, c->log_prefix, static_cast<unsigned>(c->handler_code));
    return 1;
  }
  // The random seed file is a setting of the whole process, not of the handle.
  LDAP *handle = option == LDAP_OPT_X_TLS_RANDOM_FILE ? nullptr : vds_tls_ld;
  switch (c->op) {
    case CONFIG_OP_EMIT:
      return ldap_pvt_tls_get_option(handle, option, &c->value_string);
    case CONFIG_OP_DELETE:
      c->cleanup = config_tls_cleanup;
      return ldap_pvt_tls_set_option(handle, option, nullptr);
    default:
      drop_converted(c);
      c->cleanup = config_tls_cleanup;
      return ldap_pvt_tls_set_option(handle, option, c->argv[1]);
  }
}

int config_tls_config(ConfigContext *c) {
  const int option = option_of(c->handler_code);
  if (option != LDAP_OPT_X_TLS_PROTOCOL_MIN && option != LDAP_OPT_X_TLS_REQUIRE_CERT &&
      option != LDAP_OPT_X_TLS_CRLCHECK) {
    vds_log(VDS_LOG_ANY, kUnknownOption, c->log_prefix, static_cast<unsigned>(c->handler_code));
    return 1;
  }
  switch (c->op) {
    case CONFIG_OP_EMIT:
      return vds_tls_get_config(vds_tls_ld, option, &c->value_string);
    case CONFIG_OP_DELETE: {
      c->cleanup = config_tls_cleanup;
      int none = 0;
      return ldap_pvt_tls_set_option(vds_tls_ld, option, &none);
    }
    default:
      break;
  }
  drop_converted(c);
  c->cleanup = config_tls_cleanup;
  const char *word = c->argv[1];
  if (option != LDAP_OPT_X_TLS_PROTOCOL_MIN && word[0] >= '0' && word[0] <= '9') {
    int value = 0;
    if (lutil_atoix(&value, word, 10) != 0) {
      vds_log(VDS_LOG_ANY, kUnparsable, c->log_prefix, c->argv[0], word);
      return 1;
    }
    return ldap_pvt_tls_set_option(vds_tls_ld, option, &value);
  }
  return ldap_int_tls_config(vds_tls_ld, option, word);
}

int config_tls_cleanup(ConfigContext *) {
  if (vds_tls_ld == nullptr) return 0;
  // The new context is made first; the one in force is released only once it is replaced, so
  // a change that cannot be applied leaves accepts and StartTLS with the context they had.
  int is_server = 1;
  const int rc = ldap_pvt_tls_set_option(vds_tls_ld, LDAP_OPT_X_TLS_NEWCTX, &is_server);
  if (rc == LDAP_NOT_SUPPORTED) {
    // Settings that name no certificate, key or CA leave the server without TLS, as at
    // start-up.
    if (vds_tls_ctx != nullptr) ldap_pvt_tls_ctx_free(vds_tls_ctx);
    vds_tls_ctx = nullptr;
    return 0;
  }
  if (rc != 0) {
    // The handle lost its context with the attempt: it gets the one still in force again.
    if (vds_tls_ctx != nullptr)
      ldap_pvt_tls_set_option(vds_tls_ld, LDAP_OPT_X_TLS_CTX, vds_tls_ctx);
    return rc;
  }
  void *made = nullptr;
  ldap_pvt_tls_get_option(vds_tls_ld, LDAP_OPT_X_TLS_CTX, &made);
  if (vds_tls_ctx != nullptr) ldap_pvt_tls_ctx_free(vds_tls_ctx);
  vds_tls_ctx = made;
  starttls_load();
  return 0;
}
