// Page splits and the replacement of a branch key.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "file.h"
#include "internal.h"

namespace kvt {

namespace {

// Counts the item's two-byte offset slot as well as its node. A leaf item flagged NODE_BIG_DATA
// holds only an eight-byte page number in place of its data. Rounding comes before the slot is
// added: a 5-byte key with 10 bytes of inline data costs even(NODESIZE + 15) + 2.
size_t node_size_on_page(const Page *mp, unsigned i) {
  const KvtNode *node = node_at(mp, i);
  size_t size = NODESIZE + node->mn_ksize;
  if (is_leaf(mp)) size += (node_flags(node) & NODE_BIG_DATA) ? sizeof(uint64_t) : node_dsize(node);
  return even(size) + sizeof(uint16_t);
}

// Chooses where the page splits: items [0, s) of the page with the new item inserted stay
// left, the others go right. Starts from the middle and moves outwards until both halves fit.
int choose_split(const KvtEnvHandle *env, const Page *mp, unsigned newindx, size_t newsize,
                 bool append, unsigned *split) {
  unsigned nkeys = num_keys(mp);
  // An append leaves the old page as it is and starts the right page with the new item alone, so
  // pages filled in key order stay full.
  if (append && newindx == nkeys) {
    *split = nkeys;
    return 0;
  }
  unsigned half = nkeys / 2;
  // An item landing in the left half shifts the middle by one. With 10 keys and newindx 2, start
  // is 6: five old items and the new one stay left, five go right. With newindx 7, start is 5 and
  // the new item goes right.
  unsigned start = newindx < half ? half + 1 : half;
  // The combined sequence has nkeys + 1 items, so a split from 1 to nkeys leaves neither page
  // empty.
  if (start < 1) start = 1;
  if (start > nkeys) start = nkeys;
  if (is_leaf_fixed(mp)) {
    *split = start;
    return 0;
  }
  size_t room = env->me_psize - PAGEHDRSZ;
  size_t total = newsize;
  for (unsigned i = 0; i < nkeys; i++) total += node_size_on_page(mp, i);
  // left[s]: bytes of the first s items of the combined sequence.
  auto left_of = [&](unsigned s) {
    size_t sum = 0;
    for (unsigned j = 0; j < s; j++) {
      if (j == newindx)
        sum += newsize;
      else
        sum += node_size_on_page(mp, j < newindx ? j : j - 1);
    }
    return sum;
  };
  // Tries start, start - 1, start + 1, start - 2 and so on; the first split that fits is thus the
  // nearest to the middle.
  for (unsigned d = 0; d <= nkeys; d++) {
    for (int sign = 0; sign < 2; sign++) {
      if (d == 0 && sign) continue;
      long s = sign ? long(start) + long(d) : long(start) - long(d);
      if (s < 1 || s > long(nkeys)) continue;
      size_t left = left_of(unsigned(s));
      if (left <= room && total - left <= room) {
        *split = unsigned(s);
        return 0;
      }
    }
  }
  return KVT_PAGE_FULL;
}

// Adds the right page to the parent, splitting that first if need be, and then deals out the
// items. The cursor is not moved to the inserted item; kvt_page_split does that afterwards.
int split0(KvtCursorHandle *mc, const KvtValue *newkey, KvtValue *newdata, uint64_t newpgno,
           unsigned nflags) {
  KvtTxnHandle *txn = mc->mc_txn;
  KvtEnvHandle *env = txn->mt_env;
  unsigned psize = env->me_psize;
  Page *mp = mc->mc_pg[mc->mc_top];
  unsigned newindx = mc->mc_ki[mc->mc_top];
  unsigned nkeys = num_keys(mp);
  bool fixed = is_leaf_fixed(mp);
  bool leaf = is_leaf(mp);
  size_t ksize = fixed ? mc->mc_db->md_pad : 0;

  size_t newsize;
  if (fixed)
    newsize = ksize;
  else if (!leaf)
    newsize = kvt_branch_size(newkey);
  else if (nflags & NODE_BIG_DATA)
    newsize = even(NODESIZE + newkey->mv_size + sizeof(uint64_t)) + sizeof(uint16_t);
  else
    newsize = kvt_leaf_size(env, newkey, newdata);
  unsigned split;
  if (int rc = choose_split(env, mp, newindx, newsize, nflags & KVT_PUT_APPEND, &split)) return rc;

  // Splitting the root adds a level, which must still fit a cursor's page stack. This is checked
  // before a page is taken.
  if (mc->mc_snum < 2 && mc->mc_db->md_depth >= CURSOR_STACK) return KVT_CURSOR_FULL;
  Page *rp;
  if (int rc = kvt_page_new(mc, uint16_t(hdr(mp)->mp_flags & ~PAGE_DIRTY), 1, &rp)) return rc;
  hdr(rp)->mp_pad = hdr(mp)->mp_pad;

  unsigned ptop;
  // The page is the root: a new branch page goes above it and the cursor's stack shifts down one
  // place. The old page becomes child 0, so the new right page enters at index 1.
  if (mc->mc_snum < 2) {
    Page *pp;
    if (int rc = kvt_page_new(mc, PAGE_BRANCH, 1, &pp)) return rc;
    mc->mc_pg[1] = mc->mc_pg[0];
    mc->mc_ki[1] = mc->mc_ki[0];
    mc->mc_pg[0] = pp;
    mc->mc_ki[0] = 0;
    mc->mc_snum = 2;
    mc->mc_top = 1;
    mc->mc_db->md_root = hdr(pp)->mp_pgno;
    mc->mc_db->md_depth++;
    if (int rc = kvt_node_add_to(mc, pp, 0, nullptr, nullptr, hdr(mp)->mp_pgno, 0)) {
      mc->mc_pg[0] = mc->mc_pg[1];
      mc->mc_ki[0] = mc->mc_ki[1];
      mc->mc_snum = 1;
      mc->mc_top = 0;
      mc->mc_db->md_root = hdr(mp)->mp_pgno;
      mc->mc_db->md_depth--;
      return rc;
    }
    ptop = 0;
  } else {
    ptop = mc->mc_top - 1u;
  }

  // The separator is the first key of the right page.
  KvtValue sep;
  // split counts places in the combined sequence, while o counts those on the old page. With
  // newindx 2 and split 5 the right page begins with old item 4; with newindx 7 it begins with old
  // item 5.
  if (split == newindx) {
    sep = *newkey;
  } else {
    unsigned o = split < newindx ? split : split - 1;
    if (fixed)
      sep = KvtValue{ksize, fixed_key(mp, o, ksize)};
    else
      sep = node_key_value(node_at(mp, o));
    // Entry 0 of a branch page carries an empty key, which cannot separate anything in the parent.
    // It comes up here when split is 1 and newindx is 0, and the real key is then fetched from the
    // subtree.
    if (!leaf && sep.mv_size == 0) {
      KvtCursorHandle at;
      kvt_cursor_copy(mc, &at);
      if (int rc = kvt_lowest_key_below(&at, o, &sep)) return rc;
    }
  }

  Page *parent = mc->mc_pg[ptop];
  unsigned pidx = mc->mc_ki[ptop] + 1u;
  uint64_t rpgno = hdr(rp)->mp_pgno;
  // The parent is updated before the items move, because sep may point into the old page.
  if (free_space(parent) < kvt_branch_size(&sep)) {
    KvtCursorHandle up;
    kvt_cursor_copy(mc, &up);
    up.mc_xcursor = nullptr;
    up.mc_snum = uint16_t(ptop + 1);
    up.mc_top = uint16_t(ptop);
    up.mc_ki[ptop] = uint16_t(pidx);
    if (int rc = split0(&up, &sep, nullptr, rpgno, 0)) return rc;
  } else if (int rc = kvt_node_add_to(mc, parent, pidx, &sep, nullptr, rpgno, 0)) {
    return rc;
  }

  // Spread the combined sequence over the two pages.
  if (fixed) {
    size_t total = (size_t(nkeys) + 1) * ksize;
    auto *tmp = static_cast<char *>(kvt_malloc(total));
    if (!tmp) return ENOMEM;
    std::memcpy(tmp, fixed_key(mp, 0, ksize), newindx * ksize);
    std::memcpy(tmp + newindx * ksize, newkey->mv_data, ksize);
    std::memcpy(tmp + (newindx + 1) * ksize, fixed_key(mp, newindx, ksize),
                (nkeys - newindx) * ksize);
    unsigned right = nkeys + 1 - split;
    std::memcpy(fixed_key(mp, 0, ksize), tmp, split * ksize);
    std::memcpy(fixed_key(rp, 0, ksize), tmp + split * ksize, right * ksize);
    free(tmp);
    hdr(mp)->mp_lower = uint16_t(PAGEHDRSZ + 2 * split);
    // Fixed-size keys have no offset table, yet mp_lower counts two bytes for each. mp_upper makes
    // up for it, so the gap equals the room left: ten 8-byte keys put lower at PAGEHDRSZ + 20 and
    // upper at psize - 60, a gap of psize - PAGEHDRSZ - 80.
    hdr(mp)->mp_upper = uint16_t(long(psize) - long(split) * (long(ksize) - 2));
    hdr(rp)->mp_lower = uint16_t(PAGEHDRSZ + 2 * right);
    hdr(rp)->mp_upper = uint16_t(long(psize) - long(right) * (long(ksize) - 2));
    return 0;
  }

  // The left page is rebuilt in place, so the old nodes are read from a copy.
  Page *copy = kvt_page_malloc(txn, 1);
  if (!copy) return ENOMEM;
  std::memcpy(copy, mp, psize);
  hdr(mp)->mp_lower = PAGEHDRSZ;
  hdr(mp)->mp_upper = uint16_t(psize);
  int rc = 0;
  for (unsigned j = 0; j <= nkeys && !rc; j++) {
    Page *dest = j < split ? mp : rp;
    unsigned di = j < split ? j : j - split;
    KvtValue key, data;
    uint64_t pgno = 0;
    unsigned flags;
    KvtValue *dp = nullptr;
    if (j == newindx) {
      key = *newkey;
      dp = newdata;
      pgno = newpgno;
      flags = nflags & ~(KVT_PUT_APPEND | KVT_SPLIT_REPLACE);
    } else {
      const KvtNode *node = node_at(copy, j < newindx ? j : j - 1);
      key = node_key_value(node);
      if (leaf) {
        flags = node_flags(node);
        data = KvtValue{node_dsize(node), const_cast<char *>(node_data(node))};
        dp = &data;
      } else {
        flags = 0;
        pgno = node_pgno(node);
      }
    }
    // The first entry of a branch page is stored without its key. For the right page that key has
    // already gone to the parent as the separator.
    if (!leaf && di == 0) key.mv_size = 0;
    rc = kvt_node_add_to(mc, dest, di, &key, dp, pgno, flags);
  }
  kvt_page_free(env, copy);
  return rc;
}

} // namespace

int kvt_page_split(KvtCursorHandle *mc, const KvtValue *newkey, KvtValue *newdata,
                   uint64_t newpgno, unsigned nflags) {
  CursorFixup others(mc);
  if (int rc = others.save()) return rc;
  // Levels are counted from the leaves, since a new root changes the depth but not this distance:
  // depth 3 with mc_top 1 gives height 1, and so does depth 4 with mc_top 2.
  unsigned height = mc->mc_db->md_depth - 1u - mc->mc_top;
  // The key may live in the caller's buffer only; keep a copy for finding the item again.
  unsigned char keybuf[KVT_MAXKEYSIZE + 1];
  KvtValue key{newkey->mv_size, keybuf};
  std::memcpy(keybuf, newkey->mv_data, newkey->mv_size);
  mc->mc_flags |= C_IN_SPLIT;
  int rc = split0(mc, newkey, newdata, newpgno, nflags);
  mc->mc_flags &= ~C_IN_SPLIT;
  if (rc) return rc;
  rc = kvt_cursor_reposition(mc, &key, height);
  others.restore();
  return rc;
}

// Replaces the key of a branch entry and keeps its child page number. An equal rounded size is
// overwritten in place, another size shifts the neighbouring nodes, and growth beyond the free
// space becomes a delete followed by a split that inserts the entry again.
int kvt_update_key(KvtCursorHandle *mc, const KvtValue *key) {
  Page *mp = mc->mc_pg[mc->mc_top];
  unsigned indx = mc->mc_ki[mc->mc_top];
  KvtNode *node = node_at(mp, indx);
  long delta = long(even(NODESIZE + key->mv_size)) - long(even(NODESIZE + node->mn_ksize));
  if (delta > 0 && long(free_space(mp)) < delta) {
    uint64_t pgno = node_pgno(node);
    kvt_node_del(mp, indx, 0);
    return kvt_page_split(mc, key, nullptr, pgno, KVT_SPLIT_REPLACE);
  }
  if (delta) {
    KvtPageHeader *h = hdr(mp);
    uint16_t ofs = node_offset(mp, indx);
    unsigned nkeys = num_keys(mp);
    for (unsigned i = 0; i < nkeys; i++) {
      uint16_t o = node_offset(mp, i);
      // Nodes at or below this one's offset move by delta; those above stay. With delta 4 and
      // offsets 4000, 3980 and 3950, changing the node at 3980 gives 4000, 3976 and 3946.
      if (o <= ofs) set_node_offset(mp, i, uint16_t(long(o) - delta));
    }
    // The move ends with this node's header; its old key is left behind, as the new one is written
    // below. The ranges may overlap, hence memmove.
    std::memmove(mp + h->mp_upper - delta, mp + h->mp_upper, ofs - h->mp_upper + NODESIZE);
    h->mp_upper = uint16_t(long(h->mp_upper) - delta);
    node = node_at(mp, indx);
  }
  node->mn_ksize = uint16_t(key->mv_size);
  if (key->mv_size) std::memcpy(node_key(node), key->mv_data, key->mv_size);
  return 0;
}

} // namespace kvt
