// The listeners: opening the listener URLs into listening sockets (addresses, the x-mod
// permissions of local sockets, names), closing them once, freeing them, and suspending and
// resuming accepts.
#include "core/listener.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/connection_settings.h"
#include "base/log.h"
#include "base/thread_settings.h"
#include "daemon/daemon.h"
#include "daemon/daemon_internal.h"
#include "memory/memory.h"
#include "vds/ldap.h"
#include "vds/util.h"

// Turns the listener URLs into bound sockets, kept in a null-terminated array that the event-loop
// threads walk. A URL is parsed, resolved to one or more addresses, and each address that can be
// bound becomes one entry; listen() itself is left to thread 0 at its start. Closing and freeing
// are separate steps: close_listeners marks each entry with a descriptor of -1 while threads may
// still be looking at it, and destroy_listeners frees the entries once no thread or task uses
// them. Suspending and resuming only change a flag and the backlog, then wake the threads.
Listener **vds_listeners = nullptr;
// Stands in where a connection has no real listener, as connection_fake_init2 does, so that code
// can follow c_listener without a null test.
Listener unnamed_listener = {{0, const_cast<char *>("")}, {0, const_cast<char *>("")}, 0, 0,
                             {0}, {0}, {0}, {}};
// Goes to 0 once, in close_listeners, and only vds_open_listeners sets it back to 1.
std::atomic<int> listeners_open{1};

