// Child transactions: a write transaction may open one child at a time, which sees everything
// its parent did, changes pages privately and either commits into the parent or aborts and
// leaves the parent exactly as it was.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "file.h"
#include "internal.h"

namespace kvt {

namespace {

// Number of page numbers present in both ascending dirty lists.
uint64_t common_pages(const Kid2l *a, const Kid2l *b) {
  uint64_t i = a[0].mid, j = b[0].mid, common = 0;
  while (i && j) {
    if (a[i].mid == b[j].mid) {
      common++;
      i--;
      j--;
    } else if (a[i].mid > b[j].mid) {
      i--;
    } else {
      j--;
    }
  }
  return common;
}

// Merges the child's dirty list into the parent's, which has room for `merged` entries.
// Both ascend by page number; the merged list is filled from its end, taking the larger
// entry of either list each time. Where both hold a page the child's copy replaces the
// parent's, whose buffer is given back.
void merge_dirty(KvtEnvHandle *env, Kid2l *dst, const Kid2l *src, uint64_t merged) {
  uint64_t i = dst[0].mid, j = src[0].mid, pos = merged;
  while (j) {
    uint64_t pgno = src[j].mid;
    while (i && dst[i].mid > pgno) dst[pos--] = dst[i--];
    if (i && dst[i].mid == pgno) {
      kvt_dpage_free(env, static_cast<Page *>(dst[i].mptr));
      i--;
    }
    dst[pos--] = src[j--];
  }
  dst[0].mid = merged;
}

// Copies the stack of one cursor onto another.
void copy_stack(const KvtCursorHandle *from, KvtCursorHandle *to) {
  to->mc_snum = from->mc_snum;
  to->mc_top = from->mc_top;
  for (unsigned i = 0; i < from->mc_snum; i++) {
    to->mc_pg[i] = from->mc_pg[i];
    to->mc_ki[i] = from->mc_ki[i];
  }
}

// A copy of a parent's cursor for the child: same position and flags, but the child's
// database record and handle state. A duplicates sub-cursor is copied with its own records.
KvtCursorHandle *shadow_one(const KvtCursorHandle *src, KvtTxnHandle *child) {
  KvtXCursor *smx = src->mc_xcursor;
  size_t size = smx ? sizeof(KvtCursorCouple) : sizeof(KvtCursorHandle);
  auto *mc = static_cast<KvtCursorHandle *>(kvt_malloc(size));
  if (!mc) return nullptr;
  KvtDbi dbi = src->mc_dbi;
  mc->mc_next = nullptr;
  mc->mc_backup = const_cast<KvtCursorHandle *>(src);
  mc->mc_txn = child;
  mc->mc_dbi = dbi;
  mc->mc_db = &child->mt_dbs[dbi];
  mc->mc_dbx = src->mc_dbx;
  mc->mc_dbflag = &child->mt_dbflags[dbi];
  mc->mc_flags = src->mc_flags | C_SHADOW_COPY;
  copy_stack(src, mc);
  mc->mc_xcursor = nullptr;
  if (smx) {
    KvtXCursor *mx = &reinterpret_cast<KvtCursorCouple *>(mc)->mx;
    mx->mx_db = smx->mx_db;
    mx->mx_dbx = smx->mx_dbx;
    mx->mx_dbflag = smx->mx_dbflag;
    KvtCursorHandle *xc = &mx->mx_cursor;
    const KvtCursorHandle *sxc = &smx->mx_cursor;
    xc->mc_next = nullptr;
    xc->mc_backup = nullptr;
    xc->mc_xcursor = nullptr;
    xc->mc_txn = child;
    xc->mc_dbi = sxc->mc_dbi;
    xc->mc_db = &mx->mx_db;
    xc->mc_dbx = &mx->mx_dbx;
    xc->mc_dbflag = &mx->mx_dbflag;
    xc->mc_flags = sxc->mc_flags;
    copy_stack(sxc, xc);
    mc->mc_xcursor = mx;
  }
  return mc;
}

// Hands a copy's position back to its source cursor in the parent, its duplicates
// sub-cursor included, so that the source stands where the copy stood in the child.
void write_back(const KvtCursorHandle *copy, KvtCursorHandle *src) {
  copy_stack(copy, src);
  src->mc_flags = (copy->mc_flags & ~(C_SHADOW_COPY | C_OWNED)) | (src->mc_flags & C_OWNED);
  if (copy->mc_xcursor && src->mc_xcursor) {
    const KvtXCursor *cmx = copy->mc_xcursor;
    KvtXCursor *smx = src->mc_xcursor;
    smx->mx_db = cmx->mx_db;
    smx->mx_dbflag = cmx->mx_dbflag;
    smx->mx_dbx.md_name = cmx->mx_dbx.md_name;
    smx->mx_dbx.md_cmp = cmx->mx_dbx.md_cmp;
    copy_stack(&cmx->mx_cursor, &smx->mx_cursor);
    smx->mx_cursor.mc_flags = cmx->mx_cursor.mc_flags;
  }
}

} // namespace

int kvt_cursor_shadow(KvtTxnHandle *parent, KvtTxnHandle *child) {
  for (KvtDbi dbi = 0; dbi < parent->mt_numdbs; dbi++) {
    for (KvtCursorHandle *src = parent->mt_cursors[dbi]; src; src = src->mc_next) {
      KvtCursorHandle *mc = shadow_one(src, child);
      if (!mc) return ENOMEM;
      mc->mc_next = child->mt_cursors[dbi];
      child->mt_cursors[dbi] = mc;
    }
  }
  return 0;
}

void kvt_cursor_merge(KvtTxnHandle *child) {
  for (KvtDbi dbi = 0; dbi < child->mt_env->me_maxdbs; dbi++) {
    KvtCursorHandle *mc = child->mt_cursors[dbi];
    child->mt_cursors[dbi] = nullptr;
    while (mc) {
      KvtCursorHandle *next = mc->mc_next;
      if (mc->mc_flags & C_SHADOW_COPY) {
        write_back(mc, mc->mc_backup);
        free(mc);
      } else if (mc->mc_flags & C_OWNED) {
        free(mc);
      } else {
        mc->mc_next = nullptr;
      }
      mc = next;
    }
  }
}

int kvt_txn_begin_child(KvtTxnHandle *parent, KvtTxnHandle **out) {
  KvtEnvHandle *env = parent->mt_env;
  KvtTxnHandle *txn = kvt_txn_alloc(env, true);
  if (!txn) return ENOMEM;
  auto discard = [txn] {
    kvt_kidl_free(txn->mt_free_pgs);
    free(txn->mt_dirty_list);
    free(txn);
    return ENOMEM;
  };
  txn->mt_free_pgs = kvt_kidl_alloc();
  txn->mt_dirty_list = static_cast<Kid2l *>(kvt_malloc(KVT_IDL_UM_SIZE * sizeof(Kid2l)));
  if (!txn->mt_free_pgs || !txn->mt_dirty_list) return discard();
  txn->mt_free_pgs[0] = 0;
  txn->mt_dirty_list[0].mid = 0;

  txn->mt_txnid = parent->mt_txnid;
  txn->mt_toggle = parent->mt_toggle;
  txn->mt_dirty_room = parent->mt_dirty_room;
  txn->mt_next_pgno = parent->mt_next_pgno;
  txn->mt_numdbs = parent->mt_numdbs;
  txn->mt_dbxs = parent->mt_dbxs;
  std::memcpy(txn->mt_dbs, parent->mt_dbs, parent->mt_numdbs * sizeof(KvtDbRecord));
  std::memcpy(txn->mt_dbflags, parent->mt_dbflags, parent->mt_numdbs);

  // The child consumes a private copy of the reclaimed pages; the parent's list is kept
  // for an abort.
  txn->mt_saved_pglast = env->me_pglast;
  txn->mt_saved_pgused_n = env->me_pgused_n;
  txn->mt_saved_pghead = env->me_pghead;
  txn->mt_saved_pgfree = env->me_pgfree;
  if (env->me_pghead) {
    size_t bytes = (env->me_pghead[0] + 1) * sizeof(uint64_t);
    auto *copy = static_cast<uint64_t *>(kvt_malloc(bytes));
    if (!copy) return discard();
    std::memcpy(copy, env->me_pghead, bytes);
    env->me_pghead = env->me_pgfree = copy;
  }

  parent->mt_child = txn;
  txn->mt_parent = parent;
  if (int rc = kvt_cursor_shadow(parent, txn)) {
    kvt_txn_abort(txn);
    return rc;
  }
  *out = txn;
  return 0;
}

void kvt_txn_end_child(KvtTxnHandle *txn) {
  KvtEnvHandle *env = txn->mt_env;
  env->me_pglast = txn->mt_saved_pglast;
  env->me_pgused_n = txn->mt_saved_pgused_n;
  env->me_pghead = txn->mt_saved_pghead;
  env->me_pgfree = txn->mt_saved_pgfree;
  txn->mt_saved_pghead = txn->mt_saved_pgfree = nullptr;
  txn->mt_parent->mt_child = nullptr;
  kvt_kidl_free(txn->mt_free_pgs);
  free(txn->mt_dirty_list);
  txn->mt_free_pgs = nullptr;
  txn->mt_dirty_list = nullptr;
}

int kvt_txn_commit_child(KvtTxnHandle *txn) {
  KvtTxnHandle *parent = txn->mt_parent;
  KvtEnvHandle *env = txn->mt_env;
  // Pages the child copied from its parent replace the parent's entries; pages it copied
  // from further up, and its own new pages, add to the parent's list, which may not hold
  // more than its limit.
  uint64_t merged = parent->mt_dirty_list[0].mid + txn->mt_dirty_list[0].mid -
                    common_pages(parent->mt_dirty_list, txn->mt_dirty_list);
  if (merged > KVT_IDL_UM_MAX) {
    kvt_txn_abort(txn);
    return KVT_TXN_FULL;
  }
  if (kvt_kidl_append_list(&parent->mt_free_pgs, txn->mt_free_pgs) != 0) {
    kvt_txn_abort(txn);
    return ENOMEM;
  }
  kvt_kidl_free(txn->mt_free_pgs);
  txn->mt_free_pgs = nullptr;

  parent->mt_next_pgno = txn->mt_next_pgno;
  parent->mt_flags |= txn->mt_flags;
  kvt_cursor_merge(txn);
  std::memcpy(parent->mt_dbs, txn->mt_dbs, txn->mt_numdbs * sizeof(KvtDbRecord));
  std::memcpy(parent->mt_dbflags, txn->mt_dbflags, txn->mt_numdbs);
  parent->mt_numdbs = txn->mt_numdbs;

  merge_dirty(env, parent->mt_dirty_list, txn->mt_dirty_list, merged);
  free(txn->mt_dirty_list);
  parent->mt_dirty_room = txn->mt_dirty_room;

  parent->mt_child = nullptr;
  // The environment keeps the free-list state as the child left it; the parent's list of
  // reclaimed pages from before the child is no longer needed.
  free(txn->mt_saved_pgfree);
  free(txn);
  return 0;
}

} // namespace kvt
