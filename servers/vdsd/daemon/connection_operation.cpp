// Dispatching operations: queueing an operation on its connection with the connection's
// identity, handing it to the pool, running it through the request handler of its tag,
// finishing it (counters, the cancel hand-shake, closing after an unbind or an error),
// starting deferred operations, the bind's callbacks and the workers' statistics blocks.
#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <string_view>

#include "base/connection_settings.h"
#include "base/log.h"
#include "base/thread_settings.h"
#include "core/counters.h"
#include "daemon/connections.h"
#include "daemon/daemon_internal.h"
#include "memory/memory.h"
#include "memory/thread_key_slot.h"
#include "send/send.h"
#include "vds/ldap.h"
#include "vds/threads.h"
#include "vds/util.h"

RequestHandler *vds_request_handlers[VDS_OP_LAST] = {};

namespace {

// Operation memory per operation, in stack mode.
constexpr ber_len_t kOperationMemory = 1048576;
constexpr int kSaslBindInProgress = LDAP_SASL_BIND_IN_PROGRESS;
constexpr int kTooLate = 120;

// The cancel states change under this lock and are announced on this condition; nothing else
// is locked while it is held.
ldap_pvt_thread_mutex_t cancel_mutex = PTHREAD_MUTEX_INITIALIZER;
ldap_pvt_thread_cond_t cancel_cond = PTHREAD_COND_INITIALIZER;

// The key of a worker's statistics block in its thread context.
void *counters_key() { return reinterpret_cast<void *>(&conn_counter_init); }
thread_local int counters_hint = 0;

void count_completed(StatCounters *st, int idx) {
  vds_count(st->st_ops_completed);
  vds_count(st->st_completed_by_op[idx]);
}

// Operations handed to the pool wait on their connection's queue, marked, for the next worker
// of the connection: a pool task of the connection, or the thread that ends another of its
// operations and runs the waiting one next instead of leaving it for a worker of the pool. One
// task of the connection is queued while operations wait (it hands the next waiting one to
// another task as it takes one), so a batch of operations read in one pass costs one hand-off
// when the reading thread ends up running them all.

// How many operations of the connection wait for a worker.
std::atomic_ref<int> awaiting_worker(Connection *c) {
  return std::atomic_ref<int>(c->c_nops_awaiting_worker);
}
static_assert(std::atomic_ref<int>::required_alignment <= alignof(int));

// Whether an operation of the connection waits for a worker (caller holds c_mutex).
bool any_waiting(Connection *c) {
  return awaiting_worker(c).load(std::memory_order_relaxed) != 0;
}

// The first operation of the connection that waits for a worker (caller holds c_mutex); NULL
// when none waits.
Operation *first_waiting(Connection *c) {
  if (!any_waiting(c)) return nullptr;
  for (Operation *o = c->c_ops.opq_first; o != nullptr; o = o->o_next) {
    if (o->o_awaiting_worker != 0) return o;
  }
  return nullptr;
}

// The waiting operation no longer waits (caller holds c_mutex). Whatever the caller did to the
// connection before is seen by a task that then finds none waiting without c_mutex.
Operation *stop_waiting(Connection *c, Operation *op) {
  op->o_awaiting_worker = 0;
  const std::atomic_ref<int> waiting = awaiting_worker(c);
  waiting.store(waiting.load(std::memory_order_relaxed) - 1, std::memory_order_release);
  return op;
}

// The first operation of the connection that waits for a worker, taken (caller holds
// c_mutex); NULL when none waits.
Operation *take_waiting(Connection *c) {
  Operation *op = first_waiting(c);
  return op != nullptr ? stop_waiting(c, op) : nullptr;
}

// Pool task of a connection: runs the first of its operations that wait for a worker, after
// queueing the task for the next one. When a thread that ended an operation of the connection
// has taken them all, what that thread keeps waiting in the connection for its next operation
// is sent now unless a writer is sending, so that it never waits for the end of a long one.
// The slot may hold a later connection by then, whose operations it runs the same way.
// The next task is queued once c_mutex is let go, so that the worker taking it does not find
// the lock still held (the operation taken keeps the connection meanwhile).
// When none waits, c_mutex is not taken: the thread that took the last one had left what it
// keeps in the connection before (it saw the count at 0 only after that), and an operation
// that starts waiting later finds none waiting and queues a task of its own.
void *run_waiting(ThreadContext *ctx, void *arg) {
  auto *c = static_cast<Connection *>(arg);
  for (;;) {
    if (awaiting_worker(c).load(std::memory_order_acquire) == 0) {
      connection_send_held_if_idle(c);
      return nullptr;
    }
    Operation *op = nullptr;
    bool more = false;
    {
      MutexLock lock(&c->c_mutex);
      op = take_waiting(c);
      more = op != nullptr && any_waiting(c);
    }
    const bool handed = more && connection_submit_task(c) == 0;
    if (op == nullptr) {
      connection_send_held_if_idle(c);
      return nullptr;
    }
    connection_operation(ctx, op);
    // A task that could not be queued for the rest: this one runs them.
    if (!more || handed) return nullptr;
  }
}

// Queued to wait for a worker, with a refused hand-over undone.
int activate(Operation *op) {
  Connection *c = op->o_hdr->oh_conn;
  connection_op_queue(op);
  if (!connection_op_await(op)) return 0;
  const int rc = connection_submit_task(c);
  if (rc != 0) connection_drop_waiting(c, rc);
  return rc;
}

// Deferred operations a worker runs one after the other itself before it hands the next to the
// pool like the others, so that one busy connection does not keep a worker from the queue.
constexpr int kInlineRuns = 8;

// Takes the first deferred operation off the pending queue and starts it: handed to the pool,
// or, when `inline_op` is given, queued on the connection and left there for the caller to run.
void start_deferred(Connection *c, Operation **inline_op) {
  Operation *op = c->c_pending_ops.opq_first;
  operation_queue_remove(&c->c_pending_ops, op);
  BER_ASSERT(!op->o_abandon);
  --c->c_nops_pending;
  count_executing(c, 1);
  if (inline_op != nullptr) {
    connection_op_queue(op);
    *inline_op = op;
  } else {
    activate(op);
  }
}

// A deferred operation may start while `executing` operations of the open connection are
// executing and no writer waits for its socket (caller holds c_mutex).
bool may_start_deferred(Connection *c, std::int64_t executing) {
  return !write_waiting(c) && c->c_conn_state == VDS_C_OPEN &&
         c->c_pending_ops.opq_first != nullptr && executing <= connection_pool_max / 2;
}

// Starts deferred operations or finishes a close; the first operation started goes to
// `inline_op` when that is given (caller holds c_mutex).
void resched(Connection *c, Operation **inline_op) {
  if (write_waiting(c)) return;
  if (c->c_conn_state == VDS_C_CLOSING) {
    vds_log(VDS_LOG_CONNS, "connection_resched: attempting closing conn=%lu sd=%d\n",
            c->c_conn_id, c->c_sd);
    connection_close(c);
    return;
  }
  while (may_start_deferred(c, c->c_nops_executing)) {
    start_deferred(c, inline_op);
    inline_op = nullptr;
    if (c->c_conn_state == VDS_C_BINDING) break;
  }
}

}  // namespace

