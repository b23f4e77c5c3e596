// The worker pool: tasks run by worker threads made on demand, with a pause in which one task
// works alone, and the process-wide list of pools.
//
// Hand-off. Pending tasks are kept in a few queues; a thread always submits to the same queue,
// so its tasks start in the order it submitted them, and workers take from the queues in turn.
// A queue is a ring of entries that only its submitters write (under the queue's mutex, which
// workers do not take) and that workers take from the head with a compare-and-swap, so that a
// submit touches no line a worker writes except the entry it fills; when the ring is full,
// tasks wait in a list behind it until it has drained. The pool mutex guards what changes
// rarely (the pause, thread counts, sleeping workers); the counts that change often are
// atomics: each queue counts its tasks by its head and tail, and the places left under the
// pending limit are handed to the queues in batches, so that a submit changes no word that all
// threads share. Each queue has at most one taker, a worker that takes its tasks while it is
// short; the others join in when tasks are long and more wait, or when a task waits too long.
// Idle workers stay awake while tasks are queued and sleep on a condition of their own once
// none has been for a short while (sooner while tasks are short and more are awake than the
// queues in use need); a submit wakes a sleeper only when no idle worker is awake,
// and a worker that takes a task while more wait and none is awake wakes the next one. So a
// steady flow of tasks costs no mutex shared by all threads and no wake-up per task, short
// tasks are not fought over, and an idle pool sleeps.
//
// Where a thread changes one count and then reads another that a second thread changes before
// reading the first (submit against a worker falling asleep, a worker starting a task against
// a pause), both are sequentially consistent atomics, so at least one of the two sees the
// other's change.
#include "internal.h"

#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

#include "vds/ber.h"

namespace threads_internal {

ldap_pvt_thread_mutex_t pool_list_mutex;

}  // namespace threads_internal

using threads_internal::pool_list_mutex;

namespace {

// A task waiting behind a full ring.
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

// A task taken by a worker.
struct Task {
  ldap_pvt_thread_pool_task_t start;
  void *arg;
};

// Entries of a queue's ring; a power of two.
constexpr uint64_t kRingSize = 256;

// One entry of a ring. Position p of the queue uses cell p % kRingSize; the cell's sequence is p
// while it is free for p, p + 1 once the task of p is in it, and p + kRingSize once a worker
// has read it, which frees the cell for the next round. Each cell has a line of its own, so that
// workers taking neighbouring entries, and the submitter filling the next ones, do not write
// the same line.
struct alignas(64) RingCell {
  std::atomic<uint64_t> seq{0};
  // The task function. A retract swaps in the empty function; a worker that takes the entry
  // only reads it, so that a take writes the entry with plain stores alone (see
  // turn_into_nothing for how the two are told apart).
  std::atomic<ldap_pvt_thread_pool_task_t> start{nullptr};
  std::atomic<void *> arg{nullptr};
  // The function the worker that took the entry read, stored before the cell is freed.
  std::atomic<ldap_pvt_thread_pool_task_t> taken{nullptr};
};

// One of the queues of pending tasks. Tasks in it: tail - head in the ring, plus the overflow.
struct alignas(64) TaskQueue {
  // The submitters' line.
  ldap_pvt_thread_mutex_t mutex;  // held by submitters; guards the fields up to `head`
  // Positions handed out; stored before the entry's sequence, so that head <= tail.
  std::atomic<uint64_t> tail{0};
  uint64_t head_seen = 0;          // a head read earlier, at most the current one
  int credit = 0;                  // places among the pending tasks held: queued or unused
  PoolTaskQueue overflow;          // tasks behind a full ring, in the order submitted
  PoolTask *free_list = nullptr;   // overflow records for reuse, last freed first

  // The workers' line: positions taken.
  alignas(64) std::atomic<uint64_t> head{0};

  // Written only when the ring is full: tasks in the overflow list.
  alignas(64) std::atomic<int> overflowed{0};

  // Held by the queue's taker (see watch_for_task); read by idle workers at every look.
  alignas(64) std::atomic<int> taker{0};

  alignas(64) RingCell cells[kRingSize];
};

constexpr int kMaxTaskQueues = 8;

// An idle worker asleep; the record lives on the worker's stack.
struct SleepingWorker {
  SleepingWorker *next;
  ldap_pvt_thread_cond_t cond;  // signalled to wake this worker
  bool woken;                   // set by the waker, under the pool mutex
  // Set, under the pool mutex, by a waker that signals the condition once it has let go of the
  // mutex, and cleared once it has: until then the worker neither sleeps on the condition
  // again nor destroys it.
  std::atomic<bool> signalling{false};
};

}  // namespace

enum PauseState { RUNNING = 0, WANT_PAUSE = 1, PAUSED = 2 };

namespace {

// The fields of ThreadPool::ltp_counts, so that one addition changes several in one step: the
// pending tasks gone idle plus a bias in the low 31 bits (the bias keeps it positive, as a
// destroy that drops the pending tasks leaves tasks gone idle that count themselves out
// later), then active and the idle workers awake in 11 bits each (each at most the thread
// limit).
constexpr uint64_t kPendingBias = 2048;
constexpr uint64_t kOnePending = 1;
constexpr uint64_t kOneActive = uint64_t{1} << 31;
constexpr uint64_t kOneAwake = uint64_t{1} << 42;

int pending_of(uint64_t counts) {
  return static_cast<int>(counts & 0x7fffffff) - static_cast<int>(kPendingBias);
}
int active_of(uint64_t counts) { return static_cast<int>((counts >> 31) & 0x7ff); }

}  // namespace

struct ThreadPool {
  ThreadPool *ltp_next = nullptr;
  void *ltp_block = nullptr;  // the allocation this record is aligned in
  ldap_pvt_thread_mutex_t ltp_mutex;
  // Threads waiting out a pause, new threads waiting for one to end, and destroy waiting for
  // the workers to leave wait here.
  ldap_pvt_thread_cond_t ltp_cond;
  // A pausing task waits here until it is the only active one.
  ldap_pvt_thread_cond_t ltp_pcond;
  int ltp_finishing = 0;
  int ltp_max_count = 0;      // 0 means LDAP_PVT_THREAD_POOL_MAX_THREADS
  int ltp_starting = 0;       // workers not yet in their task loop
  // Processors the process may run on, read when the pool is made and when it grows.
  int ltp_cpus = 1;
  // Idle workers that may watch the queues at a time; see recompute_spare.
  std::atomic<int> ltp_max_awake{0};
  // Workers that may be running tasks or watching at once and still leave a processor to a
  // thread that submits: one less than ltp_cpus.
  std::atomic<int> ltp_run_room{0};
  int ltp_queue_count = 1;
  SleepingWorker *ltp_sleepers = nullptr;  // the last to fall asleep first
  // The last worker to leave, still to be joined (see replace_last_leaver).
  ldap_pvt_thread_t ltp_last_leaver{};
  bool ltp_has_leaver = false;

  // Read by every submit and task hand-off, written rarely.
  alignas(64) std::atomic<int> ltp_pause{RUNNING};
  std::atomic<int> ltp_max_pending{0};  // negative once destroy has begun
  // spare: >0 submit may start a worker, <0 idle workers leave; written under the mutex.
  std::atomic<int> ltp_vary_open_count{0};
  // Workers alive or being started; negated during a pause; written under the mutex.
  std::atomic<int> ltp_open_count{0};

