// The report of a failed start-up: which log lines it keeps, where it writes them, and the word
// a detached child sends its waiting parent.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "base/log.h"
#include "base/startup_report.h"
#include "case_name.h"

namespace {

using ::testing::HasSubstr;

// How often the text stands in the whole output.
int Count(const std::string &out, const std::string &text) {
  int n = 0;
  for (std::size_t at = 0; (at = out.find(text, at)) != std::string::npos; at += text.size()) ++n;
  return n;
}

// Runs fn with the masks given, both restored afterwards; keeping ends at the latest there.
class StartupReport : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_debug_ = vds_debug;
    saved_syslog_ = ldap_syslog;
    ldap_syslog = 0;  // nothing asks for a line: only the report forms it
  }
  void TearDown() override {
    vds_startup_report_end(0);
    vds_debug = saved_debug_;
    ldap_syslog = saved_syslog_;
  }
  int saved_debug_ = 0;
  int saved_syslog_ = 0;
};

// One line logged during start-up and the failure reported: how often its text reaches
// standard error, from the debug output and the report together. A line to be seen (Any, or
// the None bit) arrives once whatever the debug mask; any other line only when the mask asks.
struct KeepCase {
  const char *name;
  int level;
  int debug;
  int times;
  bool report;  // the report's own, unstamped line
};

class KeptLines : public StartupReport, public ::testing::WithParamInterface<KeepCase> {};

TEST_P(KeptLines, ReachStandardErrorOnce) {
  const KeepCase &c = GetParam();
  vds_debug = c.debug;
  ::testing::internal::CaptureStderr();
  vds_startup_report_begin();
  vds_log(c.level, "conf: line 3: the reason\n");
  vds_startup_report_end(1);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(Count(err, "conf: line 3: the reason\n"), c.times) << err;
  EXPECT_EQ(err.starts_with("conf: line 3: the reason\n"), c.report) << err;
}

INSTANTIATE_TEST_SUITE_P(
    Levels, KeptLines,
    ::testing::Values(
        KeepCase{"AnyWithoutMask", VDS_LOG_ANY, 0, 1, true},
        KeepCase{"ConfigAndNoneWithoutMask", VDS_LOG_CONFIG | VDS_LOG_NONE, 0, 1, true},
        KeepCase{"ConfigAndNoneUnderAnotherLevel", VDS_LOG_CONFIG | VDS_LOG_NONE, VDS_LOG_STATS,
                 1, true},
        KeepCase{"TraceAndNoneWithoutMask", VDS_LOG_TRACE | VDS_LOG_NONE, 0, 1, true},
        KeepCase{"AnyShownByTheMaskIsNotRepeated", VDS_LOG_ANY, VDS_LOG_CONFIG, 1, false},
        KeepCase{"ConfigAndNoneShownByTheMaskIsNotRepeated", VDS_LOG_CONFIG | VDS_LOG_NONE,
                 VDS_LOG_CONFIG, 1, false},
        KeepCase{"ConfigAloneIsNoPartOfTheReport", VDS_LOG_CONFIG, 0, 0, false}),
    vds_test::ByName());

TEST_F(StartupReport, ALineWithoutALineEndGetsOne) {
  ::testing::internal::CaptureStderr();
  vds_startup_report_begin();
  vds_log(VDS_LOG_ANY, "daemon: domain socket path (%s) too long in URL", "/x");
  vds_log(VDS_LOG_ANY, "next\n");
  vds_startup_report_end(1);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "daemon: domain socket path (/x) too long in URL\nnext\n");
}

TEST_F(StartupReport, ASuccessfulStartDropsTheLinesAndKeepsNoMore) {
  ::testing::internal::CaptureStderr();
  vds_startup_report_begin();
  vds_log(VDS_LOG_ANY, "a warning while starting\n");
  vds_startup_report_end(0);
  vds_log(VDS_LOG_ANY, "a line while serving\n");
  vds_startup_report_end(1);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  // Serving, a line no mask asks for is not even formed.
  EXPECT_FALSE(vds_log_on(VDS_LOG_ANY));
}

TEST_F(StartupReport, BeginningAfreshDropsWhatWasKept) {
  ::testing::internal::CaptureStderr();
  vds_startup_report_begin();
  vds_log(VDS_LOG_ANY, "the banner\n");
  vds_startup_report_begin();
  vds_log(VDS_LOG_ANY, "the reason\n");
  vds_startup_report_end(1);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "the reason\n");
}

TEST_F(StartupReport, KeepsTheLastHundredLines) {
  ::testing::internal::CaptureStderr();
  vds_startup_report_begin();
  for (int i = 1; i <= 150; ++i) vds_log(VDS_LOG_ANY, "line %d\n", i);
  vds_startup_report_end(1);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(Count(err, "\n"), 100);
  EXPECT_TRUE(err.starts_with("line 51\n")) << err.substr(0, 40);
  EXPECT_TRUE(err.ends_with("line 150\n"));
}

// A detached child's report travels through the pipe: the parent's status and what it writes
// to its standard error. Once detached, the child's standard error is gone, so a line the mask
// showed there is reported too. A failed child's pipe closes when it exits.
struct DetachedCase {
  const char *name;
  bool end;  // the child ends its report (else it dies without a word)
  int status;
  int parent_status;
  std::string parent_err;
};

class Detached : public StartupReport, public ::testing::WithParamInterface<DetachedCase> {};

TEST_P(Detached, TellsTheWaitingParent) {
  const DetachedCase &c = GetParam();
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  vds_debug = VDS_LOG_ANY;
  vds_startup_report_begin();
  vds_startup_report_detached(fds[1]);
  ::testing::internal::CaptureStderr();
  vds_log(VDS_LOG_ANY, "kvt_db_open: the reason\n");
  const std::string child_err = ::testing::internal::GetCapturedStderr();
  if (c.end) vds_startup_report_end(c.status);  // serving, it closes the write end
  if (!c.end || c.status != 0) {
    close(fds[1]);  // the child's exit
    vds_startup_report_detached(-1);
  }

  ::testing::internal::CaptureStderr();
  EXPECT_EQ(vds_startup_report_wait(fds[0]), c.parent_status);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.parent_err);
  EXPECT_THAT(child_err, HasSubstr("kvt_db_open: the reason\n"));  // the debug output's own
  close(fds[0]);
}

INSTANTIATE_TEST_SUITE_P(
    Words, Detached,
    ::testing::Values(DetachedCase{"Serving", true, 0, 0, ""},
                      DetachedCase{"Failed", true, 1, 1, "kvt_db_open: the reason\n"},
                      DetachedCase{"EndedWithoutAWord", false, 0, 1, ""}),
    vds_test::ByName());

}  // namespace