namespace {

// The same value as the constant in event_loop.cpp, so that resuming restores the backlog the
// sockets started with.
constexpr int kListenBacklog = 1024;
constexpr int kLdapPort = 389;
constexpr int kLdapsPort = 636;
// What get_url_perms returns for a missing or malformed x-mod; its caller only tests for
// LDAP_SUCCESS.
constexpr int kLdapOther = 80;

const char *family_label(int family) {
  switch (family) {
    case AF_LOCAL:
      return "Local";
    case AF_INET:
      return "IPv4";
    default:
      return "IPv6";
  }
}

// The default branch serves IPv6 alone, because vds_open_listener skips families other than these
// three before it gets here.
socklen_t address_length(const sockaddr *sa) {
  switch (sa->sa_family) {
    case AF_LOCAL:
      return sizeof(sockaddr_un);
    case AF_INET:
      return sizeof(sockaddr_in);
    default:
      return sizeof(sockaddr_in6);
  }
}

// "PATH=%s", "IP=%s:%d" or "IP=[%s]:%d"; an address without a text form is "unknown".
std::string listener_name(const sockaddr *sa) {
  char addr[INET6_ADDRSTRLEN] = "unknown";
  char name[sizeof(sockaddr_un::sun_path) + INET6_ADDRSTRLEN + 16];
  switch (sa->sa_family) {
    case AF_LOCAL:
      std::snprintf(name, sizeof name, "PATH=%s", reinterpret_cast<const sockaddr_un *>(sa)->sun_path);
      break;
    case AF_INET: {
      auto *in = reinterpret_cast<const sockaddr_in *>(sa);
      if (inet_ntop(AF_INET, &in->sin_addr, addr, sizeof addr) == nullptr)
        std::strcpy(addr, "unknown");
      std::snprintf(name, sizeof name, "IP=%s:%d", addr, ntohs(in->sin_port));
      break;
    }
    default: {
      auto *in6 = reinterpret_cast<const sockaddr_in6 *>(sa);
      if (inet_ntop(AF_INET6, &in6->sin6_addr, addr, sizeof addr) == nullptr)
        std::strcpy(addr, "unknown");
      std::snprintf(name, sizeof name, "IP=[%s]:%d", addr, ntohs(in6->sin6_port));
      break;
    }
  }
  return name;
}

void close_socket(int sd) {
  shutdown(sd, SHUT_RDWR);
  close(sd);
}

// Binds a local socket: only a socket already at the path is removed (never another kind of
// file). The socket file is made with no permissions and then given the listener's, so it is
// never reachable with more than those.
int bind_local(int sd, const sockaddr_un *sun, std::uint32_t perms) {
  struct stat st;
  // lstat does not follow a symbolic link, so a link at the path is left in place and the bind
  // then fails.
  if (lstat(sun->sun_path, &st) == 0 && S_ISSOCK(st.st_mode)) unlink(sun->sun_path);
  // The umask belongs to the whole process, so it is put back straight after the bind, whether
  // that worked or not.
  const mode_t old_mask = umask(0777);
  const int rc = bind(sd, reinterpret_cast<const sockaddr *>(sun), sizeof *sun);
  // Saved at once, because the calls that follow may change errno, and open_address logs it as the
  // reason.
  const int bind_err = errno;
  umask(old_mask);
  if (rc != 0) {
    errno = bind_err;
    return rc;
  }
  if (chmod(sun->sun_path, perms) != 0) {
    const int err = errno;
    vds_log(VDS_LOG_ANY, "daemon: chmod(%s) failed errno=%d (%s)\n", sun->sun_path, err,
            daemon_error_text(err));
    // Without its permissions the socket file would be of no use to clients, so it is removed
    // again.
    unlink(sun->sun_path);
    errno = err;
    return -1;
  }
  return 0;
}

// Creates and binds one socket of the address: the descriptor, or -1 (logged).
int open_address(const sockaddr *sa, std::uint32_t perms) {
  const int sd = socket(sa->sa_family, SOCK_STREAM, 0);
  if (sd < 0) {
    const int err = errno;
    vds_log(VDS_LOG_ANY, "daemon: %s socket() failed errno=%d (%s)\n", family_label(sa->sa_family),
            err, daemon_error_text(err));
    return -1;
  }
  // With a table size of 1024, descriptors 0 to 1023 pass.
  if (sd >= dtblsize) {
    vds_log(VDS_LOG_ANY, "daemon: listener descriptor %ld is too great %ld\n",
            static_cast<long>(sd), static_cast<long>(dtblsize));
    close_socket(sd);
    return -1;
  }
  if (sa->sa_family != AF_LOCAL) {
    int on = 1;
    // Lets a restarted server bind while old connections on the port are still in TIME_WAIT. A
    // failure here is only logged, and the bind then decides.
    if (setsockopt(sd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
      const int err = errno;
      vds_log(VDS_LOG_ANY, "vdsd(%ld): setsockopt(SO_REUSEADDR) failed errno=%d (%s)\n",
              static_cast<long>(sd), err, daemon_error_text(err));
    }
  }
  if (sa->sa_family == AF_INET6) {
    int on = 1;
    if (setsockopt(sd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) != 0) {
      const int err = errno;
      vds_log(VDS_LOG_ANY, "vdsd(%ld): setsockopt(IPV6_V6ONLY) failed errno=%d (%s)\n",
              static_cast<long>(sd), err, daemon_error_text(err));
    }
  }
  const int rc = sa->sa_family == AF_LOCAL
                     ? bind_local(sd, reinterpret_cast<const sockaddr_un *>(sa), perms)
                     : bind(sd, sa, address_length(sa));
  if (rc != 0) {
    // Saved before the log call and the close, either of which may change errno.
    const int err = errno;
    vds_log(VDS_LOG_ANY, "daemon: bind(%ld) failed errno=%d (%s)\n", static_cast<long>(sd), err,
            daemon_error_text(err));
    close_socket(sd);
    return -1;
  }
  return sd;
}

// Grows vds_listeners to slots + 1 entries, the new ones empty.
void grow_listeners(int old_slots, int slots) {
  vds_listeners = static_cast<Listener **>(
      ch_realloc(vds_listeners, static_cast<ber_len_t>(slots + 1) * sizeof(Listener *)));
  // Growing from 2 to 4 slots clears entries 3 and 4; entry 2 was the old terminator and is
  // already null.
  for (int i = old_slots + 1; i <= slots; ++i) vds_listeners[i] = nullptr;
}

}  // namespace

int vds_open_listeners(const char *urls) {
  // A null list means the default URLs, while an empty one is an error. Any URL that fails ends
  // the start-up, and the listeners opened until then stay in vds_listeners.
  if (urls == nullptr) urls = VDS_DEFAULT_LISTENER_URLS;
  char **u = ldap_str2charray(urls, " ");
  if (u == nullptr || u[0] == nullptr) {
    vds_log(VDS_LOG_ANY, "daemon_init: no urls (%s) provided.\n", urls);
    if (u != nullptr) ldap_charray_free(u);
    return -1;
  }
  int count = 0;
  for (; u[count] != nullptr; ++count)
    vds_log(VDS_LOG_TRACE, "daemon_init: listen on %s\n", u[count]);
  vds_log(VDS_LOG_TRACE, "daemon_init: %d listeners to open...\n", count);

  int slots = count;
  // Zero-filled with one entry too many, so the array ends in a null at every moment while it is
  // being filled.
  vds_listeners =
      static_cast<Listener **>(ch_calloc(static_cast<ber_len_t>(slots + 1), sizeof(Listener *)));
  listeners_open = 1;
  // next is the first free entry and slots the room in the array; vds_open_listener moves both.
  // Addresses that could not be bound leave next below slots.
  int next = 0;
  for (int n = 0; n < count; ++n) {
    if (vds_open_listener(u[n], &slots, &next) != 0) {
      ldap_charray_free(u);
      return -1;
    }
  }
  vds_listeners[next] = nullptr;
  vds_log(VDS_LOG_TRACE, "daemon_init: %d listeners opened\n", slots);
  ldap_charray_free(u);
  return 0;
}

// Returns 0 when at least one address of the URL was bound, the parser's code for a bad URL and -1
// for other failures.
int vds_open_listener(const char *url, int *slots, int *next) {
  URLDesc *lud = nullptr;
  const int rc = ldap_url_parse(url, &lud);
  if (rc != LDAP_URL_SUCCESS) {
    vds_log(VDS_LOG_ANY, "daemon: listen URL \"%s\" parse error=%d\n", url, rc);
    return rc;
  }

  const int is_tls = ldap_pvt_url_scheme2tls(lud->lud_scheme);
  // A URL without a port gets 636 with TLS and 389 otherwise. The port is therefore above 0 for
  // network URLs, which leaves 0 free to mark a local path below.
  int port = lud->lud_port != 0 ? lud->lud_port : (is_tls ? kLdapsPort : kLdapPort);
  sockaddr **addresses = nullptr;
  int err;
  if (ldap_pvt_url_scheme2proto(lud->lud_scheme) == LDAP_PROTO_IPC) {
    const char *path = lud->lud_host != nullptr && lud->lud_host[0] != '\0'
                           ? lud->lud_host
                           : VDS_DEFAULT_LDAPI_PATH;
    port = 0;
    err = vds_get_listener_addresses(path, 0, &addresses);
  } else {
    const char *host = lud->lud_host;
    // An empty host or "*" becomes null, for which getaddrinfo with AI_PASSIVE gives the wildcard
    // addresses.
    if (host != nullptr && (host[0] == '\0' || std::strcmp(host, "*") == 0)) host = nullptr;
    err = vds_get_listener_addresses(host, static_cast<unsigned short>(port), &addresses);
  }

  std::uint32_t perms = VDS_DEFAULT_LISTENER_PERMS;
  if (lud->lud_exts != nullptr) {
    int crit = 0;
    // Once a URL has extensions, one of them must be a well-formed x-mod; otherwise the listener
    // is refused rather than opened with the default permissions.
    if (get_url_perms(lud->lud_exts, &perms, &crit) != LDAP_SUCCESS) err = -1;
  }
  // Freed only here, because the path, the host and the extensions used above point into it.
  ldap_free_urldesc(lud);
  if (err != 0) {
    vds_free_listener_addresses(addresses);
    return -1;
  }

  int k = 0;
  while (addresses[k] != nullptr) ++k;
  // The array was sized for one address per URL, so a URL that resolves to 3 addresses needs 2
  // more entries.
  if (k > 1) {
    const int old_slots = *slots;
    *slots += k - 1;
    grow_listeners(old_slots, *slots);
  }

  int bound = 0;
  for (sockaddr **sa = addresses; *sa != nullptr; ++sa) {
    const int family = (*sa)->sa_family;
    if (family != AF_LOCAL && family != AF_INET && family != AF_INET6) continue;
    const int sd = open_address(*sa, perms);
    // One address that cannot be bound does not spoil the URL, for instance where the host has no
    // IPv6; only bound == 0 does.
    if (sd < 0) continue;

    auto *l = new Listener{};
    std::memcpy(&l->ls_addr, *sa, address_length(*sa));
    // The URL and the name are copied, so the listener owns both strings and destroy_listeners
    // frees them.
    ber_str2bv(url, 0, 1, &l->ls_url);
    const std::string name = listener_name(*sa);
    ber_str2bv(name.c_str(), name.size(), 1, &l->ls_name);
    l->ls_perms = perms;
    l->ls_is_tls = is_tls;
    l->ls_mute = 0;
    l->ls_busy = 0;
    l->ls_sd = sd;
    vds_listeners[(*next)++] = l;
    ++bound;
  }
  vds_free_listener_addresses(addresses);

  if (bound == 0) {
    // Marked to be seen (None): it names the URL whose failure ends start-up.
    vds_log(VDS_LOG_TRACE | VDS_LOG_NONE, "vds_open_listener: failed on %s\n", url);
    return -1;
  }
  vds_log(VDS_LOG_TRACE, "daemon: listener initialized %s\n", url);
  return 0;
}

// On success the caller owns the null-terminated list and frees it with
// vds_free_listener_addresses; on failure the list stays null. With port 0 the host is a path and
// must not be null.
int vds_get_listener_addresses(const char *host, unsigned short port, sockaddr ***list) {
  *list = nullptr;
  if (port == 0) {
    // The test is >= because the terminating zero must fit too: where sun_path has 108 bytes, the
    // longest path is 107.
    if (std::strlen(host) >= sizeof(sockaddr_un::sun_path)) {
      vds_log(VDS_LOG_ANY, "daemon: domain socket path (%s) too long in URL", host);
      return -1;
    }
    auto **addresses = static_cast<sockaddr **>(ch_calloc(2, sizeof(sockaddr *)));
    auto *sun = static_cast<sockaddr_un *>(ch_calloc(1, sizeof(sockaddr_un)));
    sun->sun_family = AF_LOCAL;
    std::strcpy(sun->sun_path, host);
    addresses[0] = reinterpret_cast<sockaddr *>(sun);
    *list = addresses;
    return 0;
  }

  addrinfo hints{};
  hints.ai_flags = AI_PASSIVE;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_family = vds_inet4or6;
  // Room for the longest port, "65535", and its terminating zero.
  char service[8];
  std::snprintf(service, sizeof service, "%d", port);
  addrinfo *res = nullptr;
  const int rc = getaddrinfo(host, service, &hints, &res);
  if (rc != 0) {
    vds_log(VDS_LOG_ANY, "daemon: getaddrinfo() failed: %s\n", gai_strerror(rc));
    return -1;
  }
  int n = 0;
  for (addrinfo *ai = res; ai != nullptr; ai = ai->ai_next) ++n;
  auto **addresses =
      static_cast<sockaddr **>(ch_calloc(static_cast<ber_len_t>(n + 1), sizeof(sockaddr *)));
  int k = 0;
  for (addrinfo *ai = res; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_addr == nullptr) {
      vds_log(VDS_LOG_ANY, "vds_get_listener_addresses: getaddrinfo ai_addr is NULL?\n");
      freeaddrinfo(res);
      vds_free_listener_addresses(addresses);
      return -1;
    }
    // A skipped family leaves a spare null at the end of the array, which was sized for every
    // result.
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    const socklen_t len = ai->ai_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    auto *sa = static_cast<sockaddr *>(ch_calloc(1, len));
    std::memcpy(sa, ai->ai_addr, len);
    sa->sa_family = static_cast<sa_family_t>(ai->ai_family);
    addresses[k++] = sa;
  }
  freeaddrinfo(res);
  *list = addresses;
  return 0;
}

