// Helpers of the TLS tests: certificates made with the openssl tool in a temporary directory,
// TLS settings records, and handshakes between two sessions in memory.
#pragma once

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/ssl.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "ldap-int.h"
#include "temp_dir.h"

namespace tls_test {

// Runs a shell command quietly; true on success.
inline bool Run(const std::string &command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// Keys, a CA and certificates signed by it, made once per directory.
class CertFactory {
 public:
  explicit CertFactory(const std::string &dir) : dir_(dir) {}

  // A self-signed CA; returns the certificate's path (the key is <name>.key).
  std::string MakeCa(const std::string &name, const std::string &cn) {
    std::string base = dir_ + "/" + name;
    EXPECT_TRUE(Run("openssl req -x509 -new -nodes " + KeyArgs(false) + " -keyout " + base +
                    ".key -out " + base + ".pem -days 2 -subj '/CN=" + cn +
                    "' -addext basicConstraints=critical,CA:TRUE"
                    " -addext keyUsage=critical,keyCertSign,cRLSign"))
        << "CA " << name;
    return base + ".pem";
  }

  // A certificate for subject (openssl's /A=b/C=d form) with the subjectAltName text (empty:
  // none), signed by the CA, valid from now for the days given (-1: it expired a day before
  // it was made); the key is <name>.key.
  std::string MakeCert(const std::string &name, const std::string &subject,
                       const std::string &san, const std::string &ca, bool rsa = false,
                       int days = 2) {
    std::string base = dir_ + "/" + name;
    std::string ca_base = ca.substr(0, ca.size() - 4);
    {
      std::ofstream ext(base + ".ext");
      ext << "basicConstraints=CA:FALSE\n";
      if (!san.empty()) ext << "subjectAltName=" << san << "\n";
    }
    EXPECT_TRUE(Run("openssl req -new -nodes " + KeyArgs(rsa) + " -keyout " + base +
                    ".key -out " + base + ".csr -subj '" + subject + "'") &&
                Run("openssl x509 -req -in " + base + ".csr -CA " + ca + " -CAkey " + ca_base +
                    ".key -set_serial " + std::to_string(++serial_) + " -days " +
                    std::to_string(days) + " -out " + base + ".pem -extfile " + base + ".ext"))
        << "certificate " << name;
    return base + ".pem";
  }

  static std::string KeyOf(const std::string &cert) {
    return cert.substr(0, cert.size() - 4) + ".key";
  }

 private:
  static std::string KeyArgs(bool rsa) {
    return rsa ? "-newkey rsa:2048" : "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1";
  }

  std::string dir_;
  int serial_ = 0;
};

// A TLS settings record of its own, released with everything in it.
class TlsOptions {
 public:
  TlsOptions() { lo_.lopt_tls_require_cert = LDAP_OPT_X_TLS_DEMAND; }
  ~TlsOptions() { ldap_int_tls_destroy(&lo_); }
  TlsOptions(const TlsOptions &) = delete;
  TlsOptions &operator=(const TlsOptions &) = delete;

  TlsOptions &Cert(const std::string &cert) {
    Set(&lo_.lopt_tls_certfile, cert);
    Set(&lo_.lopt_tls_keyfile, CertFactory::KeyOf(cert));
    return *this;
  }
  TlsOptions &CaFile(const std::string &ca) {
    Set(&lo_.lopt_tls_cacertfile, ca);
    return *this;
  }
  TlsOptions &DhFile(const std::string &dh) {
    Set(&lo_.lopt_tls_dhfile, dh);
    return *this;
  }
  TlsOptions &Ciphers(const std::string &c) {
    Set(&lo_.lopt_tls_ciphersuite, c);
    return *this;
  }
  TlsOptions &RequireCert(int level) {
    lo_.lopt_tls_require_cert = level;
    require_set_ = true;
    return *this;
  }
  TlsOptions &ProtocolMin(int min) {
    lo_.lopt_tls_protocol_min = min;
    return *this;
  }

  // The context (made on first use); empty when it cannot be made. Unless told otherwise a
  // client demands a certificate and a server asks for none, as the server's own handle does.
  SSL_CTX *Context(int is_server) {
    if (is_server && !require_set_) lo_.lopt_tls_require_cert = LDAP_OPT_X_TLS_NEVER;
    if (lo_.lopt_tls_ctx == nullptr) rc_ = ldap_int_tls_init_ctx(&lo_, is_server);
    return static_cast<SSL_CTX *>(lo_.lopt_tls_ctx);
  }
  int rc() const { return rc_; }
  LDAPOptions *record() { return &lo_; }

 private:
  static void Set(char **field, const std::string &value) {
    ber_memfree(*field);
    *field = ber_strdup(value.c_str());
  }

  LDAPOptions lo_{};
  int rc_ = 0;
  bool require_set_ = false;
};

// A client and a server session joined by a pair of memory BIOs.
class MemoryHandshake {
 public:
  MemoryHandshake(SSL_CTX *client_ctx, SSL_CTX *server_ctx) {
    client_ = static_cast<SSL *>(ldap_int_tls_impl.ti_session_new(client_ctx, 0));
    server_ = static_cast<SSL *>(ldap_int_tls_impl.ti_session_new(server_ctx, 1));
    BIO *c = nullptr, *s = nullptr;
    BIO_new_bio_pair(&c, 0, &s, 0);
    SSL_set_bio(client_, c, c);
    SSL_set_bio(server_, s, s);
    SSL_set_connect_state(client_);
    SSL_set_accept_state(server_);
  }
  ~MemoryHandshake() {
    SSL_free(client_);
    SSL_free(server_);
  }
  MemoryHandshake(const MemoryHandshake &) = delete;
  MemoryHandshake &operator=(const MemoryHandshake &) = delete;

  // Drives both sides until both finished (true) or one failed (false).
  bool Run() {
    bool client_done = false, server_done = false;
    for (int i = 0; i < 50 && !(client_done && server_done); i++) {
      if (!client_done && !Step(client_, &client_done)) return false;
      if (!server_done && !Step(server_, &server_done)) return false;
    }
    return client_done && server_done;
  }

  SSL *client() { return client_; }
  SSL *server() { return server_; }

 private:
  static bool Step(SSL *ssl, bool *done) {
    int rc = SSL_do_handshake(ssl);
    if (rc == 1) {
      *done = true;
      return true;
    }
    int err = SSL_get_error(ssl, rc);
    return err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE;
  }

  SSL *client_ = nullptr;
  SSL *server_ = nullptr;
};

}  // namespace tls_test
