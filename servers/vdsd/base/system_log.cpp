// The server's writer of the system log. Workers copy each line into a queue without a lock
// (base/system_log_queue.h); one writer thread sends the queued lines to the syslog socket as
// datagrams, many to a call, each its header (priority, time, identity: put together once a
// second) and the line where it lies in the queue. The socket is non-blocking: a reader that
// falls behind makes the writer wait, never a worker, and lines that find the queue full are
// dropped and counted. The socket is connected once; when it is missing or its reader went
// away, lines are dropped without being formatted and a new connection is tried at most once
// a second, on the same descriptor, which is never closed (a worker may be sending on it).
#include "base/system_log.h"

#include <pthread.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "base/system_log_queue.h"

namespace {

// Bytes of lines that may wait for the writer or be in its hands; past it lines are dropped.
constexpr std::size_t kQueueBytes = 1024 * 1024;
// Past this much the writer is woken at once instead of at its next round.
constexpr std::size_t kWakeBytes = kQueueBytes / 4;
// How long the writer lets lines gather after sending some, and how long a full socket may
// hold it before it looks again.
constexpr auto kGatherWait = std::chrono::milliseconds(5);
constexpr int kFullSocketWaitMs = 100;
// How often an unreachable socket is tried again.
constexpr auto kRetryEvery = std::chrono::seconds(1);
// Datagrams a send call takes, and the longest line sent (as the debug-line writer cuts).
constexpr unsigned kBatch = 256;
constexpr std::size_t kLongestLine = 4096;
// What the queue adds to a line at most (its record and the rounding).
constexpr std::size_t kRecordBytes = 32;
// Seconds the end of the program waits for the writer to send what is queued.
constexpr auto kExitWait = std::chrono::seconds(1);

// A datagram's header, "<PRI>Mmm dd hh:mm:ss ident[pid]: ", the same for every line of one
// priority and second: put together once and pointed at by each of their datagrams.
constexpr std::size_t kLongestHeader = 128;
struct Header {
  int priority = -1;  // as given with the line; -1: none yet
  std::int64_t second = -1;
  std::size_t len = 0;
  char text[kLongestHeader];
};
// Headers kept at once: the lines' priority, the drop report's and a second changing within
// a batch.
constexpr unsigned kHeaders = 4;

// Datagrams about to go out in one call, each its header and its text, where both already
// are (the writer's headers, the lines taken from the queue).
class DatagramBatch {
 public:
  std::size_t size() const { return n_; }
  bool full() const { return n_ == kBatch; }
  void add(const Header &head, const char *text, std::size_t len) {
    iovec *iov = &iov_[2 * n_];
    iov[0] = {const_cast<char *>(head.text), head.len};
    iov[1] = {const_cast<char *>(text), len};
    msgs_[n_] = {};
    msgs_[n_].msg_hdr.msg_iov = iov;
    msgs_[n_].msg_hdr.msg_iovlen = 2;
    ++n_;
  }
  mmsghdr *messages() { return msgs_; }
  void clear() { n_ = 0; }

 private:
  mmsghdr msgs_[kBatch];
  iovec iov_[2 * kBatch];
  std::size_t n_ = 0;
};

class SystemLog {
 public:
  void set_socket(const char *path) {
    std::lock_guard lock(mutex_);
    socket_path_ = path;
  }

  void open(const char *ident, int option, int facility) {
    {
      std::lock_guard lock(mutex_);
      ident_ = ident != nullptr ? ident : "";
      with_pid_ = (option & LOG_PID) != 0;
      pid_ = getpid();
      facility_ = facility & LOG_FACMASK;
      header_epoch_.fetch_add(1, std::memory_order_release);
      if (fd_ < 0) fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (!exit_hook_) {
        exit_hook_ = true;
        std::atexit([] { instance().drain_at_exit(); });
        pthread_atfork(nullptr, nullptr, [] {
          instance().pid_ = getpid();
          instance().header_epoch_.fetch_add(1, std::memory_order_release);
        });
      }
    }
    next_retry_.store(0, std::memory_order_relaxed);
    opened_.store(true, std::memory_order_release);
    if ((option & LOG_NDELAY) != 0) try_connect(true);
  }

  bool ready() {
    if (connected_.load(std::memory_order_relaxed)) return true;
    // Before the log is opened, the C library's writer takes the lines, as it always did.
    if (!opened_.load(std::memory_order_acquire)) return true;
    return try_connect(false);
  }

