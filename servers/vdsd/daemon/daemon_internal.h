// The event-loop threads' shared state, for the files of daemon/ only: one DaemonThread per
// thread with its mutex, counts and poller, the wake-up pairs, and the marks guarded by thread
// 0's mutex.
#pragma once

#include <atomic>
#include <cstring>
#include <ctime>
#include <memory>

#include "base/thread_settings.h"
#include "core/connection.h"
#include "daemon/daemon.h"
#include "daemon/poller.h"
#include "vds/threads.h"

inline constexpr int VDS_MAX_DAEMON_THREADS = 16;

struct DaemonThread {
  ldap_pvt_thread_mutex_t dt_mutex;  // guards the record
  int dt_nactives;                   // accepted connections in the table
  int dt_nwriters;                   // descriptors with write interest
  int dt_nfds;                       // highest descriptor ever added, plus one
  std::unique_ptr<Poller> dt_poller;  // the table and its read and write interest
};

extern DaemonThread daemon_threads_state[VDS_MAX_DAEMON_THREADS];
// [0] is in its thread's table and drained when readable; [1] receives the waking byte.
extern int wake_pairs[VDS_MAX_DAEMON_THREADS][2];
// Listeners muted because accept ran out of descriptors; guarded by thread 0's dt_mutex.
extern int emfile_count;
// When the first writer started waiting for a writable socket; guarded by thread 0's dt_mutex.
extern std::time_t write_wait_since;
// Serialises the host access checks.
extern ldap_pvt_thread_mutex_t tcpd_mutex;

inline int daemon_thread_of(int sd) { return sd & vdsd_daemon_mask; }

// The system's text for an error number, "unknown error" when it has none.
inline const char *daemon_error_text(int err) {
  const char *text = std::strerror(err);
  return text != nullptr ? text : "unknown error";
}

// Writes one byte to the thread's wake-up pair (async-signal-safe; errno is kept).
void daemon_wake(int t);
// vdsd_set_read with a wake-up, for a caller that holds the connection's mutex (under which the
// descriptor is removed): the kernel call that arms the descriptor is made outside the event-loop
// thread's mutex, so that the threads re-arming connections do not wait on each other's calls.
void vdsd_set_read_held(int sd);
// vdsd_clr_read without a wake-up as a read pass starts on a report of the descriptor, which
// the pass takes (it reads until the socket runs dry): 0, or 1 when it is not in the table.
int vdsd_clr_read_for_pass(int sd);
// Whether a report of the descriptor said that the peer closed its side (a FIN or a reset);
// made without the thread's mutex.
bool vdsd_peer_closed(int sd);

// ---- Connection fields read outside the lock that guards them ---------------------------------
// The slot and connection states (under c_mutex), the waiting writer (under c_waitwrite_mutex)
// and the SASL bind in progress (under c_mutex) are also looked at without those locks, so
// they are always read and written as atomics.

inline int conn_state(Connection *c) {
  return std::atomic_ref<int>(c->c_conn_state).load(std::memory_order_relaxed);
}
inline void set_conn_state(Connection *c, int state) {
  std::atomic_ref<int>(c->c_conn_state).store(state, std::memory_order_relaxed);
}
inline int struct_state(Connection *c) {
  return std::atomic_ref<int>(c->c_struct_state).load(std::memory_order_relaxed);
}
inline void set_struct_state(Connection *c, int state) {
  std::atomic_ref<int>(c->c_struct_state).store(state, std::memory_order_relaxed);
}
inline bool write_waiting(Connection *c) {
  return std::atomic_ref<unsigned char>(c->c_writewaiter).load(std::memory_order_relaxed) != 0;
}
inline void set_write_waiting(Connection *c, bool on) {
  std::atomic_ref<unsigned char>(c->c_writewaiter).store(on ? 1 : 0, std::memory_order_relaxed);
}
// The count of the connection's executing operations changes under c_mutex; an ending
// operation also reads it without the lock, to guess whether its output must leave now.
inline std::int64_t executing_unlocked(Connection *c) {
  return std::atomic_ref<std::int64_t>(c->c_nops_executing).load(std::memory_order_relaxed);
}
inline void set_executing(Connection *c, std::int64_t n) {
  std::atomic_ref<std::int64_t>(c->c_nops_executing).store(n, std::memory_order_relaxed);
}
inline void count_executing(Connection *c, int delta) {
  set_executing(c, c->c_nops_executing + delta);
}
inline bool sasl_bind_running(Connection *c) {
  return std::atomic_ref<unsigned char>(c->c_sasl_bind_in_progress)
             .load(std::memory_order_relaxed) != 0;
}
inline void set_sasl_bind_running(Connection *c, bool on) {
  std::atomic_ref<unsigned char>(c->c_sasl_bind_in_progress)
      .store(on ? 1 : 0, std::memory_order_relaxed);
}

// A change of the connection's stream layers is due at its next read pass: the TLS handshake
// that StartTLS prepared, or the SASL security layer that a bind negotiated (caller holds
// c_mutex).
inline bool layers_change_due(const Connection *c) {
  return (c->c_is_tls && c->c_needs_tls_accept) || c->c_sasl_layers;
}

// The table's record of a descriptor.
Connection *connection_slot(int sd);
// Drops the responses waiting in the connection for its writer, and with free_it lets go of
// their buffers (no writer is left).
void connection_output_reset(Connection *c, bool free_it);
