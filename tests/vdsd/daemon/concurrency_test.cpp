// Many clients at once over real loopback sockets, each with a pipeline of requests: every
// request is answered once, on its own connection, under its own message id; and the workers'
// statistics add up to what was asked once the server has stopped.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "case_name.h"
#include "core/counters.h"
#include "daemon/connections.h"
#include "daemon_fixture.h"
#include "vds/threads.h"

namespace daemon_test {
namespace {

using vds_test::CaseName;

struct LoadCase {
  int threads;  // event-loop threads
  PollerKind poller;
  int clients;
  int requests;  // per client
  int max_depth;
};

std::string LoadName(const ::testing::TestParamInfo<LoadCase> &info) {
  return CaseName(info.param.clients, "clients", info.param.threads, "threads",
                  info.param.poller == PollerKind::kEpoll ? "epoll" : "poll");
}

class ManyClients : public DaemonTest, public ::testing::WithParamInterface<LoadCase> {};

// One client: requests in pipelines of random depth; each answer must name the request it
// belongs to. Returns the problems seen (empty when all went well).
std::string RunClient(int port, int id, int requests, int max_depth) {
  LdapPeer peer = LdapPeer::Tcp(port);
  if (!peer.connected()) return "client " + std::to_string(id) + " could not connect\n";
  std::mt19937 rng(static_cast<unsigned>(id));
  std::string problems;
  int next = 1;
  while (next <= requests && problems.empty()) {
    const int depth = std::min<int>(1 + static_cast<int>(rng() % max_depth), requests - next + 1);
    std::string batch;
    for (int k = 0; k < depth; ++k)
      batch += SearchRequest(next + k, "cn=r" + std::to_string(next + k) + ",c=" + std::to_string(id));
    if (!peer.Send(batch)) return "client " + std::to_string(id) + " could not send\n";
    std::vector<bool> answered(depth, false);
    for (int k = 0; k < depth; ++k) {
      const Response r = peer.Read(30000);
      const int slot = r.msgid - next;
      if (r.eof || r.timeout || slot < 0 || slot >= depth || answered[slot]) {
        problems += "client " + std::to_string(id) + ": lost or unexpected response msgid " +
                    std::to_string(r.msgid) + "\n";
        break;
      }
      answered[slot] = true;
      const std::string want = "cn=r" + std::to_string(r.msgid) + ",c=" + std::to_string(id);
      if (r.text != want || r.code != 0)
        problems += "client " + std::to_string(id) + ": got " + r.text + " for " + want + "\n";
    }
    next += depth;
  }
  // The server closes the connection once it has taken the unbind, before it is stopped.
  if (peer.Send(UnbindRequest(requests + 1)) && !peer.WaitClosed())
    problems += "client " + std::to_string(id) + ": connection not closed after the unbind\n";
  return problems;
}

TEST_P(ManyClients, EveryResponseReachesItsRequest) {
  const LoadCase &c = GetParam();
  DaemonSettings s = Tcp(c.threads);
  s.poller = c.poller;
  s.pool_max = 8;
  s.debug = 0;
  RunningDaemon d(s);
  ASSERT_EQ(d.init_result(), 0);

  std::vector<std::string> problems(c.clients);
  std::vector<std::thread> clients;
  for (int i = 0; i < c.clients; ++i) {
    clients.emplace_back([&, i] { problems[i] = RunClient(port_, i, c.requests, c.max_depth); });
  }
  for (auto &t : clients) t.join();
  for (const std::string &p : problems) EXPECT_EQ(p, "");
  EXPECT_EQ(d.Stop(), 0);
}

INSTANTIATE_TEST_SUITE_P(Loads, ManyClients,
                         ::testing::Values(LoadCase{1, PollerKind::kEpoll, 32, 200, 8},
                                           LoadCase{4, PollerKind::kEpoll, 64, 150, 8},
                                           LoadCase{4, PollerKind::kPoll, 32, 150, 8}),
                         LoadName);

// Requests that reach a connection while the read pass that took the one before is ending:
// each pass reads until the socket runs dry and the next pass starts only on bytes that came
// after, so nothing may be left unread. Several clients each send requests one by one with
// gaps of a few microseconds (none at times) while a thread of their own reads the answers.
class ReadPasses : public DaemonTest, public ::testing::WithParamInterface<PollerKind> {
 protected:
  DaemonSettings Quiet() {
    DaemonSettings s = Tcp();
    s.poller = GetParam();
    s.debug = 0;
    return s;
  }
};

// A client whose own thread reads the answers while it sends: `read(peer, answered)` reads
// until all `requests` are answered or one goes wrong, counting them in `answered`, and returns
// the problems (empty when none); `send(peer, next)` sends requests from number `next` on and
// returns how many (0 when it could not), called while at most `ahead` are unanswered.
template <typename Read, typename Send>
std::string RunReadingClient(int port, int id, int requests, int ahead, Read read, Send send) {
  LdapPeer peer = LdapPeer::Tcp(port);
  if (!peer.connected()) return "client " + std::to_string(id) + " could not connect\n";
  std::atomic<int> answered{0};
  std::string read_problems;
  std::thread reader([&] {
    read_problems = read(peer, answered);
    answered.store(requests + ahead);  // lets the writer finish after a failure
  });
  std::string problems;
  for (int next = 1; next <= requests && problems.empty();) {
    while (next - answered.load() > ahead) std::this_thread::yield();
    const int sent = send(peer, next);
    if (sent == 0) problems = "client " + std::to_string(id) + " could not send\n";
    next += sent;
  }
  reader.join();
  return problems + read_problems;
}

std::string RunTightClient(int port, int id, int requests) {
  constexpr int kAhead = 16;  // requests sent ahead of the answers, below any deferral limit
  const auto read = [&](LdapPeer &peer, std::atomic<int> &answered) {
    std::string read_problems;
    std::vector<bool> seen(requests + 1, false);
    for (int n = 0; n < requests; ++n) {
      const Response r = peer.Read(10000);
      if (r.eof || r.timeout || r.msgid < 1 || r.msgid > requests || seen[r.msgid]) {
        read_problems = "client " + std::to_string(id) + ": after " + std::to_string(n) +
                        " answers, lost or unexpected response msgid " + std::to_string(r.msgid);
        break;
      }
      seen[r.msgid] = true;
      if (r.text != "cn=t" + std::to_string(r.msgid))
        read_problems = "client " + std::to_string(id) + ": wrong answer " + r.text;
      answered.fetch_add(1);
    }
    return read_problems;
  };
  std::mt19937 rng(static_cast<unsigned>(id) * 7919u);
  const auto send = [&](LdapPeer &peer, int i) {
    if (!peer.Send(SearchRequest(i, "cn=t" + std::to_string(i)))) return 0;
    const auto gap = std::chrono::microseconds(rng() % 4 == 0 ? 0 : rng() % 40);
    for (const auto until = std::chrono::steady_clock::now() + gap;
         std::chrono::steady_clock::now() < until;) {
    }
    return 1;
  };
  return RunReadingClient(port, id, requests, kAhead, read, send);
}

TEST_P(ReadPasses, RequestsArrivingAsAPassEndsAreAllRead) {
  DaemonSettings s = Quiet();
  s.pool_max = 8;
  RunningDaemon d(s);
  ASSERT_EQ(d.init_result(), 0);
  constexpr int kClients = 4;
  std::vector<std::string> problems(kClients);
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i)
    clients.emplace_back([&, i] { problems[i] = RunTightClient(port_, i, 1500); });
  for (auto &t : clients) t.join();
  for (const std::string &p : problems) EXPECT_EQ(p, "");
  EXPECT_EQ(d.Stop(), 0);
}

// A pipeline several times the read-ahead buffer, sent in one write, of requests of 128 bytes
// each, so that a fill of the buffer ends where a request does: the pass that fills the buffer
// whole reads on, since the socket holds more that no later report would announce.
TEST_P(ReadPasses, PipelineLargerThanTheReadAheadBufferIsReadWhole) {
  constexpr int kRequests = 400;
  std::vector<std::string> bases(kRequests + 1);
  std::string pipeline;
  for (int i = 1; i <= kRequests; ++i) {
    std::string base = "cn=" + std::to_string(i) + ",o=";
    while (SearchRequest(i, base).size() < 128) base += 'p';
    ASSERT_EQ(SearchRequest(i, base).size(), 128u) << i;
    pipeline += SearchRequest(i, base);
    bases[i] = base;
  }
  DaemonSettings s = Quiet();
  s.max_pending = 1000;
  RunningDaemon d(s);
  ASSERT_EQ(d.init_result(), 0);
  LdapPeer peer = LdapPeer::Tcp(port_);
  ASSERT_TRUE(peer.connected() && peer.Send(pipeline));
  std::vector<bool> seen(kRequests + 1, false);
  for (int n = 0; n < kRequests; ++n) {
    const Response r = peer.Read(10000);
    ASSERT_FALSE(r.eof || r.timeout) << "after " << n << " answers";
    ASSERT_GE(r.msgid, 1);
    ASSERT_LE(r.msgid, kRequests);
    EXPECT_FALSE(seen[r.msgid]) << r.msgid;
    seen[r.msgid] = true;
    EXPECT_EQ(r.text, bases[r.msgid]);
  }
  EXPECT_EQ(d.Stop(), 0);
}

INSTANTIATE_TEST_SUITE_P(Pollers, ReadPasses,
                         ::testing::Values(PollerKind::kEpoll, PollerKind::kPoll), PollerName);

// Operations of one connection that wait for a worker while others of it end on several
// workers and the reading thread adds more: each must still be run, whichever thread ends up
// taking it (a pool task of the connection or the end of another operation of it). Searches
// answer with entries that their result follows at once, so that what an ending operation keeps
// in the connection for its next one is sent by the task left queued. Clients send bursts of
// random size while a thread of their own reads the answers; a stranded operation shows as an
// answer that never comes.
class WaitingOperations : public DaemonTest, public ::testing::WithParamInterface<PollerKind> {};

std::string RunBurstClient(int port, int id, int requests, int entries) {
  constexpr int kBurst = 12;  // at most 28 + 12 requests unanswered, below the deferral limit
  const std::string tail = ",c=" + std::to_string(id);
  const auto read = [&](LdapPeer &peer, std::atomic<int> &answered) {
    // Answers of different requests may interleave; each request's entries precede its result.
    std::vector<int> entries_seen(requests + 1, 0);
    std::vector<bool> done(requests + 1, false);
    for (int n = 0; n < requests;) {
      const Response r = peer.Read(10000);
      const std::string where = "client " + std::to_string(id) + ": after " +
                                std::to_string(n) + " results, ";
      if (r.eof || r.timeout) return where + "nothing came (an operation was left waiting)";
      if (r.msgid < 1 || r.msgid > requests || done[r.msgid])
        return where + "unexpected response msgid " + std::to_string(r.msgid);
      if (r.tag == 0x64) {
        ++entries_seen[r.msgid];
        continue;
      }
      if (r.tag != 0x65 || entries_seen[r.msgid] != entries ||
          r.text != "cn=w" + std::to_string(r.msgid) + tail)
        return where + "wrong answer to msgid " + std::to_string(r.msgid) + ": " + r.text;
      done[r.msgid] = true;
      answered.store(++n);
    }
    return std::string();
  };
  std::mt19937 rng(static_cast<unsigned>(id) * 104729u);
  const auto send = [&](LdapPeer &peer, int next) {
    const int burst = std::min<int>(1 + static_cast<int>(rng() % kBurst), requests - next + 1);
    std::string batch;
    for (int k = next; k < next + burst; ++k)
      batch += SearchRequest(k, "cn=w" + std::to_string(k) + tail);
    if (!peer.Send(batch)) return 0;
    if (rng() % 3 != 0) std::this_thread::sleep_for(std::chrono::microseconds(rng() % 50));
    return burst;
  };
  return RunReadingClient(port, id, requests, 28, read, send);
}

TEST_P(WaitingOperations, EveryOperationIsRunWhileOthersOfItsConnectionEnd) {
  DaemonSettings s = Tcp();
  s.poller = GetParam();
  s.pool_max = 8;
  s.debug = 0;
  RunningDaemon d(s);
  ASSERT_EQ(d.init_result(), 0);
  settings().entries = 2;
  settings().entries_more = true;
  constexpr int kClients = 6;
  std::vector<std::string> problems(kClients);
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i)
    clients.emplace_back([&, i] { problems[i] = RunBurstClient(port_, i, 2000, 2); });
  for (auto &t : clients) t.join();
  for (const std::string &p : problems) EXPECT_EQ(p, "");
  EXPECT_EQ(d.Stop(), 0);
}

