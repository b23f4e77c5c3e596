// The scripted LDAP peer: sockets, PDU framing and the script player.
#include "ldap/scripted_peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "ber/support.h"

namespace ldap_test {

namespace {

using ber_test::HexOf;

}  // namespace

// A set-up step that failed is reported by Finish(); the peer then holds no socket.
void ScriptedPeer::SetUpFailed(const char *what) {
  failures_.push_back(std::string("set-up: ") + what + ": " + strerror(errno));
  if (listen_fd_ >= 0) close(listen_fd_);
  listen_fd_ = -1;
}

ScriptedPeer::ScriptedPeer(Transport transport) : transport_(transport) {
  switch (transport) {
    case Transport::kTcp: {
      listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (listen_fd_ < 0) {
        SetUpFailed("socket");
        return;
      }
      sockaddr_in sin{};
      sin.sin_family = AF_INET;
      sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (bind(listen_fd_, reinterpret_cast<sockaddr *>(&sin), sizeof sin) != 0) {
        SetUpFailed("bind");
        return;
      }
      socklen_t len = sizeof sin;
      getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&sin), &len);
      port_ = ntohs(sin.sin_port);
      if (listen(listen_fd_, 8) != 0) {
        SetUpFailed("listen");
        return;
      }
      break;
    }
    case Transport::kLocal: {
      path_ = dir_.emplace() / "sock";
      listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (listen_fd_ < 0) {
        SetUpFailed("socket");
        return;
      }
      sockaddr_un sun{};
      sun.sun_family = AF_UNIX;
      memcpy(sun.sun_path, path_.c_str(), path_.size() + 1);
      if (bind(listen_fd_, reinterpret_cast<sockaddr *>(&sun), sizeof sun) != 0) {
        SetUpFailed("bind");
        return;
      }
      if (listen(listen_fd_, 8) != 0) {
        SetUpFailed("listen");
        return;
      }
      break;
    }
    case Transport::kPair: {
      int fds[2];
      if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        SetUpFailed("socketpair");
        return;
      }
      conn_fd_ = fds[0];
      client_fd_ = fds[1];
      break;
    }
  }
}

ScriptedPeer::~ScriptedPeer() {
  Finish();
  CloseConnection();
  if (listen_fd_ >= 0) close(listen_fd_);
  if (client_fd_ >= 0) close(client_fd_);
}

ScriptedPeer &ScriptedPeer::Accept() {
  script_.push_back({Step::kAccept, {}});
  return *this;
}
ScriptedPeer &ScriptedPeer::Expect(const std::string &pdu) {
  script_.push_back({Step::kExpect, pdu});
  return *this;
}
ScriptedPeer &ScriptedPeer::Receive() {
  script_.push_back({Step::kReceive, {}});
  return *this;
}
ScriptedPeer &ScriptedPeer::Send(const std::string &bytes) {
  script_.push_back({Step::kSend, bytes});
  return *this;
}
ScriptedPeer &ScriptedPeer::Hold() {
  script_.push_back({Step::kHold, {}});
  return *this;
}
ScriptedPeer &ScriptedPeer::Close() {
  script_.push_back({Step::kClose, {}});
  return *this;
}
ScriptedPeer &ScriptedPeer::ExpectClosed() {
  script_.push_back({Step::kExpectClosed, {}});
  return *this;
}

void ScriptedPeer::Start() { thread_ = std::thread([this] { Run(); }); }

void ScriptedPeer::Release() {
  std::lock_guard<std::mutex> lock(mutex_);
  released_ = true;
  released_cv_.notify_all();
}

std::string ScriptedPeer::Finish() {
  if (thread_.joinable()) thread_.join();
  std::lock_guard<std::mutex> lock(mutex_);
  std::string text;
  for (const std::string &f : failures_) text += f + "\n";
  return text;
}

std::vector<std::string> ScriptedPeer::Received() {
  std::lock_guard<std::mutex> lock(mutex_);
  return received_;
}

std::string EscapePath(std::string path) {
  for (size_t at; (at = path.find('/')) != std::string::npos;) path.replace(at, 1, "%2F");
  return path;
}

std::string ScriptedPeer::Url() const {
  if (transport_ == Transport::kTcp) return "ldap://127.0.0.1:" + std::to_string(port_) + "/";
  return "ldapi://" + EscapePath(path_) + "/";
}

int ScriptedPeer::ClientFd() {
  int fd = client_fd_;
  client_fd_ = -1;
  return fd;
}

void ScriptedPeer::Fail(const std::string &text) {
  std::lock_guard<std::mutex> lock(mutex_);
  failures_.push_back(text);
}

void ScriptedPeer::CloseConnection() {
  if (conn_fd_ >= 0) close(conn_fd_);
  conn_fd_ = -1;
}

// Reads n bytes within the step time-out. At the very start of a PDU an end of stream may be
// allowed: then false is returned with an empty fault.
bool ScriptedPeer::ReadExactly(char *buf, size_t n, bool eof_ok, std::string *fault) {
  auto deadline = std::chrono::steady_clock::now() + step_timeout;
  size_t got = 0;
  while (got < n) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      *fault = "timed out after " + std::to_string(got) + " bytes";
      return false;
    }
    pollfd p{conn_fd_, POLLIN, 0};
    int ready = poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    ssize_t r = read(conn_fd_, buf + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      if (r == 0 && got == 0 && eof_ok) {
        fault->clear();
        return false;
      }
      *fault = r == 0 ? "end of stream after " + std::to_string(got) + " bytes"
                      : std::string("read: ") + strerror(errno);
      return false;
    }
    got += static_cast<size_t>(r);
  }
  return true;
}

