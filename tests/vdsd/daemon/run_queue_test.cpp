// The run queue driven by event-loop thread 0: a due task is handed to the pool even while the
// loop has nothing else to wait for, is scheduled again after its interval, and a task still
// running when it comes due again is only rescheduled, never started twice.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/thread_settings.h"
#include "daemon_fixture.h"

namespace daemon_test {
namespace {

using Clock = std::chrono::steady_clock;

struct TaskState {
  std::atomic<int> runs{0};
  std::atomic<int> running{0};
  std::atomic<int> most_at_once{0};
  // A holding task waits until released.
  bool hold = false;
  std::mutex m;
  std::condition_variable cv;
  bool released = false;
  RunQueueTask *task = nullptr;

  void Release() {
    std::lock_guard<std::mutex> lock(m);
    released = true;
    cv.notify_all();
  }
};

// Started with its run-queue task as argument.
void *CountingTask(ThreadContext *, void *arg) {
  auto *s = static_cast<TaskState *>(static_cast<RunQueueTask *>(arg)->rt_arg);
  const int now = ++s->running;
  for (int seen = s->most_at_once.load(); now > seen;) {
    if (s->most_at_once.compare_exchange_weak(seen, now)) break;
  }
  ++s->runs;
  if (s->hold) {
    std::unique_lock<std::mutex> lock(s->m);
    s->cv.wait(lock, [s] { return s->released; });
  }
  --s->running;
  // A finished task leaves the running list, as every scheduled task does.
  ldap_pvt_thread_mutex_lock(&vdsd_rq.rq_mutex);
  ldap_pvt_runqueue_stoptask(&vdsd_rq, s->task);
  ldap_pvt_thread_mutex_unlock(&vdsd_rq.rq_mutex);
  return nullptr;
}

bool WaitRuns(const TaskState &s, int n, int timeout_ms) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (s.runs.load() < n) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

class RunQueueDriving : public DaemonTest {
 protected:
  void Schedule(TaskState &s) {
    ldap_pvt_thread_mutex_lock(&vdsd_rq.rq_mutex);
    s.task = ldap_pvt_runqueue_insert(&vdsd_rq, 1, CountingTask, &s, "test task", "test");
    ldap_pvt_thread_mutex_unlock(&vdsd_rq.rq_mutex);
    ASSERT_NE(s.task, nullptr);
  }
  void Unschedule(TaskState &s) {
    ldap_pvt_thread_mutex_lock(&vdsd_rq.rq_mutex);
    if (ldap_pvt_runqueue_isrunning(&vdsd_rq, s.task)) ldap_pvt_runqueue_stoptask(&vdsd_rq, s.task);
    ldap_pvt_runqueue_remove(&vdsd_rq, s.task);
    ldap_pvt_thread_mutex_unlock(&vdsd_rq.rq_mutex);
  }
};

TEST_F(RunQueueDriving, DueTaskRunsOnThePoolWhileTheLoopIsIdle) {
  RunningDaemon d(Tcp());
  ASSERT_EQ(d.init_result(), 0);
  TaskState s;
  Schedule(s);
  // Nothing else bounds thread 0's wait: the task's due time must.
  vds_wake_listener();
  EXPECT_TRUE(WaitRuns(s, 3, 10000)) << s.runs.load() << " runs";
  d.Stop();
  Unschedule(s);
  EXPECT_EQ(s.most_at_once.load(), 1);
}

TEST_F(RunQueueDriving, RunningTaskIsRescheduledNotStartedAgain) {
  RunningDaemon d(Tcp());
  ASSERT_EQ(d.init_result(), 0);
  TaskState s;
  s.hold = true;
  Schedule(s);
  vds_wake_listener();
  ASSERT_TRUE(WaitRuns(s, 1, 10000));
  // It comes due twice more while it holds.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_EQ(s.runs.load(), 1);
  s.Release();
  EXPECT_TRUE(WaitRuns(s, 2, 10000));
  d.Stop();
  Unschedule(s);
  EXPECT_EQ(s.most_at_once.load(), 1);
}

}  // namespace
}  // namespace daemon_test
