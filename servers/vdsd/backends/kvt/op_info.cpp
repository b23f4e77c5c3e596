// How an operation finds its transaction: the per-operation record on o_extra, the read-only
// transaction each worker thread keeps per environment between operations with the cursors
// its operations gave back, and the entry fetch and release that other modules call.
#include "backends/kvt/kvt_backend.h"
#include "base/log.h"
#include "base/run_mode.h"
#include "memory/memory.h"
#include "schema/attribute_description.h"
#include "schema/object_class.h"

namespace {

// The block comes zeroed, from the operation's own memory context when it has a header and from
// the heap otherwise. op_free repeats the same o_hdr test to pick the matching release, so the
// header must not be set or cleared between the two calls.
void *op_alloc(Operation *op, ber_len_t size) {
  return op->o_hdr != nullptr ? vds_sl_calloc(1, size, op->o_hdr->oh_tmp_memctx)
                              : ch_calloc(1, size);
}

void op_free(Operation *op, void *block) {
  if (op->o_hdr != nullptr)
    vds_sl_free(block, op->o_hdr->oh_tmp_memctx);
  else
    ch_free(block);
}

// Walking the address of each link lets the head and a middle record be removed by the same
// assignment. A record that is not on the list leaves everything as it was.
void unlink_extra(Operation *op, OperationExtra *oe) {
  for (OperationExtra **p = &op->o_extra; *p != nullptr; p = &(*p)->oe_next)
    if (*p == oe) {
      *p = oe->oe_next;
      oe->oe_next = nullptr;
      return;
    }
}

// The key is the address of the database's kvt_info, so one operation can carry a record for each
// database it touches. The cast holds only while ko_extra is the first member of kvt_op_info. With
// two records under one key, the one pushed last is found.
kvt_op_info *find_opinfo(Operation *op, kvt_info *ki) {
  for (OperationExtra *oe = op->o_extra; oe != nullptr; oe = oe->oe_next)
    if (oe->oe_key == ki) return reinterpret_cast<kvt_op_info *>(oe);
  return nullptr;
}

// Pushing at the head makes find_opinfo meet this record before an older one with the same key;
// the write path of kvt_opinfo_get depends on that.
void push_opinfo(Operation *op, kvt_op_info *moi, kvt_info *ki) {
  moi->ko_extra.oe_key = ki;
  moi->ko_extra.oe_next = op->o_extra;
  op->o_extra = &moi->ko_extra;
}

ThreadContext *thread_ctx(Operation *op) {
  return op->o_hdr != nullptr ? op->o_hdr->oh_thread_ctx : nullptr;
}

}  // namespace

// What a worker thread keeps per environment between operations: its read-only transaction
// (reset between them) and cursors of that transaction that operations gave back, each renewed
// when it is taken again, so that none is used in a later snapshot as it was.
struct KvtReader {
  // With six cursors already kept, a seventh given back is closed instead.
  static constexpr int kCursors = 6;
  struct Kept {
    KvtCursorHandle *cursor;
    KvtDbi dbi;
  };
  KvtTxnHandle *kr_txn;
  Kept kr_kept[kCursors];
};

namespace {

// Zeroed memory matters here: a null cursor is what marks a slot of kr_kept as free.
KvtReader *reader_new(KvtTxnHandle *txn) {
  auto *r = static_cast<KvtReader *>(ch_calloc(1, sizeof(KvtReader)));
  r->kr_txn = txn;
  return r;
}

// The cursors first: closing one touches its transaction.
void reader_free(KvtReader *r) {
  for (KvtReader::Kept &k : r->kr_kept)
    if (k.cursor != nullptr) kvt_cursor_close(k.cursor);
  kvt_txn_abort(r->kr_txn);
  ch_free(r);
}

// Only the thread's own read transaction leads to a reader. For a write transaction, or a read
// transaction private to the operation, the result is null, and its cursors are then opened and
// closed directly.
KvtReader *reader_of(Operation *op, KvtTxnHandle *txn) {
  if (op == nullptr || op->o_bd == nullptr || txn == nullptr) return nullptr;
  kvt_op_info *moi = find_opinfo(op, static_cast<kvt_info *>(op->o_bd->be_private));
  if (moi == nullptr || moi->ko_reader == nullptr || moi->ko_reader->kr_txn != txn)
    return nullptr;
  return moi->ko_reader;
}

}  // namespace

