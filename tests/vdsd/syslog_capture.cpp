// A library preloaded into the program under test in place of the system's syslog calls: every
// openlog and syslog call, and every line the server's own writer sends to the system log
// socket (its connection to /dev/log is answered here), is appended as one line to the file
// named by VDS_TEST_SYSLOG, so a test sees what the program sends to syslog (ident, options,
// facility; priority and text) without a syslog daemon.
#include <dlfcn.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>

namespace {

void Append(const char *fmt, ...) {
  const char *path = getenv("VDS_TEST_SYSLOG");
  if (path == nullptr) return;
  FILE *out = fopen(path, "a");
  if (out == nullptr) return;
  va_list ap;
  va_start(ap, fmt);
  vfprintf(out, fmt, ap);
  va_end(ap);
  fclose(out);
}

void Record(int priority, const char *fmt, va_list ap) {
  char text[4096];
  vsnprintf(text, sizeof text, fmt, ap);
  Append("syslog %d %s", priority, text);
}

// The descriptor the program connected to the system log socket (-1: none).
std::atomic<int> log_socket{-1};

// A datagram "<PRI>Mmm dd hh:mm:ss ident[pid]: text", whose bytes are its parts one after
// the other, recorded as a syslog call of the priority (without the facility) and the text;
// its length is returned as sent.
size_t RecordDatagram(const msghdr &m) {
  char line[8192];
  size_t len = 0;
  for (size_t i = 0; i < m.msg_iovlen; ++i) {
    const size_t part = m.msg_iov[i].iov_len;
    if (len + part < sizeof line) memcpy(line + len, m.msg_iov[i].iov_base, part);
    len += part;
  }
  const size_t sent = len;
  if (len >= sizeof line) return sent;
  line[len] = '\0';
  int pri = 0;
  if (sscanf(line, "<%d>", &pri) != 1) return sent;
  const char *text = strstr(line, ": ");
  if (text == nullptr) return sent;
  Append("syslog %d %s", pri & 7, text + 2);
  return sent;
}

}  // namespace

extern "C" {

void openlog(const char *ident, int option, int facility) {
  Append("openlog %s 0x%x 0x%x\n", ident != nullptr ? ident : "(none)", option, facility);
}

void closelog(void) {}

void vsyslog(int priority, const char *fmt, va_list ap) { Record(priority, fmt, ap); }

void syslog(int priority, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  Record(priority, fmt, ap);
  va_end(ap);
}

void __syslog_chk(int priority, int, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  Record(priority, fmt, ap);
  va_end(ap);
}

int connect(int fd, const struct sockaddr *addr, socklen_t len) {
  if (addr != nullptr && addr->sa_family == AF_UNIX &&
      strcmp(reinterpret_cast<const sockaddr_un *>(addr)->sun_path, "/dev/log") == 0) {
    log_socket.store(fd);
    return 0;
  }
  using Connect = int (*)(int, const struct sockaddr *, socklen_t);
  static const Connect next = reinterpret_cast<Connect>(dlsym(RTLD_NEXT, "connect"));
  return next(fd, addr, len);
}

int sendmmsg(int fd, struct mmsghdr *msgs, unsigned int count, int flags) {
  if (fd >= 0 && fd == log_socket.load()) {
    for (unsigned i = 0; i < count; ++i)
      msgs[i].msg_len = static_cast<unsigned>(RecordDatagram(msgs[i].msg_hdr));
    return static_cast<int>(count);
  }
  using SendMany = int (*)(int, struct mmsghdr *, unsigned int, int);
  static const SendMany next = reinterpret_cast<SendMany>(dlsym(RTLD_NEXT, "sendmmsg"));
  return next(fd, msgs, count, flags);
}

}  // extern "C"
