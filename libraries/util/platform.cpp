// Platform calls that Linux provides under other names, or not at all.
#include "vds/util.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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
namespace {

// The passphrase of the last call, one per thread: a caller copies it and wipes it before the
// thread reads the next one.
struct PassphraseBuffer {
  char *pb_data = nullptr;
  size_t pb_size = 0;
  ~PassphraseBuffer() {
    if (pb_data != nullptr) {
      explicit_bzero(pb_data, pb_size);
      free(pb_data);
    }
  }
};

thread_local PassphraseBuffer passphrase;

// Makes room for at least need bytes; the old bytes are moved and wiped, never left behind in
// freed memory.
bool grow_passphrase(size_t need) {
  if (need <= passphrase.pb_size) return true;
  size_t size = passphrase.pb_size == 0 ? 128 : passphrase.pb_size;
  while (size < need) size *= 2;
  char *data = static_cast<char *>(malloc(size));
  if (data == nullptr) return false;
  if (passphrase.pb_data != nullptr) {
    memcpy(data, passphrase.pb_data, passphrase.pb_size);
    explicit_bzero(passphrase.pb_data, passphrase.pb_size);
    free(passphrase.pb_data);
  }
  passphrase.pb_data = data;
  passphrase.pb_size = size;
  return true;
}

// Reads one line (without its newline) into the thread's buffer, from the terminal's
// descriptor, or from standard input through its stream (so that it shares the stream's
// buffer with the other readers of standard input); false at end of input before any byte, or
// on a read error.
bool read_line(int tty) {
  size_t len = 0;
  bool any = false;
  for (;;) {
    if (!grow_passphrase(len + 1)) return false;
    int c;
    if (tty >= 0) {
      unsigned char byte;
      ssize_t n = read(tty, &byte, 1);
      if (n < 0 && errno == EINTR) continue;
      c = n == 1 ? byte : EOF;
    } else {
      c = getc(stdin);
    }
    if (c == EOF) break;
    any = true;
    if (c == '\n') break;
    passphrase.pb_data[len++] = static_cast<char>(c);
  }
  passphrase.pb_data[len] = '\0';
  return any;
}

}  // namespace

char *getpassphrase(const char *prompt) {
  // The terminal when there is one, else standard input with the prompt on standard error.
  int fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  bool own = fd >= 0;
  int in = own ? fd : STDIN_FILENO;
  int out = own ? fd : STDERR_FILENO;

  termios saved{};
  bool restore = false;
  if (isatty(in) && tcgetattr(in, &saved) == 0) {
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK);
    quiet.c_lflag |= ECHONL;
    restore = tcsetattr(in, TCSAFLUSH, &quiet) == 0;
  }
  if (prompt != nullptr) {
    size_t left = strlen(prompt);
    const char *p = prompt;
    while (left > 0) {
      ssize_t n = write(out, p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      p += n;
      left -= static_cast<size_t>(n);
    }
  }
  bool ok = read_line(own ? fd : -1);
  if (restore) tcsetattr(in, TCSAFLUSH, &saved);
  if (own) close(fd);
  if (!ok) {
    if (passphrase.pb_data != nullptr) explicit_bzero(passphrase.pb_data, passphrase.pb_size);
    return nullptr;
  }
  return passphrase.pb_data;
}

