// The offline tools on real bdb and hdb databases (the dump that loads back into a fresh
// database and the scans with conditions are in the walk tools' tests): loads with their -v
// lines, placeholders for parents stored after their children and the report of parents never
// stored, quick loads with one, two and three tool threads that agree with a normal load record
// for record (Berkeley DB's own dump tool shows the index files) and that the server then
// serves, and re-indexing with all indices, listed attributes, an attribute without index and
// the linear mode.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "db_dump.h"
#include "tool_fixture.h"

namespace vds_tools_test {
namespace {

using ::testing::HasSubstr;

// The operational attributes a load generates, which differ from load to load.
bool Generated(const std::string &line) {
  for (const char *name : {"entryUUID:", "entryCSN:", "createTimestamp:", "modifyTimestamp:"})
    if (line.rfind(name, 0) == 0) return true;
  return false;
}

// A dump without the generated attributes' lines.
std::string Stable(const std::string &ldif) {
  std::string out;
  std::size_t at = 0;
  while (at < ldif.size()) {
    std::size_t end = ldif.find('\n', at);
    end = end == std::string::npos ? ldif.size() : end + 1;
    const std::string line = ldif.substr(at, end - at);
    if (!Generated(line)) out += line;
    at = end;
  }
  return out;
}

using vds_test::DbDump;

// 60 people under ou=people, each with a description.
std::string People(int count = 60) {
  std::vector<std::string> cns;
  for (int i = 0; i < count; ++i) cns.push_back("p" + std::to_string(i));
  std::string ldif = ExampleLdif({});
  for (const std::string &cn : cns)
    ldif += Person("cn=" + cn + ",ou=people,dc=example,dc=com", cn,
                   "description: member " + cn + " of the people\n");
  return ldif;
}

// A database of the type for dc=example,dc=com; its DB_CONFIG (written by the first run) keeps
// the open quiet.
std::string Database(const std::string &type, const std::string &more = "") {
  return TypedDatabase(type, "dc=example,dc=com", "db",
                       "dbconfig set_cachesize 0 4194304 0\n" + more);
}

const char kIndices[] = "index cn,sn eq\nindex description sub\n";
const char *const kIndexFiles[] = {"cn.bdb", "sn.bdb", "description.bdb"};

class BdbTools : public ::testing::TestWithParam<const char *> {
 protected:
  std::string Db(const std::string &more = "") const {
    return Database(GetParam(), more);
  }
};

TEST_P(BdbTools, ALoadIsReportedEntryByEntryWithTheIds) {
  ToolDir dir;
  const std::string conf = dir.Config(Db());
  const vds_test::Ran load = dir.Run("vdsadd", {"-f", conf, "-v"}, ExampleLdif({"ann", "bob"}));
  ASSERT_EQ(load.status, 0) << load.err;
  EXPECT_EQ(WithoutLogTimes(load.err),
            kBdbMonitoringDisabled +
            "added: \"dc=example,dc=com\" (00000001)\n"
            "added: \"ou=people,dc=example,dc=com\" (00000002)\n"
            "added: \"cn=ann,ou=people,dc=example,dc=com\" (00000003)\n"
            "added: \"cn=bob,ou=people,dc=example,dc=com\" (00000004)\n");
  EXPECT_EQ(load.out, "");
}

TEST_P(BdbTools, ParentsStoredAfterTheirChildrenTakeThePlaceholdersIds) {
  ToolDir dir;
  const std::string conf = dir.Config(Db());
  for (const char *quick : {"", "-q"}) {
    SCOPED_TRACE(quick);
    std::filesystem::remove_all(dir / "db");
    std::filesystem::create_directories(dir / "db");
    std::vector<std::string> args = {"-f", conf, "-v"};
    if (quick[0] != '\0') args.push_back(quick);
    const vds_test::Ran ran = dir.Run("vdsadd", args, ChildrenFirstLdif());
    EXPECT_EQ(ran.status, 0);
    EXPECT_EQ(WithoutLogTimes(ran.err), kBdbMonitoringDisabled + kChildrenFirstAdded);
    // The dump walks the IDs: the parents come first.
    const vds_test::Ran cat = dir.Run("vdscat", {"-f", conf, "-v"});
    EXPECT_EQ(cat.status, 0) << cat.err;
    std::vector<std::string> seen;
    for (std::size_t at = 0; (at = cat.out.find("# id=", at)) != std::string::npos; ++at)
      seen.push_back(cat.out.substr(at, cat.out.find('\n', at + 14) - at));
    EXPECT_EQ(seen, (std::vector<std::string>{"# id=00000001\ndn: dc=example,dc=com",
                                              "# id=00000002\ndn: ou=people,dc=example,dc=com",
                                              "# id=00000003\ndn: cn=ann,ou=people,dc=example,dc=com",
                                              "# id=00000004\ndn: cn=bob,ou=people,dc=example,dc=com"}));
  }
}

TEST_P(BdbTools, ParentsNeverStoredAreReportedAndFailTheLoad) {
  for (const char *quick : {"", "-q"}) {
    SCOPED_TRACE(quick);
    ToolDir dir;
    const std::string conf = dir.Config(Db());
    std::vector<std::string> args = {"-f", conf};
    if (quick[0] != '\0') args.push_back(quick);
    const vds_test::Ran ran =
        dir.Run("vdsadd", args, Person("cn=ann,ou=people,dc=example,dc=com", "ann"));
    EXPECT_EQ(ran.status, 1);
    EXPECT_EQ(WithoutLogTimes(ran.err),
              kBdbMonitoringDisabled +
              "Error, entries missing!\n"
              "  entry 1: dc=example,dc=com\n"
              "  entry 2: ou=people,dc=example,dc=com\n");
  }
}

// ---- Quick loads and re-indexing --------------------------------------------------------------

// Loads the people with the arguments into a fresh directory with the indices (and the lines
// before the database): the dump without generated values and the index files' dumps.
struct Loaded {
  std::string dump;
  std::vector<std::string> indices;
};

Loaded LoadWith(const std::string &type, const std::string &head,
                const std::vector<std::string> &args, const std::string &ldif) {
  ToolDir dir;
  const std::string conf =
      dir.Config(head + Database(type, kIndices));
  dir.Write("in.ldif", ldif);
  std::vector<std::string> all = {"-f", conf, "-l", "in.ldif"};
  all.insert(all.end(), args.begin(), args.end());
  const vds_test::Ran ran = dir.Run("vdsadd", all);
  EXPECT_EQ(ran.status, 0) << ran.err;
  Loaded l;
  const vds_test::Ran cat = dir.Run("vdscat", {"-f", conf});
  EXPECT_EQ(cat.status, 0) << cat.err;
  l.dump = Stable(cat.out);
  for (const char *file : kIndexFiles) l.indices.push_back(DbDump(dir / "db", file));
  return l;
}

TEST_P(BdbTools, QuickLoadsWithOneTwoAndThreeToolThreadsAgreeWithANormalLoad) {
  const std::string ldif = People();
  const Loaded normal = LoadWith(GetParam(), "", {}, ldif);
  ASSERT_THAT(normal.dump, HasSubstr("dn: cn=p59,ou=people,dc=example,dc=com\n"));
  for (const std::string &file : normal.indices) EXPECT_THAT(file, HasSubstr("HEADER=END"));
  for (const char *threads : {"1", "2", "3"}) {
    SCOPED_TRACE(threads);
    const Loaded quick = LoadWith(GetParam(), std::string("tool-threads ") + threads + "\n",
                                  {"-q"}, ldif);
    EXPECT_EQ(quick.dump, normal.dump);
    EXPECT_EQ(quick.indices, normal.indices);
  }
}

// Compares over the wire, one "dn attr value" per argument after the port: one result code each.
constexpr char kCompareScript[] = R"py(import sys, ldap3
S = ldap3.Server('127.0.0.1', port=int(sys.argv[1]), get_info=ldap3.NONE)
c = ldap3.Connection(S, user='cn=admin,dc=example,dc=com', password='secret', auto_bind=True)
for q in sys.argv[2:]:
    dn, attr, value = q.split(' ')
    c.compare(dn, attr, value)
    print(c.result['result'])
)py";

TEST_P(BdbTools, AQuickLoadWithIndexTasksIsServedByTheServer) {
  ToolDir dir;
  const std::string conf = dir.Config("tool-threads 3\n" + Database(GetParam(), kIndices));
  dir.Write("in.ldif", People(30));
  ASSERT_EQ(dir.Run("vdsadd", {"-f", conf, "-q", "-l", "in.ldif"}).status, 0);
  vds_test::VdsdServer server(kProgram);
  ASSERT_TRUE(server.Start(dir.Read("vdsd.conf"))) << server.log();
  const std::vector<std::string> got = vds_test::RunPythonClient(
      dir.path(), kCompareScript, server.port(),
      {"cn=p7,ou=people,dc=example,dc=com sn p7", "cn=p29,ou=people,dc=example,dc=com sn p28",
       "ou=people,dc=example,dc=com ou people", "cn=p30,ou=people,dc=example,dc=com sn p30"});
  EXPECT_EQ(server.Stop(), 0) << server.log();
  EXPECT_EQ(got, (std::vector<std::string>{"6", "5", "6", "32"}));
}

// Subtree searches over the wire, one filter per argument after the port: the result code and
// the DNs found, sorted, for each.
constexpr char kSearchScript[] = R"py(import sys, ldap3
S = ldap3.Server('127.0.0.1', port=int(sys.argv[1]), get_info=ldap3.NONE)
c = ldap3.Connection(S, user='cn=admin,dc=example,dc=com', password='secret', auto_bind=True)
for f in sys.argv[2:]:
    c.search('dc=example,dc=com', f, ldap3.SUBTREE, attributes=['1.1'])
    dns = sorted(r['dn'] for r in c.response if r['type'] == 'searchResEntry')
    print(c.result['result'], len(dns), ' '.join(dns))
)py";

