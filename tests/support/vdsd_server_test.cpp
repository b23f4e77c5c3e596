// The integration-test fixture on a stand-in program: start on a free port and a local socket,
// wait until it listens, capture its log, stop it with SIGTERM and read its exit status; and a
// configuration the program refuses, which ends it with status 1.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "run_program.h"
#include "vdsd_server.h"

namespace vds_test {
namespace {

using ::testing::HasSubstr;

TEST(VdsdServer, StartsListensAndStopsWithTermination) {
  VdsdServer server(VDS_STAND_IN_PROGRAM);
  ASSERT_TRUE(server.Start("# written by the test into %DIR%\nloglevel 256\n")) << server.log();
  EXPECT_TRUE(server.running());
  EXPECT_GT(server.port(), 0);
  EXPECT_EQ(server.ldap_url(), "ldap://127.0.0.1:" + std::to_string(server.port()) + "/");
  struct stat st;
  EXPECT_EQ(stat(server.socket_path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_THAT(server.log(), HasSubstr("vdsd starting\n"));
  EXPECT_EQ(server.Stop(), 0);
  EXPECT_FALSE(server.running());
  EXPECT_THAT(server.log(), HasSubstr("vdsd stopped\n"));
}

TEST(VdsdServer, ARefusedConfigurationEndsTheProgramWithStatusOne) {
  VdsdServer server(VDS_STAND_IN_PROGRAM);
  EXPECT_EQ(server.RunToExit("loglevel 256\nfrobnicate 1\n"), 1);
  EXPECT_THAT(server.log(),
              HasSubstr(server.config_path() + ": line 2: unknown directive <frobnicate>\n"));
  EXPECT_FALSE(server.Start("frobnicate\n"));
}

// A run that ends because its port was taken before the bind is made again on another port;
// any other ending is the run's answer.
TEST(VdsdServer, ARunEndedByATakenPortIsMadeAgain) {
  TempDir scratch;
  const std::string program = scratch / "taken-once";
  std::ofstream(program) << "#!/bin/sh\n"
                            "mark=" << (scratch / "ran") << "\n"
                            "if [ ! -e \"$mark\" ]; then : > \"$mark\";"
                            " echo 'bind(5) failed errno=98 (Address already in use)'; exit 1; fi\n"
                            "echo 'line 1: refused'; exit 1\n";
  ASSERT_EQ(chmod(program.c_str(), 0700), 0);
  VdsdServer server(program);
  EXPECT_EQ(server.RunToExit("loglevel 256\n"), 1);
  EXPECT_THAT(server.log(), HasSubstr("line 1: refused\n"));
}

// The stand-in meets a port that another program holds as vdsd does: it reports the failed
// bind with its errno, by which the fixture starts it again, and makes no local socket, which
// would pass for its own beside the other program's port.
TEST(VdsdServer, AStandInMeetingATakenPortReportsItAndMakesNoLocalSocket) {
  TempDir scratch;
  HeldLoopbackPort held;
  ASSERT_GT(held.port(), 0);
  const std::string config = scratch / "vdsd.conf";
  std::ofstream(config) << "loglevel 256\n";
  const std::string socket = scratch / "ldapi";
  const Ran ran = RunProgram(VDS_STAND_IN_PROGRAM, "vdsd",
                             {"-d", "256", "-f", config, "-h",
                              "ldap://127.0.0.1:" + std::to_string(held.port()) +
                                  "/ ldapi://" + socket + "/"});
  EXPECT_EQ(ran.status, 1);
  EXPECT_THAT(ran.err, HasSubstr("errno=98 "));
  struct stat st;
  EXPECT_NE(lstat(socket.c_str(), &st), 0);
}

TEST(VdsdServer, AProgramThatCannotRunIsReported) {
  VdsdServer server("/nonexistent/vdsd");
  EXPECT_EQ(server.RunToExit(""), 127);
}

}  // namespace
}  // namespace vds_test
