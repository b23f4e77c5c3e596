// Transactions: begin, bind to a snapshot or take the writer lock, reset, abort and commit.
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "file.h"
#include "internal.h"

using namespace kvt;

namespace {

// Handles opened in the transaction become known to the environment.
void register_handles(KvtTxnHandle *txn) {
  KvtEnvHandle *env = txn->mt_env;
  for (KvtDbi i = env->me_numdbs; i < txn->mt_numdbs; i++)
    env->me_dbflags[i] = txn->mt_dbs[i].md_flags;
  if (txn->mt_numdbs > env->me_numdbs) env->me_numdbs = txn->mt_numdbs;
}

// Writes a run of consecutive pages, from page `first` to before page `end`, gathered in n
// buffers: into the writable map of an unsynced commit when the file holds them, else with
// one vectored write, which extends the file as needed.
int write_run(KvtEnvHandle *env, char *wmap, const struct iovec *iov, int n, uint64_t first,
              uint64_t end) {
  size_t pos = size_t(first) * env->me_psize;
  if (wmap && end <= env->me_file_pgs) {
    for (int i = 0; i < n; i++) {
      // The free gap of a branch or leaf page is not copied (see kvt_map_write_page); the
      // keys of a fixed-size leaf lie where a gap would.
      const Page *pg = static_cast<const Page *>(iov[i].iov_base);
      bool gapped = (pg_flags(pg) & (PAGE_BRANCH | PAGE_LEAF)) && !is_leaf_fixed(pg);
      int rc = gapped ? kvt_map_write_page(wmap + pos, pg, iov[i].iov_len, hdr(pg)->mp_lower,
                                           hdr(pg)->mp_upper)
                      : kvt_map_write(wmap + pos, pg, iov[i].iov_len);
      if (rc) return rc;
      pos += iov[i].iov_len;
    }
    return 0;
  }
  if (int rc = kvt_file_writev(env->me_fd, iov, n, off_t(pos))) return rc;
  if (end > env->me_file_pgs) env->me_file_pgs = end;
  return 0;
}

// Writes the dirty pages in ascending order, gathering runs of consecutive pages into
// vectored writes, and gives the buffers back.
int write_dirty_pages(KvtTxnHandle *txn) {
  KvtEnvHandle *env = txn->mt_env;
  Kid2l *dl = txn->mt_dirty_list;
  uint64_t count = dl[0].mid;
  // Once written, the pages are this writer's own in the file: sound and fit for writing,
  // whatever comes of the rest of the commit.
  auto known = [&] {
    for (uint64_t i = 1; i <= count; i++) kvt_sound_add(env, dl[i].mid, true);
  };
  if (env->me_flags & KVT_ENV_WRITE_MAP) {
    known();
    for (uint64_t i = 1; i <= count; i++)
      hdr(static_cast<Page *>(dl[i].mptr))->mp_flags &= ~PAGE_DIRTY;
    dl[0].mid = 0;
    return 0;
  }
  char *wmap = kvt_env_unsynced_map(env);
  struct iovec iov[KVT_COMMIT_PAGES];
  int n = 0;
  uint64_t first = 0, next = 0;
  for (uint64_t i = 1; i <= count; i++) {
    auto *pg = static_cast<Page *>(dl[i].mptr);
    uint64_t pgno = dl[i].mid;
    hdr(pg)->mp_flags &= ~PAGE_DIRTY;
    uint64_t pages = is_overflow(pg) ? ov_pages(pg) : 1;
    if (pgno != next || n == KVT_COMMIT_PAGES) {
      if (n) {
        if (int rc = write_run(env, wmap, iov, n, first, next)) return rc;
      }
      first = pgno;
      n = 0;
    }
    iov[n].iov_base = pg;
    iov[n].iov_len = size_t(pages) * env->me_psize;
    n++;
    next = pgno + pages;
  }
  if (n) {
    if (int rc = write_run(env, wmap, iov, n, first, next)) return rc;
  }
  known();
  for (uint64_t i = 1; i <= count; i++) kvt_dpage_free(env, static_cast<Page *>(dl[i].mptr));
  dl[0].mid = 0;
  return 0;
}

} // namespace

