// The environment lock file: "alock" in a database environment directory, shared by the server
// and the offline tools. Each process that uses the environment registers in a slot of the file
// and holds a record lock on that slot while it does, so a newcomer can tell living holders
// from dead ones (which leave the environment needing recovery). Includes nothing of the
// server.
//
// The file is an array of 1024-byte slots. Slot 0 is never written: its lock serialises every
// scan and change of the file. Slot n (n >= 1) holds, as 8-byte little-endian integers, the
// magic ALOCK_MAGIC (offset 0), the lock type (8), the holder's start time (16) and process id
// (24), then the application name (32, at most 991 bytes, NUL-padded to the slot's end). A slot
// that is all zero, has another magic or is cut short is free.
#pragma once

#include <cstdint>
#include <ctime>

inline constexpr std::uint64_t ALOCK_MAGIC = 0x12345678;
inline constexpr int ALOCK_SLOT_SIZE = 1024;
inline constexpr int ALOCK_SLOT_IATTRS = 4;  // magic, lock type, start time, process id
inline constexpr int ALOCK_MAX_APPNAME = ALOCK_SLOT_SIZE - 8 * ALOCK_SLOT_IATTRS - 1;

// Lock types: the low bits (ALOCK_SMASK) and a flag.
inline constexpr int ALOCK_FREE = 0;
inline constexpr int ALOCK_SHARED = 1;
inline constexpr int ALOCK_EXCLUSIVE = 2;
inline constexpr int ALOCK_STALE = 3;  // only reported: a held slot without a living holder
inline constexpr int ALOCK_SMASK = 3;
// The holder keeps (kept) no recovery information; stays in its slot after it closed.
inline constexpr int ALOCK_UNSAVED = 4;

// Results of open, scan, close and recover (open and scan may add ALOCK_UNSAVED when a slot
// carried it).
inline constexpr int ALOCK_OK = 0;
inline constexpr int ALOCK_NEEDS_RECOVERY = 1;  // dead holders, no living shared holder
inline constexpr int ALOCK_IN_USE = 2;          // a living process holds it exclusively
inline constexpr int ALOCK_BROKEN = 3;          // unusable file, or dead and living holders

// A user's handle: the file's descriptor and its slot (0 while it has none).
struct AlockInfo {
  int al_desc;
  int al_slot;
};

// One slot's content; as_app_name is a malloc'ed text owned by the record's user (free it with
// free), at most ALOCK_MAX_APPNAME characters.
struct AlockSlot {
  int as_lock;
  std::time_t as_start_time;
  int as_pid;
  char *as_app_name;
};

// Opens env_dir/alock (created with 0666 narrowed by the umask; a symbolic link is refused) and
// takes a slot with the lock type (ALOCK_SHARED or ALOCK_EXCLUSIVE, possibly with
// ALOCK_UNSAVED). A result of the table above; on success (ALOCK_OK or ALOCK_NEEDS_RECOVERY,
// each possibly with ALOCK_UNSAVED) info holds the descriptor and the slot, on failure the
// descriptor is closed.
int alock_open(AlockInfo *info, const char *app_name, const char *env_dir, int lock_type);
// The state of the other slots for a process that holds its slot: ALOCK_OK,
// ALOCK_NEEDS_RECOVERY or ALOCK_BROKEN (descriptor closed), possibly with ALOCK_UNSAVED.
int alock_scan(AlockInfo *info);
// Frees this process's slot (marking it ALOCK_UNSAVED when unsaved is set) and closes the
// descriptor: ALOCK_OK, or ALOCK_BROKEN. Without a slot, ALOCK_OK at once.
int alock_close(AlockInfo *info, int unsaved);
// Frees the slots of dead holders: ALOCK_OK, or ALOCK_BROKEN (descriptor closed) when a living
// holder was found or the file failed.
int alock_recover(AlockInfo *info);

// Slot primitives on a descriptor and a slot number; -1 on failure.
// Locks the slot's range, waiting; unlocks it.
int alock_grab_lock(int fd, int slot);
int alock_release_lock(int fd, int slot);
// 0 when the slot is unlocked or locked by this process, 1 when another process locks it.
int alock_test_lock(int fd, int slot);
// Does nothing; 0.
int alock_share_lock(int fd, int slot);
// Reads (writes) the slot info->al_slot (positive); a wrong magic reads as -1. Reading frees
// the record's previous application name.
int alock_read_slot(AlockInfo *info, AlockSlot *slot_data);
int alock_write_slot(AlockInfo *info, const AlockSlot *slot_data);
// The state of the slot info->al_slot: its stored type, or with a lock type ALOCK_STALE when no
// other process holds its lock, ALOCK_SHARED (ALOCK_EXCLUSIVE for an exclusive slot) when one
// does; with its ALOCK_UNSAVED flag kept. -1 on a lock error.
int alock_query_slot(AlockInfo *info);
// 8-byte little-endian integers.
std::uint64_t alock_read_iattr(const unsigned char *bytes);
void alock_write_iattr(unsigned char *bytes, std::uint64_t value);
