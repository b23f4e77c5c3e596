// The thread layer of the server: thin wrappers over POSIX threads, a recursive mutex, the
// process-wide worker pool, the run queue of periodic tasks and the per-thread contexts with
// their keys. Every thread and every lock of the server goes through these functions.
#pragma once

#include <pthread.h>
#include <sys/time.h>

// ---- Platform types ------------------------------------------------------------------------
// The POSIX types themselves; the layer adds no fields.

typedef pthread_t ldap_pvt_thread_t;
typedef pthread_mutex_t ldap_pvt_thread_mutex_t;
typedef pthread_cond_t ldap_pvt_thread_cond_t;
typedef pthread_rwlock_t ldap_pvt_thread_rdwr_t;
typedef pthread_key_t ldap_pvt_thread_key_t;

// Start function of a thread: one pointer argument, a pointer result.
typedef void *(*ldap_pvt_thread_start_t)(void *arg);

// Every thread made by ldap_pvt_thread_create gets a stack of this size.
constexpr unsigned long LDAP_PVT_THREAD_STACK_SIZE = 0x800000;

// ---- Start and stop of the thread machinery ------------------------------------------------

// Starts the thread layer and the pool machinery once per process, before any thread is made.
// Returns 0, -1 when called before (also after ldap_pvt_thread_destroy), or the first
// nonzero result of the set-up steps.
int ldap_pvt_thread_initialize(void);
// Destroys every pool still registered (dropping their queued tasks) and releases the pool
// machinery; returns 0.
int ldap_pvt_thread_destroy(void);

// ---- Threads -------------------------------------------------------------------------------
// The wrappers return the POSIX call's result (0 or an error number) unless said otherwise.

// Creates a thread with an 8 MiB stack, detached when `detach` is nonzero, joinable when 0.
int ldap_pvt_thread_create(ldap_pvt_thread_t *thread, int detach, ldap_pvt_thread_start_t start,
                           void *arg);
[[noreturn]] void ldap_pvt_thread_exit(void *retval);
int ldap_pvt_thread_join(ldap_pvt_thread_t thread, void **retval);
int ldap_pvt_thread_kill(ldap_pvt_thread_t thread, int signo);
// Gives up the processor; always 0.
int ldap_pvt_thread_yield(void);
// Sleeps for whole seconds; always 0.
int ldap_pvt_thread_sleep(unsigned int seconds);
int ldap_pvt_thread_set_concurrency(int level);
int ldap_pvt_thread_get_concurrency(void);
ldap_pvt_thread_t ldap_pvt_thread_self(void);

// ---- Condition variables, mutexes, reader/writer locks, keys -------------------------------
// Default attributes throughout; a mutex locked twice by its owner is not recursive.

int ldap_pvt_thread_cond_init(ldap_pvt_thread_cond_t *cond);
int ldap_pvt_thread_cond_destroy(ldap_pvt_thread_cond_t *cond);
int ldap_pvt_thread_cond_signal(ldap_pvt_thread_cond_t *cond);
int ldap_pvt_thread_cond_broadcast(ldap_pvt_thread_cond_t *cond);
int ldap_pvt_thread_cond_wait(ldap_pvt_thread_cond_t *cond, ldap_pvt_thread_mutex_t *mutex);

int ldap_pvt_thread_mutex_init(ldap_pvt_thread_mutex_t *mutex);
// For a mutex held for a few loads and stores at a time and taken by many threads: a thread
// that finds it taken spins briefly before it sleeps, instead of sleeping at once and being
// woken by a system call.
int ldap_pvt_thread_mutex_init_short(ldap_pvt_thread_mutex_t *mutex);
int ldap_pvt_thread_mutex_destroy(ldap_pvt_thread_mutex_t *mutex);
int ldap_pvt_thread_mutex_lock(ldap_pvt_thread_mutex_t *mutex);
// Nonzero means the mutex is busy.
int ldap_pvt_thread_mutex_trylock(ldap_pvt_thread_mutex_t *mutex);
int ldap_pvt_thread_mutex_unlock(ldap_pvt_thread_mutex_t *mutex);

// Holds a mutex for a scope.
class MutexLock {
 public:
  explicit MutexLock(ldap_pvt_thread_mutex_t *m) : m_(m) { ldap_pvt_thread_mutex_lock(m_); }
  ~MutexLock() { ldap_pvt_thread_mutex_unlock(m_); }
  MutexLock(const MutexLock &) = delete;
  MutexLock &operator=(const MutexLock &) = delete;

 private:
  ldap_pvt_thread_mutex_t *m_;
};

