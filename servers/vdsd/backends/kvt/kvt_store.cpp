// The kvt store of the shared operation logic. A write opens the DN cursor at its first look-up
// and writes the DN index through it, and numbers and stores the new entry through a cursor of
// the entry store; both are closed once their records are written or the attempt ends.
#include "backends/kvt/kvt_store.h"

#include "backends/kvt/kvt_update.h"
#include "daemon/daemon.h"
#include "vds/ldap.h"

// Maps the store interface onto the kvt library within one transaction. begin_read or begin_write
// must come first: it sets moi_, from which txn() supplies the transaction to the later calls. In
// a write, find leaves behind the subtree counts and the cursor's position, and dn_add and
// dn_delete build on both. end_write and abort_write close the cursors before they end the
// transaction, and the destructor closes whatever is still open.
KvtStore::KvtStore(Operation *op) : ki_(static_cast<kvt_info *>(op->o_bd->be_private)) {}

KvtStore::~KvtStore() { close_cursors(); }

void KvtStore::close_cursors() {
  if (dn_cursor_ != nullptr) kvt_cursor_close(dn_cursor_);
  if (id_cursor_ != nullptr) kvt_cursor_close(id_cursor_);
  dn_cursor_ = id_cursor_ = nullptr;
}

// moi_ starts at the store's own record, and kvt_opinfo_get may point it at a caller's instead.
// After a failure it is null, so end_read has nothing to finish.
int KvtStore::begin_read(Operation *op) {
  moi_ = &own_;
  const int rc = kvt_opinfo_get(op, ki_, 1, &moi_);
  if (rc != 0) moi_ = nullptr;
  return rc;
}

int KvtStore::find(Operation *op, berval *ndn, Entry **e, int matched) {
  *e = nullptr;
  if (writer_) {
    if (const int rc = open_dn_cursor(); rc != 0) return rc;
  }
  ID nsubs = 0;
  const int rc = kvt_dn2entry(op, txn(), dn_cursor_, ndn, e, writer_ ? &nsubs : nullptr, matched);
  // A failed look-up leaves the position unknown, so dn_delete will look the entry up again.
  cursor_at_ = rc == 0 ? (*e)->e_id : NOID;
  if (rc == 0 && writer_) counts_.emplace_back((*e)->e_id, nsubs);
  return rc;
}

ID KvtStore::subtree_count(ID id) const {
  // With (7, 3) recorded, ID 7 gives 3, while an ID that no look-up found gives 1, the entry
  // alone.
  for (const auto &[found, count] : counts_)
    if (found == id) return count;
  return 1;
}

void KvtStore::give_back(Operation *op, Entry *e) {
  if (e != nullptr) kvt_entry_return(op, e);
}

int KvtStore::children(Operation *op, Entry *e) { return kvt_dn2id_children(op, txn(), e); }

void KvtStore::end_read(Operation *op) {
  // A caller's record is left alone, since the caller still uses its transaction.
  if (moi_ == &own_) kvt_ops::opinfo_done(op, moi_, false);
  moi_ = nullptr;
}

int KvtStore::begin_write(Operation *op) {
  moi_ = &own_;
  writer_ = true;
  const int rc = kvt_opinfo_get(op, ki_, 0, &moi_);
  if (rc != 0) moi_ = nullptr;
  return rc;
}

int KvtStore::next_id(Operation *op, ID *id) {
  // The cursor stays open after the ID is handed out, because entry_add stores the entry through
  // it.
  if (id_cursor_ == nullptr) {
    const int rc = kvt_cursor_open(txn(), ki_->ki_dbis[KVT_ID2E], &id_cursor_);
    if (rc != 0) {
      id_cursor_ = nullptr;
      return rc;
    }
  }
  return kvt_next_id(op->o_bd, id_cursor_, id);
}

int KvtStore::open_dn_cursor() {
  if (dn_cursor_ != nullptr) return 0;
  const int rc = kvt_cursor_open(txn(), ki_->ki_dbis[KVT_DN2I], &dn_cursor_);
  // Null keeps close_cursors from closing a handle that never opened.
  if (rc != 0) dn_cursor_ = nullptr;
  return rc;
}

int KvtStore::dn_add(Operation *op, Entry *parent, Entry *e) {
  if (const int orc = open_dn_cursor(); orc != 0) return orc;
  cursor_at_ = NOID;
  // A moved entry takes along the count its look-up found, so a recorded 5 is added as 5; a new
  // entry adds 1.
  const int rc = kvt_dn2id_add(op, dn_cursor_, dn_cursor_, parent->e_id, subtree_count(e->e_id), e);
  kvt_cursor_close(dn_cursor_);
  dn_cursor_ = nullptr;
  return rc;
}

int KvtStore::dn_delete(Operation *op, Entry *, Entry *e) {
  if (const int rc = open_dn_cursor(); rc != 0) return rc;
  // The delete takes the entry's link record from where the cursor stands: on the entry.
  if (cursor_at_ != e->e_id) {
    // This look-up is done for its effect on the cursor; the ID it returns is not used.
    ID id = NOID;
    const int rc = kvt_dn2id(op, txn(), dn_cursor_, &e->e_nname, &id, nullptr, nullptr, nullptr);
    if (rc != 0) return rc;
  }
  cursor_at_ = NOID;
  return kvt_dn2id_delete(op, dn_cursor_, e->e_id, subtree_count(e->e_id));
}

int KvtStore::index_entry(Operation *op, int opid, Entry *e) {
  return kvt_index_entry(op, txn(), opid, e);
}

int KvtStore::index_values(Operation *op, AttributeDescription *desc, BervalArray vals, ID id,
                           int opid) {
  return kvt_index_values(op, txn(), desc, vals, id, opid);
}

int KvtStore::entry_add(Operation *op, Entry *e) {
  return kvt_id2entry_add(op, txn(), id_cursor_, e);
}

int KvtStore::entry_delete(Operation *op, Entry *e) {
  return kvt_id2entry_delete(op->o_bd, txn(), e);
}

int KvtStore::end_write(Operation *op, bool noop, const Change &) {
  close_cursors();
  KvtTxnHandle *t = txn();
  const int rc = kvt_ops::end_write(op, &own_, &moi_, t, noop);
  moi_ = nullptr;
  return rc;
}

int KvtStore::abort_write(Operation *op) {
  close_cursors();
  if (moi_ == &own_) kvt_ops::opinfo_done(op, moi_, true);
  moi_ = nullptr;
  return 0;
}

int repeat_read(Operation *op, OpStore &store, int (*look)(Operation *, OpStore &, void *),
                void *arg) {
  // A KvtStore reports no lock failures, so its look runs once.
  for (;;) {
    const int rc = look(op, store, arg);
    if (!store.lock_failure(rc) || op->o_abandon.load() != 0 || vdsd_shutdown.load() != 0)
      return rc;
    if (const int renewed = store.renew_read(op); renewed != 0) return renewed;
  }
}
