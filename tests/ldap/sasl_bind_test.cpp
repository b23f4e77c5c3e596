// Interactive SASL binds with the real SASL library against an in-process server: DIGEST-MD5
// and SCRAM-SHA-256 with a sasldb made by saslpasswd2, the security layer DIGEST-MD5
// negotiates carrying the following requests, a second bind replacing the layer, and
// EXTERNAL over a local socket.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>

#include "ldap-int.h"
#include "ldap/sasl_server.h"
#include "temp_dir.h"
#include "vds/util.h"

// The DIGEST-MD5 plug-in keeps the ciphers it fetches from OpenSSL, and the prompts it hands
// out are freed only by the plug-in's next step, which a failed interaction never makes. Full
// stacks of allocations let the suppression see the plug-in behind OpenSSL's frames.
extern "C" const char *__lsan_default_suppressions() { return "leak:libdigestmd5.so\n"; }
extern "C" const char *__asan_default_options() { return "fast_unwind_on_malloc=0"; }

namespace {

constexpr char kWhoAmI[] = "1.3.6.1.4.1.4203.1.11.3";

using ldap_test::kRealm;
using ldap_test::SaslServer;

class SaslBind : public ldap_test::SaslServerSuite {
 protected:

  // A session on the server's URL that names the server as the URL does.
  LDAP *Connect(const std::string &url) {
    LDAP *ld = nullptr;
    EXPECT_EQ(ldap_initialize(&ld, url.c_str()), LDAP_SUCCESS);
    int v3 = LDAP_VERSION3;
    EXPECT_EQ(ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &v3), LDAP_OPT_SUCCESS);
    EXPECT_EQ(ldap_set_option(ld, LDAP_OPT_X_SASL_NOCANON, LDAP_OPT_ON), LDAP_OPT_SUCCESS);
    return ld;
  }

  int Bind(LDAP *ld, const char *mech, const char *password, unsigned flags = LDAP_SASL_QUIET) {
    SaslDefaults *defs = lutil_sasl_defaults(ld, mech, kRealm, "alice", password, nullptr);
    int rc = ldap_sasl_interactive_bind_s(ld, nullptr, mech, nullptr, nullptr, flags,
                                          lutil_sasl_interact, defs);
    lutil_sasl_freedefs(defs);
    return rc;
  }

  std::string WhoAmI(LDAP *ld) {
    char *oid = nullptr;
    berval *data = nullptr;
    int rc = ldap_extended_operation_s(ld, kWhoAmI, nullptr, nullptr, nullptr, &oid, &data);
    std::string out = rc != LDAP_SUCCESS    ? "<rc " + std::to_string(rc) + ">"
                      : data != nullptr ? std::string(data->bv_val, data->bv_len)
                                        : "<none>";
    ber_memfree(oid);
    if (data != nullptr) ber_bvfree(data);
    return out;
  }

  static bool HasSaslLayer(LDAP *ld) {
    return ber_sockbuf_ctrl(ld->ld_session->ld_sb, LBER_SB_OPT_HAS_IO,
                            const_cast<SockbufIO *>(&ldap_pvt_sockbuf_io_sasl_generic)) == 1;
  }

  static ber_len_t Ssf(LDAP *ld) {
    ber_len_t ssf = 0;
    if (ldap_get_option(ld, LDAP_OPT_X_SASL_SSF, &ssf) != LDAP_OPT_SUCCESS) return 0;
    return ssf;
  }
};

TEST_F(SaslBind, DigestMd5InstallsALayerThatCarriesTheNextRequests) {
  SaslServer server;
  server.Start();
  LDAP *ld = Connect(server.Url());
  ASSERT_EQ(Bind(ld, "DIGEST-MD5", "secret"), LDAP_SUCCESS);
  EXPECT_TRUE(HasSaslLayer(ld));
  EXPECT_GT(Ssf(ld), 0u);
  char *user = nullptr;
  ASSERT_EQ(ldap_get_option(ld, LDAP_OPT_X_SASL_USERNAME, &user), LDAP_OPT_SUCCESS);
  EXPECT_STREQ(user, "alice");
  ber_memfree(user);
  // Framed both ways: the server reads the request through its layer and answers through it.
  EXPECT_EQ(WhoAmI(ld).substr(0, 7), "u:alice");
  EXPECT_EQ(WhoAmI(ld).substr(0, 7), "u:alice");

  // A second exchange over the layer replaces it with its own.
  ASSERT_EQ(Bind(ld, "DIGEST-MD5", "secret"), LDAP_SUCCESS);
  EXPECT_TRUE(HasSaslLayer(ld));
  EXPECT_EQ(WhoAmI(ld).substr(0, 7), "u:alice");
  ldap_unbind_ext(ld, nullptr, nullptr);
  server.Stop();
  EXPECT_EQ(server.binds(), 4);  // two steps per exchange
  EXPECT_EQ(server.layers_installed(), 2);
}

TEST_F(SaslBind, AutomaticModeReportsTheExchangeAndQuietModeNothing) {
  SaslServer server;
  server.Start();
  LDAP *ld = Connect(server.Url());
  testing::internal::CaptureStderr();
  int rc = Bind(ld, "DIGEST-MD5", "secret", LDAP_SASL_AUTOMATIC);
  std::string said = testing::internal::GetCapturedStderr();
  ASSERT_EQ(rc, LDAP_SUCCESS);
  std::string ssf = std::to_string(Ssf(ld));
  EXPECT_EQ(said, "SASL/DIGEST-MD5 authentication started\n"
                  "SASL username: alice\n"
                  "SASL SSF: " + ssf + "\n"
                  "SASL data security layer installed.\n");
  testing::internal::CaptureStderr();
  rc = Bind(ld, "DIGEST-MD5", "secret", LDAP_SASL_QUIET);
  said = testing::internal::GetCapturedStderr();
  ASSERT_EQ(rc, LDAP_SUCCESS);
  EXPECT_EQ(said, "");
  ldap_unbind_ext(ld, nullptr, nullptr);
}

