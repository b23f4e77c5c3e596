// Cursor reads: first, last, next, previous, neighbour pages, positioning by key, the cursor
// operations of kvt_cursor_get, cursor handles and kvt_get.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "file.h"
#include "internal.h"

namespace kvt {

namespace {

void xcursor_unposition(KvtCursorHandle *mc) {
  if (mc->mc_xcursor) mc->mc_xcursor->mx_cursor.mc_flags &= ~(C_INITIALIZED | C_AT_END);
}

KvtCursorHandle *xcursor_of(KvtCursorHandle *mc) { return &mc->mc_xcursor->mx_cursor; }

// Whether a seek of the cursor may start its descent part of the way down its own path: in a
// read transaction's lazy seek (as kvt_page_search_seek makes it) on a database whose record
// is current, where every branch page on the path was checked whole when it was entered.
bool may_descend_from_path(const KvtCursorHandle *mc) {
  const KvtTxnHandle *txn = mc->mc_txn;
  if (!txn_read_only(txn) || (mc->mc_flags & C_SUB_PAGE) ||
      (txn->mt_flags & (KVT_TXN_POINT_READ | KVT_TXN_FAILED)))
    return false;
  return !(mc->mc_dbi >= 2 && !(mc->mc_flags & C_SUB_CURSOR) && (*mc->mc_dbflag & KVT_DBH_STALE));
}

// For a key past the last one of the cursor's leaf: the level at which a descent from the root
// would first leave the cursor's path, the first whose next separator after the path is not
// above the key (mc_top: none, the key falls within the leaf's range). Above that level the
// descent would follow the path, so it may start there.
unsigned path_leaving_level(const KvtCursorHandle *mc, const KvtValue *key) {
  for (unsigned level = 0; level < mc->mc_top; ++level) {
    const Page *mp = mc->mc_pg[level];
    const unsigned next = mc->mc_ki[level] + 1u;
    if (next >= num_keys(mp)) continue;
    KvtCmpFunc *cmp = mc->mc_dbx->md_cmp;
    if (cmp == kvt_cmp_cint) cmp = kvt_branch_cmp(cmp, mp);
    const KvtNode *node = node_at(mp, next);
    KvtValue nodekey = node_key_value(node);
    const int order = cmp == kvt_cmp_memn ? kvt_memn_order(key, node_key(node), node->mn_ksize)
                                          : cmp(key, &nodekey);
    if (order >= 0) return level;
  }
  return mc->mc_top;
}

// Whether the cursor's lead (C_LED) serves a seek of key: made for the same key in the
// transaction's present snapshot, where a descent from the root would follow the same path.
bool lead_holds(const KvtCursorHandle *mc, const KvtValue *key) {
  return may_descend_from_path(mc) && mc->mc_lead_txnid == mc->mc_txn->mt_txnid &&
         key->mv_size == mc->mc_lead_ksize &&
         std::memcmp(key->mv_data, mc->mc_lead_key, key->mv_size) == 0;
}

bool has_dups(const KvtCursorHandle *mc, const KvtNode *leaf) {
  return mc->mc_xcursor && (node_flags(leaf) & NODE_DUP_DATA);
}

// Returns the item at the cursor: the key, and the data when asked for (for an item with
// duplicates, its first or last duplicate).
int read_item(KvtCursorHandle *mc, KvtValue *key, KvtValue *data, bool last_dup) {
  Page *mp = mc->mc_pg[mc->mc_top];
  if (is_leaf_fixed(mp)) {
    if (key) *key = kvt_cursor_key(mc);
    return 0;
  }
  KvtNode *leaf = node_at(mp, mc->mc_ki[mc->mc_top]);
  if (has_dups(mc, leaf)) kvt_xcursor_init1(mc, leaf);
  if (data) {
    int rc;
    if (has_dups(mc, leaf)) {
      KvtCursorHandle *xc = xcursor_of(mc);
      rc = last_dup ? kvt_cursor_last(xc, data, nullptr) : kvt_cursor_first(xc, data, nullptr);
    } else {
      xcursor_unposition(mc);
      rc = kvt_node_read(mc->mc_txn, leaf, data);
    }
    if (rc) return rc;
  } else if (!has_dups(mc, leaf)) {
    xcursor_unposition(mc);
  }
  if (key) *key = node_key_value(leaf);
  return 0;
}

// A step inside the duplicates of the current key. When there is no further duplicate the
// sub-cursor stays on the one it stood on. One that was set up on a sub-database without
// being positioned stands before its first duplicate: a forward step returns that one, a
// backward step finds nothing.
int dup_step(KvtCursorHandle *mc, KvtValue *data, bool forward) {
  KvtCursorHandle *xc = xcursor_of(mc);
  if (!(xc->mc_flags & C_INITIALIZED))
    return forward ? kvt_cursor_first(xc, data, nullptr) : KVT_NOTFOUND;
  int rc = forward ? kvt_cursor_next(xc, data, nullptr, KVT_CUR_NEXT)
                   : kvt_cursor_prev(xc, data, nullptr, KVT_CUR_PREV);
  if (rc == KVT_NOTFOUND) xc->mc_flags |= C_INITIALIZED;
  return rc;
}

// The fixed-size duplicates on the sub-cursor's current page; the sub-cursor moves to the
// page's last item.
void multiple_page(KvtCursorHandle *mc, KvtValue *data) {
  KvtCursorHandle *xc = xcursor_of(mc);
  Page *mp = xc->mc_pg[xc->mc_top];
  unsigned n = num_keys(mp);
  data->mv_size = size_t(n) * xc->mc_db->md_pad;
  data->mv_data = mp + PAGEHDRSZ;
  xc->mc_ki[xc->mc_top] = uint16_t(n ? n - 1 : 0);
}

} // namespace

int kvt_cursor_sibling(KvtCursorHandle *mc, bool right) {
  if (mc->mc_snum < 2) return KVT_NOTFOUND;
  bool branch = is_branch(mc->mc_pg[mc->mc_top]);
  kvt_cursor_pop(mc);
  Page *parent = mc->mc_pg[mc->mc_top];
  unsigned ki = mc->mc_ki[mc->mc_top];
  bool can_move = right ? ki + 1 < num_keys(parent) : ki > 0;
  if (!can_move) {
    if (int rc = kvt_cursor_sibling(mc, right)) {
      mc->mc_top++;
      mc->mc_snum++;
      return rc;
    }
    parent = mc->mc_pg[mc->mc_top];
  } else {
    mc->mc_ki[mc->mc_top] = uint16_t(right ? ki + 1 : ki - 1);
  }
  Page *child;
  if (int rc = kvt_page_get(mc->mc_txn, node_pgno(node_at(parent, mc->mc_ki[mc->mc_top])), &child))
    return rc;
  // The neighbour stands at the same level: only a damaged tree mixes kinds there.
  if (is_branch(child) != branch) return KVT_CORRUPTED;
  if (int rc = kvt_cursor_push(mc, child)) return rc;
  if (!right) mc->mc_ki[mc->mc_top] = uint16_t(num_keys(child) - 1);
  if (branch) return 0;
  // A reader that leaves a leaf it entered by a step is scanning: the leaf after the one it
  // moves to is requested now, so that it is in the cache when the scan gets there. A seek's
  // few items that cross into the neighbour leaf are no scan, and request nothing. (The parent
  // is a branch page checked whole: outside a point lookup, a reader's branch pages are.)
  KvtTxnHandle *txn = mc->mc_txn;
  if ((mc->mc_flags & C_STEPPED) && txn_read_only(txn) && !(txn->mt_flags & KVT_TXN_POINT_READ)) {
    unsigned at = mc->mc_ki[mc->mc_top - 1];
    if (right ? at + 1 < num_keys(parent) : at > 0)
      kvt_prefetch_page(txn, node_pgno(node_at(parent, right ? at + 1 : at - 1)));
  }
  mc->mc_flags |= C_STEPPED;
  return 0;
}

int kvt_cursor_first(KvtCursorHandle *mc, KvtValue *key, KvtValue *data) {
  if (!(mc->mc_flags & C_INITIALIZED) || mc->mc_top) {
    if (int rc = kvt_page_search(mc, nullptr, 0)) return rc;
  }
  mc->mc_flags |= C_INITIALIZED | C_STEPPED;
  mc->mc_flags &= ~C_AT_END;
  mc->mc_ki[mc->mc_top] = 0;
  if (!num_keys(mc->mc_pg[mc->mc_top])) return KVT_NOTFOUND;
  return read_item(mc, key, data, false);
}

int kvt_cursor_last(KvtCursorHandle *mc, KvtValue *key, KvtValue *data) {
  // A cursor past the end still stands on the last item's index.
  if (!(mc->mc_flags & C_AT_END)) {
    if (!(mc->mc_flags & C_INITIALIZED) || mc->mc_top) {
      if (int rc = kvt_page_search(mc, &kvt_probe_last, 0)) return rc;
    }
    unsigned n = num_keys(mc->mc_pg[mc->mc_top]);
    if (!n) return KVT_NOTFOUND;
    mc->mc_ki[mc->mc_top] = uint16_t(n - 1);
  }
  mc->mc_flags |= C_INITIALIZED | C_AT_END | C_STEPPED;
  return read_item(mc, key, data, true);
}

int kvt_cursor_next(KvtCursorHandle *mc, KvtValue *key, KvtValue *data, KvtCursorOp op) {
  if (mc->mc_flags & C_AT_END) return KVT_NOTFOUND;
  // Without sorted duplicates every key holds one item.
  if (op == KVT_CUR_NEXT_DUP && !(mc->mc_db->md_flags & KVT_DB_DUP_SORT)) return KVT_NOTFOUND;
  Page *mp = mc->mc_pg[mc->mc_top];
  if ((mc->mc_db->md_flags & KVT_DB_DUP_SORT) && mc->mc_ki[mc->mc_top] < num_keys(mp) &&
      !is_leaf_fixed(mp)) {
    KvtNode *leaf = node_at(mp, mc->mc_ki[mc->mc_top]);
    if (has_dups(mc, leaf)) {
      if (op == KVT_CUR_NEXT || op == KVT_CUR_NEXT_DUP) {
        int rc = dup_step(mc, data, true);
        if (op != KVT_CUR_NEXT || rc != KVT_NOTFOUND) return rc;
      }
    } else {
      xcursor_unposition(mc);
      if (op == KVT_CUR_NEXT_DUP) return KVT_NOTFOUND;
    }
  }
  if (mc->mc_ki[mc->mc_top] + 1u >= num_keys(mp)) {
    if (int rc = kvt_cursor_sibling(mc, true)) {
      mc->mc_flags |= C_AT_END;
      mc->mc_flags &= ~C_INITIALIZED;
      return rc == KVT_NOTFOUND ? KVT_NOTFOUND : rc;
    }
  } else {
    mc->mc_ki[mc->mc_top]++;
  }
  return read_item(mc, key, data, false);
}

int kvt_cursor_prev(KvtCursorHandle *mc, KvtValue *key, KvtValue *data, KvtCursorOp op) {
  if (op == KVT_CUR_PREV_DUP && !(mc->mc_db->md_flags & KVT_DB_DUP_SORT)) return KVT_NOTFOUND;
  Page *mp = mc->mc_pg[mc->mc_top];
  if ((mc->mc_db->md_flags & KVT_DB_DUP_SORT) && mc->mc_ki[mc->mc_top] < num_keys(mp) &&
      !is_leaf_fixed(mp) && (op == KVT_CUR_PREV || op == KVT_CUR_PREV_DUP)) {
    KvtNode *leaf = node_at(mp, mc->mc_ki[mc->mc_top]);
    if (has_dups(mc, leaf)) {
      int rc = dup_step(mc, data, false);
      if (op != KVT_CUR_PREV || rc != KVT_NOTFOUND) return rc;
    } else {
      xcursor_unposition(mc);
      if (op == KVT_CUR_PREV_DUP) return KVT_NOTFOUND;
    }
  }
  if (mc->mc_ki[mc->mc_top] == 0) {
    if (int rc = kvt_cursor_sibling(mc, false)) {
      mc->mc_flags &= ~C_INITIALIZED;
      return rc;
    }
  } else {
    mc->mc_ki[mc->mc_top]--;
  }
  mc->mc_flags &= ~C_AT_END;
  return read_item(mc, key, data, true);
}

int kvt_cursor_set(KvtCursorHandle *mc, KvtValue *key, KvtValue *data, KvtCursorOp op,
                   int *exact) {
  bool need_exact = op != KVT_CUR_SEEK_RANGE;
  int found_exact = 0;
  xcursor_unposition(mc);
  KvtCmpFunc *cmp = mc->mc_dbx->md_cmp;
  auto order = [&](const KvtValue &nodekey) {
    return cmp == kvt_cmp_memn ? kvt_memn_order(key, static_cast<const char *>(nodekey.mv_data),
                                                nodekey.mv_size)
                               : cmp(key, &nodekey);
  };

  bool searched = false;
  if (mc->mc_flags & C_LED) {
    mc->mc_flags &= ~C_LED;
    if (lead_holds(mc, key)) {
      if (int rc = kvt_page_search_led(mc, key)) return rc;
      searched = true;
    }
  } else if (mc->mc_flags & C_INITIALIZED) {
    // Nearby seeks: the current leaf may already hold the key.
    Page *mp = mc->mc_pg[mc->mc_top];
    unsigned nkeys = num_keys(mp);
    if (!nkeys) {
      mc->mc_ki[mc->mc_top] = 0;
      return KVT_NOTFOUND;
    }
    uint16_t saved = mc->mc_ki[mc->mc_top];
    mc->mc_ki[mc->mc_top] = 0;
    // Only the keys of the nodes compared here are read: the node the seek ends on is
    // checked whole below.
    if (int rc = kvt_cursor_check_key(mc)) return rc;
    KvtValue nodekey = kvt_cursor_key(mc);
    int rc = order(nodekey);
    if (rc == 0) {
      found_exact = 1;
      goto set_found;
    }
    if (rc > 0) {
      if (nkeys > 1) {
        mc->mc_ki[mc->mc_top] = uint16_t(nkeys - 1);
        if (int rc = kvt_cursor_check_key(mc)) return rc;
        nodekey = kvt_cursor_key(mc);
        rc = order(nodekey);
        if (rc == 0) {
          found_exact = 1;
          goto set_found;
        }
        if (rc < 0) {
          if (saved < nkeys) {
            mc->mc_ki[mc->mc_top] = saved;
            if (int rc = kvt_cursor_check_key(mc)) return rc;
            nodekey = kvt_cursor_key(mc);
            if (order(nodekey) == 0) {
              found_exact = 1;
              goto set_found;
            }
          }
          searched = true;
          goto search_leaf;
        }
      }
      bool right = false;
      for (unsigned i = 0; i < mc->mc_top; i++) {
        if (mc->mc_ki[i] + 1u < num_keys(mc->mc_pg[i])) {
          right = true;
          break;
        }
      }
      if (!right) {
        mc->mc_ki[mc->mc_top] = uint16_t(nkeys);
        return KVT_NOTFOUND;
      }
      // Ascending seeks (the candidates of an index, in order) mostly leave the path near
      // its bottom: the descent starts where the path is left instead of at the root.
      if (may_descend_from_path(mc)) {
        const unsigned from = path_leaving_level(mc, key);
        if (from < mc->mc_top) {
          if (int rc = kvt_page_search_seek_from(mc, key, from)) return rc;
        }
        searched = true;
        goto search_leaf;
      }
    } else if (mc->mc_top == 0) {
      mc->mc_ki[mc->mc_top] = 0;
      if (op == KVT_CUR_SEEK_RANGE) goto set_found;
      return KVT_NOTFOUND;
    }
  }
  if (!searched) {
    if (int rc = kvt_page_search_seek(mc, key)) return rc;
  }

search_leaf: {
  bool found = kvt_node_search(mc, key, &found_exact);
  if (int rc = kvt_cursor_search_damage(mc)) return rc;
  if (!found) {
    if (need_exact) return KVT_NOTFOUND;
    if (int rc = kvt_cursor_sibling(mc, true)) return rc;
    // The neighbour was fetched outside the seek's descent: checked whole. The seek entered
    // it by key, not by a step.
    mc->mc_flags &= ~(C_LEAF_UNCHECKED | C_STEPPED);
    found_exact = 0;
  } else if (need_exact && !found_exact) {
    return KVT_NOTFOUND;
  }
}

set_found : {
  mc->mc_flags |= C_INITIALIZED;
  mc->mc_flags &= ~C_AT_END;
  if (exact) *exact = found_exact;
  Page *mp = mc->mc_pg[mc->mc_top];
  if (is_leaf_fixed(mp)) {
    if (op == KVT_CUR_SEEK_RANGE || op == KVT_CUR_SEEK_KEY) *key = kvt_cursor_key(mc);
    return 0;
  }
  if (int rc = kvt_cursor_check_node(mc)) return rc;
  KvtNode *leaf = node_at(mp, mc->mc_ki[mc->mc_top]);
  if (has_dups(mc, leaf)) kvt_xcursor_init1(mc, leaf);
  if (data) {
    int rc = 0;
    if (has_dups(mc, leaf)) {
      KvtCursorHandle *xc = xcursor_of(mc);
      if (op == KVT_CUR_KEY_DATA) {
        int ex = 0;
        rc = kvt_cursor_set(xc, data, nullptr, KVT_CUR_SEEK, &ex);
      } else if (op == KVT_CUR_KEY_DATA_RANGE) {
        rc = kvt_cursor_set(xc, data, nullptr, KVT_CUR_SEEK_RANGE, nullptr);
      } else {
        rc = kvt_cursor_first(xc, data, nullptr);
      }
    } else if (op == KVT_CUR_KEY_DATA || op == KVT_CUR_KEY_DATA_RANGE) {
      KvtValue stored;
      if ((rc = kvt_node_read(mc->mc_txn, leaf, &stored))) return rc;
      KvtCmpFunc *dcmp = mc->mc_dbx->md_dcmp ? mc->mc_dbx->md_dcmp : kvt_cmp_memn;
      int c = dcmp(data, &stored);
      if (op == KVT_CUR_KEY_DATA ? c != 0 : c > 0) return KVT_NOTFOUND;
    } else {
      xcursor_unposition(mc);
      rc = kvt_node_read(mc->mc_txn, leaf, data);
    }
    if (rc) return rc;
  }
  if (op == KVT_CUR_SEEK_RANGE || op == KVT_CUR_SEEK_KEY) *key = node_key_value(leaf);
  return 0;
}
}

} // namespace kvt

