// The extended operations of the real program with an LDIF database, asked by an independent
// client (python3-ldap3): who-am-I, password modify, and StartTLS with certificates made here
// with the openssl tool (with requests longer than a TLS record, and without any TLS settings).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "database_lines.h"
#include "user_schema.h"
#include "vdsd_server.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Starts the built vdsd program with a small LDIF database and talks to it from outside, as a real
// client would. Most tests start the server, run a Python script made of kPrelude and a body, and
// compare the printed lines; the last one runs two command-line clients. The server's log is then
// searched for the operation's line, and Stop must return 0, so a server that fails on the way out
// fails the test as well. The scripts print numeric LDAP result codes, which are what the expected
// lines contain.
const char kProgram[] = VDSD_PROGRAM_PATH;

// A database of people whose own password they may write and anyone may authenticate with.
const std::string kDirectory =
    vds_test::kTestPersonClass + vds_test::DatabaseLines("ldif", "cn=org") +
    "access to attrs=userPassword by self write by anonymous auth by * none\n"
    "access to * by * read\n";

// The client's set-up: the entries, added by the root DN, and helpers that print one line per
// step.
constexpr char kPrelude[] = R"(import sys, ssl, ldap3
S = ldap3.Server('127.0.0.1', port=int(sys.argv[1]), get_info=ldap3.NONE)
def conn(user=None, password=None, server=S):
    c = ldap3.Connection(server, user=user, password=password, raise_exceptions=False,
                         receive_timeout=10)
    c.open()
    if user is not None:
        c.bind()
    return c
root = conn('cn=admin,cn=org', 'secret')
root.add('cn=org', ['testPerson'], {'cn': 'org'})
for name in ['ann', 'bob']:
    root.add('cn=%s,cn=org' % name, ['testPerson'], {'cn': name, 'userPassword': name + '-pw'})
def show(what, c):
    print(what, c.result['result'], repr(c.result['message']))
# The server for StartTLS, whose self-signed certificate the client takes.
T = ldap3.Server('127.0.0.1', port=int(sys.argv[1]), get_info=ldap3.NONE,
                 tls=ldap3.Tls(validate=ssl.CERT_NONE))
def stored(dn):
    root.search(dn, '(objectClass=*)', search_scope=ldap3.BASE, attributes=['userPassword'])
    return [v.decode() for v in root.response[0]['raw_attributes'].get('userPassword', [])]
)";

// Puts kPrelude before the body, so the admin connection, the entries for ann and bob and the
// helpers exist when the body's first line runs. The prelude reads the port from its first
// argument. Results of its own adds are not printed, so a failed set-up shows up as wrong lines
// from the body.
std::vector<std::string> RunClient(const vds_test::VdsdServer &server, const std::string &body) {
  return vds_test::RunPythonClient(server.dir(), std::string(kPrelude) + body, server.port());
}

// Each test gets its own server object, since GoogleTest builds a new fixture for each one. SetUp
// prepares the directory but starts nothing, because the configuration differs from test to test.
class ExtendedProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so a machine without Python reports a
    // skip and not a failure.
    if (access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/python3";
    server_.set_debug("256");
    // Made before any test calls Start, and open to its owner alone.
    ASSERT_EQ(mkdir((server_.dir() + "/db").c_str(), 0700), 0);
  }

  // The server on the directory with a self-signed certificate for localhost and its key,
  // made in the server's directory.
  void StartWithTls() {
    // The option -nodes leaves the key without a passphrase, so the server can read it with nobody
    // there to type one. The tool's output is thrown away, which leaves the exit status as the one
    // sign of failure.
    const std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost"
                            " -keyout " + server_.dir() + "/key.pem -out " + server_.dir() +
                            "/cert.pem >/dev/null 2>&1";
    // A failed ASSERT leaves this helper but not the test that called it. Callers therefore look
    // at HasFatalFailure right after StartWithTls and return, or they would go on without a
    // server.
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    ASSERT_TRUE(server_.Start(std::string("TLSCertificateFile %DIR%/cert.pem\n"
                                          "TLSCertificateKeyFile %DIR%/key.pem\n") +
                              kDirectory))
        << server_.log();
  }

  // Its directory is usable before Start: SetUp and StartWithTls both put files there first.
  vds_test::VdsdServer server_{kProgram};
};

// An anonymous requester gets success with an empty identity, which ldap3 shows as None; a bound
// one gets its DN behind the prefix dn:.
TEST_F(ExtendedProgramTest, WhoAmIAnonymousAndBound) {
  ASSERT_TRUE(server_.Start(kDirectory)) << server_.log();
  const std::vector<std::string> out = RunClient(server_, R"(
c = conn()
print('anonymous', repr(c.extend.standard.who_am_i()), c.result['result'])
c = conn('cn=ann,cn=org', 'ann-pw')
print('bound', c.extend.standard.who_am_i(), c.result['result'])
)");
  EXPECT_THAT(out, ElementsAre("anonymous None 0", "bound dn:cn=ann,cn=org 0"));
  EXPECT_THAT(server_.log(), HasSubstr(" EXT oid=1.3.6.1.4.1.4203.1.11.3\n"));
  EXPECT_THAT(server_.log(), HasSubstr(" WHOAMI\n"));
  EXPECT_EQ(server_.Stop(), 0) << server_.log();
}