namespace {

// The memory the request element allocates from, set as ber_set_option sets it, without the
// option's dispatch (twice an operation). A request element a handler took leaves nothing.
void set_memctx(BerElement *ber, void *memctx) {
  if (ber != nullptr) ber->ber_memctx = memctx;
}

// A copy of the connection's value for the operation; an empty one (an anonymous connection's
// names) is emptied in place, as the copy would, without the call.
void copy_for_operation(berval *to, const berval *from) {
  if (BER_BVISNULL(from)) {
    BER_BVZERO(to);
  } else {
    ber_dupbv(to, from);
  }
}

// Writes the text and then the number in decimal at `to` (room for 20 digits): where the
// writing ended.
char *put_text_and_number(char *to, std::string_view text, unsigned long n) {
  to = std::copy(text.begin(), text.end(), to);
  return std::to_chars(to, to + 20, n).ptr;
}

// "conn=N" (conn=-1 for an operation of no connection) at `to`: where the writing ended.
char *put_connection_number(char *to, unsigned long conn_id) {
  if (conn_id == static_cast<unsigned long>(-1)) return std::copy_n("conn=-1", 7, to);
  return put_text_and_number(to, "conn=", conn_id);
}

constexpr std::string_view kOpNumber = " op=";
static_assert(sizeof(Connection::c_log_prefix) >= sizeof "conn=" - 1 + 20 + 4);
static_assert(sizeof(Connection::c_log_prefix) + 20 + 1 <= OPERATION_LOG_PREFIX_SIZE);

// The log prefix of an operation queued on the connection (caller holds c_mutex): the
// connection's part, written once for its number, and the operation's number.
void write_log_prefix(Connection *c, Operation *op) {
  if (c->c_log_prefix_len == 0 || c->c_log_prefix_id != c->c_conn_id) {
    char *end = put_connection_number(c->c_log_prefix, c->c_conn_id);
    end = std::copy(kOpNumber.begin(), kOpNumber.end(), end);
    c->c_log_prefix_len = static_cast<unsigned char>(end - c->c_log_prefix);
    c->c_log_prefix_id = c->c_conn_id;
  }
  OperationHeader *oh = op->o_hdr;
  // The whole of the connection's part is copied, which costs less than its length.
  std::memcpy(oh->oh_log_prefix, c->c_log_prefix, sizeof c->c_log_prefix);
  char *at = oh->oh_log_prefix + c->c_log_prefix_len;
  *std::to_chars(at, at + 20, oh->oh_op_id).ptr = '\0';
}

}  // namespace

