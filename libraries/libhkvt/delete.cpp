// Deleting items: node removal, rebalancing of pages that fell below a quarter full (moving a
// node from a neighbour or merging with it), kvt_cursor_del and kvt_del.
#include <cerrno>
#include <cstring>

#include "internal.h"

namespace kvt {

namespace {

// The key node indx of the cursor's top page stands for: on a branch page node 0's is the
// lowest key below it.
int page_key(KvtCursorHandle *mc, unsigned indx, KeyCopy *out) {
  Page *mp = mc->mc_pg[mc->mc_top];
  KvtValue k;
  if (is_branch(mp) && indx == 0) {
    if (int rc = kvt_lowest_key_below(mc, 0, &k)) return rc;
  } else {
    KvtCursorHandle at;
    kvt_cursor_copy(mc, &at);
    at.mc_ki[at.mc_top] = uint16_t(indx);
    k = kvt_cursor_key(&at);
  }
  out->set(k);
  return 0;
}

// Sets the key of node indx of the cursor's (branch) top page.
int set_key_at(KvtCursorHandle *mc, unsigned indx, const KvtValue *key) {
  KvtCursorHandle at;
  kvt_cursor_copy(mc, &at);
  at.mc_xcursor = nullptr;
  at.mc_ki[at.mc_top] = uint16_t(indx);
  return kvt_update_key(&at, key);
}

// Replaces the separator that leads to the cursor's top page in its parent.
int set_separator(KvtCursorHandle *mc, const KvtValue *key) {
  KvtCursorHandle up;
  kvt_cursor_copy(mc, &up);
  up.mc_xcursor = nullptr;
  up.mc_snum--;
  up.mc_top--;
  return kvt_update_key(&up, key);
}

// A node of the cursor's top page as node insertion takes it.
struct Item {
  KvtValue key{0, nullptr};
  KvtValue data{0, nullptr};
  uint64_t pgno = 0;
  unsigned flags = 0;
};

Item item_at(KvtCursorHandle *mc, unsigned indx) {
  Page *mp = mc->mc_pg[mc->mc_top];
  Item it;
  if (is_leaf_fixed(mp)) {
    size_t k = mc->mc_db->md_pad;
    it.key = KvtValue{k, fixed_key(mp, indx, k)};
    return it;
  }
  KvtNode *node = node_at(mp, indx);
  it.key = node_key_value(node);
  if (is_leaf(mp)) {
    it.flags = node_flags(node);
    it.data = KvtValue{node_dsize(node), node_data(node)};
  } else {
    it.pgno = node_pgno(node);
  }
  return it;
}

// Moves the node at from's index to to's index (a neighbour's first node to the end of this
// page, or its last node to the front) and updates the separators above both pages.
int node_move(KvtCursorHandle *from, KvtCursorHandle *to) {
  if (int rc = kvt_page_touch(from)) return rc;
  if (int rc = kvt_page_touch(to)) return rc;
  Page *fp = from->mc_pg[from->mc_top];
  Page *tp = to->mc_pg[to->mc_top];
  unsigned fi = from->mc_ki[from->mc_top];
  unsigned ti = to->mc_ki[to->mc_top];
  bool branch = is_branch(fp);
  KvtValue none{0, nullptr};

  Item it = item_at(from, fi);
  KeyCopy moved;
  if (int rc = page_key(from, fi, &moved)) return rc;
  if (branch && ti == 0 && num_keys(tp)) {
    // The destination's first node is about to stop being first: it gets its real key.
    KeyCopy low;
    if (int rc = page_key(to, 0, &low)) return rc;
    if (int rc = set_key_at(to, 0, &low.value)) return rc;
  }
  if (int rc = kvt_node_add_to(to, tp, ti, &moved.value, branch ? nullptr : &it.data, it.pgno,
                               it.flags))
    return rc;
  kvt_node_del(fp, fi, from->mc_db->md_pad);

  if (fi == 0) {
    // The source lost its first node: its new first key becomes its separator.
    KeyCopy first;
    if (int rc = page_key(from, 0, &first)) return rc;
    if (branch) {
      if (int rc = set_key_at(from, 0, &none)) return rc;
    }
    if (from->mc_ki[from->mc_top - 1] != 0) {
      if (int rc = set_separator(from, &first.value)) return rc;
    }
  }
  if (ti == 0) {
    if (branch) {
      if (int rc = set_key_at(to, 0, &none)) return rc;
    }
    if (to->mc_ki[to->mc_top - 1] != 0) {
      if (int rc = set_separator(to, &moved.value)) return rc;
    }
  }
  return 0;
}

// Appends from's page to to's page, removes from's page from the parent and rebalances the
// parent.
int page_merge(KvtCursorHandle *from, KvtCursorHandle *to) {
  KvtTxnHandle *txn = from->mc_txn;
  if (int rc = kvt_page_touch(to)) return rc;
  Page *fp = from->mc_pg[from->mc_top];
  Page *tp = to->mc_pg[to->mc_top];
  unsigned n = num_keys(tp);
  bool branch = is_branch(fp);
  unsigned count = num_keys(fp);
  for (unsigned i = 0; i < count; i++) {
    Item it = item_at(from, i);
    KeyCopy key;
    if (int rc = page_key(from, i, &key)) return rc;
    if (int rc = kvt_node_add_to(to, tp, n + i, &key.value, branch ? nullptr : &it.data, it.pgno,
                                 it.flags))
      return rc;
  }

  unsigned ptop = from->mc_top - 1u;
  Page *parent = from->mc_pg[ptop];
  unsigned pi = from->mc_ki[ptop];
  kvt_node_del(parent, pi, 0);
  from->mc_snum--;
  from->mc_top--;
  if (pi == 0) {
    KvtValue none{0, nullptr};
    if (int rc = set_key_at(from, 0, &none)) return rc;
  }
  if (int rc = kvt_pages_free(txn, hdr(fp)->mp_pgno, 1)) return rc;
  if (branch)
    from->mc_db->md_branch_pages--;
  else
    from->mc_db->md_leaf_pages--;
  from->mc_ki[from->mc_top] = uint16_t(pi ? pi - 1 : 0);
  return kvt_rebalance(from);
}

} // namespace

void kvt_node_del(Page *mp, unsigned indx, unsigned ksize) {
  KvtPageHeader *h = hdr(mp);
  unsigned nkeys = num_keys(mp);
  if (is_leaf_fixed(mp)) {
    char *at = fixed_key(mp, indx, ksize);
    std::memmove(at, at + ksize, (nkeys - indx - 1) * size_t(ksize));
    h->mp_lower -= 2;
    h->mp_upper = uint16_t(long(h->mp_upper) + long(ksize) - 2);
    return;
  }
  const KvtNode *node = node_at(mp, indx);
  size_t size = NODESIZE + node->mn_ksize;
  if (is_leaf(mp)) size += (node_flags(node) & NODE_BIG_DATA) ? sizeof(uint64_t) : node_dsize(node);
  size = even(size);
  uint16_t ofs = node_offset(mp, indx);
  for (unsigned i = indx; i + 1 < nkeys; i++) set_node_offset(mp, i, node_offset(mp, i + 1));
  for (unsigned i = 0; i + 1 < nkeys; i++) {
    uint16_t o = node_offset(mp, i);
    if (o < ofs) set_node_offset(mp, i, uint16_t(o + size));
  }
  std::memmove(mp + h->mp_upper + size, mp + h->mp_upper, ofs - h->mp_upper);
  h->mp_lower -= 2;
  h->mp_upper = uint16_t(h->mp_upper + size);
}

namespace {

// Whether the page at the cursor's top needs no rebalancing: full enough, with enough nodes.
bool settled(const KvtCursorHandle *mc) {
  const Page *mp = mc->mc_pg[mc->mc_top];
  unsigned minkeys = is_branch(mp) ? 2 : 1;
  return page_fill(mc->mc_txn->mt_env, mp) >= KVT_FILL_THRESHOLD && num_keys(mp) >= minkeys;
}

// Whether kvt_rebalance leaves the tree and the cursor as they are: a root page changes only
// when it is empty or a branch with one child.
bool rebalance_keeps(const KvtCursorHandle *mc) {
  if ((mc->mc_flags & C_SUB_PAGE) || settled(mc)) return true;
  const Page *mp = mc->mc_pg[mc->mc_top];
  return mc->mc_snum < 2 && num_keys(mp) != 0 && !(is_branch(mp) && num_keys(mp) == 1);
}

} // namespace

int kvt_rebalance(KvtCursorHandle *mc) {
  KvtTxnHandle *txn = mc->mc_txn;
  KvtEnvHandle *env = txn->mt_env;
  Page *mp = mc->mc_pg[mc->mc_top];
  unsigned nkeys = num_keys(mp);
  // A sub-page is not a page of the tree: its key's node holds it.
  if (mc->mc_flags & C_SUB_PAGE) return 0;
  if (settled(mc)) return 0;

  if (mc->mc_snum < 2) {
    if (nkeys == 0) {
      // The last item went: the tree is empty.
      if (int rc = kvt_pages_free(txn, hdr(mp)->mp_pgno, 1)) return rc;
      mc->mc_db->md_root = P_INVALID;
      mc->mc_db->md_depth = 0;
      mc->mc_db->md_leaf_pages = 0;
      mc->mc_snum = 0;
      mc->mc_top = 0;
      mc->mc_flags &= ~(C_INITIALIZED | C_AT_END);
    } else if (is_branch(mp) && nkeys == 1) {
      // A root with a single child: the child becomes the root.
      if (int rc = kvt_pages_free(txn, hdr(mp)->mp_pgno, 1)) return rc;
      uint64_t child = node_pgno(node_at(mp, 0));
      Page *cp;
      if (int rc = kvt_page_get(txn, child, &cp)) return rc;
      mc->mc_db->md_root = child;
      mc->mc_db->md_depth--;
      mc->mc_db->md_branch_pages--;
      mc->mc_pg[0] = cp;
      mc->mc_ki[0] = 0;
      mc->mc_snum = 1;
      mc->mc_top = 0;
    }
    return 0;
  }

  unsigned top = mc->mc_top;
  unsigned ptop = top - 1;
  Page *parent = mc->mc_pg[ptop];
  KvtCursorHandle mn;
  kvt_cursor_copy(mc, &mn);
  mn.mc_xcursor = nullptr;
  bool first_child = mc->mc_ki[ptop] == 0;
  mn.mc_ki[ptop] = uint16_t(first_child ? mc->mc_ki[ptop] + 1 : mc->mc_ki[ptop] - 1);
  Page *np;
  if (int rc = kvt_page_get(txn, node_pgno(node_at(parent, mn.mc_ki[ptop])), &np)) return rc;
  // Pages of one level are of one kind; only a damaged tree mixes them.
  if ((pg_flags(np) ^ pg_flags(mp)) & (PAGE_BRANCH | PAGE_LEAF | PAGE_LEAF_FIXED)) return KVT_CORRUPTED;
  mn.mc_pg[top] = np;
  if (first_child) {
    mn.mc_ki[top] = 0;
    mc->mc_ki[top] = uint16_t(nkeys);
  } else {
    mn.mc_ki[top] = uint16_t(num_keys(np) - 1);
    mc->mc_ki[top] = 0;
  }
  unsigned spare = is_leaf(np) ? 1 : 2;
  if (page_fill(env, np) >= KVT_FILL_THRESHOLD && num_keys(np) > spare) return node_move(&mn, mc);
  mc->mc_flags &= ~C_INITIALIZED;
  if (first_child) return page_merge(&mn, mc);
  return page_merge(mc, &mn);
}

namespace {

// Deleting a duplicate from a sub-page: the page never splits, merges or goes away (its key's
// node does that), so the other sub-cursors on it only shift.
void subpage_del(KvtCursorHandle *mc) {
  Page *fp = mc->mc_pg[0];
  unsigned ki = mc->mc_ki[0];
  kvt_node_del(fp, ki, mc->mc_db->md_pad);
  mc->mc_db->md_entries--;
  unsigned n = num_keys(fp);
  auto settle = [&](KvtCursorHandle *m) {
    if (m->mc_ki[0] > ki) m->mc_ki[0]--;
    if (m->mc_ki[0] >= n) m->mc_flags &= ~(C_INITIALIZED | C_AT_END);
  };
  kvt_for_each_tracked(mc, [&](KvtCursorHandle *m) {
    if ((m->mc_flags & C_SUB_PAGE) && (m->mc_flags & C_INITIALIZED) && m->mc_pg[0] == fp) {
      *m->mc_db = *mc->mc_db;
      settle(m);
    }
  });
  settle(mc);
}

} // namespace

// The inner half of kvt_cursor_del and kvt_del (the "0" functions are the library's inner
// halves of public calls): removes the node at the cursor and rebalances.
int kvt_cursor_del0(KvtCursorHandle *mc) {
  KvtTxnHandle *txn = mc->mc_txn;
  if (mc->mc_flags & C_SUB_PAGE) {
    subpage_del(mc);
    return 0;
  }
  CursorFixup others(mc);
  if (int rc = others.save()) return rc;
  Page *mp = mc->mc_pg[mc->mc_top];
  unsigned ki = mc->mc_ki[mc->mc_top];
  bool dups = false;
  if (!is_leaf_fixed(mp)) {
    const KvtNode *node = node_at(mp, ki);
    dups = node_flags(node) & NODE_DUP_DATA;
    if (node_flags(node) & NODE_BIG_DATA) {
      if (int rc = kvt_node_free_overflow(mc, node)) {
        txn->mt_flags |= KVT_TXN_FAILED;
        return rc;
      }
    }
  }
  kvt_node_del(mp, ki, mc->mc_db->md_pad);
  if (!dups) mc->mc_db->md_entries--;

  // The item that followed the deleted one, when it is on the same page. A page that needs no
  // rebalancing keeps the cursor on it; otherwise the cursor finds it again by its key.
  KeyCopy next;
  bool has_next = ki < num_keys(mp);
  bool moved = !rebalance_keeps(mc);
  if (has_next && moved) {
    KvtCursorHandle at;
    kvt_cursor_copy(mc, &at);
    at.mc_ki[at.mc_top] = uint16_t(ki);
    next.set(kvt_cursor_key(&at));
  }
  if (int rc = kvt_rebalance(mc)) {
    txn->mt_flags |= KVT_TXN_FAILED;
    return rc;
  }
  if (has_next && moved) {
    int rc = kvt_cursor_reposition(mc, &next.value, 0);
    if (rc && rc != KVT_NOTFOUND) {
      txn->mt_flags |= KVT_TXN_FAILED;
      return rc;
    }
  } else if (!has_next) {
    mc->mc_flags &= ~(C_INITIALIZED | C_AT_END);
  }
  if (KvtXCursor *mx = mc->mc_xcursor) {
    // The cursor stands on the key that followed, before its duplicates.
    mp = mc->mc_pg[mc->mc_top];
    unsigned at = mc->mc_ki[mc->mc_top];
    if ((mc->mc_flags & C_INITIALIZED) && at < num_keys(mp) && !is_leaf_fixed(mp) &&
        (node_flags(node_at(mp, at)) & NODE_DUP_DATA))
      kvt_xcursor_init1(mc, node_at(mp, at));
    else
      mx->mx_cursor.mc_flags &= ~(C_INITIALIZED | C_AT_END);
  }
  others.restore();
  return 0;
}

} // namespace kvt

