// The worker pool: a queue of tasks run by detached worker threads made on demand, with a
// pause in which one task works alone, and the process-wide list of pools.
#include "internal.h"

#include <atomic>
#include "vds/ber.h"
#include <new>

namespace threads_internal {

ldap_pvt_thread_mutex_t pool_list_mutex;

}  // namespace threads_internal

using threads_internal::pool_list_mutex;

namespace {

struct PoolTask {
  PoolTask *ltt_next;
  ldap_pvt_thread_pool_task_t ltt_start_routine;
  void *ltt_arg;
};

// First task and the link field of the last (appending is constant time).
struct PoolTaskQueue {
  PoolTask *ltq_first = nullptr;
  PoolTask **ltq_last = &ltq_first;
};

}  // namespace

enum PauseState { RUNNING = 0, WANT_PAUSE = 1, PAUSED = 2 };

struct ThreadPool {
  ThreadPool *ltp_next = nullptr;
  ldap_pvt_thread_mutex_t ltp_mutex;
  // Idle workers wait here for tasks; so do threads waiting out a pause and destroy waiting
  // for the workers to leave.
  ldap_pvt_thread_cond_t ltp_cond;
  // A pausing task waits here until it is the only active one.
  ldap_pvt_thread_cond_t ltp_pcond;
  // The pending queue while the pool runs; the always empty queue while a pause is wanted or
  // in force, so that no worker takes a new task then.
  PoolTaskQueue *ltp_work_list = nullptr;
  PoolTaskQueue ltp_pending_list;
  PoolTask *ltp_free_list = nullptr;  // records for reuse, last freed first
  int ltp_finishing = 0;
  // Read without the mutex by pausecheck.
  std::atomic<int> ltp_pause{RUNNING};
  int ltp_max_count = 0;     // 0 means LDAP_PVT_THREAD_POOL_MAX_THREADS
  int ltp_max_pending = 0;   // negative once destroy has begun
  int ltp_pending_count = 0; // queued tasks, plus tasks gone idle
  int ltp_active_count = 0;  // tasks being run
  int ltp_open_count = 0;    // workers alive or being started; negated during a pause
  int ltp_starting = 0;      // workers not yet in their task loop
  int ltp_vary_open_count = 0;  // spare: >0 submit may start a worker, <0 idle workers leave
};

// Set while a pool exists.
std::atomic<int> ldap_int_has_thread_pool{0};

namespace {

// The queue that the work queue pointer designates during a pause; it never holds a task.
PoolTaskQueue empty_task_queue;

// Pools in creation order, guarded by pool_list_mutex.
ThreadPool *pool_list = nullptr;

void *no_task(ThreadContext *, void *) { return nullptr; }

// Recomputes spare from the pause state, finishing and the open count.
void recompute_spare(ThreadPool *pool) {
  if (pool->ltp_pause != RUNNING)
    pool->ltp_vary_open_count = 1;
  else if (pool->ltp_finishing)
    pool->ltp_vary_open_count = -1;
  else
    pool->ltp_vary_open_count =
        (pool->ltp_max_count ? pool->ltp_max_count : LDAP_PVT_THREAD_POOL_MAX_THREADS) -
        pool->ltp_open_count;
}

int clamp_max_threads(int max_threads) {
  return (max_threads < 0 || max_threads > LDAP_PVT_THREAD_POOL_MAX_THREADS) ? 0 : max_threads;
}

void queue_append(PoolTaskQueue *q, PoolTask *task) {
  task->ltt_next = nullptr;
  *q->ltq_last = task;
  q->ltq_last = &task->ltt_next;
}

// Unlinks the task behind `link` (a link field of q).
void queue_unlink(PoolTaskQueue *q, PoolTask **link) {
  PoolTask *task = *link;
  *link = task->ltt_next;
  if (q->ltq_last == &task->ltt_next) q->ltq_last = link;
}

void free_task_list(PoolTask *task) {
  while (task != nullptr) {
    PoolTask *next = task->ltt_next;
    ber_memfree(task);
    task = next;
  }
}

ThreadPool *pool_of(ldap_pvt_thread_pool_t *tpool) {
  return tpool != nullptr ? *tpool : nullptr;
}

}  // namespace

