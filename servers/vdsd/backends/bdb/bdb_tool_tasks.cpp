// The quick mode's pool tasks of the bdb and hdb offline tools: the trickle task, woken every
// 4096th stored entry to have the library write dirty cache pages until 30 percent of the
// cache is clean, and the index tasks, each of which indexes its slice of the index records of
// one added entry at a time while the tool's thread indexes slice 0.
//
// The index tasks are dispatched one entry at a time: the records are filled only when every
// task has gone idle (index_pending 0), and each dispatch is a new generation, so a task never
// takes a spurious wake for work.
#include <cstdint>
#include <vector>

#include "backends/bdb/bdb_tools.h"
#include "base/log.h"
#include "base/thread_settings.h"
#include "daemon/daemon.h"
#include "memory/memory.h"
#include "schema/attribute_description.h"
#include "vds/ldap.h"

namespace {

struct TrickleState {
  ldap_pvt_thread_mutex_t mutex;
  ldap_pvt_thread_cond_t wake;
  ldap_pvt_thread_cond_t state_cond;
  bool running = false;
};

struct IndexTasks {
  ldap_pvt_thread_mutex_t mutex;
  ldap_pvt_thread_cond_t done_cond;
  ldap_pvt_thread_cond_t start_cond;
  int count = 0;            // slices, the tool's slice 0 included
  int pending = 0;          // tasks not yet idle
  unsigned generation = 0;  // one more for every dispatch
  std::vector<int> results;
  std::vector<IndexWork> records;
  ID entry_id = NOID;
};

BackendDB *task_db = nullptr;
TrickleState trickle;
IndexTasks index_tasks;

constexpr int kRunning = LDAP_BUSY;  // a task's result while it indexes

// An internal operation on the database with the heap memory functions.
struct TaskOp {
  OperationBuffer ob{};
  explicit TaskOp(BackendDB *be) {
    ob.ob_op.o_hdr = &ob.ob_hdr;
    ob.ob_hdr.oh_tmp_mfuncs = &ch_mfuncs;
    ob.ob_op.o_bd = be;
  }
  Operation *op() { return &ob.ob_op; }
};

bdb_info *task_info() { return static_cast<bdb_info *>(task_db->be_private); }

void *trickle_task(ThreadContext *, void *arg) {
  auto *env = static_cast<DB_ENV *>(arg);
  MutexLock lock(&trickle.mutex);
  trickle.running = true;
  ldap_pvt_thread_cond_signal(&trickle.state_cond);
  for (;;) {
    ldap_pvt_thread_cond_wait(&trickle.wake, &trickle.mutex);
    if (vdsd_shutdown.load() != 0) break;
    int written = 0;
    env->memp_trickle(env, 30, &written);
  }
  trickle.running = false;
  ldap_pvt_thread_cond_signal(&trickle.state_cond);
  return nullptr;
}

// Lowers the count of busy tasks (index_tasks.mutex held), telling the dispatcher at 0.
void task_idle() {
  if (--index_tasks.pending == 0) ldap_pvt_thread_cond_signal(&index_tasks.done_cond);
}

void *index_task(ThreadContext *, void *arg) {
  const int slice = static_cast<int>(reinterpret_cast<intptr_t>(arg));
  TaskOp op(task_db);
  bdb_info *bi = task_info();
  MutexLock lock(&index_tasks.mutex);
  unsigned seen = index_tasks.generation;
  for (;;) {
    task_idle();
    while (index_tasks.generation == seen)
      ldap_pvt_thread_cond_wait(&index_tasks.start_cond, &index_tasks.mutex);
    seen = index_tasks.generation;
    if (vdsd_shutdown.load() != 0) break;
    const ID id = index_tasks.entry_id;
    ldap_pvt_thread_mutex_unlock(&index_tasks.mutex);
    const int rc = bdb_index_recrun(op.op(), bi, index_tasks.records.data(), id, slice);
    ldap_pvt_thread_mutex_lock(&index_tasks.mutex);
    index_tasks.results[slice] = rc;
    ldap_pvt_thread_cond_broadcast(&index_tasks.done_cond);
  }
  task_idle();
  return nullptr;
}

// Waits (index_tasks.mutex held) until every task is idle.
void await_idle() {
  while (index_tasks.pending != 0)
    ldap_pvt_thread_cond_wait(&index_tasks.done_cond, &index_tasks.mutex);
}

// Wakes every index task for a new generation of work (index_tasks.mutex held, all idle).
void dispatch() {
  index_tasks.pending = index_tasks.count - 1;
  ++index_tasks.generation;
  ldap_pvt_thread_cond_broadcast(&index_tasks.start_cond);
}

void stop_trickle() {
  MutexLock lock(&trickle.mutex);
  while (!trickle.running) ldap_pvt_thread_cond_wait(&trickle.state_cond, &trickle.mutex);
  ldap_pvt_thread_cond_signal(&trickle.wake);
  while (trickle.running) ldap_pvt_thread_cond_wait(&trickle.state_cond, &trickle.mutex);
}

// Stops the index tasks that were started (shutdown state set by the caller).
void stop_index_tasks() {
  MutexLock lock(&index_tasks.mutex);
  await_idle();
  dispatch();
  await_idle();
  index_tasks.results.clear();
  index_tasks.records.clear();
  index_tasks.count = 0;
}

void destroy_sync() {
  ldap_pvt_thread_cond_destroy(&trickle.wake);
  ldap_pvt_thread_cond_destroy(&trickle.state_cond);
  ldap_pvt_thread_mutex_destroy(&trickle.mutex);
  ldap_pvt_thread_cond_destroy(&index_tasks.done_cond);
  ldap_pvt_thread_cond_destroy(&index_tasks.start_cond);
  ldap_pvt_thread_mutex_destroy(&index_tasks.mutex);
}

}  // namespace