// The same directory loaded normally and quickly with one, two and three tool threads gives
// the same answers to searches over the wire.
TEST_P(BdbTools, QuickLoadsAnswerSearchesAsANormalLoadDoes) {
  const std::vector<std::string> filters = {"(objectClass=*)", "(sn=p1*)", "(cn=p42)",
                                            "(&(objectClass=person)(!(sn=p3*)))",
                                            "(description=member p7 of the people)"};
  auto answers = [&](const std::string &settings, const std::vector<std::string> &args) {
    ToolDir dir;
    const std::string conf = dir.Config(settings + Database(GetParam(), kIndices));
    dir.Write("in.ldif", People());
    std::vector<std::string> load = {"-f", conf};
    load.insert(load.end(), args.begin(), args.end());
    load.insert(load.end(), {"-l", "in.ldif"});
    EXPECT_EQ(dir.Run("vdsadd", load).status, 0);
    vds_test::VdsdServer server(kProgram);
    EXPECT_TRUE(server.Start(dir.Read("vdsd.conf"))) << server.log();
    const std::vector<std::string> got =
        vds_test::RunPythonClient(dir.path(), kSearchScript, server.port(), filters);
    EXPECT_EQ(server.Stop(), 0) << server.log();
    return got;
  };
  const std::vector<std::string> normal = answers("", {});
  ASSERT_EQ(normal.size(), filters.size()) << ::testing::PrintToString(normal);
  EXPECT_THAT(normal[0], ::testing::StartsWith("0 62 "));
  EXPECT_THAT(normal[1], ::testing::StartsWith("0 11 "));
  EXPECT_EQ(normal[2], "0 1 cn=p42,ou=people,dc=example,dc=com");
  for (const char *threads : {"1", "2", "3"}) {
    SCOPED_TRACE(threads);
    EXPECT_EQ(answers(std::string("tool-threads ") + threads + "\n", {"-q"}), normal);
  }
}

