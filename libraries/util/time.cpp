// GeneralizedTime parsing, conversion to seconds and formatting; durations such as 1d2h.
#include "vds/util.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

namespace {

constexpr int kDaysBeforeMonth[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};

struct DurationUnit {
  char letter;
  unsigned long seconds;
};
constexpr DurationUnit kDurationUnits[] = {{'d', 86400}, {'h', 3600}, {'m', 60}, {'s', 1}};

// Reads two decimal digits; the caller has checked that they are digits.
int two_digits(const char *p) { return (p[0] - '0') * 10 + (p[1] - '0'); }

bool is_leap_year(long year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

long floor_div(long a, long b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }

// Leap years from year 1 up to and including the given year (Gregorian rules).
long leap_years_through(long year) {
  return floor_div(year, 4) - floor_div(year, 100) + floor_div(year, 400);
}

}  // namespace

int lutil_parsetime(const char *atm, TimeParts *tm) {
  if (atm == nullptr || tm == nullptr || *atm == '\0') return -1;
  for (int i = 0; i < 14; i++)
    if (!isdigit(static_cast<unsigned char>(atm[i]))) return -1;

  int year = two_digits(atm) * 100 + two_digits(atm + 2);
  int month = two_digits(atm + 4);
  int day = two_digits(atm + 6);
  int hour = two_digits(atm + 8);
  int minute = two_digits(atm + 10);
  int second = two_digits(atm + 12);
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 61)
    return -1;
  tm->tp_year = year - 1900;
  tm->tp_mon = month - 1;
  tm->tp_mday = day;
  tm->tp_hour = hour;
  tm->tp_min = minute;
  tm->tp_sec = second;

  const char *p = atm + 14;
  if (*p == '.') {
    // Only the first six fractional digits count: microseconds stay below one second.
    p++;
    int usec = 0, digits = 0;
    for (; isdigit(static_cast<unsigned char>(*p)); p++) {
      if (digits < 6) {
        usec = usec * 10 + (*p - '0');
        digits++;
      }
    }
    if (usec != 0)
      for (; digits < 6; digits++) usec *= 10;
    tm->tp_usec = usec;
  }
  return *p == 'Z' ? 0 : -1;
}

int lutil_tm2time(const TimeParts *tm, TimeValue *tt) {
  tt->tv_usec = tm->tp_usec;
  if (tm->tp_year == -1900 && tm->tp_mon == 0 && tm->tp_mday == 1 && tm->tp_hour == 0 &&
      tm->tp_min == 0 && tm->tp_sec == 0) {
    tt->tv_low = tt->tv_high = 0;
    return 0;
  }
  // Days since 1970-01-01 under the Gregorian calendar (years divisible by 100 are leap years
  // only when divisible by 400).
  long year = tm->tp_year + 1900L;
  long leap_days = leap_years_through(year - 1) - leap_years_through(1969);
  int32_t days = static_cast<int32_t>((year - 1970) * 365 + leap_days +
                                      kDaysBeforeMonth[tm->tp_mon] +
                                      (is_leap_year(year) && tm->tp_mon > 1 ? 1 : 0) +
                                      tm->tp_mday - 1);
  // days * 86400 = days * 675 * 2^7: split the product into the high and low 32-bit halves.
  uint32_t x = static_cast<uint32_t>(days) * 675u;
  uint32_t high = x >> 25;
  uint32_t low = (x - (high << 25)) << 7;
  uint32_t time_of_day = static_cast<uint32_t>(tm->tp_hour) * 3600u +
                         static_cast<uint32_t>(tm->tp_min) * 60u + static_cast<uint32_t>(tm->tp_sec);
  // The time of day can carry into the high half (first on 2106-02-07).
  if (low + time_of_day < low) high++;
  low += time_of_day;
  tt->tv_high = high;
  tt->tv_low = low;
  return 0;
}

size_t lutil_localtime(char *s, size_t smax, const struct tm *tm, long delta) {
  if (smax <= 15) return 0;
  size_t ret = strftime(s, smax, "%Y%m%d%H%M%SZ", tm);
  if (delta == 0 || ret == 0) return ret;
  if (smax <= 19) return 0;
  char sign = '+';
  if (delta < 0) {
    sign = '-';
    delta = -delta;
  }
  s[ret - 1] = sign;
  snprintf(s + ret, smax - ret, "%02ld%02ld", delta / 3600, (delta % 3600) / 60);
  return ret + 4;
}

int lutil_parse_time(const char *in, unsigned long *tp) {
  *tp = 0;
  unsigned long sum = 0;
  size_t next_unit = 0;  // units must come in table order, each at most once
  const char *s = in;
  while (*s != '\0') {
    if (*s == '-' || !isdigit(static_cast<unsigned char>(*s))) return -1;
    char *end;
    errno = 0;
    unsigned long value = strtoul(s, &end, 10);
    if (end == s || errno != 0) return -1;
    if (*end == '\0') {
      // A trailing number without a unit counts as seconds.
      *tp = sum + value;
      return 0;
    }
    size_t unit = next_unit;
    while (unit < std::size(kDurationUnits) && kDurationUnits[unit].letter != *end) unit++;
    if (unit == std::size(kDurationUnits)) return -1;
    sum += value * kDurationUnits[unit].seconds;
    next_unit = unit + 1;
    s = end + 1;
  }
  *tp = sum;
  return 0;
}

int lutil_unparse_time(char *buf, size_t buflen, unsigned long t) {
  unsigned long parts[4];
  parts[0] = t / 86400;
  parts[1] = t % 86400 / 3600;
  parts[2] = t % 3600 / 60;
  parts[3] = t % 60;
  bool written = false;
  for (size_t i = 0; i < 4; i++) {
    // A duration of 0 is written as 0s.
    if (parts[i] == 0 && !(i == 3 && !written)) continue;
    int len = snprintf(buf, buflen, "%lu%c", parts[i], kDurationUnits[i].letter);
    if (len < 0 || static_cast<size_t>(len) >= buflen) return -1;
    buf += len;
    buflen -= static_cast<size_t>(len);
    written = true;
  }
  return 0;
}
