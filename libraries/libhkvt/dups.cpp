// Sorted duplicates on the write side: adding a duplicate to a key (a single item becomes a
// sub-page inside the key's node, a sub-page grows and turns into a sub-database of its own),
// deleting one or all duplicates of a key, and removing a sub-page's spare room.
#include <cerrno>
#include <cstring>

#include "internal.h"

namespace kvt {

namespace {

// A page-sized scratch buffer, back to the spare list on every path.
class Scratch {
 public:
  explicit Scratch(KvtTxnHandle *txn) : env_(txn->mt_env), page_(kvt_page_malloc(txn, 1)) {}
  ~Scratch() {
    if (page_) kvt_page_free(env_, page_);
  }
  Scratch(const Scratch &) = delete;
  Scratch &operator=(const Scratch &) = delete;
  Page *get() const { return page_; }

 private:
  KvtEnvHandle *env_;
  Page *page_;
};

// Copies the sub-page fp (of oldsize bytes) into dst, an image of newsize bytes: the header
// behind the page number, then the fixed items from offset 16, or the node area moved to the
// new end with every offset raised by the growth. The caller sets dst's page number.
void grow_into(Page *dst, const Page *fp, unsigned oldsize, unsigned newsize) {
  unsigned growth = newsize - oldsize;
  const KvtPageHeader *from = hdr(fp);
  KvtPageHeader *to = hdr(dst);
  to->mp_pad = from->mp_pad;
  to->mp_flags = uint16_t(from->mp_flags | PAGE_DIRTY);
  to->mp_lower = from->mp_lower;
  to->mp_upper = uint16_t(from->mp_upper + growth);
  unsigned n = num_keys(fp);
  if (is_leaf_fixed(fp)) {
    std::memcpy(dst + PAGEHDRSZ, fp + PAGEHDRSZ, size_t(n) * from->mp_pad);
    return;
  }
  for (unsigned i = 0; i < n; i++) set_node_offset(dst, i, uint16_t(node_offset(fp, i) + growth));
  std::memcpy(dst + to->mp_upper, fp + from->mp_upper, oldsize - from->mp_upper);
}

// The record of a sub-database made from a sub-page of the database at mc.
KvtDbRecord subdb_record(const KvtCursorHandle *mc, const Page *fp, uint64_t root) {
  KvtDbRecord rec{};
  if (mc->mc_db->md_flags & KVT_DB_DUP_FIXED) {
    rec.md_pad = hdr(fp)->mp_pad;
    rec.md_flags = KVT_DB_DUP_FIXED;
    if (mc->mc_db->md_flags & KVT_DB_INTEGER_DUP) rec.md_flags |= KVT_DB_INTEGER_KEY;
  }
  rec.md_depth = 1;
  rec.md_leaf_pages = 1;
  rec.md_entries = num_keys(fp);
  rec.md_root = root;
  return rec;
}

// Replaces the node at the cursor (its key copied to key) by one with the given data and
// node flags; cursors on the item move with it.
int replace_node(KvtCursorHandle *mc, ItemCursors &same, const KvtValue &key, KvtValue *data,
                 unsigned nflags) {
  if (int rc = same.save()) {
    mc->mc_txn->mt_flags |= KVT_TXN_FAILED;
    return rc;
  }
  KvtValue k = key;
  return kvt_node_replace(mc, &k, data, nflags);
}

KvtNode *node_at_cursor(KvtCursorHandle *mc) {
  return node_at(mc->mc_pg[mc->mc_top], mc->mc_ki[mc->mc_top]);
}

// A single item becomes the first duplicate of a new sub-page with room for two more.
int single_to_subpage(KvtCursorHandle *mc, const KvtValue *data, unsigned flags) {
  KvtTxnHandle *txn = mc->mc_txn;
  KvtXCursor *mx = mc->mc_xcursor;
  Page *mp = mc->mc_pg[mc->mc_top];
  KvtNode *leaf = node_at_cursor(mc);
  KvtValue old;
  if (int rc = kvt_node_read(txn, leaf, &old)) return rc;
  if (mc->mc_dbx->md_dcmp == kvt_cmp_int && old.mv_size == sizeof(uint64_t)) {
    mc->mc_dbx->md_dcmp = kvt_cmp_cint;
    mx->mx_dbx.md_cmp = kvt_cmp_cint;
  }
  KvtCmpFunc *dcmp = mc->mc_dbx->md_dcmp ? mc->mc_dbx->md_dcmp : kvt_cmp_memn;
  if (dcmp(data, &old) == 0) return (flags & KVT_PUT_NO_DUP_DATA) ? KVT_KEYEXIST : 1;
  bool fixed = mc->mc_db->md_flags & KVT_DB_DUP_FIXED;
  // Fixed-size duplicates all have the first one's size.
  if (fixed && data->mv_size != old.mv_size) return EINVAL;

  KeyCopy first, key;
  first.set(old);
  key.set(node_key_value(leaf));
  Scratch image(txn);
  Page *fp = image.get();
  if (!fp) return ENOMEM;
  KvtPageHeader *h = hdr(fp);
  h->mp_pgno = hdr(mp)->mp_pgno;
  h->mp_flags = PAGE_LEAF | PAGE_DIRTY | PAGE_SUB;
  h->mp_pad = 0;
  h->mp_lower = PAGEHDRSZ;
  size_t size = PAGEHDRSZ + old.mv_size + data->mv_size;
  if (fixed) {
    h->mp_flags |= PAGE_LEAF_FIXED;
    h->mp_pad = uint16_t(data->mv_size);
    size += 2 * data->mv_size;
  } else {
    size += 2 * sizeof(uint16_t) + 2 * NODESIZE + (old.mv_size & 1) + (data->mv_size & 1);
  }
  h->mp_upper = uint16_t(size);

  ItemCursors same(mc);
  KvtValue img{size, fp};
  if (int rc = replace_node(mc, same, key.value, &img, NODE_DUP_DATA)) return rc;
  kvt_xcursor_init1(mc, node_at_cursor(mc));
  KvtValue none{0, nullptr};
  if (int rc = kvt_cursor_put0(&mx->mx_cursor, &first.value, &none, 0, 0)) {
    txn->mt_flags |= KVT_TXN_FAILED;
    return rc;
  }
  // Cursors that stood on the single item stand on it as the first duplicate.
  same.restore();
  kvt_dup_cursors_refresh(mc);
  return 0;
}

// Makes room in the key's sub-page for one more duplicate of the given size: in place when
// fixed-size items still fit, else in a larger sub-page, or in a sub-database of its own once
// the node would reach the node limit.
int grow_subpage(KvtCursorHandle *mc, const KvtValue *data) {
  KvtTxnHandle *txn = mc->mc_txn;
  KvtEnvHandle *env = txn->mt_env;
  Page *mp = mc->mc_pg[mc->mc_top];
  KvtNode *leaf = node_at_cursor(mc);
  Page *fp = node_data(leaf);
  size_t growth;
  if (is_leaf_fixed(fp)) {
    size_t item = hdr(fp)->mp_pad;
    if (data->mv_size != item) return EINVAL;
    if (free_space(fp) >= item) {
      hdr(fp)->mp_flags |= PAGE_DIRTY;
      hdr(fp)->mp_pgno = hdr(mp)->mp_pgno;
      return 0;
    }
    growth = 4 * item;
  } else {
    growth = NODESIZE + sizeof(uint16_t) + data->mv_size;
  }
  growth = even(growth);
  unsigned oldsize = node_dsize(leaf);
  KeyCopy key;
  key.set(node_key_value(leaf));
  ItemCursors same(mc);

  if (NODESIZE + sizeof(uint16_t) + key.value.mv_size + oldsize + growth >= env->me_nodemax) {
    Page *np;
    if (int rc = kvt_page_alloc(mc, 1, &np)) return rc;
    grow_into(np, fp, oldsize, env->me_psize);
    KvtDbRecord rec = subdb_record(mc, fp, hdr(np)->mp_pgno);
    KvtValue d{sizeof(rec), &rec};
    if (int rc = replace_node(mc, same, key.value, &d, NODE_DUP_DATA | NODE_SUB_DB)) return rc;
  } else {
    Scratch image(txn);
    if (!image.get()) return ENOMEM;
    unsigned newsize = unsigned(oldsize + growth);
    grow_into(image.get(), fp, oldsize, newsize);
    hdr(image.get())->mp_pgno = hdr(mp)->mp_pgno;
    KvtValue d{newsize, image.get()};
    if (int rc = replace_node(mc, same, key.value, &d, NODE_DUP_DATA)) return rc;
  }
  same.restore();
  kvt_dup_cursors_refresh(mc);
  return 0;
}

} // namespace

int kvt_put_dup(KvtCursorHandle *mc, KvtValue *key, KvtValue *data, unsigned flags,
                bool *handled) {
  (void)key;
  KvtXCursor *mx = mc->mc_xcursor;
  KvtCursorHandle *xc = &mx->mx_cursor;
  bool current = flags & KVT_PUT_CURRENT;
  uint16_t f = node_flags(node_at_cursor(mc));
  *handled = true;
  int rc = 0;

  if (!(f & NODE_DUP_DATA)) {
    // The current item of a key without duplicates is replaced as a plain item.
    if (current) {
      *handled = false;
      return 0;
    }
    rc = single_to_subpage(mc, data, flags);
    if (rc == 1) return 0; // the value is there already
    if (rc) return rc;
  } else if (!(f & NODE_SUB_DB)) {
    if (current) {
      Page *fp = node_data(node_at_cursor(mc));
      hdr(fp)->mp_flags |= PAGE_DIRTY;
      hdr(fp)->mp_pgno = hdr(mc->mc_pg[mc->mc_top])->mp_pgno;
      xc->mc_pg[0] = fp;
    } else if ((rc = grow_subpage(mc, data))) {
      return rc;
    }
  } else if (mc->mc_db->md_flags & KVT_DB_DUP_FIXED) {
    KvtDbRecord rec;
    std::memcpy(&rec, node_data(node_at_cursor(mc)), sizeof(rec));
    if (data->mv_size != rec.md_pad) return EINVAL;
  }

  unsigned xflags;
  if (current) {
    // The current duplicate is overwritten in place: the new value must take its place in
    // the order and its size, or the duplicates would no longer be sorted.
    if (!(xc->mc_flags & C_INITIALIZED) || !xc->mc_snum ||
        xc->mc_ki[xc->mc_top] >= num_keys(xc->mc_pg[xc->mc_top]))
      return EINVAL;
    KvtValue cur = kvt_cursor_key(xc);
    if (cur.mv_size != data->mv_size || xc->mc_dbx->md_cmp(data, &cur) != 0) return EINVAL;
    xflags = KVT_PUT_CURRENT;
  } else {
    kvt_xcursor_init1(mc, node_at_cursor(mc));
    xflags = (flags & KVT_PUT_NO_DUP_DATA) ? KVT_PUT_NO_OVERWRITE : 0;
    if (flags & KVT_PUT_APPEND_DUP) xflags |= KVT_PUT_APPEND;
  }
  uint64_t before = mx->mx_db.md_entries;
  KvtValue value = *data, none{0, nullptr};
  rc = kvt_cursor_put0(xc, &value, &none, xflags, 0);
  if (rc) return rc;
  KvtNode *leaf = node_at_cursor(mc);
  if (node_flags(leaf) & NODE_SUB_DB) std::memcpy(node_data(leaf), &mx->mx_db, sizeof(KvtDbRecord));
  mc->mc_db->md_entries += mx->mx_db.md_entries - before;
  mc->mc_flags |= C_INITIALIZED;
  mc->mc_flags &= ~C_AT_END;
  kvt_dup_cursors_refresh(mc);
  return 0;
}

int kvt_del_dup(KvtCursorHandle *mc, unsigned flags) {
  KvtTxnHandle *txn = mc->mc_txn;
  KvtXCursor *mx = mc->mc_xcursor;
  KvtCursorHandle *xc = &mx->mx_cursor;
  Page *mp = mc->mc_pg[mc->mc_top];
  unsigned ki = mc->mc_ki[mc->mc_top];
  KvtNode *leaf = node_at(mp, ki);
  bool subdb = node_flags(leaf) & NODE_SUB_DB;

  if (flags & KVT_PUT_NO_DUP_DATA) {
    kvt_xcursor_init1(mc, leaf);
    uint64_t count = mx->mx_db.md_entries;
    if (subdb) {
      if (int rc = kvt_drop0(xc, false)) {
        txn->mt_flags |= KVT_TXN_FAILED;
        return rc;
      }
    }
    if (int rc = kvt_cursor_del0(mc)) return rc;
    mc->mc_db->md_entries -= count;
    return 0;
  }

  if (!subdb) {
    // The sub-page may have moved when the path was made writable.
    bool positioned = (xc->mc_flags & C_INITIALIZED) && (xc->mc_flags & C_SUB_PAGE);
    uint16_t at = xc->mc_ki[0];
    kvt_xcursor_init1(mc, leaf);
    if (positioned && at < num_keys(xc->mc_pg[0])) xc->mc_ki[0] = at;
  } else if (!(xc->mc_flags & C_INITIALIZED)) {
    // A cursor that stands on the key without a duplicate deletes the first one.
    kvt_xcursor_init1(mc, leaf);
    if (int rc = kvt_cursor_first(xc, nullptr, nullptr)) return rc;
  }
  if (int rc = kvt_cursor_del(xc, 0)) return rc;
  if (mx->mx_db.md_entries) {
    // Only a damaged file has duplicates whose tree shares the key's own page: then the
    // key's node is no longer where it stood.
    if (ki >= num_keys(mp) || !(node_flags(node_at(mp, ki)) & NODE_DUP_DATA) ||
        (subdb && node_dsize(node_at(mp, ki)) != sizeof(KvtDbRecord))) {
      txn->mt_flags |= KVT_TXN_FAILED;
      return KVT_CORRUPTED;
    }
    leaf = node_at(mp, ki);
    if (subdb) {
      std::memcpy(node_data(leaf), &mx->mx_db, sizeof(KvtDbRecord));
    } else {
      kvt_node_shrink(mp, ki);
      leaf = node_at(mp, ki);
      xc->mc_pg[0] = node_data(leaf);
      mx->mx_db.md_root = hdr(xc->mc_pg[0])->mp_pgno;
    }
    mc->mc_db->md_entries--;
    return 0;
  }
  // The last duplicate went: so does the key.
  if (int rc = kvt_cursor_del0(mc)) return rc;
  mc->mc_db->md_entries--;
  return 0;
}

void kvt_node_shrink(Page *mp, unsigned indx) {
  KvtNode *node = node_at(mp, indx);
  Page *fp = node_data(node);
  // Nodes keep even sizes and offsets.
  unsigned delta = free_space(fp) & ~1u;
  if (!delta) return;
  KvtPageHeader *fh = hdr(fp);
  unsigned n = num_keys(fp);
  bool fixed = is_leaf_fixed(fp);
  unsigned upper = fh->mp_upper;
  size_t head = fixed ? PAGEHDRSZ + size_t(n) * fh->mp_pad : fh->mp_lower;
  // The sub-page ends where it ended: its header and offsets (or items) move up.
  std::memmove(fp + delta, fp, head);
  Page *np = fp + delta;
  if (!fixed) {
    for (unsigned i = 0; i < n; i++) set_node_offset(np, i, uint16_t(node_offset(np, i) - delta));
  }
  hdr(np)->mp_upper = uint16_t(upper - delta);
  hdr(np)->mp_pgno = hdr(mp)->mp_pgno;
  node->mn_lo -= delta;

  // In the containing page, everything from the node area's start through this node's
  // header and key moves up by delta.
  KvtPageHeader *h = hdr(mp);
  uint16_t ofs = node_offset(mp, indx);
  size_t through = size_t(ofs) + NODESIZE + node->mn_ksize;
  std::memmove(mp + h->mp_upper + delta, mp + h->mp_upper, through - h->mp_upper);
  unsigned count = num_keys(mp);
  for (unsigned i = 0; i < count; i++) {
    uint16_t o = node_offset(mp, i);
    if (o <= ofs) set_node_offset(mp, i, uint16_t(o + delta));
  }
  h->mp_upper = uint16_t(h->mp_upper + delta);
}

} // namespace kvt
