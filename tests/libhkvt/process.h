// Child processes for the kvt tests: a forked child runs a function and exits with its
// result; pipes let parent and child wait for each other.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

namespace kvttest {

class Pipe {
 public:
  Pipe() {
    if (pipe(fds_) != 0) fds_[0] = fds_[1] = -1;
  }
  ~Pipe() {
    close_read();
    close_write();
  }
  void close_read() {
    if (fds_[0] >= 0) ::close(fds_[0]);
    fds_[0] = -1;
  }
  void close_write() {
    if (fds_[1] >= 0) ::close(fds_[1]);
    fds_[1] = -1;
  }
  bool send(const std::string &msg) {
    std::string line = msg + "\n";
    return ::write(fds_[1], line.data(), line.size()) == ssize_t(line.size());
  }
  // One line, without its newline; empty at end of input.
  std::string receive() {
    std::string line;
    char c;
    while (::read(fds_[0], &c, 1) == 1) {
      if (c == '\n') return line;
      line += c;
    }
    return line;
  }
  // As receive, but gives up with an empty line when nothing arrives for the given time.
  std::string receive_within(int milliseconds) {
    std::string line;
    char c;
    for (;;) {
      struct pollfd p{fds_[0], POLLIN, 0};
      if (::poll(&p, 1, milliseconds) != 1 || ::read(fds_[0], &c, 1) != 1) return {};
      if (c == '\n') return line;
      line += c;
    }
  }

 private:
  int fds_[2];
};

// Runs body in a child process; the child exits with body's result.
inline pid_t spawn(const std::function<int()> &body) {
  pid_t pid = fork();
  if (pid == 0) _exit(body());
  return pid;
}

// Waits for a child; its exit status, or 128 + signal when it was killed.
inline int wait_child(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

inline int kill_child(pid_t pid) {
  kill(pid, SIGKILL);
  return wait_child(pid);
}

} // namespace kvttest
