// The event-loop threads: set-up, the threads' start and join, one thread's loop (listening,
// time-outs, gentle shutdown, the run queue, the wait and the dispatch of readiness), thread 0's
// shutdown of the server, the signal handlers and the release of the threads' state.
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <vector>

#include <netinet/in.h>

#include "base/connection_settings.h"
#include "base/log.h"
#include "base/thread_settings.h"
#include "core/backend.h"
#include "core/backend_checks.h"
#include "daemon/connections.h"
#include "daemon/daemon_internal.h"
#include "memory/memory.h"
#include "vds/util.h"

// Runs a fixed set of event-loop threads, each with its own poller, mutex and wake pair, and
// passes ready sockets on to the accept, write and read code. vdsd_daemon_init must come first: it
// makes thread 0's state and opens the listeners; vdsd_daemon then starts the threads, joins them
// and releases the pool and listeners, and vdsd_daemon_destroy releases the rest. Threads learn of
// a shutdown from the atomic flags, which they test between passes, so whoever sets a flag also
// wakes the threads that may be blocked in a wait. Thread 0 alone handles time-outs, due tasks and
// closing the server down.
std::atomic<int> vdsd_shutdown{0};
// 0 is normal running, 1 a request made by the signal handler, and 2 means thread 0 has closed the
// listeners and restricted the databases.
std::atomic<int> vdsd_gentle_shutdown{0};
std::atomic<int> vdsd_abrupt_shutdown{0};
// One more than the highest descriptor the server accepts. It sizes the pollers, and open_address
// refuses a listener socket at or above it.
int dtblsize = 0;
PollerKind vdsd_poller_kind = PollerKind::kEpoll;

// The dt_mutex of each entry guards its counters and the poller's interest sets, because threads
// other than the owner read and change them.
DaemonThread daemon_threads_state[VDS_MAX_DAEMON_THREADS];
// End 0 sits in its thread's poller and is the one read. An end of -1 does not exist, which is how
// vdsd_daemon_destroy knows what to close.
int wake_pairs[VDS_MAX_DAEMON_THREADS][2] = {
    {-1, -1}, {-1, -1}, {-1, -1}, {-1, -1}, {-1, -1}, {-1, -1}, {-1, -1}, {-1, -1},
    {-1, -1}, {-1, -1}, {-1, -1}, {-1, -1}, {-1, -1}, {-1, -1}, {-1, -1}, {-1, -1}};
int emfile_count = 0;
std::time_t write_wait_since = 0;
ldap_pvt_thread_mutex_t tcpd_mutex;

namespace {

constexpr int kListenBacklog = 1024;
// Failed waits in a row after which the loop gives up.
constexpr int kMaxFailedWaits = 16;
// Ready descriptors taken from one wait.
constexpr int kEventBatch = 1024;

int daemon_inited = 0;
// A thread finds its own number from the position of its entry here, so the array must stay in
// place until all threads are joined.
ldap_pvt_thread_t *daemon_tids = nullptr;
// Threads running: the pairs, mutexes and pollers of this many threads exist.
int threads_made = 0;

bool logging(int level) { return ((vds_debug | vds_syslog_mask()) & level) != 0; }

void wake_all() {
  for (int t = 0; t < VDS_MAX_DAEMON_THREADS; ++t) daemon_wake(t);
}

// Both ends are made non-blocking, so neither reading a drained pair nor writing to a full one can
// hold up a thread or a signal handler.
int make_wake_pair(int t) {
  const int rc = lutil_pair(wake_pairs[t]);
  if (rc < 0) {
    vds_log(VDS_LOG_ANY, "daemon: lutil_pair() failed rc=%d\n", rc);
    return rc;
  }
  ber_pvt_socket_set_nonblock(wake_pairs[t][0], 1);
  ber_pvt_socket_set_nonblock(wake_pairs[t][1], 1);
  return 0;
}

bool is_wildcard(const Listener *l, int family) {
  if (l->ls_addr.ss_family != family) return false;
  if (family == AF_INET) {
    return reinterpret_cast<const sockaddr_in *>(&l->ls_addr)->sin_addr.s_addr ==
           htonl(INADDR_ANY);
  }
  return IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<const sockaddr_in6 *>(&l->ls_addr)->sin6_addr);
}

