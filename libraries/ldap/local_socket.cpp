// The local-socket transport (ldapi URLs): the socket path from the URL, a connect that is
// always non-blocking and waits with the network time-out, and the connect callbacks. Its
// trace lines go through the handle, so they follow the session's debug level.
#include "ldap-int.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>

namespace {

constexpr size_t kLongestPath = sizeof(sockaddr_un::sun_path) - 1;

int local_socket(LDAP *ld) {
  int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  LDAP_TRACE(ld, "ldap_new_socket: %d\n", s);
  return s;
}

int socket_ready(LDAP *ld, int s) {
  return ldap_int_sock_ready(ld, s,
                             "ldap_is_socket_ready: errror on socket %d: errno: %d (%s)\n");
}

int timed_out(LDAP *ld) {
  LDAP_TRACE(ld, "ldap_connect_timeout: timed out\n");
  ldap_pvt_set_errno(ETIMEDOUT);
  return -1;
}

// A local listener whose queue is full refuses a non-blocking connect at once (EAGAIN) and
// leaves nothing in progress to poll for. The wait for room is then a blocking connect,
// bounded by the network time-out through the send time-out; a zero time-out does not wait.
int wait_for_listener(LDAP *ld, int s, const sockaddr_un *addr, const struct timeval *tv,
                      bool restart) {
  if (tv != nullptr && tv->tv_sec == 0 && tv->tv_usec == 0) return timed_out(ld);
  if (ldap_int_sock_ndelay(ld, s, 0) == -1) return -1;
  if (tv != nullptr && setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, tv, sizeof *tv) != 0) return -1;
  int rc;
  do {
    rc = connect(s, reinterpret_cast<const sockaddr *>(addr), sizeof *addr);
  } while (rc == -1 && errno == EINTR && restart);
  const struct timeval none = {0, 0};
  if (tv != nullptr) setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &none, sizeof none);
  if (rc == -1 && (errno == EAGAIN || errno == EINPROGRESS)) return timed_out(ld);
  return rc == -1 ? -1 : 0;
}

// Connects with the network time-out. Unlike TCP, a connect that does not complete at once is
// always waited for, so a zero time-out fails with ETIMEDOUT instead of reporting progress.
int local_connect(LDAP *ld, int s, const sockaddr_un *addr) {
  LDAP_MUTEX_LOCK(&LDAP_OPTS(ld).lopt_mutex);
  bool restart = (LDAP_OPTS(ld).lopt_flags & LDAP_BOOL_RESTART) != 0;
  LDAP_MUTEX_UNLOCK(&LDAP_OPTS(ld).lopt_mutex);
  struct timeval tv;
  const bool limited = ldap_int_connect_timeout(ld, &tv);
  LDAP_TRACE(ld, "ldap_connect_timeout: fd: %d tm: %ld async: %d\n", s,
             limited ? static_cast<long>(tv.tv_sec) : -1L, 0);

  if (ldap_int_sock_ndelay(ld, s, 1) == -1) return -1;
  if (connect(s, reinterpret_cast<const sockaddr *>(addr), sizeof *addr) != -1)
    return ldap_int_sock_ndelay(ld, s, 0) == -1 ? -1 : 0;
  if (errno == EAGAIN) return wait_for_listener(ld, s, addr, limited ? &tv : nullptr, restart);
  if (errno != EINPROGRESS && errno != EWOULDBLOCK) return -1;

  pollfd fd{s, POLLOUT | POLLERR | POLLHUP, 0};
  const int ms = limited ? static_cast<int>(tv.tv_sec * 1000 + tv.tv_usec / 1000) : -1;
  int rc;
  do {
    fd.revents = 0;
    rc = poll(&fd, 1, ms);
  } while (rc == -1 && errno == EINTR && restart);
  if (rc == -1) return -1;
  if (fd.revents == 0) return timed_out(ld);
  if (socket_ready(ld, s) == -1) return -1;
  return ldap_int_sock_ndelay(ld, s, 0) == -1 ? -1 : 0;
}

}  // namespace

int ldap_connect_to_path(LDAP *ld, Sockbuf *sb, URLDesc *srv, int) {
  LDAP_TRACE(ld, "ldap_connect_to_path\n");
  const char *path = srv->lud_host != nullptr && *srv->lud_host != '\0' ? srv->lud_host
                                                                          : LDAPI_SOCK;
  if (strlen(path) > kLongestPath) {
    ldap_pvt_set_errno(ENAMETOOLONG);
    return -1;
  }
  int s = local_socket(ld);
  if (s == -1) return -1;

  LDAP_TRACE(ld, "ldap_connect_to_path: Trying %s\n", path);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  memcpy(addr.sun_path, path, strlen(path) + 1);
  int rc = local_connect(ld, s, &addr);
  if (rc == 0)
    rc = ldap_int_connect_cbs(ld, sb, &s, srv, reinterpret_cast<sockaddr *>(&addr));
  if (rc != 0) ldap_int_sock_close(ld, s);
  return rc;
}
