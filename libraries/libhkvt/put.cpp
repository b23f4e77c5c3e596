// Storing items: kvt_put and kvt_cursor_put, node insertion and new pages.
#include <cerrno>
#include <cstring>

#include "internal.h"

namespace kvt {

namespace {

// The flags kvt_put accepts. KVT_PUT_CURRENT and KVT_PUT_MULTIPLE are left out, so kvt_put refuses
// them with EINVAL; kvt_cursor_put does not apply this mask.
constexpr unsigned kPutFlags = KVT_PUT_NO_OVERWRITE | KVT_PUT_NO_DUP_DATA | KVT_PUT_RESERVE |
                               KVT_PUT_APPEND;

// Replaces the data of the item at the cursor where that can be done in place; sets
// *replaced when it did. Otherwise the old node's overflow run is freed, and the caller
// removes the node and inserts the new one at the same index.
int replace_in_place(KvtCursorHandle *mc, const KvtValue *key, KvtValue *data, unsigned flags,
                     bool *replaced) {
  KvtTxnHandle *txn = mc->mc_txn;
  KvtEnvHandle *env = txn->mt_env;
  Page *mp = mc->mc_pg[mc->mc_top];
  KvtNode *leaf = node_at(mp, mc->mc_ki[mc->mc_top]);
  *replaced = false;
  // A value that shrinks stays in its overflow run as long as the run is dirty here and long
  // enough, even if it would now fit in the leaf.
  if (node_flags(leaf) & NODE_BIG_DATA) {
    Page *omp;
    if (int rc = kvt_page_get(txn, node_big_pgno(leaf), &omp)) return rc;
    uint64_t have = ov_pages(omp);
    uint64_t need = ov_run_pages(data->mv_size, env->me_psize);
    if (kvt_page_dirty_here(txn, omp) && have >= need) {
      // The run was written in this transaction and is long enough: rewrite it. The node
      // records the new size; the run keeps its length.
      leaf->mn_lo = uint32_t(data->mv_size);
      if (flags & KVT_PUT_RESERVE)
        data->mv_data = omp + PAGEHDRSZ;
      else if (data->mv_size)
        std::memcpy(omp + PAGEHDRSZ, data->mv_data, data->mv_size);
      *replaced = true;
      return 0;
    }
    // The run's page numbers join the transaction's freed pages while the node still names them,
    // so the caller must go on to remove the node.
    if (int rc = kvt_node_free_overflow(mc, leaf)) return rc;
  } else if (node_dsize(leaf) == data->mv_size) {
    if (flags & KVT_PUT_RESERVE)
      data->mv_data = node_data(leaf);
    else if (data->mv_size)
      std::memcpy(node_data(leaf), data->mv_data, data->mv_size);
    else if (key && key->mv_size == leaf->mn_ksize)
      std::memcpy(node_key(leaf), key->mv_data, key->mv_size);
    *replaced = true;
    return 0;
  }
  return 0;
}

} // namespace

// Bytes an item takes from a leaf's free space: the node rounded to an even size plus its two-byte
// offset slot, so a node of 51 bytes costs 52 + 2 = 54. From me_nodemax on, the data goes to an
// overflow run and the node holds an eight-byte page number instead. The threshold must match the
// one in kvt_node_add_to, or kvt_node_insert would choose wrongly between adding and splitting.
size_t kvt_leaf_size(const KvtEnvHandle *env, const KvtValue *key, const KvtValue *data) {
  size_t size = NODESIZE + key->mv_size + data->mv_size;
  if (size >= env->me_nodemax) size = NODESIZE + key->mv_size + sizeof(uint64_t);
  return even(size) + sizeof(uint16_t);
}

// The key is null for a branch's keyless first node. The child's page number needs no extra bytes,
// as it is kept in the node header.
size_t kvt_branch_size(const KvtValue *key) {
  return even(NODESIZE + (key ? key->mv_size : 0)) + sizeof(uint16_t);
}

int kvt_page_new(KvtCursorHandle *mc, uint16_t flags, unsigned num, Page **page) {
  Page *np;
  if (int rc = kvt_page_alloc(mc, num, &np)) return rc;
  KvtPageHeader *h = hdr(np);
  h->mp_pad = 0;
  h->mp_flags = uint16_t(flags | PAGE_DIRTY);
  h->mp_lower = PAGEHDRSZ;
  h->mp_upper = uint16_t(mc->mc_txn->mt_env->me_psize);
  // The counters belong to the cursor's own database record; for a duplicates sub-cursor that is
  // mx_db, not the outer database's. A fixed-key leaf also carries PAGE_LEAF and counts as a leaf.
  if (flags & PAGE_BRANCH) {
    mc->mc_db->md_branch_pages++;
  } else if (flags & PAGE_LEAF) {
    mc->mc_db->md_leaf_pages++;
  } else if (flags & PAGE_OVERFLOW) {
    mc->mc_db->md_overflow_pages += num;
    set_ov_pages(np, num);
  }
  *page = np;
  return 0;
}

// Writes a node into mp at indx; mp need not be the cursor's page, which serves only to reach the
// transaction and allocate an overflow run. Offsets grow up from the header and node bytes grow
// down from mp_upper. Cursors are not adjusted here: that is left to the caller, as
// kvt_node_insert does.
int kvt_node_add_to(KvtCursorHandle *mc, Page *mp, unsigned indx, const KvtValue *key,
                    KvtValue *data, uint64_t pgno, unsigned flags) {
  KvtEnvHandle *env = mc->mc_txn->mt_env;
  size_t ksize = key ? key->mv_size : 0;
  unsigned nkeys = num_keys(mp);
  KvtPageHeader *h = hdr(mp);

  // Fixed-size keys are packed in order, without nodes or offsets, and data is ignored. The caller
  // must have checked the room. The gap shrinks by ksize in total while mp_lower still grows by
  // two per key: for eight-byte keys, lower rises by 2 and upper drops by 6.
  if (is_leaf_fixed(mp)) {
    char *at = fixed_key(mp, indx, ksize);
    std::memmove(at + ksize, at, (nkeys - indx) * ksize);
    std::memcpy(at, key->mv_data, ksize);
    h->mp_lower += 2;
    h->mp_upper -= uint16_t(ksize - 2);
    return 0;
  }

  size_t size = NODESIZE + ksize;
  bool big = false;
  if (is_leaf(mp)) {
    // The item already has its overflow run: data->mv_data points at the run's page number, while
    // data->mv_size is still the length of the whole value.
    if (flags & NODE_BIG_DATA) {
      size += sizeof(uint64_t);
    } else if (size + data->mv_size >= env->me_nodemax) {
      size += sizeof(uint64_t);
      big = true;
    } else {
      size += data->mv_size;
    }
  }
  size = even(size);
  // Checked before the run is allocated, so a full page is reported with nothing changed.
  if (size + sizeof(uint16_t) > free_space(mp)) return KVT_PAGE_FULL;

  Page *ofp = nullptr;
  if (big) {
    if (int rc = kvt_page_new(mc, PAGE_OVERFLOW, unsigned(ov_run_pages(data->mv_size, env->me_psize)), &ofp))
      return rc;
    flags |= NODE_BIG_DATA;
  }

  // Runs from the end down so that no offset is overwritten before it is copied: with 3 keys and
  // indx 1, slot 3 takes slot 2, then slot 2 takes slot 1. The nodes themselves stay where they
  // are.
  for (unsigned i = nkeys; i > indx; i--) set_node_offset(mp, i, node_offset(mp, i - 1));
  uint16_t ofs = uint16_t(h->mp_upper - size);
  set_node_offset(mp, indx, ofs);
  h->mp_upper = ofs;
  h->mp_lower += 2;

  KvtNode *node = node_at(mp, indx);
  node->mn_ksize = uint16_t(ksize);
  if (is_leaf(mp)) {
    node->mn_lo = uint32_t(data->mv_size);
    // The put flags share this word with the node flags and must not reach the page.
    node->mn_hi = uint16_t(flags & 0xffff & ~(KVT_PUT_RESERVE | KVT_PUT_APPEND));
  } else {
    set_node_pgno(node, pgno);
  }
  if (ksize) std::memcpy(node_key(node), key->mv_data, ksize);
  if (!is_leaf(mp)) return 0;

  char *ndata = node_data(node);
  if (ofp) {
    uint64_t first = hdr(ofp)->mp_pgno;
    // Copied bytewise because node data follows a key of arbitrary length and may not be aligned
    // for a uint64_t.
    std::memcpy(ndata, &first, sizeof(first));
    // Under KVT_PUT_RESERVE nothing is copied: the caller receives the address of the space and
    // fills it in.
    if (flags & KVT_PUT_RESERVE)
      data->mv_data = ofp + PAGEHDRSZ;
    else if (data->mv_size)
      std::memcpy(ofp + PAGEHDRSZ, data->mv_data, data->mv_size);
  } else if (flags & NODE_BIG_DATA) {
    std::memcpy(ndata, data->mv_data, sizeof(uint64_t));
  } else if (flags & KVT_PUT_RESERVE) {
    data->mv_data = ndata;
  } else if (data->mv_size) {
    std::memcpy(ndata, data->mv_data, data->mv_size);
  }
  return 0;
}

int kvt_node_add(KvtCursorHandle *mc, unsigned indx, const KvtValue *key, KvtValue *data,
                 uint64_t pgno, unsigned flags) {
  return kvt_node_add_to(mc, mc->mc_pg[mc->mc_top], indx, key, data, pgno, flags);
}

// The inner half of kvt_put and kvt_cursor_put (the "0" functions are the library's inner
// halves of public calls), also used for the records of named databases and free pages.
int kvt_cursor_put0(KvtCursorHandle *mc, KvtValue *key, KvtValue *data, unsigned flags,
                    uint16_t node_flags) {
  KvtTxnHandle *txn = mc->mc_txn;
  if (txn_read_only(txn)) return EACCES;
  if (txn->mt_flags & KVT_TXN_FAILED) return EINVAL;
  if (mc->mc_dbi == MAIN_DBI) txn->mt_flags |= KVT_TXN_MAIN_WRITTEN;
  bool current = flags & KVT_PUT_CURRENT;
  // With KVT_PUT_CURRENT the position names the item, so the key may be null.
  if (!current && (!key || key->mv_size == 0 || key->mv_size > KVT_MAXKEYSIZE)) return EINVAL;
  // A duplicate is stored as a key of its sub-page or sub-database, so the key size limit applies
  // to it.
  if ((mc->mc_db->md_flags & KVT_DB_DUP_SORT) && data->mv_size > KVT_MAXKEYSIZE) return EINVAL;
  // The node records the data size in 32 bits.
  if (data->mv_size > 0xFFFFFFFFull) return EINVAL;

  bool insert = false;   // the key is new
  bool fresh_page = false;
  int rc;
  if (current) {
    if (!(mc->mc_flags & C_INITIALIZED) ||
        mc->mc_ki[mc->mc_top] >= num_keys(mc->mc_pg[mc->mc_top]))
      return EINVAL;
  } else if (mc->mc_db->md_root == P_INVALID) {
    Page *np;
    uint16_t kind = PAGE_LEAF;
    // KVT_DB_DUP_FIXED without KVT_DB_DUP_SORT is what kvt_xcursor_init1 gives a sub-database of
    // fixed-size duplicates. The outer database has both flags and gets an ordinary leaf.
    if ((mc->mc_db->md_flags & (KVT_DB_DUP_FIXED | KVT_DB_DUP_SORT)) == KVT_DB_DUP_FIXED)
      kind |= PAGE_LEAF_FIXED;
    if ((rc = kvt_page_new(mc, kind, 1, &np))) return rc;
    if (kind & PAGE_LEAF_FIXED) hdr(np)->mp_pad = uint16_t(mc->mc_db->md_pad);
    mc->mc_pg[0] = np;
    mc->mc_ki[0] = 0;
    mc->mc_snum = 1;
    mc->mc_top = 0;
    mc->mc_db->md_root = hdr(np)->mp_pgno;
    mc->mc_db->md_depth++;
    *mc->mc_dbflag |= KVT_DBH_DIRTY;
    mc->mc_flags |= C_INITIALIZED;
    mc->mc_flags &= ~C_AT_END;
    insert = fresh_page = true;
  } else if (flags & KVT_PUT_APPEND) {
    KvtValue last;
    rc = kvt_cursor_last(mc, &last, nullptr);
    if (rc) return rc;
    // Only the last key is compared. A greater key goes one past the last item; an equal one falls
    // through and is treated as an existing key.
    int c = mc->mc_dbx->md_cmp(key, &last);
    if (c < 0) return KVT_KEYEXIST; // keys must arrive in ascending order
    if (c > 0) {
      insert = true;
      mc->mc_ki[mc->mc_top]++;
    }
    mc->mc_flags &= ~C_AT_END;
  } else {
    KvtValue stored;
    int exact = 0;
    rc = kvt_cursor_set(mc, key, (flags & KVT_PUT_NO_OVERWRITE) ? &stored : nullptr, KVT_CUR_SEEK,
                        &exact);
    if (rc == KVT_NOTFOUND) {
      insert = true;
    } else if (rc) {
      return rc;
    } else if (flags & KVT_PUT_NO_OVERWRITE) {
      *data = stored;
      return KVT_KEYEXIST;
    }
  }
  // Reached when an append meets its own last key; the seek above has already returned for the
  // other existing keys.
  if (!insert && (flags & KVT_PUT_NO_OVERWRITE) && !current) {
    if ((rc = kvt_cursor_get(mc, nullptr, data, KVT_CUR_CURRENT))) return rc;
    return KVT_KEYEXIST;
  }

  // Copies the path from root to leaf where it is not yet writable, which can replace the cursor's
  // pages, so mp is read only afterwards. A fresh root is already dirty.
  if (!fresh_page && (rc = kvt_cursor_touch(mc))) return rc;

  Page *mp = mc->mc_pg[mc->mc_top];
  bool replacing = false;
  // Holds the stored key while its node is deleted and reinserted, since a pointer into the page
  // would not survive that. It must outlive the insertion below.
  unsigned char keybuf[KVT_MAXKEYSIZE + 1];
  KvtValue kept;
  if (!insert) {
    // In a fixed-key leaf the key is the whole item, so storing an existing one again changes
    // nothing.
    if (is_leaf_fixed(mp)) {
      if (!key || key->mv_size != mc->mc_db->md_pad) return EINVAL;
      if (current) std::memcpy(kvt_cursor_key(mc).mv_data, key->mv_data, key->mv_size);
      return 0;
    }
    if ((mc->mc_db->md_flags & KVT_DB_DUP_SORT) && mc->mc_xcursor) {
      bool handled = false;
      rc = kvt_put_dup(mc, key, data, flags, &handled);
      if (handled) return rc;
    }
    if (current) {
      // The item keeps the key it is stored under.
      KvtValue k = kvt_cursor_key(mc);
      std::memcpy(keybuf, k.mv_data, k.mv_size);
      kept = KvtValue{k.mv_size, keybuf};
    }
    bool done;
    if ((rc = replace_in_place(mc, key, data, flags, &done))) return rc;
    if (done) return 0;
    if (current) key = &kept;
    replacing = true;
  }

  unsigned nflags = (flags & (KVT_PUT_RESERVE | KVT_PUT_APPEND)) | node_flags;
  if (replacing) {
    // Cursors on the replaced item stay on it wherever its new node lands.
    ItemCursors same(mc);
    // The positions must be recorded while the old node is still there. Its overflow run may
    // already be freed, so a failure here ends the transaction's chance to commit.
    if ((rc = same.save())) {
      txn->mt_flags |= KVT_TXN_FAILED;
      return rc;
    }
    if ((rc = kvt_node_replace(mc, key, data, nflags))) return rc;
    same.restore();
  } else if ((rc = kvt_node_insert(mc, key, data, nflags))) {
    return rc;
  }
  // A replacement leaves the number of items as it was.
  if (!replacing) mc->mc_db->md_entries++;
  mc->mc_flags |= C_INITIALIZED;
  mc->mc_flags &= ~C_AT_END;
  kvt_dup_cursors_refresh(mc);
  return 0;
}

// Deletes the node at the cursor and inserts the new one at the same index. With ki 2, another
// cursor at 5 drops to 4 and the insertion raises it back to 5; one at 2 is not lowered but is
// raised to 3, which is why the caller saves and restores the cursors on the item itself.
int kvt_node_replace(KvtCursorHandle *mc, KvtValue *key, KvtValue *data, unsigned nflags) {
  Page *mp = mc->mc_pg[mc->mc_top];
  unsigned top = mc->mc_top, ki = mc->mc_ki[top];
  kvt_node_del(mp, ki, 0);
  // The other cursors behind the node stand where a delete leaves them, so that the
  // insertion (or the split it may need) finds each on its own item.
  kvt_for_each_tracked(mc, [&](KvtCursorHandle *m2) {
    if (m2->mc_snum > top && m2->mc_pg[top] == mp && m2->mc_ki[top] > ki &&
        (m2->mc_flags & C_INITIALIZED))
      m2->mc_ki[top]--;
  });
  return kvt_node_insert(mc, key, data, nflags);
}

// Adds the node at the cursor's index, or splits the page when the room is short; an exact fit
// does not split. A failure marks the transaction failed, because by then the old node may be gone
// or the tree partly changed.
int kvt_node_insert(KvtCursorHandle *mc, KvtValue *key, KvtValue *data, unsigned nflags) {
  KvtTxnHandle *txn = mc->mc_txn;
  Page *mp = mc->mc_pg[mc->mc_top];
  unsigned ki = mc->mc_ki[mc->mc_top];
  size_t need = is_leaf_fixed(mp) ? key->mv_size : kvt_leaf_size(txn->mt_env, key, data);
  int rc;
  if (free_space(mp) < need) {
    // A node holding a duplicates sub-page is never placed by the append rule.
    if (nflags & NODE_DUP_DATA) nflags &= ~KVT_PUT_APPEND;
    rc = kvt_page_split(mc, key, data, P_INVALID, nflags);
  } else {
    rc = kvt_node_add(mc, ki, key, data, 0, nflags);
    if (!rc) {
      // Items from ki on have moved up by one, so the cursors on them follow.
      kvt_for_each_tracked(mc, [&](KvtCursorHandle *m2) {
        if (m2->mc_snum > mc->mc_top && m2->mc_pg[mc->mc_top] == mp &&
            m2->mc_ki[mc->mc_top] >= ki && (m2->mc_flags & C_INITIALIZED))
          m2->mc_ki[mc->mc_top]++;
      });
    }
  }
  if (rc) txn->mt_flags |= KVT_TXN_FAILED;
  return rc;
}

} // namespace kvt