// Thread 0 listens on every listener and adds it to its thread's table: 0, or -1 when a listener
// could not be made to listen (the server then stops).
int start_listening() {
  for (int i = 0; vds_listeners != nullptr && vds_listeners[i] != nullptr; ++i) {
    Listener *l = vds_listeners[i];
    const int sd = l->ls_sd;
    if (sd == -1) continue;
    if (listen(sd, kListenBacklog) != 0) {
      const int err = errno;
      bool covered = false;
      if (err == EADDRINUSE && is_wildcard(l, AF_INET)) {
        for (int j = 0; j < i; ++j) covered = covered || is_wildcard(vds_listeners[j], AF_INET6);
      }
      if (covered) {
        vds_log(VDS_LOG_CONNS,
                "daemon: Attempt to listen to 0.0.0.0 failed, already listening on ::, assuming "
                "IPv4 included\n");
        vdsd_close(sd);
        l->ls_sd = -1;
        continue;
      }
      vds_log(VDS_LOG_ANY, "daemon: listen(%s, 5) failed errno=%d (%s)\n", l->ls_url.bv_val, err,
              daemon_error_text(err));
      return -1;
    }
    // Readiness can be out of date by the time of the accept, when the client has already gone; a
    // blocking socket would then hold the accepting thread.
    if (ber_pvt_socket_set_nonblock(sd, 1) < 0) {
      vds_log(VDS_LOG_ANY, "vdsd_daemon_task: set nonblocking on a listening socket failed\n");
      return -1;
    }
    vdsd_add(sd, 0, l, -1);
  }
  return 0;
}

// Gentle shutdown: stops listening and refuses writes on every database.
void start_gentle_shutdown() {
  vds_log(VDS_LOG_ANY, "vdsd gentle shutdown\n");
  // The argument 1 also takes the sockets out of the pollers, which is needed here because the
  // loops keep running for the connections that remain.
  close_listeners(1);
  if (frontendDB != nullptr) be_restrictions_add(frontendDB, VDS_RESTRICT_OP_WRITES);
  for (BackendDB *be = backendDB.bdl_first; be != nullptr; be = be->be_next)
    be_restrictions_add(be, VDS_RESTRICT_OP_WRITES);
  // Moving from 1 to 2 keeps the later passes of thread 0 from doing all this again.
  vdsd_gentle_shutdown = 2;
}

int active_of(int t) {
  DaemonThread &dt = daemon_threads_state[t];
  MutexLock lock(&dt.dt_mutex);
  const int n = dt.dt_nactives;
  return n;
}

// Submits the run queue's due tasks; the seconds until the next one, or -1 when none is left.
long run_due_tasks(std::time_t now) {
  // A next time of 0 means nothing is scheduled and ends the loop. With now at 1000, a task due at
  // 990 is submitted; if the next is due at 1030, the result is 30.
  ldap_pvt_thread_mutex_lock(&vdsd_rq.rq_mutex);
  timeval next{};
  RunQueueTask *task;
  while ((task = ldap_pvt_runqueue_next_sched(&vdsd_rq, &next)) != nullptr &&
         next.tv_sec != 0 && next.tv_sec <= now) {
    // A task still running from its last turn is only given a new time, so it is not submitted
    // twice at once.
    if (ldap_pvt_runqueue_isrunning(&vdsd_rq, task)) {
      ldap_pvt_runqueue_resched(&vdsd_rq, task, 0);
      continue;
    }
    ldap_pvt_runqueue_runtask(&vdsd_rq, task);
    ldap_pvt_runqueue_resched(&vdsd_rq, task, 0);
    // The task is marked running and rescheduled before the mutex is released, so other threads
    // find the queue consistent. The mutex is not held across the submit, and the next turn asks
    // the queue afresh.
    ldap_pvt_thread_mutex_unlock(&vdsd_rq.rq_mutex);
    ldap_pvt_thread_pool_submit(&connection_pool, task->rt_routine, task);
    ldap_pvt_thread_mutex_lock(&vdsd_rq.rq_mutex);
  }
  long seconds = -1;
  if (task != nullptr && next.tv_sec != 0) seconds = std::max<long>(next.tv_sec - now, 1);
  ldap_pvt_thread_mutex_unlock(&vdsd_rq.rq_mutex);
  return seconds;
}