void *ldap_int_thread_pool_wrapper(void *arg);

// ---- Machinery -----------------------------------------------------------------------------

int ldap_int_thread_pool_startup(void) {
  threads_internal::main_thread_context.ltc_tid = ldap_pvt_thread_self();
  ldap_pvt_thread_key_create(&threads_internal::thread_context_key);
  return ldap_pvt_thread_mutex_init(&pool_list_mutex);
}

int ldap_int_thread_pool_shutdown(void) {
  for (;;) {
    ldap_pvt_thread_mutex_lock(&pool_list_mutex);
    ldap_pvt_thread_pool_t pool = pool_list;
    ldap_pvt_thread_mutex_unlock(&pool_list_mutex);
    if (pool == nullptr) break;
    ldap_pvt_thread_pool_destroy(&pool, 0);
  }
  ldap_pvt_thread_mutex_destroy(&pool_list_mutex);
  ldap_pvt_thread_key_destroy(threads_internal::thread_context_key);
  return 0;
}

// ---- Life cycle ----------------------------------------------------------------------------

int ldap_pvt_thread_pool_init(ldap_pvt_thread_pool_t *tpool, int max_threads, int max_pending) {
  THREADS_ASSERT(!ldap_int_has_thread_pool);
  max_threads = clamp_max_threads(max_threads);
  if (max_pending < 1 || max_pending > LDAP_PVT_THREAD_POOL_MAX_PENDING)
    max_pending = LDAP_PVT_THREAD_POOL_MAX_PENDING;

  *tpool = nullptr;
  void *block = ber_memcalloc(1, sizeof(ThreadPool));
  if (block == nullptr) return -1;
  auto *pool = new (block) ThreadPool;
  int rc = ldap_pvt_thread_mutex_init(&pool->ltp_mutex);
  if (rc == 0) {
    rc = ldap_pvt_thread_cond_init(&pool->ltp_cond);
    if (rc == 0) {
      rc = ldap_pvt_thread_cond_init(&pool->ltp_pcond);
      if (rc != 0) ldap_pvt_thread_cond_destroy(&pool->ltp_cond);
    }
    if (rc != 0) ldap_pvt_thread_mutex_destroy(&pool->ltp_mutex);
  }
  if (rc != 0) {
    pool->~ThreadPool();
    ber_memfree(block);
    return rc;
  }

  ldap_int_has_thread_pool = 1;
  pool->ltp_max_count = max_threads;
  pool->ltp_max_pending = max_pending;
  recompute_spare(pool);
  pool->ltp_work_list = &pool->ltp_pending_list;

  ldap_pvt_thread_mutex_lock(&pool_list_mutex);
  ThreadPool **link = &pool_list;
  while (*link != nullptr) link = &(*link)->ltp_next;
  *link = pool;
  ldap_pvt_thread_mutex_unlock(&pool_list_mutex);
  *tpool = pool;
  return 0;
}

