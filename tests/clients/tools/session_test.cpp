// Connection set-up and bind through the test client: the exit status and report of each bind
// outcome against a scripted peer, the password sources, StartTLS against the in-process TLS
// server and against a server without StartTLS, SASL binds against the in-process SASL server,
// and the address list from -h/-p and -H.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "ber/support.h"
#include "case_name.h"
#include "clients/tools/client_run.h"
#include "ldap-int.h"
#include "ldap/messages.h"
#include "ldap/sasl_server.h"
#include "ldap/scripted_peer.h"
#include "ldap/tls_support.h"
#include "temp_dir.h"

// The server side's DIGEST-MD5 plug-in keeps the ciphers it fetches from OpenSSL, as in the
// client's process (see the test client).
extern "C" const char *__lsan_default_suppressions() { return "leak:libdigestmd5.so\n"; }
// The fast unwinder follows frame pointers and can lose the plug-in's frame behind OpenSSL's. Full
// unwinding keeps that frame in the stack, so the suppression above can match it.
extern "C" const char *__asan_default_options() { return "fast_unwind_on_malloc=0"; }

namespace {

using ldap_test::ScriptedPeer;
using tools_test::ClientResult;
using tools_test::RunClient;
using Args = std::vector<std::string>;

constexpr char kClient[] = TOOL_TEST_CLIENT;
// The OID the client sends for "-e ppolicy" and the peer puts on its response. The expected
// request in CarriesTheBindControlsAndPassword spells it out again in hexadecimal.
constexpr const char *kPasswordPolicyOid = "1.3.6.1.4.1.42.2.27.8.5.1";
// How the client ends when -Z could not get TLS and a simple bind with a password would follow.
// The tests that look for it also require status 1 and no bind at the server.
constexpr char kRefusedOverClearText[] =
    "tooltest: StartTLS failed: the bind password is not sent over a connection without TLS\n";

// A BindResponse, with a response control when an OID is given.
std::string BindResponse(int id, int code, const char *text = "", const char *ctrl_oid = nullptr,
                         const std::string &ctrl_value = "") {
  BerElement *ber = ber_alloc_t(LBER_USE_DER);
  // The outer sequence stays open so that controls can still join the message; the last ber_printf
  // closes it. BindResponse(1, 0) gives 30 0c, 02 01 01 for the ID, then 61 07 around 0a 01 00 and
  // two empty strings (04 00 each).
  ber_printf(ber, "{it{ess}", id, LDAP_RES_BIND, code, "", text);
  if (ctrl_oid != nullptr) {
    // The berval borrows ctrl_value's bytes, and the cast is there because berval has no const
    // pointer; ber_printf just reads them. An empty ctrl_value is still written, as a zero-length
    // OCTET STRING.
    berval value{ctrl_value.size(), const_cast<char *>(ctrl_value.data())};
    ber_printf(ber, "t{{sO}}", LDAP_TAG_CONTROLS, ctrl_oid, &value);
  }
  ber_printf(ber, "}");
  return ldap_test::Bytes(ber);
}

// What a simple BindRequest carried.
struct SeenBind {
  std::string dn;
  std::string password;
  std::string controls;  // "oid critical-flag hex-value;" for each control
};

// The list ends at a null pointer, and a null list gives an empty string. A control without a
// value shows "-", so a non-critical one reads "oid F -;".
std::string ControlsText(LDAPControl **ctrls) {
  std::string out;
  for (LDAPControl **c = ctrls; c != nullptr && *c != nullptr; c++) {
    out += std::string((*c)->ldctl_oid) + ((*c)->ldctl_critical ? " T " : " F ") +
           ((*c)->ldctl_value.bv_val != nullptr
                ? ber_test::HexOf((*c)->ldctl_value.bv_val, (*c)->ldctl_value.bv_len)
                : "-") +
           ";";
  }
  return out;
}

// Decodes the PDU in steps, so that the choice of authentication is checked before the password is
// read. A PDU that is no simple bind gets a marker as its DN; otherwise it would look like an
// anonymous bind with an empty password.
SeenBind BindOf(const std::string &pdu) {
  SeenBind seen;
  berval bv{pdu.size(), const_cast<char *>(pdu.data())};
  BerElement *ber = ber_init(&bv);
  ber_int_t id = 0, version = 0;
  berval dn{}, password{};
  ber_len_t len;
  // The first brace enters the message and the second the bind operation, whatever its tag. The
  // "m" format returns pointers into the BerElement's buffer rather than copies.
  if (ber_scanf(ber, "{i{im", &id, &version, &dn) != LBER_ERROR &&
      ber_peek_tag(ber, &len) == LDAP_AUTH_SIMPLE &&
      ber_scanf(ber, "m}", &password) != LBER_ERROR) {
    // Copied here because ber_free below releases the buffer that dn and password point into.
    seen.dn.assign(dn.bv_val, dn.bv_len);
    seen.password.assign(password.bv_val, password.bv_len);
    LDAPControl **ctrls = nullptr;
    // The decoder now stands just behind the bind operation, where the optional controls begin. A
    // message that ends there leaves the list null, which the two calls around it accept.
    if (ldap_pvt_get_controls(ber, &ctrls) == LDAP_SUCCESS) seen.controls = ControlsText(ctrls);
    ldap_controls_free(ctrls);
  } else {
    seen.dn = "(not a simple bind)";
  }
  ber_free(ber, 1);
  return seen;
}

// A port on which nothing listens.
int ClosedPort() {
  // The address is zeroed, so bind gets port 0 and the kernel picks a free port, which getsockname
  // then reads back. The socket is closed without a listen, so a connection to that port is
  // refused.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
  socklen_t alen = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr *>(&a), &alen);
  close(fd);
  return ntohs(a.sin_port);
}

