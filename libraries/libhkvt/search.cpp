// B+tree search: cursor set-up, binary search inside a page, descent from the root, node data
// and the duplicates sub-cursor set-up.
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "internal.h"

namespace kvt {

const KvtValue kvt_probe_last{KVT_MAXKEYSIZE + 1, nullptr};

namespace {

// Integer keys of eight bytes (the entry IDs most databases are keyed by) are compared in
// place rather than through the database's comparison function, with the same order.
inline bool long_keys(KvtCmpFunc *cmp, const KvtValue *key) {
  return (cmp == kvt_cmp_cint || cmp == kvt_cmp_long) && key->mv_size == sizeof(uint64_t);
}

inline int long_order(const KvtValue *a, const char *b) {
  uint64_t u, v;
  std::memcpy(&u, a->mv_data, 8);
  std::memcpy(&v, b, 8);
  return u < v ? -1 : u > v ? 1 : 0;
}

// Binary search over the node keys low..high; returns the index of the first key not less
// than the search key and the outcome of the last comparison. A lookup is bound by memory
// latency, not by comparisons: before each comparison, the keys of both probes that can come
// next are requested (ahead(j) prefetches key j), so their cache misses overlap the current one
// instead of following it.
template <typename Compare, typename Ahead>
inline int search_nodes(int low, int high, int *last, Compare &&compare, Ahead &&ahead) {
  int i = low;
  int rc = -1;
  while (low <= high) {
    i = (low + high) >> 1;
    if (low < i) ahead((low + i - 1) >> 1);
    if (i < high) ahead((i + 1 + high) >> 1);
    rc = compare(i);
    if (rc == 0) break;
    if (rc > 0)
      low = i + 1;
    else
      high = i - 1;
  }
  *last = rc;
  return rc > 0 ? i + 1 : i;
}

// Requests the lines of a page's offset array, which every probe of the search reads.
inline void prefetch_offsets(const Page *mp, int nkeys) {
  const char *end = mp + PAGEHDRSZ + 2 * nkeys;
  for (const char *line = mp + 64; line < end; line += 64) __builtin_prefetch(line);
}

// A branch page this reader has not searched in its snapshot is, beside a writer, often one
// that the writer's last commits have just made: its lines then come from the writer's cache,
// each far slower than from this reader's own, and the header check and binary search would
// wait for them one at a time. So a reader descending to such a page requests all of the lines
// that hold its offsets and nodes at once, as soon as its number and then its header are known.
// The free gap between the offsets and the nodes is not requested: those requests would only
// fill the queue of lines on their way, and the reader waits while it is full. A page
// searched in the previous snapshot and reached again is the same page, still cached; without
// commits the snapshot stays, and nothing is requested again. The depth that says which pages
// are branches, and the header's bounds, come from the file: wrong ones cost only useless
// requests, which stay inside the page.
inline void prefetch_new_branch(KvtTxnHandle *txn, uint64_t pgno) {
  if (!txn_read_only(txn) || pgno >= txn->mt_next_pgno) return;
  constexpr uint64_t kNumberBits = (uint64_t{1} << 48) - 1;
  uint64_t seen = (txn->mt_txnid << 48) | (pgno & kNumberBits);
  uint64_t &slot = txn->mt_searched[pgno % KVT_SEARCHED_SLOTS];
  if (slot == seen) return;
  bool kept = slot == ((txn->mt_prev_txnid << 48) | (pgno & kNumberBits));
  slot = seen;
  if (kept) return;
  unsigned psize = txn->mt_env->me_psize;
  const Page *mp = txn->mt_env->me_map + pgno * psize;
  unsigned lower = std::min<unsigned>(hdr(mp)->mp_lower, psize);
  unsigned upper = std::min<unsigned>(hdr(mp)->mp_upper, psize);
  for (unsigned at = 64; at < lower; at += 64) __builtin_prefetch(mp + at);
  for (unsigned at = upper & ~63u; at < psize; at += 64) __builtin_prefetch(mp + at);
}

// Refreshes a named database's record from the main database (stale handle) or makes the
// path to it writable (first change in this transaction).
int refresh_named(KvtCursorHandle *mc, int flags) {
  KvtTxnHandle *txn = mc->mc_txn;
  bool modify = flags & SEARCH_MODIFY;
  // A reader takes the record another reader of its snapshot found (see kvt_named_kept); one
  // whose flags differ from the handle's is searched for, to be refused below as before.
  bool keep = txn_read_only(txn) && (*mc->mc_dbflag & KVT_DBH_STALE);
  uint64_t gen = 0;
  if (keep) {
    KvtDbRecord rec;
    if (kvt_named_kept(txn, mc->mc_dbi, &rec, &gen) && rec.md_flags == mc->mc_db->md_flags) {
      *mc->mc_db = rec;
      *mc->mc_dbflag = 0;
      txn->mt_named_gens[mc->mc_dbi] = gen;
      return 0;
    }
    gen = kvt_named_gen(txn->mt_env, mc->mc_dbi);
  }
  KvtCursorHandle m2;
  kvt_cursor_init(&m2, txn, MAIN_DBI, nullptr);
  KvtValue name = mc->mc_dbx->md_name;
  int rc = modify ? kvt_page_search(&m2, &name, SEARCH_MODIFY) : kvt_page_search_seek(&m2, &name);
  if (rc) return rc;
  if (*mc->mc_dbflag & KVT_DBH_STALE) {
    int exact = 0;
    bool found = kvt_node_search(&m2, &name, &exact);
    if ((rc = kvt_cursor_search_damage(&m2))) return rc;
    if (!found || !exact) return KVT_NOTFOUND;
    if ((rc = kvt_cursor_check_node(&m2))) return rc;
    const KvtNode *leaf = node_at(m2.mc_pg[m2.mc_top], m2.mc_ki[m2.mc_top]);
    if (!(node_flags(leaf) & NODE_SUB_DB) || node_dsize(leaf) != sizeof(KvtDbRecord))
      return KVT_INCOMPATIBLE;
    KvtDbRecord rec;
    std::memcpy(&rec, node_data(leaf), sizeof(rec));
    if (rec.md_flags != mc->mc_db->md_flags) return KVT_INCOMPATIBLE;
    *mc->mc_db = rec;
    if (keep) {
      kvt_named_keep(txn, mc->mc_dbi, gen, rec);
      txn->mt_named_gens[mc->mc_dbi] = gen;
    }
  }
  *mc->mc_dbflag = modify ? KVT_DBH_DIRTY : 0;
  return 0;
}

} // namespace

void kvt_cursor_init(KvtCursorHandle *mc, KvtTxnHandle *txn, KvtDbi dbi, KvtXCursor *mx) {
  mc->mc_next = nullptr;
  mc->mc_backup = nullptr;
  mc->mc_txn = txn;
  mc->mc_dbi = dbi;
  mc->mc_db = &txn->mt_dbs[dbi];
  mc->mc_dbx = &txn->mt_dbxs[dbi];
  mc->mc_dbflag = &txn->mt_dbflags[dbi];
  mc->mc_snum = 0;
  mc->mc_top = 0;
  mc->mc_pg[0] = nullptr;
  mc->mc_flags = 0;
  mc->mc_checked_pg = nullptr;
  if (mx && (mc->mc_db->md_flags & KVT_DB_DUP_SORT)) {
    mc->mc_xcursor = mx;
    kvt_xcursor_init0(mc);
  } else {
    mc->mc_xcursor = nullptr;
  }
  if (*mc->mc_dbflag & KVT_DBH_STALE) kvt_page_search(mc, nullptr, SEARCH_ROOT_ONLY);
}

void kvt_cursor_copy(const KvtCursorHandle *from, KvtCursorHandle *to) {
  to->mc_txn = from->mc_txn;
  to->mc_dbi = from->mc_dbi;
  to->mc_db = from->mc_db;
  to->mc_dbx = from->mc_dbx;
  to->mc_dbflag = from->mc_dbflag;
  to->mc_snum = from->mc_snum;
  to->mc_top = from->mc_top;
  // A copy holds no lead: the lead's key stays with its cursor.
  to->mc_flags = from->mc_flags & ~C_LED;
  to->mc_checked_pg = from->mc_checked_pg;
  to->mc_checked_ki = from->mc_checked_ki;
  for (unsigned i = 0; i < from->mc_snum; i++) {
    to->mc_pg[i] = from->mc_pg[i];
    to->mc_ki[i] = from->mc_ki[i];
  }
}

bool kvt_node_search(KvtCursorHandle *mc, const KvtValue *key, int *exact) {
  Page *mp = mc->mc_pg[mc->mc_top];
  int nkeys = int(num_keys(mp));
  int low = is_leaf(mp) ? 0 : 1;
  int last = -1;
  int i;
  if (is_leaf_fixed(mp)) {
    size_t k = mc->mc_db->md_pad;
    KvtCmpFunc *cmp = mc->mc_dbx->md_cmp;
    auto ahead = [&](int j) { __builtin_prefetch(fixed_key(mp, unsigned(j), k)); };
    if (k == sizeof(uint64_t) && long_keys(cmp, key))
      i = search_nodes(
          low, nkeys - 1, &last,
          [&](int j) { return long_order(key, fixed_key(mp, unsigned(j), k)); }, ahead);
    else
      i = search_nodes(
          low, nkeys - 1, &last,
          [&](int j) {
            KvtValue nodekey{k, fixed_key(mp, unsigned(j), k)};
            return cmp(key, &nodekey);
          },
          ahead);
  } else {
    KvtTxnHandle *txn = mc->mc_txn;
    bool point = txn->mt_flags & KVT_TXN_POINT_READ;
    // Below the root, a seek's leaf had all its lines requested as the descent reached it.
    bool requested = !point && (mc->mc_flags & C_LEAF_UNCHECKED) && is_leaf(mp) && mc->mc_top;
    if (!requested) prefetch_offsets(mp, nkeys);
    auto ahead = [&](int j) {
      if (!requested) __builtin_prefetch(node_at(mp, unsigned(j)));
    };
    KvtCmpFunc *cmp = mc->mc_dbx->md_cmp;
    if (cmp == kvt_cmp_cint && is_branch(mp)) cmp = kvt_branch_cmp(cmp, mp);
    bool longs = long_keys(cmp, key);
    if (point || ((mc->mc_flags & C_LEAF_UNCHECKED) && is_leaf(mp))) {
      // A point lookup's pages (or a seek's leaf) were not checked whole: each probed node is,
      // before its key is read (for a seek only its key: the seek checks the node it ends
      // on). A damaged one ends the search as if nothing were found and marks the
      // transaction.
      bool damaged = false;
      i = search_nodes(
          low, nkeys - 1, &last,
          [&](int j) {
            if (damaged) return 1;
            if (!(point ? kvt_node_fits(txn->mt_env, mp, unsigned(j))
                        : kvt_node_key_fits(txn->mt_env, mp, unsigned(j)))) {
              damaged = true;
              return 1;
            }
            const KvtNode *node = node_at(mp, unsigned(j));
            if (cmp == kvt_cmp_memn) return kvt_memn_order(key, node_key(node), node->mn_ksize);
            if (longs && node->mn_ksize == sizeof(uint64_t)) return long_order(key, node_key(node));
            KvtValue nodekey = node_key_value(node);
            return cmp(key, &nodekey);
          },
          ahead);
      if (damaged) {
        txn->mt_flags |= KVT_TXN_POINT_DAMAGED;
        i = nkeys;
        last = -1;
      }
    } else if (cmp == kvt_cmp_memn) {
      i = search_nodes(
          low, nkeys - 1, &last,
          [&](int j) {
            const KvtNode *node = node_at(mp, unsigned(j));
            return kvt_memn_order(key, node_key(node), node->mn_ksize);
          },
          ahead);
    } else if (longs) {
      i = search_nodes(
          low, nkeys - 1, &last,
          [&](int j) {
            const KvtNode *node = node_at(mp, unsigned(j));
            if (node->mn_ksize == sizeof(uint64_t)) return long_order(key, node_key(node));
            KvtValue nodekey = node_key_value(node);
            return cmp(key, &nodekey);
          },
          ahead);
    } else {
      i = search_nodes(
          low, nkeys - 1, &last,
          [&](int j) {
            KvtValue nodekey = node_key_value(node_at(mp, unsigned(j)));
            return cmp(key, &nodekey);
          },
          ahead);
    }
  }
  mc->mc_ki[mc->mc_top] = uint16_t(i);
  if (exact) *exact = last == 0;
  return i < nkeys;
}

int kvt_cursor_push(KvtCursorHandle *mc, Page *page) {
  if (mc->mc_snum >= CURSOR_STACK) return KVT_CURSOR_FULL;
  if (int rc = kvt_page_enter(mc, page)) return rc;
  mc->mc_top = mc->mc_snum++;
  mc->mc_pg[mc->mc_top] = page;
  mc->mc_ki[mc->mc_top] = 0;
  return 0;
}

void kvt_cursor_pop(KvtCursorHandle *mc) {
  if (mc->mc_snum) {
    mc->mc_snum--;
    if (mc->mc_snum) mc->mc_top--;
  }
}

namespace {

// One step of a descent: page pgno, the child the cursor's top page's index names, fetched and
// pushed (and made writable by a modifying search).
int enter_child(KvtCursorHandle *mc, uint64_t pgno, int flags) {
  Page *child;
  if (int rc = kvt_page_get(mc->mc_txn, pgno, &child)) return rc;
  if (int rc = kvt_cursor_push(mc, child)) return rc;
  if (flags & SEARCH_MODIFY) return kvt_page_touch(mc);
  return 0;
}

}  // namespace

int kvt_page_search_root(KvtCursorHandle *mc, const KvtValue *key, int flags) {
  Page *mp = mc->mc_pg[mc->mc_top];
  while (is_branch(mp)) {
    unsigned nkeys = num_keys(mp);
    if (nkeys < 2) return KVT_CORRUPTED;
    unsigned i;
    if (!key) {
      i = 0;
    } else if (key->mv_size > KVT_MAXKEYSIZE && !key->mv_data) {
      i = nkeys - 1;
    } else {
      int exact = 0;
      if (!kvt_node_search(mc, key, &exact))
        i = nkeys - 1;
      else
        i = exact ? mc->mc_ki[mc->mc_top] : mc->mc_ki[mc->mc_top] - 1u;
    }
    KvtTxnHandle *txn = mc->mc_txn;
    if (txn->mt_flags & KVT_TXN_POINT_READ) {
      // The node followed may be one the search did not probe (the first, keyless one).
      if (!(txn->mt_flags & KVT_TXN_POINT_DAMAGED) && !kvt_node_fits(txn->mt_env, mp, i))
        txn->mt_flags |= KVT_TXN_POINT_DAMAGED;
      if (txn->mt_flags & KVT_TXN_POINT_DAMAGED) return KVT_CORRUPTED;
    }
    mc->mc_ki[mc->mc_top] = uint16_t(i);
    uint64_t pgno = node_pgno(node_at(mp, i));
    bool leaf_below = mc->mc_snum + 1u >= mc->mc_db->md_depth;
    if (!leaf_below)
      prefetch_new_branch(txn, pgno);
    else if (txn->mt_flags & KVT_TXN_LAZY_LEAF)
      // A reader's seek ends on this leaf, and the step after it checks the whole page: its
      // lines are requested at once rather than one binary-search probe at a time.
      kvt_prefetch_page(txn, pgno);
    if (leaf_below && (flags & SEARCH_LEAD)) return 0;
    if (int rc = enter_child(mc, pgno, flags)) return rc;
    mp = mc->mc_pg[mc->mc_top];
  }
  if (!is_leaf(mp)) return KVT_CORRUPTED;
  return 0;
}

int kvt_page_search(KvtCursorHandle *mc, const KvtValue *key, int flags) {
  KvtTxnHandle *txn = mc->mc_txn;
  if (txn->mt_flags & KVT_TXN_FAILED) return EINVAL;
  if (mc->mc_dbi >= 2 && !(mc->mc_flags & C_SUB_CURSOR)) {
    uint8_t state = *mc->mc_dbflag;
    if ((state & KVT_DBH_STALE) || ((flags & SEARCH_MODIFY) && !(state & KVT_DBH_DIRTY))) {
      if (int rc = refresh_named(mc, flags)) return rc;
    }
  }
  uint64_t root = mc->mc_db->md_root;
  if (root == P_INVALID) return KVT_NOTFOUND;
  if (!mc->mc_snum || !mc->mc_pg[0] || hdr(mc->mc_pg[0])->mp_pgno != root) {
    Page *rp;
    if (mc->mc_db->md_depth > 1) prefetch_new_branch(txn, root);
    if (int rc = kvt_root_get(txn, root, &rp)) return rc;
    if (int rc = kvt_page_enter(mc, rp)) return rc;
    mc->mc_pg[0] = rp;
  }
  mc->mc_snum = 1;
  mc->mc_top = 0;
  mc->mc_flags &= ~C_STEPPED;
  if (flags & SEARCH_MODIFY) {
    if (int rc = kvt_page_touch(mc)) return rc;
  }
  if (flags & SEARCH_ROOT_ONLY) return 0;
  return kvt_page_search_root(mc, key, flags);
}

namespace {

// A reader's seek checks of its leaf only the nodes it reads: checking every node of the page
// would cost more than the seek itself. The descent runs with leaves fetched lazily, and the
// cursor remembers its leaf as unchecked until it steps elsewhere on it.
template <typename Descend>
int lazy_seek(KvtCursorHandle *mc, Descend descend) {
  KvtTxnHandle *txn = mc->mc_txn;
  bool outer = txn->mt_flags & KVT_TXN_LAZY_LEAF;
  txn->mt_flags |= KVT_TXN_LAZY_LEAF;
  int rc = descend();
  if (!outer) txn->mt_flags &= ~KVT_TXN_LAZY_LEAF;
  if (rc == 0) mc->mc_flags |= C_LEAF_UNCHECKED;
  return rc;
}

}  // namespace

int kvt_page_search_seek(KvtCursorHandle *mc, const KvtValue *key) {
  // A seek inside another's descent (the record of a named database) stays lazy as well.
  KvtTxnHandle *txn = mc->mc_txn;
  bool lazy = txn_read_only(txn) && !(mc->mc_flags & C_SUB_PAGE) &&
              !(txn->mt_flags & KVT_TXN_POINT_READ);
  if (!lazy) return kvt_page_search(mc, key, 0);
  return lazy_seek(mc, [&] { return kvt_page_search(mc, key, 0); });
}

int kvt_page_search_led(KvtCursorHandle *mc, const KvtValue *key) {
  return lazy_seek(mc, [&] {
    const Page *mp = mc->mc_pg[mc->mc_top];
    if (int rc = enter_child(mc, node_pgno(node_at(mp, mc->mc_ki[mc->mc_top])), 0)) return rc;
    return kvt_page_search_root(mc, key, 0);
  });
}

int kvt_page_search_seek_from(KvtCursorHandle *mc, const KvtValue *key, unsigned level) {
  mc->mc_snum = uint16_t(level + 1);
  mc->mc_top = uint16_t(level);
  mc->mc_flags &= ~C_STEPPED;
  return lazy_seek(mc, [&] { return kvt_page_search_root(mc, key, 0); });
}

int kvt_node_read_big(KvtTxnHandle *txn, const KvtNode *node, KvtValue *data) {
  data->mv_size = node_dsize(node);
  Page *omp;
  if (int rc = kvt_overflow_get(txn, node, &omp)) return rc;
  data->mv_data = omp + PAGEHDRSZ;
  return 0;
}

int kvt_lowest_key_below(const KvtCursorHandle *mc, unsigned indx, KvtValue *key) {
  KvtCursorHandle walk;
  kvt_cursor_copy(mc, &walk);
  walk.mc_xcursor = nullptr;
  walk.mc_ki[walk.mc_top] = uint16_t(indx);
  Page *mp = walk.mc_pg[walk.mc_top];
  while (is_branch(mp)) {
    Page *child;
    uint64_t pgno = node_pgno(node_at(mp, walk.mc_ki[walk.mc_top]));
    if (int rc = kvt_page_get(walk.mc_txn, pgno, &child)) return rc;
    if (int rc = kvt_cursor_push(&walk, child)) return rc;
    mp = child;
  }
  if (!is_leaf(mp) || !num_keys(mp)) return KVT_CORRUPTED;
  *key = kvt_cursor_key(&walk);
  return 0;
}

KvtValue kvt_cursor_key(const KvtCursorHandle *mc) {
  const Page *mp = mc->mc_pg[mc->mc_top];
  unsigned i = mc->mc_ki[mc->mc_top];
  if (is_leaf_fixed(mp)) {
    size_t k = mc->mc_db->md_pad;
    return KvtValue{k, const_cast<char *>(fixed_key(mp, i, k))};
  }
  return node_key_value(node_at(mp, i));
}

int kvt_cursor_reposition(KvtCursorHandle *mc, const KvtValue *key, unsigned height) {
  mc->mc_flags &= ~(C_INITIALIZED | C_AT_END);
  uint64_t root = mc->mc_db->md_root;
  unsigned depth = mc->mc_db->md_depth;
  if (root == P_INVALID || height >= depth) {
    mc->mc_snum = 0;
    mc->mc_top = 0;
    return KVT_NOTFOUND;
  }
  Page *mp;
  if (int rc = kvt_page_get(mc->mc_txn, root, &mp)) return rc;
  mc->mc_pg[0] = mp;
  mc->mc_ki[0] = 0;
  mc->mc_snum = 1;
  mc->mc_top = 0;
  unsigned target = depth - 1 - height;
  for (;;) {
    unsigned nkeys = num_keys(mp);
    int exact = 0;
    bool found = nkeys && kvt_node_search(mc, key, &exact);
    if (is_branch(mp)) {
      if (nkeys < 2) return KVT_CORRUPTED;
      unsigned i = !found ? nkeys - 1 : exact ? mc->mc_ki[mc->mc_top] : mc->mc_ki[mc->mc_top] - 1u;
      mc->mc_ki[mc->mc_top] = uint16_t(i);
      if (mc->mc_top == target) break;
      Page *child;
      if (int rc = kvt_page_get(mc->mc_txn, node_pgno(node_at(mp, i)), &child)) return rc;
      if (int rc = kvt_cursor_push(mc, child)) return rc;
      mp = child;
      continue;
    }
    if (!is_leaf(mp) || mc->mc_top != target) return KVT_CORRUPTED;
    if (!found) {
      // The item went and nothing follows it on this leaf: the next leaf's first item.
      if (int rc = kvt_cursor_sibling(mc, true)) return rc;
    }
    break;
  }
  mc->mc_flags |= C_INITIALIZED;
  return 0;
}

// A cursor's duplicates sub-cursor is set up in two steps: init0, once, ties it to its cursor
// (database, comparison); init1, for each key with duplicates, points it at that key's
// duplicates, a sub-page inside the node or a sub-database.
void kvt_xcursor_init0(KvtCursorHandle *mc) {
  KvtXCursor *mx = mc->mc_xcursor;
  KvtCursorHandle *xc = &mx->mx_cursor;
  xc->mc_next = nullptr;
  xc->mc_backup = nullptr;
  xc->mc_xcursor = nullptr;
  xc->mc_txn = mc->mc_txn;
  xc->mc_dbi = mc->mc_dbi + 1;
  xc->mc_db = &mx->mx_db;
  xc->mc_dbx = &mx->mx_dbx;
  xc->mc_dbflag = &mx->mx_dbflag;
  xc->mc_snum = 0;
  xc->mc_top = 0;
  xc->mc_pg[0] = nullptr;
  xc->mc_flags = C_SUB_CURSOR;
  xc->mc_checked_pg = nullptr;
  mx->mx_dbx.md_name = KvtValue{0, nullptr};
  mx->mx_dbx.md_cmp = mc->mc_dbx->md_dcmp;
  mx->mx_dbx.md_dcmp = nullptr;
  mx->mx_dbx.md_rel = mc->mc_dbx->md_rel;
  mx->mx_dbx.md_relctx = mc->mc_dbx->md_relctx;
}

void kvt_xcursor_init1(KvtCursorHandle *mc, KvtNode *node) {
  KvtXCursor *mx = mc->mc_xcursor;
  KvtCursorHandle *xc = &mx->mx_cursor;
  Page *container = mc->mc_pg[mc->mc_top];
  if (node_flags(node) & NODE_SUB_DB) {
    std::memcpy(&mx->mx_db, node_data(node), sizeof(KvtDbRecord));
    xc->mc_pg[0] = nullptr;
    xc->mc_snum = 0;
    xc->mc_top = 0;
    xc->mc_flags = C_SUB_CURSOR;
  } else {
    Page *fp = node_data(node);
    mx->mx_db.md_pad = hdr(container)->mp_pad;
    mx->mx_db.md_flags = 0;
    mx->mx_db.md_depth = 1;
    mx->mx_db.md_branch_pages = 0;
    mx->mx_db.md_leaf_pages = 1;
    mx->mx_db.md_overflow_pages = 0;
    mx->mx_db.md_entries = num_keys(fp);
    mx->mx_db.md_root = hdr(fp)->mp_pgno;
    xc->mc_snum = 1;
    xc->mc_top = 0;
    xc->mc_flags = C_INITIALIZED | C_SUB_CURSOR | C_SUB_PAGE;
    xc->mc_pg[0] = fp;
    xc->mc_ki[0] = 0;
    if (mc->mc_db->md_flags & KVT_DB_DUP_FIXED) {
      mx->mx_db.md_flags = KVT_DB_DUP_FIXED;
      if (mc->mc_db->md_flags & KVT_DB_INTEGER_DUP) mx->mx_db.md_flags |= KVT_DB_INTEGER_KEY;
      mx->mx_db.md_pad = hdr(fp)->mp_pad;
    }
  }
  mx->mx_dbflag = is_dirty(container) ? KVT_DBH_DIRTY : 0;
  mx->mx_dbx.md_name = node_key_value(node);
  if (mx->mx_dbx.md_cmp == kvt_cmp_int && mx->mx_db.md_pad == sizeof(uint64_t))
    mx->mx_dbx.md_cmp = kvt_cmp_cint;
}

} // namespace kvt