int ldap_pvt_thread_pool_destroy(ldap_pvt_thread_pool_t *tpool, int run_pending) {
  ThreadPool *pool = pool_of(tpool);
  if (pool == nullptr) return -1;

  ldap_pvt_thread_mutex_lock(&pool_list_mutex);
  ThreadPool **link = &pool_list;
  while (*link != nullptr && *link != pool) link = &(*link)->ltp_next;
  bool listed = *link == pool;
  if (listed) *link = pool->ltp_next;
  ldap_pvt_thread_mutex_unlock(&pool_list_mutex);
  if (!listed) return -1;

  ldap_pvt_thread_mutex_lock(&pool->ltp_mutex);
  pool->ltp_finishing = 1;
  recompute_spare(pool);
  if (pool->ltp_max_pending > 0) pool->ltp_max_pending = -pool->ltp_max_pending;

  if (!run_pending) {
    free_task_list(pool->ltp_pending_list.ltq_first);
    pool->ltp_pending_list.ltq_first = nullptr;
    pool->ltp_pending_list.ltq_last = &pool->ltp_pending_list.ltq_first;
    pool->ltp_pending_count = 0;
  }

  while (pool->ltp_open_count != 0) {
    if (pool->ltp_pause == RUNNING) ldap_pvt_thread_cond_broadcast(&pool->ltp_cond);
    ldap_pvt_thread_cond_wait(&pool->ltp_cond, &pool->ltp_mutex);
  }

  free_task_list(pool->ltp_free_list);
  pool->ltp_free_list = nullptr;
  ldap_pvt_thread_mutex_unlock(&pool->ltp_mutex);
  ldap_pvt_thread_cond_destroy(&pool->ltp_pcond);
  ldap_pvt_thread_cond_destroy(&pool->ltp_cond);
  ldap_pvt_thread_mutex_destroy(&pool->ltp_mutex);
  pool->~ThreadPool();
  ber_memfree(pool);
  *tpool = nullptr;
  ldap_int_has_thread_pool = 0;
  return 0;
}

// ---- Tasks ---------------------------------------------------------------------------------

int ldap_pvt_thread_pool_submit(ldap_pvt_thread_pool_t *tpool, ldap_pvt_thread_pool_task_t start,
                                void *arg) {
  ThreadPool *pool = pool_of(tpool);
  if (pool == nullptr) return -1;
  ldap_pvt_thread_mutex_lock(&pool->ltp_mutex);

  if (pool->ltp_pending_count >= pool->ltp_max_pending) {
    ldap_pvt_thread_mutex_unlock(&pool->ltp_mutex);
    return -1;
  }

  PoolTask *task = pool->ltp_free_list;
  if (task != nullptr) {
    pool->ltp_free_list = task->ltt_next;
  } else {
    task = static_cast<PoolTask *>(ber_memalloc(sizeof(PoolTask)));
    if (task == nullptr) {
      ldap_pvt_thread_mutex_unlock(&pool->ltp_mutex);
      return -1;
    }
  }
  task->ltt_start_routine = start;
  task->ltt_arg = arg;
  pool->ltp_pending_count++;
  queue_append(&pool->ltp_pending_list, task);

  if (pool->ltp_vary_open_count <= 0 ||
      pool->ltp_open_count >= pool->ltp_active_count + pool->ltp_pending_count) {
    // An existing worker takes the task.
    ldap_pvt_thread_cond_signal(&pool->ltp_cond);
    ldap_pvt_thread_mutex_unlock(&pool->ltp_mutex);
    return 0;
  }
  if (pool->ltp_pause != RUNNING) {
    // The task waits for the resume.
    ldap_pvt_thread_mutex_unlock(&pool->ltp_mutex);
    return 0;
  }

  pool->ltp_starting++;
  pool->ltp_open_count++;
  recompute_spare(pool);
  ldap_pvt_thread_t thr;
  if (ldap_pvt_thread_create(&thr, 1, ldap_int_thread_pool_wrapper, pool) == 0) {
    ldap_pvt_thread_cond_signal(&pool->ltp_cond);
    ldap_pvt_thread_mutex_unlock(&pool->ltp_mutex);
    return 0;
  }

  pool->ltp_starting--;
  pool->ltp_open_count--;
  recompute_spare(pool);
  ldap_pvt_thread_cond_signal(&pool->ltp_cond);
  if (pool->ltp_open_count > 0) {
    // A live worker runs the task.
    ldap_pvt_thread_mutex_unlock(&pool->ltp_mutex);
    return 0;
  }
  // No thread is left to run it: take the task back unless a worker has taken it meanwhile.
  int rc = 0;
  for (PoolTask **link = &pool->ltp_pending_list.ltq_first; *link != nullptr;
       link = &(*link)->ltt_next) {
    if (*link == task) {
      queue_unlink(&pool->ltp_pending_list, link);
      pool->ltp_pending_count--;
      task->ltt_next = pool->ltp_free_list;
      pool->ltp_free_list = task;
      rc = -1;
      break;
    }
  }
  ldap_pvt_thread_mutex_unlock(&pool->ltp_mutex);
  return rc;
}

