// The shared option pass: what each option leaves in the module's state (the pass run in a
// forked child), and through the test client every refusal with its text and exit status, the
// usage lines byte for byte and the version line.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "case_name.h"
#include "clients/tools/client_run.h"
#include "clients/tools/forked.h"
#include "common.h"

namespace {

using tools_test::kProg;
using tools_test::RunClient;
using Args = std::vector<std::string>;

// Both clients print kClientUsage as their own part of the usage and differ in the shared letters
// they take. Nearly all tests use the first; the second serves only to show that the shared usage
// lines follow a client's letters.
constexpr char kClient[] = TOOL_TEST_CLIENT;
constexpr char kFewClient[] = TOOL_TEST_CLIENT_FEW;

// The test client's own usage lines.
constexpr char kClientUsage[] =
    "usage: tooltest [options] [whoami]\n"
    "  -E oid     add a control of the client's own\n"
    "  -L         print response controls as LDIF comments\n"
    "  -T file    CA certificates for StartTLS\n";

// Every shared usage line, for a client that takes every shared letter.
constexpr char kCommonUsage[] =
    "Common options:\n"
    "  -d level   set LDAP debugging level to `level'\n"
    "  -D binddn  bind DN\n"
    "  -e [!]<ext>[=<extparam>] general extensions (! indicates criticality)\n"
    "             [!]assert=<filter>     (RFC 4528; a RFC 4515 Filter string)\n"
    "             [!]authzid=<authzid>   (RFC 4370; \"dn:<dn>\" or \"u:<user>\")\n"
    "             [!]chaining[=<resolveBehavior>[/<continuationBehavior>]]\n"
    "                     one of \"chainingPreferred\", \"chainingRequired\",\n"
    "                     \"referralsPreferred\", \"referralsRequired\"\n"
    "             [!]manageDSAit         (RFC 3296)\n"
    "             [!]noop\n"
    "             ppolicy\n"
    "             [!]postread[=<attrs>]  (RFC 4527; comma-separated attr list)\n"
    "             [!]preread[=<attrs>]   (RFC 4527; comma-separated attr list)\n"
    "             [!]relax\n"
    "             [!]sessiontracking\n"
    "             abandon, cancel, ignore (SIGINT sends abandon/cancel,\n"
    "             or ignores response; if critical, doesn't wait for SIGINT.\n"
    "             not really controls)\n"
    "  -h host    LDAP server\n"
    "  -H URI     LDAP Uniform Resource Identifier(s)\n"
    "  -I         use SASL Interactive mode\n"
    "  -n         show what would be done but don't actually do it\n"
    "  -N         do not use reverse DNS to canonicalize SASL host name\n"
    "  -O props   SASL security properties\n"
    "  -o <opt>[=<optparam>] general options\n"
    "             nettimeout=<timeout> (in seconds, or \"none\" or \"max\")\n"
    "             ldif-wrap=<width> (in columns, or \"no\" for no wrapping)\n"
    "  -p port    port on LDAP server\n"
    "  -Q         use SASL Quiet mode\n"
    "  -R realm   SASL realm\n"
    "  -U authcid SASL authentication identity\n"
    "  -v         run in verbose mode (diagnostics to standard output)\n"
    "  -V         print version info (-VV only)\n"
    "  -w passwd  bind password (for simple authentication)\n"
    "  -W         prompt for bind password\n"
    "  -x         Simple authentication\n"
    "  -X authzid SASL authorization identity (\"dn:<dn>\" or \"u:<user>\")\n"
    "  -y file    Read password from file\n"
    "  -Y mech    SASL mechanism\n"
    "  -Z         Start TLS request (-ZZ to require successful response)\n";

// The client with the letters d D h H n N o p v w W x Z: no -e line (and so no -h line, which
// belongs to it), the two -o value lines always.
constexpr char kFewCommonUsage[] =
    "Common options:\n"
    "  -d level   set LDAP debugging level to `level'\n"
    "  -D binddn  bind DN\n"
    "  -H URI     LDAP Uniform Resource Identifier(s)\n"
    "  -n         show what would be done but don't actually do it\n"
    "  -N         do not use reverse DNS to canonicalize SASL host name\n"
    "  -o <opt>[=<optparam>] general options\n"
    "             nettimeout=<timeout> (in seconds, or \"none\" or \"max\")\n"
    "             ldif-wrap=<width> (in columns, or \"no\" for no wrapping)\n"
    "  -p port    port on LDAP server\n"
    "  -v         run in verbose mode (diagnostics to standard output)\n"
    "  -w passwd  bind password (for simple authentication)\n"
    "  -W         prompt for bind password\n"
    "  -x         Simple authentication\n"
    "  -Z         Start TLS request (-ZZ to require successful response)\n";

// The client's own lines come first and the shared ones after them. The refusal tests compare the
// whole of standard error with this text, so a change to any usage line must be repeated in the
// constants above.
std::string FullUsage() { return std::string(kClientUsage) + kCommonUsage; }

// ---- What the pass leaves in the state -----------------------------------------------------

// The pass over the arguments in a fresh child, then the part of the state the case reads.
std::string StateAfter(const Args &args, const std::function<std::string()> &read) {
  // The lambda may capture by reference because the child works on a copy of this process's
  // memory. Whatever the pass changes there is lost when the child ends, so the parent's state
  // stays untouched and cases cannot influence each other.
  auto run = tools_test::RunForked([&] {
    // The vector is filled completely before any pointer into it is taken: a later insertion could
    // move the strings and leave argv dangling. It also has to live until read() has run, since
    // the state may point into the arguments.
    std::vector<std::string> storage = {kProg};
    storage.insert(storage.end(), args.begin(), args.end());
    std::vector<char *> argv;
    // data() gives writable text, which the pass needs because it blanks a password argument in
    // place.
    for (std::string &s : storage) argv.push_back(s.data());
    // argv ends with a null pointer, as in main, but the count passed below is that of storage and
    // leaves it out.
    argv.push_back(nullptr);
    prog = kProg;
    // getopt keeps its position in this global; 1 makes the scan begin right after the program
    // name.
    optind = 1;
    tool_args(static_cast<int>(storage.size()), argv.data());
    // The state exists only in the child, so it has to be turned into text here, before the child
    // ends.
    return read();
  });
  // If the pass refuses the arguments it exits inside the child: read() never runs, the result
  // stays empty and the status shows why.
  EXPECT_EQ(run.status, 0);
  return run.result;
}

std::string Num(long long n) { return std::to_string(n); }
// A null pointer must not reach the std::string constructor. The marker also keeps an option that
// was never given apart from one with an empty argument.
std::string Text(const char *s) { return s != nullptr ? s : "(none)"; }
// The quotes tell a value of length zero, "", from an absent one, (none). The length comes from
// bv_len, so NUL bytes inside a value are kept.
std::string Value(const berval &bv) {
  return bv.bv_val != nullptr ? "\"" + std::string(bv.bv_val, bv.bv_len) + "\"" : "(none)";
}

// Lists the controls given by OID in the order they were stored, each as OID, critical or -, value
// and a semicolon. For example, -e '!1.0.5=QUJD' -e 1.2.0= reads 1.0.5 critical "ABC";1.2.0 - "";.
std::string GenericControls() {
  std::string out;
  for (int i = 0; i < unknown_ctrls_num; i++) {
    const LDAPControl &c = unknown_ctrls[i];
    out += std::string(c.ldctl_oid) + " " + (c.ldctl_critical ? "critical" : "-") + " " +
           Value(c.ldctl_value) + ";";
  }
  return out;
}

struct StateCase {
  const char *name;
  Args args;
  // Called in the child after the pass; it must return text, as only bytes come back through the
  // pipe.
  std::function<std::string()> read;
  const char *expected;
};

class OptionState : public ::testing::TestWithParam<StateCase> {};

TEST_P(OptionState, LeavesTheStateTheOptionsAskFor) {
  const StateCase &c = GetParam();
  EXPECT_EQ(StateAfter(c.args, c.read), c.expected);
}

// Protocol version and authentication method: 163 is SASL, 128 is simple, and -1 means that no
// method was settled. With no options the result is 3/163; -D alone turns it into 3/128, while -P
// 2 gives 2/-1.
std::string Method() { return Num(protocol) + "/" + Num(authmethod); }
// The chosen mode and the one already due: 1 is abandon, 2 cancel, 3 ignore. Without the critical
// mark nothing is due until a signal comes, so abandon reads 1/0, whereas !cancel reads 2/2.
std::string Interrupt() { return Num(interrupt_mode) + "/" + Num(interrupt_due); }
// The control's level, then the resolve and the continuation behaviour, with -1 for a behaviour
// that was not given. A repeated chaining starts over: after referralsRequired, a bare chaining
// reads 1/-1/-1 and keeps nothing of the first.
std::string Chaining() {
  return Num(chaining) + "/" + Num(chaining_resolve_behavior) + "/" +
         Num(chaining_continuation_behavior);
}

// Extension levels are 1 when plain and 2 when marked with !, and -M given twice reaches 2 as
// well. An unset nettimeout is -1, which differs from none, stored as 0. A repeated -w replaces
// the password, where other letters refuse a repetition. In the last case the scan stops at
// whoami, so optind stays 1 and the -x behind it has no effect: the method is still 163.
INSTANTIATE_TEST_SUITE_P(Cases, OptionState, ::testing::Values(
    StateCase{"DebugLevelsOred", {"-d", "1", "-d", "4"}, [] { return Num(debug); }, "5"},
    StateCase{"DefaultsSaslUnderVersion3", {}, Method, "3/163"},
    StateCase{"BindDnMakesSimpleTheDefault", {"-D", "cn=a"}, Method, "3/128"},
    StateCase{"Version2LeavesTheMethodOpen", {"-P", "2"}, Method, "2/-1"},
    StateCase{"SimpleChosen", {"-x"}, Method, "3/128"},
    StateCase{"InteractiveSasl", {"-I"}, [] { return Method() + "/" + Num(sasl_flags); },
              "3/163/1"},
    StateCase{"QuietSasl", {"-Q", "-Y", "EXTERNAL"},
              [] { return Num(sasl_flags) + "/" + Text(sasl_mech); }, "2/EXTERNAL"},
    StateCase{"CountsRise", {"-c", "-C", "-C", "-n", "-N", "-v", "-v", "-Z", "-Z"},
              [] {
                // Num returns a string, so + joins digits instead of adding: -c once, -C twice, -n
                // and -N once, -v and -Z twice read 121122.
                return Num(contoper) + Num(referrals) + Num(dont) + Num(nocanon) +
                       Num(verbose) + Num(use_tls);
              },
              "121122"},
    StateCase{"ManageDsaItTwiceIsCritical", {"-M", "-M"}, [] { return Num(manageDSAit); },
              "2"},
    StateCase{"CriticalMarkGivesLevelTwo", {"-e", "!noop", "-e", "relax"},
              [] { return Num(noop) + "/" + Num(manageDIT); }, "2/1"},
    StateCase{"ManageDitIsRelax", {"-e", "manageDIT"}, [] { return Num(manageDIT); }, "1"},
    StateCase{"KeywordsIgnoreCase", {"-e", "NoOp", "-e", "!MANAGEDSAIT"},
              [] { return Num(noop) + "/" + Num(manageDSAit); }, "1/2"},
    StateCase{"AssertKeepsItsFilter", {"-e", "!assert=(cn=a=b)"},
              [] { return Num(assertctl) + Text(assertion); }, "2(cn=a=b)"},
    StateCase{"AuthzidKeepsItsValue", {"-e", "!authzid=dn:cn=x"}, [] { return Text(authzid); },
              "dn:cn=x"},
    StateCase{"PrereadWithAttributes", {"-e", "preread=cn,sn", "-e", "!postread"},
              [] {
                // Each half is the level followed by the attribute list: preread=cn,sn gives 1 and
                // its list, !postread gives 2 and no list.
                return Num(preread) + Text(preread_attr_list) + "/" + Num(postread) +
                       Text(postread_attr_list);
              },
              "1cn,sn/2(none)"},
    StateCase{"ChainingWithoutValue", {"-e", "chaining"}, Chaining, "1/-1/-1"},
    StateCase{"ChainingBothBehaviours", {"-e", "!chaining=chainingRequired/referralsPreferred"},
              Chaining, "2/1/2"},
    StateCase{"ChainingRepeatOverrides", {"-e", "chaining=referralsRequired", "-e", "chaining"},
              Chaining, "1/-1/-1"},
    StateCase{"AbandonWaitsForTheSignal", {"-e", "abandon"}, Interrupt, "1/0"},
    StateCase{"CriticalAbandonIsDueAtOnce", {"-e", "!abandon"}, Interrupt, "1/1"},
    StateCase{"CriticalCancel", {"-e", "!cancel"}, Interrupt, "2/2"},
    StateCase{"IgnoreTakesNoValue", {"-e", "ignore=whatever"}, Interrupt, "3/0"},
    StateCase{"SessionTracking", {"-e", "sessiontracking"},
              [] { return Num(session_tracking_wanted); }, "1"},
    StateCase{"GenericControlWithoutValue", {"-e", "1.2.3"}, GenericControls,
              "1.2.3 - (none);"},
    StateCase{"GenericControlBase64Value", {"-e", "!1.0.5=QUJD", "-e", "1.2.0="},
              GenericControls, "1.0.5 critical \"ABC\";1.2.0 - \"\";"},
    StateCase{"DoubleDotsPassAsOid", {"-e", "1..2"}, GenericControls, "1..2 - (none);"},
    StateCase{"NettimeoutNone", {"-o", "nettimeout=none"},
              [] { return Num(nettimeout.tv_sec); }, "0"},
    StateCase{"NettimeoutMax", {"-o", "NETTIMEOUT=max"}, [] { return Num(nettimeout.tv_sec); },
              "2147483647"},
    StateCase{"NettimeoutSeconds", {"-o", "nettimeout=30"},
              [] { return Num(nettimeout.tv_sec); }, "30"},
    StateCase{"NettimeoutUnset", {}, [] { return Num(nettimeout.tv_sec); }, "-1"},
    StateCase{"LdifWrapWidth", {"-o", "ldif-wrap=40"}, [] { return Num(ldif_wrap); }, "40"},
    StateCase{"LdifWrapWithoutValueRestores76", {"-o", "ldif-wrap=40", "-o", "ldif-wrap"},
              [] { return Num(ldif_wrap); }, "76"},
    StateCase{"LdifWrapNo", {"-o", "ldif-wrap=NO"},
              [] { return ldif_wrap == LDIF_LINE_WIDTH_MAX ? "max" : Num(ldif_wrap); }, "max"},
    StateCase{"StringOptions", {"-D", "cn=a", "-f", "in.ldif", "-h", "host", "-p", "1389"},
              [] { return Text(binddn) + Text(infile) + Text(ldaphost) + Num(ldapport); },
              "cn=ain.ldifhost1389"},
    StateCase{"SaslStrings", {"-O", "minssf=1", "-R", "R", "-U", "u", "-X", "u:z", "-Y", "M"},
              [] {
                // The five strings are joined without separators, so the expected text is
                // minssf=1, R, u, u:z and M in a row.
                return Text(sasl_secprops) + Text(sasl_realm) + Text(sasl_authc_id) +
                       Text(sasl_authz_id) + Text(sasl_mech);
              },
              "minssf=1Ruu:zM"},
    StateCase{"PasswordFileIsTheArgument", {"-y", "pw.txt"}, [] { return Text(pw_file); },
              "pw.txt"},
    StateCase{"PasswordKeptAndRepeatReplaces", {"-w", "first", "-w", "second"},
              [] { return Value(passwd); }, "\"second\""},
    StateCase{"OperandsEndTheScan", {"whoami", "-x"},
              [] { return Num(optind) + "/" + Num(authmethod); }, "1/163"}),
    vds_test::ByName());

// The password's argument text is blanked in place, attached to the letter or not.
TEST(OptionState, PasswordArgumentIsBlankedInArgv) {
  // Calls the pass directly instead of through StateAfter, because the argument text itself has to
  // be looked at afterwards, in the child where it was changed.
  auto run = tools_test::RunForked([] {
    // Arrays rather than pointers to literals: the pass writes into them, and writing into a
    // literal is undefined. The second password is attached to its letter, so blanking must begin
    // behind -w and leave the letter readable.
    char a0[] = "tooltest", a1[] = "-w", a2[] = "secret", a3[] = "-wtopsecret";
    char *argv[] = {a0, a1, a2, a3, nullptr};
    prog = kProg;
    optind = 1;
    tool_args(4, argv);
    // The arrays are taken with their full size, terminating NUL included. A blanking that cleared
    // only the first character would otherwise look complete, as a C string ends at the first NUL.
    std::string seen = std::string(a1) + "|" + std::string(a2, sizeof a2) + "|" +
                       std::string(a3, sizeof a3) + "|" + Value(passwd);
    return seen;
  });
  EXPECT_EQ(run.status, 0);
  // secret has 6 letters and a terminator, which makes 7 NULs; topsecret has 9 and a terminator,
  // which makes 10. The password still reads topsecret although its argument is blank, so the pass
  // must keep a copy and not a pointer into argv.
  EXPECT_EQ(run.result, "-w|" + std::string(7, '\0') + "|-w" + std::string(10, '\0') +
                            "|\"topsecret\"");
}

// ---- Refusals through the client -----------------------------------------------------------

enum class Ends { kExit, kUsage };

struct RefusalCase {
  const char *name;
  Args args;
  const char *message;  // what precedes the usage lines, or the whole of standard error
  // With kUsage the full usage is expected after the message; with kExit the message must be all
  // there is.
  Ends ends;
};

class Refusal : public ::testing::TestWithParam<RefusalCase> {};

// Compares standard error exactly, not as a prefix, so an additional line from the library or a
// second refusal fails the case too. Standard output must stay empty in both forms.
TEST_P(Refusal, PrintsItsTextAndEndsWithStatusOne) {
  const RefusalCase &c = GetParam();
  auto result = RunClient(kClient, c.args);
  std::string expected = c.message;
  if (c.ends == Ends::kUsage) expected += FullUsage();
  EXPECT_EQ(result.err, expected);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.status, 1);
}