using namespace kvt;

namespace {

// Before an operation reads past the node a seek left the cursor on: the pages it may read
// (the cursor's own leaf, the duplicates sub-cursor's) checked whole, when a seek checked
// only their nodes it read. 0 or KVT_CORRUPTED.
int check_before(KvtCursorHandle *mc, KvtCursorOp op) {
  KvtCursorHandle *xc = mc->mc_xcursor ? &mc->mc_xcursor->mx_cursor : nullptr;
  switch (op) {
  case KVT_CUR_CURRENT:
  case KVT_CUR_KEY_DATA:
  case KVT_CUR_KEY_DATA_RANGE:
  case KVT_CUR_SEEK:
  case KVT_CUR_SEEK_KEY:
  case KVT_CUR_SEEK_RANGE:
    return 0;
  case KVT_CUR_MULTIPLE:
  case KVT_CUR_NEXT_MULTIPLE:
  case KVT_CUR_FIRST_DUP:
  case KVT_CUR_LAST_DUP:
  case KVT_CUR_NEXT_DUP:
  case KVT_CUR_PREV_DUP:
    // These stay on the cursor's node, which a failed seek may have moved to an unread one;
    // an unpositioned cursor starts from its first item instead.
    if (int rc = mc->mc_flags & C_INITIALIZED ? kvt_cursor_check_node(mc)
                                              : kvt_cursor_check_page(mc))
      return rc;
    return xc ? kvt_cursor_check_page(xc) : 0;
  default:
    if (int rc = kvt_cursor_check_page(mc)) return rc;
    return xc ? kvt_cursor_check_page(xc) : 0;
  }
}

// kvt_cursor_get for every operation, on a cursor of a transaction that has not failed.
[[gnu::noinline]] int cursor_get(KvtCursorHandle *mc, KvtValue *key, KvtValue *data,
                                 KvtCursorOp op) {
  // Only a seek takes a lead over (kvt_cursor_set); every other operation moves from the
  // cursor's position, which a led cursor does not have.
  if (op != KVT_CUR_SEEK && op != KVT_CUR_SEEK_KEY && op != KVT_CUR_SEEK_RANGE &&
      op != KVT_CUR_KEY_DATA && op != KVT_CUR_KEY_DATA_RANGE)
    mc->mc_flags &= ~C_LED;
  if (int rc = check_before(mc, op)) return rc;
  unsigned dbflags = mc->mc_db->md_flags;
  switch (op) {
  case KVT_CUR_CURRENT: {
    if (!(mc->mc_flags & C_INITIALIZED)) return EINVAL;
    Page *mp = mc->mc_pg[mc->mc_top];
    unsigned nkeys = num_keys(mp);
    if (!nkeys) {
      mc->mc_ki[mc->mc_top] = 0;
      return KVT_NOTFOUND;
    }
    if (mc->mc_ki[mc->mc_top] >= nkeys) return KVT_NOTFOUND;
    if (int rc = kvt_cursor_check_node(mc)) return rc;
    if (is_leaf_fixed(mp)) {
      if (key) *key = kvt_cursor_key(mc);
      return 0;
    }
    KvtNode *leaf = node_at(mp, mc->mc_ki[mc->mc_top]);
    if (key) *key = node_key_value(leaf);
    if (!data) return 0;
    if (has_dups(mc, leaf)) {
      KvtCursorHandle *xc = xcursor_of(mc);
      if (!(xc->mc_flags & C_INITIALIZED)) return kvt_cursor_first(xc, data, nullptr);
      return cursor_get(xc, data, nullptr, KVT_CUR_CURRENT);
    }
    return kvt_node_read(mc->mc_txn, leaf, data);
  }
  case KVT_CUR_KEY_DATA:
  case KVT_CUR_KEY_DATA_RANGE:
    if (!data || !(dbflags & KVT_DB_DUP_SORT)) return EINVAL;
    [[fallthrough]];
  case KVT_CUR_SEEK:
  case KVT_CUR_SEEK_KEY:
  case KVT_CUR_SEEK_RANGE: {
    if (!key || key->mv_size == 0 || key->mv_size > KVT_MAXKEYSIZE) return EINVAL;
    int exact = 0;
    return kvt_cursor_set(mc, key, data, op, op == KVT_CUR_SEEK_RANGE ? nullptr : &exact);
  }
  case KVT_CUR_MULTIPLE:
    if (!data || !(dbflags & KVT_DB_DUP_FIXED) || !(mc->mc_flags & C_INITIALIZED)) return EINVAL;
    if (mc->mc_xcursor && (xcursor_of(mc)->mc_flags & C_INITIALIZED) &&
        !(xcursor_of(mc)->mc_flags & C_AT_END))
      multiple_page(mc, data);
    return 0;
  case KVT_CUR_NEXT_MULTIPLE: {
    if (!data || !(dbflags & KVT_DB_DUP_FIXED)) return EINVAL;
    int rc = (mc->mc_flags & C_INITIALIZED) ? kvt_cursor_next(mc, key, data, KVT_CUR_NEXT_DUP)
                                            : kvt_cursor_first(mc, key, data);
    if (rc) return rc;
    if (!mc->mc_xcursor || !(xcursor_of(mc)->mc_flags & C_INITIALIZED)) return KVT_NOTFOUND;
    multiple_page(mc, data);
    return 0;
  }
  case KVT_CUR_NEXT:
  case KVT_CUR_NEXT_DUP:
  case KVT_CUR_NEXT_KEY:
    if (!(mc->mc_flags & C_INITIALIZED)) return kvt_cursor_first(mc, key, data);
    return kvt_cursor_next(mc, key, data, op);
  case KVT_CUR_PREV:
  case KVT_CUR_PREV_DUP:
  case KVT_CUR_PREV_KEY:
    // A cursor that ran off the end (or never stood anywhere) steps back onto the last item;
    // one placed on the last item by KVT_CUR_LAST steps back from it.
    if (!(mc->mc_flags & C_INITIALIZED)) {
      int rc = kvt_cursor_last(mc, nullptr, nullptr);
      if (rc) return rc;
      mc->mc_flags |= C_INITIALIZED;
      mc->mc_ki[mc->mc_top]++;
    }
    return kvt_cursor_prev(mc, key, data, op);
  case KVT_CUR_FIRST:
    return kvt_cursor_first(mc, key, data);
  case KVT_CUR_LAST:
    return kvt_cursor_last(mc, key, data);
  case KVT_CUR_FIRST_DUP:
  case KVT_CUR_LAST_DUP: {
    if (!data || !(dbflags & KVT_DB_DUP_SORT) || !(mc->mc_flags & C_INITIALIZED) ||
        !mc->mc_xcursor || !(xcursor_of(mc)->mc_flags & C_INITIALIZED))
      return EINVAL;
    KvtCursorHandle *xc = xcursor_of(mc);
    return op == KVT_CUR_FIRST_DUP ? kvt_cursor_first(xc, data, nullptr)
                                   : kvt_cursor_last(xc, data, nullptr);
  }
  }
  return EINVAL;
}

} // namespace

