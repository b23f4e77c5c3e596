// The TCP transport: resolving a server URL, connecting with the network time-out, socket
// options, the application's connect callbacks, the peer's host name; and the socket steps the
// local-socket transport shares.
#include "ldap-int.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

// The family hint for every lookup in ldap_connect_to_host. AF_UNSPEC accepts IPv4 and IPv6
// addresses; AF_INET or AF_INET6 restricts connections to one of them.
int ldap_int_inet4or6 = AF_UNSPEC;

namespace {

// poll reports POLLERR and POLLHUP even when not asked. They are listed because ldap_int_poll
// masks the result with these sets: a failed connect must count as an event there, not as a
// time-out.
constexpr short kReadEvents = POLLIN | POLLPRI | POLLERR | POLLHUP;
constexpr short kWriteEvents = POLLOUT | POLLERR | POLLHUP;

// A null time gives -1, which makes poll wait without limit. {2, 500000} gives 2000 + 500 = 2500
// ms.
int timeout_ms(const struct timeval *tv) {
  if (tv == nullptr) return -1;
  return static_cast<int>(tv->tv_sec * 1000 + tv->tv_usec / 1000);
}

// Decides whether connect and poll are repeated after a signal interrupts them.
bool restart_on(LDAP *ld) { return (LDAP_OPTS(ld).lopt_flags & LDAP_BOOL_RESTART) != 0; }

// The network time-out of the session, or empty when it has none.
const struct timeval *network_timeout(LDAP *ld, struct timeval *copy) {
  // The value is copied under the lock, so the caller can go on using it while another thread
  // changes the option.
  LDAP_MUTEX_LOCK(&LDAP_OPTS(ld).lopt_mutex);
  *copy = LDAP_OPTS(ld).lopt_network_timeout;
  LDAP_MUTEX_UNLOCK(&LDAP_OPTS(ld).lopt_mutex);
  // Negative seconds mean no limit, whereas zero is a real limit.
  return copy->tv_sec >= 0 ? copy : nullptr;
}

// A failure is traced and otherwise dropped: the connection works without the option, so it isn't
// worth refusing the socket.
void set_option(int s, int level, int name, const char *label) {
  int on = 1;
  if (setsockopt(s, level, name, &on, sizeof on) != 0)
    LDAP_TRACE(nullptr, "ldap_prepare_socket: setsockopt(%d, %s) failed (ignored).\n", s, label);
}

void set_value(int s, int name, int value, const char *label) {
  // Zero or a negative value skips the call and leaves the system's own setting in force.
  if (value > 0 && setsockopt(s, IPPROTO_TCP, name, &value, sizeof value) != 0)
    LDAP_TRACE(nullptr, "ldap_prepare_socket: setsockopt(%d, %s) failed (ignored).\n", s, label);
}

// Calls the disconnect function of the records of a list up to (not including) the one at
// stop.
void disconnect_before(LDAP *ld, Sockbuf *sb, ConnectCallbackList *list,
                       ConnectCallbackList *stop) {
  // With a null stop the walk covers the whole list.
  for (ConnectCallbackList *c = list; c != stop; c = c->ccl_next)
    c->ccl_cb->lc_del(ld, sb, c->ccl_cb);
}

// Runs the connect functions of one list; the refusing element and its result.
int connect_list(LDAP *ld, Sockbuf *sb, ConnectCallbackList *list, URLDesc *srv,
                 struct sockaddr *addr, ConnectCallbackList **refused) {
  // Stops at the first refusal and reports that element, so the caller can undo exactly those
  // before it. *refused is left alone when all accept.
  for (ConnectCallbackList *c = list; c != nullptr; c = c->ccl_next) {
    int rc = c->ccl_cb->lc_add(ld, sb, srv, addr, c->ccl_cb);
    if (rc != 0) {
      *refused = c;
      return rc;
    }
  }
  return 0;
}

}  // namespace

