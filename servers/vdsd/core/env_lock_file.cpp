// The environment lock file: slot primitives over record locks, and the open, scan, close and
// recovery of a process's registration.
#include "core/env_lock_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "vds/util.h"

namespace {

constexpr const char kFileName[] = "/alock";

enum IattrOffset { kMagic = 0, kLockType = 8, kStartTime = 16, kPid = 24, kAppName = 32 };

// Positions the descriptor at the slot's first byte.
bool seek_slot(int fd, int slot) {
  return lseek(fd, static_cast<off_t>(slot) * ALOCK_SLOT_SIZE, SEEK_SET) != -1;
}

// lockf on the slot's range with the command, retrying after a signal.
int slot_lockf(int fd, int slot, int command) {
  if (!seek_slot(fd, slot)) return -1;
  int rc;
  do {
    rc = lockf(fd, command, ALOCK_SLOT_SIZE);
  } while (rc == -1 && errno == EINTR);
  return rc;
}

// Reads or writes the whole slot info->al_slot with the transfer function (read or write),
// retrying transfers interrupted by a signal or refused for now; false at the end of the file,
// a transfer of nothing, or another error.
template <typename Transfer>
bool transfer_slot(const AlockInfo *info, unsigned char (&slotbuf)[ALOCK_SLOT_SIZE],
                   Transfer transfer) {
  if (!seek_slot(info->al_desc, info->al_slot)) return false;
  std::size_t done = 0;
  while (done < sizeof slotbuf) {
    const ssize_t n = transfer(info->al_desc, slotbuf + done, sizeof slotbuf - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n != -1 || (errno != EINTR && errno != EAGAIN)) {
      return false;
    }
  }
  return true;
}

// A copy of at most ALOCK_MAX_APPNAME characters of the name; NULL when memory is short.
char *copy_app_name(const char *name) {
  const std::size_t length = strnlen(name, ALOCK_MAX_APPNAME);
  auto *copy = static_cast<char *>(std::malloc(length + 1));
  if (copy == nullptr) return nullptr;
  std::memcpy(copy, name, length);
  copy[length] = '\0';
  return copy;
}

// The number of slots the file covers (a part slot counts), or -1.
int slot_count(int fd) {
  struct stat st;
  if (fstat(fd, &st) == -1) return -1;
  return static_cast<int>((st.st_size + ALOCK_SLOT_SIZE - 1) / ALOCK_SLOT_SIZE);
}

// The state of another slot of the file (alock_query_slot on it).
int query_other(const AlockInfo *info, int slot) {
  AlockInfo other = {info->al_desc, slot};
  return alock_query_slot(&other);
}

// Closes the descriptor after a failure; the result for the caller.
int broken(AlockInfo *info) {
  close(info->al_desc);
  info->al_desc = -1;
  info->al_slot = 0;
  return ALOCK_BROKEN;
}

// What a walk over the other slots found.
struct SlotCensus {
  int unsaved = 0;     // ALOCK_UNSAVED when a slot carried it
  int living = 0;      // living shared holders
  int dead = 0;        // stale slots
  int free_slot = 0;   // the first free slot, 0 for none
  bool error = false;  // a slot could not be queried
  bool exclusive_refused = false;
};

// Queries slots 1 to count - 1 except the own. With refuse_exclusive_holders it stops, as an
// open does, at a living exclusive holder when the opener is exclusive or an unsaved flag was
// seen before it.
SlotCensus census(const AlockInfo *info, int count, bool refuse_exclusive_holders,
                  bool exclusive_opener) {
  SlotCensus found;
  for (int slot = 1; slot < count; ++slot) {
    if (slot == info->al_slot) continue;
    int state = query_other(info, slot);
    if (state == -1) {
      found.error = true;
      return found;
    }
    if (state & ALOCK_UNSAVED) {
      found.unsaved = ALOCK_UNSAVED;
      state &= ~ALOCK_UNSAVED;
    }
    switch (state) {
      case ALOCK_FREE:
        if (found.free_slot == 0) found.free_slot = slot;
        break;
      case ALOCK_SHARED: ++found.living; break;
      case ALOCK_STALE: ++found.dead; break;
      case ALOCK_EXCLUSIVE:
        if (refuse_exclusive_holders && (exclusive_opener || found.unsaved != 0)) {
          found.exclusive_refused = true;
          return found;
        }
        break;
      default: break;
    }
  }
  return found;
}

}  // namespace

