// The lines waiting for the system log's writer: callers on any thread put lines without a lock
// and never wait; the one writer reads them where they lie, in the order their room was taken,
// and lets their room go once they are sent. Part of base/.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

class SystemLogQueue {
 public:
  // A line as the writer reads it: its bytes stay where they are until released.
  struct Line {
    int priority;
    std::int64_t when;  // seconds since the epoch
    const char *text;
    std::size_t len;
  };

  // Room for `bytes` (a power of two, at least 4 KiB) of lines, each with 16 bytes of its own;
  // none, every line refused, when the memory cannot be had.
  explicit SystemLogQueue(std::size_t bytes);

  // Any thread: queues the line, or returns false, queueing nothing, when there is no room.
  bool put(int priority, std::int64_t when, const char *text, std::size_t len);

  // Bytes taken by lines not yet released (being written, queued or being sent).
  std::size_t used() const;
  // Whether nothing is queued: the writer's test before it sleeps (ordered with the callers'
  // taking of room, so that a caller that finds the writer asleep after it has looked wakes
  // it).
  bool empty() const;

  // The writer's side. The next line after the last one read, when it is complete; false when
  // there is none yet (one still being written holds back those after it).
  bool next(Line &line);
  // Where reading stands: release(position()) lets go of every line read so far.
  std::uint64_t position() const { return read_; }
  // Lets go of the lines read before `upto`, whose bytes may then be taken again.
  void release(std::uint64_t upto);

 private:
  // A line's first 16 bytes; its text follows, and the next line starts at the next multiple of
  // 16. `state` is written last: 0 while the line is being written, then kLine with the length,
  // or kSkip for room left unused at the end of the ring.
  struct Record {
    std::uint32_t state;
    std::int32_t priority;
    std::int64_t when;
  };
  static constexpr std::uint32_t kLine = 1u << 31;
  static constexpr std::uint32_t kSkip = 1u << 30;

  Record *at(std::uint64_t position) { return &ring_[(position & mask_) / sizeof(Record)]; }
  void clear(std::uint64_t from, std::uint64_t to);

  struct Free {
    void operator()(Record *r) const { std::free(r); }
  };
  // Zeroed, and a released byte is 0 again; taken from calloc so that a process that never
  // logs much never touches most of it.
  std::unique_ptr<Record[], Free> ring_;
  std::size_t bytes_;
  std::uint64_t mask_;
  // Positions count bytes from the start and only grow: room is taken at tail_, released at
  // head_, read by the writer at read_.
  alignas(64) std::atomic<std::uint64_t> tail_{0};
  alignas(64) std::atomic<std::uint64_t> head_{0};
  std::uint64_t read_ = 0;
};
