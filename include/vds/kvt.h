// kvt: an embedded, transactional key/value store kept in one memory-mapped file.
//
// An environment is a directory (or, with KVT_ENV_NO_SUBDIR, a file name) holding the data file
// and a small lock file shared by every process that has the environment open. One write
// transaction runs at a time across all those processes; read transactions are snapshots that
// never wait for the writer. Pages are never changed in place: a write transaction copies what
// it changes and its commit switches the current state by writing one of two meta pages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

// ---- Result codes --------------------------------------------------------------------------
// Functions return 0, a system errno value or one of these.
constexpr int KVT_SUCCESS = 0;
constexpr int KVT_KEYEXIST = -30799;
constexpr int KVT_NOTFOUND = -30798;
constexpr int KVT_PAGE_NOTFOUND = -30797;
constexpr int KVT_CORRUPTED = -30796;
constexpr int KVT_PANIC = -30795;
constexpr int KVT_VERSION_MISMATCH = -30794;
constexpr int KVT_INVALID = -30793;
constexpr int KVT_MAP_FULL = -30792;
constexpr int KVT_DBS_FULL = -30791;
constexpr int KVT_READERS_FULL = -30790;
constexpr int KVT_TLS_FULL = -30789;
constexpr int KVT_TXN_FULL = -30788;
constexpr int KVT_CURSOR_FULL = -30787;
constexpr int KVT_PAGE_FULL = -30786;
constexpr int KVT_MAP_RESIZED = -30785;
constexpr int KVT_INCOMPATIBLE = -30784;

// ---- Environment flags ---------------------------------------------------------------------
constexpr unsigned KVT_ENV_FIXED_MAP = 0x1;        // record and insist on the map address
constexpr unsigned KVT_ENV_NO_SUBDIR = 0x4000;     // the path is the data file itself
constexpr unsigned KVT_ENV_NO_SYNC = 0x10000;      // commits do not flush
constexpr unsigned KVT_READ_ONLY = 0x20000;        // read-only environment or transaction
constexpr unsigned KVT_ENV_NO_META_SYNC = 0x40000; // meta pages written without flush
constexpr unsigned KVT_ENV_WRITE_MAP = 0x80000;    // pages are written straight into the map
constexpr unsigned KVT_ENV_MAP_ASYNC = 0x100000;   // with a writable map, flush asynchronously
// State bits reported by kvt_env_get_flags.
constexpr unsigned KVT_ENV_ACTIVE = 0x20000000;
constexpr unsigned KVT_ENV_RO_FS = 0x40000000;
constexpr unsigned KVT_ENV_FATAL = 0x80000000;

constexpr unsigned KVT_DEFAULT_READERS = 126;
constexpr size_t KVT_DEFAULT_MAPSIZE = 1048576;

// ---- Database flags (stored in the database record) ----------------------------------------
constexpr unsigned KVT_DB_REVERSE_KEY = 0x02;
constexpr unsigned KVT_DB_DUP_SORT = 0x04;
constexpr unsigned KVT_DB_INTEGER_KEY = 0x08;
constexpr unsigned KVT_DB_DUP_FIXED = 0x10;
constexpr unsigned KVT_DB_INTEGER_DUP = 0x20;
constexpr unsigned KVT_DB_REVERSE_DUP = 0x40;
constexpr unsigned KVT_DB_CREATE = 0x40000; // open flag only, never stored

// ---- Store flags ---------------------------------------------------------------------------
constexpr unsigned KVT_PUT_NO_OVERWRITE = 0x10;
constexpr unsigned KVT_PUT_NO_DUP_DATA = 0x20;
constexpr unsigned KVT_PUT_CURRENT = 0x40;
constexpr unsigned KVT_PUT_RESERVE = 0x10000;
constexpr unsigned KVT_PUT_APPEND = 0x20000;
constexpr unsigned KVT_PUT_APPEND_DUP = 0x40000;
constexpr unsigned KVT_PUT_MULTIPLE = 0x80000;