void vds_free_listener_addresses(sockaddr **list) {
  if (list == nullptr) return;
  for (sockaddr **sa = list; *sa != nullptr; ++sa) ch_free(*sa);
  ch_free(list);
}

// Takes the first x-mod extension, in any letter case. The outputs are written only on success, so
// after a failure the caller's values stand.
int get_url_perms(char **exts, std::uint32_t *perms, int *crit) {
  static constexpr char kPrefix[] = "x-mod=";
  static constexpr char kLetters[] = "rwxrwxrwx";
  for (char **e = exts; *e != nullptr; ++e) {
    const char *type = *e;
    int critical = 0;
    if (type[0] == '!') {
      critical = 1;
      ++type;
    }
    if (strncasecmp(type, kPrefix, sizeof kPrefix - 1) != 0) continue;
    const char *value = type + sizeof kPrefix - 1;
    std::uint32_t p = 0;
    switch (std::strlen(value)) {
      case 4:
        // Four digits must start with 0, so set-id and sticky bits cannot be asked for; "0660"
        // then reads as "660".
        if (value[0] != '0') return kLdapOther;
        ++value;
        [[fallthrough]];
      case 3:
        for (int i = 0; i < 3; ++i) {
          if (value[i] < '0' || value[i] > '7') return kLdapOther;
          // Each octal digit adds three bits: "660" goes 6, 54, 432, which is octal 0660.
          p = p << 3 | static_cast<std::uint32_t>(value[i] - '0');
        }
        break;
      case 10:
        // The ten-character form is that of a file listing, and its first character is not looked
        // at. Position 1 is bit 8, the owner's read, and position 9 is bit 0, so "-rw-rw----"
        // gives octal 0660.
        for (int i = 1; i < 10; ++i) {
          const std::uint32_t bit = 1u << (9 - i);
          if (value[i] == kLetters[i - 1]) {
            p |= bit;
          } else if (value[i] != '-') {
            return kLdapOther;
          }
        }
        break;
      default:
        return kLdapOther;
    }
    *perms = p;
    *crit = critical;
    return LDAP_SUCCESS;
  }
  return kLdapOther;
}

