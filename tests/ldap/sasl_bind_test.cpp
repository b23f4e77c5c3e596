// Interactive SASL binds with the real SASL library against an in-process server: DIGEST-MD5
// with a sasldb made by saslpasswd2, the security layer it negotiates carrying the following
// requests, a second bind replacing the layer, and EXTERNAL over a local socket.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "ldap-int.h"
#include "temp_dir.h"
#include "vds/util.h"

// The DIGEST-MD5 plug-in keeps the ciphers it fetches from OpenSSL, and the prompts it hands
// out are freed only by the plug-in's next step, which a failed interaction never makes. Full
// stacks of allocations let the suppression see the plug-in behind OpenSSL's frames.
extern "C" const char *__lsan_default_suppressions() { return "leak:libdigestmd5.so\n"; }
extern "C" const char *__asan_default_options() { return "fast_unwind_on_malloc=0"; }

namespace {

constexpr char kRealm[] = "EXAMPLE";
constexpr char kWhoAmI[] = "1.3.6.1.4.1.4203.1.11.3";

std::string sasldb_path;

int GetOpt(void *, const char *, const char *option, const char **result, unsigned *len) {
  std::string o = option;
  if (o == "sasldb_path") {
    *result = sasldb_path.c_str();
  } else if (o == "pwcheck_method") {
    *result = "auxprop";
  } else if (o == "auxprop_plugin") {
    *result = "sasldb";
  } else if (o == "mech_list") {
    *result = "DIGEST-MD5 SCRAM-SHA-256 EXTERNAL";
  } else {
    return SASL_FAIL;
  }
  if (len != nullptr) *len = static_cast<unsigned>(strlen(*result));
  return SASL_OK;
}

sasl_callback_t server_callbacks[] = {
    {SASL_CB_GETOPT, reinterpret_cast<int (*)()>(&GetOpt), nullptr},
    {SASL_CB_LIST_END, nullptr, nullptr},
};

// A directory server of just enough LDAP: SASL binds on the SASL library's server side, the
// who-am-I extended operation answered with the SASL user name, and unbind. Runs one
// connection in a thread of its own.
class SaslServer {
 public:
  explicit SaslServer(const std::string &socket_path = "") : path_(socket_path) {
    if (path_.empty()) {
      listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      EXPECT_EQ(bind(listen_fd_, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
      socklen_t alen = sizeof a;
      getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&a), &alen);
      port_ = ntohs(a.sin_port);
    } else {
      listen_fd_ = socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un a{};
      a.sun_family = AF_UNIX;
      strncpy(a.sun_path, path_.c_str(), sizeof a.sun_path - 1);
      EXPECT_EQ(bind(listen_fd_, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    }
    EXPECT_EQ(listen(listen_fd_, 1), 0);
    thread_ = std::thread([this] { Serve(); });
  }
  ~SaslServer() {
    // Wakes a server still waiting for a connection that never came.
    shutdown(listen_fd_, SHUT_RDWR);
    thread_.join();
    close(listen_fd_);
  }

  std::string Url() const {
    if (path_.empty()) return "ldap://127.0.0.1:" + std::to_string(port_) + "/";
    std::string escaped;
    for (char c : path_) escaped += c == '/' ? std::string("%2F") : std::string(1, c);
    return "ldapi://" + escaped + "/";
  }

  // What the server saw, filled when the connection ended.
  int binds() const { return binds_; }
  int searches() const { return searches_; }
  int layers_installed() const { return layers_installed_; }
  const std::string &external_id() const { return external_id_; }

 private:
  void Serve() {
    int fd = accept(listen_fd_, nullptr, nullptr);
    if (fd < 0) return;
    sb_ = ber_sockbuf_alloc();
    ber_sockbuf_add_io(sb_, &ber_sockbuf_io_tcp, LBER_SBIOD_LEVEL_PROVIDER, &fd);
    for (;;) {
      BerElement *ber = ber_alloc_t(0);
      ber_len_t len;
      ber_tag_t tag = ber_get_next(sb_, &len, ber);
      if (tag == LBER_ERROR) {
        ber_free(ber, 1);
        break;
      }
      ber_int_t msgid = 0;
      ber_scanf(ber, "i", &msgid);
      ber_tag_t op = ber_peek_tag(ber, &len);
      bool go_on = true;
      if (op == LDAP_REQ_BIND) {
        go_on = Bind(ber, msgid);
      } else if (op == LDAP_REQ_EXTENDED) {
        WhoAmI(msgid);
      } else if (op == LDAP_REQ_SEARCH) {
        RootDse(msgid);
      } else {
        go_on = false;
      }
      ber_free(ber, 1);
      if (!go_on) break;
    }
    ber_sockbuf_free(sb_);
    if (conn_ != nullptr) sasl_dispose(&conn_);
    if (layer_conn_ != nullptr) sasl_dispose(&layer_conn_);
    for (sasl_conn_t *c : done_conns_) sasl_dispose(&c);
  }

  void Reply(BerElement *out) { ber_flush2(sb_, out, LBER_FLUSH_FREE_ALWAYS); }

  void BindResponse(ber_int_t msgid, int code, const char *creds, unsigned credlen) {
    BerElement *out = ber_alloc_t(0);
    berval c{credlen, const_cast<char *>(creds)};
    if (creds != nullptr) {
      ber_printf(out, "{it{esstO}}", msgid, LDAP_RES_BIND, code, "", "",
                 ber_tag_t{LDAP_TAG_SASL_RES_CREDS}, &c);
    } else {
      ber_printf(out, "{it{ess}}", msgid, LDAP_RES_BIND, code, "", "");
    }
    Reply(out);
  }

  bool Bind(BerElement *ber, ber_int_t msgid) {
    ber_int_t version = 0;
    char *dn = nullptr;
    char *mech = nullptr;
    berval creds{0, nullptr};
    ber_len_t len;
    if (ber_scanf(ber, "{ia", &version, &dn) == LBER_ERROR ||
        ber_peek_tag(ber, &len) != LDAP_AUTH_SASL || ber_scanf(ber, "{a", &mech) == LBER_ERROR) {
      return false;
    }
    bool have_creds = ber_peek_tag(ber, &len) == LBER_OCTETSTRING;
    if (have_creds) ber_scanf(ber, "o", &creds);
    binds_++;

    const char *out = nullptr;
    unsigned outlen = 0;
    int rc;
    if (conn_ == nullptr) {
      // As LDAP allows, the last challenge travels with the success response.
      rc = sasl_server_new("ldap", "127.0.0.1", kRealm, nullptr, nullptr, nullptr,
                           SASL_SUCCESS_DATA, &conn_);
      if (rc == SASL_OK && !path_.empty()) {
        // What a local socket proves about its peer.
        struct ucred peer {};
        socklen_t plen = sizeof peer;
        getsockopt(sb_->sb_fd, SOL_SOCKET, SO_PEERCRED, &peer, &plen);
        external_id_ = "gidNumber=" + std::to_string(peer.gid) +
                       "+uidNumber=" + std::to_string(peer.uid) +
                       ",cn=peercred,cn=external,cn=auth";
        sasl_ssf_t ssf = 71;
        sasl_setprop(conn_, SASL_SSF_EXTERNAL, &ssf);
        sasl_setprop(conn_, SASL_AUTH_EXTERNAL, external_id_.c_str());
      }
      sasl_security_properties_t sp{};
      sp.max_ssf = 256;
      sp.maxbufsize = 65536;
      sasl_setprop(conn_, SASL_SEC_PROPS, &sp);
      rc = sasl_server_start(conn_, mech, have_creds ? creds.bv_val : nullptr,
                             static_cast<unsigned>(creds.bv_len), &out, &outlen);
    } else {
      rc = sasl_server_step(conn_, creds.bv_val, static_cast<unsigned>(creds.bv_len), &out,
                            &outlen);
    }
    ber_memfree(dn);
    ber_memfree(mech);
    ber_memfree(creds.bv_val);

    if (rc == SASL_CONTINUE) {
      BindResponse(msgid, LDAP_SASL_BIND_IN_PROGRESS, out != nullptr ? out : "", outlen);
      return true;
    }
    if (rc != SASL_OK) {
      BindResponse(msgid, LDAP_INVALID_CREDENTIALS, nullptr, 0);
      sasl_dispose(&conn_);
      return true;
    }
    BindResponse(msgid, LDAP_SUCCESS, out, outlen);
    // The layer changes after the response that ends the exchange.
    const void *ssf = nullptr;
    sasl_getprop(conn_, SASL_SSF, &ssf);
    if (ssf != nullptr && *static_cast<const sasl_ssf_t *>(ssf) > 0) {
      if (layer_conn_ != nullptr) {
        ldap_pvt_sasl_remove(sb_);
        sasl_dispose(&layer_conn_);
      }
      ldap_pvt_sasl_install(sb_, conn_);
      layer_conn_ = conn_;
      layers_installed_++;
    } else {
      done_conns_.push_back(conn_);
    }
    user_conn_ = conn_;
    conn_ = nullptr;
    return true;
  }

  // Any search is taken for the root DSE's mechanism list.
  void RootDse(ber_int_t msgid) {
    searches_++;
    char *mechs[] = {const_cast<char *>("EXTERNAL"), const_cast<char *>("DIGEST-MD5"), nullptr};
    BerElement *out = ber_alloc_t(0);
    ber_printf(out, "{it{s{{s[v]}}}}", msgid, LDAP_RES_SEARCH_ENTRY, "",
               "supportedSASLMechanisms", mechs);
    Reply(out);
    out = ber_alloc_t(0);
    ber_printf(out, "{it{ess}}", msgid, LDAP_RES_SEARCH_RESULT, 0, "", "");
    Reply(out);
  }

  void WhoAmI(ber_int_t msgid) {
    const void *name = nullptr;
    if (user_conn_ != nullptr) sasl_getprop(user_conn_, SASL_USERNAME, &name);
    std::string authz = "u:" + std::string(name != nullptr ? static_cast<const char *>(name) : "");
    berval value{authz.size(), authz.data()};
    BerElement *out = ber_alloc_t(0);
    ber_printf(out, "{it{esstO}}", msgid, LDAP_RES_EXTENDED, 0, "", "", ber_tag_t{0x8b}, &value);
    Reply(out);
  }

  std::string path_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  Sockbuf *sb_ = nullptr;
  sasl_conn_t *conn_ = nullptr;        // the exchange in progress
  sasl_conn_t *layer_conn_ = nullptr;  // the context of the installed layer
  sasl_conn_t *user_conn_ = nullptr;   // the last completed exchange
  std::vector<sasl_conn_t *> done_conns_;
  int binds_ = 0;
  int searches_ = 0;
  int layers_installed_ = 0;
  std::string external_id_;
};

class SaslBind : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    signal(SIGPIPE, SIG_IGN);
    dir_ = new vds_test::TempDir();
    sasldb_path = dir_->path() + "/sasldb";
    ASSERT_EQ(std::system(("echo secret | saslpasswd2 -p -c -f " + sasldb_path + " -u " +
                           kRealm + " alice")
                              .c_str()),
              0);
    ASSERT_EQ(sasl_server_init(server_callbacks, "vdstest"), SASL_OK);
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  // A session on the server's URL that names the server as the URL does.
  LDAP *Connect(const std::string &url) {
    LDAP *ld = nullptr;
    EXPECT_EQ(ldap_initialize(&ld, url.c_str()), LDAP_SUCCESS);
    int v3 = LDAP_VERSION3;
    EXPECT_EQ(ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &v3), LDAP_OPT_SUCCESS);
    EXPECT_EQ(ldap_set_option(ld, LDAP_OPT_X_SASL_NOCANON, LDAP_OPT_ON), LDAP_OPT_SUCCESS);
    return ld;
  }

