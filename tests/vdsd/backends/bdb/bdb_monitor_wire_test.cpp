// The bdb and hdb databases' entries under cn=Databases,cn=Monitor read by python3-ldap3 while
// the real program runs: the class and counters they add, the counters following adds and
// compares, the environment directory as an absolute path, the entry registered again after a
// DB_CONFIG change through cn=config reopens the database, and the "monitoring disabled" line
// said once without a monitor database.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "user_schema.h"
#include "vdsd/config/config_wire_fixture.h"
#include "vdsd_server.h"

namespace {

using ::testing::ElementsAre;

// argv: port, then commands. "show TYPE" prints "TYPE classes ec dn idl directory" from the
// database's monitor entry (each attribute's values joined by ","); "fill SUFFIX N" adds the
// suffix entry and N units below it as its root DN; "compare SUFFIX N" compares each unit;
// "search SUFFIX" searches one level below the suffix; "dbconfig RDN LINE" replaces the
// database's DB_CONFIG lines through cn=config.
constexpr char kClient[] = R"(import sys, ldap3
S = ldap3.Server('127.0.0.1', port=int(sys.argv[1]), get_info=ldap3.NONE)
m = ldap3.Connection(S)
m.bind()
ATTRS = ['objectClass', 'vdmBDBEntryCache', 'vdmBDBDNCache', 'vdmBDBIDLCache', 'vdmDbDirectory']
def admin(suffix):
    c = ldap3.Connection(S, 'cn=admin,' + suffix, 'secret')
    c.bind()
    return c
args = sys.argv[2:]
while args:
    cmd = args.pop(0)
    if cmd == 'show':
        t = args.pop(0)
        m.search('cn=Databases,cn=Monitor', '(monitoredInfo=%s)' % t, ldap3.LEVEL, attributes=ATTRS)
        r = m.response[0]['raw_attributes']
        print(t, *[','.join(v.decode() for v in r.get(a, [])) or '-' for a in ATTRS])
    elif cmd == 'fill':
        suffix, n = args.pop(0), int(args.pop(0))
        c = admin(suffix)
        c.add(suffix, ['domain'], {'dc': suffix.split(',')[0][3:]})
        ok = c.result['result'] == 0
        for i in range(n):
            c.add('ou=u%d,%s' % (i, suffix), ['organizationalUnit'], {'ou': 'u%d' % i})
            ok = ok and c.result['result'] == 0
        print('fill', suffix, ok)
    elif cmd == 'compare':
        suffix, n = args.pop(0), int(args.pop(0))
        c = admin(suffix)
        print('compare', suffix, all(c.compare('ou=u%d,%s' % (i, suffix), 'ou', 'u%d' % i)
                                     for i in range(n)))
    elif cmd == 'search':
        suffix = args.pop(0)
        c = admin(suffix)
        c.search(suffix, '(objectClass=*)', ldap3.LEVEL)
        print('search', suffix, len(c.response))
    elif cmd == 'dbconfig':
        rdn, line = args.pop(0), args.pop(0)
        c = ldap3.Connection(S, 'cn=config', 'secret')
        c.bind()
        c.modify(rdn + ',cn=config', {'vdcDbConfig': [(ldap3.MODIFY_REPLACE, [line])]})
        print('dbconfig', c.result['result'])
)";

// One "show" line split into its fields.
struct Shown {
  std::string classes;
  unsigned long entries = 0, dns = 0, idls = 0;
  std::string directory;
};

Shown Parse(const std::string &line) {
  std::istringstream in(line);
  std::string type, ec, dn, idl;
  Shown s;
  in >> type >> s.classes >> ec >> dn >> idl >> s.directory;
  s.entries = std::stoul(ec);
  s.dns = std::stoul(dn);
  s.idls = std::stoul(idl);
  return s;
}

class BdbMonitorWire : public vds_config_test::ConfigWireTest {
 protected:
  std::vector<std::string> Client(const std::vector<std::string> &args) {
    return vds_test::RunPythonClient(server_.dir(), kClient, server_.port(), args);
  }
};

