// Keeping the transaction's other cursors on their items across splits, merges and deletes.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "internal.h"

namespace kvt {

CursorFixup::CursorFixup(KvtCursorHandle *mc) : mc_(mc) {}

CursorFixup::~CursorFixup() { free(saved_); }

int CursorFixup::save() {
  size_t n = 0;
  kvt_for_each_tracked(mc_, [&](KvtCursorHandle *) { n++; });
  if (!n) return 0;
  saved_ = static_cast<Saved *>(malloc(n * sizeof(Saved)));
  if (!saved_) return ENOMEM;
  bool sub = mc_->mc_flags & C_SUB_CURSOR;
  uint64_t root = mc_->mc_db->md_root;
  kvt_for_each_tracked(mc_, [&](KvtCursorHandle *m) {
    // Sub-cursors follow only when they walk the same duplicates tree.
    if (sub && m->mc_db->md_root != root) return;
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
    std::memcpy(s.key, k.mv_data, k.mv_size);
  });
  return 0;
}

void CursorFixup::restore() {
  bool sub = mc_->mc_flags & C_SUB_CURSOR;
  for (size_t i = 0; i < count_; i++) {
    KvtCursorHandle *m = saved_[i].cursor;
    if (sub) *m->mc_db = *mc_->mc_db;
    KvtValue key{saved_[i].ksize, saved_[i].key};
    if (kvt_cursor_reposition(m, &key, 0) != 0) continue;
    // Duplicates kept inline in the item moved with its node.
    KvtXCursor *mx = m->mc_xcursor;
    Page *mp = m->mc_pg[m->mc_top];
    if (mx && (mx->mx_cursor.mc_flags & C_INITIALIZED) && !is_leaf_fixed(mp)) {
      KvtNode *node = node_at(mp, m->mc_ki[m->mc_top]);
      if ((node_flags(node) & NODE_DUP_DATA) && !(node_flags(node) & NODE_SUB_DB))
        mx->mx_cursor.mc_pg[0] = node_data(node);
    }
  }
}

} // namespace kvt