// The state one event-loop thread keeps from pass to pass.
struct LoopState {
  int t;
  std::time_t last_idle_check = 0;
  // Counts failures in a row: a wait that ends without an error sets it back to 0, while an
  // interrupted one leaves it alone.
  int failed_waits = 0;
  std::vector<PollerEvent> events = std::vector<PollerEvent>(kEventBatch);
};

// Compares descriptors under no lock; once close_listeners has cleared listeners_open, nothing
// counts as a listener.
bool is_listener_of(int t, int fd, Listener **found) {
  if (!listeners_open.load() || vds_listeners == nullptr) return false;
  for (Listener **l = vds_listeners; *l != nullptr; ++l) {
    const int sd = (*l)->ls_sd;
    if (sd != -1 && sd == fd && daemon_thread_of(sd) == t) {
      *found = *l;
      return true;
    }
  }
  return false;
}

void log_listeners(int t, bool bounded) {
  if (!logging(VDS_LOG_CONNS) || !listeners_open.load() || vds_listeners == nullptr) return;
  for (Listener **l = vds_listeners; *l != nullptr; ++l) {
    const int sd = (*l)->ls_sd;
    if (sd == -1 || daemon_thread_of(sd) != t) continue;
    if ((*l)->ls_mute.load()) {
      vds_log(VDS_LOG_CONNS, "daemon: select: listen=%d muted\n", sd);
    } else if ((*l)->ls_busy.load()) {
      vds_log(VDS_LOG_CONNS, "daemon: select: listen=%d busy\n", sd);
    } else {
      vds_log(VDS_LOG_CONNS, "daemon: select: listen=%d active_threads=%d tvp=%s\n", sd,
              bounded ? 1 : 0, bounded ? "zero" : "NULL");
    }
  }
}

void log_activity(const PollerEvent *events, int n) {
  if (!logging(VDS_LOG_CONNS)) return;
  std::string line = "daemon: activity on:";
  char item[32];
  for (int i = 0; i < n; ++i) {
    std::snprintf(item, sizeof item, " %d%s%s", events[i].fd, events[i].readable ? "r" : "",
                  events[i].writable ? "w" : "");
    line += item;
  }
  vds_log(VDS_LOG_CONNS, "%s\n", line.c_str());
}