using namespace kvt;

int kvt_cursor_put(KvtCursorHandle *mc, KvtValue *key, KvtValue *data, unsigned flags) {
  if (!mc || !data) return EINVAL;
  if (!(flags & KVT_PUT_MULTIPLE)) return kvt_cursor_put0(mc, key, data, flags, 0);
  // data[0] is the first of the items and gives their size, data[1].mv_size their number;
  // on return data[1].mv_size is the number stored.
  if (!(mc->mc_db->md_flags & KVT_DB_DUP_FIXED)) return EINVAL;
  size_t want = data[1].mv_size, done = 0;
  KvtValue item = data[0];
  unsigned one = flags & ~KVT_PUT_MULTIPLE;
  int rc = 0;
  while (done < want) {
    // A fresh copy for each call, as kvt_cursor_put0 may change the value it is given, while item
    // must keep the size that serves as the stride.
    KvtValue d = item;
    if ((rc = kvt_cursor_put0(mc, key, &d, one, 0))) break;
    done++;
    item.mv_data = static_cast<char *>(item.mv_data) + item.mv_size;
  }
  // Set on failure too: if the fourth of five items fails, it is 3, and those three stay stored in
  // the transaction.
  data[1].mv_size = done;
  return rc;
}

// Stores through a temporary cursor on the stack. FREE_DBI is refused, since it holds the
// library's own records of freed pages.
int kvt_put(KvtTxnHandle *txn, KvtDbi dbi, KvtValue *key, KvtValue *data, unsigned flags) {
  if (!txn || !key || !data || dbi == FREE_DBI || dbi >= txn->mt_numdbs) return EINVAL;
  if (key->mv_size == 0 || key->mv_size > KVT_MAXKEYSIZE || (flags & ~kPutFlags)) return EINVAL;
  if (txn_read_only(txn)) return EACCES;
  KvtCursorCouple couple;
  kvt_cursor_init(&couple.mc, txn, dbi, &couple.mx);
  return kvt_cursor_put0(&couple.mc, key, data, flags, 0);
}
