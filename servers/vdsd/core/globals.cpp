// Definitions of the process-wide settings, with their initial values.
#include "core/globals.h"

#include "core/log.h"

// Holds plain data with constant initialisers, so the values are in place before dynamic
// initialisers run; nothing here locks or checks what is stored in them later.
int vds_debug = 0;
int ldap_syslog = VDS_LOG_STATS;
int ldap_syslog_level = 7;  // LOG_DEBUG
int vdsMode = 0;
std::time_t starttime = 0;

unsigned int index_substr_if_minlen = 2;
unsigned int index_substr_if_maxlen = 4;
unsigned int index_substr_any_len = 4;
unsigned int index_substr_any_step = 2;
unsigned int index_intlen = 4;
unsigned int index_intlen_strlen = 12;
unsigned global_allows = 0;

int vds_DN_strict = 2;

const struct berval vds_empty_bv = BER_BVC("");
