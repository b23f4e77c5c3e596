// Database handles: opening and closing named databases, statistics, emptying and deleting
// databases (freeing every page of a tree), and the per-handle comparisons.
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "file.h"
#include "internal.h"

namespace kvt {

namespace {

constexpr unsigned kDbFlags = KVT_DB_REVERSE_KEY | KVT_DB_DUP_SORT | KVT_DB_INTEGER_KEY |
                              KVT_DB_DUP_FIXED | KVT_DB_INTEGER_DUP | KVT_DB_REVERSE_DUP;

bool same_name(const KvtValue &a, const char *name, size_t len) {
  return a.mv_size == len && std::memcmp(a.mv_data, name, len) == 0;
}

// Puts every child of the branch page on the free-page list.
int free_children(KvtTxnHandle *txn, const Page *mp) {
  for (unsigned i = 0, n = num_keys(mp); i < n; i++) {
    if (int rc = kvt_pages_free(txn, node_pgno(node_at(mp, i)), 1)) return rc;
  }
  return 0;
}

// Frees the whole tree of a named database whose record is an item of the main database.
// A database changed in this transaction has its current tree in the transaction's record:
// the one stored in the node lists pages already given up.
int free_named_tree(KvtCursorHandle *mc, const KvtNode *node) {
  KvtTxnHandle *txn = mc->mc_txn;
  KvtDbRecord record;
  std::memcpy(&record, node_data(node), sizeof(record));
  KvtValue name = node_key_value(node);
  for (KvtDbi i = 2; i < txn->mt_numdbs; i++) {
    if ((txn->mt_dbflags[i] & KVT_DBH_DIRTY) &&
        same_name(txn->mt_dbxs[i].md_name, static_cast<const char *>(name.mv_data), name.mv_size)) {
      record = txn->mt_dbs[i];
      break;
    }
  }
  KvtCursorCouple walk;
  kvt_cursor_init(&walk.mc, mc->mc_txn, MAIN_DBI, nullptr);
  walk.mc.mc_db = &record;
  if (record.md_flags & KVT_DB_DUP_SORT) {
    walk.mc.mc_xcursor = &walk.mx;
    kvt_xcursor_init0(&walk.mc);
  }
  return kvt_drop0(&walk.mc, true);
}

// Frees the overflow runs, duplicates sub-databases and (in the main database) the named
// databases of the leaf's items.
int free_leaf_items(KvtCursorHandle *mc, Page *mp) {
  for (unsigned i = 0, n = num_keys(mp); i < n; i++) {
    KvtNode *node = node_at(mp, i);
    uint16_t f = node_flags(node);
    if (f & NODE_BIG_DATA) {
      if (int rc = kvt_node_free_overflow(mc, node)) return rc;
      continue;
    }
    if (!(f & NODE_SUB_DB)) continue;
    if (node_dsize(node) != sizeof(KvtDbRecord)) return KVT_CORRUPTED;
    if (f & NODE_DUP_DATA) {
      if (!mc->mc_xcursor) return KVT_CORRUPTED;
      mc->mc_ki[mc->mc_top] = uint16_t(i);
      kvt_xcursor_init1(mc, node);
      if (int rc = kvt_drop0(&mc->mc_xcursor->mx_cursor, false)) return rc;
    } else if (mc->mc_dbi == MAIN_DBI && !(mc->mc_flags & C_SUB_CURSOR)) {
      if (int rc = free_named_tree(mc, node)) return rc;
    }
  }
  return 0;
}

// Unpositions every tracked cursor of the handle (and their sub-cursors): the tree they
// walked is gone.
void unposition_all(KvtTxnHandle *txn, KvtDbi dbi) {
  if (!txn->mt_cursors) return;
  for (KvtCursorHandle *m = txn->mt_cursors[dbi]; m; m = m->mc_next) {
    m->mc_flags &= ~(C_INITIALIZED | C_AT_END);
    m->mc_snum = 0;
    m->mc_top = 0;
    if (m->mc_xcursor) {
      KvtCursorHandle *xc = &m->mc_xcursor->mx_cursor;
      xc->mc_flags &= ~(C_INITIALIZED | C_AT_END);
      xc->mc_snum = 0;
    }
  }
}

// Raises the transaction's handle count to count; the handles it did not know yet are read
// from the main database on first use.
void know_handles(KvtTxnHandle *txn, KvtDbi count) {
  KvtEnvHandle *env = txn->mt_env;
  for (KvtDbi i = txn->mt_numdbs; i < count; i++) {
    txn->mt_dbs[i].md_flags = env->me_dbflags[i];
    txn->mt_dbflags[i] = KVT_DBH_STALE;
  }
  if (txn->mt_numdbs < count) txn->mt_numdbs = count;
}

// Reads the named database's record from the main database, or with KVT_DB_CREATE stores a
// new empty one there (state dirty).
int find_or_create(KvtTxnHandle *txn, const char *name, size_t len, unsigned flags,
                   KvtDbRecord *record, uint8_t *state) {
  KvtCursorCouple couple;
  kvt_cursor_init(&couple.mc, txn, MAIN_DBI, nullptr);
  KvtValue key{len, const_cast<char *>(name)}, data;
  int exact = 0;
  int rc = kvt_cursor_set(&couple.mc, &key, &data, KVT_CUR_SEEK, &exact);
  *state = 0;
  if (rc == 0) {
    const KvtNode *node = node_at(couple.mc.mc_pg[couple.mc.mc_top], couple.mc.mc_ki[couple.mc.mc_top]);
    if ((node_flags(node) & (NODE_SUB_DB | NODE_DUP_DATA)) != NODE_SUB_DB) return EINVAL;
    if (data.mv_size != sizeof(*record)) return KVT_CORRUPTED;
    std::memcpy(record, data.mv_data, sizeof(*record));
    return 0;
  }
  if (rc != KVT_NOTFOUND || !(flags & KVT_DB_CREATE)) return rc;
  *record = KvtDbRecord{};
  record->md_flags = uint16_t(flags & 0xffff);
  record->md_root = P_INVALID;
  data = KvtValue{sizeof(*record), record};
  if ((rc = kvt_cursor_put0(&couple.mc, &key, &data, 0, NODE_SUB_DB))) return rc;
  *state = KVT_DBH_DIRTY;
  return 0;
}

} // namespace

// A named database's record depends only on the snapshot and the name: a commit that changes
// it makes a new snapshot. So the record a read transaction found can serve every read
// transaction of that snapshot while the handle keeps its name, which spares the search of
// the main database when a read transaction is renewed without a commit in between.
// Replacing the record is a sequence lock: its count is odd meanwhile, and a reader that sees
// the count change takes nothing.
namespace {

// The handle's name changed (opened on a free handle, or freed).
void named_renamed(KvtEnvHandle *env, KvtDbi dbi) {
  kvt_word(env->me_named[dbi].nr_name_gen).fetch_add(1, std::memory_order_acq_rel);
}

// Whether the record of dbi is the same in snapshots older and newer: every commit after
// older up to newer is one of this handle's chain, and none of them stamped the record.
bool unchanged_between(KvtEnvHandle *env, KvtDbi dbi, uint64_t older, uint64_t newer) {
  KvtNamedChain &chain = env->me_chain;
  uint64_t seq = kvt_word(chain.nc_seq).load(std::memory_order_acquire);
  if (seq & 1) return false;
  uint64_t base = kvt_word(chain.nc_base).load(std::memory_order_acquire);
  uint64_t head = kvt_word(chain.nc_head).load(std::memory_order_acquire);
  uint64_t any = kvt_word(chain.nc_any).load(std::memory_order_acquire);
  uint64_t changed = kvt_word(env->me_named[dbi].nr_changed).load(std::memory_order_acquire);
  if (kvt_word(chain.nc_seq).load(std::memory_order_relaxed) != seq) return false;
  return base <= older && newer <= head && any <= older && changed <= older;
}

// Runs f between the writer's two changes of the chain's count. One writer at a time.
template <typename F> void chain_update(KvtEnvHandle *env, F &&f) {
  std::atomic_ref<uint64_t> seq = kvt_word(env->me_chain.nc_seq);
  uint64_t s = seq.load(std::memory_order_relaxed);
  // Release stores follow: a reader that sees any of them sees the odd count too.
  seq.store(s + 1, std::memory_order_relaxed);
  f();
  seq.store(s + 2, std::memory_order_release);
}

} // namespace

void kvt_named_stamp(KvtTxnHandle *txn) {
  KvtEnvHandle *env = txn->mt_env;
  uint64_t id = txn->mt_txnid;
  chain_update(env, [&] {
    KvtNamedChain &chain = env->me_chain;
    // The snapshot this transaction started from was not this handle's last commit.
    if (kvt_word(chain.nc_head).load(std::memory_order_relaxed) != id - 1)
      kvt_word(chain.nc_base).store(id - 1, std::memory_order_release);
    if (txn->mt_flags & KVT_TXN_MAIN_WRITTEN) kvt_word(chain.nc_any).store(id, std::memory_order_release);
    for (KvtDbi i = 2; i < txn->mt_numdbs; i++) {
      if (txn->mt_dbflags[i] & KVT_DBH_DIRTY)
        kvt_word(env->me_named[i].nr_changed).store(id, std::memory_order_release);
    }
  });
}

void kvt_named_committed(KvtTxnHandle *txn) {
  KvtEnvHandle *env = txn->mt_env;
  chain_update(env, [&] { kvt_word(env->me_chain.nc_head).store(txn->mt_txnid, std::memory_order_release); });
}

uint64_t kvt_named_gen(const KvtEnvHandle *env, KvtDbi dbi) {
  return kvt_word(env->me_named[dbi].nr_name_gen).load(std::memory_order_acquire);
}

bool kvt_named_kept(const KvtTxnHandle *txn, KvtDbi dbi, KvtDbRecord *record, uint64_t *gen) {
  uint64_t words[8];
  if (!kvt_seq_read(txn->mt_env->me_named[dbi].nr_kept, words)) return false;
  uint64_t snapshot = words[0], kept_gen = words[1];
  if (kept_gen == 0 || kept_gen != kvt_named_gen(txn->mt_env, dbi)) return false;
  if (snapshot != txn->mt_txnid &&
      !unchanged_between(txn->mt_env, dbi, std::min(snapshot, txn->mt_txnid),
                         std::max(snapshot, txn->mt_txnid)))
    return false;
  std::memcpy(record, words + 2, sizeof(*record));
  if (gen) *gen = kept_gen;
  return true;
}

bool kvt_named_still(const KvtTxnHandle *txn, KvtDbi dbi, uint64_t previous) {
  const KvtEnvHandle *env = txn->mt_env;
  uint64_t gen = txn->mt_named_gens[dbi];
  if (txn->mt_dbflags[dbi] != 0 || gen == 0 || gen != kvt_named_gen(env, dbi) ||
      txn->mt_dbs[dbi].md_flags != env->me_dbflags[dbi])
    return false;
  return txn->mt_txnid == previous ||
         unchanged_between(const_cast<KvtEnvHandle *>(env), dbi, previous, txn->mt_txnid);
}

void kvt_named_keep(const KvtTxnHandle *txn, KvtDbi dbi, uint64_t gen, const KvtDbRecord &record) {
  uint64_t words[8] = {txn->mt_txnid, gen};
  static_assert(sizeof(record) == 6 * sizeof(uint64_t));
  std::memcpy(words + 2, &record, sizeof(record));
  kvt_seq_write(txn->mt_env->me_named[dbi].nr_kept, words);
}

// The inner half of kvt_drop (the "0" functions are the library's inner halves of public
// calls), also used for the duplicates sub-databases a drop meets.
int kvt_drop0(KvtCursorHandle *mc, bool visit_leaves) {
  KvtTxnHandle *txn = mc->mc_txn;
  int rc = kvt_page_search(mc, nullptr, 0);
  if (rc == KVT_NOTFOUND && mc->mc_db->md_root == P_INVALID) return 0;
  if (rc) return rc;
  // Fixed-key leaves hold no runs and no sub-databases; neither do leaves of a database
  // without overflow pages or duplicates.
  bool leaves = visit_leaves && !is_leaf_fixed(mc->mc_pg[mc->mc_top]) &&
                (mc->mc_db->md_overflow_pages || mc->mc_xcursor || mc->mc_dbi == MAIN_DBI);
  if (!leaves && mc->mc_snum > 1) kvt_cursor_pop(mc);
  if (!leaves && mc->mc_snum == 1 && is_leaf(mc->mc_pg[0])) {
    return kvt_pages_free(txn, mc->mc_db->md_root, 1);
  }

  // The leftmost path, to restart each level at its first page.
  Page *leftmost[CURSOR_STACK];
  unsigned levels = mc->mc_snum;
  for (unsigned i = 0; i < levels; i++) leftmost[i] = mc->mc_pg[i];
  for (;;) {
    for (;;) {
      Page *mp = mc->mc_pg[mc->mc_top];
      if (is_branch(mp))
        rc = free_children(txn, mp);
      else
        rc = free_leaf_items(mc, mp);
      if (rc) return rc;
      rc = kvt_cursor_sibling(mc, true);
      if (rc == KVT_NOTFOUND) break;
      if (rc) return rc;
    }
    if (mc->mc_top == 0) break;
    unsigned up = mc->mc_top; // levels 0 .. up - 1 stay
    for (unsigned i = 0; i < up; i++) {
      mc->mc_pg[i] = leftmost[i];
      mc->mc_ki[i] = 0;
    }
    mc->mc_snum = uint16_t(up);
    mc->mc_top = uint16_t(up - 1);
  }
  return kvt_pages_free(txn, mc->mc_db->md_root, 1);
}

} // namespace kvt

