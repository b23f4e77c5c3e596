// Checks of pages read from the file. A damaged file must give result codes, never reads
// outside a page: every page taken from the map has its header and node layout checked
// before any of it is used.
#include <algorithm>
#include <bit>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "internal.h"

namespace kvt {

namespace {

// The checks below give the reason a page or node is unusable, as the consistency walk reports
// it, or null when it is sound.

const char *nodes_fault(const Page *mp, size_t size, bool sub);

// Whether the header of a branch or leaf page (or of a duplicates sub-page, whose page size is
// its node's data size) leaves the offsets and the node area inside its size bytes.
const char *header_fault(const Page *mp, size_t size) {
  const KvtPageHeader *h = hdr(mp);
  if (h->mp_lower < PAGEHDRSZ || (h->mp_lower & 1) || h->mp_lower > h->mp_upper ||
      h->mp_upper > size)
    return "a header whose offsets lie outside the page";
  uint16_t kind = h->mp_flags & (PAGE_BRANCH | PAGE_LEAF);
  return kind == PAGE_BRANCH || kind == PAGE_LEAF ? nullptr : "neither a branch nor a leaf page";
}

// Whether node i of a page whose header fits lies inside its size bytes, with flags that
// agree with its data.
const char *node_fault(const Page *mp, unsigned i, size_t size, bool sub) {
  const KvtPageHeader *h = hdr(mp);
  size_t off = node_offset(mp, i);
  if (off < h->mp_upper || off + NODESIZE > size) return "a node outside the node area";
  const KvtNode *node = node_at(mp, i);
  // No key is longer than the longest a store accepts, in any kind of page.
  if (node->mn_ksize > KVT_MAXKEYSIZE) return "a key longer than any store accepts";
  size_t end = off + NODESIZE + node->mn_ksize;
  if (!(h->mp_flags & PAGE_LEAF)) return end <= size ? nullptr : "a key past the page";
  uint16_t flags = node_flags(node);
  size_t dsize = node_dsize(node);
  if (flags & NODE_BIG_DATA) {
    if (sub || (flags & (NODE_SUB_DB | NODE_DUP_DATA))) return "node flags that disagree";
    end += sizeof(uint64_t);
  } else {
    end += dsize;
  }
  if (end > size) return "a node past the page";
  if (flags & NODE_SUB_DB) {
    if (sub || dsize != sizeof(KvtDbRecord)) return "a database record of the wrong size";
  } else if (flags & NODE_DUP_DATA) {
    // The key's duplicates, inline: a page image of their own.
    if (sub || dsize < PAGEHDRSZ) return "duplicates that are no page";
    const Page *fp = node_data(node);
    if (!(pg_flags(fp) & PAGE_LEAF)) return "duplicates that are no page";
    if (const char *why = nodes_fault(fp, dsize, true)) return why;
  }
  return nullptr;
}

// What makes nodes other than plain, gathered from their header words (data size in bits 0-31,
// flags in 32-47, key size in 48-63) without a branch per node: the flags of leaf nodes and key
// sizes above the longest a store accepts (which set one of bits 57-63) meet in one mask, and
// the furthest end of the nodes is compared with the page's size at the end.
template <bool Leaf> struct NodeWords {
  static constexpr uint64_t kRefused = Leaf ? 0xFE00FFFF00000000 : 0xFE00000000000000;
  static_assert(KVT_MAXKEYSIZE == 511 && NODESIZE == 8);
  static_assert(std::endian::native == std::endian::little);
  uint64_t refused = 0;
  size_t end = 0;

  // The node at off, whose header lies inside the page.
  void add(const Page *mp, size_t off) {
    uint64_t word;
    std::memcpy(&word, mp + off, sizeof(word));
    refused |= word & kRefused;
    size_t node_end = off + NODESIZE + (word >> 48);
    if constexpr (Leaf) node_end += uint32_t(word);
    end = std::max(end, node_end);
  }
  bool plain(size_t size) const { return !refused && end <= size; }
};

// The node from which plain_nodes must look at nodes one by one: n when all nodes from `from` on
// are plain, else the first of a group of them that holds one that is not. Blocks of eight
// offsets are compared with the node area's bounds at once where the processor can.
template <bool Leaf>
unsigned plain_groups(const Page *mp, unsigned from, unsigned n, size_t size) {
  unsigned i = from;
#if defined(__SSE2__)
  const __m128i low = _mm_set1_epi16(short(hdr(mp)->mp_upper));
  // The last offset at which a node header ends inside the page.
  const __m128i high = _mm_set1_epi16(short(std::min<size_t>(size - NODESIZE, 0xffff)));
  for (; i + 8 <= n; i += 8) {
    const char *block = mp + PAGEHDRSZ + 2 * size_t(i);
    __m128i offs = _mm_loadu_si128(reinterpret_cast<const __m128i *>(block));
    // Unsigned saturating differences: zero where low <= offset <= high.
    __m128i out = _mm_or_si128(_mm_subs_epu16(low, offs), _mm_subs_epu16(offs, high));
    if (_mm_movemask_epi8(_mm_cmpeq_epi16(out, _mm_setzero_si128())) != 0xffff) return i;
    NodeWords<Leaf> words;
#pragma GCC unroll 8
    for (unsigned k = 0; k < 8; k++) {
      uint16_t off;
      std::memcpy(&off, block + 2 * k, sizeof(off));
      words.add(mp, off);
    }
    if (!words.plain(size)) return i;
  }
#endif
  return i;
}

// The first node from `from` on that is not plain, or n when there is none. A plain node is a
// branch node, or a leaf node without flags, that lies inside the page's size bytes with a key
// no store refuses: what node_fault asks of such a node.
template <bool Leaf>
unsigned plain_nodes(const Page *mp, unsigned from, unsigned n, size_t size) {
  const size_t upper = hdr(mp)->mp_upper;
  for (unsigned i = plain_groups<Leaf>(mp, from, n, size); i < n; i++) {
    size_t off = node_offset(mp, i);
    if (off < upper || off + NODESIZE > size) return i;
    const KvtNode *node = node_at(mp, i);
    size_t end = off + NODESIZE + node->mn_ksize;
    if constexpr (Leaf) {
      if (node_flags(node)) return i;
      end += node_dsize(node);
    }
    if ((node->mn_ksize > KVT_MAXKEYSIZE) | (end > size)) return i;
  }
  return n;
}

// Whether the nodes of a branch or leaf page (or of a duplicates sub-page) lie inside its size
// bytes.
const char *nodes_fault(const Page *mp, size_t size, bool sub) {
  if (const char *why = header_fault(mp, size)) return why;
  const KvtPageHeader *h = hdr(mp);
  unsigned n = num_keys(mp);
  if (h->mp_flags & PAGE_LEAF_FIXED) {
    // Keys of the pad size; the page header gives it for sub-pages, the database record for
    // pages (checked where the page enters a cursor).
    if (!(h->mp_flags & PAGE_LEAF) || (h->mp_flags & PAGE_BRANCH))
      return "page flags that disagree";
    if (sub && (h->mp_pad > KVT_MAXKEYSIZE || PAGEHDRSZ + size_t(n) * h->mp_pad > size))
      return "fixed-size duplicates past their page";
    return nullptr;
  }
  // Most nodes are plain: node_fault asks no more of them than plain_nodes does, in one pass
  // without a call per node. The others are judged by node_fault.
  const bool leaf = h->mp_flags & PAGE_LEAF;
  for (unsigned i = 0;; i++) {
    i = leaf ? plain_nodes<true>(mp, i, n, size) : plain_nodes<false>(mp, i, n, size);
    if (i >= n) return nullptr;
    if (const char *why = node_fault(mp, i, size, sub)) return why;
  }
}

} // namespace

const char *kvt_page_fault(const KvtEnvHandle *env, const Page *mp, uint64_t pgno) {
  if (hdr(mp)->mp_pgno != pgno) return "another page's number";
  uint16_t flags = pg_flags(mp);
  if (flags & PAGE_META) return "the meta-page flag";
  // Commits clear the dirty flag of every page they write: one in the file is damage, and
  // would let a writer change the page in place.
  if (flags & PAGE_DIRTY) return "the dirty flag in the file";
  if (flags & PAGE_OVERFLOW) {
    if (flags & (PAGE_BRANCH | PAGE_LEAF)) return "page flags that disagree";
    return ov_pages(mp) >= 1 ? nullptr : "an overflow run of no pages";
  }
  return nodes_fault(mp, env->me_psize, false);
}

bool kvt_page_sane(const KvtEnvHandle *env, const Page *mp, uint64_t pgno) {
  return !kvt_page_fault(env, mp, pgno);
}

namespace {

// Enters branch page pgno into the read transaction's checked pages.
void remember_checked(KvtTxnHandle *txn, uint64_t pgno) {
  uint64_t *slots = &txn->mt_checked[2 * (pgno % (KVT_CHECKED_SLOTS / 2))];
  slots[1] = slots[0];
  slots[0] = pgno;
  txn->mt_checked_any = true;
}

} // namespace

bool kvt_page_checked(KvtTxnHandle *txn, const Page *mp, uint64_t pgno) {
  KvtEnvHandle *env = txn->mt_env;
  bool writer = !txn_read_only(txn);
  if (writer ? kvt_sound(env, pgno, false) : kvt_reader_checked(txn, pgno)) return true;
  // With a writable map the writer's own pages lie in the map too, possibly half-built.
  if ((env->me_flags & KVT_ENV_WRITE_MAP) && writer && is_dirty(mp)) return true;
  // A point lookup reads a branch or leaf page only through the nodes its binary search
  // probes and the one it follows, and checks each of them before use (kvt_node_fits):
  // walking every node of the page would cost more than the lookup itself.
  uint16_t kind = pg_flags(mp) & (PAGE_BRANCH | PAGE_LEAF | PAGE_LEAF_FIXED | PAGE_OVERFLOW |
                                  PAGE_META | PAGE_DIRTY);
  if ((txn->mt_flags & KVT_TXN_POINT_READ) && (kind == PAGE_LEAF || kind == PAGE_BRANCH))
    return hdr(mp)->mp_pgno == pgno && !header_fault(mp, env->me_psize);
  // A seek of a read transaction does the same for its leaf, and its cursor remembers that
  // the rest of the page is still to be checked (kvt_cursor_check_page).
  if ((txn->mt_flags & KVT_TXN_LAZY_LEAF) && kind == PAGE_LEAF)
    return hdr(mp)->mp_pgno == pgno && !header_fault(mp, env->me_psize);
  if (!kvt_page_sane(env, mp, pgno)) return false;
  if (writer)
    kvt_sound_add(env, pgno, false);
  else if (is_branch(mp))
    remember_checked(txn, pgno);
  return true;
}

int kvt_root_get(KvtTxnHandle *txn, uint64_t pgno, Page **page) {
  // Point lookups check no page whole, so they neither take nor share a check.
  if (!txn_read_only(txn) || (txn->mt_flags & KVT_TXN_POINT_READ) || kvt_reader_checked(txn, pgno))
    return kvt_page_get(txn, pgno, page);
  kvt::KvtSeqWords<2> &shared = txn->mt_env->me_roots[pgno % KVT_ROOT_SLOTS].cr_words;
  uint64_t words[2];
  if (kvt_seq_read(shared, words) && words[0] == pgno && words[1] == txn->mt_txnid) {
    remember_checked(txn, pgno);
    return kvt_page_get(txn, pgno, page);
  }
  if (int rc = kvt_page_get(txn, pgno, page)) return rc;
  // Only a branch page checked whole was entered into the checked pages.
  if (kvt_reader_checked(txn, pgno)) kvt_seq_write(shared, {pgno, txn->mt_txnid});
  return 0;
}

namespace {

// A page's entry in the table of pages known sound, without the bit for writing.
constexpr unsigned kSoundPageBits = 48; // page numbers that branch nodes can address
constexpr uint64_t kSoundGenerations = uint64_t{1} << (63 - kSoundPageBits);

uint64_t sound_entry(const KvtEnvHandle *env, uint64_t pgno) {
  return (env->me_sound_gen << (kSoundPageBits + 1)) | pgno << 1;
}

} // namespace

bool kvt_sound(const KvtEnvHandle *env, uint64_t pgno, bool writable) {
  if (pgno == 0 || pgno >> kSoundPageBits) return false;
  uint64_t held = env->me_sound[pgno % KVT_SOUND_SLOTS];
  return (held & ~uint64_t{1}) == sound_entry(env, pgno) && (held & 1 || !writable);
}

void kvt_sound_add(KvtEnvHandle *env, uint64_t pgno, bool writable) {
  if (pgno == 0 || pgno >> kSoundPageBits) return;
  uint64_t &held = env->me_sound[pgno % KVT_SOUND_SLOTS];
  uint64_t entry = sound_entry(env, pgno);
  if (held == (entry | 1)) return;
  held = entry | uint64_t(writable);
}

// A new generation forgets every entry at once; when the generations run out, the table is
// cleared and they start again.
void kvt_sound_forget(KvtEnvHandle *env) {
  if (++env->me_sound_gen < kSoundGenerations) return;
  std::memset(env->me_sound, 0, sizeof(env->me_sound));
  env->me_sound_gen = 1;
}


bool kvt_node_fits(const KvtEnvHandle *env, const Page *mp, unsigned i) {
  return !node_fault(mp, i, env->me_psize, false);
}

int kvt_cursor_check_page(KvtCursorHandle *mc) {
  if (!(mc->mc_flags & C_LEAF_UNCHECKED)) return 0;
  const Page *mp = mc->mc_pg[mc->mc_top];
  if (kvt_page_fault(mc->mc_txn->mt_env, mp, hdr(mp)->mp_pgno)) return KVT_CORRUPTED;
  mc->mc_flags &= ~C_LEAF_UNCHECKED;
  return 0;
}

int kvt_cursor_search_damage(KvtCursorHandle *mc) {
  KvtTxnHandle *txn = mc->mc_txn;
  if (!(mc->mc_flags & C_LEAF_UNCHECKED) || !(txn->mt_flags & KVT_TXN_POINT_DAMAGED)) return 0;
  txn->mt_flags &= ~KVT_TXN_POINT_DAMAGED;
  return KVT_CORRUPTED;
}

namespace {

// The node at an unchecked cursor's index checked by fits(env, page, index); 0 or
// KVT_CORRUPTED.
template <typename Fits> int check_cursor_node(KvtCursorHandle *mc, Fits &&fits) {
  if (!(mc->mc_flags & C_LEAF_UNCHECKED)) return 0;
  const Page *mp = mc->mc_pg[mc->mc_top];
  // Fixed-size keys were checked to fit their page when it entered the cursor.
  if (is_leaf_fixed(mp) || mc->mc_ki[mc->mc_top] >= num_keys(mp)) return 0;
  return fits(mc->mc_txn->mt_env, mp, mc->mc_ki[mc->mc_top]) ? 0 : KVT_CORRUPTED;
}

} // namespace

int kvt_cursor_check_node(KvtCursorHandle *mc) {
  if (!(mc->mc_flags & C_LEAF_UNCHECKED) ||
      (mc->mc_checked_pg == mc->mc_pg[mc->mc_top] && mc->mc_checked_ki == mc->mc_ki[mc->mc_top]))
    return 0;
  int rc = check_cursor_node(mc, kvt_node_fits);
  if (rc == 0) {
    mc->mc_checked_pg = mc->mc_pg[mc->mc_top];
    mc->mc_checked_ki = mc->mc_ki[mc->mc_top];
  }
  return rc;
}

int kvt_cursor_check_key(KvtCursorHandle *mc) { return check_cursor_node(mc, kvt_node_key_fits); }

namespace {

// The largest page (or sub-page) whose bytes nodes_apart tracks: page sizes are powers of two
// whose empty pages keep mp_upper in 16 bits.
constexpr size_t kMaxPageBytes = 32768;

// Marks bytes [from, to) of the page in the bitmap; false when one of them was marked before.
bool claim(uint64_t *bits, size_t from, size_t to) {
  size_t first = from / 64, last = (to - 1) / 64;
  for (size_t w = first; w <= last; w++) {
    uint64_t mask = ~uint64_t{0};
    if (w == first) mask &= ~uint64_t{0} << (from % 64);
    if (w == last && to % 64) mask &= ~uint64_t{0} >> (64 - to % 64);
    if (bits[w] & mask) return false;
    bits[w] |= mask;
  }
  return true;
}

// Whether no two nodes of a checked page (or sub-page of size bytes) share bytes: each node's
// bytes, rounded up to even, are marked in a bitmap of the page.
bool nodes_apart(const Page *mp, size_t size) {
  if (is_leaf_fixed(mp)) return true;
  if (size > kMaxPageBytes) return false;
  uint64_t bits[kMaxPageBytes / 64];
  std::memset(bits, 0, (size + 63) / 64 * sizeof(uint64_t));
  unsigned n = num_keys(mp);
  size_t upper = hdr(mp)->mp_upper;
  bool leaf = is_leaf(mp);
  for (unsigned i = 0; i < n; i++) {
    size_t off = node_offset(mp, i);
    const KvtNode *node = reinterpret_cast<const KvtNode *>(mp + off);
    size_t bytes = NODESIZE + node->mn_ksize;
    if (leaf) bytes += (node_flags(node) & NODE_BIG_DATA) ? sizeof(uint64_t) : node_dsize(node);
    size_t end = off + even(bytes);
    if (off < upper || end > size || !claim(bits, off, end)) return false;
    if (leaf && (node_flags(node) & (NODE_DUP_DATA | NODE_SUB_DB)) == NODE_DUP_DATA &&
        !nodes_apart(node_data(node), node_dsize(node)))
      return false;
  }
  return true;
}

} // namespace

const char *kvt_overlap_fault(const KvtEnvHandle *env, const Page *mp) {
  return nodes_apart(mp, env->me_psize) ? nullptr : "nodes that share bytes";
}

bool kvt_page_writable(const KvtEnvHandle *env, const Page *mp) {
  if (!kvt_page_sane(env, mp, hdr(mp)->mp_pgno)) return false;
  return nodes_apart(mp, env->me_psize);
}

bool kvt_page_writable_known(KvtEnvHandle *env, const Page *mp) {
  uint64_t pgno = hdr(mp)->mp_pgno;
  if (kvt_sound(env, pgno, true)) return true;
  // A page known sound needs only the check that its nodes lie apart.
  if (kvt_sound(env, pgno, false) ? !nodes_apart(mp, env->me_psize) : !kvt_page_writable(env, mp))
    return false;
  kvt_sound_add(env, pgno, true);
  return true;
}

const char *kvt_run_fault(const KvtTxnHandle *txn, const KvtNode *node, const Page *omp) {
  if (!is_overflow(omp)) return "an overflow run on a page that is none";
  // The run and the data it holds lie inside this transaction's view of the file. A page of
  // the file may carry the dirty flag when damaged; the transaction's own runs meet these
  // bounds as well.
  uint64_t run = ov_pages(omp);
  if (run > txn->mt_next_pgno - node_big_pgno(node)) return "an overflow run past the file";
  if (node_dsize(node) + uint64_t(PAGEHDRSZ) > run * txn->mt_env->me_psize)
    return "data longer than its overflow run";
  return nullptr;
}

int kvt_overflow_get(KvtTxnHandle *txn, const KvtNode *node, Page **page) {
  Page *omp;
  if (int rc = kvt_page_get(txn, node_big_pgno(node), &omp)) return rc;
  if (kvt_run_fault(txn, node, omp)) return KVT_CORRUPTED;
  *page = omp;
  return 0;
}

} // namespace kvt
