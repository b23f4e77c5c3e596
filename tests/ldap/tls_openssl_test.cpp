// TLS on OpenSSL: contexts from the settings, the host-name check, the require-certificate
// levels, the protocol minimum, Diffie-Hellman parameters, certificate names, and the TLS
// Sockbuf layer with a server accept that is resumed.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "ber/support.h"
#include "tls_support.h"

namespace {

using tls_test::CertFactory;
using tls_test::MemoryHandshake;
using tls_test::TlsOptions;

// Every line of the library at every level, while it lives.
class LibraryLog {
 public:
  // The level is a global of the library, so it is saved here and put back by the destructor. All
  // bits set turns on every kind of message. Declare the object just before the call under test:
  // it also holds what later calls log in the same scope.
  LibraryLog() : saved_(ldap_int_global_options.lopt_debug) {
    ldap_int_global_options.lopt_debug = -1;
  }
  ~LibraryLog() { ldap_int_global_options.lopt_debug = saved_; }
  const std::string &str() const { return capture_.str(); }

 private:
  int saved_;
  ber_test::LogCapture capture_;
};

// Whether the TLS library offers any suite of finite-field DHE key exchange: some builds of
// it, or the system's configuration, leave them all out.
bool LibraryOffersDheSuites() {
  SSL_CTX *ctx = SSL_CTX_new(TLS_method());
  if (ctx == nullptr) return false;
  // Setting a cipher list fails when no suite matches it, which answers the question without a
  // handshake.
  const bool offered = SSL_CTX_set_cipher_list(ctx, "kDHE") == 1;
  SSL_CTX_free(ctx);
  // The failed attempt leaves an entry in the thread's OpenSSL error queue, which a later call
  // could take for its own error.
  ERR_clear_error();
  return offered;
}

// What the certificate tool is given: a subject in slash form and a list of alternative names with
// their kinds, such as DNS: or IP:.
struct CertSpec {
  const char *subject;
  const char *san;
};

// Certificates of the host-name table, by name.
const std::map<std::string, CertSpec> kHostCerts = {
    {"dns", {"/O=Example/CN=ignored.example.com", "DNS:host.example.com"}},
    {"wild", {"/CN=x", "DNS:*.example.com"}},
    {"partial", {"/CN=x", "DNS:f*.example.com"}},
    {"ip4", {"/CN=unrelated", "IP:10.1.2.3"}},
    {"dns_ip_text", {"/CN=10.1.2.3", "DNS:10.1.2.3"}},
    {"ip_other_cn", {"/CN=10.1.2.3", "IP:10.9.9.9"}},
    {"ip6", {"/CN=x", "IP:::1"}},
    {"cn", {"/O=Example/CN=host.example.com", ""}},
    {"cn_wild", {"/CN=*.example.com", ""}},
    {"cn_wild_ip", {"/CN=*.2.3.4", ""}},
    {"two_cn", {"/CN=first.example.com/CN=host.example.com", ""}},
    {"two_cn_rev", {"/CN=host.example.com/CN=last.example.com", ""}},
    {"no_cn", {"/O=Example", ""}},
    {"dns_and_cn", {"/CN=host.example.com", "DNS:other.example.com"}},
    {"self", {"/CN=x", "DNS:myhost.test"}},
};

// Making keys and certificates runs an external tool, so it happens once for the suite and the
// tests share the resulting paths. Contexts and handshakes are made anew inside each test.
// TlsLayer builds on this class and adds a socket pair.
class TlsOpenssl : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A peer that has gone away makes writes fail instead of ending the process.
    signal(SIGPIPE, SIG_IGN);
    dir_ = new vds_test::TempDir();
    CertFactory f(dir_->path());
    ca_ = f.MakeCa("ca", "Test CA");
    other_ca_ = f.MakeCa("other", "Other CA");
    server_ = f.MakeCert("server", "/O=Example/CN=host.example.com",
                         "DNS:host.example.com,DNS:localhost,IP:127.0.0.1", ca_);
    client_ = f.MakeCert("client", "/O=Example/OU=People/CN=client", "", ca_);
    // The only certificate asked for with the extra true argument. The Diffie-Hellman test uses it
    // with a DHE-RSA suite, which needs an RSA certificate on the server.
    rsa_server_ = f.MakeCert("rsa", "/CN=rsa.example.com", "DNS:rsa.example.com", ca_, true);
    // One certificate for each row of kHostCerts, all from the trusted CA, so that a refusal in
    // the host-name tests cannot come from the chain.
    for (const auto &[name, spec] : kHostCerts) {
      host_certs_[name] = f.MakeCert(name, spec.subject, spec.san, ca_);
    }
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  static vds_test::TempDir *dir_;
  static std::string ca_, other_ca_, server_, client_, rsa_server_;
  static std::map<std::string, std::string> host_certs_;
};

