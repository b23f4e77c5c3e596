// What the protocol costs on this machine: a server that answers every search request with
// the same entry and result bytes (the message id put in), and every bind with a success, from
// one epoll loop per thread; each thread listens on the port itself (SO_REUSEPORT) and serves
// the connections it accepts.
#pragma once

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "ldap_wire.h"

namespace daemon_bench {

class CannedServer {
 public:
  // Listens on 127.0.0.1:port with `threads` loops; answers with the entry (an encoded
  // protocol operation) and a success result.
  CannedServer(int port, int threads, std::string entry = EntryOperation());
  ~CannedServer();
  CannedServer(const CannedServer &) = delete;
  CannedServer &operator=(const CannedServer &) = delete;
  bool ok() const { return ok_; }

 private:
  void Loop(int listener, int wake);

  const std::string entry_;
  bool ok_ = true;
  std::atomic<bool> stop_{false};
  std::vector<int> wakes_;  // write ends that stop the loops
  std::vector<std::thread> loops_;
};

}  // namespace daemon_bench
