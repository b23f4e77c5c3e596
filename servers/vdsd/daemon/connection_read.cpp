// Reading requests: the read task a readable connection becomes, one read pass (a pending TLS
// handshake or SASL layer first), reading one request into an operation, and deciding whether
// it runs now, on the reading thread or the pool, or is deferred.
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "base/connection_settings.h"
#include "base/log.h"
#include "base/thread_settings.h"
#include "daemon/connections.h"
#include "daemon/daemon_internal.h"
#include "memory/memory.h"
#include "vds/ldap.h"
#include "vds/threads.h"
#include "vds/util.h"

namespace {

const char kNotAMessage[] = "connection_input: conn=%lu unit of tag 0x%lx is not an LDAP message\n";

// A read pass that failed closes its connection (caller holds c_mutex).
void close_after_input_error(Connection *c, int rc) {
  vds_log(VDS_LOG_CONNS, "connection_read(%d): input error=%d id=%lu, closing.\n", c->c_sd, rc,
          c->c_conn_id);
  connection_closing(c, "connection lost");
  connection_close(c);
}

// The pool task for the operations of the pass that wait for a worker, queued once the pass
// has let go of the connection. A refused task fails the pass: the waiting operations leave
// the connection, which closes (the first operation of the pass still runs here, as after any
// input error). The connection cannot go meanwhile: its operations are counted as executing.
void queue_task_of_pass(Connection *c) {
  const int rc = connection_submit_task(c);
  if (rc == 0) return;
  MutexLock lock(&c->c_mutex);
  connection_drop_waiting(c, rc);
  if (c->c_conn_state != VDS_C_CLOSING) close_after_input_error(c, rc);
}

void *connection_read_thread(ThreadContext *ctx, void *arg) {
  const int sd = static_cast<int>(reinterpret_cast<std::intptr_t>(arg));
  ReadInfo ri{};
  ri.ri_ctx = ctx;
  const int rc = connection_read(sd, &ri);
  if (ri.ri_task_due) queue_task_of_pass(ri.ri_op->o_hdr->oh_conn);
  if (rc < 0) {
    vds_log(VDS_LOG_CONNS, "connection_read(%d) error\n", sd);
  } else if (ri.ri_op != nullptr && !ri.ri_op_submitted) {
    connection_operation(ctx, ri.ri_op);
  } else if (ri.ri_func != nullptr) {
    ri.ri_func(ctx, ri.ri_arg);
  }
  return nullptr;
}

bool sockbuf_needs(Connection *c, int opt) {
  return ber_sockbuf_ctrl(c->c_sockbuf, opt, nullptr) != 0;
}

// Bytes a connection's socket holds are read in one go into a read-ahead buffer, from which the
// requests are taken, rather than by two reads per request. The buffer is set up at the
// connection's first read pass, so that connections that never send cost nothing.
constexpr int kReadahead = 8192;

void add_readahead(Connection *c) {
  if (ber_sockbuf_ctrl(c->c_sockbuf, LBER_SB_OPT_HAS_IO,
                       const_cast<SockbufIO *>(&ber_sockbuf_io_readahead)) != 0)
    return;
  int size = kReadahead;
  ber_sockbuf_add_io(c->c_sockbuf, &ber_sockbuf_io_readahead, LBER_SBIOD_LEVEL_PROVIDER, &size);
}

// After a whole request, whether the socket was found empty already: the stream is plain (no
// TLS or SASL layer, which could hold bytes of their own) and the read-ahead buffer is used up
// (it says it holds data while its last fill took all the room it had, for the socket may hold
// more). The buffer is filled by one read of all the socket held, so a read now would find it
// empty; bytes that arrive meanwhile are reported as new ones once read interest is back on.
// Whether the stream is plain and read ahead does not change during a read pass (c_mutex is
// held), so a pass asks once.
bool plain_read_ahead(Connection *c) {
  return !c->c_is_tls && c->c_sasl_sockctx == nullptr &&
         ber_sockbuf_ctrl(c->c_sockbuf, LBER_SB_OPT_HAS_IO,
                          const_cast<SockbufIO *>(&ber_sockbuf_io_readahead)) != 0;
}
bool drained(Connection *c, bool plain) {
  return plain && !sockbuf_needs(c, LBER_SB_OPT_DATA_READY);
}

// Where the request being read stands: just past its last byte read so far (the start of its
// header while none is), or null without one.
const char *request_read_position(const Connection *c) {
  const BerElement *ber = c->c_currentber;
  if (ber == nullptr) return nullptr;
  return ber->ber_rwptr != nullptr ? ber->ber_rwptr : ber->ber_header;
}

// After a read that left the request incomplete, whether the socket may still hold bytes of it.
// The descriptor reports only bytes that arrive from now on, so a pass may end only once a read
// found the socket empty. A read that took some bytes need not have: the read-ahead buffer
// takes at most its size (and says whether that fill took all its room), and a TLS or SASL
// layer hands over one record at a time.
bool may_hold_more(Connection *c, bool plain, const char *before) {
  if (before == nullptr && c->c_currentber != nullptr) before = c->c_currentber->ber_header;
  if (request_read_position(c) == before) return false;
  return !plain || sockbuf_needs(c, LBER_SB_OPT_DATA_READY);
}

// Completes a step of the TLS handshake of an ldaps connection: true when the read pass goes on
// to read requests, false when it ends here (c_mutex still held).
bool tls_accept_step(Connection *c) {
  const int sd = c->c_sd;
  const int rc = ldap_pvt_tls_accept(c->c_sockbuf, vds_tls_ctx);
  if (rc < 0) {
    vds_log(VDS_LOG_TRACE, "connection_read(%d): TLS accept failure error=%d id=%lu, closing\n",
            sd, rc, c->c_conn_id);
    c->c_needs_tls_accept = 0;
    connection_closing(c, "TLS negotiation failure");
    connection_close(c);
    return false;
  }
  if (rc == 0) {
    c->c_needs_tls_accept = 0;
    void *ssl = ldap_pvt_tls_sb_ctx(c->c_sockbuf);
    c->c_authz.sai_tls_ssf = static_cast<std::uint32_t>(ldap_pvt_tls_get_strength(ssl));
    if (c->c_authz.sai_tls_ssf > c->c_authz.sai_ssf) c->c_authz.sai_ssf = c->c_authz.sai_tls_ssf;
    berval dn = BER_BVNULL;
    const int dn_rc = ldap_pvt_tls_get_peer_dn(ssl, &dn, nullptr, 0);
    if (dn_rc != LDAP_SUCCESS) {
      vds_log(VDS_LOG_TRACE,
              "connection_read(%d): unable to get TLS client DN, error=%d id=%lu\n", sd, dn_rc,
              c->c_conn_id);
      BER_BVZERO(&dn);
    }
    vds_log(VDS_LOG_STATS, "conn=%lu fd=%d TLS established tls_ssf=%u ssf=%u\n", c->c_conn_id,
            sd, c->c_authz.sai_tls_ssf, c->c_authz.sai_ssf);
    if (connection_sasl_hooks.csh_external != nullptr) {
      connection_sasl_hooks.csh_external(c, c->c_authz.sai_tls_ssf,
                                         dn.bv_val != nullptr ? &dn : nullptr);
    }
    ber_memfree(dn.bv_val);
  } else if (sockbuf_needs(c, LBER_SB_OPT_NEEDS_WRITE)) {
    vdsd_set_write(sd, 1);
    return false;
  }
  // Bytes the handshake already took in are read now; otherwise wait for more.
  if (!sockbuf_needs(c, LBER_SB_OPT_DATA_READY)) {
    vdsd_set_read(sd, 1);
    return false;
  }
  return true;
}

// The elements a thread keeps for the next requests it reads (a read pass takes as many as
// it finds requests); freed when the thread ends.
constexpr int kSpareElements = 8;
struct SpareElements {
  BerElement *ber[kSpareElements] = {};
  int count = 0;
  ~SpareElements() {
    while (count > 0) ber_free(ber[--count], 1);
  }
};
thread_local SpareElements spare_elements;

// A fresh element for a request: one the thread keeps, or a new one.
BerElement *request_element() {
  SpareElements &spares = spare_elements;
  return spares.count > 0 ? spares.ber[--spares.count] : ber_alloc();
}

}  // namespace

