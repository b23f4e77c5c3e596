// The writing side over real loopback sockets: responses larger than the socket takes at once
// reach a slow reader whole (the writer waits for the event loop to report the socket
// writable), a writer stuck behind a client that reads nothing is given up at the write
// time-out, and other connections are served meanwhile.
#include <sys/socket.h>

#include <chrono>
#include <string>
#include <thread>

#include "daemon_fixture.h"

namespace daemon_test {
namespace {

class Writer : public DaemonTest, public ::testing::WithParamInterface<PollerKind> {};

TEST_P(Writer, LargeResponsesReachASlowReaderWhole) {
  DaemonSettings s = Tcp();
  s.poller = GetParam();
  s.debug = VDS_LOG_STATS | VDS_LOG_CONNS;
  RunningDaemon d(s);
  settings().entries = 8;
  settings().entry_bytes = 512 * 1024;
  LdapPeer slow = LdapPeer::Tcp(port_);
  ASSERT_TRUE(slow.connected());
  int small = 65536;
  setsockopt(slow.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  ASSERT_TRUE(slow.Send(SearchRequest(1, "cn=big")));
  // The server fills the socket and waits for it to drain.
  ASSERT_TRUE(log_.WaitFor("ber_flush2 failed errno=11 "));
  // Another client is served while that writer waits.
  {
    LdapPeer other = LdapPeer::Tcp(port_);
    ASSERT_TRUE(other.Send(SearchRequest(7, "quiet")));
    const Response r = other.Read();
    EXPECT_EQ(r.msgid, 7);
    EXPECT_EQ(r.code, 0);
  }
  for (int i = 0; i < 8; ++i) {
    const Response entry = slow.Read(20000);
    ASSERT_EQ(entry.tag, 0x64u) << i;
    EXPECT_EQ(entry.dn, "cn=big");
  }
  const Response done = slow.Read();
  EXPECT_EQ(done.tag, 0x65u);
  EXPECT_EQ(done.code, 0);
  d.Stop();
}

TEST_P(Writer, WriterWaitingLongerThanTheWriteTimeoutIsGivenUp) {
  DaemonSettings s = Tcp();
  s.poller = GetParam();
  s.writetimeout = 1;
  RunningDaemon d(s);
  settings().entries = 64;
  settings().entry_bytes = 256 * 1024;
  LdapPeer stuck = LdapPeer::Tcp(port_);
  ASSERT_TRUE(stuck.Send(SearchRequest(1, "cn=never-read")));
  // The client reads nothing: the connection is closed once its writer waited too long.
  ASSERT_TRUE(log_.WaitFor(" closed (writetimeout)", 20000));
  d.Stop();
}

INSTANTIATE_TEST_SUITE_P(Pollers, Writer, ::testing::Values(PollerKind::kEpoll, PollerKind::kPoll),
                         daemon_test::PollerName);

}  // namespace
}  // namespace daemon_test
