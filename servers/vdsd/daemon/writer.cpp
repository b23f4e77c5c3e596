// The writing side of a connection: the writer that flushes one response with the writers
// serialised, waiting for the event loop when the socket is full; the connection's waiting
// output, through which responses are left to the writer that is sending or kept for the
// response that follows them, so that they leave in fewer writes; the responses a request
// handler's thread keeps for its next one before they join that output; the event loop's
// report that the socket became writable; and making the writers of a closing connection give
// up.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

#include "base/log.h"
#include "base/thread_settings.h"
#include "core/counters.h"
#include "daemon/connections.h"
#include "daemon/daemon_internal.h"
#include "send/send.h"
#include "vds/threads.h"

// Responses of a connection's operations that wait for its writer, in the order they are to
// go out: those that writers left to the active writer instead of waiting for their turn, and
// those an operation keeps until its next response, so that both leave in one write.
struct ConnectionOutput {
  char *co_buf;           // the bytes waiting
  ber_len_t co_len;
  ber_len_t co_size;
  char *co_spare;         // the buffer the active writer is sending from
  ber_len_t co_spare_size;
  bool co_held;           // an operation keeps the bytes here until its next response
  bool co_task_queued;    // a pool task that sends what is kept has not started yet
};

namespace {

// Bytes that may wait in a connection for its writer; a response that would go past it waits
// for its turn instead. A buffer grown past the second figure is let go once it is sent.
constexpr ber_len_t kOutputLimit = 65536;
constexpr ber_len_t kOutputKeep = 16384;

// The operation whose request handler this thread is running: only its responses may wait for
// its next one, since its end sends what it kept.
thread_local Operation *handler_running = nullptr;

// Responses of that handler that wait for its next response or its end, kept by the thread
// before they join the connection's output, so that a search's last entry and its result
// take the connection's write lock once between them, at the handler's end, and the entries
// of a large answer leave in pieces of up to kStageSize instead of one write each. Any other
// response of the thread to the connection, or the handler's end, moves them there first.
constexpr ber_len_t kStageSize = 32768;
// How long gathered entries may wait for the entries after them: once the first of a piece
// has waited that long, the piece leaves with the next entry.
constexpr std::chrono::microseconds kGatherWait{2000};
struct HandlerStage {
  Connection *conn = nullptr;  // where the bytes go; none while nothing waits
  Operation *op = nullptr;
  ber_len_t len = 0;
  std::chrono::steady_clock::time_point since;  // when the first of the bytes came
  char bytes[kStageSize];
};
thread_local HandlerStage stage;

// The operation's result would be dropped: it is abandoned and no cancel asks for an answer.
bool dropped(Operation *op) { return op->o_abandon && op->o_cancel == VDS_CANCEL_NONE; }

const char *unsent_start(BerElement *ber) {
  return ber->ber_rwptr != nullptr ? ber->ber_rwptr : ber->ber_buf;
}

ber_len_t waiting_bytes(Connection *c) { return c->c_output != nullptr ? c->c_output->co_len : 0; }

std::atomic_ref<int> output_held(Connection *c) { return std::atomic_ref<int>(c->c_output_held); }
static_assert(std::atomic_ref<int>::required_alignment <= alignof(int));

// Whether the output is kept for a later writer (caller holds c_write_mutex), told also to the
// threads that look for kept output without the lock.
void set_held(Connection *c, bool held) {
  c->c_output->co_held = held;
  output_held(c).store(held ? 1 : 0, std::memory_order_relaxed);
}

// The connection closes or its socket failed: what waits is not sent.
void discard_output(Connection *c) {
  if (c->c_output == nullptr) return;
  c->c_output->co_len = 0;
  set_held(c, false);
}

// Appends n bytes to the connection's waiting output: false when memory runs out (nothing is
// appended then). Caller holds c_write_mutex.
bool append_bytes(Connection *c, const char *from, ber_len_t n) {
  if (c->c_output == nullptr) {
    c->c_output = static_cast<ConnectionOutput *>(ber_memcalloc(1, sizeof(ConnectionOutput)));
    if (c->c_output == nullptr) return false;
  }
  ConnectionOutput *o = c->c_output;
  if (n == 0) return true;
  if (o->co_len + n > o->co_size) {
    ber_len_t size = o->co_size != 0 ? o->co_size : 1024;
    while (size < o->co_len + n) size *= 2;
    char *grown = static_cast<char *>(ber_memrealloc(o->co_buf, size));
    if (grown == nullptr) return false;
    o->co_buf = grown;
    o->co_size = size;
  }
  std::memcpy(o->co_buf + o->co_len, from, n);
  o->co_len += n;
  return true;
}

// The element's unsent bytes, appended as append_bytes does.
bool append_output(Connection *c, BerElement *ber) {
  const char *from = unsent_start(ber);
  return append_bytes(c, from, static_cast<ber_len_t>(ber->ber_ptr - from));
}

// Leaves n bytes in the connection's waiting output when they fit under its limit, kept there
// for the next writer unless one is sending now: false when they do not fit or memory runs
// out (nothing is appended then). Caller holds c_write_mutex.
bool leave_in_output(Connection *c, const char *from, ber_len_t n) {
  if (waiting_bytes(c) + n > kOutputLimit || !append_bytes(c, from, n)) return false;
  if (!c->c_writing) set_held(c, true);
  return true;
}

// Writes the element to the socket, waiting for the event loop while the socket is full. The
// caller is the active writer (c_writing) and holds c_write_mutex, which is let go while bytes
// move so that other writers can leave theirs meanwhile. 0 written; 1 the connection closes
// and the writers give up; -1 the write failed (errno tells why).
int flush_element(Connection *c, BerElement *ber) {
  for (;;) {
    ldap_pvt_thread_mutex_unlock(&c->c_write_mutex);
    const int rc = ber_flush2(c->c_sockbuf, ber, 0);
    const int err = errno;
    ldap_pvt_thread_mutex_lock(&c->c_write_mutex);
    if (rc == 0) return 0;
    vds_log(VDS_LOG_CONNS, "ber_flush2 failed errno=%d reason=\"%s\"\n", err, daemon_error_text(err));
    if (err != EWOULDBLOCK && err != EAGAIN) {
      errno = err;
      return -1;
    }
    // The socket is full: the event loop wakes this writer when it can take more. Meanwhile the
    // writer counts as idle for the pool, so that a pause does not wait for it.
    ldap_pvt_thread_mutex_lock(&c->c_waitwrite_mutex);
    set_write_waiting(c, true);
    vdsd_set_write(c->c_sd, 2);
    ldap_pvt_thread_mutex_unlock(&c->c_write_mutex);
    ldap_pvt_thread_pool_idle(&connection_pool);
    ldap_pvt_thread_cond_wait(&c->c_waitwrite_cond, &c->c_waitwrite_mutex);
    set_write_waiting(c, false);
    ldap_pvt_thread_mutex_unlock(&c->c_waitwrite_mutex);
    ldap_pvt_thread_pool_unidle(&connection_pool);
    ldap_pvt_thread_mutex_lock(&c->c_write_mutex);
    if (c->c_writers < 0) return 1;
  }
}

// The active writer sends the output that waits, including what other writers leave while it
// does so, until none is left: 0, or flush_element's 1 or -1.
int flush_waiting(Connection *c) {
  while (waiting_bytes(c) != 0) {
    if (c->c_writers < 0) return 1;
    ConnectionOutput *o = c->c_output;
    std::swap(o->co_buf, o->co_spare);
    std::swap(o->co_size, o->co_spare_size);
    berval bytes{o->co_len, o->co_spare};
    o->co_len = 0;
    set_held(c, false);
    BerElement view;
    ber_init2(&view, &bytes, LBER_USE_DER);
    view.ber_ptr = view.ber_end;
    const int rc = flush_element(c, &view);
    if (o->co_spare_size > kOutputKeep) {
      ber_memfree(o->co_spare);
      o->co_spare = nullptr;
      o->co_spare_size = 0;
    }
    if (rc != 0) return rc;
  }
  return 0;
}

// How a response may reach the socket.
enum class Delivery {
  kOwnTurn,     // written by its own writer, in turn
  kHandOver,    // left to the writer that is sending, when one is
  kUntilNext,   // kept until the operation's next response (or its end) when nobody is sending
  kGathered,    // as kUntilNext, and a piece that is full or has waited kGatherWait is written
  kStaged,      // what the thread kept for its handler: as kUntilNext, even when abandoned
  kStagedNow,   // the same at the handler's end when it is sent at once: as kHandOver, even
                // when abandoned, with what waits in the connection going first
  kHeld,        // what an ending operation kept: sent even when the operation was abandoned
  kHeldByTask,  // as kHeld, from the pool task for it, which is no longer queued
};

// What the connection's waiting output takes at once, under c_write_mutex: the bytes of a
// response that waits for the writer that is sending, or for the operation's next response.
bool joins_output(Connection *c, Delivery how) {
  switch (how) {
    case Delivery::kHandOver:
    case Delivery::kStagedNow:
      return c->c_writing != 0;
    case Delivery::kUntilNext:
    case Delivery::kGathered:
    case Delivery::kStaged:
      return true;
    default:
      return false;
  }
}

std::int64_t write_response(Connection *c, Operation *op, BerElement *ber, Delivery how);

// Moves what the thread kept for its handler to the connection's output, or with kStagedNow
// writes it.
void flush_stage(Delivery how = Delivery::kStaged) {
  if (stage.conn == nullptr) return;
  berval bytes{stage.len, stage.bytes};
  BerElement view;
  ber_init2(&view, &bytes, LBER_USE_DER);
  view.ber_ptr = view.ber_end;
  Connection *c = stage.conn;
  stage.conn = nullptr;
  write_response(c, stage.op, &view, how);
}

// Keeps a response of the running handler on the thread: false when it does not fit with
// what is kept already (which then goes first). What is kept for another connection joins
// that one's output; a full piece, or with `gathered` one that has waited long enough, is
// written at once.
bool stage_response(Connection *c, Operation *op, BerElement *ber, bool gathered) {
  const char *from = unsent_start(ber);
  const ber_len_t n = static_cast<ber_len_t>(ber->ber_ptr - from);
  if (stage.conn != nullptr && stage.conn != c) flush_stage();
  if (stage.conn != nullptr &&
      (stage.len + n > kStageSize ||
       (gathered && std::chrono::steady_clock::now() - stage.since >= kGatherWait)))
    flush_stage(Delivery::kStagedNow);
  if (n > kStageSize) return false;
  if (stage.conn == nullptr) {
    stage.len = 0;
    stage.since = std::chrono::steady_clock::now();
  }
  std::memcpy(stage.bytes + stage.len, from, n);
  stage.len += n;
  stage.conn = c;
  stage.op = op;
  return true;
}

// Writes a response of the operation (NULL: what waits in the connection, kHeld only).
std::int64_t write_response(Connection *c, Operation *op, BerElement *ber, Delivery how) {
  // The element's bytes to write, as ber_get_option tells them.
  const auto bytes = static_cast<ber_len_t>(ber->ber_ptr - ber->ber_buf);

  const bool kept = how == Delivery::kHeld || how == Delivery::kHeldByTask ||
                    how == Delivery::kStaged || how == Delivery::kStagedNow;
  if (how == Delivery::kUntilNext || how == Delivery::kGathered) {
    if (dropped(op) || !connection_valid(c)) return 0;
    if (stage_response(c, op, ber, how == Delivery::kGathered))
      return static_cast<std::int64_t>(bytes);
  } else if (how != Delivery::kStaged && how != Delivery::kStagedNow && stage.conn == c) {
    // What the thread kept for this connection goes before these bytes.
    flush_stage();
  }

  ldap_pvt_thread_mutex_lock(&c->c_write_mutex);
  if (how == Delivery::kHeldByTask) {
    if (c->c_output != nullptr) c->c_output->co_task_queued = false;
    how = Delivery::kHeld;
  }
  if ((!kept && dropped(op)) || !connection_valid(c) || c->c_writers < 0) {
    ldap_pvt_thread_mutex_unlock(&c->c_write_mutex);
    return 0;
  }
  // Another writer is sending and takes these bytes along; or this operation's next response
  // follows at once and takes them along.
  // What an operation kept goes with the writer that is sending, which sends all that waits.
  if (how == Delivery::kHeld && c->c_writing) {
    ldap_pvt_thread_mutex_unlock(&c->c_write_mutex);
    return 0;
  }
  const char *from = unsent_start(ber);
  if (joins_output(c, how) &&
      leave_in_output(c, from, static_cast<ber_len_t>(ber->ber_ptr - from))) {
    ldap_pvt_thread_mutex_unlock(&c->c_write_mutex);
    return static_cast<std::int64_t>(bytes);
  }

  ++c->c_writers;
  while (c->c_writers > 0 && c->c_writing)
    ldap_pvt_thread_cond_wait(&c->c_write_cond, &c->c_write_mutex);
  if (c->c_writers < 0) {
    if (c->c_writers == -1) ldap_pvt_thread_cond_signal(&c->c_write_cond);
    ++c->c_writers;
    ldap_pvt_thread_mutex_unlock(&c->c_write_mutex);
    return 0;
  }

  c->c_writing = 1;
  // Bytes kept by an operation go out first, in one write with these when they fit.
  int rc = 0;
  if (waiting_bytes(c) != 0 && !append_output(c, ber)) rc = flush_waiting(c);
  if (rc == 0) rc = waiting_bytes(c) != 0 ? flush_waiting(c) : flush_element(c, ber);
  if (rc == 0) rc = flush_waiting(c);
  const int err = errno;

  c->c_writing = 0;
  // The bytes move without c_write_mutex, so the connection may have started closing meanwhile:
  // then the writers give up, this one too, whatever its write did.
  if (rc < 0 && c->c_writers > 0) {
    discard_output(c);
    --c->c_writers;
    ldap_pvt_thread_cond_signal(&c->c_write_cond);
    ldap_pvt_thread_mutex_unlock(&c->c_write_mutex);
    ldap_pvt_thread_mutex_lock(&c->c_mutex);
    connection_closing(c, "connection lost on write");
    // With no operation left to finish the close (the writer sends what ended operations
    // kept), it is finished here.
    if (c->c_conn_state == VDS_C_CLOSING) connection_close(c);
    ldap_pvt_thread_mutex_unlock(&c->c_mutex);
    errno = err;
    return -1;
  }
  if (c->c_writers < 0) {
    discard_output(c);
    if (++c->c_writers == 0) ldap_pvt_thread_cond_signal(&c->c_write_cond);
  } else {
    --c->c_writers;
    ldap_pvt_thread_cond_signal(&c->c_write_cond);
  }
  ldap_pvt_thread_mutex_unlock(&c->c_write_mutex);
  if (rc < 0) {
    errno = err;
    return -1;
  }
  return rc == 0 ? static_cast<std::int64_t>(bytes) : 0;
}


// Sends what an operation kept waiting in the connection, unless a writer is sending it.
void send_held(Connection *c, Delivery how = Delivery::kHeld) {
  // An empty element: the writer sends what waits, and nothing of its own.
  BerElement none;
  ber_init2(&none, nullptr, LBER_USE_DER);
  write_response(c, nullptr, &none, how);
}

// The connection's pool task that sends what is kept has started, or was not handed over.
void unmark_held_task(Connection *c) {
  ldap_pvt_thread_mutex_lock(&c->c_write_mutex);
  if (c->c_output != nullptr) c->c_output->co_task_queued = false;
  ldap_pvt_thread_mutex_unlock(&c->c_write_mutex);
}

// What is kept by the time the task starts goes out with it; what is kept after that gets a
// task of its own.
void *send_held_task(ThreadContext *, void *arg) {
  send_held(static_cast<Connection *>(arg), Delivery::kHeldByTask);
  return nullptr;
}

}  // namespace

