// dirrename run as a process against a scripted peer: the modify DN requests for operands and
// for pairs of input lines, the "Rename Result" lines, continue mode, dry run, and the argument
// count and options of its own.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "case_name.h"
#include "clients/tools/update_support.h"
#include "temp_dir.h"

namespace {

using tools_test::Args;
using tools_test::ClientResult;
using tools_test::Exchange;
using tools_test::Message;
using tools_test::RunAgainstPeer;
using tools_test::RunClient;

// The path comes from the build as a string literal; the name shown in messages is the "dirrename"
// passed along with it.
constexpr char kProgram[] = DIRRENAME;

// The defaults match a run without -r and -s: the old RDN is kept and a null newsuperior stands
// for no new parent. The ids count up from 2 within a run.
std::string Rename(int id, const std::string &dn, const std::string &rdn, bool deleteold = false,
                   const char *newsuperior = nullptr) {
  return Message(id, tools_test::ModDnRequest(dn, rdn, deleteold, newsuperior));
}
std::string Renamed(int id, int code = 0, const char *matched = "", const char *text = "",
                    const ldap_test::Strings &refs = {}) {
  return ldap_test::Result(id, LDAP_RES_MODDN, code, matched, text, refs);
}

// There is no field for error output, because in all these cases it has to be empty: this client
// prints the server's refusals on standard output.
struct RenameCase {
  const char *name;
  Args args;
  std::string input;
  std::vector<Exchange> exchanges;
  std::string out;
  int status;
};

class Renames : public ::testing::TestWithParam<RenameCase> {};

TEST_P(Renames, SendTheRequestsAndPrintTheirResults) {
  const RenameCase &c = GetParam();
  ClientResult result = RunAgainstPeer(kProgram, "dirrename", c.args, c.input, c.exchanges);
  EXPECT_EQ(result.out, c.out);
  // Holds for the failing cases as well, so a result printed on the wrong stream fails here and in
  // the check above.
  EXPECT_EQ(tools_test::WithoutSetUpLine(result.err), "");
  EXPECT_EQ(result.status, c.status);
}

// Empty lines are dropped before lines are paired: "cn=a", "", "cn=a2" is one rename, and
// "cn=lonely", left without a partner at the end, sends nothing and keeps the status at 0. The
// parent from -s goes into the request for each pair. A success prints its result when -v is given
// or when it carries text. In continue mode the codes 68, 32 and 0 end with 32, the last failure.
// A verbose dry run prints what it would rename, but no result line, as there is no answer.
INSTANTIATE_TEST_SUITE_P(Cases, Renames, ::testing::Values(
    RenameCase{"Operands", {"cn=a,dc=x", "cn=b"}, "",
               {{Rename(2, "cn=a,dc=x", "cn=b"), Renamed(2)}}, "", 0},
    RenameCase{"DeleteOldRdnAndNewSuperiorVerbose", {"-v", "-r", "-s", "ou=y", "cn=a,dc=x", "cn=b"},
               "", {{Rename(2, "cn=a,dc=x", "cn=b", true, "ou=y"), Renamed(2)}},
               "Renaming \"cn=a,dc=x\"\n\tnew rdn=\"cn=b\" (delete old rdn)\n"
               "\tnew parent=\"ou=y\"\nRename Result: Success (0)\n", 0},
    RenameCase{"VerboseKeepsOldRdn", {"-v", "cn=a", "cn=b"}, "",
               {{Rename(2, "cn=a", "cn=b"), Renamed(2)}},
               "Renaming \"cn=a\"\n\tnew rdn=\"cn=b\" (keep old rdn)\nRename Result: Success (0)\n",
               0},
    // A failure prints its result on standard output even without -v.
    RenameCase{"FailurePrintsItsResult", {"cn=a,dc=x", "cn=b"}, "",
               {{Rename(2, "cn=a,dc=x", "cn=b"),
                 Renamed(2, 32, "dc=x", "no such entry", {"ldap://other/cn=a,dc=x"})}},
               "Rename Result: No such object (32)\nAdditional info: no such entry\n"
               "Matched DN: dc=x\nReferral: ldap://other/cn=a,dc=x\n", 32},
    RenameCase{"SuccessWithTextPrintsItsResult", {"cn=a", "cn=b"}, "",
               {{Rename(2, "cn=a", "cn=b"), Renamed(2, 0, "", "renamed")}},
               "Rename Result: Success (0)\nAdditional info: renamed\n", 0},
    RenameCase{"PairsOfLinesEmptyLinesPassedOver", {"-s", "ou=n"},
               "cn=a\n\ncn=a2\ncn=b\ncn=b2\ncn=lonely\n",
               {{Rename(2, "cn=a", "cn=a2", false, "ou=n"), Renamed(2)},
                {Rename(3, "cn=b", "cn=b2", false, "ou=n"), Renamed(3)}},
               "", 0},
    // Lines are read whole: a DN never runs over into the line that should be its new RDN.
    RenameCase{"LongLinesAreOneLineEach", {},
               "cn=" + std::string(5000, 'x') + "\ncn=" + std::string(4200, 'y') + "\n",
               {{Rename(2, "cn=" + std::string(5000, 'x'), "cn=" + std::string(4200, 'y')),
                 Renamed(2)}},
               "", 0},
    RenameCase{"FirstFailureEndsTheInput", {}, "cn=a\ncn=a2\ncn=b\ncn=b2\n",
               {{Rename(2, "cn=a", "cn=a2"), Renamed(2, 68)}},
               "Rename Result: Already exists (68)\n", 68},
    RenameCase{"ContinueModeEndsWithTheLastFailure", {"-c"},
               "cn=a\ncn=a2\ncn=b\ncn=b2\ncn=c\ncn=c2\n",
               {{Rename(2, "cn=a", "cn=a2"), Renamed(2, 68)},
                {Rename(3, "cn=b", "cn=b2"), Renamed(3, 32)},
                {Rename(4, "cn=c", "cn=c2"), Renamed(4)}},
               "Rename Result: Already exists (68)\nRename Result: No such object (32)\n", 32},
    RenameCase{"DryRunSendsNothing", {"-n", "-v"}, "cn=a\ncn=a2\n", {},
               "Renaming \"cn=a\"\n\tnew rdn=\"cn=a2\" (keep old rdn)\n", 0},
    RenameCase{"InterruptedWait", {"-e", "!ignore", "cn=a", "cn=b"}, "",
               {{Rename(2, "cn=a", "cn=b"), ""}}, "", 118}),
    vds_test::ByName());

// Two operands rename one entry, though -f names a file: it is opened, not read.
TEST(Renames, OperandsWinOverTheFile) {
  vds_test::TempDir dir;
  std::ofstream(dir / "pairs") << "cn=f\ncn=g\n";
  // The file holds a valid pair, so reading it would send a rename of cn=f, which the peer does
  // not expect.
  ClientResult result = RunAgainstPeer(kProgram, "dirrename", {"-f", dir / "pairs", "cn=a", "cn=b"},
                                       "", {{Rename(2, "cn=a", "cn=b"), Renamed(2)}});
  EXPECT_EQ(result.status, 0);
  // The same file without operands is now read, and wins over the pair on standard input. This
  // also shows that the first run passed over a file it could have used.
  result = RunAgainstPeer(kProgram, "dirrename", {"-f", dir / "pairs"}, "cn=i\ncn=j\n",
                          {{Rename(2, "cn=f", "cn=g"), Renamed(2)}});
  EXPECT_EQ(result.status, 0);
}

TEST(Renames, ConnectionLostWhileWaiting) {
  // The peer closes after the request, so no result arrives; that is why the error goes to
  // standard error and no "Rename Result" line is printed.
  ClientResult result = tools_test::RunUntilPeerCloses(kProgram, "dirrename", {"cn=a", "cn=b"}, "",
                                                       Rename(2, "cn=a", "cn=b"));
  EXPECT_EQ(result.err, "ldap_result: Can't contact LDAP server (-1)\n");
  EXPECT_EQ(result.out, "");
  // The exit status keeps the low eight bits of the error -1, which gives 255.
  EXPECT_EQ(result.status, 255);
}

// Ends at the "Common options:" heading because it is compared as the start of the output; what
// the client lists below that heading is not fixed here.
constexpr char kUsage[] =
    "Rename LDAP entries\n\n"
    "usage: dirrename [options] [dn rdn]\n"
    "\tdn rdn: If given, rdn will replace the RDN of the entry specified by DN\n"
    "\t\tIf not given, the list of modifications is read from stdin or\n"
    "\t\tfrom the file specified by \"-f file\": a line with the DN, then a\n"
    "\t\tline with its new RDN, for each entry.\n"
    "Rename options:\n"
    "  -c         continuous operation mode (do not stop on errors)\n"
    "  -f file    read operations from `file'\n"
    "  -M         enable Manage DSA IT control (-MM to make critical)\n"
    "  -P version protocol version (default: 3)\n"
    "  -r\t\t remove old RDN\n"
    "  -s newsup  new superior entry\n"
    "Common options:\n";

// Arguments that must be refused, with the start of the error output; the rest of that output is
// left open.
struct RefusedCase {
  const char *name;
  Args args;
  std::string err_start;
};

class Refused : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(Refused, EndWithStatusOne) {
  const RefusedCase &c = GetParam();
  // Runs without a peer and with empty input, so a client that failed to refuse could not end in
  // the expected way by renaming something.
  ClientResult result = RunClient(kProgram, c.args, "", {}, "dirrename");
  EXPECT_EQ(result.err.substr(0, c.err_start.size()), c.err_start);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.status, 1);
}

// The count must be two, or none when the pairs are read from input, so one operand is refused
// with the same message as three. The three-operand case also checks that the usage follows the
// error line directly. The case with the missing file has both operands, and still fails: the file
// is opened even when it would not be read.
INSTANTIATE_TEST_SUITE_P(Cases, Refused, ::testing::Values(
    RefusedCase{"ThreeOperands", {"cn=a", "cn=b", "cn=c"},
                std::string("dirrename: invalid number of arguments (3), only two allowed\n") +
                    kUsage},
    RefusedCase{"OneOperand", {"cn=a"},
                "dirrename: invalid number of arguments (1), only two allowed\n"},
    RefusedCase{"NewSuperiorAfterVersion2", {"-P", "2", "-s", "ou=y", "cn=a", "cn=b"},
                "dirrename: -s incompatible with LDAPv2\n"},
    RefusedCase{"FileThatCannotBeOpened", {"-f", "/nonexistent/pairs", "cn=a", "cn=b"},
                "/nonexistent/pairs: No such file or directory\n"}),
    vds_test::ByName());

}  // namespace