int ldap_int_sock_close(LDAP *trace, int s) {
  LDAP_TRACE(trace, "ldap_close_socket: %d\n", s);
  // A socket is mostly closed after a failure: the error number keeps telling its cause.
  int err = errno;
  shutdown(s, SHUT_RDWR);
  int rc = close(s);
  // If close itself fails, its own error number stays in place.
  if (rc == 0) errno = err;
  return rc;
}

int ldap_int_sock_ndelay(LDAP *trace, int s, int on) {
  LDAP_TRACE(trace, on ? "ldap_ndelay_on: %d\n" : "ldap_ndelay_off: %d\n",
             s);
  return ber_pvt_socket_set_nonblock(s, on);
}

int ldap_int_sock_ready(LDAP *trace, int s, const char *failure_format) {
  LDAP_TRACE(trace, "ldap_is_sock_ready: %d\n", s);
  alignas(sockaddr_storage) char peer[256];
  socklen_t len = sizeof peer;
  // getpeername succeeds only on a connected socket, which tells a completed connect from a failed
  // one; poll reports both as ready.
  if (getpeername(s, reinterpret_cast<sockaddr *>(peer), &len) == 0) return 0;
  // Reading one byte turns the pending connect error into the error number.
  char ch;
  (void)!read(s, &ch, 1);
  // Saved at once, because the message lookup and the trace may change errno, and set again before
  // returning so the caller sees the connect error.
  int err = errno;
  char text[128];
  const char *msg = strerror_r(err, text, sizeof text);
  LDAP_TRACE(trace, failure_format, s, err,
             msg != nullptr ? msg : "unknown error");
  errno = err;
  return -1;
}

int ldap_pvt_set_errno(int err) {
  errno = err;
  return err;
}

int ldap_pvt_ndelay_on(LDAP *, int fd) { return ldap_int_sock_ndelay(nullptr, fd, 1); }
int ldap_pvt_ndelay_off(LDAP *, int fd) { return ldap_int_sock_ndelay(nullptr, fd, 0); }
int ldap_pvt_close_socket(LDAP *, int s) { return ldap_int_sock_close(nullptr, s); }

int ldap_pvt_is_socket_ready(LDAP *, int s) {
  return ldap_int_sock_ready(nullptr, s,
                             "ldap_is_socket_ready: error on socket %d: errno: %d (%s)\n");
}

int ldap_int_socket(LDAP *, int family, int type) {
  // Setting close-on-exec at creation leaves no gap in which another thread could fork and exec a
  // program that inherits the descriptor.
  int s = socket(family, type | SOCK_CLOEXEC, 0);
  LDAP_TRACE(nullptr, "ldap_new_socket: %d\n", s);
  return s;
}

int ldap_int_prepare_socket(LDAP *ld, int s, int proto) {
  LDAP_TRACE(nullptr, "ldap_prepare_socket: %d\n", s);
  // All options below are meant for TCP, so other transports are done here.
  if (proto != LDAP_PROTO_TCP) return 0;
  set_option(s, SOL_SOCKET, SO_KEEPALIVE, "SO_KEEPALIVE");
  // The three values are read under one lock so that they belong together; the system calls follow
  // after its release.
  LDAP_MUTEX_LOCK(&LDAP_OPTS(ld).lopt_mutex);
  int idle = LDAP_OPTS(ld).lopt_keepalive_idle;
  int probes = LDAP_OPTS(ld).lopt_keepalive_probes;
  int interval = LDAP_OPTS(ld).lopt_keepalive_interval;
  LDAP_MUTEX_UNLOCK(&LDAP_OPTS(ld).lopt_mutex);
  set_value(s, TCP_KEEPIDLE, idle, "TCP_KEEPIDLE");
  set_value(s, TCP_KEEPCNT, probes, "TCP_KEEPCNT");
  set_value(s, TCP_KEEPINTVL, interval, "TCP_KEEPINTVL");
  // Sends small requests at once instead of letting Nagle's algorithm hold them back to be merged.
  set_option(s, IPPROTO_TCP, TCP_NODELAY, "TCP_NODELAY");
  return 0;
}

