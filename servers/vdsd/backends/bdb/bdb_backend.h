// The Berkeley DB backends: the types "bdb" (flat DN index) and "hdb" (hierarchical DN index),
// one set of sources for both. This header holds the private record of a database (bdb_info),
// its open database files, the page-size rules, the per-operation record, the entry cache's
// records as far as the life cycle uses them, and the functions of the types' life cycle, the
// directives, the index database handles and the entry store.
//
// Part of backends/bdb/. It reaches the rest of the server only through core/'s records, the
// configuration engine and the data model. Which of the two types a database is comes from
// its record (bi_hdb), set by the type's init; every difference between them is a test of it.
#pragma once

#include <db.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "backends/bdb/bdb_layer.h"
#include "backends/kvt/kvt_backend.h"
#include "core/backend.h"
#include "core/env_lock_file.h"
#include "core/operation.h"
#include "model/entry.h"
#include "vds/ber.h"
#include "vds/threads.h"

struct AttributeType;
struct MonitorCallback;

inline constexpr char BDB_DEFAULT_DIRECTORY[] = "/usr/local/var/valdrine-data";
inline constexpr int BDB_DEFAULT_SEARCH_DEPTH = 16;
inline constexpr int BDB_MIN_SEARCH_DEPTH = 8;
inline constexpr int BDB_DEFAULT_CACHE_SIZE = 1000;
// Slots of bi_db_table: id2entry, dn2id, then the attribute index databases.
inline constexpr int BDB_MAX_DBS = 128;
inline constexpr int BDB_ID2ENTRY = 0;
inline constexpr int BDB_DN2ID = 1;
inline constexpr int BDB_NDB = 2;
// The page size of id2entry when no rule names it.
inline constexpr std::uint32_t BDB_ID2ENTRY_PAGESIZE = 16384;

// State bits of bi_flags.
inline constexpr int BDB_INFO_OPEN = 0x01;
inline constexpr int BDB_INFO_HAS_DB_CONFIG = 0x02;
inline constexpr int BDB_INFO_REWRITE_DB_CONFIG = 0x04;
inline constexpr int BDB_INFO_INDEX_DELETED = 0x08;
inline constexpr int BDB_INFO_REOPEN = 0x10;
inline constexpr int BDB_INFO_CHECKSUM = 0x20;

// Run-mode bits of vdsMode the backends read.
inline constexpr int BDB_MODE_TRUNCATE = 0x100;
inline constexpr int BDB_MODE_STORE_READ_ONLY = 0x200;
inline constexpr int BDB_MODE_READ_ONLY_TOOL = 0x400;
inline constexpr int BDB_MODE_QUICK = 0x800;

// One open database file: its name (constant for the two main files, owned for an index) and
// its handle.
struct DatabaseSlot {
  berval ds_name;
  DB *ds_db;
};

// One dbpagesize rule; the name's text lies in the same allocation, behind the record.
struct PageSizeRule {
  PageSizeRule *psr_next;
  berval psr_name;
  std::uint32_t psr_size;  // bytes
};

// A node of the entry cache: one per entry looked up, linked to its parent's node.
struct EntryInfo {
  EntryInfo *ei_parent;  // null only for the root node
  ID ei_id;              // 0 for the root node
  std::uint16_t ei_lock_pad;
  std::uint16_t ei_state;
  std::int32_t ei_pins;
  berval ei_nrdn;
  // hdb only: the RDN as given, the rename count it was built at, and its children's counts.
  berval ei_rdn;
  int ei_rename_seq;
  int ei_cached_kids;
  int ei_disk_kids;
  Entry *ei_entry;  // the decoded entry, or null; a loaded entry's e_private points back here
  void *ei_kids;    // children by nRDN
  ldap_pvt_thread_mutex_t ei_mutex;
  EntryInfo *ei_lru_next;
  EntryInfo *ei_lru_prev;
};