int kvt_cursor_get(KvtCursorHandle *mc, KvtValue *key, KvtValue *data, KvtCursorOp op) {
  if (!mc) return EINVAL;
  if (mc->mc_txn->mt_flags & KVT_TXN_FAILED) return EINVAL;
  // The step a scan makes most, here without the set-up of the other operations: to the next
  // node of the same leaf, in a database without duplicates, which is what kvt_cursor_next
  // does there. The first step from the node a seek found checks the leaf whole; a node with
  // its data in an overflow run takes the general path.
  if (op == KVT_CUR_NEXT && !mc->mc_xcursor &&
      (mc->mc_flags & (C_INITIALIZED | C_AT_END)) == C_INITIALIZED) {
    Page *mp = mc->mc_pg[mc->mc_top];
    unsigned next = mc->mc_ki[mc->mc_top] + 1u;
    if (next < num_keys(mp) && !is_leaf_fixed(mp) &&
        (!(mc->mc_flags & C_LEAF_UNCHECKED) || kvt_cursor_check_page(mc) == 0)) {
      const KvtNode *leaf = node_at(mp, next);
      if (!(node_flags(leaf) & NODE_BIG_DATA)) {
        mc->mc_ki[mc->mc_top] = uint16_t(next);
        if (data) *data = KvtValue{node_dsize(leaf), const_cast<char *>(node_data(leaf))};
        if (key) *key = node_key_value(leaf);
        return 0;
      }
    }
  }
  return cursor_get(mc, key, data, op);
}