TEST_F(SaslBind, ExchangeWithoutProtectionLeavesThePreviousLayer) {
  SaslServer server;
  server.Start();
  LDAP *ld = Connect(server.Url());
  ASSERT_EQ(Bind(ld, "DIGEST-MD5", "secret"), LDAP_SUCCESS);
  ber_len_t first_ssf = Ssf(ld);
  ASSERT_GT(first_ssf, 0u);
  ASSERT_EQ(ldap_set_option(ld, LDAP_OPT_X_SASL_SECPROPS, "maxssf=0"), LDAP_OPT_SUCCESS);
  ASSERT_EQ(Bind(ld, "DIGEST-MD5", "secret"), LDAP_SUCCESS);
  EXPECT_TRUE(HasSaslLayer(ld));
  EXPECT_EQ(Ssf(ld), first_ssf);
  EXPECT_EQ(WhoAmI(ld).substr(0, 7), "u:alice");
  ldap_unbind_ext(ld, nullptr, nullptr);
  server.Stop();
  EXPECT_EQ(server.layers_installed(), 1);
}

struct ExchangeCase {
  const char *what;
  const char *mech;      // empty: the server's list
  const char *password;  // empty: none to answer with
  bool success_data;     // the server's last challenge travels with its success response
  int rc;
  bool layer;
  int binds;  // BindRequests the server saw
  int searches;
};

TEST_F(SaslBind, ExchangesOfEachKind) {
  const ExchangeCase cases[] = {
      {"the mechanism taken from the server's list (EXTERNAL cannot work here)", nullptr,
       "secret", true, LDAP_SUCCESS, true, 2, 1},
      {"the last challenge in a response of its own, answered before the success",
       "DIGEST-MD5", "secret", false, LDAP_SUCCESS, true, 3, 0},
      {"SCRAM: the first message on the first request, the last one checked, no layer",
       "SCRAM-SHA-256", "secret", true, LDAP_SUCCESS, false, 2, 0},
      {"a wrong password", "DIGEST-MD5", "wrong", true, LDAP_INVALID_CREDENTIALS, false, 2, 0},
      {"quiet mode without a password cannot ask", "DIGEST-MD5", nullptr, true,
       LDAP_LOCAL_ERROR, false, 1, 0},
  };
  for (const ExchangeCase &c : cases) {
    SCOPED_TRACE(c.what);
    SaslServer server;
    if (!c.success_data) server.WithoutSuccessData();
    server.Start();
    LDAP *ld = Connect(server.Url());
    EXPECT_EQ(Bind(ld, c.mech, c.password), c.rc);
    EXPECT_EQ(HasSaslLayer(ld), c.layer);
    if (c.rc == LDAP_SUCCESS) {
      EXPECT_EQ(WhoAmI(ld).substr(0, 7), "u:alice");
    }
    ldap_unbind_ext(ld, nullptr, nullptr);
    server.Stop();
    EXPECT_EQ(server.binds(), c.binds);
    EXPECT_EQ(server.searches(), c.searches);
    EXPECT_EQ(server.layers_installed(), c.layer ? 1 : 0);
  }
}

TEST_F(SaslBind, ExternalOverALocalSocketOffersThePeerCredentials) {
  SaslServer server(dir_->path() + "/ldapi");
  server.Start();
  LDAP *ld = Connect(server.Url());
  ASSERT_EQ(Bind(ld, "EXTERNAL", nullptr), LDAP_SUCCESS);
  std::string expected = "gidNumber=" + std::to_string(getegid()) +
                         "+uidNumber=" + std::to_string(geteuid()) +
                         ",cn=peercred,cn=external,cn=auth";
  char *user = nullptr;
  ASSERT_EQ(ldap_get_option(ld, LDAP_OPT_X_SASL_USERNAME, &user), LDAP_OPT_SUCCESS);
  EXPECT_EQ(std::string(user), expected);
  ber_memfree(user);
  // EXTERNAL negotiates no layer of its own.
  EXPECT_FALSE(HasSaslLayer(ld));
  // The server's own name for the identity may carry its realm.
  EXPECT_EQ(WhoAmI(ld).rfind("u:" + expected, 0), 0u);
  ldap_unbind_ext(ld, nullptr, nullptr);
  server.Stop();
  EXPECT_EQ(server.external_id(), expected);
}

TEST_F(SaslBind, VersionTwoRefusesBeforeSendingAnything) {
  SaslServer server;
  server.Start();
  LDAP *ld = Connect(server.Url());
  int v2 = LDAP_VERSION2;
  ASSERT_EQ(ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &v2), LDAP_OPT_SUCCESS);
  EXPECT_EQ(Bind(ld, "DIGEST-MD5", "secret"), LDAP_NOT_SUPPORTED);
  ldap_unbind_ext(ld, nullptr, nullptr);
  server.Stop();
  // Nothing reached the server (its connection, if any, ended without a bind).
  EXPECT_EQ(server.binds(), 0);
}

}  // namespace