  // The pending tasks gone idle, active (tasks being run) and the idle workers awake (watching
  // the queues, just woken or starting) in one word, so that one load reads them at the same
  // moment and a worker that starts or stops a task changes them in one step: see pending_of.
  // The queued tasks are counted by their queues: the pending count is their sum plus the
  // tasks gone idle.
  alignas(64) std::atomic<uint64_t> ltp_counts{kPendingBias};
  // The maximum pending count less the places the queues hold (their tasks and unused credit)
  // and the tasks gone idle. Queues take credit in batches, so that a submit rarely changes a
  // word that every submitter shares; a submit that finds no credit left takes back every
  // queue's unused credit before it refuses.
  alignas(64) std::atomic<int64_t> ltp_budget{0};
  // Workers asleep; changed under the pool mutex.
  std::atomic<int> ltp_sleeping{0};
  // Idle workers that are no queue's taker and watch the queues (see watch_for_task). Beside the
  // sleepers, as both change only when workers fall asleep, wake or join, not at every task.
  std::atomic<int> ltp_watching{0};
  // Idle workers asked to help by a worker that sees long tasks queued behind its own; each
  // idle one that takes a request helps.
  alignas(64) std::atomic<int> ltp_help{0};
  // 1 while the last task a worker ran was long (see kLongTaskTicks); written only when it
  // changes.
  std::atomic<int> ltp_long_tasks{0};

  TaskQueue ltp_queues[kMaxTaskQueues];
};

// Set while a pool exists.
std::atomic<int> ldap_int_has_thread_pool{0};

