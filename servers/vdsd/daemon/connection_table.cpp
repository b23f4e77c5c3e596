// The connection table: its slots, setting one up for a socket, fetching by descriptor,
// closing, abandoning and tearing down, the walks over the connections in use, the idle and
// write time-outs, dropping and the shutdown of all connections.
#include <pthread.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "base/connection_settings.h"
#include "base/log.h"
#include "base/thread_settings.h"
#include "core/backend.h"
#include "core/backend_checks.h"
#include "daemon/connections.h"
#include "daemon/daemon_internal.h"
#include "memory/memory.h"
#include "send/send.h"
#include "vds/ldap.h"
#include "vds/util.h"

ConnectionSaslHooks connection_sasl_hooks = {nullptr, nullptr, nullptr};

namespace {

// Close reasons of this file; "connection lost" is the one an unbind's close replaces.
constexpr const char kReasonNone[] = "?";
constexpr const char kReasonLost[] = "connection lost";

Connection *connections = nullptr;
// The table's allocation: one slot more than the table, so that the slots can start where a
// slot's alignment (the lines of its locks) wants them.
void *connections_block = nullptr;
ldap_pvt_thread_mutex_t conn_table_mutex;
ldap_pvt_thread_mutex_t conn_id_mutex;
unsigned long conn_next_id = VDS_FIRST_CONN_ID;

// Slots are zero-filled and their pages untouched until used, so a large table costs nothing
// until descriptors are served. A zero-filled mutex or condition is the statically initialised
// one, so a slot's locks are usable before the slot is first set up.
bool zero_is_initialiser() {
  const pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
  const pthread_cond_t c = PTHREAD_COND_INITIALIZER;
  static const char zeros[sizeof(pthread_mutex_t) + sizeof(pthread_cond_t)] = {};
  return std::memcmp(&m, zeros, sizeof m) == 0 && std::memcmp(&c, zeros, sizeof c) == 0;
}

Sockbuf *new_sockbuf() {
  Sockbuf *sb = ber_sockbuf_alloc();
  BER_ASSERT(sb != NULL);
  ber_sockbuf_ctrl(sb, LBER_SB_OPT_SET_MAX_INCOMING, &sockbuf_max_incoming);
  return sb;
}

void free_bv(berval *bv) {
  if (bv->bv_val != nullptr) ch_free(bv->bv_val);
  BER_BVZERO(bv);
}

// Closes a connection that runs nothing: the walks' way of closing.
void close_now(Connection *c, const char *why) {
  connection_closing(c, why);
  connection_close(c);
}

// What an open connection owns besides its Sockbuf, released when the table goes while it is
// still open.
void release_open_connection(Connection *c) {
  connection2anonymous(c);
  free_bv(&c->c_peer_domain);
  free_bv(&c->c_peer_name);
  free_bv(&c->c_sasl_bind_mech);
  if (connection_sasl_hooks.csh_close != nullptr) connection_sasl_hooks.csh_close(c);
  if (c->c_currentber != nullptr) ber_free(c->c_currentber, 1);
  c->c_currentber = nullptr;
  while (Operation *o = c->c_pending_ops.opq_first) {
    operation_queue_remove(&c->c_pending_ops, o);
    vds_op_free(o, nullptr);
  }
}

}  // namespace

Connection *connection_slot(int sd) { return &connections[sd]; }

int connections_init(void) {
  if (connections != nullptr) {
    vds_log(VDS_LOG_ANY, "connections_init: already initialized.\n");
    return -1;
  }
  BER_ASSERT(zero_is_initialiser());
  ldap_pvt_thread_mutex_init(&conn_table_mutex);
  ldap_pvt_thread_mutex_init(&conn_id_mutex);
  static_assert(sizeof(Connection) % alignof(Connection) == 0);
  connections_block = ch_calloc(static_cast<ber_len_t>(dtblsize) + 1, sizeof(Connection));
  const auto at = reinterpret_cast<std::uintptr_t>(connections_block);
  const std::uintptr_t aligned = (at + alignof(Connection) - 1) & ~(alignof(Connection) - 1);
  connections = reinterpret_cast<Connection *>(aligned);
  return 0;
}

