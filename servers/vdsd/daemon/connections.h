// The connection table and the life of a connection: setting a slot up for an accepted socket,
// fetching it by descriptor, closing and tearing it down, walks over the connections in use,
// idle and write time-outs; reading requests into operations, deferring them, dispatching them
// to the request handlers on the worker pool, and the writable-socket events of the writers.
//
// Locking: c_mutex guards a connection's record except its writer fields (c_writers, c_writing
// and c_output under c_write_mutex, c_writewaiter under c_waitwrite_mutex). Order: c_mutex, then
// conn_table_mutex; c_mutex is never taken while a writer lock is held; c_write_mutex before
// c_waitwrite_mutex; writer locks before an event-loop thread's mutex.
//
// Part of daemon/. Includes core's connection, operation and reply records; any part of the
// server may include it.
#pragma once

#include <ctime>

#include "core/connection.h"
#include "core/operation.h"
#include "core/reply.h"
#include "vds/threads.h"

// The first connection number given out; numbers below it are never those of an accepted
// connection.
inline constexpr unsigned long VDS_FIRST_CONN_ID = 1000;

// ---- Request handlers ----------------------------------------------------------------------------

// A request decoder: (Operation, Reply) -> an LDAP result code, RESULT_DISCONNECT after a notice
// of disconnection, or RESULT_NO_REPLY.
typedef int RequestHandler(Operation *op, Reply *rs);
// The decoders by operation index (vds_req2op): do_bind, do_unbind, do_search, do_compare,
// do_modify, do_modrdn, do_add, do_delete, do_abandon, do_extended. The request handlers fill
// it; an empty slot is answered like an unknown request.
extern RequestHandler *vds_request_handlers[VDS_OP_LAST];

// ---- SASL on connections ------------------------------------------------------------------------

// Access control's per-connection SASL functions, installed by it at start-up; an empty slot is
// not called. csh_open makes the connection's SASL context (c_sasl_authctx), csh_external gives
// it the strength and the identity of the transport (a local peer's credentials, a TLS client's
// DN; none when there is none), csh_close disposes of the SASL contexts.
struct ConnectionSaslHooks {
  int (*csh_open)(Connection *c, int reopen);
  int (*csh_external)(Connection *c, unsigned ssf, berval *authid);
  int (*csh_close)(Connection *c);
};
extern ConnectionSaslHooks connection_sasl_hooks;

// ---- The table -----------------------------------------------------------------------------------

// Creates the table of dtblsize slots: 0, or -1 when it exists.
int connections_init(void);
// Frees it: 0, or -1 when there is none.
int connections_destroy(void);
// Sets up the slot of an accepted socket (or, with CONN_FLAG_CLIENT, of an outgoing client
// socket) and adds it to the event loop; the authentication id (may be none) is the local
// peer's identity for SASL EXTERNAL. The record, or none for a descriptor of -1.
Connection *connection_init(int sd, Listener *listener, const char *domain, const char *peername,
                            int flags, unsigned ssf, berval *authid);
// The connection of a descriptor, locked, or none when the slot is not in use.
Connection *connection_get(int sd);
void connection_return(Connection *c);
// Starts closing the connection (caller holds c_mutex): read interest off, operations abandoned,
// writers told to give up.
void connection_closing(Connection *c, const char *why);
// Tears a closing connection down once no operation is left (caller holds c_mutex).
void connection_close(Connection *c);
// Tears the connection down now (caller holds c_mutex).
void connection_destroy(Connection *c);
// Abandons the running operations and frees the deferred ones (caller holds c_mutex).
void connection_abandon(Connection *c);
// Drops the bound identity: anonymous again, with the anonymous request size limit.
void connection2anonymous(Connection *c);
// 1 when the slot is in use and the connection open, binding or a client connection.
int connection_valid(Connection *c);
// Walks the connections in use, each returned locked; *index belongs to the caller.
Connection *connection_first(int *index);
Connection *connection_next(Connection *c, int *index);
void connection_done(Connection *c);
unsigned long connections_nextid(void);
// The monitor's letter for a connection state.
const char *connection_state2str(int state);
// Closes the connections idle or waiting to write for too long: how many.
int connections_timeout_idle(std::time_t now);
// Closes every connection that runs no operation or has a writer waiting.
void connections_drop(void);
// Closes all connections (a client connection's task is run so its owner sees the shutdown).
int connections_shutdown(void);

