// vdsindex, vdsdn and vdstest as a user runs them: an index added to the configuration and
// rebuilt, then used by a search over the wire; the DN index upgrade of a kvt database in the
// older form, twice, and resumed where a run stopped; the DN report table; and the check of the
// pid and args files, which never changes what it finds there.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tool_fixture.h"
#include "vds/kvt.h"

namespace vds_tools_test {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// Each test appends its own lines to this text, such as "index cn eq", and they take effect for
// this database because they follow its section.
const std::string kExample = KvtDatabase("dc=example,dc=com", "db");

// ---- vdsindex ------------------------------------------------------------------------------

constexpr char kSearchScript[] = R"py(import sys, ldap3
S = ldap3.Server('127.0.0.1', port=int(sys.argv[1]), get_info=ldap3.NONE)
c = ldap3.Connection(S, auto_bind=True)
for f in sys.argv[2:]:
    c.search('dc=example,dc=com', f)
    print(f, sorted(e['dn'] for e in c.response if e['type'] == 'searchResEntry'))
)py";

// Serves the directory's current vdsd.conf and returns the script's output, one line per filter.
// The script binds without a user and sorts the DNs, so the order in which entries arrive does not
// matter. A server that does not start is recorded as a failure and gives an empty list.
std::vector<std::string> Search(const ToolDir &dir, const std::vector<std::string> &filters) {
  vds_test::VdsdServer server(kProgram);
  if (!server.Start(dir.Read("vdsd.conf"))) {
    ADD_FAILURE() << server.log();
    return {};
  }
  std::vector<std::string> lines =
      vds_test::RunPythonClient(dir.path(), kSearchScript, server.port(), filters);
  EXPECT_EQ(server.Stop(), 0);
  return lines;
}

// The load runs without any index line, so the entries have no cn or sn keys until vdsindex writes
// them. The configuration must be rewritten before the run, as vdsindex and Search both read
// vdsd.conf.
TEST(Vdsindex, AnIndexAddedToTheConfigurationServesSearchesOnceRebuilt) {
  ToolDir dir;
  Loaded(dir, kExample, ExampleLdif({"ann", "bob"}));
  dir.Config(kExample + "index cn,sn eq\n");
  const std::vector<std::string> filters = {"(cn=ann)", "(sn=bob)"};
  const vds_test::Ran ran = dir.Run("vdsindex", {"-f", dir / "vdsd.conf", "-v", "cn", "sn"});
  EXPECT_EQ(ran.status, 0) << ran.err;
  // Two attributes still give one line per entry: the suffix, ou=people, ann and bob are IDs 1 to
  // 4, walked once for both indices.
  EXPECT_EQ(ran.out, "indexing id=00000001\nindexing id=00000002\nindexing id=00000003\n"
                     "indexing id=00000004\n");
  EXPECT_THAT(Search(dir, filters),
              ElementsAre("(cn=ann) ['cn=ann,ou=people,dc=example,dc=com']",
                          "(sn=bob) ['cn=bob,ou=people,dc=example,dc=com']"));
}

// With no attribute named, both configured indices are rebuilt. The three runs work on the same
// database one after the other, so the searches at the end also show that rebuilding over existing
// keys does no harm.
TEST(Vdsindex, EveryIndexIsRebuiltWithoutOperandsAndQuickly) {
  ToolDir dir;
  Loaded(dir, kExample, ExampleLdif({"ann", "bob"}));
  dir.Config(kExample + "index cn eq\nindex sn eq\n");
  // The first element spells out its type because the bare braces after it give the compiler
  // nothing to deduce the list's type from.
  for (const std::vector<std::string> &extra :
       {std::vector<std::string>{}, {"-q"}, {"-q", "-t"}}) {
    std::vector<std::string> args = {"-f", dir / "vdsd.conf"};
    args.insert(args.end(), extra.begin(), extra.end());
    EXPECT_EQ(dir.Run("vdsindex", args).status, 0);
  }
  EXPECT_THAT(Search(dir, {"(cn=bob)", "(sn=ann)"}),
              ElementsAre("(cn=bob) ['cn=bob,ou=people,dc=example,dc=com']",
                          "(sn=ann) ['cn=ann,ou=people,dc=example,dc=com']"));
}

