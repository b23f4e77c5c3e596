// The worker pool: limits, threads made on demand, pause and resume, retract, the figures
// and texts of query, and destroy with and without the queued tasks, returning only once the
// workers have ended.
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "case_name.h"
#include "pool_fixture.h"

namespace pool_test {
namespace {

struct InitCase {
  int max_threads;
  int max_pending;
  int stored_max;       // query code 0
  int stored_pending;   // query code 1
};
class PoolInit : public PoolTest, public ::testing::WithParamInterface<InitCase> {};

TEST_P(PoolInit, ClampsTheLimits) {
  auto [max_threads, max_pending, stored_max, stored_pending] = GetParam();
  Init(max_threads, max_pending);
  EXPECT_EQ(Query(LDAP_PVT_THREAD_POOL_PARAM_MAX), stored_max);
  EXPECT_EQ(Query(LDAP_PVT_THREAD_POOL_PARAM_MAX_PENDING), stored_pending);
  EXPECT_EQ(Query(LDAP_PVT_THREAD_POOL_PARAM_OPEN), 0);
  EXPECT_EQ(State(), "running");
}

INSTANTIATE_TEST_SUITE_P(Limits, PoolInit, ::testing::Values(
    InitCase{-5, 0, 0, 0}, InitCase{2000, 5, 0, 5}, InitCase{1024, 1, 1024, 1},
    InitCase{16, 0x3fffffff, 16, 0}, InitCase{16, 0x40000000, 16, 0}, InitCase{4, -1, 4, 0}),
    [](const auto &info) {
      return vds_test::CaseName(info.param.max_threads, "threads", info.param.max_pending,
                                "pending");
    });

TEST_F(PoolTest, StartsThreadsOnDemandUpToTheLimit) {
  Init(2);
  Gate gate;
  ASSERT_EQ(Submit([&](ThreadContext *) { gate.Pass(); }), 0);
  EXPECT_EQ(Query(LDAP_PVT_THREAD_POOL_PARAM_OPEN), 1);
  ASSERT_TRUE(gate.AwaitArrivals(1));
  ASSERT_EQ(Submit([&](ThreadContext *) { gate.Pass(); }), 0);
  EXPECT_EQ(Query(LDAP_PVT_THREAD_POOL_PARAM_OPEN), 2);
  ASSERT_TRUE(gate.AwaitArrivals(2));
  // The limit is reached: a third task waits for a thread.
  ASSERT_EQ(Submit([&](ThreadContext *) { gate.Pass(); }), 0);
  EXPECT_EQ(Query(LDAP_PVT_THREAD_POOL_PARAM_OPEN), 2);
  EXPECT_EQ(Query(LDAP_PVT_THREAD_POOL_PARAM_ACTIVE), 2);
  EXPECT_EQ(Query(LDAP_PVT_THREAD_POOL_PARAM_PENDING), 1);
  EXPECT_EQ(ldap_pvt_thread_pool_backload(&pool_), 3);
  gate.Open();
  ASSERT_TRUE(Eventually([&] { return Drained(); }));

  // Idle workers take new tasks; none is started.
  std::atomic<int> ran{0};
  ASSERT_EQ(Submit([&](ThreadContext *) { ran++; }), 0);
  EXPECT_EQ(Query(LDAP_PVT_THREAD_POOL_PARAM_OPEN), 2);
  ASSERT_TRUE(Eventually([&] { return ran == 1 && Drained(); }));
  EXPECT_EQ(Query(LDAP_PVT_THREAD_POOL_PARAM_OPEN), 2);
}

// Workers that have gone to sleep all come back for a burst of tasks that wait for each other:
// a task left queued behind the others while a worker sleeps would never let them finish.
class PoolSleepingWorkers : public PoolTest, public ::testing::WithParamInterface<int> {};

TEST_P(PoolSleepingWorkers, AllWakeForTasksThatNeedEachOther) {
  const int workers = GetParam();
  Init(workers);
  for (int round = 0; round < 3; round++) {
    Gate gate;
    for (int i = 0; i < workers; i++)
      ASSERT_EQ(Submit([&](ThreadContext *) { gate.Pass(); }), 0);
    const bool all_arrived = gate.AwaitArrivals(workers);
    gate.Open();
    ASSERT_TRUE(all_arrived) << "round " << round;
    ASSERT_TRUE(Eventually([&] { return Drained(); }));
    // Every worker was already there: none is started for the next rounds.
    EXPECT_EQ(Query(LDAP_PVT_THREAD_POOL_PARAM_OPEN), workers);
    // Long enough for idle workers to stop watching for tasks and sleep.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

INSTANTIATE_TEST_SUITE_P(Counts, PoolSleepingWorkers, ::testing::Values(2, 5, 16),
    [](const auto &info) { return vds_test::CaseName(info.param, "workers"); });

// Tasks that each wait until the one submitted after it has started, submitted to workers that
// are awake, with or without a flow of short tasks from another thread keeping the pool busy:
// a task left queued behind the waiting ones, with no worker asleep to be woken for it, must
// still be taken by an idle worker, even the last one alone in its queue.
struct AwakeCase {
  int workers;
  bool busy;  // short tasks flow meanwhile
};
class PoolAwakeWorkers : public PoolTest, public ::testing::WithParamInterface<AwakeCase> {};

void *CountRun(ThreadContext *, void *arg) {
  static_cast<std::atomic<int> *>(arg)->fetch_add(1);
  return nullptr;
}

TEST_P(PoolAwakeWorkers, TasksWaitingForLaterOnesAllStart) {
  const auto [workers, busy] = GetParam();
  Init(workers);
  std::atomic<bool> stop{false};
  std::atomic<int> short_ran{0};
  std::thread flow;
  if (busy) {
    flow = std::thread([&] {
      for (int i = 0; i < 200000 && !stop.load(); i++) {
        ldap_pvt_thread_pool_submit(&pool_, CountRun, &short_ran);
        if (i % 16 == 0) std::this_thread::yield();
      }
    });
  }
  // What the tasks of every round use lives until they have all returned, at the end.
  std::deque<Gate> warm_gates;
  std::deque<std::vector<std::atomic<int>>> started_by_round;
  std::atomic<int> gave_up{0};
  for (int round = 0; round < 5; round++) {
    // Every worker comes to life and goes idle, awake, before the round.
    Gate &warm = warm_gates.emplace_back();
    for (int i = 0; i < workers; i++) ASSERT_EQ(Submit([&](ThreadContext *) { warm.Pass(); }), 0);
    const bool warmed = warm.AwaitArrivals(workers);
    warm.Open();
    ASSERT_TRUE(warmed) << "round " << round;

    auto &started = started_by_round.emplace_back(static_cast<size_t>(workers));
    for (int i = 0; i < workers; i++) {
      ASSERT_EQ(Submit([&, i](ThreadContext *) {
                  started[static_cast<size_t>(i)] = 1;
                  if (i + 1 == workers) return;
                  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
                  while (started[static_cast<size_t>(i) + 1].load() == 0) {
                    if (std::chrono::steady_clock::now() > deadline) {
                      gave_up++;
                      return;
                    }
                    std::this_thread::yield();
                  }
                }),
                0);
    }
    ASSERT_TRUE(Eventually([&] { return started[static_cast<size_t>(workers) - 1].load() == 1; }))
        << "round " << round;
  }
  stop = true;
  if (flow.joinable()) flow.join();
  ASSERT_TRUE(Eventually([&] { return Drained(); }));
  EXPECT_EQ(gave_up.load(), 0);
  if (busy) {
    EXPECT_GT(short_ran.load(), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Counts, PoolAwakeWorkers, ::testing::Values(
    AwakeCase{2, false}, AwakeCase{4, false}, AwakeCase{8, false},
    AwakeCase{2, true}, AwakeCase{4, true}, AwakeCase{8, true}),
    [](const auto &info) {
      return vds_test::CaseName(info.param.workers, "workers", info.param.busy ? "busy" : "quiet");
    });

TEST_F(PoolTest, RefusesTasksBeyondThePendingLimit) {
  Init(1, 2);
  Gate gate;
  std::atomic<int> ran{0};
  ASSERT_EQ(Submit([&](ThreadContext *) { gate.Pass(); }), 0);
  ASSERT_TRUE(gate.AwaitArrivals(1));
  EXPECT_EQ(Submit([&](ThreadContext *) { ran++; }), 0);
  EXPECT_EQ(Submit([&](ThreadContext *) { ran++; }), 0);
  EXPECT_EQ(Submit([&](ThreadContext *) { ran += 100; }), -1);
  EXPECT_EQ(Query(LDAP_PVT_THREAD_POOL_PARAM_PENDING), 2);
  gate.Open();
  ASSERT_TRUE(Eventually([&] { return Drained(); }));
  EXPECT_EQ(ran, 2);
}

TEST_F(PoolTest, PauseWaitsForActiveTasksAndHoldsNewOnesUntilResume) {
  Init(4);
  Gate busy;       // holds a task that keeps the pause waiting
  Gate pauser_go;  // holds the pausing task once paused
  std::atomic<bool> paused{false};
  std::atomic<bool> late_ran{false};

  ASSERT_EQ(Submit([&](ThreadContext *) { busy.Pass(); }), 0);
  ASSERT_TRUE(busy.AwaitArrivals(1));
  ASSERT_EQ(Submit([&](ThreadContext *) {
              EXPECT_EQ(ldap_pvt_thread_pool_pause(&pool_), 0);
              paused = true;
              pauser_go.Pass();
              EXPECT_EQ(ldap_pvt_thread_pool_resume(&pool_), 0);
            }),
            0);

  // Wanted, not yet in force: the busy task is still active.
  ASSERT_TRUE(Eventually([&] { return ldap_pvt_thread_pool_pausing(&pool_) == 1; }));
  EXPECT_EQ(State(), "pausing");
  EXPECT_EQ(Query(LDAP_PVT_THREAD_POOL_PARAM_PAUSING), 1);
  EXPECT_FALSE(paused);
  busy.Open();
  ASSERT_TRUE(pauser_go.AwaitArrivals(1));
  EXPECT_TRUE(paused);
  EXPECT_EQ(Query(LDAP_PVT_THREAD_POOL_PARAM_ACTIVE), 1);

  // The open count reads as it was (the busy task's worker and the pauser's) during a pause.
  const int open = Query(LDAP_PVT_THREAD_POOL_PARAM_OPEN);
  EXPECT_EQ(open, 2);
  // Accepted during the pause, but neither run nor given a thread.
  ASSERT_EQ(Submit([&](ThreadContext *) { late_ran = true; }), 0);
  ASSERT_EQ(Submit([&](ThreadContext *) {}), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(Query(LDAP_PVT_THREAD_POOL_PARAM_OPEN), open);
  EXPECT_EQ(Query(LDAP_PVT_THREAD_POOL_PARAM_PENDING), 2);
  EXPECT_FALSE(late_ran);

  pauser_go.Open();
  ASSERT_TRUE(Eventually([&] { return late_ran && Drained(); }));
  EXPECT_EQ(ldap_pvt_thread_pool_pausing(&pool_), 0);
  EXPECT_EQ(State(), "running");
}

// A task that went idle continues at unidle while a pause is only wanted, but waits while the
// pool is paused.
TEST_F(PoolTest, UnidleDuringWantedPauseContinuesAtOnce) {
  Init(4);
  Gate idle_go, after_unidle, release;
  std::atomic<bool> paused{false};
  ASSERT_EQ(Submit([&](ThreadContext *) {
              ldap_pvt_thread_pool_idle(&pool_);
              idle_go.Pass();
              ldap_pvt_thread_pool_unidle(&pool_);
              after_unidle.Pass();
            }),
            0);
  ASSERT_TRUE(idle_go.AwaitArrivals(1));
  Gate busy;
  ASSERT_EQ(Submit([&](ThreadContext *) { busy.Pass(); }), 0);
  ASSERT_TRUE(busy.AwaitArrivals(1));
  ASSERT_EQ(Submit([&](ThreadContext *) {
              ldap_pvt_thread_pool_pause(&pool_);
              paused = true;
              release.Pass();
              ldap_pvt_thread_pool_resume(&pool_);
            }),
            0);
  ASSERT_TRUE(Eventually([&] { return ldap_pvt_thread_pool_pausing(&pool_) == 1; }));
  // WANT_PAUSE (the busy task holds it): unidle returns at once.
  idle_go.Open();
  ASSERT_TRUE(after_unidle.AwaitArrivals(1));
  EXPECT_FALSE(paused);
  after_unidle.Open();
  busy.Open();
  ASSERT_TRUE(release.AwaitArrivals(1));
  release.Open();
  ASSERT_TRUE(Eventually([&] { return Drained(); }));
}

TEST_F(PoolTest, UnidleDuringPauseWaitsForResume) {
  Init(4);
  Gate idle_go, pauser_go;
  std::atomic<bool> unidled{false}, calling_unidle{false};
  ASSERT_EQ(Submit([&](ThreadContext *) {
              ldap_pvt_thread_pool_idle(&pool_);
              idle_go.Pass();
              calling_unidle = true;
              ldap_pvt_thread_pool_unidle(&pool_);
              unidled = true;
            }),
            0);
  ASSERT_TRUE(idle_go.AwaitArrivals(1));
  ASSERT_EQ(Submit([&](ThreadContext *) {
              ldap_pvt_thread_pool_pause(&pool_);
              pauser_go.Pass();
              ldap_pvt_thread_pool_resume(&pool_);
            }),
            0);
  ASSERT_TRUE(pauser_go.AwaitArrivals(1));  // PAUSED: the idle task did not hold it up
  idle_go.Open();
  ASSERT_TRUE(Eventually([&] { return calling_unidle.load(); }));
  // It must wait for the resume: the pauser stays the only active task.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(unidled);
  EXPECT_EQ(Query(LDAP_PVT_THREAD_POOL_PARAM_ACTIVE), 1);
  pauser_go.Open();
  ASSERT_TRUE(Eventually([&] { return unidled && Drained(); }));
}

TEST_F(PoolTest, PausecheckStepsAsideForAPause) {
  Init(4);
  EXPECT_EQ(ldap_pvt_thread_pool_pausecheck(&pool_), 0);
  Gate checker_go, pauser_go;
  std::atomic<int> check_result{-5};
  std::atomic<bool> resumed{false};
  ASSERT_EQ(Submit([&](ThreadContext *) {
              checker_go.Pass();
              check_result = ldap_pvt_thread_pool_pausecheck(&pool_);
              EXPECT_TRUE(resumed);
            }),
            0);
  ASSERT_TRUE(checker_go.AwaitArrivals(1));
  ASSERT_EQ(Submit([&](ThreadContext *) {
              ldap_pvt_thread_pool_pause(&pool_);
              pauser_go.Pass();
              resumed = true;
              ldap_pvt_thread_pool_resume(&pool_);
            }),
            0);
  ASSERT_TRUE(Eventually([&] { return ldap_pvt_thread_pool_pausing(&pool_) == 1; }));
  // The checker steps aside, which completes the pause.
  checker_go.Open();
  ASSERT_TRUE(pauser_go.AwaitArrivals(1));
  EXPECT_EQ(check_result, -5);
  pauser_go.Open();
  ASSERT_TRUE(Eventually([&] { return check_result == 1 && Drained(); }));
}

TEST_F(PoolTest, PauseDuringAnotherPauseWaitsItOut) {
  Init(4);
  Gate first_go;
  std::atomic<int> order{0};
  std::atomic<int> second_at{-1};
  ASSERT_EQ(Submit([&](ThreadContext *) {
              ldap_pvt_thread_pool_pause(&pool_);
              first_go.Pass();
              order = 1;
              ldap_pvt_thread_pool_resume(&pool_);
            }),
            0);
  ASSERT_TRUE(first_go.AwaitArrivals(1));
  // Submitted while paused: runs after the resume and pauses on its own.
  ASSERT_EQ(Submit([&](ThreadContext *) {
              ldap_pvt_thread_pool_pause(&pool_);
              second_at = order.load();
              ldap_pvt_thread_pool_resume(&pool_);
            }),
            0);
  first_go.Open();
  ASSERT_TRUE(Eventually([&] { return second_at != -1 && Drained(); }));
  EXPECT_EQ(second_at, 1);
}

void *CountingTask(ThreadContext *, void *arg) {
  ++*static_cast<std::atomic<int> *>(arg);
  return nullptr;
}

TEST_F(PoolTest, RetractTurnsAQueuedTaskIntoNothing) {
  Init(1);
  Gate gate;
  std::atomic<int> first{0}, second{0};
  ASSERT_EQ(Submit([&](ThreadContext *) { gate.Pass(); }), 0);
  ASSERT_TRUE(gate.AwaitArrivals(1));
  ASSERT_EQ(ldap_pvt_thread_pool_submit(&pool_, CountingTask, &first), 0);
  ASSERT_EQ(ldap_pvt_thread_pool_submit(&pool_, CountingTask, &second), 0);
  EXPECT_EQ(ldap_pvt_thread_pool_retract(&pool_, CountingTask, &first), 1);
  // It stays counted until a worker dequeues it.
  EXPECT_EQ(Query(LDAP_PVT_THREAD_POOL_PARAM_PENDING), 2);
  EXPECT_EQ(ldap_pvt_thread_pool_retract(&pool_, CountingTask, &first), 0);
  gate.Open();
  ASSERT_TRUE(Eventually([&] { return Drained(); }));
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 1);
  // Already taken: nothing to take back.
  EXPECT_EQ(ldap_pvt_thread_pool_retract(&pool_, CountingTask, &second), 0);
}

// Threads that submit keep queues of their own. A retract finds a task wherever it waits: a
// thread takes back its own task and another thread's, whose queue it comes to last, and
// neither runs.
TEST_F(PoolTest, RetractFindsTasksOfOtherSubmitters) {
  Init(1);
  Gate gate;
  std::atomic<int> theirs{0}, mine{0}, kept{0};
  ASSERT_EQ(Submit([&](ThreadContext *) { gate.Pass(); }), 0);
  ASSERT_TRUE(gate.AwaitArrivals(1));
  int submitted = -1;
  std::thread([&] { submitted = ldap_pvt_thread_pool_submit(&pool_, CountingTask, &theirs); })
      .join();
  ASSERT_EQ(submitted, 0);
  int own = -1, own_back = -1, their_back = -1;
  std::thread([&] {
    own = ldap_pvt_thread_pool_submit(&pool_, CountingTask, &mine);
    own_back = ldap_pvt_thread_pool_retract(&pool_, CountingTask, &mine);
    their_back = ldap_pvt_thread_pool_retract(&pool_, CountingTask, &theirs);
  }).join();
  ASSERT_EQ(own, 0);
  EXPECT_EQ(own_back, 1);
  EXPECT_EQ(their_back, 1);
  ASSERT_EQ(ldap_pvt_thread_pool_submit(&pool_, CountingTask, &kept), 0);
  EXPECT_EQ(ldap_pvt_thread_pool_retract(&pool_, CountingTask, &theirs), 0);
  gate.Open();
  ASSERT_TRUE(Eventually([&] { return Drained(); }));
  EXPECT_EQ(theirs, 0);
  EXPECT_EQ(mine, 0);
  EXPECT_EQ(kept, 1);
}

TEST_F(PoolTest, MissingPoolIsReported) {
  ldap_pvt_thread_pool_t empty = nullptr;
  std::atomic<int> counter{0};
  int value = 77;
  EXPECT_EQ(ldap_pvt_thread_pool_submit(nullptr, CountingTask, &counter), -1);
  EXPECT_EQ(ldap_pvt_thread_pool_submit(&empty, CountingTask, &counter), -1);
  EXPECT_EQ(ldap_pvt_thread_pool_retract(&empty, CountingTask, &counter), -1);
  EXPECT_EQ(ldap_pvt_thread_pool_maxthreads(&empty, 3), -1);
  EXPECT_EQ(ldap_pvt_thread_pool_pausing(&empty), -1);
  EXPECT_EQ(ldap_pvt_thread_pool_pausing(nullptr), -1);
  EXPECT_EQ(ldap_pvt_thread_pool_backload(&empty), 0);
  EXPECT_EQ(ldap_pvt_thread_pool_backload(nullptr), -1);
  EXPECT_EQ(ldap_pvt_thread_pool_query(&empty, LDAP_PVT_THREAD_POOL_PARAM_OPEN, &value), 0);
  EXPECT_EQ(value, 77);
  EXPECT_EQ(ldap_pvt_thread_pool_query(nullptr, LDAP_PVT_THREAD_POOL_PARAM_OPEN, &value), -1);
  EXPECT_EQ(ldap_pvt_thread_pool_pausecheck(&empty), 0);
  EXPECT_EQ(ldap_pvt_thread_pool_pausecheck(nullptr), -1);
  EXPECT_EQ(ldap_pvt_thread_pool_pause(&empty), 0);
  EXPECT_EQ(ldap_pvt_thread_pool_pause(nullptr), -1);
  EXPECT_EQ(ldap_pvt_thread_pool_resume(&empty), 0);
  EXPECT_EQ(ldap_pvt_thread_pool_resume(nullptr), -1);
  EXPECT_EQ(ldap_pvt_thread_pool_destroy(&empty, 0), -1);
  EXPECT_EQ(ldap_pvt_thread_pool_destroy(nullptr, 0), -1);
  ldap_pvt_thread_pool_idle(&empty);
  ldap_pvt_thread_pool_unidle(nullptr);
  EXPECT_EQ(counter, 0);
}

class PoolQueryRefused : public PoolTest, public ::testing::WithParamInterface<int> {};

TEST_P(PoolQueryRefused, ReturnsMinusOneAndWritesNothing) {
  Init(3);
  int value = 77;
  EXPECT_EQ(ldap_pvt_thread_pool_query(&pool_, GetParam(), &value), -1);
  EXPECT_EQ(value, 77);
}

INSTANTIATE_TEST_SUITE_P(Codes, PoolQueryRefused, ::testing::Values(-1, 8, 9, 10, 12, -2, 100),
    [](const auto &info) { return vds_test::CaseName("query", info.param); });

TEST_F(PoolTest, QueryNeedsAnOutValue) {
  Init(3);
  EXPECT_EQ(ldap_pvt_thread_pool_query(&pool_, LDAP_PVT_THREAD_POOL_PARAM_MAX, nullptr), -1);
}

TEST_F(PoolTest, MaxthreadsClampsAndSurplusWorkersLeave) {
  Init(3);
  EXPECT_EQ(ldap_pvt_thread_pool_maxthreads(&pool_, 2000), 0);
  EXPECT_EQ(Query(LDAP_PVT_THREAD_POOL_PARAM_MAX), 0);
  EXPECT_EQ(ldap_pvt_thread_pool_maxthreads(&pool_, -3), 0);
  EXPECT_EQ(Query(LDAP_PVT_THREAD_POOL_PARAM_MAX), 0);
  EXPECT_EQ(ldap_pvt_thread_pool_maxthreads(&pool_, 2), 0);
  EXPECT_EQ(Query(LDAP_PVT_THREAD_POOL_PARAM_MAX), 2);

  Gate gate;
  for (int i = 0; i < 2; i++) ASSERT_EQ(Submit([&](ThreadContext *) { gate.Pass(); }), 0);
  ASSERT_TRUE(gate.AwaitArrivals(2));
  gate.Open();
  ASSERT_TRUE(Eventually([&] { return Drained(); }));
  EXPECT_EQ(Query(LDAP_PVT_THREAD_POOL_PARAM_OPEN), 2);

  // Not forced out: the surplus worker leaves after its next task.
  EXPECT_EQ(ldap_pvt_thread_pool_maxthreads(&pool_, 1), 0);
  EXPECT_EQ(Query(LDAP_PVT_THREAD_POOL_PARAM_OPEN), 2);
  std::atomic<int> ran{0};
  ASSERT_EQ(Submit([&](ThreadContext *) { ran++; }), 0);
  ASSERT_TRUE(Eventually([&] { return Query(LDAP_PVT_THREAD_POOL_PARAM_OPEN) == 1; }));
  ASSERT_EQ(Submit([&](ThreadContext *) { ran++; }), 0);
  ASSERT_TRUE(Eventually([&] { return ran == 2 && Drained(); }));
  EXPECT_EQ(Query(LDAP_PVT_THREAD_POOL_PARAM_OPEN), 1);
}

TEST_F(PoolTest, DestroyRunsTheQueuedTasksWhenAsked) {
  Init(1);
  Gate gate;
  std::atomic<int> ran{0};
  std::string state_in_last_task;
  int late_submit = 0;
  ASSERT_EQ(Submit([&](ThreadContext *) { gate.Pass(); }), 0);
  ASSERT_TRUE(gate.AwaitArrivals(1));
  ASSERT_EQ(Submit([&](ThreadContext *) { ran++; }), 0);
  ASSERT_EQ(Submit([&](ThreadContext *) {
              ran++;
              state_in_last_task = State();
              late_submit = Submit([](ThreadContext *) {});
            }),
            0);
  ldap_pvt_thread_pool_t pool = pool_;
  std::thread destroyer([&] { EXPECT_EQ(ldap_pvt_thread_pool_destroy(&pool, 1), 0); });
  ASSERT_TRUE(Eventually([&] { return State() == "finishing"; }));
  gate.Open();
  destroyer.join();
  pool_ = nullptr;
  EXPECT_EQ(pool, nullptr);
  EXPECT_EQ(ran, 2);
  EXPECT_EQ(state_in_last_task, "stopping");
  EXPECT_EQ(late_submit, -1);
}

TEST_F(PoolTest, DestroyDropsTheQueuedTasksByDefault) {
  Init(1);
  Gate gate;
  std::atomic<int> ran{0};
  ASSERT_EQ(Submit([&](ThreadContext *) { gate.Pass(); }), 0);
  ASSERT_TRUE(gate.AwaitArrivals(1));
  for (int i = 0; i < 3; i++) ASSERT_EQ(Submit([&](ThreadContext *) { ran++; }), 0);
  ldap_pvt_thread_pool_t pool = pool_;
  std::thread destroyer([&] { EXPECT_EQ(ldap_pvt_thread_pool_destroy(&pool, 0), 0); });
  ASSERT_TRUE(Eventually([&] { return State() == "stopping"; }));
  gate.Open();
  destroyer.join();
  pool_ = nullptr;
  EXPECT_EQ(ran, 0);
  // A new pool may be made once the old one is gone.
  Init(2);
}

// ---- Queues of one submitter ---------------------------------------------------------------

// One submitter's tasks queued behind a busy worker, more of them than a queue's ring holds in
// some cases, in several rounds so that the ring's positions wrap: they are counted pending,
// run once each in the order submitted, and a destroy that drops them drops them all.
class PoolQueuedRounds : public PoolTest, public ::testing::WithParamInterface<int> {};

TEST_P(PoolQueuedRounds, RunInSubmitOrderRoundAfterRound) {
  const int tasks = GetParam();
  Init(1);
  std::mutex mutex;
  std::vector<int> started;
  struct Numbered {
    int index;
    std::mutex *mutex;
    std::vector<int> *started;
  };
  std::vector<Numbered> numbers;
  for (int i = 0; i < tasks; i++) numbers.push_back({i, &mutex, &started});
  auto record = [](ThreadContext *, void *arg) -> void * {
    auto *n = static_cast<Numbered *>(arg);
    std::lock_guard lock(*n->mutex);
    n->started->push_back(n->index);
    return nullptr;
  };
  for (int round = 0; round < 3; round++) {
    Gate gate;
    ASSERT_EQ(Submit([&](ThreadContext *) { gate.Pass(); }), 0);
    ASSERT_TRUE(gate.AwaitArrivals(1));
    int refused = 0;
    for (auto &n : numbers) refused += ldap_pvt_thread_pool_submit(&pool_, record, &n) != 0;
    EXPECT_EQ(Query(LDAP_PVT_THREAD_POOL_PARAM_PENDING), tasks) << "round " << round;
    gate.Open();
    ASSERT_EQ(refused, 0) << "round " << round;
    ASSERT_TRUE(Eventually([&] { return Drained(); }));
    std::lock_guard lock(mutex);
    ASSERT_EQ(started.size(), static_cast<size_t>(tasks)) << "round " << round;
    for (int i = 0; i < tasks; i++)
      ASSERT_EQ(started[i], i) << "round " << round << ", position " << i;
    started.clear();
  }
}

TEST_P(PoolQueuedRounds, DestroyDropsThemAll) {
  const int tasks = GetParam();
  Init(1);
  Gate gate;
  std::atomic<int> ran{0};
  ASSERT_EQ(Submit([&](ThreadContext *) { gate.Pass(); }), 0);
  ASSERT_TRUE(gate.AwaitArrivals(1));
  TaskBody count = [&](ThreadContext *) { ran++; };
  int refused = 0;
  for (int i = 0; i < tasks; i++)
    refused += ldap_pvt_thread_pool_submit(&pool_, RunBody, &count) != 0;
  EXPECT_EQ(refused, 0);
  // The held worker is let go once destroy has dropped the queued tasks.
  std::thread opener([&] {
    EXPECT_TRUE(Eventually([&] { return State() == "stopping"; }));
    gate.Open();
  });
  EXPECT_EQ(ldap_pvt_thread_pool_destroy(&pool_, 0), 0);
  opener.join();
  EXPECT_EQ(pool_, nullptr);
  EXPECT_EQ(ran, 0);
}

INSTANTIATE_TEST_SUITE_P(Counts, PoolQueuedRounds,
    ::testing::Values(1, 255, 256, 257, 511, 1000, 2100),
    [](const auto &info) { return vds_test::CaseName(info.param, "tasks"); });

// The pending limit holds exactly when the tasks come from several threads (each submitting
// thread has a queue of its own, up to the number of queues): with the one worker held, the
// threads together get exactly the limit's number of tasks in, and every further submit is
// refused; once they have run, the same holds again for new threads.
struct EdgeCase {
  int max_pending;
  int threads;
};
class PoolPendingEdge : public PoolTest, public ::testing::WithParamInterface<EdgeCase> {};

TEST_P(PoolPendingEdge, ExactlyTheLimitFromSeveralThreads) {
  auto [max_pending, threads] = GetParam();
  Init(1, max_pending);
  std::atomic<int> ran{0};
  TaskBody count = [&](ThreadContext *) { ran++; };
  for (int round = 0; round < 2; round++) {
    Gate gate;
    ASSERT_EQ(Submit([&](ThreadContext *) { gate.Pass(); }), 0);
    ASSERT_TRUE(gate.AwaitArrivals(1));
    int accepted = 0, refused = 0;
    for (int t = 0; t < threads; t++) {
      const int share = max_pending / threads + (t == threads - 1 ? max_pending % threads : 0);
      std::thread([&] {
        for (int i = 0; i < share; i++)
          accepted += ldap_pvt_thread_pool_submit(&pool_, RunBody, &count) == 0;
      }).join();
    }
    for (int t = 0; t < threads; t++) {
      std::thread([&] {
        refused += ldap_pvt_thread_pool_submit(&pool_, RunBody, &count) == -1;
      }).join();
    }
    EXPECT_EQ(accepted, max_pending) << "round " << round;
    EXPECT_EQ(refused, threads) << "round " << round;
    EXPECT_EQ(Query(LDAP_PVT_THREAD_POOL_PARAM_PENDING), max_pending) << "round " << round;
    gate.Open();
    ASSERT_TRUE(Eventually([&] { return Drained(); }));
  }
  EXPECT_EQ(ran, 2 * max_pending);
}

INSTANTIATE_TEST_SUITE_P(Limits, PoolPendingEdge, ::testing::Values(
    EdgeCase{1, 1}, EdgeCase{2, 2}, EdgeCase{255, 1}, EdgeCase{256, 1}, EdgeCase{257, 3},
    EdgeCase{600, 4}, EdgeCase{1000, 9}),
    [](const auto &info) {
      return vds_test::CaseName(info.param.max_pending, "pending", info.param.threads,
                                "threads");
    });

// ---- Contexts of the workers ---------------------------------------------------------------

char worker_key;
std::atomic<int> worker_key_frees{0};
void CountFree(void *key, void *) {
  EXPECT_EQ(key, &worker_key);
  worker_key_frees++;
}

TEST_F(PoolTest, EveryTaskGetsItsWorkersContextAndKeysOutliveTasks) {
  Init(1);
  worker_key_frees = 0;
  ThreadContext *first_ctx = nullptr;
  void *seen = nullptr;
  std::atomic<int> done{0};
  ASSERT_EQ(Submit([&](ThreadContext *ctx) {
              first_ctx = ctx;
              EXPECT_EQ(ctx, ldap_pvt_thread_pool_context());
              EXPECT_TRUE(pthread_equal(ldap_pvt_thread_pool_tid(ctx), ldap_pvt_thread_self()));
              EXPECT_EQ(ldap_pvt_thread_pool_setkey(ctx, &worker_key, &worker_key, CountFree,
                                                    nullptr, nullptr),
                        0);
              done++;
            }),
            0);
  ASSERT_TRUE(Eventually([&] { return done == 1 && Drained(); }));
  ASSERT_EQ(Submit([&](ThreadContext *ctx) {
              EXPECT_EQ(ctx, first_ctx);
              EXPECT_EQ(ldap_pvt_thread_pool_getkey(ctx, &worker_key, &seen, nullptr), 0);
              done++;
            }),
            0);
  ASSERT_TRUE(Eventually([&] { return done == 2 && Drained(); }));
  EXPECT_EQ(seen, &worker_key);
  EXPECT_NE(first_ctx, ldap_pvt_thread_pool_context());
  EXPECT_EQ(worker_key_frees, 0);

  // The worker frees its keys when it leaves.
  EXPECT_EQ(ldap_pvt_thread_pool_destroy(&pool_, 0), 0);
  EXPECT_EQ(worker_key_frees, 1);
}

TEST_F(PoolTest, PurgekeyReachesEveryWorkerButNotTheMainContext) {
  Init(3);
  worker_key_frees = 0;
  ThreadContext *main_ctx = ldap_pvt_thread_pool_context();
  ASSERT_EQ(ldap_pvt_thread_pool_setkey(main_ctx, &worker_key, &worker_key, CountFree, nullptr,
                                        nullptr),
            0);

  // Three workers at once, each setting the key in its own context.
  Gate gate;
  for (int i = 0; i < 3; i++) {
    ASSERT_EQ(Submit([&](ThreadContext *ctx) {
                EXPECT_EQ(ldap_pvt_thread_pool_setkey(ctx, &worker_key, &worker_key, CountFree,
                                                      nullptr, nullptr),
                          0);
                gate.Pass();
              }),
              0);
  }
  ASSERT_TRUE(gate.AwaitArrivals(3));
  gate.Open();
  ASSERT_TRUE(Eventually([&] { return Drained(); }));

  // Purged from a task while the pool is paused, so no worker uses its context meanwhile.
  std::atomic<bool> purged{false};
  ASSERT_EQ(Submit([&](ThreadContext *ctx) {
              ldap_pvt_thread_pool_pause(&pool_);
              ldap_pvt_thread_pool_purgekey(&worker_key);
              void *data = nullptr;
              EXPECT_EQ(ldap_pvt_thread_pool_getkey(ctx, &worker_key, &data, nullptr), ENOENT);
              ldap_pvt_thread_pool_resume(&pool_);
              purged = true;
            }),
            0);
  ASSERT_TRUE(Eventually([&] { return purged && Drained(); }));
  EXPECT_EQ(worker_key_frees, 3);

  void *data = nullptr;
  EXPECT_EQ(ldap_pvt_thread_pool_getkey(main_ctx, &worker_key, &data, nullptr), 0);
  ldap_pvt_thread_pool_setkey(main_ctx, &worker_key, nullptr, nullptr, nullptr, nullptr);
  // Nothing is left for the workers to free when they leave.
  EXPECT_EQ(ldap_pvt_thread_pool_destroy(&pool_, 0), 0);
  EXPECT_EQ(worker_key_frees, 3);
}

// ---- The end of the workers ----------------------------------------------------------------

// Thread-specific data of the system's own (as a library such as the TLS one keeps per
// thread), released slowly on purpose, so that a worker thread still ending is seen.
std::atomic<int> workers_ended{0};
void ReleaseSlowly(void *) {
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  workers_ended++;
}

struct EndCase {
  const char *name;
  int workers;  // started together, each keeping thread-specific data
  int kept;     // the thread count they are cut to before destroy: the others leave first
};
class PoolWorkersEnd : public PoolTest, public ::testing::WithParamInterface<EndCase> {};

// A program that ends right after destroy (running the clean-up of its libraries) must find
// no worker thread still releasing its thread-specific data.
TEST_P(PoolWorkersEnd, DestroyReturnsOnceEveryWorkerThreadHasEnded) {
  const EndCase &c = GetParam();
  pthread_key_t key;
  ASSERT_EQ(pthread_key_create(&key, ReleaseSlowly), 0);
  workers_ended = 0;
  Init(c.workers);
  Gate gate;
  for (int i = 0; i < c.workers; i++) {
    ASSERT_EQ(Submit([&](ThreadContext *) {
                pthread_setspecific(key, &key);
                gate.Pass();
              }),
              0);
  }
  ASSERT_TRUE(gate.AwaitArrivals(c.workers));
  gate.Open();
  ASSERT_TRUE(Eventually([&] { return Drained(); }));
  if (c.kept < c.workers) {
    // The surplus worker leaves after its next task.
    ASSERT_EQ(ldap_pvt_thread_pool_maxthreads(&pool_, c.kept), 0);
    ASSERT_EQ(Submit([](ThreadContext *) {}), 0);
    ASSERT_TRUE(Eventually([&] { return Query(LDAP_PVT_THREAD_POOL_PARAM_OPEN) == c.kept; }));
  }
  EXPECT_EQ(ldap_pvt_thread_pool_destroy(&pool_, 1), 0);
  EXPECT_EQ(workers_ended, c.workers);
  pthread_key_delete(key);
}

INSTANTIATE_TEST_SUITE_P(Ends, PoolWorkersEnd, ::testing::Values(
    EndCase{"all at destroy", 3, 3}, EndCase{"one left before destroy", 2, 1}),
    vds_test::ByName());

// ---- Programming errors --------------------------------------------------------------------

TEST_F(PoolTest, BrokenProtocolStopsTheProgram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Init(2);
  ldap_pvt_thread_pool_t second = nullptr;
  EXPECT_DEATH(ldap_pvt_thread_pool_init(&second, 2, 0), "!ldap_int_has_thread_pool");
  EXPECT_DEATH(ldap_pvt_thread_pool_resume(&pool_), "pool->ltp_pause == PAUSED");
}

}  // namespace
}  // namespace pool_test
