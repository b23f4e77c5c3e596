// A free TCP port on 127.0.0.1 for a test's server to listen on.
//
// The port is taken below the kernel's ephemeral range: a port of that range that was free a
// moment ago may be handed to any client socket on the machine as its local port before the
// server binds it (tests that open many connections at once make that likely), while ports
// below it are only ever taken by a bind that names them. Among those, a random start spreads
// the tests that run at once, and the port is checked free by binding it.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <random>

namespace vds_test {

inline int FreeListenPort() {
  int low = 32768;
  int high = 60999;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low >> high;
  // Ports from 10000 up to the ephemeral range; where that range starts too low for a span of
  // a useful size, the ports above it.
  int first = 10000;
  int last = low - 1;
  if (last - first < 1000) {
    first = high + 1;
    last = 65535;
  }
  static thread_local std::mt19937 random(std::random_device{}());
  const int span = last - first + 1;
  const int start = std::uniform_int_distribution<int>(0, span - 1)(random);
  for (int i = 0; i < span; ++i) {
    const int port = first + (start + i) % span;
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool free = bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
    close(fd);
    if (free) return port;
  }
  return 0;
}

}  // namespace vds_test
