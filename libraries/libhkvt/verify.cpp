// Checks of pages read from the file. A damaged file must give result codes, never reads
// outside a page: every page taken from the map has its header and node layout checked
// before any of it is used.
#include <algorithm>
#include <vector>

#include "internal.h"

namespace kvt {

namespace {

bool nodes_fit(const Page *mp, size_t size, bool sub);

// Whether the header of a branch or leaf page (or of a duplicates sub-page, whose page size is
// its node's data size) leaves the offsets and the node area inside its size bytes.
bool header_fits(const Page *mp, size_t size) {
  const KvtPageHeader *h = hdr(mp);
  if (h->mp_lower < PAGEHDRSZ || (h->mp_lower & 1) || h->mp_lower > h->mp_upper ||
      h->mp_upper > size)
    return false;
  uint16_t kind = h->mp_flags & (PAGE_BRANCH | PAGE_LEAF);
  return kind == PAGE_BRANCH || kind == PAGE_LEAF;
}

// Whether node i of a page whose header fits lies inside its size bytes, with flags that
// agree with its data.
bool node_fits(const Page *mp, unsigned i, size_t size, bool sub) {
  const KvtPageHeader *h = hdr(mp);
  size_t off = node_offset(mp, i);
  if (off < h->mp_upper || off + NODESIZE > size) return false;
  const KvtNode *node = node_at(mp, i);
  // No key is longer than the longest a store accepts, in any kind of page.
  if (node->mn_ksize > KVT_MAXKEYSIZE) return false;
  size_t end = off + NODESIZE + node->mn_ksize;
  if (!(h->mp_flags & PAGE_LEAF)) return end <= size;
  uint16_t flags = node_flags(node);
  size_t dsize = node_dsize(node);
  if (flags & NODE_BIG_DATA) {
    if (sub || (flags & (NODE_SUB_DB | NODE_DUP_DATA))) return false;
    end += sizeof(uint64_t);
  } else {
    end += dsize;
  }
  if (end > size) return false;
  if (flags & NODE_SUB_DB) {
    if (sub || dsize != sizeof(KvtDbRecord)) return false;
  } else if (flags & NODE_DUP_DATA) {
    // The key's duplicates, inline: a page image of their own.
    if (sub || dsize < PAGEHDRSZ) return false;
    const Page *fp = node_data(node);
    if (!(pg_flags(fp) & PAGE_LEAF) || !nodes_fit(fp, dsize, true)) return false;
  }
  return true;
}

// Whether the nodes of a branch or leaf page (or of a duplicates sub-page) lie inside its size
// bytes.
bool nodes_fit(const Page *mp, size_t size, bool sub) {
  if (!header_fits(mp, size)) return false;
  const KvtPageHeader *h = hdr(mp);
  unsigned n = num_keys(mp);
  if (h->mp_flags & PAGE_LEAF_FIXED) {
    // Keys of the pad size; the page header gives it for sub-pages, the database record for
    // pages (checked where the page enters a cursor).
    if (!(h->mp_flags & PAGE_LEAF) || (h->mp_flags & PAGE_BRANCH)) return false;
    return !sub || (h->mp_pad <= KVT_MAXKEYSIZE && PAGEHDRSZ + size_t(n) * h->mp_pad <= size);
  }
  for (unsigned i = 0; i < n; i++)
    if (!node_fits(mp, i, size, sub)) return false;
  return true;
}

} // namespace

bool kvt_page_sane(const KvtEnvHandle *env, const Page *mp, uint64_t pgno) {
  if (hdr(mp)->mp_pgno != pgno) return false;
  uint16_t flags = pg_flags(mp);
  // Commits clear the dirty flag of every page they write: one in the file is damage, and
  // would let a writer change the page in place.
  if (flags & (PAGE_META | PAGE_DIRTY)) return false;
  if (flags & PAGE_OVERFLOW) return !(flags & (PAGE_BRANCH | PAGE_LEAF)) && ov_pages(mp) >= 1;
  return nodes_fit(mp, env->me_psize, false);
}

bool kvt_page_checked(KvtTxnHandle *txn, const Page *mp, uint64_t pgno) {
  KvtEnvHandle *env = txn->mt_env;
  uint64_t &slot = txn->mt_checked[pgno % KVT_CHECKED_SLOTS];
  // An empty slot holds 0, the number of a meta page, which is never remembered.
  if (slot == pgno && pgno != 0) return true;
  // With a writable map the writer's own pages lie in the map too, possibly half-built.
  if ((env->me_flags & KVT_ENV_WRITE_MAP) && !txn_read_only(txn) && is_dirty(mp)) return true;
  // A point lookup reads a branch or leaf page only through the nodes its binary search
  // probes and the one it follows, and checks each of them before use (kvt_node_fits):
  // walking every node of the page would cost more than the lookup itself.
  uint16_t kind = pg_flags(mp) & (PAGE_BRANCH | PAGE_LEAF | PAGE_LEAF_FIXED | PAGE_OVERFLOW |
                                  PAGE_META | PAGE_DIRTY);
  if ((txn->mt_flags & KVT_TXN_POINT_READ) && (kind == PAGE_LEAF || kind == PAGE_BRANCH))
    return hdr(mp)->mp_pgno == pgno && header_fits(mp, env->me_psize);
  if (!kvt_page_sane(env, mp, pgno)) return false;
  if (is_branch(mp)) slot = pgno;
  return true;
}

bool kvt_node_fits(const KvtEnvHandle *env, const Page *mp, unsigned i) {
  return node_fits(mp, i, env->me_psize, false);
}

namespace {

// Whether no two nodes of a checked page (or sub-page of size bytes) share bytes.
bool nodes_apart(const Page *mp, size_t size) {
  if (is_leaf_fixed(mp)) return true;
  unsigned n = num_keys(mp);
  std::vector<uint16_t> offsets(n);
  for (unsigned i = 0; i < n; i++) offsets[i] = node_offset(mp, i);
  std::sort(offsets.begin(), offsets.end());
  size_t end = hdr(mp)->mp_upper;
  for (uint16_t off : offsets) {
    if (off < end) return false;
    const KvtNode *node = reinterpret_cast<const KvtNode *>(mp + off);
    size_t bytes = NODESIZE + node->mn_ksize;
    if (is_leaf(mp)) bytes += (node_flags(node) & NODE_BIG_DATA) ? sizeof(uint64_t) : node_dsize(node);
    end = off + even(bytes);
  }
  if (end > size) return false;
  if (!is_leaf(mp)) return true;
  for (unsigned i = 0; i < n; i++) {
    const KvtNode *node = node_at(mp, i);
    if ((node_flags(node) & (NODE_DUP_DATA | NODE_SUB_DB)) == NODE_DUP_DATA &&
        !nodes_apart(node_data(node), node_dsize(node)))
      return false;
  }
  return true;
}

} // namespace

bool kvt_page_writable(const KvtEnvHandle *env, const Page *mp) {
  if (!kvt_page_sane(env, mp, hdr(mp)->mp_pgno)) return false;
  return nodes_apart(mp, env->me_psize);
}

int kvt_page_enter(const KvtCursorHandle *mc, const Page *mp) {
  if (!(pg_flags(mp) & (PAGE_BRANCH | PAGE_LEAF))) return KVT_CORRUPTED;
  if (is_leaf_fixed(mp) &&
      (mc->mc_db->md_pad > KVT_MAXKEYSIZE ||
       PAGEHDRSZ + size_t(num_keys(mp)) * mc->mc_db->md_pad > mc->mc_txn->mt_env->me_psize))
    return KVT_CORRUPTED;
  return 0;
}

int kvt_overflow_get(KvtTxnHandle *txn, const KvtNode *node, Page **page) {
  uint64_t pgno = node_big_pgno(node);
  Page *omp;
  if (int rc = kvt_page_get(txn, pgno, &omp)) return rc;
  if (!is_overflow(omp)) return KVT_CORRUPTED;
  // The run and the data it holds lie inside this transaction's view of the file.
  uint64_t run = ov_pages(omp);
  // A page of the file may carry the dirty flag when damaged; the transaction's own runs meet
  // these bounds as well.
  if (run > txn->mt_next_pgno - pgno ||
      node_dsize(node) + uint64_t(PAGEHDRSZ) > run * txn->mt_env->me_psize)
    return KVT_CORRUPTED;
  *page = omp;
  return 0;
}

} // namespace kvt
