// An index added through cn=config to a kvt database that already holds 20,000 entries: the
// database builds it while it serves, and the entries that were there before are found through
// it, also after a restart from the configuration directory.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "vdsd/backends/kvt/kvt_fill_schema.h"
#include "vdsd_server.h"

namespace {

using ::testing::ElementsAre;

constexpr int kUsers = 19980;  // with the units around them, 20,000 entries

const std::string kConfig = KvtFillSchema() +
    // A search that has to look at more candidates than this, for want of an index, is
    // refused (adminLimitExceeded): a search that is answered went through the index.
    "sizelimit size.unchecked=1000\n"
    "database config\nrootpw secret\n"
    "database kvt\n"
    "suffix \"dc=example,dc=com\"\n"
    "directory %DIR%/db\n"
    "maxsize 268435456\n"
    // The background pass commits once an entry; without a flush to disk each time it takes
    // seconds rather than minutes on a busy disk.
    "dbnosync\n"
    "index objectClass eq\n";

// Adds the index when asked to, then searches by it: "index CODE" and "found CODE N DN".
constexpr char kClient[] = R"(import sys, ldap3
port, step = int(sys.argv[1]), sys.argv[2]
S = ldap3.Server('127.0.0.1', port=port, get_info=ldap3.NONE)
c = ldap3.Connection(S, 'cn=config', 'secret', auto_bind=True, raise_exceptions=False)
if step == 'add':
    c.modify('vdcDatabase={1}kvt,cn=config',
             {'vdcDbIndex': [(ldap3.MODIFY_ADD, ['employeeNumber eq'])]})
    print('index', c.result['result'])
c.search('dc=example,dc=com', '(employeeNumber=12345)', attributes=['1.1'])
dns = [r['dn'] for r in c.response if r['type'] == 'searchResEntry']
print('found', c.result['result'], len(dns), ' '.join(dns))
)";

constexpr char kFound[] = "found 0 1 uid=user12345,ou=dept5,ou=people,dc=example,dc=com";

TEST(ConfigIndexOverTheWire, AnIndexAddedToAFilledDatabaseFindsTheEntriesThatWereThere) {
  vds_test::VdsdServer server(VDSD_PROGRAM_PATH);
  server.set_debug("0");
  for (const char *d : {"/db", "/cfg"})
    ASSERT_EQ(mkdir((server.dir() + d).c_str(), 0700), 0);
  std::string config = kConfig;
  for (std::size_t at; (at = config.find("%DIR%")) != std::string::npos;)
    config.replace(at, 5, server.dir());
  const std::string conf_path = server.dir() + "/fill.conf";
  std::ofstream(conf_path) << config;
  const std::string fill = std::string(KVT_FILL_PATH) + " " + conf_path + " " +
                           std::to_string(kUsers) + " > " + server.dir() + "/fill.log 2>&1";
  ASSERT_EQ(std::system(fill.c_str()), 0) << fill;

  ASSERT_TRUE(server.Start(kConfig, {"-F", server.dir() + "/cfg"})) << server.log();
  // Without the index, the search would look at every entry.
  EXPECT_THAT(vds_test::RunPythonClient(server.dir(), kClient, server.port(), {"search"}),
              ElementsAre("found 11 0 "));
  EXPECT_THAT(vds_test::RunPythonClient(server.dir(), kClient, server.port(), {"add"}),
              ::testing::Contains("index 0"));
  // The index is built in the background; until it is complete, searches do without it.
  std::vector<std::string> got;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
  while (std::chrono::steady_clock::now() < deadline) {
    got = vds_test::RunPythonClient(server.dir(), kClient, server.port(), {"search"});
    if (got == std::vector<std::string>{kFound}) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  EXPECT_THAT(got, ElementsAre(kFound));

  // Started again from the directory alone, the database takes the index as it stands.
  ASSERT_EQ(server.Stop(), 0) << server.log();
  server.set_config_file(false);
  ASSERT_TRUE(server.Start("", {"-F", server.dir() + "/cfg"})) << server.log();
  EXPECT_THAT(vds_test::RunPythonClient(server.dir(), kClient, server.port(), {"search"}),
              ElementsAre(kFound));
  EXPECT_EQ(server.Stop(), 0) << server.log();
}

}  // namespace
