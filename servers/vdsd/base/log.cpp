// The server's debug-line writer.
#include "base/log.h"

#include "base/log_format.h"
#include "base/startup_report.h"
#include "base/system_log.h"
#include "vds/ber.h"

void vds_vlog(int level, const char *fmt, va_list ap) {
  if (!vds_log_on(level)) return;
  // A line that only the system log would take is not formatted while that log is not
  // reachable, nor (but counted as dropped) while its queue is full.
  const bool to_debug = (vds_debug & level) != 0;
  const bool kept = (level & VDS_LOG_NONE) != 0 &&
                    vds_startup_reporting.load(std::memory_order_relaxed);
  const bool to_system = (vds_syslog_mask() & level) != 0 && vds_system_log_ready();
  if (!to_debug && !kept && (!to_system || vds_system_log_drops_next())) return;
  char text[4096];
  const int len = vds_log_format(text, sizeof text, fmt, ap);
  if (to_debug) lutil_debug(vds_debug, level, "%s", text);
  if (to_system && len > 0) vds_system_log(ldap_syslog_level, text, static_cast<std::size_t>(len));
  if (kept) vds_startup_report_keep(level, text);
}

bool vds_log_reaches(int level) {
  return (vds_debug & level) != 0 ||
         ((vds_syslog_mask() & level) != 0 && vds_system_log_ready()) ||
         ((level & VDS_LOG_NONE) != 0 && vds_startup_reporting.load(std::memory_order_relaxed));
}

// In parentheses: the name is also the macro of log.h.
void (vds_log)(int level, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vds_vlog(level, fmt, ap);
  va_end(ap);
}