// One pass of the loop: false when the thread leaves the loop.
bool run_pass(LoopState &s) {
  const int t = s.t;
  DaemonThread &dt = daemon_threads_state[t];
  const std::time_t now = std::time(nullptr);

  // Time-outs, on thread 0.
  long wait_ms = 0;  // 0: no wait time
  std::time_t writing_since = 0;
  if (t == 0) {
    writing_since = vdsd_get_writetime();
    if (global_idletimeout > 0 || writing_since != 0) {
      bool due;
      // A pending write sets the pace in place of the idle time-out: a write time-out of 30 gives
      // a wait of 30000 ms.
      if (writing_since != 0) {
        wait_ms = global_writetimeout * 1000L;
        due = writing_since - now < 0;
      } else {
        // Idle connections are looked for about four times per time-out. With a time-out of 10 the
        // wait is 2 * 1000 + 2 * 250 = 2500 ms; after a check at second 100, the next is due from
        // second 103, as 100 + 2 must be less than now.
        wait_ms = (global_idletimeout / 4) * 1000L + (global_idletimeout % 4) * 250L;
        due = s.last_idle_check + global_idletimeout / 4 - now < 0;
      }
      if (due) {
        connections_timeout_idle(now);
        s.last_idle_check = now;
      }
    }
  }

  if (vdsd_gentle_shutdown.load() != 0) {
    if (t == 0 && vdsd_gentle_shutdown.load() == 1) start_gentle_shutdown();
    if (active_of(t) == 0) {
      // Thread 0 counts again once another thread has nothing left.
      if (t != 0) {
        // Thread 0 may be blocked without a limit and would otherwise not notice that the total
        // has dropped.
        daemon_wake(0);
        return false;
      }
      int others = 0;
      for (int i = 1; i < threads_made; ++i) others += active_of(i);
      // Thread 0 stays while any other thread has active descriptors, even with none of its own,
      // because its leaving the loop starts the final shutdown.
      if (others == 0) {
        vdsd_shutdown = 1;
        return false;
      }
    }
  }

  bool bounded = false;
  {
    MutexLock lock(&dt.dt_mutex);
    if (listeners_open.load() && vds_listeners != nullptr) {
      for (Listener **l = vds_listeners; *l != nullptr; ++l) {
        const int sd = (*l)->ls_sd;
        if (sd == -1 || daemon_thread_of(sd) != t) continue;
        // Interest is worked out anew on each pass, which is how muting, unmuting and the end of
        // an accept take effect. Whoever changes those flags must wake the thread, or the change
        // waits for its next event.
        dt.dt_poller->set_read(sd, !((*l)->ls_mute.load() || (*l)->ls_busy.load()));
      }
    }
    dt.dt_poller->prepare(dt.dt_nfds);
    // With no active descriptors there is nothing to time out, so the thread may sleep until it is
    // woken.
    bounded = (writing_since != 0 || global_idletimeout > 0) && dt.dt_nactives != 0;
  }

  // Threads other than 0 keep wait_ms at 0, so even when bounded is true for them they wait
  // without a limit.
  long timeout_ms = bounded && wait_ms != 0 ? wait_ms : -1;
  if (t == 0) {
    const long next_task = run_due_tasks(now);
    // The shorter limit wins: a task due in 5 seconds leaves a 2500 ms wait as it is, but turns an
    // unlimited wait into 5000 ms.
    if (next_task > 0 && (timeout_ms < 0 || next_task * 1000 < timeout_ms))
      timeout_ms = next_task * 1000;
  }
  log_listeners(t, bounded);

  PollerEvent *events = s.events.data();
  int n = dt.dt_poller->wait(static_cast<int>(timeout_ms), events, kEventBatch);
  if (n < 0) {
    const int err = errno;
    // A signal is no failure. Returning at once lets the loop condition see a flag that the
    // handler has just set.
    if (err == EINTR) return true;
    ++s.failed_waits;
    // Logs every second failure, so a lasting fault gives eight lines before the sixteenth failure
    // ends the server.
    if (s.failed_waits % 2 == 0) {
      vds_log(VDS_LOG_ANY, "daemon: select failed count %d err (%d): %s\n", s.failed_waits, err,
              daemon_error_text(err));
    }
    if (s.failed_waits >= kMaxFailedWaits) vdsd_shutdown = 2;
    return true;
  }
  if (n == 0) {
    s.failed_waits = 0;
    return true;
  }
  if (vdsd_shutdown.load() != 0) return true;
  s.failed_waits = 0;

  {
    // The wait ran without the mutex, so other threads could change the interest sets meanwhile.
    // The batch is therefore gone over again under the mutex, and nothing may be left of it.
    MutexLock lock(&dt.dt_mutex);
    n = dt.dt_poller->settle(events, n);
  }
  if (n == 0) return true;
  vds_log(VDS_LOG_CONNS, "daemon: activity on %d descriptor%s\n", n, n > 1 ? "s" : "");

  for (int i = 0; i < n; ++i) {
    if (events[i].fd == wake_pairs[t][0] && events[i].readable) {
      // One read takes up to 1024 wake bytes, so many wakes cost one pass. The rest of the batch
      // is not dispatched here: the new pass first looks at the shutdown flags, the listeners'
      // state and the run queue.
      char buf[1024];
      if (read(wake_pairs[t][0], buf, sizeof buf) < 0) {
        // Drained already.
      }
      vds_log(VDS_LOG_CONNS, "daemon: waked\n");
      return true;
    }
  }

  // Listeners become accept tasks; what remains are connections.
  int kept = 0;
  for (int i = 0; i < n; ++i) {
    Listener *l = nullptr;
    if (events[i].readable && is_listener_of(t, events[i].fd, &l)) {
      {
        MutexLock lock(&dt.dt_mutex);
        // Interest goes off before the listener is handed over; the start of the next pass turns
        // it on again unless the listener is then muted or busy.
        dt.dt_poller->set_read(events[i].fd, false);
        dt.dt_poller->set_write(events[i].fd, false);
      }
      vds_listener_activate(l);
      continue;
    }
    // Packs the connection events to the front of the same array. kept never passes i, so no
    // unread event is overwritten.
    events[kept++] = events[i];
  }
  n = kept;
  if (n == 0) return true;
  std::sort(events, events + n,
            [](const PollerEvent &a, const PollerEvent &b) { return a.fd < b.fd; });
  log_activity(events, n);

  for (int i = 0; i < n; ++i) {
    if (!events[i].writable) continue;
    vds_log(VDS_LOG_CONNS, "daemon: write active on %d\n", events[i].fd);
    // Writes go before reads, and a failed write cancels the read of the same descriptor, whose
    // connection may no longer be usable.
    if (connection_write(events[i].fd) < 0) events[i].readable = false;
  }
  for (int i = 0; i < n; ++i) {
    if (!events[i].readable) continue;
    vds_log(VDS_LOG_CONNS, "daemon: read activity on %d\n", events[i].fd);
    connection_read_activate(events[i].fd);
  }
  return true;
}

