// Accepting connections: the accept task a readable listener becomes, the peer's name and
// strength, the host access check of TCP wrappers, and the hand-over to the connection table.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <tcpd.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "base/connection_settings.h"
#include "base/log.h"
#include "base/thread_settings.h"
#include "daemon/connections.h"
#include "daemon/daemon_internal.h"
#include "vds/threads.h"
#include "vds/util.h"

// The severities TCP wrappers logs its decisions with.
int allow_severity = LOG_INFO;
int deny_severity = LOG_NOTICE;

namespace {

// The identity of a local peer for SASL EXTERNAL: its group id, then its user id.
constexpr const char kPeercredFormat[] = "gidNumber=%d+uidNumber=%d,cn=peercred,cn=external,cn=auth";
// The format has 53 fixed characters, and two numbers of ten digits bring it to 73. The buffer
// below adds one byte for the terminating NUL.
constexpr std::size_t kPeercredMax = 73;

void *vds_listener_thread(ThreadContext *, void *arg) {
  vds_listener(static_cast<Listener *>(arg));
  return nullptr;
}

// The host access check: true when TCP wrappers lets the address in.
bool hosts_allow(const char *addr) {
  static char daemon[] = "vdsd";
  static char unknown[] = "unknown";
  int allowed = 0;
  {
    // The wrappers library keeps state in globals, so one check runs at a time.
    MutexLock lock(&tcpd_mutex);
    allowed = hosts_ctl(daemon, unknown, const_cast<char *>(addr), unknown);
  }
  return allowed != 0;
}

void set_option(int sd, int level, int option, const char *name) {
  int on = 1;
  if (setsockopt(sd, level, option, &on, sizeof on) != 0) {
    // errno is saved first, as logging may change it. A failed option is only logged, and the
    // connection goes on without it.
    const int err = errno;
    vds_log(VDS_LOG_ANY, "vdsd(%ld): setsockopt(%s) failed errno=%d (%s)\n",
            static_cast<long>(sd), name, err, daemon_error_text(err));
  }
}

}  // namespace

int vds_listener_activate(Listener *listener) {
  vds_log(VDS_LOG_TRACE, "vds_listener_activate(%d): %s\n", listener->ls_sd.load(),
          listener->ls_busy.load() ? "busy" : "");
  // Set before the submit: vds_listener clears it on a worker, and if that came first, a store
  // after it would leave the listener busy with no task to clear it.
  listener->ls_busy = 1;
  const int rc = ldap_pvt_thread_pool_submit(&connection_pool, vds_listener_thread, listener);
  if (rc != 0) {
    vds_log(VDS_LOG_ANY, "vds_listener_activate(%d): submit failed (%d)\n",
            listener->ls_sd.load(), rc);
  }
  return rc;
}