std::int64_t send_ldap_ber(Operation *op, BerElement *ber) {
  return write_response(op->o_hdr->oh_conn, op, ber, Delivery::kOwnTurn);
}

std::int64_t send_ldap_ber_handover(Operation *op, BerElement *ber) {
  return write_response(op->o_hdr->oh_conn, op, ber, Delivery::kHandOver);
}

std::int64_t send_ldap_ber_more(Operation *op, BerElement *ber) {
  return write_response(op->o_hdr->oh_conn, op, ber,
                        op == handler_running ? Delivery::kUntilNext : Delivery::kHandOver);
}

std::int64_t send_ldap_ber_gathered(Operation *op, BerElement *ber) {
  return write_response(op->o_hdr->oh_conn, op, ber,
                        op == handler_running ? Delivery::kGathered : Delivery::kHandOver);
}

void connection_handler_begin(Operation *op) { handler_running = op; }

bool connection_handler_kept(const Connection *c) { return stage.conn == c; }

namespace {

// The end of the handler (see connection_handler_finish). With `under_c_mutex` (the caller
// holds it), when nothing of the handler's waits on the thread and nothing is kept in the
// connection, the lock is not taken: output kept by operations that ended before this one
// (each under c_mutex) shows in the flag, and output that a handler still running keeps
// meanwhile is that handler's end's to send.
HeldOutput finish_handler(Operation *op, HeldWait wait, bool under_c_mutex) {
  handler_running = nullptr;
  Connection *c = op->o_hdr->oh_conn;
  if (c == nullptr) return HeldOutput::kNone;
  if (under_c_mutex && stage.conn != c && output_held(c).load(std::memory_order_relaxed) == 0)
    return HeldOutput::kNone;
  ldap_pvt_thread_mutex_lock(&c->c_write_mutex);
  HeldOutput what = HeldOutput::kNone;
  if (stage.conn == c) {
    // What the handler kept joins the connection's output as flush_stage would put it there.
    if (!connection_valid(c) || c->c_writers < 0) {
      stage.conn = nullptr;
    } else if (leave_in_output(c, stage.bytes, stage.len)) {
      stage.conn = nullptr;
    } else {
      what = HeldOutput::kSendNow;  // the caller flushes it without c_mutex
    }
  }
  ConnectionOutput *o = c->c_output;
  if (what == HeldOutput::kNone && o != nullptr && o->co_held) {
    if (wait == HeldWait::kNo) {
      what = HeldOutput::kSendNow;
    } else if (o->co_task_queued) {
      what = HeldOutput::kTaskQueued;
    } else if (wait == HeldWait::kNextOperation) {
      what = HeldOutput::kKeptForNext;
    } else {
      o->co_task_queued = true;
      what = HeldOutput::kQueueTask;
    }
  }
  ldap_pvt_thread_mutex_unlock(&c->c_write_mutex);
  return what;
}

}  // namespace

