// Connections and operations that no client sent. A fake connection is a caller's record that
// looks like a client's to the rest of the server (a connection number, the five senders, a
// log prefix) without a socket; it is never in the connection table and never locked, and its
// operation gets the calling thread's operation memory. A client connection is a table slot
// for an outgoing socket (a replication consumer's) that runs a task when the socket becomes
// readable instead of reading requests.
//
// Part of daemon/. Includes core's connection and operation records.
#pragma once

#include "core/connection.h"
#include "core/operation.h"
#include "vds/threads.h"

// Sets up the fake connection and the operation of the block (zero-filled here) on the
// thread: with a fresh operation memory context, or (fresh 0) the thread's existing one.
void connection_fake_init(Connection *conn, OperationBuffer *opbuf, ThreadContext *ctx);
void connection_fake_init2(Connection *conn, OperationBuffer *opbuf, ThreadContext *ctx,
                           int fresh);
// Gives the operation the thread's memory, thread and the global counters, and ties it to the
// connection (log prefix included).
void operation_fake_init(Connection *conn, Operation *op, ThreadContext *ctx, int fresh);
// Gives a fake connection the next connection number.
void connection_assign_nextid(Connection *conn);

// Registers an outgoing socket: its slot runs task(arg) on the pool when the socket is
// readable (and once at shutdown). The record (unlocked), or none when the slot cannot be set
// up. The socket stays the caller's.
Connection *connection_client_setup(int sd, ClientConnectionFunc *task, void *arg);
// Turns read interest on again, when the task wants more.
void connection_client_enable(Connection *conn);
// Releases the slot and takes the socket out of the event loop; the caller closes the socket.
void connection_client_stop(Connection *conn);
