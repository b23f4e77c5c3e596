// The canned server of the benchmark.
#include "canned_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <unordered_map>

#include "base/thread_settings.h"
#include "ldap_wire.h"
#include "vds/threads.h"

namespace daemon_bench {

// The answers of both canned servers: the entry (as many times as asked) and a success for a
// search, a success for a bind, nothing for anything else.
struct Answers {
  explicit Answers(std::string entry_op, int entry_count = 1)
      : entry(std::move(entry_op)), entries(entry_count), result(ResultOperation()),
        bind_result(BindResultOperation()) {}

  // Answers the whole requests at the start of [data, data + size), at most `most` of them,
  // into out: the bytes they took.
  std::size_t Answer(const char *data, std::size_t size, std::string &out,
                     std::size_t most = ~std::size_t{0}) const {
    std::size_t used = 0;
    Frame f;
    for (std::size_t n = 0; n < most && NextFrame(data + used, size - used, &f); ++n) {
      if (f.op_tag == 0x63) {
        for (int i = 0; i < entries; ++i) AppendMessage(out, f.msgid, entry);
        AppendMessage(out, f.msgid, result);
      } else if (f.op_tag == 0x60) {
        AppendMessage(out, f.msgid, bind_result);
      }
      used += f.length;
    }
    return used;
  }

