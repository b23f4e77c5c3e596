// What a client says when an administrator's first tries fail: the real program serving with
// certificates made here with the openssl tool that a client refuses (expired, signed by an
// authority the client does not know, made for another name), asked by dirquery over ldaps and
// over StartTLS, where the TLS reason is the "additional info" line; and a bind without -x,
// which is SASL, where the message names the mechanism tried and points to -x.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "case_name.h"
#include "client_run.h"
#include "temp_dir.h"
#include "tls_support.h"
#include "vdsd_server.h"

namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using tools_test::ClientResult;
using tools_test::RunClient;

const char kProgram[] = VDSD_PROGRAM_PATH;
const char kDirquery[] = DIRQUERY;

constexpr char kDirectory[] = "database ldif\nsuffix cn=org\ndirectory %DIR%/db\n";
// A search any client may make: the root DSE's name alone.
const std::vector<std::string> kSearch = {"-b", "", "-s", "base", "-LLL", "1.1"};

std::vector<std::string> Lines(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The server certificates of the cases, made once for the suite, all for the key's own name
// 127.0.0.1 but the one made for another name; the clients trust the authority "ca".
class Certificates {
 public:
  Certificates() {
    tls_test::CertFactory f(dir_.path());
    ca_ = f.MakeCa("ca", "Trusted test authority");
    const std::string other = f.MakeCa("other", "Unknown test authority");
    const std::string own_name = "IP:127.0.0.1,DNS:localhost";
    f.MakeCert("trusted", "/CN=127.0.0.1", own_name, ca_);
    f.MakeCert("expired", "/CN=127.0.0.1", own_name, ca_, false, -1);
    f.MakeCert("unknown-authority", "/CN=127.0.0.1", own_name, other);
    f.MakeCert("wrong-name", "/CN=ldap.example.net", "DNS:ldap.example.net", ca_);
  }
  const std::string &ca() const { return ca_; }
  std::string cert(const std::string &name) const { return dir_ / (name + ".pem"); }
  std::string key(const std::string &name) const { return dir_ / (name + ".key"); }

 private:
  vds_test::TempDir dir_;
  std::string ca_;
};

enum class Transport { kLdaps, kStartTls };

struct MessageCase {
  const char *name;
  const char *cert;
  Transport transport;
  int status;
  // The client's standard error: its first line, and the end of the "additional info" line
  // after it (the TLS library's own code for the failure comes first); empty: no message.
  const char *first_line;
  const char *reason;
};

class TlsMessages : public ::testing::TestWithParam<MessageCase> {
 protected:
  static void SetUpTestSuite() { certs_ = std::make_unique<Certificates>(); }
  static void TearDownTestSuite() { certs_.reset(); }
  static std::unique_ptr<Certificates> certs_;
};
std::unique_ptr<Certificates> TlsMessages::certs_;

TEST_P(TlsMessages, CarryTheTlsReason) {
  const MessageCase &c = GetParam();
  vds_test::VdsdServer server(kProgram);
  server.set_ldaps(true);
  ASSERT_EQ(mkdir((server.dir() + "/db").c_str(), 0700), 0);
  ASSERT_TRUE(server.Start("TLSCertificateFile " + certs_->cert(c.cert) +
                           "\nTLSCertificateKeyFile " + certs_->key(c.cert) + "\n" + kDirectory))
      << server.log();

  std::vector<std::string> args = {"-x", "-H"};
  if (c.transport == Transport::kLdaps) {
    args.push_back(server.ldaps_url());
  } else {
    args.insert(args.end(), {server.ldap_url(), "-ZZ"});
  }
  args.insert(args.end(), kSearch.begin(), kSearch.end());
  // The CA comes from the environment, as an administrator gives it; nothing else is read but
  // the system's client configuration file.
  const ClientResult r = RunClient(kDirquery, args, "",
                                   {"!LDAPNOINIT", "LDAPTLS_CACERT=" + certs_->ca(),
                                    "HOME=" + server.dir()},
                                   "dirquery");
  EXPECT_EQ(r.status, c.status) << r.err;
  if (c.status == 0) {
    EXPECT_EQ(r.out, "dn:\n\n");
    EXPECT_EQ(r.err, "");
  } else {
    const std::vector<std::string> lines = Lines(r.err);
    ASSERT_EQ(lines.size(), 2u) << r.err;
    EXPECT_EQ(lines[0], c.first_line);
    EXPECT_THAT(lines[1], StartsWith("\tadditional info: "));
    EXPECT_THAT(lines[1], EndsWith(c.reason));
  }
  EXPECT_EQ(server.Stop(), 0) << server.log();
}

constexpr char kLdapsFailed[] = "ldap_sasl_bind(SIMPLE): Can't contact LDAP server (-1)";
constexpr char kStartTlsFailed[] = "ldap_start_tls: Connect error (-11)";
constexpr char kExpired[] = "certificate verify failed (certificate has expired)";
constexpr char kUnknownAuthority[] =
    "certificate verify failed (unable to get local issuer certificate)";
constexpr char kWrongName[] = "TLS: hostname does not match subjectAltName in peer certificate";

INSTANTIATE_TEST_SUITE_P(Cases, TlsMessages, ::testing::Values(
    MessageCase{"TrustedOverLdaps", "trusted", Transport::kLdaps, 0, "", ""},
    MessageCase{"TrustedOverStartTls", "trusted", Transport::kStartTls, 0, "", ""},
    MessageCase{"ExpiredOverLdaps", "expired", Transport::kLdaps, 255, kLdapsFailed, kExpired},
    MessageCase{"ExpiredOverStartTls", "expired", Transport::kStartTls, 1, kStartTlsFailed,
                kExpired},
    MessageCase{"UnknownAuthorityOverLdaps", "unknown-authority", Transport::kLdaps, 255,
                kLdapsFailed, kUnknownAuthority},
    MessageCase{"UnknownAuthorityOverStartTls", "unknown-authority", Transport::kStartTls, 1,
                kStartTlsFailed, kUnknownAuthority},
    MessageCase{"WrongNameOverLdaps", "wrong-name", Transport::kLdaps, 255, kLdapsFailed,
                kWrongName},
    MessageCase{"WrongNameOverStartTls", "wrong-name", Transport::kStartTls, 1,
                kStartTlsFailed, kWrongName}),
    vds_test::ByName());

// Without -x (and without -D) the bind is SASL: the client picks a mechanism the server offers,
// which asks for a name that nobody gives. The message names that mechanism and points to -x;
// with -x the same search is answered, and a SASL bind asked for by name gets no pointer.
TEST(SaslBindMessages, NameTheMechanismAndPointToSimpleBinds) {
  vds_test::VdsdServer server(kProgram);
  ASSERT_EQ(mkdir((server.dir() + "/db").c_str(), 0700), 0);
  ASSERT_TRUE(server.Start(kDirectory)) << server.log();
  // The SASL library's mechanisms keep the prompts of an exchange left unfinished (found by
  // their whole stack: the mechanism's module is unloaded by then).
  const std::string suppressions = server.dir() + "/lsan.supp";
  std::ofstream(suppressions) << "leak:sasl_client_step\n";
  const std::vector<std::string> env = {
      "LSAN_OPTIONS=fast_unwind_on_malloc=0:print_suppressions=0:suppressions=" + suppressions};
  auto search = [&](std::vector<std::string> args) {
    args.insert(args.end(), {"-H", server.ldap_url()});
    args.insert(args.end(), kSearch.begin(), kSearch.end());
    return RunClient(kDirquery, args, "", env, "dirquery");
  };

  const ClientResult forgot = search({});
  EXPECT_EQ(forgot.status, 254) << forgot.err;
  const std::string started = Lines(forgot.err).empty() ? "" : Lines(forgot.err)[0];
  ASSERT_THAT(started, StartsWith("SASL/")) << forgot.err;
  ASSERT_THAT(started, EndsWith(" authentication started")) << forgot.err;
  const std::string mech = started.substr(5, started.size() - 5 - 23);
  EXPECT_THAT(forgot.err,
              EndsWith("ldap_sasl_interactive_bind_s: Local error (-2)\n"
                       "\tadditional info: SASL/" + mech +
                       ": the mechanism's prompts were not all answered\n"
                       "dirquery: no -x was given, so a SASL bind was tried; -x asks for a "
                       "simple bind\n"));
  EXPECT_EQ(forgot.out, "");

  const ClientResult simple = search({"-x"});
  EXPECT_EQ(simple.status, 0) << simple.err;
  EXPECT_EQ(simple.out, "dn:\n\n");

  const ClientResult chosen = search({"-Y", mech});
  EXPECT_EQ(chosen.status, 254) << chosen.err;
  EXPECT_THAT(chosen.err, HasSubstr("\tadditional info: SASL/" + mech + ": "));
  EXPECT_THAT(chosen.err, Not(HasSubstr("-x")));
  EXPECT_EQ(server.Stop(), 0) << server.log();
}

}  // namespace
