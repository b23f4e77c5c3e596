// The refusals of a configuration file read by the real program: each case file, included
// after the module that brings the test backend types, ends start-up with status 1 and the
// refusal's exact text in the program's log. Also the module directives on the program's road.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "case_name.h"
#include "refusal_cases.h"
#include "user_schema.h"
#include "vdsd_server.h"

namespace config_test {
namespace {

using ::testing::HasSubstr;

// What a case needs before it: the test types' module, and the user schema for the domain
// component type its DNs use (the server's own schema does not define it).
const std::string kPrelude = "modulepath " VDS_CONFIG_MODULE_DIR "\nmoduleload config_types\n" +
                             vds_test::UserSchema();

bool NeedsPrelude(const std::string &text) {
  for (const char *word : {"testdb", "onedb", "overlay", "dc="})
    if (text.find(word) != std::string::npos) return true;
  return false;
}

// The main file: the case itself, or the prelude and then the case included. (A directive
// handled by a handler makes the global section the frontend database's, so a case that must
// be the first directive is read as the main file.)
std::string MainFile(const std::string &text, const std::string &case_path) {
  if (!NeedsPrelude(text)) return text;
  return kPrelude + "include " + case_path + "\n";
}

class ProgramRefusals : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(ProgramRefusals, EndStartUpWithStatus1AndTheirMessage) {
  const RefusalCase &k = GetParam();
  vds_test::VdsdServer server(VDSD_PROGRAM_PATH);
  server.set_debug("config");
  const std::string case_path =
      NeedsPrelude(k.text) ? server.dir() + "/case.conf" : server.config_path();
  std::ofstream(server.dir() + "/case.conf") << k.text;
  EXPECT_EQ(server.RunToExit(MainFile(k.text, server.dir() + "/case.conf")), 1) << server.log();
  EXPECT_THAT(server.log(), HasSubstr(Expand(k.log, case_path))) << server.log();
}

INSTANTIATE_TEST_SUITE_P(Engine, ProgramRefusals, ::testing::ValuesIn(kEngine), vds_test::ByName());
INSTANTIATE_TEST_SUITE_P(Reader, ProgramRefusals, ::testing::ValuesIn(kReader), vds_test::ByName());
INSTANTIATE_TEST_SUITE_P(LogLevels, ProgramRefusals, ::testing::ValuesIn(kLogLevels),
                         vds_test::ByName());
INSTANTIATE_TEST_SUITE_P(Global, ProgramRefusals, ::testing::ValuesIn(kGlobal), vds_test::ByName());
INSTANTIATE_TEST_SUITE_P(Database, ProgramRefusals, ::testing::ValuesIn(kDatabase),
                         vds_test::ByName());
INSTANTIATE_TEST_SUITE_P(Sections, ProgramRefusals, ::testing::ValuesIn(kSections),
                         vds_test::ByName());

TEST(ProgramModules, AModuleTheSearchPathLacksEndsStartUp) {
  vds_test::VdsdServer server(VDSD_PROGRAM_PATH);
  server.set_debug("config");
  EXPECT_EQ(server.RunToExit(std::string("modulepath ") + VDS_CONFIG_MODULE_DIR +
                             "\nmoduleload nosuch\n"),
            1);
  EXPECT_THAT(server.log(), HasSubstr("lt_dlopenext failed: (nosuch)")) << server.log();
}

TEST(ProgramModules, AModuleNameWithAPathIsRefused) {
  vds_test::VdsdServer server(VDSD_PROGRAM_PATH);
  server.set_debug("config");
  EXPECT_EQ(server.RunToExit(std::string("moduleload ") + VDS_CONFIG_MODULE_DIR + "/config_types\n"), 1);
  EXPECT_THAT(server.log(), HasSubstr("a module name may not contain \"/\"")) << server.log();
}

TEST(ProgramModules, ADatabaseOfAModulesTypeAnswersASearch) {
  vds_test::VdsdServer server(VDSD_PROGRAM_PATH);
  server.set_debug("config");
  const std::string config =
      std::string(kPrelude) + "database testdb\nsuffix dc=example\ndirectory %DIR%\n";
  ASSERT_TRUE(server.Start(config)) << server.log();
  // An independent client's search of the database is answered by the test type's search.
  const std::vector<std::string> out = vds_test::RunPythonClient(
      server.dir(),
      "import sys, ldap3\n"
      "c = ldap3.Connection(ldap3.Server('127.0.0.1', port=int(sys.argv[1])), auto_bind=True)\n"
      "c.search('dc=example', '(objectClass=*)', search_scope=ldap3.BASE)\n"
      "print(c.result['result'], c.result['message'])\n",
      server.port());
  EXPECT_EQ(out, std::vector<std::string>{"0 testdb dc=example " + server.dir()}) << server.log();
  EXPECT_EQ(server.Stop(), 0) << server.log();
}

}  // namespace
}  // namespace config_test