// ---- Reading and dispatching ---------------------------------------------------------------------

// What one read pass found: the first operation read (run by the reading thread itself; later
// ones of the pass go to the pool) or a client connection's task.
struct ReadInfo {
  Operation *ri_op;
  ClientConnectionFunc *ri_func;
  void *ri_arg;
  ThreadContext *ri_ctx;
  int ri_op_submitted;  // ri_op was handed to the pool (a reading thread never does so now)
  // Later operations of the pass wait for a worker of the connection, and the pool task for
  // them is still to be queued: the reading thread queues it once it has let go of the
  // connection, so that the worker taking it does not wait for the rest of the pass.
  int ri_task_due;
};

// From the event loop: read interest off, then a read task on the pool: 0, 1 when the
// descriptor is not in the table, or the pool's error.
int connection_read_activate(int sd);
// One read pass over the descriptor's connection: 0, or -1 without a connection.
int connection_read(int sd, ReadInfo *ri);
// Reads one request (caller holds c_mutex): 0 an operation was made, 1 no whole request is
// there yet, -1 a protocol or limit error, -2 a read error.
int connection_input(Connection *c, ReadInfo *ri);
// The element of a request whose operation ended on this thread: emptied and kept (a few per
// thread) for the next requests read here, instead of new ones from the heap.
void connection_request_element_keep(BerElement *ber);
// Gives the operation the connection's identity and queues it on c_ops (caller holds c_mutex).
void connection_op_queue(Operation *op);
// Queues the operation to wait for a worker of its connection, with a pool task of the
// connection queued for it unless one is: 0 or the pool's error.
int connection_op_activate(Operation *op);
// The parts of that (caller holds c_mutex but for the submit): marks a queued operation as
// waiting for a worker, true when none waited before, so that a pool task of the connection
// is to be queued for it; queues that task (0 or the pool's error); and after a refused task,
// takes the waiting operations off the connection and frees them, with the log line.
bool connection_op_await(Operation *op);
int connection_submit_task(Connection *c);
void connection_drop_waiting(Connection *c, int rc);
// Runs one operation, then unlinks and frees it (and runs those of its connection that it
// starts or that wait for a worker, up to a few).
void *connection_operation(ThreadContext *ctx, void *arg_v);
// Starts deferred operations, or finishes a close (caller holds c_mutex); 0.
int connection_resched(Connection *c);
void connection_init_log_prefix(Operation *op);
// The callback pushed on every bind: settles the connection's SASL state when the bind's result
// is sent; the clean-up runs when none was. Both return RESULT_CONTINUE.
int connection_bind_cb(Operation *op, Reply *rs);
int connection_bind_cleanup_cb(Operation *op, Reply *rs);
// From the event loop: the socket became writable: 0, or -1 without a connection.
int connection_write(int sd);
// Makes the writers of a closing connection give up, and waits until they have.
void connection_wake_writers(Connection *c);

// ---- Cancel hand-shake ---------------------------------------------------------------------------

// Sets the operation's cancel state and wakes every thread waiting for a change of it. The
// cancel extended operation and the operation's task hand the state over with these two.
void connection_cancel_state(Operation *op, int state);
// Waits until the cancel state is one of the two given; returns it.
int connection_cancel_wait(Operation *op, int state_a, int state_b);

// ---- Counters ------------------------------------------------------------------------------------

// Attaches the calling worker's statistics block to the operation, making it on first use (ctx
// is the calling thread's context); the block becomes the thread's own (vds_own_counters).
void conn_counter_init(Operation *op, ThreadContext *ctx);
// Folds a worker's block into vds_counters and frees it (the thread context's release function).
void conn_counter_destroy(void *key, void *data);