// The entry cache, with its root node (the parent of the suffix entry) and its limits.
struct EntryCache {
  void *ec_id_tree;  // every node but the root, by ID
  EntryInfo *ec_lru_head;
  EntryInfo *ec_lru_tail;
  EntryInfo ec_root;
  unsigned long ec_max_entries;  // cachesize
  // The two counters and bi_idlcache_size are atomic: the monitor entry reads them without the
  // caches' locks.
  std::atomic<unsigned long> ec_cur_entries;
  unsigned long ec_min_free;     // cachefree
  unsigned long ec_max_infos;    // dncachesize; 0: no limit of its own
  std::atomic<unsigned long> ec_infos_used;
  unsigned long ec_leaves;
  int ec_purging;
  DB_TXN *ec_purge_txn;          // its locker owns the entry locks of purges
  ldap_pvt_thread_rdwr_t ec_tree_lock;
  ldap_pvt_thread_mutex_t ec_lru_mutex;
  ldap_pvt_thread_mutex_t ec_count_mutex;
};

// The private record of one bdb or hdb database (be_private).
struct bdb_info {
  DB_ENV *bi_env;
  char *bi_home;
  std::uint32_t bi_env_flags;
  int bi_file_mode;
  // Used slots of bi_db_table: written under bi_db_table_mutex after the slot it covers, read
  // without the mutex before the slots (see bdb_db_cache).
  std::atomic<int> bi_db_count;
  int bi_open_flags;
  DatabaseSlot **bi_db_table;
  ldap_pvt_thread_mutex_t bi_db_table_mutex;
  PageSizeRule *bi_page_sizes;
  std::uint64_t bi_default_mask;
  EntryCache bi_cache;
  AttrIndex **bi_attr_index;
  int bi_attr_count;
  void *bi_search_stack;
  int bi_search_depth;
  int bi_linear_index;
  int bi_ckpt_enabled;
  std::uint32_t bi_ckpt_minutes;
  std::uint32_t bi_ckpt_kbytes;
  RunQueueTask *bi_ckpt_task;
  RunQueueTask *bi_index_task;
  std::uint32_t bi_deadlock_policy;
  std::int64_t bi_shm_key;
  ID bi_last_id;
  ldap_pvt_thread_mutex_t bi_last_id_mutex;
  unsigned long bi_idlcache_max;
  std::atomic<unsigned long> bi_idlcache_size;
  void *bi_idlcache_tree;
  void *bi_idl_lru_head;
  void *bi_idl_lru_tail;
  ldap_pvt_thread_rdwr_t bi_idlcache_tree_lock;
  ldap_pvt_thread_mutex_t bi_idlcache_lru_mutex;
  void *bi_idl_pending;  // keys changed by transactions not yet ended (the cache keeps none)
  AlockInfo bi_env_lock;
  char *bi_config_path;
  BervalArray bi_config_lines;
  char *bi_key_file;
  berval bi_key;
  MonitorCallback *bi_monitor_cb;
  berval bi_monitor_ndn;
  int bi_flags;
  // hdb only: completed renames and their mutex.
  int bi_rename_seq;
  ldap_pvt_thread_mutex_t bi_rename_mutex;
  // 1 for an hdb database, 0 for bdb.
  int bi_hdb;
};

// The per-operation record on o_extra; oe_key is the database's bdb_info.
struct bdb_lock_rec {
  bdb_lock_rec *lr_next;
  DB_LOCK lr_lock;
  ID lr_id;
  int lr_flags;  // 0x1: on a caller's stack; BDB_LOCK_IN_OP_READER
};
// The lock is in the operation's own reader transaction (bdb_reader_get), which the record
// keeps until the lock is given back.
inline constexpr int BDB_LOCK_IN_OP_READER = 0x2;

struct bdb_op_info {
  OperationExtra oi_oe;
  DB_TXN *oi_txn;
  bdb_lock_rec *oi_locks;
  int oi_error;
  unsigned char oi_saved_nocache;
  unsigned char oi_flags;  // 0x1: on a caller's stack
};

// "bdb" or "hdb": the type's name as its messages begin.
inline const char *bdb_type_name(const bdb_info *bi) { return bi->bi_hdb ? "hdb" : "bdb"; }

// The database's first suffix, or "" without one.
const char *bdb_suffix(BackendDB *be);

// ---- Types and database life cycle ---------------------------------------------------------

