// One-time set-up of the library's internal mutexes.
#include "ldap-int.h"

#include <atomic>

namespace {
std::atomic<bool> utils_initialised{false};
}  // namespace

#ifdef VDS_LDAP_THREADED
ldap_pvt_thread_mutex_t ldap_int_sasl_mutex = PTHREAD_MUTEX_INITIALIZER;
#endif

void ldap_int_utils_init(void) { utils_initialised.store(true, std::memory_order_relaxed); }
