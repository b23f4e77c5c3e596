// String and memory copies that return the end pointer, a bounded formatter and the program
// name.
#include "vds/util.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

char *lutil_strcopy(char *a, const char *b) {
  if (a == nullptr || b == nullptr) return a;
  while ((*a++ = *b++) != '\0') {
  }
  return a - 1;
}

char *lutil_strncopy(char *a, const char *b, size_t n) {
  if (a == nullptr || b == nullptr || n == 0) return a;
  // At most n characters are written: the copy stops after the NUL or at a + n, where the
  // caller puts its terminator.
  char *end = a + n;
  while (a < end) {
    if ((*a = *b++) == '\0') return a;
    a++;
  }
  return a;
}

void *lutil_memcopy(void *a, const void *b, size_t n) {
  memmove(a, b, n);
  return static_cast<char *>(a) + n;
}

void *lutil_memrchr(const void *b, int c, size_t n) {
  const unsigned char *s = static_cast<const unsigned char *>(b);
  unsigned char byte = static_cast<unsigned char>(c);
  while (n > 0) {
    if (s[--n] == byte) return const_cast<unsigned char *>(s + n);
  }
  return nullptr;
}

int lutil_snprintf(char *buf, size_t bufsize, char **next, size_t *len, const char *fmt, ...) {
  BER_ASSERT(buf != NULL);
  BER_ASSERT(bufsize > 0);
  BER_ASSERT(fmt != NULL);
  va_list ap;
  va_start(ap, fmt);
  int ret = vsnprintf(buf, bufsize, fmt, ap);
  va_end(ap);
  if (ret < 0) return ret;
  if (len != nullptr) *len = static_cast<size_t>(ret);
  if (static_cast<size_t>(ret) < bufsize) {
    if (next != nullptr) *next = buf + ret;
    return 0;
  }
  if (next != nullptr) *next = buf + bufsize - 1;
  return 1;
}

char *lutil_progname(const char *name, int argc, char *argv[]) {
  if (argc == 0) return const_cast<char *>(name);
  char *slash = strrchr(argv[0], '/');
  return slash != nullptr ? slash + 1 : argv[0];
}