  int Bind(LDAP *ld, const char *mech, const char *password) {
    SaslDefaults *defs = lutil_sasl_defaults(ld, mech, kRealm, "alice", password, nullptr);
    int rc = ldap_sasl_interactive_bind_s(ld, nullptr, mech, nullptr, nullptr, LDAP_SASL_QUIET,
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

  static vds_test::TempDir *dir_;
};

vds_test::TempDir *SaslBind::dir_ = nullptr;

TEST_F(SaslBind, DigestMd5InstallsALayerThatCarriesTheNextRequests) {
  SaslServer server;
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
  EXPECT_EQ(server.binds(), 4);  // two steps per exchange
  EXPECT_EQ(server.layers_installed(), 2);
}

TEST_F(SaslBind, ExchangeWithoutProtectionLeavesThePreviousLayer) {
  SaslServer server;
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
  EXPECT_EQ(server.layers_installed(), 1);
}

TEST_F(SaslBind, WithoutAMechanismTheServersListIsOffered) {
  SaslServer server;
  LDAP *ld = Connect(server.Url());
  // Of EXTERNAL and DIGEST-MD5 only the latter can work without external data.
  ASSERT_EQ(Bind(ld, nullptr, "secret"), LDAP_SUCCESS);
  EXPECT_TRUE(HasSaslLayer(ld));
  ldap_unbind_ext(ld, nullptr, nullptr);
  EXPECT_EQ(server.searches(), 1);
  EXPECT_EQ(server.binds(), 2);
}

TEST_F(SaslBind, WrongPasswordFailsWithoutALayer) {
  SaslServer server;
  LDAP *ld = Connect(server.Url());
  EXPECT_EQ(Bind(ld, "DIGEST-MD5", "wrong"), LDAP_INVALID_CREDENTIALS);
  EXPECT_FALSE(HasSaslLayer(ld));
  ldap_unbind_ext(ld, nullptr, nullptr);
}

TEST_F(SaslBind, QuietBindWithoutAPasswordCannotAsk) {
  SaslServer server;
  LDAP *ld = Connect(server.Url());
  EXPECT_EQ(Bind(ld, "DIGEST-MD5", nullptr), LDAP_LOCAL_ERROR);
  ldap_unbind_ext(ld, nullptr, nullptr);
}

TEST_F(SaslBind, ExternalOverALocalSocketOffersThePeerCredentials) {
  SaslServer server(dir_->path() + "/ldapi");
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
  EXPECT_EQ(server.external_id(), expected);
}

TEST_F(SaslBind, VersionTwoRefusesBeforeSendingAnything) {
  SaslServer server;
  LDAP *ld = Connect(server.Url());
  int v2 = LDAP_VERSION2;
  ASSERT_EQ(ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &v2), LDAP_OPT_SUCCESS);
  EXPECT_EQ(Bind(ld, "DIGEST-MD5", "secret"), LDAP_NOT_SUPPORTED);
  ldap_unbind_ext(ld, nullptr, nullptr);
  // Nothing reached the server (its connection, if any, ended without a bind).
  EXPECT_EQ(server.binds(), 0);
}

}  // namespace
