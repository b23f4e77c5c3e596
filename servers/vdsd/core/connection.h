// The connection record: one per socket descriptor in the connection table, reused and never
// freed before shutdown. The daemon part sets connections up, reads their requests, writes
// their responses and tears them down; every other part reads the record and calls through
// its five send slots.
//
// Part of core/. Includes the BER and thread libraries and core's authorisation, operation,
// reply and paged-results records; the daemon's listener record is named, not included. Any
// part of the server may include it.
#pragma once

#include <cstdint>
#include <ctime>

#include "core/authz_info.h"
#include "core/operation.h"
#include "core/paged_results_state.h"
#include "core/reply.h"
#include "vds/ber.h"
#include "vds/threads.h"

struct BackendDB;
struct Listener;

// Slot states (c_struct_state).
inline constexpr int VDS_C_UNINITIALIZED = 0;  // never used; no mutexes yet
inline constexpr int VDS_C_UNUSED = 1;         // free
inline constexpr int VDS_C_USED = 2;
inline constexpr int VDS_C_DESTROYING = 3;  // being torn down

// Connection states (c_conn_state).
inline constexpr int VDS_C_INVALID = 0;
inline constexpr int VDS_C_FRESH = 1;
inline constexpr int VDS_C_CLOSING = 2;
inline constexpr int VDS_C_OPEN = 3;
inline constexpr int VDS_C_BINDING = 4;
inline constexpr int VDS_C_CLIENT = 5;

// Flags of connection_init.
inline constexpr int CONN_FLAG_TLS = 1;
inline constexpr int CONN_FLAG_CLIENT = 4;
inline constexpr int CONN_FLAG_LOCAL = 8;

// The send slots: a result, a search entry, a search reference, an extended result and an
// intermediate response of the operation.
typedef void SendResultFunc(Operation *op, Reply *rs);
typedef int SendSearchFunc(Operation *op, Reply *rs);
// The task of a client connection: run when its socket is readable or the server shuts down.
typedef void *ClientConnectionFunc(ThreadContext *ctx, void *arg);

// Responses that wait in a connection for its writer (the daemon's writer owns the record).
struct ConnectionOutput;

struct Connection {
  // Read by every request, mostly without a lock, and written rarely: kept off the lines that
  // the record lock and the writers change at every request, which move between the threads
  // that run the connection's operations.
  int c_struct_state;               // VDS_C_UNINITIALIZED ...
  int c_conn_state;                 // VDS_C_INVALID ...
  int c_index;                      // the slot's position in the table (-1 in a fake connection)
  int c_sd;                         // the descriptor; -1 when none
  const char *c_close_reason;       // static text; "?" while not closing; none after an unbind
  Sockbuf *c_sockbuf;               // the byte stream; owned
  std::time_t c_start_time;         // when the connection was accepted
  unsigned long c_conn_id;          // "conn="; all ones when released and in fake connections
  berval c_peer_domain;             // "unknown", "local", or empty for client connections (owned)
  berval c_peer_name;               // the peer's address (owned)
  Listener *c_listener;             // the listener that accepted it; not owned
  berval c_sasl_bind_mech;          // mechanism of a SASL bind in progress (owned)
  berval c_sasl_dn;                 // DN kept during a SASL exchange
  berval c_sasl_authz_dn;           // authorisation DN established by SASL (owned)
  BackendDB *c_authz_backend;       // the database that authenticated the client
  void *c_authz_cookie;             // a value kept for that database
  AuthzInfo c_authz;                // the bound identity: method, mechanism, DN, strengths
  int c_protocol;                   // protocol version set by bind; 0 until then
  OperationQueue c_pending_ops;     // deferred operations
  ldap_pvt_thread_mutex_t c_waitwrite_mutex;  // guards c_writewaiter and the writable wait
  ldap_pvt_thread_cond_t c_waitwrite_cond;    // the socket became writable or closes
  unsigned char c_sasl_bind_in_progress;      // other requests are refused meanwhile
  unsigned char c_writewaiter;                // a writer waits for the socket to become writable
  unsigned char c_is_tls;
  unsigned char c_needs_tls_accept;  // the next read completes the TLS handshake
  unsigned char c_sasl_layers;       // a SASL layer is installed before the next read
  unsigned char c_sasl_done;         // a SASL bind has completed once
  void *c_sasl_authctx;              // SASL server context
  void *c_sasl_sockctx;              // SASL security-layer context
  void *c_sasl_extra;                // further SASL state
  Operation *c_sasl_bindop;          // the SASL bind operation now running
  PagedResultsState c_paged_state;
  std::int64_t c_nops_pending;      // operations on c_pending_ops
  // The start of its operations' log prefixes, "conn=N op=" (under c_mutex), written for the
  // connection number c_log_prefix_id; empty (length 0) until the first operation is queued.
  unsigned long c_log_prefix_id;
  unsigned char c_log_prefix_len;
  char c_log_prefix[32];
  std::int64_t c_nwrite;                // write-ready wake-ups
  void *c_extensions;                   // extension data of other modules
  ClientConnectionFunc *c_client_func;  // client connections: the task to run
  void *c_client_arg;
  SendResultFunc *c_send_ldap_result;
  SendSearchFunc *c_send_search_entry;
  SendSearchFunc *c_send_search_reference;
  SendResultFunc *c_send_ldap_extended;
  SendResultFunc *c_send_ldap_intermediate;

  // The record lock and what every request changes under it, on lines of their own.
  alignas(64) ldap_pvt_thread_mutex_t c_mutex;  // guards the record, except the writer fields
  std::time_t c_activity_time;                  // last fetch by its descriptor
  OperationQueue c_ops;                         // operations queued to run or running
  BerElement *c_currentber;                     // the request being read; owned
  std::int64_t c_nops_received;                 // requests read; the number of the next operation
  std::int64_t c_nops_executing;                // operations on c_ops
  std::int64_t c_nops_completed;                // operations finished
  // Operations on c_ops waiting for a worker (o_awaiting_worker), read and written only as an
  // atomic (std::atomic_ref): changed under c_mutex, stored with release, so that a pool task
  // of the connection that loads 0 (acquire) may skip c_mutex.
  int c_nops_awaiting_worker;
  std::int64_t c_nget;   // fetches by descriptor
  std::int64_t c_nread;  // read passes

  // The writers' lock and what every write changes under it, on lines of their own.
  alignas(64) ldap_pvt_thread_mutex_t c_write_mutex;  // serialises writers (c_writers, c_writing)
  int c_writers;            // writers waiting or writing; negative while closing
  unsigned char c_writing;  // a writer is writing
  // Whether c_output keeps responses for a later writer, read and written only as an atomic
  // (std::atomic_ref): changed under c_write_mutex, so that a thread that finds it 0 may skip
  // that lock when it would only look for kept output to send.
  int c_output_held;
  // Responses waiting for the writer (under c_write_mutex); owned.
  ConnectionOutput *c_output;
  ldap_pvt_thread_cond_t c_write_cond;  // writers wait here for their turn
};

// The bound identity under the names the rest of the server uses for it.
#define c_authmech c_authz.sai_mech
#define c_dn c_authz.sai_dn
#define c_ndn c_authz.sai_ndn
