// The frame the daemon's tests run in: the event loop started in this process on its own
// thread (with the test handlers, a fresh pool and connection table) and stopped as a shutdown
// signal would, the log it wrote, and the settings restored afterwards.
#pragma once

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "core/operation.h"
#include "daemon/connections.h"
#include "daemon/daemon.h"
#include "ldap_peer.h"
#include "memory/memory.h"
#include "test_handlers.h"
#include "vds/ber.h"
#include "vds/threads.h"

namespace daemon_test {

// The debug output while a test runs, in a file of its own.
class LogCapture {
 public:
  LogCapture() : file_(std::tmpfile()) { lutil_debug_file(file_); }
  ~LogCapture() {
    lutil_debug_file(nullptr);
    if (file_ != nullptr) std::fclose(file_);
  }
  LogCapture(const LogCapture &) = delete;
  LogCapture &operator=(const LogCapture &) = delete;

  std::string Text() const;
  // The lines that hold `part`.
  std::vector<std::string> Lines(const std::string &part) const;
  // Waits until a line holding `part` has been written: false after the timeout.
  bool WaitFor(const std::string &part, int timeout_ms = 10000) const;
  // Waits until `n` lines hold `part`.
  bool WaitForCount(const std::string &part, std::size_t n, int timeout_ms = 10000) const;

 private:
  FILE *file_;
};

struct DaemonSettings {
  std::string urls;
  int threads = 1;
  int pool_max = 16;
  int idletimeout = 0;
  int writetimeout = 0;
  int gentlehup = 0;
  int max_pending = 100;
  PollerKind poller = PollerKind::kEpoll;
  int debug = VDS_LOG_STATS;
};

// The event loop running on a thread of its own from construction to Stop (or destruction).
class RunningDaemon {
 public:
  explicit RunningDaemon(const DaemonSettings &s);
  ~RunningDaemon();
  RunningDaemon(const RunningDaemon &) = delete;
  RunningDaemon &operator=(const RunningDaemon &) = delete;

  // vdsd_daemon_init's result.
  int init_result() const { return init_rc_; }
  // Sends the shutdown signal's handler and waits for the loop: vdsd_daemon's result.
  int Stop(int sig = SIGTERM);
  // Waits for the loop to end by itself: false after the timeout.
  bool WaitStopped(int timeout_ms);

 private:
  int init_rc_ = -1;
  int result_ = -1;
  bool running_ = false;
  bool stopped_ = false;
  std::thread loop_;
  std::atomic<bool> done_{false};
};

// Sets up what every test needs once per process and restores the globals after each test.
class DaemonTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  void SetUp() override;
  void TearDown() override;

  // A setting for a TCP listener on a free port of 127.0.0.1.
  DaemonSettings Tcp(int threads = 1) {
    port_ = FreePort();
    DaemonSettings s;
    s.urls = "ldap://127.0.0.1:" + std::to_string(port_) + "/";
    s.threads = threads;
    return s;
  }

  int port_ = -1;
  LogCapture log_;
};

// The ldapi URL of a local socket path, with an extension when one is given.
inline std::string LdapiUrl(const std::string &path, const std::string &ext = "") {
  std::string escaped;
  for (char ch : path) escaped += ch == '/' ? std::string("%2F") : std::string(1, ch);
  return "ldapi://" + escaped + "/" + (ext.empty() ? "" : "????" + ext);
}

// Names the cases of a table of pollers.
inline std::string PollerName(const ::testing::TestParamInfo<PollerKind> &info) {
  return info.param == PollerKind::kEpoll ? "epoll" : "poll";
}

// The value of "key=" in a log line ("fd=12" gives 12 for "fd"), or -1.
long Field(const std::string &line, const std::string &key);

// More bytes than a loopback TCP connection can hold between a server's writes and a client
// that reads nothing, the client's receive buffer set to `receive_buffer`: the sender's buffer
// may grow to the kernel's largest (the third figure of net.ipv4.tcp_wmem), so a response
// meant to make the server wait for its socket must exceed this on any machine.
std::size_t BytesBeyondLoopbackBuffers(int receive_buffer);

// The size of each of `count` values that together exceed BytesBeyondLoopbackBuffers, and at
// least `at_least`.
std::size_t ValueBytesToFillLoopback(int count, std::size_t at_least, int receive_buffer);

}  // namespace daemon_test
