// The store's file and memory calls, with the one write loop of the library.
#include "file.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace kvt {

namespace {

// Bytes and buffers given to one system call: at most 2 GiB, which every system moves in
// one write, and the most buffers a commit gathers.
constexpr size_t kMaxTransfer = 0x80000000;
constexpr int kMaxBuffers = 16;

// The test seam: a process-wide hook, atomic because any thread may make file calls; null
// (the normal case) costs one load per call.
std::atomic<const FaultHook *> fault_hook{nullptr};

int injected(SysCall call, size_t *len) {
  const FaultHook *hook = fault_hook.load(std::memory_order_acquire);
  if (!hook) return 0;
  size_t ignored = 0;
  return hook->before(hook->ctx, call, len ? len : &ignored);
}

// Cuts the gathered buffers down to len bytes; returns how many remain.
int cut_to(struct iovec *part, int count, size_t len) {
  int i = 0;
  for (; i < count && len; i++) {
    if (part[i].iov_len > len) part[i].iov_len = len;
    len -= part[i].iov_len;
  }
  return i;
}

} // namespace

int kvt_file_writev(int fd, const struct iovec *iov, int n, off_t off) {
  size_t skip = 0; // bytes of iov[0] already written
  for (;;) {
    while (n > 0 && iov->iov_len == skip) {
      iov++;
      n--;
      skip = 0;
    }
    if (n == 0) return 0;
    struct iovec part[kMaxBuffers];
    int count = 0;
    size_t want = 0;
    for (; count < n && count < kMaxBuffers && want < kMaxTransfer; count++) {
      size_t from = count == 0 ? skip : 0;
      size_t len = std::min(iov[count].iov_len - from, kMaxTransfer - want);
      part[count].iov_base = static_cast<char *>(iov[count].iov_base) + from;
      part[count].iov_len = len;
      want += len;
    }
    size_t allowed = want;
    if (int rc = injected(SysCall::Write, &allowed)) return rc;
    if (allowed < want) count = cut_to(part, count, allowed);
    // One buffer goes by the plain call, which costs the system a little less.
    ssize_t w = count == 1   ? pwrite(fd, part[0].iov_base, part[0].iov_len, off)
                : count != 0 ? pwritev(fd, part, count, off)
                             : 0;
    if (w < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (w == 0) return EIO;
    off += w;
    size_t done = size_t(w);
    while (n > 0 && done >= iov->iov_len - skip) {
      done -= iov->iov_len - skip;
      skip = 0;
      iov++;
      n--;
    }
    skip += done;
  }
}

int kvt_file_write(int fd, const void *buf, size_t len, off_t off) {
  struct iovec one = {const_cast<void *>(buf), len};
  return kvt_file_writev(fd, &one, 1, off);
}

int kvt_file_read(int fd, void *buf, size_t len, off_t off, size_t *got) {
  auto *at = static_cast<char *>(buf);
  *got = 0;
  while (*got < len) {
    size_t want = std::min(len - *got, kMaxTransfer);
    if (int rc = injected(SysCall::Read, &want)) return rc;
    ssize_t r = want ? pread(fd, at + *got, want, off + off_t(*got)) : 0;
    if (r < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (r == 0) break; // the end of the file
    *got += size_t(r);
  }
  return 0;
}

int kvt_file_datasync(int fd) {
  if (int rc = injected(SysCall::Flush, nullptr)) return rc;
  return fdatasync(fd) == 0 ? 0 : errno;
}

int kvt_file_fsync(int fd) {
  if (int rc = injected(SysCall::Flush, nullptr)) return rc;
  return fsync(fd) == 0 ? 0 : errno;
}

int kvt_map_sync(void *addr, size_t len, int how) {
  if (int rc = injected(SysCall::Flush, nullptr)) return rc;
  return msync(addr, len, how) == 0 ? 0 : errno;
}

namespace {

// The copies of a write into the map, bytes at..at + len of it, with the bytes from skip_from
// to skip_to (offsets into the write) left out.
void copy_around(char *dst, const char *src, size_t at, size_t len, size_t skip_from,
                 size_t skip_to) {
  size_t end = at + len;
  if (size_t stop = std::min(end, skip_from); at < stop) std::memcpy(dst + at, src + at, stop - at);
  if (size_t start = std::max(at, skip_to); start < end)
    std::memcpy(dst + start, src + start, end - start);
}

int map_write(void *to, const void *from, size_t len, size_t skip_from, size_t skip_to) {
  auto *dst = static_cast<char *>(to);
  auto *src = static_cast<const char *>(from);
  size_t at = 0;
  while (at < len) {
    size_t part = len - at;
    if (int rc = injected(SysCall::Write, &part)) return rc;
    if (part == 0) return EIO; // as a write that moves nothing
    copy_around(dst, src, at, part, skip_from, skip_to);
    at += part;
  }
  return 0;
}

} // namespace

int kvt_map_write(void *to, const void *from, size_t len) {
  return map_write(to, from, len, len, len);
}

int kvt_map_write_page(void *to, const void *from, size_t len, size_t lower, size_t upper) {
  constexpr size_t kLine = 64;
  size_t skip_from = (lower + kLine - 1) / kLine * kLine, skip_to = upper / kLine * kLine;
  if (upper > len || skip_to <= skip_from) skip_from = skip_to = len;
  return map_write(to, from, len, skip_from, skip_to);
}

int kvt_file_truncate(int fd, off_t size) {
  if (int rc = injected(SysCall::Truncate, nullptr)) return rc;
  return ftruncate(fd, size) == 0 ? 0 : errno;
}

void *kvt_malloc(size_t size) {
  if (injected(SysCall::Alloc, nullptr)) return nullptr;
  return std::malloc(size);
}

void *kvt_calloc(size_t count, size_t size) {
  if (injected(SysCall::Alloc, nullptr)) return nullptr;
  return std::calloc(count, size);
}

void *kvt_realloc(void *block, size_t size) {
  if (injected(SysCall::Alloc, nullptr)) return nullptr;
  return std::realloc(block, size);
}

void kvt_set_fault_hook(const FaultHook *hook) {
  fault_hook.store(hook, std::memory_order_release);
}

} // namespace kvt