namespace kvt {

// One allocation: the record, (read transactions) the checked and the searched pages and per
// handle its name generation, then per handle its database record, (write transactions) its
// tracked-cursor list head, and its state byte.
KvtTxnHandle *kvt_txn_alloc(KvtEnvHandle *env, bool write) {
  size_t n = env->me_maxdbs;
  size_t checked = write ? 0 : (KVT_CHECKED_SLOTS + KVT_SEARCHED_SLOTS + n) * sizeof(uint64_t);
  size_t size = sizeof(KvtTxnHandle) + checked + n * sizeof(KvtDbRecord) +
                (write ? n * sizeof(KvtCursorHandle *) : 0) + n;
  auto *txn = static_cast<KvtTxnHandle *>(kvt_calloc(1, size));
  if (!txn) return nullptr;
  char *p = reinterpret_cast<char *>(txn + 1);
  if (!write) {
    txn->mt_checked = reinterpret_cast<uint64_t *>(p);
    txn->mt_searched = txn->mt_checked + KVT_CHECKED_SLOTS;
    txn->mt_named_gens = txn->mt_searched + KVT_SEARCHED_SLOTS;
  }
  p += checked;
  txn->mt_dbs = reinterpret_cast<KvtDbRecord *>(p);
  p += n * sizeof(KvtDbRecord);
  if (write) {
    txn->mt_cursors = reinterpret_cast<KvtCursorHandle **>(p);
    p += n * sizeof(KvtCursorHandle *);
  }
  txn->mt_dbflags = reinterpret_cast<uint8_t *>(p);
  txn->mt_env = env;
  return txn;
}

// The "0" functions of the library are the inner halves of public calls of the same name,
// without their argument checks, shared with other callers inside. This one binds a
// transaction for kvt_txn_begin and kvt_txn_renew: a reader to the latest snapshot (through
// its reader slot), a writer to the writer mutex and the environment's lists.
int kvt_txn_renew0(KvtTxnHandle *txn) {
  KvtEnvHandle *env = txn->mt_env;
  txn->mt_numdbs = env->me_numdbs;
  txn->mt_dbxs = env->me_dbxs;
  KvtMeta meta;
  uint64_t previous = txn->mt_txnid;

  if (txn_read_only(txn)) {
    if (!env->me_txns) {
      int slot = kvt_env_pick_meta(env);
      kvt_meta_load(env->me_metas[slot], &meta);
      txn->mt_reader = nullptr;
    } else {
      KvtReaderSlot *slot;
      if (int rc = kvt_reader_slot(env, &slot)) return rc;
      txn->mt_reader = slot;
      // The meta page of a snapshot is rewritten two commits later; a copy made while the
      // lock file still names the same id is whole (kvt_meta_load's acquire loads keep the
      // second look at the id behind the copy).
      for (;;) {
        uint64_t id = kvt_reader_bind(env, slot);
        kvt_meta_load(env->me_metas[id & 1], &meta);
        if (kvt_lock_txnid(env) == id) break;
      }
    }
    txn->mt_prev_txnid = previous;
    txn->mt_txnid = meta.mm_txnid;
    // With no commit since the last snapshot the pages are the same, and so are the branch
    // pages checked in it; a renewed reader that would check them again for every snapshot
    // spends more on that than on its lookups.
    // A reader that only looks keys up (kvt_get) enters no page, and has nothing to clear.
    if (txn->mt_txnid != previous && txn->mt_checked_any) {
      std::memset(txn->mt_checked, 0, KVT_CHECKED_SLOTS * sizeof(uint64_t));
      txn->mt_checked_any = false;
    }
    txn->mt_toggle = unsigned(txn->mt_txnid & 1);
    txn->mt_next_pgno = meta.mm_last_pg + 1;
  } else {
    if (int rc = kvt_writer_lock(env)) return rc;
    uint64_t last = kvt_lock_txnid(env);
    // Another writer committed since this handle's last look: it may have reused any page.
    if (env->me_sound_id != last) {
      kvt_sound_forget(env);
      env->me_sound_id = last;
      env->me_pgstart = 0;
    }
    txn->mt_toggle = unsigned(last & 1);
    kvt_meta_load(env->me_metas[txn->mt_toggle], &meta);
    txn->mt_next_pgno = meta.mm_last_pg + 1;
    txn->mt_txnid = last + 1;
    txn->mt_dirty_room = unsigned(KVT_IDL_UM_MAX);
    txn->mt_dirty_list = env->me_dirty_list;
    txn->mt_dirty_list[0].mid = 0;
    txn->mt_free_pgs = env->me_free_pgs;
    txn->mt_free_pgs[0] = 0;
    env->me_txn = txn;
    env->me_dead_swept = 0;
  }
  txn->mt_flags &= ~KVT_TXN_RELEASED;

  txn->mt_dbs[FREE_DBI] = meta.mm_dbs[FREE_DBI];
  txn->mt_dbs[MAIN_DBI] = meta.mm_dbs[MAIN_DBI];
  txn->mt_dbflags[FREE_DBI] = txn->mt_dbflags[MAIN_DBI] = 0;
  for (KvtDbi i = 2; i < txn->mt_numdbs; i++) {
    // A reader renewed keeps the records it found that no commit since could have changed,
    // rather than take each again on its next use.
    if (txn_read_only(txn) && kvt_named_still(txn, i, previous)) continue;
    txn->mt_dbs[i].md_flags = env->me_dbflags[i];
    txn->mt_dbflags[i] = KVT_DBH_STALE;
  }

  if (env->me_maxpg < txn->mt_next_pgno) {
    kvt_txn_reset0(txn);
    txn->mt_flags |= KVT_TXN_RELEASED;
    return KVT_MAP_RESIZED;
  }
  return 0;
}

// The release behind kvt_txn_reset, kvt_txn_abort and the end of a commit: what binding took
// is given back; the record stays for the caller.
void kvt_txn_reset0(KvtTxnHandle *txn) {
  KvtEnvHandle *env = txn->mt_env;
  if (txn_read_only(txn)) {
    if (txn->mt_reader)
      std::atomic_ref<uint64_t>(txn->mt_reader->mr_txnid)
          .store(~uint64_t{0}, std::memory_order_release);
    return;
  }
  for (KvtDbi i = 0; i < env->me_maxdbs; i++) {
    KvtCursorHandle *mc = txn->mt_cursors[i];
    txn->mt_cursors[i] = nullptr;
    while (mc) {
      KvtCursorHandle *next = mc->mc_next;
      // Copies made for a child belong to the child; the cursors they copy stay as they were.
      if (mc->mc_flags & (C_OWNED | C_SHADOW_COPY))
        free(mc);
      else
        mc->mc_next = nullptr;
      mc = next;
    }
  }
  if (!(env->me_flags & KVT_ENV_WRITE_MAP)) {
    Kid2l *dl = txn->mt_dirty_list;
    for (uint64_t i = 1; i <= dl[0].mid; i++) kvt_dpage_free(env, static_cast<Page *>(dl[i].mptr));
  } else if (txn->mt_dirty_list[0].mid) {
    // Pages of an abandoned transaction lie half-built in the map, some perhaps at numbers
    // known as sound from before.
    kvt_sound_forget(env);
  }
  txn->mt_dirty_list[0].mid = 0;
  free(env->me_pgfree);
  env->me_pgfree = env->me_pghead = nullptr;
  if (txn->mt_parent) {
    kvt_txn_end_child(txn);
    return;
  }

  kvt_kidl_shrink(&txn->mt_free_pgs);
  txn->mt_free_pgs[0] = 0;
  env->me_free_pgs = txn->mt_free_pgs;
  env->me_pglast = 0;
  env->me_pgused_n = 0;
  env->me_pglarge = 0;
  env->me_pgfirst = 0;
  env->me_txn = nullptr;
  kvt_writer_unlock(env);
}

} // namespace kvt

