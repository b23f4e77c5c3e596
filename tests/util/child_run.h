// Runs a piece of a test in a forked child that has no controlling terminal, with the given
// standard input, so that prompts read standard input and write to standard error.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

namespace util_test {

struct ChildRun {
  std::string result;  // what the body returned
  std::string err;     // what the child wrote to standard error
};

inline std::string ReadAll(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

// The input is written at once; with close_input the end of input follows it, otherwise the
// input stays open until the child has answered.
inline ChildRun RunWithoutTerminal(const std::string &input, bool close_input,
                                   const std::function<std::string()> &body) {
  int in[2], err[2], res[2];
  EXPECT_EQ(pipe(in), 0);
  EXPECT_EQ(pipe(err), 0);
  EXPECT_EQ(pipe(res), 0);
  pid_t pid = fork();
  if (pid == 0) {
    setsid();
    dup2(in[0], STDIN_FILENO);
    dup2(err[1], STDERR_FILENO);
    close(in[1]);
    close(err[0]);
    close(res[0]);
    std::string reply = body();
    if (write(res[1], reply.data(), reply.size()) < 0) _exit(2);
    _exit(0);
  }
  close(in[0]);
  close(err[1]);
  close(res[1]);
  if (!input.empty()) {
    EXPECT_EQ(write(in[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  }
  if (close_input) close(in[1]);
  ChildRun run;
  run.result = ReadAll(res[0]);
  run.err = ReadAll(err[0]);
  if (!close_input) close(in[1]);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  close(res[0]);
  close(err[0]);
  return run;
}

}  // namespace util_test