// The arguments with -H url, and then the operands.
Args With(Args args, const std::string &url, const Args &operands = {}) {
  // args is the function's own copy, so the parameter of a test case or a reused argument list
  // stays as it was.
  args.push_back("-H");
  args.push_back(url);
  args.insert(args.end(), operands.begin(), operands.end());
  return args;
}

// ---- Bind outcomes against a scripted peer ---------------------------------------------------

struct BindCase {
  // Becomes part of the generated test's name, so it must be unique in the suite and made of
  // letters, digits or underscores.
  const char *name;
  Args args;
  std::string response;  // the peer's answer to the bind
  // The whole of standard error, compared exactly; an empty string demands that the client reports
  // nothing.
  const char *err;
  int status;
};

class BindOutcome : public ::testing::TestWithParam<BindCase> {};

TEST_P(BindOutcome, ReportsAndEndsWithTheBindsStatus) {
  const BindCase &c = GetParam();
  ScriptedPeer peer;
  // The script is complete before the peer starts. The bind has message ID 1, so the canned
  // responses carry 1 and the unbind must be 2. The unbind is expected after a refusal too: the
  // client must close the session in order before it exits.
  peer.Accept().Receive().Send(c.response).Expect(ldap_test::Unbind(2)).ExpectClosed();
  peer.Start();
  ClientResult result = RunClient(kClient, With(c.args, peer.Url()));
  EXPECT_EQ(result.err, c.err);
  EXPECT_EQ(result.status, c.status);
  EXPECT_EQ(peer.Finish(), "");
}

// The password-policy response values: a warning of seconds before expiry or of grace logins,
// an error number.
const std::string kGraceTwo = ber_test::FromHex("3005a003810102");
// Read from the outside in: a sequence of 6 bytes, the warning a0 of 4, then choice 80 with 2
// bytes, 0e10, which is 3600 seconds. kGraceTwo has choice 81 with the value 2 in the same
// warning, while kAccountLocked has 81 directly in the sequence, where it is the error, with the
// value 1.
const std::string kExpiresInAnHour = ber_test::FromHex("3006a0048002 0e10");
const std::string kAccountLocked = ber_test::FromHex("30038101 01");

