// Thin wrappers over POSIX threads, and the process-wide start and stop of the thread layer.
#include "internal.h"
#include "vds/util.h"

#include <signal.h>
#include <unistd.h>

namespace {

// Calls of ldap_pvt_thread_initialize so far. Not locked: the call is made once, before any
// other thread exists.
int initialize_calls = 0;

}  // namespace

// POSIX threads need no set-up of their own, so this step has nothing to do and reports success.
int ldap_int_thread_initialize(void) { return 0; }

int ldap_int_thread_destroy(void) { return 0; }

int ldap_pvt_thread_initialize(void) {
  // The counter rises before anything is attempted, so a second call gets -1 even when the first
  // one failed, and ldap_pvt_thread_destroy does not set it back.
  if (initialize_calls++ != 0) return -1;
  int rc = ldap_int_thread_initialize();
  if (rc != 0) return rc;
  rc = ldap_int_thread_pool_startup();
  if (rc != 0) return rc;

  // Run the recursive mutex through its paces once, so that a broken platform shows early.
  ldap_pvt_thread_rmutex_t rm = nullptr;
  ldap_pvt_thread_t self = ldap_pvt_thread_self();
  ldap_pvt_thread_rmutex_init(&rm);
  // The depth goes 1, 2, 1, 0 over these four calls. Trylock by the owner nests instead of
  // returning EINVAL, and both unlocks are needed because destroy refuses a mutex whose depth is
  // above 0.
  ldap_pvt_thread_rmutex_lock(&rm, self);
  ldap_pvt_thread_rmutex_trylock(&rm, self);
  ldap_pvt_thread_rmutex_unlock(&rm, self);
  ldap_pvt_thread_rmutex_unlock(&rm, self);
  ldap_pvt_thread_rmutex_destroy(&rm);
  return 0;
}

// The pool is shut down before the layer beneath it; the result is that of the second step alone.
int ldap_pvt_thread_destroy(void) {
  ldap_int_thread_pool_shutdown();
  return ldap_int_thread_destroy();
}

// Returns pthread_create's error number directly rather than through errno. With `detach` non-zero
// the thread frees its own resources when it ends and must not be joined; otherwise someone has to
// join it.
int ldap_pvt_thread_create(ldap_pvt_thread_t *thread, int detach, ldap_pvt_thread_start_t start,
                           void *arg) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, LDAP_PVT_THREAD_STACK_SIZE);
  pthread_attr_setdetachstate(&attr, detach ? PTHREAD_CREATE_DETACHED : PTHREAD_CREATE_JOINABLE);
  int rc = pthread_create(thread, &attr, start, arg);
  // The attributes are read while the thread is being created, so destroying them here does not
  // affect the running thread.
  pthread_attr_destroy(&attr);
  return rc;
}

void ldap_pvt_thread_exit(void *retval) { pthread_exit(retval); }

int ldap_pvt_thread_join(ldap_pvt_thread_t thread, void **retval) {
  return pthread_join(thread, retval);
}

int ldap_pvt_thread_kill(ldap_pvt_thread_t thread, int signo) {
  return pthread_kill(thread, signo);
}

int ldap_pvt_thread_yield(void) {
  thr_yield();
  return 0;
}

// The result is 0 even when a signal handler ends the sleep early, so callers cannot take it as
// proof that the full time has passed.
int ldap_pvt_thread_sleep(unsigned int seconds) {
  sleep(seconds);
  return 0;
}

int ldap_pvt_thread_set_concurrency(int level) { return pthread_setconcurrency(level); }

int ldap_pvt_thread_get_concurrency(void) { return pthread_getconcurrency(); }

ldap_pvt_thread_t ldap_pvt_thread_self(void) { return pthread_self(); }

int ldap_pvt_thread_cond_init(ldap_pvt_thread_cond_t *cond) {
  return pthread_cond_init(cond, nullptr);
}

int ldap_pvt_thread_cond_destroy(ldap_pvt_thread_cond_t *cond) {
  return pthread_cond_destroy(cond);
}

int ldap_pvt_thread_cond_signal(ldap_pvt_thread_cond_t *cond) {
  return pthread_cond_signal(cond);
}

