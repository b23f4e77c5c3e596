// The event-loop threads' descriptor tables: adding and removing descriptors, read and write
// interest, the writers' waiting time, and waking a thread.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "base/connection_settings.h"
#include "base/log.h"
#include "daemon/daemon_internal.h"
#include "vds/util.h"

namespace {

// A change of interest reaches a waiting thread by itself with epoll; poll needs the wake.
bool change_needs_wake(int t) { return daemon_threads_state[t].dt_poller->needs_wake(); }

// With thread t's mutex held: unmutes the first muted listener other than sd after a descriptor
// was released while accepts ran out of descriptors. The listener's thread to wake, or -1.
int unmute_one_listener(int t, int sd) {
  DaemonThread &t0 = daemon_threads_state[0];
  if (t != 0) ldap_pvt_thread_mutex_lock(&t0.dt_mutex);
  int wake = -1;
  if (emfile_count != 0 && listeners_open.load() && vds_listeners != nullptr) {
    Listener *found = nullptr;
    for (Listener **l = vds_listeners; *l != nullptr; ++l) {
      if ((*l)->ls_sd != -1 && (*l)->ls_sd != sd && (*l)->ls_mute.load()) {
        found = *l;
        break;
      }
    }
    if (found != nullptr) {
      found->ls_mute = 0;
      --emfile_count;
      wake = daemon_thread_of(found->ls_sd);
    } else {
      emfile_count = 0;
    }
  }
  if (t != 0) ldap_pvt_thread_mutex_unlock(&t0.dt_mutex);
  return wake;
}

}  // namespace

void daemon_wake(int t) {
  const int fd = wake_pairs[t][1];
  if (fd < 0) return;
  const int saved = errno;
  if (write(fd, "0", 1) < 0) {
    // A full pipe already holds a wake-up.
  }
  errno = saved;
}

void vdsd_add(int sd, int is_active, Listener *listener, int t) {
  if (t < 0) t = daemon_thread_of(sd);
  DaemonThread &dt = daemon_threads_state[t];
  {
    MutexLock lock(&dt.dt_mutex);
    BER_ASSERT(!dt.dt_poller->in_table(sd));
    // Active descriptors are the clients' connections, whose read passes read until the socket
    // runs dry: they need no re-arming after each pass. Listeners, wake-up pairs and client
    // connections of the server itself are reported again while they stay ready.
    if (!dt.dt_poller->add(sd, is_active != 0)) {
      const int err = errno;
      vds_log(VDS_LOG_ANY, "daemon: cannot watch descriptor %d errno=%d\n", sd, err);
    }
    if (is_active) ++dt.dt_nactives;
    if (sd >= dt.dt_nfds) dt.dt_nfds = sd + 1;
    vds_log(VDS_LOG_CONNS, "daemon: added %ldr%s listener=%p\n", static_cast<long>(sd),
            is_active ? " (active)" : "", static_cast<void *>(listener));
  }
  daemon_wake(t);
}

void vdsd_add_internal(int sd, int is_active) { vdsd_add(sd, is_active, nullptr, -1); }

void vdsd_remove(int sd, Sockbuf *sb, int was_active, int wake, int locked) {
  const int t = daemon_thread_of(sd);
  DaemonThread &dt = daemon_threads_state[t];
  if (!locked) ldap_pvt_thread_mutex_lock(&dt.dt_mutex);
  BER_ASSERT(dt.dt_poller->in_table(sd));
  if (was_active) --dt.dt_nactives;
  const bool had_read = dt.dt_poller->reading(sd);
  const bool had_write = dt.dt_poller->writing(sd);
  if (had_write) --dt.dt_nwriters;
  vds_log(VDS_LOG_CONNS, "daemon: removing %ld%s%s\n", static_cast<long>(sd),
          had_read ? "r" : "", had_write ? "w" : "");
  dt.dt_poller->remove(sd);
  if (sb != nullptr) ber_sockbuf_free(sb);

  // A listener taken back after a shortage of descriptors is watched again at its thread's next
  // pass, so that thread is woken whatever the caller asked: it may have nothing else to do.
  const int listener_thread = unmute_one_listener(t, sd);
  ldap_pvt_thread_mutex_unlock(&dt.dt_mutex);
  if (listener_thread >= 0 && listener_thread != t) daemon_wake(listener_thread);
  if (wake || vdsd_gentle_shutdown.load() == 2 || listener_thread == t) daemon_wake(t);
}