// Makes the rebuild run out of space partway through and checks that -c does not carry the walk
// past a lost batch.
TEST(Vdsindex, AFailedRebuildEndsTheWalkEvenWithContinue) {
  ToolDir dir;
  std::string ldif = "dn: dc=example,dc=com\nobjectClass: domain\ndc: example\n\n";
  std::string words;
  for (int i = 0; i < 20; ++i) words += "word" + std::to_string(i) + " ";
  // The number in front makes every description different, for instance "7word0 word1 ... word19
  // ", and the twenty words give each entry many substring keys.
  for (int i = 0; i < 2000; ++i)
    ldif += Person("cn=p" + std::to_string(i) + ",dc=example,dc=com", "p" + std::to_string(i),
                   "description: " + std::to_string(i) + words + "\n");
  dir.Write("in.ldif", ldif);
  const std::string conf = dir.Config(kExample);
  ASSERT_EQ(dir.Run("vdsadd", {"-f", conf, "-q", "-l", "in.ldif"}).status, 0);
  // A map just larger than the data: the substring keys do not fit, the batch is lost and the
  // walk ends there, -c or not.
  const auto size = std::filesystem::file_size(dir / "db/data.kvt");
  // The limit is derived from the size the load really left, plus 65536 bytes, so it follows the
  // data if the entries above change. Much more room would let the index fit and the failure would
  // not occur.
  dir.Config(kExample + "index description sub\nmaxsize " + std::to_string(size + 65536) + "\n");
  const vds_test::Ran ran = dir.Run("vdsindex", {"-f", dir / "vdsd.conf", "-c", "-v", "description"});
  EXPECT_EQ(ran.status, 1);
  EXPECT_THAT(WithoutLogTimes(ran.err), HasSubstr("=> kvt_tool_entry_reindex: txn_aborted! err=80\n"));
  // With -v each entry reached prints one line, so the newlines count the entries visited. The
  // database holds 2001 entries, the suffix and 2000 people: a count above 0 shows that the walk
  // began, and one below 2001 that it ended early.
  const std::size_t indexed = static_cast<std::size_t>(std::count(ran.out.begin(), ran.out.end(), '\n'));
  EXPECT_GT(indexed, 0u);
  EXPECT_LT(indexed, 2001u);
}

// One refused run of vdsindex: args follow "-f conf -v", and err is the whole of stderr once the
// log times are taken off.
struct IndexRefusalCase {
  const char *name;
  std::vector<std::string> args;
  int status;
  std::string err;
};

class VdsindexRefusals : public ::testing::TestWithParam<IndexRefusalCase> {};

// The database has an index on cn only and holds three entries: the suffix, ou=people and ann. So
// cn can be indexed, sn is a known attribute without an index, and nosuch is not in the schema.
TEST_P(VdsindexRefusals, EndBeforeTheDatabaseChanges) {
  const IndexRefusalCase &c = GetParam();
  ToolDir dir;
  const std::string conf = Loaded(dir, kExample + "index cn eq\n", ExampleLdif({"ann"}));
  std::vector<std::string> args = {"-f", conf, "-v"};
  args.insert(args.end(), c.args.begin(), c.args.end());
  const vds_test::Ran ran = dir.Run("vdsindex", args);
  EXPECT_EQ(ran.status, c.status);
  EXPECT_EQ(WithoutLogTimes(ran.err), c.err);
}

// The missing index is reported for each entry tried. Without -c the first report ends the run;
// with -c all three entries are tried, which gives three equal lines and still status 1. An
// unknown attribute is reported once and fails the run although cn before it is valid.
INSTANTIATE_TEST_SUITE_P(
    Attributes, VdsindexRefusals,
    ::testing::Values(
        IndexRefusalCase{"UnknownAttribute", {"cn", "nosuch"}, 1,
                         kMonitoringDisabled +
                             "vds_str2ad(nosuch) failed 17 (Undefined attribute type)\n"},
        IndexRefusalCase{"AttributeWithoutIndex", {"sn"}, 1,
                         kMonitoringDisabled +
                             "kvt_tool_entry_reindex: no index configured for sn\n"},
        IndexRefusalCase{"ContinueGoesOnAndStillFails", {"-c", "sn"}, 1,
                         kMonitoringDisabled +
                             "kvt_tool_entry_reindex: no index configured for sn\n"
                             "kvt_tool_entry_reindex: no index configured for sn\n"
                             "kvt_tool_entry_reindex: no index configured for sn\n"}),
    vds_test::ByName());