int ldap_pvt_thread_rdwr_init(ldap_pvt_thread_rdwr_t *rw);
int ldap_pvt_thread_rdwr_destroy(ldap_pvt_thread_rdwr_t *rw);
int ldap_pvt_thread_rdwr_rlock(ldap_pvt_thread_rdwr_t *rw);
int ldap_pvt_thread_rdwr_rtrylock(ldap_pvt_thread_rdwr_t *rw);
int ldap_pvt_thread_rdwr_runlock(ldap_pvt_thread_rdwr_t *rw);
int ldap_pvt_thread_rdwr_wlock(ldap_pvt_thread_rdwr_t *rw);
int ldap_pvt_thread_rdwr_wtrylock(ldap_pvt_thread_rdwr_t *rw);
int ldap_pvt_thread_rdwr_wunlock(ldap_pvt_thread_rdwr_t *rw);

// Thread-specific keys, created without a destructor.
int ldap_pvt_thread_key_create(ldap_pvt_thread_key_t *key);
int ldap_pvt_thread_key_destroy(ldap_pvt_thread_key_t key);
int ldap_pvt_thread_key_setdata(ldap_pvt_thread_key_t key, void *data);
// Always 0; writes the calling thread's value (NULL when never set) to *data.
int ldap_pvt_thread_key_getdata(ldap_pvt_thread_key_t key, void **data);

// ---- Recursive mutex -----------------------------------------------------------------------
// A mutex the owner may lock again; built on a plain mutex and a condition variable. The
// handle points at a record allocated by init and freed by destroy.

constexpr int LDAP_PVT_THREAD_RMUTEX_VALID = 0x0cdb;

struct RecursiveMutex {
  ldap_pvt_thread_mutex_t ltrm_mutex;  // guards the fields below
  ldap_pvt_thread_cond_t ltrm_cond;    // waiters for the recursive mutex sleep here
  ldap_pvt_thread_t ltrm_owner;        // a zero thread id while nobody owns it
  int ltrm_valid;                      // LDAP_PVT_THREAD_RMUTEX_VALID while valid, 0 after
  int ltrm_depth;                      // how often the owner holds it; 0 = free
  int ltrm_waits;                      // threads waiting for it
};
typedef RecursiveMutex *ldap_pvt_thread_rmutex_t;

// Allocates and initialises the record into *rmutex: 0, or -10 when it cannot be allocated
// (the handle is then untouched).
int ldap_pvt_thread_rmutex_init(ldap_pvt_thread_rmutex_t *rmutex);
// Frees a free record and sets *rmutex to NULL: 0, or 22 while it is held or waited for.
int ldap_pvt_thread_rmutex_destroy(ldap_pvt_thread_rmutex_t *rmutex);
// `owner` is the caller's own id, ldap_pvt_thread_self(). Always 0.
int ldap_pvt_thread_rmutex_lock(ldap_pvt_thread_rmutex_t *rmutex, ldap_pvt_thread_t owner);
// 0, or 22 at once when another thread owns it.
int ldap_pvt_thread_rmutex_trylock(ldap_pvt_thread_rmutex_t *rmutex, ldap_pvt_thread_t owner);
// 0, or 22 (nothing changes) when the caller is not the owner.
int ldap_pvt_thread_rmutex_unlock(ldap_pvt_thread_rmutex_t *rmutex, ldap_pvt_thread_t owner);

// ---- Thread contexts -----------------------------------------------------------------------
// Every pool worker owns a context, a small key/value store for per-thread data that outlives
// single tasks. Threads that are not workers share the main thread's context.

constexpr int LDAP_PVT_THREAD_CONTEXT_KEYS = 32;

// Releases the data of a key; called with (key, data).
typedef void (*ldap_pvt_thread_pool_keyfree_t)(void *key, void *data);

struct ThreadContextKey {
  void *ltk_key;  // opaque non-NULL pointer chosen by the user; NULL marks a free slot
  void *ltk_data;
  ldap_pvt_thread_pool_keyfree_t ltk_free;
};

// The slots in use are always the first ones, so a scan stops at the first free slot.
struct ThreadContext {
  ldap_pvt_thread_t ltc_tid;  // the owning thread
  ThreadContextKey ltc_key[LDAP_PVT_THREAD_CONTEXT_KEYS];
};

// Writes the key's data (and its free function when kfree is given): 0; 2 (ENOENT) when the
// key is not set; 22 (EINVAL) for a NULL context, key or data pointer.
int ldap_pvt_thread_pool_getkey(ThreadContext *ctx, void *key, void **data,
                                ldap_pvt_thread_pool_keyfree_t *kfree);
