// Host look-ups: reentrant wrappers with a growing work buffer, address to name, and this
// host's fully qualified name.
#include "ldap-int.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

char *ldap_int_hostname = nullptr;

#ifdef VDS_LDAP_THREADED
ldap_pvt_thread_mutex_t ldap_int_resolv_mutex = PTHREAD_MUTEX_INITIALIZER;
ldap_pvt_thread_mutex_t ldap_int_hostname_mutex = PTHREAD_MUTEX_INITIALIZER;
#endif

namespace {

#ifdef VDS_LDAP_THREADED
// Work-buffer sizes: 992 bytes first, doubled after each ERANGE while below the limit.
constexpr int work_start = 1024 - 32;
constexpr int work_limit = 32 * 1024 - 32;

// Resizes *block through the BER allocator; only on success is *block replaced.
void *safe_realloc(void *block_ptr, ber_len_t size) {
  auto **block = static_cast<void **>(block_ptr);
  void *p = LDAP_REALLOC(*block, size);
  if (p != nullptr) *block = p;
  return p;
}

// Runs one reentrant look-up with a work buffer that grows while the system reports ERANGE.
template <class Lookup>
int lookup_growing(char **buf, struct hostent **result, Lookup lookup, const char *host) {
  *buf = nullptr;
  for (int size = work_start; size < work_limit; size *= 2) {
    if (safe_realloc(buf, static_cast<ber_len_t>(size)) == nullptr) return -1;
    int r = lookup(*buf, static_cast<size_t>(size));
    bool found = r == 0 && *result != nullptr;
    if (host != nullptr)
      LDAP_TRACE(nullptr, "ldap_pvt_gethostbyname_a: host=%s, r=%d\n",
                 host, found ? 0 : -1);
    if (r != ERANGE) return found ? 0 : -1;
  }
  return -1;
}
#endif

}  // namespace

int ldap_pvt_gethostbyname_a(const char *name, struct hostent *resbuf, char **buf,
                             struct hostent **result, int *herrno_ptr) {
#ifdef VDS_LDAP_THREADED
  return lookup_growing(buf, result, [&](char *work, size_t size) {
    return gethostbyname_r(name, resbuf, work, size, result, herrno_ptr);
  }, name);
#else
  (void)resbuf;
  *buf = nullptr;
  *result = gethostbyname(name);
  if (*result != nullptr) return 0;
  *herrno_ptr = h_errno;
  return -1;
#endif
}

int ldap_pvt_gethostbyaddr_a(const char *addr, int len, int type, struct hostent *resbuf,
                             char **buf, struct hostent **result, int *herrno_ptr) {
#ifdef VDS_LDAP_THREADED
  return lookup_growing(buf, result, [&](char *work, size_t size) {
    return gethostbyaddr_r(addr, static_cast<socklen_t>(len), type, resbuf, work, size, result,
                           herrno_ptr);
  }, nullptr);
#else
  (void)resbuf;
  (void)herrno_ptr;
  *buf = nullptr;
  *result = gethostbyaddr(addr, static_cast<socklen_t>(len), type);
  return *result != nullptr ? 0 : -1;
#endif
}

int ldap_pvt_get_hname(const struct sockaddr *sa, int salen, char *name, int namelen,
                       const char **err) {
  LDAP_MUTEX_LOCK(&ldap_int_resolv_mutex);
  int rc = getnameinfo(sa, static_cast<socklen_t>(salen), name, static_cast<socklen_t>(namelen),
                       nullptr, 0, 0);
  LDAP_MUTEX_UNLOCK(&ldap_int_resolv_mutex);
  if (rc != 0) *err = gai_strerror(rc);
  return rc;
}

char *ldap_pvt_get_fqdn(const char *name) {
  char hostbuf[257];
  if (name == nullptr) {
    if (gethostname(hostbuf, 256) == 0) {
      hostbuf[256] = '\0';
      name = hostbuf;
    } else {
      name = "localhost";
    }
  }
  struct hostent he_buf;
  struct hostent *hp = nullptr;
  char *work = nullptr;
  int herr = 0;
  int rc = ldap_pvt_gethostbyname_a(name, &he_buf, &work, &hp, &herr);
  char *fqdn = LDAP_STRDUP(rc == 0 && hp != nullptr && hp->h_name != nullptr ? hp->h_name : name);
  LDAP_FREE(work);
  return fqdn;
}
