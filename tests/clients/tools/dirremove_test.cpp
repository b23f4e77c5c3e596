// dirremove run as a process against a scripted peer: the delete requests for operands and
// for lines of input, failures and continue mode, the recursive delete's order, its subentries
// pass and its searches past a size limit, dry run, and the options of its own.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "case_name.h"
#include "clients/tools/update_support.h"
#include "temp_dir.h"

namespace {

using tools_test::Args;
using tools_test::ChildSearch;
using tools_test::ClientResult;
using tools_test::Exchange;
using tools_test::Message;
using tools_test::RunAgainstPeer;
using tools_test::RunClient;

// The program to run. The runners take the name "dirremove" separately, and the client's own
// messages and usage line are expected to show that name.
constexpr char kProgram[] = DIRREMOVE;
// The value 01 01 ff is the BER BOOLEAN TRUE, with which a search returns subentries in place of
// ordinary entries. The second pass of a recursive delete needs it, as the plain search does not
// show them.
const std::string kSubentries =
    tools_test::Control("1.3.6.1.4.1.4203.1.10.1", true, std::string("\x01\x01\xff", 3));

// The first request in a list has id 2 and each later one the next number, searches and deletes
// counted together. The ids therefore fix the order of the whole run.
std::string Delete(int id, const std::string &dn) {
  return Message(id, tools_test::DeleteRequest(dn));
}
// With the defaults this is a bare success; the matched DN, text and referrals are there for the
// cases that check how they are printed.
std::string Deleted(int id, int code = 0, const char *matched = "", const char *text = "",
                    const ldap_test::Strings &refs = {}) {
  return ldap_test::Result(id, LDAP_RES_DELETE, code, matched, text, refs);
}
// The size limit is given as the hex content bytes of the integer: "00" is no limit, "01" is one
// entry and "7fffffff" is 2147483647, which "-z max" must produce.
std::string Search(int id, const std::string &base, const std::string &controls = "",
                   const std::string &sizelimit = "00") {
  return Message(id, ChildSearch(base, sizelimit), controls);
}
// The entries found, then the search's end.
std::string Found(int id, const std::vector<std::string> &dns, int code = 0) {
  std::string bytes;
  // Entries carry the id of their search and come before its end even when the code is a failure,
  // so a list cut off at the size limit is one entry followed by LDAP_SIZELIMIT_EXCEEDED.
  for (const std::string &dn : dns) bytes += ldap_test::Entry(id, dn.c_str());
  return bytes + ldap_test::Done(id, code);
}

// The exchanges are pairs of the request expected and the bytes sent back. An empty list means
// that no request may follow the set-up, and an empty answer leaves the client waiting.
struct RemoveCase {
  const char *name;
  Args args;
  std::string input;
  std::vector<Exchange> exchanges;
  std::string out;
  std::string err;
  int status;
};

class Remove : public ::testing::TestWithParam<RemoveCase> {};

TEST_P(Remove, SendsTheDeletesInOrder) {
  const RemoveCase &c = GetParam();
  ClientResult result = RunAgainstPeer(kProgram, "dirremove", c.args, c.input, c.exchanges);
  EXPECT_EQ(result.out, c.out);
  // The line the client prints while setting up is taken off first, so that a case lists just the
  // messages its own requests cause.
  EXPECT_EQ(tools_test::WithoutSetUpLine(result.err), c.err);
  EXPECT_EQ(result.status, c.status);
}

// The exit status follows the deletes of the DNs named, not the searches: a refused search prints
// its error, yet the run ends with 0 when the delete after it succeeds. In continue mode the last
// failure counts, so codes 50, 32 and 0 end with 32. With "-z 1" the search of cn=x finds cn=a, is
// sent again as message 5 and finds cn=b; that search ends with success, so no third one follows.
// In the interrupted case cn=b is not sent at all.
INSTANTIATE_TEST_SUITE_P(Cases, Remove, ::testing::Values(
    RemoveCase{"Operands", {"cn=a,dc=x", "cn=b,dc=x"}, "",
               {{Delete(2, "cn=a,dc=x"), Deleted(2)}, {Delete(3, "cn=b,dc=x"), Deleted(3)}},
               "", "", 0},
    RemoveCase{"LinesOfStandardInputEmptyOnesPassedOver", {}, "cn=a\n\ncn=b",
               {{Delete(2, "cn=a"), Deleted(2)}, {Delete(3, "cn=b"), Deleted(3)}}, "", "", 0},
    // A DN is read whole, however long: never cut into pieces that name other entries.
    RemoveCase{"LongLineIsOneDn", {}, "cn=" + std::string(5000, 'x') + ",ou=people,dc=x\n",
               {{Delete(2, "cn=" + std::string(5000, 'x') + ",ou=people,dc=x"), Deleted(2)}},
               "", "", 0},
    RemoveCase{"FirstFailureEndsTheRun", {"cn=a", "cn=b"}, "",
               {{Delete(2, "cn=a"), Deleted(2, 32, "dc=x", "not there")}}, "",
               "ldap_delete: No such object (32)\n\tmatched DN: dc=x\n"
               "\tadditional info: not there\n", 32},
    RemoveCase{"ContinueModeEndsWithTheLastFailure", {"-c", "cn=a", "cn=b", "cn=c"}, "",
               {{Delete(2, "cn=a"), Deleted(2, 50)},
                {Delete(3, "cn=b"), Deleted(3, 32)},
                {Delete(4, "cn=c"), Deleted(4)}},
               "", "ldap_delete: Insufficient access (50)\nldap_delete: No such object (32)\n", 32},
    RemoveCase{"VerboseSuccessWithMoreThanItsCode", {"-v", "cn=a"}, "",
               {{Delete(2, "cn=a"), Deleted(2, 0, "dc=x", "gone", {"ldap://b/cn=a"})}},
               "deleting entry \"cn=a\"\nDelete Result: Success (0)\nAdditional info: gone\n"
               "Matched DN: dc=x\nReferral: ldap://b/cn=a\n", "", 0},
    RemoveCase{"VerboseSuccessOfCodeAlone", {"-v", "cn=a"}, "",
               {{Delete(2, "cn=a"), Deleted(2)}}, "deleting entry \"cn=a\"\n", "", 0},
    // Depth first: each subordinate's own subordinates go before it, the DN itself last.
    RemoveCase{"RecursiveDeleteDepthFirst", {"-r", "-v", "cn=top"}, "",
               {{Search(2, "cn=top"), Found(2, {"cn=a,cn=top", "cn=b,cn=top"})},
                {Search(3, "cn=a,cn=top"), Found(3, {"cn=a1,cn=a,cn=top"})},
                {Search(4, "cn=a1,cn=a,cn=top"), Found(4, {})},
                {Delete(5, "cn=a1,cn=a,cn=top"), Deleted(5)},
                {Delete(6, "cn=a,cn=top"), Deleted(6)},
                {Search(7, "cn=b,cn=top"), Found(7, {})},
                {Delete(8, "cn=b,cn=top"), Deleted(8)},
                {Delete(9, "cn=top"), Deleted(9)}},
               "deleting entry \"cn=top\"\n"
               "deleting children of: cn=top\n"
               "deleting children of: cn=a,cn=top\n"
               "deleting children of: cn=a1,cn=a,cn=top\n"
               "\tremoving cn=a1,cn=a,cn=top\n\tcn=a1,cn=a,cn=top removed\n"
               "\tremoving cn=a,cn=top\n\tcn=a,cn=top removed\n"
               "deleting children of: cn=b,cn=top\n"
               "\tremoving cn=b,cn=top\n\tcn=b,cn=top removed\n",
               "", 0},
    RemoveCase{"RecursiveOnALeafSearchesOnce", {"-r", "cn=leaf"}, "",
               {{Search(2, "cn=leaf"), Found(2, {})}, {Delete(3, "cn=leaf"), Deleted(3)}},
               "", "", 0},
    // The first refusal is not reported: the subentries go, and the delete is sent again.
    RemoveCase{"SubentriesPassAfterNotAllowedOnNonLeaf", {"-r", "cn=x"}, "",
               {{Search(2, "cn=x"), Found(2, {})},
                {Delete(3, "cn=x"), Deleted(3, LDAP_NOT_ALLOWED_ON_NONLEAF)},
                {Search(4, "cn=x", kSubentries), Found(4, {"cn=sub,cn=x"})},
                {Search(5, "cn=sub,cn=x"), Found(5, {})},
                {Delete(6, "cn=sub,cn=x"), Deleted(6)},
                {Delete(7, "cn=x"), Deleted(7)}},
               "", "", 0},
    RemoveCase{"SecondRefusalIsReported", {"-r", "cn=x"}, "",
               {{Search(2, "cn=x"), Found(2, {})},
                {Delete(3, "cn=x"), Deleted(3, LDAP_NOT_ALLOWED_ON_NONLEAF)},
                {Search(4, "cn=x", kSubentries), Found(4, {})},
                {Delete(5, "cn=x"), Deleted(5, LDAP_NOT_ALLOWED_ON_NONLEAF)}},
               "", "ldap_delete: Operation not allowed on non-leaf (66)\n", 66},
    RemoveCase{"WithoutRecursionNotAllowedOnNonLeafIsFinal", {"cn=x"}, "",
               {{Delete(2, "cn=x"), Deleted(2, LDAP_NOT_ALLOWED_ON_NONLEAF)}},
               "", "ldap_delete: Operation not allowed on non-leaf (66)\n", 66},
    // Past the size limit the search is sent again for the entries still there.
    RemoveCase{"SearchesAgainPastTheSizeLimit", {"-r", "-z", "1", "cn=x"}, "",
               {{Search(2, "cn=x", "", "01"), Found(2, {"cn=a,cn=x"}, LDAP_SIZELIMIT_EXCEEDED)},
                {Search(3, "cn=a,cn=x", "", "01"), Found(3, {})},
                {Delete(4, "cn=a,cn=x"), Deleted(4)},
                {Search(5, "cn=x", "", "01"), Found(5, {"cn=b,cn=x"})},
                {Search(6, "cn=b,cn=x", "", "01"), Found(6, {})},
                {Delete(7, "cn=b,cn=x"), Deleted(7)},
                {Delete(8, "cn=x"), Deleted(8)}},
               "", "", 0},
    // A search that ends at the size limit without an entry would be answered so for ever.
    RemoveCase{"SizeLimitWithoutEntriesStopsThePass", {"-r", "cn=x"}, "",
               {{Search(2, "cn=x"), Found(2, {}, LDAP_SIZELIMIT_EXCEEDED)},
                {Delete(3, "cn=x"), Deleted(3)}},
               "", "ldap_search: Size limit exceeded (4)\n", 0},
    // A failure below the DN does not stop the delete of the DN: the server's answer decides.
    RemoveCase{"FailureBelowLeavesTheDecisionToTheServer", {"-r", "cn=x"}, "",
               {{Search(2, "cn=x"), Found(2, {"cn=a,cn=x"})},
                {Search(3, "cn=a,cn=x"), Found(3, {})},
                {Delete(4, "cn=a,cn=x"), Deleted(4, 50)},
                {Delete(5, "cn=x"), Deleted(5, LDAP_NOT_ALLOWED_ON_NONLEAF)},
                {Search(6, "cn=x", kSubentries), Found(6, {})},
                {Delete(7, "cn=x"), Deleted(7, LDAP_NOT_ALLOWED_ON_NONLEAF)}},
               "", "ldap_delete: Insufficient access (50)\n"
               "ldap_delete: Operation not allowed on non-leaf (66)\n", 66},
    RemoveCase{"RefusedSearch", {"-r", "cn=x"}, "",
               {{Search(2, "cn=x"), Found(2, {}, 50)}, {Delete(3, "cn=x"), Deleted(3)}},
               "", "ldap_search: Insufficient access (50)\n", 0},
    RemoveCase{"SizeLimitMax", {"-r", "-z", "max", "cn=x"}, "",
               {{Search(2, "cn=x", "", "7fffffff"), Found(2, {})},
                {Delete(3, "cn=x"), Deleted(3)}}, "", "", 0},
    RemoveCase{"DryRunConnectsButSendsNoDelete", {"-n", "-v", "-r", "cn=a", "cn=b"}, "", {},
               "!deleting entry \"cn=a\"\n!deleting entry \"cn=b\"\n", "", 0},
    RemoveCase{"InterruptedWait", {"-e", "!ignore", "cn=a", "cn=b"}, "",
               {{Delete(2, "cn=a"), ""}}, "", "", 118}),
    vds_test::ByName());

TEST(Remove, DnsFromTheFileGiven) {
  vds_test::TempDir dir;
  // The temporary stream closes the file at the end of the statement, before the client reads it.
  std::ofstream(dir / "dns") << "cn=a\ncn=b\n";
  // Standard input holds a DN too. If the client read it despite -f, a delete of "cn=ignored"
  // would reach the peer, which has no exchange for it.
  ClientResult result =
      RunAgainstPeer(kProgram, "dirremove", {"-f", dir / "dns"}, "cn=ignored\n",
                     {{Delete(2, "cn=a"), Deleted(2)}, {Delete(3, "cn=b"), Deleted(3)}});
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 0);
}

