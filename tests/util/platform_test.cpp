// The platform layer's no-echo prompt, run without a terminal: the prompt goes to standard
// error and the line comes from standard input.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "child_run.h"
#include "vds/util.h"

namespace {

struct PromptRun {
  bool got;            // a line was returned
  std::string line;    // the line returned
  std::string prompt;  // what appeared on standard error
};

// Runs getpassphrase in a child without a controlling terminal.
PromptRun RunPrompt(const std::string &input, bool close_input) {
  util_test::ChildRun run = util_test::RunWithoutTerminal(input, close_input, [] {
    char *p = getpassphrase("Secret: ");
    std::string reply = p == nullptr ? std::string("-") : "+" + std::string(p);
    if (p != nullptr) explicit_bzero(p, strlen(p));
    return reply;
  });
  return PromptRun{!run.result.empty() && run.result[0] == '+',
                   run.result.empty() ? "" : run.result.substr(1), run.err};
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