// ---- Cursor operations ---------------------------------------------------------------------
enum KvtCursorOp {
  KVT_CUR_FIRST = 0,
  KVT_CUR_FIRST_DUP = 1,
  KVT_CUR_KEY_DATA = 2,
  KVT_CUR_KEY_DATA_RANGE = 3,
  KVT_CUR_CURRENT = 4,
  KVT_CUR_MULTIPLE = 5,
  KVT_CUR_LAST = 6,
  KVT_CUR_LAST_DUP = 7,
  KVT_CUR_NEXT = 8,
  KVT_CUR_NEXT_DUP = 9,
  KVT_CUR_NEXT_MULTIPLE = 10,
  KVT_CUR_NEXT_KEY = 11,
  KVT_CUR_PREV = 12,
  KVT_CUR_PREV_DUP = 13,
  KVT_CUR_PREV_KEY = 14,
  KVT_CUR_SEEK = 15,
  KVT_CUR_SEEK_KEY = 16,
  KVT_CUR_SEEK_RANGE = 17,
};

// ---- Records -------------------------------------------------------------------------------
typedef unsigned int KvtDbi;

// A key or data item. Values returned by reads point into the map (or into the write
// transaction's own pages) and stay valid until the transaction ends or the item changes.
struct KvtValue {
  size_t mv_size;
  void *mv_data;
};

typedef int KvtCmpFunc(const KvtValue *a, const KvtValue *b);
typedef void KvtRelFunc(KvtValue *item, void *oldptr, void *newptr, void *relctx);

struct KvtStat {
  uint32_t page_size;
  uint32_t depth;
  uint64_t branch_pages;
  uint64_t leaf_pages;
  uint64_t overflow_pages;
  uint64_t entries;
};

struct KvtEnvInfo {
  void *map_address;
  uint64_t map_size;
  uint64_t last_page;
  uint64_t last_txn_id;
  uint32_t max_readers;
  uint32_t readers_in_use;
};

struct KvtEnvHandle;
struct KvtTxnHandle;
struct KvtCursorHandle;

// ---- Library -------------------------------------------------------------------------------
// The version text "KVT major.minor.patch: (date)"; stores the numbers through non-null pointers.
const char *kvt_version(int *major, int *minor, int *patch);
// The message for a result code: the library's own texts, else the system's strerror.
const char *kvt_strerror(int code);

// ---- Environment ---------------------------------------------------------------------------
// Allocates an environment handle (closed); 0 or ENOMEM. Release it with kvt_env_close.
int kvt_env_create(KvtEnvHandle **env);
// Opens (creating when missing) the data file and lock file under path; 0 or an error. On
// failure everything acquired is released and the handle stays for kvt_env_close.
int kvt_env_open(KvtEnvHandle *env, const char *path, unsigned flags, mode_t mode);
// Closes the files, frees the reader slots this handle handed out and frees the handle; null
// is ignored.
void kvt_env_close(KvtEnvHandle *env);
// Limits, only before open: EINVAL once the data file is mapped.
int kvt_env_set_mapsize(KvtEnvHandle *env, size_t size);
int kvt_env_set_maxdbs(KvtEnvHandle *env, KvtDbi dbs);
int kvt_env_set_maxreaders(KvtEnvHandle *env, unsigned readers);
int kvt_env_get_maxreaders(KvtEnvHandle *env, unsigned *readers);
// Flushes the data file (with force even under KVT_ENV_NO_SYNC); 0 or the system error.
int kvt_env_sync(KvtEnvHandle *env, int force);
// Sets or clears KVT_ENV_NO_SYNC, KVT_ENV_NO_META_SYNC and KVT_ENV_MAP_ASYNC; EINVAL otherwise.
int kvt_env_set_flags(KvtEnvHandle *env, unsigned flags, int onoff);
int kvt_env_get_flags(KvtEnvHandle *env, unsigned *flags);
// The path given to open; the text belongs to the handle.
int kvt_env_get_path(KvtEnvHandle *env, const char **path);
// Statistics of the main database as of the current meta page.
int kvt_env_stat(KvtEnvHandle *env, KvtStat *stat);
int kvt_env_info(KvtEnvHandle *env, KvtEnvInfo *info);
// Writes a consistent copy of the latest committed state while the environment stays in use:
// to path/data.kvt, or with KVT_ENV_NO_SUBDIR to path itself. The copy is written under a
// temporary name beside it with the data file's permissions, flushed, and renamed into place
// with its directory flushed. 0, EEXIST when the target exists (nothing is written), or the
// system error. A thread that holds the environment's write transaction gets EDEADLK.
int kvt_env_copy(KvtEnvHandle *env, const char *path);
// Walks the latest committed state in a read transaction: every page of every tree (kinds,
// numbers, nodes inside their page and apart, key order against the separators above, depths,
// counts) and the free-page records, and finds every page of the file exactly once, in use or
// free. 0 when the state is consistent; KVT_CORRUPTED for the first fault found; or the error
// that kept the walk from running. fault (size bytes, may be 0) receives the description of
// the fault or error, cut to fit and NUL-terminated, or an empty text.
int kvt_env_check(KvtEnvHandle *env, char *fault, size_t size);

