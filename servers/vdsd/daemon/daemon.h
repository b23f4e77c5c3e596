// The event loop: one to sixteen event-loop threads, each waiting on its own descriptors with a
// wake-up pair, turning readiness into pool tasks (accepts, connection reads) and waking the
// writers that wait for a writable socket; thread 0 also listens, enforces the idle and write
// time-outs, drives the run queue and carries out the shutdown.
//
// Every descriptor belongs to thread (descriptor & vdsd_daemon_mask). Any thread changes a
// descriptor's interest through the functions below, under that thread's mutex; lock order: a
// connection's c_mutex, then its writer locks, then an event-loop thread's mutex, then thread 0's.
//
// Part of daemon/. Includes the BER library and daemon's listener record; any part of the server
// may include it.
#pragma once

#include <atomic>
#include <ctime>

#include "core/listener.h"
#include "vds/ber.h"

// The shutdown state. vdsd_shutdown: 0 running, 1 requested, 2 abnormal condition.
// vdsd_gentle_shutdown: 0 none, 1 requested, 2 in progress. vdsd_abrupt_shutdown: thread 0
// closed the connections at once. Signal handlers write them, so they are atomics.
extern std::atomic<int> vdsd_shutdown;
extern std::atomic<int> vdsd_gentle_shutdown;
extern std::atomic<int> vdsd_abrupt_shutdown;
// Size of the descriptor and connection tables: the process's limit on open descriptors, at
// most VDS_MAX_DESCRIPTORS; a descriptor not below it is refused.
extern int dtblsize;
inline constexpr int VDS_MAX_DESCRIPTORS = 1 << 20;

// How the event-loop threads wait: epoll (the default; a wait costs nothing per idle
// descriptor) or poll. Read when the threads start.
enum class PollerKind { kEpoll, kPoll };
extern PollerKind vdsd_poller_kind;

// ---- Descriptor table ----------------------------------------------------------------------------

// Adds the descriptor with read interest to thread t's table (t < 0: the descriptor's own
// thread), counted as active when is_active, and wakes that thread.
void vdsd_add(int sd, int is_active, Listener *listener, int t);
void vdsd_add_internal(int sd, int is_active);
// Takes the descriptor out of its thread's table, frees the Sockbuf when one is given (which
// closes the socket), unmutes one listener when accepts ran out of descriptors, releases the
// thread's mutex (also when `locked` says the caller holds it), and wakes the thread when asked
// or while a gentle shutdown is in progress.
void vdsd_remove(int sd, Sockbuf *sb, int was_active, int wake, int locked);
void vdsd_set_read(int sd, int wake);
// 1 when the descriptor is not in the table, else 0 with read interest cleared.
int vdsd_clr_read(int sd, int wake);
// Sets write interest; with bit 2 of wake and a write time-out configured, notes when the first
// writer started waiting. Wakes the thread when wake is not 0.
void vdsd_set_write(int sd, int wake);
void vdsd_clr_write(int sd, int wake);
// When the first writer started waiting for a writable socket (0: none), and clearing it when
// it still is the time given.
std::time_t vdsd_get_writetime(void);
void vdsd_clr_writetime(std::time_t since);
// Shuts the socket down both ways and closes it.
void vdsd_close(int sd);

// ---- Life cycle ----------------------------------------------------------------------------------

// Sets up thread 0's wake-up pair and mutex and the table size, then opens the listeners:
// 0, or an error (the listeners could not all be opened).
int vdsd_daemon_init(const char *urls);
// Runs the event-loop threads until the server stops, then frees the listeners: 0, or -1 when
// listening failed, or the error of a thread or wake-up pair that could not be made.
int vdsd_daemon(void);
// Frees the connection table and, once, the wake-up pairs and mutexes of the threads; 0.
int vdsd_daemon_destroy(void);
// Wakes event-loop thread 0.
void vds_wake_listener(void);

// ---- Accepting -----------------------------------------------------------------------------------

// Marks the listener busy and submits an accept task for it: 0 or the pool's error.
int vds_listener_activate(Listener *listener);
// Accepts one connection on the listener (always 0).
int vds_listener(Listener *listener);

// ---- Signals -------------------------------------------------------------------------------------

// Sets the shutdown state (SIGHUP with gentlehup: a gentle shutdown) and wakes every thread.
void vds_sig_shutdown(int sig);
// Wakes thread 0.
void vds_sig_wake(int sig);
