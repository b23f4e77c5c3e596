// The pollers of the event-loop threads, both backends alike: the table, read and write
// interest, what a wait reports, bounded waits, and descriptors whose interest is off while
// they are ready (no report, and no wait that returns at once because of them), and readiness
// that a pass leaves untaken (reported again).
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "daemon/poller.h"
#include "daemon_fixture.h"

namespace {

class PollerTest : public ::testing::TestWithParam<PollerKind> {
 protected:
  void SetUp() override {
    poller_ = Poller::Create(GetParam(), 1024, 0, 0);
    ASSERT_TRUE(poller_->ok());
    ASSERT_EQ(socketpair(AF_LOCAL, SOCK_STREAM, 0, pair_), 0);
  }
  void TearDown() override {
    for (int fd : pair_) {
      if (fd >= 0) close(fd);
    }
  }

  // One wait as the event loop does it: prepare, wait, settle.
  std::vector<PollerEvent> Wait(int timeout_ms) {
    poller_->prepare(1024);
    PollerEvent events[16];
    int n = poller_->wait(timeout_ms, events, 16);
    if (n <= 0) return {};
    n = poller_->settle(events, n);
    return std::vector<PollerEvent>(events, events + n);
  }

  std::unique_ptr<Poller> poller_;
  int pair_[2] = {-1, -1};
};

TEST_P(PollerTest, ReadableDescriptorIsReportedWhileWatched) {
  const int fd = pair_[0];
  ASSERT_TRUE(poller_->add(fd));
  EXPECT_TRUE(poller_->in_table(fd));
  EXPECT_TRUE(poller_->reading(fd));
  EXPECT_FALSE(poller_->writing(fd));
  EXPECT_TRUE(Wait(50).empty());
  ASSERT_EQ(write(pair_[1], "x", 1), 1);
  const auto events = Wait(1000);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].fd, fd);
  EXPECT_TRUE(events[0].readable);
  EXPECT_FALSE(events[0].writable);
}

TEST_P(PollerTest, ReadinessNotTakenIsReportedAgain) {
  const int fd = pair_[0];
  ASSERT_TRUE(poller_->add(fd));
  ASSERT_EQ(write(pair_[1], "x", 1), 1);
  for (int pass = 0; pass < 3; ++pass) {
    const auto events = Wait(1000);
    ASSERT_EQ(events.size(), 1u) << "pass " << pass;
    EXPECT_TRUE(events[0].readable);
  }
  // Interest turned off and on again after a report (a read task that found nothing to take):
  // reported again too.
  EXPECT_TRUE(poller_->set_read(fd, false));
  EXPECT_TRUE(poller_->set_read(fd, true));
  EXPECT_EQ(Wait(1000).size(), 1u);
  // Once its byte is taken, it is not.
  char byte;
  ASSERT_EQ(read(fd, &byte, 1), 1);
  EXPECT_TRUE(Wait(50).empty());
}

TEST_P(PollerTest, ReadyDescriptorWithoutInterestIsNotReportedNorWakesTheWait) {
  const int fd = pair_[0];
  ASSERT_TRUE(poller_->add(fd));
  ASSERT_EQ(write(pair_[1], "x", 1), 1);
  EXPECT_TRUE(poller_->set_read(fd, false));
  EXPECT_FALSE(poller_->set_read(fd, false));
  // The first wait may see it and settle it; after that the waits time out.
  EXPECT_TRUE(Wait(50).empty());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(Wait(100).empty());
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(90));
  // Turned on again, it is reported at once.
  EXPECT_TRUE(poller_->set_read(fd, true));
  const auto events = Wait(1000);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(events[0].readable);
}

TEST_P(PollerTest, HangUpWithoutInterestDoesNotWakeTheWait) {
  const int fd = pair_[0];
  ASSERT_TRUE(poller_->add(fd));
  poller_->set_read(fd, false);
  close(pair_[1]);
  pair_[1] = -1;
  EXPECT_TRUE(Wait(50).empty());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(Wait(100).empty());
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(90));
  // Watched again, the hang-up is there to read.
  poller_->set_read(fd, true);
  const auto events = Wait(1000);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(events[0].readable);
}

