// Fake connections and their operations, for the server's own internal operations.
#include "daemon/internal_operation.h"

#include <cstring>

#include "base/empty_value.h"
#include "core/counters.h"
#include "core/listener.h"
#include "daemon/connections.h"
#include "memory/memory.h"
#include "send/send.h"

namespace {

// Operation memory of an internal operation, in stack mode, as for a client's.
constexpr ber_len_t kOperationMemory = 1048576;

}  // namespace

void connection_fake_init(Connection *conn, OperationBuffer *opbuf, ThreadContext *ctx) {
  connection_fake_init2(conn, opbuf, ctx, 1);
}

void connection_fake_init2(Connection *conn, OperationBuffer *opbuf, ThreadContext *ctx,
                           int fresh) {
  // The highest unsigned number and an index of -1 mark a connection with no place in the table.
  // Fields of the record not set here keep what the caller left in them.
  conn->c_conn_id = static_cast<unsigned long>(-1);
  conn->c_index = -1;
  conn->c_send_ldap_result = vds_send_ldap_result;
  conn->c_send_search_entry = vds_send_search_entry;
  conn->c_send_search_reference = vds_send_search_reference;
  conn->c_send_ldap_extended = vds_send_ldap_extended;
  conn->c_send_ldap_intermediate = vds_send_ldap_intermediate;
  conn->c_listener = &unnamed_listener;
  conn->c_peer_domain = vds_empty_bv;
  conn->c_peer_name = vds_empty_bv;

  // Must come before the pointers below are set, as it wipes the header and controls they lead to
  // along with the operation.
  std::memset(static_cast<void *>(opbuf), 0, sizeof *opbuf);
  Operation *op = &opbuf->ob_op;
  op->o_hdr = &opbuf->ob_hdr;
  op->o_controls = opbuf->ob_controls;
  operation_fake_init(conn, op, ctx, fresh);
  vds_op_time(&op->o_time, &op->o_tincr);
}

void operation_fake_init(Connection *conn, Operation *op, ThreadContext *ctx, int fresh) {
  // The caller must already have set o_hdr and the connection's number, which is copied into the
  // header below.
  OperationHeader *oh = op->o_hdr;
  oh->oh_tmp_memctx = vds_sl_mem_create(kOperationMemory, 1, ctx, fresh);
  oh->oh_tmp_mfuncs = &vds_sl_mfuncs;
  oh->oh_thread_ctx = ctx;
  oh->oh_thread_id = ldap_pvt_thread_pool_tid(ctx);
  oh->oh_counters = &vds_counters;
  oh->oh_conn = conn;
  oh->oh_conn_id = conn->c_conn_id;
  // Comes last, when the header already holds the connection and its number.
  connection_init_log_prefix(op);
}

// Operations set up earlier keep the old number in their header; only later ones copy the new one.
void connection_assign_nextid(Connection *conn) { conn->c_conn_id = connections_nextid(); }
