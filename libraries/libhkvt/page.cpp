// Pages of a write transaction: fetching, allocation (freed pages are reused through
// freelist.cpp), copy on write, page buffers and freed-page bookkeeping.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "file.h"
#include "internal.h"

namespace kvt {

int kvt_page_get(KvtTxnHandle *txn, uint64_t pgno, Page **page) {
  KvtEnvHandle *env = txn->mt_env;
  if (!txn_read_only(txn) && !(env->me_flags & KVT_ENV_WRITE_MAP)) {
    for (KvtTxnHandle *t = txn; t; t = t->mt_parent) {
      const Kid2l *dl = t->mt_dirty_list;
      if (!dl[0].mid) continue;
      unsigned x = kvt_kid2l_search(dl, pgno);
      if (x <= dl[0].mid && dl[x].mid == pgno) {
        *page = static_cast<Page *>(dl[x].mptr);
        return 0;
      }
    }
  }
  if (pgno < txn->mt_next_pgno) {
    Page *mp = env->me_map + pgno * env->me_psize;
    if (!(txn_read_only(txn) && kvt_reader_checked(txn, pgno)) && !kvt_page_checked(txn, mp, pgno))
      return KVT_CORRUPTED;
    *page = mp;
    return 0;
  }
  return KVT_PAGE_NOTFOUND;
}

Page *kvt_page_malloc(KvtTxnHandle *txn, unsigned num) {
  KvtEnvHandle *env = txn->mt_env;
  if (num == 1 && env->me_dpages) {
    Page *p = static_cast<Page *>(env->me_dpages);
    env->me_dpages = *reinterpret_cast<void **>(p);
    return p;
  }
  // Fresh buffers start zeroed: the unused parts of a page reach the file.
  return static_cast<Page *>(kvt_calloc(num, env->me_psize));
}

void kvt_page_free(KvtEnvHandle *env, Page *page) {
  *reinterpret_cast<void **>(page) = env->me_dpages;
  env->me_dpages = page;
}

void kvt_dpage_free(KvtEnvHandle *env, Page *page) {
  if (is_overflow(page) && ov_pages(page) > 1)
    free(page);
  else
    kvt_page_free(env, page);
}

bool kvt_page_dirty_here(KvtTxnHandle *txn, const Page *page) {
  if (!is_dirty(page)) return false;
  if (!txn->mt_parent) return true;
  // In a child, a dirty page may be an ancestor's: only the child's own buffers (and the
  // duplicates sub-pages inside them) may be changed in place.
  const Kid2l *dl = txn->mt_dirty_list;
  unsigned x = kvt_kid2l_search(dl, hdr(page)->mp_pgno);
  if (x > dl[0].mid || dl[x].mid != hdr(page)->mp_pgno) return false;
  const Page *own = static_cast<const Page *>(dl[x].mptr);
  return page >= own && page < own + txn->mt_env->me_psize;
}

int kvt_pages_free(KvtTxnHandle *txn, uint64_t pgno, uint64_t count) {
  for (uint64_t i = 0; i < count; i++) {
    if (kvt_kidl_append(&txn->mt_free_pgs, pgno + i) != 0) return ENOMEM;
  }
  return 0;
}

int kvt_node_free_overflow(KvtCursorHandle *mc, const KvtNode *node) {
  Page *omp;
  uint64_t pgno = node_big_pgno(node);
  if (int rc = kvt_overflow_get(mc->mc_txn, node, &omp)) return rc;
  uint32_t pages = ov_pages(omp);
  if (int rc = kvt_pages_free(mc->mc_txn, pgno, pages)) return rc;
  mc->mc_db->md_overflow_pages -= pages;
  return 0;
}

int kvt_page_alloc(KvtCursorHandle *mc, unsigned num, Page **page) {
  KvtTxnHandle *txn = mc->mc_txn;
  KvtEnvHandle *env = txn->mt_env;
  if (txn->mt_dirty_room == 0) return KVT_TXN_FULL;
  bool in_map = env->me_flags & KVT_ENV_WRITE_MAP;
  Page *np = nullptr;
  if (!in_map && !(np = kvt_page_malloc(txn, num))) return ENOMEM;

  uint64_t pgno = 0;
  int rc = 0;
  // The first commits never reuse pages: until then the older meta page may still describe
  // a state that reaches them.
  if (txn->mt_txnid > 3) rc = kvt_freelist_take(mc, num, &pgno);
  if (!rc && !pgno) {
    if (txn->mt_next_pgno + num >= env->me_maxpg)
      rc = KVT_MAP_FULL;
    else {
      pgno = txn->mt_next_pgno;
      txn->mt_next_pgno += num;
    }
  }
  if (rc) {
    if (np) {
      hdr(np)->mp_flags = 0;
      if (num == 1)
        kvt_page_free(env, np);
      else
        free(np);
    }
    return rc;
  }
  if (in_map) np = env->me_map + pgno * env->me_psize;
  hdr(np)->mp_pgno = pgno;
  Kid2l pair{pgno, np};
  int x = in_map ? kvt_kid2l_append(txn->mt_dirty_list, &pair)
                 : kvt_kid2l_insert(txn->mt_dirty_list, &pair);
  if (x != 0) {
    if (!in_map) free(np);
    return x == -2 ? KVT_TXN_FULL : KVT_CORRUPTED;
  }
  txn->mt_dirty_room--;
  *page = np;
  return 0;
}

void kvt_page_copy(Page *dst, const Page *src, unsigned psize) {
  unsigned lower = hdr(src)->mp_lower, upper = hdr(src)->mp_upper;
  if (is_leaf_fixed(src)) {
    unsigned used = psize - (upper - lower) - PAGEHDRSZ;
    std::memcpy(dst + 8, src + 8, PAGEHDRSZ - 8 + used);
    return;
  }
  std::memcpy(dst + 8, src + 8, lower - 8);
  std::memcpy(dst + upper, src + upper, psize - upper);
}

int kvt_page_touch(KvtCursorHandle *mc) {
  KvtTxnHandle *txn = mc->mc_txn;
  KvtEnvHandle *env = txn->mt_env;
  Page *mp = mc->mc_pg[mc->mc_top];
  // A sub-page lives inside its key's node, which the cursor of the key made writable.
  if ((mc->mc_flags & C_SUB_PAGE) || kvt_page_dirty_here(txn, mp)) return 0;

  Page *np;
  uint64_t pgno;
  if (!is_dirty(mp)) {
    if (!kvt_page_writable_known(env, mp)) return KVT_CORRUPTED;
    if (int rc = kvt_page_alloc(mc, 1, &np)) return rc;
    pgno = hdr(np)->mp_pgno;
    if (kvt_kidl_append(&txn->mt_free_pgs, hdr(mp)->mp_pgno) != 0) {
      // The new page is already listed as written; this transaction can no longer commit.
      txn->mt_flags |= KVT_TXN_FAILED;
      return ENOMEM;
    }
    if (free_space(mp) == 0) {
      std::memcpy(np, mp, env->me_psize);
      hdr(np)->mp_pgno = pgno;
    } else {
      kvt_page_copy(np, mp, env->me_psize);
    }
    hdr(np)->mp_flags |= PAGE_DIRTY;
  } else {
    // A child changes a page of an ancestor: the page keeps its number, the child changes a
    // private copy, which replaces the ancestor's when the child commits.
    pgno = hdr(mp)->mp_pgno;
    Kid2l *dl = txn->mt_dirty_list;
    unsigned x = kvt_kid2l_search(dl, pgno);
    if (x <= dl[0].mid && dl[x].mid == pgno) {
      mc->mc_pg[mc->mc_top] = static_cast<Page *>(dl[x].mptr);
      return 0;
    }
    if (dl[0].mid >= KVT_IDL_UM_MAX) return KVT_TXN_FULL;
    if (!(np = kvt_page_malloc(txn, 1))) return ENOMEM;
    std::memcpy(np, mp, env->me_psize);
    Kid2l pair{pgno, np};
    kvt_kid2l_insert(dl, &pair);
  }

  // Cursors standing on the old page move to the copy, and sub-cursors whose duplicates
  // live inside it follow them.
  unsigned top = mc->mc_top;
  auto follow = [&](KvtCursorHandle *m) {
    if (m->mc_snum <= top || m->mc_pg[top] != mp) return;
    m->mc_pg[top] = np;
    KvtXCursor *mx = m->mc_xcursor;
    if (mx && m->mc_top == top && (mx->mx_cursor.mc_flags & C_SUB_PAGE)) {
      Page *sub = mx->mx_cursor.mc_pg[0];
      if (sub >= mp && sub < mp + env->me_psize) mx->mx_cursor.mc_pg[0] = np + (sub - mp);
    }
  };
  kvt_for_each_tracked(mc, follow);
  follow(mc);

  if (top == 0) {
    mc->mc_db->md_root = pgno;
  } else {
    Page *parent = mc->mc_pg[top - 1];
    set_node_pgno(node_at(parent, mc->mc_ki[top - 1]), pgno);
  }
  return 0;
}

int kvt_cursor_touch(KvtCursorHandle *mc) {
  if (mc->mc_dbi >= 2 && !(mc->mc_flags & C_SUB_CURSOR) && !(*mc->mc_dbflag & KVT_DBH_DIRTY)) {
    KvtCursorHandle m2;
    kvt_cursor_init(&m2, mc->mc_txn, MAIN_DBI, nullptr);
    KvtValue name = mc->mc_dbx->md_name;
    if (int rc = kvt_page_search(&m2, &name, SEARCH_MODIFY)) return rc;
    *mc->mc_dbflag |= KVT_DBH_DIRTY;
  }
  unsigned snum = mc->mc_snum;
  for (unsigned level = 0; level < snum; level++) {
    mc->mc_top = uint16_t(level);
    if (int rc = kvt_page_touch(mc)) {
      mc->mc_top = uint16_t(snum - 1);
      return rc;
    }
  }
  mc->mc_top = uint16_t(snum - 1);
  return 0;
}

} // namespace kvt
