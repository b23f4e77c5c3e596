// A datagram socket at a path of a temporary directory, as a syslog daemon listens: the
// system log writer's tests read what it sends there.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>
#include <vector>

class Listener {
 public:
  explicit Listener(const std::string &path) : path_(path) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un sun{};
    sun.sun_family = AF_UNIX;
    path.copy(sun.sun_path, sizeof sun.sun_path - 1);
    bound_ = bind(fd_, reinterpret_cast<sockaddr *>(&sun), sizeof sun) == 0;
  }
  ~Listener() {
    close(fd_);
    unlink(path_.c_str());
  }
  Listener(const Listener &) = delete;
  Listener &operator=(const Listener &) = delete;
  bool bound() const { return bound_; }
  void SetReceiveBuffer(int bytes) { setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes); }

  // The next datagram, or "" after the timeout.
  std::string Next(int timeout_ms = 5000) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return "";
    char buf[8192];
    const ssize_t n = recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "";
  }
  // Every datagram until none comes for the given time.
  std::vector<std::string> Drain(int quiet_ms = 500) {
    std::vector<std::string> out;
    for (std::string d = Next(quiet_ms); !d.empty(); d = Next(quiet_ms)) out.push_back(d);
    return out;
  }

 private:
  std::string path_;
  int fd_ = -1;
  bool bound_ = false;
};