// A plain success is silent, but text from the server or a policy answer that was asked for makes
// the client report even a success, still with status 0. A refusal ends with the LDAP result code
// as exit status: 49 for invalid credentials, 10 for a referral. The last case sends the same
// grace-login control as GraceLoginsOnSuccess, but without "-e ppolicy" the client must ignore it.
INSTANTIATE_TEST_SUITE_P(Cases, BindOutcome, ::testing::Values(
    BindCase{"Success", {"-x", "-D", "cn=a", "-w", "pw"}, BindResponse(1, 0), "", 0},
    BindCase{"RefusedWithItsCode", {"-x", "-D", "cn=a", "-w", "bad"},
             BindResponse(1, LDAP_INVALID_CREDENTIALS, "wrong password"),
             "ldap_bind: Invalid credentials (49)\n\tadditional info: wrong password\n", 49},
    BindCase{"SuccessWithTextIsReported", {"-x"}, BindResponse(1, 0, "welcome"),
             "ldap_bind: Success (0)\n\tadditional info: welcome\n", 0},
    BindCase{"ReferralWithMatchedDn", {"-x"},
             ldap_test::Result(1, LDAP_RES_BIND, LDAP_REFERRAL, "dc=x", "go elsewhere",
                               {"ldap://other.example/", "ldap://third.example/"}),
             "ldap_bind: Referral (10)\n\tmatched DN: dc=x\n\tadditional info: go elsewhere\n"
             "\treferrals:\n\t\tldap://other.example/\n\t\tldap://third.example/\n",
             10},
    BindCase{"GraceLoginsOnSuccess", {"-x", "-D", "cn=a", "-w", "pw", "-e", "ppolicy"},
             BindResponse(1, 0, "", kPasswordPolicyOid, kGraceTwo),
             "ldap_bind: Success (0) (Password expired, 2 grace logins remain)\n", 0},
    BindCase{"ExpiryOnSuccess", {"-x", "-D", "cn=a", "-w", "pw", "-e", "ppolicy"},
             BindResponse(1, 0, "", kPasswordPolicyOid, kExpiresInAnHour),
             "ldap_bind: Success (0) (Password expires in 3600 seconds)\n", 0},
    BindCase{"PolicyErrorOnRefusal", {"-x", "-D", "cn=a", "-w", "pw", "-e", "ppolicy"},
             BindResponse(1, LDAP_INVALID_CREDENTIALS, "", kPasswordPolicyOid, kAccountLocked),
             "ldap_bind: Invalid credentials (49); Account locked\n", 49},
    BindCase{"PolicyNotAskedForIsNotRead", {"-x", "-D", "cn=a", "-w", "pw"},
             BindResponse(1, 0, "", kPasswordPolicyOid, kGraceTwo), "", 0}),
    vds_test::ByName());

// Checks the request byte by byte, which the outcome cases do not. The lengths add up: 0x31 is 49
// bytes, made of 3 for the ID, 15 for the bind and 31 for the controls. No critical flag appears
// because FALSE is the default and is left out.
TEST(BindRequest, CarriesTheBindControlsAndPassword) {
  ScriptedPeer peer;
  peer.Accept().Receive().Send(BindResponse(1, 0)).Expect(ldap_test::Unbind(2)).ExpectClosed();
  peer.Start();
  ClientResult result =
      RunClient(kClient, With({"-x", "-D", "cn=a", "-w", "pw", "-e", "ppolicy"}, peer.Url()));
  EXPECT_EQ(result.status, 0);
  // Fatal, because the next check indexes the first received PDU, which need not exist when the
  // script failed.
  ASSERT_EQ(peer.Finish(), "");
  // {1, Bind {3, "cn=a", [0] "pw"}, [0] {{password policy OID}}}
  EXPECT_EQ(ber_test::HexOf(peer.Received()[0]),
            "3031""020101""600d""020103""0404636e3d61""80027077"
            "a01d301b0419312e332e362e312e342e312e34322e322e32372e382e352e31");
}

// The connection is opened by the first request, so the failure is reported under the bind call.
// The library's error is -1, and an exit status keeps its low eight bits: 255.
TEST(BindFailure, UnreachableServerEndsWith255) {
  ClientResult result = RunClient(
      kClient, {"-x", "-D", "cn=a", "-w", "pw", "-H",
                "ldap://127.0.0.1:" + std::to_string(ClosedPort()) + "/"});
  EXPECT_EQ(result.err, "ldap_sasl_bind(SIMPLE): Can't contact LDAP server (-1)\n");
  EXPECT_EQ(result.status, 255);
}

// The peer takes the bind and closes without an answer. The library error is again -1, but the
// report names ldap_result and the status is 254, which tells a lost response from a bind that
// could not be sent.
TEST(BindFailure, ResponseThatNeverComesEndsWith254) {
  ScriptedPeer peer;
  peer.Accept().Receive().Close();
  peer.Start();
  ClientResult result = RunClient(kClient, With({"-x"}, peer.Url()));
  EXPECT_EQ(result.err, "ldap_result: Can't contact LDAP server (-1)\n");
  EXPECT_EQ(result.status, 254);
  EXPECT_EQ(peer.Finish(), "");
}

// ---- Password sources ------------------------------------------------------------------------