namespace {

// Pools in creation order, guarded by pool_list_mutex.
ThreadPool *pool_list = nullptr;

// Gives each submitting thread its queue, the same for the thread's whole life.
std::atomic<unsigned> next_submitter{0};
thread_local unsigned submitter_number = ~0u;
// Spreads the workers' first looks over the queues.
std::atomic<unsigned> next_worker{0};

void *no_task(ThreadContext *, void *) { return nullptr; }

int awake_of(uint64_t counts) { return static_cast<int>((counts >> 42) & 0x7ff); }

// A worker thread that has left the pool and may still be ending.
struct Leaver {
  ldap_pvt_thread_t tid{};
  bool set = false;
};

// A leaving worker, with the pool mutex held, becomes the last to leave and takes the one before
// it, which it joins once it has let go of the mutex; destroy joins the last. So at most one
// ended worker waits to be joined, and once destroy returns no worker thread is still running
// its thread-specific destructors, which a program's clean-up at exit (the TLS library's)
// must not race.
Leaver replace_last_leaver(ThreadPool *pool, ldap_pvt_thread_t self) {
  const Leaver before{pool->ltp_last_leaver, pool->ltp_has_leaver};
  pool->ltp_last_leaver = self;
  pool->ltp_has_leaver = true;
  return before;
}

void join_leaver(const Leaver &leaver) {
  if (leaver.set) ldap_pvt_thread_join(leaver.tid, nullptr);
}

// At most this many idle workers watch at a time; fewer in small pools and in processes held to
// few processors, none on a single one.
constexpr int kMaxAwakeIdle = 8;
constexpr int kMinAwakeIdle = 2;

// Recomputes spare from the pause state, finishing and the open count, and the idle workers
// that may watch from the thread limit. The caller holds the pool mutex.
void recompute_spare(ThreadPool *pool) {
  int spare;
  if (pool->ltp_pause != RUNNING)
    spare = 1;
  else if (pool->ltp_finishing)
    spare = -1;
  else
    spare = (pool->ltp_max_count ? pool->ltp_max_count : LDAP_PVT_THREAD_POOL_MAX_THREADS) -
            pool->ltp_open_count;
  pool->ltp_vary_open_count = spare;
  // Half the thread limit may watch, at least two and at most kMaxAwakeIdle: a pool kept small
  // spends little processor time waiting, a large one has workers ready for tasks that come
  // microseconds apart.
  const int limit = pool->ltp_max_count ? pool->ltp_max_count : LDAP_PVT_THREAD_POOL_MAX_THREADS;
  pool->ltp_max_awake.store(
      std::min({pool->ltp_cpus - 1, kMaxAwakeIdle, std::max(kMinAwakeIdle, limit / 2)}),
      std::memory_order_relaxed);
  pool->ltp_run_room.store(pool->ltp_cpus - 1, std::memory_order_relaxed);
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

// How long an idle worker watches the queues before it sleeps: about what waking a sleeping
// thread costs, so that tasks that come microseconds apart find a worker awake.
constexpr int64_t kWatchNs = 50000;

int processors() {
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n < 1 ? 1 : static_cast<int>(std::min<long>(n, 1024));
}

// The processors the calling thread may run on (those online when that is not known): a
// process held to fewer than the machine has must not spend them on waiting workers.
int usable_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return processors();
  const int n = CPU_COUNT(&set);
  return n < 1 ? 1 : std::min(n, 1024);
}

int64_t monotonic_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Tasks in a queue. The head is read first: it never passes the tail.
int queued_in(const TaskQueue &queue) {
  const uint64_t head = queue.head.load();
  return static_cast<int>(queue.tail.load() - head) + queue.overflowed.load();
}

// Tasks in the queues.
int queued_tasks(const ThreadPool *pool) {
  int queued = 0;
  for (int i = 0; i < pool->ltp_queue_count; i++) queued += queued_in(pool->ltp_queues[i]);
  return queued;
}

// The tasks queued, pending and active, which the open threads must cover. The queues are read
// before the counts: an idle worker counts itself active before it takes a task from a queue,
// so a task that moves meanwhile is counted once or twice, never missed.
int work_to_cover(const ThreadPool *pool) {
  const int queued = queued_tasks(pool);
  const uint64_t counts = pool->ltp_counts.load();
  return queued + active_of(counts) + pending_of(counts);
}

int pending_tasks(const ThreadPool *pool) {
  return queued_tasks(pool) + pending_of(pool->ltp_counts.load());
}

// True when a worker would find a task at the queue's head now; reads no line of the
// submitters but the entry they fill next.
bool entry_ready(const TaskQueue &queue) {
  const uint64_t head = queue.head.load(std::memory_order_relaxed);
  return queue.cells[head % kRingSize].seq.load(std::memory_order_relaxed) == head + 1 ||
         queue.overflowed.load(std::memory_order_relaxed) != 0;
}

bool any_entry_ready(const ThreadPool *pool) {
  for (int i = 0; i < pool->ltp_queue_count; i++)
    if (entry_ready(pool->ltp_queues[i])) return true;
  return false;
}

// Takes the entry at the head of a queue's ring; false when the ring holds none.
bool claim_entry(TaskQueue &queue, Task *task) {
  uint64_t head = queue.head.load(std::memory_order_relaxed);
  for (;;) {
    RingCell &cell = queue.cells[head % kRingSize];
    const auto ahead = static_cast<int64_t>(cell.seq.load(std::memory_order_acquire) - (head + 1));
    if (ahead < 0) return false;  // not filled yet
    if (ahead > 0) {
      // Taken meanwhile: the head has moved on.
      head = queue.head.load(std::memory_order_relaxed);
      continue;
    }
    if (queue.head.compare_exchange_weak(head, head + 1)) {
      // Sequentially consistent, after the head's change: see turn_into_nothing.
      task->start = cell.start.load();
      task->arg = cell.arg.load(std::memory_order_relaxed);
      cell.taken.store(task->start, std::memory_order_relaxed);
      cell.seq.store(head + kRingSize, std::memory_order_release);
      return true;
    }
  }
}

// Turns the filled entry at position p of a queue's ring, whose mutex the caller holds, into the
// empty task if it holds `start` and no worker has taken it; true when it did. A worker takes
// an entry by moving the head past it and then reading its function, both sequentially
// consistent, and this swaps the function and then reads the head: when the head has not
// passed p, the worker that takes it later reads the empty function; when it has, that worker
// read the function before or after the swap, and says which it read before it frees the cell.
bool turn_into_nothing(TaskQueue &queue, uint64_t p, ldap_pvt_thread_pool_task_t start) {
  RingCell &cell = queue.cells[p % kRingSize];
  if (!cell.start.compare_exchange_strong(start, no_task)) return false;
  if (queue.head.load() <= p) return true;
  for (int round = 0; cell.seq.load(std::memory_order_acquire) == p + 1; round++) {
    if (round < 64)
      cpu_relax();
    else
      sched_yield();
  }
  return cell.taken.load(std::memory_order_relaxed) == no_task;
}

// Credit is taken from the budget in batches of this size, and a queue that finds twice as
// much unused returns a batch.
constexpr int kCreditBatch = 256;

// Takes up to `most` credit for a queue whose mutex the caller holds; false when the budget is
// spent.
bool take_credit(ThreadPool *pool, TaskQueue &queue, int64_t most) {
  int64_t budget = pool->ltp_budget.load();
  int64_t take;
  do {
    take = std::min(budget, most);
    if (take <= 0) return false;
  } while (!pool->ltp_budget.compare_exchange_weak(budget, budget - take));
  queue.credit += static_cast<int>(take);
  return true;
}

// With the queue's mutex released, takes back every queue's unused credit (under all their
// mutexes, so that no submit is adding a task meanwhile) and then takes one place for the
// queue. On success the queue's mutex is held again; false when pending is at its maximum.
bool take_last_credit(ThreadPool *pool, TaskQueue &queue) {
  for (int i = 0; i < pool->ltp_queue_count; i++)
    ldap_pvt_thread_mutex_lock(&pool->ltp_queues[i].mutex);
  for (int i = 0; i < pool->ltp_queue_count; i++) {
    TaskQueue &q = pool->ltp_queues[i];
    // Tasks taken later free their places for this queue again.
    const int queued = queued_in(q);
    pool->ltp_budget += q.credit - queued;
    q.credit = queued;
  }
  const bool taken = pool->ltp_max_pending.load() >= 0 && take_credit(pool, queue, 1);
  for (int i = 0; i < pool->ltp_queue_count; i++) {
    if (taken && &pool->ltp_queues[i] == &queue) continue;
    ldap_pvt_thread_mutex_unlock(&pool->ltp_queues[i].mutex);
  }
  return taken;
}

// Makes sure the queue, whose mutex the caller holds, has a place for one more task. The head
// is read only when the places held seem used up, so a submit rarely reads the line that
// workers write. On failure the mutex is released.
bool take_place(ThreadPool *pool, TaskQueue &queue) {
  auto queued = [&queue] {
    return static_cast<int>(queue.tail.load(std::memory_order_relaxed) - queue.head_seen) +
           queue.overflowed.load(std::memory_order_relaxed);
  };
  if (queued() < queue.credit) return true;
  queue.head_seen = queue.head.load();
  const int unused = queue.credit - queued();
  if (unused >= 2 * kCreditBatch) {
    queue.credit -= kCreditBatch;
    pool->ltp_budget += kCreditBatch;
  }
  if (unused > 0 || take_credit(pool, queue, kCreditBatch)) return true;
  ldap_pvt_thread_mutex_unlock(&queue.mutex);
  return take_last_credit(pool, queue);
}

int queue_index(const ThreadPool *pool, unsigned number) {
  return static_cast<int>(number % static_cast<unsigned>(pool->ltp_queue_count));
}

TaskQueue &submit_queue(ThreadPool *pool) {
  if (submitter_number == ~0u) submitter_number = next_submitter.fetch_add(1);
  return pool->ltp_queues[queue_index(pool, submitter_number)];
}

// Where a retract starts looking: the calling thread's own queue, as a thread most often takes
// back a task it submitted itself, then the others in turn; the first queue for a thread that
// has submitted nothing.
int retract_start(const ThreadPool *pool) {
  return submitter_number == ~0u ? 0 : queue_index(pool, submitter_number);
}

// True when a task may be taken now: the pool runs and a queue holds one.
bool tasks_ready(const ThreadPool *pool) {
  return pool->ltp_pause.load() == RUNNING && queued_tasks(pool) > 0;
}

// Takes the sleeper that fell asleep last off the list and marks it woken, counting it as
// awake; its condition is still to be signalled. The caller holds the pool mutex.
SleepingWorker *take_sleeper(ThreadPool *pool) {
  SleepingWorker *worker = pool->ltp_sleepers;
  if (worker == nullptr) return nullptr;
  pool->ltp_sleepers = worker->next;
  pool->ltp_sleeping--;
  pool->ltp_counts += kOneAwake;
  worker->woken = true;
  return worker;
}

// Wakes the sleeper that fell asleep last, counting it as awake. The caller holds the pool
// mutex.
bool wake_sleeper(ThreadPool *pool) {
  SleepingWorker *worker = take_sleeper(pool);
  if (worker == nullptr) return false;
  ldap_pvt_thread_cond_signal(&worker->cond);
  return true;
}

// Waits until no waker is still to signal this worker's condition.
void await_signalled(const SleepingWorker *self) {
  while (self->signalling.load(std::memory_order_acquire)) sched_yield();
}

// Wakes a sleeping worker when fewer than `wanted` idle workers are awake. The condition is
// signalled after the mutex is released, so that the woken worker does not wait for it again.
void wake_if_awake_below(ThreadPool *pool, int wanted) {
  if (pool->ltp_sleeping.load() == 0 || awake_of(pool->ltp_counts.load()) >= wanted) return;
  ldap_pvt_thread_mutex_lock(&pool->ltp_mutex);
  SleepingWorker *worker = take_sleeper(pool);
  if (worker != nullptr) worker->signalling.store(true, std::memory_order_relaxed);
  ldap_pvt_thread_mutex_unlock(&pool->ltp_mutex);
  if (worker == nullptr) return;
  ldap_pvt_thread_cond_signal(&worker->cond);
  worker->signalling.store(false, std::memory_order_release);
}

// Makes sure a task just queued, or left queued, has an idle worker coming for it: when no
// idle worker is awake, a sleeping one is woken. A worker watching the queues is awake, so
// while one is, the counts, which takers change at every task they start, are not read.
void wake_if_none_awake(ThreadPool *pool) {
  if (pool->ltp_sleeping.load() == 0 || pool->ltp_watching.load() != 0) return;
  wake_if_awake_below(pool, 1);
}

// Tells a pausing task that the active tasks have fallen below 2.
void signal_pauser(ThreadPool *pool) {
  ldap_pvt_thread_mutex_lock(&pool->ltp_mutex);
  ldap_pvt_thread_cond_signal(&pool->ltp_pcond);
  ldap_pvt_thread_mutex_unlock(&pool->ltp_mutex);
}

// A worker stops counting as active and counts as idle and awake; the last active task but one
// lets a waiting pause go on.
void stop_active(ThreadPool *pool) {
  if (active_of(pool->ltp_counts += kOneAwake - kOneActive) < 2 &&
      pool->ltp_pause.load() != RUNNING)
    signal_pauser(pool);
}

// Takes the first task waiting behind a full ring once the ring has drained. The queue's mutex
// is only tried: one that is held means a submit is at work on the queue right now, and the
// queue is tried again later (`busy`).
bool take_overflow(TaskQueue &queue, Task *task, bool *busy) {
  if (queue.overflowed.load() == 0) return false;
  if (ldap_pvt_thread_mutex_trylock(&queue.mutex) != 0) {
    *busy = true;
    return false;
  }
  bool taken = false;
  if (queue.head.load() != queue.tail.load(std::memory_order_relaxed)) {
    *busy = true;  // older tasks in the ring come first
  } else if (PoolTask *record = queue.overflow.ltq_first) {
    queue_unlink(&queue.overflow, &queue.overflow.ltq_first);
    queue.overflowed.store(queue.overflowed.load(std::memory_order_relaxed) - 1);
    *task = {record->ltt_start_routine, record->ltt_arg};
    record->ltt_next = queue.free_list;
    queue.free_list = record;
    taken = true;
  }
  ldap_pvt_thread_mutex_unlock(&queue.mutex);
  return taken;
}

// A worker's position among the queues, and what it knows of them while idle.
struct WorkerCursor {
  int next_queue = 0;
  // The queue this worker is the taker of, or -1: it takes that queue's tasks while idle or
  // after a task of its own.
  int taker = -1;
  // Set while the worker takes from any queue, not only its own: it helps where the taker of
  // a queue does not keep up. Always so for a worker that is no queue's taker.
  bool helping = true;
  // For each queue, the head at this worker's last look while an entry waited, and when (0:
  // none waited).
  uint64_t seen_head[kMaxTaskQueues] = {};
  int64_t seen_at[kMaxTaskQueues] = {};
  // For each queue, its head at this worker's last look, moved or not.
  uint64_t last_head[kMaxTaskQueues] = {};
};

// Takes the first task of the next queue that holds one; false when there is none (or, for an
// idle worker, the pool is pausing). `busy` is set when a queue may hold one that could not be
// taken right now.
//
// An idle worker (`starting`) counts as active before it looks at the pause, so that a pause
// either sees it active or it sees the pause and leaves the task.
bool try_take_task(ThreadPool *pool, WorkerCursor *cursor, bool starting, Task *task,
                   bool *busy) {
  *busy = false;
  if (starting) {
    if (!any_entry_ready(pool)) return false;
    // Active, and no longer idle and awake.
    pool->ltp_counts += kOneActive - kOneAwake;
    if (pool->ltp_pause.load() != RUNNING) {
      stop_active(pool);
      return false;
    }
  }
  // A taker tries its own queue first, and only it unless it helps.
  const int count = pool->ltp_queue_count;
  const bool own_only = cursor->taker >= 0 && !cursor->helping;
  const int first = cursor->taker >= 0 ? cursor->taker : cursor->next_queue;
  for (int n = 0; n < (own_only ? 1 : count); n++) {
    int i = (first + n) % count;
    TaskQueue &queue = pool->ltp_queues[i];
    if (claim_entry(queue, task) || take_overflow(queue, task, busy)) {
      cursor->next_queue = (i + 1) % count;
      return true;
    }
  }
  if (starting) stop_active(pool);
  return false;
}

// Waits a little before a queue is tried again: a queue's mutex is held for well under a
// microsecond, so the wait stays below that.
void back_off(int round) {
  for (int i = 0, n = 2 << std::min(round, 4); i < n; i++) cpu_relax();
}

// Takes a task, trying busy queues again a few times; false when there is none (or, for an
// idle worker, the pool is pausing).
bool take_task(ThreadPool *pool, WorkerCursor *cursor, bool starting, Task *task) {
  constexpr int kBusyRounds = 5;
  for (int round = 0;; round++) {
    bool busy = false;
    if (try_take_task(pool, cursor, starting, task, &busy)) return true;
    if (!busy || round == kBusyRounds) return false;
    back_off(round);
  }
}

// Called after a worker took a task: when more wait and no idle worker is awake to take them,
// a sleeping one is woken, so that a task never waits behind long tasks while a worker sleeps.
//
// The tasks are counted by the queues' tails, not looked for in the rings: a submit that saw
// this worker idle and awake has woken no sleeper, and the submit's tail comes before its look
// at the idle workers, as this worker's start comes before its look at the tails, so one of
// the two sees the other.
void wake_for_remaining(ThreadPool *pool) {
  if (awake_of(pool->ltp_counts.load()) == 0 && pool->ltp_sleeping.load() != 0 &&
      tasks_ready(pool))
    wake_if_none_awake(pool);
}

// An idle worker that is awake leaves, with the pool mutex held. A submit that saw it awake has
// woken no sleeper, so when its task is there and no other idle worker is awake, a sleeper is
// woken for it.
void leave_awake(ThreadPool *pool) {
  const uint64_t counts = pool->ltp_counts -= kOneAwake;
  if (awake_of(counts) == 0 && pool->ltp_pause.load() == RUNNING && queued_tasks(pool) > 0)
    wake_sleeper(pool);
}

// An idle, awake worker starts working on a task. True with the task (the worker now active
// and no longer idle), or false (still idle and awake).
bool start_working(ThreadPool *pool, WorkerCursor *cursor, Task *task) {
  if (pool->ltp_pause.load() != RUNNING) return false;
  if (!take_task(pool, cursor, true, task)) return false;
  wake_for_remaining(pool);
  return true;
}

// How often an idle worker looks at the queues other than its own.
constexpr int64_t kLookNs = 10000;

// Tasks that take at least this long (in processor ticks, a few hundred nanoseconds) gain from
// more workers: a worker that has run one and sees more queued goes on taking them and asks an
// idle one to help. Beside short tasks a second worker only slows the taker down.
constexpr uint64_t kLongTaskTicks = 1500;

// A cheap clock for telling long tasks from short ones.
uint64_t ticks() {
#if defined(__x86_64__) || defined(__i386__)
  return __builtin_ia32_rdtsc();
#else
  return static_cast<uint64_t>(monotonic_ns());
#endif
}

// Which of a worker's last four tasks took kLongTaskTicks or more. A task counts as long only
// when it and at least one other of those did: a short task stretched by an interrupt or by the
// worker losing its processor (about a thousand a second on a loaded machine) would otherwise
// ask up to eight idle workers to help, waking a sleeper for them, with a queue that its taker
// drains alone; tasks that are long every time, or every other time, count as before.
class LongTaskHistory {
 public:
  bool record(uint64_t took) {
    const bool took_long = took >= kLongTaskTicks;
    last_ = ((last_ << 1) | static_cast<unsigned>(took_long)) & 0xfu;
    return took_long && __builtin_popcount(last_) >= 2;
  }