void connection_request_element_keep(BerElement *ber) {
  if (ber == nullptr) return;
  SpareElements &spares = spare_elements;
  if (spares.count == kSpareElements) {
    ber_free(ber, 1);
    return;
  }
  // Emptied as ber_alloc makes one: the buffer goes, the record is as new.
  ber_free_buf(ber);
  ber_init2(ber, nullptr, 0);
  spares.ber[spares.count++] = ber;
}

int connection_read_activate(int sd) {
  const int rc = vdsd_clr_read_for_pass(sd);
  if (rc != 0) return rc;
  Connection *c = connection_slot(sd);
  if (write_waiting(c) && ldap_pvt_thread_pool_pausing(&connection_pool) > 0)
    connection_wake_writers(c);
  const int submitted = ldap_pvt_thread_pool_submit(
      &connection_pool, connection_read_thread, reinterpret_cast<void *>(std::intptr_t{sd}));
  if (submitted != 0)
    vds_log(VDS_LOG_ANY, "connection_read_activate(%d): submit failed (%d)\n", sd, submitted);
  return submitted;
}

int connection_read(int sd, ReadInfo *ri) {
  Connection *c = connection_get(sd);
  if (c == nullptr) {
    vds_log(VDS_LOG_ANY, "connection_read(%ld): no connection!\n", static_cast<long>(sd));
    return -1;
  }
  ++c->c_nread;
  if (c->c_conn_state == VDS_C_CLOSING) {
    vds_log(VDS_LOG_CONNS, "connection_read(%d): closing, ignoring input for id=%lu\n", sd,
            c->c_conn_id);
    connection_return(c);
    return 0;
  }
  if (c->c_conn_state == VDS_C_CLIENT) {
    ri->ri_func = c->c_client_func;
    ri->ri_arg = c->c_client_arg;
    connection_return(c);
    return 0;
  }
  vds_log(VDS_LOG_TRACE, "connection_read(%d): checking for input on id=%lu\n", sd, c->c_conn_id);
  if (c->c_nread == 1) add_readahead(c);

  if (layers_change_due(c) && c->c_nops_executing != 0) {
    // The change of the stream's layers waits for the end of the operations running: the
    // response that announced it goes out on the old stream, and no writer may be inside the
    // layers while they change. The last of them to end turns read interest back on.
    connection_return(c);
    return 0;
  }
  if (c->c_is_tls && c->c_needs_tls_accept && !tls_accept_step(c)) {
    connection_return(c);
    return 0;
  }
  if (c->c_sasl_layers) {
    if (c->c_sasl_sockctx == nullptr) {
      vdsd_set_read(sd, 1);
      connection_return(c);
      return 0;
    }
    c->c_sasl_layers = 0;
    const int rc = ldap_pvt_sasl_install(c->c_sockbuf, c->c_sasl_sockctx);
    if (rc != LDAP_SUCCESS) {
      vds_log(VDS_LOG_TRACE, "connection_read(%d): SASL install error error=%d id=%lu, closing\n",
              sd, rc, c->c_conn_id);
      connection_closing(c, "SASL layer install failure");
      connection_close(c);
      connection_return(c);
      return 0;
    }
  }

  // Once the peer closed, the end of the stream is not reported after the bytes before it: the
  // pass reads on until a read finds it, whatever a fill of the read-ahead buffer said.
  const bool plain = plain_read_ahead(c) && !vdsd_peer_closed(sd);
  int rc;
  for (;;) {
    const char *before = request_read_position(c);
    rc = connection_input(c, ri);
    if (rc == 0 ? drained(c, plain) : rc != 1 || !may_hold_more(c, plain, before)) break;
  }

  if (rc < 0) {
    close_after_input_error(c, rc);
  } else {
    if (sockbuf_needs(c, LBER_SB_OPT_NEEDS_WRITE)) vdsd_set_write(sd, 0);
    vdsd_set_read_held(sd);
  }
  connection_return(c);
  return 0;
}