vds_test::TempDir *TlsOpenssl::dir_ = nullptr;
std::string TlsOpenssl::ca_, TlsOpenssl::other_ca_, TlsOpenssl::server_, TlsOpenssl::client_,
    TlsOpenssl::rsa_server_;
std::map<std::string, std::string> TlsOpenssl::host_certs_;

TEST_F(TlsOpenssl, ImplementationNameAndServerSessionIdContext) {
  EXPECT_STREQ(ldap_int_tls_impl.ti_name, "OpenSSL");
  TlsOptions client, server;
  // Context(0) gives a client context and Context(1) a server context, here and in the tests
  // below.
  MemoryHandshake hs(client.CaFile(ca_).Context(0), server.Cert(server_).Context(1));
  ASSERT_TRUE(hs.Run());
  unsigned int len = 0;
  // The id context is a byte array with a length and no terminator, so the string is built from
  // both.
  const unsigned char *id = SSL_SESSION_get0_id_context(SSL_get_session(hs.server()), &len);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(id), len), "Valdrine");
}

struct ContextFailure {
  const char *what;
  std::function<void(TlsOptions &, const std::string &dir)> set;
  std::string message;  // with %d for the directory
};

TEST_F(TlsOpenssl, ContextSetUpFailuresAreLoggedAndLeaveNoContext) {
  const std::string d = dir_->path();
  // Each row makes one setting bad. The DH row also sets a valid certificate, so the file is the
  // only thing that can fail. The protocol number is shown as its high and low byte: 0x3ff is 3
  // and 255, hence "3.255".
  const ContextFailure cases[] = {
      {"cipher list", [](TlsOptions &o, const std::string &) { o.Ciphers("NO-SUCH-CIPHER"); },
       "TLS: could not set cipher list NO-SUCH-CIPHER.\n"},
      {"CA file", [](TlsOptions &o, const std::string &dir) { o.CaFile(dir + "/missing.pem"); },
       "TLS: could not load verify locations (file:`" + d + "/missing.pem',dir:`').\n"},
      {"certificate",
       [](TlsOptions &o, const std::string &dir) {
         o.Cert(dir + "/missing.pem");
       },
       "TLS: could not use certificate `" + d + "/missing.pem'.\n"},
      {"DH file",
       [this](TlsOptions &o, const std::string &dir) {
         o.Cert(server_).DhFile(dir + "/missing-dh.pem");
       },
       "TLS: could not use DH parameters file `" + d + "/missing-dh.pem'.\n"},
      {"protocol minimum", [](TlsOptions &o, const std::string &) { o.ProtocolMin(0x3ff); },
       "TLS: could not set protocol minimum 3.255.\n"},
  };
  for (const auto &c : cases) {
    TlsOptions o;
    c.set(o, d);
    // Made after the options are set, so the captured text is that of building the context.
    LibraryLog log;
    EXPECT_EQ(o.Context(0), nullptr) << c.what;
    EXPECT_EQ(o.rc(), -1) << c.what;
    EXPECT_NE(log.str().find(c.message), std::string::npos) << c.what << ": " << log.str();
  }
}

TEST_F(TlsOpenssl, ServerWithoutAnyTlsSettingIsNotSupported) {
  TlsOptions server;
  // A server cannot do without any TLS setting, and the result differs from the -1 of a setting
  // that failed to load. A client with none still gets a context.
  EXPECT_EQ(server.Context(1), nullptr);
  EXPECT_EQ(server.rc(), LDAP_NOT_SUPPORTED);
  TlsOptions client;
  EXPECT_NE(client.Context(0), nullptr);
  EXPECT_EQ(client.rc(), 0);
}

TEST_F(TlsOpenssl, ProtocolMinimumIsEnforcedAsAMinimum) {
  TlsOptions server;
  SSL_CTX *sctx = server.Cert(server_).Context(1);
  ASSERT_NE(sctx, nullptr);
  // Capping the server at TLS 1.2 makes the client's minimum decide: one above the cap leaves no
  // version in common.
  SSL_CTX_set_max_proto_version(sctx, TLS1_2_VERSION);

  TlsOptions strict;
  // The high byte is the major and the low byte the minor protocol number, so 0x304 stands for TLS
  // 1.3, as the check on the context confirms.
  SSL_CTX *cctx = strict.CaFile(ca_).ProtocolMin(0x304).Context(0);
  ASSERT_NE(cctx, nullptr);
  EXPECT_EQ(SSL_CTX_get_min_proto_version(cctx), TLS1_3_VERSION);
  MemoryHandshake refused(cctx, sctx);
  EXPECT_FALSE(refused.Run());

  TlsOptions enough;
  // 0x303 is TLS 1.2, exactly what the server allows at most, so the handshake shows that the
  // minimum itself is still accepted.
  cctx = enough.CaFile(ca_).ProtocolMin(0x303).Context(0);
  MemoryHandshake accepted(cctx, sctx);
  EXPECT_TRUE(accepted.Run());
  EXPECT_EQ(SSL_version(accepted.client()), TLS1_2_VERSION);
}

