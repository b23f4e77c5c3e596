// Built-in lookups of a submatch: the system's user database (xpasswd) and key/value text
// files (xfile).
#include <pwd.h>
#include <strings.h>

#include <cstring>

#include "rewrite-int.h"

using namespace rewrite_detail;

namespace {

constexpr char kTraceXmapParse[] = "rewrite_xmap_parse: %s\n%s%s";
constexpr char kXmapCallocFailed[] = "rewrite_xmap_parse: calloc failed\n%s%s%s";

// getpwnam hands out shared static storage: every xpasswd lookup of the process takes this.
ldap_pvt_thread_mutex_t xpasswd_mutex = PTHREAD_MUTEX_INITIALIZER;

// Lines of an xfile are read in pieces of at most this many bytes.
constexpr int kLineSize = 1024;

bool starts_with_nocase(const char *s, const char *word) {
  return strncasecmp(s, word, std::strlen(word)) == 0;
}

int xpasswd_apply(const berval *key, berval *val) {
  MutexLock lock(&xpasswd_mutex);
  struct passwd *pw = getpwnam(key->bv_val);
  if (pw == nullptr) return LDAP_NO_SUCH_OBJECT;
  const char *answer = pw->pw_gecos != nullptr && pw->pw_gecos[0] != '\0' ? pw->pw_gecos
                                                                           : key->bv_val;
  return ber_str2bv(answer, 0, 1, val) != nullptr ? LDAP_SUCCESS : LDAP_OTHER;
}

int xfile_apply(RewriteMap *map, const berval *key, berval *val) {
  if (map->lm_file == nullptr) return LDAP_OTHER;
  MutexLock lock(&map->lm_mutex);
  rewind(map->lm_file);
  char line[kLineSize];
  while (fgets(line, sizeof line, map->lm_file) != nullptr) {
    size_t len = std::strlen(line);
    if (len > 0 && line[len - 1] == '\n') line[len - 1] = '\0';
    char *rest = nullptr;
    char *word = strtok_r(line, " ", &rest);
    if (word == nullptr) return LDAP_OTHER;
    if (strcasecmp(word, key->bv_val) != 0) continue;
    if (rest == nullptr || rest[0] == '\0') continue;
    return ber_str2bv(rest, 0, 1, val) != nullptr ? LDAP_SUCCESS : LDAP_OTHER;
  }
  return LDAP_OTHER;
}

// Parses "(/path)}" of an xfile lookup at s and opens the file; NULL when refused.
FILE *open_xfile(const char *s, const char **end) {
  if (*s != '(' || s[1] != '/') return nullptr;
  const char *close = std::strchr(s + 1, ')');
  if (close == nullptr || close[1] != '}') return nullptr;
  char *path = ber_strndup(s + 1, static_cast<ber_len_t>(close - s - 1));
  if (path == nullptr) return nullptr;
  FILE *file = fopen(path, "r");
  ber_memfree(path);
  if (file != nullptr) *end = close + 2;
  return file;
}

}  // namespace

RewriteMap *rewrite_xmap_parse(RewriteInfo *info, const char *s, const char **end) {
  LUTIL_ASSERT(info != nullptr && s != nullptr && end != nullptr);
  log(kLogArgs, kTraceXmapParse, s, "", "");

  auto *map = static_cast<RewriteMap *>(ber_memcalloc(1, sizeof(RewriteMap)));
  if (map == nullptr) {
    log(kLogAny, kXmapCallocFailed, "", "", "");
    return nullptr;
  }

  if (starts_with_nocase(s, "xpasswd")) {
    if (s[7] != '}') {
      ber_memfree(map);
      return nullptr;
    }
    map->lm_name = ber_strdup("xpasswd");
    if (map->lm_name == nullptr) {
      ber_memfree(map);
      return nullptr;
    }
    map->lm_type = REWRITE_MAP_XPWDMAP;
    *end = s + 8;
    return map;
  }

  if (starts_with_nocase(s, "xfile")) {
    map->lm_file = open_xfile(s + 5, end);
    if (map->lm_file == nullptr || ldap_pvt_thread_mutex_init(&map->lm_mutex) != 0) {
      if (map->lm_file != nullptr) fclose(map->lm_file);
      ber_memfree(map);
      return nullptr;
    }
    map->lm_type = REWRITE_MAP_XFILEMAP;
    return map;
  }

  ber_memfree(map);
  return nullptr;
}

int rewrite_xmap_apply(RewriteInfo *info, RewriteOp *op, RewriteMap *map, berval *key,
                       berval *val) {
  LUTIL_ASSERT(info != nullptr && op != nullptr && map != nullptr && key != nullptr &&
         val != nullptr);
  BER_BVZERO(val);
  if (key->bv_val == nullptr) return LDAP_OTHER;
  switch (map->lm_type) {
    case REWRITE_MAP_XPWDMAP:
      return xpasswd_apply(key, val);
    case REWRITE_MAP_XFILEMAP:
      return xfile_apply(map, key, val);
    default:
      return LDAP_OTHER;
  }
}

int rewrite_xmap_destroy(RewriteMap **mapp) {
  LUTIL_ASSERT(mapp != nullptr);
  RewriteMap *map = *mapp;
  if (map == nullptr) return 0;
  if (map->lm_type == REWRITE_MAP_XFILEMAP) {
    ldap_pvt_thread_mutex_lock(&map->lm_mutex);
    if (map->lm_file != nullptr) fclose(map->lm_file);
    map->lm_file = nullptr;
    ldap_pvt_thread_mutex_unlock(&map->lm_mutex);
    ldap_pvt_thread_mutex_destroy(&map->lm_mutex);
  }
  ber_memfree(map->lm_name);
  ber_memfree(map);
  *mapp = nullptr;
  return 0;
}