// ---- The DN index upgrade ------------------------------------------------------------------

// The DN index's duplicate order: the length word, then the normalized RDN.
int DupOrder(const KvtValue *a, const KvtValue *b) {
  // The bytes are compared as unsigned, high byte first. The link bit is part of the first byte,
  // so under one key the records without it sort before those with it.
  const auto *x = static_cast<const unsigned char *>(a->mv_data);
  const auto *y = static_cast<const unsigned char *>(b->mv_data);
  if (x[0] != y[0]) return x[0] - y[0];
  if (x[1] != y[1]) return x[1] - y[1];
  // Both length words are equal here, so one length serves both. The mask takes off the link bit:
  // 0x80 0x06 gives 6, the length of "cn=ann", and 0x81 0x2C gives 256 + 44 = 300.
  const std::size_t len = (static_cast<std::size_t>(x[0] & 0x7F) << 8) | x[1];
  return std::strncmp(reinterpret_cast<const char *>(x + 2), reinterpret_cast<const char *>(y + 2),
                      len);
}

// A decoded link record. It owns its strings and numbers, so it stays valid after the transaction
// and the environment are closed.
struct Link {
  // The record's key; the links of all children of one parent share it.
  std::uint64_t parent;
  std::string nrdn;
  // 8 in the older form, the child's ID alone, and 16 in the current form, the ID and the subtree
  // count.
  std::size_t tail;  // bytes after the RDN
  std::uint64_t child;
  // Stays 0 when the tail has no count.
  std::uint64_t count;  // in the current form
};

// Opens the database's "dn2i" and runs fn(transaction, handle); commits when write is set.
template <typename Fn>
void WithDnIndex(const std::string &path, bool write, Fn fn) {
  // A failed ASSERT returns from this function before fn runs. Callers then go on with what they
  // have: Links, for one, returns an empty list.
  KvtEnvHandle *env = nullptr;
  ASSERT_EQ(kvt_env_create(&env), 0);
  kvt_env_set_maxdbs(env, 128);
  kvt_env_set_mapsize(env, 10485760);
  ASSERT_EQ(kvt_env_open(env, path.c_str(), write ? 0 : KVT_READ_ONLY, 0600), 0);
  KvtTxnHandle *txn = nullptr;
  ASSERT_EQ(kvt_txn_begin(env, nullptr, write ? 0 : KVT_READ_ONLY, &txn), 0);
  KvtDbi dbi = 0;
  ASSERT_EQ(kvt_dbi_open(txn, "dn2i", KVT_DB_INTEGER_KEY | KVT_DB_DUP_SORT, &dbi), 0);
  // The order has to be installed before fn touches a record, since the duplicates under a key are
  // kept sorted and are found by it.
  kvt_set_dupsort(txn, dbi, DupOrder);
  fn(txn, dbi);
  if (write)
    EXPECT_EQ(kvt_txn_commit(txn), 0);
  else
    kvt_txn_abort(txn);
  kvt_env_close(env);
}

// Reads the length word, the normalized RDN, a NUL, a second NUL-terminated string, the child's ID
// and, in the current form, the count. With "cn=ann" and a second string of six characters, that
// string starts at 2 + 6 + 1 = 9 and rdn_end is 9 + 6 + 1 = 16. The record is then 32 bytes long
// with a count and 24 without.
Link LinkOf(std::uint64_t key, const KvtValue &d) {
  const auto *p = static_cast<const unsigned char *>(d.mv_data);
  const std::size_t nlen = (static_cast<std::size_t>(p[0] & 0x7F) << 8) | p[1];
  const std::size_t rdn_end = std::strlen(reinterpret_cast<const char *>(p) + 3 + nlen) + 3 + nlen + 1;
  Link l{key, std::string(reinterpret_cast<const char *>(p) + 2, nlen), d.mv_size - rdn_end, 0, 0};
  // The numbers start wherever the strings end, so they may be unaligned and are copied out
  // bytewise.
  std::memcpy(&l.child, p + rdn_end, sizeof l.child);
  if (l.tail == 16) std::memcpy(&l.count, p + rdn_end + 8, sizeof l.count);
  return l;
}