// Returns 0 when the socket is connected and blocking again, -2 when a zero wait found nothing
// yet, and -1 with errno set for a failure or a time-out.
int ldap_int_poll(LDAP *ld, int s, struct timeval *tvp, int wr) {
  LDAP_TRACE(nullptr, "ldap_int_poll: fd: %d tm: %ld\n", s,
             tvp != nullptr ? static_cast<long>(tvp->tv_sec) : -1L);
  pollfd fd{s, wr ? kWriteEvents : kReadEvents, 0};
  const int ms = timeout_ms(tvp);
  int rc;
  do {
    fd.revents = 0;
    rc = poll(&fd, 1, ms);
  } while (rc == -1 && errno == EINTR && restart_on(ld));
  if (rc == -1) return -1;
  if (ms == 0 && rc == 0) return -2;
  if (fd.revents & fd.events) {
    // Being ready doesn't prove that the connect succeeded, so the peer check decides before the
    // socket goes back to blocking mode.
    if (ldap_pvt_is_socket_ready(ld, s) == -1) return -1;
    if (ldap_pvt_ndelay_off(ld, s) == -1) return -1;
    return 0;
  }
  LDAP_TRACE(nullptr, "ldap_int_poll: timed out\n");
  ldap_pvt_set_errno(ETIMEDOUT);
  return -1;
}

// Returns false when no limit applies; tv must not be used then.
bool ldap_int_connect_timeout(LDAP *ld, struct timeval *tv) {
  bool limited = network_timeout(ld, tv) != nullptr;
  // A connect made inside a result read (for a referral) ends with that read at the latest.
  struct timeval deadline, left;
  if (ldap_int_read_deadline(&deadline)) {
    ldap_int_time_left(&deadline, &left);
    // The shorter limit wins. With a network time-out of 30 s and 5 s left for the read, tv
    // becomes 5 s; a time-out of 3 s would stay.
    if (!limited || timercmp(&left, tv, <)) *tv = left;
    limited = true;
  }
  return limited;
}

// Returns 0 when connected, -1 on failure, and -2 when async is set and the connect is still under
// way.
int ldap_pvt_connect(LDAP *ld, int s, struct sockaddr *sin, socklen_t addrlen, int async) {
  struct timeval copy;
  struct timeval *tvp = ldap_int_connect_timeout(ld, &copy) ? &copy : nullptr;
  LDAP_TRACE(nullptr, "ldap_pvt_connect: fd: %d tm: %ld async: %d\n", s,
             tvp != nullptr ? static_cast<long>(tvp->tv_sec) : -1L, async);
  // A blocking connect can't be cut short by our limit, so the socket is made non-blocking when
  // there is one. Without a limit its mode is left as it was.
  if (tvp != nullptr && ldap_pvt_ndelay_on(ld, s) == -1) return -1;
  for (;;) {
    LDAP_TRACE(nullptr, "attempting to connect: \n");
    if (connect(s, sin, addrlen) != -1) {
      LDAP_TRACE(nullptr, "connect success\n");
      if (tvp != nullptr && ldap_pvt_ndelay_off(ld, s) == -1) return -1;
      return 0;
    }
    int err = errno;
    LDAP_TRACE(nullptr, "connect errno: %d\n", err);
    if (err == EINTR && restart_on(ld)) continue;
    if (err != EINPROGRESS && err != EWOULDBLOCK) return -1;
    // The waiting is left to the caller. The socket hasn't been put back into blocking mode at
    // this point.
    if (async) return -2;
    // The end of a pending connect shows as writability, hence the write events.
    int rc = ldap_int_poll(ld, s, tvp, 1);
    LDAP_TRACE(nullptr, "ldap_pvt_connect: %d\n", rc);
    return rc;
  }
}