// What the client's handshake should do at one level, for a server certificate it can verify and
// for one it cannot.
struct LevelCase {
  int level;
  bool trusted_ok;    // the server certificate is signed by the client's CA
  bool untrusted_ok;  // it is not
};

TEST_F(TlsOpenssl, ClientRequireCertificateLevels) {
  TlsOptions server;
  // One server context serves every row; only the client's level and CA file change.
  SSL_CTX *sctx = server.Cert(server_).Context(1);
  ASSERT_NE(sctx, nullptr);
  const LevelCase cases[] = {
      {LDAP_OPT_X_TLS_NEVER, true, true},  {LDAP_OPT_X_TLS_HARD, true, false},
      {LDAP_OPT_X_TLS_DEMAND, true, false}, {LDAP_OPT_X_TLS_ALLOW, true, true},
      {LDAP_OPT_X_TLS_TRY, true, false},
  };
  for (const auto &c : cases) {
    TlsOptions trusted, untrusted;
    MemoryHandshake good(trusted.CaFile(ca_).RequireCert(c.level).Context(0), sctx);
    EXPECT_EQ(good.Run(), c.trusted_ok) << "level " << c.level;
    // Started after the good handshake, so a line about a verification error can only come from
    // the bad one.
    LibraryLog log;
    MemoryHandshake bad(untrusted.CaFile(other_ca_).RequireCert(c.level).Context(0), sctx);
    EXPECT_EQ(bad.Run(), c.untrusted_ok) << "level " << c.level;
    if (c.level != LDAP_OPT_X_TLS_NEVER) {
      // Verification failures are logged also where they are accepted.
      EXPECT_NE(log.str().find("TLS certificate verification: Error, "), std::string::npos)
          << "level " << c.level;
    }
  }
}

TEST_F(TlsOpenssl, ServerRequireCertificateLevels) {
  TlsOptions with_cert, without_cert;
  // Both client contexts trust the server's CA, so a failing handshake is due to the client's own
  // certificate or the lack of one.
  SSL_CTX *client_with = with_cert.CaFile(ca_).Cert(client_).Context(0);
  SSL_CTX *client_without = without_cert.CaFile(ca_).Context(0);
  // Only the outcome without a client certificate varies: a valid one is accepted at all five
  // levels. A missing certificate passes at TRY, although a client at TRY refuses a server
  // certificate it cannot verify.
  struct {
    int level;
    bool without_ok;
  } cases[] = {{LDAP_OPT_X_TLS_NEVER, true},
               {LDAP_OPT_X_TLS_HARD, false},
               {LDAP_OPT_X_TLS_DEMAND, false},
               {LDAP_OPT_X_TLS_ALLOW, true},
               {LDAP_OPT_X_TLS_TRY, true}};
  for (const auto &c : cases) {
    TlsOptions server;
    // The CA file lets the server verify the client's certificate when the level makes it ask for
    // one.
    SSL_CTX *sctx = server.Cert(server_).CaFile(ca_).RequireCert(c.level).Context(1);
    ASSERT_NE(sctx, nullptr);
    MemoryHandshake with(client_with, sctx);
    EXPECT_TRUE(with.Run()) << "level " << c.level;
    MemoryHandshake without(client_without, sctx);
    // TLS 1.3 clients finish before the server has judged them; the server side decides.
    without.Run();
    EXPECT_EQ(SSL_is_init_finished(without.server()) == 1, c.without_ok) << "level " << c.level;
  }
}

// One certificate checked against one name the client meant to connect to.
struct HostCase {
  const char *cert;
  const char *name;
  int rc;
  const char *diagnostic;  // the handle's text after a failure
};

// The three texts tell which check gave the verdict: the alternative names, the CN used in their
// place, or a subject that has no CN to compare.
constexpr char kSanText[] = "TLS: hostname does not match subjectAltName in peer certificate";
constexpr char kCnText[] = "TLS: hostname does not match CN in peer certificate";
constexpr char kNoCnText[] = "TLS: unable to get CN from peer certificate";