// ---- Transactions --------------------------------------------------------------------------
// Begins a transaction (flags 0 or KVT_READ_ONLY). One write transaction exists at a time in
// an environment: a thread that already holds one gets EDEADLK instead of waiting for itself.
// With a parent (a write transaction without an open child; not with KVT_ENV_WRITE_MAP, else
// EINVAL) a child write transaction begins: it sees the parent's changes, and its commit
// hands its own to the parent, its abort leaves the parent as it was. The parent must not be
// used while its child is open; committing the parent commits an open child first and fails
// when that fails.
int kvt_txn_begin(KvtEnvHandle *env, KvtTxnHandle *parent, unsigned flags, KvtTxnHandle **txn);
// Commits and frees the transaction in every case; 0 or an error (the previous state stays).
// A child's failed update fails its commit with EINVAL and marks the parent failed.
int kvt_txn_commit(KvtTxnHandle *txn);
// Ends the transaction without a trace and frees it; null is ignored.
void kvt_txn_abort(KvtTxnHandle *txn);
// Releases a read transaction's snapshot but keeps the record for kvt_txn_renew.
void kvt_txn_reset(KvtTxnHandle *txn);
// Gives a reset read transaction the latest snapshot.
int kvt_txn_renew(KvtTxnHandle *txn);

// ---- Databases -----------------------------------------------------------------------------
// Handle 1 is the main database; handle 0 is the free-page database (read transactions only).
// Opens the named database (null: the main database) with the KVT_DB_* flags; KVT_DB_CREATE
// creates a missing one. The handle belongs to the environment and stays valid for later
// transactions. 0, KVT_NOTFOUND, KVT_DBS_FULL, EINVAL or an error of the search or store.
int kvt_dbi_open(KvtTxnHandle *txn, const char *name, unsigned flags, KvtDbi *dbi);
// Frees the handle of a named database for reuse; its contents stay.
void kvt_dbi_close(KvtEnvHandle *env, KvtDbi dbi);
// The database's statistics as this transaction sees them.
int kvt_stat(KvtTxnHandle *txn, KvtDbi dbi, KvtStat *stat);
// Empties the database (del 0, and always for the main database) or deletes a named database
// and closes its handle (del 1).
int kvt_drop(KvtTxnHandle *txn, KvtDbi dbi, int del);
// Replace the key or duplicate comparison of a handle, for every transaction.
int kvt_set_compare(KvtTxnHandle *txn, KvtDbi dbi, KvtCmpFunc *cmp);
int kvt_set_dupsort(KvtTxnHandle *txn, KvtDbi dbi, KvtCmpFunc *cmp);
// A relocation function and context kept with the handle for the caller; never called.
int kvt_set_relfunc(KvtTxnHandle *txn, KvtDbi dbi, KvtRelFunc *rel);
int kvt_set_relctx(KvtTxnHandle *txn, KvtDbi dbi, void *ctx);

