// The common set-up of the offline tools, as a user sees it: the option strings and their
// refusals, the -o keywords (a prefix chooses the first keyword it begins), the database
// choice and its messages, the configuration's messages, and -T going on from the server's
// own option scan.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tool_fixture.h"

namespace vds_tools_test {
namespace {

const std::string kAddUsage = ToolUsage("vdsadd", kAddUsageTail);

// Two kvt databases: position 0 is the configuration database, 1 dc=example,dc=com, 2 dc=other.
const std::string kTwoDatabases =
    KvtDatabase("dc=example,dc=com", "db") + KvtDatabase("dc=other", "db2");

struct SetupCase {
  const char *name;
  std::string body;  // the configuration after the schema
  std::vector<std::string> args;  // after -f CONFIG
  int status;
  std::string err;  // standard error, log times removed
};

class ToolSetup : public ::testing::TestWithParam<SetupCase> {};

TEST_P(ToolSetup, PrintsItsMessageAndEndsWithItsStatus) {
  const SetupCase &c = GetParam();
  ToolDir dir;
  std::vector<std::string> args = {"-f", dir.Config(c.body)};
  args.insert(args.end(), c.args.begin(), c.args.end());
  const vds_test::Ran ran = dir.Run("vdsadd", args);
  EXPECT_EQ(ran.status, c.status);
  EXPECT_EQ(WithoutLogTimes(ran.err), c.err);
  EXPECT_EQ(ran.out, "");
}

INSTANTIATE_TEST_SUITE_P(
    CommandLines, ToolSetup,
    ::testing::Values(
        SetupCase{"MinusNWithMinusB", kTwoDatabases, {"-n", "1", "-b", "dc=other"}, 1, kAddUsage},
        SetupCase{"SidAboveTheRange", kTwoDatabases, {"-S", "4096"}, 1, kAddUsage},
        SetupCase{"SidAtTheTopOfTheRange", kTwoDatabases, {"-S", "4095", "-u"}, 0, ""},
        SetupCase{"SidNotANumber", kTwoDatabases, {"-S", "x"}, 1, kAddUsage},
        SetupCase{"NegativeDatabaseNumber", kTwoDatabases, {"-n", "-1"}, 1, kAddUsage},
        SetupCase{"DatabaseNumberOutOfRange", kTwoDatabases, {"-n", "3"}, 1,
                  "Database number selected via -n is out of range\n"
                  "Must be in the range 0 to 2 (the number of configured databases)\n"},
        SetupCase{"LastDatabaseNumber", kTwoDatabases, {"-n", "2", "-u"}, 0, ""},
        SetupCase{"NoDatabaseButTheConfiguration", "", {}, 1,
                  "Available database(s) do not allow vdsadd\n"},
        SetupCase{"BaseThatIsNoDn", kTwoDatabases, {"-b", "not a dn"}, 1,
                  "vdsadd: vds_init invalid suffix (\"not a dn\")\n"},
        SetupCase{"BaseThatNoDatabaseHolds", kTwoDatabases, {"-b", "dc=nowhere"}, 1,
                  "vdsadd: vds_init no backend for \"dc=nowhere\"\n"},
        SetupCase{"AnOperand", kTwoDatabases, {"-u", "extra"}, 1, kAddUsage},
        SetupCase{"JumpLineNotANumber", kTwoDatabases, {"-j", "ten"}, 1, kAddUsage},
        SetupCase{"LetterOfAnotherTool", kTwoDatabases, {"-a", "(cn=x)"}, 1,
                  "vdsadd: invalid option -- 'a'\n" + kAddUsage},
        SetupCase{"BadSchemaCheckValue", kTwoDatabases, {"-o", "schema-check=maybe"}, 1,
                  "unable to parse schema-check=\"maybe\".\n" + kAddUsage},
        SetupCase{"ValIsAPrefixOfValueCheck", kTwoDatabases, {"-q", "-o", "val=yes", "-u"}, 0,
                  "vdsadd: value-check incompatible with quick mode; disabled.\n"},
        SetupCase{"ValueCheckNo", kTwoDatabases, {"-q", "-o", "value-check=no", "-u"}, 0, ""},
        SetupCase{"KeywordPrefixInAnyCase", kTwoDatabases, {"-q", "-o", "VALUE-C=Yes", "-u"}, 0,
                  "vdsadd: value-check incompatible with quick mode; disabled.\n"},
        SetupCase{"SIsTheListenerUrl", kTwoDatabases, {"-o", "s=ldap://127.0.0.1/", "-u"}, 0, ""},
        SetupCase{"WithoutEqualsIsTheListenerUrl", kTwoDatabases, {"-o", "ssf", "-u"}, 0, ""},
        SetupCase{"UnknownKeyword", kTwoDatabases, {"-o", "bogus=1"}, 1, kAddUsage},
        SetupCase{"SsfNotANumber", kTwoDatabases, {"-o", "ssf=x"}, 1,
                  "unable to parse ssf=\"x\".\n" + kAddUsage},
        SetupCase{"TransportSsfNotANumber", kTwoDatabases, {"-o", "tr=x"}, 1,
                  "unable to parse transport_ssf=\"x\".\n" + kAddUsage},
        SetupCase{"SyslogLevelUnknown", kTwoDatabases, {"-o", "syslog-level=bogus"}, 1,
                  "unknown syslog level \"bogus\".\n" + kAddUsage},
        SetupCase{"SyslogUserUnknown", kTwoDatabases, {"-o", "syslog-user=bogus"}, 1,
                  "unrecognized syslog user \"bogus\".\n" + kAddUsage},
        SetupCase{"SyslogMaskNameStillUnknownAfterTheConfiguration", kTwoDatabases,
                  {"-o", "syslog=bogus", "-u"}, 1,
                  "unrecognized log level \"bogus\" (deferred)\n"
                  "unrecognized log level \"bogus\"\n"},
        SetupCase{"SyslogSettingsAccepted", kTwoDatabases,
                  {"-o", "syslog=Stats", "-o", "syslog-level=INFO", "-o", "syslog-user=LOCAL3",
                   "-u"},
                  0, ""},
        SetupCase{"LdifWrapIgnoredByAdd", kTwoDatabases, {"-o", "ldif-wrap=bogus", "-u"}, 0, ""},
        SetupCase{"DebugZeroAfterOneClearsTheMask", kTwoDatabases,
                  {"-d", "1", "-d", "0", "-o", "ssf=x"}, 1, kAddUsage},
        SetupCase{"DebugOneKeepsTheLog", kTwoDatabases, {"-d", "1", "-o", "ssf=x"}, 1,
                  "unable to parse ssf=\"x\".\n" + kAddUsage}),
    vds_test::ByName());

TEST(ToolConfiguration, AMissingFileOrDirectoryIsABadConfiguration) {
  ToolDir dir;
  vds_test::Ran ran = dir.Run("vdsadd", {"-f", dir / "none.conf"});
  EXPECT_EQ(ran.status, 1);
  EXPECT_TRUE(ran.err.ends_with("vdsadd: bad configuration file!\n")) << ran.err;

  ran = dir.Run("vdsadd", {"-F", dir / "none.d"});
  EXPECT_EQ(ran.status, 1);
  EXPECT_EQ(WithoutLogTimes(ran.err), "invalid config directory " + (dir / "none.d") +
                                          ", error 2\nvdsadd: bad configuration directory!\n");
}

TEST(ToolConfiguration, LevelNamesUnknownAfterTheConfigurationEndTheTool) {
  ToolDir dir;
  const vds_test::Ran ran =
      dir.Run("vdsadd", {"-f", dir.Config(kTwoDatabases), "-d", "nosuchlevel", "-u"});
  EXPECT_EQ(ran.status, 1);
}

TEST(ToolConfiguration, MinusTGoesOnWhereTheServersScanStopped) {
  ToolDir dir;
  const std::string conf = dir.Config(kTwoDatabases);
  // The tool's own options follow -T; the server's scan stopped there.
  vds_test::Ran ran = dir.Run("vdsd", {"-T", "add", "-f", conf, "-n", "3"});
  EXPECT_EQ(ran.status, 1);
  EXPECT_EQ(ran.err,
            "Database number selected via -n is out of range\n"
            "Must be in the range 0 to 2 (the number of configured databases)\n");
  // Options are never permuted: an operand ends the scan, and vdsadd takes none.
  ran = dir.Run("vdsd", {"-T", "add", "-f", conf, "operand", "-n", "1"});
  EXPECT_EQ(ran.status, 1);
  EXPECT_EQ(ran.err, kAddUsage);
}

}  // namespace
}  // namespace vds_tools_test

