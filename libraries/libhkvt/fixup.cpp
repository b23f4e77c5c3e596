// Keeping the transaction's other cursors on their items across splits, merges and deletes.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "file.h"
#include "internal.h"

namespace kvt {

CursorFixup::CursorFixup(KvtCursorHandle *mc) : mc_(mc) {}

CursorFixup::~CursorFixup() { free(saved_); }

// Records positions by key, since page numbers and indexes may not survive the change. It must run
// before the tree changes, with restore() after; on ENOMEM no cursor has been touched yet.
int CursorFixup::save() {
  size_t n = 0;
  kvt_for_each_tracked(mc_, [&](KvtCursorHandle *) { n++; });
  if (!n) return 0;
  // Sized for every tracked cursor. Those filtered out below leave entries unused, so restore()
  // goes by count_.
  saved_ = static_cast<Saved *>(kvt_malloc(n * sizeof(Saved)));
  if (!saved_) return ENOMEM;
  bool sub = mc_->mc_flags & C_SUB_CURSOR;
  Page *root = mc_->mc_snum ? mc_->mc_pg[0] : nullptr;
  kvt_for_each_tracked(mc_, [&](KvtCursorHandle *m) {
    // Sub-cursors follow only when they walk the same duplicates tree: the same root page
    // (copies of pages are followed by every cursor that stands on them).
    if (sub && (!m->mc_snum || m->mc_pg[0] != root || (m->mc_flags & C_SUB_PAGE))) return;
    // An index equal to the number of keys stands past the last item, where there is no key to
    // save.
    bool on_item = (m->mc_flags & C_INITIALIZED) && m->mc_snum &&
                   m->mc_ki[m->mc_top] < num_keys(m->mc_pg[m->mc_top]);
    if (!on_item) {
      m->mc_flags &= ~(C_INITIALIZED | C_AT_END);
      return;
    }
    Saved &s = saved_[count_++];
    KvtValue k = kvt_cursor_key(m);
    s.cursor = m;
    s.ksize = k.mv_size;
    // The bytes are copied, not pointed to, because the change may move or overwrite the page
    // holding them.
    std::memcpy(s.key, k.mv_data, k.mv_size);
  });
  return 0;
}

void CursorFixup::restore() {
  bool sub = mc_->mc_flags & C_SUB_CURSOR;
  for (size_t i = 0; i < count_; i++) {
    KvtCursorHandle *m = saved_[i].cursor;
    // The changed tree record has to reach this cursor before the search by key below uses it.
    if (sub) *m->mc_db = *mc_->mc_db;
    KvtValue key{saved_[i].ksize, saved_[i].key};
    // A cursor that cannot be placed is passed over, and the loop goes on with the others.
    if (kvt_cursor_reposition(m, &key, 0) != 0) continue;
    KvtXCursor *mx = m->mc_xcursor;
    Page *mp = m->mc_pg[m->mc_top];
    if (!mx || is_leaf_fixed(mp)) continue;
    KvtNode *node = node_at(mp, m->mc_ki[m->mc_top]);
    KvtValue found = node_key_value(node);
    bool same = found.mv_size == key.mv_size && !std::memcmp(found.mv_data, key.mv_data, key.mv_size);
    if (!(node_flags(node) & NODE_DUP_DATA)) {
      mx->mx_cursor.mc_flags &= ~(C_INITIALIZED | C_AT_END);
    } else if (!same) {
      // Its item went: it stands on the next key, before that key's duplicates.
      kvt_xcursor_init1(m, node);
    } else if (mx->mx_cursor.mc_flags & C_SUB_PAGE) {
      // Duplicates kept inline in the item moved with its node.
      mx->mx_cursor.mc_pg[0] = node_data(node);
    }
  }
}

ItemCursors::ItemCursors(KvtCursorHandle *mc) : mc_(mc) {}

ItemCursors::~ItemCursors() { free(saved_); }

// Picks the cursors on the same page and index as mc_ at its top level. Their place in the tree
// needs no saving, as restore() takes it from mc_; only the index among the duplicates is kept.
int ItemCursors::save() {
  unsigned top = mc_->mc_top;
  Page *mp = mc_->mc_pg[top];
  uint16_t ki = mc_->mc_ki[top];
  auto on_item = [&](KvtCursorHandle *m) {
    // The depth is tested first, so that no stack level the cursor does not use is compared.
    return (m->mc_flags & C_INITIALIZED) && m->mc_snum > top && m->mc_pg[top] == mp &&
           m->mc_ki[top] == ki;
  };
  size_t n = 0;
  kvt_for_each_tracked(mc_, [&](KvtCursorHandle *m) { n += on_item(m); });
  if (!n) return 0;
  saved_ = static_cast<Saved *>(kvt_malloc(n * sizeof(Saved)));
  if (!saved_) return ENOMEM;
  kvt_for_each_tracked(mc_, [&](KvtCursorHandle *m) {
    if (!on_item(m)) return;
    Saved &s = saved_[count_++];
    s.cursor = m;
    KvtCursorHandle *xc = m->mc_xcursor ? &m->mc_xcursor->mx_cursor : nullptr;
    s.dup_positioned = xc && (xc->mc_flags & C_INITIALIZED) && xc->mc_snum;
    s.dup_index = s.dup_positioned ? xc->mc_ki[xc->mc_top] : 0;
  });
  return 0;
}

// Expects mc_ to stand on the item in its new place, because every saved cursor becomes a copy of
// that position.
void ItemCursors::restore() {
  Page *mp = mc_->mc_pg[mc_->mc_top];
  KvtNode *node = is_leaf_fixed(mp) ? nullptr : node_at(mp, mc_->mc_ki[mc_->mc_top]);
  for (size_t i = 0; i < count_; i++) {
    KvtCursorHandle *m = saved_[i].cursor;
    // These two bits stay the cursor's own through the copy, and mc_'s C_IN_SPLIT is not passed
    // on.
    unsigned own = m->mc_flags & (C_OWNED | C_SHADOW_COPY);
    kvt_cursor_copy(mc_, m);
    m->mc_flags = (mc_->mc_flags & ~(C_OWNED | C_SHADOW_COPY | C_IN_SPLIT)) | own;
    if (!m->mc_xcursor) continue;
    KvtCursorHandle *xc = &m->mc_xcursor->mx_cursor;
    if (!node || !(node_flags(node) & NODE_DUP_DATA)) {
      xc->mc_flags &= ~(C_INITIALIZED | C_AT_END);
      continue;
    }
    // Sets the sub-cursor up for the node as it is now; its former index is then put back below.
    kvt_xcursor_init1(m, node);
    if (!saved_[i].dup_positioned) continue;
    KvtDbRecord *db = xc->mc_db;
    if (!(xc->mc_flags & C_SUB_PAGE)) {
      // Duplicates just moved out of a sub-page fill one page of the new sub-database.
      if (db->md_depth != 1 || kvt_page_get(m->mc_txn, db->md_root, &xc->mc_pg[0])) continue;
      xc->mc_snum = 1;
      xc->mc_top = 0;
      xc->mc_flags |= C_INITIALIZED;
    }
    unsigned n = num_keys(xc->mc_pg[0]);
    // Keeps the index within the page: with 5 duplicates left, a saved index of 5 becomes 4, and
    // on an empty page it becomes 0.
    xc->mc_ki[0] = uint16_t(saved_[i].dup_index < n ? saved_[i].dup_index : n ? n - 1 : 0);
  }
}

// Brings the duplicates state of tracked cursors in line with the node each stands on now. The
// outer positions are taken as right already, so they must be corrected before this call.
void kvt_dup_cursors_refresh(KvtCursorHandle *mc) {
  if (!mc->mc_xcursor || (mc->mc_flags & C_SUB_CURSOR)) return;
  kvt_for_each_tracked(mc, [&](KvtCursorHandle *m) {
    if (!m->mc_xcursor || !(m->mc_flags & C_INITIALIZED) || !m->mc_snum) return;
    KvtXCursor *mx = m->mc_xcursor;
    KvtCursorHandle *xc = &mx->mx_cursor;
    Page *mp = m->mc_pg[m->mc_top];
    unsigned ki = m->mc_ki[m->mc_top];
    // Only an existing item on an ordinary leaf has a node to read; cursors past the end are left
    // alone.
    if (!is_leaf(mp) || is_leaf_fixed(mp) || ki >= num_keys(mp)) return;
    KvtNode *node = node_at(mp, ki);
    uint16_t f = node_flags(node);
    if (!(f & NODE_DUP_DATA)) {
      xc->mc_flags &= ~(C_INITIALIZED | C_AT_END);
      return;
    }
    if (f & NODE_SUB_DB) {
      if (xc->mc_flags & C_SUB_PAGE) {
        // The duplicates it walked inline became a sub-database of one page.
        bool positioned = xc->mc_flags & C_INITIALIZED;
        // Read before the sub-cursor is set up anew, so that the old place can be put back
        // afterwards.
        uint16_t at = xc->mc_ki[0];
        kvt_xcursor_init1(m, node);
        if (!positioned || mx->mx_db.md_depth != 1 ||
            kvt_page_get(m->mc_txn, mx->mx_db.md_root, &xc->mc_pg[0]))
          return;
        unsigned n = num_keys(xc->mc_pg[0]);
        xc->mc_snum = 1;
        xc->mc_top = 0;
        xc->mc_ki[0] = uint16_t(at < n ? at : n ? n - 1 : 0);
        xc->mc_flags |= C_INITIALIZED;
      } else {
        // It walked a sub-database before too, so only its copy of the record is renewed; its
        // pages and indexes stay.
        std::memcpy(&mx->mx_db, node_data(node), sizeof(KvtDbRecord));
      }
      return;
    }
    if (!(xc->mc_flags & C_SUB_PAGE)) {
      kvt_xcursor_init1(m, node);
      return;
    }
    Page *fp = node_data(node);
    unsigned n = num_keys(fp);
    // A sub-page lies inside its node and moves with it, so the pointer is renewed each time while
    // the index is kept.
    xc->mc_pg[0] = fp;
    mx->mx_db.md_entries = n;
    mx->mx_db.md_root = hdr(fp)->mp_pgno;
    // After the last of 4 duplicates goes, index 3 meets n = 3 and steps back to 2. With none left
    // the sub-cursor loses its position.
    if (xc->mc_ki[0] >= n) {
      if (n)
        xc->mc_ki[0] = uint16_t(n - 1);
      else
        xc->mc_flags &= ~(C_INITIALIZED | C_AT_END);
    }
  });
}

} // namespace kvt