int ldap_int_connect_cbs(LDAP *ld, Sockbuf *sb, int *s, URLDesc *srv, struct sockaddr *addr) {
  // The descriptor goes into the Sockbuf first, so the callbacks can already work with it.
  ber_sockbuf_ctrl(sb, LBER_SB_OPT_SET_FD, s);
  LDAPOptions *mine = &LDAP_OPTS(ld);
  LDAPOptions *global = &ldap_int_global_options;
  ConnectCallbackList *refused = nullptr;

  // The session's callbacks run first, then the global ones, each list under its own mutex; this
  // function never holds both. If A and B of the session and C of the global list accept but D
  // refuses, C is undone, then A and B. D gets no disconnect call, as it never accepted.
  LDAP_MUTEX_LOCK(&mine->lopt_mutex);
  int rc = connect_list(ld, sb, mine->lopt_connect_callbacks, srv, addr, &refused);
  if (rc != 0) disconnect_before(ld, sb, mine->lopt_connect_callbacks, refused);
  LDAP_MUTEX_UNLOCK(&mine->lopt_mutex);
  if (rc == 0) {
    LDAP_MUTEX_LOCK(&global->lopt_mutex);
    rc = connect_list(ld, sb, global->lopt_connect_callbacks, srv, addr, &refused);
    if (rc != 0) disconnect_before(ld, sb, global->lopt_connect_callbacks, refused);
    LDAP_MUTEX_UNLOCK(&global->lopt_mutex);
    if (rc != 0) {
      LDAP_MUTEX_LOCK(&mine->lopt_mutex);
      disconnect_before(ld, sb, mine->lopt_connect_callbacks, nullptr);
      LDAP_MUTEX_UNLOCK(&mine->lopt_mutex);
    }
  }
  // A callback may have changed the descriptor in the Sockbuf, so it is read back for the caller,
  // who has to close the current one.
  if (rc != 0) ber_sockbuf_ctrl(sb, LBER_SB_OPT_GET_FD, s);
  return rc;
}

// Tries the resolved addresses in order until one connects, or is pending with -2, and its
// callbacks accept. The connected socket is then held by sb.
int ldap_connect_to_host(LDAP *ld, Sockbuf *sb, int proto, URLDesc *srv, int async) {
  const char *host = srv->lud_host != nullptr && *srv->lud_host != '\0' ? srv->lud_host
                                                                          : LDAP_LOCALHOST;
  int port = srv->lud_port;
  // A port in the URL wins; without one the scheme selects the default.
  if (port == 0) port = strcmp(srv->lud_scheme, "ldaps") == 0 ? LDAPS_PORT : LDAP_PORT;

  int socktype;
  switch (proto) {
    case LDAP_PROTO_TCP:
      socktype = SOCK_STREAM;
      LDAP_TRACE(nullptr, "ldap_connect_to_host: TCP %s:%d\n", host, port);
      break;
    case LDAP_PROTO_UDP:
      socktype = SOCK_DGRAM;
      LDAP_TRACE(nullptr, "ldap_connect_to_host: UDP %s:%d\n", host, port);
      break;
    default:
      LDAP_TRACE(nullptr, "ldap_connect_to_host: unknown proto: %d\n", proto);
      return -1;
  }

  char serv[7];
  snprintf(serv, sizeof serv, "%d", port);
  addrinfo hints{};
  hints.ai_family = ldap_int_inet4or6;
  hints.ai_socktype = socktype;
  addrinfo *res = nullptr;
  // Resolver calls are serialised through this mutex, which is held for the lookup alone and not
  // while connecting.
  LDAP_MUTEX_LOCK(&ldap_int_resolv_mutex);
  int err = getaddrinfo(host, serv, &hints, &res);
  LDAP_MUTEX_UNLOCK(&ldap_int_resolv_mutex);
  if (err != 0) {
    LDAP_TRACE(nullptr, "ldap_connect_to_host: getaddrinfo failed: %s\n", gai_strerror(err));
    return -1;
  }

  // This result stands if no address gets as far as a connect attempt.
  int rc = -1;
  for (addrinfo *ai = res; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_addr == nullptr) {
      LDAP_TRACE(nullptr, "ldap_connect_to_host: getaddrinfo ai_addr is NULL?\n");
      continue;
    }
    int s = ldap_int_socket(ld, ai->ai_family, socktype);
    // One unusable address family shouldn't rule out the others, so the loop goes on. A failed
    // preparation below ends it instead.
    if (s == -1) continue;
    if (ldap_int_prepare_socket(ld, s, proto) == -1) {
      ldap_pvt_close_socket(ld, s);
      break;
    }
    char addr[INET6_ADDRSTRLEN] = "";
    if (ai->ai_family == AF_INET6) {
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6 *>(ai->ai_addr)->sin6_addr, addr,
                sizeof addr);
      LDAP_TRACE(nullptr, "ldap_connect_to_host: Trying %s %s\n", addr, serv);
    } else if (ai->ai_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in *>(ai->ai_addr)->sin_addr, addr,
                sizeof addr);
      LDAP_TRACE(nullptr, "ldap_connect_to_host: Trying %s:%s\n", addr, serv);
    }
    rc = ldap_pvt_connect(ld, s, ai->ai_addr, ai->ai_addrlen, async);
    if (rc == 0 || rc == -2) {
      // Runs for pending connects too. s is passed by address because the callbacks may lead to
      // another descriptor, which is then the one closed below.
      int refused = ldap_int_connect_cbs(ld, sb, &s, srv, ai->ai_addr);
      if (refused == 0) break;
      // The refusal becomes the result unless a later address is tried and overwrites it.
      rc = refused;
    }
    ldap_pvt_close_socket(ld, s);
  }
  // The callbacks were given addresses inside this list, so those pointers end here.
  freeaddrinfo(res);
  return rc;
}