int connection_input(Connection *c, ReadInfo *ri) {
  if (c->c_currentber == nullptr) {
    c->c_currentber = request_element();
    if (c->c_currentber == nullptr) {
      vds_log(VDS_LOG_ANY, "ber_alloc failed\n");
      return -1;
    }
  }

  errno = 0;
  ber_len_t len = 0;
  ber_tag_t tag = ber_get_next(c->c_sockbuf, &len, c->c_currentber);
  if (tag == LBER_DEFAULT) {
    const int err = errno;
    if (err == EWOULDBLOCK || err == EAGAIN) return 1;
    vds_log(VDS_LOG_TRACE, "ber_get_next on fd %d failed errno=%d (%s)\n", c->c_sd, err,
            daemon_error_text(err));
    ber_free(c->c_currentber, 1);
    c->c_currentber = nullptr;
    return -2;
  }
  // A whole unit that is no SEQUENCE is no LDAP message: the stream cannot be trusted further,
  // whatever errno the read left.
  if (tag != LBER_SEQUENCE) {
    vds_log(VDS_LOG_ANY, kNotAMessage, c->c_conn_id, static_cast<unsigned long>(tag));
    ber_free(c->c_currentber, 1);
    c->c_currentber = nullptr;
    return -1;
  }

  BerElement *ber = c->c_currentber;
  c->c_currentber = nullptr;
  ber_int_t msgid = 0;
  tag = ber_get_int(ber, &msgid);
  if (tag != LBER_INTEGER) {
    vds_log(VDS_LOG_ANY, "ber_get_int returns 0x%lx\n", static_cast<unsigned long>(tag));
    ber_free(ber, 1);
    return -1;
  }
  tag = ber_peek_tag(ber, &len);
  if (tag == LBER_ERROR) {
    vds_log(VDS_LOG_ANY, "ber_peek_tag returns 0x%lx\n", static_cast<unsigned long>(tag));
    ber_free(ber, 1);
    return -1;
  }
  if (tag == LDAP_REQ_BIND) connection_abandon(c);

  Operation *op = vds_op_alloc(ber, msgid, tag, static_cast<unsigned long>(c->c_nops_received++),
                               ri->ri_ctx);
  vds_log(VDS_LOG_TRACE, "op tag 0x%lx, time %ld\n", static_cast<unsigned long>(tag),
          static_cast<long>(op->o_time));
  op->o_hdr->oh_conn = c;
  if (c->c_conn_state == VDS_C_FRESH) c->c_paged_state = PagedResultsState{};
  op->o_res_ber = nullptr;

  const char *defer = nullptr;
  if (tag != LDAP_REQ_UNBIND) {
    if (tag != LDAP_REQ_ABANDON) {
      if (c->c_conn_state == VDS_C_CLOSING) {
        defer = "closing";
      } else if (write_waiting(c)) {
        defer = "awaiting write";
      } else if (c->c_nops_pending != 0) {
        defer = "pending operations";
      }
    }
    if (defer == nullptr) {
      if (c->c_nops_executing >= connection_pool_max / 2) {
        defer = "too many executing";
      } else if (c->c_conn_state == VDS_C_BINDING) {
        defer = "binding";
      }
    }
  }

  int rc = 0;
  if (defer != nullptr) {
    const int max = !BER_BVISEMPTY(&c->c_dn) ? vds_conn_max_pending_auth : vds_conn_max_pending;
    vds_log(VDS_LOG_ANY, "connection_input: conn=%lu deferring operation: %s\n", c->c_conn_id,
            defer);
    ++c->c_nops_pending;
    operation_queue_append(&c->c_pending_ops, op);
    rc = c->c_nops_pending > max ? -1 : 0;
  } else {
    count_executing(c, 1);
    if (ri->ri_op == nullptr) {
      // The reading thread runs the first operation itself once the pass is over.
      connection_op_queue(op);
      ri->ri_op = op;
    } else {
      // Later operations of the pass go to the pool; the first stays with the reading thread,
      // which would otherwise hand it over and be left idle.
      connection_op_queue(op);
      if (connection_op_await(op)) ri->ri_task_due = 1;
    }
  }
  BER_ASSERT(c->c_struct_state == VDS_C_USED);
  return rc;
}