 private:
  unsigned last_ = 0;
};

// The tasks a queue holds, counted up to `most`, judged by the entries at its head (a queue
// with tasks waiting behind a full ring holds `most`), so that a worker does not read the line
// a submit writes. While other workers take from the queue the head read may be behind by the
// time its entries are: an entry found taken already means that, and the count starts again
// from the head as it is then (a few times at most), rather than take a deep queue for an
// empty one.
int queued_ahead(const TaskQueue &queue, int most) {
  if (queue.overflowed.load(std::memory_order_relaxed) != 0) return most;
  constexpr int kRecounts = 3;
  int ready = 0;
  for (int count = 0; count <= kRecounts; count++) {
    const uint64_t head = queue.head.load(std::memory_order_relaxed);
    ready = 0;
    uint64_t seq = 0;
    while (ready < most && (seq = queue.cells[(head + ready) % kRingSize].seq.load(
                                std::memory_order_relaxed)) == head + ready + 1)
      ready++;
    if (ready == most || static_cast<int64_t>(seq - (head + ready + 1)) < 0) break;
  }
  return ready;
}

// True when a queue holds at least `depth` tasks.
bool queue_holds(const TaskQueue &queue, int depth) { return queued_ahead(queue, depth) >= depth; }

// The tasks, counted up to `most`, of the first queue that holds two or more; 0 when none
// does. The queues after it are not looked at, so that with many submitters a worker reads few
// of their lines.
int queued_in_first_deep(const ThreadPool *pool, int most) {
  for (int i = 0; i < pool->ltp_queue_count; i++) {
    const int queued = queued_ahead(pool->ltp_queues[i], most);
    if (queued >= 2) return queued;
  }
  return 0;
}

// For an idle worker looking at the queues other than its own at `now`: true when a queue holds
// a task and its head has not moved since the worker's last look, which means that its taker
// does not keep up (it runs a long task, tasks wait for each other, or it has lost its
// processor), or while tasks are long, when a queue holds two or more. While tasks are short a
// deep queue whose head moves is left to its taker, as a second worker beside it only slows
// it down.
//
// `in_use` is set to the queues that hold a task or whose head has moved since the last look.
bool tasks_left_waiting(const ThreadPool *pool, WorkerCursor *cursor, int64_t now,
                        int *in_use) {
  const bool long_tasks = pool->ltp_long_tasks.load(std::memory_order_relaxed) != 0;
  bool waiting = false;
  *in_use = 0;
  for (int i = 0; i < pool->ltp_queue_count; i++) {
    const TaskQueue &queue = pool->ltp_queues[i];
    const uint64_t head = queue.head.load(std::memory_order_relaxed);
    const bool ready = entry_ready(queue);
    *in_use += ready || head != cursor->last_head[i];
    cursor->last_head[i] = head;
    if (i == cursor->taker || !ready) {
      cursor->seen_at[i] = 0;
      continue;
    }
    if ((cursor->seen_at[i] != 0 && head == cursor->seen_head[i]) ||
        (long_tasks && queue_holds(queue, 2)))
      waiting = true;
    cursor->seen_head[i] = head;
    cursor->seen_at[i] = now;
  }
  return waiting;
}

// True while the workers running tasks and the idle ones awake leave a processor of the process
// to a thread that submits, so that an idle worker may watch: on a process held to fewer
// processors than it has workers and submitters, a watching worker would otherwise take the
// processor a submitter or a task needs until the scheduler preempts it.
bool room_to_watch(const ThreadPool *pool, uint64_t counts) {
  return awake_of(counts) + active_of(counts) <= pool->ltp_run_room.load(std::memory_order_relaxed);
}

// After a long task with two or more queued in a queue: an idle worker is asked to help for
// each task there beyond the one this worker takes next (at most kMaxAwakeIdle), so that
// helpers join together instead of one for each finished task, and a sleeper is woken while
// fewer are awake and a processor is left for it.
void ask_for_helpers(ThreadPool *pool, int queued) {
  const int wanted = std::min(queued - 1, kMaxAwakeIdle);
  if (pool->ltp_help.load(std::memory_order_relaxed) < wanted)
    pool->ltp_help.store(wanted, std::memory_order_relaxed);
  if (room_to_watch(pool, pool->ltp_counts.load() + kOneAwake))
    wake_if_awake_below(pool, wanted);
}

// True when some worker is idle, awake or asleep, that could be asked for help.
bool idle_workers_exist(const ThreadPool *pool) {
  return pool->ltp_sleeping.load(std::memory_order_relaxed) != 0 ||
         awake_of(pool->ltp_counts.load(std::memory_order_relaxed)) != 0;
}

// Takes one request for help; false when there is none.
bool take_help_request(ThreadPool *pool) {
  int wanted = pool->ltp_help.load(std::memory_order_relaxed);
  while (wanted > 0)
    if (pool->ltp_help.compare_exchange_weak(wanted, wanted - 1, std::memory_order_relaxed))
      return true;
  return false;
}

// Gives up the taker's place, when held.
void release_taker(ThreadPool *pool, WorkerCursor *cursor) {
  if (cursor->taker < 0) return;
  pool->ltp_queues[cursor->taker].taker.store(0, std::memory_order_release);
  cursor->taker = -1;
}

// Becomes the taker of another queue that holds a task and has no taker, giving up its own;
// true when it did.
bool become_taker(ThreadPool *pool, WorkerCursor *cursor) {
  const int count = pool->ltp_queue_count;
  for (int n = 0; n < count; n++) {
    const int i = (cursor->next_queue + n) % count;
    TaskQueue &queue = pool->ltp_queues[i];
    if (i == cursor->taker || queue.taker.load(std::memory_order_relaxed) != 0 ||
        !entry_ready(queue) || queue.taker.exchange(1) != 0)
      continue;
    release_taker(pool, cursor);
    cursor->taker = i;
    return true;
  }
  return false;
}

// True while tasks are queued: idle workers stay awake then.
bool tasks_queued(const ThreadPool *pool) {
  return pool->ltp_pause.load(std::memory_order_relaxed) == RUNNING && any_entry_ready(pool);
}

// Counts a worker that is no taker in ltp_watching for as long as it lives.
class WatchCount {
 public:
  WatchCount(ThreadPool *pool, bool counted) : pool_(counted ? pool : nullptr) {
    if (pool_ != nullptr) pool_->ltp_watching++;
  }
  ~WatchCount() {
    if (pool_ != nullptr) pool_->ltp_watching--;
  }
  WatchCount(const WatchCount &) = delete;
  WatchCount &operator=(const WatchCount &) = delete;

