// What a client supplies to the shared module, for the tests that call the module in their own
// process: every shared letter, no letter of its own, and a usage that says only that it ran.
#include <cstdio>
#include <cstdlib>

#include "common.h"

const char options[] = "cCd:D:e:f:h:H:IMnNo:O:p:P:QR:U:vVw:WxX:y:Y:Z";
const char __Version[] = "tooltest 1.0 (in-process)";

void usage() {
  fputs("(usage)\n", stderr);
  tool_common_usage();
  exit(EXIT_FAILURE);
}

int handle_private_option(int) { return 0; }