void kvt_cursor_lead(KvtCursorHandle *mc, const KvtValue *key) {
  if (!mc || !key || !key->mv_data || key->mv_size == 0 || key->mv_size > KVT_LEAD_KEY_MAX)
    return;
  if (mc->mc_db->md_depth < 2 || !may_descend_from_path(mc)) return;
  KvtTxnHandle *txn = mc->mc_txn;
  xcursor_unposition(mc);
  mc->mc_flags &= ~(C_INITIALIZED | C_AT_END | C_LED);
  // The descent runs as a seek's would (leaves fetched lazily), so that it ends where the
  // seek's would, with the leaf's lines requested the same way.
  bool outer = txn->mt_flags & KVT_TXN_LAZY_LEAF;
  txn->mt_flags |= KVT_TXN_LAZY_LEAF;
  int rc = kvt_page_search(mc, key, SEARCH_LEAD);
  if (!outer) txn->mt_flags &= ~KVT_TXN_LAZY_LEAF;
  // A fault is the seek's to meet. A tree whose recorded depth is wrong may put a leaf where
  // the lead expected the branch above one: that leaf was fetched as a seek fetches its own.
  if (rc) return;
  if (!is_branch(mc->mc_pg[mc->mc_top])) {
    mc->mc_flags |= C_LEAF_UNCHECKED;
    return;
  }
  mc->mc_flags &= ~C_LEAF_UNCHECKED;
  mc->mc_lead_txnid = txn->mt_txnid;
  mc->mc_lead_ksize = uint16_t(key->mv_size);
  std::memcpy(mc->mc_lead_key, key->mv_data, key->mv_size);
  mc->mc_flags |= C_LED;
}