  void put(int priority, const char *text, std::size_t len) {
    if (!opened_.load(std::memory_order_acquire)) {
      syslog(priority, "%.*s", static_cast<int>(len), text);
      return;
    }
    if (len > kLongestLine) len = kLongestLine;
    const std::int64_t when = std::time(nullptr);
    if (!writer_running_.load(std::memory_order_acquire) &&
        put_before_writer(priority, when, text, len))
      return;
    if (!queue_.put(priority, when, text, len)) {
      dropped_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    // The writer sleeps when it found nothing queued, or lets lines gather: a line that comes
    // while it sleeps, or that fills the queue past a quarter, wakes it.
    if (writer_asleep_.load(std::memory_order_seq_cst)) {
      if (writer_asleep_.exchange(false)) wake_writer();
    } else if (writer_gathering_.load(std::memory_order_relaxed) &&
               queue_.used() >= kWakeBytes && writer_gathering_.exchange(false)) {
      wake_writer();
    }
  }

  bool drops_next() {
    if (!writer_running_.load(std::memory_order_acquire)) return false;
    // The longest line with its record, and the end of the ring it may have to skip.
    if (queue_.used() + 2 * (kLongestLine + kRecordBytes) <= kQueueBytes) return false;
    dropped_.fetch_add(1, std::memory_order_relaxed);
    return true;
  }

  void allow_writer() {
    std::lock_guard lock(mutex_);
    writer_allowed_ = true;
  }

  std::uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

  static SystemLog &instance() {
    // Never destroyed: the writer thread and late lines may outlive static destructors.
    static SystemLog *log = new SystemLog;
    return *log;
  }

 private:
  // Connects the descriptor to the socket when that is due (or `now`): whether it is
  // connected. One caller at a time tries; the others find it not connected meanwhile.
  bool try_connect(bool now) {
    const std::int64_t at = coarse_now_ns();
    std::int64_t due = next_retry_.load(std::memory_order_relaxed);
    if (!now && at < due) return false;
    const std::int64_t next =
        at + std::chrono::duration_cast<std::chrono::nanoseconds>(kRetryEvery).count();
    if (!next_retry_.compare_exchange_strong(due, next, std::memory_order_relaxed)) return false;
    std::string path;
    int fd;
    {
      std::lock_guard lock(mutex_);
      path = socket_path_;
      fd = fd_;
    }
    if (fd < 0 || path.size() >= sizeof(sockaddr_un::sun_path)) return false;
    sockaddr_un sun{};
    sun.sun_family = AF_UNIX;
    std::memcpy(sun.sun_path, path.c_str(), path.size() + 1);
    const bool ok = connect(fd, reinterpret_cast<sockaddr *>(&sun), sizeof sun) == 0;
    connected_.store(ok, std::memory_order_relaxed);
    return ok;
  }

  // The monotonic clock as the kernel last ticked it: every line tests it while the socket
  // cannot be reached, and a retry once a second needs no finer clock.
  static std::int64_t coarse_now_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
  }

  // The socket refused a line: nothing is sent until a new connection is made, tried at once
  // by the next line (the reader may have been restarted) and then once a second.
  void lost() {
    connected_.store(false, std::memory_order_relaxed);
    next_retry_.store(0, std::memory_order_relaxed);
  }

  // Before the writer may start (the process may still fork), the caller sends its line
  // itself; the first line after starts the writer. False when the writer takes the line.
  bool put_before_writer(int priority, std::int64_t when, const char *text, std::size_t len) {
    std::lock_guard lock(mutex_);
    if (!writer_running_.load(std::memory_order_relaxed) && writer_allowed_) start_writer();
    if (writer_running_.load(std::memory_order_relaxed)) return false;
    begin_round();
    if (!add(priority, when, text, len)) {
      flush();
      add(priority, when, text, len);
    }
    flush();
    return true;
  }

  // Caller holds mutex_. When no thread can be made, callers go on sending their own lines.
  void start_writer() {
    try {
      std::thread([this] { run(); }).detach();
      writer_running_.store(true, std::memory_order_release);
    } catch (const std::system_error &) {
      writer_allowed_ = false;
    }
  }

