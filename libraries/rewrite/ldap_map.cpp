// The map type "ldap": a declared map that searches a directory with its key as the filter and
// answers with one attribute value or the DN of the single entry found.
#include <strings.h>

#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "rewrite-int.h"

using namespace rewrite_detail;

namespace {

constexpr char kNeedsUri[] = "[%s:%d] ldap map needs URI\n%s";
constexpr char kIllegalUri[] = "[%s:%d] illegal URI '%s'\n";
constexpr char kOneAttribute[] = "[%s:%d] only one attribute allowed in URI\n";
constexpr char kUnknownVersion[] = "[%s:%d] unknown version %s\n";
// Only the option's name is shown: its value may be a secret typed under a misspelt name.
constexpr char kUnknownOption[] = "[%s:%d] unknown option %s (ignored)\n";
constexpr char kUnknownArgument[] = "[%s:%d] unknown option in argument %d (ignored)\n";

// When the map connects: for every lookup, once at configuration, or at its first lookup.
enum BindWhen { kEveryTime = 1, kNow = 2, kLater = 3 };

struct LdapMap {
  char *url;         // scheme, host and port of the server
  URLDesc *lud;      // base DN, scope and attribute
  int version;
  char *binddn;
  berval cred;
  int when;
  LDAP *ld;          // the kept connection (kNow, kLater)
  bool want_dn;
  char *attrs[2];    // the attribute asked for ("1.1" for the DN) and the end marker
  ldap_pvt_thread_mutex_t mutex;  // kNow, kLater: held for a whole lookup
  bool has_mutex;
};

bool has_prefix(const char *s, const char *prefix) {
  return strncasecmp(s, prefix, std::strlen(prefix)) == 0;
}

void wipe_credentials(berval *cred) {
  if (cred->bv_val != nullptr) {
    explicit_bzero(cred->bv_val, cred->bv_len);
    ber_memfree(cred->bv_val);
  }
  BER_BVZERO(cred);
}

void free_map(LdapMap *map) {
  if (map == nullptr) return;
  ber_memfree(map->url);
  if (map->lud != nullptr) ldap_free_urldesc(map->lud);
  ber_memfree(map->binddn);
  wipe_credentials(&map->cred);
  if (map->ld != nullptr) ldap_unbind_ext(map->ld, nullptr, nullptr);
  ber_memfree(map->attrs[0]);
  if (map->has_mutex) ldap_pvt_thread_mutex_destroy(&map->mutex);
  ber_memfree(map);
}

// A new connection to the map's server with its protocol version; NULL when none can be made.
LDAP *open_connection(const LdapMap *map) {
  LDAP *ld = nullptr;
  if (ldap_initialize(&ld, map->url) != LDAP_SUCCESS) return nullptr;
  if (ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &map->version) != LDAP_OPT_SUCCESS) {
    ldap_unbind_ext(ld, nullptr, nullptr);
    return nullptr;
  }
  return ld;
}

// The bind (when the map has a DN) and the search of one try; *res is the caller's.
int bind_and_search(const LdapMap *map, LDAP *ld, const char *filter, LDAPMessage **res) {
  if (map->binddn != nullptr) {
    berval cred = map->cred;
    int rc = ldap_sasl_bind_s(ld, map->binddn, nullptr, &cred, nullptr, nullptr, nullptr);
    if (rc != LDAP_SUCCESS) return rc;
  }
  return ldap_search_ext_s(ld, map->lud->lud_dn, map->lud->lud_scope, filter,
                           const_cast<char **>(map->attrs), 0, nullptr, nullptr, nullptr, 1,
                           res);
}

// Reads the value of binddn=, removing a pair of quotes; false for unmatched quotes.
bool read_bind_dn(const char *text, char **out) {
  size_t len = std::strlen(text);
  if (text[0] == '"' || text[0] == '\'') {
    if (len < 2 || text[len - 1] != text[0]) return false;
    ++text;
    len -= 2;
  }
  ber_memfree(*out);
  *out = ber_strndup(text, static_cast<ber_len_t>(len));
  return *out != nullptr;
}

}  // namespace

namespace rewrite_detail {

int single_entry_answer(LDAP *ld, LDAPMessage *res, const char *attr, berval *value) {
  BER_BVZERO(value);
  LDAPMessage *entry = ldap_count_entries(ld, res) == 1 ? ldap_first_entry(ld, res) : nullptr;
  if (entry == nullptr) return LDAP_OTHER;
  if (attr == nullptr) {
    char *dn = ldap_get_dn(ld, entry);
    if (dn == nullptr) return LDAP_OTHER;
    bool ok = ber_str2bv(dn, 0, 1, value) != nullptr;
    ldap_memfree(dn);
    return ok ? LDAP_SUCCESS : LDAP_OTHER;
  }
  berval **vals = ldap_get_values_len(ld, entry, attr);
  bool ok = vals != nullptr && vals[0] != nullptr && ber_dupbv(value, vals[0]) != nullptr;
  ldap_value_free_len(vals);
  if (!ok) BER_BVZERO(value);
  return ok ? LDAP_SUCCESS : LDAP_OTHER;
}

}  // namespace rewrite_detail

const RewriteMapType rewrite_ldap_mapper = {"ldap", map_ldap_parse, map_ldap_apply,
                                            map_ldap_destroy};

