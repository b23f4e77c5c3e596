// The server's TLS settings of the real program, read and changed through cn=config by an
// independent client (python3-ldap3), with certificates made by the openssl tool: the values
// shown for file settings, a certificate removed or replaced by one that
// cannot be read while TLS connections run, and StartTLS offered once TLS is set.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "vdsd_server.h"

namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Not;

// Prints the TLS attributes of cn=config as "NAME VALUE" lines.
constexpr char kShow[] = R"(import sys, ldap3
c = ldap3.Connection(ldap3.Server('127.0.0.1', port=int(sys.argv[1]), get_info=ldap3.NONE),
                     'cn=config', 'secret', auto_bind=True)
c.search('cn=config', '(objectClass=*)', ldap3.BASE,
         attributes=['vdcTLSVerifyClient', 'vdcTLSCRLCheck'])
for k, v in sorted(c.response[0]['raw_attributes'].items()):
    for x in v: print(k, x.decode())
)";

// The common part of the clients below: a connection bound as cn=config, an ldaps connection
// that answers "ldaps CODE" for a base search of the root DSE or "ldaps failed", and a
// modify that prints its code.
constexpr char kCommon[] = R"(import sys, ssl, ldap3
port, ldaps = int(sys.argv[1]), int(sys.argv[2])
c = ldap3.Connection(ldap3.Server('127.0.0.1', port=port, get_info=ldap3.NONE), 'cn=config',
                     'secret', auto_bind=True, raise_exceptions=False)
def tls_connection():
    tls = ldap3.Tls(validate=ssl.CERT_NONE)
    s = ldap3.Server('127.0.0.1', port=ldaps, use_ssl=True, tls=tls, get_info=ldap3.NONE)
    return ldap3.Connection(s, raise_exceptions=False)
def probe(t, label):
    try:
        if t.closed: t.open()
        t.search('', '(objectClass=*)', ldap3.BASE, attributes=['1.1'])
        print(label, t.result['result'])
    except Exception:
        print(label, 'failed')
def modify(changes):
    c.modify('cn=config', changes)
    print('modify', c.result['result'])
)";

// A certificate for the running server, made with the openssl tool.
class ConfigTlsOverTheWire : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.set_debug("0");
    server_.set_ldaps(true);
    cert_ = server_.dir() + "/cert.pem";
    key_ = server_.dir() + "/key.pem";
    const std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost"
                            " -keyout " + key_ + " -out " + cert_ + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  void TearDown() override {
    if (server_.running()) {
      EXPECT_EQ(server_.Stop(), 0) << server_.log();
    }
  }
  std::string Tls() const {
    return "TLSCertificateFile " + cert_ + "\nTLSCertificateKeyFile " + key_ + "\n";
  }
  static std::string Config(const std::string &tls) {
    return tls + "database config\nrootpw secret\n";
  }
  std::vector<std::string> Run(const std::string &steps) {
    return vds_test::RunPythonClient(server_.dir(), std::string(kCommon) + steps, server_.port(),
                                     {std::to_string(server_.ldaps_port())});
  }

  vds_test::VdsdServer server_{VDSD_PROGRAM_PATH};
  std::string cert_, key_;
};

struct ShownCase {
  const char *name;
  const char *line;  // configuration file line
  const char *shown;
};

class ConfigTlsShown : public ConfigTlsOverTheWire,
                       public ::testing::WithParamInterface<ShownCase> {};

TEST_P(ConfigTlsShown, AFileSettingIsShownByItsKeyword) {
  ASSERT_TRUE(server_.Start(Config(Tls() + GetParam().line + "\n"))) << server_.log();
  EXPECT_THAT(vds_test::RunPythonClient(server_.dir(), kShow, server_.port()),
              Contains(GetParam().shown));
}

INSTANTIATE_TEST_SUITE_P(
    Settings, ConfigTlsShown,
    ::testing::Values(
        ShownCase{"VerifyDemand", "TLSVerifyClient demand", "vdcTLSVerifyClient demand"},
        ShownCase{"VerifyTrueIsHard", "TLSVerifyClient true", "vdcTLSVerifyClient hard"},
        ShownCase{"VerifyTwoIsDemand", "TLSVerifyClient 2", "vdcTLSVerifyClient demand"},
        ShownCase{"CrlCheckUnsetIsNone", "", "vdcTLSCRLCheck none"},
        ShownCase{"CrlCheckPeer", "TLSCRLCheck peer", "vdcTLSCRLCheck peer"}),
    [](const ::testing::TestParamInfo<ShownCase> &info) { return info.param.name; });

TEST_F(ConfigTlsOverTheWire, AnUnreadableCertificateIsRefusedWhileTlsGoesOn) {
  ASSERT_TRUE(server_.Start(Config(Tls()))) << server_.log();
  EXPECT_THAT(
      Run("running = tls_connection()\n"
          "probe(running, 'before')\n"
          "modify({'vdcTLSCertificateFile': [(ldap3.MODIFY_REPLACE, ['/nonexistent/cert.pem'])]})\n"
          "probe(running, 'running')\n"
          "probe(tls_connection(), 'new')\n"
          "c.search('cn=config', '(objectClass=*)', ldap3.BASE, "
          "attributes=['vdcTLSCertificateFile'])\n"
          "print(c.response[0]['raw_attributes']['vdcTLSCertificateFile'][0].decode() == '" +
          cert_ + "')\n"),
      ElementsAre("before 0", "modify 80", "running 0", "new 0", "True"));
}

TEST_F(ConfigTlsOverTheWire, DeletingTheCertificateEndsNewHandshakes) {
  ASSERT_TRUE(server_.Start(Config(Tls()))) << server_.log();
  EXPECT_THAT(Run("probe(tls_connection(), 'before')\n"
                  "modify({'vdcTLSCertificateFile': [(ldap3.MODIFY_DELETE, [])],\n"
                  "        'vdcTLSCertificateKeyFile': [(ldap3.MODIFY_DELETE, [])]})\n"
                  "probe(tls_connection(), 'after')\n"),
              ElementsAre("before 0", "modify 0", "after failed"));
}

// Without TLS at start-up, StartTLS is not offered; setting a certificate through cn=config
// makes the context and offers it.
TEST_F(ConfigTlsOverTheWire, StartTlsIsOfferedOnceTlsIsSet) {
  server_.set_ldaps(false);
  ASSERT_TRUE(server_.Start(Config(""))) << server_.log();
  const std::string starttls = "1.3.6.1.4.1.1466.20037";
  EXPECT_THAT(
      Run("def offered():\n"
          "    c.search('', '(objectClass=*)', ldap3.BASE, attributes=['supportedExtension'])\n"
          "    exts = [x.decode() for x in c.response[0]['raw_attributes']['supportedExtension']]\n"
          "    print('offered', '" + starttls + "' in exts)\n"
          "offered()\n"
          "modify({'vdcTLSCertificateFile': [(ldap3.MODIFY_ADD, ['" + cert_ + "'])],\n"
          "        'vdcTLSCertificateKeyFile': [(ldap3.MODIFY_ADD, ['" + key_ + "'])]})\n"
          "offered()\n"
          "t = ldap3.Connection(ldap3.Server('127.0.0.1', port=port, get_info=ldap3.NONE,\n"
          "    tls=ldap3.Tls(validate=ssl.CERT_NONE)))\n"
          "t.open()\n"
          "print('starttls', t.start_tls())\n"),
      ElementsAre("offered False", "modify 0", "offered True", "starttls True"));
}

}  // namespace
