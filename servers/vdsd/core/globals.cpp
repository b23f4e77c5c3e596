// Definitions of the process-wide settings, with their initial values.
#include "core/globals.h"

#include "core/log.h"

int vds_debug = 0;
int ldap_syslog = VDS_LOG_STATS;
int ldap_syslog_level = 7;  // LOG_DEBUG
int vdsMode = 0;
