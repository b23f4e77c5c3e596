// The platform layer's no-echo prompt, run without a terminal: the prompt goes to standard
// error and the line comes from standard input.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "case_name.h"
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

struct PromptCase {
  const char *name;
  std::string input;   // what standard input holds
  bool close_input;    // standard input ends after it
  bool got;            // a line is returned
  std::string line;    // the line returned
};

class Getpassphrase : public ::testing::TestWithParam<PromptCase> {};

TEST_P(Getpassphrase, ReadsOneLineAfterThePrompt) {
  const PromptCase &c = GetParam();
  PromptRun run = RunPrompt(c.input, c.close_input);
  EXPECT_EQ(run.got, c.got);
  if (c.got) {
    EXPECT_EQ(run.line, c.line);
  }
  EXPECT_EQ(run.prompt, "Secret: ");
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, Getpassphrase,
    ::testing::Values(
        PromptCase{"OneLineWithoutItsNewline", "hunter2\nnext line\n", false, true, "hunter2"},
        PromptCase{"NoLengthLimit", std::string(5000, 'k') + "\n", false, true,
                   std::string(5000, 'k')},
        PromptCase{"LastLineWithoutNewlineKept", "tail", true, true, "tail"},
        PromptCase{"EndOfInputGivesNothing", "", true, false, ""},
        PromptCase{"EmptyLineIsAnEmptyAnswer", "\n", true, true, ""}),
    vds_test::ByName());

}  // namespace