int kvt_txn_begin(KvtEnvHandle *env, KvtTxnHandle *parent, unsigned flags, KvtTxnHandle **ret) {
  if (!env || !ret || !env->me_map || (flags & ~KVT_READ_ONLY)) return EINVAL;
  if (env->me_flags & KVT_ENV_FATAL) return KVT_PANIC;
  bool read_only = flags & KVT_READ_ONLY;
  if ((env->me_flags & KVT_READ_ONLY) && !read_only) return EACCES;
  if (parent) {
    if (read_only || parent->mt_env != env || txn_read_only(parent) || parent->mt_child ||
        (parent->mt_flags & KVT_TXN_RELEASED) || (env->me_flags & KVT_ENV_WRITE_MAP))
      return EINVAL;
    return kvt_txn_begin_child(parent, ret);
  }
  KvtTxnHandle *txn = kvt_txn_alloc(env, !read_only);
  if (!txn) return ENOMEM;
  if (read_only) txn->mt_flags |= KVT_TXN_READ_ONLY;
  if (int rc = kvt_txn_renew0(txn)) {
    free(txn);
    return rc;
  }
  *ret = txn;
  return 0;
}

int kvt_txn_renew(KvtTxnHandle *txn) {
  if (!txn || !txn_read_only(txn)) return EINVAL;
  if (txn->mt_env->me_flags & KVT_ENV_FATAL) return KVT_PANIC;
  int rc = kvt_txn_renew0(txn);
  if (rc) txn->mt_flags |= KVT_TXN_RELEASED;
  return rc;
}

