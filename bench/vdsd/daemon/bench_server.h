// The server under measurement: vdsd's event loop, connection table and worker pool running in
// this process, with a search handler that answers with one small entry and its result (the
// same bytes the canned server sends).
#pragma once

#include <thread>

namespace daemon_bench {

class BenchServer {
 public:
  // Listens on 127.0.0.1:port with `loop_threads` event-loop threads and a pool of
  // `pool_threads` workers.
  BenchServer(int port, int loop_threads, int pool_threads);
  ~BenchServer();
  BenchServer(const BenchServer &) = delete;
  BenchServer &operator=(const BenchServer &) = delete;
  bool ok() const { return ok_; }
  // Connections in the table now.
  static int OpenConnections();

 private:
  bool ok_ = false;
  std::thread loop_;
};

}  // namespace daemon_bench