  // The flag was taken from true to false by the caller: the writer may be waiting on wake_.
  // Taking the mutex orders the notification after the writer's test of the flag.
  void wake_writer() {
    { std::lock_guard lock(mutex_); }
    wake_.notify_one();
  }

  void run() {
    for (;;) {
      // The flag is set before the queue is looked at, and callers look at the flag after
      // taking room: a line that this test misses finds the flag set.
      writer_asleep_.store(true, std::memory_order_seq_cst);
      if (queue_.empty()) {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [this] { return !writer_asleep_.load(std::memory_order_relaxed); });
      }
      writer_asleep_.store(false, std::memory_order_relaxed);
      sending_.store(true, std::memory_order_relaxed);
      send_queued();
      {
        std::lock_guard lock(mutex_);
        sending_.store(false, std::memory_order_relaxed);
      }
      idle_.notify_all();
      // Let lines gather before the next round, unless many come at once.
      writer_gathering_.store(true, std::memory_order_relaxed);
      {
        std::unique_lock lock(mutex_);
        wake_.wait_for(lock, kGatherWait,
                       [this] { return !writer_gathering_.load(std::memory_order_relaxed); });
      }
      writer_gathering_.store(false, std::memory_order_relaxed);
    }
  }

  // Sends the lines queued and complete, a datagram each, after the report of lines dropped
  // since the last one; their room goes back to the queue as each batch is sent.
  void send_queued() {
    begin_round();
    SystemLogQueue::Line line;
    for (std::uint64_t before = queue_.position(); queue_.next(line); before = queue_.position()) {
      if (!add(line.priority, line.when, line.text, line.len)) {
        flush();
        queue_.release(before);
        add(line.priority, line.when, line.text, line.len);
      }
    }
    flush();
    queue_.release(queue_.position());
  }

  // Headers made for an older identity or process id are made again; the report of dropped
  // lines goes first.
  void begin_round() {
    const unsigned epoch = header_epoch_.load(std::memory_order_acquire);
    if (epoch != headers_epoch_) {
      for (Header &h : headers_) h.priority = -1;
      headers_epoch_ = epoch;
    }
    if (!connected_.load(std::memory_order_relaxed)) return;
    const std::uint64_t dropped = dropped_.load(std::memory_order_relaxed);
    if (dropped == reported_) return;
    const int len = std::snprintf(report_, sizeof report_, "%llu lines of the log were dropped\n",
                                  static_cast<unsigned long long>(dropped - reported_));
    reported_ = dropped;
    add(LOG_WARNING, std::time(nullptr), report_, static_cast<std::size_t>(len));
  }

  // Adds the line to the batch: false, adding nothing, when the batch is full or holds every
  // header and another is needed (it is sent, and the line added again).
  bool add(int priority, std::int64_t when, const char *text, std::size_t len) {
    if (batch_.full()) return false;
    const Header *head = header_for(priority, when);
    if (head == nullptr) return false;
    batch_.add(*head, text, len);
    return true;
  }

  void flush() {
    if (batch_.size() != 0) send_batch(batch_.messages(), batch_.size());
    batch_.clear();
    headers_held_ = 0;
  }

  // The header of a line of the priority given at the second, as the C library's writer puts
  // it; nullptr when every kept header is pointed at by the batch and none fits.
  const Header *header_for(int priority, std::int64_t when) {
    unsigned free = kHeaders;
    for (unsigned i = 0; i < kHeaders; ++i) {
      if (headers_[i].priority == priority && headers_[i].second == when) {
        headers_held_ |= 1u << i;
        return &headers_[i];
      }
      if (free == kHeaders && (headers_held_ & (1u << i)) == 0) free = i;
    }
    if (free == kHeaders) return nullptr;
    Header &h = headers_[free];
    format_header(h, priority, when);
    headers_held_ |= 1u << free;
    return &h;
  }

