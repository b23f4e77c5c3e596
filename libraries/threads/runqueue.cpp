// The run queue: periodic tasks ordered by next run time (unscheduled ones last) and the
// tasks running now. The caller holds the queue's mutex around every call but the last.
#include "internal.h"

#include "vds/ber.h"
#include <ctime>

namespace {

using Link = RunQueueTask *RunQueueTask::*;

// Appends at the tail of a list linked through `link`.
void list_append(RunQueueList *list, RunQueueTask *task, Link link) {
  task->*link = nullptr;
  if (list->rl_last == nullptr)
    list->rl_first = task;
  else
    list->rl_last->*link = task;
  list->rl_last = task;
}

// Unlinks `entry`; false when it is not on the list.
bool list_unlink(RunQueueList *list, RunQueueTask *entry, Link link) {
  RunQueueTask *prev = nullptr;
  RunQueueTask *e = list->rl_first;
  while (e != nullptr && e != entry) {
    prev = e;
    e = e->*link;
  }
  if (e != entry) return false;
  if (prev == nullptr)
    list->rl_first = e->*link;
  else
    prev->*link = e->*link;
  if (list->rl_last == e) list->rl_last = prev;
  e->*link = nullptr;
  return true;
}

// Unlinks a task that must be on the task list.
void unlink_task(RunQueue *rq, RunQueueTask *entry) {
  bool listed = list_unlink(&rq->rq_tasks, entry, &RunQueueTask::rt_tnext);
  RunQueueTask *e = listed ? entry : nullptr;
  BER_ASSERT(e == entry);
}

}  // namespace

RunQueueTask *ldap_pvt_runqueue_insert(RunQueue *rq, time_t interval,
                                       ldap_pvt_thread_pool_task_t routine, void *arg,
                                       const char *name, const char *spec) {
  auto *entry = static_cast<RunQueueTask *>(ber_memcalloc(1, sizeof(RunQueueTask)));
  if (entry == nullptr) return nullptr;
  entry->rt_interval.tv_sec = interval;
  entry->rt_next_sched.tv_sec = std::time(nullptr);
  entry->rt_routine = routine;
  entry->rt_arg = arg;
  entry->rt_name = name;
  entry->rt_spec = spec;
  // At the head: due at once.
  entry->rt_tnext = rq->rq_tasks.rl_first;
  rq->rq_tasks.rl_first = entry;
  if (rq->rq_tasks.rl_last == nullptr) rq->rq_tasks.rl_last = entry;
  return entry;
}

RunQueueTask *ldap_pvt_runqueue_find(RunQueue *rq, ldap_pvt_thread_pool_task_t routine,
                                     void *arg) {
  for (RunQueueTask *e = rq->rq_tasks.rl_first; e != nullptr; e = e->rt_tnext)
    if (e->rt_routine == routine && e->rt_arg == arg) return e;
  return nullptr;
}

void ldap_pvt_runqueue_remove(RunQueue *rq, RunQueueTask *entry) {
  unlink_task(rq, entry);
  ber_memfree(entry);
}

RunQueueTask *ldap_pvt_runqueue_next_sched(RunQueue *rq, struct timeval *next) {
  RunQueueTask *first = rq->rq_tasks.rl_first;
  if (first == nullptr || first->rt_next_sched.tv_sec == 0) return nullptr;
  *next = first->rt_next_sched;
  return first;
}

void ldap_pvt_runqueue_runtask(RunQueue *rq, RunQueueTask *entry) {
  list_append(&rq->rq_running, entry, &RunQueueTask::rt_rnext);
}

void ldap_pvt_runqueue_stoptask(RunQueue *rq, RunQueueTask *entry) {
  list_unlink(&rq->rq_running, entry, &RunQueueTask::rt_rnext);
}

int ldap_pvt_runqueue_isrunning(RunQueue *rq, RunQueueTask *entry) {
  for (RunQueueTask *e = rq->rq_running.rl_first; e != nullptr; e = e->rt_rnext)
    if (e == entry) return 1;
  return 0;
}

void ldap_pvt_runqueue_resched(RunQueue *rq, RunQueueTask *entry, int defer) {
  unlink_task(rq, entry);
  if (defer)
    entry->rt_next_sched.tv_sec = 0;
  else
    entry->rt_next_sched.tv_sec = std::time(nullptr) + entry->rt_interval.tv_sec;

  RunQueueList *tasks = &rq->rq_tasks;
  if (tasks->rl_first == nullptr || entry->rt_next_sched.tv_sec == 0) {
    list_append(tasks, entry, &RunQueueTask::rt_tnext);
    return;
  }
  // In front of the first task that is unscheduled or due later; equal times keep their order.
  const long long when = entry->rt_next_sched.tv_sec;
  RunQueueTask *prev = nullptr;
  RunQueueTask *e = tasks->rl_first;
  while (e != nullptr && e->rt_next_sched.tv_sec != 0 &&
         static_cast<long long>(e->rt_next_sched.tv_sec) <= when) {
    prev = e;
    e = e->rt_tnext;
  }
  if (e == nullptr) {
    list_append(tasks, entry, &RunQueueTask::rt_tnext);
    return;
  }
  entry->rt_tnext = e;
  if (prev == nullptr)
    tasks->rl_first = entry;
  else
    prev->rt_tnext = entry;
}

int ldap_pvt_runqueue_persistent_backload(RunQueue *rq) {
  int count = 0;
  ldap_pvt_thread_mutex_lock(&rq->rq_mutex);
  for (RunQueueTask *e = rq->rq_tasks.rl_first; e != nullptr; e = e->rt_tnext)
    if (e->rt_next_sched.tv_sec == 0) count++;
  ldap_pvt_thread_mutex_unlock(&rq->rq_mutex);
  return count;
}