int ldap_pvt_thread_pool_retract(ldap_pvt_thread_pool_t *tpool, ldap_pvt_thread_pool_task_t start,
                                 void *arg) {
  ThreadPool *pool = pool_of(tpool);
  if (pool == nullptr) return -1;
  int found = 0;
  ldap_pvt_thread_mutex_lock(&pool->ltp_mutex);
  for (PoolTask *task = pool->ltp_pending_list.ltq_first; task != nullptr;
       task = task->ltt_next) {
    if (task->ltt_start_routine == start && task->ltt_arg == arg) {
      // It stays queued and counted; a worker runs the empty function in its place.
      task->ltt_start_routine = no_task;
      task->ltt_arg = nullptr;
      found = 1;
      break;
    }
  }
  ldap_pvt_thread_mutex_unlock(&pool->ltp_mutex);
  return found;
}

// ---- Worker threads ------------------------------------------------------------------------

void *ldap_int_thread_pool_wrapper(void *arg) {
  auto *pool = static_cast<ThreadPool *>(arg);
  THREADS_ASSERT(pool != NULL);

  ThreadContext ctx{};
  ctx.ltc_tid = ldap_pvt_thread_self();
  ldap_pvt_thread_key_setdata(threads_internal::thread_context_key, &ctx);

  ldap_pvt_thread_mutex_lock(&pool->ltp_mutex);
  // A new thread does not join a paused pool.
  while (pool->ltp_pause != RUNNING) ldap_pvt_thread_cond_wait(&pool->ltp_cond, &pool->ltp_mutex);

  ldap_pvt_thread_mutex_lock(&pool_list_mutex);
  int slot = threads_internal::context_table_enter(&ctx);
  ldap_pvt_thread_mutex_unlock(&pool_list_mutex);

  pool->ltp_starting--;
  pool->ltp_active_count++;

  for (;;) {
    PoolTask *task = pool->ltp_work_list->ltq_first;
    if (task == nullptr) {
      pool->ltp_active_count--;
      // A pausing task may be waiting for this worker to stop counting.
      if (pool->ltp_active_count < 2) ldap_pvt_thread_cond_signal(&pool->ltp_pcond);
      for (;;) {
        if (pool->ltp_vary_open_count < 0) goto leave;
        ldap_pvt_thread_cond_wait(&pool->ltp_cond, &pool->ltp_mutex);
        task = pool->ltp_work_list->ltq_first;
        if (task != nullptr) break;
      }
      pool->ltp_active_count++;
    }

    queue_unlink(pool->ltp_work_list, &pool->ltp_work_list->ltq_first);
    pool->ltp_pending_count--;
    ldap_pvt_thread_mutex_unlock(&pool->ltp_mutex);

    task->ltt_start_routine(&ctx, task->ltt_arg);

    ldap_pvt_thread_mutex_lock(&pool->ltp_mutex);
    task->ltt_next = pool->ltp_free_list;
    pool->ltp_free_list = task;
  }

leave:
  THREADS_ASSERT(!pool->ltp_pause);
  // The key free functions run with the pool mutex held.
  ldap_pvt_thread_pool_context_reset(&ctx);

  ldap_pvt_thread_mutex_lock(&pool_list_mutex);
  threads_internal::context_table_remove(slot);
  ldap_pvt_thread_mutex_unlock(&pool_list_mutex);

  pool->ltp_open_count--;
  recompute_spare(pool);
  // Destroy waits for the last worker.
  if (pool->ltp_open_count == 0) ldap_pvt_thread_cond_signal(&pool->ltp_cond);
  ldap_pvt_thread_mutex_unlock(&pool->ltp_mutex);
  return nullptr;
}

// ---- Limits and figures --------------------------------------------------------------------

