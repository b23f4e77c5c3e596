// LDAP URLs (RFC 4516, with the schemes ldap, ldaps and ldapi and some older tolerant forms):
// parsing into URLDesc records, printing them back, copying and freeing them, lists of URLs and
// of host names, the scheme table and the search scope names.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "text_chars.h"
#include "ldap-int.h"

namespace {

using namespace textchars;

// One row per URL scheme. A default_port of -1 stands for a scheme without a TCP port, and tls is
// 1 for the scheme that starts with TLS.
struct SchemeInfo {
  const char *name;
  int proto;
  int default_port;
  int tls;
};

// skip_url_prefix hands out the name pointers of this table, so a scheme obtained there is lower
// case, lives as long as the program and must not be freed.
constexpr SchemeInfo kSchemes[] = {
    {"ldap", LDAP_PROTO_TCP, LDAP_PORT, 0},
    {"ldaps", LDAP_PROTO_TCP, LDAPS_PORT, 1},
    {"ldapi", LDAP_PROTO_IPC, -1, 0},
};

// The comparison is case-sensitive, unlike the one in skip_url_prefix. A caller with a scheme from
// elsewhere has to pass it in lower case: "LDAP" gives null.
const SchemeInfo *FindScheme(const char *scheme) {
  for (const SchemeInfo &s : kSchemes)
    if (std::strcmp(s.name, scheme) == 0) return &s;
  return nullptr;
}

struct ScopeName {
  const char *name;
  int scope;
};

constexpr ScopeName kScopeNames[] = {
    {"one", LDAP_SCOPE_ONELEVEL},       {"onelevel", LDAP_SCOPE_ONELEVEL},
    {"base", LDAP_SCOPE_BASE},          {"sub", LDAP_SCOPE_SUBTREE},
    {"subtree", LDAP_SCOPE_SUBTREE},    {"subord", LDAP_SCOPE_SUBORDINATE},
    {"subordinate", LDAP_SCOPE_SUBORDINATE}, {"children", LDAP_SCOPE_SUBORDINATE},
};

// Printed scope names, by scope.
constexpr berval kScopePrinted[] = {BER_BVC("base"), BER_BVC("one"), BER_BVC("sub"),
                                    BER_BVC("subordinate")};

// The text after an optional '<', an optional "URL:" and "scheme://", or null when the text is
// not an LDAP URL; *scheme gets the scheme in lower case.
const char *skip_url_prefix(const char *url, bool *enclosed, const char **scheme) {
  // On a null url neither output is written, and *scheme is set only on a match, so callers look
  // at them only after a non-null result.
  if (url == nullptr) return nullptr;
  const char *p = url;
  *enclosed = false;
  if (*p == '<') {
    *enclosed = true;
    p++;
  }
  if (strncasecmp(p, "URL:", 4) == 0) p += 4;
  for (const SchemeInfo &s : kSchemes) {
    const std::size_t n = std::strlen(s.name);
    if (strncasecmp(p, s.name, n) == 0 && std::strncmp(p + n, "://", 3) == 0) {
      *scheme = s.name;
      return p + n + 3;
    }
  }
  return nullptr;
}

// Percent-encoding: the bytes written as they are, besides letters and digits.
constexpr unsigned kEscapeComma = 1;
// Used for the host, where a plain '/' would end the host part on parsing. A socket path "/tmp/s"
// is therefore written as "%2Ftmp%2Fs".
constexpr unsigned kEscapeSlash = 2;

// '%' and '?' are not in the set, so they are written as escapes and cannot be taken for an escape
// or a field separator when the URL is parsed again. Comma and slash depend on the flags, since
// they only separate in some fields.
bool IsUrlSafe(unsigned char c, unsigned flags) {
  if (IsAlnum(static_cast<char>(c))) return true;
  if (c == ',') return (flags & kEscapeComma) == 0;
  if (c == '/') return (flags & kEscapeSlash) == 0;
  // strchr also finds the terminating NUL of the set, so zero has to be excluded first.
  return c != 0 && std::strchr("!$&'()*+-.:;=_~@", c) != nullptr;
}

// Has to agree with hex_escape byte for byte, because buffers are sized from this count: 1 for a
// byte kept, 3 for "%XX". A null string counts as empty.
std::size_t hex_escape_len(const char *s, unsigned flags) {
  std::size_t len = 0;
  for (; s != nullptr && *s != '\0'; s++) len += IsUrlSafe(static_cast<unsigned char>(*s), flags) ? 1 : 3;
  return len;
}

// Writes no terminator and returns the number of bytes written, so the caller can go on at out +
// result. A blank (0x20) becomes "%20": the high half picks '2', the low half '0'.
std::size_t hex_escape(char *out, const char *s, unsigned flags) {
  std::size_t o = 0;
  for (; s != nullptr && *s != '\0'; s++) {
    const auto c = static_cast<unsigned char>(*s);
    if (IsUrlSafe(c, flags)) {
      out[o++] = static_cast<char>(c);
    } else {
      out[o++] = '%';
      out[o++] = kUpperHex[c >> 4];
      out[o++] = kUpperHex[c & 0x0f];
    }
  }
  return o;
}

// A list is joined with ',' only after something was written, so an empty first element
// produces no leading comma.
std::size_t hex_escape_len_list(char **list, unsigned flags) {
  // The test on len mirrors the test on o in hex_escape_list. Both must change together, or the
  // length and the output drift apart.
  std::size_t len = 0;
  for (int i = 0; list != nullptr && list[i] != nullptr; i++) {
    if (len > 0) len++;
    len += hex_escape_len(list[i], flags);
  }
  return len;
}

std::size_t hex_escape_list(char *out, char **list, unsigned flags) {
  std::size_t o = 0;
  for (int i = 0; list != nullptr && list[i] != nullptr; i++) {
    if (o > 0) out[o++] = ',';
    o += hex_escape(out + o, list[i], flags);
  }
  return o;
}

// A host written in brackets: it holds two ':' and is not a socket path.
bool IsBracketedHost(const URLDesc *u) {
  if (u->lud_host == nullptr || std::strcmp(u->lud_scheme, "ldapi") == 0) return false;
  const char *first = std::strchr(u->lud_host, ':');
  return first != nullptr && std::strchr(first + 1, ':') != nullptr;
}

// Accepts the text only if strtol consumes it to the end: "389" passes, "389x" does not. Empty
// text is refused up front, since strtol would stop at the terminator and look successful.
bool ParseWholeNumber(const char *text, long *value) {
  if (*text == '\0') return false;
  char *end = nullptr;
  *value = std::strtol(text, &end, 10);
  return *end == '\0';
}

// Splits "host", "host:port", "[IPv6]" or "[IPv6]:port" in place: *host moves past an opening
// bracket and *port is set when a port follows. With bare_ipv6 a host holding two or more ':'
// is an address without a port. false for a bracket that is not closed or is followed by
// anything but ':' and the port.
bool SplitHostPort(char **host, char **port, bool bare_ipv6) {
  char *h = *host;
  *port = nullptr;
  if (*h == '[') {
    char *close = std::strchr(h, ']');
    if (close == nullptr) return false;
    *close++ = '\0';
    if (*close == ':')
      *port = close + 1;
    else if (*close != '\0')
      return false;
    *host = h + 1;
    return true;
  }
  char *colon = std::strchr(h, ':');
  // Without bare_ipv6 the first ':' always splits, so "a:b:c" gives the port text "b:c", which
  // ParseWholeNumber then rejects.
  if (colon == nullptr || (bare_ipv6 && std::strchr(colon + 1, ':') != nullptr)) return true;
  *colon = '\0';
  *port = colon + 1;
  return true;
}

// Takes the next '?'-separated field off *rest (null when there is none left).
char *NextField(char **rest) {
  char *field = *rest;
  if (field == nullptr) return nullptr;
  char *q = std::strchr(field, '?');
  if (q != nullptr) *q++ = '\0';
  *rest = q;
  return field;
}

// Frees what a failing parse built and hands back the code.
int Fail(URLDesc *u, char *work, int code) {
  ldap_free_urldesc(u);
  ber_memfree(work);
  return code;
}

// *failed is only ever set, never cleared. That lets a caller copy several members in a row and
// test once, and tells a null source apart from a failed copy.
char *DupOrNull(const char *s, bool *failed) {
  if (s == nullptr) return nullptr;
  char *copy = ber_strdup(s);
  if (copy == nullptr) *failed = true;
  return copy;
}

char **DupListOrNull(char **list, bool *failed) {
  if (list == nullptr) return nullptr;
  char **copy = ldap_charray_dup(list);
  if (copy == nullptr) *failed = true;
  return copy;
}

}  // namespace

