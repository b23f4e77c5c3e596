// Diagnostics of the memory functions.
#include "memory_log.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <syslog.h>
#include <unistd.h>

#include "globals.h"
#include "vds/ber.h"

namespace {

void write_line(int level, const char *fmt, va_list ap) {
  char text[4096];
  vsnprintf(text, sizeof text, fmt, ap);
  lutil_debug(vds_debug, level, "%s", text);
  if (ldap_syslog & level) syslog(ldap_syslog_level, "%s", text);
}

}  // namespace

void vds_memory_log(int level, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  write_line(level, fmt, ap);
  va_end(ap);
}

void vds_memory_exhausted(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  write_line(LBER_DEBUG_ANY, fmt, ap);
  va_end(ap);
  // No exit handlers: other threads keep running and may hold the allocator.
  _exit(EXIT_FAILURE);
}
