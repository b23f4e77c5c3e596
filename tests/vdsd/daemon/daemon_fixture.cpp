// The frame of the daemon's tests.
#include "base/connection_settings.h"
#include "base/log.h"
#include "base/thread_settings.h"
#include "daemon_fixture.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace daemon_test {

namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

std::string LogCapture::Text() const {
  std::fflush(file_);
  std::string text;
  char buf[65536];
  off_t at = 0;
  for (;;) {
    const ssize_t n = pread(fileno(file_), buf, sizeof buf, at);
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    at += n;
  }
  return text;
}

std::vector<std::string> LogCapture::Lines(const std::string &part) const {
  std::vector<std::string> lines;
  std::istringstream in(Text());
  for (std::string line; std::getline(in, line);) {
    if (line.find(part) != std::string::npos) lines.push_back(line);
  }
  return lines;
}

bool LogCapture::WaitFor(const std::string &part, int timeout_ms) const {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (Text().find(part) == std::string::npos) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

bool LogCapture::WaitForCount(const std::string &part, std::size_t n, int timeout_ms) const {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (Lines(part).size() < n) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

RunningDaemon::RunningDaemon(const DaemonSettings &s) {
  vdsd_daemon_threads = s.threads;
  vdsd_daemon_mask = s.threads - 1;
  connection_pool_max = s.pool_max;
  global_idletimeout = s.idletimeout;
  global_writetimeout = s.writetimeout;
  global_gentlehup = s.gentlehup;
  vds_conn_max_pending = s.max_pending;
  vdsd_poller_kind = s.poller;
  vds_debug = s.debug;
  vdsd_shutdown = 0;
  vdsd_gentle_shutdown = 0;
  vdsd_abrupt_shutdown = 0;
  ldap_pvt_thread_pool_init(&connection_pool, s.pool_max, 0);
  init_rc_ = vdsd_daemon_init(s.urls.c_str());
  connections_init();
  if (init_rc_ != 0) return;
  running_ = true;
  loop_ = std::thread([this] {
    result_ = vdsd_daemon();
    done_ = true;
  });
}

RunningDaemon::~RunningDaemon() {
  if (running_) {
    Stop();
    return;
  }
  if (stopped_) return;
  destroy_listeners();
  if (connection_pool != nullptr) ldap_pvt_thread_pool_destroy(&connection_pool, 0);
  vdsd_daemon_destroy();
}

int RunningDaemon::Stop(int sig) {
  if (!running_) return result_;
  if (!done_) vds_sig_shutdown(sig);
  loop_.join();
  running_ = false;
  stopped_ = true;
  vdsd_daemon_destroy();
  return result_;
}

bool RunningDaemon::WaitStopped(int timeout_ms) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!done_) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

void DaemonTest::SetUpTestSuite() {
  static bool once = [] {
    ldap_pvt_thread_initialize();
    vds_sl_mem_init();
    vds_op_init();
    std::signal(SIGPIPE, SIG_IGN);
    return true;
  }();
  (void)once;
}

void DaemonTest::SetUp() { InstallTestHandlers(); }

void DaemonTest::TearDown() {
  vds_debug = 0;
  vdsd_daemon_threads = 1;
  vdsd_daemon_mask = 0;
  connection_pool_max = 16;
  global_idletimeout = 0;
  global_writetimeout = 0;
  global_gentlehup = 0;
  vds_conn_max_pending = 100;
  vdsd_poller_kind = PollerKind::kEpoll;
  vds_inet4or6 = AF_UNSPEC;
}

long Field(const std::string &line, const std::string &key) {
  const std::size_t at = line.find(" " + key + "=");
  if (at == std::string::npos) return -1;
  return std::strtol(line.c_str() + at + key.size() + 2, nullptr, 10);
}

std::size_t BytesBeyondLoopbackBuffers(int receive_buffer) {
  std::size_t send_max = 4u << 20;  // the kernel's default when the setting cannot be read
  std::ifstream wmem("/proc/sys/net/ipv4/tcp_wmem");
  std::size_t low = 0, initial = 0, largest = 0;
  if (wmem >> low >> initial >> largest) send_max = std::max(send_max, largest);
  // The kernel doubles a requested buffer size for its bookkeeping; the rest is headroom.
  return send_max + 2 * static_cast<std::size_t>(receive_buffer) + (2u << 20);
}

std::size_t ValueBytesToFillLoopback(int count, std::size_t at_least, int receive_buffer) {
  const std::size_t each = BytesBeyondLoopbackBuffers(receive_buffer) / count + 1;
  return std::max(at_least, each);
}

}  // namespace daemon_test
