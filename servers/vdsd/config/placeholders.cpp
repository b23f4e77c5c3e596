// Directives whose part of the server is not built yet: each answers with a configuration error
// naming the directive, so that a configuration using one never starts without it. The syncrepl
// directive goes to the consumer's handler once its floor has filled the slot.
#include "base/log.h"
#include "config/global_table.h"

int config_not_built(ConfigContext *c) {
  if (c->op == CONFIG_OP_EMIT) return 1;
  config_reply(c, "<%s> is not supported by this server yet", c->argv[0]);
  vds_log(VDS_LOG_ANY, "%s: %s\n", c->log_prefix, c->reply.msg);
  return 1;
}

ConfigHandler *vds_syncrepl_config = nullptr;

int config_syncrepl(ConfigContext *c) {
  return vds_syncrepl_config != nullptr ? vds_syncrepl_config(c) : config_not_built(c);
}