using namespace kvt;

int kvt_dbi_open(KvtTxnHandle *txn, const char *name, unsigned flags, KvtDbi *dbi) {
  if (!txn || !dbi || (flags & ~(kDbFlags | KVT_DB_CREATE))) return EINVAL;
  // Fixed-size items without sorted duplicates describe the inner trees of duplicates only.
  if ((flags & (KVT_DB_DUP_FIXED | KVT_DB_DUP_SORT)) == KVT_DB_DUP_FIXED) return EINVAL;
  KvtEnvHandle *env = txn->mt_env;
  if (!txn->mt_dbxs[FREE_DBI].md_cmp) kvt_default_cmp(env, FREE_DBI, txn->mt_dbs[FREE_DBI].md_flags);

  KvtDbRecord &main = txn->mt_dbs[MAIN_DBI];
  if (!name) {
    unsigned add = flags & 0xffff & ~unsigned(main.md_flags);
    if (add) {
      main.md_flags = uint16_t(main.md_flags | add);
      txn->mt_flags |= KVT_TXN_DIRTY;
    }
    kvt_default_cmp(env, MAIN_DBI, main.md_flags);
    *dbi = MAIN_DBI;
    return 0;
  }
  if (!txn->mt_dbxs[MAIN_DBI].md_cmp) kvt_default_cmp(env, MAIN_DBI, main.md_flags);

  size_t len = strlen(name);
  if (len == 0 || len > KVT_MAXKEYSIZE) return EINVAL;
  // Handles opened by other transactions since this one began are looked at too, so that a
  // name keeps one handle and no handle is given out twice.
  KvtDbi known = env->me_numdbs > txn->mt_numdbs ? env->me_numdbs : txn->mt_numdbs;
  KvtDbi slot = 0;
  for (KvtDbi i = 2; i < known; i++) {
    const KvtValue &have = txn->mt_dbxs[i].md_name;
    if (!have.mv_size) {
      if (!slot) slot = i;
    } else if (same_name(have, name, len)) {
      know_handles(txn, i + 1);
      // The handle may outlive its database (created in a transaction that aborted, or
      // deleted): creating it again keeps the handle.
      if ((flags & KVT_DB_CREATE) && (txn->mt_dbflags[i] & KVT_DBH_STALE)) {
        KvtDbRecord record;
        uint8_t state;
        if (int rc = find_or_create(txn, name, len, flags, &record, &state)) return rc;
        if (state & KVT_DBH_DIRTY) {
          if (env->me_dbflags[i] != record.md_flags) kvt_default_cmp(env, i, record.md_flags);
          txn->mt_dbs[i] = record;
          txn->mt_dbflags[i] = state;
          env->me_dbflags[i] = record.md_flags;
        }
      }
      *dbi = i;
      return 0;
    }
  }
  if (!slot && known >= env->me_maxdbs) return KVT_DBS_FULL;

  KvtDbRecord record;
  uint8_t state = 0;
  if (int rc = find_or_create(txn, name, len, flags, &record, &state)) return rc;

  auto *copy = static_cast<char *>(kvt_malloc(len));
  if (!copy) return ENOMEM;
  std::memcpy(copy, name, len);
  bool fresh = !slot;
  if (fresh) slot = known;
  know_handles(txn, slot);
  KvtDbAux &dbx = env->me_dbxs[slot];
  dbx.md_name = KvtValue{len, copy};
  named_renamed(env, slot);
  dbx.md_rel = nullptr;
  dbx.md_relctx = nullptr;
  txn->mt_dbs[slot] = record;
  txn->mt_dbflags[slot] = state;
  env->me_dbflags[slot] = record.md_flags;
  kvt_default_cmp(env, slot, record.md_flags);
  if (txn->mt_numdbs <= slot) txn->mt_numdbs = slot + 1;
  if (env->me_numdbs < txn->mt_numdbs) env->me_numdbs = txn->mt_numdbs;
  // The enclosing transactions know the handle too; they read its record when they use it.
  for (KvtTxnHandle *p = txn->mt_parent; p; p = p->mt_parent) {
    p->mt_dbflags[slot] = KVT_DBH_STALE;
    p->mt_dbs[slot].md_flags = record.md_flags;
    if (p->mt_numdbs <= slot) p->mt_numdbs = slot + 1;
  }
  *dbi = slot;
  return 0;
}