// "conn=%lu op=%lu" (conn=-1 for an operation of no connection), formatted by hand: it is
// written for every operation.
void connection_init_log_prefix(Operation *op) {
  OperationHeader *oh = op->o_hdr;
  static_assert(sizeof oh->oh_log_prefix >= 2 * 24 + sizeof "conn= op=");
  char *at = put_connection_number(oh->oh_log_prefix, oh->oh_conn_id);
  at = put_text_and_number(at, kOpNumber, oh->oh_op_id);
  *at = '\0';
}

void connection_op_queue(Operation *op) {
  Connection *c = op->o_hdr->oh_conn;
  if (op->o_tag == LDAP_REQ_BIND) {
    auto *cb = static_cast<OpCallback *>(ch_calloc(1, sizeof(OpCallback)));
    cb->cb_response = connection_bind_cb;
    cb->cb_cleanup = connection_bind_cleanup_cb;
    cb->cb_next = op->o_callback;
    op->o_callback = cb;
    set_conn_state(c, VDS_C_BINDING);
  }
  if (BER_BVISNULL(&op->o_authz.sai_dn)) {
    op->o_authz = c->c_authz;
    const bool sasl_authz = !BER_BVISNULL(&c->c_sasl_authz_dn);
    copy_for_operation(&op->o_authz.sai_dn, sasl_authz ? &c->c_sasl_authz_dn : &c->c_dn);
    copy_for_operation(&op->o_authz.sai_ndn, sasl_authz ? &c->c_sasl_authz_dn : &c->c_ndn);
  }
  op->o_authz.sai_method = c->c_authz.sai_method;
  copy_for_operation(&op->o_authz.sai_mech, &c->c_authmech);
  if (op->o_hdr->oh_protocol == 0) op->o_hdr->oh_protocol = c->c_protocol != 0 ? c->c_protocol : 3;
  if (c->c_conn_state == VDS_C_FRESH && op->o_hdr->oh_protocol > 2) set_conn_state(c, VDS_C_OPEN);
  op->o_hdr->oh_conn_id = c->c_conn_id;
  write_log_prefix(c, op);
  operation_queue_append(&c->c_ops, op);
}

