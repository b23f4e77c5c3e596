// Probing another server's root DSE: the real program's supportedControl and
// supportedLDAPVersion values read over an outgoing connection, an attribute it lacks, a bind
// it refuses; and a scripted peer that sends no entry or refuses the search.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

#include "case_name.h"
#include "config/bind_settings.h"
#include "frontend/root_dse.h"
#include "ldap/scripted_peer.h"
#include "memory/memory.h"
#include "vdsd_server.h"
#include "vds/threads.h"

namespace {

// Version-3 settings for the URI, bound as the DN with the password when one is given.
class Probe {
 public:
  explicit Probe(const std::string &uri, const char *dn = nullptr, const char *pw = nullptr) {
    // The server's memory functions, which free the settings, need the thread layer.
    static const bool ready = [] {
      ldap_pvt_thread_initialize();
      vds_sl_mem_init();
      return true;
    }();
    (void)ready;
    ber_str2bv(uri.c_str(), 0, 1, &bc.bc_uri);
    bc.bc_version = 3;
    if (dn != nullptr) {
      bc.bc_bindmethod = LDAP_AUTH_SIMPLE;
      ber_str2bv(dn, 0, 1, &bc.bc_binddn);
      ber_str2bv(pw, 0, 1, &bc.bc_credentials);
    }
  }
  ~Probe() { bindconf_free(&bc); }
  Probe(const Probe &) = delete;
  Probe &operator=(const Probe &) = delete;
  BindConf bc{};
};

struct FeatureCase {
  const char *name;
  const char *attr;
  const char *value;
  const char *password;  // of the root DN
  int rc;
};

class DiscoverFeature : public ::testing::TestWithParam<FeatureCase> {
 protected:
  static void SetUpTestSuite() {
    server_ = vds_test::StartExampleServer(VDSD_PROGRAM_PATH);
    ASSERT_NE(server_, nullptr);
  }
  static void TearDownTestSuite() {
    if (server_ != nullptr) {
      EXPECT_EQ(server_->Stop(), 0) << server_->log();
    }
    server_.reset();
  }
  static std::unique_ptr<vds_test::VdsdServer> server_;
};

std::unique_ptr<vds_test::VdsdServer> DiscoverFeature::server_;

TEST_P(DiscoverFeature, ComparesTheRootDseValues) {
  const FeatureCase &k = GetParam();
  Probe probe(server_->ldap_url(), "cn=admin,cn=example", k.password);
  EXPECT_EQ(vds_discover_feature(&probe.bc, k.attr, k.value), k.rc);
}

INSTANTIATE_TEST_SUITE_P(
    RootDse, DiscoverFeature,
    ::testing::Values(
        FeatureCase{"PagedResultsControl", "supportedControl", "1.2.840.113556.1.4.319",
                    "secret", LDAP_COMPARE_TRUE},
        // Only a value equal to the whole text counts.
        FeatureCase{"PrefixOfAControl", "supportedControl", "1.2.840.113556.1.4.31", "secret",
                    LDAP_COMPARE_FALSE},
        FeatureCase{"VersionThree", "supportedLDAPVersion", "3", "secret", LDAP_COMPARE_TRUE},
        FeatureCase{"AttributeItLacks", "altServer", "ldap://x/", "secret",
                    LDAP_NO_SUCH_ATTRIBUTE},
        FeatureCase{"BindRefused", "supportedControl", "1.2.840.113556.1.4.319", "wrong",
                    LDAP_INVALID_CREDENTIALS}),
    vds_test::ByName());

// Searches answered by a script: no entry at all, or a refusal with its own code.
TEST(DiscoverFeatureScripted, NoEntryGivesZeroAndARefusalItsCode) {
  struct {
    const char *name;
    std::string done;  // the SearchResultDone of message 1
    int rc;
  } cases[] = {
      {"NoEntry", std::string("\x30\x0c\x02\x01\x01\x65\x07\x0a\x01\x00\x04\x00\x04\x00", 14), 0},
      {"Refused", std::string("\x30\x0c\x02\x01\x01\x65\x07\x0a\x01\x35\x04\x00\x04\x00", 14),
       LDAP_UNWILLING_TO_PERFORM},
  };
  for (const auto &c : cases) {
    ldap_test::ScriptedPeer peer;
    peer.Accept().Receive().Send(c.done).Receive().Close();
    peer.Start();
    Probe probe(peer.Url());
    EXPECT_EQ(vds_discover_feature(&probe.bc, "supportedControl", "1.2.3"), c.rc) << c.name;
    EXPECT_EQ(peer.Finish(), "") << c.name;
    ASSERT_EQ(peer.Received().size(), 2u) << c.name;  // the search, then the unbind
    EXPECT_NE(peer.Received()[0].find("supportedControl"), std::string::npos) << c.name;
  }
}

TEST(DiscoverFeatureScripted, AServerThatIsNotThereGivesServerDown) {
  Probe probe("ldap://127.0.0.1:" + std::to_string(vds_test::FreeLoopbackPort()) + "/");
  EXPECT_EQ(vds_discover_feature(&probe.bc, "supportedControl", "1.2.3"), LDAP_SERVER_DOWN);
}

}  // namespace
