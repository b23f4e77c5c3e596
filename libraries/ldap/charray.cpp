// String arrays: NULL-terminated arrays of separately allocated strings.
#include "ldap-int.h"

#include <strings.h>

#include <cstring>

namespace {

size_t count_of(char **a) {
  size_t n = 0;
  if (a != nullptr)
    while (a[n] != nullptr) n++;
  return n;
}

// Frees the strings from a[from] up to the terminator and ends the array at from.
void truncate_at(char **a, size_t from) {
  for (size_t i = from; a[i] != nullptr; i++) LDAP_FREE(a[i]);
  a[from] = nullptr;
}

}  // namespace

int ldap_charray_add(char ***a, const char *s) {
  size_t n = count_of(*a);
  auto *grown = static_cast<char **>(
      *a == nullptr ? LDAP_MALLOC(2 * sizeof(char *)) : LDAP_REALLOC(*a, (n + 2) * sizeof(char *)));
  if (grown == nullptr) return -1;
  *a = grown;
  grown[n] = LDAP_STRDUP(s);
  if (grown[n] == nullptr) return 1;  // grown[n] is the terminator again
  grown[n + 1] = nullptr;
  return 0;
}

int ldap_charray_merge(char ***a, char **s) {
  size_t n = count_of(*a);
  size_t nnew = count_of(s);
  auto *grown = static_cast<char **>(LDAP_REALLOC(*a, (n + nnew + 1) * sizeof(char *)));
  if (grown == nullptr) return -1;
  *a = grown;
  for (size_t i = 0; i < nnew; i++) {
    grown[n + i] = LDAP_STRDUP(s[i]);
    if (grown[n + i] == nullptr) {
      truncate_at(grown, n);
      return -1;
    }
  }
  grown[n + nnew] = nullptr;
  return 0;
}

void ldap_charray_free(char **a) {
  if (a == nullptr) return;
  for (char **p = a; *p != nullptr; p++) LDAP_FREE(*p);
  LDAP_FREE(a);
}

int ldap_charray_inlist(char **a, const char *s) {
  if (a == nullptr) return 0;
  for (; *a != nullptr; a++)
    if (strcasecmp(s, *a) == 0) return 1;
  return 0;
}

char **ldap_charray_dup(char **a) {
  size_t n = count_of(a);
  auto *copy = static_cast<char **>(LDAP_MALLOC((n + 1) * sizeof(char *)));
  if (copy == nullptr) return nullptr;
  copy[0] = nullptr;
  for (size_t i = 0; i < n; i++) {
    copy[i] = LDAP_STRDUP(a[i]);
    if (copy[i] == nullptr) {
      truncate_at(copy, 0);
      LDAP_FREE(copy);
      return nullptr;
    }
    copy[i + 1] = nullptr;
  }
  return copy;
}

char **ldap_str2charray(const char *str, const char *brkstr) {
  char *work = LDAP_STRDUP(str);
  if (work == nullptr) return nullptr;

  size_t slots = 1;
  for (const char *s = ldap_utf8_strpbrk(work, brkstr); s != nullptr;
       s = ldap_utf8_strpbrk(ldap_utf8_next(s), brkstr))
    slots++;

  auto *res = static_cast<char **>(LDAP_MALLOC((slots + 1) * sizeof(char *)));
  if (res == nullptr) {
    LDAP_FREE(work);
    return nullptr;
  }
  size_t i = 0;
  res[0] = nullptr;
  char *cursor = nullptr;
  for (char *tok = ldap_utf8_strtok(work, brkstr, &cursor); tok != nullptr;
       tok = ldap_utf8_strtok(nullptr, brkstr, &cursor)) {
    res[i] = LDAP_STRDUP(tok);
    if (res[i] == nullptr) {
      truncate_at(res, 0);
      LDAP_FREE(res);
      LDAP_FREE(work);
      return nullptr;
    }
    res[++i] = nullptr;
  }
  LDAP_FREE(work);
  return res;
}

char *ldap_charray2str(char **a, const char *sep) {
  if (sep == nullptr) sep = " ";
  size_t seplen = strlen(sep);
  size_t len = 0;
  for (char **p = a; *p != nullptr; p++) len += seplen + strlen(*p);
  if (len == 0) return nullptr;
  // The sum counts one separator too many: the joined text needs len - seplen bytes.
  auto *s = static_cast<char *>(LDAP_MALLOC(len - seplen + 1));
  if (s == nullptr) return nullptr;
  char *out = s;
  for (char **p = a; *p != nullptr; p++) {
    if (p != a) {
      memcpy(out, sep, seplen);
      out += seplen;
    }
    size_t l = strlen(*p);
    memcpy(out, *p, l);
    out += l;
  }
  *out = '\0';
  return s;
}
