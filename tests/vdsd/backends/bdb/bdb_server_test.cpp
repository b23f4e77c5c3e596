// The real vdsd with a bdb and an hdb database: both open at start-up with their files in
// place, a clean stop leaves them for a clean restart, and a kill -9 leaves them for a restart
// that runs recovery; python3-ldap3 is the client that sees the server answer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <string>
#include <vector>

#include "user_schema.h"
#include "vdsd_server.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Runs one vdsd process with two databases through start, stop, kill and restart on the same
// directories, and judges each step by exit status, files on disk, log text and the naming
// contexts a client reads. The fixture creates the directories once per test, so a second Start()
// finds what the first run left. The last test adds a second process that names a directory still
// in use.
const char kProgram[] = VDSD_PROGRAM_PATH;

// Has to stay above kConfig, which is built from it: objects in one source file are initialised in
// the order of their definitions.
const std::string kSchema = vds_test::UserSchema();

const std::string kConfig = kSchema +
    "database bdb\n"
    "suffix dc=flat,dc=com\n"
    "directory %DIR%/flat\n"
    "rootdn cn=admin,dc=flat,dc=com\n"
    "dbconfig set_lk_max_locks 3000\n"
    "index cn eq\n"
    "database hdb\n"
    "suffix dc=tree,dc=com\n"
    "directory %DIR%/tree\n"
    "rootdn cn=admin,dc=tree,dc=com\n";

// Reads the root DSE's naming contexts.
constexpr char kClient[] = R"py(import sys, ldap3
S = ldap3.Server('127.0.0.1', port=int(sys.argv[1]), get_info=ldap3.NONE)
c = ldap3.Connection(S)
c.bind()
c.search('', '(objectClass=*)', search_scope=ldap3.BASE, attributes=['namingContexts'])
print(' '.join(sorted(str(v) for v in c.entries[0]['namingContexts'].values)))
)py";

class BdbServer : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char *sub : {"/flat", "/tree"})
      ASSERT_EQ(mkdir((server_.dir() + sub).c_str(), 0700), 0);
    server_.set_debug("0");
  }

  bool Exists(const std::string &path) { return access((server_.dir() + path).c_str(), F_OK) == 0; }

  vds_test::VdsdServer server_{kProgram};
};

TEST_F(BdbServer, BothTypesOpenStopCleanlyAndRestartWithoutRecovery) {
  ASSERT_TRUE(server_.Start(kConfig)) << server_.log();
  EXPECT_THAT(vds_test::RunPythonClient(server_.dir(), kClient, server_.port()),
              ElementsAre("dc=flat,dc=com dc=tree,dc=com"));
  // Checked while the server still runs, since __db.001 belongs to the open Berkeley DB
  // environment.
  for (const char *file : {"/flat/id2entry.bdb", "/flat/dn2id.bdb", "/flat/DB_CONFIG",
                           "/flat/__db.001", "/tree/id2entry.bdb", "/tree/dn2id.bdb"})
    EXPECT_TRUE(Exists(file)) << file;
  // The dbconfig line of kConfig must arrive in DB_CONFIG without its keyword, as the first line.
  std::ifstream dbconfig(server_.dir() + "/flat/DB_CONFIG");
  std::string line;
  std::getline(dbconfig, line);
  EXPECT_EQ(line, "set_lk_max_locks 3000");
  ASSERT_EQ(server_.Stop(), 0) << server_.log();

  ASSERT_TRUE(server_.Start(kConfig)) << server_.log();
  EXPECT_THAT(vds_test::RunPythonClient(server_.dir(), kClient, server_.port()),
              ElementsAre("dc=flat,dc=com dc=tree,dc=com"));
  ASSERT_EQ(server_.Stop(), 0) << server_.log();
  EXPECT_THAT(server_.log(), Not(HasSubstr("unclean shutdown")));
}

TEST_F(BdbServer, KilledServerIsRecoveredAtTheNextStart) {
  ASSERT_TRUE(server_.Start(kConfig)) << server_.log();
  ASSERT_EQ(kill(server_.pid(), SIGKILL), 0);
  // Stop() also waits for the killed process, giving 128 + 9 = 137. The restart needs it gone, or
  // the directory could still count as in use.
  EXPECT_EQ(server_.Stop(), 128 + SIGKILL);

  server_.set_debug("256");  // lines of every level are shown under any mask
  ASSERT_TRUE(server_.Start(kConfig)) << server_.log();
  EXPECT_THAT(vds_test::RunPythonClient(server_.dir(), kClient, server_.port()),
              ElementsAre("dc=flat,dc=com dc=tree,dc=com"));
  ASSERT_EQ(server_.Stop(), 0) << server_.log();
  EXPECT_THAT(server_.log(),
              HasSubstr("bdb_db_open: database \"dc=flat,dc=com\": unclean shutdown detected; "
                        "attempting recovery.\n"));
  EXPECT_THAT(server_.log(),
              HasSubstr("hdb_db_open: database \"dc=tree,dc=com\": unclean shutdown detected; "
                        "attempting recovery.\n"));
}

TEST_F(BdbServer, SecondServerOnTheSameDirectoryIsRefused) {
  ASSERT_TRUE(server_.Start(kConfig)) << server_.log();
  vds_test::VdsdServer second{kProgram};
  second.set_debug("0");
  // Written with the first server's path, because %DIR% would mean the second server's own
  // directory and nothing would collide.
  const std::string config =
      kSchema + "database bdb\nsuffix dc=flat,dc=com\ndirectory " + server_.dir() + "/flat\n";
  // The process is expected to end by itself, so this waits for its exit status instead of for a
  // server that answers.
  EXPECT_NE(second.RunToExit(config), 0);
  EXPECT_THAT(second.log(),
              HasSubstr("bdb_db_open: database \"dc=flat,dc=com\": database already in use.\n"));
  // The refused start must not have disturbed the first server, which still stops with status 0.
  ASSERT_EQ(server_.Stop(), 0) << server_.log();
}

}  // namespace