TEST(Remove, ConnectionLostWhileWaiting) {
  // The peer takes the delete and closes without an answer, so the client has no result code from
  // the server to end with.
  ClientResult result =
      tools_test::RunUntilPeerCloses(kProgram, "dirremove", {"cn=a"}, "", Delete(2, "cn=a"));
  EXPECT_EQ(result.err, "ldap_result: Can't contact LDAP server (-1)\n");
  // The library's error is -1, and a process's exit status keeps just the low eight bits, which
  // makes it 255.
  EXPECT_EQ(result.status, 255);
}

// A command line the client has to refuse, with the start of the message it prints.
struct OptionCase {
  const char *name;
  Args args;
  std::string err_start;
};

class Options : public ::testing::TestWithParam<OptionCase> {};

// No peer is started here: the options have to be refused on their own, before a server is needed.
TEST_P(Options, AreRefusedWithStatusOne) {
  const OptionCase &c = GetParam();
  ClientResult result = RunClient(kProgram, c.args, "", {}, "dirremove");
  // Taking a prefix of output that is shorter than expected gives a shorter string, so the check
  // then fails with both texts shown instead of throwing.
  EXPECT_EQ(result.err.substr(0, c.err_start.size()), c.err_start);
  EXPECT_EQ(result.status, 1);
}