int ldap_is_ldap_url(const char *url) {
  bool enclosed;
  const char *scheme;
  return skip_url_prefix(url, &enclosed, &scheme) != nullptr;
}

int ldap_is_ldaps_url(const char *url) {
  bool enclosed;
  const char *scheme;
  return skip_url_prefix(url, &enclosed, &scheme) != nullptr && std::strcmp(scheme, "ldaps") == 0;
}

int ldap_is_ldapi_url(const char *url) {
  bool enclosed;
  const char *scheme;
  return skip_url_prefix(url, &enclosed, &scheme) != nullptr && std::strcmp(scheme, "ldapi") == 0;
}

// Returns -1 for an unknown scheme.
int ldap_pvt_url_scheme2proto(const char *scheme) {
  BER_ASSERT(scheme != NULL);
  const SchemeInfo *s = FindScheme(scheme);
  return s != nullptr ? s->proto : -1;
}

// An explicit port wins whatever the scheme is; 0 means not given. -1 comes back both for an
// unknown scheme and for ldapi, which has no port.
int ldap_pvt_url_scheme_port(const char *scheme, int port) {
  BER_ASSERT(scheme != NULL);
  if (port != 0) return port;
  const SchemeInfo *s = FindScheme(scheme);
  return s != nullptr ? s->default_port : -1;
}