int bdb_back_initialize(BackendType *bi);
int hdb_back_initialize(BackendType *bi);
int bdb_db_init(BackendDB *be, SetupReply *cr);
int hdb_db_init(BackendDB *be, SetupReply *cr);
int bdb_db_open(BackendDB *be, SetupReply *cr);
int bdb_db_close(BackendDB *be, SetupReply *cr);
int bdb_db_destroy(BackendDB *be, SetupReply *cr);

// The run-time version the types' initialisation checks; tests put a stand-in here.
extern BdbVersionFunc *bdb_library_version;

// ---- Configuration -------------------------------------------------------------------------

int bdb_back_init_cf(BackendType *bi);
int hdb_back_init_cf(BackendType *bi);
int bdb_cf_gen(ConfigContext *c);
int bdb_cf_cleanup(ConfigContext *c);
// Run-queue routines (argument: the task, whose argument is the bdb_info or the database).
void *bdb_checkpoint(ThreadContext *ctx, void *arg);
void *bdb_online_index(ThreadContext *ctx, void *arg);

// ---- Index database handles and callbacks --------------------------------------------------

// The size of the first page-size rule that names the file of name (name, or name followed by
// "."), 0 when none does.
std::uint32_t bdb_db_findsize(bdb_info *bi, const berval *name);
// The index database of the attribute name, opened on first use: 0 with *db; -1 when every
// slot is taken; else the library's code of the failed create or open (*db stays null).
int bdb_db_cache(BackendDB *be, const berval *name, DB **db);
// The environment's error callback: the library's messages go to the server log.
void bdb_errcall(const DB_ENV *env, const char *prefix, const char *message);

// ---- Entry store ---------------------------------------------------------------------------

int bdb_id2entry_put(BackendDB *be, DB_TXN *txn, Entry *e, std::uint32_t flag);
int bdb_id2entry_add(BackendDB *be, DB_TXN *txn, Entry *e);
int bdb_id2entry_update(BackendDB *be, DB_TXN *txn, Entry *e);
int bdb_id2entry_delete(BackendDB *be, DB_TXN *txn, Entry *e);
int bdb_id2entry(BackendDB *be, DB_TXN *txn, ID id, Entry **e);
int bdb_entry_return(Entry *e);
int bdb_next_id(BackendDB *be, ID *id);
int bdb_last_id(BackendDB *be, DB_TXN *txn);
// The smallest stored ID above *cursor into *cursor: 0, DB_NOTFOUND when there is none, or the
// library's code.
int bdb_get_nextid(bdb_info *bi, DB_TXN *txn, ID *cursor);

// ---- Monitor -------------------------------------------------------------------------------

int bdb_monitor_db_init(BackendDB *be);
int bdb_monitor_db_open(BackendDB *be);
int bdb_monitor_db_close(BackendDB *be);
int bdb_monitor_db_destroy(BackendDB *be);

// ---- Attribute indices ---------------------------------------------------------------------

AttrIndexTable bdb_attr_table(bdb_info *bi);
// The description's own record, or null.
AttrIndex *bdb_attr_mask(bdb_info *bi, AttributeDescription *desc);
int bdb_attr_index_config(bdb_info *bi, const char *fname, int lineno, int argc, char **argv,
                          ConfigReply *c_reply);
void bdb_attr_index_unparse(bdb_info *bi, BervalArray *bva);
void bdb_attr_flush(bdb_info *bi);
void bdb_attr_index_destroy(bdb_info *bi);
// Adds or deletes (INDEX_OP_*) the index keys of the values under the description, its
// supertypes and its plain type, or of every attribute of the entry, in txn (null in quick tool
// mode); INDEX_OP_UPDATE adds only the keys of pending definitions. 0, a lock conflict of the
// library as it is (the update retries), or 80.
int bdb_index_values(Operation *op, DB_TXN *txn, AttributeDescription *desc, BervalArray vals,
                     ID id, int opid);