// "12x" is refused as a whole and not read as 12. "-5" does parse as a number and is refused for
// its range, hence the different message. Two of the cases also name a DN, so a missing operand is
// not what ends them.
INSTANTIATE_TEST_SUITE_P(Cases, Options, ::testing::Values(
    OptionCase{"SizeLimitThatIsNoNumber", {"-z", "12x", "cn=a"},
               "Unable to parse size limit \"12x\"\n"},
    OptionCase{"NegativeSizeLimit", {"-z", "-5", "cn=a"},
               "dirremove: invalid sizelimit (-5) specified\n"},
    OptionCase{"FileThatCannotBeOpened", {"-f", "/nonexistent/dns"},
               "/nonexistent/dns: No such file or directory\n"}),
    vds_test::ByName());

TEST(Options, UsageText) {
  // -q is not an option of this client, which makes it print its usage and end with status 1.
  ClientResult result = RunClient(kProgram, {"-q"}, "", {}, "dirremove");
  const std::string usage =
      "Delete entries from an LDAP server\n\n"
      "usage: dirremove [options] [dn]...\n"
      "\tdn: list of DNs to delete. If not given, they are read from stdin\n"
      "\t    or from the file specified with \"-f file\".\n"
      "Delete Options:\n"
      "  -c         continuous operation mode (do not stop on errors)\n"
      "  -f file    read operations from `file'\n"
      "  -M         enable Manage DSA IT control (-MM to make critical)\n"
      "  -P version protocol version (default: 3)\n"
      "  -r         delete recursively\n"
      "Common options:\n";
  // Other text, such as a complaint about the unknown option, may come before the usage, so the
  // start is searched for instead of taken to be at zero.
  size_t at = result.err.find("Delete entries");
  // Has to stop the test: substr with npos as its position would throw std::out_of_range in the
  // next check.
  ASSERT_NE(at, std::string::npos) << result.err;
  // The comparison ends with the "Common options:" heading, so the list under it can change
  // without touching this test. A new option of dirremove's own has to be added above.
  EXPECT_EQ(result.err.substr(at, usage.size()), usage);
  EXPECT_EQ(result.status, 1);
}

}  // namespace