INSTANTIATE_TEST_SUITE_P(Pollers, WaitingOperations,
                         ::testing::Values(PollerKind::kEpoll, PollerKind::kPoll), PollerName);

// Clients that connect, send pipelines, unbind and connect again, on a pool of few workers: the
// table's slots are used again while pool tasks of their earlier connections may still be
// queued, and every response still reaches its own request on its own connection.
class Reconnects : public DaemonTest {};

TEST_F(Reconnects, EveryResponseReachesItsRequestWhileSlotsAreUsedAgain) {
  DaemonSettings s = Tcp();
  s.pool_max = 4;
  s.debug = 0;
  RunningDaemon d(s);
  ASSERT_EQ(d.init_result(), 0);
  constexpr int kClients = 12;
  constexpr int kRounds = 8;
  std::vector<std::string> problems(kClients);
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      for (int round = 0; round < kRounds && problems[i].empty(); ++round)
        problems[i] = RunClient(port_, i * kRounds + round, 40, 8);
    });
  }
  for (auto &t : clients) t.join();
  for (const std::string &p : problems) EXPECT_EQ(p, "");
  EXPECT_EQ(d.Stop(), 0);
}

class Statistics : public DaemonTest {};

TEST_F(Statistics, WorkersBlocksAddUpOnceTheWorkersEnd) {
  const std::uint64_t completed = vds_counters.st_ops_completed;
  const std::uint64_t searches = vds_counters.st_completed_by_op[VDS_OP_SEARCH];
  const std::uint64_t initiated = vds_counters.st_ops_initiated;
  const std::uint64_t pdus = vds_counters.st_pdus;
  {
    DaemonSettings s = Tcp(2);
    s.debug = 0;
    RunningDaemon d(s);
    std::vector<std::thread> clients;
    for (int i = 0; i < 4; ++i)
      clients.emplace_back([&, i] { EXPECT_EQ(RunClient(port_, i, 25, 4), ""); });
    for (auto &t : clients) t.join();
    d.Stop();
  }
  // 100 searches and the 4 unbinds; one result each for the searches.
  EXPECT_EQ(vds_counters.st_completed_by_op[VDS_OP_SEARCH] - searches, 100u);
  EXPECT_EQ(vds_counters.st_ops_completed - completed, 104u);
  EXPECT_EQ(vds_counters.st_ops_initiated - initiated, 104u);
  EXPECT_EQ(vds_counters.st_pdus - pdus, 100u);
}