// Thread 0 at the end of the loop: closes what is left; the pool finishes once every thread has
// left the loop.
void shut_down_server() {
  switch (vdsd_shutdown.load()) {
    case 1:
      vds_log(VDS_LOG_ANY, "daemon: shutdown requested and initiated.\n");
      break;
    case 2:
      vds_log(VDS_LOG_ANY, "daemon: abnormal condition, shutdown initiated.\n");
      break;
    default:
      vds_log(VDS_LOG_ANY, "daemon: no active streams, shutdown initiated.\n");
      break;
  }
  // The argument 0 leaves the pollers alone, as this thread's loop is over. After a gentle
  // shutdown the call does nothing, because the listeners are already closed.
  close_listeners(0);
  if (vdsd_gentle_shutdown.load() == 0) {
    // Set before the connections are shut down, so that code run by that step already sees it.
    vdsd_abrupt_shutdown = 1;
    connections_shutdown();
  }
  if (vds_debug != 0 || vds_syslog_mask() != 0) {
    vds_log(VDS_LOG_ANY, "vdsd shutdown: waiting for %d operations/tasks to finish\n",
            ldap_pvt_thread_pool_backload(&connection_pool));
  }
}

void *vdsd_daemon_task(void *slot) {
  LoopState s;
  // The argument is the address of the thread's own entry: &daemon_tids[2] minus daemon_tids gives
  // thread 2.
  s.t = static_cast<int>(static_cast<ldap_pvt_thread_t *>(slot) - daemon_tids);
  // Added before the first pass, so that a wake can end even the first wait.
  vdsd_add(wake_pairs[s.t][0], 0, nullptr, s.t);

  intptr_t result = 0;
  if (s.t == 0) {
    // Starting from the present puts the first idle check a quarter of the time-out away; from 0
    // it would be due at once.
    s.last_idle_check = std::time(nullptr);
    // A server that cannot listen stops, with every thread woken to leave.
    if (start_listening() != 0) {
      result = -1;
      vdsd_shutdown = 2;
      wake_all();
    }
  }
  while (vdsd_shutdown.load() == 0 && run_pass(s)) {
  }
  if (s.t == 0) shut_down_server();
  return reinterpret_cast<void *>(result);
}

}  // namespace

int vdsd_daemon_init(const char *urls) {
  vds_log(VDS_LOG_ARGS, "daemon_init: %s\n", urls != nullptr ? urls : "<null>");
  for (auto &pair : wake_pairs) pair[0] = pair[1] = -1;
  ldap_pvt_thread_mutex_init_short(&daemon_threads_state[0].dt_mutex);
  ldap_pvt_thread_mutex_init(&tcpd_mutex);
  daemon_inited = 1;
  // Counted before the wake pair is made, so that vdsd_daemon_destroy also releases the mutex when
  // a later step fails.
  threads_made = 1;
  emfile_count = 0;
  write_wait_since = 0;

  rlimit rl{};
  // A limit of 1024 gives 1024; no limit, a failed query or a larger value gives
  // VDS_MAX_DESCRIPTORS. It must be set before the listeners are opened, which test against it.
  dtblsize = getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY
                 ? static_cast<int>(std::min<rlim_t>(rl.rlim_cur, VDS_MAX_DESCRIPTORS))
                 : VDS_MAX_DESCRIPTORS;
  const int rc = make_wake_pair(0);
  if (rc != 0) return rc;
  return vds_open_listeners(urls);
}