void kvt_txn_reset(KvtTxnHandle *txn) {
  if (!txn || (txn->mt_flags & KVT_TXN_RELEASED)) return;
  kvt_txn_reset0(txn);
  txn->mt_flags |= KVT_TXN_RELEASED;
}

void kvt_txn_abort(KvtTxnHandle *txn) {
  if (!txn) return;
  if (txn->mt_child) kvt_txn_abort(txn->mt_child);
  if (!(txn->mt_flags & KVT_TXN_RELEASED)) kvt_txn_reset0(txn);
  free(txn);
}

int kvt_txn_commit(KvtTxnHandle *txn) {
  if (!txn) return EINVAL;
  KvtEnvHandle *env = txn->mt_env;
  if (txn->mt_child) {
    // The child's changes are part of what the caller commits: without them nothing is.
    if (int rc = kvt_txn_commit(txn->mt_child)) {
      kvt_txn_abort(txn);
      return rc;
    }
  }

  if (txn_read_only(txn)) {
    if (!(txn->mt_flags & KVT_TXN_RELEASED)) register_handles(txn);
    kvt_txn_abort(txn);
    return 0;
  }
  if (txn->mt_flags & (KVT_TXN_FAILED | KVT_TXN_RELEASED)) {
    if (txn->mt_parent) txn->mt_parent->mt_flags |= KVT_TXN_FAILED;
    kvt_txn_abort(txn);
    return EINVAL;
  }
  if (txn->mt_parent) return kvt_txn_commit_child(txn);
  if (txn != env->me_txn) {
    kvt_txn_abort(txn);
    return EINVAL;
  }

  int rc = 0;
  bool named_dirty = false;
  for (KvtDbi i = 2; i < txn->mt_numdbs; i++) named_dirty |= txn->mt_dbflags[i] & KVT_DBH_DIRTY;
  if (txn->mt_dirty_list[0].mid || (txn->mt_flags & KVT_TXN_DIRTY) || named_dirty) {
    // Readers of this handle learn which named records the commit may change before any
    // snapshot shows it.
    kvt_named_stamp(txn);
    // Named databases' records go into the main database under their names.
    for (KvtDbi i = 2; i < txn->mt_numdbs && !rc; i++) {
      if (!(txn->mt_dbflags[i] & KVT_DBH_DIRTY)) continue;
      KvtCursorHandle mc;
      kvt_cursor_init(&mc, txn, MAIN_DBI, nullptr);
      KvtValue key = txn->mt_dbxs[i].md_name;
      KvtValue data{sizeof(KvtDbRecord), &txn->mt_dbs[i]};
      rc = kvt_cursor_put0(&mc, &key, &data, 0, NODE_SUB_DB);
    }
    if (!rc) rc = kvt_freelist_save(txn);
    if (!rc) rc = write_dirty_pages(txn);
    if (!rc) rc = kvt_env_sync(env, 0);
    if (!rc) rc = kvt_env_write_meta(txn);
    if (rc) {
      kvt_txn_abort(txn);
      return rc;
    }
    kvt_named_committed(txn);
    env->me_sound_id = txn->mt_txnid;
    env->me_pgstart = env->me_pgstart_next;
  }
  register_handles(txn);
  kvt_txn_reset0(txn);
  free(txn);
  return 0;
}