void *map_ldap_parse(const char *fname, int lineno, int argc, char **argv) {
  auto *map = static_cast<LdapMap *>(ber_memcalloc(1, sizeof(LdapMap)));
  if (map == nullptr) return nullptr;
  if (argc < 1) {
    log(kLogAny, kNeedsUri, fname, lineno, "");
    free_map(map);
    return nullptr;
  }

  const char *uri = has_prefix(argv[0], "uri=") ? argv[0] + 4 : argv[0];
  map->url = ber_strdup(uri);
  if (map->url == nullptr) {
    free_map(map);
    return nullptr;
  }
  if (ldap_url_parse(uri, &map->lud) != LDAP_URL_SUCCESS) {
    log(kLogAny, kIllegalUri, fname, lineno, argv[0]);
    free_map(map);
    return nullptr;
  }
  // The connection is opened from the scheme, host and port alone.
  char *host = std::strstr(map->url, "://");
  char *slash = std::strchr(host != nullptr ? host + 3 : map->url, '/');
  if (slash != nullptr) *slash = '\0';

  char **attrs = map->lud->lud_attrs;
  if (attrs != nullptr && attrs[0] != nullptr && attrs[1] != nullptr) {
    log(kLogAny, kOneAttribute, fname, lineno);
    free_map(map);
    return nullptr;
  }
  if (attrs == nullptr || attrs[0] == nullptr || strcasecmp(attrs[0], "dn") == 0 ||
      strcasecmp(attrs[0], "entryDN") == 0) {
    map->want_dn = true;
    map->attrs[0] = ber_strdup("1.1");
    ldap_charray_free(map->lud->lud_attrs);
    map->lud->lud_attrs = nullptr;
  } else {
    map->attrs[0] = ber_strdup(attrs[0]);
  }
  if (map->attrs[0] == nullptr) {
    free_map(map);
    return nullptr;
  }

  map->version = LDAP_VERSION3;
  for (int i = 1; i < argc; ++i) {
    const char *arg = argv[i];
    if (has_prefix(arg, "binddn=")) {
      if (!read_bind_dn(arg + 7, &map->binddn)) {
        free_map(map);
        return nullptr;
      }
    } else if (has_prefix(arg, "bindpw=") || has_prefix(arg, "credentials=")) {
      wipe_credentials(&map->cred);
      if (ber_str2bv(std::strchr(arg, '=') + 1, 0, 1, &map->cred) == nullptr) {
        free_map(map);
        return nullptr;
      }
    } else if (has_prefix(arg, "bindwhen=")) {
      const char *when = arg + 9;
      if (strcasecmp(when, "now") == 0) {
        map->when = kNow;
      } else if (strcasecmp(when, "later") == 0) {
        map->when = kLater;
      } else if (strcasecmp(when, "everytime") == 0) {
        map->when = kEveryTime;
      }
    } else if (has_prefix(arg, "version=")) {
      int version = 0;
      if (lutil_atoix(&version, arg + 8, 10) != 0 ||
          (version != LDAP_VERSION2 && version != LDAP_VERSION3)) {
        log(kLogAny, kUnknownVersion, fname, lineno, arg + 8);
        free_map(map);
        return nullptr;
      }
      map->version = version;
    } else if (const char *eq = std::strchr(arg, '='); eq != nullptr) {
      std::string_view name(arg, static_cast<size_t>(eq - arg));
      log(kLogAny, kUnknownOption, fname, lineno, std::string(name).c_str());
    } else {
      log(kLogAny, kUnknownArgument, fname, lineno, i + 1);
    }
  }
  if (map->when == 0) map->when = kEveryTime;

  if (map->when != kEveryTime) {
    if (ldap_pvt_thread_mutex_init(&map->mutex) != 0) {
      free_map(map);
      return nullptr;
    }
    map->has_mutex = true;
  }
  // Opened once every option is known, so that a later version= applies to it too.
  if (map->when == kNow) {
    map->ld = open_connection(map);
    if (map->ld == nullptr) {
      free_map(map);
      return nullptr;
    }
  }
  return map;
}

int map_ldap_apply(void *priv, const char *key, berval *value) {
  BER_ASSERT(priv != nullptr && key != nullptr && value != nullptr);
  auto *map = static_cast<LdapMap *>(priv);
  BER_BVZERO(value);

  std::optional<MutexLock> lock;
  LDAP *ld = nullptr;
  if (map->when != kEveryTime) {
    lock.emplace(&map->mutex);
    ld = map->ld;
    map->ld = nullptr;
  }
  if (ld == nullptr) ld = open_connection(map);
  if (ld == nullptr) return LDAP_OTHER;

  LDAPMessage *res = nullptr;
  int rc = bind_and_search(map, ld, key, &res);
  if (rc == LDAP_SERVER_DOWN) {
    // The server went away (a kept connection outlived it): one more try on a new one.
    ldap_msgfree(res);
    res = nullptr;
    ldap_unbind_ext(ld, nullptr, nullptr);
    ld = open_connection(map);
    rc = ld != nullptr ? bind_and_search(map, ld, key, &res) : LDAP_OTHER;
  }
  rc = rc == LDAP_SUCCESS
           ? single_entry_answer(ld, res, map->want_dn ? nullptr : map->attrs[0], value)
           : LDAP_OTHER;
  ldap_msgfree(res);

  if (ld != nullptr) {
    if (map->when == kEveryTime) {
      ldap_unbind_ext(ld, nullptr, nullptr);
    } else {
      map->ld = ld;
    }
  }
  return rc;
}

int map_ldap_destroy(void *priv) {
  free_map(static_cast<LdapMap *>(priv));
  return 0;
}