int ldap_pvt_thread_pool_maxthreads(ldap_pvt_thread_pool_t *tpool, int max_threads) {
  ThreadPool *pool = pool_of(tpool);
  if (pool == nullptr) return -1;
  max_threads = clamp_max_threads(max_threads);
  ldap_pvt_thread_mutex_lock(&pool->ltp_mutex);
  pool->ltp_max_count = max_threads;
  recompute_spare(pool);
  ldap_pvt_thread_mutex_unlock(&pool->ltp_mutex);
  return 0;
}

int ldap_pvt_thread_pool_query(ldap_pvt_thread_pool_t *tpool, int param, void *value) {
  if (tpool == nullptr || value == nullptr) return -1;
  ThreadPool *pool = *tpool;
  if (pool == nullptr) return 0;

  int count = -1;
  ldap_pvt_thread_mutex_lock(&pool->ltp_mutex);
  switch (param) {
    case LDAP_PVT_THREAD_POOL_PARAM_MAX:
      count = pool->ltp_max_count;
      break;
    case LDAP_PVT_THREAD_POOL_PARAM_MAX_PENDING:
      count = pool->ltp_max_pending < 0 ? -pool->ltp_max_pending : pool->ltp_max_pending;
      if (count == LDAP_PVT_THREAD_POOL_MAX_PENDING) count = 0;
      break;
    case LDAP_PVT_THREAD_POOL_PARAM_OPEN:
      count = pool->ltp_open_count < 0 ? -pool->ltp_open_count : pool->ltp_open_count;
      break;
    case LDAP_PVT_THREAD_POOL_PARAM_STARTING:
      count = pool->ltp_starting;
      break;
    case LDAP_PVT_THREAD_POOL_PARAM_ACTIVE:
      count = pool->ltp_active_count;
      break;
    case LDAP_PVT_THREAD_POOL_PARAM_PAUSING:
      count = pool->ltp_pause != RUNNING ? 1 : 0;
      break;
    case LDAP_PVT_THREAD_POOL_PARAM_PENDING:
      count = pool->ltp_pending_count;
      break;
    case LDAP_PVT_THREAD_POOL_PARAM_BACKLOAD:
      count = pool->ltp_pending_count + pool->ltp_active_count;
      break;
    case LDAP_PVT_THREAD_POOL_PARAM_STATE: {
      const char *state;
      if (pool->ltp_pause != RUNNING)
        state = "pausing";
      else if (!pool->ltp_finishing)
        state = "running";
      else if (pool->ltp_pending_count != 0)
        state = "finishing";
      else
        state = "stopping";
      *static_cast<const char **>(value) = state;
      ldap_pvt_thread_mutex_unlock(&pool->ltp_mutex);
      return 0;
    }
    default:
      break;
  }
  ldap_pvt_thread_mutex_unlock(&pool->ltp_mutex);
  if (count == -1) return -1;
  *static_cast<int *>(value) = count;
  return 0;
}

int ldap_pvt_thread_pool_backload(ldap_pvt_thread_pool_t *tpool) {
  int count = 0;
  if (ldap_pvt_thread_pool_query(tpool, LDAP_PVT_THREAD_POOL_PARAM_BACKLOAD, &count) != 0)
    return -1;
  return count;
}

int ldap_pvt_thread_pool_pausing(ldap_pvt_thread_pool_t *tpool) {
  ThreadPool *pool = pool_of(tpool);
  if (pool == nullptr) return -1;
  ldap_pvt_thread_mutex_lock(&pool->ltp_mutex);
  int pausing = pool->ltp_pause != RUNNING ? 1 : 0;
  ldap_pvt_thread_mutex_unlock(&pool->ltp_mutex);
  return pausing;
}

// ---- Pause ---------------------------------------------------------------------------------