HeldOutput connection_handler_finish(Operation *op, HeldWait wait) {
  return finish_handler(op, wait, true);
}

void connection_send_held(Connection *c) {
  flush_stage();
  send_held(c);
}

// Nothing kept: the lock is not taken. Output that the caller must send was kept (under
// c_write_mutex) before the release of what the caller has acquired since (the count of the
// operations waiting for a worker, or c_mutex), so the flag read after it tells it; output kept
// later is its keeper's to send, as when the lock was taken before it was kept.
void connection_send_held_if_idle(Connection *c) {
  if (output_held(c).load(std::memory_order_relaxed) == 0) return;
  ldap_pvt_thread_mutex_lock(&c->c_write_mutex);
  const ConnectionOutput *o = c->c_output;
  const bool send = o != nullptr && o->co_held && !o->co_task_queued && !c->c_writing;
  ldap_pvt_thread_mutex_unlock(&c->c_write_mutex);
  if (send) send_held(c);
}

int connection_queue_held_task(Connection *c) {
  const int rc = ldap_pvt_thread_pool_submit(&connection_pool, send_held_task, c);
  if (rc != 0) unmark_held_task(c);
  return rc;
}

// What the handler kept is written at once, together with what waits in the connection (in
// one acquisition of the write lock, not one to join the output and one to send it).
void connection_handler_end(Operation *op) {
  Connection *c = op->o_hdr->oh_conn;
  if (c != nullptr && stage.conn == c) {
    handler_running = nullptr;
    flush_stage(Delivery::kStagedNow);
    return;
  }
  if (finish_handler(op, HeldWait::kNo, false) != HeldOutput::kNone) connection_send_held(c);
}
void connection_output_reset(Connection *c, bool free_it) {
  ConnectionOutput *o = c->c_output;
  if (o == nullptr) return;
  discard_output(c);
  if (!free_it) return;
  ber_memfree(o->co_buf);
  ber_memfree(o->co_spare);
  ber_memfree(o);
  c->c_output = nullptr;
}