// Sets, replaces or (data and kfree both NULL) deletes a key; the previous data and free
// function go to the out pointers that are given (NULL when the key was not set) and the old
// free function is never called here. 0; 12 (ENOMEM) when all slots hold other keys;
// 22 (EINVAL) for a NULL context or key.
int ldap_pvt_thread_pool_setkey(ThreadContext *ctx, void *key, void *data,
                                ldap_pvt_thread_pool_keyfree_t kfree, void **olddatap,
                                ldap_pvt_thread_pool_keyfree_t *oldkfreep);
// Frees and deletes the key in every worker's context. Takes no lock: the caller keeps the
// workers away from their contexts meanwhile (for example with the pool paused).
void ldap_pvt_thread_pool_purgekey(void *key);
// The calling thread's context; the main thread's for threads that are not pool workers.
ThreadContext *ldap_pvt_thread_pool_context(void);
// Calls the free function of every key, last slot first, and leaves every slot free.
void ldap_pvt_thread_pool_context_reset(ThreadContext *ctx);
// The id of the thread that owns the context.
ldap_pvt_thread_t ldap_pvt_thread_pool_tid(ThreadContext *ctx);

// ---- Worker pool ---------------------------------------------------------------------------
// One pool per process. Workers are made on demand (8 MiB stacks) and leave when the pool has
// more threads than it may keep. Every pool function takes the address of the
// caller's handle.

constexpr int LDAP_PVT_THREAD_POOL_MAX_THREADS = 1024;
constexpr int LDAP_PVT_THREAD_POOL_MAX_PENDING = 0x3fffffff;

struct ThreadPool;
typedef ThreadPool *ldap_pvt_thread_pool_t;

// A task: called with the running thread's context and its argument; the result is not read.
typedef void *(*ldap_pvt_thread_pool_task_t)(ThreadContext *ctx, void *arg);

// Codes of ldap_pvt_thread_pool_query.
enum {
  LDAP_PVT_THREAD_POOL_PARAM_UNKNOWN = -1,     // returns -1
  LDAP_PVT_THREAD_POOL_PARAM_MAX = 0,          // maximum threads as stored (0 = 1024)
  LDAP_PVT_THREAD_POOL_PARAM_MAX_PENDING = 1,  // maximum pending; 0 when it is the largest
  LDAP_PVT_THREAD_POOL_PARAM_OPEN = 2,         // worker threads alive or being started
  LDAP_PVT_THREAD_POOL_PARAM_STARTING = 3,     // threads not yet in their task loop
  LDAP_PVT_THREAD_POOL_PARAM_ACTIVE = 4,       // tasks being run
  LDAP_PVT_THREAD_POOL_PARAM_PAUSING = 5,      // 1 while a pause is wanted or in force
  LDAP_PVT_THREAD_POOL_PARAM_PENDING = 6,      // tasks waiting for a thread
  LDAP_PVT_THREAD_POOL_PARAM_BACKLOAD = 7,     // pending plus active
  LDAP_PVT_THREAD_POOL_PARAM_ACTIVE_MAX = 8,   // reserved: returns -1
  LDAP_PVT_THREAD_POOL_PARAM_PENDING_MAX = 9,  // reserved: returns -1
  LDAP_PVT_THREAD_POOL_PARAM_BACKLOAD_MAX = 10,  // reserved: returns -1
  LDAP_PVT_THREAD_POOL_PARAM_STATE = 11,       // pointer to "running", "pausing",
                                               // "finishing" or "stopping"
};

// Creates the process's pool into *pool. A maximum thread count outside 0..1024 becomes 0
// (that is, 1024); a maximum pending count outside 1..0x3fffffff becomes 0x3fffffff.
// 0; -1 no memory; or the error of the mutex or condition set-up.
int ldap_pvt_thread_pool_init(ldap_pvt_thread_pool_t *pool, int max_threads, int max_pending);
// Queues a task, starting a worker when needed: 0, or -1 (no pool, queue full, pool
// finishing, no memory, or no thread left to run it; a refused task is not queued).
int ldap_pvt_thread_pool_submit(ldap_pvt_thread_pool_t *pool, ldap_pvt_thread_pool_task_t start,
                                void *arg);
// Turns the first queued task with this function and argument into one that does nothing:
// 1 taken back, 0 not found, -1 no pool.
int ldap_pvt_thread_pool_retract(ldap_pvt_thread_pool_t *pool, ldap_pvt_thread_pool_task_t start,
                                 void *arg);
