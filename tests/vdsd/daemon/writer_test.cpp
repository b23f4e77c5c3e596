// The writing side over real loopback sockets: responses larger than the socket takes at once
// reach a slow reader whole (the writer waits for the event loop to report the socket
// writable), a writer stuck behind a client that reads nothing is given up at the write
// time-out, and other connections are served meanwhile; entries kept for the response that
// follows them still reach the client when none follows, and a pipeline of requests sent in one
// write gets every response, each search's entry before its result; what a worker keeps for the
// next operation it runs itself leaves with the connection's task that finds nothing left to
// run; entries kept on the worker's side for their result leave whole and in order whatever
// their size, reach a client that stops reading for a while, and are dropped when their client
// goes away; the entries of a large answer, gathered into pieces, arrive once each and in order
// whether the client reads slowly, leaves in the middle or abandons the search.
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "daemon_fixture.h"

namespace daemon_test {
namespace {

class Writer : public DaemonTest, public ::testing::WithParamInterface<PollerKind> {
 protected:
  // The settings for the poller under test, with the connections' log lines.
  DaemonSettings LoggingConnections() {
    DaemonSettings s = Tcp();
    s.poller = GetParam();
    s.debug = VDS_LOG_STATS | VDS_LOG_CONNS;
    return s;
  }
  // A client whose socket takes little at a time.
  static constexpr int kSmallReceiveBuffer = 65536;
  LdapPeer SlowReader() {
    LdapPeer slow = LdapPeer::Tcp(port_);
    int small = kSmallReceiveBuffer;
    setsockopt(slow.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    return slow;
  }
};

TEST_P(Writer, LargeResponsesReachASlowReaderWhole) {
  RunningDaemon d(LoggingConnections());
  settings().entries = 8;
  settings().entry_bytes = ValueBytesToFillLoopback(8, 512 * 1024, kSmallReceiveBuffer);
  LdapPeer slow = SlowReader();
  ASSERT_TRUE(slow.connected());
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
  settings().entry_bytes = ValueBytesToFillLoopback(64, 256 * 1024, 0);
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

// Reads the responses of searches msgids first..last, which answer with `entries` entries
// each: every entry of a search comes before its result, and nothing else comes.
void ExpectSearchesAnswered(LdapPeer &peer, int first, int last, int entries) {
  std::map<int, int> entries_seen;
  std::map<int, bool> done;
  const int searches = last - first + 1;
  for (int n = 0; n < searches * (entries + 1); ++n) {
    const Response r = peer.Read(20000);
    ASSERT_FALSE(r.timeout || r.eof) << "after " << n;
    ASSERT_GE(r.msgid, first);
    ASSERT_LE(r.msgid, last);
    ASSERT_FALSE(done[r.msgid]) << r.msgid;
    if (r.tag == 0x64u) {
      ++entries_seen[r.msgid];
    } else {
      ASSERT_EQ(r.tag, 0x65u);
      EXPECT_EQ(entries_seen[r.msgid], entries) << r.msgid;
      done[r.msgid] = true;
    }
  }
  EXPECT_EQ(done.size(), static_cast<std::size_t>(searches));
}

// Quick searches before a held one in one pipeline get their answers while it is still held,
// on pools that let one, two or eight operations of a connection run at once: the worker that
// ends a quick search may run the held one next itself, and what the quick ones sent still
// leaves meanwhile.
TEST_P(Writer, QuickSearchesBeforeAHeldOneOfTheirPipelineAreAnsweredWhileItIsHeld) {
  struct Case {
    int pool_max;
    int quick;  // quick searches before the held one
    int entries;
    bool more;
  };
  const Case cases[] = {{2, 1, 0, false}, {2, 3, 1, true}, {4, 1, 1, false},
                        {4, 3, 1, true},  {16, 2, 0, false}, {16, 12, 1, true}};
  for (const Case &c : cases) {
    SCOPED_TRACE("pool of " + std::to_string(c.pool_max) + ", " + std::to_string(c.quick) +
                 " quick searches, " + std::to_string(c.entries) + " entries");
    DaemonSettings s = Tcp();
    s.poller = GetParam();
    s.pool_max = c.pool_max;
    RunningDaemon d(s);
    struct OpenAtEnd {
      ~OpenAtEnd() { gate().Open(); }
    } open_at_end;
    settings().entries = c.entries;
    settings().entries_more = c.more;
    gate().Close();
    LdapPeer peer = LdapPeer::Tcp(port_);
    ASSERT_TRUE(peer.connected());
    std::string pipeline;
    for (int id = 1; id <= c.quick; ++id) pipeline += SearchRequest(id, "cn=quick");
    const int held_id = c.quick + 1;
    pipeline += SearchRequest(held_id, "hold-slow");
    ASSERT_TRUE(peer.Send(pipeline));
    ExpectSearchesAnswered(peer, 1, c.quick, c.entries);
    // All of that came while the last search is still held.
    ASSERT_TRUE(gate().WaitHolding(1));
    EXPECT_EQ(gate().holding(), 1);
    gate().Open();
    ExpectSearchesAnswered(peer, held_id, held_id, c.entries);
    d.Stop();
  }
}

// The worker that ends a quick search of a pipeline runs the held one after it itself while the
// pool task queued for that one cannot start (every other worker is busy): the quick search's
// answer waits in the connection meanwhile, and leaves as soon as a worker takes that task and
// finds nothing left to run, not when the held search ends.
TEST_P(Writer, AnswersKeptForTheNextOperationLeaveWithTheTaskThatFindsItTaken) {
  DaemonSettings s = Tcp();
  s.poller = GetParam();
  s.pool_max = 4;
  RunningDaemon d(s);
  struct OpenAtEnd {
    ~OpenAtEnd() {
      stall_gate().Open();
      gate().Open();
    }
  } open_at_end;
  settings().entries = 1;
  settings().entries_more = true;
  gate().Close();
  stall_gate().Close();
  // Three of the four workers are kept busy by searches of other connections.
  std::vector<LdapPeer> busy;
  for (int i = 0; i < 3; ++i) {
    busy.push_back(LdapPeer::Tcp(port_));
    ASSERT_TRUE(busy.back().connected());
    ASSERT_TRUE(busy.back().Send(SearchRequest(1, "stall-" + std::to_string(i))));
    ASSERT_TRUE(stall_gate().WaitHolding(i + 1));
  }
  LdapPeer peer = LdapPeer::Tcp(port_);
  ASSERT_TRUE(peer.connected());
  ASSERT_TRUE(peer.Send(SearchRequest(1, "cn=quick") + SearchRequest(2, "hold-slow")));
  // The last worker ran the quick search and then took the held one itself.
  ASSERT_TRUE(gate().WaitHolding(1));
  stall_gate().Open();
  for (LdapPeer &b : busy) {
    EXPECT_EQ(b.Read().tag, 0x64u);
    EXPECT_EQ(b.Read().tag, 0x65u);
  }
  ExpectSearchesAnswered(peer, 1, 1, 1);
  EXPECT_EQ(gate().holding(), 1);
  gate().Open();
  ExpectSearchesAnswered(peer, 2, 2, 1);
  d.Stop();
}

// Entries that their result follows at once wait on the worker's side for that result (or for
// the handler's end) whatever their size: small ones together, ones too big to wait there
// through the connection, past the bytes a connection's waiting output takes too; alone or
// with other searches of the connection running at the same time.
// Pipelines of `searches` searches sent in one write, each answered with `entries` entries of
// `entry_bytes` bytes, one after the other on one connection; `expect(peer, first, last,
// entries)` reads and checks each pipeline's answers.
struct PipelineCase {
  std::size_t entry_bytes;
  int entries;
  int searches;
};
template <typename Expect>
void RunPipelines(LdapPeer &peer, const std::vector<PipelineCase> &cases, const std::string &base,
                  Expect expect) {
  int msgid = 1;
  for (const PipelineCase &c : cases) {
    SCOPED_TRACE(std::to_string(c.entries) + " entries of " + std::to_string(c.entry_bytes) +
                 " bytes, " + std::to_string(c.searches) + " searches");
    settings().entries = c.entries;
    settings().entry_bytes = c.entry_bytes;
    std::string pipeline;
    for (int i = 0; i < c.searches; ++i) pipeline += SearchRequest(msgid + i, base);
    ASSERT_TRUE(peer.Send(pipeline));
    expect(peer, msgid, msgid + c.searches - 1, c.entries);
    if (::testing::Test::HasFatalFailure()) return;
    msgid += c.searches;
  }
}

TEST_P(Writer, EntriesKeptForTheirResultLeaveWholeAndInOrderWhateverTheirSize) {
  DaemonSettings s = Tcp();
  s.poller = GetParam();
  RunningDaemon d(s);
  LdapPeer peer = LdapPeer::Tcp(port_);
  ASSERT_TRUE(peer.connected());
  settings().entries_more = true;
  RunPipelines(peer,
               {{8, 1, 1}, {8, 3, 6}, {1500, 3, 1}, {3000, 2, 4}, {5000, 1, 1}, {5000, 3, 5},
                {70000, 1, 3}, {40000, 2, 4}},
               "cn=kept", ExpectSearchesAnswered);
  d.Stop();
}

// A client that stops reading while entries wait for their results: the worker's side fills
// the socket, waits for it to drain, and everything arrives whole once the client reads.
TEST_P(Writer, KeptEntriesReachASlowReaderWhole) {
  RunningDaemon d(LoggingConnections());
  // Entries small enough to wait on the worker's side, more of them than the socket takes.
  constexpr std::size_t kEntryBytes = 3000;
  const int entries = static_cast<int>(std::max<std::size_t>(
      1500, BytesBeyondLoopbackBuffers(kSmallReceiveBuffer) / (2 * kEntryBytes) + 1));
  settings().entries = entries;
  settings().entry_bytes = kEntryBytes;
  settings().entries_more = true;
  LdapPeer slow = SlowReader();
  ASSERT_TRUE(slow.connected());
  std::string pipeline;
  for (int id = 1; id <= 2; ++id) pipeline += SearchRequest(id, "cn=slow");
  ASSERT_TRUE(slow.Send(pipeline));
  ASSERT_TRUE(log_.WaitFor("ber_flush2 failed errno=11 ", 20000));
  ExpectSearchesAnswered(slow, 1, 2, entries);
  d.Stop();
}

// Entries kept for a result that never leaves, because the client went away meanwhile, are
// dropped with the connection: nothing of them reaches the next client, which may get the same
// descriptor and so the same slot of the table.
TEST_P(Writer, KeptEntriesOfAConnectionThatClosesAreDroppedWithIt) {
  DaemonSettings s = LoggingConnections();
  s.pool_max = 2;
  RunningDaemon d(s);
  struct OpenAtEnd {
    ~OpenAtEnd() { gate().Open(); }
  } open_at_end;
  settings().entries = 2;
  settings().entries_more = true;
  settings().hold_after_entries = true;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    gate().Close();
    {
      LdapPeer gone = LdapPeer::Tcp(port_);
      ASSERT_TRUE(gone.connected());
      ASSERT_TRUE(gone.Send(SearchRequest(1, "hold-gone")));
      ASSERT_TRUE(gate().WaitHolding(1));
    }
    // The connection waits for its running search before it closes.
    ASSERT_TRUE(log_.WaitForCount("connection_close: deferring conn=", round + 1));
    const std::string deferred = log_.Lines("connection_close: deferring conn=")[round];
    gate().Open();
    // Its own close, not that of the previous round's next client.
    ASSERT_TRUE(log_.WaitFor("conn=" + std::to_string(Field(deferred, "conn")) +
                             " fd=" + std::to_string(Field(deferred, "sd")) + " closed"))
        << deferred;
    LdapPeer next = LdapPeer::Tcp(port_);
    ASSERT_TRUE(next.connected());
    for (int id = 1; id <= 6; ++id) {
      ASSERT_TRUE(next.Send(SearchRequest(id, "quiet")));
      const Response r = next.Read(5000);
      ASSERT_EQ(r.tag, 0x65u) << id;
      EXPECT_EQ(r.msgid, id);
      EXPECT_EQ(r.text, "quiet");
    }
  }
  d.Stop();
}

// Reads the answers of pipelined searches first..last of a large answer each, whose entries
// are named by their base and ordinal: every entry of each search arrives once and in order,
// and its result after the last. With `abandoned` the searches stop early: each gets a prefix
// of its entries and no result, and reading ends when nothing more comes.
void ExpectGatheredAnswers(LdapPeer &peer, int first, int last, int entries,
                           const std::string &base, bool abandoned = false) {
  std::map<int, int> next;  // the ordinal each search's next entry must have
  std::map<int, bool> done;
  const int searches = last - first + 1;
  for (int finished = 0; finished < searches;) {
    const Response r = peer.Read(abandoned ? 1000 : 20000);
    if (abandoned && r.timeout) break;
    ASSERT_FALSE(r.timeout || r.eof);
    ASSERT_GE(r.msgid, first) << std::hex << r.tag << " " << r.dn;
    ASSERT_LE(r.msgid, last) << std::hex << r.tag << " " << r.dn;
    ASSERT_FALSE(done[r.msgid]) << r.msgid;
    if (r.tag == 0x64u) {
      ASSERT_EQ(r.dn, base + "#" + std::to_string(next[r.msgid])) << r.msgid;
      ++next[r.msgid];
      continue;
    }
    ASSERT_FALSE(abandoned) << "a result of an abandoned search, " << r.msgid;
    ASSERT_EQ(r.tag, 0x65u);
    EXPECT_EQ(next[r.msgid], entries) << r.msgid;
    done[r.msgid] = true;
    ++finished;
  }
  for (const auto &[msgid, seen] : next) EXPECT_LE(seen, entries) << msgid;
}

// The entries of a large answer gather on the worker's side into few writes: alone and with
// other searches of the connection answering at the same time, small entries and ones larger
// than a piece, every entry arrives once, in order, before its result.
TEST_P(Writer, GatheredEntriesLeaveWholeAndInOrder) {
  DaemonSettings s = Tcp();
  s.poller = GetParam();
  RunningDaemon d(s);
  LdapPeer peer = LdapPeer::Tcp(port_);
  ASSERT_TRUE(peer.connected());
  settings().entries_gathered = true;
  RunPipelines(peer,
               {{8, 2, 1}, {200, 1000, 1}, {200, 1000, 4}, {3000, 40, 3}, {40000, 3, 2},
                {20000, 9, 1}, {1, 5000, 2}},
               "cn=many", [](LdapPeer &p, int first, int last, int entries) {
                 ExpectGatheredAnswers(p, first, last, entries, "cn=many");
               });
  d.Stop();
}

// A client that stops reading in the middle of a large answer: the pieces fill the socket,
// the worker waits for it to drain, and every entry arrives once and in order when the client
// reads again.
TEST_P(Writer, GatheredEntriesReachASlowReaderWhole) {
  RunningDaemon d(LoggingConnections());
  constexpr std::size_t kEntryBytes = 300;
  const int entries = static_cast<int>(std::max<std::size_t>(
      3000, BytesBeyondLoopbackBuffers(kSmallReceiveBuffer) / kEntryBytes + 1));
  settings().entries = entries;
  settings().entry_bytes = kEntryBytes;
  settings().entries_gathered = true;
  LdapPeer slow = SlowReader();
  ASSERT_TRUE(slow.connected());
  ASSERT_TRUE(slow.Send(SearchRequest(1, "cn=slow") + SearchRequest(2, "cn=slow")));
  ASSERT_TRUE(log_.WaitFor("ber_flush2 failed errno=11 ", 20000));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ExpectGatheredAnswers(slow, 1, 2, entries, "cn=slow");
  d.Stop();
}

// A client that leaves in the middle of a large answer: the worker gives the answer up, and
// nothing of it reaches the next client, which is answered as usual.
TEST_P(Writer, ClientLeavingInTheMiddleOfAGatheredAnswerLosesOnlyIt) {
  RunningDaemon d(LoggingConnections());
  constexpr std::size_t kEntryBytes = 300;
  const int entries = static_cast<int>(std::max<std::size_t>(
      3000, BytesBeyondLoopbackBuffers(kSmallReceiveBuffer) / kEntryBytes + 1));
  settings().entries_gathered = true;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    settings().entries = entries;
    settings().entry_bytes = kEntryBytes;
    {
      LdapPeer gone = SlowReader();
      ASSERT_TRUE(gone.connected());
      ASSERT_TRUE(gone.Send(SearchRequest(1, "cn=gone")));
      // Some of the answer, in order, before the client leaves.
      for (int i = 0; i < 10; ++i) {
        const Response r = gone.Read(20000);
        ASSERT_EQ(r.tag, 0x64u) << i;
        ASSERT_EQ(r.dn, "cn=gone#" + std::to_string(i));
      }
    }
    ASSERT_TRUE(log_.WaitForCount(" closed", round + 1, 20000));
    settings().entries = 3;
    settings().entry_bytes = 8;
    LdapPeer next = LdapPeer::Tcp(port_);
    ASSERT_TRUE(next.connected());
    ASSERT_TRUE(next.Send(SearchRequest(5, "cn=next")));
    ExpectGatheredAnswers(next, 5, 5, 3, "cn=next");
  }
  d.Stop();
}

// A search abandoned in the middle of a large answer stops: the client gets a prefix of its
// entries, each once and in order, and no result; the connection answers the next search.
TEST_P(Writer, AbandonInTheMiddleOfAGatheredAnswerStopsItInOrder) {
  DaemonSettings s = Tcp();
  s.poller = GetParam();
  RunningDaemon d(s);
  struct OpenAtEnd {
    ~OpenAtEnd() { gate().Open(); }
  } open_at_end;
  constexpr int kEntries = 2000;
  settings().entries = kEntries;
  settings().entry_bytes = 100;
  settings().entries_gathered = true;
  settings().hold_after_entries = true;
  LdapPeer peer = LdapPeer::Tcp(port_);
  ASSERT_TRUE(peer.connected());
  for (int hold_at : {1, 2, 700, kEntries - 1}) {
    SCOPED_TRACE("abandoned after " + std::to_string(hold_at) + " entries");
    settings().hold_at_entry = hold_at;
    gate().Close();
    ASSERT_TRUE(peer.Send(SearchRequest(1, "hold-many")));
    ASSERT_TRUE(gate().WaitHolding(1));
    // As the abandon request's handler marks it.
    gate().last()->o_abandon.store(1);
    gate().Open();
    ExpectGatheredAnswers(peer, 1, 1, hold_at, "hold-many", true);
    ASSERT_TRUE(peer.Send(SearchRequest(2, "quiet")));
    const Response r = peer.Read();
    EXPECT_EQ(r.tag, 0x65u);
    EXPECT_EQ(r.msgid, 2);
  }
  d.Stop();
}

INSTANTIATE_TEST_SUITE_P(Pollers, Writer, ::testing::Values(PollerKind::kEpoll, PollerKind::kPoll),
                         daemon_test::PollerName);

}  // namespace
}  // namespace daemon_test
