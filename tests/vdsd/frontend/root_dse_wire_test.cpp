// The root DSE of the real program read by an independent client (python3-ldap3): its
// attributes in their order, with the naming context of a configured database and the
// attributes of a rootDSE file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "vdsd_server.h"

namespace {

using ::testing::ElementsAre;
using ::testing::IsSupersetOf;

// Prints the result code, then the root DSE as "name values" lines, values joined by "|", in
// the order they arrived.
constexpr char kClient[] = R"(import sys, ldap3
c = ldap3.Connection(ldap3.Server('127.0.0.1', port=int(sys.argv[1]), get_info=ldap3.NONE),
                     auto_bind=True)
c.search('', '(objectClass=*)', search_scope=ldap3.BASE, attributes=['*', '+'])
print(c.result['result'])
for k, v in c.response[0]['raw_attributes'].items():
    print(k, '|'.join(x.decode() for x in v))
)";

// The attribute names of the lines after the result code.
std::vector<std::string> Names(const std::vector<std::string> &lines) {
  std::vector<std::string> names;
  for (std::size_t i = 1; i < lines.size(); ++i)
    names.push_back(lines[i].substr(0, lines[i].find(' ')));
  return names;
}

TEST(RootDseOverTheWire, AttributesInTheirOrderWithTheFilesAttributes) {
  vds_test::VdsdServer server(VDSD_PROGRAM_PATH);
  server.set_debug("0");
  ASSERT_EQ(mkdir((server.dir() + "/db").c_str(), 0700), 0);
  std::ofstream(server.dir() + "/dse.ldif") << "dn:\ndescription: from the file\n";
  const std::string config =
      "rootDSE %DIR%/dse.ldif\n"
      "database ldif\nsuffix cn=example\ndirectory %DIR%/db\n";
  ASSERT_TRUE(server.Start(config)) << server.log();
  const std::vector<std::string> lines =
      vds_test::RunPythonClient(server.dir(), kClient, server.port());
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "0") << ::testing::PrintToString(lines);
  const std::vector<std::string> names = Names(lines);
  // The frontend's own attributes first, in their order, then the file's.
  std::vector<std::string> ordered;
  for (const std::string &n : names) {
    for (const char *want : {"objectClass", "structuralObjectClass", "configContext",
                             "namingContexts", "supportedControl", "supportedExtension",
                             "supportedFeatures", "supportedLDAPVersion", "description"})
      if (n == want) ordered.push_back(n);
  }
  EXPECT_THAT(ordered, ElementsAre("objectClass", "structuralObjectClass", "configContext",
                                   "namingContexts", "supportedControl", "supportedExtension",
                                   "supportedFeatures", "supportedLDAPVersion", "description"))
      << ::testing::PrintToString(lines);
  EXPECT_THAT(lines, IsSupersetOf({"objectClass top|ValdrinerootDSE", "configContext cn=config",
                                   "namingContexts cn=example", "supportedLDAPVersion 3",
                                   "supportedExtension 1.3.6.1.4.1.4203.1.11.1|"
                                   "1.3.6.1.4.1.4203.1.11.3|1.3.6.1.1.8",
                                   "description from the file"}))
      << ::testing::PrintToString(lines);
  EXPECT_EQ(server.Stop(), 0) << server.log();
}

}  // namespace