int connections_destroy(void) {
  if (connections == nullptr) {
    vds_log(VDS_LOG_ANY, "connections_destroy: nothing to destroy.\n");
    return -1;
  }
  for (int i = 0; i < dtblsize; ++i) {
    Connection *c = &connections[i];
    if (c->c_struct_state == VDS_C_UNINITIALIZED) continue;
    // A connection still open (a gentle shutdown cut short) lets go of what it holds.
    if (c->c_struct_state == VDS_C_USED) release_open_connection(c);
    if (c->c_sockbuf != nullptr) ber_sockbuf_free(c->c_sockbuf);
    connection_output_reset(c, true);
    ldap_pvt_thread_mutex_destroy(&c->c_mutex);
    ldap_pvt_thread_mutex_destroy(&c->c_write_mutex);
    ldap_pvt_thread_mutex_destroy(&c->c_waitwrite_mutex);
    ldap_pvt_thread_cond_destroy(&c->c_write_cond);
    ldap_pvt_thread_cond_destroy(&c->c_waitwrite_cond);
  }
  ch_free(connections_block);
  connections_block = nullptr;
  connections = nullptr;
  ldap_pvt_thread_mutex_destroy(&conn_table_mutex);
  ldap_pvt_thread_mutex_destroy(&conn_id_mutex);
  return 0;
}

unsigned long connections_nextid(void) {
  MutexLock lock(&conn_id_mutex);
  const unsigned long id = conn_next_id++;
  return id;
}

