// The failure path of the invariant checks.
#include <cstdio>
#include <cstdlib>

#include "vds/util.h"

void lutil_assert_fail(const char *expr, const char *file, int line) {
  fprintf(stderr, "%s:%d: assertion failed: %s\n", file, line, expr);
  fflush(stderr);
  abort();
}