int kvt_cursor_open(KvtTxnHandle *txn, KvtDbi dbi, KvtCursorHandle **out) {
  if (!txn || !out || dbi >= txn->mt_numdbs) return EINVAL;
  if (dbi == FREE_DBI && !txn_read_only(txn)) return EINVAL;
  bool dups = txn->mt_dbs[dbi].md_flags & KVT_DB_DUP_SORT;
  size_t size = dups ? sizeof(KvtCursorCouple) : sizeof(KvtCursorHandle);
  auto *mc = static_cast<KvtCursorHandle *>(kvt_malloc(size));
  if (!mc) return ENOMEM;
  kvt_cursor_init(mc, txn, dbi, dups ? &reinterpret_cast<KvtCursorCouple *>(mc)->mx : nullptr);
  if (txn->mt_cursors) {
    mc->mc_next = txn->mt_cursors[dbi];
    txn->mt_cursors[dbi] = mc;
  }
  mc->mc_flags |= C_OWNED;
  *out = mc;
  return 0;
}

void kvt_cursor_close(KvtCursorHandle *mc) {
  if (!mc) return;
  KvtTxnHandle *txn = mc->mc_txn;
  if (txn->mt_cursors) {
    for (KvtCursorHandle **link = &txn->mt_cursors[mc->mc_dbi]; *link; link = &(*link)->mc_next) {
      if (*link == mc) {
        *link = mc->mc_next;
        break;
      }
    }
  }
  if (mc->mc_flags & C_OWNED) free(mc);
}

