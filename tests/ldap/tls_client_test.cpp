// TLS on client sessions against an in-process server that accepts with the library's own
// server handshake, with certificates made by the openssl tool: ldaps, StartTLS, the
// require-certificate levels with the host-name check, StartTLS asked for by a URL, and the
// certificate's name offered to SASL EXTERNAL.
#include <gtest/gtest.h>
#include <signal.h>

#include <map>
#include <memory>
#include <string>

#include "ldap-int.h"
#include "ldap/sasl_server.h"
#include "ldap/support.h"
#include "ldap/tls_support.h"
#include "vds/util.h"

namespace {

using ldap_test::MiniServer;
using tls_test::CertFactory;
using tls_test::TlsOptions;

// The operation the tests use as a probe: its answer tells whether the request travelled over TLS
// or in clear.
constexpr char kWhoAmI[] = "1.3.6.1.4.1.4203.1.11.3";
// Looked for as part of the handle's error text, so it has to match the library's wording exactly.
constexpr char kSanMismatch[] = "TLS: hostname does not match subjectAltName in peer certificate";

// The certificates are made once for the whole suite and shared through static members, while
// servers, their contexts and client sessions belong to a single test. A test gives a MiniServer a
// context from ServerContext, starts it, opens a session with Connect and uses WhoAmI to see what
// carried the request.
class TlsClient : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(ldap_test::kNoInit);
    // Writing to a connection the other side has closed then returns an error instead of ending
    // the test process.
    signal(SIGPIPE, SIG_IGN);
    dir_ = new vds_test::TempDir();
    CertFactory f(dir_->path());
    ca_ = f.MakeCa("ca", "Test CA");
    std::string other_ca = f.MakeCa("other", "Other CA");
    // The servers are reached on this machine, so this certificate passes both the chain check and
    // the host-name check. Each of the next two breaks just one of them.
    certs_["good"] = f.MakeCert("good", "/CN=server", "DNS:localhost,IP:127.0.0.1", ca_);
    // Signed by the trusted CA but for another name: only the host-name check can object.
    certs_["wrong_host"] =
        f.MakeCert("wrong_host", "/CN=other.example.com", "DNS:other.example.com", ca_);
    // Names the right address but is signed by a CA the client does not trust: only the chain
    // verification can object.
    certs_["untrusted"] = f.MakeCert("untrusted", "/CN=server", "IP:127.0.0.1", other_ca);
    client_cert_ = f.MakeCert("client", "/O=Example/OU=People/CN=client", "", ca_);
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  // A server context with the named certificate, kept for the test; it asks for a client
  // certificate at the given level.
  void *ServerContext(const std::string &cert, int level = LDAP_OPT_X_TLS_NEVER) {
    // Held by pointer, so each TlsOptions keeps its address when a later call makes the vector
    // grow.
    server_tls_.push_back(std::make_unique<TlsOptions>());
    TlsOptions &o = *server_tls_.back();
    // An unknown certificate name throws from at() instead of quietly giving an empty path.
    o.Cert(certs_.at(cert)).CaFile(ca_).RequireCert(level);
    void *ctx = o.Context(1);
    EXPECT_NE(ctx, nullptr) << cert;
    return ctx;
  }