// Sets the maximum thread count (outside 0..1024 becomes 0): 0, or -1 no pool. Surplus
// workers leave when they next find no task.
int ldap_pvt_thread_pool_maxthreads(ldap_pvt_thread_pool_t *pool, int max_threads);
// Writes one figure of the pool (an int, or for code 11 a const char *) to *value: 0, or -1
// for a NULL handle address or value pointer or a code without a figure. An empty handle
// returns 0 and writes nothing.
int ldap_pvt_thread_pool_query(ldap_pvt_thread_pool_t *pool, int param, void *value);
// 1 while a pause is wanted or in force, 0 when not, -1 no pool.
int ldap_pvt_thread_pool_pausing(ldap_pvt_thread_pool_t *pool);
// Pending plus active tasks; 0 for an empty handle, -1 for a NULL handle address.
int ldap_pvt_thread_pool_backload(ldap_pvt_thread_pool_t *pool);
// The calling task stops counting as active (a pause does not wait for it) until unidle.
void ldap_pvt_thread_pool_idle(ldap_pvt_thread_pool_t *pool);
// The calling task counts as active again; waits first while the pool is paused (but not
// while a pause is only wanted).
void ldap_pvt_thread_pool_unidle(ldap_pvt_thread_pool_t *pool);
// Steps aside for a pending pause: 1 when it waited out a pause, 0 when there was none (also
// for an empty handle), -1 for a NULL handle address.
int ldap_pvt_thread_pool_pausecheck(ldap_pvt_thread_pool_t *pool);
// Called from a task: returns once the caller is the only active task, with the pool paused.
// 0 (also for an empty handle), -1 for a NULL handle address.
int ldap_pvt_thread_pool_pause(ldap_pvt_thread_pool_t *pool);
// Ends a pause; the idle workers run what was queued meanwhile. 0 (also for an empty handle),
// -1 for a NULL handle address.
int ldap_pvt_thread_pool_resume(ldap_pvt_thread_pool_t *pool);
// Refuses further tasks, drops the queued ones (or, with run_pending nonzero, lets the workers
// run them first), waits until every worker thread has ended (its thread-specific data
// released), frees the pool and sets *pool to NULL.
// 0, or -1 no pool. Not to be called while a pause is wanted or in force.
int ldap_pvt_thread_pool_destroy(ldap_pvt_thread_pool_t *pool, int run_pending);

// ---- Run queue -----------------------------------------------------------------------------
// Periodic tasks ordered by next run time, and the list of tasks running now. The owner sets a
// RunQueue up itself: zero-filled lists are empty, and it initialises rq_mutex. Every caller
// holds rq_mutex around each call, except for ldap_pvt_runqueue_persistent_backload.

struct RunQueueTask {
  struct timeval rt_next_sched;  // next run time; tv_sec 0 = not scheduled
  struct timeval rt_interval;    // only the seconds are used
  RunQueueTask *rt_tnext;        // task-list link
  RunQueueTask *rt_rnext;        // running-list link
  ldap_pvt_thread_pool_task_t rt_routine;
  void *rt_arg;
  const char *rt_name;  // owned by the caller
  const char *rt_spec;  // owned by the caller
};

// A singly linked list with constant-time append; both pointers NULL when empty.
struct RunQueueList {
  RunQueueTask *rl_first;
  RunQueueTask *rl_last;
};

struct RunQueue {
  RunQueueList rq_tasks;    // scheduled tasks by next run time, then the unscheduled ones
  RunQueueList rq_running;  // tasks running now
  ldap_pvt_thread_mutex_t rq_mutex;
};

// A new task at the head of the task list, due now; NULL when no memory. The strings are
// kept, not copied.
RunQueueTask *ldap_pvt_runqueue_insert(RunQueue *rq, time_t interval,
                                       ldap_pvt_thread_pool_task_t routine, void *arg,
                                       const char *name, const char *spec);
// The first task with this routine and argument, or NULL.
RunQueueTask *ldap_pvt_runqueue_find(RunQueue *rq, ldap_pvt_thread_pool_task_t routine,
                                     void *arg);
// Unlinks the task from the task list and frees it; a running task must be stopped first.
void ldap_pvt_runqueue_remove(RunQueue *rq, RunQueueTask *entry);
// The first task when it is scheduled, with its next run time written to *next; else NULL.
RunQueueTask *ldap_pvt_runqueue_next_sched(RunQueue *rq, struct timeval *next);
// Appends the task to the running list.
void ldap_pvt_runqueue_runtask(RunQueue *rq, RunQueueTask *entry);
// Takes the task off the running list.
void ldap_pvt_runqueue_stoptask(RunQueue *rq, RunQueueTask *entry);
// 1 when the task is on the running list, else 0.
int ldap_pvt_runqueue_isrunning(RunQueue *rq, RunQueueTask *entry);
// Schedules the task again after its interval, or (defer nonzero) not at all until the next
// reschedule without defer.
void ldap_pvt_runqueue_resched(RunQueue *rq, RunQueueTask *entry, int defer);
// Takes rq_mutex itself: the number of tasks that are not scheduled.
int ldap_pvt_runqueue_persistent_backload(RunQueue *rq);
