// The Berkeley DB backends' store for the shared operation logic: reads in the thread's reader
// transaction, each write attempt in a parent transaction with its writes in a child, entries
// from the entry cache under entry locks, and the entry cache told of a change once the parent
// transaction has committed.
//
// Part of backends/bdb/.
#pragma once

#include <atomic>
#include <vector>

#include "backends/bdb/bdb_cache.h"
#include "backends/kvt/op_store.h"

class BdbStore final : public OpStore {
 public:
  explicit BdbStore(Operation *op);
  ~BdbStore() override;
  BdbStore(const BdbStore &) = delete;
  BdbStore &operator=(const BdbStore &) = delete;

  const char *name() const override { return bdb_type_name(bi_); }
  bool not_found(int rc) const override { return rc == DB_NOTFOUND; }
  bool key_exists(int rc) const override { return rc == DB_KEYEXIST; }
  bool lock_failure(int rc) const override {
    return rc == DB_LOCK_DEADLOCK || rc == DB_LOCK_NOTGRANTED;
  }
  const char *error_text(int rc) const override { return db_strerror(rc); }

  int begin_read(Operation *op) override;
  int find(Operation *op, berval *ndn, Entry **e, int matched) override;
  void give_back(Operation *op, Entry *e) override;
  int children(Operation *op, Entry *e) override;
  void end_read(Operation *) override {}
  // Refused (-1) while the store holds an entry: the renewal would end its lock. Reads in a
  // write in progress are not renewed: LDAP_BUSY, the conflict left in the op info.
  int renew_read(Operation *op) override;
  // The entry of the ID from the entry cache (flag: FIND_NO_CACHE leaves a freshly loaded entry
  // uncached) under a read entry lock the store keeps until give_back: 0 with *e, or a code.
  int find_id(Operation *op, ID id, int flag, Entry **e);
  // The IDs of the operation's one-level or subtree scope of the entry of the normalized DN
  // and cache node into ids (IDL_MEM_SIZE IDs; stack: two such lists for scratch): 0 or a code.
  int scope_ids(Operation *op, berval *ndn, EntryInfo *ei, ID *ids, ID *stack);
  // The same for a found base (or a record of one: its normalized DN and its node in
  // e_private).
  int scope_ids(Operation *op, Entry *base, ID *ids, ID *stack) {
    return scope_ids(op, &base->e_nname, node_of(base), ids, stack);
  }
  // Pins the cache node of an entry find returned, so that it stays when the entry is given
  // back; bdb_cache_deref unpins it.
  EntryInfo *pin_node(Entry *e);
  // The transaction reads use now.
  DB_TXN *read_txn() const { return txn(); }

  bool moves_subtrees() const override { return bi_->bi_hdb != 0; }
  int begin_write(Operation *op) override;
  bool access_lock_failure(Operation *) const override { return lock_failure(boi_.oi_error); }
  int begin_writes(Operation *op) override;
  int next_id(Operation *op, ID *id) override;
  int dn_add(Operation *op, Entry *parent, Entry *e) override;
  int dn_delete(Operation *op, Entry *parent, Entry *e) override;
  int index_entry(Operation *op, int opid, Entry *e) override;
  int index_values(Operation *op, AttributeDescription *desc, BervalArray vals, ID id,
                   int opid) override;
  AttrIndex *index_mask(Operation *op, AttributeDescription *desc, berval *name) override {
    return bdb_index_mask(op->o_bd, desc, name);
  }
  int entry_add(Operation *op, Entry *e) override;
  int entry_update(Operation *op, Entry *e) override {
    return bdb_id2entry_update(op->o_bd, child_, e);
  }
  int entry_delete(Operation *op, Entry *e) override;
  int end_writes(Operation *op) override;
  int end_write(Operation *op, bool noop, const Change &change) override;
  int abort_write(Operation *op) override;
  void backoff(int retries) override;
  void after_write(Operation *op, const Change &change) override;

