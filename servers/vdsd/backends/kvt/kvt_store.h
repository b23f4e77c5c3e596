// The kvt backend's store for the shared operation logic: the thread's reader or the single
// write transaction, the DN index written through one cursor, the entry store through another.
//
// Part of backends/kvt/. Private to the backend's operation files.
#pragma once

#include "backends/kvt/kvt_backend.h"
#include "backends/kvt/op_store.h"

#include <utility>
#include <vector>

class KvtStore final : public OpStore {
 public:
  explicit KvtStore(Operation *op);
  ~KvtStore() override;
  KvtStore(const KvtStore &) = delete;
  KvtStore &operator=(const KvtStore &) = delete;

  const char *name() const override { return "kvt"; }
  bool not_found(int rc) const override { return rc == KVT_NOTFOUND; }
  bool key_exists(int rc) const override { return rc == KVT_KEYEXIST; }
  bool lock_failure(int) const override { return false; }
  const char *error_text(int rc) const override { return kvt_strerror(rc); }

  int begin_read(Operation *op) override;
  int find(Operation *op, berval *ndn, Entry **e, int matched) override;
  void give_back(Operation *op, Entry *e) override;
  int children(Operation *op, Entry *e) override;
  void end_read(Operation *op) override;

  int begin_write(Operation *op) override;
  int next_id(Operation *op, ID *id) override;
  int dn_add(Operation *op, Entry *parent, Entry *e) override;
  int dn_delete(Operation *op, Entry *parent, Entry *e) override;
  int index_entry(Operation *op, int opid, Entry *e) override;
  int index_values(Operation *op, AttributeDescription *desc, BervalArray vals, ID id,
                   int opid) override;
  AttrIndex *index_mask(Operation *op, AttributeDescription *desc, berval *name) override {
    return kvt_index_mask(op->o_bd, desc, name);
  }
  int entry_add(Operation *op, Entry *e) override;
  int entry_update(Operation *op, Entry *e) override {
    return kvt_id2entry_update(op, txn(), nullptr, e);
  }
  int entry_delete(Operation *op, Entry *e) override;
  int end_write(Operation *op, bool noop, const Change &change) override;
  int abort_write(Operation *op) override;

 private:
  void close_cursors();
  int open_dn_cursor();
  KvtTxnHandle *txn() const { return moi_ != nullptr ? moi_->ko_txn : nullptr; }

  // The subtree count the look-ups of the attempt found for an entry (1 for a new one).
  ID subtree_count(ID id) const;

  kvt_info *ki_;
  std::vector<std::pair<ID, ID>> counts_;
  ID cursor_at_ = NOID;  // the entry the DN cursor stands on after a look-up
  kvt_op_info own_{};
  kvt_op_info *moi_ = nullptr;
  bool writer_ = false;
  KvtCursorHandle *dn_cursor_ = nullptr;
  KvtCursorHandle *id_cursor_ = nullptr;
};