TEST_P(PollerTest, WriteInterestReportsWritableDescriptors) {
  const int fd = pair_[0];
  ASSERT_TRUE(poller_->add(fd));
  poller_->set_read(fd, false);
  EXPECT_TRUE(poller_->set_write(fd, true));
  EXPECT_TRUE(poller_->writing(fd));
  auto events = Wait(1000);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(events[0].writable);
  EXPECT_FALSE(events[0].readable);
  // Both directions at once.
  poller_->set_read(fd, true);
  ASSERT_EQ(write(pair_[1], "x", 1), 1);
  events = Wait(1000);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(events[0].writable);
  EXPECT_TRUE(events[0].readable);
  poller_->set_write(fd, false);
  events = Wait(1000);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_FALSE(events[0].writable);
}

// The event loop takes each reported direction off (the read or write task it starts turns it
// back on); a direction it leaves watched across a report still reports what comes later.
TEST_P(PollerTest, DirectionLeftWatchedAcrossAReportIsReportedLater) {
  const int fd = pair_[0];
  ASSERT_TRUE(poller_->add(fd));
  poller_->set_write(fd, true);
  auto events = Wait(1000);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(events[0].writable);
  EXPECT_FALSE(events[0].readable);
  poller_->set_write(fd, false);
  EXPECT_TRUE(Wait(50).empty());
  ASSERT_EQ(write(pair_[1], "x", 1), 1);
  events = Wait(1000);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(events[0].readable);
  // Taken off while its byte is still unread: not reported again until it is watched again.
  poller_->set_read(fd, false);
  EXPECT_TRUE(Wait(50).empty());
  poller_->set_read(fd, true);
  EXPECT_EQ(Wait(1000).size(), 1u);
}

TEST_P(PollerTest, RemovedDescriptorIsForgotten) {
  const int fd = pair_[0];
  ASSERT_TRUE(poller_->add(fd));
  EXPECT_FALSE(poller_->add(fd));
  poller_->remove(fd);
  EXPECT_FALSE(poller_->in_table(fd));
  EXPECT_FALSE(poller_->set_read(fd, true));
  ASSERT_EQ(write(pair_[1], "x", 1), 1);
  EXPECT_TRUE(Wait(50).empty());
  // Added again (a new connection on the same descriptor), it starts with read interest only.
  ASSERT_TRUE(poller_->add(fd));
  EXPECT_TRUE(poller_->reading(fd));
  EXPECT_FALSE(poller_->writing(fd));
  EXPECT_EQ(Wait(1000).size(), 1u);
}

TEST_P(PollerTest, DescriptorsOfOtherThreadsAreWatchedToo) {
  // A poller for the odd descriptors of two threads still watches an even one it is given
  // (a wake-up descriptor).
  auto odd = Poller::Create(GetParam(), 1024, 1, 1);
  int fds[2];
  ASSERT_EQ(socketpair(AF_LOCAL, SOCK_STREAM, 0, fds), 0);
  const int even = (fds[0] % 2 == 0) ? fds[0] : fds[1];
  const int other = even == fds[0] ? fds[1] : fds[0];
  ASSERT_TRUE(odd->add(even));
  ASSERT_EQ(write(other, "x", 1), 1);
  odd->prepare(1024);
  PollerEvent events[4];
  const int n = odd->settle(events, odd->wait(1000, events, 4));
  ASSERT_EQ(n, 1);
  EXPECT_EQ(events[0].fd, even);
  odd->remove(even);
  close(fds[0]);
  close(fds[1]);
}

