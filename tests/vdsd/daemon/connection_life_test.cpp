// Connections over real loopback sockets: the ACCEPT and closed lines and their numbers, the
// close reasons (unbind, lost, idle), several event-loop threads with both pollers, descriptors
// above 1024, and the idle time-out, counted from a connection's last activity or operation.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "case_name.h"
#include "daemon_fixture.h"

namespace daemon_test {
namespace {

using vds_test::CaseName;

class ConnectionLife : public DaemonTest {};

TEST_F(ConnectionLife, AcceptAndClosedLinesNumberConnectionsInAcceptOrderFrom1000) {
  RunningDaemon d(Tcp());
  ASSERT_EQ(d.init_result(), 0);
  std::vector<int> client_ports;
  for (int i = 0; i < 3; ++i) {
    LdapPeer peer = LdapPeer::Tcp(port_);
    ASSERT_TRUE(peer.connected());
    client_ports.push_back(peer.local_port());
    ASSERT_TRUE(peer.Send(SearchRequest(1, "cn=x")));
    EXPECT_EQ(peer.Read().code, 0);
    ASSERT_TRUE(peer.Send(UnbindRequest(2)));
    EXPECT_TRUE(peer.WaitClosed());
  }
  ASSERT_TRUE(log_.WaitFor(" closed"));
  d.Stop();

  const auto accepts = log_.Lines(" ACCEPT from ");
  ASSERT_EQ(accepts.size(), 3u);
  long first = Field(accepts[0], "conn");
  EXPECT_GE(first, 1000);
  for (std::size_t i = 0; i < accepts.size(); ++i) {
    EXPECT_EQ(Field(accepts[i], "conn"), first + static_cast<long>(i)) << accepts[i];
    const std::string from = "ACCEPT from IP=127.0.0.1:" + std::to_string(client_ports[i]) +
                             " (IP=127.0.0.1:" + std::to_string(port_) + ")";
    EXPECT_NE(accepts[i].find(from), std::string::npos) << accepts[i];
    // An unbind closes the connection without a reason.
    const std::string closed = "conn=" + std::to_string(first + static_cast<long>(i)) +
                               " fd=" + std::to_string(Field(accepts[i], "fd")) + " closed";
    const auto lines = log_.Lines(closed);
    ASSERT_EQ(lines.size(), 1u) << log_.Text();
    EXPECT_EQ(lines[0].substr(lines[0].size() - closed.size()), closed);
  }
}

// How a client leaves, and the reason its connection is closed with.
struct LeaveCase {
  const char *name;
  bool unbind;
  bool close_first;  // the socket is closed before the unbind would have been sent
  const char *closed;
};

class ClientLeaves : public DaemonTest, public ::testing::WithParamInterface<LeaveCase> {};

TEST_P(ClientLeaves, ClosedLineGivesTheReason) {
  const LeaveCase &c = GetParam();
  RunningDaemon d(Tcp());
  LdapPeer peer = LdapPeer::Tcp(port_);
  ASSERT_TRUE(peer.connected());
  ASSERT_TRUE(peer.Send(SearchRequest(1, "cn=x")));
  ASSERT_EQ(peer.Read().code, 0);
  if (c.unbind) {
    // The unbind and the end of input arrive together or one after the other.
    ASSERT_TRUE(peer.Send(UnbindRequest(2)));
    if (c.close_first) peer.ShutdownWrite();
    EXPECT_TRUE(peer.WaitClosed());
  } else {
    peer.Close();
  }
  ASSERT_TRUE(log_.WaitFor(" closed"));
  d.Stop();
  const auto lines = log_.Lines(" closed");
  ASSERT_EQ(lines.size(), 1u);
  const std::string line = lines[0];
  EXPECT_EQ(line.substr(line.find(" closed")), c.closed) << line;
}

INSTANTIATE_TEST_SUITE_P(
    Reasons, ClientLeaves,
    ::testing::Values(LeaveCase{"unbind", true, false, " closed"},
                      LeaveCase{"unbind_then_end_of_input", true, true, " closed"},
                      LeaveCase{"end_of_input", false, false, " closed (connection lost)"}),
    vds_test::ByName());

// Event-loop threads and the poller behind them.
struct ThreadsCase {
  int threads;
  PollerKind poller;
};

std::string ThreadsName(const ::testing::TestParamInfo<ThreadsCase> &info) {
  return CaseName(info.param.threads, "threads",
                  info.param.poller == PollerKind::kEpoll ? "epoll" : "poll");
}

class EventLoopThreads : public DaemonTest, public ::testing::WithParamInterface<ThreadsCase> {};

TEST_P(EventLoopThreads, EveryThreadServesItsDescriptors) {
  DaemonSettings s = Tcp(GetParam().threads);
  s.poller = GetParam().poller;
  RunningDaemon d(s);
  ASSERT_EQ(d.init_result(), 0);
  // Enough connections that every thread owns some of them, all open at once.
  const int n = 4 * GetParam().threads + 4;
  std::vector<LdapPeer> peers;
  for (int i = 0; i < n; ++i) {
    peers.push_back(LdapPeer::Tcp(port_));
    ASSERT_TRUE(peers.back().connected());
  }
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < n; ++i)
      ASSERT_TRUE(peers[i].Send(SearchRequest(round + 1, "cn=p" + std::to_string(i))));
    for (int i = 0; i < n; ++i) {
      const Response r = peers[i].Read();
      EXPECT_EQ(r.msgid, round + 1);
      EXPECT_EQ(r.text, "cn=p" + std::to_string(i));
    }
  }
  std::set<long> threads_used;
  for (const std::string &line : log_.Lines(" ACCEPT from "))
    threads_used.insert(Field(line, "fd") & (GetParam().threads - 1));
  EXPECT_EQ(threads_used.size(), static_cast<std::size_t>(GetParam().threads));
  peers.clear();
  EXPECT_EQ(d.Stop(), 0);
}

