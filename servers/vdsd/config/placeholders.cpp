// Directives whose part of the server is not built yet: each answers with a configuration error
// naming the directive, so that a configuration using one never starts without it.
#include "base/log.h"
#include "config/global_table.h"

int config_not_built(ConfigContext *c) {
  if (c->op == CONFIG_OP_EMIT) return 1;
  config_reply(c, "<%s> is not supported by this server yet", c->argv[0]);
  vds_log(VDS_LOG_ANY, "%s: %s\n", c->log_prefix, c->reply.msg);
  return 1;
}

int syncrepl_config(ConfigContext *c) { return config_not_built(c); }
