// Entries by DN for the operations and for other modules: the DN-to-entry look-up with the
// closest ancestor as matched entry, and the entry fetch and release slots, which keep the
// entry locks of entries handed out under the thread's reader transaction (or the operation's
// own) on the operation's record.
#include "backends/bdb/bdb_cache.h"
#include "base/run_mode.h"
#include "base/thread_settings.h"
#include "base/log.h"
#include "memory/memory.h"
#include "schema/attribute_description.h"
#include "schema/object_class.h"
#include "vds/ldap.h"

namespace {

bool server_mode() { return vdsMode == VDS_SERVER_MODE; }

void release_node(EntryInfo *ei) { ldap_pvt_thread_mutex_unlock(&ei->ei_mutex); }

}  // namespace

void *bdb_op_alloc(Operation *op, std::size_t size) {
  const BerMemoryFunctions *mf = op->o_hdr != nullptr ? op->o_hdr->oh_tmp_mfuncs : nullptr;
  void *ctx = op->o_hdr != nullptr ? op->o_hdr->oh_tmp_memctx : nullptr;
  if (mf != nullptr) return mf->bmf_calloc(1, size, ctx);
  return ch_calloc(1, size);
}

void bdb_op_release(Operation *op, void *p) {
  const BerMemoryFunctions *mf = op->o_hdr != nullptr ? op->o_hdr->oh_tmp_mfuncs : nullptr;
  void *ctx = op->o_hdr != nullptr ? op->o_hdr->oh_tmp_memctx : nullptr;
  if (mf != nullptr)
    mf->bmf_free(p, ctx);
  else
    ch_free(p);
}

bdb_op_info *bdb_op_info_find(Operation *op, bdb_info *bi) {
  for (OperationExtra *oe = op->o_extra; oe != nullptr; oe = oe->oe_next)
    if (oe->oe_key == bi) return reinterpret_cast<bdb_op_info *>(oe);
  return nullptr;
}

int bdb_dn2entry(Operation *op, DB_TXN *txn, berval *dn, EntryInfo **res, int matched,
                 DB_LOCK *lock) {
  vds_log(VDS_LOG_TRACE, "bdb_dn2entry(\"%s\")\n", dn->bv_val != nullptr ? dn->bv_val : "");
  *res = nullptr;
  EntryInfo *ei = nullptr;
  int rc = bdb_cache_find_ndn(op, txn, dn, &ei);
  if (rc == 0) {
    // The node comes back locked; the find releases it.
    rc = bdb_cache_find_id(op, txn, ei->ei_id, &ei, FIND_LOCKED, lock);
    if (rc == 0) {
      *res = ei;
    } else if (rc == DB_NOTFOUND && matched && ei->ei_parent != nullptr) {
      EntryInfo *parent = ei->ei_parent;
      const int prc = bdb_cache_find_id(op, txn, parent->ei_id, &parent, 0, lock);
      if (prc != 0) rc = prc;
      *res = parent;
    }
    return rc;
  }
  if (rc == DB_NOTFOUND && matched && ei != nullptr) {
    *res = ei;
    if (ei->ei_id != 0) {
      const int prc = bdb_cache_find_id(op, txn, ei->ei_id, &ei, FIND_LOCKED, lock);
      if (prc != 0) rc = prc;
    } else {
      release_node(ei);
      if (lock != nullptr) {
        *lock = DB_LOCK{};
        lock->mode = DB_LOCK_NG;
      }
    }
    return rc;
  }
  if (ei != nullptr) release_node(ei);
  return rc;
}

int bdb_entry_release(Operation *op, Entry *e, int rw) {
  BackendDB *be = op->o_bd;
  auto *bi = static_cast<bdb_info *>(be->be_private);
  if (!server_mode()) {
    if (auto *ei = static_cast<EntryInfo *>(e->e_private); ei != nullptr) ei->ei_entry = nullptr;
    e->e_private = nullptr;
    return bdb_entry_return(e);
  }
  if (e->e_private == nullptr) return bdb_entry_return(e);
  bdb_op_info *boi = bdb_op_info_find(op, bi);
  if (boi == nullptr || boi->oi_txn != nullptr) return 0;  // the lock ends with the transaction
  bdb_lock_rec **link = &boi->oi_locks;
  while (*link != nullptr && (*link)->lr_id != e->e_id) link = &(*link)->lr_next;
  if (*link != nullptr) {
    bdb_lock_rec *rec = *link;
    bdb_cache_return_entry_rw(bi, e, rw, &rec->lr_lock);
    *link = rec->lr_next;
    const bool in_op_reader = (rec->lr_flags & BDB_LOCK_IN_OP_READER) != 0;
    if ((rec->lr_flags & 0x1) == 0)
      bdb_op_release(op, rec);
    else
      rec->lr_flags = 0;
    // The lock is given back: the operation's own reader it was taken in may end now.
    if (in_op_reader) bdb_reader_put(op, bi->bi_env);
  }
  if (boi->oi_locks == nullptr) {
    for (OperationExtra **oe = &op->o_extra; *oe != nullptr; oe = &(*oe)->oe_next)
      if (*oe == &boi->oi_oe) {
        *oe = boi->oi_oe.oe_next;
        break;
      }
    if ((boi->oi_flags & 0x1) == 0) bdb_op_release(op, boi);
  }
  return 0;
}