int connection_op_activate(Operation *op) { return activate(op); }

bool connection_op_await(Operation *op) {
  Connection *c = op->o_hdr->oh_conn;
  const std::atomic_ref<int> count = awaiting_worker(c);
  const int waiting = count.load(std::memory_order_relaxed);
  op->o_awaiting_worker = 1;
  count.store(waiting + 1, std::memory_order_release);
  return waiting == 0;
}

int connection_submit_task(Connection *c) {
  return ldap_pvt_thread_pool_submit(&connection_pool, run_waiting, c);
}

// The operations leave the connection again, so that they do not wait there forever.
void connection_drop_waiting(Connection *c, int rc) {
  vds_log(VDS_LOG_ANY, "connection_op_activate: submit failed (%d) for conn=%lu\n", rc,
          c->c_conn_id);
  while (Operation *op = take_waiting(c)) {
    operation_queue_remove(&c->c_ops, op);
    count_executing(c, -1);
    vds_op_free(op, nullptr);
  }
}

namespace {

// Runs one operation to its end; returns the deferred operation it started for this thread to
// run next, or NULL.
Operation *run_operation(ThreadContext *ctx, Operation *op, bool may_keep) {
  Connection *c = op->o_hdr->oh_conn;
  int rc = LDAP_OTHER;
  conn_counter_init(op, ctx);
  op->o_hdr->oh_thread_ctx = ctx;
  op->o_hdr->oh_thread_id = ldap_pvt_thread_pool_tid(ctx);

  const int idx = vds_req2op(op->o_tag);
  RequestHandler *handler = idx < VDS_OP_LAST ? vds_request_handlers[idx] : nullptr;
  const bool refused = handler != nullptr && sasl_bind_running(c) && op->o_tag != LDAP_REQ_BIND;
  // The operation, and the operation of its kind when its handler runs, are counted at once.
  StatCounters *st = op->o_hdr->oh_counters;
  vds_count(st->st_ops_initiated);
  if (handler != nullptr && !refused) vds_count(st->st_initiated_by_op[idx]);
  Reply rs{};
  rs.sr_type = REPLY_RESULT;
  if (handler != nullptr) {
    if (refused) {
      vds_log(VDS_LOG_ANY, "connection_operation: error: SASL bind in progress (tag=%ld).\n",
              static_cast<long>(op->o_tag));
      rs.sr_err = LDAP_OPERATIONS_ERROR;
      rs.sr_text = "SASL bind in progress";
      c->c_send_ldap_result(op, &rs);
      rc = LDAP_OPERATIONS_ERROR;
    } else {
      void *memctx = vds_sl_mem_create(kOperationMemory, 1, ctx, 1);
      op->o_hdr->oh_tmp_memctx = memctx;
      op->o_hdr->oh_tmp_mfuncs = &vds_sl_mfuncs;
      // Add and modify requests keep their decoded data on the heap.
      if (op->o_tag != LDAP_REQ_ADD && op->o_tag != LDAP_REQ_MODIFY) set_memctx(op->o_ber, memctx);
      connection_handler_begin(op);
      rc = handler(op, &rs);
    }
  } else {
    vds_log(VDS_LOG_ANY, "connection_operation: conn %lu unknown LDAP request 0x%lx\n",
            c->c_conn_id, static_cast<unsigned long>(op->o_tag));
    op->o_tag = LBER_ERROR;
    rs.sr_err = LDAP_PROTOCOL_ERROR;
    rs.sr_text = "unknown LDAP request";
    send_ldap_disconnect(op, &rs);
    rc = RESULT_DISCONNECT;
  }

  if (rc == RESULT_DISCONNECT) {
    op->o_tag = LBER_ERROR;
  } else if (idx < VDS_OP_LAST) {
    count_completed(op->o_hdr->oh_counters, idx);
  }
  // What waits in the connection (this operation's responses, or those another one left to
  // whoever ends after it) leaves before the connection starts closing. The responses the
  // handler kept leave before c_mutex is taken, rather than with the lock let go and taken
  // again, when the end below would send them at once: when no other operation of the
  // connection executes or waits for a worker (read without the lock: a wrong guess only sends
  // them sooner, or leaves them to the end below), or when this thread runs no operation after
  // this one. Not after a bind, whose response must follow the connection's return to open.
  const bool closes = op->o_tag == LBER_ERROR || op->o_tag == LDAP_REQ_UNBIND;
  if (closes || (idx != VDS_OP_BIND && connection_handler_kept(c) &&
                 (!may_keep || (executing_unlocked(c) == 1 && !any_waiting(c)))))
    connection_handler_end(op);

  ldap_pvt_thread_mutex_lock(&c->c_mutex);
  if (idx == VDS_OP_BIND && c->c_conn_state == VDS_C_BINDING) set_conn_state(c, VDS_C_OPEN);

  // The operation this thread runs next: a deferred one that this end starts, else one that
  // waits for a worker. When it runs one while a task of the connection is queued (which then
  // sends what waits if it finds nothing to run), what waits leaves with that one's responses,
  // or at its end. While another operation of the connection runs (or waits for a worker),
  // what waits may leave with that one's responses: a pool thread sends it unless one of them
  // takes it along first, and the last of them to end sends it in any case. Otherwise it
  // leaves now, before the connection may finish closing (not while the pool is being paused,
  // which would hold that thread back).
  HeldOutput held = HeldOutput::kNone;
  Operation *next = nullptr;
  Operation *waiting = nullptr;
  bool task_queued = false;
  if (may_keep && !closes) {
    if (may_start_deferred(c, c->c_nops_executing - 1)) {
      task_queued = any_waiting(c);
    } else {
      // The task queued for it stays queued.
      waiting = first_waiting(c);
      task_queued = waiting != nullptr;
    }
  }
  if (!closes) {
    HeldWait wait = HeldWait::kNo;
    if (task_queued) {
      wait = HeldWait::kNextOperation;
    } else if (may_keep && c->c_nops_executing > 1 && c->c_conn_state != VDS_C_CLOSING) {
      wait = HeldWait::kTask;
    }
    held = connection_handler_finish(op, wait);
  }
  // Taken only once what waits is left in the connection: the queued task, finding none
  // waiting, sends it without c_mutex.
  if (waiting != nullptr) next = stop_waiting(c, waiting);
  if (held == HeldOutput::kSendNow) {
    ldap_pvt_thread_mutex_unlock(&c->c_mutex);
    connection_send_held(c);
    held = HeldOutput::kNone;
    ldap_pvt_thread_mutex_lock(&c->c_mutex);
  }

  if (op->o_cancel == VDS_CANCEL_REQUESTED) {
    connection_cancel_state(op, rc == RESULT_NO_REPLY ? VDS_CANCEL_ACKNOWLEDGED : kTooLate);
    // The cancel request answers its client and then releases this operation.
    ldap_pvt_thread_mutex_unlock(&c->c_mutex);
    // A task marked for what waits is still handed over; it finds nothing or what came since.
    if (held != HeldOutput::kNone) connection_send_held(c);
    if (held == HeldOutput::kTaskQueued || held == HeldOutput::kKeptForNext)
      held = HeldOutput::kNone;
    connection_cancel_wait(op, VDS_CANCEL_NONE, VDS_CANCEL_DONE);
    ldap_pvt_thread_mutex_lock(&c->c_mutex);
  }

  set_memctx(op->o_ber, nullptr);
  operation_queue_remove(&c->c_ops, op);
  count_executing(c, -1);
  ++c->c_nops_completed;
  // The end of an operation is activity: the idle time-out counts from here, not from the
  // reading of a request that may have run for longer than the time-out.
  c->c_activity_time = std::time(nullptr);
  // A change of the stream's layers waited for this end (see connection_read).
  if (c->c_nops_executing == 0 && layers_change_due(c) && c->c_conn_state != VDS_C_CLOSING)
    vdsd_set_read(c->c_sd, 1);
  if (op->o_tag == LBER_ERROR || op->o_tag == LDAP_REQ_UNBIND)
    connection_closing(c, op->o_tag == LBER_ERROR ? "operations error" : nullptr);
  resched(c, may_keep && next == nullptr ? &next : nullptr);
  ldap_pvt_thread_mutex_unlock(&c->c_mutex);
  if ((held == HeldOutput::kQueueTask && connection_queue_held_task(c) != 0) ||
      (held == HeldOutput::kKeptForNext && next == nullptr))
    connection_send_held(c);
  connection_request_element_keep(op->o_ber);
  op->o_ber = nullptr;
  vds_op_free(op, ctx);
  return next;
}

}  // namespace

