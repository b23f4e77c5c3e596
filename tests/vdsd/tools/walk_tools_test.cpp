// vdscat and vdsschema on real databases: the dump that loads back into a fresh database, the
// line width, the same entries chosen by -s, -a and -H whether the backend filters (kvt, LDIF,
// bdb, hdb) or the tool does (a test type without that slot), comments apart from LDIF, missing
// entries, an interrupt in the middle of a walk, and the schema report.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tool_fixture.h"

namespace vds_tools_test {
namespace {

using ::testing::HasSubstr;

const std::string kExample = KvtDatabase("dc=example,dc=com", "db");
// The module adds the database type tooldb, so these lines have to stand before the database line
// that names it.
const std::string kModule =
    std::string("modulepath ") + VDS_TOOL_MODULE_DIR + "\nmoduleload tool_types\n";

// The records of an LDIF text, each without its closing blank line.
std::vector<std::string> Records(const std::string &ldif) {
  std::vector<std::string> records;
  std::size_t at = 0;
  while (at < ldif.size()) {
    // Each record keeps one newline of its own, so r + "\n" gives the original text back. For
    // "a\n\nb\n\n" end is 1, the record is "a\n" and at moves to 3, the start of b. Text without a
    // closing blank line ends the loop too, as at then passes the size.
    std::size_t end = ldif.find("\n\n", at);
    if (end == std::string::npos) end = ldif.size();
    records.push_back(ldif.substr(at, end - at + 1));
    at = end + 2;
  }
  return records;
}

// Skips the four characters of "dn: " and takes the rest of the first line: for "dn: dc=x\n" the
// newline is at 8 and the length is 4. The DN has to be plain and short enough not to be folded.
std::string DnOf(const std::string &record) {
  return record.substr(4, record.find('\n') - 4);
}

// ---- The backup road -----------------------------------------------------------------------

TEST(VdscatDump, LoadsBackIntoAFreshDatabaseAsTheSameEntries) {
  // The Berkeley DB databases' DB_CONFIG (written by the first run) keeps their opens quiet;
  // their monitor hooks say nothing yet.
  const std::string quiet = "dbconfig set_cachesize 0 4194304 0\n";
  const std::pair<std::string, std::string> kinds[] = {
      {kExample, kMonitoringDisabled},
      {TypedDatabase("bdb", "dc=example,dc=com", "db", quiet), ""},
      {TypedDatabase("hdb", "dc=example,dc=com", "db", quiet), ""}};
  for (const auto &[db, opening] : kinds) {
    SCOPED_TRACE(db);
    ToolDir dir;
    const std::string conf = Loaded(dir, db, ExampleLdif({"ann", "bob", "cyd"}));
    const vds_test::Ran first = dir.Run("vdscat", {"-f", conf});
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(WithoutLogTimes(first.err), opening);
    const std::vector<std::string> records = Records(first.out);
    ASSERT_EQ(records.size(), 5u);
    std::vector<std::string> dns;
    for (const std::string &r : records) {
      dns.push_back(DnOf(r));
      EXPECT_THAT(r, HasSubstr("\nentryUUID: "));
      EXPECT_THAT(r, HasSubstr("\nentryCSN: "));
      EXPECT_THAT(r, HasSubstr("\ncreatorsName: cn=admin,dc=example,dc=com\n"));
    }
    EXPECT_EQ(dns, ExampleDns({"ann", "bob", "cyd"}));

    ToolDir fresh;
    const std::string conf2 = fresh.Config(db);
    fresh.Write("dump.ldif", first.out);
    ASSERT_EQ(fresh.Run("vdsadd", {"-f", conf2, "-l", "dump.ldif"}).status, 0);
    const vds_test::Ran second = fresh.Run("vdscat", {"-f", conf2});
    EXPECT_EQ(second.status, 0);
    // Byte for byte equal, although every entry carries a UUID and a CSN: vdsadd keeps the values
    // it is given, and a regenerated one would show here.
    EXPECT_EQ(second.out, first.out);
  }
}

TEST(VdscatDump, LongValuesAreFoldedUnlessWrappingIsOff) {
  ToolDir dir;
  const std::string value(100, 'd');
  // With lastmod off no times or UUIDs get into the entry, so the expected dump can be written out
  // in full; structuralObjectClass is still added.
  const std::string conf = Loaded(
      dir, kExample + "lastmod off\n",
      "dn: dc=example,dc=com\nobjectClass: domain\ndc: example\ndescription: " + value + "\n\n");
  const std::string unwrapped = "dn: dc=example,dc=com\nobjectClass: domain\ndc: example\n"
                                "description: " + value + "\nstructuralObjectClass: domain\n\n";
  vds_test::Ran ran = dir.Run("vdscat", {"-f", conf, "-o", "ldif-wrap=no"});
  EXPECT_EQ(ran.out, unwrapped);
  // Folded, the value spans lines that the default width and a narrower one bound; unfolded
  // again, the output is the same.
  for (const auto &[args, lines] : std::vector<std::pair<std::vector<std::string>, std::size_t>>{
           {{}, 2}, {{"-o", "ldif-wrap=40"}, 3}}) {
    std::vector<std::string> all = {"-f", conf};
    all.insert(all.end(), args.begin(), args.end());
    ran = dir.Run("vdscat", all);
    std::string unfolded;
    std::size_t folds = 0;
    for (std::size_t at = 0; at < ran.out.size(); ++at) {
      // A newline followed by a space is a fold. ++at skips the newline and the loop's own step
      // the space; other newlines are real line ends and are copied.
      if (ran.out.compare(at, 2, "\n ") == 0) {
        ++at;
        ++folds;
        continue;
      }
      unfolded += ran.out[at];
    }
    EXPECT_EQ(unfolded, unwrapped);
    // The description line has 13 + 100 = 113 characters. At width 40 two lines hold at most 80,
    // so three are needed; the other lines are shorter than 40 and do not fold, so each fold
    // counted belongs to this value.
    EXPECT_EQ(folds + 1, lines) << ran.out;
  }
  ran = dir.Run("vdscat", {"-f", conf, "-o", "ldif-wrap=wide"});
  EXPECT_EQ(ran.status, 1);
  EXPECT_THAT(WithoutLogTimes(ran.err), ::testing::StartsWith("unable to parse ldif-wrap=\"wide\".\n"));
}

// ---- Conditions: the backend's filtering or the tool's own ---------------------------------

struct ConditionCase {
  const char *name;
  std::vector<std::string> args;
  // Used as a set: the expected output takes its order from the full dump, not from this list.
  std::vector<std::string> dns;
};

// Two entries are called ann, under different parents, so (cn=ann) finds both and a subtree is
// needed to pick one of them, while (sn=group) matches the second alone.
const std::string kDirectory =
    ExampleLdif({"ann", "bob"}) +
    "dn: ou=groups,dc=example,dc=com\nobjectClass: organizationalUnit\nou: groups\n\n"
    "dn: cn=ann,ou=groups,dc=example,dc=com\nobjectClass: person\ncn: ann\nsn: group\n\n";

const char *const kTypes[] = {"kvt", "ldif", "tooldb", "bdb", "hdb"};

class VdscatConditions : public ::testing::TestWithParam<ConditionCase> {};

TEST_P(VdscatConditions, ChooseTheSameEntriesWhoeverFilters) {
  const ConditionCase &c = GetParam();
  for (const char *type : kTypes) {
    SCOPED_TRACE(type);
    ToolDir dir;
    const std::string body = std::string(type == std::string("tooldb") ? kModule : "") +
                             "database " + type + "\nsuffix dc=example,dc=com\ndirectory %DIR%/db\n";
    const std::string conf = Loaded(dir, body, kDirectory);
    // The full dump of the same database serves as the reference, because UUIDs and CSNs are new
    // in each load and cannot be written into the table.
    const vds_test::Ran all = dir.Run("vdscat", {"-f", conf});
    ASSERT_EQ(all.status, 0) << all.err;
    std::vector<std::string> args = {"-f", conf};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const vds_test::Ran ran = dir.Run("vdscat", args);
    EXPECT_EQ(ran.status, 0) << ran.err;
    // The records of the full dump that are chosen, in the dump's order.
    std::string expected;
    for (const std::string &r : Records(all.out))
      if (std::find(c.dns.begin(), c.dns.end(), DnOf(r)) != c.dns.end()) expected += r + "\n";
    EXPECT_EQ(ran.out, expected);
    // A DN in the table that no record has would just be missing from expected, so the count is
    // checked as well.
    EXPECT_EQ(Records(ran.out).size(), c.dns.size());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Conditions, VdscatConditions,
    ::testing::Values(
        ConditionCase{"Subtree",
                      {"-s", "ou=people,dc=example,dc=com"},
                      {"ou=people,dc=example,dc=com", "cn=ann,ou=people,dc=example,dc=com",
                       "cn=bob,ou=people,dc=example,dc=com"}},
        ConditionCase{"Filter",
                      {"-a", "(cn=ann)"},
                      {"cn=ann,ou=people,dc=example,dc=com", "cn=ann,ou=groups,dc=example,dc=com"}},
        ConditionCase{"SubtreeAndFilter",
                      {"-s", "ou=groups,dc=example,dc=com", "-a", "(cn=ann)"},
                      {"cn=ann,ou=groups,dc=example,dc=com"}},
        ConditionCase{"UrlWithDnScopeAndFilter",
                      {"-H", "ldap:///ou=people,dc=example,dc=com??one?(objectClass=person)"},
                      {"cn=ann,ou=people,dc=example,dc=com", "cn=bob,ou=people,dc=example,dc=com"}},
        ConditionCase{"UrlScopeWithoutDnTakesTheSuffix",
                      {"-H", "ldap:///??one"},
                      {"ou=people,dc=example,dc=com", "ou=groups,dc=example,dc=com"}},
        ConditionCase{"UrlBaseScope", {"-H", "ldap:///dc=example,dc=com??base"},
                      {"dc=example,dc=com"}},
        ConditionCase{"LdapsUrl", {"-H", "ldaps:///??sub?(sn=group)"},
                      {"cn=ann,ou=groups,dc=example,dc=com"}}),
    vds_test::ByName());

struct UrlRefusalCase {
  const char *name;
  std::string url;
  std::string err;
};

const std::string kCatUsage = ToolUsage(
    "vdscat",
    " [-c]\n\t[-g] [-n databasenumber | -b suffix] [-l ldiffile] [-a filter] [-s subtree] "
    "[-H url]\n");

class VdscatRefusals : public ::testing::TestWithParam<UrlRefusalCase> {};

TEST_P(VdscatRefusals, PrintTheirMessage) {
  const UrlRefusalCase &c = GetParam();
  ToolDir dir;
  // Nothing is loaded, and the expected texts have no monitoring line: the URL is refused before
  // the database is opened.
  const std::string conf = dir.Config(kExample);
  const vds_test::Ran ran = dir.Run("vdscat", {"-f", conf, "-H", c.url});
  EXPECT_EQ(ran.status, 1);
  EXPECT_EQ(ran.err, c.err);
  EXPECT_EQ(ran.out, "");
}

// The first six URLs get the usage text: they name a host, a port, another scheme, attributes or
// extensions, none of which a dump takes, or are no URL at all. In the last two the form is right
// and the value is wrong, so the message names the bad filter or DN.
INSTANTIATE_TEST_SUITE_P(
    Urls, VdscatRefusals,
    ::testing::Values(UrlRefusalCase{"WithHost", "ldap://host/dc=example,dc=com", kCatUsage},
                      UrlRefusalCase{"WithPort", "ldap://:389/dc=example,dc=com", kCatUsage},
                      UrlRefusalCase{"LocalSocketScheme", "ldapi:///dc=example,dc=com", kCatUsage},
                      UrlRefusalCase{"WithAttributes", "ldap:///dc=example,dc=com?cn", kCatUsage},
                      UrlRefusalCase{"WithExtensions", "ldap:///dc=example,dc=com????x-a=1",
                                     kCatUsage},
                      UrlRefusalCase{"NotAUrl", "dc=example,dc=com", kCatUsage},
                      UrlRefusalCase{"BadFilter", "ldap:///dc=example,dc=com??sub?(cn=",
                                     "Invalid filter '(cn='\n"},
                      UrlRefusalCase{"BadDn", "ldap:///nodn", "Invalid subtree DN 'nodn'\n"}),
    vds_test::ByName());

TEST(VdscatOutput, CommentsGoToStandardOutputAndTheLdifToTheFile) {
  ToolDir dir;
  const std::string conf = Loaded(dir, kExample, ExampleLdif({"ann"}));
  const vds_test::Ran ran = dir.Run("vdscat", {"-f", conf, "-v", "-l", "out.ldif"});
  EXPECT_EQ(ran.status, 0);
  EXPECT_EQ(ran.out, "# id=00000001\n# id=00000002\n# id=00000003\n");
  const std::string out = dir.Read("out.ldif");
  EXPECT_EQ(Records(out).size(), 3u);
  EXPECT_FALSE(out.starts_with("#"));
  EXPECT_EQ(out.find("\n#"), std::string::npos);
  struct stat st;
  ASSERT_EQ(stat((dir / "out.ldif").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // the dump holds directory data
}

TEST(VdscatOutput, AFailedWriteIsReportedAndFailsTheDump) {
  ToolDir dir;
  const std::string conf = Loaded(dir, kExample, ExampleLdif({"ann"}));
  // Writing to /dev/full fails as on a full disk. The shell sets up the redirection; $0 is the
  // program and $1 the configuration, and exec puts the program in the shell's place, so the
  // status is its own. The tool is chosen with -T cat, as the name in argv[0] is not vdscat here.
  const vds_test::Ran ran = vds_test::RunProgram(
      "/bin/sh", "sh", {"-c", "exec \"$0\" -T cat -f \"$1\" > /dev/full", kProgram, conf});
  EXPECT_EQ(ran.status, 1);
  EXPECT_EQ(WithoutLogTimes(ran.err), kMonitoringDisabled + "vdscat: error writing output.\n");
}

// ---- Missing entries -----------------------------------------------------------------------

struct MissingCase {
  const char *name;
  std::vector<std::string> args;
  std::string missing;  // the ID the test type cannot fetch
  std::vector<std::string> dns;
  std::string comments;  // where the comment stands: before the record of this index
  // An index into the records of the full dump, counted from 0; the number of records itself puts
  // the comment after the last one.
  std::size_t comment_at;
};

class VdscatMissing : public ::testing::TestWithParam<MissingCase> {};

TEST_P(VdscatMissing, AreReportedAndFailTheDump) {
  const MissingCase &c = GetParam();
  ToolDir dir;
  const std::string conf = Loaded(
      dir, kModule + "database tooldb\nsuffix dc=example,dc=com\ndirectory %DIR%/db\n",
      ExampleLdif({"ann", "bob"}));
  const vds_test::Ran all = dir.Run("vdscat", {"-f", conf});
  const std::vector<std::string> records = Records(all.out);
  ASSERT_EQ(records.size(), 4u);
  std::vector<std::string> args = {"-f", conf};
  args.insert(args.end(), c.args.begin(), c.args.end());
  const vds_test::Ran ran = dir.Run("vdscat", args, "", {"TOOLDB_MISSING_ID=" + c.missing});
  EXPECT_EQ(ran.status, 1);
  std::string expected;
  std::size_t i = 0;
  for (const std::string &r : records) {
    // The comment goes ahead of the record at its index even when that record is itself the
    // missing one. With ID 2 and index 1 the suffix is added, then the comment, and ou=people is
    // left out since dns does not list it.
    if (i == c.comment_at) expected += c.comments;
    if (std::find(c.dns.begin(), c.dns.end(), DnOf(r)) != c.dns.end()) expected += r + "\n";
    ++i;
  }
  // The loop ends before i is compared with the number of records, so a comment after the last one
  // is added here, as for ID 4 of four entries.
  if (c.comment_at == records.size()) expected += c.comments;
  EXPECT_EQ(ran.out, expected);
}

// Status 1 is expected in each case, even when -c goes on to the other entries. Without -c the
// people after ID 2 are not dumped. The last case has the highest ID missing: with -c given twice
// the walk must still come to an end.
INSTANTIATE_TEST_SUITE_P(
    Ids, VdscatMissing,
    ::testing::Values(
        MissingCase{"WithoutContinueTheDumpEnds", {}, "2", {"dc=example,dc=com"},
                    "# no data for entry id=00000002\n\n", 1},
        MissingCase{"ContinueGoesOn", {"-c"}, "2",
                    {"dc=example,dc=com", "cn=ann,ou=people,dc=example,dc=com",
                     "cn=bob,ou=people,dc=example,dc=com"},
                    "# no data for entry id=00000002\n\n", 1},
        MissingCase{"TwiceTriesTheNextIds", {"-c", "-c"}, "2",
                    {"dc=example,dc=com", "cn=ann,ou=people,dc=example,dc=com",
                     "cn=bob,ou=people,dc=example,dc=com"},
                    "# no data for entry id=00000002\n\n", 1},
        MissingCase{"TwiceEndsAtTheHighestId", {"-c", "-c"}, "4",
                    {"dc=example,dc=com", "ou=people,dc=example,dc=com",
                     "cn=ann,ou=people,dc=example,dc=com"},
                    "# no data for entry id=00000004\n\n", 4}),
    vds_test::ByName());

// ---- An interrupt ----------------------------------------------------------------------------

TEST(VdscatSignals, AnInterruptEndsTheWalkAfterTheCurrentEntryAndTheDatabaseReopens) {
  ToolDir dir;
  std::string ldif = ExampleLdif({});
  // With an sn of 200 bytes each, 3000 people make a dump of more than 600,000 bytes, far more
  // than a pipe holds by default.
  const int count = 3000;
  for (int i = 0; i < count; ++i)
    ldif += "dn: cn=p" + std::to_string(i) + ",ou=people,dc=example,dc=com\nobjectClass: person\n"
            "cn: p" + std::to_string(i) + "\nsn: " + std::string(200, 's') + "\n\n";
  dir.Write("in.ldif", ldif);
  const std::string conf = dir.Config(kExample + "maxsize 104857600\n");
  ASSERT_EQ(dir.Run("vdsadd", {"-f", conf, "-q", "-l", "in.ldif"}).status, 0);

  int out[2];
  ASSERT_EQ(pipe(out), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::vector<std::string> words = {"vdscat", "-f", conf};
  std::vector<char *> argv;
  for (std::string &w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, kProgram, &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  // Without this the test would hold a write end itself, and the reading loop below would not see
  // the end of the output.
  close(out[1]);
  // The dump blocks on the full pipe; the interrupt comes while it writes.
  std::string text;
  char buf[4096];
  // 8192 bytes read show that the walk is under way before the interrupt is sent. A read that
  // returns 0 here would mean that the dump ended too early.
  while (text.size() < 8192) {
    const ssize_t n = read(out[0], buf, sizeof buf);
    ASSERT_GT(n, 0);
    text.append(buf, static_cast<std::size_t>(n));
  }
  ASSERT_EQ(kill(pid, SIGINT), 0);
  // The rest has to be read: the tool may be blocked on the full pipe, and waitpid would then wait
  // for a process that cannot go on.
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  close(out[0]);
  int wstatus = 0;
  ASSERT_EQ(waitpid(pid, &wstatus, 0), pid);
  ASSERT_TRUE(WIFEXITED(wstatus));
  EXPECT_EQ(WEXITSTATUS(wstatus), 0);
  EXPECT_TRUE(text.ends_with("\n\n"));
  // 3002 records would mean that the walk ran to its end and the interrupt had no effect.
  EXPECT_LT(Records(text).size(), static_cast<std::size_t>(count + 2));

  const vds_test::Ran again = dir.Run("vdscat", {"-f", conf});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(Records(again.out).size(), static_cast<std::size_t>(count + 2));
}

// ---- vdsschema -------------------------------------------------------------------------------

const std::string kStrictPerson =
    "objectclass ( 1.3.6.1.4.1.99999.1 NAME 'strictPerson' SUP top STRUCTURAL MUST ( sn $ cn ) )\n";

TEST(Vdsschema, ConformingEntriesReportNothing) {
  ToolDir dir;
  const std::string conf = Loaded(dir, kExample, ExampleLdif({"ann"}));
  const vds_test::Ran ran = dir.Run("vdsschema", {"-f", conf});
  EXPECT_EQ(ran.status, 0);
  EXPECT_EQ(ran.out, "");
  EXPECT_EQ(WithoutLogTimes(ran.err), kMonitoringDisabled);
}

TEST(Vdsschema, AnEarlyFailingEntryFailsTheRunThoughTheLastConforms) {
  ToolDir dir;
  // Loaded under a class that allows description, checked after the class lost it.
  const std::string ldif =
      "dn: dc=example,dc=com\nobjectClass: domain\ndc: example\n\n"
      "dn: cn=ann,dc=example,dc=com\nobjectClass: strictPerson\ncn: ann\nsn: ann\n"
      "description: old\n\n"
      "dn: cn=bob,dc=example,dc=com\nobjectClass: strictPerson\ncn: bob\nsn: bob\n\n";
  const std::string loose =
      "objectclass ( 1.3.6.1.4.1.99999.1 NAME 'strictPerson' SUP top STRUCTURAL MUST ( sn $ cn ) "
      "MAY description )\n";
  const std::string conf = Loaded(dir, loose + kExample, ldif);
  // Config writes the file that conf names once more, now with the strict class; the entries
  // stored under the loose one stay in the database.
  dir.Config(kStrictPerson + kExample);

  const vds_test::Ran ran = dir.Run("vdsschema", {"-f", conf, "-v"});
  // 65 is the LDAP result code for an object class violation, used as the exit status. bob, who is
  // checked after ann, conforms and must not set it back to 0.
  EXPECT_EQ(ran.status, 65);
  EXPECT_EQ(ran.out,
            "# id=00000001\n# id=00000002\n"
            "# (65) Object class violation: attribute 'description' not allowed\n"
            "dn: cn=ann,dc=example,dc=com\n\n"
            "# id=00000003\n");
  // The report goes to the -l file, the comments stay on standard output.
  const vds_test::Ran to_file = dir.Run("vdsschema", {"-f", conf, "-l", "errors"});
  EXPECT_EQ(to_file.status, 65);
  EXPECT_EQ(to_file.out, "");
  EXPECT_EQ(dir.Read("errors"),
            "# (65) Object class violation: attribute 'description' not allowed\n"
            "dn: cn=ann,dc=example,dc=com\n\n");
  // Only what the subtree and the filter choose is checked.
  EXPECT_EQ(dir.Run("vdsschema", {"-f", conf, "-a", "(cn=bob)"}).status, 0);
}

TEST(Vdsschema, AMissingEntryGivesStatusOne) {
  ToolDir dir;
  const std::string conf =
      Loaded(dir, kModule + "database tooldb\nsuffix dc=example,dc=com\ndirectory %DIR%/db\n",
             ExampleLdif({"ann"}));
  vds_test::Ran ran = dir.Run("vdsschema", {"-f", conf}, "", {"TOOLDB_MISSING_ID=2"});
  EXPECT_EQ(ran.status, 1);
  // Without -c the check stops at the missing ID 2, so ann, who has ID 3, is not looked at.
  EXPECT_EQ(ran.out, "# no data for entry id=00000002\n\n");
  // The last entry checked conforms; the missing one still fails the run.
  ran = dir.Run("vdsschema", {"-f", conf, "-c", "-v"}, "", {"TOOLDB_MISSING_ID=2"});
  EXPECT_EQ(ran.status, 1);
  EXPECT_EQ(ran.out, "# id=00000001\n# no data for entry id=00000002\n\n# id=00000003\n");
}

}  // namespace
}  // namespace vds_tools_test

namespace vds_tools_test {
namespace {

TEST(ToolSlots, ATypeWithoutTheSlotsATaskNeedsStopsItUnlessDry) {
  ToolDir dir;
  // The test type has no DN look-up and no replace, which -w needs.
  const std::string conf = dir.Config(
      kModule + "database tooldb\nsuffix dc=example,dc=com\ndirectory %DIR%/db\n");
  vds_test::Ran ran = dir.Run("vdsadd", {"-f", conf, "-w"}, ExampleLdif({}));
  EXPECT_EQ(ran.status, 1);
  EXPECT_EQ(ran.err, "vdsadd: database doesn't support necessary operations.\n");
  ran = dir.Run("vdsadd", {"-f", conf, "-w", "-u", "-v"}, ExampleLdif({}));
  // With -u the missing slots are reported and passed over, because nothing is to be written; the
  // added lines carry no IDs, as in the other dry runs.
  EXPECT_EQ(ran.status, 0);
  EXPECT_EQ(ran.err,
            "vdsadd: database doesn't support necessary operations.\n\t(dry) continuing...\n"
            "added: \"dc=example,dc=com\"\nadded: \"ou=people,dc=example,dc=com\"\n");
  // Nor can it be re-indexed.
  ran = dir.Run("vdsindex", {"-f", conf});
  EXPECT_EQ(ran.status, 1);
  EXPECT_EQ(ran.err, "vdsindex: database doesn't support necessary operations.\n");
}

}  // namespace
}  // namespace vds_tools_test
