// dirquery's command line: the refusals of its options and search extensions (each before any
// connection), and what each option puts into the search request: base, scope, alias
// dereferencing, limits, filter and attributes, and the controls of the extensions.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "case_name.h"
#include "clients/tools/dirquery_support.h"

namespace {

using namespace dirquery_test;

// An array rather than a pointer, because the refusal test takes its length with sizeof, which
// counts the terminating zero. The full usage text further down repeats this line as a literal, so
// a change of wording has to be made in both places.
constexpr char kUsageStart[] = "usage: dirquery [options] [filter [attributes...]]\n";

// ---- Refusals --------------------------------------------------------------------------------

struct Refusal {
  // The test body never reads this. googletest requires parameter names to be unique within a
  // suite and made of letters, digits and underscores.
  const char *name;
  Args args;
  std::string message;  // the whole of standard error, or its start when the usage follows
  // Chooses between two strengths of check: true compares the start of standard error and looks
  // for the shared options heading, false demands that the message is all of standard error.
  bool with_usage;
};

// Holds no state of its own. Two suites, Options and Extensions, feed the same test body, so a
// change to its checks affects both tables.
class Refusals : public ::testing::TestWithParam<Refusal> {};

TEST_P(Refusals, EndBeforeConnectingWithStatusOne) {
  const Refusal &c = GetParam();
  // No ScriptedDirectory is set up here, unlike in the request tests, since a refused command line
  // should end before a server is needed.
  tools_test::ClientResult r = RunOffline(c.args);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  if (c.with_usage) {
    // Compares the message and the first usage line in one piece, so nothing may come between
    // them. For BadScope that is 43 characters of message plus 51 of usage (sizeof gives 52, less
    // the terminating zero), 94 in all. If standard error is shorter, substr returns what there is
    // and the comparison fails without throwing.
    EXPECT_EQ(r.err.substr(0, c.message.size() + sizeof kUsageStart - 1),
              c.message + kUsageStart);
    // Shows that the usage runs on as far as the shared options. The text in between is left to
    // the UsageText test, so that an edit to the option list does not touch every refusal.
    EXPECT_NE(r.err.find("Common options:\n"), std::string::npos);
  } else {
    // An exact comparison, so a usage text printed after one of these messages fails the case.
    EXPECT_EQ(r.err, c.message);
  }
}

// A limit can fail in two ways with different messages: 10x is no number as a whole, while -5 is
// read as a number and refused for its sign. The word nevermore is refused although longer words
// such as searching and ones are accepted elsewhere in this file, so never has to match to its
// end.
INSTANTIATE_TEST_SUITE_P(Options, Refusals, ::testing::Values(
    Refusal{"BadScope", {"-s", "everything"}, "scope should be base, one, sub or children\n", true},
    Refusal{"BadDeref", {"-a", "sometimes"},
            "alias deref should be never, search, find, or always\n", true},
    Refusal{"DerefNeverIsWhole", {"-a", "nevermore"},
            "alias deref should be never, search, find, or always\n", true},
    Refusal{"TimeLimitNotANumber", {"-l", "10x"}, "Unable to parse time limit \"10x\"\n", false},
    Refusal{"NegativeTimeLimit", {"-l", "-5"}, "dirquery: invalid timelimit (-5) specified\n",
            false},
    Refusal{"SizeLimitNotANumber", {"-z", "many"}, "Unable to parse size limit \"many\"\n",
            false},
    Refusal{"NegativeSizeLimit", {"-z", "-1"}, "dirquery: invalid sizelimit (-1) specified\n",
            false}),
    vds_test::ByName());

// Several cases fix the order of the checks. PagingThenVlv has no sort control, yet must report
// the clash with paging, not the missing sort. VlvTwice has none either and must report the
// repetition, so the need for sorting cannot be enforced as soon as the first vlv is read.
// Messages also differ in what they quote: pr=5/later names the whole value because the suffix is
// wrong, pr=many/noprompt just the size, and sync=rp//5x just the limit. In a case for a repeated
// extension the first use must be valid, or its own refusal would hide the one under test.
INSTANTIATE_TEST_SUITE_P(Extensions, Refusals, ::testing::Values(
    Refusal{"VlvWithoutSorting", {"-E", "vlv=2/3/1/0"},
            "VLV control requires server side sort control\n", false},
    Refusal{"PagingThenVlv", {"-E", "pr=10", "-E", "vlv=1/1/1/0"},
            "PagedResultsControl incompatible with VLV\n", false},
    Refusal{"VlvThenPaging", {"-E", "sss=cn", "-E", "vlv=1/1/1/0", "-E", "pr=10"},
            "PagedResultsControl incompatible with VLV\n", false},
    Refusal{"DontUseCopyNotCritical", {"-E", "dontUseCopy"},
            "dontUseCopy: critical flag required\n", true},
    Refusal{"DontUseCopyWithValue", {"-E", "!dontUseCopy=1"},
            "dontUseCopy: no control value expected\n", true},
    Refusal{"DontUseCopyTwice", {"-E", "!dontUseCopy", "-E", "!dontUseCopy"},
            "dontUseCopy control previously specified\n", false},
    Refusal{"DomainScopeWithValue", {"-E", "domainScope=x"},
            "domainScope: no control value expected\n", true},
    Refusal{"ControlValueWithoutColon", {"-E", "1.2.3=abc"},
            "unable to parse 1.2.3 control value\n", false},
    Refusal{"ControlValueBadBase64", {"-E", "1.2.3=::@@@@"},
            "unable to parse 1.2.3 control value\n", false},
    Refusal{"UnknownExtension", {"-E", "frobnicate"},
            "Invalid search extension name: frobnicate\n", true},
    Refusal{"OidWithLeadingZero", {"-E", "1.02.3"}, "Invalid search extension name: 1.02.3\n",
            true},
    Refusal{"ExtensionUnderVersion2", {"-P", "2", "-E", "pr=5"},
            "dirquery: -E incompatible with LDAPv2\n", false},
    Refusal{"ValuesReturnTwice", {"-E", "mv=(cn=a)", "-E", "mv=(sn=b)"},
            "ValuesReturnFilter previously specified\n", false},
    Refusal{"ValuesReturnWithoutFilter", {"-E", "mv"},
            "missing filter in ValuesReturnFilter control\n", false},
    Refusal{"PagedTwice", {"-E", "pr=1", "-E", "pr=2"},
            "PagedResultsControl previously specified\n", false},
    Refusal{"PagedWithoutSize", {"-E", "pr"}, "Invalid value for PagedResultsControl.\n", false},
    Refusal{"PagedBadSuffix", {"-E", "pr=5/later"},
            "Invalid value for PagedResultsControl, 5/later.\n", false},
    Refusal{"PagedSizeNotANumber", {"-E", "pr=many/noprompt"},
            "Invalid value for PagedResultsControl, many.\n", false},
    Refusal{"SortTwice", {"-E", "sss=cn", "-E", "sss=sn"},
            "server side sorting control previously specified\n", false},
    Refusal{"SortWithoutKeys", {"-E", "sss"}, "missing specification of sss control\n", false},
    Refusal{"SortKeyWithoutType", {"-E", "sss=cn/-"},
            "server side sorting control value \"cn/-\" invalid\n", false},
    Refusal{"SubentriesTwice", {"-E", "subentries", "-E", "subentries"},
            "subentries control previously specified\n", false},
    Refusal{"SubentriesMaybe", {"-E", "subentries=maybe"},
            "subentries control value \"maybe\" invalid\n", false},
    Refusal{"SyncTwice", {"-E", "sync=ro", "-E", "sync=rp"}, "sync control previously specified\n",
            false},
    Refusal{"SyncWithoutMode", {"-E", "sync"}, "missing specification of sync control\n", false},
    Refusal{"SyncUnknownMode", {"-E", "sync=rx"}, "sync control value \"rx\" invalid\n", false},
    Refusal{"SyncBadLimit", {"-E", "sync=rp//5x"}, "Unable to parse sync control value \"5x\"\n",
            false},
    Refusal{"VlvTwice", {"-E", "vlv=1/1/1/0", "-E", "vlv=1/1/1/0"},
            "virtual list view control previously specified\n", false},
    Refusal{"VlvWithoutWindow", {"-E", "vlv"}, "missing specification of vlv control\n", false},
    Refusal{"VlvOneCount", {"-E", "vlv=1"}, "VLV control value \"1\" invalid\n", false},
    Refusal{"VlvOffsetWithoutCount", {"-E", "vlv=1/2/3"}, "VLV control value \"1/2/3\" invalid\n",
            false},
    Refusal{"VlvNeitherOffsetNorValue", {"-E", "vlv=1/2"}, "VLV control value \"1/2\" invalid\n",
            false},
    Refusal{"DerefWithoutColon", {"-E", "deref=member"}, "deref specs \"member\" invalid\n",
            false},
    Refusal{"DerefWithoutValue", {"-E", "deref"}, "deref specs \"\" invalid\n", false}),
    vds_test::ByName());

// The usage text names the default directory of value files and its URL prefix: TMPDIR's, or
// /var/tmp/ when it is empty. The shared options follow it.
struct UsageCase {
  const char *name;
  // Passed as the value of TMPDIR. An empty string here means that the variable is set but empty,
  // which is a different situation from its being unset.
  std::string tmpdir;
  std::string prefix;
  // Expected in the -T line, exactly as the tool shows it, without a slash being added.
  std::string dir;
};

// The directory in the usage depends on the environment, so this fixture varies TMPDIR while the
// command line stays the same.
class UsageText : public ::testing::TestWithParam<UsageCase> {};

TEST_P(UsageText, NamesTheDefaultDirectory) {
  const UsageCase &c = GetParam();
  // Calls RunClient directly because the case has to set an environment variable. The bad scope is
  // just a cheap way to make the tool print its usage and stop. The last argument carries a
  // directory, yet the usage is expected to show the bare name dirquery.
  tools_test::ClientResult r = tools_test::RunClient(
      kDirquery, {"-s", "x"}, "", {"TMPDIR=" + c.tmpdir}, "/usr/bin/dirquery");
  EXPECT_EQ(r.status, 1);
  // Starts with the refusal, since the message is printed before the usage. Tabs and column
  // spacing count, as the text is compared byte for byte, and the two directory values of the case
  // are spliced into the -F and -T lines.
  const std::string expected =
      "scope should be base, one, sub or children\n"
      "usage: dirquery [options] [filter [attributes...]]\nwhere:\n"
      "  filter\tRFC 4515 compliant LDAP search filter\n"
      "  attributes\twhitespace-separated list of attribute descriptions\n"
      "    which may include:\n"
      "      1.1   no attributes\n"
      "      *     all user attributes\n"
      "      +     all operational attributes\n"
      "Search options:\n"
      "  -a deref   one of never (default), always, search, or find\n"
      "  -A         retrieve attribute names only (no values)\n"
      "  -b basedn  base dn for search\n"
      "  -c         continuous operation mode (do not stop on errors)\n"
      "  -E [!]<ext>[=<extparam>] search extensions (! indicates criticality)\n"
      "             [!]domainScope              (domain scope)\n"
      "             !dontUseCopy                (Don't Use Copy)\n"
      "             [!]mv=<filter>              (RFC 3876 matched values filter)\n"
      "             [!]pr=<size>[/prompt|noprompt] (RFC 2696 paged results/prompt)\n"
      "             [!]sss=[-]<attr[:OID]>[/[-]<attr[:OID]>...]\n"
      "                                         (RFC 2891 server side sorting)\n"
      "             [!]subentries[=true|false]  (RFC 3672 subentries)\n"
      "             [!]sync=ro[/<cookie>]       (RFC 4533 LDAP Sync refreshOnly)\n"
      "                     rp[/<cookie>][/<slimit>] (refreshAndPersist)\n"
      "             [!]vlv=<before>/<after>(/<offset>/<count>|:<value>)\n"
      "                                         (ldapv3-vlv-09 virtual list views)\n"
      "             [!]deref=derefAttr:attr[,...][;derefAttr:attr[,...][;...]]\n"
      "             [!]<oid>[=:<b64value>] (generic control; no response handling)\n"
      "  -f file    read operations from `file'\n"
      "  -F prefix  URL prefix for files (default: " + c.prefix + ")\n"
      "  -l limit   time limit (in seconds, or \"none\" or \"max\") for search\n"
      "  -L         print responses in LDIFv1 format\n"
      "  -LL        print responses in LDIF format without comments\n"
      "  -LLL       print responses in LDIF format without comments\n"
      "             and version\n"
      "  -M         enable Manage DSA IT control (-MM to make critical)\n"
      "  -P version protocol version (default: 3)\n"
      "  -s scope   one of base, one, sub or children (search scope)\n"
      "  -S attr    sort the results by attribute `attr'\n"
      "  -t         write binary values to files in temporary directory\n"
      "  -tt        write all values to files in temporary directory\n"
      "  -T path    write files to directory specified by path (default: " + c.dir + ")\n"
      "  -u         include User Friendly entry names in the output\n"
      "  -z limit   size limit (in entries, or \"none\" or \"max\") for search\n"
      "Common options:\n";
  // Stops right after the shared options heading, so options added below it do not disturb this
  // test.
  EXPECT_EQ(r.err.substr(0, expected.size()), expected);
}

INSTANTIATE_TEST_SUITE_P(Directories, UsageText, ::testing::Values(
    UsageCase{"FromTmpdir", "/srv/scratch", "file:///srv/scratch/", "/srv/scratch"},
    UsageCase{"EmptyTmpdir", "", "file:///var/tmp//", "/var/tmp/"}),
    vds_test::ByName());

// ---- What goes into the request ------------------------------------------------------------

struct Request {
  const char *name;
  Args args;
  std::string base;
  // The number sent in the LDAP request: 0 for base, 1 for one level, 2 for subtree and 3 for
  // subordinate.
  int scope;
  // Also the protocol's number: 0 never, 1 while searching, 2 while finding the base, 3 always.
  int deref;
  // In LDAP a limit of 0, here and in timelimit, means that the client asks for no limit.
  int sizelimit;
  int timelimit;
  bool attrsonly;
  // Kept as text for reading. The test encodes it with FilterHex before comparing, because the
  // request carries a filter in its encoded form.
  const char *filter;
  // Compared in order. An empty list is what a command line without attribute operands sends.
  Strings attrs;
};

class Requests : public ::testing::TestWithParam<Request> {};

TEST_P(Requests, CarryWhatTheOptionsSay) {
  const Request &c = GetParam();
  ScriptedDirectory dir;
  // One script with a bare result and no entries: the run needs a single answer to finish, and the
  // checks look at the request, not at the output.
  dir.Serve({{Result()}});
  // Goes in front of the case's arguments, so that the option still precedes any filter and
  // attribute operands.
  Args args = {"-LLL"};
  args.insert(args.end(), c.args.begin(), c.args.end());
  tools_test::ClientResult r = RunDirquery(dir, args);
  EXPECT_EQ(dir.Finish(), "");
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<SeenSearch> searches = dir.Searches();
  // An ASSERT, because the next line reads the first element, which would not exist if no search
  // had arrived.
  ASSERT_EQ(searches.size(), 1u);
  const SeenSearch &s = searches[0];
  EXPECT_EQ(s.base, c.base);
  EXPECT_EQ(s.scope, c.scope);
  EXPECT_EQ(s.deref, c.deref);
  EXPECT_EQ(s.sizelimit, c.sizelimit);
  EXPECT_EQ(s.timelimit, c.timelimit);
  EXPECT_EQ(s.attrsonly, c.attrsonly);
  EXPECT_EQ(s.filter, FilterHex(c.filter));
  EXPECT_EQ(s.attrs, c.attrs);
  // None of these options is meant to add a control, so one that slips into a plain search fails
  // here.
  EXPECT_EQ(s.controls, "");
}

// The filter expected when the command line gives none, including when its first operand is taken
// as an attribute.
constexpr const char *kAll = "(objectclass=*)";

// NoArguments pins the defaults that the other tables build on: empty base, subtree scope, no
// dereferencing, no limits, values included. In AttributeFirst both operands end up in the
// attribute list and the filter falls back to the default, whereas cn=a is taken as a filter
// because of its equals sign.
INSTANTIATE_TEST_SUITE_P(Operands, Requests, ::testing::Values(
    Request{"NoArguments", {}, "", 2, 0, 0, 0, false, kAll, {}},
    Request{"FilterAndAttributes", {"(cn=a)", "cn", "sn"}, "", 2, 0, 0, 0, false, "(cn=a)",
            {"cn", "sn"}},
    // A first operand without "(" and "=" is an attribute.
    Request{"AttributeFirst", {"cn", "+"}, "", 2, 0, 0, 0, false, kAll, {"cn", "+"}},
    Request{"FilterWithoutParentheses", {"cn=a"}, "", 2, 0, 0, 0, false, "cn=a", {}},
    Request{"BaseAndTypesOnly", {"-b", "dc=example,dc=com", "-A"}, "dc=example,dc=com", 2, 0, 0,
            0, true, kAll, {}}),
    vds_test::ByName());

// Words may run on past the short form and letter case is ignored: ones gives 1 and Children gives
// 3. Both subtree and subordinate begin with sub but must give 2 and 3, so a match on those three
// letters alone would fail one of them.
INSTANTIATE_TEST_SUITE_P(Scopes, Requests, ::testing::Values(
    Request{"Base", {"-s", "base"}, "", 0, 0, 0, 0, false, kAll, {}},
    Request{"OnesIsOne", {"-s", "ones"}, "", 1, 0, 0, 0, false, kAll, {}},
    Request{"Subtree", {"-s", "subtree"}, "", 2, 0, 0, 0, false, kAll, {}},
    Request{"Subordinate", {"-s", "subordinate"}, "", 3, 0, 0, 0, false, kAll, {}},
    Request{"ChildrenAnyCase", {"-s", "Children"}, "", 3, 0, 0, 0, false, kAll, {}}),
    vds_test::ByName());

// The words searching and FIND show that the longer form and capitals are accepted. All four
// protocol values appear, so a mix-up of searching (1) and finding (2) is caught.
INSTANTIATE_TEST_SUITE_P(Dereferencing, Requests, ::testing::Values(
    Request{"Never", {"-a", "never"}, "", 2, 0, 0, 0, false, kAll, {}},
    Request{"Searching", {"-a", "searching"}, "", 2, 1, 0, 0, false, kAll, {}},
    Request{"Finding", {"-a", "FIND"}, "", 2, 2, 0, 0, false, kAll, {}},
    Request{"Always", {"-a", "always"}, "", 2, 3, 0, 0, false, kAll, {}}),
    vds_test::ByName());

// The word none becomes 0 and max becomes 2147483647, the largest value LDAP allows for a limit.
// Size comes before time in each row, so -l 30 appears in the fourth number and -z 5 in the third.
INSTANTIATE_TEST_SUITE_P(Limits, Requests, ::testing::Values(
    Request{"TimeLimit", {"-l", "30"}, "", 2, 0, 0, 30, false, kAll, {}},
    Request{"TimeLimitMax", {"-l", "max"}, "", 2, 0, 0, 2147483647, false, kAll, {}},
    Request{"TimeLimitNone", {"-l", "none"}, "", 2, 0, 0, 0, false, kAll, {}},
    Request{"SizeLimit", {"-z", "5"}, "", 2, 0, 5, 0, false, kAll, {}},
    Request{"SizeLimitNone", {"-z", "none"}, "", 2, 0, 0, 0, false, kAll, {}},
    Request{"SizeLimitMax", {"-z", "max"}, "", 2, 0, 2147483647, 0, false, kAll, {}}),
    vds_test::ByName());

// The controls the extensions put on the search, in the order they are sent.
struct ControlsCase {
  const char *name;
  Args args;
  // Order, criticality and the exact value bytes are all part of the expectation. An absent value
  // and an empty one are different things in LDAP, hence the separate helpers WithoutValue and
  // WithValue.
  std::vector<Ctrl> controls;
};

class RequestControls : public ::testing::TestWithParam<ControlsCase> {};

TEST_P(RequestControls, AreEncodedAndMarked) {
  const ControlsCase &c = GetParam();
  ScriptedDirectory dir;
  dir.Serve({{Result()}});
  Args args = {"-LLL"};
  args.insert(args.end(), c.args.begin(), c.args.end());
  // The input is empty on purpose: a virtual list view case that reaches the window prompt meets
  // the end of the input there and sends no second search.
  tools_test::ClientResult r = RunDirquery(dir, args, "");
  EXPECT_EQ(dir.Finish(), "");
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<SeenSearch> searches = dir.Searches();
  ASSERT_EQ(searches.size(), 1u);
  EXPECT_EQ(searches[0].controls, ControlsText(c.controls));
}

// The spaces within the digits of the longer values separate nested elements for the reader, so
// FromHex has to skip them.
std::string Hex(const std::string &hex) { return ber_test::FromHex(hex); }

// Values are BER, each element being tag, length and content. In SortKeys the outer length 19 hex
// is 25: a 9-byte key for cn, whose 8101ff asks for reverse order, and a 16-byte key for sn, whose
// 8008 introduces the eight characters of the matching rule 2.5.13.3. An offset window holds a006
// with offset and count, a value window 8102 with the text Sm. The sync value ro/abc carries its
// cookie after the mode, while RO/ has an empty cookie and leaves that element out altogether.
// Changing a value means recomputing the lengths of all elements around it.
INSTANTIATE_TEST_SUITE_P(Extensions, RequestControls, ::testing::Values(
    ControlsCase{"DontUseCopyIsCritical", {"-E", "!dontUseCopy"},
                 {WithoutValue("1.3.6.1.4.1.4203.666.5.15", true)}},
    ControlsCase{"DomainScope", {"-E", "domainScope"},
                 {WithoutValue("1.2.840.113556.1.4.1339")}},
    ControlsCase{"SubentriesVisible", {"-E", "subentries"},
                 {WithValue("1.3.6.1.4.1.4203.1.10.1", Hex("0101ff"))}},
    ControlsCase{"SubentriesHiddenCritical", {"-E", "!subentries=FALSE"},
                 {WithValue("1.3.6.1.4.1.4203.1.10.1", Hex("010100"), true)}},
    ControlsCase{"SyncRefreshOnlyWithCookie", {"-E", "sync=ro/abc"},
                 {WithValue("1.3.6.1.4.1.4203.1.9.1.1", Hex("30080a01010403616263"))}},
    ControlsCase{"SyncCriticalWithoutCookie", {"-E", "!sync=RO/"},
                 {WithValue("1.3.6.1.4.1.4203.1.9.1.1", Hex("30030a0101"), true)}},
    ControlsCase{"ValuesReturnFilter", {"-E", "mv=(cn=a)"},
                 {WithValue("1.2.826.0.1.3344810.2.3", Hex("3009a3070402636e040161"))}},
    ControlsCase{"PagedResults", {"-E", "pr=10/noprompt"},
                 {WithValue("1.2.840.113556.1.4.319", Hex("300502010a0400"))}},
    ControlsCase{"SortKeys", {"-E", "!sss=-cn/sn:2.5.13.3"},
                 {WithValue("1.2.840.113556.1.4.473",
                            Hex("3019 3007 0402636e 8101ff"
                                "300e 0402736e 8008 322e352e31332e33"),
                            true)}},
    ControlsCase{"VirtualListViewByOffset", {"-E", "sss=cn", "-E", "vlv=2/3/1/0"},
                 {WithValue("1.2.840.113556.1.4.473", Hex("30063004 0402636e")),
                  WithValue("2.16.840.1.113730.3.4.9",
                            Hex("300e 020102 020103 a006 020101 020100"))}},
    ControlsCase{"VirtualListViewByValue", {"-E", "sss=cn", "-E", "!vlv=1/1:Sm"},
                 {WithValue("1.2.840.113556.1.4.473", Hex("30063004 0402636e")),
                  WithValue("2.16.840.1.113730.3.4.9", Hex("300a 020101 020101 8102536d"),
                            true)}},
    ControlsCase{"Dereference", {"-E", "deref=member:cn,sn;manager:uid"},
                 {WithValue("1.3.6.1.4.1.4203.666.5.16",
                            Hex("3026 3012 04066d656d626572 3008 0402636e 0402736e"
                                "3010 04076d616e61676572 3005 0403756964"))}},
    ControlsCase{"GenericWithText", {"-E", "1.2.3=:abc"}, {WithValue("1.2.3", Hex("616263"))}},
    ControlsCase{"GenericWithBase64", {"-E", "1.2.3=::YWJj"},
                 {WithValue("1.2.3", Hex("616263"))}},
    ControlsCase{"GenericWithoutValue", {"-E", "!1.2.3"}, {WithoutValue("1.2.3", true)}},
    // The shared -e controls come first, then the generic ones, then the extensions' own in
    // their fixed order.
    ControlsCase{"InOrder",
                 {"-E", "domainScope", "-e", "noop", "-E", "!dontUseCopy", "-E", "1.2.3"},
                 {WithoutValue("1.3.6.1.4.1.4203.666.5.2"), WithoutValue("1.2.3"),
                  WithoutValue("1.3.6.1.4.1.4203.666.5.15", true),
                  WithoutValue("1.2.840.113556.1.4.1339")}}),
    vds_test::ByName());

// A control value read from a file through a file URL.
TEST(RequestControlValue, FromAFileUrl) {
  // A writable array, since mkstemp replaces the six X characters in place with the name it chose.
  char path[] = "/tmp/dirquery-value-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // Two unprintable bytes with no newline, so a value that was trimmed or treated as text on its
  // way would show up in the comparison.
  ASSERT_EQ(write(fd, "\x01\x02", 2), 2);
  close(fd);
  ScriptedDirectory dir;
  dir.Serve({{Result()}});
  tools_test::ClientResult r =
      RunDirquery(dir, {"-LLL", "-E", std::string("1.2.3=:< file://") + path});
  // Must wait until the client has ended, because the client opens the file by name. Coming before
  // the checks, it also removes the file when one of them fails.
  unlink(path);
  EXPECT_EQ(dir.Finish(), "");
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<SeenSearch> searches = dir.Searches();
  ASSERT_EQ(searches.size(), 1u);
  // The literal works as a string because neither byte is zero; a zero byte would cut the expected
  // value short.
  EXPECT_EQ(searches[0].controls, ControlsText({WithValue("1.2.3", "\x01\x02")}));
}

}  // namespace