// ---- Reads and writes ----------------------------------------------------------------------
int kvt_get(KvtTxnHandle *txn, KvtDbi dbi, KvtValue *key, KvtValue *data);
int kvt_put(KvtTxnHandle *txn, KvtDbi dbi, KvtValue *key, KvtValue *data, unsigned flags);
// The handle's key comparison, and its duplicate comparison (EINVAL when it has none).
int kvt_cmp(KvtTxnHandle *txn, KvtDbi dbi, const KvtValue *a, const KvtValue *b);
int kvt_dcmp(KvtTxnHandle *txn, KvtDbi dbi, const KvtValue *a, const KvtValue *b);

// ---- Cursors -------------------------------------------------------------------------------
// Opens a cursor; close it before its write transaction commits (an abort frees it).
int kvt_cursor_open(KvtTxnHandle *txn, KvtDbi dbi, KvtCursorHandle **cursor);
void kvt_cursor_close(KvtCursorHandle *cursor);
// Re-initialises a read transaction's cursor after kvt_txn_renew.
int kvt_cursor_renew(KvtTxnHandle *txn, KvtCursorHandle *cursor);
KvtTxnHandle *kvt_cursor_txn(KvtCursorHandle *cursor);
KvtDbi kvt_cursor_dbi(KvtCursorHandle *cursor);
int kvt_cursor_get(KvtCursorHandle *cursor, KvtValue *key, KvtValue *data, KvtCursorOp op);
// Readies a seek of key in a read transaction: the cursor descends its branch pages toward the
// key and asks for the lines of the leaf that would hold it without waiting for them, so that
// their misses overlap what the caller does meanwhile. A seek of the same key as the cursor's
// next operation, in the same snapshot, goes on from there. The cursor loses its position, as
// after a failed seek. It does nothing in a write transaction, for a key of more than 16 bytes
// or a tree of one page; a fault its descent meets is left for the seek to meet and report.
void kvt_cursor_lead(KvtCursorHandle *cursor, const KvtValue *key);
// Stores through the cursor, which then stands on the stored item. In a sorted-duplicates
// database a new value of an existing key is added to its duplicates (KVT_PUT_NO_DUP_DATA:
// KVT_KEYEXIST when the value is there; KVT_PUT_APPEND_DUP: behind the last duplicate;
// KVT_PUT_CURRENT: the current duplicate, by a value of the same size and place in the
// order). With KVT_PUT_MULTIPLE (fixed-size duplicates) data points to two values: the first
// item, whose size is every item's, and a value whose size is the number of items; on return
// that size is the number stored.
int kvt_cursor_put(KvtCursorHandle *cursor, KvtValue *key, KvtValue *data, unsigned flags);
// Deletes the item at the cursor (flags 0; in a sorted-duplicates database the current
// duplicate) or the key with all its duplicates (KVT_PUT_NO_DUP_DATA). The cursor then stands
// on the item that followed it on its page, or is unpositioned.
int kvt_cursor_del(KvtCursorHandle *cursor, unsigned flags);
// The number of items under the cursor's key (sorted-duplicates databases only).
int kvt_cursor_count(KvtCursorHandle *cursor, size_t *count);
// Deletes the key with all its duplicates, or with data only that key/data pair; 0 or
// KVT_NOTFOUND.
int kvt_del(KvtTxnHandle *txn, KvtDbi dbi, KvtValue *key, KvtValue *data);

// ---- Comparisons ---------------------------------------------------------------------------
int kvt_cmp_memn(const KvtValue *a, const KvtValue *b);  // bytes, shorter first on a tie
int kvt_cmp_memnr(const KvtValue *a, const KvtValue *b); // bytes from the end
int kvt_cmp_int(const KvtValue *a, const KvtValue *b);   // native unsigned 32-bit
int kvt_cmp_long(const KvtValue *a, const KvtValue *b);  // native unsigned 64-bit
int kvt_cmp_cint(const KvtValue *a, const KvtValue *b);  // native unsigned, 4 or 8 bytes