INSTANTIATE_TEST_SUITE_P(Counts, EventLoopThreads,
                         ::testing::Values(ThreadsCase{1, PollerKind::kEpoll},
                                           ThreadsCase{4, PollerKind::kEpoll},
                                           ThreadsCase{16, PollerKind::kEpoll},
                                           ThreadsCase{1, PollerKind::kPoll},
                                           ThreadsCase{4, PollerKind::kPoll}),
                         ThreadsName);

// Descriptors above what select could watch.
class HighDescriptors : public DaemonTest, public ::testing::WithParamInterface<PollerKind> {
 protected:
  void SetUp() override {
    DaemonTest::SetUp();
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved_), 0);
    rlimit raised = saved_;
    if (raised.rlim_max != RLIM_INFINITY && raised.rlim_max < kWanted) GTEST_SKIP();
    raised.rlim_cur = kWanted;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);
  }
  void TearDown() override {
    for (int fd : fillers_) close(fd);
    setrlimit(RLIMIT_NOFILE, &saved_);
    DaemonTest::TearDown();
  }
  static constexpr rlim_t kWanted = 4096;
  rlimit saved_{};
  std::vector<int> fillers_;
};

TEST_P(HighDescriptors, ConnectionAbove1024IsServed) {
  DaemonSettings s = Tcp();
  s.poller = GetParam();
  RunningDaemon d(s);
  ASSERT_EQ(d.init_result(), 0);
  // Every descriptor up to 1100 is taken, so the server's next ones lie above 1024.
  for (int fd = open("/dev/null", O_RDONLY); fd >= 0 && fd < 1100; fd = open("/dev/null", O_RDONLY))
    fillers_.push_back(fd);
  LdapPeer peer = LdapPeer::Tcp(port_);
  ASSERT_TRUE(peer.connected());
  ASSERT_GT(peer.fd(), 1024);
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(peer.Send(SearchRequest(i, "cn=high")));
    const Response r = peer.Read();
    EXPECT_EQ(r.msgid, i);
    EXPECT_EQ(r.code, 0);
  }
  const auto accepts = log_.Lines(" ACCEPT from ");
  ASSERT_EQ(accepts.size(), 1u);
  EXPECT_GT(Field(accepts[0], "fd"), 1024);
  d.Stop();
}

INSTANTIATE_TEST_SUITE_P(Pollers, HighDescriptors,
                         ::testing::Values(PollerKind::kEpoll, PollerKind::kPoll),
                         daemon_test::PollerName);

TEST_F(ConnectionLife, IdleConnectionIsClosedAfterTheIdleTimeout) {
  DaemonSettings s = Tcp();
  s.idletimeout = 1;
  RunningDaemon d(s);
  LdapPeer idle = LdapPeer::Tcp(port_);
  ASSERT_TRUE(idle.connected());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(idle.WaitClosed(10000));
  // Closed once idle for more than the time-out, not before.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
  ASSERT_TRUE(log_.WaitFor(" closed (idletimeout)"));
  d.Stop();
}

TEST_F(ConnectionLife, ConnectionRunningAnOperationIsNotClosedForIdleness) {
  DaemonSettings s = Tcp();
  s.idletimeout = 1;
  RunningDaemon d(s);
  gate().Close();
  LdapPeer busy = LdapPeer::Tcp(port_);
  ASSERT_TRUE(busy.Send(SearchRequest(1, "hold")));
  ASSERT_TRUE(gate().WaitHolding(1));
  // Well past the time-out the connection is still there, and gets its answer.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  gate().Open();
  const Response r = busy.Read();
  EXPECT_EQ(r.msgid, 1);
  EXPECT_EQ(r.code, 0);
  EXPECT_TRUE(log_.Lines("closed (idletimeout)").empty());
  // Idle from then on, it is closed in its turn.
  EXPECT_TRUE(busy.WaitClosed(10000));
  d.Stop();
}

// The idle time counts from the end of the connection's last operation, not from the reading
// of its request: an operation that ran longer than the time-out does not leave its client a
// connection that the next scan closes before the client can send again.
TEST_F(ConnectionLife, IdleTimeCountsFromTheEndOfTheLastOperation) {
  DaemonSettings s = Tcp();
  // Scans run each second; a connection idle since its answer is closed 3 to 4 seconds later.
  s.idletimeout = 3;
  RunningDaemon d(s);
  gate().Close();
  LdapPeer busy = LdapPeer::Tcp(port_);
  ASSERT_TRUE(busy.Send(SearchRequest(1, "hold")));
  ASSERT_TRUE(gate().WaitHolding(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(4000));
  gate().Open();
  EXPECT_EQ(busy.Read().code, 0);
  // Past the scans that follow the answer, within the time-out since it.
  std::this_thread::sleep_for(std::chrono::milliseconds(1900));
  ASSERT_TRUE(busy.Send(SearchRequest(2, "after")));
  const Response r = busy.Read();
  EXPECT_EQ(r.msgid, 2);
  EXPECT_EQ(r.code, 0);
  EXPECT_TRUE(log_.Lines("closed (idletimeout)").empty());
  d.Stop();
}

}  // namespace
}  // namespace daemon_test
