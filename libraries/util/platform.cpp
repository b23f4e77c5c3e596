// Platform calls that Linux provides under other names.
#include "vds/util.h"

#include <sched.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>

int thr_yield(void) {
  sched_yield();
  return 0;
}

int getpeerucred(int fd, ucred_t **ucred) {
  struct ucred peer {};
  socklen_t len = sizeof peer;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0) return -1;
  // Sockets without a local peer (TCP, unconnected) report no user and no group.
  if (peer.uid == static_cast<uid_t>(-1) || peer.gid == static_cast<gid_t>(-1)) {
    errno = ENOTCONN;
    return -1;
  }
  ucred_t *out = *ucred;
  if (out == nullptr) {
    out = static_cast<ucred_t *>(std::malloc(sizeof(ucred_t)));
    if (out == nullptr) {
      errno = ENOMEM;
      return -1;
    }
  }
  out->pc_pid = peer.pid;
  out->pc_euid = peer.uid;
  out->pc_egid = peer.gid;
  *ucred = out;
  return 0;
}

uid_t ucred_geteuid(const ucred_t *uc) { return uc->pc_euid; }

gid_t ucred_getegid(const ucred_t *uc) { return uc->pc_egid; }

void ucred_free(ucred_t *uc) { std::free(uc); }