// Every figure of a block, as the senders and the dispatcher count them.
using Figure = std::uint64_t &(*)(StatCounters &);
const Figure kFigures[] = {
    [](StatCounters &st) -> std::uint64_t & { return st.st_bytes; },
    [](StatCounters &st) -> std::uint64_t & { return st.st_pdus; },
    [](StatCounters &st) -> std::uint64_t & { return st.st_entries; },
    [](StatCounters &st) -> std::uint64_t & { return st.st_refs; },
    [](StatCounters &st) -> std::uint64_t & { return st.st_ops_completed; },
    [](StatCounters &st) -> std::uint64_t & { return st.st_ops_initiated; },
    [](StatCounters &st) -> std::uint64_t & { return st.st_completed_by_op[0]; },
    [](StatCounters &st) -> std::uint64_t & { return st.st_completed_by_op[VDS_OP_LAST - 1]; },
    [](StatCounters &st) -> std::uint64_t & { return st.st_initiated_by_op[0]; },
    [](StatCounters &st) -> std::uint64_t & { return st.st_initiated_by_op[VDS_OP_LAST - 1]; },
};

// What the workers of the pool saw of their own blocks, and the adds they made.
struct CountingRun {
  static constexpr int kTasks = 16;
  static constexpr int kRounds = 2000;
  std::atomic<int> own_block_seen_alone{0};
  std::atomic<int> other_blocks_seen_alone{0};
  std::atomic<StatCounters *> first_block{nullptr};
};