// Calls fn(key, record) for every link record (the records with the link bit) in order.
template <typename Fn>
void ForEachLink(KvtTxnHandle *txn, KvtDbi dbi, Fn fn) {
  KvtCursorHandle *mc = nullptr;
  ASSERT_EQ(kvt_cursor_open(txn, dbi, &mc), 0);
  KvtValue k{}, d{};
  for (int rc = kvt_cursor_get(mc, &k, &d, KVT_CUR_FIRST); rc == 0;
       rc = kvt_cursor_get(mc, &k, &d, KVT_CUR_NEXT)) {
    // Records without the link bit are passed over, which leaves one link for each entry of the
    // tree.
    if ((static_cast<const unsigned char *>(d.mv_data)[0] & 0x80) == 0) continue;
    std::uint64_t key = 0;
    std::memcpy(&key, k.mv_data, sizeof key);
    fn(key, d);
  }
  kvt_cursor_close(mc);
}

// Opens the database read-only and gathers the links in index order.
std::vector<Link> Links(const std::string &path) {
  std::vector<Link> links;
  WithDnIndex(path, false, [&](KvtTxnHandle *txn, KvtDbi dbi) {
    ForEachLink(txn, dbi, [&](std::uint64_t key, const KvtValue &d) {
      links.push_back(LinkOf(key, d));
    });
  });
  return links;
}

// Takes the subtree counts off the link records whose normalized RDN is listed (all when the
// list is empty): the older form of the DN index.
void ToOlderForm(const std::string &path, const std::vector<std::string> &only = {}) {
  WithDnIndex(path, true, [&](KvtTxnHandle *txn, KvtDbi dbi) {
    // The records are copied during the walk and changed after it, so that the cursor never moves
    // over records being deleted and put back.
    std::vector<std::pair<std::uint64_t, std::string>> records;
    ForEachLink(txn, dbi, [&](std::uint64_t key, const KvtValue &d) {
      const Link l = LinkOf(key, d);
      if (!only.empty() && std::find(only.begin(), only.end(), l.nrdn) == only.end()) return;
      records.emplace_back(key, std::string(static_cast<const char *>(d.mv_data), d.mv_size));
    });
    for (auto &[key, rec] : records) {
      std::uint64_t id = key;
      KvtValue kk{sizeof id, &id};
      KvtValue dd{rec.size(), rec.data()};
      // The data is passed with the key to pick one record among those sharing the parent. The
      // delete has to come before the put: DupOrder looks only at the length word and the
      // normalized RDN, so the full and the shortened record compare as equal.
      ASSERT_EQ(kvt_del(txn, dbi, &kk, &dd), 0);
      // Cuts the last 8 bytes, the count, so 32 bytes become 24. The record must be in the current
      // form; a second cut would take the child's ID.
      KvtValue shorter{rec.size() - 8, rec.data()};
      ASSERT_EQ(kvt_put(txn, dbi, &kk, &shorter, 0), 0);
    }
  });
}

// Seven entries, parents first, with one branch a level deeper than the other so that the counts
// differ: ou=deep has 2 (itself and cyd), ou=groups 1 + 2 = 3, and the suffix 1 + 3 + 3 = 7.
const std::string kTree =
    ExampleLdif({"ann", "bob"}) +
    "dn: ou=groups,dc=example,dc=com\nobjectClass: organizationalUnit\nou: groups\n\n"
    "dn: ou=deep,ou=groups,dc=example,dc=com\nobjectClass: organizationalUnit\nou: deep\n\n"
    "dn: cn=cyd,ou=deep,ou=groups,dc=example,dc=com\nobjectClass: person\ncn: cyd\nsn: cyd\n\n";

// The subtree counts of the tree: each entry with the entries below it.
const std::map<std::string, std::uint64_t> kCounts = {
    {"dc=example,dc=com", 7}, {"ou=people", 3}, {"cn=ann", 1}, {"cn=bob", 1},
    {"ou=groups", 3},  {"ou=deep", 2},   {"cn=cyd", 1}};

