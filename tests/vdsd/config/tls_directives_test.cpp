// The TLS directives: what each stores in the server's TLS handle and shows back, their
// refusals, deleting a value, the process-wide random file, and the rebuilt context that
// registers StartTLS.
#include <cstdlib>
#include <string>

#include "base/connection_settings.h"
#include "config/tls_directives.h"
#include "config_fixture.h"
#include "frontend/extended.h"
#include "lifecycle/life_cycle.h"
#include "refusal_cases.h"
#include "vds/ldap_server.h"

namespace config_test {
namespace {

using ::testing::HasSubstr;

// Each test gets a fresh handle, as the server makes one before it reads its configuration.
class TlsDirectivesTest : public ConfigTest {
 protected:
  void SetUp() override {
    ConfigTest::SetUp();
    ASSERT_EQ(ldap_create(&vds_tls_ld), LDAP_SUCCESS);
  }
  // The server context is released before the handle, and both globals are set to null. The random
  // file is not part of the handle and needs its own reset, and extops_kill drops a StartTLS
  // registration that a test made.
  void TearDown() override {
    if (vds_tls_ctx != nullptr) ldap_pvt_tls_ctx_free(vds_tls_ctx);
    vds_tls_ctx = nullptr;
    ldap_unbind_ext(vds_tls_ld, nullptr, nullptr);
    vds_tls_ld = nullptr;
    ldap_pvt_tls_set_option(nullptr, LDAP_OPT_X_TLS_RANDOM_FILE, nullptr);
    extops_kill();
    ConfigTest::TearDown();
  }

  // Deletes the row's value as the configuration backend does, then runs the clean-up it
  // leaves: the handler's result.
  int Delete(ConfigTable *ct) {
    ConfigContext c{};
    c.be = frontendDB;
    c.table_kind = CFT_GLOBAL;
    const int rc = config_del_vals(ct, &c);
    // config_del_vals only leaves the clean-up in the context; running it is the caller's task.
    // Here that rebuilds the TLS context from what remains in the handle.
    EXPECT_EQ(c.cleanup, config_tls_cleanup);
    if (c.cleanup != nullptr) c.cleanup(&c);
    return rc;
  }