int kvt_cursor_take(Operation *op, KvtTxnHandle *txn, KvtDbi dbi, KvtCursorHandle **mc) {
  if (KvtReader *r = reader_of(op, txn)) {
    for (KvtReader::Kept &k : r->kr_kept)
      if (k.cursor != nullptr && k.dbi == dbi) {
        KvtCursorHandle *kept = k.cursor;
        // The slot is emptied before the renewal, so the cursor has one owner at a time: if the
        // renewal fails it is closed here, and reader_free cannot close it a second time.
        k.cursor = nullptr;
        const int rc = kvt_cursor_renew(txn, kept);
        if (rc != 0) {
          kvt_cursor_close(kept);
          return rc;
        }
        *mc = kept;
        return 0;
      }
  }
  return kvt_cursor_open(txn, dbi, mc);
}

// Call this while the operation's record is still on o_extra and its transaction still set;
// without them reader_of finds nothing and the cursor is closed rather than kept.
void kvt_cursor_give(Operation *op, KvtCursorHandle *mc) {
  if (mc == nullptr) return;
  if (KvtReader *r = reader_of(op, kvt_cursor_txn(mc)))
    for (KvtReader::Kept &k : r->kr_kept)
      if (k.cursor == nullptr) {
        k = KvtReader::Kept{mc, kvt_cursor_dbi(mc)};
        return;
      }
  kvt_cursor_close(mc);
}

