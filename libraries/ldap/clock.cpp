// The library's clock with its sub-second counter, CSN texts and calendar text.
#include "ldap-int.h"

#include <vds/util.h>

#include <cstdio>
#include <cstring>

namespace {

// The last distinct instant handed out and the counter that tells apart the instants
// handed out while the system clock has not passed it.
struct timeval clock_last = {0, 0};
int clock_counter = 0;

}  // namespace

#ifdef VDS_LDAP_THREADED
ldap_pvt_thread_mutex_t ldap_int_gettime_mutex = PTHREAD_MUTEX_INITIALIZER;
#endif

// While the system clock stands still or steps backwards, the last distinct instant is handed
// out again with a higher counter, so CSNs made from it never repeat and never go backwards.
void ldap_int_gettime_at(const struct timeval *now, TimeParts *tm) {
  struct timeval tv = *now;
  int counter;
  LDAP_MUTEX_LOCK(&ldap_int_gettime_mutex);
  if (tv.tv_sec < clock_last.tv_sec ||
      (tv.tv_sec == clock_last.tv_sec && tv.tv_usec <= clock_last.tv_usec)) {
    tv = clock_last;
    counter = ++clock_counter;
  } else {
    clock_last = tv;
    counter = clock_counter = 0;
  }
  LDAP_MUTEX_UNLOCK(&ldap_int_gettime_mutex);

  time_t t = tv.tv_sec;
  struct tm parts;
  gmtime_r(&t, &parts);
  tm->tp_sec = parts.tm_sec;
  tm->tp_min = parts.tm_min;
  tm->tp_hour = parts.tm_hour;
  tm->tp_mday = parts.tm_mday;
  tm->tp_mon = parts.tm_mon;
  tm->tp_year = parts.tm_year;
  tm->tp_usec = static_cast<int>(tv.tv_usec);
  tm->tp_usub = counter;
}

void ldap_pvt_gettime(TimeParts *tm) {
  struct timeval now;
  gettimeofday(&now, nullptr);
  ldap_int_gettime_at(&now, tm);
}

size_t ldap_pvt_csnstr(char *buf, size_t len, unsigned int replica, unsigned int mod) {
  TimeParts tm;
  ldap_pvt_gettime(&tm);
  int n = snprintf(buf, len, "%4d%02d%02d%02d%02d%02d.%06dZ#%06x#%03x#%06x", tm.tp_year + 1900,
                   tm.tp_mon + 1, tm.tp_mday, tm.tp_hour, tm.tp_min, tm.tp_sec, tm.tp_usec,
                   static_cast<unsigned>(tm.tp_usub), replica, mod);
  if (n < 0 || static_cast<size_t>(n) >= len) return 0;
  return static_cast<size_t>(n);
}

char *ldap_pvt_ctime(const time_t *tp, char *buf) {
#ifdef VDS_LDAP_THREADED
  return ctime_r(tp, buf);
#else
  const char *text = ctime(tp);
  if (text == nullptr) return nullptr;
  memcpy(buf, text, 26);
  return buf;
#endif
}
