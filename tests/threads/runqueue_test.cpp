// The run queue: insertion at the head, ordering by next run time on reschedule, deferred
// tasks, the running list and the count of deferred tasks.
#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "vds/threads.h"

namespace {

// The tests use these routines as search keys: their addresses matter, not their bodies.
void *RoutineA(ThreadContext *, void *) { return nullptr; }
void *RoutineB(ThreadContext *, void *) { return nullptr; }

// GoogleTest builds a new fixture for each test, so every test starts with its own empty queue.
// SetUp has only the mutex left to initialise, because the value-initialised rq_ already has null
// list pointers.
class RunQueueTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(ldap_pvt_thread_mutex_init(&rq_.rq_mutex), 0); }
  void TearDown() override {
    // A test may leave a removed task on the running list, so the list is dropped without
    // following its links. The loop below then removes whatever is still on the task list.
    rq_.rq_running = RunQueueList{};
    while (rq_.rq_tasks.rl_first != nullptr) ldap_pvt_runqueue_remove(&rq_, rq_.rq_tasks.rl_first);
    EXPECT_EQ(ldap_pvt_thread_mutex_destroy(&rq_.rq_mutex), 0);
  }

  // New tasks go to the head, so inserting c, b, a gives the order a, b, c. The tests rely on this
  // when they build a starting order.
  RunQueueTask *Insert(const char *name, time_t interval = 60) {
    RunQueueTask *task = ldap_pvt_runqueue_insert(&rq_, interval, RoutineA, nullptr, name, "spec");
    EXPECT_NE(task, nullptr);
    return task;
  }

  // Names along the task list, and a check that the tail pointer is the last task.
  std::vector<std::string> Order() {
    std::vector<std::string> names;
    RunQueueTask *last = nullptr;
    for (RunQueueTask *t = rq_.rq_tasks.rl_first; t != nullptr; t = t->rt_tnext) {
      names.push_back(t->rt_name);
      last = t;
    }
    // On an empty list both sides are null, so this check also covers removal of the last
    // remaining task.
    EXPECT_EQ(rq_.rq_tasks.rl_last, last);
    return names;
  }

  std::vector<std::string> Running() {
    std::vector<std::string> names;
    // The running list has its own link, rt_rnext, apart from rt_tnext, so a task can be on both
    // lists at once.
    for (RunQueueTask *t = rq_.rq_running.rl_first; t != nullptr; t = t->rt_rnext)
      names.push_back(t->rt_name);
    return names;
  }

  using Names = std::vector<std::string>;
  RunQueue rq_{};
};

TEST_F(RunQueueTest, InsertedTaskIsFirstAndDueNow) {
  RunQueueTask *later = Insert("later");
  later->rt_next_sched.tv_sec = std::time(nullptr) + 3600;
  // The clock may tick during the insert, so the due time is checked against a range and not a
  // single second.
  const time_t before = std::time(nullptr);
  RunQueueTask *fresh = Insert("fresh", 30);
  const time_t after = std::time(nullptr);
  EXPECT_EQ(Order(), (Names{"fresh", "later"}));
  EXPECT_EQ(fresh->rt_interval.tv_sec, 30);
  EXPECT_EQ(fresh->rt_interval.tv_usec, 0);
  EXPECT_EQ(std::string(fresh->rt_spec), "spec");

  // Starting from -1 shows that the call really writes both fields, since the expected tv_usec is
  // 0.
  timeval next{-1, -1};
  EXPECT_EQ(ldap_pvt_runqueue_next_sched(&rq_, &next), fresh);
  EXPECT_GE(next.tv_sec, before);
  EXPECT_LE(next.tv_sec, after);
  EXPECT_EQ(next.tv_usec, 0);
  // Asking for the next task does not put it on the running list.
  EXPECT_TRUE(Running().empty());
}

TEST_F(RunQueueTest, NextSchedOfAnEmptyQueueIsNull) {
  timeval next{};
  EXPECT_EQ(ldap_pvt_runqueue_next_sched(&rq_, &next), nullptr);
}

TEST_F(RunQueueTest, FindMatchesRoutineAndArgument) {
  // Both tasks share a routine and differ only in the argument's address, so a search that ignored
  // the argument could not find both correctly.
  int a = 0, b = 0;
  RunQueueTask *ta = ldap_pvt_runqueue_insert(&rq_, 10, RoutineA, &a, "a", "");
  RunQueueTask *tb = ldap_pvt_runqueue_insert(&rq_, 10, RoutineA, &b, "b", "");
  EXPECT_EQ(ldap_pvt_runqueue_find(&rq_, RoutineA, &a), ta);
  EXPECT_EQ(ldap_pvt_runqueue_find(&rq_, RoutineA, &b), tb);
  EXPECT_EQ(ldap_pvt_runqueue_find(&rq_, RoutineB, &a), nullptr);
  EXPECT_EQ(ldap_pvt_runqueue_find(&rq_, RoutineA, nullptr), nullptr);
}