// With two schemes configured, one password change stores two values, one per scheme.
TEST_F(ExtendedProgramTest, PasswordModify) {
  ASSERT_TRUE(server_.Start("password-hash {SSHA} {MD5}\n" + kDirectory))
      << server_.log();
  // The steps build on each other. The change with the old password ann-pw and no new one makes
  // the server generate a password, so ann-pw stops working and the generated one binds. That
  // connection then sets 'chosen' without giving an old password. The last step has ann change
  // bob's password, which the access rule "by self write" does not allow.
  const std::vector<std::string> out = RunClient(server_, R"(
c = conn()
c.extend.standard.modify_password('cn=ann,cn=org', None, 'x'); show('anonymous', c)
c = conn('cn=ann,cn=org', 'ann-pw')
c.extend.standard.modify_password(None, 'wrong', 'x'); show('wrong old', c)
generated = c.extend.standard.modify_password(None, 'ann-pw', None); show('generated', c)
print('length', len(generated))
print('schemes', ' '.join(v[:v.index('}') + 1] for v in stored('cn=ann,cn=org')))
print('old bind', conn('cn=ann,cn=org', 'ann-pw').result['result'])
print('new bind', conn('cn=ann,cn=org', generated).result['result'])
c = conn('cn=ann,cn=org', generated)
print('chosen', c.extend.standard.modify_password(None, None, 'chosen'), c.result['result'])
print('chosen bind', conn('cn=ann,cn=org', 'chosen').result['result'])
print('clear text stored', 'chosen' in stored('cn=ann,cn=org'))
c.extend.standard.modify_password('cn=bob,cn=org', None, 'x'); show('other user', c)
)");
  // The codes are 8 for strong authentication required, 53 for unwilling to perform, 49 for
  // invalid credentials and 50 for insufficient access.
  EXPECT_THAT(out, ElementsAre(
                       "anonymous 8 'only authenticated users may change passwords'",
                       "wrong old 53 'unwilling to verify old password'",
                       "generated 0 ''", "length 8", "schemes {SSHA} {MD5}", "old bind 49",
                       "new bind 0", "chosen True 0", "chosen bind 0",
                       "clear text stored False",
                       "other user 50 ''"))
      << server_.log();
  // The log line names the fields that were given, not their contents. This one comes from a
  // request with just an old password, the next from the attempt on bob.
  EXPECT_THAT(server_.log(), HasSubstr(" PASSMOD old\n"));
  EXPECT_THAT(server_.log(), HasSubstr(" PASSMOD id=\"cn=bob,cn=org\" new\n"));
  EXPECT_EQ(server_.Stop(), 0) << server_.log();
}

// The user binds after StartTLS, so the password travels encrypted. A second StartTLS gets code 1,
// and the following who-am-I shows that the refusal neither closed the connection nor dropped its
// identity.
TEST_F(ExtendedProgramTest, StartTlsThenABindOverTls) {
  StartWithTls();
  if (HasFatalFailure()) return;
  const std::vector<std::string> out = RunClient(server_, R"(
root.search('', '(objectClass=*)', search_scope=ldap3.BASE, attributes=['supportedExtension'])
print('listed', ' '.join(root.response[0]['attributes']['supportedExtension']))
c = ldap3.Connection(T, user='cn=ann,cn=org', password='ann-pw', raise_exceptions=False,
                     receive_timeout=10)
c.open()
print('starttls', c.start_tls(), c.result['result'])
print('bind', c.bind(), c.result['result'])
print('whoami', c.extend.standard.who_am_i())
c.extended('1.3.6.1.4.1.1466.20037'); show('again', c)
print('still usable', c.extend.standard.who_am_i())
)");
  // StartTLS heads the list and cancel, 1.3.6.1.1.8, ends it; the order is part of what is
  // checked.
  EXPECT_THAT(out, ElementsAre("listed 1.3.6.1.4.1.1466.20037 1.3.6.1.4.1.4203.1.11.1 "
                               "1.3.6.1.4.1.4203.1.11.3 1.3.6.1.1.8",
                               "starttls True 0", "bind True 0", "whoami dn:cn=ann,cn=org",
                               "again 1 'TLS already started'",
                               "still usable dn:cn=ann,cn=org"))
      << server_.log();
  EXPECT_THAT(server_.log(), HasSubstr(" STARTTLS\n"));
  // No number is expected after the equals sign, because the strength depends on the cipher the
  // two sides agree on.
  EXPECT_THAT(server_.log(), HasSubstr(" TLS established tls_ssf="));
  EXPECT_EQ(server_.Stop(), 0) << server_.log();
}