const HostCase kHostCases[] = {
    {"dns", "host.example.com", 0, nullptr},
    {"dns", "HOST.Example.COM", 0, nullptr},
    {"dns", "other.example.com", LDAP_CONNECT_ERROR, kSanText},
    {"wild", "a.example.com", 0, nullptr},
    {"wild", "example.com", LDAP_CONNECT_ERROR, kSanText},
    {"wild", "a.b.example.com", LDAP_CONNECT_ERROR, kSanText},
    {"partial", "foo.example.com", LDAP_CONNECT_ERROR, kSanText},
    {"ip4", "10.1.2.3", 0, nullptr},
    {"ip4", "10.1.2.4", LDAP_CONNECT_ERROR, kCnText},
    {"dns_ip_text", "10.1.2.3", LDAP_CONNECT_ERROR, kSanText},
    {"ip_other_cn", "10.1.2.3", 0, nullptr},
    {"ip6", "::1", 0, nullptr},
    {"ip6", "::2", LDAP_CONNECT_ERROR, kCnText},
    {"cn", "host.example.com", 0, nullptr},
    {"cn", "other.example.com", LDAP_CONNECT_ERROR, kCnText},
    {"cn_wild", "a.example.com", 0, nullptr},
    {"cn_wild", "a.b.example.com", LDAP_CONNECT_ERROR, kCnText},
    {"cn_wild_ip", "1.2.3.4", LDAP_CONNECT_ERROR, kCnText},
    {"two_cn", "host.example.com", 0, nullptr},
    {"two_cn_rev", "host.example.com", LDAP_CONNECT_ERROR, kCnText},
    {"no_cn", "host.example.com", LDAP_CONNECT_ERROR, kNoCnText},
    {"dns_and_cn", "host.example.com", LDAP_CONNECT_ERROR, kSanText},
};

TEST_F(TlsOpenssl, HostNameCheckTable) {
  TlsOptions client;
  SSL_CTX *cctx = client.CaFile(ca_).Context(0);
  LDAP *ld = nullptr;
  // The handle is never connected; it is there to receive the error text of the check.
  ASSERT_EQ(ldap_create(&ld), LDAP_SUCCESS);
  for (const auto &c : kHostCases) {
    TlsOptions server;
    SSL_CTX *sctx = server.Cert(host_certs_.at(c.cert)).Context(1);
    ASSERT_NE(sctx, nullptr) << c.cert;
    MemoryHandshake hs(cctx, sctx);
    // The handshake succeeds for every certificate, because the library's host-name check is a
    // separate call made afterwards.
    ASSERT_TRUE(hs.Run()) << c.cert;
    // Drops the text of the row before, so that a row which sets none cannot pass on an old
    // message.
    ber_memfree(ld->ld_error);
    ld->ld_error = nullptr;
    EXPECT_EQ(ldap_pvt_tls_check_hostname(ld, hs.client(), c.name), c.rc)
        << c.cert << " " << c.name;
    if (c.diagnostic != nullptr) {
      ASSERT_NE(ld->ld_error, nullptr) << c.cert << " " << c.name;
      EXPECT_STREQ(ld->ld_error, c.diagnostic) << c.cert << " " << c.name;
    }
  }
  ldap_destroy(ld);
}

TEST_F(TlsOpenssl, LoopbackNameIsCheckedAsThisHostsName) {
  TlsOptions client, server;
  MemoryHandshake hs(client.CaFile(ca_).Context(0),
                     server.Cert(host_certs_.at("self")).Context(1));
  ASSERT_TRUE(hs.Run());
  // The host name is a global of the library, so it is swapped under the library's own mutex, and
  // the mutex is released before the checks run.
  LDAP_MUTEX_LOCK(&ldap_int_hostname_mutex);
  char *saved = ldap_int_hostname;
  // The literal must not be written to or freed, so it may stand here only until the saved pointer
  // is put back.
  ldap_int_hostname = const_cast<char *>("myhost.test");
  LDAP_MUTEX_UNLOCK(&ldap_int_hostname_mutex);
  // The certificate names only myhost.test, so a result of 0 shows that localhost, in any case,
  // and a null name were replaced by this host's name. The last check shows that other names are
  // compared as given.
  EXPECT_EQ(ldap_pvt_tls_check_hostname(nullptr, hs.client(), "localhost"), 0);
  EXPECT_EQ(ldap_pvt_tls_check_hostname(nullptr, hs.client(), "LOCALHOST"), 0);
  EXPECT_EQ(ldap_pvt_tls_check_hostname(nullptr, hs.client(), nullptr), 0);
  // The checks between the swap and the restore are EXPECT, so a failing one cannot leave the test
  // before the saved name is back.
  EXPECT_EQ(ldap_pvt_tls_check_hostname(nullptr, hs.client(), "other.test"),
            LDAP_CONNECT_ERROR);
  LDAP_MUTEX_LOCK(&ldap_int_hostname_mutex);
  ldap_int_hostname = saved;
  LDAP_MUTEX_UNLOCK(&ldap_int_hostname_mutex);
}