int ldap_pvt_thread_cond_broadcast(ldap_pvt_thread_cond_t *cond) {
  return pthread_cond_broadcast(cond);
}

// The caller must hold `mutex`; it is released while waiting and held again on return. Wake-ups
// can be spurious, so the condition has to be tested in a loop, as acquire in the recursive mutex
// does with the depth.
int ldap_pvt_thread_cond_wait(ldap_pvt_thread_cond_t *cond, ldap_pvt_thread_mutex_t *mutex) {
  return pthread_cond_wait(cond, mutex);
}

int ldap_pvt_thread_mutex_init(ldap_pvt_thread_mutex_t *mutex) {
  return pthread_mutex_init(mutex, nullptr);
}

// For locks held only briefly: where the adaptive type exists, a contender spins for a while
// before it sleeps. Elsewhere this yields a mutex with default attributes.
int ldap_pvt_thread_mutex_init_short(ldap_pvt_thread_mutex_t *mutex) {
  pthread_mutexattr_t attr;
  int rc = pthread_mutexattr_init(&attr);
  if (rc != 0) return rc;
#ifdef PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP);
#endif
  rc = pthread_mutex_init(mutex, &attr);
  pthread_mutexattr_destroy(&attr);
  return rc;
}

int ldap_pvt_thread_mutex_destroy(ldap_pvt_thread_mutex_t *mutex) {
  return pthread_mutex_destroy(mutex);
}

int ldap_pvt_thread_mutex_lock(ldap_pvt_thread_mutex_t *mutex) {
  return pthread_mutex_lock(mutex);
}

int ldap_pvt_thread_mutex_trylock(ldap_pvt_thread_mutex_t *mutex) {
  return pthread_mutex_trylock(mutex);
}

int ldap_pvt_thread_mutex_unlock(ldap_pvt_thread_mutex_t *mutex) {
  return pthread_mutex_unlock(mutex);
}

int ldap_pvt_thread_rdwr_init(ldap_pvt_thread_rdwr_t *rw) {
  return pthread_rwlock_init(rw, nullptr);
}

int ldap_pvt_thread_rdwr_destroy(ldap_pvt_thread_rdwr_t *rw) {
  return pthread_rwlock_destroy(rw);
}

int ldap_pvt_thread_rdwr_rlock(ldap_pvt_thread_rdwr_t *rw) { return pthread_rwlock_rdlock(rw); }

// Does not block: a lock that cannot be had at once comes back as a non-zero error number such as
// EBUSY, as with the other try calls here.
int ldap_pvt_thread_rdwr_rtrylock(ldap_pvt_thread_rdwr_t *rw) {
  return pthread_rwlock_tryrdlock(rw);
}

int ldap_pvt_thread_rdwr_runlock(ldap_pvt_thread_rdwr_t *rw) { return pthread_rwlock_unlock(rw); }

int ldap_pvt_thread_rdwr_wlock(ldap_pvt_thread_rdwr_t *rw) { return pthread_rwlock_wrlock(rw); }

int ldap_pvt_thread_rdwr_wtrylock(ldap_pvt_thread_rdwr_t *rw) {
  return pthread_rwlock_trywrlock(rw);
}

int ldap_pvt_thread_rdwr_wunlock(ldap_pvt_thread_rdwr_t *rw) { return pthread_rwlock_unlock(rw); }

// No destructor is registered, so whatever a thread stores under the key is not released when that
// thread ends; its owner must free it.
int ldap_pvt_thread_key_create(ldap_pvt_thread_key_t *key) {
  return pthread_key_create(key, nullptr);
}

int ldap_pvt_thread_key_destroy(ldap_pvt_thread_key_t key) { return pthread_key_delete(key); }

int ldap_pvt_thread_key_setdata(ldap_pvt_thread_key_t key, void *data) {
  return pthread_setspecific(key, data);
}

// A thread that has stored nothing under the key gets a null pointer in *data, and the result is
// still 0.
int ldap_pvt_thread_key_getdata(ldap_pvt_thread_key_t key, void **data) {
  *data = pthread_getspecific(key);
  return 0;
}
