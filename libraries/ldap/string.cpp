// In-place case changes and the byte tokeniser.
#include "ldap-int.h"

#include <cctype>
#include <cstring>

// Keeps its state in *pos instead of a static variable, so several strings can be split at once.
// With "a, b" and delimiters ", " the first call returns "a"; the next, with a null str, skips the
// space, returns "b" and sets *pos to null, which ends the series. The text is cut in place and
// must be writable.
char *ldap_pvt_strtok(char *str, const char *delim, char **pos) {
  if (pos == nullptr) return nullptr;
  if (str == nullptr) str = *pos;
  if (str == nullptr) return nullptr;

  str += strspn(str, delim);
  if (*str == '\0') return nullptr;
  char *end = strpbrk(str, delim);
  if (end != nullptr) {
    *end = '\0';
    *pos = end + 1;
  } else {
    *pos = nullptr;
  }
  return str;
}

namespace {

template <int (*Map)(int)>
char *map_bytes(char *str) {
  if (str == nullptr) return str;
  // The cast to unsigned char is needed because toupper and tolower aren't defined for negative
  // values other than EOF.
  for (char *p = str; *p != '\0'; p++)
    *p = static_cast<char>(Map(static_cast<unsigned char>(*p)));
  return str;
}

template <int (*Map)(int)>
struct berval *map_bytes_bv(char *str, struct berval *bv) {
  BER_ASSERT(bv != nullptr);
  // The berval points at str itself, so it is valid only as long as str.
  bv->bv_val = map_bytes<Map>(str);
  bv->bv_len = str != nullptr ? strlen(str) : 0;
  return bv;
}

}  // namespace

char *ldap_pvt_str2upper(char *str) { return map_bytes<toupper>(str); }
char *ldap_pvt_str2lower(char *str) { return map_bytes<tolower>(str); }

struct berval *ldap_pvt_str2upperbv(char *str, struct berval *bv) {
  return map_bytes_bv<toupper>(str, bv);
}

struct berval *ldap_pvt_str2lowerbv(char *str, struct berval *bv) {
  return map_bytes_bv<tolower>(str, bv);
}