// Finds a name for the peer: this host's own name for local connections, else the name looked up
// from the address, else the given host. Each non-null result is a new copy that the caller frees.
char *ldap_host_connected_to(Sockbuf *sb, const char *host) {
  int fd = -1;
  ber_sockbuf_ctrl(sb, LBER_SB_OPT_GET_FD, &fd);
  alignas(sockaddr_storage) char peer[256];
  socklen_t len = sizeof peer;
  if (getpeername(fd, reinterpret_cast<sockaddr *>(peer), &len) == -1) return nullptr;

  const auto *sa = reinterpret_cast<const sockaddr *>(peer);
  switch (sa->sa_family) {
    case AF_UNIX:
      return LDAP_STRDUP(ldap_int_hostname);
    case AF_INET: {
      in_addr_t a = ntohl(reinterpret_cast<const sockaddr_in *>(peer)->sin_addr.s_addr);
      if (a == INADDR_ANY || a == INADDR_LOOPBACK) return LDAP_STRDUP(ldap_int_hostname);
      break;
    }
    case AF_INET6:
      if (IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<const sockaddr_in6 *>(peer)->sin6_addr))
        return LDAP_STRDUP(ldap_int_hostname);
      break;
    default:
      return nullptr;
  }

  char name[1025];
  const char *err = nullptr;
  if (ldap_pvt_get_hname(reinterpret_cast<const sockaddr *>(peer), len, name, sizeof name,
                         &err) == 0 &&
      name[0] != '\0')
    return LDAP_STRDUP(name);
  return host != nullptr ? LDAP_STRDUP(host) : nullptr;
}

// A null src is a success that leaves *dest null, so only the return value of 1 signals failed
// allocation.
int ldap_int_timeval_dup(struct timeval **dest, const struct timeval *src) {
  BER_ASSERT( dest != NULL );
  *dest = nullptr;
  if (src == nullptr) return 0;
  *dest = static_cast<struct timeval *>(LDAP_MALLOC(sizeof(struct timeval)));
  if (*dest == nullptr) return 1;
  **dest = *src;
  return 0;
}
