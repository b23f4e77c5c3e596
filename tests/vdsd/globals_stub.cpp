// The server-wide settings the program entry defines, for the tests of single modules.
#include "globals.h"

int vds_debug = 0;
int ldap_syslog = 0;
int ldap_syslog_level = 7;
int vdsMode = 0;
