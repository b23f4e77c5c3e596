// The shared handler of the global table: the dispatch by operation and handler code.
#include <cstdio>

#include "auth/authz.h"
#include "base/log.h"
#include "config/global_table.h"
#include "config/sasl_directives.h"
#include "config/schema_module_directives.h"

namespace {

constexpr char kRestartNotice[] = "change requires vdsd restart";
constexpr char kDefaultAuthzPolicy[] = "none";

// Codes whose delete is refused, and codes whose delete is accepted and changes nothing.
bool delete_refused(int code) {
  switch (code) {
    case CFG_BACKEND: case CFG_DATABASE: case CFG_OID: case CFG_DIT: case CFG_ATOPT:
    case CFG_ROOTDSE: case CFG_MODPATH:
      return true;
    default:
      return code >= CFG_TLS_RAND && code <= CFG_TLS_CRLCHECK;
  }
}

bool delete_kept(int code) {
  switch (code) {
    case CFG_CONCUR: case CFG_THREADS: case CFG_RO: case CFG_DEPTH: case CFG_LASTMOD:
    case CFG_SASLSECP: case CFG_SSTR_IF_MAX: case CFG_SSTR_IF_MIN:
    case CFG_TTHREADS: case CFG_MONITORING: case CFG_ACL_ADD: case CFG_SYNC_SUBENTRY:
    case CFG_LTHREADS:
      return true;
    default:
      return false;
  }
}

}  // namespace

int config_generic(ConfigContext *c) {
  const int code = c->handler_code;
  if (c->op == CONFIG_OP_EMIT) {
    if (code == CFG_BACKEND || code == CFG_DATABASE || code < 1 || code > CFG_LTHREADS ||
        (code >= CFG_TLS_RAND && code <= 14) || code == 29)
      return 1;
  } else if (c->op == CONFIG_OP_DELETE) {
    if (delete_refused(code)) return 1;
    if (delete_kept(code)) return 0;
    if (code == CFG_AZPOLICY) {
      // The policy takes its default again at once.
      vds_sasl_setpolicy(kDefaultAuthzPolicy);
      return 0;
    }
    if (code == CFG_REWRITE || code == CFG_MODLOAD || code == CFG_AZREGEXP) {
      // The running server keeps what it has: the change says so instead of passing for
      // done.
      std::snprintf(c->log_prefix, sizeof c->log_prefix, "%s", kRestartNotice);
      config_reply(c, "%s", kRestartNotice);
      return 0;
    }
  }
  int rc = config_schema_setting(c);
  if (rc == -1) rc = config_sasl_setting(c);
  if (rc == -1) rc = config_runtime_setting(c);
  if (rc == -1) rc = config_section_setting(c);
  if (rc == -1) {
    if (c->op == CONFIG_OP_EMIT || c->op == CONFIG_OP_DELETE) return 1;
    vds_log(VDS_LOG_ANY, "%s: unknown CFG_TYPE %d.\n", c->log_prefix, code);
    return 1;
  }
  return rc;
}