class PasswordSource : public ::testing::Test {
 protected:
  // Runs the client against a peer that accepts the bind; the bind it saw.
  SeenBind Bind(const Args &args, const std::string &input = "") {
    ScriptedPeer peer;
    peer.Accept().Receive().Send(BindResponse(1, 0)).Expect(ldap_test::Unbind(2)).ExpectClosed();
    peer.Start();
    result_ = RunClient(kClient, With(args, peer.Url()), input);
    EXPECT_EQ(peer.Finish(), "");
    auto received = peer.Received();
    // A client that ended before its bind gives a DN of "(none)", so a test that compares the DN
    // or a non-empty password fails instead of indexing an empty list.
    return received.empty() ? SeenBind{"(none)", "", ""} : BindOf(received[0]);
  }
  std::string File(const std::string &name, const std::string &content, mode_t mode) {
    std::string path = dir_ / name;
    // The temporary stream is closed at the end of this statement, so the content is on disk
    // before the client opens the file.
    std::ofstream(path) << content;
    // The mode is set explicitly because the one given at creation depends on the umask, and the
    // client's warning depends on the mode.
    chmod(path.c_str(), mode);
    return path;
  }

  vds_test::TempDir dir_;
  ClientResult result_;
};

// The prompt goes to standard error, which keeps standard output free for results.
TEST_F(PasswordSource, PromptReadsOneLineWithoutItsNewline) {
  SeenBind seen = Bind({"-x", "-D", "cn=a", "-W"}, "secret\n");
  EXPECT_EQ(seen.password, "secret");
  EXPECT_EQ(result_.err, "Enter LDAP Password: ");
  EXPECT_EQ(result_.status, 0);
}

TEST_F(PasswordSource, EmptyAnswerBindsWithAnEmptyPassword) {
  SeenBind seen = Bind({"-x", "-D", "cn=a", "-W"}, "\n");
  // Shows that a simple bind really was decoded; the password alone would also be empty if none
  // had arrived.
  EXPECT_EQ(seen.dn, "cn=a");
  EXPECT_EQ(seen.password, "");
  EXPECT_EQ(result_.status, 0);
}

// The file is taken byte for byte, so "secret\n" is a password of seven bytes, unlike the prompt,
// which drops the newline. Mode 0600 is accepted silently; 0644 brings a warning, but the password
// is still used and the status stays 0.
TEST_F(PasswordSource, FileContentIsThePasswordNewlineIncluded) {
  std::string plain = File("plain", "secret", 0600);
  EXPECT_EQ(Bind({"-x", "-D", "cn=a", "-y", plain}).password, "secret");
  EXPECT_EQ(result_.err, "");
  std::string shared = File("shared", "secret\n", 0644);
  EXPECT_EQ(Bind({"-x", "-D", "cn=a", "-y", shared}).password, "secret\n");
  EXPECT_EQ(result_.err, "Warning: Password file " + shared + " is publicly readable/writeable\n");
  EXPECT_EQ(result_.status, 0);
}

// The port is closed, so an attempt to connect would end with 255 and another message. Status 1
// with just the file error shows that the password file is read before the server is contacted.
TEST_F(PasswordSource, UnreadableFileEndsWithStatusOne) {
  std::string missing = dir_ / "missing";
  ClientResult result = RunClient(kClient, {"-x", "-D", "cn=a", "-y", missing, "-H",
                                            "ldap://127.0.0.1:" + std::to_string(ClosedPort())});
  EXPECT_EQ(result.err, missing + ": No such file or directory\n");
  EXPECT_EQ(result.status, 1);
}

// ---- StartTLS --------------------------------------------------------------------------------

// The in-process server with simple binds: anonymous ones and cn=admin with "secret" succeed,
// others are refused with 49.
class BindServer : public ldap_test::MiniServer {
 public:
  using MiniServer::MiniServer;
  // Stops the server while this object is still whole. By the time the base destructor runs, the
  // Bind override and binds_ are gone, and a request still being served could reach them. The
  // tests stop the server themselves as well, so Stop runs twice.
  ~BindServer() override { Stop(); }
  // Counts simple binds that were decoded, accepted or refused. Zero therefore means that no
  // password reached the server in a simple bind.
  int binds() const { return binds_; }

