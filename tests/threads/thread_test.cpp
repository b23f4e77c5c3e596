// The POSIX wrappers: thread creation with its stack and detach state, keys, trylocks.
#include <gtest/gtest.h>

#include <cerrno>
#include <future>

#include "case_name.h"
#include "internal.h"
#include "vds/threads.h"

namespace {

// The defaults match no expected result: if pthread_getattr_np fails in ReportAttrs, the detach
// state stays -1 and the stack size 0, so both checks in ThreadCreate fail instead of passing by
// chance.
struct ThreadAttrs {
  int detach_state = -1;
  size_t stack_size = 0;
};

// Runs in the new thread and reads that thread's own attributes. They go back through a promise
// because a detached thread cannot be joined for its result. Returning arg gives the joinable case
// a known pointer to check.
void *ReportAttrs(void *arg) {
  auto *promise = static_cast<std::promise<ThreadAttrs> *>(arg);
  pthread_attr_t attr;
  ThreadAttrs out;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    pthread_attr_getdetachstate(&attr, &out.detach_state);
    pthread_attr_getstacksize(&attr, &out.stack_size);
    pthread_attr_destroy(&attr);
  }
  // Set even when the attributes could not be read, since the test blocks in reported.get() until
  // a value arrives.
  promise->set_value(out);
  return arg;
}

struct CreateCase {
  int detach;
  int detach_state;
};
class ThreadCreate : public ::testing::TestWithParam<CreateCase> {};

TEST_P(ThreadCreate, GivesEightMegabyteStackAndDetachState) {
  auto [detach, detach_state] = GetParam();
  std::promise<ThreadAttrs> promise;
  auto reported = promise.get_future();
  ldap_pvt_thread_t tid;
  ASSERT_EQ(ldap_pvt_thread_create(&tid, detach, ReportAttrs, &promise), 0);
  ThreadAttrs attrs = reported.get();
  EXPECT_EQ(attrs.detach_state, detach_state);
  // 0x800000 is 8 * 1024 * 1024 = 8388608 bytes. It is a lower bound, so a larger reported stack
  // passes too.
  EXPECT_GE(attrs.stack_size, 0x800000u);
  // Only a joinable thread may be joined; joining a detached one is undefined.
  if (!detach) {
    void *result = nullptr;
    EXPECT_EQ(ldap_pvt_thread_join(tid, &result), 0);
    EXPECT_EQ(result, &promise);
  }
}

// The flag 7 shows that a nonzero value other than 1 also means detached.
INSTANTIATE_TEST_SUITE_P(Flags, ThreadCreate,
                         ::testing::Values(CreateCase{0, PTHREAD_CREATE_JOINABLE},
                                           CreateCase{1, PTHREAD_CREATE_DETACHED},
                                           CreateCase{7, PTHREAD_CREATE_DETACHED}),
    [](const auto &info) { return vds_test::CaseName("detach", info.param.detach); });

// seen starts as a non-null pointer, so finding it null afterwards proves that the lookup stored
// null rather than left the field alone.
struct KeyProbe {
  ldap_pvt_thread_key_t key;
  void *seen = reinterpret_cast<void *>(1);
  int rc = -1;
};

void *ReadKey(void *arg) {
  auto *probe = static_cast<KeyProbe *>(arg);
  probe->rc = ldap_pvt_thread_key_getdata(probe->key, &probe->seen);
  return nullptr;
}

TEST(ThreadKey, ValueBelongsToTheSettingThread) {
  KeyProbe probe;
  ASSERT_EQ(ldap_pvt_thread_key_create(&probe.key), 0);
  int value = 5;
  ASSERT_EQ(ldap_pvt_thread_key_setdata(probe.key, &value), 0);

  ldap_pvt_thread_t tid;
  ASSERT_EQ(ldap_pvt_thread_create(&tid, 0, ReadKey, &probe), 0);
  ASSERT_EQ(ldap_pvt_thread_join(tid, nullptr), 0);
  EXPECT_EQ(probe.rc, 0);
  EXPECT_EQ(probe.seen, nullptr);

  // The setting thread reads its value again after the other thread has looked up the same key and
  // ended, so neither the lookup nor that exit disturbed it.
  void *mine = nullptr;
  EXPECT_EQ(ldap_pvt_thread_key_getdata(probe.key, &mine), 0);
  EXPECT_EQ(mine, &value);
  EXPECT_EQ(ldap_pvt_thread_key_destroy(probe.key), 0);
}