// Looks the counts up by normalized RDN alone, so each RDN may occur only once in kTree. The
// suffix is stored under its whole DN, "dc=example,dc=com".
void ExpectCurrentForm(const std::string &path) {
  const std::vector<Link> links = Links(path);
  ASSERT_EQ(links.size(), kCounts.size());
  for (const Link &l : links) {
    SCOPED_TRACE(l.nrdn);
    EXPECT_EQ(l.tail, 16u);
    ASSERT_EQ(kCounts.count(l.nrdn), 1u);
    EXPECT_EQ(l.count, kCounts.at(l.nrdn));
  }
}

TEST(VdsindexEntryDn, UpgradesAnOlderDnIndexOnceAndTheServerServesIt) {
  ToolDir dir;
  const std::string conf = Loaded(dir, kExample, kTree);
  // Shows that a fresh load already writes the current form, so the counts checked after the
  // upgrade are those a load would give.
  ExpectCurrentForm(dir / "db");
  ToOlderForm(dir / "db");
  for (const Link &l : Links(dir / "db")) EXPECT_EQ(l.tail, 8u);

  // The server refuses to open the older form and names the command.
  vds_test::VdsdServer server(kProgram);
  EXPECT_FALSE(server.Start(dir.Read("vdsd.conf")));
  EXPECT_THAT(server.log(), HasSubstr("DN index needs upgrade, run \"vdsindex entryDN\"."));

  // entryDN asks for the upgrade and is not treated as an attribute to index: the configuration
  // has no index line, and the run still succeeds.
  vds_test::Ran ran = dir.Run("vdsindex", {"-f", conf, "entryDN"});
  EXPECT_EQ(ran.status, 0) << ran.err;
  ExpectCurrentForm(dir / "db");
  // A second run finds nothing to do.
  ran = dir.Run("vdsindex", {"-f", conf, "entryDN"});
  EXPECT_EQ(ran.status, 0);
  EXPECT_EQ(WithoutLogTimes(ran.err),
            kMonitoringDisabled + "database dc=example,dc=com: No upgrade needed.\n");
  // The run with nothing to do must leave the counts as they were.
  ExpectCurrentForm(dir / "db");
  EXPECT_EQ(DnsOf(ServedEntries(dir, "dc=example,dc=com")).size(), 7u);
}

// Three records keep their counts: ann, cyd and ou=deep. Bob is older while his sibling ann is
// converted, so the stop lies between two children of one parent.
TEST(VdsindexEntryDn, AStoppedUpgradeResumesWithWhatIsLeft) {
  ToolDir dir;
  const std::string conf = Loaded(dir, kExample, kTree);
  // What a stopped run leaves: the deepest records converted, those above still older.
  ToOlderForm(dir / "db", {"dc=example,dc=com", "ou=people", "ou=groups", "cn=bob"});
  std::vector<Link> before = Links(dir / "db");
  int older = 0;
  for (const Link &l : before) older += l.tail == 8;
  // Makes sure the mixed state is really there before the upgrade runs.
  EXPECT_EQ(older, 4);
  const vds_test::Ran ran = dir.Run("vdsindex", {"-f", conf, "entryDN"});
  EXPECT_EQ(ran.status, 0) << ran.err;
  // The resumed run has to add up converted and older children alike: ou=groups gets 3 from itself
  // and the 2 already stored for ou=deep, and ou=people gets 3 from itself, ann and bob.
  ExpectCurrentForm(dir / "db");
}

// ---- vdsdn ---------------------------------------------------------------------------------

struct DnCase {
  const char *name;
  std::vector<std::string> args;
  int status;
  std::string out;
  std::string err;
};

const std::string kDnUsage = ToolUsage("vdsdn", "\n\t[-N | -P] DN [...]\n");

class Vdsdn : public ::testing::TestWithParam<DnCase> {};

// An empty configuration is enough, as no database is involved in checking a DN.
TEST_P(Vdsdn, PrintsTheFormsAsked) {
  const DnCase &c = GetParam();
  ToolDir dir;
  std::vector<std::string> args = {"-f", dir.Config("")};
  args.insert(args.end(), c.args.begin(), c.args.end());
  const vds_test::Ran ran = dir.Run("vdsdn", args);
  EXPECT_EQ(ran.status, c.status);
  EXPECT_EQ(ran.out, c.out);
  // Compared as it stands, without WithoutLogTimes, so a log line on stderr would fail the case.
  EXPECT_EQ(ran.err, c.err);
}