// A load without the indices, then the indices added to the configuration and built by
// vdsindex with the arguments: vdsindex's result and the directory.
struct Reindexed {
  vds_test::Ran ran;
  std::vector<std::string> indices;
};

Reindexed Reindex(const std::string &type, const std::string &indices,
                  const std::vector<std::string> &args) {
  ToolDir dir;
  const std::string plain = Database(type);
  dir.Write("in.ldif", People(20));
  EXPECT_EQ(dir.Run("vdsadd", {"-f", dir.Config(plain), "-l", "in.ldif"}).status, 0);
  const std::string conf = dir.Config(plain + indices);
  std::vector<std::string> all = {"-f", conf};
  all.insert(all.end(), args.begin(), args.end());
  Reindexed r{dir.Run("vdsindex", all), {}};
  for (const char *file : kIndexFiles) r.indices.push_back(DbDump(dir / "db", file));
  return r;
}

TEST_P(BdbTools, VdsindexBuildsWhatALoadWithTheIndicesWrites) {
  const Loaded loaded = LoadWith(GetParam(), "", {}, People(20));
  for (const std::vector<std::string> &args :
       std::vector<std::vector<std::string>>{{}, {"-q"}, {"cn", "sn", "description"}}) {
    SCOPED_TRACE(args.empty() ? "" : args[0]);
    const Reindexed r = Reindex(GetParam(), kIndices, args);
    EXPECT_EQ(r.ran.status, 0) << r.ran.err;
    EXPECT_EQ(r.indices, loaded.indices);
  }
}