void vdsd_set_read(int sd, int wake) {
  const int t = daemon_thread_of(sd);
  DaemonThread &dt = daemon_threads_state[t];
  bool newly = false;
  {
    MutexLock lock(&dt.dt_mutex);
    newly = dt.dt_poller->set_read(sd, true);
  }
  if (newly && wake && change_needs_wake(t)) daemon_wake(t);
}

void vdsd_set_read_held(int sd) {
  const int t = daemon_thread_of(sd);
  DaemonThread &dt = daemon_threads_state[t];
  // Most passes end with nothing for the kernel to do: read interest comes back in one step,
  // without the thread's mutex, which the loop and every other pass take.
  if (dt.dt_poller->read_back_without_call(sd)) return;
  bool call = false;
  bool newly = false;
  std::uint32_t mask = 0;
  {
    MutexLock lock(&dt.dt_mutex);
    newly = dt.dt_poller->set_read_outside(sd, &call);
    mask = call ? dt.dt_poller->outside_mask(sd) : 0;
  }
  while (mask != 0) {
    dt.dt_poller->call_kernel(sd, mask);
    MutexLock lock(&dt.dt_mutex);
    mask = dt.dt_poller->more_calls(sd);
  }
  if (newly && change_needs_wake(t)) daemon_wake(t);
}

namespace {

}  // namespace

int vdsd_clr_read(int sd, int wake) {
  const int t = daemon_thread_of(sd);
  DaemonThread &dt = daemon_threads_state[t];
  {
    MutexLock lock(&dt.dt_mutex);
    if (!dt.dt_poller->in_table(sd)) return 1;
    dt.dt_poller->set_read(sd, false);
  }
  if (wake && change_needs_wake(t)) daemon_wake(t);
  return 0;
}

// Made in one step on the descriptor's state, without the thread's mutex.
int vdsd_clr_read_for_pass(int sd) {
  return daemon_threads_state[daemon_thread_of(sd)].dt_poller->start_reading(sd) ? 0 : 1;
}

bool vdsd_peer_closed(int sd) {
  return daemon_threads_state[daemon_thread_of(sd)].dt_poller->hung_up(sd);
}

void vdsd_set_write(int sd, int wake) {
  const int t = daemon_thread_of(sd);
  DaemonThread &dt = daemon_threads_state[t];
  ldap_pvt_thread_mutex_lock(&dt.dt_mutex);
  BER_ASSERT(dt.dt_poller->in_table(sd));
  if (dt.dt_poller->set_write(sd, true)) ++dt.dt_nwriters;
  bool started_waiting = false;
  if ((wake & 2) && global_writetimeout > 0) {
    DaemonThread &t0 = daemon_threads_state[0];
    if (t != 0) ldap_pvt_thread_mutex_lock(&t0.dt_mutex);
    if (write_wait_since == 0) {
      write_wait_since = std::time(nullptr);
      started_waiting = true;
    }
    if (t != 0) ldap_pvt_thread_mutex_unlock(&t0.dt_mutex);
  }
  ldap_pvt_thread_mutex_unlock(&dt.dt_mutex);
  if (wake && change_needs_wake(t)) daemon_wake(t);
  // Thread 0 bounds its wait by the write time-out from now on.
  if (started_waiting && (t != 0 || !change_needs_wake(t))) daemon_wake(0);
}

void vdsd_clr_write(int sd, int wake) {
  const int t = daemon_thread_of(sd);
  DaemonThread &dt = daemon_threads_state[t];
  {
    MutexLock lock(&dt.dt_mutex);
    if (dt.dt_poller->writing(sd)) {
      BER_ASSERT(dt.dt_poller->in_table(sd));
      dt.dt_poller->set_write(sd, false);
      --dt.dt_nwriters;
    }
  }
  if (wake && change_needs_wake(t)) daemon_wake(t);
}

std::time_t vdsd_get_writetime(void) {
  DaemonThread &t0 = daemon_threads_state[0];
  MutexLock lock(&t0.dt_mutex);
  const std::time_t since = write_wait_since;
  return since;
}

void vdsd_clr_writetime(std::time_t since) {
  DaemonThread &t0 = daemon_threads_state[0];
  MutexLock lock(&t0.dt_mutex);
  if (write_wait_since == since) write_wait_since = 0;
}

void vdsd_close(int sd) {
  vds_log(VDS_LOG_CONNS, "daemon: closing %ld\n", static_cast<long>(sd));
  shutdown(sd, SHUT_RDWR);
  close(sd);
}
