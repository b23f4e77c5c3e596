// The server under measurement.
#include "bench_server.h"

#include <csignal>
#include <string>

#include "core/globals.h"
#include "core/operation.h"
#include "core/reply.h"
#include "daemon/connections.h"
#include "daemon/daemon.h"
#include "daemon/send.h"
#include "memory/memory.h"
#include "vds/ber.h"
#include "vds/threads.h"

namespace daemon_bench {

namespace {

// A search answered with one entry of one value and its result, as a request handler would:
// the request is decoded as far as its base DN, the answers are encoded in operation memory,
// and the entry is sent as one that its result follows at once.
int Search(Operation *op, Reply *rs) {
  berval base{};
  if (ber_scanf(op->o_ber, "{m", &base) == LBER_ERROR) return 2;
  BerElement ber;
  ber_init_w_nullc(&ber, LBER_USE_DER);
  ber_set_option(&ber, LBER_OPT_BER_MEMCTX, &op->o_hdr->oh_tmp_memctx);
  if (ber_printf(&ber, "{it{s{{s[s]}}}}", op->o_hdr->oh_msgid, ber_tag_t{0x64}, base.bv_val, "cn",
                 "bench") != -1)
    send_ldap_ber_more(op, &ber);
  ber_free_buf(&ber);
  rs->sr_err = 0;
  op->o_hdr->oh_conn->c_send_ldap_result(op, rs);
  return 0;
}

int Unbind(Operation *, Reply *) { return 0; }

void InitOnce() {
  static bool done = [] {
    ldap_pvt_thread_initialize();
    vds_sl_mem_init();
    vds_op_init();
    std::signal(SIGPIPE, SIG_IGN);
    return true;
  }();
  (void)done;
}

}  // namespace

BenchServer::BenchServer(int port, int loop_threads, int pool_threads) {
  InitOnce();
  vds_request_handlers[VDS_OP_SEARCH] = Search;
  vds_request_handlers[VDS_OP_UNBIND] = Unbind;
  vds_debug = 0;
  ldap_syslog = 0;
  vdsd_daemon_threads = loop_threads;
  vdsd_daemon_mask = loop_threads - 1;
  connection_pool_max = pool_threads;
  vdsd_shutdown = 0;
  ldap_pvt_thread_pool_init(&connection_pool, pool_threads, 0);
  const std::string url = "ldap://127.0.0.1:" + std::to_string(port) + "/";
  if (vdsd_daemon_init(url.c_str()) != 0 || connections_init() != 0) return;
  ok_ = true;
  loop_ = std::thread([] { vdsd_daemon(); });
}

BenchServer::~BenchServer() {
  if (!ok_) return;
  vds_sig_shutdown(SIGTERM);
  loop_.join();
  vdsd_daemon_destroy();
}

int BenchServer::OpenConnections() {
  int n = 0;
  int index = 0;
  for (Connection *c = connection_first(&index); c != nullptr; c = connection_next(c, &index)) ++n;
  return n;
}

}  // namespace daemon_bench
