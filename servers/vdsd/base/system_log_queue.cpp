// The system log's queue: a ring of bytes with one reader. A caller takes room for its line by
// moving the tail with a compare-and-swap, writes the line and then its state word; the writer
// reads complete lines from its position, and when they are sent zeroes their bytes and moves
// the head, which gives the room back.
#include "base/system_log_queue.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace {

constexpr std::size_t kAlign = 16;

std::size_t rounded(std::size_t n) { return (n + kAlign - 1) & ~(kAlign - 1); }

}  // namespace

SystemLogQueue::SystemLogQueue(std::size_t bytes)
    : ring_(static_cast<Record *>(std::calloc(bytes / sizeof(Record), sizeof(Record)))),
      bytes_(ring_ != nullptr ? bytes : 0),
      mask_(bytes - 1) {
  static_assert(sizeof(Record) == kAlign);
}

bool SystemLogQueue::put(int priority, std::int64_t when, const char *text, std::size_t len) {
  const std::size_t size = rounded(sizeof(Record) + len);
  if (size > bytes_ / 2) return false;
  std::uint64_t start = tail_.load(std::memory_order_relaxed);
  std::size_t skip;
  do {
    // A line never wraps: the room left at the end of the ring is skipped when it is short.
    const std::size_t offset = static_cast<std::size_t>(start & mask_);
    skip = offset + size > bytes_ ? bytes_ - offset : 0;
    if (start + skip + size - head_.load(std::memory_order_acquire) > bytes_) return false;
  } while (!tail_.compare_exchange_weak(start, start + skip + size, std::memory_order_seq_cst,
                                        std::memory_order_relaxed));
  if (skip != 0)
    std::atomic_ref<std::uint32_t>(at(start)->state).store(kSkip, std::memory_order_release);
  Record *r = at(start + skip);
  r->priority = priority;
  r->when = when;
  std::memcpy(r + 1, text, len);
  std::atomic_ref<std::uint32_t>(r->state)
      .store(kLine | static_cast<std::uint32_t>(len), std::memory_order_release);
  return true;
}

std::size_t SystemLogQueue::used() const {
  return static_cast<std::size_t>(tail_.load(std::memory_order_relaxed) -
                                  head_.load(std::memory_order_relaxed));
}

bool SystemLogQueue::empty() const {
  return tail_.load(std::memory_order_seq_cst) == head_.load(std::memory_order_relaxed);
}

bool SystemLogQueue::next(Line &line) {
  for (;;) {
    if (read_ == tail_.load(std::memory_order_acquire)) return false;
    Record *r = at(read_);
    const std::uint32_t state =
        std::atomic_ref<std::uint32_t>(r->state).load(std::memory_order_acquire);
    if (state == 0) return false;
    if (state == kSkip) {
      read_ += bytes_ - static_cast<std::size_t>(read_ & mask_);
      continue;
    }
    const std::size_t len = state & ~kLine;
    line = {r->priority, r->when, reinterpret_cast<const char *>(r + 1), len};
    read_ += rounded(sizeof(Record) + len);
    return true;
  }
}

void SystemLogQueue::release(std::uint64_t upto) {
  const std::uint64_t from = head_.load(std::memory_order_relaxed);
  if (upto == from) return;
  clear(from, upto);
  head_.store(upto, std::memory_order_release);
}

// Zeroes the bytes from one position to another (less than the ring apart), so that a line
// written there later reads as being written until its state word is set.
void SystemLogQueue::clear(std::uint64_t from, std::uint64_t to) {
  char *base = reinterpret_cast<char *>(ring_.get());
  const std::size_t begin = static_cast<std::size_t>(from & mask_);
  const std::size_t n = static_cast<std::size_t>(to - from);
  const std::size_t first = n < bytes_ - begin ? n : bytes_ - begin;
  std::memset(base + begin, 0, first);
  std::memset(base, 0, n - first);
}
