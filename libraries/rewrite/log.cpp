// Diagnostics of the rewrite engine and the orderings of its trees.
#include <syslog.h>

#include <cstdarg>
#include <strings.h>

#include "rewrite-int.h"

namespace rewrite_detail {

void log(int level, const char *fmt, ...) {
  bool to_debug = ldap_log_check(nullptr, level) != 0;
  bool to_syslog = (ldap_syslog & level) != 0;
  if (!to_debug && !to_syslog) return;
  char text[4096];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  if (to_debug) lutil_debug(level, level, "%s", text);
  if (to_syslog) syslog(ldap_syslog_level, "%s", text);
}

int context_cmp(const void *a, const void *b) {
  return strcasecmp(static_cast<const RewriteContext *>(a)->lc_name,
                    static_cast<const RewriteContext *>(b)->lc_name);
}

int builtin_map_cmp(const void *a, const void *b) {
  return strcasecmp(static_cast<const RewriteBuiltinMap *>(a)->lb_name,
                    static_cast<const RewriteBuiltinMap *>(b)->lb_name);
}

int var_cmp(const void *a, const void *b) {
  return strcasecmp(static_cast<const RewriteVar *>(a)->lv_name,
                    static_cast<const RewriteVar *>(b)->lv_name);
}

}  // namespace rewrite_detail