int connection_write(int sd) {
  Connection *c = connection_get(sd);
  if (c == nullptr) {
    vds_log(VDS_LOG_ANY, "connection_write(%ld): no connection!\n", static_cast<long>(sd));
    return -1;
  }
  vdsd_clr_write(sd, 0);
  if (c->c_is_tls && c->c_needs_tls_accept) {
    connection_return(c);
    connection_read_activate(sd);
    return 0;
  }
  ++c->c_nwrite;
  vds_log(VDS_LOG_TRACE, "connection_write(%d): waking output for id=%lu\n", sd, c->c_conn_id);
  ldap_pvt_thread_mutex_lock(&c->c_waitwrite_mutex);
  ldap_pvt_thread_cond_signal(&c->c_waitwrite_cond);
  ldap_pvt_thread_mutex_unlock(&c->c_waitwrite_mutex);

  if (ber_sockbuf_ctrl(c->c_sockbuf, LBER_SB_OPT_NEEDS_READ, nullptr)) vdsd_set_read(sd, 1);
  if (ber_sockbuf_ctrl(c->c_sockbuf, LBER_SB_OPT_NEEDS_WRITE, nullptr)) vdsd_set_write(sd, 1);

  // A writer held up by the socket has left deferred work waiting: start one of it.
  if (write_waiting(c) && c->c_pending_ops.opq_first != nullptr &&
      c->c_nops_executing <= connection_pool_max / 2) {
    Operation *op = c->c_pending_ops.opq_first;
    operation_queue_remove(&c->c_pending_ops, op);
    --c->c_nops_pending;
    count_executing(c, 1);
    connection_op_activate(op);
  }
  connection_return(c);
  return 0;
}

void connection_wake_writers(Connection *c) {
  ldap_pvt_thread_mutex_lock(&c->c_write_mutex);
  if (c->c_writers <= 0) {
    ldap_pvt_thread_mutex_unlock(&c->c_write_mutex);
    vdsd_clr_write(c->c_sd, 1);
    return;
  }
  c->c_writers = -c->c_writers;
  ldap_pvt_thread_cond_broadcast(&c->c_write_cond);
  ldap_pvt_thread_mutex_unlock(&c->c_write_mutex);

  if (write_waiting(c)) {
    ldap_pvt_thread_mutex_lock(&c->c_waitwrite_mutex);
    ldap_pvt_thread_cond_signal(&c->c_waitwrite_cond);
    vdsd_clr_write(c->c_sd, 1);
    ldap_pvt_thread_mutex_unlock(&c->c_waitwrite_mutex);
  }

  ldap_pvt_thread_mutex_lock(&c->c_write_mutex);
  while (c->c_writers != 0) ldap_pvt_thread_cond_wait(&c->c_write_cond, &c->c_write_mutex);
  ldap_pvt_thread_mutex_unlock(&c->c_write_mutex);
}
