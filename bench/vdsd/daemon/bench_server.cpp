// The server under measurement.
#include "bench_server.h"

#include <csignal>
#include <string>

#include "base/log.h"
#include "base/thread_settings.h"
#include "core/connection.h"
#include "core/operation.h"
#include "core/reply.h"
#include "daemon/connections.h"
#include "daemon/daemon.h"
#include "memory/memory.h"
#include "model/entry.h"
#include "schema/attribute_description.h"
#include "schema/attribute_type.h"
#include "schema/internal_schema.h"
#include "send/send.h"
#include "vds/ber.h"
#include "vds/threads.h"

namespace daemon_bench {

namespace {

// The one attribute type of the answers, a user attribute "cn"; without access rules or
// databases every read check of the entry sender is granted.
struct CnDescription {
  AttributeType type{};
  AttributeDescription desc{};
  CnDescription() {
    desc.ad_type = &type;
    desc.ad_name = {2, const_cast<char *>("cn")};
  }
};

CnDescription &Cn() {
  static CnDescription d;
  return d;
}

// A search answered with one entry of one value and its result, as a request handler would:
// the request is decoded as far as its scope, and the entry goes through the connection's
// entry sender, marked as the search's last, so that its result follows at once.
int Search(Operation *op, Reply *rs) {
  berval base{};
  ber_int_t scope = 0;
  if (ber_scanf(op->o_ber, "{me", &base, &scope) == LBER_ERROR) return 2;
  op->ors_search_scope = scope;
  op->ors_size_limit = -1;
  static const berval kValue = {5, const_cast<char *>("bench")};
  berval vals[2] = {kValue, {}};
  Attribute attr{};
  attr.a_desc = &Cn().desc;
  attr.a_vals = vals;
  attr.a_nvals = vals;
  attr.a_numvals = 1;
  Entry e{};
  e.e_name = base;
  e.e_nname = base;
  e.e_attrs = &attr;
  Connection *c = op->o_hdr->oh_conn;
  rs->sr_entry = &e;
  rs->sr_flags = REPLY_LAST_ENTRY;
  const int rc = c->c_send_search_entry(op, rs);
  rs->sr_entry = nullptr;
  rs->sr_flags = 0;
  if (rc != 0) return rc;
  rs->sr_err = 0;
  c->c_send_ldap_result(op, rs);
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
  vds_schema.si_ad_entry = &Cn().desc;
  vds_schema.si_ad_ref = &Cn().desc;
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