// Builds a case for a refusal that ends with its message alone. In the tables below this is the
// form for repeated and incompatible options and for many unreadable values.
RefusalCase Exit(const char *name, Args args, const char *message) {
  return {name, std::move(args), message, Ends::kExit};
}
// Builds a case for a refusal that goes on to print the usage; the message may be empty, as for an
// unknown operand.
RefusalCase Usage(const char *name, Args args, const char *message) {
  return {name, std::move(args), message, Ends::kUsage};
}

// Simple and SASL authentication exclude each other in either order, but the texts differ with the
// letter that comes second. The port cases that test parsing give -h as well, so that a missing
// host cannot be the reason for the refusal; 65536 is one above the highest port. PortTwice does
// without -h, because the repetition is refused during the scan already. For an unknown letter
// getopt writes the first line and the client the second.
INSTANTIATE_TEST_SUITE_P(SharedLetters, Refusal, ::testing::Values(
    Exit("BindDnTwice", {"-D", "a", "-D", "b"}, "tooltest: -D previously specified\n"),
    Exit("FileTwice", {"-f", "a", "-f", "b"}, "tooltest: -f previously specified\n"),
    Exit("HostTwice", {"-h", "a", "-h", "b"}, "tooltest: -h previously specified\n"),
    Exit("UriTwice", {"-H", "ldap://a", "-H", "ldap://b"}, "tooltest: -H previously specified\n"),
    Exit("SecpropsTwice", {"-O", "a", "-O", "b"}, "tooltest: -O previously specified\n"),
    Exit("PortTwice", {"-p", "1", "-p", "2"}, "tooltest: -p previously specified\n"),
    Exit("RealmTwice", {"-R", "a", "-R", "b"}, "tooltest: -R previously specified\n"),
    Exit("AuthcidTwice", {"-U", "a", "-U", "b"}, "tooltest: -U previously specified\n"),
    Exit("AuthzidTwice", {"-X", "a", "-X", "b"}, "tooltest: -X previously specified\n"),
    Exit("MechanismTwice", {"-Y", "a", "-Y", "b"}, "tooltest: -Y previously specified\n"),
    Exit("DebugNotANumber", {"-d", "1x"}, "tooltest: unable to parse debug value \"1x\"\n"),
    Exit("PortNotANumber", {"-h", "h", "-p", "38a"},
         "tooltest: unable to parse port number \"38a\"\n"),
    Exit("PortBeyondRange", {"-h", "h", "-p", "65536"},
         "tooltest: unable to parse port number \"65536\"\n"),
    Exit("ProtocolNotANumber", {"-P", "v3"}, "tooltest: unable to parse protocol version \"v3\"\n"),
    Exit("Protocol2After3", {"-P", "3", "-P", "2"},
         "tooltest: -P 2 incompatible with version 3\n"),
    Exit("Protocol3After2", {"-P", "2", "-P", "3"},
         "tooltest: -P 2 incompatible with version 2\n"),
    Usage("ProtocolOutOfRange", {"-P", "4"}, "tooltest: protocol version should be 2 or 3\n"),
    Exit("InteractiveAfterSimple", {"-x", "-I"},
         "tooltest: incompatible previous authentication choice\n"),
    Exit("QuietAfterSimple", {"-x", "-Q"},
         "tooltest: incompatible previous authentication choice\n"),
    Exit("SecpropsAfterSimple", {"-x", "-O", "p"},
         "tooltest: incompatible previous authentication choice\n"),
    Exit("RealmAfterSimple", {"-x", "-R", "r"},
         "tooltest: incompatible previous authentication choice\n"),
    Exit("AuthcidAfterSimple", {"-x", "-U", "u"},
         "tooltest: incompatible previous authentication choice\n"),
    Exit("SimpleAfterSasl", {"-Y", "PLAIN", "-x"},
         "tooltest: incompatible with previous authentication choice\n"),
    Exit("AuthzidAfterSimple", {"-x", "-X", "u:a"},
         "tooltest: -X incompatible with authentication choice\n"),
    Exit("MechanismAfterSimple", {"-x", "-Y", "PLAIN"},
         "tooltest: incompatible with authentication choice\n"),
    Usage("UnknownLetter", {"-q"},
          "tooltest: invalid option -- 'q'\ntooltest: unrecognized option -q\n"),
    Usage("MissingArgument", {"-D"},
          "tooltest: option requires an argument -- 'D'\ntooltest: unrecognized option -D\n"),
    Usage("UnknownOperand", {"-n", "fly"}, "")),
    vds_test::ByName());

