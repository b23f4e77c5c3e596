// The writing side over real loopback sockets: responses larger than the socket takes at once
// reach a slow reader whole (the writer waits for the event loop to report the socket
// writable), a writer stuck behind a client that reads nothing is given up at the write
// time-out, and other connections are served meanwhile; entries kept for the response that
// follows them still reach the client when none follows, and a pipeline of requests sent in one
// write gets every response, each search's entry before its result.
#include <sys/socket.h>

#include <chrono>
#include <map>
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

TEST_P(Writer, KeptEntriesLeaveWithTheResultOrAtTheOperationsEnd) {
  struct Case {
    int entries;
    bool no_result;
  };
  const Case cases[] = {{1, false}, {3, false}, {1, true}, {4, true}};
  DaemonSettings s = Tcp();
  s.poller = GetParam();
  RunningDaemon d(s);
  LdapPeer peer = LdapPeer::Tcp(port_);
  ASSERT_TRUE(peer.connected());
  int msgid = 1;
  for (const Case &c : cases) {
    settings().entries = c.entries;
    settings().entries_more = true;
    settings().no_result = c.no_result;
    ASSERT_TRUE(peer.Send(SearchRequest(msgid, "cn=kept")));
    for (int i = 0; i < c.entries; ++i) {
      const Response entry = peer.Read();
      ASSERT_EQ(entry.tag, 0x64u) << c.entries << " " << i;
      EXPECT_EQ(entry.msgid, msgid);
    }
    if (c.no_result) {
      EXPECT_TRUE(peer.Read(300).timeout) << c.entries;
    } else {
      const Response done = peer.Read();
      EXPECT_EQ(done.tag, 0x65u) << c.entries;
      EXPECT_EQ(done.msgid, msgid);
    }
    ++msgid;
  }
  // Nothing is left kept for a later operation of the connection.
  settings().entries_more = false;
  settings().no_result = false;
  settings().entries = 0;
  ASSERT_TRUE(peer.Send(SearchRequest(msgid, "quiet")));
  const Response last = peer.Read();
  EXPECT_EQ(last.tag, 0x65u);
  EXPECT_EQ(last.msgid, msgid);
  d.Stop();
}

TEST_P(Writer, PipelineInOneWriteGetsEveryResponseEachEntryBeforeItsResult) {
  for (bool more : {false, true}) {
    DaemonSettings s = Tcp();
    s.poller = GetParam();
    RunningDaemon d(s);
    settings().entries = 1;
    settings().entries_more = more;
    LdapPeer peer = LdapPeer::Tcp(port_);
    ASSERT_TRUE(peer.connected());
    // Fewer than the deferred requests a connection may have waiting.
    constexpr int kRequests = 60;
    std::string pipeline;
    for (int id = 1; id <= kRequests; ++id) pipeline += SearchRequest(id, "cn=pipelined");
    ASSERT_TRUE(peer.Send(pipeline));
    // 1: the entry came, 2: then the result.
    std::map<int, int> seen;
    for (int n = 0; n < 2 * kRequests; ++n) {
      const Response r = peer.Read();
      ASSERT_FALSE(r.timeout || r.eof) << more << " after " << n;
      ASSERT_GE(r.msgid, 1);
      ASSERT_LE(r.msgid, kRequests);
      int &state = seen[r.msgid];
      if (r.tag == 0x64u) {
        EXPECT_EQ(state, 0) << r.msgid;
        state = 1;
      } else {
        EXPECT_EQ(r.tag, 0x65u);
        EXPECT_EQ(state, 1) << r.msgid;
        state = 2;
      }
    }
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(kRequests));
    d.Stop();
  }
}

// Responses of an operation that ends while another of its connection still runs may wait to
// leave with that one's, but never for its end: quick searches behind one that is held get
// their answers while it is still held, whether they come one by one or in one pipeline.
TEST_P(Writer, QuickSearchesAreAnsweredWhileASearchOfTheirConnectionIsHeld) {
  struct Case {
    int entries;
    bool more;
    int quick;        // quick searches behind the held one
    bool pipelined;   // all requests sent in one write
  };
  const Case cases[] = {{0, false, 1, false}, {1, true, 1, false}, {1, false, 3, false},
                        {1, true, 12, true},  {0, false, 12, true}};
  DaemonSettings s = Tcp();
  s.poller = GetParam();
  RunningDaemon d(s);
  // A failed expectation leaves no handler held for the shutdown to wait for.
  struct OpenAtEnd {
    ~OpenAtEnd() { gate().Open(); }
  } open_at_end;
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.entries) + " entries, " + std::to_string(c.quick) +
                 (c.pipelined ? " pipelined" : " one by one"));
    settings().entries = c.entries;
    settings().entries_more = c.more;
    gate().Close();
    LdapPeer peer = LdapPeer::Tcp(port_);
    ASSERT_TRUE(peer.connected());
    std::string pipeline = SearchRequest(1, "hold-slow");
    if (!c.pipelined) {
      ASSERT_TRUE(peer.Send(pipeline));
      pipeline.clear();
      ASSERT_TRUE(gate().WaitHolding(1));
    }
    for (int id = 2; id <= c.quick + 1; ++id) {
      const std::string request = SearchRequest(id, "cn=quick");
      if (c.pipelined) {
        pipeline += request;
        continue;
      }
      ASSERT_TRUE(peer.Send(request));
      for (int i = 0; i < c.entries; ++i) ASSERT_EQ(peer.Read(5000).tag, 0x64u) << id;
      const Response done = peer.Read(5000);
      ASSERT_EQ(done.tag, 0x65u) << id;
      EXPECT_EQ(done.msgid, id);
    }
    if (c.pipelined) {
      ASSERT_TRUE(peer.Send(pipeline));
      int results = 0;
      for (int n = 0; n < c.quick * (c.entries + 1); ++n) {
        const Response r = peer.Read(5000);
        ASSERT_FALSE(r.timeout || r.eof) << "after " << n;
        EXPECT_NE(r.msgid, 1);
        if (r.tag == 0x65u) ++results;
      }
      EXPECT_EQ(results, c.quick);
    }
    // The held search (started at once, or in the pipeline's case possibly after the others)
    // is still held.
    ASSERT_TRUE(gate().WaitHolding(1));
    EXPECT_EQ(gate().holding(), 1);
    gate().Open();
    for (int i = 0; i < c.entries; ++i) EXPECT_EQ(peer.Read().tag, 0x64u);
    const Response held = peer.Read();
    EXPECT_EQ(held.tag, 0x65u);
    EXPECT_EQ(held.msgid, 1);
  }
  d.Stop();
}

INSTANTIATE_TEST_SUITE_P(Pollers, Writer, ::testing::Values(PollerKind::kEpoll, PollerKind::kPoll),
                         daemon_test::PollerName);

}  // namespace
}  // namespace daemon_test