  // A version 3 session on the URL with its own TLS context, trusting the test CA and
  // demanding at the given level.
  static LDAP *Connect(const std::string &url, int level = LDAP_OPT_X_TLS_DEMAND,
                       bool with_client_cert = false) {
    // The checks are EXPECT rather than ASSERT because the fatal form cannot be used in a function
    // that returns a value.
    LDAP *ld = nullptr;
    EXPECT_EQ(ldap_initialize(&ld, url.c_str()), LDAP_SUCCESS);
    int v3 = LDAP_VERSION3;
    EXPECT_EQ(ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &v3), LDAP_OPT_SUCCESS);
    EXPECT_EQ(ldap_set_option(ld, LDAP_OPT_X_TLS_REQUIRE_CERT, &level), LDAP_OPT_SUCCESS);
    EXPECT_EQ(ldap_set_option(ld, LDAP_OPT_X_TLS_CACERTFILE, ca_.c_str()), LDAP_OPT_SUCCESS);
    if (with_client_cert) {
      std::string key = CertFactory::KeyOf(client_cert_);
      EXPECT_EQ(ldap_set_option(ld, LDAP_OPT_X_TLS_CERTFILE, client_cert_.c_str()),
                LDAP_OPT_SUCCESS);
      EXPECT_EQ(ldap_set_option(ld, LDAP_OPT_X_TLS_KEYFILE, key.c_str()), LDAP_OPT_SUCCESS);
    }
    // This has to come last: the new context is built from the TLS options set on the handle so
    // far, and 0 asks for the client kind. An option set after it would not be in the context.
    int client = 0;
    EXPECT_EQ(ldap_set_option(ld, LDAP_OPT_X_TLS_NEWCTX, &client), LDAP_OPT_SUCCESS);
    return ld;
  }

  // The server's answer: "tls" or "clear" by what carried the request, or the failure.
  static std::string WhoAmI(LDAP *ld) {
    char *oid = nullptr;
    berval *data = nullptr;
    // The first request on a handle also opens its connection, since ldap_initialize only records
    // the URL. A failed connection or TLS handshake therefore shows up here as "<failed>".
    int rc = ldap_extended_operation_s(ld, kWhoAmI, nullptr, nullptr, nullptr, &oid, &data);
    std::string out = rc != LDAP_SUCCESS ? "<failed>"
                      : data != nullptr  ? std::string(data->bv_val, data->bv_len)
                                         : "<none>";
    ber_memfree(oid);
    if (data != nullptr) ber_bvfree(data);
    return out;
  }

  static vds_test::TempDir *dir_;
  static std::string ca_, client_cert_;
  static std::map<std::string, std::string> certs_;
  // Members outlive the locals of a test body, so the contexts are still there when a MiniServer
  // declared in the test is destroyed.
  std::vector<std::unique_ptr<TlsOptions>> server_tls_;
};

vds_test::TempDir *TlsClient::dir_ = nullptr;
std::string TlsClient::ca_, TlsClient::client_cert_;
std::map<std::string, std::string> TlsClient::certs_;

TEST_F(TlsClient, LdapsSpeaksTlsFromTheFirstByte) {
  MiniServer server;
  // With true the server expects TLS at once, without a StartTLS request before it.
  server.UseTls(ServerContext("good"), true);
  server.Start();
  LDAP *ld = Connect(server.Url("ldaps"));
  EXPECT_EQ(WhoAmI(ld), "tls");
  EXPECT_EQ(ldap_tls_inplace(ld), 1);
  void *ssl = nullptr;
  ASSERT_EQ(ldap_get_option(ld, LDAP_OPT_X_TLS_SSL_CTX, &ssl), LDAP_OPT_SUCCESS);
  EXPECT_NE(ssl, nullptr);
  // StartTLS on a connection that runs TLS already sends nothing.
  EXPECT_EQ(ldap_start_tls_s(ld, nullptr, nullptr), LDAP_LOCAL_ERROR);
  EXPECT_EQ(WhoAmI(ld), "tls");
  ldap_unbind_ext(ld, nullptr, nullptr);
  server.Stop();
  EXPECT_EQ(server.starttls_requests(), 0);
  // The two WhoAmI calls are the only requests that arrived; the refused StartTLS was answered by
  // the client library itself.
  EXPECT_EQ(server.whoami_requests(), 2);
}

