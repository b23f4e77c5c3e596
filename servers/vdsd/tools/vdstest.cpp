// vdstest: reads and checks the configuration as the server would (and, unless -u, starts the
// databases), then checks that the server could write its process-id and arguments files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/log.h"
#include "base/run_mode.h"
#include "tools/tool_globals.h"
#include "tools/tools.h"

namespace {

constexpr char kProgname[] = "vdstest";

void unable_to_open(const char *fname) {
  const int err = errno;
  vds_log(VDS_LOG_ANY, "unable to open file \"%s\": %d (%s)\n", fname, err, std::strerror(err));
}

}  // namespace

// Whether the server could write the file, found out without changing anything there: an
// existing file (a symbolic link included) is only opened for writing, never truncated and
// never followed, with the rights of the user that runs the tool; a missing one is created
// exclusively and removed again, and nothing else is removed. 0, or -1 after logging why not.
int test_file(const char *fname, const char *ftype) {
  struct stat st;
  if (lstat(fname, &st) == 0) {
    const int fd = open(fname, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd >= 0) {
      close(fd);
      return 0;
    }
    if (errno == EACCES || errno == EPERM || errno == EROFS) {
      vds_log(VDS_LOG_ANY, "%s file \"%s\" exists, but user does not have access\n", ftype, fname);
    } else {
      unable_to_open(fname);
    }
    return -1;
  }
  if (errno == ENOENT) {
    const int fd = open(fname, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      unable_to_open(fname);
      return -1;
    }
    close(fd);
    unlink(fname);
    return 0;
  }
  const int err = errno;
  vds_log(VDS_LOG_ANY, "unable to stat file \"%s\": %d (%s)\n", fname, err, std::strerror(err));
  return -1;
}

int vdstest(int argc, char **argv) {
  vds_tool_init(kProgname, VDSTEST, argc, argv);
  if (vdsd_pid_file != nullptr && test_file(vdsd_pid_file, "pid") != 0) return 1;
  if (vdsd_args_file != nullptr && test_file(vdsd_args_file, "args") != 0) return 1;
  if (tg->tg_quiet == 0) std::fprintf(stderr, "config file testing succeeded\n");
  return vds_tool_destroy() != 0 ? 1 : 0;
}
