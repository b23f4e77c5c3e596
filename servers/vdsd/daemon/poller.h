// The descriptors one event-loop thread watches and its wait. A descriptor is in the table or
// not; in the table it may be watched for reading and for writing; a wait, bounded or not,
// reports the descriptors ready in a direction they are watched for (an error or a hang-up
// counts as ready in every direction watched).
//
// Two backends: epoll, where a change of interest reaches the kernel at once (so a waiting
// thread sees it without being woken) and a wait costs nothing per idle descriptor; and poll,
// which copies the interest into its array before each wait (so the waiting thread must be
// woken for a change to count). The epoll backend arms each descriptor for one report: the
// kernel disarms it as it reports it, so a connection whose request is still unread while its
// read task waits for a worker is not reported again at every wait, and turning interest off
// costs nothing. Turning interest back on arms it again; what stays watched across a report
// is armed again before the next wait.
//
// A descriptor added as edge-triggered (the epoll backend; poll treats it as any other) stays
// armed for reading in the kernel, which reports it again only when new bytes arrive. It is
// for descriptors whose read passes read until the socket runs dry: a pass that starts on a
// report (start_reading) takes what the report announced, and when the pass ends, read
// interest comes back on without a kernel call unless bytes were reported while it ran
// (the report was dropped, so the kernel is asked to look again). Turning read interest on
// otherwise (set_read) always has the kernel look again, and a report that the thread did not
// hand to a pass is armed again before the next wait, as for the others.
//
// An edge-triggered descriptor is also watched for the peer's close (a FIN or a reset). Its
// report may come with the last bytes, which a pass then takes without reading on to the end
// of the stream; the kernel does not report a close twice, so the descriptor keeps the mark
// (hung_up) until it leaves the table, and its passes read until a read finds nothing.
//
// Every call but wait, start_reading and read_back_without_call is made under the owning
// thread's mutex; wait runs outside it, on the owning thread only. The states are atomics, so
// that those two may change a descriptor's state without the mutex while the others change it
// with it. Only daemon/ includes this header.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "daemon/daemon.h"

struct PollerEvent {
  int fd;
  bool readable;
  bool writable;
};

class Poller {
 public:
  // For the descriptors below fd_limit. Those whose low `shift` bits are the thread's index
  // (offset) are its own; the few others (its wake-up descriptor) are listed apart.
  static std::unique_ptr<Poller> Create(PollerKind kind, int fd_limit, int shift, int offset);
  virtual ~Poller();
  Poller(const Poller &) = delete;
  Poller &operator=(const Poller &) = delete;

  // The backend could be set up.
  virtual bool ok() const = 0;
  // Whether a change of interest needs the waiting thread woken to take effect.
  virtual bool needs_wake() const = 0;

  // Adds the descriptor with read interest, edge-triggered when asked and the backend can:
  // false when the kernel refuses it.
  bool add(int fd, bool edge = false);
  void remove(int fd);
  bool in_table(int fd) const { return state(fd) & kInTable; }
  bool reading(int fd) const { return state(fd) & kRead; }
  bool writing(int fd) const { return state(fd) & kWrite; }
  // A report said the peer closed its side of the connection (edge-triggered descriptors only).
  // Needs no mutex.
  bool hung_up(int fd) const { return state(fd) & kHungUp; }
  // Turn interest on or off: true when it changed.
  bool set_read(int fd, bool on) { return change(fd, kRead, on); }
  bool set_write(int fd, bool on) { return change(fd, kWrite, on); }
  // Turns read interest off as a read pass starts on a report of the descriptor, which the
  // pass takes: false when it is not in the table. Needs no mutex.
  bool start_reading(int fd);
  // Without the mutex, at the end of a read pass that started on a report: turns read
  // interest back on when that needs no kernel call (an edge-triggered descriptor that no
  // report reached since the pass started, with no kernel call under way): true when it did;
  // false when nothing changed and the caller must use set_read_outside under the mutex.
  bool read_back_without_call(int fd);
  // Turns read interest on like set_read, but a kernel call it needs is left to the caller, to
  // be made outside the mutex: true when the interest changed; *call is set when the caller
  // must then call_kernel(fd) without the mutex and, with it again, more_calls(fd), until that
  // says no more. A change meanwhile by another thread is left to the caller's next round.
  bool set_read_outside(int fd, bool *call);
  void call_kernel(int fd, std::uint32_t mask) { kernel_apply(fd, mask); }
  // With the mutex: the mask of the next kernel call (0: none, the descriptor is settled).
  std::uint32_t more_calls(int fd);
  // The mask of the call set_read_outside asked for, taken with the mutex held.
  std::uint32_t outside_mask(int fd) { return kernel_mask(fd); }

