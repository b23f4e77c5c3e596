// The server's writer of the system log. Workers copy each line into a queue under a short
// lock; one writer thread formats the queued lines (priority, time, identity) and sends them
// to the syslog socket as datagrams, many to a call. The socket is non-blocking: a reader that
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
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Bytes of lines that may wait for the writer; past it lines are dropped.
constexpr std::size_t kQueueBytes = 512 * 1024;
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

// A queued line: its header, then its bytes.
struct QueuedLine {
  std::uint32_t len;
  std::int32_t priority;
  std::int64_t when;  // seconds since the epoch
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
      queue_.reserve(kQueueBytes);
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
    const QueuedLine head{static_cast<std::uint32_t>(len), priority,
                          static_cast<std::int64_t>(std::time(nullptr))};
    bool wake = false;
    {
      std::lock_guard lock(mutex_);
      if (queue_.size() + sizeof head + len > kQueueBytes) {
        dropped_.fetch_add(1, std::memory_order_relaxed);
        return;
      }
      queue_.append(reinterpret_cast<const char *>(&head), sizeof head);
      queue_.append(text, len);
      if (!writer_running_ && writer_allowed_) start_writer();
      if (!writer_running_) {
        // Before the writer may start (the process may still fork), the line goes now.
        std::string lines;
        lines.swap(queue_);
        send_lines(lines);
        return;
      }
      if (writer_asleep_ || (writer_gathering_ && queue_.size() >= kWakeBytes)) {
        writer_asleep_ = writer_gathering_ = false;
        wake = true;
      }
    }
    if (wake) wake_.notify_one();
  }

  void allow_writer() {
    std::lock_guard lock(mutex_);
    writer_allowed_ = true;
    if (!queue_.empty() && !writer_running_) start_writer();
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
    const std::int64_t at = Clock::now().time_since_epoch().count();
    std::int64_t due = next_retry_.load(std::memory_order_relaxed);
    if (!now && at < due) return false;
    const std::int64_t next =
        at + std::chrono::duration_cast<Clock::duration>(kRetryEvery).count();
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

  // The socket refused a line: nothing is sent until a new connection is made, tried at once
  // by the next line (the reader may have been restarted) and then once a second.
  void lost() {
    connected_.store(false, std::memory_order_relaxed);
    next_retry_.store(0, std::memory_order_relaxed);
  }

  // Caller holds mutex_. When no thread can be made, callers go on sending their own lines.
  void start_writer() {
    try {
      std::thread([this] { run(); }).detach();
      writer_running_ = true;
    } catch (const std::system_error &) {
      writer_allowed_ = false;
    }
  }

  void run() {
    std::string lines;
    lines.reserve(kQueueBytes);
    std::unique_lock lock(mutex_);
    for (;;) {
      if (queue_.empty()) {
        // Nothing came while gathering: sleep until a line comes.
        writer_asleep_ = true;
        wake_.wait(lock, [this] { return !writer_asleep_ || !queue_.empty(); });
        writer_asleep_ = false;
      }
      lines.swap(queue_);
      sending_ = true;
      lock.unlock();
      send_lines(lines);
      lines.clear();
      lock.lock();
      sending_ = false;
      idle_.notify_all();
      // Let lines gather before the next round, unless many come at once.
      writer_gathering_ = true;
      wake_.wait_for(lock, kGatherWait, [this] { return !writer_gathering_; });
      writer_gathering_ = false;
    }
  }

  // Sends the queued lines, a datagram each, after the report of lines dropped since the last
  // one.
  void send_lines(const std::string &lines) {
    DatagramBatch &batch = batch_;
    const unsigned epoch = header_epoch_.load(std::memory_order_acquire);
    if (epoch != headers_epoch_) {
      for (Header &h : headers_) h.priority = -1;
      headers_epoch_ = epoch;
    }
    if (connected_.load(std::memory_order_relaxed)) {
      const std::uint64_t dropped = dropped_.load(std::memory_order_relaxed);
      if (dropped != reported_) {
        const int len = std::snprintf(report_, sizeof report_,
                                      "%llu lines of the log were dropped\n",
                                      static_cast<unsigned long long>(dropped - reported_));
        reported_ = dropped;
        add(batch, LOG_WARNING, std::time(nullptr), report_, static_cast<std::size_t>(len));
      }
    }
    for (std::size_t at = 0; at < lines.size();) {
      QueuedLine head;
      std::memcpy(&head, lines.data() + at, sizeof head);
      at += sizeof head;
      add(batch, head.priority, head.when, lines.data() + at, head.len);
      at += head.len;
    }
    flush(batch);
  }

  // Adds the line to the batch, sending the batch first when it is full or holds every header.
  void add(DatagramBatch &batch, int priority, std::int64_t when, const char *text,
           std::size_t len) {
    if (batch.full()) flush(batch);
    const Header *head = header_for(priority, when);
    if (head == nullptr) {
      flush(batch);
      head = header_for(priority, when);
    }
    batch.add(*head, text, len);
  }

  void flush(DatagramBatch &batch) {
    if (batch.size() != 0) send_batch(batch.messages(), batch.size());
    batch.clear();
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
    if (!writer_running_) return;
    writer_asleep_ = writer_gathering_ = false;
    wake_.notify_one();
    idle_.wait_for(lock, kExitWait, [this] { return queue_.empty() && !sending_; });
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::string queue_;            // queued lines (QueuedLine, then the bytes)
  bool writer_allowed_ = false;  // the process has started its threads
  bool writer_running_ = false;  // the writer thread exists
  bool writer_asleep_ = false;   // it waits for a line
  bool writer_gathering_ = false;  // it lets lines gather before its next round
  bool sending_ = false;         // it sends lines it took from the queue
  bool exit_hook_ = false;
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
  std::atomic<std::int64_t> next_retry_{0};  // steady clock ticks; 0: at once
  std::atomic<std::uint64_t> dropped_{0};
};

}  // namespace

void vds_openlog(const char *ident, int option, int facility) {
  openlog(ident, option, facility);
  SystemLog::instance().open(ident, option, facility);
}

bool vds_system_log_ready() { return SystemLog::instance().ready(); }

void vds_system_log(int priority, const char *text, std::size_t len) {
  SystemLog::instance().put(priority, text, len);
}

void vds_system_log_start() { SystemLog::instance().allow_writer(); }

std::uint64_t vds_system_log_dropped() { return SystemLog::instance().dropped(); }

void vds_system_log_socket(const char *path) { SystemLog::instance().set_socket(path); }