// Both forms lower the attribute type and drop the spaces after the comma; only the normalized one
// lowers the value too. A bad DN ends the run: "cn=a" is already printed, and "CN=C" is not
// reached. An attribute the schema lacks is refused like a malformed DN, and an empty argument
// counts as a DN, not as a missing operand.
INSTANTIATE_TEST_SUITE_P(
    Forms, Vdsdn,
    ::testing::Values(
        DnCase{"Normalized", {"-N", "CN=Foo,DC=Example"}, 0, "cn=foo,dc=example\n", ""},
        DnCase{"Pretty", {"-P", "CN=Foo,  DC=Example"}, 0, "cn=Foo,dc=Example\n", ""},
        DnCase{"Both", {"CN=Foo,DC=Example"}, 0,
               "DN: <CN=Foo,DC=Example> check succeeded\nnormalized: <cn=foo,dc=example>\n"
               "pretty:     <cn=Foo,dc=Example>\n",
               ""},
        DnCase{"NAndPRefused", {"-N", "-P", "cn=a"}, 1, "", kDnUsage},
        DnCase{"PAndNRefused", {"-P", "-N", "cn=a"}, 1, "", kDnUsage},
        DnCase{"NoOperand", {"-N"}, 1, "", kDnUsage},
        DnCase{"BadSecondOfThree", {"-N", "CN=A", "nodn", "CN=C"}, 255, "cn=a\n",
               "DN: <nodn> check failed 21 (Invalid syntax)\n"},
        DnCase{"UndefinedAttribute", {"nosuch=x"}, 255, "",
               "DN: <nosuch=x> check failed 21 (Invalid syntax)\n"},
        DnCase{"EmptyDn", {""}, 0, "DN: <> check succeeded\nnormalized: <>\npretty:     <>\n",
               ""}),
    vds_test::ByName());

// ---- vdstest -------------------------------------------------------------------------------

TEST(Vdstest, SucceedsAndSaysSoUnlessQuiet) {
  // The database is loaded first because vdstest without -u starts it, which fails on one never
  // loaded.
  ToolDir dir;
  const std::string conf =
      Loaded(dir, kExample + "pidfile %DIR%/run.pid\nargsfile %DIR%/run.args\n", ExampleLdif());
  vds_test::Ran ran = dir.Run("vdstest", {"-f", conf});
  EXPECT_EQ(ran.status, 0);
  EXPECT_EQ(WithoutLogTimes(ran.err), kMonitoringDisabled + "config file testing succeeded\n");
  // Quiet clears the debug mask: not even the opened database's line is said.
  ran = dir.Run("vdstest", {"-f", conf, "-Q"});
  EXPECT_EQ(ran.status, 0);
  EXPECT_EQ(ran.err, "");
  EXPECT_EQ(ran.out, "");
  // The files it made to try are gone again.
  EXPECT_FALSE(std::filesystem::exists(dir / "run.pid"));
  EXPECT_FALSE(std::filesystem::exists(dir / "run.args"));
}

TEST(Vdstest, EveryDatabaseStartsAndMonitoringIsSaidDisabledOnce) {
  ToolDir dir;
  const std::string conf =
      Loaded(dir, kExample + KvtDatabase("dc=other", "db2"), ExampleLdif());
  // Loaded has filled only the first database. The second needs an entry of its own before it can
  // be opened, and -b selects it by its suffix.
  ASSERT_EQ(dir.Run("vdsadd", {"-f", conf, "-b", "dc=other"},
                    "dn: dc=other\nobjectClass: domain\ndc: other\n\n")
                .status,
            0);
  const vds_test::Ran ran = dir.Run("vdstest", {"-f", conf});
  EXPECT_EQ(ran.status, 0);
  // The whole of stderr is compared, so the line about monitoring may appear once only, although
  // two databases start.
  EXPECT_EQ(WithoutLogTimes(ran.err), kMonitoringDisabled + "config file testing succeeded\n");
}

