// Every refusal of a configuration file, one small file each: read_config fails with 1 (the
// server's start-up then ends with that status) and the log carries the refusal's exact text
// after the file and line. "%F" in an expected line stands for the file's path.
#include <sys/stat.h>
#include <unistd.h>

#include "config_fixture.h"
#include "refusal_cases.h"

namespace config_test {
namespace {

using ::testing::HasSubstr;

class Refusals : public ConfigCases<RefusalCase> {};

TEST_P(Refusals, StopReadingWithTheirMessage) {
  const RefusalCase &k = GetParam();
  Loaded got = Load(k.text);
  EXPECT_EQ(got.rc, k.rc);
  EXPECT_THAT(got.log, HasSubstr(Expand(k.log, ConfPath()))) << got.log;
}

// A replication consumer needs a database that can search, add, modify and delete.
const RefusalCase kConsumer[] = {
    {"Syncrepl", "database testdb\nsyncrepl rid=1\n",
     "%F: line 2: database testdb does not support operations required for syncrepl\n"},
};

INSTANTIATE_TEST_SUITE_P(Engine, Refusals, ::testing::ValuesIn(kEngine), vds_test::ByName());
INSTANTIATE_TEST_SUITE_P(Reader, Refusals, ::testing::ValuesIn(kReader), vds_test::ByName());
INSTANTIATE_TEST_SUITE_P(LogLevels, Refusals, ::testing::ValuesIn(kLogLevels), vds_test::ByName());
INSTANTIATE_TEST_SUITE_P(Global, Refusals, ::testing::ValuesIn(kGlobal), vds_test::ByName());
INSTANTIATE_TEST_SUITE_P(Database, Refusals, ::testing::ValuesIn(kDatabase), vds_test::ByName());
INSTANTIATE_TEST_SUITE_P(Sections, Refusals, ::testing::ValuesIn(kSections), vds_test::ByName());
INSTANTIATE_TEST_SUITE_P(Consumer, Refusals, ::testing::ValuesIn(kConsumer), vds_test::ByName());

// ---- Refusals of the file itself and of the main directory ----------------------------------

TEST_F(ConfigTest, AMissingMainFileIsRefused) {
  int rc = 0;
  std::string log = Logged([&] { rc = read_config("/nonexistent/vdsd.conf", nullptr); });
  EXPECT_EQ(rc, 1);
  EXPECT_THAT(log, HasSubstr("could not stat config file \"/nonexistent/vdsd.conf\": No such "
                             "file or directory (2)\n"));
}

TEST_F(ConfigTest, AnUnreadableMainFileIsRefused) {
  if (geteuid() == 0) GTEST_SKIP() << "root reads every file";
  const std::string path = Write("locked.conf", "loglevel stats\n");
  chmod(path.c_str(), 0);
  int rc = 0;
  std::string log = Logged([&] { rc = read_config(path.c_str(), nullptr); });
  EXPECT_EQ(rc, 1);
  EXPECT_THAT(log, HasSubstr("could not open config file \"" + path +
                             "\": Permission denied (13)\n"));
}

TEST_F(ConfigTest, AMissingConfigurationDirectoryIsRefused) {
  int rc = 0;
  std::string log = Logged([&] { rc = read_config(nullptr, "/nonexistent/vdsd.d"); });
  EXPECT_EQ(rc, 1);
  EXPECT_THAT(log, HasSubstr("invalid config directory /nonexistent/vdsd.d, error 2\n"));
}

TEST_F(ConfigTest, AnIncludeCycleEndsAtTheDepthBound) {
  const std::string self = dir_ / "self.conf";
  Write("self.conf", "include " + self + "\n");
  Loaded got = Load("include " + self + "\n");
  EXPECT_EQ(got.rc, 1);
  EXPECT_THAT(got.log, HasSubstr(self + ": line 1: <include> nested more than 16 levels deep (an "
                                        "include cycle?): \"" + self + "\"\n"));
}

TEST_F(ConfigTest, TheBackendBranchReportsDirectivesTheTypeDoesNotKnow) {
  // An included file read while a backend section is open and no database is.
  const std::string inner = Write("inner.conf", "frobnicate 1\n");
  ConfigContext parent{};
  parent.backend_type = testdb_type();
  parent.value_index = -1;
  int rc = 0;
  std::string log = Logged([&] { rc = read_config_file(inner.c_str(), 1, &parent, config_global_table); });
  EXPECT_EQ(rc, 1);
  EXPECT_THAT(log, HasSubstr(inner + ": line 1: unknown directive <frobnicate> inside backend "
                                     "info definition.\n"));
}

}  // namespace
}  // namespace config_test
