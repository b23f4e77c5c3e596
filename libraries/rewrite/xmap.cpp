// Built-in lookups of a submatch: the system's user database (xpasswd), key/value text files
// (xfile) and LDAP searches (xldap).
#include <pwd.h>
#include <strings.h>

#include <cstring>
#include <string>
#include <string_view>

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

// Filters of xldap lookups are built into at most this many bytes.
constexpr size_t kFilterSize = 1024;

// The URL's filter with every "%s" replaced by the key, escaped as a filter value, and "%%"
// read as "%"; any other text is copied as it stands. False when it does not fit.
bool build_filter(const char *pattern, const berval *key, std::string *filter) {
  berval escaped = BER_BVNULL;
  if (key->bv_len > 0 &&
      ldap_bv2escaped_filter_value(const_cast<berval *>(key), &escaped) != 0) {
    return false;
  }
  const std::string_view value(escaped.bv_val != nullptr ? escaped.bv_val : "", escaped.bv_len);
  bool fits = true;
  try {
    for (const char *p = pattern; *p != '\0'; ++p) {
      if (p[0] == '%' && p[1] == 's') {
        *filter += value;
        ++p;
      } else if (p[0] == '%' && p[1] == '%') {
        *filter += '%';
        ++p;
      } else {
        *filter += *p;
      }
    }
  } catch (const std::bad_alloc &) {
    fits = false;
  }
  ber_memfree(escaped.bv_val);
  return fits && filter->size() < kFilterSize;
}

int xldap_apply(RewriteMap *map, const berval *key, berval *val) {
  const URLDesc *url = map->lm_url;
  if (url == nullptr) return LDAP_OTHER;
  std::string filter;
  if (url->lud_filter != nullptr && !build_filter(url->lud_filter, key, &filter)) {
    return LDAP_OTHER;
  }
  // A URL without an attribute, or with "dn" first, answers with the entry's DN.
  char no_attribute[] = "1.1";
  char *dn_only[] = {no_attribute, nullptr};
  char **attrs = url->lud_attrs;
  const bool want_dn = attrs == nullptr || attrs[0] == nullptr || strcasecmp(attrs[0], "dn") == 0;
  if (attrs == nullptr || attrs[0] == nullptr) attrs = dn_only;

  LDAP *ld = ldap_init(url->lud_host, url->lud_port);
  if (ld == nullptr) return LDAP_OTHER;
  LDAPMessage *res = nullptr;
  int rc = ldap_search_s(ld, url->lud_dn, url->lud_scope,
                         url->lud_filter != nullptr ? filter.c_str() : nullptr, attrs,
                         want_dn ? 1 : 0, &res);
  rc = rc == LDAP_SUCCESS ? single_entry_answer(ld, res, want_dn ? nullptr : attrs[0], val)
                          : LDAP_OTHER;
  ldap_msgfree(res);
  ldap_unbind_ext(ld, nullptr, nullptr);
  return rc;
}

// Parses "(URL)}" of an xldap lookup at s; NULL when refused. The "%" of the first "%s" is
// written as "%25" first, so that percent-decoding the URL leaves the placeholder in its
// filter while the URL's own escapes still decode.
URLDesc *parse_xldap(const char *s, const char **end) {
  if (*s != '(') return nullptr;
  const char *brace = std::strchr(s + 1, '}');
  if (brace == nullptr || brace - s < 2 || brace[-1] != ')') return nullptr;
  std::string text(s + 1, static_cast<size_t>(brace - 1 - (s + 1)));
  if (size_t placeholder = text.find("%s"); placeholder != std::string::npos) {
    text.replace(placeholder, 1, "%25");
  }
  URLDesc *url = nullptr;
  if (ldap_url_parse(text.c_str(), &url) != LDAP_URL_SUCCESS) return nullptr;
  *end = brace + 1;
  return url;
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
  BER_ASSERT(info != nullptr && s != nullptr && end != nullptr);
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

  if (starts_with_nocase(s, "xldap")) {
    try {
      map->lm_url = parse_xldap(s + 5, end);
    } catch (const std::bad_alloc &) {
      map->lm_url = nullptr;
    }
    if (map->lm_url == nullptr || ldap_pvt_thread_mutex_init(&map->lm_mutex) != 0) {
      if (map->lm_url != nullptr) ldap_free_urldesc(map->lm_url);
      ber_memfree(map);
      return nullptr;
    }
    map->lm_type = REWRITE_MAP_XLDAPMAP;
    return map;
  }

  ber_memfree(map);
  return nullptr;
}

int rewrite_xmap_apply(RewriteInfo *info, RewriteOp *op, RewriteMap *map, berval *key,
                       berval *val) {
  BER_ASSERT(info != nullptr && op != nullptr && map != nullptr && key != nullptr &&
         val != nullptr);
  BER_BVZERO(val);
  if (key->bv_val == nullptr) return LDAP_OTHER;
  switch (map->lm_type) {
    case REWRITE_MAP_XPWDMAP:
      return xpasswd_apply(key, val);
    case REWRITE_MAP_XFILEMAP:
      return xfile_apply(map, key, val);
    case REWRITE_MAP_XLDAPMAP:
      return xldap_apply(map, key, val);
    default:
      return LDAP_OTHER;
  }
}

int rewrite_xmap_destroy(RewriteMap **mapp) {
  BER_ASSERT(mapp != nullptr);
  RewriteMap *map = *mapp;
  if (map == nullptr) return 0;
  if (map->lm_type == REWRITE_MAP_XFILEMAP) {
    ldap_pvt_thread_mutex_lock(&map->lm_mutex);
    if (map->lm_file != nullptr) fclose(map->lm_file);
    map->lm_file = nullptr;
    ldap_pvt_thread_mutex_unlock(&map->lm_mutex);
    ldap_pvt_thread_mutex_destroy(&map->lm_mutex);
  } else if (map->lm_type == REWRITE_MAP_XLDAPMAP) {
    ldap_pvt_thread_mutex_lock(&map->lm_mutex);
    if (map->lm_url != nullptr) ldap_free_urldesc(map->lm_url);
    map->lm_url = nullptr;
    ldap_pvt_thread_mutex_unlock(&map->lm_mutex);
    ldap_pvt_thread_mutex_destroy(&map->lm_mutex);
  }
  ber_memfree(map->lm_name);
  ber_memfree(map);
  *mapp = nullptr;
  return 0;
}