int kvt_cursor_renew(KvtTxnHandle *txn, KvtCursorHandle *mc) {
  if (!txn || !mc || mc->mc_dbi >= txn->mt_numdbs || !txn_read_only(txn)) return EINVAL;
  unsigned owned = mc->mc_flags & C_OWNED;
  kvt_cursor_init(mc, txn, mc->mc_dbi, mc->mc_xcursor);
  mc->mc_flags |= owned;
  return 0;
}

int kvt_cursor_count(KvtCursorHandle *mc, size_t *count) {
  if (!mc || !count || !mc->mc_xcursor || !(mc->mc_flags & C_INITIALIZED)) return EINVAL;
  Page *mp = mc->mc_pg[mc->mc_top];
  if (mc->mc_ki[mc->mc_top] >= num_keys(mp)) return EINVAL;
  if (int rc = kvt_cursor_check_node(mc)) return rc;
  const KvtNode *leaf = node_at(mp, mc->mc_ki[mc->mc_top]);
  if (!(node_flags(leaf) & NODE_DUP_DATA)) {
    *count = 1;
    return 0;
  }
  if (!(xcursor_of(mc)->mc_flags & C_INITIALIZED)) return EINVAL;
  *count = size_t(mc->mc_xcursor->mx_db.md_entries);
  return 0;
}