// A deferred operation that this operation's end starts, or else one of the connection that
// waits for a worker, is run by the same worker next (up to a few in a row, and not while the
// pool is being paused) instead of waiting in the pool's queue for another worker: it is
// counted as executing on its connection all the same.
void *connection_operation(ThreadContext *ctx, void *arg_v) {
  auto *op = static_cast<Operation *>(arg_v);
  for (int runs = 0; op != nullptr; ++runs) {
    const bool may_keep =
        runs < kInlineRuns && ldap_pvt_thread_pool_pausing(&connection_pool) == 0;
    op = run_operation(ctx, op, may_keep);
  }
  return nullptr;
}

int connection_resched(Connection *c) {
  resched(c, nullptr);
  return 0;
}

namespace {

// Records a bind's outcome on its connection, under the connection's mutex: whether a SASL
// exchange goes on, and for a finished SASL bind the identity, the mechanism and the layer's
// strength it gave (a failed one forgets its mechanism).
void record_bind_outcome(Operation *op, Reply *rs, Connection *c) {
  MutexLock lock(&c->c_mutex);
  set_sasl_bind_running(c, rs->sr_err == kSaslBindInProgress);
  c->c_sasl_bindop = nullptr;
  if (op->orb_method == static_cast<int>(LDAP_AUTH_SASL)) {
    if (rs->sr_err == LDAP_SUCCESS) {
      ch_free(c->c_dn.bv_val);
      ch_free(c->c_ndn.bv_val);
      c->c_dn = op->orb_bound_dn;
      BER_BVZERO(&op->orb_bound_dn);
      BER_BVZERO(&c->c_ndn);
      if (!BER_BVISEMPTY(&c->c_dn)) ber_dupbv(&c->c_ndn, &c->c_dn);
      ch_free(c->c_authmech.bv_val);
      c->c_authmech = c->c_sasl_bind_mech;
      BER_BVZERO(&c->c_sasl_bind_mech);
      c->c_authz.sai_sasl_ssf = op->orb_sasl_ssf;
      if (c->c_authz.sai_sasl_ssf > c->c_authz.sai_ssf) c->c_authz.sai_ssf = c->c_authz.sai_sasl_ssf;
      if (!BER_BVISEMPTY(&c->c_dn))
        ber_sockbuf_ctrl(c->c_sockbuf, LBER_SB_OPT_SET_MAX_INCOMING, &sockbuf_max_incoming_auth);
      const char *dn = !BER_BVISEMPTY(&c->c_dn) ? c->c_dn.bv_val : "<empty>";
      const char *mech = c->c_authmech.bv_val != nullptr ? c->c_authmech.bv_val : "";
      vds_log(VDS_LOG_STATS, "%s BIND dn=\"%s\" mech=%s sasl_ssf=%d ssf=%d\n",
              op->o_hdr->oh_log_prefix, dn, mech, c->c_authz.sai_sasl_ssf, c->c_authz.sai_ssf);
      vds_log(VDS_LOG_TRACE, "do_bind: SASL/%s bind: dn=\"%s\" sasl_ssf=%d\n", mech, dn,
              c->c_authz.sai_sasl_ssf);
    } else if (rs->sr_err != kSaslBindInProgress) {
      ch_free(c->c_sasl_bind_mech.bv_val);
      BER_BVZERO(&c->c_sasl_bind_mech);
    }
  }
}

}  // namespace