TEST_F(TlsOpenssl, UnverifiedPeerPassesTheHostCheckWithALoggedLine) {
  TlsOptions client, server;
  // The client trusts a different CA, so verification fails, but at ALLOW the handshake completes
  // all the same.
  MemoryHandshake hs(client.CaFile(other_ca_).RequireCert(LDAP_OPT_X_TLS_ALLOW).Context(0),
                     server.Cert(server_).Context(1));
  ASSERT_TRUE(hs.Run());
  LibraryLog log;
  // Even a wrong name gives 0: a certificate that failed verification is treated as no
  // certificate, and the log line is the only sign that nothing was compared.
  EXPECT_EQ(ldap_pvt_tls_check_hostname(nullptr, hs.client(), "wrong.example.com"), 0);
  EXPECT_NE(log.str().find("TLS: unable to get peer certificate.\n"), std::string::npos);
  berval dn{};
  // For the same reason the peer has no name to offer.
  EXPECT_EQ(ldap_pvt_tls_get_peer_dn(hs.client(), &dn, nullptr, 0), LDAP_INVALID_CREDENTIALS);
}

TEST_F(TlsOpenssl, CertificateNamesStrengthAndVerifyErrorText) {
  TlsOptions client, server;
  // The server has to demand a certificate, or it would have no peer name to report for the
  // client.
  server.Cert(server_).CaFile(ca_).RequireCert(LDAP_OPT_X_TLS_DEMAND);
  MemoryHandshake hs(client.CaFile(ca_).Cert(client_).Context(0), server.Context(1));
  ASSERT_TRUE(hs.Run());
  berval dn{};
  // On success the DN is allocated for the caller, so it is freed before the variable is used
  // again. The second argument of each check differs in order from the subject:
  // /O=Example/CN=host.example.com becomes cn=host.example.com,o=Example.
  ASSERT_EQ(ldap_pvt_tls_get_peer_dn(hs.client(), &dn, nullptr, 0), 0);
  EXPECT_EQ(std::string(dn.bv_val, dn.bv_len), "cn=host.example.com,o=Example");
  ber_memfree(dn.bv_val);
  ASSERT_EQ(ldap_pvt_tls_get_my_dn(hs.client(), &dn, nullptr, 0), 0);
  EXPECT_EQ(std::string(dn.bv_val, dn.bv_len), "cn=client,ou=People,o=Example");
  ber_memfree(dn.bv_val);
  // The server's view of its peer has to equal the client's view of itself.
  ASSERT_EQ(ldap_pvt_tls_get_peer_dn(hs.server(), &dn, nullptr, 0), 0);
  EXPECT_EQ(std::string(dn.bv_val, dn.bv_len), "cn=client,ou=People,o=Example");
  ber_memfree(dn.bv_val);
  EXPECT_GE(ldap_pvt_tls_get_strength(hs.client()), 128);

  // A client without its own certificate has no local name.
  TlsOptions bare, plain;
  MemoryHandshake anonymous(bare.CaFile(ca_).Context(0), plain.Cert(server_).Context(1));
  ASSERT_TRUE(anonymous.Run());
  EXPECT_EQ(ldap_pvt_tls_get_my_dn(anonymous.client(), &dn, nullptr, 0),
            LDAP_INVALID_CREDENTIALS);

  // A verification failure names its reason.
  TlsOptions untrusted;
  // The default level is enough here: with no RequireCert call the client already refuses a
  // certificate from a CA it does not know.
  MemoryHandshake failed(untrusted.CaFile(other_ca_).Context(0), plain.Context(1));
  ASSERT_FALSE(failed.Run());
  char buf[256];
  // Has to run before the OpenSSL error queue is cleared, because the text is made from the error
  // the failed handshake left. The buffer is room for the message, which adds the reason of the
  // verification in parentheses.
  const char *msg = ldap_int_tls_impl.ti_session_errmsg(failed.client(), -1, buf, sizeof buf);
  ASSERT_NE(msg, nullptr);
  EXPECT_NE(std::string(msg).find("certificate verify failed (unable to get local issuer "
                                  "certificate)"),
            std::string::npos)
      << msg;
  // Leaves no stale error for the tests that follow in this thread.
  ERR_clear_error();
}

