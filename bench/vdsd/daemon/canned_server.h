// What the protocol costs on this machine: a server that answers every search request with
// the same entry and result bytes (the message id put in), and every bind with a success, from
// one epoll loop per thread; each thread listens on the port itself (SO_REUSEPORT) and serves
// the connections it accepts. And what it costs with the server's hand-offs between threads:
// the same answers given from the worker pool.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ldap_wire.h"

namespace daemon_bench {

struct Answers;

class CannedServer {
 public:
  // Listens on 127.0.0.1:port with `threads` loops; answers with the entry (an encoded
  // protocol operation), `entries` times, and a success result.
  CannedServer(int port, int threads, std::string entry = EntryOperation(), int entries = 1);
  ~CannedServer();
  CannedServer(const CannedServer &) = delete;
  CannedServer &operator=(const CannedServer &) = delete;
  bool ok() const { return ok_; }

 private:
  void Loop(int listener, int wake);

  const std::string entry_;
  const int entries_;
  bool ok_ = true;
  std::atomic<bool> stop_{false};
  std::vector<int> wakes_;  // write ends that stop the loops
  std::vector<std::thread> loops_;
};

// The same answers given the hand-offs between threads that the server's design requires, and
// nothing else of the server: the floor its connection handling cannot go below. Event-loop
// threads (each with a listener of its own on the port, edge-triggered) hand each readable
// connection to the process's worker pool (vdsd's own, which must exist and is otherwise idle
// meanwhile); the pool task reads what the socket holds and answers it.
class PooledCannedServer {
 public:
  // What a read pass that read more than one request does with those after the first, which the
  // server hands to the pool as it runs the first on the reading thread.
  enum class Rest {
    kAnswered,  // answered by the reading task too: no second hand-off
    kClaimed,   // handed to a second pool task, but answered by the reading task when that
                // task has not started by the time the first is answered (it then finds
                // nothing to do)
    kHanded,    // answered by the second pool task
  };
  // The responses of a pass leave in one write, by whichever of its tasks ends last, as the
  // server's kept output lets them.
  PooledCannedServer(int port, int loop_threads, Rest rest, std::string entry = EntryOperation());
  ~PooledCannedServer();
  PooledCannedServer(const PooledCannedServer &) = delete;
  PooledCannedServer &operator=(const PooledCannedServer &) = delete;
  bool ok() const { return ok_; }

  // A connection's record (the file's helpers name it).
  struct Conn;

 private:
  void Loop(int listener, int wake);

  const std::unique_ptr<const Answers> answers_;
  const Rest rest_;
  bool ok_ = true;
  std::atomic<bool> stop_{false};
  std::atomic<int> tasks_{0};  // pool tasks submitted and not yet ended
  std::vector<int> wakes_;
  std::vector<std::thread> loops_;
  // Records of every connection accepted, kept to the end: an event of a closed one may still
  // be on its way, and a closed record never asks for a pass again.
  std::mutex conns_mutex_;
  std::vector<std::unique_ptr<Conn>> conns_;
};

}  // namespace daemon_bench