int connection_bind_cb(Operation *op, Reply *rs) {
  Connection *c = op->o_hdr->oh_conn;
  record_bind_outcome(op, rs, c);
  ch_free(op->o_callback);
  op->o_callback = nullptr;
  return RESULT_CONTINUE;
}

int connection_bind_cleanup_cb(Operation *op, Reply *) {
  Connection *c = op->o_hdr->oh_conn;
  {
    MutexLock lock(&c->c_mutex);
    c->c_sasl_bindop = nullptr;
  }
  ch_free(op->o_callback);
  op->o_callback = nullptr;
  return RESULT_CONTINUE;
}

void connection_cancel_state(Operation *op, int state) {
  MutexLock lock(&cancel_mutex);
  op->o_cancel = state;
  ldap_pvt_thread_cond_broadcast(&cancel_cond);
}

int connection_cancel_wait(Operation *op, int state_a, int state_b) {
  MutexLock lock(&cancel_mutex);
  int state;
  while ((state = op->o_cancel) != state_a && state != state_b)
    ldap_pvt_thread_cond_wait(&cancel_cond, &cancel_mutex);
  return state;
}

void conn_counter_init(Operation *op, ThreadContext *ctx) {
  ThreadContextKey *slot = vds_thread_key_slot(ctx, counters_key(), counters_hint);
  auto *st = slot != nullptr ? static_cast<StatCounters *>(slot->ltk_data) : nullptr;
  if (st == nullptr) {
    st = static_cast<StatCounters *>(ch_calloc(1, sizeof(StatCounters)));
    ldap_pvt_thread_mutex_init(&st->st_mutex);
    if (ctx == nullptr || ldap_pvt_thread_pool_setkey(ctx, counters_key(), st,
                                                      conn_counter_destroy, nullptr,
                                                      nullptr) != 0) {
      // A block that cannot be kept per thread is the global one.
      ldap_pvt_thread_mutex_destroy(&st->st_mutex);
      ch_free(st);
      vds_own_counters = nullptr;
      op->o_hdr->oh_counters = &vds_counters;
      return;
    }
    MutexLock lock(&vds_counters.st_mutex);
    st->st_next = vds_counters.st_next;
    vds_counters.st_next = st;
  }
  // The context is the calling thread's: its block is counted in by this thread alone.
  vds_own_counters = st;
  op->o_hdr->oh_counters = st;
}

