// The helpers that turn -d, -s, -l and -S arguments into masks and syslog values, and the
// reaper of exited children.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "case_name.h"
#include "lifecycle/life_cycle.h"
#include "base/log.h"
#include "vdsd/logged.h"
#include "vds/ldap.h"

namespace {

// One call of parse_debug_level: the mask goes in as before and must come out as after. The
// unknown names and the error text are compared whole, so an unexpected extra message fails the
// case too.
struct LevelCase {
  const char *name;
  const char *text;
  int before;
  int rc;
  int after;
  std::vector<std::string> unknown;
  const char *err;
};

class DebugLevel : public ::testing::TestWithParam<LevelCase> {};

TEST_P(DebugLevel, ParsesNamesAndNumbers) {
  const LevelCase &c = GetParam();
  int mask = c.before;
  char **unknown = nullptr;
  ::testing::internal::CaptureStderr();
  const int rc = parse_debug_level(c.text, &mask, &unknown);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(rc, c.rc);
  EXPECT_EQ(mask, c.after);
  std::vector<std::string> names;
  // The pointer stays null when no name was deferred, so the loop tests it before reading the
  // null-terminated list.
  for (int i = 0; unknown != nullptr && unknown[i] != nullptr; ++i) names.emplace_back(unknown[i]);
  EXPECT_EQ(names, c.unknown);
  EXPECT_EQ(err, c.err);
  ldap_charray_free(unknown);
}

// Names and numbers are ORed into the mask, so 256 on 1 gives 257; only a plain 0 clears it. An
// unknown name still returns 0 and is handed back for later, while malformed numeric text returns
// 1 and leaves the mask at 4.
INSTANTIATE_TEST_SUITE_P(
    Levels, DebugLevel,
    ::testing::Values(
        LevelCase{"NamesAddTheirBits", "stats,Stats2", 0, 0, 0x300, {}, ""},
        LevelCase{"NamesKeepEarlierBits", "trace", 0x100, 0, 0x101, {}, ""},
        LevelCase{"UnknownNamesAreDeferred", "stats,bogus,acl", 0, 0, 0x180, {"bogus"},
                  "unrecognized log level \"bogus\" (deferred)\n"},
        LevelCase{"DecimalIsOred", "256", 1, 0, 257, {}, ""},
        LevelCase{"HexadecimalIsOred", "0x4000", 0, 0, 0x4000, {}, ""},
        LevelCase{"OctalIsOred", "010", 0, 0, 8, {}, ""},
        LevelCase{"ZeroClearsTheMask", "0", 0x100, 0, 0, {}, ""},
        LevelCase{"MinusOneSetsEveryBit", "-1", 0, 0, -1, {}, ""},
        LevelCase{"TrailingTextIsRefused", "12x", 4, 1, 4, {},
                  "unrecognized log level \"12x\"\n"},
        LevelCase{"ALoneMinusIsRefused", "-", 4, 1, 4, {}, "unrecognized log level \"-\"\n"}),
    vds_test::ByName());

TEST(DebugLevel, DeferredNamesResolveOrReportThemselves) {
  int mask = 0;
  std::vector<std::string> names = {"Stats2", "sync"};
  // These pointers refer to the strings' own buffers, so names must stay alive and unresized until
  // the call is done.
  std::vector<char *> known;
  for (std::string &n : names) known.push_back(n.data());
  known.push_back(nullptr);
  EXPECT_EQ(parse_debug_unknowns(known.data(), &mask), 0);
  // Stats2 is 0x200 and sync is 0x4000, both ORed into the empty mask.
  EXPECT_EQ(mask, 0x4200);

  std::string bogus = "bogus";
  char *unknown[] = {bogus.data(), nullptr};
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(parse_debug_unknowns(unknown, &mask), 1);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "unrecognized log level \"bogus\"\n");
  EXPECT_EQ(parse_debug_unknowns(nullptr, &mask), 0);
}

struct SyslogCase {
  const char *name;
  bool facility;  // else a priority
  const char *text;
  int rc;
  // Compared only when rc is 0; refused cases put 0 here as a filler.
  int value;
};

class SyslogNames : public ::testing::TestWithParam<SyslogCase> {};

TEST_P(SyslogNames, MatchWholeNamesInAnyCase) {
  const SyslogCase &c = GetParam();
  // No case expects -5, so finding it afterwards shows that a refused name wrote nothing.
  int value = -5;
  int rc = 0;
  const std::string log = vds_test::Logged([&] {
    rc = c.facility ? parse_syslog_user(c.text, &value) : parse_syslog_level(c.text, &value);
  });
  EXPECT_EQ(rc, c.rc);
  EXPECT_EQ(value, c.rc == 0 ? c.value : -5);
  if (c.rc != 0) {
    const std::string expected = c.facility
                                     ? "unrecognized syslog user \"" + std::string(c.text) + "\".\n"
                                     : "unknown syslog level \"" + std::string(c.text) + "\".\n";
    EXPECT_THAT(log, ::testing::HasSubstr(expected));
  }
}

// Facilities come back already shifted left by three, as syslog.h defines them: local7 is 23, and
// 23 << 3 is 0xb8. Priorities are the plain numbers 0 to 7.
INSTANTIATE_TEST_SUITE_P(
    Names, SyslogNames,
    ::testing::Values(SyslogCase{"Local0", true, "LOCAL0", 0, 0x80},
                      SyslogCase{"Local7LowerCase", true, "local7", 0, 0xb8},
                      SyslogCase{"User", true, "user", 0, 0x08},
                      SyslogCase{"Daemon", true, "Daemon", 0, 0x18},
                      SyslogCase{"FacilityPrefixIsRefused", true, "LOCAL", 1, 0},
                      SyslogCase{"UnknownFacility", true, "bogus", 1, 0},
                      SyslogCase{"Emerg", false, "emerg", 0, 0},
                      SyslogCase{"Warning", false, "WARNING", 0, 4},
                      SyslogCase{"Debug", false, "debug", 0, 7},
                      SyslogCase{"PriorityPrefixIsRefused", false, "WARN", 1, 0},
                      SyslogCase{"UnknownPriority", false, "loud", 1, 0}),
    vds_test::ByName());

TEST(Reaper, CollectsEveryExitedChildAndKeepsErrno) {
  std::vector<pid_t> children;
  for (int i = 0; i < 3; ++i) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // _exit skips the exit handlers and stdio buffers inherited from the test process, which exit
    // would run and flush a second time.
    if (pid == 0) _exit(0);
    children.push_back(pid);
  }
  // Wait until all have exited without reaping them.
  for (pid_t pid : children) {
    // WNOWAIT leaves each child a zombie, so all three are waiting when the reaper is called once.
    // Pending SIGCHLD signals merge, so one call has to collect more than one child.
    siginfo_t info{};
    ASSERT_EQ(waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);
  }
  // A marker value that a failing wait would not set; it must be checked before the waitpid calls
  // below overwrite errno.
  errno = EDOM;
  wait4child(SIGCHLD);
  EXPECT_EQ(errno, EDOM);
  // A result of -1 with ECHILD means the child is already reaped; a zombie left behind would
  // return its pid instead.
  for (pid_t pid : children) EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

}  // namespace
