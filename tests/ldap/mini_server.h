// A directory server of just enough LDAP for the bind and TLS tests: it serves one connection
// in a thread of its own on a free loopback port or a local socket, speaks TLS from the first
// byte or after StartTLS through the library's own server accept, answers who-am-I extended
// requests, and leaves binds and searches to a subclass. Counters and names it records are
// read after Stop().
//
//   ldap_test::MiniServer server;
//   server.UseTls(server_ctx);        // StartTLS accepted with this context
//   server.Start();
//   ... the client connects to server.Url() ...
//   server.Stop();
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "ldap-int.h"

namespace ldap_test {

class MiniServer {
 public:
  // Listens at once: on 127.0.0.1 with an empty path, else on a local socket at the path.
  explicit MiniServer(const std::string &socket_path = "") : path_(socket_path) {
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
  }
  // A subclass calls Stop() in its own destructor, before its members go.
  virtual ~MiniServer() {
    Stop();
    close(listen_fd_);
  }
  MiniServer(const MiniServer &) = delete;
  MiniServer &operator=(const MiniServer &) = delete;

  // TLS with the server context: from the first byte, or after a StartTLS request answered
  // with starttls_code (0 accepts it).
  void UseTls(void *ctx, bool from_first_byte = false, int starttls_code = 0) {
    tls_ctx_ = ctx;
    tls_first_ = from_first_byte;
    starttls_code_ = starttls_code;
  }

  void Start() {
    thread_ = std::thread([this] { Serve(); });
  }
  // Ends the connection (a client that is still connected is cut off) and the thread.
  void Stop() {
    if (!thread_.joinable()) return;
    shutdown(listen_fd_, SHUT_RDWR);
    int fd = conn_fd_.load();
    if (fd >= 0) shutdown(fd, SHUT_RDWR);
    thread_.join();
  }

  // The server's URL: ldap (or the given scheme) on the port, or ldapi on the socket, with
  // the URL extensions given.
  std::string Url(const std::string &scheme = "ldap", const std::string &extensions = "") const {
    std::string tail = "/" + (extensions.empty() ? "" : "????" + extensions);
    if (path_.empty()) return scheme + "://127.0.0.1:" + std::to_string(port_) + tail;
    std::string escaped;
    for (char c : path_) escaped += c == '/' ? std::string("%2F") : std::string(1, c);
    return "ldapi://" + escaped + tail;
  }

  int starttls_requests() const { return starttls_requests_; }
  int whoami_requests() const { return whoami_requests_; }
  bool tls_accepted() const { return tls_accepted_; }
  // The verified client certificate's name, when TLS ran with one.
  const std::string &peer_dn() const { return peer_dn_; }

 protected:
  // A BindRequest positioned at its version: true to go on serving.
  virtual bool Bind(BerElement *, ber_int_t) { return false; }
  // A SearchRequest positioned at its base; the default answers with no entry.
  virtual void Search(BerElement *, ber_int_t msgid) { Done(msgid, LDAP_RES_SEARCH_RESULT, 0); }
  // The value of a who-am-I answer; the default tells whether TLS carried the request.
  virtual std::string WhoAmIValue() { return ldap_pvt_tls_inplace(sb_) ? "tls" : "clear"; }

  void Reply(BerElement *out) { ber_flush2(sb_, out, LBER_FLUSH_FREE_ALWAYS); }
  // An LDAPResult of the given type, optionally with an extended response name.
  void Done(ber_int_t msgid, ber_tag_t type, int code, const char *oid = nullptr) {
    BerElement *out = ber_alloc_t(LBER_USE_DER);
    ber_printf(out, "{it{ess", msgid, type, code, "", "");
    if (oid != nullptr) ber_printf(out, "ts", LDAP_TAG_EXOP_RES_OID, oid);
    ber_printf(out, "}}");
    Reply(out);
  }

  const std::string &path() const { return path_; }
  Sockbuf *sb_ = nullptr;

 private:
  void Serve() {
    int fd = accept(listen_fd_, nullptr, nullptr);
    if (fd < 0) return;
    conn_fd_ = fd;
    sb_ = ber_sockbuf_alloc();
    ber_sockbuf_add_io(sb_, &ber_sockbuf_io_tcp, LBER_SBIOD_LEVEL_PROVIDER, &fd);
    bool go_on = !tls_first_ || AcceptTls();
    while (go_on) {
      BerElement *ber = ber_alloc_t(0);
      ber_len_t len;
      if (ber_get_next(sb_, &len, ber) == LBER_ERROR) {
        ber_free(ber, 1);
        break;
      }
      ber_int_t msgid = 0;
      ber_scanf(ber, "i", &msgid);
      ber_tag_t op = ber_peek_tag(ber, &len);
      if (op == LDAP_REQ_BIND) {
        go_on = Bind(ber, msgid);
      } else if (op == LDAP_REQ_SEARCH) {
        Search(ber, msgid);
      } else if (op == LDAP_REQ_EXTENDED) {
        go_on = Extended(ber, msgid);
      } else {
        go_on = false;  // an UnbindRequest, or anything this server does not know
      }
      ber_free(ber, 1);
    }
    conn_fd_ = -1;
    ber_sockbuf_free(sb_);
    sb_ = nullptr;
  }

  bool Extended(BerElement *ber, ber_int_t msgid) {
    char *oid = nullptr;
    if (ber_scanf(ber, "{a", &oid) == LBER_ERROR) return false;
    bool starttls = strcmp(oid, LDAP_EXOP_START_TLS) == 0;
    ber_memfree(oid);
    if (!starttls) {
      whoami_requests_++;
      std::string value = WhoAmIValue();
      berval bv{value.size(), value.data()};
      BerElement *out = ber_alloc_t(LBER_USE_DER);
      ber_printf(out, "{it{esstO}}", msgid, LDAP_RES_EXTENDED, 0, "", "",
                 LDAP_TAG_EXOP_RES_VALUE, &bv);
      Reply(out);
      return true;
    }
    starttls_requests_++;
    int code = tls_ctx_ != nullptr ? starttls_code_ : LDAP_UNAVAILABLE;
    Done(msgid, LDAP_RES_EXTENDED, code, LDAP_EXOP_START_TLS);
    return code != LDAP_SUCCESS || AcceptTls();
  }

  // The server handshake on the connection; false when it failed (the connection ends).
  bool AcceptTls() {
    int rc;
    while ((rc = ldap_pvt_tls_accept(sb_, tls_ctx_)) == 1) {
      pollfd pfd{conn_fd_, static_cast<short>(sb_->sb_trans_needs_write ? POLLOUT : POLLIN), 0};
      if (poll(&pfd, 1, 5000) != 1) return false;
    }
    if (rc != 0) return false;
    tls_accepted_ = true;
    berval dn{0, nullptr};
    if (ldap_pvt_tls_get_peer_dn(ldap_pvt_tls_sb_ctx(sb_), &dn, nullptr, 0) == LDAP_SUCCESS) {
      peer_dn_.assign(dn.bv_val, dn.bv_len);
      ber_memfree(dn.bv_val);
    }
    return true;
  }

  std::string path_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<int> conn_fd_{-1};
  std::thread thread_;
  void *tls_ctx_ = nullptr;
  bool tls_first_ = false;
  int starttls_code_ = 0;
  std::atomic<int> starttls_requests_{0};
  std::atomic<int> whoami_requests_{0};
  std::atomic<bool> tls_accepted_{false};
  std::string peer_dn_;
};

}  // namespace ldap_test