// An unknown scheme yields 0, the same as a known one without TLS, so this call cannot be used to
// validate a scheme.
int ldap_pvt_url_scheme2tls(const char *scheme) {
  BER_ASSERT(scheme != NULL);
  const SchemeInfo *s = FindScheme(scheme);
  return s != nullptr ? s->tls : 0;
}

int ldap_pvt_bv2scope(const berval *name) {
  for (const ScopeName &s : kScopeNames) {
    // The length is compared first because strncasecmp looks at bv_len bytes only: "sub" would
    // otherwise match "subtree" too. It also means the value needs no terminator.
    if (name->bv_len == std::strlen(s.name) && strncasecmp(name->bv_val, s.name, name->bv_len) == 0)
      return s.scope;
  }
  return -1;
}

int ldap_pvt_str2scope(const char *text) {
  berval name = {std::strlen(text), const_cast<char *>(text)};
  return ldap_pvt_bv2scope(&name);
}

int ldap_pvt_scope2bv(int scope, berval *name) {
  // The scope is used as an index into kScopePrinted, so that table has to stay in the numeric
  // order of the scope constants. *name is left untouched on failure and otherwise points to
  // static text, which must not be freed.
  if (scope < LDAP_SCOPE_BASE || scope > LDAP_SCOPE_SUBORDINATE) return LDAP_OTHER;
  *name = kScopePrinted[scope];
  return LDAP_SUCCESS;
}

const char *ldap_pvt_scope2str(int scope) {
  berval name;
  return ldap_pvt_scope2bv(scope, &name) == LDAP_SUCCESS ? name.bv_val : nullptr;
}

// Decodes in place, which works because the text can only shrink. A '%' without two hex digits
// empties the whole string: "ab%4" becomes "", not "ab". Callers that care have to test for an
// empty result.
char *ldap_pvt_hex_unescape(char *s) {
  char *o = s;
  for (const char *p = s; *p != '\0'; p++) {
    if (*p == '%') {
      // p[1] is tested first, so when the text ends right after '%' the byte behind the terminator
      // is not read.
      if (!IsHexDigit(p[1]) || !IsHexDigit(p[2])) {
        *s = '\0';
        return s;
      }
      *o++ = static_cast<char>(HexPair(p + 1));
      p += 2;
    } else {
      *o++ = *p;
    }
  }
  *o = '\0';
  return s;
}