 private:
  ThreadPool *pool_;
};

// Watches the pool without a lock until a task may be there or the time is up. Each queue has
// at most one taker, which takes its tasks while the queue is short: it holds the queue's
// taker place while it watches the queue and while it runs the tasks it takes, so that the
// entries a submitter fills and the queue's head are written by one worker instead of fought
// over by all. A worker whose queue is empty becomes the taker of a queue that holds a task and
// has none. The others give up the processor between looks at the takers' places, and look at
// the queues only every kLookNs, so that they take little from the lines the takers and the
// submitters use; they help where a task has waited since the last look or, while tasks are
// long, where two or more are queued, and when a worker after a long task asks for help. While
// they find tasks queued idle workers stay awake, so that a steady flow of submits finds one
// awake and wakes none; once none has been queued for kWatchNs they sleep.
bool watch_for_task(ThreadPool *pool, WorkerCursor *cursor, int64_t deadline) {
  // A worker that is no taker counts itself watching while it is here, that is, while it is
  // counted idle and awake: it stops before it starts a task, sleeps or leaves, and so before it
  // stops counting awake, which it does before it looks at the queued tasks once more.
  const WatchCount watch(pool, cursor->taker < 0);
  int64_t next_look = 0;
  for (unsigned round = 1;; round++) {
    const bool running = pool->ltp_pause.load(std::memory_order_relaxed) == RUNNING;
    if (running && ((cursor->taker >= 0 && entry_ready(pool->ltp_queues[cursor->taker])) ||
                    become_taker(pool, cursor))) {
      cursor->helping = false;
      return true;
    }
    if (running && take_help_request(pool)) {
      cursor->helping = true;
      return true;
    }
    if (cursor->taker >= 0) {
      for (int i = 0; i < 4; i++) cpu_relax();
    } else {
      sched_yield();
    }
    if (round % 4 != 0) continue;
    if (!room_to_watch(pool, pool->ltp_counts.load())) {
      release_taker(pool, cursor);
      return false;
    }
    const int64_t now = monotonic_ns();
    if (now >= next_look) {
      next_look = now + kLookNs;
      int in_use = 0;
      if (tasks_left_waiting(pool, cursor, now, &in_use) &&
          pool->ltp_pause.load(std::memory_order_relaxed) == RUNNING) {
        cursor->helping = true;
        return true;
      }
      // While tasks are short, one idle worker awake for each queue in use and one more take
      // them as they come; more would only take the lines of the takers and the submitters
      // (and the processors, as they yield in turn). A worker that is no taker sleeps then.
      if (cursor->taker < 0 && pool->ltp_long_tasks.load(std::memory_order_relaxed) == 0 &&
          awake_of(pool->ltp_counts.load()) > in_use + 1)
        return false;
      if (tasks_queued(pool)) deadline = now + kWatchNs;
    }
    if (now >= deadline) {
      release_taker(pool, cursor);
      return false;
    }
  }
}

// Leaving is decided under the pool mutex: spare is below 0 and no task may be taken.
bool should_leave(const ThreadPool *pool) {
  return pool->ltp_vary_open_count.load() < 0 && !tasks_ready(pool);
}

// The idle worker's wait for a task; the worker is awake on entry. Watches the queues for a
// while (when few others watch), then sleeps until woken. Returns true with the task it started
// (the worker now active), or false with the pool mutex held when the worker is to leave.
bool await_task(ThreadPool *pool, WorkerCursor *cursor, SleepingWorker *self, Task *task) {
  for (;;) {
    const uint64_t counts = pool->ltp_counts.load();
    if (awake_of(counts) <= pool->ltp_max_awake.load(std::memory_order_relaxed) &&
        room_to_watch(pool, counts)) {
      const int64_t deadline = monotonic_ns() + kWatchNs;
      for (int round = 0; watch_for_task(pool, cursor, deadline); round++) {
        if (start_working(pool, cursor, task)) return true;
        back_off(round);
        // Someone else took it: like a worker woken for a task that is gone.
        if (pool->ltp_vary_open_count.load() < 0) {
          ldap_pvt_thread_mutex_lock(&pool->ltp_mutex);
          if (should_leave(pool)) {
            leave_awake(pool);
            return false;
          }
          ldap_pvt_thread_mutex_unlock(&pool->ltp_mutex);
        }
      }
    }

    release_taker(pool, cursor);
    ldap_pvt_thread_mutex_lock(&pool->ltp_mutex);
    // Counted asleep before it stops counting awake, so that a submit that finds no idle
    // worker awake also finds this one asleep, or this one sees its task. With another idle
    // worker awake, that one takes the tasks.
    pool->ltp_sleeping++;
    const uint64_t left = pool->ltp_counts -= kOneAwake;
    if (awake_of(left) == 0 && pool->ltp_pause.load() == RUNNING && queued_tasks(pool) > 0) {
      pool->ltp_counts += kOneAwake;
      pool->ltp_sleeping--;
      ldap_pvt_thread_mutex_unlock(&pool->ltp_mutex);
      if (start_working(pool, cursor, task)) return true;
      continue;
    }
    if (pool->ltp_finishing && should_leave(pool)) {
      pool->ltp_sleeping--;
      return false;
    }
    await_signalled(self);
    self->woken = false;
    self->next = pool->ltp_sleepers;
    pool->ltp_sleepers = self;
    while (!self->woken) ldap_pvt_thread_cond_wait(&self->cond, &pool->ltp_mutex);
    // Awake again, counted so by the waker.
    if (should_leave(pool)) {
      leave_awake(pool);
      return false;
    }
    ldap_pvt_thread_mutex_unlock(&pool->ltp_mutex);
    if (start_working(pool, cursor, task)) return true;
  }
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

namespace {

// Releases the mutexes and conditions of a pool whose set-up got this far, and the record.
void release_pool(ThreadPool *pool, int queues_made, bool conds_made) {
  for (int i = 0; i < queues_made; i++) ldap_pvt_thread_mutex_destroy(&pool->ltp_queues[i].mutex);
  if (conds_made) {
    ldap_pvt_thread_cond_destroy(&pool->ltp_pcond);
    ldap_pvt_thread_cond_destroy(&pool->ltp_cond);
    ldap_pvt_thread_mutex_destroy(&pool->ltp_mutex);
  }
  void *block = pool->ltp_block;
  pool->~ThreadPool();
  ber_memfree(block);
}

}  // namespace

int ldap_pvt_thread_pool_init(ldap_pvt_thread_pool_t *tpool, int max_threads, int max_pending) {
  BER_ASSERT(!ldap_int_has_thread_pool);
  max_threads = clamp_max_threads(max_threads);
  if (max_pending < 1 || max_pending > LDAP_PVT_THREAD_POOL_MAX_PENDING)
    max_pending = LDAP_PVT_THREAD_POOL_MAX_PENDING;

  *tpool = nullptr;
  constexpr size_t kAlign = alignof(ThreadPool);
  void *block = ber_memcalloc(1, sizeof(ThreadPool) + kAlign);
  if (block == nullptr) return -1;
  auto address = (reinterpret_cast<uintptr_t>(block) + kAlign - 1) & ~(uintptr_t{kAlign} - 1);
  auto *pool = new (reinterpret_cast<void *>(address)) ThreadPool;
  pool->ltp_block = block;

  int rc = ldap_pvt_thread_mutex_init_short(&pool->ltp_mutex);
  if (rc == 0) {
    rc = ldap_pvt_thread_cond_init(&pool->ltp_cond);
    if (rc == 0) {
      rc = ldap_pvt_thread_cond_init(&pool->ltp_pcond);
      if (rc != 0) ldap_pvt_thread_cond_destroy(&pool->ltp_cond);
    }
    if (rc != 0) ldap_pvt_thread_mutex_destroy(&pool->ltp_mutex);
  }
  if (rc != 0) {
    release_pool(pool, 0, false);
    return rc;
  }
  pool->ltp_queue_count = std::min(processors(), kMaxTaskQueues);
  for (int i = 0; i < pool->ltp_queue_count; i++) {
    TaskQueue &queue = pool->ltp_queues[i];
    rc = ldap_pvt_thread_mutex_init_short(&queue.mutex);
    if (rc != 0) {
      release_pool(pool, i, true);
      return rc;
    }
    for (uint64_t p = 0; p < kRingSize; p++) queue.cells[p].seq.store(p, std::memory_order_relaxed);
  }

  ldap_int_has_thread_pool = 1;
  pool->ltp_max_count = max_threads;
  pool->ltp_max_pending = max_pending;
  pool->ltp_budget = max_pending;
  pool->ltp_cpus = usable_processors();
  recompute_spare(pool);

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
  // Submits check the limit under their queue's mutex: once each queue's mutex has been taken
  // below, no submit that saw the old limit is still adding a task.
  if (pool->ltp_max_pending > 0) pool->ltp_max_pending = -pool->ltp_max_pending;

  for (int i = 0; i < pool->ltp_queue_count; i++) {
    TaskQueue &queue = pool->ltp_queues[i];
    ldap_pvt_thread_mutex_lock(&queue.mutex);
    if (!run_pending) {
      // Taken like a worker would, and dropped.
      Task task;
      while (claim_entry(queue, &task)) {
      }
      free_task_list(queue.overflow.ltq_first);
      queue.overflow.ltq_first = nullptr;
      queue.overflow.ltq_last = &queue.overflow.ltq_first;
      queue.overflowed = 0;
    }
    ldap_pvt_thread_mutex_unlock(&queue.mutex);
  }
  if (!run_pending) {
    uint64_t counts = pool->ltp_counts.load();
    while (!pool->ltp_counts.compare_exchange_weak(
        counts, counts - static_cast<uint64_t>(static_cast<int64_t>(pending_of(counts))))) {
    }
  }

  while (pool->ltp_open_count != 0) {
    if (pool->ltp_pause == RUNNING) {
      ldap_pvt_thread_cond_broadcast(&pool->ltp_cond);
      while (wake_sleeper(pool)) {
      }
    }
    ldap_pvt_thread_cond_wait(&pool->ltp_cond, &pool->ltp_mutex);
  }
  const Leaver last{pool->ltp_last_leaver, pool->ltp_has_leaver};
  pool->ltp_has_leaver = false;

  for (int i = 0; i < pool->ltp_queue_count; i++) {
    free_task_list(pool->ltp_queues[i].free_list);
    pool->ltp_queues[i].free_list = nullptr;
  }
  ldap_pvt_thread_mutex_unlock(&pool->ltp_mutex);
  join_leaver(last);
  release_pool(pool, pool->ltp_queue_count, true);
  *tpool = nullptr;
  ldap_int_has_thread_pool = 0;
  return 0;
}

// ---- Tasks ---------------------------------------------------------------------------------

namespace {

// Where submit put a task: a position of the queue's ring, or a record behind it.
struct Placed {
  uint64_t position;
  PoolTask *record;  // NULL for a ring entry
};

// Takes back a task just submitted when no thread is left to run it: 1 when it was still
// queued (a ring entry that others are queued before becomes the empty task, as the ring
// cannot close the gap), 0 when a worker took it meanwhile.
int take_back(TaskQueue &queue, Placed placed, ldap_pvt_thread_pool_task_t start) {
  ldap_pvt_thread_mutex_lock(&queue.mutex);
  int taken = 0;
  if (placed.record != nullptr) {
    for (PoolTask **link = &queue.overflow.ltq_first; *link != nullptr;
         link = &(*link)->ltt_next) {
      if (*link == placed.record) {
        queue_unlink(&queue.overflow, link);
        queue.overflowed.store(queue.overflowed.load(std::memory_order_relaxed) - 1);
        placed.record->ltt_next = queue.free_list;
        queue.free_list = placed.record;
        taken = 1;
        break;
      }
    }
  } else {
    RingCell &cell = queue.cells[placed.position % kRingSize];
    uint64_t head = placed.position;
    if (queue.head.compare_exchange_strong(head, head + 1)) {
      cell.start.store(nullptr);
      cell.seq.store(placed.position + kRingSize, std::memory_order_release);
      taken = 1;
    } else if (cell.seq.load(std::memory_order_acquire) == placed.position + 1 &&
               turn_into_nothing(queue, placed.position, start)) {
      taken = 1;
    }
  }
  ldap_pvt_thread_mutex_unlock(&queue.mutex);
  return taken;
}

// The part of submit that may start a thread, while the pool has fewer than it may keep:
// under the pool mutex, as one step with the counts it looks at. 0, or -1 when no thread is
// left to run the task, which is then taken back.
int submit_needs_thread(ThreadPool *pool, TaskQueue &queue, Placed placed,
                        ldap_pvt_thread_pool_task_t start) {
  ldap_pvt_thread_mutex_lock(&pool->ltp_mutex);
  if (pool->ltp_vary_open_count <= 0 || pool->ltp_open_count >= work_to_cover(pool)) {
    // An existing worker takes the task.
    ldap_pvt_thread_mutex_unlock(&pool->ltp_mutex);
    wake_if_none_awake(pool);
    return 0;
  }
  if (pool->ltp_pause != RUNNING) {
    // The task waits for the resume.
    ldap_pvt_thread_mutex_unlock(&pool->ltp_mutex);
    return 0;
  }

  pool->ltp_starting++;
  pool->ltp_open_count++;
  pool->ltp_counts += kOneAwake;  // the new worker comes for the task
  pool->ltp_cpus = usable_processors();
  recompute_spare(pool);
  ldap_pvt_thread_t thr;
  if (ldap_pvt_thread_create(&thr, 0, ldap_int_thread_pool_wrapper, pool) == 0) {
    ldap_pvt_thread_mutex_unlock(&pool->ltp_mutex);
    return 0;
  }

  pool->ltp_starting--;
  pool->ltp_open_count--;
  pool->ltp_counts -= kOneAwake;
  recompute_spare(pool);
  if (pool->ltp_open_count > 0) {
    // A live worker runs the task.
    wake_sleeper(pool);
    ldap_pvt_thread_mutex_unlock(&pool->ltp_mutex);
    return 0;
  }
  // No thread is left to run it: take the task back unless it was taken meanwhile.
  const int rc = take_back(queue, placed, start) ? -1 : 0;
  ldap_pvt_thread_mutex_unlock(&pool->ltp_mutex);
  return rc;
}

}  // namespace

int ldap_pvt_thread_pool_submit(ldap_pvt_thread_pool_t *tpool, ldap_pvt_thread_pool_task_t start,
                                void *arg) {
  ThreadPool *pool = pool_of(tpool);
  if (pool == nullptr) return -1;
  TaskQueue &queue = submit_queue(pool);
  ldap_pvt_thread_mutex_lock(&queue.mutex);

  // A place among the pending tasks, never more than the limit.
  if (pool->ltp_max_pending.load() < 0) {
    ldap_pvt_thread_mutex_unlock(&queue.mutex);
    return -1;
  }
  if (!take_place(pool, queue)) return -1;

  Placed placed{queue.tail.load(std::memory_order_relaxed), nullptr};
  RingCell &cell = queue.cells[placed.position % kRingSize];
  if (queue.overflowed.load(std::memory_order_relaxed) == 0 &&
      cell.seq.load(std::memory_order_acquire) == placed.position) {
    cell.start.store(start, std::memory_order_relaxed);
    cell.arg.store(arg, std::memory_order_relaxed);
    // Sequentially consistent, as a worker falling asleep reads it after it stops counting
    // awake, and the submit reads the count of workers awake after this.
    queue.tail.store(placed.position + 1);
    cell.seq.store(placed.position + 1, std::memory_order_release);
  } else {
    // The ring is full (or tasks already wait behind it): the task waits in the list.
    PoolTask *task = queue.free_list;
    if (task != nullptr) {
      queue.free_list = task->ltt_next;
    } else {
      task = static_cast<PoolTask *>(ber_memalloc(sizeof(PoolTask)));
      if (task == nullptr) {
        ldap_pvt_thread_mutex_unlock(&queue.mutex);
        return -1;
      }
    }
    task->ltt_start_routine = start;
    task->ltt_arg = arg;
    queue_append(&queue.overflow, task);
    placed.record = task;
    queue.overflowed.store(queue.overflowed.load(std::memory_order_relaxed) + 1);
  }
  ldap_pvt_thread_mutex_unlock(&queue.mutex);

  // No thread to start while spare is not positive; otherwise one is started when the open
  // threads do not cover the tasks pending and active.
  if (pool->ltp_vary_open_count.load() > 0 && pool->ltp_open_count.load() < work_to_cover(pool))
    return submit_needs_thread(pool, queue, placed, start);
  wake_if_none_awake(pool);
  return 0;
}

int ldap_pvt_thread_pool_retract(ldap_pvt_thread_pool_t *tpool, ldap_pvt_thread_pool_task_t start,
                                 void *arg) {
  ThreadPool *pool = pool_of(tpool);
  if (pool == nullptr) return -1;
  const int first = retract_start(pool);
  for (int n = 0; n < pool->ltp_queue_count; n++) {
    TaskQueue &queue = pool->ltp_queues[(first + n) % pool->ltp_queue_count];
    ldap_pvt_thread_mutex_lock(&queue.mutex);
    // With the mutex held no entry is filled; workers may take them meanwhile, and the swap of
    // the function decides between a worker and the retract.
    const uint64_t tail = queue.tail.load(std::memory_order_relaxed);
    for (uint64_t p = queue.head.load(); p != tail; p++) {
      RingCell &cell = queue.cells[p % kRingSize];
      if (cell.seq.load(std::memory_order_acquire) != p + 1 ||
          cell.arg.load(std::memory_order_relaxed) != arg)
        continue;
      // It stays queued and counted; a worker runs the empty function in its place.
      if (turn_into_nothing(queue, p, start)) {
        cell.arg.store(nullptr, std::memory_order_relaxed);
        ldap_pvt_thread_mutex_unlock(&queue.mutex);
        return 1;
      }
    }
    for (PoolTask *task = queue.overflow.ltq_first; task != nullptr; task = task->ltt_next) {
      if (task->ltt_start_routine == start && task->ltt_arg == arg) {
        task->ltt_start_routine = no_task;
        task->ltt_arg = nullptr;
        ldap_pvt_thread_mutex_unlock(&queue.mutex);
        return 1;
      }
    }
    ldap_pvt_thread_mutex_unlock(&queue.mutex);
  }
  return 0;
}

// ---- Worker threads ------------------------------------------------------------------------

void *ldap_int_thread_pool_wrapper(void *arg) {
  auto *pool = static_cast<ThreadPool *>(arg);
  BER_ASSERT(pool != NULL);

  ThreadContext ctx{};
  ctx.ltc_tid = ldap_pvt_thread_self();
  ldap_pvt_thread_key_setdata(threads_internal::thread_context_key, &ctx);
  SleepingWorker self{};
  const bool can_sleep = ldap_pvt_thread_cond_init(&self.cond) == 0;

  ldap_pvt_thread_mutex_lock(&pool->ltp_mutex);
  if (!can_sleep) {
    // Without a condition of its own the worker could never be woken: it does not start.
    pool->ltp_starting--;
    pool->ltp_counts -= kOneAwake;
    pool->ltp_open_count += pool->ltp_open_count < 0 ? 1 : -1;
    recompute_spare(pool);
    wake_sleeper(pool);
    const Leaver before = replace_last_leaver(pool, ctx.ltc_tid);
    if (pool->ltp_open_count == 0) ldap_pvt_thread_cond_signal(&pool->ltp_cond);
    ldap_pvt_thread_mutex_unlock(&pool->ltp_mutex);
    join_leaver(before);
    return nullptr;
  }
  // A new thread does not join a paused pool.
  while (pool->ltp_pause != RUNNING) ldap_pvt_thread_cond_wait(&pool->ltp_cond, &pool->ltp_mutex);

  ldap_pvt_thread_mutex_lock(&pool_list_mutex);
  int slot = threads_internal::context_table_enter(&ctx);
  ldap_pvt_thread_mutex_unlock(&pool_list_mutex);

  pool->ltp_starting--;
  ldap_pvt_thread_mutex_unlock(&pool->ltp_mutex);

  // Idle and awake (counted so by submit) until the first task.
  WorkerCursor cursor;
  cursor.next_queue = static_cast<int>(next_worker.fetch_add(1) %
                                       static_cast<unsigned>(pool->ltp_queue_count));
  Task task;
  bool have_task = start_working(pool, &cursor, &task);
  LongTaskHistory history;
  for (;;) {
    if (!have_task && !await_task(pool, &cursor, &self, &task)) break;  // with the pool mutex held
    // The taker goes on with the next task; another worker only while tasks are long and
    // more wait, leaving short ones to the taker. After a long task, more waiting ask for help.
    const uint64_t started = ticks();
    task.start(&ctx, task.arg);
    const bool long_task = history.record(ticks() - started);
    if (pool->ltp_long_tasks.load(std::memory_order_relaxed) != static_cast<int>(long_task))
      pool->ltp_long_tasks.store(long_task, std::memory_order_relaxed);
    // Only idle workers can help: without any, the entries are counted only as far as the two
    // that decide whether this worker goes on, as each entry read is a line the submitter writes.
    int queued = 0;
    if (long_task) {
      const bool idle_ones = idle_workers_exist(pool);
      queued = queued_in_first_deep(pool, idle_ones ? kMaxAwakeIdle + 1 : 2);
      if (queued >= 2 && idle_ones) ask_for_helpers(pool, queued);
    }
    const bool more = queued >= 2;
    cursor.helping = more;
    have_task = pool->ltp_pause.load() == RUNNING && (cursor.taker >= 0 || more) &&
                take_task(pool, &cursor, false, &task);
    if (have_task) {
      wake_for_remaining(pool);
      continue;
    }

    // No task: the worker goes idle, awake.
    stop_active(pool);
    if (pool->ltp_vary_open_count.load() < 0) {
      ldap_pvt_thread_mutex_lock(&pool->ltp_mutex);
      if (should_leave(pool)) {
        leave_awake(pool);
        break;
      }
      ldap_pvt_thread_mutex_unlock(&pool->ltp_mutex);
    }
  }

  BER_ASSERT(!pool->ltp_pause);
  release_taker(pool, &cursor);
  // The key free functions run with the pool mutex held.
  ldap_pvt_thread_pool_context_reset(&ctx);

  ldap_pvt_thread_mutex_lock(&pool_list_mutex);
  threads_internal::context_table_remove(slot);
  ldap_pvt_thread_mutex_unlock(&pool_list_mutex);

  pool->ltp_open_count--;
  recompute_spare(pool);
  // During destroy a worker may have fallen asleep while another was awake for the last tasks;
  // each leaving worker wakes one, which leaves in turn once nothing is left to run.
  if (pool->ltp_finishing) wake_sleeper(pool);
  const Leaver before = replace_last_leaver(pool, ctx.ltc_tid);
  // Destroy waits for the last worker.
  if (pool->ltp_open_count == 0) ldap_pvt_thread_cond_signal(&pool->ltp_cond);
  ldap_pvt_thread_mutex_unlock(&pool->ltp_mutex);
  await_signalled(&self);
  ldap_pvt_thread_cond_destroy(&self.cond);
  join_leaver(before);
  return nullptr;
}

// ---- Limits and figures --------------------------------------------------------------------

int ldap_pvt_thread_pool_maxthreads(ldap_pvt_thread_pool_t *tpool, int max_threads) {
  ThreadPool *pool = pool_of(tpool);
  if (pool == nullptr) return -1;
  max_threads = clamp_max_threads(max_threads);
  const int cpus = usable_processors();
  ldap_pvt_thread_mutex_lock(&pool->ltp_mutex);
  pool->ltp_max_count = max_threads;
  pool->ltp_cpus = cpus;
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
      count = std::abs(pool->ltp_max_pending.load());
      if (count == LDAP_PVT_THREAD_POOL_MAX_PENDING) count = 0;
      break;
    case LDAP_PVT_THREAD_POOL_PARAM_OPEN:
      count = std::abs(pool->ltp_open_count.load());
      break;
    case LDAP_PVT_THREAD_POOL_PARAM_STARTING:
      count = pool->ltp_starting;
      break;
    case LDAP_PVT_THREAD_POOL_PARAM_ACTIVE:
      count = active_of(pool->ltp_counts);
      break;
    case LDAP_PVT_THREAD_POOL_PARAM_PAUSING:
      count = pool->ltp_pause != RUNNING ? 1 : 0;
      break;
    case LDAP_PVT_THREAD_POOL_PARAM_PENDING:
      count = pending_tasks(pool);
      break;
    case LDAP_PVT_THREAD_POOL_PARAM_BACKLOAD: {
      count = pending_tasks(pool) + active_of(pool->ltp_counts.load());
      break;
    }
    case LDAP_PVT_THREAD_POOL_PARAM_STATE: {
      const char *state;
      if (pool->ltp_pause != RUNNING)
        state = "pausing";
      else if (!pool->ltp_finishing)
        state = "running";
      else if (pending_tasks(pool) != 0)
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
  return pool->ltp_pause != RUNNING ? 1 : 0;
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
    pool->ltp_budget--;
    const uint64_t counts = pool->ltp_counts += kOnePending - kOneActive;
    if (pause_at_start != RUNNING && active_of(counts) < 2)
      ldap_pvt_thread_cond_signal(&pool->ltp_pcond);
  }
  if (pause_type & GO_UNIDLE) {
    while (pool->ltp_pause > wait_level) {
      waited = 1;
      ldap_pvt_thread_cond_wait(&pool->ltp_cond, &pool->ltp_mutex);
    }
    pool->ltp_counts += kOneActive - kOnePending;
    pool->ltp_budget++;
  }
  if (pause_type & DO_PAUSE) {
    BER_ASSERT(!pool->ltp_pause);
    // Workers take no task once they see this; one that counted itself active first is
    // waited for.
    pool->ltp_pause = WANT_PAUSE;
    pool->ltp_open_count = -pool->ltp_open_count;
    recompute_spare(pool);
    while (active_of(pool->ltp_counts) > 1)
      ldap_pvt_thread_cond_wait(&pool->ltp_pcond, &pool->ltp_mutex);
    BER_ASSERT(pool->ltp_pause == WANT_PAUSE);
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
  BER_ASSERT(pool->ltp_pause == PAUSED);
  pool->ltp_pause = RUNNING;
  pool->ltp_open_count = std::abs(pool->ltp_open_count.load());
  recompute_spare(pool);
  ldap_pvt_thread_cond_broadcast(&pool->ltp_cond);
  // The idle workers run what was queued meanwhile.
  for (int queued = queued_tasks(pool); queued > 0 && wake_sleeper(pool); queued--) {
  }
  ldap_pvt_thread_mutex_unlock(&pool->ltp_mutex);
  return 0;
}