void conn_counter_destroy(void *, void *data) {
  auto *st = static_cast<StatCounters *>(data);
  bool linked = false;
  {
    MutexLock lock(&vds_counters.st_mutex);
    for (StatCounters **link = &vds_counters.st_next; *link != nullptr; link = &(*link)->st_next) {
      if (*link != st) continue;
      *link = st->st_next;
      linked = true;
      break;
    }
    if (linked) {
      // Threads that count in the global block itself (internal operations) may be adding now.
      const auto fold = [](std::uint64_t &into, std::uint64_t &from) {
        vds_count(into, vds_count_read(from));
      };
      fold(vds_counters.st_bytes, st->st_bytes);
      fold(vds_counters.st_pdus, st->st_pdus);
      fold(vds_counters.st_entries, st->st_entries);
      fold(vds_counters.st_refs, st->st_refs);
      fold(vds_counters.st_ops_completed, st->st_ops_completed);
      fold(vds_counters.st_ops_initiated, st->st_ops_initiated);
      for (int i = 0; i < VDS_OP_LAST; ++i) {
        fold(vds_counters.st_completed_by_op[i], st->st_completed_by_op[i]);
        fold(vds_counters.st_initiated_by_op[i], st->st_initiated_by_op[i]);
      }
    }
  }
  if (vds_own_counters == st) vds_own_counters = nullptr;
  if (!linked) return;
  ldap_pvt_thread_mutex_destroy(&st->st_mutex);
  ch_free(st);
}