// Works on a private copy that is cut up in place at its separators. Each part is cut out before
// it is unescaped, so an encoded separator such as "%2F" in a host or "%3F" in a DN counts as
// data. *result is set only on success; on failure it stays null and everything built so far is
// freed.
int ldap_url_parse_ext(const char *url, URLDesc **result, unsigned flags) {
  if (url == nullptr || result == nullptr) return LDAP_URLE_PARAM;
  LDAP_TRACE(nullptr, "ldap_url_parse_ext(%s)\n", url);
  *result = nullptr;

  bool enclosed = false;
  const char *scheme = nullptr;
  const char *rest = skip_url_prefix(url, &enclosed, &scheme);
  if (rest == nullptr || ldap_pvt_url_scheme2proto(scheme) == -1) return LDAP_URLE_SCHEME;
  const bool ldapi = std::strcmp(scheme, "ldapi") == 0;

  char *work = ber_strdup(rest);
  if (work == nullptr) return LDAP_URLE_NOMEM;
  if (enclosed) {
    const std::size_t n = std::strlen(work);
    // A '<' at the start demands a '>' as the very last character; the '>' is then cut off so that
    // it does not end up in the last field.
    if (n == 0 || work[n - 1] != '>') return Fail(nullptr, work, LDAP_URLE_ENCLOSURE);
    work[n - 1] = '\0';
  }

  // Zeroed memory matters here: members not reached yet are null, so Fail can free a record at any
  // stage, and a port that is not given reads as 0.
  auto *u = static_cast<URLDesc *>(ber_memcalloc(1, sizeof(URLDesc)));
  if (u == nullptr) return Fail(nullptr, work, LDAP_URLE_NOMEM);
  u->lud_scope = (flags & LDAP_URLP_BASE_SCOPE) ? LDAP_SCOPE_BASE : LDAP_SCOPE_DEFAULT;
  u->lud_scheme = ber_strdup(scheme);
  if (u->lud_scheme == nullptr) return Fail(u, work, LDAP_URLE_NOMEM);

  // The host part ends at the first '/'; without one, at the first '?' (no DN field then).
  char *host = work;
  char *path = std::strchr(work, '/');
  char *query = nullptr;
  if (path != nullptr) {
    *path++ = '\0';
  } else {
    query = std::strchr(work, '?');
    if (query != nullptr) *query++ = '\0';
  }

  // An ldapi host is a socket path, so a ':' in it is not taken as the start of a port and
  // lud_port stays 0.
  if (!ldapi) {
    char *port = nullptr;
    if (!SplitHostPort(&host, &port, false)) return Fail(u, work, LDAP_URLE_SYNTAX);
    if (port != nullptr) {
      ldap_pvt_hex_unescape(port);
      long value = 0;
      if (!ParseWholeNumber(port, &value)) return Fail(u, work, LDAP_URLE_SYNTAX);
      u->lud_port = static_cast<int>(value);
    } else if (flags & LDAP_URLP_DEFAULT_PORT) {
      u->lud_port = std::strcmp(scheme, "ldaps") == 0 ? LDAPS_PORT : LDAP_PORT;
    }
  }
  ldap_pvt_hex_unescape(host);
  // An empty host is stored as "" unless the caller asked for null through LDAP_URLP_NULL_HOST.
  if (*host != '\0' || !(flags & LDAP_URLP_NULL_HOST)) {
    u->lud_host = ber_strdup(host);
    if (u->lud_host == nullptr) return Fail(u, work, LDAP_URLE_NOMEM);
  }

  // The DN field: after the '/', up to the next '?'. Without a '/' an ldapi URL may still
  // name a DN after "??": the whole rest of the text, and the URL ends with it.
  char *fields = path;
  char *dn = nullptr;
  if (path == nullptr) {
    if (ldapi && query != nullptr && *query == '?') dn = query + 1;
  } else {
    dn = NextField(&fields);
  }
  // With a '/' but nothing behind it, lud_dn is "" or, under LDAP_URLP_NULL_DN, null. Without a DN
  // field at all it stays null whatever the flags say.
  if (dn != nullptr && *dn != '\0') {
    u->lud_dn = ber_strdup(ldap_pvt_hex_unescape(dn));
    if (u->lud_dn == nullptr) return Fail(u, work, LDAP_URLE_NOMEM);
  } else if (dn != nullptr && !(flags & LDAP_URLP_NULL_DN)) {
    u->lud_dn = ber_strdup("");
    if (u->lud_dn == nullptr) return Fail(u, work, LDAP_URLE_NOMEM);
  }

  // fields is null when the URL had no '/', so this and the following NextField calls return null
  // and the members keep their initial values.
  char *attrs = NextField(&fields);
  if (attrs != nullptr && *attrs != '\0') {
    // The attribute list is unescaped before it is split, so an encoded comma separates names as
    // well. The extensions further down are split first.
    u->lud_attrs = ldap_str2charray(ldap_pvt_hex_unescape(attrs), ",");
    if (u->lud_attrs == nullptr) return Fail(u, work, LDAP_URLE_ATTRS);
  }

  char *scope = NextField(&fields);
  if (scope != nullptr && *scope != '\0') {
    u->lud_scope = ldap_pvt_str2scope(ldap_pvt_hex_unescape(scope));
    if (u->lud_scope == -1) return Fail(u, work, LDAP_URLE_SCOPE);
  }

  char *filter = NextField(&fields);
  if (filter != nullptr && *filter != '\0') {
    // A filter with a bad escape comes out of the unescaping empty and is reported as an error,
    // while an empty filter field is simply taken as absent.
    if (*ldap_pvt_hex_unescape(filter) == '\0') return Fail(u, work, LDAP_URLE_FILTER);
    u->lud_filter = ber_strdup(filter);
    if (u->lud_filter == nullptr) return Fail(u, work, LDAP_URLE_NOMEM);
  }

  if (fields != nullptr) {
    // The extensions are the last field, so a further '?' cannot belong to a valid URL.
    if (std::strchr(fields, '?') != nullptr) return Fail(u, work, LDAP_URLE_SYNTAX);
    u->lud_exts = ldap_str2charray(fields, ",");
    if (u->lud_exts == nullptr) return Fail(u, work, LDAP_URLE_EXTS);
    int i = 0;
    for (; u->lud_exts[i] != nullptr; i++) {
      // Unescaped entry by entry after the split, so "%2C" inside an extension stays part of it.
      // The '!' test comes after that, so "%21x" counts as critical too.
      ldap_pvt_hex_unescape(u->lud_exts[i]);
      if (u->lud_exts[i][0] == '!') u->lud_crit_exts++;
    }
    // A '?' that opens the extension field has to be followed by at least one extension.
    if (i == 0) return Fail(u, work, LDAP_URLE_EXTS);
  }

  ber_memfree(work);
  *result = u;
  return LDAP_URL_SUCCESS;
}