TEST_P(PollerTest, ReadArmedOutsideTheMutexKeepsWhatChangedMeanwhile) {
  // A read pass turns read interest back on and makes the kernel call after letting go of the
  // mutex; a thread that turns write interest on in between must not be undone by that call.
  struct Case {
    const char *name;
    bool write_meanwhile;
  };
  const Case cases[] = {{"nothing meanwhile", false}, {"write interest meanwhile", true}};
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    int fds[2];
    ASSERT_EQ(socketpair(AF_LOCAL, SOCK_STREAM, 0, fds), 0);
    const int fd = fds[0];
    ASSERT_TRUE(poller_->add(fd));
    ASSERT_EQ(write(fds[1], "x", 1), 1);
    ASSERT_EQ(Wait(1000).size(), 1u);
    poller_->set_read(fd, false);

    bool call = false;
    EXPECT_TRUE(poller_->set_read_outside(fd, &call));
    std::uint32_t mask = call ? poller_->outside_mask(fd) : 0;
    if (k.write_meanwhile) {
      EXPECT_TRUE(poller_->set_write(fd, true));
    }
    int calls = 0;
    while (mask != 0) {
      poller_->call_kernel(fd, mask);
      mask = poller_->more_calls(fd);
      ASSERT_LT(++calls, 3);
    }
    EXPECT_TRUE(poller_->reading(fd));
    const auto events = Wait(1000);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_TRUE(events[0].readable);
    EXPECT_EQ(events[0].writable, k.write_meanwhile);
    poller_->remove(fd);
    close(fds[0]);
    close(fds[1]);
  }
}

// A descriptor added edge-triggered, as connections are: a read pass that starts on its report
// takes it, and at the pass's end read interest comes back without a kernel call; bytes that
// come while the pass runs are reported all the same, whether they come before or after its
// end; a report left untaken is reported again, and read interest turned on outside a pass's
// end has the descriptor looked at again (poll, which has no edges, reports the same).
TEST_P(PollerTest, EdgeTriggeredDescriptorLosesNoBytesAroundAReadPass) {
  const int fd = pair_[0];
  ASSERT_TRUE(poller_->add(fd, true));
  char bytes[8];
  // The pass's end, as connection_read makes it: true when it asked for a kernel call.
  const auto end_pass = [&] {
    bool call = false;
    EXPECT_TRUE(poller_->set_read_outside(fd, &call));
    std::uint32_t mask = call ? poller_->outside_mask(fd) : 0;
    while (mask != 0) {
      poller_->call_kernel(fd, mask);
      mask = poller_->more_calls(fd);
    }
    return call;
  };

  // A pass that took everything: nothing to re-arm, nothing reported until new bytes come.
  ASSERT_EQ(write(pair_[1], "a", 1), 1);
  ASSERT_EQ(Wait(1000).size(), 1u);
  ASSERT_TRUE(poller_->start_reading(fd));
  ASSERT_EQ(read(fd, bytes, sizeof bytes), 1);
  EXPECT_FALSE(end_pass());
  EXPECT_TRUE(Wait(50).empty());
  ASSERT_EQ(write(pair_[1], "b", 1), 1);
  auto events = Wait(1000);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(events[0].readable);

  // Bytes that come while the pass runs, seen by a wait before its end.
  ASSERT_TRUE(poller_->start_reading(fd));
  ASSERT_EQ(read(fd, bytes, sizeof bytes), 1);
  ASSERT_EQ(write(pair_[1], "c", 1), 1);
  EXPECT_TRUE(Wait(50).empty());
  end_pass();
  events = Wait(1000);
  ASSERT_EQ(events.size(), 1u) << "bytes that came during the pass";
  EXPECT_TRUE(events[0].readable);

  // Bytes that come while the pass runs, after the last wait, and a report left untaken.
  ASSERT_TRUE(poller_->start_reading(fd));
  ASSERT_EQ(read(fd, bytes, sizeof bytes), 1);
  ASSERT_EQ(write(pair_[1], "d", 1), 1);
  end_pass();
  for (int pass = 0; pass < 2; ++pass) {
    events = Wait(1000);
    ASSERT_EQ(events.size(), 1u) << "pass " << pass;
    EXPECT_TRUE(events[0].readable);
  }

  // A pass that leaves the bytes unread and turns read interest on as other paths do.
  ASSERT_TRUE(poller_->start_reading(fd));
  EXPECT_TRUE(poller_->set_read(fd, true));
  events = Wait(1000);
  ASSERT_EQ(events.size(), 1u) << "bytes a pass left";
  ASSERT_TRUE(poller_->start_reading(fd));
  ASSERT_EQ(read(fd, bytes, sizeof bytes), 1);
  EXPECT_FALSE(end_pass());
  EXPECT_TRUE(Wait(50).empty());
  EXPECT_FALSE(poller_->start_reading(pair_[1]));
}