Connection *connection_init(int sd, Listener *listener, const char *domain, const char *peername,
                            int flags, unsigned ssf, berval *authid) {
  if (sd == -1) {
    vds_log(VDS_LOG_ANY, "connection_init: init of socket %ld invalid.\n", static_cast<long>(sd));
    return nullptr;
  }
  BER_ASSERT(connections != NULL);
  BER_ASSERT(sd >= 0 && sd < dtblsize);
  BER_ASSERT(listener != NULL);
  BER_ASSERT(domain != NULL);
  BER_ASSERT(peername != NULL);

  Connection *c = &connections[sd];
  // A slot's first use sets up its record lock and its writers' lock as locks that spin a
  // little before they sleep: the reading thread and the operations of a connection hold them
  // for short whiles, and one that found them taken would otherwise sleep in the kernel until
  // a system call of the holder woke it. Nothing else touches the locks of a slot never used.
  if (struct_state(c) == VDS_C_UNINITIALIZED) {
    ldap_pvt_thread_mutex_init_short(&c->c_mutex);
    ldap_pvt_thread_mutex_init_short(&c->c_write_mutex);
  }
  ldap_pvt_thread_mutex_lock(&c->c_mutex);
  // Shutdown closes every open connection under its slot's mutex once vdsd_shutdown is set: a
  // connection accepted by a listener task still running then is refused here, or it would
  // outlive the SASL and backend state it takes. The test and a fresh slot's first state change
  // share the table's mutex with shutdown's look at the slot, so either shutdown sees the slot
  // taken (and waits for its mutex) or this sees vdsd_shutdown set.
  bool refused = false;
  bool fresh = false;
  {
    MutexLock lock(&conn_table_mutex);
    refused = !(flags & CONN_FLAG_CLIENT) && vdsd_shutdown != 0;
    fresh = c->c_struct_state == VDS_C_UNINITIALIZED;
    if (!refused && fresh) set_struct_state(c, VDS_C_UNUSED);
  }
  if (refused) {
    ldap_pvt_thread_mutex_unlock(&c->c_mutex);
    return nullptr;
  }
  if (fresh) {
    c->c_index = sd;
    c->c_send_ldap_result = vds_send_ldap_result;
    c->c_send_ldap_extended = vds_send_ldap_extended;
    c->c_send_search_entry = vds_send_search_entry;
    c->c_send_search_reference = vds_send_search_reference;
    c->c_send_ldap_intermediate = vds_send_ldap_intermediate;
    operation_queue_init(&c->c_ops);
    operation_queue_init(&c->c_pending_ops);
    c->c_sockbuf = new_sockbuf();
    c->c_currentber = nullptr;
  } else {
    BER_ASSERT(c->c_struct_state == VDS_C_UNUSED);
  }
  BER_ASSERT(BER_BVISNULL(&c->c_authmech));
  BER_ASSERT(BER_BVISNULL(&c->c_dn));
  BER_ASSERT(BER_BVISNULL(&c->c_ndn));
  BER_ASSERT(c->c_listener == NULL);
  BER_ASSERT(BER_BVISNULL(&c->c_peer_domain));
  BER_ASSERT(BER_BVISNULL(&c->c_peer_name));
  BER_ASSERT(c->c_ops.opq_first == NULL);
  BER_ASSERT(c->c_pending_ops.opq_first == NULL);
  BER_ASSERT(BER_BVISNULL(&c->c_sasl_bind_mech));
  BER_ASSERT(c->c_sasl_done == 0);
  BER_ASSERT(c->c_sasl_authctx == NULL);
  BER_ASSERT(c->c_sasl_sockctx == NULL);
  BER_ASSERT(c->c_sasl_extra == NULL);
  BER_ASSERT(c->c_sasl_bindop == NULL);
  BER_ASSERT(c->c_currentber == NULL);
  BER_ASSERT(!write_waiting(c));
  BER_ASSERT(c->c_writers == 0);

  c->c_listener = listener;
  c->c_sd = sd;

  if (flags & CONN_FLAG_CLIENT) {
    c->c_conn_id = 0;
    {
      MutexLock lock(&conn_table_mutex);
      set_conn_state(c, VDS_C_CLIENT);
      set_struct_state(c, VDS_C_USED);
    }
    c->c_close_reason = kReasonNone;
    ber_sockbuf_ctrl(c->c_sockbuf, LBER_SB_OPT_SET_FD, &sd);
    ldap_pvt_thread_mutex_unlock(&c->c_mutex);
    return c;
  }

  ber_str2bv(domain, 0, 1, &c->c_peer_domain);
  ber_str2bv(peername, 0, 1, &c->c_peer_name);
  c->c_nops_received = c->c_nops_pending = c->c_nops_completed = 0;
  set_executing(c, 0);
  c->c_nget = c->c_nread = c->c_nwrite = 0;
  c->c_protocol = 0;
  c->c_start_time = c->c_activity_time = std::time(nullptr);

  // The provider, its debug layer above it (the bytes on the wire), and the top debug layer
  // (the protocol's bytes, whose secrets it hides), all before any byte moves.
  const bool local = (flags & CONN_FLAG_LOCAL) != 0;
  ber_sockbuf_add_io(c->c_sockbuf, local ? &ber_sockbuf_io_fd : &ber_sockbuf_io_tcp,
                     LBER_SBIOD_LEVEL_PROVIDER, &sd);
  ber_sockbuf_add_io(c->c_sockbuf, &ber_sockbuf_io_debug, LBER_SBIOD_LEVEL_PROVIDER,
                     const_cast<char *>(local ? "ipc_" : "tcp_"));
  ber_sockbuf_add_io(c->c_sockbuf, &ber_sockbuf_io_debug, LBER_SBIOD_LEVEL_TOP,
                     const_cast<char *>("ldap_"));
  int on = 1;
  if (ber_sockbuf_ctrl(c->c_sockbuf, LBER_SB_OPT_SET_NONBLOCK, &on) < 0) {
    vds_log(VDS_LOG_ANY, "connection_init(%d, %s): set nonblocking failed\n", sd, peername);
  }

  c->c_conn_id = connections_nextid();
  {
    MutexLock lock(&conn_table_mutex);
    set_conn_state(c, VDS_C_FRESH);
    set_struct_state(c, VDS_C_USED);
  }

  c->c_close_reason = kReasonNone;
  c->c_authz.sai_ssf = c->c_authz.sai_transport_ssf = ssf;
  c->c_authz.sai_tls_ssf = 0;
  c->c_is_tls = c->c_needs_tls_accept = (flags & CONN_FLAG_TLS) ? 1 : 0;

  if (connection_sasl_hooks.csh_open != nullptr) connection_sasl_hooks.csh_open(c, 0);
  if (connection_sasl_hooks.csh_external != nullptr)
    connection_sasl_hooks.csh_external(c, ssf, authid);

  vdsd_add_internal(sd, 1);
  backend_connection_init(c);
  // Written before the connection's mutex is freed: a thread that reads the connection's first
  // request takes that mutex first, so no line of the connection comes before its ACCEPT.
  vds_log(VDS_LOG_STATS, "conn=%ld fd=%ld ACCEPT from %s (%s)\n",
          static_cast<long>(c->c_conn_id), static_cast<long>(sd), peername,
          listener->ls_name.bv_val);
  ldap_pvt_thread_mutex_unlock(&c->c_mutex);
  return c;
}

