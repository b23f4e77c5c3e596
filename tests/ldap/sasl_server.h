// The in-process server of the SASL bind tests, with the SASL library's server side behind
// its binds.
#pragma once

#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ldap-int.h"
#include "ldap/mini_server.h"
#include "temp_dir.h"

namespace ldap_test {

inline constexpr char kRealm[] = "EXAMPLE";
// The sasldb file of the server side; empty for mechanisms without secrets.
inline std::string sasldb_path;

inline int GetOpt(void *, const char *, const char *option, const char **result, unsigned *len) {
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

// Starts the SASL library's server side once per process, configured by GetOpt.
inline int StartSaslServerLibrary() {
  static sasl_callback_t callbacks[] = {
      {SASL_CB_GETOPT, reinterpret_cast<int (*)()>(reinterpret_cast<void (*)()>(&GetOpt)),
       nullptr},
      {SASL_CB_LIST_END, nullptr, nullptr},
  };
  static const int rc = sasl_server_init(callbacks, "vdstest");
  return rc;
}

// Makes the server side's sasldb in dir, with the user alice of kRealm and the password
// "secret", and starts the server side of the SASL library; true when both worked.
inline bool PrepareSaslServer(const std::string &dir) {
  sasldb_path = dir + "/sasldb";
  std::string make_secret =
      "echo secret | saslpasswd2 -p -c -f " + sasldb_path + " -u " + kRealm + " alice";
  return std::system(make_secret.c_str()) == 0 && StartSaslServerLibrary() == SASL_OK;
}

// A suite whose tests share the server side of PrepareSaslServer, made once in a temporary
// directory (dir_) of its own.
class SaslServerSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    signal(SIGPIPE, SIG_IGN);
    dir_ = new vds_test::TempDir();
    ASSERT_TRUE(PrepareSaslServer(dir_->path()));
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static inline vds_test::TempDir *dir_ = nullptr;
};

// The in-process server with SASL binds on the SASL library's server side, a root DSE that
// offers EXTERNAL and DIGEST-MD5, and who-am-I answered with the SASL user name. Over a local
// socket it offers the peer's credentials as external data, over TLS the client
// certificate's name.
class SaslServer : public ldap_test::MiniServer {
 public:
  using MiniServer::MiniServer;
  ~SaslServer() override {
    Stop();
    for (sasl_conn_t *c : {conn_, layer_conn_}) {
      if (c != nullptr) sasl_dispose(&c);
    }
    for (sasl_conn_t *c : done_conns_) sasl_dispose(&c);
  }

  // The last challenge is sent with a response of its own instead of the success response,
  // as servers that do not use success data do.
  void WithoutSuccessData() { success_data_ = false; }

  int binds() const { return binds_; }
  int searches() const { return searches_; }
  int layers_installed() const { return layers_installed_; }
  const std::string &external_id() const { return external_id_; }

 private:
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

  // What the transport proves about the client, as the server's external data.
  void SetExternal() {
    sasl_ssf_t ssf = 0;
    if (!path().empty()) {
      struct ucred peer {};
      socklen_t plen = sizeof peer;
      getsockopt(sb_->sb_fd, SOL_SOCKET, SO_PEERCRED, &peer, &plen);
      external_id_ = "gidNumber=" + std::to_string(peer.gid) +
                     "+uidNumber=" + std::to_string(peer.uid) +
                     ",cn=peercred,cn=external,cn=auth";
      ssf = 71;
    } else if (void *ssl = ldap_pvt_tls_sb_ctx(sb_); ssl != nullptr) {
      external_id_ = peer_dn();
      ssf = static_cast<sasl_ssf_t>(ldap_pvt_tls_get_strength(ssl));
    }
    if (external_id_.empty()) return;
    sasl_setprop(conn_, SASL_SSF_EXTERNAL, &ssf);
    sasl_setprop(conn_, SASL_AUTH_EXTERNAL, external_id_.c_str());
  }

  bool Bind(BerElement *ber, ber_int_t msgid) override {
    ber_int_t version = 0;
    char *dn = nullptr;
    char *mech = nullptr;
    berval creds{0, nullptr};
    ber_len_t len;
    if (ber_scanf(ber, "{ia", &version, &dn) == LBER_ERROR ||
        ber_peek_tag(ber, &len) != LDAP_AUTH_SASL || ber_scanf(ber, "{a", &mech) == LBER_ERROR) {
      ber_memfree(dn);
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
                           success_data_ ? SASL_SUCCESS_DATA : 0, &conn_);
      if (rc == SASL_OK) SetExternal();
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
  void Search(BerElement *, ber_int_t msgid) override {
    searches_++;
    char *mechs[] = {const_cast<char *>("EXTERNAL"), const_cast<char *>("DIGEST-MD5"), nullptr};
    BerElement *out = ber_alloc_t(0);
    ber_printf(out, "{it{s{{s[v]}}}}", msgid, LDAP_RES_SEARCH_ENTRY, "",
               "supportedSASLMechanisms", mechs);
    Reply(out);
    Done(msgid, LDAP_RES_SEARCH_RESULT, 0);
  }

  std::string WhoAmIValue() override {
    const void *name = nullptr;
    if (user_conn_ != nullptr) sasl_getprop(user_conn_, SASL_USERNAME, &name);
    return "u:" + std::string(name != nullptr ? static_cast<const char *>(name) : "");
  }

  sasl_conn_t *conn_ = nullptr;        // the exchange in progress
  sasl_conn_t *layer_conn_ = nullptr;  // the context of the installed layer
  sasl_conn_t *user_conn_ = nullptr;   // the last completed exchange
  std::vector<sasl_conn_t *> done_conns_;
  std::atomic<int> binds_{0};
  std::atomic<int> searches_{0};
  std::atomic<int> layers_installed_{0};
  std::string external_id_;
  bool success_data_ = true;
};

}  // namespace ldap_test
