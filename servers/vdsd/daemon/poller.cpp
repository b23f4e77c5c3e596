// The event-loop threads' pollers: the interest table shared by both backends, the epoll
// backend and the poll backend.
#include "daemon/poller.h"

#include <poll.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/log.h"

namespace {

// Events fetched by one epoll wait; more ready descriptors wait for the next pass.
constexpr int kEpollBatch = 1024;

class EpollPoller final : public Poller {
 public:
  EpollPoller(int fd_limit, int shift, int offset)
      : Poller(fd_limit, shift, offset), epfd_(epoll_create1(EPOLL_CLOEXEC)), ready_(kEpollBatch) {
    if (epfd_ < 0) {
      const int err = errno;
      vds_log(VDS_LOG_ANY, "daemon: epoll_create1() failed errno=%d\n", err);
    }
  }
  ~EpollPoller() override {
    if (epfd_ >= 0) close(epfd_);
  }

  bool ok() const override { return epfd_ >= 0; }
  bool needs_wake() const override { return false; }
  bool edges() const override { return true; }
  // Descriptors reported by the last wait are disarmed in the kernel (one-shot): those still
  // watched are armed again before the next wait.
  void prepare(int) override {
    for (int fd : fired_) {
      const State st = state(fd);
      if ((st & kInTable) == 0) continue;
      const bool unarmed = ((st & kRead) && !(st & kArmedRead)) ||
                           ((st & kWrite) && !(st & kArmedWrite));
      if (unarmed) watch_now(fd);
    }
    fired_.clear();
  }

  int wait(int timeout_ms, PollerEvent *events, int capacity) override {
    const int n = epoll_wait(epfd_, ready_.data(), capacity < kEpollBatch ? capacity : kEpollBatch,
                             timeout_ms);
    for (int i = 0; i < n; ++i) {
      const std::uint32_t ev = ready_[i].events;
      const int fd = ready_[i].data.fd;
      const bool failed = (ev & (EPOLLERR | EPOLLHUP)) != 0;
      if (failed || (ev & EPOLLRDHUP) != 0) mark_hung_up(fd);
      events[i] = {fd, failed || (ev & EPOLLIN) != 0, failed || (ev & EPOLLOUT) != 0};
    }
    return n;
  }

 protected:
  bool kernel_add(int fd) override {
    epoll_event ev{};
    ev.events = watched_mask(state(fd));
    ev.data.fd = fd;
    if (epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev) != 0) return false;
    add_bits(fd, kRegistered | kArmedRead);
    return true;
  }

  void kernel_remove(int fd) override {
    if (state(fd) & kRegistered) epoll_ctl(epfd_, EPOLL_CTL_DEL, fd, nullptr);
  }

  // Arms exactly the directions watched now: a direction turned off earlier and left armed is
  // dropped on the way.
  void kernel_watch(int fd) override {
    epoll_event ev{};
    ev.events = watched_mask(state(fd));
    ev.data.fd = fd;
    const int op = (state(fd) & kRegistered) ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
    if (epoll_ctl(epfd_, op, fd, &ev) != 0) {
      log_failure(fd);
      return;
    }
    mark_armed(fd);
  }

  std::uint32_t kernel_mask(int fd) override {
    const std::uint32_t mask = watched_mask(state(fd));
    mark_armed(fd);
    return mask;
  }

  void kernel_apply(int fd, std::uint32_t mask) override {
    epoll_event ev{};
    ev.events = mask;
    ev.data.fd = fd;
    if (epoll_ctl(epfd_, EPOLL_CTL_MOD, fd, &ev) != 0) log_failure(fd);
  }

  // The kernel disarmed the descriptor when it reported it, hang-ups included: nothing more
  // is reported until it is armed again. An edge-triggered one has used up the report of the
  // directions reported: the kernel reports them again only for what happens from now on.
  void kernel_fired(int fd, bool readable, bool writable) override {
    const State st = state(fd);
    const State used = (st & kEdge) ? static_cast<State>((readable ? kArmedRead : 0) |
                                                         (writable ? kArmedWrite : 0))
                                    : static_cast<State>(kArmedRead | kArmedWrite);
    if ((st & used) == 0) return;
    drop_bits(fd, used);
    fired_.push_back(fd);
  }