// Takes one connection per call. The result is 0 on every path: failures are logged or end with
// the socket closed.
int vds_listener(Listener *listener) {
  vds_log(VDS_LOG_TRACE, ">>> vds_listener(%s)\n", listener->ls_url.bv_val);
  // Read once, so that accept, the wake-up and the log all use the same descriptor. A negative one
  // skips accept and is reported as EBADF.
  const int lsd = listener->ls_sd;
  sockaddr_storage from{};
  socklen_t len = sizeof from;
  const int s = lsd >= 0 ? accept(lsd, reinterpret_cast<sockaddr *>(&from), &len) : -1;
  const int accept_err = lsd >= 0 ? errno : EBADF;

  // The listener goes back into its thread's read set, whatever the outcome.
  listener->ls_busy = 0;
  if (lsd >= 0) daemon_wake(daemon_thread_of(lsd));

  if (s == -1) {
    // Out of descriptors, the connection stays pending and another accept would fail the same way.
    // The count and the mute mark change together under the mutex of thread 0, whichever thread
    // watches the listener.
    if (accept_err == EMFILE || accept_err == ENFILE) {
      DaemonThread &t0 = daemon_threads_state[0];
      MutexLock lock(&t0.dt_mutex);
      ++emfile_count;
      listener->ls_mute = 1;
    }
    vds_log(VDS_LOG_ANY, "daemon: accept(%ld) failed errno=%d (%s)\n", static_cast<long>(lsd),
            accept_err, daemon_error_text(accept_err));
    ldap_pvt_thread_yield();
    return 0;
  }
  // Usable descriptors run from 0 to dtblsize - 1: with a table of 1024, 1023 passes and 1024 is
  // closed.
  if (s >= dtblsize) {
    vds_log(VDS_LOG_ANY, "daemon: %ld beyond descriptor table size %ld\n", static_cast<long>(s),
            static_cast<long>(dtblsize));
    shutdown(s, SHUT_RDWR);
    close(s);
    ldap_pvt_thread_yield();
    return 0;
  }
  {
    // The system reuses descriptor numbers, so an earlier connection with this number must have
    // left its thread's poller by now.
    DaemonThread &dt = daemon_threads_state[daemon_thread_of(s)];
    MutexLock lock(&dt.dt_mutex);
    BER_ASSERT(!dt.dt_poller->in_table(s));
  }
  if (from.ss_family != AF_LOCAL) {
    set_option(s, SOL_SOCKET, SO_KEEPALIVE, "SO_KEEPALIVE");
    set_option(s, IPPROTO_TCP, TCP_NODELAY, "TCP_NODELAY");
  }
  vds_log(VDS_LOG_CONNS, "daemon: listen=%ld, new connection on %ld\n", static_cast<long>(lsd),
          static_cast<long>(s));

  char peername[sizeof(sockaddr_un::sun_path) + INET6_ADDRSTRLEN + 16];
  char addr[INET6_ADDRSTRLEN] = "unknown";
  char authid_text[kPeercredMax + 1];
  berval authid = BER_BVNULL;
  const char *domain = "unknown";
  int flags = 0;
  unsigned ssf = 0;
  switch (from.ss_family) {
    case AF_LOCAL: {
      flags |= CONN_FLAG_LOCAL;
      const char *path = reinterpret_cast<sockaddr_un *>(&from)->sun_path;
      // A client that did not bind its socket has no path: the length ends before sun_path, or the
      // path starts with NUL. The listener's own path then names the peer.
      if (len <= offsetof(sockaddr_un, sun_path) || path[0] == '\0')
        path = reinterpret_cast<sockaddr_un *>(&listener->ls_addr)->sun_path;
      std::snprintf(peername, sizeof peername, "PATH=%s", path);
      ssf = local_ssf;
      domain = "local";
      uid_t uid;
      gid_t gid;
      // When the credentials cannot be read, authid stays null and the peer goes on without an
      // identity. User 1000 in group 100 gives "gidNumber=100+uidNumber=1000" before the fixed
      // suffix.
      if (lutil_getpeereid(s, &uid, &gid) == 0) {
        const int n = std::snprintf(authid_text, sizeof authid_text, kPeercredFormat,
                                    static_cast<int>(gid), static_cast<int>(uid));
        BER_ASSERT(n >= 0 && static_cast<std::size_t>(n) <= kPeercredMax);
        authid.bv_val = authid_text;
        authid.bv_len = static_cast<ber_len_t>(n);
      }
      break;
    }
    case AF_INET: {
      auto *in = reinterpret_cast<sockaddr_in *>(&from);
      if (inet_ntop(AF_INET, &in->sin_addr, addr, sizeof addr) == nullptr)
        std::strcpy(addr, "unknown");
      std::snprintf(peername, sizeof peername, "IP=%s:%d", addr, ntohs(in->sin_port));
      break;
    }
    case AF_INET6: {
      auto *in6 = reinterpret_cast<sockaddr_in6 *>(&from);
      // An IPv4 peer of an IPv6 socket has its address in the last four bytes, 12 to 15. It is
      // written as plain IPv4, so that host rules and logs see the same form as on an IPv4
      // listener.
      if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
        if (inet_ntop(AF_INET, &in6->sin6_addr.s6_addr[12], addr, sizeof addr) == nullptr)
          std::strcpy(addr, "unknown");
        std::snprintf(peername, sizeof peername, "IP=%s:%d", addr, ntohs(in6->sin6_port));
      } else {
        if (inet_ntop(AF_INET6, &in6->sin6_addr, addr, sizeof addr) == nullptr)
          std::strcpy(addr, "unknown");
        std::snprintf(peername, sizeof peername, "IP=[%s]:%d", addr, ntohs(in6->sin6_port));
      }
      break;
    }
    default:
      vdsd_close(s);
      return 0;
  }

  // Local peers have no host address and skip the check. The rules see addr, which has no port or
  // brackets.
  if (from.ss_family == AF_INET || from.ss_family == AF_INET6) {
    if (!hosts_allow(addr)) {
      vds_log(VDS_LOG_STATS, "fd=%ld DENIED from %s (%s)\n", static_cast<long>(s), "unknown",
              addr);
      vdsd_close(s);
      return 0;
    }
  }
  if (listener->ls_is_tls) flags |= CONN_FLAG_TLS;

  if (connection_init(s, listener, domain, peername, flags, ssf,
                      authid.bv_val != nullptr ? &authid : nullptr) == nullptr) {
    // Refused because shutdown began: nothing failed.
    if (vdsd_shutdown == 0) {
      vds_log(VDS_LOG_ANY, "daemon: connection_init(%ld, %s, %s) failed.\n",
              static_cast<long>(s), peername, listener->ls_name.bv_val);
    }
    // Without a connection the descriptor still belongs to this function, so it is closed here.
    vdsd_close(s);
  }
  return 0;
}