namespace vds_tools_test {
namespace {

TEST(ToolConfiguration, TheConfigurationDirectoryRoad) {
  ToolDir dir;
  const std::string conf = Loaded(dir, KvtDatabase("dc=example,dc=com", "db"), ExampleLdif({"ann"}));
  std::filesystem::create_directories(dir / "conf.d");
  // vdstest with both converts the file into the directory; the tools then read the directory.
  vds_test::Ran ran = dir.Run("vdstest", {"-f", conf, "-F", dir / "conf.d"});
  ASSERT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(WithoutLogTimes(ran.err), kMonitoringDisabled + "config file testing succeeded\n");
  ran = dir.Run("vdscat", {"-F", dir / "conf.d", "-a", "(cn=ann)"});
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_TRUE(ran.out.starts_with("dn: cn=ann,ou=people,dc=example,dc=com\n")) << ran.out;
  // Database 0 is the configuration database itself.
  ran = dir.Run("vdscat", {"-F", dir / "conf.d", "-n", "0"});
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_TRUE(ran.out.starts_with("dn: cn=config\n")) << ran.out;
  // A directory that holds no configuration is refused by the reading tools.
  std::filesystem::create_directories(dir / "empty.d");
  ran = dir.Run("vdscat", {"-F", dir / "empty.d"});
  EXPECT_EQ(ran.status, 1);
  EXPECT_TRUE(ran.err.ends_with("vdscat: bad configuration directory!\n")) << ran.err;
}

}  // namespace
}  // namespace vds_tools_test