KvtTxnHandle *kvt_cursor_txn(KvtCursorHandle *mc) { return mc ? mc->mc_txn : nullptr; }

KvtDbi kvt_cursor_dbi(KvtCursorHandle *mc) { return mc->mc_dbi; }

int kvt_get(KvtTxnHandle *txn, KvtDbi dbi, KvtValue *key, KvtValue *data) {
  if (!txn || !key || !data || dbi == FREE_DBI || dbi >= txn->mt_numdbs) return EINVAL;
  if (key->mv_size == 0 || key->mv_size > KVT_MAXKEYSIZE) return EINVAL;
  KvtCursorCouple couple;
  kvt_cursor_init(&couple.mc, txn, dbi, &couple.mx);
  int exact = 0;
  // Without duplicates the lookup reads no more of its leaf than the nodes its search probes,
  // so those are checked instead of the whole leaf.
  bool point = !(couple.mc.mc_db->md_flags & KVT_DB_DUP_SORT);
  if (point) txn->mt_flags |= KVT_TXN_POINT_READ;
  int rc = kvt_cursor_set(&couple.mc, key, data, KVT_CUR_SEEK, &exact);
  if (point) {
    if (txn->mt_flags & KVT_TXN_POINT_DAMAGED) rc = KVT_CORRUPTED;
    txn->mt_flags &= ~(KVT_TXN_POINT_READ | KVT_TXN_POINT_DAMAGED);
  }
  return rc;
}

int kvt_cmp(KvtTxnHandle *txn, KvtDbi dbi, const KvtValue *a, const KvtValue *b) {
  return txn->mt_dbxs[dbi].md_cmp(a, b);
}

int kvt_dcmp(KvtTxnHandle *txn, KvtDbi dbi, const KvtValue *a, const KvtValue *b) {
  KvtCmpFunc *dcmp = txn->mt_dbxs[dbi].md_dcmp;
  return dcmp ? dcmp(a, b) : EINVAL;
}