int bdb_index_entry(Operation *op, DB_TXN *txn, int opid, Entry *e);
// The record that serves a description in searches, or null; *atname receives the name its
// keys are generated under (and its database's name).
AttrIndex *bdb_index_mask(BackendDB *be, AttributeDescription *desc, berval *atname);
// The database, mask and key prefix for a filter choice (0x87, 0xA3, 0xA4, 0xA8) on the
// description: 0, 18 when no index serves it, bdb_db_cache's failure, 80 for any other choice.
int bdb_index_param(BackendDB *be, AttributeDescription *desc, int ftype, DB **db,
                    std::uint64_t *maskp, berval *prefixp);
// The IDs under one key of an index (bdb_idl_fetch_key with its trace lines).
int bdb_key_read(BackendDB *be, DB *db, DB_TXN *txn, berval *k, ID *ids, DBC **saved,
                 int get_flag);
// Adds (INDEX_OP_ADD) or removes id under one key: 0 (also for an ID already there, or one
// not there) or the library's code.
int bdb_key_change(BackendDB *be, DB *db, DB_TXN *txn, const berval *k, ID id, int opid);
// Walks the entry store and builds the pending definitions for every entry, one transaction
// per entry: 0 once every entry was indexed and committed; else the first failure, or 52 when
// the server began shutting down.
int bdb_index_build_pending(BackendDB *be);

// ---- ID lists --------------------------------------------------------------------------------
// The in-memory lists and their operations are the kvt backend's (kvt_idl_search, _insert,
// _intersection, _union, _first, _next); these read and change the stored keys.

// The IDs under one key into ids (at least IDL_STORED_SIZE elements): an exact key, or with
// 0xA5/0xA6 the next key of the key's length at or above the key (at or below for 0xA6) of a
// walk whose cursor *saved keeps (opened on the first call). 0, DB_NOTFOUND, the library's
// code, -1 for a damaged range, or EINVAL for a range key longer than 16 bytes.
int bdb_idl_fetch_key(BackendDB *be, DB *db, DB_TXN *txn, DBT *key, ID *ids, DBC **saved,
                      int get_flag);
// Adds id under the key (a list that would reach IDL_STORED_MAX becomes a range): 0 or the
// library's code; an ID already there is no failure.
int bdb_idl_insert_key(BackendDB *be, DB *db, DB_TXN *txn, DBT *key, ID id);
// Removes id from the key (a range shrinks at its ends): 0, DB_NOTFOUND when the key or the ID
// is absent, or the library's code.
int bdb_idl_delete_key(BackendDB *be, DB *db, DB_TXN *txn, DBT *key, ID id);
// Removes id from an in-memory list (a range shrinks at its ends; one of one ID becomes a list):
// 0, or -1 when a list does not hold it.
int bdb_idl_delete(ID *ids, ID id);

// ---- DN indices --------------------------------------------------------------------------------

// The duplicate order of hdb's DN index: the records' two length bytes as unsigned numbers,
// then their nRDNs up to the NUL (so a parent link comes before the child records of its key).
int hdb_dup_compare(DB *db, const DBT *a, const DBT *b);
// hdb: writes the entry's child record under its parent's ID (the root placeholder first for
// a top entry) and its parent link under its own ID, or removes both: 0 or the library's code
// (DB_NOTFOUND when the child record is not there).
int hdb_dn2id_add(Operation *op, DB_TXN *txn, EntryInfo *parent, Entry *e);
int hdb_dn2id_delete(Operation *op, DB_TXN *txn, EntryInfo *parent, Entry *e);


// Writes (or removes) the entry's '=' record, its '@' record unless it is a suffix entry, its
// ID under its parent's '%' and under the '@' of each ancestor below the suffix: 0 or the
// library's code (DB_KEYEXIST for a DN already present). The node is not used.
int bdb_dn2id_add(Operation *op, DB_TXN *txn, EntryInfo *parent, Entry *e);
int bdb_dn2id_delete(Operation *op, DB_TXN *txn, EntryInfo *parent, Entry *e);
// The ID of the normalized DN into ei->ei_id: 0, DB_NOTFOUND or the library's code. A cursor
// opened into *cursor stays open for the caller to close.
int bdb_dn2id(Operation *op, berval *ndn, EntryInfo *ei, DB_TXN *txn, DBC **cursor);
// 0 when the entry has children, DB_NOTFOUND when not, else the library's code.
int bdb_dn2id_children(Operation *op, DB_TXN *txn, Entry *e);
// The IDs of the search's one-level or subtree scope of the base (its node ei) into ids; the
// subtree of the top entry or of the root is the range of every ID. 0 or the library's code.
int bdb_dn2idl(Operation *op, DB_TXN *txn, berval *ndn, EntryInfo *ei, ID *ids, ID *stack);
// Whether the search's scope of the base ei is every ID (a subtree of the root, or of a top
// entry below a non-empty suffix): then ids holds that range.
bool bdb_dn2idl_everything(Operation *op, EntryInfo *ei, ID *ids);