// A task of a pool worker: attaches the worker's block to an operation as the dispatcher does,
// then counts every figure in it and in the global block, which the other workers count in
// at the same time.
void *count_figures(ThreadContext *ctx, void *arg) {
  auto *run = static_cast<CountingRun *>(arg);
  OperationBuffer buf{};
  Operation *op = &buf.ob_op;
  op->o_hdr = &buf.ob_hdr;
  conn_counter_init(op, ctx);
  StatCounters *st = op->o_hdr->oh_counters;
  StatCounters *expected = nullptr;
  run->first_block.compare_exchange_strong(expected, st);
  StatCounters *other = run->first_block.load();
  bool alone = true;
  bool others_alone = false;
  for (const Figure figure : kFigures) {
    alone = alone && vds_counts_alone(figure(*st));
    others_alone = others_alone || vds_counts_alone(figure(vds_counters));
    if (other != st) others_alone = others_alone || vds_counts_alone(figure(*other));
  }
  if (alone) run->own_block_seen_alone++;
  if (others_alone) run->other_blocks_seen_alone++;
  for (int round = 0; round < CountingRun::kRounds; ++round) {
    for (const Figure figure : kFigures) {
      vds_count(figure(*st), 3);
      vds_count(figure(vds_counters));
    }
  }
  return nullptr;
}

