// A small server for the shutdown tests: the event loop with the test handlers, started the way
// the program entry starts it and stopped by signals; it logs to standard error.
//   vdsd_daemon_driver URLS THREADS [gentlehup]
// The exit status is 0 when the event loop ended normally, 1 otherwise.
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "base/connection_settings.h"
#include "base/log.h"
#include "base/thread_settings.h"
#include "core/operation.h"
#include "daemon/connections.h"
#include "daemon/daemon.h"
#include "memory/memory.h"
#include "test_handlers.h"
#include "vds/threads.h"
#include "vds/util.h"

int main(int argc, char **argv) {
  if (argc < 3) return 2;
  const int threads = std::atoi(argv[2]);
  vdsd_daemon_threads = threads;
  vdsd_daemon_mask = threads - 1;
  global_gentlehup = argc > 3 && std::strcmp(argv[3], "gentlehup") == 0;
  vds_debug = VDS_LOG_STATS;

  ldap_pvt_thread_initialize();
  vds_sl_mem_init();
  vds_op_init();
  daemon_test::InstallTestHandlers();
  ldap_pvt_thread_pool_init(&connection_pool, connection_pool_max, 0);
  if (vdsd_daemon_init(argv[1]) != 0) return 1;
  connections_init();

  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGUSR2}) lutil_sigaction(sig, vds_sig_shutdown);
  lutil_sigaction(SIGUSR1, vds_sig_wake);
  std::signal(SIGPIPE, SIG_IGN);

  vds_log(VDS_LOG_ANY, "vdsd starting\n");
  const int rc = vdsd_daemon();
  vdsd_daemon_destroy();
  vds_op_destroy();
  vds_log(VDS_LOG_ANY, "vdsd stopped.\n");
  ldap_pvt_thread_destroy();
  return rc == 0 ? 0 : 1;
}