// On entry *moip is the caller's own record, or null to have one allocated. On success it is the
// record in use, which may be an older one already on the operation, so a caller that must know
// whether it owns the transaction compares the two pointers, as kvt_ops::end_write does.
int kvt_opinfo_get(Operation *op, kvt_info *ki, int rdonly, kvt_op_info **moip) {
  BER_ASSERT(op != nullptr);
  if (ki == nullptr || moip == nullptr) return -1;
  ThreadContext *ctx = thread_ctx(op);

  kvt_op_info *moi = find_opinfo(op, ki);
  if (moi == nullptr) {
    moi = *moip;
    if (moi == nullptr) {
      moi = static_cast<kvt_op_info *>(op_alloc(op, sizeof(kvt_op_info)));
      // This flag is what later lets kvt_entry_release count down and free the record; one
      // supplied by a caller lacks it and is left alone there.
      moi->ko_flags = KVT_OPINFO_ALLOCATED;
    }
    push_opinfo(op, moi, ki);
    // A caller's record may hold anything in these fields, so they are set here. ko_flags is not,
    // and must arrive initialized.
    moi->ko_refs = 0;
    moi->ko_txn = nullptr;
    moi->ko_reader = nullptr;
    moi->ko_dn_gen = KVT_DN_GEN_NONE;
  }

  if (!rdonly) {
    // A write needs its own transaction, never the thread's cached reader.
    if ((moi->ko_flags & KVT_OPINFO_READER) != 0 && *moip != nullptr && *moip != moi) {
      // The caller's record goes in front of the reader's. For example, after a kvt_entry_get has
      // left a reader record, a write pushes its own; look-ups find the writer until opinfo_done
      // unlinks it, and then the reader again.
      moi = *moip;
      moi->ko_flags = 0;
      moi->ko_refs = 0;
      moi->ko_txn = nullptr;
      moi->ko_reader = nullptr;
      push_opinfo(op, moi, ki);
    }
    ++moi->ko_refs;
    // A further write request in the same operation finds the transaction set and joins it:
    // ko_refs goes from 1 to 2 and nothing new begins.
    if (moi->ko_txn == nullptr) {
      moi->ko_dn_gen = KVT_DN_GEN_NONE;
      const int rc = kvt_txn_begin(ki->ki_env, nullptr, 0, &moi->ko_txn);
      if (rc != 0) {
        vds_log(VDS_LOG_ANY, "kvt_opinfo_get: err %s(%d)\n", kvt_strerror(rc), rc);
        moi->ko_txn = nullptr;
        return rc;
      }
    }
    *moip = moi;
    return 0;
  }

  bool renew = false;
  std::uint64_t gen_before = KVT_DN_GEN_NONE;
  if (moi->ko_txn == nullptr) {
    // The generation is read before the snapshot is taken and handed to kvt_dn_gen_settled
    // afterwards. Loading it later would lose the value that held before the transaction began.
    gen_before = kvt_dn_gen_load(ki);
    // Without a thread context nothing can keep a reader between operations, so the transaction is
    // private. KVT_OPINFO_READER stays unset, which makes opinfo_done abort it instead of
    // resetting it.
    if (ctx == nullptr) {
      const int rc = kvt_txn_begin(ki->ki_env, nullptr, KVT_READ_ONLY, &moi->ko_txn);
      if (rc != 0) {
        vds_log(VDS_LOG_ANY, "kvt_opinfo_get: err %s(%d)\n", kvt_strerror(rc), rc);
        moi->ko_txn = nullptr;
      }
      moi->ko_dn_gen = rc == 0 ? kvt_dn_gen_settled(ki, gen_before) : KVT_DN_GEN_NONE;
      ++moi->ko_refs;
      *moip = moi;
      return rc;
    }
    void *data = nullptr;
    // A failed look-up means this thread has no reader for the environment yet. The key is the
    // environment, so each one gets its own reader.
    if (ldap_pvt_thread_pool_getkey(ctx, ki->ki_env, &data, nullptr) != 0) {
      KvtTxnHandle *txn = nullptr;
      int rc = kvt_txn_begin(ki->ki_env, nullptr, KVT_READ_ONLY, &txn);
      if (rc != 0) {
        vds_log(VDS_LOG_ANY, "kvt_opinfo_get: err %s(%d)\n", kvt_strerror(rc), rc);
        return rc;
      }
      KvtReader *reader = reader_new(txn);
      rc = ldap_pvt_thread_pool_setkey(ctx, ki->ki_env, reader, kvt_reader_free, nullptr, nullptr);
      moi->ko_txn = txn;
      moi->ko_dn_gen = kvt_dn_gen_settled(ki, gen_before);
      if (rc != 0) {
        // The thread's context has no room left for this environment's reader (each database
        // the thread reads keeps one there): the transaction serves this operation alone and
        // ends with it, as without a context.
        ch_free(reader);
        vds_log(VDS_LOG_TRACE, "kvt_opinfo_get: thread_pool_setkey failed err (%d)\n", rc);
        ++moi->ko_refs;
        *moip = moi;
        return 0;
      }
      moi->ko_reader = reader;
    } else {
      moi->ko_reader = static_cast<KvtReader *>(data);
      moi->ko_txn = moi->ko_reader->kr_txn;
      // A kept transaction was reset when its last operation finished and needs a renewal before
      // use; one begun just above is already live.
      renew = true;
    }
    moi->ko_flags |= KVT_OPINFO_READER;
  }
  if (moi->ko_refs < 1) moi->ko_refs = 0;
  if (renew)
    moi->ko_dn_gen = kvt_txn_renew(moi->ko_txn) == 0 ? kvt_dn_gen_settled(ki, gen_before)
                                                      : KVT_DN_GEN_NONE;
  ++moi->ko_refs;
  *moip = moi;
  return 0;
}

void kvt_reader_free(void *, void *data) {
  if (data != nullptr) reader_free(static_cast<KvtReader *>(data));
}

void kvt_reader_flush(KvtEnvHandle *env) {
  ThreadContext *ctx = ldap_pvt_thread_pool_context();
  if (ctx == nullptr) return;
  void *data = nullptr;
  if (ldap_pvt_thread_pool_getkey(ctx, env, &data, nullptr) != 0) return;
  // The key is cleared before the reader is freed, so the thread's context never holds a pointer
  // to freed memory. Only the calling thread's reader is affected.
  ldap_pvt_thread_pool_setkey(ctx, env, nullptr, nullptr, nullptr, nullptr);
  reader_free(static_cast<KvtReader *>(data));
}