// Workers count in their own blocks without a locked add and in the global block with one, while
// a reader sums the blocks as the monitor does: once the workers have ended and their blocks are
// folded, every add is in the global block, none lost.
TEST_F(Statistics, OwnBlocksAndTheSharedOneLoseNoAdd) {
  std::vector<std::uint64_t> before;
  for (const Figure figure : kFigures) before.push_back(vds_count_read(figure(vds_counters)));
  CountingRun run;
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done.load()) {
      MutexLock global(&vds_counters.st_mutex);
      std::uint64_t sum = 0;
      for (StatCounters *sc = vds_counters.st_next; sc != nullptr; sc = sc->st_next) {
        MutexLock lock(&sc->st_mutex);
        for (const Figure figure : kFigures) sum += vds_count_read(figure(*sc));
      }
      EXPECT_LE(sum, std::uint64_t{3} * CountingRun::kTasks * CountingRun::kRounds *
                         std::size(kFigures));
    }
  });
  ldap_pvt_thread_pool_t pool = nullptr;
  ASSERT_EQ(ldap_pvt_thread_pool_init(&pool, 4, 0), 0);
  for (int i = 0; i < CountingRun::kTasks; ++i)
    ASSERT_EQ(ldap_pvt_thread_pool_submit(&pool, count_figures, &run), 0);
  // The workers end, and their blocks are folded into the global one.
  ldap_pvt_thread_pool_destroy(&pool, 1);
  done = true;
  reader.join();
  EXPECT_EQ(run.own_block_seen_alone.load(), CountingRun::kTasks);
  EXPECT_EQ(run.other_blocks_seen_alone.load(), 0);
  const std::uint64_t per_figure = std::uint64_t{4} * CountingRun::kTasks * CountingRun::kRounds;
  for (std::size_t i = 0; i < std::size(kFigures); ++i)
    EXPECT_EQ(vds_count_read(kFigures[i](vds_counters)) - before[i], per_figure) << "figure " << i;
}

// A thread that has no block of its own, or whose block was folded away, counts with locked adds.
TEST_F(Statistics, NoOwnBlockMeansSharedAdds) {
  const StatCounters *const kept = vds_own_counters;
  vds_own_counters = nullptr;
  StatCounters blocks[2]{};
  for (const Figure figure : kFigures) {
    EXPECT_FALSE(vds_counts_alone(figure(blocks[0])));
    EXPECT_FALSE(vds_counts_alone(figure(vds_counters)));
  }
  vds_own_counters = &blocks[0];
  for (const Figure figure : kFigures) {
    EXPECT_TRUE(vds_counts_alone(figure(blocks[0])));
    // The block right behind it is another one.
    EXPECT_FALSE(vds_counts_alone(figure(blocks[1])));
    EXPECT_FALSE(vds_counts_alone(figure(vds_counters)));
  }
  vds_count(blocks[0].st_pdus, 5);
  vds_count(blocks[1].st_pdus, 7);
  EXPECT_EQ(blocks[0].st_pdus, 5u);
  EXPECT_EQ(blocks[1].st_pdus, 7u);
  // A block on no chain is let go untouched by its destructor; the thread has no block of its
  // own after that.
  conn_counter_destroy(nullptr, &blocks[0]);
  EXPECT_EQ(vds_own_counters, nullptr);
  vds_own_counters = kept;
}

}  // namespace
}  // namespace daemon_test
