// The poll list of a session: the descriptors its connections wait on, with their read and
// write interest, and the readiness tests of the result reader.
#include "ldap-int.h"

#include <poll.h>

#include <cerrno>

namespace {

constexpr short kReadEvents = POLLIN | POLLPRI | POLLERR | POLLHUP;
constexpr short kWriteEvents = POLLOUT | POLLERR | POLLHUP;
constexpr int kSlots = 4096;

// One block, allocated zeroed: slots past si_count are unused; a slot whose descriptor is -1
// is free and is reused. The count only grows.
struct SelectInfo {
  int si_count;
  pollfd si_fds[kSlots];
};

SelectInfo *info_of(LDAP *ld) { return static_cast<SelectInfo *>(ld->ld_session->ld_selectinfo); }

int fd_of(Sockbuf *sb) {
  int fd = -1;
  ber_sockbuf_ctrl(sb, LBER_SB_OPT_GET_FD, &fd);
  return fd;
}

pollfd *find_slot(SelectInfo *sip, int fd) {
  for (int i = 0; i < sip->si_count; i++)
    if (sip->si_fds[i].fd == fd) return &sip->si_fds[i];
  return nullptr;
}

void mark(LDAP *ld, Sockbuf *sb, short events) {
  SelectInfo *sip = info_of(ld);
  int fd = fd_of(sb);
  pollfd *free_slot = nullptr;
  for (int i = 0; i < sip->si_count; i++) {
    pollfd &slot = sip->si_fds[i];
    if (slot.fd == fd) {
      slot.events |= events;
      return;
    }
    if (slot.fd == -1 && free_slot == nullptr) free_slot = &slot;
  }
  if (free_slot == nullptr) {
    if (sip->si_count == kSlots) return;  // full: the descriptor is not watched
    free_slot = &sip->si_fds[sip->si_count++];
  }
  free_slot->fd = fd;
  free_slot->events = events;
}

// A time value as poll's milliseconds; -1 (no limit) for none.
int poll_ms(const struct timeval *timeout) {
  return timeout != nullptr ? static_cast<int>(timeout->tv_sec * 1000 + timeout->tv_usec / 1000)
                            : -1;
}

}  // namespace

void *ldap_new_select_info(void) { return LDAP_CALLOC(1, sizeof(SelectInfo)); }

void ldap_free_select_info(void *sip) { LDAP_FREE(sip); }

void ldap_mark_select_read(LDAP *ld, Sockbuf *sb) { mark(ld, sb, kReadEvents); }

void ldap_mark_select_write(LDAP *ld, Sockbuf *sb) { mark(ld, sb, kWriteEvents); }

void ldap_mark_select_clear(LDAP *ld, Sockbuf *sb) {
  SelectInfo *sip = info_of(ld);
  int fd = fd_of(sb);
  for (int i = 0; i < sip->si_count; i++) {
    if (sip->si_fds[i].fd == fd) {
      sip->si_fds[i].fd = -1;
      sip->si_fds[i].events = 0;
      sip->si_fds[i].revents = 0;
    }
  }
}

void ldap_clear_select_write(LDAP *ld, Sockbuf *sb) {
  SelectInfo *sip = info_of(ld);
  int fd = fd_of(sb);
  for (int i = 0; i < sip->si_count; i++)
    if (sip->si_fds[i].fd == fd) sip->si_fds[i].events &= ~kWriteEvents;
}

int ldap_is_write_ready(LDAP *ld, Sockbuf *sb) {
  pollfd *slot = find_slot(info_of(ld), fd_of(sb));
  return slot != nullptr ? slot->revents & kWriteEvents : 0;
}

int ldap_is_read_ready(LDAP *ld, Sockbuf *sb) {
  if (ber_sockbuf_ctrl(sb, LBER_SB_OPT_DATA_READY, nullptr) > 0) return 1;
  pollfd *slot = find_slot(info_of(ld), fd_of(sb));
  return slot != nullptr ? slot->revents & kReadEvents : 0;
}

int ldap_int_select(LDAP *ld, struct timeval *timeout) {
  LDAP_TRACE(nullptr, "ldap_int_select\n");
  SelectInfo *sip = info_of(ld);
  BER_ASSERT( sip != NULL );
  return poll(sip->si_fds, static_cast<nfds_t>(sip->si_count), poll_ms(timeout));
}

int ldap_int_select_one(LDAP *ld, Sockbuf *sb, struct timeval *timeout) {
  LDAP_TRACE(nullptr, "ldap_int_select\n");
  SelectInfo *sip = info_of(ld);
  BER_ASSERT( sip != NULL );
  for (int i = 0; i < sip->si_count; i++) sip->si_fds[i].revents = 0;
  pollfd *slot = find_slot(sip, fd_of(sb));
  return poll(slot, slot != nullptr ? 1 : 0, poll_ms(timeout));
}