int bdb_entry_get(Operation *op, berval *ndn, ObjectClass *oc, AttributeDescription *at, int rw,
                  Entry **ent) {
  BackendDB *be = op->o_bd;
  auto *bi = static_cast<bdb_info *>(be->be_private);
  vds_log(VDS_LOG_ARGS, "=> bdb_entry_get: ndn: \"%s\"\n", ndn->bv_val);
  vds_log(VDS_LOG_ARGS, "=> bdb_entry_get: oc: \"%s\", at: \"%s\"\n",
          oc != nullptr ? oc->soc_cname.bv_val : "(null)",
          at != nullptr ? at->ad_name.bv_val : "(null)");
  bdb_op_info *boi = bdb_op_info_find(op, bi);
  DB_TXN *txn = boi != nullptr ? boi->oi_txn : nullptr;
  bool op_reader = false;
  if (txn == nullptr && bdb_reader_get(op, bi->bi_env, &txn, &op_reader) != 0) return LDAP_OTHER;
  // An operation's own reader is given back on the way out, unless an entry handed out under
  // it keeps it (until bdb_entry_release gives that entry's lock back).
  struct OpReaderHold {
    Operation *op;
    DB_ENV *env;
    bool held;
    ~OpReaderHold() {
      if (held) bdb_reader_put(op, env);
    }
  } hold{op, bi->bi_env, op_reader};

  DB_LOCK lock;
  lock.mode = DB_LOCK_NG;
  EntryInfo *ei = nullptr;
  int rc = bdb_dn2entry(op, txn, ndn, &ei, 0, &lock);
  if (rc == DB_LOCK_DEADLOCK || rc == DB_LOCK_NOTGRANTED) {
    if (boi != nullptr) boi->oi_error = rc;
    return LDAP_BUSY;
  }
  if (rc != 0 && rc != DB_NOTFOUND) {
    if (boi != nullptr) boi->oi_error = rc;
    return rc == LDAP_BUSY ? LDAP_BUSY : LDAP_OTHER;
  }
  Entry *e = ei != nullptr ? ei->ei_entry : nullptr;
  if (e == nullptr) {
    vds_log(VDS_LOG_ACL, "=> bdb_entry_get: cannot find entry: \"%s\"\n", ndn->bv_val);
    return LDAP_NO_SUCH_OBJECT;
  }
  vds_log(VDS_LOG_ACL, "=> bdb_entry_get: found entry: \"%s\"\n", ndn->bv_val);
  rc = 0;
  if (oc != nullptr && !is_entry_objectclass(e, oc, 1)) {
    vds_log(VDS_LOG_ACL, "<= bdb_entry_get: failed to find objectClass %s\n",
            oc->soc_cname.bv_val);
    rc = LDAP_NO_SUCH_ATTRIBUTE;
  } else if (at != nullptr && attr_find(e->e_attrs, at) == nullptr) {
    vds_log(VDS_LOG_ACL, "<= bdb_entry_get: failed to find attribute %s\n",
            at->ad_name.bv_val);
    rc = LDAP_NO_SUCH_ATTRIBUTE;
  }
  if (rc != 0) {
    bdb_cache_return_entry_rw(bi, e, rw, &lock);
  } else if (server_mode()) {
    *ent = e;
    if (boi == nullptr) {
      boi = static_cast<bdb_op_info *>(bdb_op_alloc(op, sizeof(bdb_op_info)));
      boi->oi_oe.oe_key = bi;
      boi->oi_oe.oe_next = op->o_extra;
      op->o_extra = &boi->oi_oe;
    }
    if (boi->oi_txn == nullptr) {
      auto *rec = static_cast<bdb_lock_rec *>(bdb_op_alloc(op, sizeof(bdb_lock_rec)));
      rec->lr_lock = lock;
      rec->lr_id = e->e_id;
      if (op_reader) {
        rec->lr_flags = BDB_LOCK_IN_OP_READER;
        hold.held = false;
      }
      rec->lr_next = boi->oi_locks;
      boi->oi_locks = rec;
    }
  } else {
    *ent = entry_dup(e);
    bdb_cache_return_entry_rw(bi, e, rw, &lock);
  }
  vds_log(VDS_LOG_TRACE, "bdb_entry_get: rc=%d\n", rc);
  return rc;
}