// Locks of the reader/writer lock, held by the main thread and tried by another.
enum class Lock { Read, Write };

struct RdwrCase {
  Lock held;
  Lock tried;
  int expected;
};
class RdwrTrylock : public ::testing::TestWithParam<RdwrCase> {};

struct RdwrProbe {
  ldap_pvt_thread_rdwr_t *rw;
  Lock tried;
  int rc = -1;
};

// Tries the lock once without blocking and records the result. A lock it does get is released
// here, by the thread that took it, so that the test can later destroy an unheld lock.
void *TryRdwr(void *arg) {
  auto *probe = static_cast<RdwrProbe *>(arg);
  if (probe->tried == Lock::Read) {
    probe->rc = ldap_pvt_thread_rdwr_rtrylock(probe->rw);
    if (probe->rc == 0) ldap_pvt_thread_rdwr_runlock(probe->rw);
  } else {
    probe->rc = ldap_pvt_thread_rdwr_wtrylock(probe->rw);
    if (probe->rc == 0) ldap_pvt_thread_rdwr_wunlock(probe->rw);
  }
  return nullptr;
}

// The attempt comes from a second thread because the result must not depend on how a lock treats
// its own holder. The join comes before the release, so the main thread's lock is held throughout
// the attempt.
TEST_P(RdwrTrylock, SharesReadsAndExcludesWrites) {
  auto [held, tried, expected] = GetParam();
  ldap_pvt_thread_rdwr_t rw;
  ASSERT_EQ(ldap_pvt_thread_rdwr_init(&rw), 0);
  ASSERT_EQ(held == Lock::Read ? ldap_pvt_thread_rdwr_rlock(&rw) : ldap_pvt_thread_rdwr_wlock(&rw),
            0);
  // rc keeps its default of -1, which is neither 0 nor EBUSY, so a probe that never ran cannot
  // match an expected result.
  RdwrProbe probe{&rw, tried};
  ldap_pvt_thread_t tid;
  ASSERT_EQ(ldap_pvt_thread_create(&tid, 0, TryRdwr, &probe), 0);
  ASSERT_EQ(ldap_pvt_thread_join(tid, nullptr), 0);
  EXPECT_EQ(probe.rc, expected);
  EXPECT_EQ(held == Lock::Read ? ldap_pvt_thread_rdwr_runlock(&rw)
                               : ldap_pvt_thread_rdwr_wunlock(&rw),
            0);
  EXPECT_EQ(ldap_pvt_thread_rdwr_destroy(&rw), 0);
}

// Of the four pairs only read with read succeeds; a writer on either side gives EBUSY.
INSTANTIATE_TEST_SUITE_P(Pairs, RdwrTrylock,
                         ::testing::Values(RdwrCase{Lock::Read, Lock::Read, 0},
                                           RdwrCase{Lock::Read, Lock::Write, EBUSY},
                                           RdwrCase{Lock::Write, Lock::Read, EBUSY},
                                           RdwrCase{Lock::Write, Lock::Write, EBUSY}),
    [](const auto &info) {
      auto word = [](Lock l) { return l == Lock::Read ? "read" : "write"; };
      return vds_test::CaseName(word(info.param.held), "held", word(info.param.tried), "tried");
    });

struct MutexProbe {
  ldap_pvt_thread_mutex_t *mutex;
  int rc = -1;
};

// Unlocks only after a successful trylock, as the mutex otherwise still belongs to the main
// thread.
void *TryMutex(void *arg) {
  auto *probe = static_cast<MutexProbe *>(arg);
  probe->rc = ldap_pvt_thread_mutex_trylock(probe->mutex);
  if (probe->rc == 0) ldap_pvt_thread_mutex_unlock(probe->mutex);
  return nullptr;
}