// These conflicts are judged on the options as a whole, so -w x -W and -W -w x get the same text.
// The order of the checks shows where several apply: -H with -p is reported as that conflict and
// not as a missing -h, and with -P 2 an extension is reported ahead of -Z.
INSTANTIATE_TEST_SUITE_P(Consistency, Refusal, ::testing::Values(
    Exit("PasswordAndPrompt", {"-w", "x", "-W"}, "tooltest: -W incompatible with -w\n"),
    Exit("PromptAndPassword", {"-W", "-w", "x"}, "tooltest: -W incompatible with -w\n"),
    Exit("FileAndPassword", {"-y", "pw", "-w", "x"}, "tooltest: -y incompatible with -w\n"),
    Exit("UriAndHost", {"-H", "ldap://a", "-h", "b"}, "tooltest: -H incompatible with -h\n"),
    Exit("UriAndPort", {"-H", "ldap://a", "-p", "389"}, "tooltest: -H incompatible with -p\n"),
    Exit("PortWithoutHost", {"-p", "389"}, "tooltest: -p without -h is invalid.\n"),
    Exit("StartTlsWithVersion2", {"-P", "2", "-Z"}, "tooltest: -Z incompatible with LDAPv2\n"),
    Exit("ManageDsaItWithVersion2", {"-P", "2", "-M"},
         "tooltest: -e/-M incompatible with LDAPv2\n"),
    Exit("ExtensionWithVersion2", {"-e", "ppolicy", "-P", "2", "-Z"},
         "tooltest: -e/-M incompatible with LDAPv2\n"),
    Exit("SaslWithVersion2", {"-P", "2", "-Y", "PLAIN"},
         "tooltest: -[IOQRUXY] incompatible with LDAPv2\n")),
    vds_test::ByName());