TEST_F(TlsClient, StartTlsUpgradesTheConnectionOnce) {
  MiniServer server;
  server.UseTls(ServerContext("good"));
  server.Start();
  LDAP *ld = Connect(server.Url());
  // This request goes out in clear on the connection that is upgraded afterwards, so the test
  // covers StartTLS on a connection already in use.
  EXPECT_EQ(WhoAmI(ld), "clear");
  EXPECT_EQ(ldap_tls_inplace(ld), 0);
  ASSERT_EQ(ldap_start_tls_s(ld, nullptr, nullptr), LDAP_SUCCESS);
  EXPECT_EQ(ldap_tls_inplace(ld), 1);
  EXPECT_EQ(WhoAmI(ld), "tls");
  // Both ways to start TLS a second time are refused locally, which is why the server counts one
  // request at the end and not two.
  EXPECT_EQ(ldap_start_tls_s(ld, nullptr, nullptr), LDAP_LOCAL_ERROR);
  EXPECT_EQ(ldap_install_tls(ld), LDAP_LOCAL_ERROR);
  ldap_unbind_ext(ld, nullptr, nullptr);
  server.Stop();
  EXPECT_EQ(server.starttls_requests(), 1);
}

TEST_F(TlsClient, TlsModeHardStartsTlsOnAPlainUrl) {
  MiniServer server;
  server.UseTls(ServerContext("good"), true);
  server.Start();
  LDAP *ld = Connect(server.Url());
  // The URL is a plain ldap one and no StartTLS is sent. The mode can still be set after Connect
  // because the connection is opened only by the first request.
  int hard = LDAP_OPT_X_TLS_HARD;
  ASSERT_EQ(ldap_set_option(ld, LDAP_OPT_X_TLS, &hard), LDAP_OPT_SUCCESS);
  EXPECT_EQ(WhoAmI(ld), "tls");
  ldap_unbind_ext(ld, nullptr, nullptr);
}

// What the connect callback was called with.
struct ConnectSeen {
  int calls = 0;
  void *ssl = nullptr;
  void *ctx = nullptr;
};

// Registered through a void pointer, so the compiler does not check the signature: it has to stay
// the one the library calls. The last argument is the ConnectSeen set as the callback's argument.
void RecordConnect(LDAP *, void *ssl, void *ctx, void *arg) {
  auto *seen = static_cast<ConnectSeen *>(arg);
  seen->calls++;
  seen->ssl = ssl;
  seen->ctx = ctx;
}

TEST_F(TlsClient, OwnStartTlsOperationThenInstallWithTheConnectCallback) {
  MiniServer server;
  server.UseTls(ServerContext("good"));
  server.Start();
  LDAP *ld = Connect(server.Url());
  ConnectSeen seen;
  ASSERT_EQ(ldap_set_option(ld, LDAP_OPT_X_TLS_CONNECT_CB,
                            reinterpret_cast<void *>(&RecordConnect)),
            LDAP_OPT_SUCCESS);
  ASSERT_EQ(ldap_set_option(ld, LDAP_OPT_X_TLS_CONNECT_ARG, &seen), LDAP_OPT_SUCCESS);
  int msgid = 0;
  // This only sends the request. Collecting the response and installing TLS are left to the
  // caller, the steps ldap_start_tls_s does in one call.
  ASSERT_EQ(ldap_start_tls(ld, nullptr, nullptr, &msgid), LDAP_SUCCESS);
  LDAPMessage *res = nullptr;
  ASSERT_EQ(ldap_result(ld, msgid, LDAP_MSG_ALL, nullptr, &res), LDAP_RES_EXTENDED);
  // The final 1 frees the response as well.
  EXPECT_EQ(ldap_result2error(ld, res, 1), LDAP_SUCCESS);
  // The exchange so far was in clear; the callback belongs to the handshake, which
  // ldap_install_tls runs.
  EXPECT_EQ(seen.calls, 0);
  ASSERT_EQ(ldap_install_tls(ld), LDAP_SUCCESS);
  EXPECT_EQ(seen.calls, 1);
  void *ssl = nullptr;
  ASSERT_EQ(ldap_get_option(ld, LDAP_OPT_X_TLS_SSL_CTX, &ssl), LDAP_OPT_SUCCESS);
  EXPECT_EQ(seen.ssl, ssl);
  void *ctx = nullptr;
  ASSERT_EQ(ldap_get_option(ld, LDAP_OPT_X_TLS_CTX, &ctx), LDAP_OPT_SUCCESS);
  EXPECT_EQ(seen.ctx, ctx);
  ldap_pvt_tls_ctx_free(ctx);  // the reference the option handed out
  EXPECT_EQ(WhoAmI(ld), "tls");
  ldap_unbind_ext(ld, nullptr, nullptr);
}

