// The recursive mutex: re-locking by its owner, waiting and refusing others, destroy rules.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

#include "vds/threads.h"

namespace {

// Reads a field of the record under its own mutex.
int Locked(ldap_pvt_thread_rmutex_t rm, int RecursiveMutex::*field) {
  // The value can be out of date once the mutex is released, so callers either read a state that
  // no other thread is changing or poll for it.
  ldap_pvt_thread_mutex_lock(&rm->ltrm_mutex);
  int value = rm->*field;
  ldap_pvt_thread_mutex_unlock(&rm->ltrm_mutex);
  return value;
}

// Waits (bounded) until as many threads wait for the mutex.
bool AwaitWaiters(ldap_pvt_thread_rmutex_t rm, int waiters) {
  // With a sleep of 1 ms per round, this gives up after at least ten seconds, so a missing waiter
  // becomes a false result and not an endless loop.
  for (int i = 0; i < 10000; i++) {
    if (Locked(rm, &RecursiveMutex::ltrm_waits) == waiters) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

TEST(RecursiveMutex, OwnerMustUnlockAsOftenAsItLocked) {
  ldap_pvt_thread_rmutex_t rm = nullptr;
  ASSERT_EQ(ldap_pvt_thread_rmutex_init(&rm), 0);
  ASSERT_NE(rm, nullptr);
  const ldap_pvt_thread_t self = ldap_pvt_thread_self();
  EXPECT_EQ(ldap_pvt_thread_rmutex_lock(&rm, self), 0);
  EXPECT_EQ(ldap_pvt_thread_rmutex_lock(&rm, self), 0);
  // A trylock by the owner counts like a lock: the depth goes 1, 2, 3, and three unlocks are
  // needed.
  EXPECT_EQ(ldap_pvt_thread_rmutex_trylock(&rm, self), 0);
  EXPECT_EQ(Locked(rm, &RecursiveMutex::ltrm_depth), 3);

  int other_trylock = -1;
  std::thread([&] { other_trylock = ldap_pvt_thread_rmutex_trylock(&rm, ldap_pvt_thread_self()); })
      .join();
  // A refused trylock reports EINVAL here, unlike pthread_mutex_trylock, which reports EBUSY.
  EXPECT_EQ(other_trylock, EINVAL);

  std::atomic<int> unlocks{0};
  int unlocks_seen_by_other = -1;
  std::thread other([&] {
    const ldap_pvt_thread_t me = ldap_pvt_thread_self();
    EXPECT_EQ(ldap_pvt_thread_rmutex_lock(&rm, me), 0);
    // Read while holding the mutex, so the number shows how many unlocks the owner had begun
    // before this thread got in.
    unlocks_seen_by_other = unlocks.load();
    EXPECT_EQ(ldap_pvt_thread_rmutex_unlock(&rm, me), 0);
  });
  // The other thread must already be waiting before the first unlock; otherwise it might arrive
  // after the last one and prove nothing about early release.
  ASSERT_TRUE(AwaitWaiters(rm, 1));
  for (int i = 0; i < 3; i++) {
    // Counting comes before unlocking. The other way round, the waiter could enter right after the
    // third unlock and still read 2.
    unlocks++;
    EXPECT_EQ(ldap_pvt_thread_rmutex_unlock(&rm, self), 0);
  }
  other.join();
  EXPECT_EQ(unlocks_seen_by_other, 3);
  EXPECT_EQ(Locked(rm, &RecursiveMutex::ltrm_depth), 0);
  EXPECT_EQ(Locked(rm, &RecursiveMutex::ltrm_waits), 0);

  EXPECT_EQ(ldap_pvt_thread_rmutex_destroy(&rm), 0);
  EXPECT_EQ(rm, nullptr);
}

TEST(RecursiveMutex, UnlockByAnotherThreadIsRefused) {
  ldap_pvt_thread_rmutex_t rm = nullptr;
  ASSERT_EQ(ldap_pvt_thread_rmutex_init(&rm), 0);
  const ldap_pvt_thread_t self = ldap_pvt_thread_self();
  int free_unlock = -1;
  std::thread([&] { free_unlock = ldap_pvt_thread_rmutex_unlock(&rm, ldap_pvt_thread_self()); })
      .join();
  EXPECT_EQ(free_unlock, EINVAL);
  // Initialising the mutex does not make the creating thread its owner.
  EXPECT_EQ(ldap_pvt_thread_rmutex_unlock(&rm, self), EINVAL);

  ASSERT_EQ(ldap_pvt_thread_rmutex_lock(&rm, self), 0);
  int other_unlock = -1;
  std::thread([&] { other_unlock = ldap_pvt_thread_rmutex_unlock(&rm, ldap_pvt_thread_self()); })
      .join();
  EXPECT_EQ(other_unlock, EINVAL);
  // The refused unlock must leave both depth and owner as they were.
  EXPECT_EQ(Locked(rm, &RecursiveMutex::ltrm_depth), 1);
  EXPECT_TRUE(pthread_equal(rm->ltrm_owner, self));

  EXPECT_EQ(ldap_pvt_thread_rmutex_unlock(&rm, self), 0);
  EXPECT_EQ(ldap_pvt_thread_rmutex_destroy(&rm), 0);
}

TEST(RecursiveMutex, DestroyOfAHeldMutexIsRefused) {
  ldap_pvt_thread_rmutex_t rm = nullptr;
  ASSERT_EQ(ldap_pvt_thread_rmutex_init(&rm), 0);
  const ldap_pvt_thread_t self = ldap_pvt_thread_self();
  ASSERT_EQ(ldap_pvt_thread_rmutex_lock(&rm, self), 0);
  // A successful destroy sets the handle to null, so this copy shows that the refused one left it
  // alone.
  ldap_pvt_thread_rmutex_t held = rm;
  EXPECT_EQ(ldap_pvt_thread_rmutex_destroy(&rm), EINVAL);
  EXPECT_EQ(rm, held);
  // Still usable.
  EXPECT_EQ(ldap_pvt_thread_rmutex_lock(&rm, self), 0);
  // Two unlocks match the lock taken before the refused destroy and the one taken after it.
  EXPECT_EQ(ldap_pvt_thread_rmutex_unlock(&rm, self), 0);
  EXPECT_EQ(ldap_pvt_thread_rmutex_unlock(&rm, self), 0);
  EXPECT_EQ(ldap_pvt_thread_rmutex_destroy(&rm), 0);
  EXPECT_EQ(rm, nullptr);
}

TEST(RecursiveMutexDeathTest, BrokenHandlesStopTheProgram) {
  // In this style the child process runs the test again from its start instead of continuing from
  // a bare fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const ldap_pvt_thread_t self = ldap_pvt_thread_self();
  EXPECT_DEATH(ldap_pvt_thread_rmutex_lock(nullptr, self), "rmutex != NULL");
  ldap_pvt_thread_rmutex_t empty = nullptr;
  EXPECT_DEATH(ldap_pvt_thread_rmutex_lock(&empty, self), "rm != NULL");
  // Value-initialised and never passed to init, so its ltrm_valid does not hold the valid mark.
  RecursiveMutex invalid{};
  ldap_pvt_thread_rmutex_t stale = &invalid;
  EXPECT_DEATH(ldap_pvt_thread_rmutex_unlock(&stale, self),
               "rm->ltrm_valid == LDAP_PVT_THREAD_RMUTEX_VALID");
}

}  // namespace