TEST_P(BdbTools, VdsindexOfListedAttributesBuildsOnlyTheirIndices) {
  const Loaded loaded = LoadWith(GetParam(), "", {}, People(20));
  const Reindexed r = Reindex(GetParam(), kIndices, {"sn"});
  EXPECT_EQ(r.ran.status, 0) << r.ran.err;
  EXPECT_EQ(r.indices[1], loaded.indices[1]);
  EXPECT_THAT(r.indices[0], ::testing::Not(HasSubstr("HEADER=END")));
  EXPECT_THAT(r.indices[2], ::testing::Not(HasSubstr("HEADER=END")));
}

TEST_P(BdbTools, VdsindexOfAnAttributeWithoutIndexFails) {
  const Reindexed r = Reindex(GetParam(), "index cn eq\n", {"sn"});
  EXPECT_EQ(r.ran.status, 1);
  EXPECT_THAT(WithoutLogTimes(r.ran.err),
              HasSubstr("bdb_tool_entry_reindex: no index configured for sn\n"));
}

TEST_P(BdbTools, LinearIndexingWalksTheEntriesOncePerAttribute) {
  const Loaded loaded = LoadWith(GetParam(), "", {}, People(20));
  const Reindexed r = Reindex(GetParam(), std::string(kIndices) + "linearindex on\n", {"-v"});
  EXPECT_EQ(r.ran.status, 0) << r.ran.err;
  std::string pass;
  for (int id = 1; id <= 22; ++id) {
    char line[32];
    std::snprintf(line, sizeof line, "indexing id=%08x\n", id);
    pass += line;
  }
  EXPECT_EQ(r.ran.out, pass + pass + pass);
  EXPECT_EQ(r.indices, loaded.indices);
}

INSTANTIATE_TEST_SUITE_P(Types, BdbTools, ::testing::Values("bdb", "hdb"),
                         [](const auto &info) { return vds_test::CaseName(info.param); });

}  // namespace
}  // namespace vds_tools_test