TEST_F(TlsClient, StartTlsRefusedByTheServerLeavesTheConnectionInClear) {
  MiniServer server;
  server.UseTls(ServerContext("good"), false, LDAP_UNAVAILABLE);
  server.Start();
  LDAP *ld = Connect(server.Url());
  // The server's own result code comes back unchanged. No handshake was begun, so the connection
  // goes on in clear.
  EXPECT_EQ(ldap_start_tls_s(ld, nullptr, nullptr), LDAP_UNAVAILABLE);
  EXPECT_EQ(ldap_tls_inplace(ld), 0);
  EXPECT_EQ(WhoAmI(ld), "clear");
  ldap_unbind_ext(ld, nullptr, nullptr);
}

struct LevelCase {
  int level;
  const char *cert;       // the server's
  int rc;                 // of StartTLS
  const char *diagnostic;  // part of the handle's text after a failure
};

TEST_F(TlsClient, RequireCertificateLevelsAndTheHostCheck) {
  // NEVER and ALLOW accept both faulty certificates, while HARD, DEMAND and TRY refuse both. The
  // failing rows share one result code, so the diagnostic text tells a host-name mismatch from a
  // failed chain verification.
  const LevelCase cases[] = {
      {LDAP_OPT_X_TLS_NEVER, "wrong_host", 0, nullptr},
      {LDAP_OPT_X_TLS_HARD, "wrong_host", LDAP_CONNECT_ERROR, kSanMismatch},
      {LDAP_OPT_X_TLS_DEMAND, "wrong_host", LDAP_CONNECT_ERROR, kSanMismatch},
      {LDAP_OPT_X_TLS_ALLOW, "wrong_host", 0, nullptr},
      {LDAP_OPT_X_TLS_TRY, "wrong_host", LDAP_CONNECT_ERROR, kSanMismatch},
      {LDAP_OPT_X_TLS_NEVER, "untrusted", 0, nullptr},
      {LDAP_OPT_X_TLS_HARD, "untrusted", LDAP_CONNECT_ERROR, "certificate verify failed"},
      {LDAP_OPT_X_TLS_DEMAND, "untrusted", LDAP_CONNECT_ERROR, "certificate verify failed"},
      {LDAP_OPT_X_TLS_ALLOW, "untrusted", 0, nullptr},
      {LDAP_OPT_X_TLS_TRY, "untrusted", LDAP_CONNECT_ERROR, "certificate verify failed"},
      {LDAP_OPT_X_TLS_DEMAND, "good", 0, nullptr},
  };
  for (const LevelCase &c : cases) {
    SCOPED_TRACE(std::string(c.cert) + " at level " + std::to_string(c.level));
    MiniServer server;
    server.UseTls(ServerContext(c.cert));
    server.Start();
    LDAP *ld = Connect(server.Url(), c.level);
    EXPECT_EQ(ldap_start_tls_s(ld, nullptr, nullptr), c.rc);
    if (c.diagnostic != nullptr) {
      // Fatal, because the next line builds a string from this pointer.
      ASSERT_NE(ld->ld_error, nullptr);
      EXPECT_NE(std::string(ld->ld_error).find(c.diagnostic), std::string::npos) << ld->ld_error;
    } else {
      EXPECT_EQ(WhoAmI(ld), "tls");
    }
    ldap_unbind_ext(ld, nullptr, nullptr);
    server.Stop();
  }
}