std::uint64_t alock_read_iattr(const unsigned char *bytes) {
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | bytes[i];
  return value;
}

void alock_write_iattr(unsigned char *bytes, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) {
    bytes[i] = static_cast<unsigned char>(value & 0xff);
    value >>= 8;
  }
}

int alock_grab_lock(int fd, int slot) {
  if (slot_lockf(fd, slot, F_LOCK) == -1) {
    BER_ASSERT(errno != EDEADLK);
    return -1;
  }
  return 0;
}

int alock_release_lock(int fd, int slot) { return slot_lockf(fd, slot, F_ULOCK) == -1 ? -1 : 0; }

int alock_test_lock(int fd, int slot) {
  if (slot_lockf(fd, slot, F_TEST) == 0) return 0;
  return errno == EACCES || errno == EAGAIN ? 1 : -1;
}

int alock_share_lock(int, int) { return 0; }

int alock_read_slot(AlockInfo *info, AlockSlot *slot_data) {
  BER_ASSERT(info->al_slot > 0);
  unsigned char slotbuf[ALOCK_SLOT_SIZE];
  if (!transfer_slot(info, slotbuf, [](int fd, unsigned char *bytes, std::size_t size) {
        return read(fd, bytes, size);
      }))
    return -1;
  if (alock_read_iattr(slotbuf + kMagic) != ALOCK_MAGIC) return -1;
  slot_data->as_lock = static_cast<int>(alock_read_iattr(slotbuf + kLockType));
  slot_data->as_start_time = static_cast<std::time_t>(alock_read_iattr(slotbuf + kStartTime));
  slot_data->as_pid = static_cast<int>(alock_read_iattr(slotbuf + kPid));
  std::free(slot_data->as_app_name);
  slot_data->as_app_name = copy_app_name(reinterpret_cast<const char *>(slotbuf + kAppName));
  return slot_data->as_app_name == nullptr ? -1 : 0;
}

int alock_write_slot(AlockInfo *info, const AlockSlot *slot_data) {
  BER_ASSERT(info->al_slot > 0);
  unsigned char slotbuf[ALOCK_SLOT_SIZE] = {};
  alock_write_iattr(slotbuf + kMagic, ALOCK_MAGIC);
  BER_ASSERT(alock_read_iattr (slotbuf) == ALOCK_MAGIC);
  alock_write_iattr(slotbuf + kLockType, static_cast<std::uint64_t>(slot_data->as_lock));
  alock_write_iattr(slotbuf + kStartTime, static_cast<std::uint64_t>(slot_data->as_start_time));
  alock_write_iattr(slotbuf + kPid, static_cast<std::uint64_t>(slot_data->as_pid));
  if (slot_data->as_app_name != nullptr) {
    // Byte 1023 stays 0.
    std::strncpy(reinterpret_cast<char *>(slotbuf + kAppName), slot_data->as_app_name,
                 ALOCK_MAX_APPNAME);
  }
  const bool written =
      transfer_slot(info, slotbuf, [](int fd, unsigned char *bytes, std::size_t size) {
        return write(fd, bytes, size);
      });
  return written ? 0 : -1;
}

int alock_query_slot(AlockInfo *info) {
  BER_ASSERT(info->al_slot > 0);
  AlockSlot slot_data = {};
  if (alock_read_slot(info, &slot_data) == -1) slot_data.as_lock = ALOCK_FREE;
  std::free(slot_data.as_app_name);
  const int unsaved = slot_data.as_lock & ALOCK_UNSAVED;
  if ((slot_data.as_lock & ALOCK_SMASK) == ALOCK_FREE) return slot_data.as_lock;
  switch (alock_test_lock(info->al_desc, info->al_slot)) {
    case -1: return -1;
    case 0: return ALOCK_STALE | unsaved;
    default: break;
  }
  if ((slot_data.as_lock & ALOCK_SMASK) == ALOCK_EXCLUSIVE) return slot_data.as_lock;
  return ALOCK_SHARED | unsaved;
}