int ldap_url_parse(const char *url, URLDesc **result) {
  return ldap_url_parse_ext(url, result, LDAP_URLP_COMPAT);
}

// Returns a new string for the caller to free with ber_memfree, or null when the record has no
// scheme, the port is above 65535 or memory runs out. The text is measured first and then written,
// so a change to one pass needs the same change in the other.
char *ldap_url_desc2str(URLDesc *u) {
  if (u == nullptr || u->lud_scheme == nullptr) return nullptr;
  if (u->lud_port > 65535) return nullptr;

  const bool bracketed = IsBracketedHost(u);
  const bool has_dn = u->lud_dn != nullptr && u->lud_dn[0] != '\0';
  const bool valid_scope = u->lud_scope >= LDAP_SCOPE_BASE && u->lud_scope <= LDAP_SCOPE_SUBORDINATE;
  int separators = 0;
  if (u->lud_exts != nullptr)
    separators = 5;
  else if (u->lud_filter != nullptr)
    separators = 4;
  else if (valid_scope)
    separators = 3;
  else if (u->lud_attrs != nullptr)
    separators = 2;
  else if (has_dn)
    separators = 1;

  // Length pass.
  char port_text[16] = "";
  if (u->lud_port != 0) std::snprintf(port_text, sizeof port_text, ":%d", u->lud_port);
  // Without a valid scope the field is left empty, which the parser reads back as its default
  // scope.
  const char *scope_name = valid_scope ? ldap_pvt_scope2str(u->lud_scope) : "";
  std::size_t len = std::strlen(u->lud_scheme) + 3;
  len += hex_escape_len(u->lud_host, kEscapeSlash) + (bracketed ? 2 : 0);
  len += std::strlen(port_text);
  if (separators >= 1) len += 1 + hex_escape_len(u->lud_dn, 0);
  if (separators >= 2) len += 1 + hex_escape_len_list(u->lud_attrs, 0);
  if (separators >= 3) len += 1 + std::strlen(scope_name);
  if (separators >= 4) len += 1 + hex_escape_len(u->lud_filter, 0);
  // Commas inside an extension are escaped, because the parser splits this list at ',' before it
  // unescapes the entries.
  if (separators >= 5) len += 1 + hex_escape_len_list(u->lud_exts, kEscapeComma);

  char *out = static_cast<char *>(ber_memalloc(len + 1));
  if (out == nullptr) return nullptr;

  // Output pass. The host is percent-encoded with or without a port, so that a host holding
  // '/' or '?' reads back the same.
  std::size_t o = static_cast<std::size_t>(std::sprintf(out, "%s://", u->lud_scheme));
  if (bracketed) out[o++] = '[';
  o += hex_escape(out + o, u->lud_host, kEscapeSlash);
  if (bracketed) out[o++] = ']';
  std::memcpy(out + o, port_text, std::strlen(port_text));
  o += std::strlen(port_text);
  if (separators >= 1) {
    out[o++] = '/';
    o += hex_escape(out + o, u->lud_dn, 0);
  }
  if (separators >= 2) {
    out[o++] = '?';
    o += hex_escape_list(out + o, u->lud_attrs, 0);
  }
  if (separators >= 3) {
    out[o++] = '?';
    std::memcpy(out + o, scope_name, std::strlen(scope_name));
    o += std::strlen(scope_name);
  }
  if (separators >= 4) {
    out[o++] = '?';
    o += hex_escape(out + o, u->lud_filter, 0);
  }
  if (separators >= 5) {
    out[o++] = '?';
    o += hex_escape_list(out + o, u->lud_exts, kEscapeComma);
  }
  out[o] = '\0';
  // Cross-check of the two passes: no text is returned when they disagree.
  if (o != len) {
    ber_memfree(out);
    return nullptr;
  }
  return out;
}

