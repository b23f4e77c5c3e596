// The failure path of the invariant checks that every library and the server share.
#include <cstdio>
#include <cstdlib>

#include "vds/ber.h"

void ber_pvt_assert_fail(const char *expr, const char *file, int line) {
  std::fprintf(stderr, "%s:%d: assertion failed: %s\n", file, line, expr);
  std::fflush(stderr);
  std::abort();
}