int alock_open(AlockInfo *info, const char *app_name, const char *env_dir, int lock_type) {
  BER_ASSERT(info != NULL);
  BER_ASSERT(app_name != NULL);
  BER_ASSERT(env_dir != NULL);
  BER_ASSERT((lock_type & ALOCK_SMASK) >= 1 && (lock_type & ALOCK_SMASK) <= 2);

  const std::unique_ptr<char, void (*)(void *)> name(copy_app_name(app_name), std::free);
  if (name == nullptr) return ALOCK_BROKEN;
  const AlockSlot slot_data = {lock_type, std::time(nullptr), static_cast<int>(getpid()),
                               name.get()};

  const std::string path = std::string(env_dir) + kFileName;
  info->al_desc = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW, 0666);
  info->al_slot = 0;
  if (info->al_desc == -1) return ALOCK_BROKEN;

  if (alock_grab_lock(info->al_desc, 0) == -1) return broken(info);
  const int count = slot_count(info->al_desc);
  if (count == -1) return broken(info);

  const SlotCensus found =
      census(info, count, true, (lock_type & ALOCK_SMASK) == ALOCK_EXCLUSIVE);
  if (found.error) return broken(info);
  if (found.exclusive_refused) {
    close(info->al_desc);
    info->al_desc = -1;
    return ALOCK_IN_USE;
  }
  if (found.dead > 0 && found.living > 0) return broken(info);

  // Without a free slot the new one goes one past the slot after the end: the slot between
  // stays zero, which reads as free for the next newcomer.
  info->al_slot = found.free_slot != 0 ? found.free_slot : count + 1;
  if (alock_grab_lock(info->al_desc, info->al_slot) == -1) return broken(info);
  if (alock_write_slot(info, &slot_data) == -1) return broken(info);
  if (alock_release_lock(info->al_desc, 0) == -1) return broken(info);
  return (found.dead > 0 ? ALOCK_NEEDS_RECOVERY : ALOCK_OK) | found.unsaved;
}

int alock_scan(AlockInfo *info) {
  BER_ASSERT(info != NULL);
  if (alock_grab_lock(info->al_desc, 0) == -1) return broken(info);
  const int count = slot_count(info->al_desc);
  if (count == -1) return broken(info);
  const SlotCensus found = census(info, count, false, false);
  if (found.error) return broken(info);
  if (alock_release_lock(info->al_desc, 0) == -1) return broken(info);
  if (found.dead == 0) return ALOCK_OK | found.unsaved;
  if (found.living == 0) return ALOCK_NEEDS_RECOVERY | found.unsaved;
  return broken(info);
}

int alock_close(AlockInfo *info, int unsaved) {
  BER_ASSERT(info != NULL);
  if (info->al_slot == 0) return ALOCK_OK;
  if (alock_grab_lock(info->al_desc, 0) == -1) return broken(info);
  AlockSlot slot_data = {};
  bool ok = alock_read_slot(info, &slot_data) != -1;
  if (ok) {
    slot_data.as_lock = ALOCK_FREE | (unsaved ? ALOCK_UNSAVED : 0);
    ok = alock_release_lock(info->al_desc, info->al_slot) != -1 &&
         alock_write_slot(info, &slot_data) != -1;
  }
  std::free(slot_data.as_app_name);
  const bool unlocked = alock_release_lock(info->al_desc, 0) != -1;
  if (!ok || !unlocked) return broken(info);
  close(info->al_desc);
  info->al_desc = -1;
  info->al_slot = 0;
  return ALOCK_OK;
}

int alock_recover(AlockInfo *info) {
  BER_ASSERT(info != NULL);
  if (alock_grab_lock(info->al_desc, 0) == -1) return broken(info);
  const int count = slot_count(info->al_desc);
  bool ok = count != -1;
  for (int slot = 1; ok && slot < count; ++slot) {
    if (slot == info->al_slot) continue;
    const int state = query_other(info, slot);
    if (state == -1) {
      ok = false;
      break;
    }
    switch (state & ALOCK_SMASK) {
      case ALOCK_SHARED:
      case ALOCK_EXCLUSIVE: ok = false; break;
      case ALOCK_STALE: {
        AlockInfo other = {info->al_desc, slot};
        AlockSlot slot_data = {};
        ok = alock_read_slot(&other, &slot_data) != -1;
        if (ok) {
          slot_data.as_lock = ALOCK_FREE;
          ok = alock_write_slot(&other, &slot_data) != -1;
        }
        std::free(slot_data.as_app_name);
        break;
      }
      default: break;
    }
  }
  if (!ok) {
    alock_release_lock(info->al_desc, 0);
    return broken(info);
  }
  if (alock_release_lock(info->al_desc, 0) == -1) return broken(info);
  return ALOCK_OK;
}
