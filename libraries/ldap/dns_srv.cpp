// DNS names and directory names: the domain of a DN's trailing domain components, the DN of a
// domain, and the LDAP servers of a domain from its SRV records.
#include <arpa/nameser.h>
#include <resolv.h>
#include <strings.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "client_int.h"
#include "dn_escape.h"

namespace {

constexpr const char *kDcOid = "0.9.2342.19200300.100.1.25";
constexpr const char *kSrvPrefix = "_ldap._tcp.";
constexpr int kReplySize = 65536;
constexpr int kSrvPortOffset = 4;    // behind priority and weight
constexpr int kSrvTargetOffset = 6;  // behind the port

// Replaced only by tests; an atomic, since the look-up may run in any thread of a client.
std::atomic<ResQueryFn *> res_query_fn{&res_query};

// A string value (printable or not, but no '#' hexadecimal BER value) of the domain-component
// type that ends its RDN.
bool is_domain_component(const LDAPAVA *ava, bool last_of_rdn) {
  const struct berval &type = ava->ava_attr;
  return last_of_rdn && (ava->ava_flags & (AVA_KIND_STRING | AVA_KIND_NONPRINTABLE)) &&
         ava->ava_value.bv_len > 0 &&
         ((type.bv_len == 2 && strncasecmp(type.bv_val, "dc", 2) == 0) ||
          (type.bv_len == strlen(kDcOid) && memcmp(type.bv_val, kDcOid, type.bv_len) == 0));
}

unsigned get16(const unsigned char *p) { return static_cast<unsigned>(p[0] << 8 | p[1]); }

// The host list being built, grown through the BER allocator.
class HostList {
 public:
  ~HostList() { LDAP_FREE(text_); }
  // Appends "host:port" after a blank when the list is not empty: false when it cannot grow.
  bool Add(const char *host, unsigned short port) {
    char entry[NS_MAXDNAME + 8];
    int n = snprintf(entry, sizeof entry, "%s%s:%hu", len_ > 0 ? " " : "", host, port);
    auto *grown = static_cast<char *>(LDAP_REALLOC(text_, len_ + n + 1));
    if (grown == nullptr) return false;
    memcpy(grown + len_, entry, static_cast<size_t>(n) + 1);
    text_ = grown;
    len_ += static_cast<size_t>(n);
    return true;
  }
  bool empty() const { return len_ == 0; }
  char *Release() {
    char *out = text_;
    text_ = nullptr;
    len_ = 0;
    return out;
  }

 private:
  char *text_ = nullptr;
  size_t len_ = 0;
};

// Walks every record of a reply (all sections; the header counts are not trusted) and adds the
// servers of its SRV records. LDAP_UNAVAILABLE for a reply that does not parse: a name that
// cannot be expanded, or a record whose fixed fields, data or target run past the end.
int walk_reply(const unsigned char *reply, int len, HostList *hosts) {
  const unsigned char *end = reply + len;
  char name[NS_MAXDNAME];
  if (len < NS_HFIXEDSZ) return LDAP_UNAVAILABLE;
  const unsigned char *p = reply + NS_HFIXEDSZ;
  int n = dn_expand(reply, end, p, name, sizeof name);
  if (n < 0 || end - (p + n) <= NS_QFIXEDSZ) return LDAP_UNAVAILABLE;
  p += n + NS_QFIXEDSZ;

  while (p < end) {
    if ((n = dn_expand(reply, end, p, name, sizeof name)) < 0) return LDAP_UNAVAILABLE;
    p += n;
    if (end - p < NS_RRFIXEDSZ) return LDAP_UNAVAILABLE;
    const unsigned type = get16(p);
    const unsigned rdlen = get16(p + 8);
    p += NS_RRFIXEDSZ;
    if (static_cast<unsigned>(end - p) < rdlen) return LDAP_UNAVAILABLE;
    if (type == ns_t_srv) {
      // Priority, weight, port and at least the root label of the target.
      if (rdlen < kSrvTargetOffset + 1) return LDAP_UNAVAILABLE;
      const auto port = static_cast<unsigned short>(get16(p + kSrvPortOffset));
      n = dn_expand(reply, end, p + kSrvTargetOffset, name, sizeof name);
      if (n < 0 || static_cast<unsigned>(n) > rdlen - kSrvTargetOffset) return LDAP_UNAVAILABLE;
      // Port 0 and the root target ("" once expanded) say that there is no service.
      if (port != 0 && name[0] != '\0' && !hosts->Add(name, port)) return LDAP_NO_MEMORY;
    }
    p += rdlen;
  }
  return LDAP_SUCCESS;
}

}  // namespace

ResQueryFn *ldap_int_set_res_query(ResQueryFn *fn) { return res_query_fn.exchange(fn); }

