// The load client of the benchmark.
#include "load_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <utility>

#include "ldap_wire.h"

namespace daemon_bench {

namespace {

using Clock = std::chrono::steady_clock;

// Connects to the IPv4 loopback address and returns a blocking socket the caller must close, or
// -1.
int Connect(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(static_cast<std::uint16_t>(port));
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr *>(&sin), sizeof sin) != 0) {
    close(fd);
    return -1;
  }
  // Without this, Nagle's algorithm could hold back a small request until earlier data is
  // acknowledged, and that delay would show up in the latencies.
  int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return fd;
}

struct ClientConn {
  int fd = -1;
  // Received bytes not yet consumed as whole messages; a message cut by the end of a recv waits
  // here for its rest.
  std::string in;
  std::int32_t next_id = 1;
  // Message id and start time of each unanswered request. Its size stays at the pipeline depth,
  // because every result removes one pair and adds one.
  std::vector<std::pair<std::int32_t, Clock::time_point>> outstanding;
};

// Each thread writes only its own object and RunLoad reads them after the join, so no lock is
// needed. latency_ns gets one value for each op counted.
struct ThreadResult {
  bool ok = true;
  std::uint64_t ops = 0;
  std::uint64_t entries = 0;
  std::vector<std::uint64_t> latency_ns;
};

bool SendAll(int fd, const std::string &bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a SIGPIPE
    // that would end the process. A short write is normal, and the loop continues from done.
    const ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd, POLLOUT, 0};
      poll(&p, 1, 1000);
      continue;
    }
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

void RunThread(const LoadSettings &s, int conns, Clock::time_point start, ThreadResult *out) {
  const std::string fixed = SearchOperation();
  // The user of each request walks the range in a fixed stride from a per-thread start, so
  // that every thread reads keys all over the index.
  std::uint64_t user = static_cast<std::uint64_t>(conns) * 7919;
  std::string varying;
  // The reference returned points to varying, which the next call overwrites, so the caller must
  // copy the bytes first, as AppendMessage does.
  auto next_op = [&]() -> const std::string & {
    // The test of users also keeps the modulo below from dividing by zero.
    if (s.workload == 0 || s.users == 0) return fixed;
    // With 8 connections and 100,000 users the walk starts at 63352, so the first request is for
    // user 68081 and the second for 72810. The stride shares no factor with 100,000, so every user
    // comes up once before any repeats.
    user = (user + 104729) % s.users;
    switch (s.workload) {
      case 1: varying = UidSearchOperation(user); break;
      case 2: varying = UserBaseSearchOperation(user); break;
      case 3: varying = UserBindOperation(user); break;
      case 4: varying = UidAttributesSearchOperation(user); break;
      default: varying = SurnameSearchOperation(user); break;
    }
    return varying;
  };
  // Derived from the start time that all threads share, so they measure the same window;
  // connecting uses up part of the warm-up. With the default settings the window runs from 1 s to
  // 6 s after the start.
  const auto measure_from = start + std::chrono::duration_cast<Clock::duration>(
                                        std::chrono::duration<double>(s.warmup_seconds));
  const auto measure_to = measure_from + std::chrono::duration_cast<Clock::duration>(
                                             std::chrono::duration<double>(s.seconds));
  const int ep = epoll_create1(EPOLL_CLOEXEC);
  std::vector<ClientConn> cs(static_cast<std::size_t>(conns));
  std::string batch;
  for (int i = 0; i < conns; ++i) {
    ClientConn &c = cs[static_cast<std::size_t>(i)];
    c.fd = Connect(s.port);
    if (c.fd < 0) {
      out->ok = false;
      return;
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    // The event carries the index into cs, which got its full size above and does not grow.
    ev.data.u32 = static_cast<std::uint32_t>(i);
    epoll_ctl(ep, EPOLL_CTL_ADD, c.fd, &ev);
    batch.clear();
    for (int k = 0; k < s.depth; ++k) {
      // The id is recorded before the next statement advances next_id, so the pair and the message
      // carry the same number.
      c.outstanding.emplace_back(c.next_id, Clock::now());
      AppendMessage(batch, c.next_id++, next_op());
    }
    if (!SendAll(c.fd, batch)) out->ok = false;
  }

  epoll_event ready[64];
  char buf[65536];
  while (out->ok && Clock::now() < measure_to) {
    // The 100 ms limit lets the loop look at the clock even when no answer arrives. An interrupted
    // wait returns -1, and the loop below then does nothing.
    const int n = epoll_wait(ep, ready, 64, 100);
    for (int i = 0; i < n; ++i) {
      ClientConn &c = cs[ready[i].data.u32];
      // One recv for each event is enough: epoll is level-triggered here, so data left in the
      // socket is reported again by the next wait.
      const ssize_t got = recv(c.fd, buf, sizeof buf, 0);
      if (got <= 0) {
        if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        out->ok = false;
        break;
      }
      c.in.append(buf, static_cast<std::size_t>(got));
      // Counts the bytes of the messages handled so far. They are erased together after the loop,
      // so the buffer does not move while message points into it.
      std::size_t used = 0;
      Frame f;
      batch.clear();
      while (NextFrame(c.in.data() + used, c.in.size() - used, &f)) {
        const char *message = c.in.data() + used;
        used += f.length;
        if (f.op_tag == 0x64) {
          const auto now = Clock::now();
          if (now >= measure_from && now <= measure_to) ++out->entries;
          continue;
        }
        // A search's or a bind's result ends the request; it must be a success.
        if (f.op_tag != 0x65 && f.op_tag != 0x61) continue;
        if (ResultCode(message + f.op_at, message + f.length) != 0) {
          out->ok = false;
          break;
        }
        const auto now = Clock::now();
        // Looked up by id because the results of a pipeline need not arrive in the order of the
        // requests.
        auto it = std::find_if(c.outstanding.begin(), c.outstanding.end(),
                               [&](const auto &o) { return o.first == f.msgid; });
        if (it == c.outstanding.end()) {
          out->ok = false;
          break;
        }
        // Both ends must lie in the window: with the default settings, a request sent at 0.9 s and
        // answered at 1.1 s is not counted.
        if (it->second >= measure_from && now <= measure_to) {
          ++out->ops;
          out->latency_ns.push_back(static_cast<std::uint64_t>(
              std::chrono::duration_cast<std::chrono::nanoseconds>(now - it->second).count()));
        }
        c.outstanding.erase(it);
        // The new request's clock starts here, although its bytes leave only after the whole
        // buffer is parsed, so its latency includes that wait.
        c.outstanding.emplace_back(c.next_id, now);
        AppendMessage(batch, c.next_id++, next_op());
      }
      c.in.erase(0, used);
      // All replacement requests from this read go out in one write.
      if (!batch.empty() && !SendAll(c.fd, batch)) out->ok = false;
    }
  }
  for (ClientConn &c : cs) close(c.fd);
  close(ep);
}

}  // namespace

