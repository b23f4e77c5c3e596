// One-time set-up of the library's internal mutexes and the realloc helper.
#include "ldap-int.h"

#include <atomic>

namespace {
std::atomic<bool> utils_initialised{false};
}  // namespace

#ifdef VDS_LDAP_THREADED
ldap_pvt_thread_mutex_t ldap_int_sasl_mutex = PTHREAD_MUTEX_INITIALIZER;

void *safe_realloc(void *block_ptr, ber_len_t size) {
  auto **block = static_cast<void **>(block_ptr);
  void *p = LDAP_REALLOC(*block, size);
  if (p != nullptr) *block = p;
  return p;
}
#endif

void ldap_int_utils_init(void) { utils_initialised.store(true, std::memory_order_relaxed); }