TEST_F(TlsOpenssl, DhParameterFilesGiveEverySizeAndNoneBelowTheMinimum) {
  // A 1024-bit group (the 1024-bit MODP prime of RFC 2409) and two published larger ones.
  std::string dh = dir_->path() + "/dh.pem";
  std::string weak = dir_->path() + "/weak";
  {
    // Describes an ASN.1 sequence of the prime and the generator, the form of a DH parameter file,
    // for the openssl tool to encode. The enclosing block closes the file, and so flushes it,
    // before the tool reads it.
    std::ofstream cnf(weak + ".cnf");
    cnf << "asn1=SEQUENCE:dh\n[dh]\np=INTEGER:0x"
           "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22"
           "514A08798E3404DDEF9519B3CD3A431B302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6"
           "F44C42E9A637ED6B0BFF5CB6F406B7EDEE386BFB5A899FA5AE9F24117C4B1FE649286651ECE65381"
           "FFFFFFFFFFFFFFFF\ng=INTEGER:2\n";
  }
  // The first two commands turn the description into DER and then PEM, starting the file; the next
  // two append a 3072-bit and a 4096-bit group. Joined with &&, a failing step fails the whole
  // line.
  ASSERT_TRUE(tls_test::Run("openssl asn1parse -genconf " + weak + ".cnf -noout -out " + weak +
                            ".der && openssl dhparam -inform DER -in " + weak + ".der > " + dh +
                            " && openssl genpkey -genparam -algorithm DH -pkeyopt "
                            "group:ffdhe3072 >> " +
                            dh +
                            " && openssl genpkey -genparam -algorithm DH -pkeyopt "
                            "group:ffdhe4096 >> " +
                            dh));
  TlsOptions server;
  LibraryLog log;
  // A group that is too small is skipped with a log line and does not spoil the file: the context
  // is still made and the larger groups are used.
  SSL_CTX *sctx = server.Cert(rsa_server_).DhFile(dh).Context(1);
  ASSERT_NE(sctx, nullptr);
  EXPECT_NE(log.str().find("TLS: DH parameters of 1024 bits in `" + dh +
                           "' are too small, skipped.\n"),
            std::string::npos)
      << log.str();

  evp_pkey_st *p3072 = ldap_int_tls_tmp_dh(3072);
  ASSERT_NE(p3072, nullptr);
  EXPECT_EQ(EVP_PKEY_get_bits(p3072), 3072);
  // The same pointer comes back on a second call, so the library keeps the key and the test must
  // not free it.
  EXPECT_EQ(ldap_int_tls_tmp_dh(3072), p3072);
  ASSERT_NE(ldap_int_tls_tmp_dh(4096), nullptr);
  EXPECT_EQ(EVP_PKEY_get_bits(ldap_int_tls_tmp_dh(4096)), 4096);
  ASSERT_NE(ldap_int_tls_tmp_dh(1024), nullptr);
  // Asking for 1024 bits gives 2048, the minimum, even though the file holds no group of that
  // size.
  EXPECT_EQ(EVP_PKEY_get_bits(ldap_int_tls_tmp_dh(1024)), 2048);

  // A DHE suite uses a group of the minimum size.
  if (!LibraryOffersDheSuites())
    GTEST_SKIP() << "the TLS library here offers no DHE suite to take the group";
  TlsOptions client;
  // The single suite leaves the handshake no other key exchange to fall back on.
  SSL_CTX *cctx = client.CaFile(ca_).Ciphers("DHE-RSA-AES128-GCM-SHA256").Context(0);
  ASSERT_NE(cctx, nullptr);
  // The suite belongs to TLS 1.2; under TLS 1.3 the cipher list would not decide the key exchange.
  SSL_CTX_set_max_proto_version(cctx, TLS1_2_VERSION);
  MemoryHandshake hs(cctx, sctx);
  ASSERT_TRUE(hs.Run());
  EVP_PKEY *peer = nullptr;
  // The key is the server's temporary one as the client saw it. The call hands over a reference,
  // which is freed below.
  ASSERT_EQ(SSL_get_peer_tmp_key(hs.client(), &peer), 1);
  EXPECT_EQ(EVP_PKEY_get_bits(peer), 2048);
  EVP_PKEY_free(peer);
}

// ---- The TLS layer on a Sockbuf --------------------------------------------------------------

