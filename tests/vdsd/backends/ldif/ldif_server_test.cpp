// The real vdsd with an "ldif" database from its configuration file (the suffixes name only
// built-in types: the server reads no schema files yet).
#include <gtest/gtest.h>

#include <string>

#include "vdsd_server.h"

namespace {

const char kProgram[] = VDSD_PROGRAM_PATH;

TEST(LdifServer, StartsAndStopsWithAnLdifDatabase) {
  vds_test::VdsdServer server(kProgram);
  ASSERT_TRUE(server.Start("database ldif\nsuffix cn=ldif\ndirectory %DIR%\n"))
      << server.log();
  EXPECT_EQ(server.Stop(), 0) << server.log();
}

TEST(LdifServer, RefusesAMissingDirectoryAndASecondSuffix) {
  struct {
    const char *config;
    const char *message;
  } cases[] = {
      {"database ldif\nsuffix cn=ldif\n", "missing base path for back-ldif"},
      {"database ldif\nsuffix cn=ldif\nsuffix cn=other\ndirectory %DIR%\n",
       "Only one suffix is allowed on this ldif backend"},
  };
  for (const auto &c : cases) {
    vds_test::VdsdServer server(kProgram);
    EXPECT_NE(server.RunToExit(c.config), 0) << c.config;
    EXPECT_NE(server.log().find(c.message), std::string::npos) << server.log();
  }
}

}  // namespace