  const std::string entry;
  const int entries;
  const std::string result;
  const std::string bind_result;
};

namespace {

struct Conn {
  int fd;
  std::string in;
  std::string out;
  bool watching_out = false;
};

int Listen(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(static_cast<std::uint16_t>(port));
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr *>(&sin), sizeof sin) != 0 || listen(fd, 1024) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Starts `count` loop threads, each given a listener of its own on the port and the read end
// of a wake pipe whose write end goes to `wakes`: false when one could not be set up.
template <typename LoopBody>
bool StartLoops(int port, int count, std::vector<int> &wakes, std::vector<std::thread> &loops,
                LoopBody body) {
  for (int t = 0; t < count; ++t) {
    const int listener = Listen(port);
    int pipe_fds[2];
    if (listener < 0 || pipe(pipe_fds) != 0) return false;
    wakes.push_back(pipe_fds[1]);
    loops.emplace_back([body, listener, r = pipe_fds[0]] { body(listener, r); });
  }
  return true;
}

// Stops the loops StartLoops started, and waits for them.
void StopLoops(std::atomic<bool> &stop, std::vector<int> &wakes, std::vector<std::thread> &loops) {
  stop = true;
  for (int w : wakes) {
    if (write(w, "x", 1) < 0) {
      // The loop is gone already.
    }
  }
  for (auto &t : loops) t.join();
  for (int w : wakes) close(w);
}

// An epoll descriptor watching a loop's listener and wake pipe for reading, each reported with
// the data given.
int WatchForReading(int listener, epoll_data_t listener_data, int wake, epoll_data_t wake_data) {
  const int ep = epoll_create1(EPOLL_CLOEXEC);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data = listener_data;
  epoll_ctl(ep, EPOLL_CTL_ADD, listener, &ev);
  ev.data = wake_data;
  epoll_ctl(ep, EPOLL_CTL_ADD, wake, &ev);
  return ep;
}

// Writes what is pending; false when the connection is gone.
bool Flush(Conn &c) {
  while (!c.out.empty()) {
    const ssize_t n = send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
    if (n > 0) {
      c.out.erase(0, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
  return true;
}

}  // namespace

CannedServer::CannedServer(int port, int threads, std::string entry, int entries)
    : entry_(std::move(entry)), entries_(entries) {
  ok_ = StartLoops(port, threads, wakes_, loops_,
                   [this](int listener, int wake) { Loop(listener, wake); });
}

CannedServer::~CannedServer() {
  StopLoops(stop_, wakes_, loops_);
}

void CannedServer::Loop(int listener, int wake) {
  const Answers answers(entry_, entries_);
  const int ep = WatchForReading(listener, {.fd = listener}, wake, {.fd = wake});
  std::unordered_map<int, std::unique_ptr<Conn>> conns;
  epoll_event ready[256];
  char buf[65536];

  while (!stop_) {
    const int n = epoll_wait(ep, ready, 256, -1);
    for (int i = 0; i < n; ++i) {
      const int fd = ready[i].data.fd;
      if (fd == wake) continue;
      if (fd == listener) {
        for (int s; (s = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0;) {
          int on = 1;
          setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
          epoll_event cev{};
          cev.events = EPOLLIN;
          cev.data.fd = s;
          epoll_ctl(ep, EPOLL_CTL_ADD, s, &cev);
          conns[s] = std::make_unique<Conn>(Conn{s, {}, {}, false});
        }
        continue;
      }
      auto it = conns.find(fd);
      if (it == conns.end()) continue;
      Conn &c = *it->second;
      bool alive = true;
      if (ready[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
        // One read per readiness: what is left is reported again.
        const ssize_t got = recv(fd, buf, sizeof buf, 0);
        if (got > 0) {
          c.in.append(buf, static_cast<std::size_t>(got));
        } else if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
          alive = false;
        }
        c.in.erase(0, answers.Answer(c.in.data(), c.in.size(), c.out));
      }
      if (alive) alive = Flush(c);
      if (!alive) {
        epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
        close(fd);
        conns.erase(it);
        continue;
      }
      if (c.watching_out != !c.out.empty()) {
        c.watching_out = !c.out.empty();
        epoll_event cev{};
        cev.events = EPOLLIN | (c.watching_out ? static_cast<std::uint32_t>(EPOLLOUT) : 0u);
        cev.data.fd = fd;
        epoll_ctl(ep, EPOLL_CTL_MOD, fd, &cev);
      }
    }
  }
  for (auto &[fd, c] : conns) close(fd);
  close(listener);
  close(wake);
  close(ep);
}

// ---- The canned answers given the required hand-offs --------------------------------------

namespace {

// The requests of a pass handed to a second pool task.
struct HandedPart {
  PooledCannedServer::Conn *conn;
  std::string requests;
  // Taken by the task that answers them, the reading one or the second (PooledCannedServer::
  // Rest::kClaimed).
  std::atomic<bool> claimed{false};
};

// The buffer a task answers into, kept by the thread.
thread_local std::string answered;

// Epoll data of the listener and of the wake pipe; a connection's is its record's address.
constexpr std::uint64_t kListenerEvent = 0;
constexpr std::uint64_t kWakeEvent = 1;

// The read-ahead of a pass: one read takes what the socket holds unless it fills this.
constexpr std::size_t kReadBuffer = 8192;

}  // namespace

struct PooledCannedServer::Conn {
  const Answers *answers;
  Rest rest;
  std::atomic<int> *tasks;  // the server's pool tasks not yet ended
  int ep;
  int fd;
  // 0: no pass; 1: a pass runs; more: the socket became readable again since it started.
  std::atomic<int> passes{0};
  std::string in;  // the bytes of an unfinished request; the pass's alone

  std::mutex out_mutex;  // guards the rest
  std::string out;       // responses waiting for the write
  int parts = 0;         // parts of passes still answering, whose responses leave together
  bool writing = false;  // a task is writing `out`
  bool closing = false;  // the peer is gone: nothing more is written
  bool reader_gone = false;  // no pass reads again: the fd closes when no part is left
  std::vector<std::unique_ptr<HandedPart>> spare_parts;
  std::string sending;  // the writer's, while `writing`: the bytes being sent

  // Sends what waits in `out`, taken in turns without the lock (held on entry and on return).
  void WriteOut(std::unique_lock<std::mutex> &lock) {
    writing = true;
    while (!out.empty() && !closing) {
      sending.swap(out);
      lock.unlock();
      const bool alive = SendAll(sending);
      sending.clear();
      lock.lock();
      if (!alive) closing = true;
    }
    writing = false;
  }

  bool SendAll(const std::string &bytes) const {
    for (std::size_t at = 0; at < bytes.size();) {
      const ssize_t n = send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
      if (n > 0) {
        at += static_cast<std::size_t>(n);
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        pollfd p{fd, POLLOUT, 0};
        poll(&p, 1, 1000);
      } else if (n < 0 && errno != EINTR) {
        return false;
      }
    }
    return true;
  }

  // Parts end (`ended` of those counted in `parts`) with their responses: they join what
  // waits, which leaves now unless another part of the connection still answers or a task
  // writes. After the reading side found the peer gone (`gone`), the last to end closes the
  // socket.
  void Finish(const std::string &responses, int ended, HandedPart *done, bool gone = false) {
    std::unique_lock<std::mutex> lock(out_mutex);
    out += responses;
    parts -= ended;
    if (done != nullptr) spare_parts.emplace_back(done);
    if (gone) reader_gone = closing = true;
    if (parts == 0 && !writing) WriteOut(lock);
    if (parts == 0 && !writing && reader_gone && fd >= 0) {
      epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
      close(fd);
      fd = -1;
    }
  }

  // A part for the requests of a pass after its first, counted with the pass's own.
  HandedPart *StartParts() {
    std::lock_guard<std::mutex> lock(out_mutex);
    parts += 2;
    if (spare_parts.empty()) return new HandedPart{this, {}};
    HandedPart *part = spare_parts.back().release();
    spare_parts.pop_back();
    return part;
  }

  static void *HandedTask(ThreadContext *, void *arg) {
    auto *part = static_cast<HandedPart *>(arg);
    Conn *c = part->conn;
    std::atomic<int> *tasks = c->tasks;
    if (c->rest == Rest::kClaimed && part->claimed.exchange(true, std::memory_order_acq_rel)) {
      // The reading task answered them: the record is free again.
      std::lock_guard<std::mutex> lock(c->out_mutex);
      c->spare_parts.emplace_back(part);
    } else {
      answered.clear();
      c->answers->Answer(part->requests.data(), part->requests.size(), answered);
      part->requests.clear();
      c->Finish(answered, 1, part);
    }
    tasks->fetch_sub(1, std::memory_order_release);
    return nullptr;
  }

  // One read pass, and another for every time the socket became readable again meanwhile.
  static void *ReadTask(ThreadContext *, void *arg) {
    auto *c = static_cast<Conn *>(arg);
    std::atomic<int> *tasks = c->tasks;
    c->Passes();
    tasks->fetch_sub(1, std::memory_order_release);
    return nullptr;
  }

  void Passes() {
    char buf[kReadBuffer];
    for (;;) {
      bool alive = true;
      for (;;) {
        const ssize_t got = recv(fd, buf, sizeof buf, 0);
        if (got > 0) {
          in.append(buf, static_cast<std::size_t>(got));
          if (static_cast<std::size_t>(got) < sizeof buf) break;
        } else if (got < 0 && errno == EINTR) {
          continue;
        } else {
          alive = got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
          break;
        }
      }
      if (!alive) {
        // No pass is asked for again: `passes` stays above 0.
        in.clear();
        return Finish({}, 0, nullptr, true);
      }
      Answer();
      int one = 1;
      if (passes.compare_exchange_strong(one, 0, std::memory_order_acq_rel)) return;
      passes.store(1, std::memory_order_relaxed);
    }
  }

  // The pass's requests: the first answered here, the others as `rest` says.
  void Answer() {
    answered.clear();
    const bool hand = rest != Rest::kAnswered;
    std::size_t used = answers->Answer(in.data(), in.size(), answered,
                                       hand ? std::size_t{1} : ~std::size_t{0});
    Frame f;
    if (hand && NextFrame(in.data() + used, in.size() - used, &f)) {
      std::size_t end = used;
      while (NextFrame(in.data() + end, in.size() - end, &f)) end += f.length;
      HandedPart *part = StartParts();
      part->requests.assign(in.data() + used, end - used);
      part->claimed.store(false, std::memory_order_relaxed);
      tasks->fetch_add(1, std::memory_order_relaxed);
      // The task's record is not touched once it is handed, but for the claim.
      const bool handed = ldap_pvt_thread_pool_submit(&connection_pool, HandedTask, part) == 0;
      int ended = 1;
      if (handed && rest == Rest::kClaimed &&
          !part->claimed.exchange(true, std::memory_order_acq_rel)) {
        // The task finds nothing to do: its part ends here.
        answers->Answer(in.data() + used, end - used, answered);
        ended = 2;
      }
      in.erase(0, end);
      Finish(answered, ended, nullptr);
      // A task the pool refused runs here (it counts itself off as it ends).
      if (!handed) HandedTask(nullptr, part);
      return;
    }
    in.erase(0, used);
    Finish(answered, 0, nullptr);
  }
};

PooledCannedServer::PooledCannedServer(int port, int loop_threads, Rest rest, std::string entry)
    : answers_(std::make_unique<Answers>(std::move(entry))), rest_(rest) {
  ok_ = StartLoops(port, loop_threads, wakes_, loops_,
                   [this](int listener, int wake) { Loop(listener, wake); });
}

PooledCannedServer::~PooledCannedServer() {
  StopLoops(stop_, wakes_, loops_);
  // The pool's tasks may still hold records.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (tasks_.load(std::memory_order_acquire) != 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  for (auto &c : conns_) {
    if (c->fd >= 0) close(c->fd);
  }
}

void PooledCannedServer::Loop(int listener, int wake) {
  const int ep =
      WatchForReading(listener, {.u64 = kListenerEvent}, wake, {.u64 = kWakeEvent});
  epoll_event ready[256];
  while (!stop_) {
    const int n = epoll_wait(ep, ready, 256, -1);
    for (int i = 0; i < n; ++i) {
      const std::uint64_t what = ready[i].data.u64;
      if (what == kWakeEvent) continue;
      if (what == kListenerEvent) {
        for (int s; (s = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0;) {
          int on = 1;
          setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
          auto conn = std::make_unique<Conn>();
          conn->answers = answers_.get();
          conn->rest = rest_;
          conn->tasks = &tasks_;
          conn->ep = ep;
          conn->fd = s;
          epoll_event cev{};
          cev.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
          cev.data.ptr = conn.get();
          {
            std::lock_guard<std::mutex> lock(conns_mutex_);
            conns_.push_back(std::move(conn));
          }
          epoll_ctl(ep, EPOLL_CTL_ADD, s, &cev);
        }
        continue;
      }
      auto *c = static_cast<Conn *>(ready[i].data.ptr);
      if (c->passes.fetch_add(1, std::memory_order_acq_rel) != 0) continue;
      tasks_.fetch_add(1, std::memory_order_relaxed);
      if (ldap_pvt_thread_pool_submit(&connection_pool, Conn::ReadTask, c) != 0) {
        tasks_.fetch_sub(1, std::memory_order_relaxed);
        c->passes.store(0);
      }
    }
  }
  close(listener);
  close(wake);
  close(ep);
}

}  // namespace daemon_bench
