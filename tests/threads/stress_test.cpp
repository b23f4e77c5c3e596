// Bounded stress of the pool and the recursive mutex: a lost wake-up hangs a round (caught by
// the time bound), a lost or doubled task shows in the counts, and a pause that lets other
// tasks run shows in the count of tasks inside their bodies. ThreadSanitizer sees the lock
// orders and the data races.
#include <sched.h>

#include <atomic>
#include <cerrno>
#include <thread>
#include <vector>

#include "pool_fixture.h"

namespace pool_test {
namespace {

constexpr int kProducers = 6;
constexpr int kTasksPerProducer = 1500;

// Producers submit tasks of every kind to a pool of at most four workers: plain ones, follow-up
// submitters, pausechecks, idle and unidle, and every 97th pauses the pool. Every task runs once
// and a pausing task runs alone.
void MixedStress(ldap_pvt_thread_pool_t &pool) {
  std::atomic<int> submitted{0}, ran{0}, inside{0}, pauses{0}, pause_violations{0};

  // Kinds of task, chosen by number: plain, follow-up submitter, pausecheck, idle/unidle,
  // and every 97th pauses the pool.
  TaskBody body;
  body = [&](ThreadContext *) {
    int n = ran.fetch_add(1);
    inside++;
    switch (n % 5) {
      case 1:
        if (n % 97 == 1) {
          inside--;
          ldap_pvt_thread_pool_pause(&pool);
          inside++;
          if (inside.load() != 1) pause_violations++;
          pauses++;
          std::this_thread::yield();
          if (inside.load() != 1) pause_violations++;
          ldap_pvt_thread_pool_resume(&pool);
        }
        break;
      case 2:
        if (ldap_pvt_thread_pool_submit(&pool, RunBody, &body) == 0) submitted++;
        break;
      case 3:
        inside--;
        ldap_pvt_thread_pool_pausecheck(&pool);
        inside++;
        break;
      case 4:
        inside--;
        ldap_pvt_thread_pool_idle(&pool);
        std::this_thread::yield();
        ldap_pvt_thread_pool_unidle(&pool);
        inside++;
        break;
    }
    inside--;
  };

  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; p++) {
    producers.emplace_back([&] {
      for (int i = 0; i < kTasksPerProducer; i++)
        if (ldap_pvt_thread_pool_submit(&pool, RunBody, &body) == 0) submitted++;
    });
  }
  for (auto &t : producers) t.join();
  ASSERT_TRUE(Eventually([&] { return PoolDrained(&pool); }));
  EXPECT_EQ(ran.load(), submitted.load());
  EXPECT_GE(submitted.load(), kProducers * kTasksPerProducer);
  EXPECT_GT(pauses.load(), 0);
  EXPECT_EQ(pause_violations.load(), 0);
  EXPECT_EQ(QueryPool(&pool, LDAP_PVT_THREAD_POOL_PARAM_PENDING), 0);
  EXPECT_LE(QueryPool(&pool, LDAP_PVT_THREAD_POOL_PARAM_OPEN), 4);
}

TEST_F(PoolTest, StressEveryTaskRunsOnceAndPausesRunAlone) {
  Init(4);
  MixedStress(pool_);
}

// One task at a time, each waking an idle worker: a lost signal leaves a task unrun.
void PingPong(ldap_pvt_thread_pool_t &pool) {
  std::mutex m;
  std::condition_variable cv;
  int done = 0;
  TaskBody body = [&](ThreadContext *) {
    std::lock_guard lock(m);
    done++;
    cv.notify_all();
  };
  for (int i = 1; i <= 3000; i++) {
    ASSERT_EQ(ldap_pvt_thread_pool_submit(&pool, RunBody, &body), 0);
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return done == i; }))
        << "task " << i << " never ran";
  }
}

TEST_F(PoolTest, StressPingPongNeverLosesAWakeUp) {
  Init(2);
  PingPong(pool_);
}

// The process, or the thread that makes the pool and submits to it, may be held to fewer
// processors than the pool has workers: idle workers then watch for tasks only while that
// leaves a processor to the submitter, and none watch on a single one, so that every hand-off
// goes through sleeping and waking. No task may be lost that way either.
class PoolOnFewProcessors : public PoolTest, public ::testing::WithParamInterface<int> {
 protected:
  void SetUp() override {
    ASSERT_EQ(sched_getaffinity(0, sizeof saved_, &saved_), 0);
    cpu_set_t held;
    CPU_ZERO(&held);
    int count = 0;
    for (int c = 0; c < CPU_SETSIZE && count < GetParam(); c++) {
      if (!CPU_ISSET(c, &saved_)) continue;
      CPU_SET(c, &held);
      count++;
    }
    if (count < GetParam()) GTEST_SKIP() << "fewer processors than " << GetParam();
    ASSERT_EQ(sched_setaffinity(0, sizeof held, &held), 0);
    held_ = true;
  }
  void TearDown() override {
    PoolTest::TearDown();
    if (held_) {
      EXPECT_EQ(sched_setaffinity(0, sizeof saved_, &saved_), 0);
    }
  }