TEST_F(RunQueueTest, RescheduleOrdersByNextRunTime) {
  RunQueueTask *a = Insert("a", 300);
  RunQueueTask *b = Insert("b", 100);
  RunQueueTask *c = Insert("c", 200);
  const time_t before = std::time(nullptr);
  // The list starts as c, b, a. The due times become now plus 300, 100 and 200 seconds, which
  // sorts to b, c, a; the gaps are far wider than any clock tick during the test.
  ldap_pvt_runqueue_resched(&rq_, a, 0);
  ldap_pvt_runqueue_resched(&rq_, b, 0);
  ldap_pvt_runqueue_resched(&rq_, c, 0);
  const time_t after = std::time(nullptr);
  EXPECT_EQ(Order(), (Names{"b", "c", "a"}));
  EXPECT_GE(b->rt_next_sched.tv_sec, before + 100);
  EXPECT_LE(b->rt_next_sched.tv_sec, after + 100);
  timeval next{};
  EXPECT_EQ(ldap_pvt_runqueue_next_sched(&rq_, &next), b);
  EXPECT_EQ(next.tv_sec, b->rt_next_sched.tv_sec);
}

TEST_F(RunQueueTest, DeferredTasksGoBehindTheScheduledOnes) {
  RunQueueTask *a = Insert("a", 100);
  RunQueueTask *b = Insert("b", 200);
  ldap_pvt_runqueue_resched(&rq_, a, 0);
  ldap_pvt_runqueue_resched(&rq_, b, 0);
  // A last argument of 1 defers the task: its next run time becomes 0 and it moves to the tail.
  ldap_pvt_runqueue_resched(&rq_, a, 1);
  EXPECT_EQ(a->rt_next_sched.tv_sec, 0);
  EXPECT_EQ(Order(), (Names{"b", "a"}));
  // A scheduled task never goes behind a deferred one.
  RunQueueTask *c = Insert("c", 5000);
  // Even at 5000 seconds ahead, c is placed after b (200 seconds) but before the deferred a, whose
  // time of 0 must not be sorted as the earliest.
  ldap_pvt_runqueue_resched(&rq_, c, 0);
  EXPECT_EQ(Order(), (Names{"b", "c", "a"}));
  EXPECT_EQ(ldap_pvt_runqueue_persistent_backload(&rq_), 1);

  ldap_pvt_runqueue_resched(&rq_, b, 1);
  ldap_pvt_runqueue_resched(&rq_, c, 1);
  // Each deferral appends at the tail: b, c, a becomes c, a, b and then a, b, c.
  EXPECT_EQ(Order(), (Names{"a", "b", "c"}));
  timeval next{};
  // A task at the head is not enough: with only deferred tasks left, nothing is due and the result
  // is null.
  EXPECT_EQ(ldap_pvt_runqueue_next_sched(&rq_, &next), nullptr);
  EXPECT_EQ(ldap_pvt_runqueue_persistent_backload(&rq_), 3);

  // Undeferred, it is due again after its interval.
  ldap_pvt_runqueue_resched(&rq_, b, 0);
  // As the only task with a run time, b moves ahead of the deferred a and c, which keep their
  // order, and the count drops from 3 to 2.
  EXPECT_EQ(Order(), (Names{"b", "a", "c"}));
  EXPECT_EQ(ldap_pvt_runqueue_next_sched(&rq_, &next), b);
  EXPECT_EQ(ldap_pvt_runqueue_persistent_backload(&rq_), 2);
}

TEST_F(RunQueueTest, EqualTimesKeepTheOrderOfRescheduling) {
  // The later reschedule can only be due at the same second or later, so it stays behind.
  RunQueueTask *first = Insert("first", 50);
  RunQueueTask *second = Insert("second", 50);
  RunQueueTask *third = Insert("third", 50);
  // Head insertion left the list as third, second, first, so the expected order can only come from
  // the reschedules.
  ldap_pvt_runqueue_resched(&rq_, first, 0);
  ldap_pvt_runqueue_resched(&rq_, second, 0);
  ldap_pvt_runqueue_resched(&rq_, third, 0);
  EXPECT_EQ(Order(), (Names{"first", "second", "third"}));
}