  // A test hook: when set, the next parent commit of any store fails with this code (the
  // transaction is aborted instead).
  static int fail_next_commit;
  // A test hook: when set to n > 0, the n-th entry or scope read of any store from then on
  // (find, find_id, scope_ids) answers DB_LOCK_DEADLOCK without reading, once.
  static std::atomic<int> conflict_at_read;

 private:
  struct Held {
    Entry *entry;
    DB_LOCK lock;
  };
  // The transaction reads and writes of the moment use: the child, the parent, or the reader.
  DB_TXN *txn() const;
  EntryInfo *node_of(Entry *e);
  void unlink_info(Operation *op);
  // Counts the store among the thread's stores reading in the thread's reader while it does.
  void track_thread_reader();
  // Ends the parent transaction (aborting its child first): the abort's code.
  int abort_parent();
  // Whether the test hook makes this read a lock conflict.
  static bool forced_conflict();
  // Commits the parent transaction (or fails it for the test hook): the commit's code.
  int commit_parent();
  // What a cached entry held before the cache takes a modify or a rename: its attribute list
  // and class bits and, for a rename, its names, its node's RDN and, for a move, its old
  // parent's node; and the list the change puts in (installed). The entry's node (and the old
  // parent's) stay pinned until forget().
  struct CachedBefore {
    Entry *entry = nullptr;
    Attribute *attrs = nullptr;
    Attribute *installed = nullptr;
    vds_mask_t class_bits = 0;
    bool renamed = false;
    berval name{}, nname{}, nrdn{};
    EntryInfo *parent = nullptr;
  };
  CachedBefore remember(Entry *e, const Change &change, EntryInfo *new_parent);
  void forget(CachedBefore &before);
  // The entry cache took a change that the failed commit left out of the store: the entry
  // takes back what it held, under a write lock of a transaction of its own, so that the cache
  // agrees with the store again while the node and its cached children stay in place. A writer
  // that took the entry's lock first and committed a change of its own leaves the entry as
  // that change made it.
  void restore_cached(CachedBefore &before);
  DB_LOCK *lock_of(Entry *e);
  // After the cache took the change with result cache_rc: a lock conflict abandons the attempt;
  // else the parent commits, and a failed commit gives the entry back what it held before.
  int commit_cached(int cache_rc, CachedBefore &before, const Change &change);

  Operation *op_;
  bdb_info *bi_;
  bdb_op_info boi_{};
  bool linked_ = false;
  DB_TXN *reader_ = nullptr;
  bool own_reader_ = false;  // reader_ is a reader's, not a write in progress's
  // reader_ is the operation's own (the thread had no room for its reader), given back when
  // the store ends, after every entry it handed out.
  bool op_reader_ = false;
  bool thread_reader_ = false;  // counted among the thread's stores reading in its reader
  DB_TXN *parent_ = nullptr;
  DB_TXN *child_ = nullptr;
  bool writer_ = false;
  std::vector<Held> held_;
  Entry *deleted_ = nullptr;  // an entry whose node the committed delete unlinked
};

// The operation slots of both types (hdb runs the same code; the store tests the type).
int bdb_bind(Operation *op, Reply *rs);
int bdb_compare(Operation *op, Reply *rs);
int bdb_add(Operation *op, Reply *rs);
int bdb_delete(Operation *op, Reply *rs);
int bdb_modify(Operation *op, Reply *rs);
int bdb_modrdn(Operation *op, Reply *rs);
// Search over the DN index's scope, the filter tested on each entry.
int bdb_search(Operation *op, Reply *rs);
int bdb_hasSubordinates(Operation *op, Entry *e, int *hasSubordinates);
int bdb_operational(Operation *op, Reply *rs);
int bdb_extended(Operation *op, Reply *rs);
// The referral check: 0 to go on, 10 after sending a referral, or 51 or 80 with sr_text set.
int bdb_referrals(Operation *op, Reply *rs);
// The randomized exponential wait before the retries-th retry of a write attempt.
void bdb_trans_backoff(int retries);
