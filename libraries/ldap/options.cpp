// The global options record and the library's trace output.
#include "ldap-int.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

namespace {

constexpr LDAPOptions uninitialised_options() {
  LDAPOptions o{};
#ifdef VDS_LDAP_THREADED
  constexpr ldap_pvt_thread_mutex_t unlocked = PTHREAD_MUTEX_INITIALIZER;
  o.lopt_mutex = unlocked;
#endif
  return o;
}

}  // namespace

constinit LDAPOptions ldap_int_global_options = uninitialised_options();

int ldap_log_check(LDAP *ld, int level) {
  int &debug = ld ? ld->ld_session->ld_options.lopt_debug : ldap_int_global_options.lopt_debug;
  // The level is read without the options mutex; a change shows on the next line.
  return (std::atomic_ref<int>(debug).load(std::memory_order_relaxed) & level) != 0;
}

int ldap_log_printf(LDAP *ld, int level, const char *fmt, ...) {
  if (!ldap_log_check(ld, level)) return 0;
  char buf[1024];
  buf[sizeof buf - 1] = '\0';
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof buf - 1, fmt, ap);
  va_end(ap);
  ber_pvt_log_print(buf);
  return 1;
}