 private:
  // An edge-triggered descriptor is always watched for reading and for the peer's close in the
  // kernel.
  static std::uint32_t watched_mask(State st) {
    if (st & kEdge) {
      return std::uint32_t{EPOLLIN} | std::uint32_t{EPOLLRDHUP} |
             ((st & kWrite) ? std::uint32_t{EPOLLOUT} : 0u) | std::uint32_t{EPOLLET};
    }
    return ((st & kRead) ? std::uint32_t{EPOLLIN} : 0u) |
           ((st & kWrite) ? std::uint32_t{EPOLLOUT} : 0u) | std::uint32_t{EPOLLONESHOT};
  }

  // Kept for an edge-triggered descriptor still in the table; a descriptor removed meanwhile
  // and added again may take the mark with it, which costs its passes one read more each.
  void mark_hung_up(int fd) {
    if (fd < 0 || fd >= fd_limit_) return;
    update(fd, [](State st) {
      return (st & (kInTable | kEdge)) == (kInTable | kEdge) ? static_cast<State>(st | kHungUp)
                                                             : st;
    });
  }

  void mark_armed(int fd) {
    update(fd, [](State st) {
      return static_cast<State>((st & ~(kArmedRead | kArmedWrite)) | kRegistered |
                                ((st & (kRead | kEdge)) ? kArmedRead : 0) |
                                ((st & kWrite) ? kArmedWrite : 0));
    });
  }

  static void log_failure(int fd) {
    const int err = errno;
    vds_log(VDS_LOG_ANY, "daemon: epoll_ctl(%d) failed errno=%d\n", fd, err);
  }

  int epfd_;
  std::vector<epoll_event> ready_;
  std::vector<int> fired_;
};

class PollPoller final : public Poller {
 public:
  PollPoller(int fd_limit, int shift, int offset) : Poller(fd_limit, shift, offset) {}

  bool ok() const override { return true; }
  bool needs_wake() const override { return true; }
  bool edges() const override { return false; }

  void prepare(int nfds) override {
    fds_.clear();
    for (int fd : others_) watch(fd);
    for (int fd = offset_; fd < nfds && fd < fd_limit_; fd += 1 << shift_) watch(fd);
  }

  int wait(int timeout_ms, PollerEvent *events, int capacity) override {
    const int rc = poll(fds_.data(), fds_.size(), timeout_ms);
    if (rc <= 0) return rc;
    int n = 0;
    for (const pollfd &p : fds_) {
      if (p.revents == 0) continue;
      if (n == capacity) break;
      const bool failed = (p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0;
      events[n++] = {p.fd, failed || (p.revents & POLLIN) != 0,
                     failed || (p.revents & POLLOUT) != 0};
    }
    return n;
  }

 protected:
  bool kernel_add(int) override { return true; }
  void kernel_remove(int) override {}
  void kernel_watch(int) override {}
  void kernel_fired(int, bool, bool) override {}
  std::uint32_t kernel_mask(int) override { return 0; }
  void kernel_apply(int, std::uint32_t) override {}

 private:
  void watch(int fd) {
    const State st = state(fd);
    if ((st & (kRead | kWrite)) == 0) return;
    pollfd p{};
    p.fd = fd;
    p.events = static_cast<short>(((st & kRead) ? POLLIN : 0) | ((st & kWrite) ? POLLOUT : 0));
    fds_.push_back(p);
  }

  std::vector<pollfd> fds_;
};

}  // namespace

void Poller::FreeDeleter::operator()(State *p) const { std::free(p); }

Poller::Poller(int fd_limit, int shift, int offset)
    : fd_limit_(fd_limit),
      shift_(shift),
      offset_(offset),
      states_(static_cast<State *>(
          std::calloc(static_cast<std::size_t>(fd_limit) + 1, sizeof(State)))) {}

Poller::~Poller() = default;

