// The system log's writer against a datagram listener of the test's own, in a process of its
// own (the writer is one per process): lines arrive in the system's format and in order, sent
// by their callers before the writer may start and by its thread after; a missing socket costs
// the callers nothing and is found again once it is there; a reader that stops reading never
// holds a caller up, and the lines dropped meanwhile are reported once it reads again, every
// line given being either received or counted; while no socket takes lines, a level only the
// system log takes does not count as written.
#include "base/system_log.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "log_listener.h"

namespace {

void Log(const std::string &text) { vds_system_log(LOG_DEBUG, text.data(), text.size()); }

// The text after the header "<PRI>Mmm dd hh:mm:ss ident[pid]: ".
std::string Body(const std::string &datagram) {
  const std::size_t colon = datagram.find("]: ");
  return colon == std::string::npos ? datagram : datagram.substr(colon + 3);
}

class SystemLogTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/vdsd-syslog-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  static void TearDownTestSuite() { rmdir(dir_.c_str()); }
  std::string SocketPath() const { return dir_ + "/log"; }

  static std::string dir_;
};
std::string SystemLogTest::dir_;

// One test walks the writer's life in order: it is one per process.
TEST_F(SystemLogTest, LinesReachTheSocketInOrderAndTheWriterNeverWaitsForIt) {
  // Before the log is opened nothing is connected (the C library's writer would take lines).
  vds_system_log_socket(SocketPath().c_str());
  {
    Listener listener(SocketPath());
    ASSERT_TRUE(listener.bound());
    vds_openlog("vdsd-test", LOG_PID | LOG_NDELAY | LOG_NOWAIT, LOG_LOCAL4);
    ASSERT_TRUE(vds_system_log_ready());

    // Before the writer may start, each caller sends its own line at once.
    Log("first line\n");
    const std::string first = listener.Next(0);
    // Priority: LOG_LOCAL4 (160) with LOG_DEBUG (7); then "Mmm dd hh:mm:ss ".
    ASSERT_GE(first.size(), 21u) << first;
    EXPECT_EQ(first.substr(0, 5), "<167>") << first;
    const std::string stamp = first.substr(5, 16);
    EXPECT_TRUE(std::isupper(stamp[0]) && std::islower(stamp[1]) && std::islower(stamp[2]) &&
                stamp[3] == ' ' && stamp[6] == ' ' && stamp[9] == ':' && stamp[12] == ':' &&
                stamp[15] == ' ')
        << first;
    EXPECT_EQ(first.substr(21), "vdsd-test[" + std::to_string(getpid()) + "]: first line\n");

    // From now on the writer's thread sends them, every line once and in order, from many
    // callers at once.
    vds_system_log_start();
    constexpr int kThreads = 4;
    constexpr int kLines = 500;
    std::vector<std::thread> callers;
    for (int t = 0; t < kThreads; ++t) {
      callers.emplace_back([t] {
        for (int i = 0; i < kLines; ++i) Log("caller " + std::to_string(t) + " line " + std::to_string(i));
      });
    }
    for (auto &c : callers) c.join();
    std::vector<int> next(kThreads, 0);
    int got = 0;
    for (const std::string &d : listener.Drain()) {
      int t = -1, i = -1;
      ASSERT_EQ(std::sscanf(Body(d).c_str(), "caller %d line %d", &t, &i), 2) << d;
      ASSERT_GE(t, 0);
      ASSERT_LT(t, kThreads);
      EXPECT_EQ(i, next[t]) << "caller " << t;
      next[t] = i + 1;
      ++got;
    }
    EXPECT_EQ(got, kThreads * kLines);
    EXPECT_EQ(vds_system_log_dropped(), 0u);
  }

  // The listener went away: the lines given meanwhile are dropped at no cost to the callers,
  // and a new listener at the same place is found again (within the second between attempts).
  for (int i = 0; i < 1000; ++i) Log("nobody listens");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(vds_system_log_ready());
  // A level only the system log takes is then not worth putting a line together for; one the
  // debug output takes still is.
  ldap_syslog = VDS_LOG_STATS;
  vds_debug = 0;
  EXPECT_FALSE(vds_log_reaches(VDS_LOG_STATS));
  vds_debug = VDS_LOG_STATS;
  EXPECT_TRUE(vds_log_reaches(VDS_LOG_STATS));
  vds_debug = 0;
  {
    Listener again(SocketPath());
    ASSERT_TRUE(again.bound());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!vds_system_log_ready() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(vds_system_log_ready());
    EXPECT_TRUE(vds_log_reaches(VDS_LOG_STATS));
    Log("found again");
    bool found = false;
    for (const std::string &d : again.Drain()) found = found || Body(d) == "found again";
    EXPECT_TRUE(found);

    // A reader that reads nothing: callers go on at once, lines past the queue are dropped and
    // counted, and once it reads, the count of the dropped lines is reported to it.
    again.SetReceiveBuffer(4096);
    const std::uint64_t dropped_before = vds_system_log_dropped();
    const std::string line(200, 'x');
    for (int i = 0; i < 20000; ++i) Log(line);
    EXPECT_GT(vds_system_log_dropped(), dropped_before);
    // Reading lets the writer go on; the report comes with the next round.
    std::vector<std::string> seen = again.Drain(1500);
    Log("after the flood");
    for (const std::string &d : again.Drain(1500)) seen.push_back(d);
    bool reported = false, last = false;
    for (const std::string &d : seen) {
      reported = reported || Body(d).find("lines of the log were dropped") != std::string::npos;
      last = Body(d) == "after the flood";
    }
    EXPECT_TRUE(reported);
    EXPECT_TRUE(last);

    // Lines of a level only the system log takes, past what the queue holds while the reader
    // reads nothing: each one is either received whole or counted as dropped (those that find
    // the queue full are counted without being put together).
    ldap_syslog = VDS_LOG_STATS;
    vds_debug = 0;
    const std::uint64_t dropped_at_start = vds_system_log_dropped();
    constexpr int kGiven = 20000;
    for (int i = 0; i < kGiven; ++i) vds_log(VDS_LOG_STATS, "stats line %d %s", i, line.c_str());
    EXPECT_GT(vds_system_log_dropped(), dropped_at_start);
    int received = 0, previous = -1;
    bool in_order = true;
    for (const std::string &d : again.Drain(1500)) {
      int i = -1;
      if (std::sscanf(Body(d).c_str(), "stats line %d", &i) != 1) continue;
      EXPECT_EQ(Body(d), "stats line " + std::to_string(i) + " " + line);
      in_order = in_order && i > previous;
      previous = i;
      ++received;
    }
    EXPECT_TRUE(in_order);
    const std::uint64_t dropped = vds_system_log_dropped() - dropped_at_start;
    EXPECT_EQ(received + static_cast<int>(dropped), kGiven);
  }
}

}  // namespace