// Each type's entry carries the class, the three counters and the directory (the hdb one given
// relative with a leading "./"); adds, compares and a search move the cache counters, read
// afresh each time; a DB_CONFIG change reopens the database and its entry is registered again,
// each attribute once.
TEST_F(BdbMonitorWire, CountersFollowTheCachesAndTheEntryReturnsAfterAReopen) {
  MakeDirs({"/bdb", "/hdb"});
  const std::string cwd = std::filesystem::current_path().string();
  const std::string relative = std::filesystem::relative(Dir("/hdb"), cwd).string();
  ASSERT_NO_FATAL_FAILURE(StartConverting(
      vds_test::UserSchema() + "database config\nrootpw secret\ndatabase monitor\n"
                "database bdb\nsuffix dc=flat\ndirectory %DIR%/bdb\n"
                "rootdn cn=admin,dc=flat\nrootpw secret\nidlcachesize 100\n"
                "database hdb\nsuffix dc=tree\ndirectory ./" +
      relative + "\nrootdn cn=admin,dc=tree\nrootpw secret\nidlcachesize 100\n"));
  const std::map<std::string, std::string> directory = {
      {"bdb", Dir("/bdb") + "/"}, {"hdb", cwd + "/" + relative + "/"}};
  const std::map<std::string, std::string> suffix = {{"bdb", "dc=flat"}, {"hdb", "dc=tree"}};
  const std::map<std::string, std::string> rdn = {{"bdb", "vdcDatabase={2}bdb"},
                                                  {"hdb", "vdcDatabase={3}hdb"}};
  for (const std::string type : {"bdb", "hdb"}) {
    SCOPED_TRACE(type);
    const std::string s = suffix.at(type);
    // One reopen before any operation on the database, one after them, while worker threads
    // hold reader transactions of its environment (which must all end before it closes).
    const std::vector<std::string> out =
        Client({"show", type, "dbconfig", rdn.at(type), "set_lg_bsize 4194304", "show", type,
                "fill", s, "5", "show", type, "show", type, "compare", s, "5", "show", type,
                "search", s, "show", type, "dbconfig", rdn.at(type), "set_lg_bsize 2097152",
                "compare", s, "5", "show", type});
    ASSERT_EQ(out.size(), 13u) << ::testing::PrintToString(out) << server_.log();
    EXPECT_EQ(out[1], "dbconfig 0");
    EXPECT_EQ(out[3], "fill " + s + " True");
    EXPECT_EQ(out[6], "compare " + s + " True");
    std::vector<Shown> shown;
    for (std::size_t i : {0u, 2u, 4u, 5u, 7u}) {
      shown.push_back(Parse(out[i]));
      EXPECT_EQ(shown.back().classes, "monitoredObject,vdmBDBDatabase") << out[i];
      EXPECT_EQ(shown.back().directory, directory.at(type)) << out[i];
    }
    const Shown &empty = shown[0], &reopened = shown[1], &filled = shown[2], &again = shown[3],
                &reread = shown[4];
    EXPECT_EQ(empty.entries, 0u) << out[0];
    EXPECT_EQ(reopened.entries, 0u) << out[2];
    // The reopened database's fresh registration follows its caches.
    EXPECT_GT(filled.entries, reopened.entries) << out[4];
    EXPECT_GT(filled.dns, reopened.dns) << out[4];
    EXPECT_EQ(again.entries, filled.entries) << out[5];  // read twice, nothing between
    EXPECT_GE(reread.entries, filled.entries) << out[7];
    EXPECT_GE(reread.dns, reread.entries) << out[7];
    EXPECT_EQ(reread.idls, 0u) << out[7];  // nothing searched yet
    EXPECT_EQ(out[8], "search " + s + " 5");
    EXPECT_GT(Parse(out[9]).idls, 0u) << out[9];  // the one-level search kept its ID list
    EXPECT_EQ(out[10], "dbconfig 0") << server_.log();
    EXPECT_EQ(out[11], "compare " + s + " True");
    EXPECT_EQ(Parse(out[12]).directory, directory.at(type)) << out[12];
  }
}

// Without a monitor database the bdb and hdb databases say so once a process, however many
// open; with one they register and say nothing.
TEST(BdbMonitorServer, DatabasesSayMonitoringIsDisabledOnceWithoutAMonitor) {
  const std::string kDisabled =
      "bdb_monitor_db_open: monitoring disabled; configure monitor database to enable";
  for (const bool monitored : {false, true}) {
    SCOPED_TRACE(monitored ? "monitored" : "unmonitored");
    vds_test::VdsdServer server(VDSD_PROGRAM_PATH);
    std::string conf = monitored ? "database monitor\n" : "";
    for (const char *name : {"one", "two", "three"}) {
      std::filesystem::create_directory(server.dir() + "/" + name);
      conf += std::string("database ") + (name[1] == 'n' ? "bdb" : "hdb") + "\nsuffix cn=" +
              name + "\ndirectory %DIR%/" + name + "\n";
    }
    ASSERT_TRUE(server.Start(conf)) << server.log();
    EXPECT_EQ(server.Stop(), 0) << server.log();
    const std::string log = server.log();
    std::size_t said = 0;
    for (std::size_t at = log.find(kDisabled); at != std::string::npos;
         at = log.find(kDisabled, at + 1))
      ++said;
    EXPECT_EQ(said, monitored ? 0u : 1u) << log;
  }
}

}  // namespace