// ---- Entries by DN -----------------------------------------------------------------------

// Zeroed memory of the operation's temporary context (the heap without one), and its release.
void *bdb_op_alloc(Operation *op, std::size_t size);
void bdb_op_release(Operation *op, void *p);
// The operation's record for the database on o_extra, or null.
bdb_op_info *bdb_op_info_find(Operation *op, bdb_info *bi);
// The node and entry of the DN under a read entry lock in *lock: 0 with *res; otherwise the
// code, and with matched the closest ancestor's node (its entry loaded when it has an ID).
int bdb_dn2entry(Operation *op, DB_TXN *txn, berval *dn, EntryInfo **res, int matched,
                 DB_LOCK *lock);
// The entry fetch and release slots for other modules.
int bdb_entry_get(Operation *op, berval *ndn, ObjectClass *oc, AttributeDescription *at, int rw,
                  Entry **ent);
int bdb_entry_release(Operation *op, Entry *e, int rw);

// ---- ID-list cache -------------------------------------------------------------------------
// Lists of exact key reads, shared by all threads; off when idlcachesize is 0. A change marks
// its key pending for the changing transaction; pending keys are never cached, and ending the
// transaction through bdb_txn_commit or bdb_txn_abort drops them again.

void bdb_idl_cache_open(bdb_info *bi);
void bdb_idl_cache_close(bdb_info *bi);
// 0 with the list copied into ids (when given), or 32 when the key is not cached.
int bdb_idl_cache_get(bdb_info *bi, DB *db, const DBT *key, ID *ids);
// Keeps a list read with result rc (nothing for DB_NOTFOUND, an empty list or a pending key).
void bdb_idl_cache_put(bdb_info *bi, DB *db, const DBT *key, const ID *ids, int rc);
void bdb_idl_cache_del(bdb_info *bi, DB *db, const DBT *key);
// The key is being changed in txn (null: no transaction): its list is dropped and, until the
// transaction ends, not cached again.
void bdb_idl_cache_changed(bdb_info *bi, DB_TXN *txn, DB *db, const DBT *key);
// End a transaction; an outermost one also releases the keys it changed from the cache's
// pending marks. The library's result.
int bdb_txn_commit(bdb_info *bi, DB_TXN *txn);
int bdb_txn_abort(bdb_info *bi, DB_TXN *txn);

// ---- Indexing with several tool threads ----------------------------------------------------

// The keys of one index record's values, written with the mask in txn (a void * so that it
// serves the shared index walk): 0, a lock conflict as it is, or 80.
int bdb_index_record(Operation *op, void *txn, AttrIndex *ai, berval *atname, BervalArray vals,
                     ID id, int opid, std::uint64_t mask);

// One attribute to index for a slot of the index table.
struct IndexWorkNode {
  IndexWorkNode *iwn_next;
  Attribute *iwn_attr;
};
// The work of one slot: its record (null when the entry has nothing for it) and attributes.
struct IndexWork {
  AttrIndex *iw_ai;
  IndexWorkNode *iw_attrs;
};
// Files the attribute under every slot its type, supertypes (first) and tagged description
// have a record in: 0.
int bdb_index_recset(bdb_info *bi, Attribute *a, AttributeType *type, berval *tags,
                     IndexWork *work);
// Indexes, without a transaction, the slots first, first + k, ... (k the tool threads less
// one) and empties their lists; a failure ends its slot's list. 0, or the first failure met in
// any of the slots (a later success does not hide it).
int bdb_index_recrun(Operation *op, bdb_info *bi, IndexWork *work, ID id, int first);
