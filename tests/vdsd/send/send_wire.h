// An operation on a connection whose socket is one end of a socket pair, so that the bytes a
// sender writes can be read back from the other end exactly as a client would receive them.
#pragma once

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "core/connection.h"
#include "core/counters.h"
#include "core/operation.h"
#include "core/reply.h"
#include "daemon/daemon_internal.h"
#include "memory/memory.h"
#include "send/send.h"
#include "vds/ber.h"
#include "vds/threads.h"

namespace send_test {

// The bytes as lower-case hexadecimal, without separators.
inline std::string Hex(const std::string &bytes) {
  std::string out;
  char two[3];
  for (unsigned char ch : bytes) {
    std::snprintf(two, sizeof two, "%02x", ch);
    out += two;
  }
  return out;
}

inline berval Bv(const char *text) {
  berval v;
  v.bv_val = const_cast<char *>(text);
  v.bv_len = std::strlen(text);
  return v;
}

// One operation of a connection (conn=1000 op=1) over a socket pair; the connection is not in
// the connection table.
class WireOp {
 public:
  WireOp(ber_tag_t tag, int msgid, int protocol = 3) {
    socketpair(AF_UNIX, SOCK_STREAM, 0, fds_);
    fcntl(fds_[1], F_SETFL, O_NONBLOCK);
    conn_.c_struct_state = VDS_C_USED;
    conn_.c_conn_state = VDS_C_OPEN;
    conn_.c_sd = fds_[0];
    conn_.c_index = -1;
    conn_.c_conn_id = 1000;
    conn_.c_protocol = protocol;
    conn_.c_sockbuf = ber_sockbuf_alloc();
    ber_sockbuf_add_io(conn_.c_sockbuf, &ber_sockbuf_io_fd, LBER_SBIOD_LEVEL_PROVIDER, &fds_[0]);
    conn_.c_send_ldap_result = vds_send_ldap_result;
    conn_.c_send_search_entry = vds_send_search_entry;
    conn_.c_send_search_reference = vds_send_search_reference;
    conn_.c_send_ldap_extended = vds_send_ldap_extended;
    conn_.c_send_ldap_intermediate = vds_send_ldap_intermediate;
    ldap_pvt_thread_mutex_init(&counters_.st_mutex);

    Operation *o = op();
    o->o_hdr = &buf_.ob_hdr;
    o->o_controls = buf_.ob_controls;
    o->o_tag = tag;
    o->ors_size_limit = -1;
    buf_.ob_hdr.oh_conn = &conn_;
    buf_.ob_hdr.oh_conn_id = 1000;
    buf_.ob_hdr.oh_op_id = 1;
    buf_.ob_hdr.oh_msgid = msgid;
    buf_.ob_hdr.oh_protocol = protocol;
    buf_.ob_hdr.oh_counters = &counters_;
    buf_.ob_hdr.oh_tmp_mfuncs = &vds_sl_mfuncs;  // without a context: the heap
    std::snprintf(buf_.ob_hdr.oh_log_prefix, sizeof buf_.ob_hdr.oh_log_prefix, "conn=1000 op=1");
  }
  ~WireOp() {
    connection_output_reset(&conn_, true);  // what a sender left waiting
    ber_sockbuf_free(conn_.c_sockbuf);  // closes fds_[0]
    close(fds_[1]);
    ldap_pvt_thread_mutex_destroy(&counters_.st_mutex);
  }
  WireOp(const WireOp &) = delete;
  WireOp &operator=(const WireOp &) = delete;

  Operation *op() { return &buf_.ob_op; }
  Connection *conn() { return &conn_; }
  StatCounters &counters() { return counters_; }

  // Everything written so far, as hexadecimal.
  std::string Received() {
    std::string bytes;
    char chunk[4096];
    ssize_t n;
    while ((n = read(fds_[1], chunk, sizeof chunk)) > 0) bytes.append(chunk, static_cast<std::size_t>(n));
    return Hex(bytes);
  }

 private:
  int fds_[2] = {-1, -1};
  Connection conn_{};
  OperationBuffer buf_{};
  StatCounters counters_{};
};

}  // namespace send_test
