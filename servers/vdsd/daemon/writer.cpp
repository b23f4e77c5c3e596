// The writing side of a connection: the writer that flushes one response with the writers
// serialised, waiting for the event loop when the socket is full; the event loop's report that
// the socket became writable; and making the writers of a closing connection give up.
#include <cerrno>
#include <cstring>

#include "core/counters.h"
#include "core/globals.h"
#include "core/log.h"
#include "daemon/connections.h"
#include "daemon/daemon_internal.h"
#include "daemon/send.h"
#include "vds/threads.h"

namespace {

// The operation's result would be dropped: it is abandoned and no cancel asks for an answer.
bool dropped(Operation *op) { return op->o_abandon && op->o_cancel == VDS_CANCEL_NONE; }

}  // namespace

std::int64_t send_ldap_ber(Operation *op, BerElement *ber) {
  Connection *c = op->o_hdr->oh_conn;
  ber_len_t bytes = 0;
  ber_get_option(ber, LBER_OPT_BER_BYTES_TO_WRITE, &bytes);

  ldap_pvt_thread_mutex_lock(&c->c_write_mutex);
  if (dropped(op) || !connection_valid(c) || c->c_writers < 0) {
    ldap_pvt_thread_mutex_unlock(&c->c_write_mutex);
    return 0;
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
  std::int64_t result = 0;
  for (;;) {
    if (ber_flush2(c->c_sockbuf, ber, 0) == 0) {
      result = static_cast<std::int64_t>(bytes);
      break;
    }
    const int err = errno;
    vds_log(VDS_LOG_CONNS, "ber_flush2 failed errno=%d reason=\"%s\"\n", err, daemon_error_text(err));
    if (err != EWOULDBLOCK && err != EAGAIN) {
      --c->c_writers;
      c->c_writing = 0;
      ldap_pvt_thread_cond_signal(&c->c_write_cond);
      ldap_pvt_thread_mutex_unlock(&c->c_write_mutex);
      ldap_pvt_thread_mutex_lock(&c->c_mutex);
      connection_closing(c, "connection lost on write");
      ldap_pvt_thread_mutex_unlock(&c->c_mutex);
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
    if (c->c_writers < 0) break;
  }

  c->c_writing = 0;
  if (c->c_writers < 0) {
    if (++c->c_writers == 0) ldap_pvt_thread_cond_signal(&c->c_write_cond);
  } else {
    --c->c_writers;
    ldap_pvt_thread_cond_signal(&c->c_write_cond);
  }
  ldap_pvt_thread_mutex_unlock(&c->c_write_mutex);
  return result;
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
    ++c->c_nops_executing;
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
