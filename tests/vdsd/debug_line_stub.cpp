// A weak stand-in for the server's debug-line writer with its line format ("%08x " and the
// message, to standard error), so that these tests link whether or not the BER library carries
// the writer; the library's own definition takes precedence whenever it is linked.
#include <cstdarg>
#include <cstdio>
#include <ctime>

#include "vds/ber.h"

__attribute__((weak)) void lutil_debug(int debug, int level, const char *fmt, ...) {
  if ((level & debug) == 0) return;
  char line[4096];
  snprintf(line, sizeof line, "%08x ", static_cast<unsigned>(time(nullptr)));
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(line + 9, sizeof line - 9, fmt, ap);
  va_end(ap);
  fputs(line, stderr);
}
