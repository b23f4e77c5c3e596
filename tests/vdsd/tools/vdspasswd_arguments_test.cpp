// vdspasswd called in the process: the secret given with -s is gone from the argument vector
// once the options are parsed, so that no process listing shows it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "tools/tools.h"

namespace {

TEST(VdspasswdArguments, TheSecretIsBlankedInTheArgumentVector) {
  char a0[] = "vdspasswd", a1[] = "-n", a2[] = "-s", a3[] = "top secret";
  char *argv[] = {a0, a1, a2, a3, nullptr};
  optind = 0;  // a fresh scan
  std::fflush(stdout);
  const int saved = dup(STDOUT_FILENO);
  const int null = open("/dev/null", O_WRONLY);
  ASSERT_GE(null, 0);
  dup2(null, STDOUT_FILENO);
  const int rc = vdspasswd(4, argv);
  std::fflush(stdout);
  dup2(saved, STDOUT_FILENO);
  close(null);
  close(saved);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(std::string(a3, sizeof a3), std::string(sizeof a3, '\0'));
  EXPECT_EQ(std::string(a2), "-s");
}

}  // namespace
