// The canned server of the benchmark.
#include "canned_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <unordered_map>

#include "ldap_wire.h"

namespace daemon_bench {

namespace {

struct Conn {
  int fd;
  std::string in;
  std::string out;
  bool watching_out = false;
};

int Listen(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(static_cast<std::uint16_t>(port));
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr *>(&sin), sizeof sin) != 0 || listen(fd, 1024) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Writes what is pending; false when the connection is gone.
bool Flush(Conn &c) {
  while (!c.out.empty()) {
    const ssize_t n = send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
    if (n > 0) {
      c.out.erase(0, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
  return true;
}

}  // namespace

CannedServer::CannedServer(int port, int threads, std::string entry) : entry_(std::move(entry)) {
  for (int t = 0; t < threads; ++t) {
    const int listener = Listen(port);
    int pipe_fds[2];
    if (listener < 0 || pipe(pipe_fds) != 0) {
      ok_ = false;
      break;
    }
    wakes_.push_back(pipe_fds[1]);
    loops_.emplace_back([this, listener, r = pipe_fds[0]] { Loop(listener, r); });
  }
}

CannedServer::~CannedServer() {
  stop_ = true;
  for (int w : wakes_) {
    if (write(w, "x", 1) < 0) {
      // The loop is gone already.
    }
  }
  for (auto &t : loops_) t.join();
  for (int w : wakes_) close(w);
}

void CannedServer::Loop(int listener, int wake) {
  const std::string &entry = entry_;
  const std::string result = ResultOperation();
  const std::string bind_result = BindResultOperation();
  const int ep = epoll_create1(EPOLL_CLOEXEC);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = listener;
  epoll_ctl(ep, EPOLL_CTL_ADD, listener, &ev);
  ev.data.fd = wake;
  epoll_ctl(ep, EPOLL_CTL_ADD, wake, &ev);
  std::unordered_map<int, std::unique_ptr<Conn>> conns;
  epoll_event ready[256];
  char buf[65536];

  while (!stop_) {
    const int n = epoll_wait(ep, ready, 256, -1);
    for (int i = 0; i < n; ++i) {
      const int fd = ready[i].data.fd;
      if (fd == wake) continue;
      if (fd == listener) {
        for (int s; (s = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0;) {
          int on = 1;
          setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
          epoll_event cev{};
          cev.events = EPOLLIN;
          cev.data.fd = s;
          epoll_ctl(ep, EPOLL_CTL_ADD, s, &cev);
          conns[s] = std::make_unique<Conn>(Conn{s, {}, {}, false});
        }
        continue;
      }
      auto it = conns.find(fd);
      if (it == conns.end()) continue;
      Conn &c = *it->second;
      bool alive = true;
      if (ready[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
        // One read per readiness: what is left is reported again.
        const ssize_t got = recv(fd, buf, sizeof buf, 0);
        if (got > 0) {
          c.in.append(buf, static_cast<std::size_t>(got));
        } else if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
          alive = false;
        }
        std::size_t used = 0;
        Frame f;
        while (NextFrame(c.in.data() + used, c.in.size() - used, &f)) {
          if (f.op_tag == 0x63) {
            AppendMessage(c.out, f.msgid, entry);
            AppendMessage(c.out, f.msgid, result);
          } else if (f.op_tag == 0x60) {
            AppendMessage(c.out, f.msgid, bind_result);
          }
          used += f.length;
        }
        c.in.erase(0, used);
      }
      if (alive) alive = Flush(c);
      if (!alive) {
        epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
        close(fd);
        conns.erase(it);
        continue;
      }
      if (c.watching_out != !c.out.empty()) {
        c.watching_out = !c.out.empty();
        epoll_event cev{};
        cev.events = EPOLLIN | (c.watching_out ? static_cast<std::uint32_t>(EPOLLOUT) : 0u);
        cev.data.fd = fd;
        epoll_ctl(ep, EPOLL_CTL_MOD, fd, &cev);
      }
    }
  }
  for (auto &[fd, c] : conns) close(fd);
  close(listener);
  close(wake);
  close(ep);
}

}  // namespace daemon_bench