 private:
  // The decoder stands at the bind operation, with the message ID already taken off, so the format
  // has one brace less than in BindOf. Anything but a simple bind returns false, uncounted and
  // unanswered here.
  bool Bind(BerElement *ber, ber_int_t msgid) override {
    ber_int_t version = 0;
    berval dn{}, password{};
    ber_len_t len;
    if (ber_scanf(ber, "{im", &version, &dn) == LBER_ERROR ||
        ber_peek_tag(ber, &len) != LDAP_AUTH_SIMPLE || ber_scanf(ber, "m", &password) == LBER_ERROR)
      return false;
    // Counted before the answer goes out, so a client that has seen its result is already in the
    // count.
    binds_++;
    std::string d(dn.bv_val, dn.bv_len), p(password.bv_val, password.bv_len);
    // A name with an empty password is refused, as is a password without a name; both parts must
    // match one of the two pairs.
    bool ok = (d.empty() && p.empty()) || (d == "cn=admin" && p == "secret");
    Done(msgid, LDAP_RES_BIND, ok ? LDAP_SUCCESS : LDAP_INVALID_CREDENTIALS);
    return true;
  }
  // Atomic because Bind runs on the server's side while the test's thread reads the count.
  std::atomic<int> binds_{0};
};

class StartTls : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The server runs inside the test process. Without this, a write to a connection the client
    // has already closed would raise SIGPIPE and kill the whole test run.
    signal(SIGPIPE, SIG_IGN);
    dir_ = new vds_test::TempDir();
    tls_test::CertFactory f(dir_->path());
    ca_ = f.MakeCa("ca", "Test CA");
    other_ca_ = f.MakeCa("other", "Other CA");
    server_cert_ = f.MakeCert("server", "/CN=server", "IP:127.0.0.1", ca_);
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  void *ServerContext() {
    tls_.Cert(server_cert_).CaFile(ca_);
    void *ctx = tls_.Context(1);
    EXPECT_NE(ctx, nullptr);
    return ctx;
  }

  // Shared by the whole suite, so the keys and certificates are generated once. It is a pointer so
  // that TearDownTestSuite decides when the directory goes, after the last test that uses its
  // files.
  static inline vds_test::TempDir *dir_ = nullptr;
  static inline std::string ca_, other_ca_, server_cert_;
  // A fixture member, so it outlives the server that a test declares in its body and that uses the
  // context made from it.
  tls_test::TlsOptions tls_;
};

// The server's identity answer tells how the request travelled: "tls" here, "clear" in the next
// test. Together with the single bind it shows that StartTLS came before the password.
TEST_F(StartTls, RequiredStartTlsCarriesThePasswordBind) {
  BindServer server;
  server.UseTls(ServerContext());
  server.Start();
  ClientResult result = RunClient(kClient, {"-ZZ", "-T", ca_, "-x", "-D", "cn=admin", "-w",
                                            "secret", "-H", server.Url(), "whoami"});
  server.Stop();
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.out, "authzid: tls\n");
  EXPECT_EQ(result.status, 0);
  EXPECT_TRUE(server.tls_accepted());
  EXPECT_EQ(server.binds(), 1);
}

// A single -Z asks for TLS but does not insist. An anonymous bind has no password to expose, so
// the client reports the refusal, goes on and still ends with 0.
TEST_F(StartTls, RefusedGoesOnInClearTextForAnAnonymousBind) {
  BindServer server;  // without TLS: StartTLS is answered with unavailable
  server.Start();
  ClientResult result = RunClient(kClient, {"-Z", "-x", "-H", server.Url(), "whoami"});
  server.Stop();
  EXPECT_EQ(result.err, "ldap_start_tls: Server is unavailable (52)\n");
  EXPECT_EQ(result.out, "authzid: clear\n");
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(server.starttls_requests(), 1);
  EXPECT_EQ(server.binds(), 1);
}

TEST_F(StartTls, RefusedNeverSendsAPasswordInClearText) {
  for (const Args &source : {Args{"-w", "secret"}, Args{"-W"}}) {
    // A new server for each source, so its bind count starts at zero.
    BindServer server;
    server.Start();
    Args args = {"-Z", "-x", "-D", "cn=admin", "-H", server.Url()};
    args.insert(args.end(), source.begin(), source.end());
    // The input is supplied for -w too, where it goes unused. With -W a wrongly issued prompt
    // would find an answer, and its text would then show up in the comparison of standard error.
    ClientResult result = RunClient(kClient, args, "secret\n");
    server.Stop();
    // Refused before the prompt: nothing is asked for that would not be sent.
    EXPECT_EQ(result.err,
              std::string("ldap_start_tls: Server is unavailable (52)\n") + kRefusedOverClearText)
        << source[0];
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(server.binds(), 0);
  }
}