// Copies one record in depth. lud_next is not copied and stays null, so the copy stands alone even
// when u is part of a list.
URLDesc *ldap_url_dup(URLDesc *u) {
  if (u == nullptr) return nullptr;
  auto *copy = static_cast<URLDesc *>(ber_memcalloc(1, sizeof(URLDesc)));
  if (copy == nullptr) return nullptr;
  bool failed = false;
  copy->lud_port = u->lud_port;
  copy->lud_scope = u->lud_scope;
  copy->lud_crit_exts = u->lud_crit_exts;
  copy->lud_scheme = DupOrNull(u->lud_scheme, &failed);
  copy->lud_host = DupOrNull(u->lud_host, &failed);
  copy->lud_dn = DupOrNull(u->lud_dn, &failed);
  copy->lud_filter = DupOrNull(u->lud_filter, &failed);
  copy->lud_attrs = DupListOrNull(u->lud_attrs, &failed);
  copy->lud_exts = DupListOrNull(u->lud_exts, &failed);
  // Tested once after all the copies; a member whose copy failed is null and the others are freed
  // with the record.
  if (failed) {
    ldap_free_urldesc(copy);
    return nullptr;
  }
  return copy;
}

URLDesc *ldap_url_duplist(URLDesc *list) {
  // tail points to the link to be filled next, first head itself, then the lud_next of the newest
  // copy. The chain keeps its order and is null-terminated at each step, so it can be freed when a
  // later copy fails.
  URLDesc *head = nullptr, **tail = &head;
  for (URLDesc *u = list; u != nullptr; u = u->lud_next) {
    URLDesc *copy = ldap_url_dup(u);
    if (copy == nullptr) {
      ldap_free_urllist(head);
      return nullptr;
    }
    *tail = copy;
    tail = &copy->lud_next;
  }
  return head;
}