// authzid and proxydn insist on the ! mark, while ppolicy and sessiontracking refuse it. Two
// spellings of one control count as a repetition: relax with manageDIT, or -M with manageDSAit. So
// does a repetition that differs only in the mark or the value, as noop with !noop. An unknown
// keyword is reported without its mark and value, so !frobnicate=1 is named frobnicate.
INSTANTIATE_TEST_SUITE_P(Extensions, Refusal, ::testing::Values(
    Exit("AssertTwice", {"-e", "assert=(a=b)", "-e", "assert=(c=d)"},
         "assert control previously specified\n"),
    Usage("AssertWithoutFilter", {"-e", "assert"}, "assert: control value expected\n"),
    Usage("AuthzidNotCritical", {"-e", "authzid=dn:cn=x"}, "authzid: must be marked critical\n"),
    Usage("AuthzidWithoutValue", {"-e", "!authzid"}, "authzid: control value expected\n"),
    Exit("AuthzidTwice", {"-e", "!authzid=u:a", "-e", "!authzid=u:b"},
         "authzid control previously specified\n"),
    Exit("AuthzidAfterProxydn", {"-e", "!proxydn=cn=a", "-e", "!authzid=u:b"},
         "authzid control incompatible with proxydn\n"),
    Exit("ProxydnAfterAuthzid", {"-e", "!authzid=u:b", "-e", "!proxydn=cn=a"},
         "proxydn control incompatible with authzid\n"),
    Usage("ProxydnNotCritical", {"-e", "proxydn=cn=a"}, "proxydn: must be marked critical\n"),
    Usage("ProxydnWithoutValue", {"-e", "!proxydn"}, "proxydn: control value expected\n"),
    Exit("RelaxTwice", {"-e", "relax", "-e", "manageDIT"}, "relax control previously specified\n"),
    Usage("RelaxWithValue", {"-e", "relax=1"}, "relax: no control value expected\n"),
    Exit("ManageDsaItAfterM", {"-M", "-e", "manageDSAit"},
         "manageDSAit control previously specified\n"),
    Usage("ManageDsaItWithValue", {"-e", "manageDSAit=1"},
          "manageDSAit: no control value expected\n"),
    Exit("NoopTwice", {"-e", "noop", "-e", "!noop"}, "noop control previously specified\n"),
    Usage("NoopWithValue", {"-e", "noop=1"}, "noop: no control value expected\n"),
    Exit("PpolicyTwice", {"-e", "ppolicy", "-e", "ppolicy"},
         "ppolicy control previously specified\n"),
    Usage("PpolicyWithValue", {"-e", "ppolicy=1"}, "ppolicy: no control value expected\n"),
    Usage("PpolicyCritical", {"-e", "!ppolicy"}, "ppolicy: critical flag not allowed\n"),
    Exit("PrereadTwice", {"-e", "preread", "-e", "preread=cn"},
         "preread control previously specified\n"),
    Exit("PostreadTwice", {"-e", "postread=cn", "-e", "!postread"},
         "postread control previously specified\n"),
    Exit("ChainingBadResolve", {"-e", "chaining=sometimes"},
         "chaining behavior control resolve value \"sometimes\" invalid\n"),
    Exit("ChainingBadContinuation", {"-e", "chaining=chainingPreferred/never"},
         "chaining behavior control continuation value \"never\" invalid\n"),
    Exit("SessionTrackingTwice", {"-e", "sessiontracking", "-e", "sessiontracking"},
         "tooltest: session tracking can be only specified once\n"),
    Usage("SessionTrackingCritical", {"-e", "!sessiontracking"},
          "sessiontracking: critical flag not allowed\n"),
    Usage("GenericValueNotBase64", {"-e", "1.2.3=*"},
          "Unable to parse value of general control 1.2.3\n"),
    Usage("GenericValueLongerThanItsText", {"-e", "1.2.3=QUI"},
          "Unable to parse value of general control 1.2.3\n"),
    Usage("OidComponentWithLeadingZero", {"-e", "1.02"}, "Invalid general control name: 1.02\n"),
    Usage("OidEndingInDot", {"-e", "1.2."}, "Invalid general control name: 1.2.\n"),
    Usage("UnknownKeyword", {"-e", "!frobnicate=1"}, "Invalid general control name: frobnicate\n")),
    vds_test::ByName());