// With -ZZ the refusal itself ends the client, so the report stops after the StartTLS line and
// lacks the sentence about the password that -Z adds.
TEST_F(StartTls, RequiredAndRefusedEndsWithStatusOne) {
  BindServer server;
  server.Start();
  ClientResult result =
      RunClient(kClient, {"-ZZ", "-x", "-D", "cn=admin", "-w", "secret", "-H", server.Url()});
  server.Stop();
  EXPECT_EQ(result.err, "ldap_start_tls: Server is unavailable (52)\n");
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(server.binds(), 0);
}

TEST_F(StartTls, BrokenHandshakeNeverSendsAPassword) {
  BindServer server;
  server.UseTls(ServerContext());
  server.Start();
  // The client trusts another CA: the server's certificate fails verification.
  ClientResult result = RunClient(kClient, {"-Z", "-T", other_ca_, "-x", "-D", "cn=admin", "-w",
                                            "secret", "-H", server.Url()});
  server.Stop();
  // Just the beginning is compared, because the lines after it carry the TLS library's own
  // wording. The next check then finds the client's refusal anywhere behind it.
  EXPECT_EQ(result.err.rfind("ldap_start_tls: Connect error (-11)\n", 0), 0u) << result.err;
  EXPECT_NE(result.err.find(kRefusedOverClearText), std::string::npos) << result.err;
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(server.binds(), 0);
}

// ---- SASL ------------------------------------------------------------------------------------

class SaslBind : public ldap_test::SaslServerSuite {
 protected:
  // The arguments of a DIGEST-MD5 bind as alice in the test server's realm. Only the password
  // varies, so a wrong one is the single difference between the accepted and the refused bind.
  static Args Digest(const std::string &password) {
    return {"-Y", "DIGEST-MD5", "-U", "alice", "-R", ldap_test::kRealm, "-w", password, "-N",
            "-Q"};
  }
};

TEST_F(SaslBind, DigestMd5BindsAndTheRequestsFollow) {
  ldap_test::SaslServer server;
  server.Start();
  ClientResult result = RunClient(kClient, With(Digest("secret"), server.Url(), {"whoami"}));
  server.Stop();
  EXPECT_EQ(result.err, "");
  // A prefix match: the server may add to the identity after the user name.
  EXPECT_EQ(result.out.rfind("authzid: u:alice", 0), 0u) << result.out;
  EXPECT_EQ(result.status, 0);
}

// The status follows the same rule as for simple binds, the LDAP result code, though the report
// names a different library call.
TEST_F(SaslBind, RefusedEndsWithTheBindsCode) {
  ldap_test::SaslServer server;
  server.Start();
  ClientResult result = RunClient(kClient, With(Digest("wrong"), server.Url()));
  server.Stop();
  EXPECT_EQ(result.err, "ldap_sasl_interactive_bind_s: Invalid credentials (49)\n");
  EXPECT_EQ(result.status, 49);
}

// The counterpart of RefusedNeverSendsAPasswordInClearText: -Z was refused and -w is given, yet
// the bind goes ahead, because DIGEST-MD5 sends a digest computed from the password and not the
// password itself.
TEST_F(SaslBind, GoesOnAfterARefusedStartTls) {
  ldap_test::SaslServer server;
  server.Start();
  Args args = Digest("secret");
  args.insert(args.begin(), "-Z");
  ClientResult result = RunClient(kClient, With(args, server.Url(), {"whoami"}));
  server.Stop();
  EXPECT_EQ(result.err, "ldap_start_tls: Server is unavailable (52)\n");
  EXPECT_EQ(result.out.rfind("authzid: u:alice", 0), 0u) << result.out;
  EXPECT_EQ(result.status, 0);
}

// The properties are rejected during set-up, so the closed port is never tried and no connection
// error appears. The address tests use the same failure as their stopping point.
TEST_F(SaslBind, SecurityPropertiesThatDoNotParseEndWith254) {
  ClientResult result = RunClient(kClient, {"-Y", "EXTERNAL", "-O", "minssf=x", "-H",
                                            "ldap://127.0.0.1:" + std::to_string(ClosedPort())});
  EXPECT_EQ(result.err, "Could not set LDAP_OPT_X_SASL_SECPROPS: minssf=x\n");
  EXPECT_EQ(result.status, 254);
}

