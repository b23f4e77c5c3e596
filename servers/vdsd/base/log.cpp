// The server's debug-line writer.
#include "base/log.h"

#include <cstdio>
#include <syslog.h>

#include "base/startup_report.h"
#include "vds/ber.h"

void vds_vlog(int level, const char *fmt, va_list ap) {
  if (!vds_log_on(level)) return;
  char text[4096];
  vsnprintf(text, sizeof text, fmt, ap);
  lutil_debug(vds_debug, level, "%s", text);
  if (vds_syslog_mask() & level) syslog(ldap_syslog_level, "%s", text);
  vds_startup_report_keep(level, text);
}

// In parentheses: the name is also the macro of log.h.
void (vds_log)(int level, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vds_vlog(level, fmt, ap);
  va_end(ap);
}
