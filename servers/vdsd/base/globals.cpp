// Definitions of the process-wide settings, with their initial values; each header of base/
// declares those of one concern.
#include <sys/socket.h>

#include "base/connection_settings.h"
#include "base/empty_value.h"
#include "base/index_settings.h"
#include "base/log.h"
#include "base/request_settings.h"
#include "base/run_mode.h"
#include "base/sasl_settings.h"
#include "base/thread_settings.h"

// Gives the server's global settings storage and the values in force until something stores
// others. They are plain variables, so changing one while threads read it needs its own ordering,
// as base/log.h provides for the syslog mask.
int vds_debug = 0;
int ldap_syslog = VDS_LOG_STATS;
int ldap_syslog_level = 7;  // LOG_DEBUG
int vdsMode = 0;
std::time_t starttime = 0;
const char Versionstr[] = "@(#) $Valdrine: vdsd 0.1 (Valdrine directory server) $\n";

unsigned int index_substr_if_minlen = 2;
unsigned int index_substr_if_maxlen = 4;
unsigned int index_substr_any_len = 4;
// With slices of 4 taken every 2 characters, an assertion's "abcdefgh" yields "abcd", "cdef" and
// "efgh".
unsigned int index_substr_any_step = 2;
unsigned int index_intlen = 4;
// Tied to index_intlen: 12 decimal characters go with length 4, so the two change together.
unsigned int index_intlen_strlen = 12;
unsigned global_allows = 0;

int vds_DN_strict = 2;

// Points at a real terminator, unlike the null pointer in default_search_base.
const struct berval vds_empty_bv = BER_BVC("");

int vds_conn_max_pending = 100;
int vds_conn_max_pending_auth = 1000;
int global_gentlehup = 0;
int global_idletimeout = 0;
int global_writetimeout = 0;
int local_ssf = 71;
// 2^18 - 1 here and 2^24 - 1 once bound.
ber_len_t sockbuf_max_incoming = 262143;
ber_len_t sockbuf_max_incoming_auth = 16777215;
ldap_pvt_thread_pool_t connection_pool = nullptr;
int connection_pool_max = 16;
int vds_tool_thread_max = 1;
int vdsd_daemon_threads = 1;
int vdsd_daemon_mask = 0;
int vds_serverID = 0;
char *vdsd_args_file = nullptr;
char *vdsd_pid_file = nullptr;
char *sasl_host = nullptr;
char *global_realm = nullptr;
char *vds_sasl_auxprops = nullptr;
berval default_search_base = {0, nullptr};
berval default_search_nbase = {0, nullptr};
BervalArray default_referral = nullptr;
unsigned global_disallows = 0;
char **default_passwd_hash = nullptr;
int vds_inet4or6 = AF_UNSPEC;
void *vds_tls_ctx = nullptr;
// The static initializer makes the mutex lockable without a pthread_mutex_init call.
RunQueue vdsd_rq = {{nullptr, nullptr}, {nullptr, nullptr}, PTHREAD_MUTEX_INITIALIZER};