void close_listeners(int remove) {
  // The exchange lets one caller through, so a second call, as at the end of a gentle shutdown,
  // finds 0 and returns.
  if (listeners_open.exchange(0) == 0 || vds_listeners == nullptr) return;
  for (Listener **l = vds_listeners; *l != nullptr; ++l) {
    const int open_sd = (*l)->ls_sd.load();
    if (open_sd == -1) continue;
    // The descriptor's thread looks at it under its own mutex while it builds its read set (the
    // last pass of a stopping thread too): marked closed under that mutex, it is never used
    // again once it is closed, nor once its number is given to another descriptor.
    DaemonThread &dt = daemon_threads_state[daemon_thread_of(open_sd)];
    ldap_pvt_thread_mutex_lock(&dt.dt_mutex);
    const int sd = (*l)->ls_sd.exchange(-1);
    if (remove) {
      vdsd_remove(sd, nullptr, 0, 0, 1);  // releases the mutex
    } else {
      ldap_pvt_thread_mutex_unlock(&dt.dt_mutex);
    }
    // The socket file outlives its descriptor, so it is removed here or it would stay behind at
    // the path.
    if ((*l)->ls_addr.ss_family == AF_LOCAL)
      unlink(reinterpret_cast<sockaddr_un *>(&(*l)->ls_addr)->sun_path);
    vdsd_close(sd);
  }
}

