// dirlocate as a user runs it: the URLs it composes from its options, the parts it prints for
// a URL given with -H, and the refusals of its option loop, byte for byte.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "case_name.h"
#include "clients/tools/client_run.h"

namespace {

using tools_test::ClientResult;
using tools_test::RunClient;

// DIRLOCATE must be a macro that expands to a string literal, because it initialises a char array;
// the build has to define it or the file does not compile.
constexpr char kDirlocate[] = DIRLOCATE;

// Compared byte for byte, so the blanks after "-h host" and the empty lines count. Each case in
// Refusals appends this text to its own message, and a change to one character of the client's
// usage fails them all.
constexpr char kUsage[] =
    "usage: dirlocate [options]\n\n"
    "generates RFC 4516 LDAP URL with extensions\n\n"
    "URL options:\n"
    "  -a attrs   comma separated list of attributes\n"
    "  -b base    (RFC 4514 LDAP DN)\n"
    "  -E ext     (format: \"ext=value\"; multiple occurrences allowed)\n"
    "  -f filter  (RFC 4515 LDAP filter)\n"
    "  -h host    \n"
    "  -p port    (default: 389 for ldap, 636 for ldaps)\n"
    "  -s scope   (RFC 4511 searchScope and extensions)\n"
    "  -S scheme  (RFC 4516 LDAP URL scheme and extensions)\n";

// One run of the client and everything it must produce. The cases fill it by position, and out and
// err are both strings, so swapping them still compiles.
struct LocateCase {
  // gtest needs parameterised names to be unique within one instantiation. EveryPart can stand in
  // both Compose and Explode because the instantiation prefix tells them apart.
  const char *name;
  // An option and its value are separate elements, as in argv.
  std::vector<std::string> args;
  std::string out;
  std::string err;
  int status;
};

class Dirlocate : public ::testing::TestWithParam<LocateCase> {};

// One body serves the three instantiations below. The checks are EXPECT rather than ASSERT, so a
// failing case reports output, errors and status together.
TEST_P(Dirlocate, PrintsAndEndsAsExpected) {
  const LocateCase &c = GetParam();
  ClientResult result = RunClient(kDirlocate, c.args);
  EXPECT_EQ(result.out, c.out);
  EXPECT_EQ(result.err, c.err);
  EXPECT_EQ(result.status, c.status);
}

// The URL printer writes every non-zero port, the scheme's default one too.
INSTANTIATE_TEST_SUITE_P(Compose, Dirlocate, ::testing::Values(
    LocateCase{"NoOptionsGivesLdapOnItsDefaultPort", {}, "ldap://:389\n", "", 0},
    LocateCase{"LdapsTakesPort636", {"-S", "ldaps", "-h", "h.example"},
               "ldaps://h.example:636\n", "", 0},
    LocateCase{"SchemeCaseIgnoredForTheDefaultPort", {"-S", "LDAPS", "-h", "h"},
               "LDAPS://h:636\n", "", 0},
    LocateCase{"OtherSchemeHasNoPort", {"-S", "ldapi"}, "ldapi://\n", "", 0},
    LocateCase{"SubordinateScope", {"-s", "subordinate"}, "ldap://:389/??subordinate\n", "", 0},
    LocateCase{"ChildrenIsSubordinate", {"-s", "children"}, "ldap://:389/??subordinate\n", "",
               0},
    LocateCase{"EveryPart",
               {"-h", "h", "-p", "1389", "-b", "dc=x", "-a", "cn,sn", "-s", "sub", "-f", "(cn=a)",
                "-E", "e1=v", "-E", "!e2=w"},
               "ldap://h:1389/dc=x?cn,sn?sub?(cn=a)?e1=v,!e2=w\n", "", 0},
    LocateCase{"OperandsIgnored", {"-h", "h", "extra"}, "ldap://h:389\n", "", 0}),
    vds_test::ByName());

INSTANTIATE_TEST_SUITE_P(Explode, Dirlocate, ::testing::Values(
    LocateCase{"DefaultPortAndBaseScope", {"-H", "ldap://h/dc=x"},
               "scheme: ldap\nhost: h\nport: 389\ndn: dc=x\nscope: base\n", "", 0},
    LocateCase{"LdapsDefaultPort", {"-H", "ldaps://h"},
               "scheme: ldaps\nhost: h\nport: 636\nscope: base\n", "", 0},
    LocateCase{"EveryPart", {"-H", "ldap://h:1389/dc=x?cn,sn?one?(cn=*)?e1,!e2=v"},
               "scheme: ldap\nhost: h\nport: 1389\ndn: dc=x\nselector: cn\nselector: sn\n"
               "scope: one\nfilter: (cn=*)\nextension: e1\nextension: !e2=v\n",
               "", 0},
    LocateCase{"Unparsable", {"-H", "x:y"}, "", "unable to parse URI \"x:y\"\n", 1},
    LocateCase{"BadScopeInUrl", {"-H", "ldap://h/??wide"}, "",
               "unable to parse URI \"ldap://h/??wide\"\n", 1}),
    vds_test::ByName());

// The option that comes second gets the blame, so the order of the arguments matters: -h before -H
// names -H, and the reverse names -h. The first literal is wrapped in std::string because two char
// arrays cannot be joined with +.
INSTANTIATE_TEST_SUITE_P(Refusals, Dirlocate, ::testing::Values(
    LocateCase{"HostBeforeH", {"-h", "h", "-H", "ldap://x"}, "",
               std::string("option -H incompatible with previous options\n") + kUsage, 1},
    LocateCase{"HostAfterH", {"-H", "ldap://x", "-h", "h"}, "",
               std::string("option -h incompatible with -H\n") + kUsage, 1},
    LocateCase{"ExtensionAfterH", {"-H", "ldap://x", "-E", "e=v"}, "",
               std::string("option -E incompatible with -H\n") + kUsage, 1},
    LocateCase{"SecondH", {"-H", "ldap://a", "-H", "ldap://b"}, "",
               std::string("URI already provided\n") + kUsage, 1},
    LocateCase{"BadScope", {"-s", "wide"}, "",
               std::string("unable to parse scope \"wide\"\n") + kUsage, 1},
    LocateCase{"BadPort", {"-p", "12x"}, "",
               std::string("unable to parse port \"12x\"\n") + kUsage, 1},
    LocateCase{"SecondScheme", {"-S", "ldap", "-S", "ldaps"}, "",
               std::string("scheme already provided\n") + kUsage, 1},
    LocateCase{"SecondHost", {"-h", "a", "-h", "b"}, "",
               std::string("host already provided\n") + kUsage, 1},
    LocateCase{"SecondPort", {"-p", "1", "-p", "2"}, "",
               std::string("port already provided\n") + kUsage, 1},
    LocateCase{"SecondBase", {"-b", "dc=a", "-b", "dc=b"}, "",
               std::string("base already provided\n") + kUsage, 1},
    LocateCase{"SecondAttrs", {"-a", "cn", "-a", "sn"}, "",
               std::string("attrs already provided\n") + kUsage, 1},
    LocateCase{"SecondScope", {"-s", "one", "-s", "sub"}, "",
               std::string("scope already provided\n") + kUsage, 1},
    LocateCase{"SecondFilter", {"-f", "(a=b)", "-f", "(c=d)"}, "",
               std::string("filter already provided\n") + kUsage, 1}),
    vds_test::ByName());

// Not a LocateCase, since those compare standard error exactly. Here the usage may stand anywhere
// in it, which leaves room for a line about the unknown option, such as getopt prints.
TEST(DirlocateUnknownOption, PrintsTheUsage) {
  ClientResult result = RunClient(kDirlocate, {"-q"});
  EXPECT_EQ(result.out, "");
  EXPECT_NE(result.err.find(kUsage), std::string::npos) << result.err;
  EXPECT_EQ(result.status, 1);
}

}  // namespace
