// On-disk layout of the kvt data file and lock file. Every offset and width here is part of
// the file format; integers are in the machine's byte order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <pthread.h>

#include "vds/kvt.h"

namespace kvt {

constexpr uint32_t KVT_FILE_MAGIC = 0xBEEFC0DE;
constexpr uint32_t KVT_FILE_VERSION = 1;

constexpr uint64_t P_INVALID = ~uint64_t{0}; // root of an empty tree
constexpr unsigned KVT_MAXKEYSIZE = 511;
constexpr unsigned CURSOR_STACK = 32;
constexpr unsigned KVT_FILL_THRESHOLD = 250;

// Handles of the two built-in databases.
constexpr KvtDbi FREE_DBI = 0;
constexpr KvtDbi MAIN_DBI = 1;

// ---- Pages ---------------------------------------------------------------------------------
constexpr uint16_t PAGE_BRANCH = 0x01;
constexpr uint16_t PAGE_LEAF = 0x02;
constexpr uint16_t PAGE_OVERFLOW = 0x04;
constexpr uint16_t PAGE_META = 0x08;
constexpr uint16_t PAGE_DIRTY = 0x10;
constexpr uint16_t PAGE_LEAF_FIXED = 0x20;
constexpr uint16_t PAGE_SUB = 0x40;

// The 16-byte page header. Packed because sub-pages inside leaf nodes may lie at any offset.
// On an overflow page the 4 bytes at offset 12 hold the run length instead of lower/upper.
struct __attribute__((packed)) KvtPageHeader {
  uint64_t mp_pgno;
  uint16_t mp_pad;
  uint16_t mp_flags;
  uint16_t mp_lower;
  uint16_t mp_upper;
};
static_assert(sizeof(KvtPageHeader) == 16);
constexpr unsigned PAGEHDRSZ = 16;

// ---- Nodes ---------------------------------------------------------------------------------
constexpr uint16_t NODE_BIG_DATA = 0x01;
constexpr uint16_t NODE_SUB_DB = 0x02;
constexpr uint16_t NODE_DUP_DATA = 0x04;

// Node header: data size (leaf) or low 32 bits of the child (branch); node flags (leaf) or
// bits 32-47 of the child (branch); key size. The key and then the data follow.
struct __attribute__((packed)) KvtNode {
  uint32_t mn_lo;
  uint16_t mn_hi;
  uint16_t mn_ksize;
};
static_assert(sizeof(KvtNode) == 8);
constexpr unsigned NODESIZE = 8;

// ---- Database record and meta page ---------------------------------------------------------
struct __attribute__((packed)) KvtDbRecord {
  uint32_t md_pad;
  uint16_t md_flags;
  uint16_t md_depth;
  uint64_t md_branch_pages;
  uint64_t md_leaf_pages;
  uint64_t md_overflow_pages;
  uint64_t md_entries;
  uint64_t md_root;
};
static_assert(sizeof(KvtDbRecord) == 48);
static_assert(offsetof(KvtDbRecord, md_depth) == 6);
static_assert(offsetof(KvtDbRecord, md_root) == 40);

// The body of pages 0 and 1, at offset 16 of its page.
struct __attribute__((packed)) KvtMeta {
  uint32_t mm_magic;
  uint32_t mm_version;
  uint64_t mm_address;
  uint64_t mm_mapsize;
  KvtDbRecord mm_dbs[2];
  uint64_t mm_last_pg;
  uint64_t mm_txnid;
};
static_assert(sizeof(KvtMeta) == 136);
static_assert(offsetof(KvtMeta, mm_mapsize) == 16);
static_assert(offsetof(KvtMeta, mm_dbs) == 24);
static_assert(offsetof(KvtMeta, mm_last_pg) == 120);
static_assert(offsetof(KvtMeta, mm_txnid) == 128);
// A commit rewrites the body from the free database's depth field on, or from the map size on.
constexpr size_t META_WRITE_FROM_DEPTH = offsetof(KvtMeta, mm_dbs) + offsetof(KvtDbRecord, md_depth);
constexpr size_t META_WRITE_FROM_MAPSIZE = offsetof(KvtMeta, mm_mapsize);
static_assert(META_WRITE_FROM_DEPTH == 30 && sizeof(KvtMeta) - META_WRITE_FROM_DEPTH == 106);

// How much of each meta page kvt_env_read_header reads.
constexpr size_t META_READ_SIZE = 4096;

// ---- Lock file -----------------------------------------------------------------------------
// The lock file holds a 128-byte header and one 64-byte slot per reader:
//
//   offset 0   magic, offset 4 version
//   offset 8   reader lock area (24 bytes, zero). glibc's process-shared mutex is 40 bytes and
//              does not fit, so slot allocation is guarded instead by an open-file-description
//              write lock on byte READER_LOCK_BYTE of the lock file (released by the kernel when
//              its holder dies), taken under a per-process mutex for the threads of one process.
//   offset 32  id of the last committed transaction
//   offset 40  number of slots in use
//   offset 64  writer mutex: a robust, error-checking, process-shared pthread mutex (40 bytes
//              on glibc x86-64 and arm64, padded to 64). A writer that finds its previous owner
//              dead makes it consistent; the dead writer's pages were never made reachable.
//   offset 128 reader slots
//
// Record locks, all open-file-description locks on the lock file:
//   byte 0                      read lock held by every opener; an exclusive opener first
//                               holds a write lock while it initialises the file.
//   byte READER_LOCK_BYTE       write lock held while a reader slot is taken or freed.
//   byte OWNER_LOCK_BASE + pid  read lock held by each process that has the environment open;
//                               a slot whose owner holds no such lock belongs to a dead process.
constexpr off_t READER_LOCK_BYTE = 8;
constexpr off_t OWNER_LOCK_BASE = off_t{1} << 32;

struct KvtLockHeader {
  uint32_t mti_magic;
  uint32_t mti_version;
  unsigned char mti_rmutex[24];
  uint64_t mti_txnid;
  uint32_t mti_numreaders;
  unsigned char mti_pad1[20];
  union {
    pthread_mutex_t mti_wmutex;
    unsigned char mti_wpad[64];
  };
};
static_assert(sizeof(pthread_mutex_t) <= 64);
static_assert(offsetof(KvtLockHeader, mti_rmutex) == 8);
static_assert(offsetof(KvtLockHeader, mti_txnid) == 32);
static_assert(offsetof(KvtLockHeader, mti_numreaders) == 40);
static_assert(offsetof(KvtLockHeader, mti_wmutex) == 64);
static_assert(sizeof(KvtLockHeader) == 128);

struct KvtReaderSlot {
  uint64_t mr_txnid; // snapshot, all one bits when the owner has no read transaction
  uint32_t mr_pid;   // owner process, 0 when the slot is free
  uint32_t mr_tid;   // owner thread
  unsigned char mr_pad[48];
};
static_assert(sizeof(KvtReaderSlot) == 64);
static_assert(offsetof(KvtReaderSlot, mr_pid) == 8);

constexpr size_t lock_file_size(unsigned readers) {
  return (size_t(readers) - 1) * sizeof(KvtReaderSlot) + 192;
}

inline KvtReaderSlot *reader_slots(KvtLockHeader *h) {
  return reinterpret_cast<KvtReaderSlot *>(reinterpret_cast<char *>(h) + sizeof(KvtLockHeader));
}

// ---- Page and node access ------------------------------------------------------------------
// Pages are handled as raw byte pointers; the helpers below read the header and nodes.
using Page = char;

inline KvtPageHeader *hdr(Page *p) { return reinterpret_cast<KvtPageHeader *>(p); }
inline const KvtPageHeader *hdr(const Page *p) {
  return reinterpret_cast<const KvtPageHeader *>(p);
}
inline uint16_t pg_flags(const Page *p) { return hdr(p)->mp_flags; }
inline bool is_leaf(const Page *p) { return pg_flags(p) & PAGE_LEAF; }
inline bool is_branch(const Page *p) { return pg_flags(p) & PAGE_BRANCH; }
inline bool is_leaf_fixed(const Page *p) { return pg_flags(p) & PAGE_LEAF_FIXED; }
inline bool is_overflow(const Page *p) { return pg_flags(p) & PAGE_OVERFLOW; }
inline bool is_dirty(const Page *p) { return pg_flags(p) & PAGE_DIRTY; }
inline bool is_subpage(const Page *p) { return pg_flags(p) & PAGE_SUB; }
inline unsigned num_keys(const Page *p) { return (hdr(p)->mp_lower - PAGEHDRSZ) >> 1; }
inline unsigned free_space(const Page *p) { return hdr(p)->mp_upper - hdr(p)->mp_lower; }

inline uint32_t ov_pages(const Page *p) {
  uint32_t n;
  std::memcpy(&n, p + 12, 4);
  return n;
}
inline void set_ov_pages(Page *p, uint32_t n) { std::memcpy(p + 12, &n, 4); }

inline uint16_t node_offset(const Page *p, unsigned i) {
  uint16_t off;
  std::memcpy(&off, p + PAGEHDRSZ + 2 * i, 2);
  return off;
}
inline void set_node_offset(Page *p, unsigned i, uint16_t off) {
  std::memcpy(p + PAGEHDRSZ + 2 * i, &off, 2);
}
inline KvtNode *node_at(Page *p, unsigned i) {
  return reinterpret_cast<KvtNode *>(p + node_offset(p, i));
}
inline const KvtNode *node_at(const Page *p, unsigned i) {
  return reinterpret_cast<const KvtNode *>(p + node_offset(p, i));
}
inline char *node_key(KvtNode *n) { return reinterpret_cast<char *>(n) + NODESIZE; }
inline const char *node_key(const KvtNode *n) {
  return reinterpret_cast<const char *>(n) + NODESIZE;
}
inline char *node_data(KvtNode *n) { return node_key(n) + n->mn_ksize; }
inline const char *node_data(const KvtNode *n) { return node_key(n) + n->mn_ksize; }
inline uint16_t node_flags(const KvtNode *n) { return n->mn_hi; }
inline uint32_t node_dsize(const KvtNode *n) { return n->mn_lo; }
inline uint64_t node_pgno(const KvtNode *n) { return n->mn_lo | (uint64_t(n->mn_hi) << 32); }
inline void set_node_pgno(KvtNode *n, uint64_t pg) {
  n->mn_lo = uint32_t(pg);
  n->mn_hi = uint16_t(pg >> 32);
}
inline uint64_t node_big_pgno(const KvtNode *n) {
  uint64_t pg;
  std::memcpy(&pg, node_data(n), 8);
  return pg;
}
// Fixed-key leaf: key i of size k at offset 16 + i * k.
inline char *fixed_key(Page *p, unsigned i, size_t k) { return p + PAGEHDRSZ + i * k; }
inline const char *fixed_key(const Page *p, unsigned i, size_t k) {
  return p + PAGEHDRSZ + i * k;
}

inline size_t even(size_t n) { return (n + 1) & ~size_t{1}; }

// Pages an overflow run for d bytes occupies.
inline uint64_t ov_run_pages(uint64_t d, unsigned psize) { return (d + PAGEHDRSZ - 1) / psize + 1; }

inline KvtMeta *meta_of(Page *meta_page) {
  return reinterpret_cast<KvtMeta *>(meta_page + PAGEHDRSZ);
}

} // namespace kvt
