// The platform layer's no-echo prompt, run without a terminal: the prompt goes to standard
// error and the line comes from standard input.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "vds/util.h"

namespace {

struct PromptRun {
  bool got;            // a line was returned
  std::string line;    // the line returned
  std::string prompt;  // what appeared on standard error
};

std::string ReadAll(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

// Runs getpassphrase in a child without a controlling terminal.
PromptRun RunPrompt(const std::string &input, bool close_input) {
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
    char *p = getpassphrase("Secret: ");
    std::string reply = p == nullptr ? std::string("-") : "+" + std::string(p);
    if (p != nullptr) explicit_bzero(p, strlen(p));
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
  std::string reply = ReadAll(res[0]);
  std::string prompt = ReadAll(err[0]);
  if (!close_input) close(in[1]);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  close(res[0]);
  close(err[0]);
  PromptRun run{!reply.empty() && reply[0] == '+', reply.empty() ? "" : reply.substr(1),
                prompt};
  return run;
}

TEST(Getpassphrase, ReadsOneLineWithoutItsNewline) {
  PromptRun run = RunPrompt("hunter2\nnext line\n", false);
  EXPECT_TRUE(run.got);
  EXPECT_EQ(run.line, "hunter2");
  EXPECT_EQ(run.prompt, "Secret: ");
}

TEST(Getpassphrase, HasNoLengthLimit) {
  std::string secret(5000, 'k');
  PromptRun run = RunPrompt(secret + "\n", false);
  EXPECT_TRUE(run.got);
  EXPECT_EQ(run.line, secret);
}

TEST(Getpassphrase, LastLineWithoutNewlineIsKept) {
  PromptRun run = RunPrompt("tail", true);
  EXPECT_TRUE(run.got);
  EXPECT_EQ(run.line, "tail");
}

TEST(Getpassphrase, EndOfInputGivesNothing) {
  PromptRun run = RunPrompt("", true);
  EXPECT_FALSE(run.got);
}

TEST(Getpassphrase, EmptyLineIsAnEmptyAnswer) {
  PromptRun run = RunPrompt("\n", true);
  EXPECT_TRUE(run.got);
  EXPECT_EQ(run.line, "");
}

}  // namespace