int kvt_entry_release(Operation *op, Entry *e, int) {
  kvt_entry_return(op, e);
  if (vdsMode != VDS_SERVER_MODE) return 0;
  auto *ki = static_cast<kvt_info *>(op->o_bd->be_private);
  kvt_op_info *moi = find_opinfo(op, ki);
  if (moi == nullptr || (moi->ko_flags & KVT_OPINFO_ALLOCATED) == 0) return 0;
  // Each successful kvt_entry_get leaves one reference behind. Two of them on an allocated record
  // make ko_refs 2; the first release brings it to 1 and keeps the snapshot, the second to 0 and
  // ends the record.
  if (--moi->ko_refs < 1) {
    kvt_txn_reset(moi->ko_txn);
    moi->ko_refs = 0;
    unlink_extra(op, &moi->ko_extra);
    op_free(op, moi);
  }
  return 0;
}

// On success the reference taken on the transaction stays with the entry, and the caller drops
// both through kvt_entry_release. On failure *ent is null once the look-up has run its course, and
// there is no entry to release.
int kvt_entry_get(Operation *op, berval *ndn, ObjectClass *oc, AttributeDescription *at, int rw,
                  Entry **ent) {
  auto *ki = static_cast<kvt_info *>(op->o_bd->be_private);
  vds_log(VDS_LOG_ARGS, "=> kvt_entry_get: ndn: \"%s\"\n", ndn->bv_val);
  vds_log(VDS_LOG_ARGS, "=> kvt_entry_get: oc: \"%s\", at: \"%s\"\n",
          oc != nullptr ? oc->soc_cname.bv_val : "(null)",
          at != nullptr ? at->ad_name.bv_val : "(null)");

  kvt_op_info *moi = nullptr;
  if (kvt_opinfo_get(op, ki, rw == 0, &moi) != 0) return LDAP_OTHER;

  Entry *e = nullptr;
  int rc = kvt_dn2entry(op, moi->ko_txn, nullptr, ndn, &e, nullptr, 0);
  if (rc == KVT_NOTFOUND || rc == 0) {
    // Not found is folded into success here because the null entry tests for it below and becomes
    // LDAP_NO_SUCH_OBJECT.
    rc = 0;
  } else if (rc == LDAP_BUSY) {
    return LDAP_BUSY;
  } else {
    return LDAP_OTHER;
  }
  if (e == nullptr) {
    vds_log(VDS_LOG_ACL, "=> kvt_entry_get: cannot find entry: \"%s\"\n", ndn->bv_val);
    rc = LDAP_NO_SUCH_OBJECT;
  } else {
    vds_log(VDS_LOG_ACL, "=> kvt_entry_get: found entry: \"%s\"\n", ndn->bv_val);
    if (oc != nullptr && !is_entry_objectclass(e, oc, 0)) {
      vds_log(VDS_LOG_ACL, "<= kvt_entry_get: failed to find objectClass %s\n",
              oc->soc_cname.bv_val);
      // A missing object class gives the same code as a missing attribute, so the caller cannot
      // tell the two apart by the result.
      rc = LDAP_NO_SUCH_ATTRIBUTE;
    } else if (at != nullptr && attr_find(e->e_attrs, at) == nullptr) {
      vds_log(VDS_LOG_ACL, "<= kvt_entry_get: failed to find attribute %s\n",
              at->ad_name.bv_val);
      rc = LDAP_NO_SUCH_ATTRIBUTE;
    }
  }
  if (rc != 0) {
    if (e != nullptr) kvt_entry_return(op, e);
    e = nullptr;
    // A count of 1 means no earlier user shares the transaction, so it can end here. The thread's
    // reader is only reset, for its next operation; a private transaction is aborted.
    if (moi->ko_refs == 1) {
      unlink_extra(op, &moi->ko_extra);
      if ((moi->ko_flags & KVT_OPINFO_READER) != 0)
        kvt_txn_reset(moi->ko_txn);
      else
        kvt_txn_abort(moi->ko_txn);
      op_free(op, moi);
    }
  }
  *ent = e;
  vds_log(VDS_LOG_TRACE, "kvt_entry_get: rc=%d\n", rc);
  return rc;
}