// Requests longer than one TLS record, each written at once: a read hands over one record, and
// the rest of the request was left unread in the socket while the client waited for its answer.
TEST_F(ExtendedProgramTest, LongRequestsOverTlsAreReadWhole) {
  StartWithTls();
  if (HasFatalFailure()) return;
  // A TLS record carries at most 16384 bytes of plain text, so the request with 40000 characters
  // needs at least three records and one with 300000 at least nineteen. The receive timeout of ten
  // seconds turns a request that is never answered into a failure instead of a hang.
  const std::vector<std::string> out = RunClient(server_, R"(
c = ldap3.Connection(T, user='cn=admin,cn=org', password='secret', raise_exceptions=False,
                     receive_timeout=10)
c.open()
print('starttls', c.start_tls(), c.result['result'])
c.bind()
for size in [40000, 300000]:
    c.search('cn=org', '(cn=%s)' % ('x' * size), attributes=['cn'])
    print('search', size, c.result['result'], len(c.response))
c.add('cn=long,cn=org', ['testPerson'], {'cn': 'long', 'userPassword': 'p' * 300000})
show('add', c)
print('stored', len(stored('cn=long,cn=org')[0]))
)");
  // No entry has such a cn, so both searches succeed with 0 entries. The stored length is read
  // back over the admin connection, which does not use TLS, and shows that the whole value
  // arrived.
  EXPECT_THAT(out, ElementsAre("starttls True 0", "search 40000 0 0", "search 300000 0 0",
                               "add 0 ''", "stored 300000"))
      << server_.log();
  EXPECT_EQ(server_.Stop(), 0) << server_.log();
}

// Without certificate settings the OID is absent from the root DSE, and asking for it anyway gives
// code 2, as for any unknown operation. The connection survives that too.
TEST_F(ExtendedProgramTest, WithoutTlsSettingsStartTlsIsNotOffered) {
  ASSERT_TRUE(server_.Start(kDirectory)) << server_.log();
  const std::vector<std::string> out = RunClient(server_, R"(
root.search('', '(objectClass=*)', search_scope=ldap3.BASE, attributes=['supportedExtension'])
print('listed', ' '.join(root.response[0]['attributes']['supportedExtension']))
c = conn()
c.extended('1.3.6.1.4.1.1466.20037'); show('starttls', c)
print('still usable', repr(c.extend.standard.who_am_i()))
)");
  EXPECT_THAT(out, ElementsAre("listed 1.3.6.1.4.1.4203.1.11.1 1.3.6.1.4.1.4203.1.11.3 "
                               "1.3.6.1.1.8",
                               "starttls 2 'unsupported extended operation'",
                               "still usable None"))
      << server_.log();
  EXPECT_EQ(server_.Stop(), 0) << server_.log();
}

// This project's own clients as peers: dirself asks who-am-I and dirrekey changes a password,
// both after StartTLS (-ZZ), which the client library runs against the server's certificate.
std::string RunTool(const std::string &command) {
  // Stays empty when popen fails, so the comparison in the test fails with no "exit" line to see.
  std::string out;
  if (FILE *p = popen((command + " 2>&1").c_str(), "r")) {
    char buf[4096];
    while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
    // pclose waits for the command and returns its wait status, which has to be unpacked. An exit
    // with 49 adds "exit 49"; a command ended by a signal adds "exit -1".
    const int status = pclose(p);
    out += "exit " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) + "\n";
  }
  return out;
}

// Bob's password serves for a who-am-I, is replaced by a generated one, and must then fail, all
// over StartTLS.
TEST_F(ExtendedProgramTest, TheProjectsClientsOverStartTls) {
  StartWithTls();
  if (HasFatalFailure()) return;
  // Run for the prelude's effect: it adds bob, whom the two clients bind as. The line "ready"
  // shows that the script reached its end.
  ASSERT_THAT(RunClient(server_, "print('ready')\n"), ElementsAre("ready"));
  // The clients read no configuration file of this machine, and take the self-signed
  // certificate.
  const std::string env =
      "HOME=" + server_.dir() + " LDAPCONF=/dev/null LDAPRC=none LDAPTLS_REQCERT=never ";
  const std::string common = " -x -ZZ -H ldap://127.0.0.1:" + std::to_string(server_.port()) +
                             "/ -D cn=bob,cn=org ";
  EXPECT_EQ(RunTool(env + DIRSELF_PATH + common + "-w bob-pw"), "dn:cn=bob,cn=org\nexit 0\n");
  // The old password is given with -a and no new one is named, so the server generates one and the
  // client prints its eight characters.
  const std::string changed = RunTool(env + DIRREKEY_PATH + common + "-w bob-pw -a bob-pw");
  EXPECT_THAT(changed, ::testing::MatchesRegex("New password: [^\n]{8}\nexit 0\n")) << changed;
  // The tool exits with the LDAP result code, here 49 for invalid credentials, since bob-pw no
  // longer holds.
  EXPECT_THAT(RunTool(env + DIRSELF_PATH + common + "-w bob-pw"), HasSubstr("exit 49\n"));
  EXPECT_EQ(server_.Stop(), 0) << server_.log();
}

}  // namespace