TEST(ThreadMutex, TrylockReportsBusyWhileHeld) {
  ldap_pvt_thread_mutex_t mutex;
  ASSERT_EQ(ldap_pvt_thread_mutex_init(&mutex), 0);
  MutexProbe probe{&mutex};
  ldap_pvt_thread_t tid;

  ASSERT_EQ(ldap_pvt_thread_mutex_lock(&mutex), 0);
  ASSERT_EQ(ldap_pvt_thread_create(&tid, 0, TryMutex, &probe), 0);
  ASSERT_EQ(ldap_pvt_thread_join(tid, nullptr), 0);
  EXPECT_EQ(probe.rc, EBUSY);
  ASSERT_EQ(ldap_pvt_thread_mutex_unlock(&mutex), 0);

  // The same probe runs again with the mutex free, so rc must change from EBUSY to 0. TryMutex has
  // released the mutex by the time it is destroyed.
  ASSERT_EQ(ldap_pvt_thread_create(&tid, 0, TryMutex, &probe), 0);
  ASSERT_EQ(ldap_pvt_thread_join(tid, nullptr), 0);
  EXPECT_EQ(probe.rc, 0);
  EXPECT_EQ(ldap_pvt_thread_mutex_destroy(&mutex), 0);
}

struct Handshake {
  ldap_pvt_thread_mutex_t mutex;
  ldap_pvt_thread_cond_t cond;
  bool ready = false;
};

// Sets ready under the mutex that the waiter holds while testing it, so the change cannot slip in
// between that test and the wait.
void *SignalReady(void *arg) {
  auto *h = static_cast<Handshake *>(arg);
  ldap_pvt_thread_mutex_lock(&h->mutex);
  h->ready = true;
  ldap_pvt_thread_cond_signal(&h->cond);
  ldap_pvt_thread_mutex_unlock(&h->mutex);
  return nullptr;
}

TEST(ThreadCond, WaitReturnsAfterSignal) {
  Handshake h;
  ASSERT_EQ(ldap_pvt_thread_mutex_init(&h.mutex), 0);
  ASSERT_EQ(ldap_pvt_thread_cond_init(&h.cond), 0);
  ldap_pvt_thread_t tid;
  // Locked before the thread starts, so SignalReady cannot set ready until the wait gives up the
  // mutex. The test therefore really waits, and the loop on ready absorbs spurious wake-ups.
  ldap_pvt_thread_mutex_lock(&h.mutex);
  ASSERT_EQ(ldap_pvt_thread_create(&tid, 0, SignalReady, &h), 0);
  while (!h.ready) EXPECT_EQ(ldap_pvt_thread_cond_wait(&h.cond, &h.mutex), 0);
  ldap_pvt_thread_mutex_unlock(&h.mutex);
  ASSERT_EQ(ldap_pvt_thread_join(tid, nullptr), 0);
  // The only other thread has been joined, so this broadcast has no waiter and must still succeed.
  EXPECT_EQ(ldap_pvt_thread_cond_broadcast(&h.cond), 0);
  EXPECT_EQ(ldap_pvt_thread_cond_destroy(&h.cond), 0);
  EXPECT_EQ(ldap_pvt_thread_mutex_destroy(&h.mutex), 0);
}

TEST(ThreadMisc, FixedResultsAndPassThrough) {
  EXPECT_EQ(ldap_pvt_thread_yield(), 0);
  EXPECT_EQ(ldap_pvt_thread_sleep(0), 0);
  // Signal 0 delivers nothing; it only runs the error checks.
  EXPECT_EQ(ldap_pvt_thread_kill(ldap_pvt_thread_self(), 0), 0);
  EXPECT_TRUE(pthread_equal(ldap_pvt_thread_self(), pthread_self()));
  EXPECT_EQ(ldap_pvt_thread_set_concurrency(4), 0);
  // Reads back the level set just before; the negative level after it is refused with EINVAL.
  EXPECT_EQ(ldap_pvt_thread_get_concurrency(), 4);
  EXPECT_EQ(ldap_pvt_thread_set_concurrency(-1), EINVAL);
  EXPECT_EQ(ldap_int_thread_initialize(), 0);
  EXPECT_EQ(ldap_int_thread_destroy(), 0);
}

}  // namespace