std::unique_ptr<Poller> Poller::Create(PollerKind kind, int fd_limit, int shift, int offset) {
  if (kind == PollerKind::kPoll) return std::make_unique<PollPoller>(fd_limit, shift, offset);
  return std::make_unique<EpollPoller>(fd_limit, shift, offset);
}

bool Poller::add(int fd, bool edge) {
  if (fd < 0 || fd >= fd_limit_ || in_table(fd)) return false;
  store(fd, static_cast<State>(kInTable | kRead | (edge && edges() ? kEdge : 0)));
  if (!kernel_add(fd)) {
    store(fd, 0);
    return false;
  }
  if (!own(fd)) others_.push_back(fd);
  return true;
}

void Poller::remove(int fd) {
  if (!in_table(fd)) return;
  kernel_remove(fd);
  store(fd, 0);
  if (!own(fd)) std::erase(others_, fd);
}

bool Poller::change(int fd, State bit, bool on) {
  if (!in_table(fd)) return false;
  if (((state(fd) & bit) != 0) == on) return false;
  if (!on) {
    drop_bits(fd, bit);
    return true;
  }
  add_bits(fd, bit);
  const State st = state(fd);
  // The armed bits sit two places above the interest bits. Reading turned on outside a read
  // pass's end may follow a pass that left bytes unread, so the kernel looks again.
  if ((st & (bit << 2)) == 0 || (bit == kRead && (st & kEdge))) watch_now(fd);
  return true;
}

bool Poller::start_reading(int fd) {
  if (!in_table(fd)) return false;
  const State before = update(fd, [](State st) {
    if ((st & kInTable) == 0) return st;
    st = static_cast<State>(st & ~kRead);
    return (st & kEdge) ? static_cast<State>(st | kArmedRead) : st;
  });
  return (before & kInTable) != 0;
}

// The one case of set_read_outside that touches nothing but the interest bit, made in one
// step that fails when anything else changed meanwhile: a report that reached the loop since
// the pass started (it dropped the armed bit, and the loop arms the descriptor again before
// its next wait if it finds read interest on by then), a kernel call, a removal.
bool Poller::read_back_without_call(int fd) {
  if (fd < 0 || fd >= fd_limit_) return false;
  constexpr State kSettled = kInTable | kEdge | kRegistered | kArmedRead;
  std::atomic_ref<State> st = slot(fd);
  State seen = st.load(std::memory_order_relaxed);
  if ((seen & (kSettled | kRead | kCalling)) != kSettled) return false;
  return st.compare_exchange_strong(seen, static_cast<State>(seen | kRead),
                                    std::memory_order_relaxed);
}

void Poller::watch_now(int fd) {
  if (state(fd) & kCalling) {
    add_bits(fd, kCallAgain);
    return;
  }
  kernel_watch(fd);
}

bool Poller::set_read_outside(int fd, bool *call) {
  *call = false;
  if (!in_table(fd)) return false;
  if (state(fd) & kRead) return false;
  const State st = static_cast<State>(update(fd, [](State s) { return s | kRead; }) | kRead);
  if (st & kArmedRead) return true;
  if ((st & kCalling) != 0 || (st & kRegistered) == 0) {
    watch_now(fd);
    return true;
  }
  add_bits(fd, kCalling);
  *call = true;
  return true;
}

std::uint32_t Poller::more_calls(int fd) {
  const State st = state(fd);
  if ((st & kInTable) == 0) return 0;
  if ((st & kCallAgain) == 0) {
    drop_bits(fd, kCalling);
    return 0;
  }
  drop_bits(fd, kCallAgain);
  return kernel_mask(fd);
}

int Poller::settle(PollerEvent *events, int n) {
  int kept = 0;
  for (int i = 0; i < n; ++i) {
    PollerEvent ev = events[i];
    const State st = state(ev.fd);
    if ((st & kInTable) == 0) continue;
    kernel_fired(ev.fd, ev.readable, ev.writable);
    ev.readable = ev.readable && (st & kRead) != 0;
    ev.writable = ev.writable && (st & kWrite) != 0;
    if (ev.readable || ev.writable) events[kept++] = ev;
  }
  return kept;
}
