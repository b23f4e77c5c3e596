// Strict conversions of whole texts to numbers.
#include "vds/util.h"

#include <cassert>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <limits>

int lutil_atoix(int *v, const char *s, int x) {
  assert(s != NULL);
  assert(v != NULL);
  char *next;
  errno = 0;
  long value = strtol(s, &next, x);
  if (next == s || *next != '\0') return -1;
  if (errno == ERANGE || value < INT_MIN || value > INT_MAX) return 1;
  *v = static_cast<int>(value);
  return 0;
}

int lutil_atoux(unsigned *v, const char *s, int x) {
  assert(s != NULL);
  assert(v != NULL);
  if (*s == '-') return -1;
  char *next;
  errno = 0;
  unsigned long value = strtoul(s, &next, x);
  if (next == s || *next != '\0') return -1;
  if (errno == ERANGE || value > UINT_MAX) return 1;
  *v = static_cast<unsigned>(value);
  return 0;
}

namespace {

template <typename T, T (*convert)(const char *, char **, int)>
int to_signed(T *v, const char *s, int x) {
  assert(s != NULL);
  assert(v != NULL);
  if (isspace(static_cast<unsigned char>(*s))) return -1;
  char *next;
  errno = 0;
  T value = convert(s, &next, x);
  if (next == s || *next != '\0') return -1;
  if ((value == std::numeric_limits<T>::min() || value == std::numeric_limits<T>::max()) &&
      errno != 0)
    return -1;
  *v = value;
  return 0;
}

template <typename T, T (*convert)(const char *, char **, int)>
int to_unsigned(T *v, const char *s, int x) {
  assert(s != NULL);
  assert(v != NULL);
  if (*s == '-' || isspace(static_cast<unsigned char>(*s))) return -1;
  char *next;
  errno = 0;
  T value = convert(s, &next, x);
  if (next == s || *next != '\0') return -1;
  if ((value == 0 || value == std::numeric_limits<T>::max()) && errno != 0) return -1;
  *v = value;
  return 0;
}

}  // namespace

int lutil_atolx(long *v, const char *s, int x) { return to_signed<long, strtol>(v, s, x); }

int lutil_atollx(long long *v, const char *s, int x) {
  return to_signed<long long, strtoll>(v, s, x);
}

int lutil_atoulx(unsigned long *v, const char *s, int x) {
  return to_unsigned<unsigned long, strtoul>(v, s, x);
}

int lutil_atoullx(unsigned long long *v, const char *s, int x) {
  return to_unsigned<unsigned long long, strtoull>(v, s, x);
}