Connection *connection_get(int sd) {
  vds_log(VDS_LOG_ARGS, "connection_get(%ld)\n", static_cast<long>(sd));
  if (sd < 0 || sd >= dtblsize || connections == nullptr) return nullptr;
  Connection *c = &connections[sd];
  ldap_pvt_thread_mutex_lock(&c->c_mutex);
  if (c->c_struct_state == VDS_C_USED) {
    vds_log(VDS_LOG_TRACE, "connection_get(%d): got connid=%lu\n", sd, c->c_conn_id);
    ++c->c_nget;
    c->c_activity_time = std::time(nullptr);
    return c;
  }
  vds_log(VDS_LOG_CONNS, "connection_get(%d): connection not used\n", sd);
  ldap_pvt_thread_mutex_unlock(&c->c_mutex);
  return nullptr;
}

void connection_return(Connection *c) { ldap_pvt_thread_mutex_unlock(&c->c_mutex); }

int connection_valid(Connection *c) {
  const int state = conn_state(c);
  return struct_state(c) == VDS_C_USED &&
         (state == VDS_C_OPEN || state == VDS_C_BINDING || state == VDS_C_CLIENT);
}

const char *connection_state2str(int state) {
  switch (state) {
    case VDS_C_INVALID:
      return "!";
    case VDS_C_FRESH:
      return "|";
    case VDS_C_CLOSING:
      return "C";
    case VDS_C_OPEN:
      return "";
    case VDS_C_BINDING:
      return "B";
    case VDS_C_CLIENT:
      return "L";
    default:
      return "?";
  }
}

void connection_closing(Connection *c, const char *why) {
  if (c->c_struct_state != VDS_C_USED) return;
  if (c->c_conn_state != VDS_C_CLOSING) {
    vds_log(VDS_LOG_CONNS, "connection_closing: readying conn=%lu sd=%d for close\n",
            c->c_conn_id, c->c_sd);
    set_conn_state(c, VDS_C_CLOSING);
    c->c_close_reason = why;
    vdsd_clr_read(c->c_sd, 0);
    connection_abandon(c);
    connection_wake_writers(c);
  } else if (why == nullptr && c->c_close_reason != nullptr &&
             std::strcmp(c->c_close_reason, kReasonLost) == 0) {
    // The client closed its socket after its unbind: the close has no reason.
    c->c_close_reason = nullptr;
  }
}

void connection_close(Connection *c) {
  if (c->c_struct_state != VDS_C_USED) return;
  BER_ASSERT(c->c_conn_state == VDS_C_CLOSING);
  if (c->c_ops.opq_first == nullptr && c->c_pending_ops.opq_first == nullptr) {
    vds_log(VDS_LOG_TRACE, "connection_close: conn=%lu sd=%d\n", c->c_conn_id, c->c_sd);
    connection_destroy(c);
  } else {
    vds_log(VDS_LOG_CONNS, "connection_close: deferring conn=%lu sd=%d\n", c->c_conn_id, c->c_sd);
  }
}

