// The tools not built yet: each says so and fails.
#include <cstdio>

#include "tools/tools.h"

namespace {

int not_built(const char *tool) {
  std::fprintf(stderr, "%s: this tool is not built\n", tool);
  return 1;
}

}  // namespace

int vdspasswd(int, char **) { return not_built("vdspasswd"); }
int vdsauth(int, char **) { return not_built("vdsauth"); }
int vdsacl(int, char **) { return not_built("vdsacl"); }
