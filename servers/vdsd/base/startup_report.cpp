// The report of a failed start-up.
#include "base/startup_report.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>

#include "base/log.h"

std::atomic<bool> vds_startup_reporting{false};

namespace {

// The child's word to the waiting parent: the server serves, or start-up failed and the lines
// of the report follow until the pipe closes.
constexpr char kServing = '1';
constexpr char kFailed = '0';

// The last lines are kept, which hold the failure: a start-up that logs more lines to be seen
// than this leaves out its earliest ones.
constexpr std::size_t kMaxLines = 100;

// What start-up has kept so far. Lines may come from any thread (the pool runs during
// start-up), so the record is guarded by its mutex; vds_startup_reporting tells every log
// statement cheaply whether to form its line at all.
struct Report {
  std::mutex mutex;
  std::deque<std::string> lines;
  bool detached = false;
  int parent_fd = -1;
};

Report report;

// Writes all the bytes, going on after a signal: false when the descriptor refused them (the
// parent is gone).
bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

ssize_t ReadSome(int fd, char *buf, std::size_t size) {
  ssize_t n;
  do n = read(fd, buf, size);
  while (n < 0 && errno == EINTR);
  return n;
}

}  // namespace

void vds_startup_report_begin() {
  std::lock_guard lock(report.mutex);
  report.lines.clear();
  report.detached = false;
  report.parent_fd = -1;
  vds_startup_reporting.store(true);
}

void vds_startup_report_keep(int level, const char *text) {
  if ((level & VDS_LOG_NONE) == 0 || !vds_startup_reporting.load(std::memory_order_relaxed))
    return;
  std::lock_guard lock(report.mutex);
  if (!vds_startup_reporting.load()) return;
  // Before a detach, the debug output has already put a line of its levels on standard error.
  if (!report.detached && (level & vds_debug) != 0) return;
  std::string line(text);
  if (line.empty() || line.back() != '\n') line += '\n';
  report.lines.push_back(std::move(line));
  if (report.lines.size() > kMaxLines) report.lines.pop_front();
}

void vds_startup_report_detached(int fd) {
  // No program the server starts holds the pipe open behind its back.
  if (fd >= 0) fcntl(fd, F_SETFD, FD_CLOEXEC);
  std::lock_guard lock(report.mutex);
  report.detached = true;
  report.parent_fd = fd;
}

void vds_startup_report_end(int status) {
  std::lock_guard lock(report.mutex);
  if (!vds_startup_reporting.exchange(false)) return;
  std::string text;
  if (status != 0)
    for (const std::string &line : report.lines) text += line;
  report.lines.clear();
  if (report.detached) {
    if (report.parent_fd >= 0) {
      text.insert(text.begin(), status == 0 ? kServing : kFailed);
      WriteAll(report.parent_fd, text);
      // A failed child keeps the pipe open until it exits, so that the parent, which reads to
      // the end, leaves only once the child has cleaned up (its pid file removed).
      if (status == 0) close(report.parent_fd);
    }
    report.parent_fd = -1;
    return;
  }
  if (!text.empty()) {
    std::fputs(text.c_str(), stderr);
    std::fflush(stderr);
  }
}

int vds_startup_report_wait(int fd) {
  // The word, then after a failure the lines until the child's end closes the pipe.
  char word = 0;
  if (ReadSome(fd, &word, 1) != 1) return 1;
  if (word == kServing) return 0;
  char buf[4096];
  for (ssize_t n; (n = ReadSome(fd, buf, sizeof buf)) > 0;)
    if (!WriteAll(STDERR_FILENO, std::string_view(buf, static_cast<std::size_t>(n)))) break;
  return 1;
}
