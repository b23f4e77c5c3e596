// dirquery's output byte for byte at each LDIF level (none, -L, -LL, -LLL): the request header,
// entries with their value encodings and folding, search references, results with their
// matched DN, text and referrals, extended and intermediate responses, response controls and
// the summary; then client-side sorting, filter files and values written to files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "case_name.h"
#include "clients/tools/dirquery_support.h"
#include "temp_dir.h"

namespace {

using namespace dirquery_test;

// The directory of the golden runs. The scripted one plays the answers; a fixture of the real
// server that loads the same entries and references can be returned here instead.
std::unique_ptr<Directory> GoldenDirectory() { return std::make_unique<ScriptedDirectory>(); }

// What one search prints at each of the LDIF levels 0 to 3 (the count of -L).
struct Golden {
  const char *name;
  Args args;
  std::vector<Answer> answers;
  int status;
  std::string out[4];
  std::string err[4];
};

class GoldenOutput : public ::testing::TestWithParam<Golden> {};

TEST_P(GoldenOutput, AtEachLdifLevel) {
  const Golden &g = GetParam();
  for (int level = 0; level < 4; level++) {
    SCOPED_TRACE("LDIF level " + std::to_string(level));
    std::unique_ptr<Directory> dir = GoldenDirectory();
    dir->Serve({g.answers});
    Args args;
    if (level > 0) args.push_back("-" + std::string(level, 'L'));
    args.insert(args.end(), g.args.begin(), g.args.end());
    tools_test::ClientResult r = RunDirquery(*dir, args);
    EXPECT_EQ(dir->Finish(), "");
    EXPECT_EQ(r.out, g.out[level]);
    EXPECT_EQ(r.err, g.err[level]);
    EXPECT_EQ(r.status, g.status);
  }
}

const std::string kLong(100, 'x');
const std::string kLongFolded =
    "description: " + std::string(65, 'x') + "\n " + std::string(35, 'x') + "\n";

// The header of levels 0 and 1: the first line of the level, then the request.
struct Request {
  std::string base = "<> (default)";
  std::string scope = "subtree";
  std::string filter = "(objectclass=*)";
  std::string requesting = "ALL";
  std::string with;  // the controls in force
};
std::string Header(const std::string &first_line, const Request &r = {}) {
  return first_line + "#\n# LDAPv3\n# base " + r.base + " with scope " + r.scope +
         "\n# filter: " + r.filter + "\n# requesting: " + r.requesting + r.with + "\n#\n\n";
}
const std::string kLevel0 = "# extended LDIF\n";
const std::string kVersion = "version: 1\n\n";
const std::string kHead0 = Header(kLevel0);
const std::string kHead1 = Header(kVersion);
const std::string kWindowPrompt =
    "Press [before/after(/offset/count|:value)] Enter for the next window.\n";

// The entries of the first search, with the comments of their user-friendly names (levels 0
// and 1) or without them: plain values, base64 for a leading space, binary bytes and a
// password, a long value folded, and an empty one.
const Request kExampleRequest = {.base = "<dc=example,dc=com>", .filter = "(cn=*)", .with = ""};
std::string TwoEntries(bool comments) {
  return (comments ? "# example.com\n" : "") +
         std::string("dn: dc=example,dc=com\nobjectClass: top\nobjectClass: domain\n"
                     "dc: example\n\n") +
         (comments ? "# Babs Jensen, example.com\n" : "") +
         "dn: cn=Babs Jensen,dc=example,dc=com\ncn: Babs Jensen\n"
         "description:: IGxlYWRpbmcgc3BhY2U=\n" +
         kLongFolded + "jpegPhoto:: /9j/\nuserPassword:: c2VjcmV0\nsn:\n\n";
}

const Request kGoneRequest = {.base = "<ou=Gone,dc=example,dc=com>",
                              .scope = "oneLevel",
                              .filter = "(objectClass=person)",
                              .requesting = "cn sn ",
                              .with = ""};

const Request kControlsInForce = {.with =
                                      "\n# with manageDSAit critical control"
                                      "\n# with noop control"
                                      "\n# with subentries control: false"
                                      "\n# with valuesReturnFilter critical control: (cn=a)"
                                      "\n# with pagedResults control: size=5"
                                      "\n# with server side sorting control"
                                      "\n# with dereference control"};
const Request kWindowInForce = {.with =
                                    "\n# with subentries critical control: true"
                                    "\n# with server side sorting critical control"
                                    "\n# with virtual list view critical control: 1/2:Smith"
                                    "\n# with dereference critical control"};

const std::string kNoticeOid = "1.3.6.1.4.1.1466.20036";
constexpr const char *kSortResponseOid = "1.2.840.113556.1.4.474";
// A sort response saying that sorting by cn failed: SEQUENCE { ENUMERATED 16, [0] "cn" }.
const std::string kSortFailed = ber_test::FromHex("30070a01108002636e");

INSTANTIATE_TEST_SUITE_P(Searches, GoldenOutput, ::testing::Values(
    Golden{"EntriesReferenceAndResult",
           {"-b", "dc=example,dc=com", "(cn=*)"},
           {Entry("dc=example,dc=com", {{"objectClass", {"top", "domain"}}, {"dc", {"example"}}}),
            Entry("cn=Babs Jensen,dc=example,dc=com",
                  {{"cn", {"Babs Jensen"}},
                   {"description", {" leading space", kLong}},
                   {"jpegPhoto", {"\xff\xd8\xff"}},
                   {"userPassword", {"secret"}},
                   {"sn", {""}}}),
            Reference({"ldap://other.example.com/ou=People,dc=example,dc=com??sub"}),
            Result()},
           0,
           {Header(kLevel0, kExampleRequest) + TwoEntries(true) +
                "# search reference\n"
                "ref: ldap://other.example.com/ou=People,dc=example,dc=com??sub\n"
                "\n"
                "# search result\n"
                "search: 2\n"
                "result: 0 Success\n"
                "\n"
                "# numResponses: 4\n"
                "# numEntries: 2\n"
                "# numReferences: 1\n",
            Header(kVersion, kExampleRequest) + TwoEntries(true) +
                "# search reference\n"
                "# ref: ldap://other.example.com/ou=People,dc=example,dc=com??sub\n"
                "\n"
                "# search result\n"
                "\n"
                "# numResponses: 4\n"
                "# numEntries: 2\n"
                "# numReferences: 1\n",
            kVersion + TwoEntries(false) +
                "# ref: ldap://other.example.com/ou=People,dc=example,dc=com??sub\n"
                "\n",
            TwoEntries(false) +
                "# ref: ldap://other.example.com/ou=People,dc=example,dc=com??sub\n"
                "\n"},
           {"", "", "", ""}},
    // A refused search: the result code, matched DN, text and referral on standard output at
    // level 0, on standard error otherwise; the exit status is the result code.
    Golden{"RefusedWithMatchedDnTextAndReferral",
           {"-b", "ou=Gone,dc=example,dc=com", "-s", "one", "(objectClass=person)", "cn", "sn"},
           {Result(32, "dc=example,dc=com", "no such entry", {"ldap://b.example.com/"})},
           32,
           {Header(kLevel0, kGoneRequest) +
                "# search result\n"
            "search: 2\n"
            "result: 32 No such object\n"
            "matchedDN: dc=example,dc=com\n"
            "text: no such entry\n"
            "ref: ldap://b.example.com/\n"
            "\n"
            "# numResponses: 1\n",
            Header(kVersion, kGoneRequest) + "# search result\n\n# numResponses: 1\n",
            kVersion, ""},
           {"",
            "No such object (32)\nMatched DN: dc=example,dc=com\n"
            "Additional information: no such entry\nReferral: ldap://b.example.com/\n",
            "No such object (32)\nMatched DN: dc=example,dc=com\n"
            "Additional information: no such entry\nReferral: ldap://b.example.com/\n",
            "No such object (32)\nMatched DN: dc=example,dc=com\n"
            "Additional information: no such entry\nReferral: ldap://b.example.com/\n"}},
    // A version 2 server's referrals come in the text of a partial result: one text line each.
    Golden{"PartialResultsTextByLine",
           {},
           {Result(9, "", "Referral:\nldap://x.example.com/")},
           9,
           {kHead0 +
                "# search result\nsearch: 2\nresult: 9 Partial results and referral received\n"
                "text: Referral:\ntext: ldap://x.example.com/\n\n# numResponses: 1\n",
            kHead1 + "# search result\n\n# numResponses: 1\n", kVersion, ""},
           {"",
            "Partial results and referral received (9)\n"
            "Additional information: Referral:\nldap://x.example.com/\n",
            "Partial results and referral received (9)\n"
            "Additional information: Referral:\nldap://x.example.com/\n",
            "Partial results and referral received (9)\n"
            "Additional information: Referral:\nldap://x.example.com/\n"}},
    // An unsolicited notice ends the search without a result: the status is the notice's code
    // and the error line of the wait follows the summary.
    Golden{"NoticeOfDisconnectionEndsTheSearch",
           {},
           {Entry("cn=a,dc=x", {{"cn", {"a"}}}), Extended(0, kNoticeOid, "", 52, "shutting down")},
           52,
           {kHead0 +
                "# a, x\ndn: cn=a,dc=x\ncn: a\n\n"
                "# extended result response\nextended: 1.3.6.1.4.1.1466.20036\n"
                "result: 52 Server is unavailable\ntext: shutting down\n"
                "\n# numResponses: 2\n# numEntries: 1\n# numExtended: 1\n",
            kHead1 +
                "# a, x\ndn: cn=a,dc=x\ncn: a\n\n"
                "# extended result response\n# extended: 1.3.6.1.4.1.1466.20036\n"
                "\n# numResponses: 2\n# numEntries: 1\n# numExtended: 1\n",
            kVersion + "dn: cn=a,dc=x\ncn: a\n\n", "dn: cn=a,dc=x\ncn: a\n\n"},
           {"ldap_result: Server is unavailable (52)\n",
            "Server is unavailable (52)\nAdditional information: shutting down\n"
            "ldap_result: Server is unavailable (52)\n",
            "Server is unavailable (52)\nAdditional information: shutting down\n"
            "ldap_result: Server is unavailable (52)\n",
            "Server is unavailable (52)\nAdditional information: shutting down\n"
            "ldap_result: Server is unavailable (52)\n"}},
    // An intermediate response that is no sync info is printed and ends the search; its data
    // is base64 at level 0 and as it stands in the comment of level 1.
    Golden{"IntermediateResponseEndsTheSearch",
           {},
           {Intermediate("1.2.3.4", "ab\x01")},
           0,
           {kHead0 +
                "# extended partial response\npartial: 1.2.3.4\ndata:: YWIB\n"
                "\n# numResponses: 1\n# numPartial: 1\n",
            kHead1 +
                "# extended partial response\n# partial: 1.2.3.4\n# data: ab\x01\n"
                "\n# numResponses: 1\n# numPartial: 1\n",
            kVersion, ""},
           {"ldap_result: Success (0)\n", "ldap_result: Success (0)\n",
            "ldap_result: Success (0)\n", "ldap_result: Success (0)\n"}},
    // -A asks for types only, -u adds the user-friendly name.
    Golden{"TypesOnlyWithFriendlyName",
           {"-A", "-u"},
           {Entry("cn=Babs,ou=People,dc=example,dc=com", {{"cn", {}}, {"mail", {}}}), Result()},
           0,
           {kHead0 +
                "# Babs, People, example.com\ndn: cn=Babs,ou=People,dc=example,dc=com\n"
                "ufn: Babs, People, example.com\ncn:\nmail:\n"
                "\n# search result\nsearch: 2\nresult: 0 Success\n"
                "\n# numResponses: 2\n# numEntries: 1\n",
            kHead1 +
                "# Babs, People, example.com\ndn: cn=Babs,ou=People,dc=example,dc=com\n"
                "ufn: Babs, People, example.com\ncn:\nmail:\n"
                "\n# search result\n\n# numResponses: 2\n# numEntries: 1\n",
            kVersion +
                "dn: cn=Babs,ou=People,dc=example,dc=com\nufn: Babs, People, example.com\n"
                "cn:\nmail:\n\n",
            "dn: cn=Babs,ou=People,dc=example,dc=com\nufn: Babs, People, example.com\n"
            "cn:\nmail:\n\n"},
           {"", "", "", ""}},
    // Controls of entries and results: value lines at level 0, comments at level 1, and at
    // levels 2 and 3 only what the known control's printer writes.
    Golden{"ControlsOfEntryAndResult",
           {},
           {Entry("cn=a,dc=x", {{"cn", {"a"}}}, {WithoutValue("1.2.3.4", true)}),
            Result(0, "", "", {}, {WithValue(kSortResponseOid, kSortFailed)})},
           0,
           {kHead0 +
                "# a, x\ndn: cn=a,dc=x\ncontrol: 1.2.3.4 true\ncn: a\n"
                "\n# search result\nsearch: 2\nresult: 0 Success\n"
                "control: 1.2.840.113556.1.4.474 false MAcKARCAAmNu\n"
                "sortResult: (16) No such attribute cn\n"
                "\n# numResponses: 2\n# numEntries: 1\n",
            kHead1 +
                "# a, x\ndn: cn=a,dc=x\n# control: 1.2.3.4 true\ncn: a\n"
                "\n# search result\n"
                "# control: 1.2.840.113556.1.4.474 false MAcKARCAAmNu\n"
                "# sortResult: (16) No such attribute cn\n"
                "\n# numResponses: 2\n# numEntries: 1\n",
            kVersion + "dn: cn=a,dc=x\ncn: a\n\n# sortResult: (16) No such attribute cn\n",
            "dn: cn=a,dc=x\ncn: a\n\n# sortResult: (16) No such attribute cn\n"},
           {"", "", "", ""}},
    // The controls in force are listed in the header, each "critical" when marked so.
    Golden{"HeaderListsTheControlsInForce",
           {"-M", "-M", "-e", "noop", "-E", "subentries=false", "-E", "!mv=(cn=a)", "-E",
            "pr=5/noprompt", "-E", "sss=cn", "-E", "deref=member:cn"},
           {Result()},
           0,
           {Header(kLevel0, kControlsInForce) +
                "# search result\nsearch: 2\nresult: 0 Success\n\n# numResponses: 1\n",
            Header(kVersion, kControlsInForce) +
                "# search result\n\n# numResponses: 1\n",
            kVersion, ""},
           {"", "", "", ""}},
    // A window is followed by the prompt for the next one; the end of the input ends them.
    Golden{"HeaderListsTheWindow",
           {"-E", "!subentries", "-E", "!sss=cn", "-E", "!vlv=1/2:Smith", "-E", "!deref=a:b"},
           {Result()},
           0,
           {Header(kLevel0, kWindowInForce) +
                "# search result\nsearch: 2\nresult: 0 Success\n\n# numResponses: 1\n" +
                kWindowPrompt,
            Header(kVersion, kWindowInForce) +
                "# search result\n\n# numResponses: 1\n" + kWindowPrompt,
            kVersion + kWindowPrompt, kWindowPrompt},
           {"", "", "", ""}}),
    vds_test::ByName());

// ---- Runs with one LDIF level --------------------------------------------------------------

struct Outcome {
  tools_test::ClientResult result;
  std::vector<SeenSearch> searches;
};

Outcome Search(const std::vector<std::vector<Answer>> &searches, const Args &args,
           const std::string &input = "", const std::vector<std::string> &env = {}) {
  std::unique_ptr<Directory> dir = GoldenDirectory();
  dir->Serve(searches);
  Outcome run;
  run.result = RunDirquery(*dir, args, input, env);
  EXPECT_EQ(dir->Finish(), "");
  run.searches = dir->Searches();
  return run;
}

TEST(Wrapping, TheWrapOptionWidensOrStopsFolding) {
  std::vector<Answer> answers = {Entry("cn=a", {{"description", {kLong}}}), Result()};
  Outcome folded = Search({answers}, {"-LLL", "-o", "ldif-wrap=40"});
  EXPECT_EQ(folded.result.out, "dn: cn=a\ndescription: " + std::string(29, 'x') + "\n " +
                                   std::string(41, 'x') + "\n " + std::string(30, 'x') +
                                   "\n\n");
  Outcome unfolded = Search({answers}, {"-LLL", "-o", "ldif-wrap=no"});
  EXPECT_EQ(unfolded.result.out, "dn: cn=a\ndescription: " + kLong + "\n\n");
}

// -S sorts the entries of each search on the client: by the attribute, ignoring case, with
// entries that lack it first; by the DN's values when the attribute is empty.
TEST(ClientSideSorting, EntriesInOrderOfTheAttributeOrTheDn) {
  std::vector<Answer> answers = {Entry("cn=b,ou=2", {{"sn", {"Miller"}}}),
                                 Entry("cn=c,ou=1", {{"sn", {"adams"}}}),
                                 Entry("cn=a,ou=3", {}),
                                 Reference({"ldap://r.example.com/"}),
                                 Result()};
  Outcome by_sn = Search({answers}, {"-LLL", "-S", "sn"});
  EXPECT_EQ(by_sn.result.out,
            "dn: cn=a,ou=3\n\ndn: cn=c,ou=1\nsn: adams\n\ndn: cn=b,ou=2\nsn: Miller\n\n"
            "# ref: ldap://r.example.com/\n\n");
  EXPECT_EQ(by_sn.result.status, 0);
  Outcome by_dn = Search({answers}, {"-LLL", "-S", ""});
  EXPECT_EQ(by_dn.result.out,
            "dn: cn=a,ou=3\n\ndn: cn=b,ou=2\nsn: Miller\n\ndn: cn=c,ou=1\nsn: adams\n\n"
            "# ref: ldap://r.example.com/\n\n");
}

// ---- Filter files ----------------------------------------------------------------------------

class FilterFile : public ::testing::Test {
 protected:
  std::string Write(const std::string &content) {
    std::string path = dir_ / "filters";
    std::ofstream(path) << content;
    return path;
  }
  vds_test::TempDir dir_;
};

// One search per line with the line put into the pattern, a blank line between the outputs
// and a filter comment before each; the last line counts without its line end.
TEST_F(FilterFile, OneSearchPerLineOfThePattern) {
  std::string path = Write("alice\nbob");
  Outcome run = Search({{Entry("uid=alice", {}), Result()}, {Result()}},
                   {"-f", path, "(uid=%s)", "cn"});
  EXPECT_EQ(run.result.out,
            "# extended LDIF\n#\n# LDAPv3\n# base <> (default) with scope subtree\n"
            "# filter pattern: (uid=%s)\n# requesting: cn \n#\n\n"
            "#\n# filter: (uid=alice)\n#\n"
            "# alice\ndn: uid=alice\n\n# search result\nsearch: 2\nresult: 0 Success\n"
            "\n# numResponses: 2\n# numEntries: 1\n"
            "\n"
            "#\n# filter: (uid=bob)\n#\n"
            "# search result\nsearch: 3\nresult: 0 Success\n\n# numResponses: 1\n");
  EXPECT_EQ(run.result.status, 0);
  ASSERT_EQ(run.searches.size(), 2u);
  EXPECT_EQ(run.searches[0].filter, FilterHex("(uid=alice)"));
  EXPECT_EQ(run.searches[1].filter, FilterHex("(uid=bob)"));
}

// A failed line ends the lines unless -c is given; the status is the last failure's.
TEST_F(FilterFile, AFailureEndsTheLinesUnlessContinuing) {
  std::string path = Write("a\nb\nc\n");
  Outcome stopped = Search({{Result(32)}}, {"-LLL", "-f", path, "(cn=%s)"});
  EXPECT_EQ(stopped.result.status, 32);
  EXPECT_EQ(stopped.searches.size(), 1u);

  Outcome continued = Search({{Result(32)}, {Result(50)}, {Result()}}, {"-LLL", "-c", "-f", path,
                                                                     "(cn=%s)"});
  EXPECT_EQ(continued.result.status, 50);
  EXPECT_EQ(continued.searches.size(), 3u);
  EXPECT_EQ(continued.result.err, "No such object (32)\nInsufficient access (50)\n");
}

// "-" reads the lines from standard input. -v tells the pattern and the attributes asked for
// on standard error, then each filter made of it.
TEST_F(FilterFile, FromStandardInputInVerboseMode) {
  Outcome run = Search({{Result()}, {Result()}}, {"-LLL", "-v", "-f", "-", "(uid=%s)"}, "a\nb\n");
  EXPECT_EQ(run.result.status, 0);
  EXPECT_EQ(run.result.out, "\n");
  const std::string tail =
      "filter pattern: (uid=%s)\nrequesting: All userApplication attributes\n"
      "filter: (uid=a)\nfilter: (uid=b)\n";
  ASSERT_GE(run.result.err.size(), tail.size());
  EXPECT_EQ(run.result.err.substr(run.result.err.size() - tail.size()), tail);
  ASSERT_EQ(run.searches.size(), 2u);
  EXPECT_EQ(run.searches[1].filter, FilterHex("(uid=b)"));
}

TEST_F(FilterFile, ThePatternTakesOnePercentS) {
  std::string path = Write("a\n");
  for (const char *pattern : {"(cn=%d)", "(|(cn=%s)(sn=%s))", "(cn=%)"}) {
    auto r = RunOffline({"-f", path, pattern});
    EXPECT_EQ(r.err, std::string("Bad filter pattern \"") + pattern + "\"\n") << pattern;
    EXPECT_EQ(r.status, 1) << pattern;
  }
  auto missing = RunOffline({"-f", dir_ / "none", "(cn=%s)"});
  EXPECT_EQ(missing.err, dir_ / "none" + ": No such file or directory\n");
  EXPECT_EQ(missing.status, 1);
}

// ---- Values written to files -------------------------------------------------------------

class ValueFiles : public ::testing::Test {
 protected:
  // The names in a directory, with the contents of its files.
  std::vector<std::pair<std::string, std::string>> Files(const std::string &path) {
    std::vector<std::pair<std::string, std::string>> files;
    for (const auto &e : std::filesystem::directory_iterator(path)) {
      std::string content;
      if (e.is_regular_file()) {
        std::ifstream in(e.path());
        content.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      }
      files.emplace_back(e.path().filename(), content);
    }
    std::sort(files.begin(), files.end());
    return files;
  }
  vds_test::TempDir dir_;
};

// -t writes the values that are not printable to files and prints URLs of them; -tt every
// value. The URL prefix is -F's, or file:// and the directory.
TEST_F(ValueFiles, UnprintableValuesOrAllOfThem) {
  std::string values = dir_ / "values";
  ASSERT_EQ(mkdir(values.c_str(), 0700), 0);
  std::vector<Answer> answers = {Entry("cn=a", {{"cn", {"a"}}, {"jpegPhoto", {"\xff\xd8"}}}),
                                 Result()};
  Outcome once = Search({answers}, {"-LLL", "-t", "-T", values});
  auto files = Files(values);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(files[0].first.starts_with("dirquery-jpegPhoto-")) << files[0].first;
  EXPECT_EQ(files[0].second, "\xff\xd8");
  EXPECT_EQ(once.result.out, "dn: cn=a\ncn: a\njpegPhoto:< file://" + values + "/" +
                                 files[0].first + "\n\n");
  struct stat st;
  ASSERT_EQ(stat((values + "/" + files[0].first).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  std::filesystem::remove(values + "/" + files[0].first);
  Outcome twice = Search({answers}, {"-LLL", "-tt", "-T", values, "-F", "http://h/v/"});
  files = Files(values);
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(twice.result.out.substr(0, 9), "dn: cn=a\n");
  for (const auto &[name, content] : files) {
    EXPECT_NE(twice.result.out.find(":< http://h/v/" + name + "\n"), std::string::npos) << name;
  }
}

// Without -T the values go to the directory that TMPDIR names.
TEST_F(ValueFiles, TheTemporaryDirectoryByDefault) {
  std::vector<Answer> answers = {Entry("cn=a", {{"cn", {"a"}}}), Result()};
  Outcome run = Search({answers}, {"-LLL", "-tt"}, "", {"TMPDIR=" + dir_.path()});
  auto files = Files(dir_.path());
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].second, "a");
  EXPECT_EQ(run.result.out,
            "dn: cn=a\ncn:< file://" + dir_.path() + "/" + files[0].first + "\n\n");
}

// The server names the attribute, and so the file: a type that climbs out of the directory or
// holds a separator is written under a tame name inside it, created afresh.
TEST_F(ValueFiles, AHostileTypeStaysInsideTheDirectory) {
  std::string values = dir_ / "values";
  ASSERT_EQ(mkdir(values.c_str(), 0700), 0);
  std::vector<Answer> answers = {
      Entry("cn=a", {{"../../escaped", {"one"}}, {"a/b", {"two"}}, {"1.2..3;x-y", {"three"}}}),
      Result()};
  Outcome run = Search({answers}, {"-LLL", "-tt", "-T", values});
  EXPECT_EQ(run.result.status, 0);
  auto files = Files(values);
  ASSERT_EQ(files.size(), 3u);
  EXPECT_TRUE(files[0].first.starts_with("dirquery-1.2__3;x-y-")) << files[0].first;
  EXPECT_EQ(files[0].second, "three");
  EXPECT_TRUE(files[1].first.starts_with("dirquery-______escaped-")) << files[1].first;
  EXPECT_EQ(files[1].second, "one");
  EXPECT_TRUE(files[2].first.starts_with("dirquery-a_b-")) << files[2].first;
  EXPECT_EQ(files[2].second, "two");
  // Nothing was written beside or above the directory.
  auto beside = Files(dir_.path());
  ASSERT_EQ(beside.size(), 1u);
  EXPECT_EQ(beside[0].first, "values");
  EXPECT_FALSE(std::filesystem::exists(dir_.path() + "/../escaped"));
}

// A directory where no file can be made: the error is reported and the value left out.
TEST_F(ValueFiles, AValueThatCannotBeWrittenIsLeftOut) {
  std::string missing = dir_ / "missing";
  Outcome run =
      Search({{Entry("cn=a", {{"cn", {"a"}}}), Result()}}, {"-LLL", "-tt", "-T", missing});
  EXPECT_EQ(run.result.out, "dn: cn=a\n\n");
  EXPECT_EQ(run.result.err, missing + "/dirquery-cn-XXXXXX: No such file or directory\n");
  EXPECT_EQ(run.result.status, 0);
}

}  // namespace