// Frees this record only and does not follow lud_next. For a chain use ldap_free_urllist,
// otherwise the rest of the list is lost.
void ldap_free_urldesc(URLDesc *u) {
  if (u == nullptr) return;
  ber_memfree(u->lud_scheme);
  ber_memfree(u->lud_host);
  ber_memfree(u->lud_dn);
  ber_memfree(u->lud_filter);
  ldap_charray_free(u->lud_attrs);
  ldap_charray_free(u->lud_exts);
  ber_memfree(u);
}

void ldap_free_urllist(URLDesc *list) {
  while (list != nullptr) {
    // Read before the record is freed, as the link is part of it.
    URLDesc *next = list->lud_next;
    ldap_free_urldesc(list);
    list = next;
  }
}

// All or nothing: one bad URL frees the records already parsed, and *list stays null. As parsing
// starts from the end, the code returned belongs to the last bad URL in the text. A null
// separators means blanks and commas.
int ldap_url_parselist_ext(URLDesc **list, const char *url, const char *separators,
                           unsigned flags) {
  BER_ASSERT(list != NULL);
  BER_ASSERT(url != NULL);
  *list = nullptr;
  char **urls = ldap_str2charray(url, separators != nullptr ? separators : ", ");
  if (urls == nullptr) return LDAP_URLE_NOMEM;
  int n = 0;
  while (urls[n] != nullptr) n++;
  // Parsed from the last to the first, each put at the head, so the chain keeps text order.
  URLDesc *head = nullptr;
  for (int i = n - 1; i >= 0; i--) {
    URLDesc *u = nullptr;
    const int rc = ldap_url_parse_ext(urls[i], &u, flags);
    if (rc != LDAP_URL_SUCCESS) {
      ldap_free_urllist(head);
      ldap_charray_free(urls);
      return rc;
    }
    u->lud_next = head;
    head = u;
  }
  ldap_charray_free(urls);
  *list = head;
  return LDAP_URL_SUCCESS;
}

int ldap_url_parselist(URLDesc **list, const char *url) {
  return ldap_url_parselist_ext(list, url, ", ", LDAP_URLP_COMPAT);
}

// Takes "host:port" entries rather than URLs and returns LDAP result codes, not the LDAP_URLE
// ones. port applies to each entry that names none.
int ldap_url_parsehosts(URLDesc **list, const char *hosts, int port) {
  BER_ASSERT(list != NULL);
  BER_ASSERT(hosts != NULL);
  *list = nullptr;
  char **entries = ldap_str2charray(hosts, ", ");
  if (entries == nullptr) return LDAP_NO_MEMORY;
  int n = 0;
  while (entries[n] != nullptr) n++;
  URLDesc *head = nullptr;
  int rc = LDAP_SUCCESS;
  for (int i = n - 1; i >= 0 && rc == LDAP_SUCCESS; i--) {
    auto *u = static_cast<URLDesc *>(ber_memcalloc(1, sizeof(URLDesc)));
    if (u == nullptr) {
      rc = LDAP_NO_MEMORY;
      break;
    }
    // Linked in before its members are filled, so freeing head after any later failure also frees
    // this unfinished record.
    u->lud_next = head;
    head = u;
    u->lud_port = port;
    u->lud_scope = LDAP_SCOPE_DEFAULT;
    u->lud_scheme = ber_strdup("ldap");
    u->lud_host = ber_strdup(entries[i]);
    if (u->lud_scheme == nullptr || u->lud_host == nullptr) {
      rc = LDAP_NO_MEMORY;
      break;
    }
    char *host = u->lud_host;
    char *port_text = nullptr;
    if (!SplitHostPort(&host, &port_text, true)) {
      rc = LDAP_PARAM_ERROR;
      break;
    }
    // SplitHostPort moved host past '['. The text is shifted back to the start of the block, since
    // lud_host must remain the pointer that was allocated. The port text lies behind the host's
    // terminator and is not overwritten by the shift.
    if (host != u->lud_host) std::memmove(u->lud_host, host, std::strlen(host) + 1);
    host = u->lud_host;
    if (port_text != nullptr) {
      ldap_pvt_hex_unescape(port_text);
      long value = 0;
      if (!ParseWholeNumber(port_text, &value)) {
        rc = LDAP_PARAM_ERROR;
        break;
      }
      u->lud_port = static_cast<int>(value);
    }
    // Only after the split, so an encoded ':' in the host is not taken for the one before a port.
    ldap_pvt_hex_unescape(host);
  }
  ldap_charray_free(entries);
  if (rc != LDAP_SUCCESS) {
    ldap_free_urllist(head);
    return rc;
  }
  *list = head;
  return LDAP_SUCCESS;
}

