// The entry cache of the Berkeley DB backends: nodes by ID and by RDN under their parents,
// entry locks through the library's lock manager, the LRU ring with its second chance and the
// purge, and the per-thread read-committed reader transaction.
#pragma once

#include "backends/bdb/bdb_backend.h"

// State bits of ei_state.
inline constexpr std::uint16_t EI_DELETED = 0x01;
inline constexpr std::uint16_t EI_NO_KIDS = 0x02;
inline constexpr std::uint16_t EI_NOT_LINKED = 0x04;
inline constexpr std::uint16_t EI_NO_GRANDKIDS = 0x08;
inline constexpr std::uint16_t EI_BUSY = 0x10;
inline constexpr std::uint16_t EI_ONELEVEL = 0x40;
inline constexpr std::uint16_t EI_REFERENCED = 0x80;
inline constexpr std::uint16_t EI_NOT_CACHED = 0x100;

// Flags of bdb_cache_find_id.
inline constexpr int FIND_LOCKED = 1;     // the caller holds the given node's mutex
inline constexpr int FIND_NO_CACHE = 2;   // a freshly loaded entry is not kept cached
inline constexpr int FIND_INFO_ONLY = 4;  // the node pinned, without its entry

int bdb_rdn_cmp(const void *a, const void *b);
int bdb_id_cmp(const void *a, const void *b);
int bdb_id_dup_err(void *existing, void *added);

// Entry locks on the node's ID in txn's locker (no-ops without a transaction or lock handle).
int bdb_cache_entry_db_lock(bdb_info *bi, DB_TXN *txn, EntryInfo *ei, int rw, int tryonly,
                            DB_LOCK *lock);
int bdb_cache_entry_db_relock(bdb_info *bi, DB_TXN *txn, EntryInfo *ei, int rw, int tryonly,
                              DB_LOCK *lock);
int bdb_cache_entry_db_unlock(bdb_info *bi, DB_LOCK *lock);

EntryInfo *bdb_cache_entryinfo_new();
void bdb_cache_entryinfo_free(EntryInfo *ei);
// Adds the node {parent, ID, nRDN} of the template: *res is the new node, or the one the ID
// already had. Returns with the parent's mutex and ec_tree_lock (write) held.
int bdb_entryinfo_add_internal(bdb_info *bi, EntryInfo *tmpl, EntryInfo **res);

// The node of the normalized DN, from *res (one level below it) or from the root when *res is
// null: 0, or DB_NOTFOUND (or another code) with the closest ancestor's node. The node comes
// back with its mutex held.
int bdb_cache_find_ndn(Operation *op, DB_TXN *txn, berval *ndn, EntryInfo **res);
// The node of the ID with its entry loaded and a read entry lock held in *lock: 0 or a code
// (DB_NOTFOUND, a lock conflict, a read failure).
int bdb_cache_find_id(Operation *op, DB_TXN *txn, ID id, EntryInfo **eip, int flag,
                      DB_LOCK *lock);
// Gives an entry back: releases its entry lock and drops an entry loaded without caching.
int bdb_cache_return_entry_rw(bdb_info *bi, Entry *e, int rw, DB_LOCK *lock);
// 0 when the entry has children, DB_NOTFOUND when not, else a code.
int bdb_cache_children(Operation *op, DB_TXN *txn, Entry *e);
// Adds the new entry, once its transaction has committed, under the parent's node, which is
// pinned once for the adder (who drops the pin with bdb_cache_deref): 0. When a reader already
// loaded the entry into its node, or is loading it, that entry stays and e is left uncached and
// the node unpinned (e_private null: e stays the adder's to free).
int bdb_cache_add(bdb_info *bi, EntryInfo *parent, Entry *e, berval *nrdn, DB_TXN *txn,
                  DB_LOCK *lock);
void bdb_cache_deref(EntryInfo *ei);
int bdb_cache_modify(bdb_info *bi, Entry *e, Attribute *attrs, DB_TXN *txn, DB_LOCK *lock);
int bdb_cache_modrdn(bdb_info *bi, Entry *e, berval *nrdn, Entry *carrier, EntryInfo *new_parent,
                     DB_TXN *txn, DB_LOCK *lock);
// Marks the entry deleted and unlinks its node: 0, DB_LOCK_DEADLOCK when the node stayed busy
// for 1000 yields (nothing changed), or the lock error.
int bdb_cache_delete(bdb_info *bi, Entry *e, DB_TXN *txn, DB_LOCK *lock);
// Unlinks a node (its parent and itself locked, ec_lru_mutex held; releases the parent): 0, or
// -1 for a node that is not where the cache says. With decr_disk_kids (a delete, not a purge)
// the parent's counted records (hdb) lose one too.
int bdb_cache_delete_internal(EntryCache &ec, EntryInfo *ei, int decr_disk_kids);
// Frees a node unlinked by a delete with its entry (the node's mutex held; released).
void bdb_cache_delete_cleanup(EntryCache &ec, EntryInfo *ei);

// ---- The ring, the purge, closing and reader transactions ----------------------------------

void bdb_cache_lru_link(bdb_info *bi, EntryInfo *ei);
// Takes the node off the ring (ec_lru_mutex held).
void bdb_cache_lru_unlink(EntryCache &ec, EntryInfo *ei);
void bdb_cache_lru_purge(bdb_info *bi);
void bdb_cache_release_all(EntryCache &ec);
// The thread's read-committed transaction of the environment: 0 with *txn (null when the
// thread has no context), -1 for missing arguments, or the library's code. Given own and an
// operation, a thread whose context has no room left for the reader reads in a transaction of
// the operation's own instead (*own set, shared by its reads in the environment): each such
// caller gives it back with bdb_reader_put once nothing taken under it (entry locks) is in
// use, and the last one ends it.
int bdb_reader_get(Operation *op, DB_ENV *env, DB_TXN **txn, bool *own = nullptr);
void bdb_reader_put(Operation *op, DB_ENV *env);
void bdb_reader_flush(DB_ENV *env);
// Ends the thread's read transaction of the environment (after a lock conflict), or the
// operation's own when *own (refused, -1, while another read of the operation uses it), and
// begins a new one into *txn as bdb_reader_get does: 0 or the library's code.
int bdb_reader_renew(Operation *op, DB_ENV *env, DB_TXN **txn, bool *own = nullptr);
void bdb_reader_free(void *key, void *data);