// Call it only when the event-loop threads are joined and the pool is finished, as both use these
// records. A second call finds null and does nothing.
void destroy_listeners(void) {
  if (vds_listeners == nullptr) return;
  for (Listener **l = vds_listeners; *l != nullptr; ++l) {
    ber_memfree((*l)->ls_url.bv_val);
    ber_memfree((*l)->ls_name.bv_val);
    delete *l;
  }
  ch_free(vds_listeners);
  vds_listeners = nullptr;
}

Listener **vdsd_get_listeners(void) { return vds_listeners; }

// The threads are woken, so that each takes its listeners out of its set or back at once.
void vds_suspend_listeners(void) {
  if (vds_listeners == nullptr) return;
  for (Listener **l = vds_listeners; *l != nullptr; ++l) {
    (*l)->ls_mute = 1;
    // Calling listen again on a listening socket only changes its backlog; 0 keeps the queue of
    // waiting connections as short as the system allows.
    listen((*l)->ls_sd, 0);
  }
  for (int t = 0; t < vdsd_daemon_threads; ++t) daemon_wake(t);
}

void vds_resume_listeners(void) {
  if (vds_listeners == nullptr) return;
  for (Listener **l = vds_listeners; *l != nullptr; ++l) {
    (*l)->ls_mute = 0;
    listen((*l)->ls_sd, kListenBacklog);
  }
  // A muted listener is out of its thread's read set, so a new client could not end the wait;
  // without this wake it might go unnoticed for long.
  for (int t = 0; t < vdsd_daemon_threads; ++t) daemon_wake(t);
}
