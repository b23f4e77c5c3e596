// The raw LDAP peer of the daemon's tests.
#include "ldap_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "free_port.h"
#include "vds/ber.h"

namespace daemon_test {

namespace {

using Clock = std::chrono::steady_clock;

// The encoded bytes of what ber_printf wrote with the format and arguments.
template <typename... Args>
std::string Encode(const char *fmt, Args... args) {
  BerElement *ber = ber_alloc_t(LBER_USE_DER);
  std::string out;
  if (ber_printf(ber, fmt, args...) != -1) {
    berval bv{};
    if (ber_flatten2(ber, &bv, 0) == 0) out.assign(bv.bv_val, bv.bv_len);
  }
  ber_free(ber, 1);
  return out;
}

// The length of the first whole PDU in the buffer, or 0 while it is incomplete.
std::size_t PduLength(const std::string &b) {
  if (b.size() < 2) return 0;
  std::size_t len = static_cast<unsigned char>(b[1]);
  std::size_t header = 2;
  if (len & 0x80) {
    const std::size_t n = len & 0x7f;
    if (b.size() < 2 + n) return 0;
    len = 0;
    for (std::size_t i = 0; i < n; ++i) len = len << 8 | static_cast<unsigned char>(b[2 + i]);
    header += n;
  }
  return b.size() >= header + len ? header + len : 0;
}

std::string Text(const berval &bv) {
  return bv.bv_val != nullptr ? std::string(bv.bv_val, bv.bv_len) : std::string();
}

Response Decode(std::string pdu) {
  Response r;
  berval bv{pdu.size(), pdu.data()};
  BerElement ber;
  ber_init2(&ber, &bv, 0);
  ber_int_t msgid = -1;
  if (ber_scanf(&ber, "{i", &msgid) == LBER_ERROR) return r;
  r.msgid = msgid;
  ber_len_t len = 0;
  r.tag = ber_peek_tag(&ber, &len);
  if (r.tag == 0x64) {
    berval dn{};
    if (ber_scanf(&ber, "{m", &dn) != LBER_ERROR) r.dn = Text(dn);
    return r;
  }
  ber_int_t code = -1;
  berval matched{}, text{};
  if (ber_scanf(&ber, "{emm", &code, &matched, &text) == LBER_ERROR) return r;
  r.code = code;
  r.dn = Text(matched);
  r.text = Text(text);
  if (r.tag == 0x78 && ber_peek_tag(&ber, &len) == 0x8a) {
    berval oid{};
    if (ber_scanf(&ber, "m", &oid) != LBER_ERROR) r.oid = Text(oid);
  }
  return r;
}

int ConnectWithRetry(int family, const sockaddr *sa, socklen_t len, int timeout_ms) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    const int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (connect(fd, sa, len) == 0) return fd;
    close(fd);
    if (Clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

std::string SearchRequest(int msgid, const std::string &base) {
  return Encode("{it{seeiibts{}}}", msgid, ber_tag_t{0x63}, base.c_str(), 0, 0, 0, 0, 0,
                ber_tag_t{0x87}, "objectClass");
}

std::string UnbindRequest(int msgid) { return Encode("{itn}", msgid, ber_tag_t{0x42}); }

std::string SimpleBindRequest(int msgid, const std::string &dn, const std::string &password) {
  return Encode("{it{ists}}", msgid, ber_tag_t{0x60}, 3, dn.c_str(), ber_tag_t{0x80},
                password.c_str());
}

std::string SaslBindRequest(int msgid, const std::string &mech) {
  return Encode("{it{ist{s}}}", msgid, ber_tag_t{0x60}, 3, "", ber_tag_t{0xa3}, mech.c_str());
}

std::string RawRequest(int msgid, unsigned long tag) {
  return Encode("{itn}", msgid, static_cast<ber_tag_t>(tag));
}

LdapPeer LdapPeer::Tcp(int port, int timeout_ms) {
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(static_cast<std::uint16_t>(port));
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return LdapPeer(ConnectWithRetry(AF_INET, reinterpret_cast<sockaddr *>(&sin), sizeof sin,
                                   timeout_ms));
}

LdapPeer LdapPeer::Local(const std::string &path, int timeout_ms) {
  sockaddr_un sun{};
  sun.sun_family = AF_LOCAL;
  std::strncpy(sun.sun_path, path.c_str(), sizeof sun.sun_path - 1);
  return LdapPeer(ConnectWithRetry(AF_LOCAL, reinterpret_cast<sockaddr *>(&sun), sizeof sun,
                                   timeout_ms));
}

LdapPeer::LdapPeer(LdapPeer &&other) noexcept
    : fd_(other.fd_), buffer_(std::move(other.buffer_)) {
  other.fd_ = -1;
}

LdapPeer &LdapPeer::operator=(LdapPeer &&other) noexcept {
  if (this != &other) {
    Close();
    fd_ = other.fd_;
    buffer_ = std::move(other.buffer_);
    other.fd_ = -1;
  }
  return *this;
}

LdapPeer::~LdapPeer() { Close(); }

int LdapPeer::local_port() const {
  sockaddr_in sin{};
  socklen_t len = sizeof sin;
  if (getsockname(fd_, reinterpret_cast<sockaddr *>(&sin), &len) != 0) return -1;
  return ntohs(sin.sin_port);
}

bool LdapPeer::Send(const std::string &bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool LdapPeer::SendInChunks(const std::string &bytes, std::size_t chunk, int pause_us) {
  for (std::size_t at = 0; at < bytes.size(); at += chunk) {
    if (!Send(bytes.substr(at, chunk))) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(pause_us));
  }
  return true;
}

Response LdapPeer::Read(int timeout_ms) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    if (const std::size_t len = PduLength(buffer_); len != 0) {
      std::string pdu = buffer_.substr(0, len);
      buffer_.erase(0, len);
      return Decode(std::move(pdu));
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    Response r;
    if (left <= 0) {
      r.timeout = true;
      return r;
    }
    pollfd p{fd_, POLLIN, 0};
    const int ready = poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) {
      r.timeout = true;
      return r;
    }
    char buf[65536];
    const ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      r.eof = true;
      return r;
    }
    buffer_.append(buf, static_cast<std::size_t>(n));
  }
}

bool LdapPeer::WaitClosed(int timeout_ms) {
  for (;;) {
    const Response r = Read(timeout_ms);
    if (r.eof) return true;
    if (r.timeout) return false;
  }
}

void LdapPeer::ShutdownWrite() {
  if (fd_ >= 0) shutdown(fd_, SHUT_WR);
}

void LdapPeer::Close() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

int FreePort() { return vds_test::FreeListenPort(); }

}  // namespace daemon_test