void connection_abandon(Connection *c) {
  OperationBuffer abandon{};
  Operation *op = &abandon.ob_op;
  op->o_hdr = &abandon.ob_hdr;
  op->o_controls = abandon.ob_controls;
  op->o_hdr->oh_conn = c;
  op->o_hdr->oh_conn_id = c->c_conn_id;
  op->o_tag = LDAP_REQ_ABANDON;
  BackendType *fe = frontendDB != nullptr ? frontendDB->be_info : nullptr;

  // An abandon slot may take operations out of the list (a persistent search that a database
  // runs on the connection's behalf, whose copy shares the message id of the request that
  // started it): after each call the walk starts again, past the operations already done.
  std::vector<Operation *> done;
  for (Operation *o = c->c_ops.opq_first; o != nullptr;) {
    if (std::find(done.begin(), done.end(), o) != done.end()) {
      o = o->o_next;
      continue;
    }
    done.push_back(o);
    Reply rs{};
    rs.sr_type = REPLY_RESULT;
    op->oab_msgid = o->o_hdr->oh_msgid;
    o->o_abandon = 1;
    if (fe != nullptr && fe->bi_op_abandon != nullptr) {
      op->o_bd = frontendDB;
      fe->bi_op_abandon(op, &rs);
    }
    o = c->c_ops.opq_first;
  }
  while (Operation *o = c->c_pending_ops.opq_first) {
    operation_queue_remove(&c->c_pending_ops, o);
    vds_op_free(o, nullptr);
  }
  c->c_nops_pending = 0;
}

void connection2anonymous(Connection *c) {
  if (c->c_sockbuf != nullptr)
    ber_sockbuf_ctrl(c->c_sockbuf, LBER_SB_OPT_SET_MAX_INCOMING, &sockbuf_max_incoming);
  free_bv(&c->c_authmech);
  free_bv(&c->c_dn);
  free_bv(&c->c_ndn);
  free_bv(&c->c_sasl_authz_dn);
  c->c_authz_backend = nullptr;
}

void connection_destroy(Connection *c) {
  BER_ASSERT(c->c_struct_state == VDS_C_USED);
  BER_ASSERT(c->c_conn_state != VDS_C_INVALID);
  BER_ASSERT(c->c_ops.opq_first == NULL);
  BER_ASSERT(c->c_pending_ops.opq_first == NULL);
  BER_ASSERT(!write_waiting(c));
  BER_ASSERT(c->c_writers == 0);
  const unsigned long connid = c->c_conn_id;
  const char *why = c->c_close_reason;

  {
    MutexLock lock(&conn_table_mutex);
    set_struct_state(c, VDS_C_DESTROYING);
  }

  backend_connection_destroy(c);

  c->c_protocol = 0;
  c->c_conn_id = static_cast<unsigned long>(-1);
  c->c_start_time = c->c_activity_time = 0;
  connection2anonymous(c);
  c->c_listener = nullptr;
  free_bv(&c->c_peer_domain);
  free_bv(&c->c_peer_name);
  set_sasl_bind_running(c, false);
  free_bv(&c->c_sasl_bind_mech);
  c->c_sasl_done = 0;
  if (connection_sasl_hooks.csh_close != nullptr) connection_sasl_hooks.csh_close(c);
  if (c->c_currentber != nullptr) {
    ber_free(c->c_currentber, 1);
    c->c_currentber = nullptr;
  }
  {
    MutexLock lock(&c->c_write_mutex);
    connection_output_reset(c, false);
  }

  const int sd = c->c_sd;
  c->c_sd = -1;
  set_conn_state(c, VDS_C_INVALID);
  {
    MutexLock lock(&conn_table_mutex);
    set_struct_state(c, VDS_C_UNUSED);
  }
  c->c_close_reason = kReasonNone;
  Sockbuf *old = c->c_sockbuf;
  c->c_sockbuf = new_sockbuf();

  if (sd == -1) {
    ber_sockbuf_free(old);
    return;
  }
  vdsd_remove(sd, old, 1, 0, 0);
  if (why != nullptr && why[0] != '\0') {
    vds_log(VDS_LOG_STATS, "conn=%lu fd=%ld closed (%s)\n", connid, static_cast<long>(sd), why);
  } else {
    vds_log(VDS_LOG_STATS, "conn=%lu fd=%ld closed\n", connid, static_cast<long>(sd));
  }
}