  int HandleInt(int option) {
    // Starting at -1 keeps an option that was never delivered apart from a real value of 0.
    int value = -1;
    ldap_pvt_tls_get_option(vds_tls_ld, option, &value);
    return value;
  }
};

// One directive and the single value its row should show, which may be spelled differently from
// the input.
struct ShownCase {
  const char *name;
  const char *directive;  // keyword and value
  const char *shown;
};

class TlsShownBack : public TlsDirectivesTest, public ::testing::WithParamInterface<ShownCase> {};

TEST_P(TlsShownBack, AsTheTableSays) {
  const ShownCase &k = GetParam();
  const std::string line = k.directive;
  // The keyword is the text before the first space: "TLSVerifyClient demand" gives
  // TLSVerifyClient, which then finds the table row.
  const std::string keyword = line.substr(0, line.find(' '));
  Loaded got = Load(line + "\n");
  ASSERT_EQ(got.rc, 0) << got.log;
  // Comparing whole vectors also demands that exactly one value is shown.
  EXPECT_EQ(Emit(Row(keyword.c_str()), frontendDB), std::vector<std::string>{k.shown});
}

// Input is shown in one canonical form: true and ON both become hard, the number 2 becomes demand
// for TLSVerifyClient and all for TLSCRLCheck, and a protocol without a minor part gains ".0".
// File names come back unchanged, and the paths need not exist, since storing one does not open
// it.
INSTANTIATE_TEST_SUITE_P(
    Settings, TlsShownBack,
    ::testing::Values(ShownCase{"VerifyDemand", "TLSVerifyClient demand", "demand"},
                      ShownCase{"VerifyTrueIsHard", "TLSVerifyClient true", "hard"},
                      ShownCase{"VerifyOnIsHard", "TLSVerifyClient ON", "hard"},
                      ShownCase{"VerifyTwoIsDemand", "TLSVerifyClient 2", "demand"},
                      ShownCase{"VerifyTry", "TLSVerifyClient try", "try"},
                      ShownCase{"CrlPeer", "TLSCRLCheck peer", "peer"},
                      ShownCase{"CrlAllNumber", "TLSCRLCheck 2", "all"},
                      ShownCase{"ProtocolMin", "TLSProtocolMin 3.1", "3.1"},
                      ShownCase{"ProtocolMajorOnly", "TLSProtocolMin 3", "3.0"},
                      ShownCase{"CipherSuite", "TLSCipherSuite HIGH:!aNULL", "HIGH:!aNULL"},
                      ShownCase{"CertificateFile", "TLSCertificateFile /etc/cert.pem",
                                "/etc/cert.pem"},
                      ShownCase{"KeyFile", "TLSCertificateKeyFile /etc/key.pem", "/etc/key.pem"},
                      ShownCase{"CaFile", "TLSCACertificateFile /etc/ca.pem", "/etc/ca.pem"},
                      ShownCase{"CaPath", "TLSCACertificatePath /etc/ca.d", "/etc/ca.d"},
                      ShownCase{"DhFile", "TLSDHParamFile /etc/dh.pem", "/etc/dh.pem"}),
    vds_test::ByName());

// The version is packed into one integer with the minor part in the low byte: 3.1 is 3 * 256 + 1 =
// 769.
TEST_F(TlsDirectivesTest, ProtocolMinimumIsMajorTimes256PlusMinor) {
  ASSERT_EQ(Load("TLSProtocolMin 3.1\n").rc, 0);
  EXPECT_EQ(HandleInt(LDAP_OPT_X_TLS_PROTOCOL_MIN), 769);
}

struct RefusedCase {
  const char *name;
  const char *text;
  // %F stands for the path of the configuration file, which differs from run to run and is filled
  // in by Expand.
  const char *log;
};

class TlsRefused : public TlsDirectivesTest, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(TlsRefused, StopTheFile) {
  const RefusedCase &k = GetParam();
  Loaded got = Load(k.text);
  // The first refused line ends the load with 1, and the log must name the file and line.
  EXPECT_EQ(got.rc, 1);
  EXPECT_THAT(got.log, HasSubstr(Expand(k.log, ConfPath()))) << got.log;
}

// 3.256 is refused because a minor part of 256 does not fit the low byte and would read as 4.0.
// "1x" shows that a number must end where the word ends, even though it starts with a valid one.
INSTANTIATE_TEST_SUITE_P(
    Values, TlsRefused,
    ::testing::Values(
        RefusedCase{"MinorPast255", "TLSProtocolMin 3.256\n",
                    "%F: line 1: <TLSProtocolMin> handler exited with -1"},
        RefusedCase{"ProtocolNotANumber", "TLSProtocolMin tls1\n",
                    "%F: line 1: <TLSProtocolMin> handler exited with -1"},
        RefusedCase{"UnknownVerifyWord", "TLSVerifyClient sometimes\n",
                    "%F: line 1: <TLSVerifyClient> handler exited with -1"},
        RefusedCase{"VerifyNumberOutOfRange", "TLSVerifyClient 9\n",
                    "%F: line 1: <TLSVerifyClient> handler exited with -1"},
        RefusedCase{"CrlNumberWithTrailer", "TLSCRLCheck 1x\n",
                    "%F: line 1: unable to parse TLSCRLCheck \"1x\"\n"},
        RefusedCase{"MissingValue", "TLSCipherSuite\n",
                    "%F: line 1: keyword <TLSCipherSuite> missing <"}),
    vds_test::ByName());

// A mode has no empty state: after the delete the row still shows a value, none, whereas a deleted
// file name shows nothing.
TEST_F(TlsDirectivesTest, DeletingCrlCheckLeavesNone) {
  ASSERT_EQ(Load("TLSCRLCheck all\n").rc, 0);
  EXPECT_EQ(Emit(Row("TLSCRLCheck"), frontendDB), std::vector<std::string>{"all"});
  EXPECT_EQ(Delete(Row("TLSCRLCheck")), 0);
  EXPECT_EQ(Emit(Row("TLSCRLCheck"), frontendDB), std::vector<std::string>{"none"});
}

// The second setting is there to prove that the delete clears its own option only.
TEST_F(TlsDirectivesTest, DeletingAFileClearsIt) {
  ASSERT_EQ(Load("TLSCipherSuite HIGH\nTLSCertificateFile /etc/cert.pem\n").rc, 0);
  EXPECT_EQ(Delete(Row("TLSCertificateFile")), 0);
  EXPECT_TRUE(Emit(Row("TLSCertificateFile"), frontendDB).empty());
  EXPECT_EQ(Emit(Row("TLSCipherSuite"), frontendDB), std::vector<std::string>{"HIGH"});
}

TEST_F(TlsDirectivesTest, TheRandomFileIsAProcessSetting) {
  ASSERT_EQ(Load("TLSRandFile /var/rand\n").rc, 0);
  char *global = nullptr;
  // A null handle addresses the process-wide options. The string handed out belongs to the caller
  // and is given back with ber_memfree.
  ASSERT_EQ(ldap_pvt_tls_get_option(nullptr, LDAP_OPT_X_TLS_RANDOM_FILE, &global), 0);
  ASSERT_NE(global, nullptr);
  EXPECT_STREQ(global, "/var/rand");
  ber_memfree(global);
  char *own = nullptr;
  ldap_pvt_tls_get_option(vds_tls_ld, LDAP_OPT_X_TLS_RANDOM_FILE, &own);
  // The server's own handle must stay without the value, so the row has to read the process
  // setting to show it.
  EXPECT_EQ(own, nullptr);
  ber_memfree(own);
  EXPECT_EQ(Emit(Row("TLSRandFile"), frontendDB), std::vector<std::string>{"/var/rand"});
}

// The clean-up of a change makes the context from the settings and registers StartTLS; without
// any certificate or CA setting there is no TLS and nothing to register.
TEST_F(TlsDirectivesTest, TheCleanUpRebuildsTheContextAndRegistersStartTls) {
  berval starttls;
  // The berval borrows the constant's text; with length 0 the length is taken from the string
  // itself.
  ber_str2bv(vds_EXOP_START_TLS, 0, 0, &starttls);
  ConfigContext c{};
  // With nothing configured the clean-up still succeeds, so a server without TLS is not an error.
  EXPECT_EQ(config_tls_cleanup(&c), 0);
  EXPECT_EQ(vds_tls_ctx, nullptr);
  EXPECT_EQ(find_extop(extop_registry, &starttls), nullptr);

  const std::string cert = dir_ / "cert.pem";
  const std::string key = dir_ / "key.pem";
  // This makes a self-signed certificate for localhost with an unencrypted key, so no pass phrase
  // is asked for. The openssl command has to be on the path.
  const std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost"
                          " -keyout " + key + " -out " + cert + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  // Loading only stores the two file names; the context is built by the clean-up call after it.
  ASSERT_EQ(Load("TLSCertificateFile " + cert + "\nTLSCertificateKeyFile " + key + "\n").rc, 0);
  EXPECT_EQ(config_tls_cleanup(&c), 0);
  EXPECT_NE(vds_tls_ctx, nullptr);
  ExtopRegistration *reg = find_extop(extop_registry, &starttls);
  ASSERT_NE(reg, nullptr);
  EXPECT_EQ(reg->handler, starttls_extop);
  EXPECT_EQ(reg->flags, 0u);

  // A key file that cannot be read fails the rebuild; the context in force stays, for the
  // server and for its handle.
  void *in_force = vds_tls_ctx;
  std::string missing = key + ".missing";
  // The option is set directly on the handle, bypassing the directive, so the failure can only
  // come from the rebuild.
  ASSERT_EQ(ldap_pvt_tls_set_option(vds_tls_ld, LDAP_OPT_X_TLS_KEYFILE, missing.data()), 0);
  EXPECT_NE(config_tls_cleanup(&c), 0);
  EXPECT_EQ(vds_tls_ctx, in_force);
  void *handle_ctx = nullptr;
  // The handle is asked separately because it carries its own pointer to the context. The one
  // obtained here is released again after the comparison.
  ldap_pvt_tls_get_option(vds_tls_ld, LDAP_OPT_X_TLS_CTX, &handle_ctx);
  EXPECT_EQ(handle_ctx, in_force);
  ldap_pvt_tls_ctx_free(handle_ctx);
  // The failed rebuild must not withdraw StartTLS, since the old context still serves it.
  EXPECT_NE(find_extop(extop_registry, &starttls), nullptr);

  // Readable again, the next rebuild replaces it.
  std::string readable = key;
  ASSERT_EQ(ldap_pvt_tls_set_option(vds_tls_ld, LDAP_OPT_X_TLS_KEYFILE, readable.data()), 0);
  EXPECT_EQ(config_tls_cleanup(&c), 0);
  EXPECT_NE(vds_tls_ctx, nullptr);
  // in_force is compared as an address only; the context it named may be gone by now.
  EXPECT_NE(vds_tls_ctx, in_force);
}

}  // namespace
}  // namespace config_test