// Entries without a host are skipped, and if none has one the result is "" rather than null. The
// caller frees the string with ber_memfree.
char *ldap_url_list2hosts(URLDesc *list) {
  if (list == nullptr) return nullptr;
  std::size_t len = 0;
  for (URLDesc *u = list; u != nullptr; u = u->lud_next) {
    if (u->lud_host == nullptr) continue;
    len += std::strlen(u->lud_host) + 1;  // the blank after it
    if (std::strchr(u->lud_host, ':') != nullptr) len += 2;
    // snprintf with size 0 only counts the digits. Host "::1" with port 389 adds 3+1, 2 for the
    // brackets and 1+3 for the port: 10 bytes, as in "[::1]:389" and its blank.
    if (u->lud_port != 0) len += 1 + std::snprintf(nullptr, 0, "%d", u->lud_port);
  }
  char *out = static_cast<char *>(ber_memalloc(len + 1));
  if (out == nullptr) return nullptr;
  std::size_t o = 0;
  for (URLDesc *u = list; u != nullptr; u = u->lud_next) {
    if (u->lud_host == nullptr) continue;
    const bool brackets = std::strchr(u->lud_host, ':') != nullptr;
    o += static_cast<std::size_t>(
        std::sprintf(out + o, brackets ? "[%s]" : "%s", u->lud_host));
    if (u->lud_port != 0) o += static_cast<std::size_t>(std::sprintf(out + o, ":%d", u->lud_port));
    out[o++] = ' ';
  }
  if (o > 0) o--;  // no blank after the last entry
  out[o] = '\0';
  return out;
}

// One record that ldap_url_desc2str cannot print makes the whole call return null. Each URL is
// printed twice, once for its length and once for the output, so that only one text is held at a
// time.
char *ldap_url_list2urls(URLDesc *list) {
  if (list == nullptr) return nullptr;
  std::size_t len = 0;
  for (URLDesc *u = list; u != nullptr; u = u->lud_next) {
    char *text = ldap_url_desc2str(u);
    if (text == nullptr) return nullptr;
    // The extra byte is the blank between two URLs or, for the last one, the terminator. Texts of
    // 10 and 12 bytes give 24, which is why len is allocated without a further + 1.
    len += std::strlen(text) + 1;
    ber_memfree(text);
  }
  char *out = static_cast<char *>(ber_memalloc(len));
  if (out == nullptr) return nullptr;
  std::size_t o = 0;
  for (URLDesc *u = list; u != nullptr; u = u->lud_next) {
    char *text = ldap_url_desc2str(u);
    if (text == nullptr) {
      ber_memfree(out);
      return nullptr;
    }
    if (o > 0) out[o++] = ' ';
    const std::size_t n = std::strlen(text);
    std::memcpy(out + o, text, n);
    o += n;
    ber_memfree(text);
  }
  out[o] = '\0';
  return out;
}