TEST(Vdstest, ADryRunStartsNoDatabase) {
  ToolDir dir;
  // A database never loaded cannot be opened read-only: starting it fails, the dry run does
  // not try.
  const std::string conf = dir.Config(kExample);
  vds_test::Ran ran = dir.Run("vdstest", {"-f", conf});
  EXPECT_EQ(ran.status, 1);
  // Only the end is compared, since messages about the failed open come before it.
  EXPECT_TRUE(ran.err.ends_with("vds_startup failed (test would succeed using the -u switch)\n"))
      << ran.err;
  ran = dir.Run("vdstest", {"-f", conf, "-u"});
  EXPECT_EQ(ran.status, 0);
  // No line about monitoring appears here because no database was opened.
  EXPECT_EQ(ran.err, "config file testing succeeded\n");
}

// The configuration has no database, so the error about the file is all that stderr holds. Error 2
// is ENOENT.
TEST(Vdstest, APidFileInAMissingDirectoryCannotBeWritten) {
  ToolDir dir;
  const std::string conf = dir.Config("pidfile %DIR%/nodir/run.pid\n");
  const vds_test::Ran ran = dir.Run("vdstest", {"-f", conf});
  EXPECT_EQ(ran.status, 1);
  EXPECT_EQ(WithoutLogTimes(ran.err), "unable to open file \"" + (dir / "nodir/run.pid") +
                                          "\": 2 (No such file or directory)\n");
}

// The counterpart of the files made for the trial, which are removed: a file found at the path
// keeps its content and stays.
TEST(Vdstest, AnExistingFileIsNeitherTruncatedNorRemoved) {
  ToolDir dir;
  const std::string conf = dir.Config("pidfile %DIR%/run.pid\n");
  dir.Write("run.pid", "12345\n");
  const vds_test::Ran ran = dir.Run("vdstest", {"-f", conf, "-Q"});
  EXPECT_EQ(ran.status, 0);
  EXPECT_EQ(dir.Read("run.pid"), "12345\n");
}

// The target exists, so following the link would open it without error. The run must fail with
// ELOOP, 40 on Linux, and leave both the link and the target as they were.
TEST(Vdstest, ASymbolicLinkAtThePidPathIsLeftUntouched) {
  ToolDir dir;
  const std::string conf = dir.Config("pidfile %DIR%/run.pid\n");
  dir.Write("target", "precious\n");
  ASSERT_EQ(symlink((dir / "target").c_str(), (dir / "run.pid").c_str()), 0);
  const vds_test::Ran ran = dir.Run("vdstest", {"-f", conf});
  EXPECT_EQ(ran.status, 1);
  EXPECT_EQ(WithoutLogTimes(ran.err), "unable to open file \"" + (dir / "run.pid") +
                                          "\": 40 (Too many levels of symbolic links)\n");
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "run.pid"));
  EXPECT_EQ(dir.Read("target"), "precious\n");
}

TEST(Vdstest, AFileTheCallingUserMayNotWriteIsReported) {
  ToolDir dir;
  const std::string conf = dir.Config("argsfile %DIR%/run.args\n");
  dir.Write("run.args", "args\n");
  // The tool runs as nobody, who may read the configuration but not write the file.
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  // The configuration must be readable for other users, or the run would fail there before it came
  // to the args file.
  ASSERT_EQ(chmod(conf.c_str(), 0644), 0);
  ASSERT_EQ(chmod((dir / "run.args").c_str(), 0644), 0);
  // The switch to user and group 65534 needs the privilege to change IDs, so this test has to run
  // as root. The program acts as vdstest through "-T test", and -u keeps it from starting
  // databases.
  const vds_test::Ran ran = vds_test::RunProgram(
      "/usr/bin/setpriv", "setpriv",
      {"--reuid=65534", "--regid=65534", "--clear-groups", kProgram, "-T", "test", "-u", "-f",
       conf});
  EXPECT_EQ(ran.status, 1);
  EXPECT_EQ(WithoutLogTimes(ran.err),
            "args file \"" + (dir / "run.args") + "\" exists, but user does not have access\n");
  EXPECT_EQ(dir.Read("run.args"), "args\n");
}

}  // namespace
}  // namespace vds_tools_test