class TlsLayer : public TlsOpenssl {
 protected:
  // The first descriptor is the server's end and the second the client's, each under its own
  // Sockbuf with the descriptor layer at the bottom, where the TLS layer is later put on top. Only
  // the server's end is non-blocking: accept has to return and be called again, while the client
  // simply blocks in its own thread.
  void SetUp() override {
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0);
    server_sb_ = ber_sockbuf_alloc();
    client_sb_ = ber_sockbuf_alloc();
    ber_sockbuf_add_io(server_sb_, &ber_sockbuf_io_fd, LBER_SBIOD_LEVEL_PROVIDER, &fds_[0]);
    ber_sockbuf_add_io(client_sb_, &ber_sockbuf_io_fd, LBER_SBIOD_LEVEL_PROVIDER, &fds_[1]);
    ber_sockbuf_ctrl(server_sb_, LBER_SB_OPT_SET_NONBLOCK, server_sb_);
  }
  void TearDown() override {
    // A test may free the client's Sockbuf itself to close the connection, and then sets the
    // pointer to null.
    if (client_sb_ != nullptr) ber_sockbuf_free(client_sb_);
    ber_sockbuf_free(server_sb_);
  }

  // The client's handshake, run in a thread of its own.
  std::thread Connect(SSL_CTX *cctx) {
    // The thread uses the fixture and the context, so it has to be joined before either goes away.
    // The join also makes client_rc_ ready to read.
    return std::thread([this, cctx] {
      void *ssl = ldap_int_tls_alloc_handle(cctx, 0);
      // If the layer cannot be pushed the lambda returns here and client_rc_ keeps its starting
      // value of -99, which no test takes for success.
      ASSERT_TRUE(ldap_int_tls_push_layer(client_sb_, ssl));
      client_rc_ = ldap_int_tls_impl.ti_session_connect(nullptr, ssl);
    });
  }

  // Accepts until done, waiting on the descriptor between calls; the last result.
  int AcceptLoop(SSL_CTX *sctx, int *calls) {
    // 0 means the handshake is complete, -1 that it failed, and -2 that the client was silent for
    // five seconds. The number of repeated calls goes to the caller.
    int rc;
    *calls = 0;
    while ((rc = ldap_pvt_tls_accept(server_sb_, sctx)) == 1) {
      ++*calls;
      // A result of 1 promises that one of the two flags is set; without it the poll below would
      // not know which direction to wait for.
      EXPECT_TRUE(server_sb_->sb_trans_needs_read || server_sb_->sb_trans_needs_write);
      pollfd pfd{fds_[0], static_cast<short>(server_sb_->sb_trans_needs_write ? POLLOUT : POLLIN),
                 0};
      if (poll(&pfd, 1, 5000) != 1) return -2;
    }
    return rc;
  }

  // Returns what a single successful read gives, which may be less than len. An empty string is
  // the end of the stream; "<error>" and "<timeout>" stand for failures.
  std::string ReadServer(size_t len) {
    std::string buf(len, '\0');
    pollfd pfd{fds_[0], POLLIN, 0};
    for (;;) {
      // The read comes before the poll because bytes may already be decrypted inside the session,
      // and the descriptor would not report those as readable.
      ber_slen_t n = ber_int_sb_read(server_sb_, buf.data(), len);
      if (n >= 0) return buf.substr(0, static_cast<size_t>(n));
      if (errno != EWOULDBLOCK && errno != EAGAIN) return "<error>";
      if (poll(&pfd, 1, 5000) != 1) return "<timeout>";
    }
  }

  int fds_[2];
  Sockbuf *server_sb_ = nullptr;
  Sockbuf *client_sb_ = nullptr;
  // A value that the connect call is not expected to return, so a handshake that did not run can
  // be told from one that did.
  int client_rc_ = -99;
};

TEST_F(TlsLayer, AcceptWaitsForTheClientAndCompletesOnALaterCall) {
  TlsOptions client, server;
  SSL_CTX *sctx = server.Cert(server_).Context(1);
  SSL_CTX *cctx = client.CaFile(ca_).Context(0);

  // Nothing has arrived yet: the accept asks to be called again when the socket is readable,
  // and keeps its layer.
  EXPECT_EQ(ldap_pvt_tls_accept(server_sb_, sctx), 1);
  EXPECT_TRUE(server_sb_->sb_trans_needs_read);
  // The layer stays in place between calls, so the accepts in AcceptLoop continue this handshake
  // instead of starting another.
  EXPECT_EQ(ldap_pvt_tls_inplace(server_sb_), 1);

  std::thread t = Connect(cctx);
  int calls = 0;
  EXPECT_EQ(AcceptLoop(sctx, &calls), 0);
  // The client's result is read only after the join, since the other thread writes it.
  t.join();
  EXPECT_EQ(client_rc_, 0);
  EXPECT_NE(ldap_pvt_tls_sb_ctx(server_sb_), nullptr);

  // An empty socket: would block, and the layer asks for readability.
  errno = 0;
  char byte;
  // The handshake is over and the client has sent no data, so this read has to report that it
  // would block rather than an error or the end of the stream.
  EXPECT_EQ(ber_int_sb_read(server_sb_, &byte, 1), -1);
  EXPECT_EQ(errno, EWOULDBLOCK);
  EXPECT_TRUE(server_sb_->sb_trans_needs_read);

  // All eight bytes go out in one write, so that reading four of them leaves the other half behind
  // in the server's session.
  ASSERT_EQ(ber_int_sb_write(client_sb_, "pingpong", 8), 8);
  EXPECT_EQ(ReadServer(4), "ping");
  // A read that succeeds clears the flag the blocked one had set.
  EXPECT_FALSE(server_sb_->sb_trans_needs_read);
  // The rest is decrypted already and waiting in the session.
  EXPECT_EQ(ber_sockbuf_ctrl(server_sb_, LBER_SB_OPT_DATA_READY, nullptr), 1);
  EXPECT_EQ(ReadServer(100), "pong");

  // Closing the client sends the close notification: the server reads the end.
  ber_sockbuf_free(client_sb_);
  client_sb_ = nullptr;
  // An empty string means a clean end; a connection cut off or still open would give "<error>" or
  // "<timeout>".
  EXPECT_EQ(ReadServer(10), "");
}