namespace {

// Steps of handle_pause, done in this order for those a call selects; the low bits hold the
// wait level of the go-back-to-work step (0: wait until the pause has ended, 1: wait only
// while PAUSED).
constexpr int GO_IDLE = 0x10;
constexpr int GO_UNIDLE = 0x20;
constexpr int DO_PAUSE = 0x40;
constexpr int CHECK_PAUSE = 0x80;  // pausecheck: nothing, without locking, when not paused
constexpr int WAIT_LEVEL_MASK = 0x0f;

int handle_pause(ldap_pvt_thread_pool_t *tpool, int pause_type) {
  if (tpool == nullptr) return -1;
  ThreadPool *pool = *tpool;
  if (pool == nullptr) return 0;
  if ((pause_type & CHECK_PAUSE) && pool->ltp_pause == RUNNING) return 0;

  ldap_pvt_thread_mutex_lock(&pool->ltp_mutex);
  const int pause_at_start = pool->ltp_pause;
  if (pause_type & CHECK_PAUSE) {
    pause_type = GO_IDLE | GO_UNIDLE;
  } else if ((pause_type & DO_PAUSE) && pause_at_start != RUNNING) {
    // Wait out the other pause without holding it up, then pause.
    pause_type = GO_IDLE | GO_UNIDLE | DO_PAUSE;
  }
  const int wait_level = pause_type & WAIT_LEVEL_MASK;
  int waited = 0;

  if (pause_type & GO_IDLE) {
    pool->ltp_pending_count++;
    pool->ltp_active_count--;
    if (pause_at_start != RUNNING && pool->ltp_active_count < 2)
      ldap_pvt_thread_cond_signal(&pool->ltp_pcond);
  }
  if (pause_type & GO_UNIDLE) {
    while (pool->ltp_pause > wait_level) {
      waited = 1;
      ldap_pvt_thread_cond_wait(&pool->ltp_cond, &pool->ltp_mutex);
    }
    pool->ltp_pending_count--;
    pool->ltp_active_count++;
  }
  if (pause_type & DO_PAUSE) {
    THREADS_ASSERT(!pool->ltp_pause);
    pool->ltp_pause = WANT_PAUSE;
    pool->ltp_open_count = -pool->ltp_open_count;
    recompute_spare(pool);
    pool->ltp_work_list = &empty_task_queue;
    while (pool->ltp_active_count > 1)
      ldap_pvt_thread_cond_wait(&pool->ltp_pcond, &pool->ltp_mutex);
    THREADS_ASSERT(pool->ltp_pause == WANT_PAUSE);
    pool->ltp_pause = PAUSED;
  }
  ldap_pvt_thread_mutex_unlock(&pool->ltp_mutex);
  return waited;
}

}  // namespace

void ldap_pvt_thread_pool_idle(ldap_pvt_thread_pool_t *tpool) { handle_pause(tpool, GO_IDLE); }

void ldap_pvt_thread_pool_unidle(ldap_pvt_thread_pool_t *tpool) {
  handle_pause(tpool, GO_UNIDLE | 1);
}

int ldap_pvt_thread_pool_pausecheck(ldap_pvt_thread_pool_t *tpool) {
  return handle_pause(tpool, CHECK_PAUSE);
}

int ldap_pvt_thread_pool_pause(ldap_pvt_thread_pool_t *tpool) {
  return handle_pause(tpool, DO_PAUSE) < 0 ? -1 : 0;
}

int ldap_pvt_thread_pool_resume(ldap_pvt_thread_pool_t *tpool) {
  if (tpool == nullptr) return -1;
  ThreadPool *pool = *tpool;
  if (pool == nullptr) return 0;
  ldap_pvt_thread_mutex_lock(&pool->ltp_mutex);
  THREADS_ASSERT(pool->ltp_pause == PAUSED);
  pool->ltp_pause = RUNNING;
  if (pool->ltp_open_count < 0) pool->ltp_open_count = -pool->ltp_open_count;
  recompute_spare(pool);
  pool->ltp_work_list = &pool->ltp_pending_list;
  ldap_pvt_thread_cond_broadcast(&pool->ltp_cond);
  ldap_pvt_thread_mutex_unlock(&pool->ltp_mutex);
  return 0;
}