int ldap_dn2domain(const char *dn_in, char **domainp) {
  BER_ASSERT( dn_in != NULL );
  BER_ASSERT( domainp != NULL );
  *domainp = nullptr;
  LDAPDN dn = nullptr;
  if (ldap_str2dn(dn_in, &dn, LDAP_DN_SYNTAX_LDAP) != LDAP_SUCCESS) return LDAP_LOCAL_ERROR;

  // Every AVA that is not a domain component, and every one that is not the last of its RDN,
  // empties the domain: what is left is the run of domain components at the end.
  int start = -1;
  size_t len = 0;
  for (int i = 0; dn != nullptr && dn[i] != nullptr; i++) {
    for (int k = 0; dn[i][k] != nullptr; k++) {
      const LDAPAVA *ava = dn[i][k];
      if (!is_domain_component(ava, dn[i][k + 1] == nullptr)) {
        start = -1;
        len = 0;
      } else {
        if (start < 0) start = i;
        len += (len > 0 ? 1 : 0) + ava->ava_value.bv_len;
      }
    }
  }
  int rc = LDAP_SUCCESS;
  if (start >= 0) {
    char *domain = static_cast<char *>(LDAP_MALLOC(len + 1));
    if (domain == nullptr) {
      rc = -1;
    } else {
      char *out = domain;
      for (int i = start; dn[i] != nullptr; i++) {
        int last = 0;
        while (dn[i][last + 1] != nullptr) last++;
        const struct berval &v = dn[i][last]->ava_value;
        if (out != domain) *out++ = '.';
        memcpy(out, v.bv_val, v.bv_len);
        out += v.bv_len;
      }
      *out = '\0';
      *domainp = domain;
    }
  }
  ldap_dnfree(dn);
  return rc;
}

int ldap_domain2dn(const char *domain, char **dnp) {
  BER_ASSERT( domain != NULL );
  BER_ASSERT( dnp != NULL );
  *dnp = nullptr;
  // One pass measures the escaped labels, the second writes them.
  size_t len = 0;
  for (int pass = 0; pass < 2; pass++) {
    char *out = pass == 1 ? *dnp : nullptr;
    size_t written = 0;
    for (const char *p = domain; *p != '\0';) {
      size_t n = strcspn(p, ".");
      if (n > 0) {
        struct berval label = {n, const_cast<char *>(p)};
        ber_len_t escaped;
        if (ldap_dn_escape::strval2strlen(&label, LDAP_DN_RAW_UTF8, &escaped) != 0) {
          LDAP_FREE(*dnp);
          *dnp = nullptr;
          return LDAP_PARAM_ERROR;
        }
        const char *prefix = written > 0 ? ",dc=" : "dc=";
        if (out != nullptr) {
          memcpy(out + written, prefix, strlen(prefix));
          ldap_dn_escape::strval2str(&label, out + written + strlen(prefix), LDAP_DN_RAW_UTF8,
                               &escaped);
        }
        written += strlen(prefix) + escaped;
      }
      p += n;
      if (*p == '.') p++;
    }
    if (pass == 0) {
      if (written == 0) return LDAP_SUCCESS;  // no labels: no DN
      len = written;
      if ((*dnp = static_cast<char *>(LDAP_MALLOC(len + 1))) == nullptr) return LDAP_NO_MEMORY;
    } else {
      (*dnp)[len] = '\0';
    }
  }
  return LDAP_SUCCESS;
}

int ldap_domain2hostlist(const char *domain, char **list) {
  BER_ASSERT( domain != NULL );
  BER_ASSERT( list != NULL );
  *list = nullptr;
  if (*domain == '\0') return LDAP_PARAM_ERROR;
  const size_t qlen = strlen(kSrvPrefix) + strlen(domain) + 1;
  char *query = static_cast<char *>(LDAP_MALLOC(qlen));
  auto *reply = static_cast<unsigned char *>(LDAP_MALLOC(kReplySize));
  if (query == nullptr || reply == nullptr) {
    LDAP_FREE(query);
    LDAP_FREE(reply);
    return LDAP_NO_MEMORY;
  }
  snprintf(query, qlen, "%s%s", kSrvPrefix, domain);

  LDAP_MUTEX_LOCK(&ldap_int_resolv_mutex);
  int len = res_query_fn.load()(query, ns_c_in, ns_t_srv, reply, kReplySize);
  LDAP_MUTEX_UNLOCK(&ldap_int_resolv_mutex);
  // A reply larger than the buffer arrives cut to its size.
  if (len > kReplySize) len = kReplySize;
  HostList hosts;
  int rc = len < 0 ? LDAP_UNAVAILABLE : walk_reply(reply, len, &hosts);
  if (rc == LDAP_SUCCESS && hosts.empty()) rc = LDAP_UNAVAILABLE;
  if (rc == LDAP_SUCCESS) *list = hosts.Release();
  LDAP_FREE(query);
  LDAP_FREE(reply);
  return rc;
}