using namespace kvt;

int kvt_cursor_del(KvtCursorHandle *mc, unsigned flags) {
  if (!mc) return EINVAL;
  if (txn_read_only(mc->mc_txn)) return EACCES;
  if (!(mc->mc_flags & C_INITIALIZED) || (flags & ~KVT_PUT_NO_DUP_DATA)) return EINVAL;
  if (mc->mc_txn->mt_flags & KVT_TXN_FAILED) return EINVAL;
  if (mc->mc_ki[mc->mc_top] >= num_keys(mc->mc_pg[mc->mc_top])) return KVT_NOTFOUND;
  if (int rc = kvt_cursor_touch(mc)) return rc;
  if (mc->mc_dbi == MAIN_DBI) mc->mc_txn->mt_flags |= KVT_TXN_MAIN_WRITTEN;
  Page *mp = mc->mc_pg[mc->mc_top];
  bool dups = mc->mc_xcursor && !is_leaf_fixed(mp) &&
              (node_flags(node_at(mp, mc->mc_ki[mc->mc_top])) & NODE_DUP_DATA);
  int rc = dups ? kvt_del_dup(mc, flags) : kvt_cursor_del0(mc);
  if (!rc) kvt_dup_cursors_refresh(mc);
  return rc;
}

int kvt_del(KvtTxnHandle *txn, KvtDbi dbi, KvtValue *key, KvtValue *data) {
  if (!txn || !key || dbi == FREE_DBI || dbi >= txn->mt_numdbs) return EINVAL;
  if (key->mv_size == 0 || key->mv_size > KVT_MAXKEYSIZE) return EINVAL;
  if (txn_read_only(txn)) return EACCES;
  KvtCursorCouple couple;
  kvt_cursor_init(&couple.mc, txn, dbi, &couple.mx);
  int exact = 0;
  KvtCursorOp op = data ? KVT_CUR_KEY_DATA : KVT_CUR_SEEK;
  if (int rc = kvt_cursor_set(&couple.mc, key, data, op, &exact)) return rc;
  return kvt_cursor_del(&couple.mc, data ? 0 : KVT_PUT_NO_DUP_DATA);
}