void kvt_dbi_close(KvtEnvHandle *env, KvtDbi dbi) {
  if (!env || dbi <= MAIN_DBI || dbi >= env->me_numdbs) return;
  KvtDbAux &dbx = env->me_dbxs[dbi];
  named_renamed(env, dbi);
  free(dbx.md_name.mv_data);
  dbx.md_name = KvtValue{0, nullptr};
}

int kvt_stat(KvtTxnHandle *txn, KvtDbi dbi, KvtStat *stat) {
  if (!txn || !stat || dbi >= txn->mt_numdbs) return EINVAL;
  if (txn->mt_dbflags[dbi] & KVT_DBH_STALE) {
    KvtCursorCouple couple;
    kvt_cursor_init(&couple.mc, txn, dbi, nullptr);
    // The refresh leaves the handle stale when the database cannot be read.
    if (txn->mt_dbflags[dbi] & KVT_DBH_STALE) {
      int rc = kvt_page_search(&couple.mc, nullptr, SEARCH_ROOT_ONLY);
      return rc ? rc : KVT_NOTFOUND;
    }
  }
  kvt_stat0(txn->mt_env, &txn->mt_dbs[dbi], stat);
  return 0;
}

int kvt_drop(KvtTxnHandle *txn, KvtDbi dbi, int del) {
  if (!txn || dbi < MAIN_DBI || dbi >= txn->mt_numdbs || (del != 0 && del != 1)) return EINVAL;
  if (txn_read_only(txn)) return EACCES;
  if (txn->mt_flags & KVT_TXN_FAILED) return EINVAL;
  KvtCursorHandle *mc;
  if (int rc = kvt_cursor_open(txn, dbi, &mc)) return rc;
  int rc = kvt_drop0(mc, true);
  if (rc) txn->mt_flags |= KVT_TXN_FAILED;
  kvt_cursor_close(mc);
  if (rc) return rc;
  unposition_all(txn, dbi);
  if (dbi == MAIN_DBI) {
    txn->mt_flags |= KVT_TXN_MAIN_WRITTEN;
    // The named databases went with the main database's items: their handles must neither
    // read the old records nor write them back at commit.
    for (KvtDbi i = 2; i < txn->mt_numdbs; i++) {
      txn->mt_dbflags[i] = KVT_DBH_STALE;
      unposition_all(txn, i);
    }
  }

  if (del && dbi > MAIN_DBI) {
    KvtValue name = txn->mt_dbxs[dbi].md_name;
    if ((rc = kvt_del(txn, MAIN_DBI, &name, nullptr))) return rc;
    txn->mt_dbflags[dbi] = KVT_DBH_STALE;
    kvt_dbi_close(txn->mt_env, dbi);
    return 0;
  }
  txn->mt_dbflags[dbi] |= KVT_DBH_DIRTY;
  KvtDbRecord &db = txn->mt_dbs[dbi];
  db.md_depth = 0;
  db.md_branch_pages = db.md_leaf_pages = db.md_overflow_pages = db.md_entries = 0;
  db.md_root = P_INVALID;
  if (txn->mt_dirty_list[0].mid == 0) {
    // A commit writes only a transaction that changed pages: a record of no pages under
    // this transaction's id makes the emptied record reach the meta page. Pages freed by the
    // drop replace it with the real list.
    KvtCursorHandle fc;
    kvt_cursor_init(&fc, txn, FREE_DBI, nullptr);
    uint64_t id = txn->mt_txnid, none = 0;
    KvtValue key{sizeof(id), &id}, data{sizeof(none), &none};
    if ((rc = kvt_cursor_put0(&fc, &key, &data, 0, 0))) {
      txn->mt_flags |= KVT_TXN_FAILED;
      return rc;
    }
  }
  return 0;
}

