// vdsadd on real kvt databases: a loaded directory served by the real server to python3-ldap3
// with the operational attributes the load gave it; the refusals of records and what -c, -j
// and -u change; placeholders for parents stored after their children, and the report of
// parents never stored; the -w update of contextCSN; a failed entry in a quick batch, and a
// kill -9 in the middle of a quick load; (the reader thread of tool-threads 2 has a test file of its own).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tool_fixture.h"

namespace vds_tools_test {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// Tests append more directives straight to this text, such as index, maxsize or lastmod lines, so
// it has to end with a newline and inside its database section.
const std::string kExample = KvtDatabase("dc=example,dc=com", "db");
// The order matters: the refusal texts number the databases, so dc=example,dc=com is #1 and
// dc=other is #2.
const std::string kTwoDatabases =
    KvtDatabase("dc=example,dc=com", "db") + KvtDatabase("dc=other", "db2");

// ---- Loading and serving --------------------------------------------------------------------

TEST(VdsaddLoad, ALoadedDirectoryIsServedWithItsOperationalAttributes) {
  ToolDir dir;
  std::vector<std::string> people;
  for (int i = 0; i < 40; ++i) people.push_back("p" + std::to_string(i));
  const std::string conf = dir.Config(kExample + "index cn eq\n");
  dir.Write("in.ldif", ExampleLdif(people));
  const vds_test::Ran ran = dir.Run("vdsadd", {"-f", conf, "-l", "in.ldif"});
  ASSERT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(WithoutLogTimes(ran.err), kMonitoringDisabled);
  EXPECT_EQ(ran.out, "");

  // The star asks for the user attributes; an LDAP search leaves operational attributes out unless
  // they are requested, hence the long list of names.
  const std::vector<std::string> lines =
      ServedEntries(dir, "dc=example,dc=com",
                    {"*", "creatorsName", "modifiersName", "entryCSN", "entryUUID",
                     "createTimestamp", "modifyTimestamp", "hasSubordinates"});
  EXPECT_THAT(DnsOf(lines), ElementsAreArray(ExampleDns(people)));
  // Every entry has the six attributes a server-side add gives, the root DN as its creator.
  int csns = 0, uuids = 0, stamps = 0, creators = 0, modifiers = 0;
  for (const std::string &l : lines) {
    csns += Shaped(l, "entryCSN: 99999999999999.999999Z#xxxxxx#000#000000");
    uuids += Shaped(l, "entryUUID: xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx");
    stamps += Shaped(l, "createTimestamp: 99999999999999Z") +
              Shaped(l, "modifyTimestamp: 99999999999999Z");
    creators += l == "creatorsName: cn=admin,dc=example,dc=com";
    modifiers += l == "modifiersName: cn=admin,dc=example,dc=com";
  }
  // Two more than the people, for the suffix and ou=people: 40 people make 42 entries, so 42 CSNs
  // and 84 time stamps are expected.
  const int entries = static_cast<int>(people.size()) + 2;
  EXPECT_EQ(csns, entries);
  EXPECT_EQ(uuids, entries);
  EXPECT_EQ(stamps, 2 * entries);
  EXPECT_EQ(creators, entries);
  EXPECT_EQ(modifiers, entries);
  EXPECT_THAT(lines, ::testing::Contains("hasSubordinates: TRUE"));
  EXPECT_EQ(lines.back(), "result 0");
}

TEST(VdsaddLoad, GivenOperationalAttributesAreKeptAndTheSidNamesTheCsns) {
  ToolDir dir;
  const std::string conf = dir.Config(kExample);
  // The suffix brings its own creator and a CSN of server 001, ann brings neither, so one load
  // shows both kept values and generated ones.
  dir.Write("in.ldif",
            "dn: dc=example,dc=com\nobjectClass: domain\ndc: example\n"
            "creatorsName: cn=loader\nentryCSN: 20200101000000.000000Z#000000#001#000000\n\n" +
                Person("cn=ann,dc=example,dc=com", "ann"));
  const vds_test::Ran ran = dir.Run("vdsadd", {"-f", conf, "-l", "in.ldif", "-S", "2a"});
  EXPECT_EQ(ran.status, 1);  // -S is decimal
  ASSERT_EQ(dir.Run("vdsadd", {"-f", conf, "-l", "in.ldif", "-S", "42"}).status, 0);
  const std::vector<std::string> lines =
      ServedEntries(dir, "dc=example,dc=com", {"creatorsName", "entryCSN"});
  EXPECT_THAT(lines, ::testing::Contains("creatorsName: cn=loader"));
  EXPECT_THAT(lines,
              ::testing::Contains("entryCSN: 20200101000000.000000Z#000000#001#000000"));
  int sid42 = 0;
  // The CSN carries the server ID as three hexadecimal digits, so 42 shows up as 02a.
  for (const std::string &l : lines) sid42 += l.find("#02a#000000") != std::string::npos;
  // One match and not two: ann's CSN is generated with the given ID, while the suffix keeps 001
  // from the file.
  EXPECT_EQ(sid42, 1);
}

TEST(VdsaddLoad, OnATerminalAProgressMeterRunsAndTheCloseIsAnnounced) {
  ToolDir dir;
  const std::string conf = dir.Config(kExample);
  dir.Write("in.ldif", ExampleLdif({"ann", "bob"}));
  const Dialogue d = OnTerminal("vdsadd", {"-f", conf, "-l", dir / "in.ldif"}, {});
  EXPECT_EQ(d.status, 0) << d.screen;
  EXPECT_NE(d.screen.find("Closing DB..."), std::string::npos) << d.screen;
  // With a debug level the meter stays off.
  const Dialogue quiet = OnTerminal("vdsadd", {"-f", conf, "-d", "0", "-u", "-l", dir / "in.ldif"}, {});
  EXPECT_EQ(quiet.status, 0);
  EXPECT_EQ(quiet.screen, "");
}

// ---- Refused records -----------------------------------------------------------------------

struct RefusalCase {
  const char *name;
  std::string ldif;
  std::vector<std::string> args;
  int status;
  std::string err;
};

class VdsaddRefusals : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(VdsaddRefusals, PrintTheRecordsLineAndReason) {
  const RefusalCase &c = GetParam();
  ToolDir dir;
  // Both databases are configured for every case, so that -b has a second one to pick and the
  // texts can name the database that would fit.
  std::vector<std::string> args = {"-f", dir.Config(kTwoDatabases)};
  args.insert(args.end(), c.args.begin(), c.args.end());
  const vds_test::Ran ran = dir.Run("vdsadd", args, c.ldif);
  EXPECT_EQ(ran.status, c.status);
  EXPECT_EQ(WithoutLogTimes(ran.err), c.err);
}

INSTANTIATE_TEST_SUITE_P(
    Records, VdsaddRefusals,
    ::testing::Values(
        RefusalCase{"AnotherDatabasesEntry", Person("cn=x,dc=other", "x"), {"-u"}, 1,
                    "vdsadd: line 1: database #1 (dc=example,dc=com) not configured to hold "
                    "\"cn=x,dc=other\"; did you mean to use database #2 (dc=other)?\n"},
        RefusalCase{"NoDatabasesEntry", Person("cn=x,dc=nowhere", "x"), {"-u"}, 1,
                    "vdsadd: line 1: database #1 (dc=example,dc=com) not configured to hold "
                    "\"cn=x,dc=nowhere\"; no database configured for that naming context\n"},
        RefusalCase{"ChosenByMinusB", Person("cn=x,dc=example,dc=com", "x"),
                    {"-u", "-b", "dc=other"}, 1,
                    "vdsadd: line 1: database #2 (dc=other) not configured to hold "
                    "\"cn=x,dc=example,dc=com\"; did you mean to use database #1 "
                    "(dc=example,dc=com)?\n"},
        RefusalCase{"EmptyDn", "dn:\nobjectClass: top\n\n", {"-u"}, 1,
                    "vdsadd: line 1: cannot add entry with empty dn=\"\"\n"},
        RefusalCase{"NoObjectClass", "dn: cn=x,dc=example,dc=com\ncn: x\nsn: x\n\n", {"-u"}, 1,
                    "vdsadd: dn=\"cn=x,dc=example,dc=com\" (line=1): no objectClass attribute\n"},
        RefusalCase{"NoObjectClassWithoutSchemaCheck",
                    "dn: cn=x,dc=example,dc=com\ncn: x\nsn: x\n\n", {"-u", "-s"}, 1,
                    "vdsadd: dn=\"cn=x,dc=example,dc=com\" (line=1): no objectClass attribute\n"},
        RefusalCase{"SchemaViolation",
                    "dn: cn=x,dc=example,dc=com\nobjectClass: person\ncn: x\n\n", {"-u"}, 1,
                    "Entry (cn=x,dc=example,dc=com): object class 'person' requires attribute "
                    "'sn'\nvdsadd: dn=\"cn=x,dc=example,dc=com\" (line=1): (65) object class "
                    "'person' requires attribute 'sn'\n"},
        RefusalCase{"SchemaCheckOff",
                    "dn: cn=x,dc=example,dc=com\nobjectClass: person\ncn: x\n\n", {"-u", "-s"},
                    0, ""},
        RefusalCase{"SchemaCheckOffByKeyword",
                    "dn: cn=x,dc=example,dc=com\nobjectClass: person\ncn: x\n\n",
                    {"-u", "-o", "schema-check=no"}, 0, ""},
        RefusalCase{"ContinueSkipsTheRefusedRecord",
                    Person("cn=x,dc=nowhere", "x") + Person("cn=y,dc=example,dc=com", "y"),
                    {"-u", "-c", "-v"}, 0,
                    "vdsadd: line 1: database #1 (dc=example,dc=com) not configured to hold "
                    "\"cn=x,dc=nowhere\"; no database configured for that naming context\n"
                    "added: \"cn=y,dc=example,dc=com\"\n"},
        RefusalCase{"WithoutContinueTheFirstRefusalEndsTheLoad",
                    Person("cn=x,dc=nowhere", "x") + Person("cn=y,dc=example,dc=com", "y"),
                    {"-u", "-v"}, 1,
                    "vdsadd: line 1: database #1 (dc=example,dc=com) not configured to hold "
                    "\"cn=x,dc=nowhere\"; no database configured for that naming context\n"},
        RefusalCase{"JumpSkipsRecordsBeforeTheLine",
                    Person("cn=a,dc=example,dc=com", "a") + Person("cn=b,dc=example,dc=com", "b") +
                        Person("cn=c,dc=example,dc=com", "c"),
                    {"-u", "-v", "-j", "11"}, 0, "added: \"cn=c,dc=example,dc=com\"\n"},
        RefusalCase{"JumpToTheLineOfARecordKeepsIt",
                    Person("cn=a,dc=example,dc=com", "a") + Person("cn=b,dc=example,dc=com", "b"),
                    {"-u", "-v", "-j", "6"}, 0, "added: \"cn=b,dc=example,dc=com\"\n"},
        RefusalCase{"DryRunPrintsNoIds", ExampleLdif({"ann"}), {"-u", "-v"}, 0,
                    "added: \"dc=example,dc=com\"\nadded: \"ou=people,dc=example,dc=com\"\n"
                    "added: \"cn=ann,ou=people,dc=example,dc=com\"\n"}),
    vds_test::ByName());

TEST(VdsaddRefusals, AnUnparsableRecordIsSkippedWithContinueAndTheRestIsStored) {
  ToolDir dir;
  const std::string conf = dir.Config(kExample);
  const std::string ldif = ExampleLdif({"ann"}) +
                           "dn: cn=bad,dc=example,dc=com\nobjectClass: person\ncn: bad\n"
                           "nosuchattribute: x\n\n" +
                           Person("cn=bob,ou=people,dc=example,dc=com", "bob");
  vds_test::Ran ran = dir.Run("vdsadd", {"-f", conf, "-c"}, ldif);
  // With -c a record that cannot be parsed does not change the status; a record that fails while
  // being stored does, as AFailedEntryTakesItsPlaceholdersWithIt shows.
  EXPECT_EQ(ran.status, 0);
  EXPECT_THAT(ran.err, HasSubstr("vdsadd: could not parse entry (line=14)\n"));
  EXPECT_THAT(DnsOf(ServedEntries(dir, "dc=example,dc=com")),
              ElementsAreArray(ExampleDns({"ann", "bob"})));
}

TEST(VdsaddRefusals, DryRunOpensAndWritesNothing) {
  ToolDir dir;
  const std::string conf = dir.Config(kExample);
  ASSERT_EQ(dir.Run("vdsadd", {"-f", conf, "-u"}, ExampleLdif()).status, 0);
  // is_empty throws when the path does not exist, so the directory has to be there before the tool
  // runs.
  EXPECT_TRUE(std::filesystem::is_empty(dir / "db"));
}

// ---- Placeholders for parents ---------------------------------------------------------------

TEST(VdsaddPlaceholders, ParentsStoredAfterTheirChildrenTakeThePlaceholdersIds) {
  ToolDir dir;
  const std::string conf = dir.Config(kExample);
  const vds_test::Ran ran = dir.Run("vdsadd", {"-f", conf, "-v"}, ChildrenFirstLdif());
  EXPECT_EQ(ran.status, 0);
  EXPECT_EQ(WithoutLogTimes(ran.err), kMonitoringDisabled + kChildrenFirstAdded);
  const std::vector<std::string> lines =
      ServedEntries(dir, "dc=example,dc=com", {"hasSubordinates"});
  // Although the children come first in the file, the parents are listed ahead of them: each
  // parent was given its ID as a placeholder before its child got one, and kept it.
  EXPECT_THAT(DnsOf(lines), ElementsAreArray(ExampleDns({"ann", "bob"})));
  EXPECT_THAT(lines, ElementsAre("dn: dc=example,dc=com", "hasSubordinates: TRUE",
                                 "dn: ou=people,dc=example,dc=com", "hasSubordinates: TRUE",
                                 "dn: cn=ann,ou=people,dc=example,dc=com",
                                 "hasSubordinates: FALSE",
                                 "dn: cn=bob,ou=people,dc=example,dc=com",
                                 "hasSubordinates: FALSE", "result 0"));
}

TEST(VdsaddPlaceholders, ParentsNeverStoredAreReportedAndFailTheLoad) {
  ToolDir dir;
  const std::string conf = dir.Config(kExample);
  const vds_test::Ran ran =
      dir.Run("vdsadd", {"-f", conf}, Person("cn=ann,ou=people,dc=example,dc=com", "ann"));
  // ann is in the file, but neither of her ancestors is. Placeholders get their IDs from the top
  // down, so the suffix is entry 1 and ou=people entry 2; that both are still placeholders at the
  // end makes the status 1.
  EXPECT_EQ(ran.status, 1);
  EXPECT_EQ(WithoutLogTimes(ran.err),
            kMonitoringDisabled +
                "Error, entries missing!\n"
                "  entry 1: dc=example,dc=com\n"
                "  entry 2: ou=people,dc=example,dc=com\n");
}

TEST(VdsaddPlaceholders, AFailedEntryTakesItsPlaceholdersWithIt) {
  ToolDir dir;
  const std::string conf = dir.Config(kExample);
  // The second entry fails in the DN index (its RDN does not fit a record); its parent's
  // placeholder goes with it, so no missing entry is reported for it.
  const std::string long_cn(300, 'x');
  const std::string ldif = ExampleLdif({"ann"}) +
                           Person("cn=" + long_cn + ",ou=gone,dc=example,dc=com", long_cn);
  for (const char *quick : {"", "-q"}) {
    SCOPED_TRACE(quick);
    // Each round needs an empty database: the configuration is shared, and the entries left from
    // the first round would already exist in the second.
    std::filesystem::remove_all(dir / "db");
    std::filesystem::create_directories(dir / "db");
    std::vector<std::string> args = {"-f", conf, "-c"};
    if (quick[0] != '\0') args.push_back(quick);
    const vds_test::Ran ran = dir.Run("vdsadd", args, ldif);
    EXPECT_EQ(ran.status, 1);
    EXPECT_THAT(WithoutLogTimes(ran.err),
                HasSubstr("vdsadd: could not add entry dn=\"cn=" + long_cn +
                          ",ou=gone,dc=example,dc=com\" (line=14): txn_aborted! "));
    EXPECT_THAT(ran.err, ::testing::Not(HasSubstr("entries missing")));
    EXPECT_THAT(DnsOf(ServedEntries(dir, "dc=example,dc=com")),
                ElementsAreArray(ExampleDns({"ann"})));
  }
}

// ---- A failure in a quick batch and a kill in the middle of a quick load ---------------------

std::string ManyPeople(int count) {
  // Two entries come before the people, the suffix and ou=people, so person pN is entry N + 3 and
  // the result holds count + 2 entries.
  std::string ldif = ExampleLdif({});
  // The 200-byte description makes the data file grow quickly, which the kill test relies on when
  // it waits for a file size.
  for (int i = 0; i < count; ++i)
    ldif += Person("cn=p" + std::to_string(i) + ",ou=people,dc=example,dc=com",
                   "p" + std::to_string(i), "description: " + std::string(200, 'd') + "\n");
  return ldif;
}

TEST(VdsaddQuickBatches, AFailedEntryKeepsTheEntriesStoredBeforeItInItsBatch) {
  ToolDir dir;
  const std::string conf = dir.Config(kExample + "maxsize 104857600\n");
  // Entry 300 of the first batch of 500 fails; the 299 before it and the rest stay.
  std::string ldif = ManyPeople(297);
  const std::string long_cn(300, 'y');
  // ManyPeople(297) gives 2 + 297 = 299 entries, so this record is entry 300.
  ldif += Person("cn=" + long_cn + ",ou=people,dc=example,dc=com", long_cn);
  // The numbering goes on at p297 without a gap, so the entries that stay are p0 to p599. Some 200
  // of these records still fall into the failed entry's batch and the others into a later one.
  for (int i = 297; i < 600; ++i)
    ldif += Person("cn=p" + std::to_string(i) + ",ou=people,dc=example,dc=com",
                   "p" + std::to_string(i));
  dir.Write("in.ldif", ldif);
  const vds_test::Ran ran = dir.Run("vdsadd", {"-f", conf, "-q", "-c", "-l", "in.ldif"});
  EXPECT_EQ(ran.status, 1);
  EXPECT_THAT(ran.err, HasSubstr("vdsadd: could not add entry dn=\"cn=" + long_cn));
  std::vector<std::string> people;
  for (int i = 0; i < 600; ++i) people.push_back("p" + std::to_string(i));
  // 602 entries are expected: the failure must undo its own record and neither the 299 before it
  // nor those after it.
  EXPECT_THAT(DnsOf(ServedEntries(dir, "dc=example,dc=com")), ElementsAreArray(ExampleDns(people)));
}

TEST(VdsaddQuickBatches, AWritableMapCommitsEveryEntryAndLosesNoneWithAFailure) {
  ToolDir dir;
  // A writable map allows no child transactions: the quick load commits each entry alone.
  const std::string conf = dir.Config(kExample + "envflags writemap\n");
  const std::string long_cn(300, 'z');
  std::string ldif = ExampleLdif({"ann"}) +
                     Person("cn=" + long_cn + ",ou=people,dc=example,dc=com", long_cn) +
                     Person("cn=bob,ou=people,dc=example,dc=com", "bob");
  const vds_test::Ran ran = dir.Run("vdsadd", {"-f", conf, "-q", "-c"}, ldif);
  EXPECT_EQ(ran.status, 1);
  EXPECT_THAT(DnsOf(ServedEntries(dir, "dc=example,dc=com")),
              ElementsAreArray(ExampleDns({"ann", "bob"})));
}

TEST(VdsaddQuickBatches, AKilledQuickLoadLeavesEveryCommittedBatch) {
  ToolDir dir;
  const std::string conf = dir.Config(kExample + "maxsize 209715200\n");
  const int count = 20000;
  dir.Write("in.ldif", ManyPeople(count));
  const std::string ldif = dir / "in.ldif";
  // The tool is picked by the first word, as the program is the same for every tool. The file is
  // named by its full path because the child inherits the test's working directory.
  std::vector<std::string> words = {"vdsadd", "-f", conf, "-q", "-l", ldif};
  std::vector<char *> argv;
  for (std::string &w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  // Spawned by hand and not with dir.Run, since the test needs the process ID while the load is
  // still going.
  ASSERT_EQ(posix_spawn(&pid, kProgram, &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  // Killed once some batches are in the file, well before the end.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  const std::string data = dir / "db/data.kvt";
  // On an error file_size returns the largest value, which is not below the limit; ec is what
  // keeps the loop waiting while the file does not exist yet.
  std::error_code ec;
  while (std::chrono::steady_clock::now() < deadline &&
         (std::filesystem::file_size(data, ec) < 2 * 1024 * 1024 || ec))
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // SIGKILL cannot be caught, so the tool gets no chance to commit or close anything.
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  int wstatus = 0;
  ASSERT_EQ(waitpid(pid, &wstatus, 0), pid);
  // kill also succeeds on a process that has ended but has not been waited for, so it is the wait
  // status that tells whether the load was really cut off.
  ASSERT_TRUE(WIFSIGNALED(wstatus)) << "the load ended before it was killed";

  // The database opens and holds exactly the entries of the committed batches, in order.
  const std::vector<std::string> dns = DnsOf(ServedEntries(dir, "dc=example,dc=com"));
  ASSERT_FALSE(dns.empty());
  EXPECT_LT(dns.size(), static_cast<std::size_t>(count + 2));
  // Quick batches hold 500 entries, the first including the suffix and ou=people. A partly written
  // batch would leave a remainder, and so would the complete load: 20002 % 500 is 2.
  EXPECT_EQ(dns.size() % 500, 0u) << dns.size();
  std::vector<std::string> people;
  // Two of the entries are not people, so 1000 entries mean p0 to p997. Adding on the left avoids
  // the unsigned wrap that size() - 2 would risk.
  for (std::size_t i = 0; i + 2 < dns.size(); ++i) people.push_back("p" + std::to_string(i));
  EXPECT_THAT(dns, ElementsAreArray(ExampleDns(people)));
}

// ---- The context CSN -----------------------------------------------------------------------

constexpr char kOld1[] = "20200101000000.000000Z#000000#001#000000";
// The values differ in their time and in the third field, the server ID: kOld1 and kNew1 belong to
// server 1, kOld3 to server 3 and kSid2 to server 2. A loaded value competes with the stored value
// of the same server.
constexpr char kNew1[] = "20210101000000.000000Z#000000#001#000000";
constexpr char kOld3[] = "20200101000000.000000Z#000000#003#000000";
constexpr char kSid2[] = "20200601000000.000000Z#000000#002#000000";

std::string Suffix(const std::vector<std::string> &ctxcsns) {
  std::string text = "dn: dc=example,dc=com\nobjectClass: domain\ndc: example\n";
  for (const std::string &c : ctxcsns) text += "contextCSN: " + c + "\n";
  return text + "\n";
}

std::vector<std::string> ContextCsns(const ToolDir &dir) {
  std::vector<std::string> csns;
  // The prefix "contextCSN: " is 12 characters long; the DN lines and the result line lack it and
  // are dropped.
  for (const std::string &l : ServedEntries(dir, "dc=example,dc=com", {"contextCSN"}))
    if (l.rfind("contextCSN: ", 0) == 0) csns.push_back(l.substr(12));
  return csns;
}

TEST(VdsaddContextCsn, NewerLoadedCsnsReplaceTheirServersValuesAndOthersStay) {
  ToolDir dir;
  const std::string conf = dir.Config(kExample);
  ASSERT_EQ(dir.Run("vdsadd", {"-f", conf}, Suffix({kOld1, kOld3})).status, 0);
  const std::string loaded =
      Person("cn=a,dc=example,dc=com", "a", std::string("entryCSN: ") + kNew1 + "\n") +
      Person("cn=b,dc=example,dc=com", "b", std::string("entryCSN: ") + kSid2 + "\n");
  const vds_test::Ran ran = dir.Run("vdsadd", {"-f", conf, "-w", "-v"}, loaded);
  EXPECT_EQ(ran.status, 0);
  // The IDs go on from the first load, whose suffix has ID 1. The modified line is the rewrite of
  // that entry, printed once after both additions.
  EXPECT_EQ(WithoutLogTimes(ran.err),
            kMonitoringDisabled +
                "added: \"cn=a,dc=example,dc=com\" (00000002)\n"
                "added: \"cn=b,dc=example,dc=com\" (00000003)\n"
                "modified: \"dc=example,dc=com\" (00000001)\n");
  // Server 1 moves from kOld1 to kNew1, server 3 has nothing loaded and stays, and server 2 is
  // new. The expected values stand in ascending order, not in the order they were stored.
  EXPECT_THAT(ContextCsns(dir), ElementsAre(kOld3, kSid2, kNew1));
}

TEST(VdsaddContextCsn, OlderLoadedCsnsLeaveTheContextEntryAsItWas) {
  ToolDir dir;
  const std::string conf = dir.Config(kExample);
  ASSERT_EQ(dir.Run("vdsadd", {"-f", conf}, Suffix({kNew1, kOld3})).status, 0);
  const vds_test::Ran ran = dir.Run(
      "vdsadd", {"-f", conf, "-w", "-v"},
      Person("cn=a,dc=example,dc=com", "a", std::string("entryCSN: ") + kOld1 + "\n"));
  EXPECT_EQ(ran.status, 0);
  // No modified line follows: without a newer CSN the context entry is not written again.
  EXPECT_EQ(WithoutLogTimes(ran.err),
            kMonitoringDisabled + "added: \"cn=a,dc=example,dc=com\" (00000002)\n");
  EXPECT_THAT(ContextCsns(dir), ElementsAre(kOld3, kNew1));
}

TEST(VdsaddContextCsn, ValuesWithoutAReadableServerIdAreKeptOnARewrite) {
  ToolDir dir;
  const std::string conf = dir.Config(kExample);
  ASSERT_EQ(dir.Run("vdsadd", {"-f", conf}, Suffix({kOld1, "20200101000000.000000Z#000000#zzz#000000"})).status, 0);
  const vds_test::Ran ran = dir.Run(
      "vdsadd", {"-f", conf, "-w"},
      Person("cn=a,dc=example,dc=com", "a", std::string("entryCSN: ") + kNew1 + "\n"));
  EXPECT_EQ(ran.status, 0);
  // The values are counted from 0, so the second one given to Suffix is #1. The text is a warning;
  // the run still ends with 0.
  EXPECT_THAT(WithoutLogTimes(ran.err),
              HasSubstr("vdsadd: unable to extract SID from #1 contextCSN="
                        "20200101000000.000000Z#000000#zzz#000000\n"));
  // The value with zzz has no server to compare with and is carried over as it is, while kOld1 is
  // replaced by the newer CSN of server 1.
  EXPECT_THAT(ContextCsns(dir),
              ElementsAre("20200101000000.000000Z#000000#zzz#000000", kNew1));
}

TEST(VdsaddContextCsn, ALoadWithTheSuffixTracksItself) {
  ToolDir dir;
  const std::string conf = dir.Config(kExample);
  // The suffix arrives in this very load, so there is no earlier context CSN; -S 7 gives the
  // server ID of the generated ones, written as 007.
  const vds_test::Ran ran =
      dir.Run("vdsadd", {"-f", conf, "-w", "-S", "7"}, ExampleLdif({"ann"}));
  EXPECT_EQ(ran.status, 0) << ran.err;
  const std::vector<std::string> csns = ContextCsns(dir);
  // Three entries are loaded, but they share one server ID, and the context keeps one value for
  // it.
  ASSERT_EQ(csns.size(), 1u);
  EXPECT_THAT(csns[0], ::testing::EndsWith("#007#000000"));
}

TEST(VdsaddContextCsn, DryRunWritesNoContextCsn) {
  ToolDir dir;
  const std::string conf = dir.Config(kExample);
  ASSERT_EQ(dir.Run("vdsadd", {"-f", conf}, Suffix({kOld1})).status, 0);
  // The loaded CSN is newer than the stored one, so without -u this run would replace it.
  const vds_test::Ran ran = dir.Run(
      "vdsadd", {"-f", conf, "-w", "-u"},
      Person("cn=a,dc=example,dc=com", "a", std::string("entryCSN: ") + kNew1 + "\n"));
  EXPECT_EQ(ran.status, 0);
  EXPECT_THAT(ContextCsns(dir), ElementsAre(kOld1));
}

TEST(VdsaddContextCsn, AMissingContextEntryFailsTheLoad) {
  ToolDir dir;
  const std::string conf = dir.Config(kExample);
  const vds_test::Ran ran =
      dir.Run("vdsadd", {"-f", conf, "-w"}, Person("cn=a,dc=example,dc=com", "a"));
  EXPECT_EQ(ran.status, 1);
  EXPECT_THAT(ran.err, HasSubstr("vdsadd: context entry is missing\n"));
}

TEST(VdsaddContextCsn, WithoutLastmodNothingIsAddedOrTracked) {
  ToolDir dir;
  const std::string conf = dir.Config(kExample + "lastmod off\n");
  ASSERT_EQ(dir.Run("vdsadd", {"-f", conf, "-w"}, ExampleLdif({"ann"})).status, 0);
  const std::vector<std::string> lines =
      ServedEntries(dir, "dc=example,dc=com", {"entryCSN", "contextCSN", "creatorsName"});
  // The three attributes asked for are absent, so bare DN lines remain. With lastmod off, -w has
  // no CSN to track and still ends with status 0.
  EXPECT_THAT(lines, ElementsAreArray({"dn: dc=example,dc=com", "dn: ou=people,dc=example,dc=com",
                                       "dn: cn=ann,ou=people,dc=example,dc=com", "result 0"}));
}

}  // namespace
}  // namespace vds_tools_test
