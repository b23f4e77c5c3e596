// A library preloaded into the program under test in place of the system's syslog calls: every
// openlog and syslog call is appended as one line to the file named by VDS_TEST_SYSLOG, so a
// test sees what the program sends to syslog (ident, options, facility; priority and text)
// without a syslog daemon.
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

namespace {

void Append(const char *fmt, ...) {
  const char *path = getenv("VDS_TEST_SYSLOG");
  if (path == nullptr) return;
  FILE *out = fopen(path, "a");
  if (out == nullptr) return;
  va_list ap;
  va_start(ap, fmt);
  vfprintf(out, fmt, ap);
  va_end(ap);
  fclose(out);
}

void Record(int priority, const char *fmt, va_list ap) {
  char text[4096];
  vsnprintf(text, sizeof text, fmt, ap);
  Append("syslog %d %s", priority, text);
}

}  // namespace

extern "C" {

void openlog(const char *ident, int option, int facility) {
  Append("openlog %s 0x%x 0x%x\n", ident != nullptr ? ident : "(none)", option, facility);
}

void closelog(void) {}

void vsyslog(int priority, const char *fmt, va_list ap) { Record(priority, fmt, ap); }

void syslog(int priority, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  Record(priority, fmt, ap);
  va_end(ap);
}

void __syslog_chk(int priority, int, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  Record(priority, fmt, ap);
  va_end(ap);
}

}  // extern "C"