TEST_F(RunQueueTest, ZeroIntervalGoesBehindEverythingDueThisSecond) {
  // Head insertion builds x, y, z; their times are set by hand.
  RunQueueTask *z = Insert("z");
  RunQueueTask *y = Insert("y");
  RunQueueTask *x = Insert("x");
  const time_t now = std::time(nullptr);
  x->rt_next_sched.tv_sec = now - 10;
  y->rt_next_sched.tv_sec = now;
  z->rt_next_sched.tv_sec = now + 100;
  RunQueueTask *t = Insert("t", 0);
  EXPECT_EQ(Order(), (Names{"t", "x", "y", "z"}));
  // An interval of 0 makes t due at the current second. It passes x (10 seconds ago) and y (the
  // same second, as ties go behind) and stops before z, 100 seconds ahead.
  ldap_pvt_runqueue_resched(&rq_, t, 0);
  EXPECT_GE(t->rt_next_sched.tv_sec, now);
  EXPECT_EQ(Order(), (Names{"x", "y", "t", "z"}));
}

TEST_F(RunQueueTest, RunningListTracksRunAndStop) {
  RunQueueTask *a = Insert("a");
  RunQueueTask *b = Insert("b");
  EXPECT_EQ(ldap_pvt_runqueue_isrunning(&rq_, a), 0);
  ldap_pvt_runqueue_runtask(&rq_, a);
  ldap_pvt_runqueue_runtask(&rq_, b);
  // Unlike insertion into the task list, starting a task appends it at the tail.
  EXPECT_EQ(Running(), (Names{"a", "b"}));
  EXPECT_EQ(ldap_pvt_runqueue_isrunning(&rq_, a), 1);
  ldap_pvt_runqueue_stoptask(&rq_, a);
  EXPECT_EQ(Running(), (Names{"b"}));
  EXPECT_EQ(ldap_pvt_runqueue_isrunning(&rq_, a), 0);
  // With a unlinked from the head, b is both first and last, so the tail pointer must still name
  // it.
  EXPECT_EQ(rq_.rq_running.rl_last, b);
  // Running again appends behind b; the task list is not touched by any of this.
  ldap_pvt_runqueue_runtask(&rq_, a);
  EXPECT_EQ(Running(), (Names{"b", "a"}));
  ldap_pvt_runqueue_stoptask(&rq_, a);
  ldap_pvt_runqueue_stoptask(&rq_, b);
  EXPECT_TRUE(Running().empty());
  EXPECT_EQ(rq_.rq_running.rl_last, nullptr);
  EXPECT_EQ(Order(), (Names{"b", "a"}));
}

TEST_F(RunQueueTest, RemoveUnlinksFromAnyPlace) {
  RunQueueTask *c = Insert("c");
  Insert("b");
  RunQueueTask *a = Insert("a");
  // The list is a, b, c, so this removes the tail and the next removal takes the head; Order()
  // checks the tail pointer after each.
  ldap_pvt_runqueue_remove(&rq_, c);
  EXPECT_EQ(Order(), (Names{"a", "b"}));
  ldap_pvt_runqueue_remove(&rq_, a);
  EXPECT_EQ(Order(), (Names{"b"}));
  // Appending after a removal at the tail uses the new last task.
  RunQueueTask *d = Insert("d", 10);
  // Deferring d moves it from the head to behind b, which goes through the tail pointer that the
  // removal of c had to update.
  ldap_pvt_runqueue_resched(&rq_, d, 1);
  EXPECT_EQ(Order(), (Names{"b", "d"}));
}

TEST_F(RunQueueTest, RemoveLeavesTheRunningListAlone) {
  RunQueueTask *a = Insert("a");
  ldap_pvt_runqueue_runtask(&rq_, a);
  // The address is saved before the removal, since the task must not be dereferenced afterwards.
  const void *former = a;
  ldap_pvt_runqueue_remove(&rq_, a);
  EXPECT_TRUE(Order().empty());
  // Only the address is compared; the record is gone.
  EXPECT_EQ(static_cast<const void *>(rq_.rq_running.rl_first), former);
}

TEST_F(RunQueueTest, TaskNotOnTheListStopsTheProgram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  RunQueueTask stray{};
  // With one real task on the list, the search has an entry to pass before it runs out without
  // finding stray.
  Insert("a");
  // The death statement runs in a child process, so the queue in this process keeps its task for
  // the next check and for TearDown.
  EXPECT_DEATH(ldap_pvt_runqueue_remove(&rq_, &stray), "e == entry");
  EXPECT_DEATH(ldap_pvt_runqueue_resched(&rq_, &stray, 0), "e == entry");
}

}  // namespace
