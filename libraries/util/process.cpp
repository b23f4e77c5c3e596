// Process and descriptor helpers of a daemon: signal handlers, whole-file locks, the wake-up
// pair, peer credentials of local sockets and detaching from the terminal.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>

#include "vds/util.h"

namespace {

// Descriptors closed by a detach, at most.
constexpr long kMaxDescriptors = 4096;
constexpr int kForkTries = 5;
constexpr unsigned kForkRetrySeconds = 5;

// Sends standard input, output and error to /dev/null (or, failing that, to the root
// directory read-only); they stay as they are when nothing can be opened.
void redirect_standard_descriptors() {
  int fd = open("/dev/null", O_RDWR);
  if (fd == -1) fd = open("/dev/null", O_RDONLY);
  if (fd == -1) fd = open("/", O_RDONLY);
  if (fd == -1) {
    perror("/dev/null");
    return;
  }
  dup2(fd, STDIN_FILENO);
  dup2(fd, STDOUT_FILENO);
  dup2(fd, STDERR_FILENO);
  if (fd > STDERR_FILENO) close(fd);
}

}  // namespace

lutil_sig_t lutil_sigaction(int sig, lutil_sig_t handler) {
  struct sigaction action {};
  struct sigaction previous {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  if (sigaction(sig, &action, &previous) < 0) return SIG_DFL;
  return previous.sa_handler;
}

int lutil_lockf(int fd) { return lockf(fd, F_LOCK, 0); }

int lutil_unlockf(int fd) { return lockf(fd, F_ULOCK, 0); }

int lutil_pair(int fds[2]) { return pipe(fds); }

int lutil_getpeereid(int s, uid_t *euid, gid_t *egid) {
  ucred_t *credentials = nullptr;
  if (getpeerucred(s, &credentials) != 0) return -1;
  *euid = ucred_geteuid(credentials);
  *egid = ucred_getegid(credentials);
  ucred_free(credentials);
  return 0;
}

int lutil_detach(int debug, int do_close) {
  long nfds = sysconf(_SC_OPEN_MAX);
  if (nfds < 0 || nfds > kMaxDescriptors) nfds = kMaxDescriptors;

  if (!debug) {
    for (int i = 0; i < kForkTries; ++i) {
      pid_t pid = fork();
      if (pid > 0) return pid;
      if (pid == 0) break;
      sleep(kForkRetrySeconds);
    }
    redirect_standard_descriptors();
    if (do_close) {
      for (long fd = STDERR_FILENO + 1; fd < nfds; ++fd) close(static_cast<int>(fd));
    }
    setsid();
  }
  lutil_sigaction(SIGPIPE, SIG_IGN);
  return 0;
}
