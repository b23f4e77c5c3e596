// A TCP relay on a free loopback port in front of a provider, for tests of a consumer whose
// provider stops answering: while stalling is on, a connection that passes a search request on
// is frozen right after it, so the provider's answer is held back as a network that drops
// packets without a reset would hold it; turning stalling off lets the held bytes through.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace sync_test {

class StallingRelay {
 public:
  // Relays every connection made to port() to 127.0.0.1:target_port.
  explicit StallingRelay(int target_port);
  ~StallingRelay();
  StallingRelay(const StallingRelay &) = delete;
  StallingRelay &operator=(const StallingRelay &) = delete;

  // 0 when no port could be taken.
  int port() const { return port_; }
  // From now on searches stall (on), or stalled connections go on and later ones are not
  // stalled (off).
  void set_stalling(bool on) { stalling_ = on; }
  // Search requests passed on so far, and connections whose client side is still open.
  int searches() const { return searches_; }
  int open_connections() const { return open_; }

 private:
  void Accept();
  void Pump(int client, int provider);

  int target_port_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stalling_{false};
  std::atomic<bool> stop_{false};
  std::atomic<int> searches_{0};
  std::atomic<int> open_{0};
  std::mutex mutex_;  // guards pumps_
  std::vector<std::thread> pumps_;
  std::thread acceptor_;
};

}  // namespace sync_test