namespace {

// Sets a field of the handle's comparisons and name record; EINVAL for a handle that takes
// none.
template <typename F> int set_aux(KvtTxnHandle *txn, KvtDbi dbi, F &&set) {
  if (!txn || dbi == FREE_DBI || dbi >= txn->mt_numdbs) return EINVAL;
  set(txn->mt_dbxs[dbi]);
  return 0;
}

} // namespace

int kvt_set_compare(KvtTxnHandle *txn, KvtDbi dbi, KvtCmpFunc *cmp) {
  return set_aux(txn, dbi, [&](KvtDbAux &dbx) { dbx.md_cmp = cmp; });
}

int kvt_set_dupsort(KvtTxnHandle *txn, KvtDbi dbi, KvtCmpFunc *cmp) {
  return set_aux(txn, dbi, [&](KvtDbAux &dbx) { dbx.md_dcmp = cmp; });
}

int kvt_set_relfunc(KvtTxnHandle *txn, KvtDbi dbi, KvtRelFunc *rel) {
  return set_aux(txn, dbi, [&](KvtDbAux &dbx) { dbx.md_rel = rel; });
}

int kvt_set_relctx(KvtTxnHandle *txn, KvtDbi dbi, void *ctx) {
  return set_aux(txn, dbi, [&](KvtDbAux &dbx) { dbx.md_relctx = ctx; });
}