  void format_header(Header &h, int priority, std::int64_t when) {
    static const char *const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const std::time_t t = static_cast<std::time_t>(when);
    std::tm tm{};
    localtime_r(&t, &tm);
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%s %2d %02d:%02d:%02d", kMonths[tm.tm_mon % 12],
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    const int pri = (priority & LOG_FACMASK) != 0 ? priority : (facility_ | (priority & LOG_PRIMASK));
    int len;
    if (with_pid_) {
      len = std::snprintf(h.text, kLongestHeader, "<%d>%s %.64s[%ld]: ", pri, stamp,
                          ident_.c_str(), static_cast<long>(pid_));
    } else {
      len = std::snprintf(h.text, kLongestHeader, "<%d>%s %.64s: ", pri, stamp, ident_.c_str());
    }
    if (len < 0) len = 0;
    if (len > static_cast<int>(kLongestHeader) - 1) len = static_cast<int>(kLongestHeader) - 1;
    h.len = static_cast<std::size_t>(len);
    h.priority = priority;
    h.second = when;
  }

  // Sends the datagrams, waiting while the socket is full; those the socket refuses are
  // dropped.
  void send_batch(mmsghdr *msgs, std::size_t n) {
    std::size_t sent = 0;
    while (sent < n) {
      if (!connected_.load(std::memory_order_relaxed)) break;
      const int rc = sendmmsg(fd_, msgs + sent, static_cast<unsigned>(n - sent), MSG_NOSIGNAL);
      if (rc > 0) {
        sent += static_cast<std::size_t>(rc);
        continue;
      }
      if (rc < 0 && errno == EINTR) continue;
      if (rc < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        pollfd p{fd_, POLLOUT, 0};
        if (poll(&p, 1, kFullSocketWaitMs) >= 0) continue;
      }
      // A line too long for the socket is dropped alone; anything else loses the connection.
      if (rc < 0 && errno == EMSGSIZE) {
        dropped_.fetch_add(1, std::memory_order_relaxed);
        ++sent;
        continue;
      }
      lost();
      break;
    }
    if (sent < n) dropped_.fetch_add(n - sent, std::memory_order_relaxed);
  }

  // What is queued goes out before the program ends, for a second at most.
  void drain_at_exit() {
    std::unique_lock lock(mutex_);
    if (!writer_running_.load(std::memory_order_relaxed)) return;
    writer_asleep_.store(false);
    writer_gathering_.store(false);
    wake_.notify_one();
    idle_.wait_for(lock, kExitWait, [this] {
      return queue_.empty() && !sending_.load(std::memory_order_relaxed);
    });
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  SystemLogQueue queue_{kQueueBytes};
  bool writer_allowed_ = false;  // the process has started its threads (under mutex_)
  bool exit_hook_ = false;
  std::atomic<bool> writer_running_{false};  // the writer thread exists (set under mutex_)
  std::atomic<bool> writer_asleep_{false};   // it waits for a line
  std::atomic<bool> writer_gathering_{false};  // it lets lines gather before its next round
  std::atomic<bool> sending_{false};         // it sends lines read from the queue
  std::string socket_path_ = "/dev/log";
  int fd_ = -1;
  // Set by open before any line is queued (and the process id again in the child of a fork);
  // read by the writer, or by the caller that sends while no writer runs.
  std::string ident_;
  bool with_pid_ = false;
  pid_t pid_ = 0;
  int facility_ = LOG_USER;
  // Moved on when the identity or process id changes, so that headers are made again.
  std::atomic<unsigned> header_epoch_{0};
  // The writer's own (or, before it starts, of the callers, under mutex_).
  Header headers_[kHeaders];
  unsigned headers_held_ = 0;  // bits of the headers the batch points at
  unsigned headers_epoch_ = 0;
  char report_[96];
  std::uint64_t reported_ = 0;
  DatagramBatch batch_;

  std::atomic<bool> opened_{false};
  std::atomic<bool> connected_{false};
  std::atomic<std::int64_t> next_retry_{0};  // coarse_now_ns() of the next attempt; 0: at once
  std::atomic<std::uint64_t> dropped_{0};
};

}  // namespace

void vds_openlog(const char *ident, int option, int facility) {
  openlog(ident, option, facility);
  SystemLog::instance().open(ident, option, facility);
}

bool vds_system_log_ready() { return SystemLog::instance().ready(); }

bool vds_system_log_drops_next() { return SystemLog::instance().drops_next(); }

void vds_system_log(int priority, const char *text, std::size_t len) {
  SystemLog::instance().put(priority, text, len);
}

void vds_system_log_start() { SystemLog::instance().allow_writer(); }

std::uint64_t vds_system_log_dropped() { return SystemLog::instance().dropped(); }

void vds_system_log_socket(const char *path) { SystemLog::instance().set_socket(path); }
