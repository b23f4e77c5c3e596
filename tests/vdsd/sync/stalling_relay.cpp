#include "stalling_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string>

namespace sync_test {
namespace {

constexpr int kPollMilliseconds = 50;
constexpr unsigned char kSearchRequestTag = 0x63;  // [APPLICATION 3], constructed

sockaddr_in Loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

bool WriteAll(int fd, const unsigned char *p, size_t n) {
  while (n > 0) {
    const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// The length of the BER element at the start of the bytes, header included: 0 while it is not
// complete, -1 when the bytes are no element this relay can read.
long ElementLength(const std::string &b, size_t at, size_t *header) {
  if (b.size() < at + 2) return 0;
  size_t pos = at + 1;
  const auto first = static_cast<unsigned char>(b[pos++]);
  size_t len = first;
  if (first & 0x80) {
    const size_t bytes = first & 0x7f;
    if (bytes == 0 || bytes > 4) return -1;
    if (b.size() < pos + bytes) return 0;
    len = 0;
    for (size_t i = 0; i < bytes; ++i) len = len << 8 | static_cast<unsigned char>(b[pos++]);
  }
  *header = pos - at;
  return static_cast<long>(*header + len);
}

// Whether the complete LDAP message at the start of the bytes is a search request.
bool IsSearch(const std::string &msg, size_t header) {
  size_t id_header = 0;
  const long id = ElementLength(msg, header, &id_header);
  const size_t op = header + static_cast<size_t>(id > 0 ? id : 0);
  return id > 0 && op < msg.size() && static_cast<unsigned char>(msg[op]) == kSearchRequestTag;
}

}  // namespace

StallingRelay::StallingRelay(int target_port) : target_port_(target_port) {
  listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = Loopback(0);
  socklen_t len = sizeof a;
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
      ::listen(listener_, 16) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr *>(&a), &len) != 0)
    return;
  port_ = ntohs(a.sin_port);
  acceptor_ = std::thread([this] { Accept(); });
}

StallingRelay::~StallingRelay() {
  stop_ = true;
  if (acceptor_.joinable()) acceptor_.join();
  std::lock_guard<std::mutex> lock(mutex_);
  for (std::thread &t : pumps_) t.join();
  if (listener_ >= 0) ::close(listener_);
}

void StallingRelay::Accept() {
  while (!stop_) {
    pollfd p{listener_, POLLIN, 0};
    if (::poll(&p, 1, kPollMilliseconds) <= 0) continue;
    const int client = ::accept(listener_, nullptr, nullptr);
    if (client < 0) continue;
    const int provider = ::socket(AF_INET, SOCK_STREAM, 0);
    const sockaddr_in a = Loopback(target_port_);
    if (provider < 0 ||
        ::connect(provider, reinterpret_cast<const sockaddr *>(&a), sizeof a) != 0) {
      ::close(client);
      if (provider >= 0) ::close(provider);
      continue;
    }
    ++open_;
    std::lock_guard<std::mutex> lock(mutex_);
    pumps_.emplace_back([this, client, provider] { Pump(client, provider); });
  }
}

// Passes the client's requests on one message at a time, so that a search request can freeze
// the connection behind it, and the provider's bytes back as they come.
void StallingRelay::Pump(int client, int provider) {
  std::string pending;  // the client's bytes not yet passed on
  bool frozen = false;
  unsigned char buf[16384];
  while (!stop_) {
    if (frozen && !stalling_) frozen = false;
    if (frozen) {
      // Nothing is read or passed on; only the client's closing ends the connection.
      pollfd p{client, POLLRDHUP, 0};
      if (::poll(&p, 1, kPollMilliseconds) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)))
        break;
      continue;
    }
    // Requests held back while frozen go on first.
    bool passed_all = true;
    for (;;) {
      size_t header = 0;
      const long n = ElementLength(pending, 0, &header);
      if (n < 0) {
        passed_all = WriteAll(provider, reinterpret_cast<const unsigned char *>(pending.data()),
                              pending.size());
        pending.clear();
        break;
      }
      if (n == 0 || pending.size() < static_cast<size_t>(n)) break;
      const std::string msg = pending.substr(0, static_cast<size_t>(n));
      pending.erase(0, static_cast<size_t>(n));
      passed_all = WriteAll(provider, reinterpret_cast<const unsigned char *>(msg.data()),
                            msg.size());
      if (!passed_all) break;
      if (IsSearch(msg, header)) {
        ++searches_;
        if (stalling_) {
          frozen = true;
          break;
        }
      }
    }
    if (!passed_all) break;
    if (frozen) continue;
    pollfd p[2] = {{client, POLLIN, 0}, {provider, POLLIN, 0}};
    if (::poll(p, 2, kPollMilliseconds) <= 0) continue;
    if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      const ssize_t r = ::recv(client, buf, sizeof buf, 0);
      if (r <= 0) break;
      pending.append(reinterpret_cast<const char *>(buf), static_cast<size_t>(r));
    }
    if (p[1].revents & (POLLIN | POLLHUP | POLLERR)) {
      const ssize_t r = ::recv(provider, buf, sizeof buf, 0);
      if (r <= 0 || !WriteAll(client, buf, static_cast<size_t>(r))) break;
    }
  }
  ::close(client);
  ::close(provider);
  --open_;
}

}  // namespace sync_test