double LoadResult::Percentile(double fraction) const {
  if (latency_ns.empty()) return 0;
  // With 200 latencies, fraction 0.5 picks index 100, while 1.0 gives 200 and is brought back to
  // the last index, 199. This relies on the ascending order RunLoad leaves.
  std::size_t at = static_cast<std::size_t>(fraction * static_cast<double>(latency_ns.size()));
  if (at >= latency_ns.size()) at = latency_ns.size() - 1;
  return static_cast<double>(latency_ns[at]) / 1000.0;
}

LoadResult RunLoad(const LoadSettings &s) {
  // Sized before any thread starts, since each thread keeps a pointer to its element.
  std::vector<ThreadResult> results(static_cast<std::size_t>(s.threads));
  std::vector<std::thread> threads;
  const auto start = Clock::now();
  for (int t = 0; t < s.threads; ++t) {
    // The first threads take the remainder: 10 connections over 4 threads become 3, 3, 2 and 2.
    const int conns = s.connections / s.threads + (t < s.connections % s.threads ? 1 : 0);
    threads.emplace_back(RunThread, std::cref(s), conns, start, &results[static_cast<std::size_t>(t)]);
  }
  for (auto &t : threads) t.join();
  LoadResult r;
  r.ok = true;
  r.seconds = s.seconds;
  for (ThreadResult &t : results) {
    r.ok = r.ok && t.ok;
    r.ops += t.ops;
    r.entries += t.entries;
    r.latency_ns.insert(r.latency_ns.end(), t.latency_ns.begin(), t.latency_ns.end());
  }
  std::sort(r.latency_ns.begin(), r.latency_ns.end());
  return r;
}

// Stops at the first failed connection, so the list may be shorter than count. The caller closes
// the descriptors.
std::vector<int> OpenIdleConnections(int port, int count) {
  std::vector<int> fds;
  for (int i = 0; i < count; ++i) {
    const int fd = Connect(port);
    if (fd < 0) break;
    fds.push_back(fd);
  }
  return fds;
}

}  // namespace daemon_bench
