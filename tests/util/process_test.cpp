// Process and descriptor helpers over real processes, files and sockets.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "temp_dir.h"
#include "vds/util.h"

namespace {

// Runs body in a child process and returns its exit status (-1 when it did not exit).
int InChild(const std::function<int()> &body) {
  // Output still buffered at the fork would exist in both processes and could be written twice, so
  // it is flushed first.
  fflush(nullptr);
  pid_t pid = fork();
  // _exit skips the exit handlers and destructors that belong to the parent, such as the removal
  // of a temporary directory. The body's result must fit in 0 to 255, since only the low 8 bits
  // reach the parent.
  if (pid == 0) _exit(body());
  int status = 0;
  // A child killed by a signal also ends up here, so a crash cannot pass for a status of 0.
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// Compares the device number and not the path, so it works on a bare descriptor. The character
// device test comes along because st_rdev only has meaning for device files.
bool IsDevNull(int fd) {
  struct stat a, b;
  return fstat(fd, &a) == 0 && stat("/dev/null", &b) == 0 && S_ISCHR(a.st_mode) &&
         a.st_rdev == b.st_rdev;
}

// A null new action makes sigaction a pure query that leaves the handler as it is.
bool SigpipeIgnored() {
  struct sigaction current {};
  return sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

void first_handler(int) {}
void second_handler(int) {}

TEST(Sigaction, ReturnsThePreviousHandlerAndRestartsCalls) {
  // Handlers are changed in a child so that the test process keeps its own. Failures there are
  // reported by exit status, a different number for each step, because an expectation failing in
  // the child would not be recorded in the parent.
  EXPECT_EQ(InChild([] {
              lutil_sigaction(SIGUSR1, first_handler);
              if (lutil_sigaction(SIGUSR1, second_handler) != first_handler) return 1;
              struct sigaction current {};
              sigaction(SIGUSR1, nullptr, &current);
              // SA_RESTART lets interrupted system calls resume instead of failing with EINTR.
              if (current.sa_handler != second_handler || !(current.sa_flags & SA_RESTART)) {
                return 2;
              }
              if (lutil_sigaction(SIGUSR1, SIG_IGN) != second_handler) return 3;
              if (lutil_sigaction(SIGUSR1, SIG_DFL) != SIG_IGN) return 4;
              return 0;
            }),
            0);
}

TEST(Pair, IsAPipeFromOneToZero) {
  int fds[2];
  ASSERT_EQ(lutil_pair(fds), 0);
  ASSERT_EQ(write(fds[1], "0", 1), 1);
  char c = 0;
  EXPECT_EQ(read(fds[0], &c, 1), 1);
  EXPECT_EQ(c, '0');
  close(fds[0]);
  close(fds[1]);
}

TEST(Lockf, KeepsOtherProcessesOutUntilUnlocked) {
  vds_test::TempDir dir;
  std::string path = dir / "lock";
  int fd = open(path.c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  // A process is never kept out by its own lockf lock, so this has to run in a child, which does
  // not inherit the lock. F_TLOCK fails at once instead of waiting, and the result becomes the
  // exit status: 0 for locked, 1 for refused.
  auto try_lock = [&] {
    int other = open(path.c_str(), O_RDWR);
    return lockf(other, F_TLOCK, 0) == 0 ? 0 : 1;
  };
  ASSERT_EQ(lutil_lockf(fd), 0);
  EXPECT_EQ(InChild(try_lock), 1);
  ASSERT_EQ(lutil_unlockf(fd), 0);
  EXPECT_EQ(InChild(try_lock), 0);
  close(fd);
}

TEST(PeerCredentials, OfALocalSocketAreThePeersEffectiveIds) {
  vds_test::TempDir dir;
  int pair[2];
  // Both ends belong to this process, so the peer's ids are its own effective ids.
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  uid_t uid = 12345;
  gid_t gid = 12345;
  EXPECT_EQ(lutil_getpeereid(pair[0], &uid, &gid), 0);
  EXPECT_EQ(uid, geteuid());
  EXPECT_EQ(gid, getegid());
  close(pair[0]);
  close(pair[1]);

  // A listener on a path, and a client connecting to it.
  std::string path = dir / "ldapi";
  int listener = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  int client = socket(AF_UNIX, SOCK_STREAM, 0);
  // Connecting before accept does not block, because the listener's backlog has room to queue the
  // connection. That lets a single thread play both sides.
  ASSERT_EQ(connect(client, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
  int accepted = accept(listener, nullptr, nullptr);
  ASSERT_GE(accepted, 0);
  // Reset so that the values left by the socket pair cannot pass for an answer about this socket.
  uid = gid = 12345;
  EXPECT_EQ(lutil_getpeereid(accepted, &uid, &gid), 0);
  EXPECT_EQ(uid, geteuid());
  EXPECT_EQ(gid, getegid());
  close(accepted);
  close(client);
  close(listener);
}

TEST(PeerCredentials, OtherDescriptorsHaveNone) {
  vds_test::TempDir dir;
  std::string path = dir / "file";
  int file = open(path.c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(file, 0);

  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  // The port was left at 0, so the system picked one at bind; getsockname writes it into addr for
  // the connect below.
  socklen_t len = sizeof addr;
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr *>(&addr), &len), 0);
  int client = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(connect(client, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
  int accepted = accept(listener, nullptr, nullptr);
  ASSERT_GE(accepted, 0);

  // A local socket without a peer, which shows that the address family alone is not enough.
  int unconnected = socket(AF_UNIX, SOCK_STREAM, 0);
  for (int fd : {file, accepted, unconnected}) {
    // Two different marker values show that a failed call writes neither id and does not mix them
    // up.
    uid_t uid = 12345;
    gid_t gid = 54321;
    EXPECT_EQ(lutil_getpeereid(fd, &uid, &gid), -1) << fd;
    EXPECT_EQ(uid, 12345u);
    EXPECT_EQ(gid, 54321u);
  }
  for (int fd : {file, accepted, client, listener, unconnected}) close(fd);
}

TEST(Detach, WithTheDebugFlagStaysInTheProcess) {
  EXPECT_EQ(InChild([] {
              pid_t pid = getpid();
              pid_t sid = getsid(0);
              struct stat before, after;
              fstat(STDERR_FILENO, &before);
              // The debug flag wins over the second argument: there is no fork, no new session and
              // the descriptors stay open. Comparing inode and device shows that standard error is
              // still the same file. Ignoring SIGPIPE happens in this mode too.
              if (lutil_detach(1, 1) != 0) return 1;
              fstat(STDERR_FILENO, &after);
              if (getpid() != pid || getsid(0) != sid) return 2;
              if (before.st_ino != after.st_ino || before.st_dev != after.st_dev) return 3;
              return SigpipeIgnored() ? 0 : 4;
            }),
            0);
}

// The server's start: the parent waits on a pipe for one byte from the detached child.
TEST(Detach, ForksAChildThatReportsOverThePipe) {
  EXPECT_EQ(InChild([] {
              int fds[2];
              if (lutil_pair(fds) != 0) return 10;
              // Returns like fork: 0 in the detached child and the child's pid in the parent.
              pid_t pid = lutil_detach(0, 0);
              if (pid == 0) {
                // The detached child: a session of its own, standard descriptors on
                // /dev/null, SIGPIPE ignored, the pipe still open.
                close(fds[0]);
                bool ok = getsid(0) == getpid() && IsDevNull(0) && IsDevNull(1) &&
                          IsDevNull(2) && SigpipeIgnored();
                char byte = ok ? '1' : 'x';
                _exit(write(fds[1], &byte, 1) == 1 ? 0 : 1);
              }
              if (pid < 0) return 11;
              // With the parent's copy of the write end closed, a child that dies without writing
              // produces end of file, so the read fails right away instead of the poll running out
              // its 20 seconds.
              close(fds[1]);
              pollfd p{fds[0], POLLIN, 0};
              char byte = 0;
              if (poll(&p, 1, 20000) != 1 || read(fds[0], &byte, 1) != 1) return 12;
              int status = 0;
              // Waiting on the returned pid works only because the detached process is a direct
              // child of this one.
              if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return 13;
              if (WEXITSTATUS(status) != 0) return 14;
              return byte == '1' ? 0 : 15;
            }),
            0);
}

TEST(Detach, ClosesTheOtherDescriptorsWhenAsked) {
  EXPECT_EQ(InChild([] {
              // Descriptor 5 is opened on purpose, so that EBADF in the child means it was closed
              // and not that it never existed.
              if (dup2(STDERR_FILENO, 5) != 5) return 10;
              pid_t pid = lutil_detach(0, 1);
              if (pid == 0) {
                bool closed = fcntl(5, F_GETFD) == -1 && errno == EBADF;
                // Descriptors 0 to 2 must be open on /dev/null even when the others are closed.
                _exit(closed && IsDevNull(0) && IsDevNull(1) && IsDevNull(2) ? 0 : 1);
              }
              if (pid < 0) return 11;
              // The parent keeps its descriptors.
              if (fcntl(5, F_GETFD) == -1) return 12;
              int status = 0;
              if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return 13;
              return WEXITSTATUS(status);
            }),
            0);
}

}  // namespace