// The largest timeout is 2147483647, the value that max stores, so 2147483648 is the first one
// refused. Text that is no number, such as 5s, and a number out of range, such as -5, get
// different messages. nettimeout needs a value and treats an empty one as missing, whereas
// ldif-wrap may stand alone and then means 76.
INSTANTIATE_TEST_SUITE_P(GeneralOptions, Refusal, ::testing::Values(
    Exit("NettimeoutTwice", {"-o", "nettimeout=5", "-o", "nettimeout=6"},
         "nettimeout option previously specified\n"),
    Usage("NettimeoutWithoutValue", {"-o", "nettimeout"}, "nettimeout: option value expected\n"),
    Usage("NettimeoutEmpty", {"-o", "nettimeout="}, "nettimeout: option value expected\n"),
    Exit("NettimeoutNotANumber", {"-o", "nettimeout=5s"},
         "Unable to parse network timeout \"5s\"\n"),
    Exit("NettimeoutNegative", {"-o", "nettimeout=-5"},
         "tooltest: invalid network timeout (-5) specified\n"),
    Exit("NettimeoutTooLarge", {"-o", "nettimeout=2147483648"},
         "tooltest: invalid network timeout (2147483648) specified\n"),
    Exit("LdifWrapNotANumber", {"-o", "ldif-wrap=wide"}, "Unable to parse ldif-wrap=\"wide\"\n"),
    Exit("LdifWrapNegative", {"-o", "ldif-wrap=-1"}, "Unable to parse ldif-wrap=\"-1\"\n"),
    Usage("UnknownOption", {"-o", "colour=yes"}, "Invalid general option name: colour\n")),
    vds_test::ByName());

