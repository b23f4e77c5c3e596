// The store's calls on the system that can fail for reasons outside it: writes, reads, flushes
// and truncation of its files, and heap allocation. Every such call of the library goes
// through here, so that a short write means the same everywhere, and a test can make any of
// them fail (kvt_set_fault_hook).
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>

namespace kvt {

// Writes the whole buffer at off; 0 or the system error.
int kvt_file_write(int fd, const void *buf, size_t len, off_t off);
// Writes the n buffers one after another from off; 0 or the system error. A short write is
// continued where it stopped; a write that moves nothing without an error gives EIO (the disk
// is full or gone).
int kvt_file_writev(int fd, const struct iovec *iov, int n, off_t off);
// Reads up to len bytes at off, continuing after short reads until the end of the file; *got
// is the number read. 0 or the system error.
int kvt_file_read(int fd, void *buf, size_t len, off_t off, size_t *got);
// Flushes the file's data to the disk (fdatasync).
int kvt_file_datasync(int fd);
// Flushes the file's data and metadata (fsync): for new files and their directories.
int kvt_file_fsync(int fd);
// Flushes len bytes of a shared map from addr (MS_SYNC or MS_ASYNC).
int kvt_map_sync(void *addr, size_t len, int how);
// Sets the file's size.
int kvt_file_truncate(int fd, off_t size);
// Copies len bytes into a writable shared map of a file, through the test seam as a write
// would go: the hook may fail the copy or cut it short, and the rest then follows as after a
// short write. 0 or the error.
int kvt_map_write(void *to, const void *from, size_t len);
// kvt_map_write of one branch or leaf page, leaving alone the lines of 64 bytes that lie wholly
// in its free gap (from lower to upper), which mean nothing: a line not written is not taken
// from the processors of readers that still cache what the page held before.
int kvt_map_write_page(void *to, const void *from, size_t len, size_t lower, size_t upper);

// The store's heap: null when out of memory; released with free.
void *kvt_malloc(size_t size);
void *kvt_calloc(size_t count, size_t size);
void *kvt_realloc(void *block, size_t size);

// ---- Test seam -----------------------------------------------------------------------------
enum class SysCall { Write, Read, Flush, Truncate, Alloc };

// Called before each system call of the layer (each attempt of a write or read loop). A
// non-zero result makes the call fail with that error (an allocation with null) without it
// being made; for a write or read the hook may instead lower *len to have the call transfer
// fewer bytes than asked.
struct FaultHook {
  int (*before)(void *ctx, SysCall call, size_t *len);
  void *ctx;
};

// Installs the hook for every environment of the process (null: none). For tests only; the
// hook must stay valid until it is removed.
void kvt_set_fault_hook(const FaultHook *hook);

} // namespace kvt