  // Called before each wait: nfds is one more than the highest descriptor ever added.
  virtual void prepare(int nfds) = 0;
  // Waits up to timeout_ms (-1: no limit): the number of events stored (at most capacity), 0 on
  // time-out, -1 with errno on failure.
  virtual int wait(int timeout_ms, PollerEvent *events, int capacity) = 0;
  // Called after a wait: keeps of each event the directions still watched and drops events on
  // descriptors no longer watched at all, returns how many events remain.
  int settle(PollerEvent *events, int n);

 protected:
  using State = std::uint16_t;
  static constexpr State kInTable = 0x01;
  static constexpr State kRead = 0x02;
  static constexpr State kWrite = 0x04;
  // What the backend has registered with the kernel (epoll).
  static constexpr State kArmedRead = 0x08;
  static constexpr State kArmedWrite = 0x10;
  static constexpr State kRegistered = 0x20;
  // A thread is making a kernel call for the descriptor outside the mutex, and a change since
  // asks it for another.
  static constexpr State kCalling = 0x40;
  static constexpr State kCallAgain = 0x80;
  // Registered edge-triggered (epoll).
  static constexpr State kEdge = 0x100;
  // A report of the descriptor said that the peer closed (edge-triggered only).
  static constexpr State kHungUp = 0x200;

  Poller(int fd_limit, int shift, int offset);

  State state(int fd) const {
    return fd >= 0 && fd < fd_limit_ ? slot(fd).load(std::memory_order_relaxed) : 0;
  }
  void store(int fd, State st) { slot(fd).store(st, std::memory_order_relaxed); }
  void add_bits(int fd, State bits) { slot(fd).fetch_or(bits, std::memory_order_relaxed); }
  void drop_bits(int fd, State bits) {
    slot(fd).fetch_and(static_cast<State>(~bits), std::memory_order_relaxed);
  }
  // Replaces the state by next(state) in one step: the state before.
  template <typename Next>
  State update(int fd, Next next) {
    std::atomic_ref<State> st = slot(fd);
    State seen = st.load(std::memory_order_relaxed);
    while (!st.compare_exchange_weak(seen, next(seen), std::memory_order_relaxed)) {
    }
    return seen;
  }
  bool own(int fd) const { return (fd & ((1 << shift_) - 1)) == offset_; }

  // The backend's part of add, remove and a change of interest, and of settle for each event
  // reported.
  virtual bool kernel_add(int fd) = 0;
  virtual void kernel_remove(int fd) = 0;
  virtual void kernel_watch(int fd) = 0;
  virtual void kernel_fired(int fd, bool readable, bool writable) = 0;
  // Whether the backend registers descriptors edge-triggered when asked.
  virtual bool edges() const = 0;
  // The outside-the-mutex form of kernel_watch: kernel_mask marks the directions armed and
  // returns the mask to arm (0 when the backend makes no kernel calls), kernel_apply makes the
  // call.
  virtual std::uint32_t kernel_mask(int fd) = 0;
  virtual void kernel_apply(int fd, std::uint32_t mask) = 0;
  // kernel_watch, or, while another thread calls for the descriptor, a note for it to call again.
  void watch_now(int fd);

  int fd_limit_;
  int shift_;
  int offset_;
  // Descriptors in the table that are not the thread's own.
  std::vector<int> others_;

 private:
  bool change(int fd, State bit, bool on);
  std::atomic_ref<State> slot(int fd) const { return std::atomic_ref<State>(states_[fd]); }

  struct FreeDeleter {
    void operator()(State *p) const;
  };
  // One state per descriptor; its pages stay zero (and cost nothing) until touched.
  std::unique_ptr<State[], FreeDeleter> states_;
};
