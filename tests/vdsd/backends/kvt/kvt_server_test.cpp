// The real vdsd with a kvt database (python3-ldap3, an independent client): data that outlives
// a kill -9 in the middle of a burst of adds, and a full database. The case tables of the
// operations (their answers, a restart, concurrent writers, Net::LDAP as a second peer, searches
// right after each kind of change) run on kvt, bdb and hdb alike in op_store_server_test.cpp.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <csignal>
#include <fstream>
#include <string>
#include <vector>

#include "vdsd/backends/wire_config.h"
#include "vdsd_server.h"

namespace {

const char kProgram[] = VDSD_PROGRAM_PATH;

using backends_wire_test::kClientHead;
const std::string kPlainConfig = backends_wire_test::PlainConfig("kvt");

// Adds until one fails: "added N" (how many were), then the failed add's code and text.
constexpr char kFill[] = R"py(
a.add('ou=example', ['organizationalUnit'], {'ou': 'example'})
n = 0
while n < 20000 and person('cn=f%d,ou=example' % n):
    n += 1
print('added', n)
print('refused', a.result['result'], a.result['message'])
)py";

constexpr char kAddOneMore[] = R"py(
print('added', person('cn=more,ou=example'), a.result['result'])
)py";

// A database that reaches its maxsize refuses the add that finds no room, and its log names the
// setting; raised, the same database takes more.
TEST(KvtServer, AFullDatabaseNamesMaxsizeInItsLogAndTakesMoreOnceItIsRaised) {
  vds_test::VdsdServer server(kProgram);
  ASSERT_EQ(mkdir((server.dir() + "/db").c_str(), 0700), 0);
  ASSERT_TRUE(server.Start(kPlainConfig + "maxsize 262144\n")) << server.log();
  const std::vector<std::string> filled = vds_test::RunPythonClient(
      server.dir(), std::string(kClientHead) + kFill, server.port());
  ASSERT_EQ(filled.size(), 2u);
  EXPECT_THAT(filled[0], ::testing::StartsWith("added "));
  EXPECT_GT(std::stoi(filled[0].substr(6)), 100);
  EXPECT_EQ(filled[1], "refused 80 txn_commit failed");
  EXPECT_THAT(server.log(), ::testing::HasSubstr("kvt: database in \"" + server.dir() +
                                                 "/db\" is full at its maxsize of 262144 "
                                                 "bytes: raise maxsize to store more\n"));
  ASSERT_EQ(server.Stop(), 0) << server.log();
  ASSERT_TRUE(server.Start(kPlainConfig + "maxsize 4194304\n")) << server.log();
  EXPECT_THAT(vds_test::RunPythonClient(server.dir(), std::string(kClientHead) + kAddOneMore,
                                        server.port()),
              ::testing::ElementsAre("added True 0"));
  EXPECT_EQ(server.Stop(), 0) << server.log();
}

// A burst of adds, with the server killed (SIGKILL) by a second thread once 60 of them have
// been answered: "acked N" for every add answered with success, then "stopped".
constexpr char kBurst[] = R"py(
a.add('ou=example', ['organizationalUnit'], {'ou': 'example'})
acked = []
def killer():
    while len(acked) < 60:
        time.sleep(0.001)
    os.kill(int(open(sys.argv[2]).read()), 9)
threading.Thread(target=killer, daemon=True).start()
for n in range(400):
    try:
        if not person('cn=b%d,ou=example' % n):
            break
    except Exception:
        break
    acked.append(n)
    print('acked', n, flush=True)
print('stopped', flush=True)
)py";

// Every number of the file's list: "missing N" for each add that is not there.
constexpr char kCheckBurst[] = R"py(
acked = [int(n) for n in open(sys.argv[2]).read().split()]
missing = [n for n in acked if there('cn=b%d,ou=example' % n) != 6]
print('checked', len(acked), 'missing', missing)
)py";

TEST(KvtServer, EveryAcknowledgedAddSurvivesAKillInTheMiddleOfABurst) {
  vds_test::VdsdServer server(kProgram);
  ASSERT_EQ(mkdir((server.dir() + "/db").c_str(), 0700), 0);
  ASSERT_TRUE(server.Start(kPlainConfig)) << server.log();
  const std::vector<std::string> out = vds_test::RunPythonClient(
      server.dir(), std::string(kClientHead) + kBurst, server.port(), {server.dir() + "/vdsd.pid"});
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.back(), "stopped");
  std::string acked;
  for (const std::string &line : out)
    if (line.rfind("acked ", 0) == 0) acked += line.substr(6) + " ";
  const std::size_t count = out.size() - 1;
  EXPECT_GE(count, 60u);
  EXPECT_LT(count, 400u) << "the kill came after the burst";
  EXPECT_EQ(server.Stop(), 128 + SIGKILL) << server.log();

  std::ofstream(server.dir() + "/acked") << acked;
  ASSERT_TRUE(server.Start(kPlainConfig)) << server.log();
  EXPECT_THAT(vds_test::RunPythonClient(server.dir(), std::string(kClientHead) + kCheckBurst,
                                        server.port(), {server.dir() + "/acked"}),
              ::testing::ElementsAre("checked " + std::to_string(count) + " missing []"))
      << server.log();
  EXPECT_EQ(server.Stop(), 0) << server.log();
}

}  // namespace
