// The hdb type's own pieces: look-ups and scope lists of its hierarchical DN index, the entry
// cache's parent walk and one-level loads, DNs rebuilt from the cache's chain of RDNs, and the
// unsorted ID lists of its scope walks. The shared bdb_* functions of the DN index and the
// cache call these for an hdb database (bi_hdb).
#pragma once

#include "backends/bdb/bdb_cache.h"

// ---- DN index ----------------------------------------------------------------------------

// The child of ei->ei_parent (the root without one) named by the first RDN of dn (all of dn
// when it is a suffix): 0 with its ID and an owned copy of its RDN in ei, DB_NOTFOUND or the
// library's code. Counts the parent's records into its ei_disk_kids when not yet counted. The
// cursor opened into *cursor stays open for the caller to close.
int hdb_dn2id(Operation *op, berval *dn, EntryInfo *ei, DB_TXN *txn, DBC **cursor);
// The parent link of ei->ei_id: 0 with the parent's ID in *idp and owned copies of the entry's
// nRDN and RDN in ei; DB_NOTFOUND, 80 for a first record that is no parent link, or the
// library's code.
int hdb_dn2id_parent(Operation *op, DB_TXN *txn, EntryInfo *ei, ID *idp);
// 0 when the entry has children, DB_NOTFOUND when not (its node's ei_disk_kids counted), or the
// library's code.
int hdb_dn2id_children(Operation *op, DB_TXN *txn, Entry *e);
// The one-level or subtree scope (the operation's) of the base node ei into ids, walking the
// index and the cache; stack holds two lists of IDL_MEM_SIZE IDs for scratch. 0 or a code.
int hdb_dn2idl(Operation *op, DB_TXN *txn, berval *ndn, EntryInfo *ei, ID *ids, ID *stack);

// ---- Cache -------------------------------------------------------------------------------

// The node of the ID, built with every missing ancestor from the DN index: 0 with *res locked,
// or the index's code; nodes inserted by a walk that fails are taken out again.
int hdb_cache_find_parent(Operation *op, DB_TXN *txn, ID id, EntryInfo **res);
// The child {parent, ID, nRDN, RDN} of the template found by a one-level walk, new or already
// cached: 0 with *res. The template's RDN is copied.
int hdb_cache_load(bdb_info *bi, EntryInfo *tmpl, EntryInfo **res);
// bdb_cache_find_id, bdb_cache_add and bdb_cache_modrdn as they behave on an hdb database.
int hdb_cache_find_id(Operation *op, DB_TXN *txn, ID id, EntryInfo **eip, int flag,
                      DB_LOCK *lock);
int hdb_cache_add(bdb_info *bi, EntryInfo *parent, Entry *e, berval *nrdn, DB_TXN *txn,
                  DB_LOCK *lock);
int hdb_cache_modrdn(bdb_info *bi, Entry *e, berval *nrdn, Entry *carrier, EntryInfo *new_parent,
                     DB_TXN *txn, DB_LOCK *lock);
// The entry's DN from its node's chain of RDNs: mode 0 builds it; mode 1 answers 1 when a
// rename above the entry made it stale (else 0); mode 2 rebuilds it when stale. The entry of
// ID 0 is left alone. The chain is read under bi_rename_mutex, under which renames replace a
// node's RDNs and parent (the innermost lock of the cache).
int hdb_fix_dn(bdb_info *bi, Entry *e, int mode);

// ---- Unsorted ID lists -------------------------------------------------------------------

// Appends id, keeping the smallest ID first and the largest last (a list reaching IDL_MEM_MAX
// becomes a range): 0, or -1 for an ID inside a range.
int hdb_idl_append_one(ID *ids, ID id);
// Appends b's IDs to a in the same way (b may be changed during the call, and is restored): 0.
int hdb_idl_append(ID *a, ID *b);
// Sorts a list in place; tmp holds at least as many IDs as the list. A range stays as it is.
void hdb_idl_sort(ID *ids, ID *tmp);
