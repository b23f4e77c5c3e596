// Runs a piece of a test in a forked child, so that the shared module's process-wide state
// starts fresh for every case and an exit of the module ends only the child.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

namespace tools_test {

struct ForkedResult {
  int status = -1;     // the child's exit status; -1 when it did not exit normally
  std::string result;  // what the body returned, when it returned
};

// The body's text is handed back when it returns; the child then ends with status 0.
inline ForkedResult RunForked(const std::function<std::string()> &body) {
  int pipefd[2];
  EXPECT_EQ(pipe(pipefd), 0);
  fflush(stdout);
  fflush(stderr);
  pid_t pid = fork();
  if (pid == 0) {
    close(pipefd[0]);
    std::string text = body();
    if (write(pipefd[1], text.data(), text.size()) < 0) _exit(2);
    _exit(0);
  }
  close(pipefd[1]);
  ForkedResult out;
  char buf[4096];
  ssize_t n;
  while ((n = read(pipefd[0], buf, sizeof buf)) > 0) out.result.append(buf, static_cast<size_t>(n));
  close(pipefd[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  out.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return out;
}

}  // namespace tools_test
