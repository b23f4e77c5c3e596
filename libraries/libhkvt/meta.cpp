// Meta pages: creation of a new data file, reading and choosing the current meta page, and
// the meta-page write that ends a commit.
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "file.h"
#include "internal.h"

namespace kvt {

namespace {

constexpr unsigned kMinPageSize = 512;
constexpr unsigned kMaxPageSize = 32768; // mp_upper of an empty page must fit 16 bits

bool page_size_usable(unsigned psize) {
  return psize >= kMinPageSize && psize <= kMaxPageSize && (psize & (psize - 1)) == 0;
}

// The meta body is read and written word by word with atomic accesses: with a writable map a
// commit rewrites it in place while readers copy it (they detect that through the lock file).
constexpr size_t kMetaWords = sizeof(KvtMeta) / 8;
static_assert(sizeof(KvtMeta) % 8 == 0);

uint64_t *meta_words(KvtMeta *m) {
  void *p = m;
  return static_cast<uint64_t *>(p);
}
const uint64_t *meta_words(const KvtMeta *m) {
  const void *p = m;
  return static_cast<const uint64_t *>(p);
}

// Rewrites bytes [from, to) of the mapped meta body; from and to are multiples of 2, the
// partial words at either end are merged. Each word is stored with release order and read by
// kvt_meta_load with acquire order: a reader whose copy met a word of a later commit also sees
// the lock file's id move past its snapshot, and copies again.
void meta_store(KvtMeta *mapped, const KvtMeta *src, size_t from, size_t to) {
  uint64_t *dst = meta_words(mapped);
  const unsigned char *bytes = reinterpret_cast<const unsigned char *>(src);
  for (size_t w = from / 8; w * 8 < to; w++) {
    std::atomic_ref<uint64_t> word(dst[w]);
    uint64_t v = word.load(std::memory_order_relaxed);
    unsigned char merged[8];
    std::memcpy(merged, &v, 8);
    for (size_t b = 0; b < 8; b++) {
      size_t at = w * 8 + b;
      if (at >= from && at < to) merged[b] = bytes[at];
    }
    std::memcpy(&v, merged, 8);
    word.store(v, std::memory_order_release);
  }
}

int file_pages(const KvtEnvHandle *env, unsigned psize, uint64_t *pages) {
  struct stat st;
  if (fstat(env->me_fd, &st) != 0) return errno;
  *pages = uint64_t(st.st_size) / psize;
  return 0;
}

// A meta page as far as a commit writes it: its header, then its body.
struct __attribute__((packed)) MetaImage {
  KvtPageHeader header;
  KvtMeta meta;
};
static_assert(sizeof(MetaImage) == PAGEHDRSZ + sizeof(KvtMeta));

bool all_zero(const unsigned char *bytes, size_t n) {
  for (size_t i = 0; i < n; i++)
    if (bytes[i]) return false;
  return true;
}

// Reads the header and meta body of the meta page at file offset off. 0, with *zeroed set
// when the page holds nothing but zeros (a meta page lost to damage, *meta unset); ENOENT
// when the file ends before it; the system error; KVT_INVALID or KVT_VERSION_MISMATCH.
int read_meta_page(const KvtEnvHandle *env, off_t off, KvtMeta *meta, bool *zeroed) {
  unsigned char buf[META_READ_SIZE];
  size_t got = 0;
  *zeroed = false;
  if (int rc = kvt_file_read(env->me_fd, buf, sizeof(buf), off, &got)) return rc;
  if (got == 0) return ENOENT;
  if (got < sizeof(buf)) return KVT_INVALID;
  if (all_zero(buf, sizeof(buf))) {
    *zeroed = true;
    return 0;
  }
  const Page *p = reinterpret_cast<const Page *>(buf);
  if (!(pg_flags(p) & PAGE_META)) return KVT_INVALID;
  std::memcpy(meta, buf + PAGEHDRSZ, sizeof(KvtMeta));
  if (meta->mm_magic != KVT_FILE_MAGIC) return KVT_INVALID;
  if (meta->mm_version != KVT_FILE_VERSION) return KVT_VERSION_MISMATCH;
  return 0;
}

// Meta page 1 of a file whose page 0 is all zeros: the page size that page 0 would give is
// gone, so page 1 is looked for at each page size a file can have, and must record the size
// it is found at.
int find_second_meta(const KvtEnvHandle *env, KvtMeta *meta, unsigned *psize) {
  for (unsigned size = kMinPageSize; size <= kMaxPageSize; size *= 2) {
    bool zeroed;
    int rc = read_meta_page(env, off_t(size), meta, &zeroed);
    if (rc == ENOENT) break;
    if (rc == 0 && !zeroed && meta->mm_dbs[0].md_pad == size) {
      *psize = size;
      return 0;
    }
    if (rc && rc != KVT_INVALID && rc != KVT_VERSION_MISMATCH) return rc;
  }
  return KVT_INVALID;
}

} // namespace

void kvt_meta_load(const KvtMeta *mapped, KvtMeta *out) {
  const uint64_t *src = meta_words(mapped);
  uint64_t *dst = meta_words(out);
  for (size_t w = 0; w < kMetaWords; w++)
    dst[w] =
        std::atomic_ref<uint64_t>(const_cast<uint64_t &>(src[w])).load(std::memory_order_acquire);
}

bool kvt_meta_sane(const KvtMeta *meta, unsigned slot, unsigned psize, uint64_t file_pages) {
  // A commit with id T writes meta page T & 1; the first commit builds on page 0.
  if ((meta->mm_txnid & 1) != slot) return false;
  if (meta->mm_dbs[0].md_pad != psize) return false;
  uint64_t last = meta->mm_last_pg;
  if (last < 1 || last >= file_pages) return false;
  if (meta->mm_mapsize / psize < last + 1) return false;
  for (const KvtDbRecord &db : meta->mm_dbs) {
    if (db.md_depth > CURSOR_STACK) return false;
    if ((db.md_root == P_INVALID) != (db.md_depth == 0)) return false;
    if (db.md_root != P_INVALID && (db.md_root < 2 || db.md_root > last)) return false;
  }
  return true;
}

int kvt_env_init_meta(KvtEnvHandle *env, KvtMeta *meta) {
  long sys_psize = sysconf(_SC_PAGESIZE);
  if (sys_psize <= 0 || !page_size_usable(unsigned(sys_psize))) return EINVAL;
  unsigned psize = unsigned(sys_psize);
  meta->mm_magic = KVT_FILE_MAGIC;
  meta->mm_version = KVT_FILE_VERSION;
  meta->mm_mapsize = env->me_mapsize;
  meta->mm_dbs[0] = KvtDbRecord{};
  meta->mm_dbs[1] = KvtDbRecord{};
  meta->mm_dbs[0].md_pad = psize;
  meta->mm_dbs[0].md_flags = uint16_t((env->me_flags & 0xffff) | KVT_DB_INTEGER_KEY);
  meta->mm_dbs[0].md_root = P_INVALID;
  meta->mm_dbs[1].md_root = P_INVALID;
  meta->mm_last_pg = 1;
  meta->mm_txnid = 0;

  auto *buf = static_cast<Page *>(kvt_calloc(2, psize));
  if (!buf) return ENOMEM;
  for (unsigned i = 0; i < 2; i++) {
    Page *p = buf + size_t(i) * psize;
    hdr(p)->mp_pgno = i;
    hdr(p)->mp_flags = PAGE_META;
    std::memcpy(p + PAGEHDRSZ, meta, sizeof(KvtMeta));
  }
  int rc = kvt_file_write(env->me_fd, buf, 2 * size_t(psize), 0);
  free(buf);
  return rc;
}

int kvt_env_read_header(KvtEnvHandle *env, KvtMeta *meta) {
  KvtMeta m[2];
  bool zeroed[2];
  unsigned psize = 0;
  int rc = read_meta_page(env, 0, &m[0], &zeroed[0]);
  if (rc) return rc;
  if (zeroed[0]) {
    // A page of zeros is a lost meta page, not another kind of file, when the other meta page
    // is sound: the environment falls back to it as for other damage of one meta page.
    if ((rc = find_second_meta(env, &m[1], &psize))) return rc;
    zeroed[1] = false;
  } else {
    psize = m[0].mm_dbs[0].md_pad;
    if (!page_size_usable(psize)) return KVT_INVALID;
    rc = read_meta_page(env, off_t(psize), &m[1], &zeroed[1]);
    if (rc == ENOENT) return KVT_INVALID;
    if (rc) return rc;
  }

  // The file size is taken after the meta pages: a commit writes its pages before its meta.
  uint64_t pages = 0;
  if ((rc = file_pages(env, psize, &pages))) return rc;
  bool usable[2];
  for (unsigned i = 0; i < 2; i++) {
    usable[i] = !zeroed[i] && kvt_meta_sane(&m[i], i, psize, pages);
    env->me_meta_bad[i] = !usable[i];
  }
  if (!usable[0] && !usable[1]) return KVT_CORRUPTED;
  unsigned pick = (!usable[0] || (usable[1] && m[1].mm_txnid > m[0].mm_txnid)) ? 1 : 0;
  *meta = m[pick];
  return 0;
}

int kvt_env_pick_meta(const KvtEnvHandle *env) {
  if (env->me_meta_bad[0]) return 1;
  if (env->me_meta_bad[1]) return 0;
  return env->me_metas[1]->mm_txnid > env->me_metas[0]->mm_txnid ? 1 : 0;
}

int kvt_env_current_meta(const KvtEnvHandle *env) {
  if (env->me_txns) return int(kvt_lock_txnid(env) & 1);
  return kvt_env_pick_meta(env);
}

void kvt_env_adopt_meta(KvtEnvHandle *env) {
  uint64_t pages = 0;
  if (file_pages(env, env->me_psize, &pages)) return;
  uint64_t published = kvt_lock_txnid(env);
  for (unsigned i = 0; i < 2; i++) {
    KvtMeta m;
    kvt_meta_load(env->me_metas[i], &m);
    if (m.mm_txnid > published && kvt_meta_sane(&m, i, env->me_psize, pages)) {
      env->me_meta_bad[i] = false;
      kvt_publish_txnid(env, m.mm_txnid);
      published = m.mm_txnid;
    }
  }
}

int kvt_env_write_meta(KvtTxnHandle *txn) {
  KvtEnvHandle *env = txn->mt_env;
  unsigned slot = unsigned(txn->mt_txnid & 1);
  Page *page = env->me_map + size_t(slot) * env->me_psize;
  KvtMeta *mapped = env->me_metas[slot];
  MetaImage old;
  std::memcpy(&old.header, page, PAGEHDRSZ);
  kvt_meta_load(mapped, &old.meta);

  MetaImage next = old;
  size_t from = PAGEHDRSZ + META_WRITE_FROM_DEPTH;
  if (env->me_meta_bad[slot]) {
    // This page was found damaged when the file was opened: it is written whole, its header
    // included, with the fixed fields taken from the sound page.
    next.header = KvtPageHeader{slot, 0, PAGE_META, 0, 0};
    kvt_meta_load(env->me_metas[slot ^ 1], &next.meta);
    from = 0;
  }
  next.meta.mm_dbs[0] = txn->mt_dbs[FREE_DBI];
  next.meta.mm_dbs[1] = txn->mt_dbs[MAIN_DBI];
  next.meta.mm_last_pg = txn->mt_next_pgno - 1;
  next.meta.mm_txnid = txn->mt_txnid;
  if (env->me_mapsize > next.meta.mm_mapsize) {
    next.meta.mm_mapsize = env->me_mapsize;
    from = std::min(from, PAGEHDRSZ + META_WRITE_FROM_MAPSIZE);
  }
  bool flush = !(env->me_flags & (KVT_ENV_NO_SYNC | KVT_ENV_NO_META_SYNC));

  if (env->me_flags & KVT_ENV_WRITE_MAP) {
    const size_t id_at = offsetof(KvtMeta, mm_txnid);
    size_t body_from = from > PAGEHDRSZ ? from - PAGEHDRSZ : 0;
    if (from == 0) std::memcpy(page, &next.header, PAGEHDRSZ);
    // Everything before the id, then the id: a meta page whose write was cut short keeps its
    // old id and so is never taken for the newer one.
    meta_store(mapped, &next.meta, body_from, id_at);
    meta_store(mapped, &next.meta, id_at, sizeof(KvtMeta));
    if (flush) {
      int how = (env->me_flags & KVT_ENV_MAP_ASYNC) ? MS_ASYNC : MS_SYNC;
      if (int rc = kvt_map_sync(page, env->me_psize, how)) {
        // The old contents go back, the id first, so that the page cannot pass for the new
        // state once the system writes it out.
        meta_store(mapped, &old.meta, id_at, sizeof(KvtMeta));
        meta_store(mapped, &old.meta, body_from, id_at);
        if (from == 0) std::memcpy(page, &old.header, PAGEHDRSZ);
        env->me_flags |= KVT_ENV_FATAL;
        return rc;
      }
    }
  } else {
    int fd = flush ? env->me_mfd : env->me_fd;
    off_t at = off_t(slot) * env->me_psize + off_t(from);
    const char *bytes = reinterpret_cast<const char *>(&next);
    if (int rc = kvt_file_write(fd, bytes + from, sizeof(MetaImage) - from, at)) {
      // Put the old contents back so that this page cannot pass for the new state.
      kvt_file_write(env->me_fd, reinterpret_cast<const char *>(&old) + from,
                     sizeof(MetaImage) - from, at);
      env->me_flags |= KVT_ENV_FATAL;
      return rc;
    }
  }
  env->me_meta_bad[slot] = false;
  if (env->me_txns) kvt_publish_txnid(env, txn->mt_txnid);
  return 0;
}

} // namespace kvt