int bdb_tool_tasks_start(BackendDB *be) {
  if (task_db != nullptr) return 0;
  auto *bi = static_cast<bdb_info *>(be->be_private);
  ldap_pvt_thread_mutex_init(&trickle.mutex);
  ldap_pvt_thread_cond_init(&trickle.wake);
  ldap_pvt_thread_cond_init(&trickle.state_cond);
  ldap_pvt_thread_mutex_init(&index_tasks.mutex);
  ldap_pvt_thread_cond_init(&index_tasks.done_cond);
  ldap_pvt_thread_cond_init(&index_tasks.start_cond);
  trickle.running = false;
  if (ldap_pvt_thread_pool_submit(&connection_pool, trickle_task, bi->bi_env) != 0) {
    vds_log(VDS_LOG_ANY, "%s_tool_entry_open: the trickle task could not be started\n",
            bdb_type_name(bi));
    destroy_sync();
    return -1;
  }
  task_db = be;
  const int n = vds_tool_thread_max - 1;
  index_tasks.count = 0;
  index_tasks.pending = 0;
  if (bi->bi_attr_count > 0 && n > 1) {
    index_tasks.results.assign(static_cast<std::size_t>(n), 0);
    index_tasks.records.assign(static_cast<std::size_t>(bi->bi_attr_count), IndexWork{});
    index_tasks.count = n;
    index_tasks.pending = n - 1;  // every task goes idle once before its first dispatch
    for (int k = 1; k < n; ++k) {
      if (ldap_pvt_thread_pool_submit(&connection_pool, index_task,
                                      reinterpret_cast<void *>(static_cast<intptr_t>(k))) == 0)
        continue;
      vds_log(VDS_LOG_ANY, "%s_tool_entry_open: an index task could not be started\n",
              bdb_type_name(bi));
      {
        // Tasks 1 to k - 1 run; they are stopped with the trickle task.
        MutexLock lock(&index_tasks.mutex);
        index_tasks.pending -= n - k;
        index_tasks.count = k;
      }
      bdb_tool_tasks_stop();
      return -1;
    }
  }
  return 0;
}

void bdb_tool_tasks_stop() {
  if (task_db == nullptr) return;
  vdsd_shutdown.store(1);
  stop_trickle();
  if (index_tasks.count > 1) stop_index_tasks();
  task_db = nullptr;
  vdsd_shutdown.store(0);
  destroy_sync();
}

bool bdb_tool_index_tasks_running() { return task_db != nullptr && index_tasks.count > 1; }

void bdb_tool_trickle_wake() {
  if (task_db != nullptr) ldap_pvt_thread_cond_signal(&trickle.wake);
}

int bdb_tool_index_slices(Operation *op, Entry *e) {
  bdb_info *bi = task_info();
  const int n = index_tasks.count;
  {
    MutexLock lock(&index_tasks.mutex);
    await_idle();
    for (IndexWork &w : index_tasks.records) w = IndexWork{};
    for (Attribute *a = e->e_attrs; a != nullptr; a = a->a_link) {
      const int rc = bdb_index_recset(bi, a, a->a_desc->ad_type, &a->a_desc->ad_tags,
                                      index_tasks.records.data());
      if (rc != 0) return rc;
    }
    index_tasks.entry_id = e->e_id;
    for (int k = 1; k < n; ++k) index_tasks.results[static_cast<std::size_t>(k)] = kRunning;
    dispatch();
  }
  int rc = bdb_index_recrun(op, bi, index_tasks.records.data(), e->e_id, 0);
  MutexLock lock(&index_tasks.mutex);
  for (int k = 1; k < n; ++k) {
    while (index_tasks.results[static_cast<std::size_t>(k)] == kRunning)
      ldap_pvt_thread_cond_wait(&index_tasks.done_cond, &index_tasks.mutex);
    if (rc == 0) rc = index_tasks.results[static_cast<std::size_t>(k)];
  }
  return rc;
}