int vdsd_daemon(void) {
  // The number is cut to a power of two by clearing its lowest set bit until one is left: 13
  // becomes 12, then 8. The mask is then 7 and the shift 3.
  int threads = std::clamp(vdsd_daemon_threads, 1, VDS_MAX_DAEMON_THREADS);
  while ((threads & (threads - 1)) != 0) threads &= threads - 1;
  vdsd_daemon_threads = threads;
  vdsd_daemon_mask = threads - 1;
  int shift = 0;
  while ((1 << shift) < threads) ++shift;

  daemon_tids = static_cast<ldap_pvt_thread_t *>(
      ch_calloc(static_cast<ber_len_t>(threads), sizeof(ldap_pvt_thread_t)));
  // The state of all threads is complete before the first one starts, since a running thread
  // reaches into the others': thread 0 reads every dt_nactives.
  for (int t = 0; t < threads; ++t) {
    DaemonThread &dt = daemon_threads_state[t];
    if (t > 0) {
      ldap_pvt_thread_mutex_init_short(&dt.dt_mutex);
      threads_made = t + 1;
      const int rc = make_wake_pair(t);
      if (rc != 0) return rc;
    }
    dt.dt_nactives = dt.dt_nwriters = dt.dt_nfds = 0;
    dt.dt_poller = Poller::Create(vdsd_poller_kind, dtblsize, shift, t);
    if (!dt.dt_poller->ok()) return -1;
  }

  int result = 0;
  int started = 0;
  for (; started < threads; ++started) {
    // The entry serves both as the place for the thread's id and as its argument.
    const int rc = ldap_pvt_thread_create(&daemon_tids[started], 0, vdsd_daemon_task,
                                          &daemon_tids[started]);
    if (rc != 0) {
      vds_log(VDS_LOG_ANY, "listener ldap_pvt_thread_create failed (%d)\n", rc);
      // The threads already running must not be left waiting.
      vdsd_shutdown = 2;
      wake_all();
      result = rc;
      break;
    }
  }
  for (int t = 0; t < started; ++t) {
    void *ret = nullptr;
    ldap_pvt_thread_join(daemon_tids[t], &ret);
    // Keeps the first failure: a thread that could not be created counts before the -1 that thread
    // 0 returns when it cannot listen.
    if (result == 0 && ret != nullptr) result = static_cast<int>(reinterpret_cast<intptr_t>(ret));
  }
  // The pool is destroyed, its pending tasks run first, only once every event-loop thread has
  // left: until then another thread may still be submitting to it.
  if (connection_pool != nullptr) ldap_pvt_thread_pool_destroy(&connection_pool, 1);
  // Accept tasks in the pool are given listener pointers, so the listeners may go only after the
  // pool has finished.
  destroy_listeners();
  ch_free(daemon_tids);
  daemon_tids = nullptr;
  return result;
}

int vdsd_daemon_destroy(void) {
  // Runs while the mutexes and pollers still exist, and on every call, whether or not
  // vdsd_daemon_init was reached.
  connections_destroy();
  if (daemon_inited) {
    for (int t = 0; t < threads_made; ++t) {
      for (int &fd : wake_pairs[t]) {
        if (fd < 0) continue;
        shutdown(fd, SHUT_RDWR);
        close(fd);
        fd = -1;
      }
      daemon_threads_state[t].dt_poller.reset();
      ldap_pvt_thread_mutex_destroy(&daemon_threads_state[t].dt_mutex);
    }
    threads_made = 0;
    daemon_inited = 0;
    ldap_pvt_thread_mutex_destroy(&tcpd_mutex);
  }
  return 0;
}

void vds_wake_listener(void) { daemon_wake(0); }

// The first SIGHUP asks for a gentle shutdown if the setting allows it; a second one, or any other
// signal, ends the loops directly. errno is put back because the interrupted code may be about to
// read it.
void vds_sig_shutdown(int sig) {
  const int saved = errno;
  if (sig == SIGHUP && global_gentlehup && vdsd_gentle_shutdown.load() == 0) {
    vdsd_gentle_shutdown = 1;
  } else {
    vdsd_shutdown = 1;
  }
  wake_all();
  errno = saved;
}

// Only thread 0 is woken and no flag is set; its new pass looks at the time-outs and the run queue
// again.
void vds_sig_wake(int) {
  const int saved = errno;
  daemon_wake(0);
  errno = saved;
}