 private:
  cpu_set_t saved_;
  bool held_ = false;
};

TEST_P(PoolOnFewProcessors, EveryTaskRunsOnceAndPausesRunAlone) {
  Init(4);
  MixedStress(pool_);
}

TEST_P(PoolOnFewProcessors, PingPongNeverLosesAWakeUp) {
  Init(4);
  PingPong(pool_);
}

INSTANTIATE_TEST_SUITE_P(Held, PoolOnFewProcessors, ::testing::Values(1, 2, 3),
    [](const auto &info) { return std::to_string(info.param) + "_processors"; });

// The thread limit moves while tasks flow; workers come and go without losing tasks.
TEST_F(PoolTest, StressChangingTheThreadLimit) {
  Init(2);
  std::atomic<int> submitted{0}, ran{0};
  std::atomic<bool> stop{false};
  TaskBody body = [&](ThreadContext *) { ran++; };
  std::thread tuner([&] {
    for (int i = 0; !stop; i++) {
      ldap_pvt_thread_pool_maxthreads(&pool_, 1 + i % 8);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  std::vector<std::thread> producers;
  for (int p = 0; p < 4; p++) {
    producers.emplace_back([&] {
      for (int i = 0; i < 2000; i++)
        if (ldap_pvt_thread_pool_submit(&pool_, RunBody, &body) == 0) submitted++;
    });
  }
  for (auto &t : producers) t.join();
  ASSERT_TRUE(Eventually([&] { return ran.load() == submitted.load(); }));
  stop = true;
  tuner.join();
  EXPECT_EQ(submitted.load(), 8000);
  ASSERT_TRUE(Eventually([&] { return Drained(); }));
}

// Tasks of the pause-and-retract stress; each counts its runs.
struct StressShared {
  std::atomic<int> inside{0};          // ordinary tasks in their bodies
  std::atomic<bool> paused_now{false};  // set by a pausing task between pause and resume
  std::atomic<int> ran_while_paused{0};
};
struct StressRecord {
  StressShared *shared = nullptr;
  std::atomic<int> runs{0};
  bool retracted = false;  // written by its submitter only
};

void *StressTask(ThreadContext *, void *arg) {
  auto *record = static_cast<StressRecord *>(arg);
  StressShared *shared = record->shared;
  shared->inside++;
  if (shared->paused_now) shared->ran_while_paused++;
  if (record->runs.fetch_add(1) % 7 == 3) std::this_thread::yield();
  shared->inside--;
  return nullptr;
}

// Several threads submit tasks and take some back while tasks of the pool pause and resume
// it: every task not taken back runs exactly once, a task taken back never runs, no task runs
// while the pool is paused, and a pausing task is alone in the pool.
TEST_F(PoolTest, StressPauseAndResumeWhileOthersSubmitAndRetract) {
  Init(4);
  constexpr int kSubmitters = 4;
  constexpr int kTasksEach = 1500;
  constexpr int kPauseEvery = 50;  // every 50th submit of each thread is a pausing task
  StressShared shared;
  std::vector<StressRecord> records(kSubmitters * kTasksEach);
  for (auto &record : records) record.shared = &shared;
  std::atomic<int> pauses{0}, not_alone{0}, refused{0};

  TaskBody pauser = [&](ThreadContext *) {
    EXPECT_EQ(ldap_pvt_thread_pool_pause(&pool_), 0);
    shared.paused_now = true;
    if (shared.inside.load() != 0) not_alone++;
    // Long enough for a worker that ignored the pause to start one of the tasks queued meanwhile.
    std::this_thread::sleep_for(std::chrono::microseconds(100));
    if (shared.inside.load() != 0) not_alone++;
    pauses++;
    shared.paused_now = false;
    EXPECT_EQ(ldap_pvt_thread_pool_resume(&pool_), 0);
  };

  std::vector<std::thread> submitters;
  for (int p = 0; p < kSubmitters; p++) {
    submitters.emplace_back([&, p] {
      StressRecord *mine = &records[p * kTasksEach];
      for (int i = 0; i < kTasksEach; i++) {
        if (ldap_pvt_thread_pool_submit(&pool_, StressTask, &mine[i]) != 0) refused++;
        // Take back the task before last, which a worker may or may not have taken yet.
        if (i % 3 == 2 && ldap_pvt_thread_pool_retract(&pool_, StressTask, &mine[i - 1]) == 1)
          mine[i - 1].retracted = true;
        if (i % kPauseEvery == p && ldap_pvt_thread_pool_submit(&pool_, RunBody, &pauser) != 0)
          refused++;
      }
    });
  }
  for (auto &t : submitters) t.join();
  constexpr int kPausers = kSubmitters * (kTasksEach / kPauseEvery);
  ASSERT_TRUE(Eventually([&] { return pauses.load() == kPausers && Drained(); }));

  EXPECT_EQ(refused.load(), 0);
  EXPECT_EQ(not_alone.load(), 0);
  EXPECT_EQ(shared.ran_while_paused.load(), 0);
  int taken_back = 0, wrong = 0;
  for (size_t i = 0; i < records.size(); i++) {
    const int expected = records[i].retracted ? 0 : 1;
    taken_back += records[i].retracted;
    if (records[i].runs.load() != expected && wrong++ < 5)
      ADD_FAILURE() << "task " << i << " ran " << records[i].runs.load() << " times, expected "
                    << expected;
  }
  EXPECT_EQ(wrong, 0);
  EXPECT_GT(taken_back, 0);
  EXPECT_EQ(ldap_pvt_thread_pool_pausing(&pool_), 0);
  EXPECT_EQ(Query(LDAP_PVT_THREAD_POOL_PARAM_PENDING), 0);
}

// One submitter's tasks are taken in the order submitted, by any number of workers: taking
// them back from the last one forward, once one was already taken, every earlier one was too.
// The workers are held until every task is queued (more than a queue's ring holds), and let go
// just before the tasks are taken back, so that the workers take them meanwhile.
class PoolTakenInOrder : public PoolTest, public ::testing::WithParamInterface<int> {};

struct OrderRecord {
  std::atomic<int> runs{0};
  bool retracted = false;
};

void *OrderTask(ThreadContext *, void *arg) {
  static_cast<OrderRecord *>(arg)->runs++;
  return nullptr;
}

TEST_P(PoolTakenInOrder, TakingBackFromTheEndFindsASuffix) {
  const int workers = GetParam();
  constexpr int kTasks = 3000;
  Init(workers);
  for (int round = 0; round < 3; round++) {
    Gate gate;
    for (int i = 0; i < workers; i++) ASSERT_EQ(Submit([&](ThreadContext *) { gate.Pass(); }), 0);
    const bool all_arrived = gate.AwaitArrivals(workers);
    std::vector<OrderRecord> records(kTasks);
    int refused = 0;
    for (auto &record : records)
      refused += ldap_pvt_thread_pool_submit(&pool_, OrderTask, &record) != 0;
    // The last one, behind the full ring, is taken back before any can be taken.
    const int last_taken_back =
        ldap_pvt_thread_pool_retract(&pool_, OrderTask, &records[kTasks - 1]);
    records[kTasks - 1].retracted = last_taken_back == 1;
    gate.Open();
    ASSERT_TRUE(all_arrived) << "round " << round;
    ASSERT_EQ(refused, 0) << "round " << round;
    EXPECT_EQ(last_taken_back, 1) << "round " << round;
    int first_taken = -1, out_of_order = 0;
    for (int i = kTasks - 2; i >= 0; i--) {
      const int rc = ldap_pvt_thread_pool_retract(&pool_, OrderTask, &records[i]);
      if (rc == 1) {
        records[i].retracted = true;
        if (first_taken >= 0 && out_of_order++ < 5)
          ADD_FAILURE() << "task " << i << " still queued after task " << first_taken
                        << " was taken";
      } else if (first_taken < 0) {
        first_taken = i;
      }
    }
    ASSERT_TRUE(Eventually([&] { return Drained(); }));
    EXPECT_EQ(out_of_order, 0) << "round " << round;
    for (int i = 0; i < kTasks; i++)
      ASSERT_EQ(records[i].runs.load(), records[i].retracted ? 0 : 1)
          << "round " << round << ", task " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Workers, PoolTakenInOrder, ::testing::Values(1, 4, 8),
    [](const auto &info) { return std::to_string(info.param) + "_workers"; });

// Each task is taken back right after it is submitted, while awake workers race for it: a
// worker may have moved the queue's head past it and be reading its function just then. Of
// the retract and the worker exactly one gets the task: one taken back never runs, every
// other one runs once.
class PoolRetractRace : public PoolTest, public ::testing::WithParamInterface<int> {};

TEST_P(PoolRetractRace, TheRetractOrTheWorkerGetsTheTask) {
  const int workers = GetParam();
  constexpr int kTasks = 100000;
  Init(workers);
  std::vector<OrderRecord> records(kTasks);
  int refused = 0;
  for (auto &record : records) {
    if (ldap_pvt_thread_pool_submit(&pool_, OrderTask, &record) != 0) {
      refused++;
      continue;
    }
    record.retracted = ldap_pvt_thread_pool_retract(&pool_, OrderTask, &record) == 1;
  }
  ASSERT_TRUE(Eventually([&] { return Drained(); }));
  EXPECT_EQ(refused, 0);
  int wrong = 0;
  for (int i = 0; i < kTasks; i++)
    if (records[i].runs.load() != (records[i].retracted ? 0 : 1) && wrong++ < 5)
      ADD_FAILURE() << "task " << i << " ran " << records[i].runs.load() << " times, "
                    << (records[i].retracted ? "taken back" : "not taken back");
  EXPECT_EQ(wrong, 0);
}

INSTANTIATE_TEST_SUITE_P(Workers, PoolRetractRace, ::testing::Values(4, 8),
    [](const auto &info) { return std::to_string(info.param) + "_workers"; });

char stress_key;
std::atomic<int> stress_key_sets{0}, stress_key_frees{0};
void StressKeyFree(void *, void *) { stress_key_frees++; }

// Workers set a per-thread key while a task now and then purges it during a pause; every set
// is freed exactly once, by the purge or when its worker leaves.
TEST_F(PoolTest, StressPurgeDuringPauseFreesEachKeyOnce) {
  Init(6);
  stress_key_sets = 0;
  stress_key_frees = 0;
  std::atomic<int> submitted{0}, ran{0};
  TaskBody body = [&](ThreadContext *ctx) {
    int n = ran.fetch_add(1);
    if (n % 50 == 0) {
      ldap_pvt_thread_pool_pause(&pool_);
      ldap_pvt_thread_pool_purgekey(&stress_key);
      ldap_pvt_thread_pool_resume(&pool_);
      return;
    }
    void *data = nullptr;
    if (ldap_pvt_thread_pool_getkey(ctx, &stress_key, &data, nullptr) == ENOENT) {
      EXPECT_EQ(ldap_pvt_thread_pool_setkey(ctx, &stress_key, ctx, StressKeyFree, nullptr,
                                            nullptr),
                0);
      stress_key_sets++;
    } else {
      EXPECT_EQ(data, ctx);
    }
  };
  std::vector<std::thread> producers;
  for (int p = 0; p < 4; p++) {
    producers.emplace_back([&] {
      for (int i = 0; i < 1000; i++)
        if (ldap_pvt_thread_pool_submit(&pool_, RunBody, &body) == 0) submitted++;
    });
  }
  for (auto &t : producers) t.join();
  ASSERT_TRUE(Eventually([&] { return ran.load() == submitted.load() && Drained(); }));
  ASSERT_EQ(ldap_pvt_thread_pool_destroy(&pool_, 0), 0);
  EXPECT_GT(stress_key_sets.load(), 0);
  EXPECT_EQ(stress_key_frees.load(), stress_key_sets.load());
}

TEST(RecursiveMutexStress, NestedLockingKeepsOneOwner) {
  ldap_pvt_thread_rmutex_t rm = nullptr;
  ASSERT_EQ(ldap_pvt_thread_rmutex_init(&rm), 0);
  long counter = 0;  // guarded by the recursive mutex alone
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; t++) {
    threads.emplace_back([&, t] {
      const ldap_pvt_thread_t self = ldap_pvt_thread_self();
      for (int i = 0; i < 3000; i++) {
        const int depth = 1 + (i + t) % 3;
        for (int d = 0; d < depth; d++) {
          if (d == 1 && i % 2 == 0)
            EXPECT_EQ(ldap_pvt_thread_rmutex_trylock(&rm, self), 0);
          else
            EXPECT_EQ(ldap_pvt_thread_rmutex_lock(&rm, self), 0);
          counter++;
        }
        for (int d = 0; d < depth; d++) EXPECT_EQ(ldap_pvt_thread_rmutex_unlock(&rm, self), 0);
      }
    });
  }
  for (auto &t : threads) t.join();
  long expected = 0;
  for (int t = 0; t < 6; t++)
    for (int i = 0; i < 3000; i++) expected += 1 + (i + t) % 3;
  EXPECT_EQ(counter, expected);
  EXPECT_EQ(ldap_pvt_thread_rmutex_destroy(&rm), 0);
}

}  // namespace
}  // namespace pool_test
