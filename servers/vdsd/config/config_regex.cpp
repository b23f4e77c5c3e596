// Regular expressions of directives.
#include "config/config_regex.h"

#include "base/log.h"

int config_regcomp(ConfigContext *c, regex_t *re, const char *pattern, int flags) {
  const int rc = regcomp(re, pattern, flags);
  if (rc == 0) return 0;
  char why[CONFIG_REPLY_SIZE];
  // After a failure the content of *re is undefined, so a caller must neither match with it nor
  // pass it to regfree.
  regerror(rc, re, why, sizeof why);
  config_reply(c, "regular expression \"%s\" bad because of %s", pattern, why);
  vds_log(VDS_LOG_ANY, "%s: %s\n", c->log_prefix, c->reply.msg);
  return 1;
}