// One PDU: a one-byte tag, a short or long length, the contents.
bool ScriptedPeer::ReadPdu(std::string *pdu, std::string *fault) {
  char head[2];
  if (!ReadExactly(head, 2, true, fault)) {
    if (fault->empty()) *fault = "end of stream before a PDU";
    return false;
  }
  *pdu = std::string(head, 2);
  size_t len = static_cast<unsigned char>(head[1]);
  if (len & 0x80) {
    size_t nbytes = len & 0x7f;
    if (nbytes == 0 || nbytes > 4) {
      *fault = "unexpected length form " + HexOf(*pdu);
      return false;
    }
    char lenbytes[4];
    if (!ReadExactly(lenbytes, nbytes, false, fault)) return false;
    pdu->append(lenbytes, nbytes);
    len = 0;
    for (size_t i = 0; i < nbytes; i++) len = len << 8 | static_cast<unsigned char>(lenbytes[i]);
  }
  std::string contents(len, '\0');
  if (len > 0 && !ReadExactly(contents.data(), len, false, fault)) return false;
  *pdu += contents;
  return true;
}

void ScriptedPeer::Run() {
  int index = 0;
  for (const Step &step : script_) {
    ++index;
    const std::string where = "step " + std::to_string(index) + ": ";
    std::string fault;
    switch (step.kind) {
      case Step::kAccept: {
        if (transport_ == Transport::kPair) break;
        pollfd p{listen_fd_, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(step_timeout.count())) <= 0) {
          Fail(where + "no connection to accept");
          return;
        }
        CloseConnection();
        conn_fd_ = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn_fd_ < 0) {
          Fail(where + "accept: " + strerror(errno));
          return;
        }
        break;
      }
      case Step::kExpect:
      case Step::kReceive: {
        std::string pdu;
        if (!ReadPdu(&pdu, &fault)) {
          Fail(where + fault);
          return;
        }
        {
          std::lock_guard<std::mutex> lock(mutex_);
          received_.push_back(pdu);
        }
        if (step.kind == Step::kExpect && pdu != step.bytes) {
          Fail(where + "expected " + HexOf(step.bytes) + " got " + HexOf(pdu));
          return;
        }
        break;
      }
      case Step::kSend: {
        size_t sent = 0;
        while (sent < step.bytes.size()) {
          ssize_t w = send(conn_fd_, step.bytes.data() + sent, step.bytes.size() - sent,
                           MSG_NOSIGNAL);
          if (w < 0 && errno == EINTR) continue;
          if (w < 0) {
            Fail(where + "send: " + strerror(errno));
            return;
          }
          sent += static_cast<size_t>(w);
        }
        break;
      }
      case Step::kHold: {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!released_cv_.wait_for(lock, std::chrono::seconds(10), [this] { return released_; })) {
          failures_.push_back(where + "never released");
          return;
        }
        released_ = false;
        break;
      }
      case Step::kClose:
        CloseConnection();
        break;
      case Step::kExpectClosed: {
        char byte;
        if (ReadExactly(&byte, 1, true, &fault)) {
          Fail(where + "expected the client to close, got more bytes");
          return;
        }
        if (!fault.empty()) {
          Fail(where + fault);
          return;
        }
        break;
      }
    }
  }
}

FullListener::FullListener(ScriptedPeer::Transport transport) {
  const int family = transport == ScriptedPeer::Transport::kTcp ? AF_INET : AF_UNIX;
  sockaddr_storage addr{};
  socklen_t len;
  fd_ = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (family == AF_INET) {
    auto *sin = reinterpret_cast<sockaddr_in *>(&addr);
    sin->sin_family = AF_INET;
    sin->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof *sin;
    bind(fd_, reinterpret_cast<sockaddr *>(&addr), len);
    getsockname(fd_, reinterpret_cast<sockaddr *>(&addr), &len);
    url_ = "ldap://127.0.0.1:" + std::to_string(ntohs(sin->sin_port)) + "/";
  } else {
    const std::string path = dir_.emplace() / "sock";
    auto *sun = reinterpret_cast<sockaddr_un *>(&addr);
    sun->sun_family = AF_UNIX;
    memcpy(sun->sun_path, path.c_str(), path.size() + 1);
    len = sizeof *sun;
    bind(fd_, reinterpret_cast<sockaddr *>(&addr), len);
    url_ = "ldapi://" + EscapePath(path) + "/";
  }
  // With a backlog of 0 the queue holds one connection; the others fill what is left.
  listen(fd_, 0);
  for (int i = 0; i < 3; i++) {
    int s = socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    connect(s, reinterpret_cast<sockaddr *>(&addr), len);
    fill_.push_back(s);
  }
}

FullListener::~FullListener() {
  for (int s : fill_) close(s);
  if (fd_ >= 0) close(fd_);
}

}  // namespace ldap_test