// ---- The address list ------------------------------------------------------------------------

struct AddressCase {
  const char *name;
  Args args;
  // Standard error in full: the look-up messages, the URI line when a session is made, and the
  // error that ends the client.
  const char *err;
  int status;
};

// The SRV records the test client's resolver gives for example.com, in this order.
const std::vector<std::string> kSrvRecords = {
    "TOOLTEST_SRV=example.com a.example:389 b.example:1389"};

class Addresses : public ::testing::TestWithParam<AddressCase> {};

// -v shows the URI the session is made for; security properties that do not parse then end the
// client before its bind, so nothing connects.
TEST_P(Addresses, BuildsTheUriList) {
  const AddressCase &c = GetParam();
  Args args = c.args;
  args.push_back("-v");
  args.push_back("-Y");
  args.push_back("EXTERNAL");
  args.push_back("-O");
  args.push_back("minssf=x");  // ends the client right after the set-up
  // The records travel as an environment entry. The client replaces its resolver when TOOLTEST_SRV
  // is set, answers for example.com and fails for other domains, so no case needs real DNS.
  ClientResult result = RunClient(kClient, args, "", kSrvRecords);
  EXPECT_EQ(result.err, c.err);
  EXPECT_EQ(result.status, c.status);
}

INSTANTIATE_TEST_SUITE_P(Cases, Addresses, ::testing::Values(
    AddressCase{"HostAndPort", {"-h", "ldap.example.com", "-p", "1389"},
                "ldap_initialize( ldap://ldap.example.com:1389 )\n"
                "Could not set LDAP_OPT_X_SASL_SECPROPS: minssf=x\n",
                254},
    AddressCase{"HostAloneLeavesThePortToTheLibrary", {"-h", "ldap.example.com"},
                "ldap_initialize( ldap://ldap.example.com )\n"
                "Could not set LDAP_OPT_X_SASL_SECPROPS: minssf=x\n",
                254},
    AddressCase{"NoAddressTakesTheDefault", {},
                "ldap_initialize( <DEFAULT> )\n"
                "Could not set LDAP_OPT_X_SASL_SECPROPS: minssf=x\n",
                254},
    AddressCase{"UrisKeptInOrder", {"-H", "ldap://b.example/ ldaps://a.example:1636/"},
                "ldap_initialize( ldap://b.example:389/??base ldaps://a.example:1636/??base )\n"
                "Could not set LDAP_OPT_X_SASL_SECPROPS: minssf=x\n",
                254},
    AddressCase{"UriListThatDoesNotParse", {"-H", "http://a.example/"},
                "Could not parse LDAP URI(s)=http://a.example/ (3)\n", 1},
    AddressCase{"DnWithoutDomainIsDropped", {"-H", "ldap:///o=example ldap://a.example/"},
                "DNS SRV: Could not turn DN=\"o=example\" into a domain\n"
                "ldap_initialize( ldap://a.example:389/??base )\n"
                "Could not set LDAP_OPT_X_SASL_SECPROPS: minssf=x\n",
                254},
    AddressCase{"OnlyADnWithoutDomainEndsWithStatusOne", {"-H", "ldap:///o=example"},
                "DNS SRV: Could not turn DN=\"o=example\" into a domain\n", 1},
    AddressCase{"SrvServersReplaceTheUrl", {"-H", "ldap:///dc=example%2Cdc=com??sub"},
                "ldap_initialize( ldap://a.example:389 ldap://b.example:1389 )\n"
                "Could not set LDAP_OPT_X_SASL_SECPROPS: minssf=x\n",
                254},
    AddressCase{"SrvServersTakeTheUrlsPlace",
                {"-H",
                 "ldap://first.example/ ldaps:///ou=x%2Cdc=example%2Cdc=com ldap://last.example/"},
                "ldap_initialize( ldap://first.example:389/??base ldaps://a.example:389 "
                "ldaps://b.example:1389 ldap://last.example:389/??base )\n"
                "Could not set LDAP_OPT_X_SASL_SECPROPS: minssf=x\n",
                254},
    AddressCase{"SrvLookupThatFindsNothing", {"-H", "ldap:///dc=other%2Cdc=org"},
                "DNS SRV: Could not turn domain=other.org into a hostlist\n", 1}),
    vds_test::ByName());

}  // namespace