// Read passes on a worker end without the loop's mutex when no kernel call is needed, while
// the loop waits, settles reports and starts passes (without the mutex too) as the event loop
// does. Each byte is written while the pass that read the one before has not yet ended, so its
// report reaches the loop with read interest off: every byte must still be read, whether the
// report was settled before the pass's end or while it ended.
TEST_P(PollerTest, ReadPassesEndingBesideTheLoopLoseNoReport) {
  const int fd = pair_[0];
  ASSERT_EQ(fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK), 0);
  ASSERT_TRUE(poller_->add(fd, true));
  constexpr int kBytes = 300;
  std::mutex mutex;  // the loop thread's
  std::mutex pass_mutex;
  std::condition_variable pass_cond;
  bool pass_due = false;
  std::atomic<bool> stop{false};
  std::atomic<int> read_count{0};

  std::thread loop([&] {
    while (!stop.load()) {
      {
        std::lock_guard<std::mutex> lock(mutex);
        poller_->prepare(1024);
      }
      PollerEvent events[16];
      int n = poller_->wait(10, events, 16);
      if (n <= 0) continue;
      {
        std::lock_guard<std::mutex> lock(mutex);
        n = poller_->settle(events, n);
      }
      for (int i = 0; i < n; ++i) {
        if (events[i].fd != fd || !events[i].readable) continue;
        ASSERT_TRUE(poller_->start_reading(fd));
        std::lock_guard<std::mutex> lock(pass_mutex);
        ASSERT_FALSE(pass_due) << "a second pass while one runs";
        pass_due = true;
        pass_cond.notify_one();
      }
    }
  });
  std::thread worker([&] {
    for (int pass = 0;; ++pass) {
      {
        std::unique_lock<std::mutex> lock(pass_mutex);
        pass_cond.wait(lock, [&] { return pass_due || stop.load(); });
        if (!pass_due) return;
      }
      char bytes[64];
      for (ssize_t got; (got = read(fd, bytes, sizeof bytes)) > 0;)
        read_count += static_cast<int>(got);
      // The next byte comes meanwhile; its report is settled now or while the pass ends.
      std::this_thread::sleep_for(std::chrono::microseconds(pass % 3 == 0 ? 0 : 200));
      {
        std::lock_guard<std::mutex> lock(pass_mutex);
        pass_due = false;
      }
      if (poller_->read_back_without_call(fd)) continue;
      bool call = false;
      std::uint32_t mask = 0;
      {
        std::lock_guard<std::mutex> lock(mutex);
        poller_->set_read_outside(fd, &call);
        if (call) mask = poller_->outside_mask(fd);
      }
      while (mask != 0) {
        poller_->call_kernel(fd, mask);
        std::lock_guard<std::mutex> lock(mutex);
        mask = poller_->more_calls(fd);
      }
    }
  });

  for (int i = 0; i < kBytes; ++i) {
    ASSERT_EQ(write(pair_[1], "x", 1), 1);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (read_count.load() <= i && std::chrono::steady_clock::now() < deadline)
      std::this_thread::yield();
    if (read_count.load() <= i) break;
  }
  EXPECT_EQ(read_count.load(), kBytes);
  stop = true;
  {
    std::lock_guard<std::mutex> lock(pass_mutex);
    pass_cond.notify_all();
  }
  loop.join();
  worker.join();
}

INSTANTIATE_TEST_SUITE_P(Backends, PollerTest,
                         ::testing::Values(PollerKind::kEpoll, PollerKind::kPoll),
                         daemon_test::PollerName);

}  // namespace