Connection *connection_first(int *index) {
  BER_ASSERT(connections != NULL);
  {
    MutexLock lock(&conn_table_mutex);
    for (*index = 0; *index < dtblsize; ++*index) {
      if (connections[*index].c_struct_state != VDS_C_UNINITIALIZED) break;
    }
  }
  return connection_next(nullptr, index);
}

Connection *connection_next(Connection *c, int *index) {
  if (c != nullptr) ldap_pvt_thread_mutex_unlock(&c->c_mutex);
  ldap_pvt_thread_mutex_lock(&conn_table_mutex);
  for (; *index < dtblsize; ++*index) {
    Connection *next = &connections[*index];
    if (next->c_struct_state != VDS_C_USED) continue;
    ++*index;
    if (ldap_pvt_thread_mutex_trylock(&next->c_mutex) != 0) {
      // c_mutex comes first: wait for it without holding the table's mutex.
      ldap_pvt_thread_mutex_unlock(&conn_table_mutex);
      ldap_pvt_thread_mutex_lock(&next->c_mutex);
      ldap_pvt_thread_mutex_lock(&conn_table_mutex);
      if (next->c_struct_state != VDS_C_USED) {
        ldap_pvt_thread_mutex_unlock(&next->c_mutex);
        --*index;
        continue;
      }
    }
    ldap_pvt_thread_mutex_unlock(&conn_table_mutex);
    return next;
  }
  ldap_pvt_thread_mutex_unlock(&conn_table_mutex);
  return nullptr;
}

void connection_done(Connection *c) {
  if (c != nullptr) ldap_pvt_thread_mutex_unlock(&c->c_mutex);
}

int connections_timeout_idle(std::time_t now) {
  const std::time_t since = vdsd_get_writetime();
  bool writers_waiting = false;
  int closed = 0;
  int i = 0;
  for (Connection *c = connection_first(&i); c != nullptr; c = connection_next(c, &i)) {
    const bool writer = write_waiting(c);
    if ((c->c_nops_executing != 0 && !writer) || c->c_conn_state == VDS_C_CLIENT) continue;
    // A connection whose answer waits for the peer to read is not idle, however slowly the peer
    // reads: only the write time-out applies to it.
    if (!writer) {
      if (global_idletimeout > 0 && c->c_activity_time + global_idletimeout < now) {
        close_now(c, "idletimeout");
        ++closed;
      }
      continue;
    }
    if (global_writetimeout > 0) {
      writers_waiting = true;
      if (c->c_activity_time + global_writetimeout < now) {
        close_now(c, "writetimeout");
        ++closed;
      }
    }
  }
  if (since != 0 && !writers_waiting) vdsd_clr_writetime(since);
  return closed;
}

void connections_drop(void) {
  int i = 0;
  for (Connection *c = connection_first(&i); c != nullptr; c = connection_next(c, &i)) {
    if ((c->c_nops_executing != 0 && !write_waiting(c)) || c->c_conn_state == VDS_C_CLIENT)
      continue;
    close_now(c, "dropping");
  }
}

int connections_shutdown(void) {
  for (int i = 0; i < dtblsize; ++i) {
    Connection *c = &connections[i];
    // Slots never used are passed over without touching their locks (nor their pages).
    bool used_once = false;
    {
      MutexLock lock(&conn_table_mutex);
      used_once = c->c_struct_state != VDS_C_UNINITIALIZED;
    }
    if (!used_once) continue;
    MutexLock lock(&c->c_mutex);
    if (c->c_struct_state == VDS_C_USED) {
      if (c->c_conn_state == VDS_C_CLIENT) {
        ldap_pvt_thread_pool_submit(&connection_pool, c->c_client_func, c->c_client_arg);
      } else {
        close_now(c, "vdsd shutdown");
      }
    }
  }
  return 0;
}