// ---- Usage and version -----------------------------------------------------------------------

TEST(UsageLines, EveryLineForAClientWithEverySharedLetter) {
  // The operand after whoami is one too many and brings up the usage without a message in front,
  // which leaves standard error equal to the usage text.
  auto result = RunClient(kClient, {"-n", "whoami", "extra"});
  EXPECT_EQ(result.err, FullUsage());
  EXPECT_EQ(result.status, 1);
}

TEST(UsageLines, OnlyTheLinesOfTheClientsLetters) {
  // This client does not take -e, so getopt rejects the letter itself and the extension noop is
  // never looked at. The usage that follows has the client's own lines in full but the shortened
  // list of shared ones.
  auto result = RunClient(kFewClient, {"-e", "noop"});
  EXPECT_EQ(result.err, std::string("tooltest: invalid option -- 'e'\n"
                                    "tooltest: unrecognized option -e\n") +
                            kClientUsage + kFewCommonUsage);
  EXPECT_EQ(result.status, 1);
}

// A single -V prints the version and lets the run continue; -n then keeps it from opening a
// session, so the status is 0 without a server.
TEST(VersionOption, OnceReportsAndGoesOn) {
  auto result = RunClient(kClient, {"-V", "-n"});
  EXPECT_EQ(result.err, "tooltest: tooltest 1.0 (test client)\t(LDAP library: Valdrine 100)\n");
  EXPECT_EQ(result.status, 0);
}

// -w together with -W is refused with status 1 in the Consistency cases. Status 0 and the lone
// version line show that the second V ends the run before that check is reached.
TEST(VersionOption, TwiceEndsWithSuccessBeforeTheConsistencyChecks) {
  auto result = RunClient(kClient, {"-VV", "-w", "x", "-W"});
  EXPECT_EQ(result.err, "tooltest: tooltest 1.0 (test client)\t(LDAP library: Valdrine 100)\n");
  EXPECT_EQ(result.status, 0);
}

// The test starts no peer for this URL, so an attempt to connect would be expected to leave an
// error text or another status. -v writes its diagnostics to standard output, which is why
// standard error can be required to be empty.
TEST(DryRun, OpensNoSession) {
  auto result = RunClient(kClient, {"-n", "-x", "-H", "ldap://127.0.0.1:1/", "-v"});
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 0);
}

}  // namespace