#ifdef VDS_LDAP_THREADED
// The server reads a connection on one thread while another writes its responses: with both at
// once on one session, every byte still arrives in order each way (and, under ThreadSanitizer,
// the layer's session and flags are never touched by both without the lock).
TEST_F(TlsLayer, OneThreadReadingAndAnotherWritingTheSameSessionKeepEveryByte) {
  TlsOptions client, server;
  SSL_CTX *sctx = server.Cert(server_).Context(1);
  SSL_CTX *cctx = client.CaFile(ca_).Context(0);
  std::thread handshake = Connect(cctx);
  int calls = 0;
  // Both handshakes are complete before the reader and writer threads start, so these share only
  // an established session.
  ASSERT_EQ(AcceptLoop(sctx, &calls), 0);
  handshake.join();
  ASSERT_EQ(client_rc_, 0);

  // Numbered lines, so that a lost, doubled or reordered piece shows.
  auto text = [](char tag, int lines) {
    std::string all;
    // With two lines and the tag 'c' this gives "c0\nc1\n". The tag differs by direction, so text
    // that came back the wrong way would show too.
    for (int i = 0; i < lines; ++i) all += tag + std::to_string(i) + "\n";
    return all;
  };
  // 20000 lines come to 128890 bytes each way: 88890 digits, and a tag and a newline for each
  // line. That is far more than one piece, so both directions take many calls.
  const std::string to_server = text('c', 20000);
  const std::string to_client = text('s', 20000);

  // The client's side, on one thread: all it sends, then all it receives.
  std::string client_got;
  // The client reads nothing until it has sent everything. The server therefore has to keep
  // reading while its own writes may be held up by a full socket, which is the overlap this test
  // wants.
  std::thread client_side([&] {
    for (size_t at = 0; at < to_server.size();) {
      const size_t n = std::min<size_t>(1500, to_server.size() - at);
      const ber_slen_t sent = ber_int_sb_write(client_sb_, to_server.data() + at, n);
      // Giving up early leaves one of the texts short, and the comparisons at the end report it.
      if (sent <= 0) return;
      at += static_cast<size_t>(sent);
    }
    char buf[4096];
    while (client_got.size() < to_client.size()) {
      const ber_slen_t n = ber_int_sb_read(client_sb_, buf, sizeof buf);
      if (n <= 0) return;
      client_got.append(buf, static_cast<size_t>(n));
    }
  });
  // The server's writer, in small pieces, waiting whenever the socket is full.
  std::thread server_writer([&] {
    pollfd pfd{fds_[0], POLLOUT, 0};
    for (size_t at = 0; at < to_client.size();) {
      const size_t n = std::min<size_t>(700, to_client.size() - at);
      // When the write would block, the offset stays as it is, so the next turn offers the same
      // bytes at the same address and length, as OpenSSL expects of a repeated write.
      const ber_slen_t sent = ber_int_sb_write(server_sb_, to_client.data() + at, n);
      if (sent > 0) {
        at += static_cast<size_t>(sent);
      } else if ((errno != EWOULDBLOCK && errno != EAGAIN) || poll(&pfd, 1, 5000) != 1) {
        return;
      }
    }
  });
  // The server's reader, here.
  std::string server_got;
  while (server_got.size() < to_server.size()) {
    const std::string piece = ReadServer(4096);
    // The text consists of tags, digits and newlines, so a piece that starts with '<' can only be
    // one of ReadServer's failure marks.
    if (piece.empty() || piece[0] == '<') break;
    server_got += piece;
  }
  // Both threads are joined before the comparison, because client_got is filled by one of them.
  server_writer.join();
  client_side.join();
  // Compared inside EXPECT_TRUE so that a mismatch prints the two sizes and not both long texts.
  EXPECT_TRUE(server_got == to_server) << server_got.size() << " of " << to_server.size();
  EXPECT_TRUE(client_got == to_client) << client_got.size() << " of " << to_client.size();
}
#endif

TEST_F(TlsLayer, FailedAcceptRemovesTheLayers) {
  TlsOptions server;
  SSL_CTX *sctx = server.Cert(server_).Context(1);
  // Written straight to the client's descriptor, below any TLS, so the server's accept finds plain
  // text where a client hello should be. No client thread is needed.
  ASSERT_EQ(write(fds_[1], "not a handshake\n", 16), 16);
  LibraryLog log;
  int calls = 0;
  // -1 is the library's failure; a silent peer would have given -2 from the loop.
  EXPECT_EQ(AcceptLoop(sctx, &calls), -1);
  EXPECT_EQ(ldap_pvt_tls_inplace(server_sb_), 0);
  // Besides the TLS layer, the debug layer must be gone too, so the Sockbuf is left without either
  // of them.
  EXPECT_EQ(ber_sockbuf_ctrl(server_sb_, LBER_SB_OPT_HAS_IO,
                             const_cast<SockbufIO *>(&ber_sockbuf_io_debug)),
            0);
  EXPECT_NE(log.str().find("TLS: can't accept: "), std::string::npos) << log.str();
}

}  // namespace