struct UrlCase {
  const char *what;
  const char *extension;
  int starttls_code;  // the server's answer
  const char *cert;
  const char *answer;  // to the first request; <failed> when no connection was made
};

TEST_F(TlsClient, StartTlsAskedForByTheUrl) {
  // The exclamation mark makes the extension critical. It matters only when the server declines:
  // the plain form then goes on in clear and the critical form gives up. Once the server has
  // agreed, a failed handshake ends the connection in either form.
  const UrlCase cases[] = {
      {"plain form", "StartTLS", 0, "good", "tls"},
      {"critical form", "!StartTLS", 0, "good", "tls"},
      {"plain form, refused: the server's choice", "StartTLS", LDAP_UNAVAILABLE, "good",
       "clear"},
      {"critical form, refused", "!StartTLS", LDAP_UNAVAILABLE, "good", "<failed>"},
      {"plain form, certificate for another host", "StartTLS", 0, "wrong_host", "<failed>"},
      {"critical form, certificate for another host", "!StartTLS", 0, "wrong_host",
       "<failed>"},
      {"plain form, untrusted certificate", "StartTLS", 0, "untrusted", "<failed>"},
  };
  for (const UrlCase &c : cases) {
    SCOPED_TRACE(c.what);
    MiniServer server;
    server.UseTls(ServerContext(c.cert), false, c.starttls_code);
    server.Start();
    LDAP *ld = Connect(server.Url("ldap", c.extension));
    // StartTLS runs while this first request opens the connection, so its outcome can be read from
    // the answer.
    EXPECT_EQ(WhoAmI(ld), c.answer);
    ldap_unbind_ext(ld, nullptr, nullptr);
    server.Stop();
    // Also in the failing rows the client got as far as sending StartTLS.
    EXPECT_EQ(server.starttls_requests(), 1);
    // Nothing is sent over a connection whose StartTLS had to succeed and did not.
    EXPECT_EQ(server.whoami_requests(), std::string(c.answer) == "<failed>" ? 0 : 1);
  }
}

TEST_F(TlsClient, SaslExternalIsOfferedTheCertificatesName) {
  ASSERT_EQ(ldap_test::StartSaslServerLibrary(), SASL_OK);
  ldap_test::SaslServer server;
  // The helper's default level would not ask for a client certificate, and EXTERNAL takes its name
  // from one, so the server demands it.
  server.UseTls(ServerContext("good", LDAP_OPT_X_TLS_DEMAND));
  server.Start();
  LDAP *ld = Connect(server.Url(), LDAP_OPT_X_TLS_DEMAND, true);
  // Keeps the library from looking up a canonical host name for SASL.
  ASSERT_EQ(ldap_set_option(ld, LDAP_OPT_X_SASL_NOCANON, LDAP_OPT_ON), LDAP_OPT_SUCCESS);
  // TLS has to be up before the bind, because the name offered to EXTERNAL comes from the client
  // certificate of this session.
  ASSERT_EQ(ldap_start_tls_s(ld, nullptr, nullptr), LDAP_SUCCESS);
  EXPECT_EQ(ldap_sasl_interactive_bind_s(ld, nullptr, "EXTERNAL", nullptr, nullptr,
                                         LDAP_SASL_QUIET, lutil_sasl_interact, nullptr),
            LDAP_SUCCESS);
  char *user = nullptr;
  ASSERT_EQ(ldap_get_option(ld, LDAP_OPT_X_SASL_USERNAME, &user), LDAP_OPT_SUCCESS);
  // The subject was given as /O=Example/OU=People/CN=client; as a DN its parts appear in reverse
  // order, the most specific first. Client and server have to agree on it.
  EXPECT_STREQ(user, "cn=client,ou=People,o=Example");
  ber_memfree(user);
  ldap_unbind_ext(ld, nullptr, nullptr);
  server.Stop();
  EXPECT_EQ(server.external_id(), "cn=client,ou=People,o=Example");
}

}  // namespace
