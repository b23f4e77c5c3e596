// Locked files and the open without symbolic links beneath them.
#include "core/locked_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/log.h"
#include "vds/util.h"

namespace {

constexpr const char kCannotOpen[] = "could not open \"%s\"\n";
constexpr std::size_t kLockNameSize = 1024;

// The open(2) flags of an fopen mode, or -1 when the mode is not one fopen takes.
int open_flags(const char *mode) {
  int flags;
  switch (*mode) {
    case 'r': flags = 0; break;
    case 'w': flags = O_CREAT | O_TRUNC; break;
    case 'a': flags = O_CREAT | O_APPEND; break;
    default: return -1;
  }
  bool update = false;
  for (const char *c = mode + 1; *c != '\0'; ++c) {
    switch (*c) {
      case '+': update = true; break;
      case 'b': break;
      case 'x': flags |= O_EXCL; break;
      case 'e': flags |= O_CLOEXEC; break;
      default: return -1;
    }
  }
  if (update) return flags | O_RDWR;
  return flags | (*mode == 'r' ? O_RDONLY : O_WRONLY);
}

}  // namespace

FILE *fopen_nofollow(const char *path, const char *mode) {
  const int flags = open_flags(mode);
  if (flags == -1) {
    errno = EINVAL;
    return nullptr;
  }
  const int fd = open(path, flags | O_NOFOLLOW, 0666);
  if (fd == -1) return nullptr;
  FILE *stream = fdopen(fd, mode);
  if (stream == nullptr) {
    const int saved = errno;
    close(fd);
    errno = saved;
  }
  return stream;
}

FILE *lock_fopen(const char *path, const char *mode, FILE **lock_file) {
  char lock_name[kLockNameSize];
  std::snprintf(lock_name, sizeof lock_name, "%s.lock", path);
  *lock_file = nullptr;

  FILE *lock_stream = fopen_nofollow(lock_name, "w");
  if (lock_stream == nullptr) {
    vds_log(VDS_LOG_ANY, kCannotOpen, lock_name);
    return nullptr;
  }
  lutil_lockf(fileno(lock_stream));

  FILE *stream = fopen_nofollow(path, mode);
  if (stream == nullptr) {
    vds_log(VDS_LOG_ANY, kCannotOpen, path);
    lutil_unlockf(fileno(lock_stream));
    std::fclose(lock_stream);
    return nullptr;
  }
  *lock_file = lock_stream;
  return stream;
}

int lock_fclose(FILE *stream, FILE *lock_file) {
  const int rc = std::fclose(stream);
  lutil_unlockf(fileno(lock_file));
  std::fclose(lock_file);
  return rc;
}
