// The environment: creation, limits, opening and mapping the data file, closing, flushing,
// flags and statistics.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "file.h"
#include "internal.h"

using namespace kvt;

namespace {

// With KVT_ENV_NO_SUBDIR the path names the data file itself and the lock file is that path plus
// this suffix. Otherwise the path is a directory holding both named files.
constexpr const char *kLockSuffix = "-lock";
constexpr const char *kLockName = "/lock.kvt";
constexpr const char *kDataName = "/data.kvt";

// Expects me_fd open and settles the map size, the map and the limits derived from the page size.
// ENOENT from the header read means the file holds no environment yet, and any other error ends
// the open. On failure it leaves whatever it has set up for kvt_env_open to release through
// kvt_env_close0.
int open2(KvtEnvHandle *env) {
  KvtMeta meta{};
  int rc = kvt_env_read_header(env, &meta);
  bool fresh = rc == ENOENT;
  if (rc && !fresh) return rc;
  // An empty file opened read-only cannot become a new environment: it holds none.
  if (fresh && (env->me_flags & KVT_READ_ONLY)) return KVT_INVALID;

  // A size the caller chose wins over the stored one, even a smaller one, but not below the pages
  // in use. With mm_last_pg 99 and 4096-byte pages the map gets at least 100 * 4096 = 409600
  // bytes, because page numbers start at 0.
  if (!env->me_mapsize) {
    env->me_mapsize = fresh ? KVT_DEFAULT_MAPSIZE : meta.mm_mapsize;
  } else if (!fresh && env->me_mapsize < meta.mm_mapsize) {
    size_t in_use = size_t(meta.mm_last_pg + 1) * meta.mm_dbs[0].md_pad;
    if (env->me_mapsize < in_use) env->me_mapsize = in_use;
  }

  bool writable = env->me_flags & KVT_ENV_WRITE_MAP;
  // The address is only a hint without MAP_FIXED, so the system may place the map elsewhere. For a
  // file that records an address, the comparison below turns that into EBUSY.
  void *hint = fresh ? nullptr : reinterpret_cast<void *>(meta.mm_address);
  void *map = mmap(hint, env->me_mapsize, writable ? PROT_READ | PROT_WRITE : PROT_READ,
                   MAP_SHARED, env->me_fd, 0);
  if (map == MAP_FAILED) return errno;
  env->me_map = static_cast<char *>(map);
  madvise(map, env->me_mapsize, MADV_RANDOM);

  if (fresh) {
    // The address has to be in meta before kvt_env_init_meta gets it, since later opens read it
    // from the file as their hint.
    if (env->me_flags & KVT_ENV_FIXED_MAP) meta.mm_address = reinterpret_cast<uint64_t>(map);
    if ((rc = kvt_env_init_meta(env, &meta))) return rc;
  } else if (meta.mm_address && reinterpret_cast<char *>(meta.mm_address) != env->me_map) {
    return EBUSY;
  }
  // A writable map is backed by the whole file; it is extended only once it holds its meta
  // pages, so that a file cut short here is still recognised as new.
  if (writable) {
    struct stat st;
    if (fstat(env->me_fd, &st) != 0) return errno;
    // Touching a mapped page that lies wholly past the end of the file raises SIGBUS, so the file
    // has to reach the map's full length. A file that is already longer is left alone.
    if (uint64_t(st.st_size) < env->me_mapsize) {
      if ((rc = kvt_file_truncate(env->me_fd, off_t(env->me_mapsize)))) return rc;
    }
  }

  // The page size is kept in the md_pad field of the first database's record. For 4096-byte pages
  // and a 16-byte page header, me_maxfree_1pg is 4080 / 8 - 1 = 509 and me_nodemax is 4080 / 2 =
  // 2040; a key's sub-page becomes a sub-database once its node would reach me_nodemax.
  env->me_psize = meta.mm_dbs[0].md_pad;
  env->me_maxfree_1pg = (env->me_psize - PAGEHDRSZ) / sizeof(uint64_t) - 1;
  env->me_nodemax = (env->me_psize - PAGEHDRSZ) / 2;
  env->me_maxpg = env->me_mapsize / env->me_psize;
  // The two meta pages are pages 0 and 1 of the map. These pointers go straight into it, so they
  // are valid only while me_map stays mapped.
  env->me_metas[0] = meta_of(env->me_map);
  env->me_metas[1] = meta_of(env->me_map + env->me_psize);
  return 0;
}

} // namespace

int kvt_env_create(KvtEnvHandle **out) {
  auto *env = new (std::nothrow) KvtEnvHandle();
  if (!env) return ENOMEM;
  env->me_free_pgs = kvt_kidl_alloc();
  if (!env->me_free_pgs) {
    delete env;
    return ENOMEM;
  }
  env->me_free_pgs[0] = 0;
  env->me_maxreaders = KVT_DEFAULT_READERS;
  // Two slots are for the built-in databases, so without kvt_env_set_maxdbs there is no room for
  // named ones.
  env->me_maxdbs = 2;
  env->me_numdbs = 0;
  // -1 marks a descriptor as not open: kvt_env_open refuses a record whose me_fd is anything else,
  // and kvt_env_close0 skips closing it.
  env->me_fd = env->me_lfd = env->me_mfd = -1;
  env->me_pid = getpid();
  *out = env;
  return 0;
}

// Refused while mapped, because kvt_env_close0 unmaps with me_mapsize and the length must still be
// the one that was mapped. A size of 0 lets open2 choose. The page size is known here only after
// an earlier open.
int kvt_env_set_mapsize(KvtEnvHandle *env, size_t size) {
  if (!env || env->me_map) return EINVAL;
  env->me_mapsize = size;
  if (env->me_psize) env->me_maxpg = size / env->me_psize;
  return 0;
}

int kvt_env_set_maxdbs(KvtEnvHandle *env, KvtDbi dbs) {
  if (!env || env->me_map) return EINVAL;
  // Handles 0 and 1 are the built-in databases, so a request for 10 gives 12 slots.
  env->me_maxdbs = dbs + 2;
  return 0;
}

int kvt_env_set_maxreaders(KvtEnvHandle *env, unsigned readers) {
  if (!env || env->me_map || readers == 0) return EINVAL;
  env->me_maxreaders = readers;
  return 0;
}

int kvt_env_get_maxreaders(KvtEnvHandle *env, unsigned *readers) {
  if (!env || !readers) return EINVAL;
  *readers = env->me_maxreaders;
  return 0;
}

// Takes the locks first, then opens and maps the data file, then allocates the tables per
// database. Each failure after the path buffer is allocated goes to leave, where kvt_env_close0
// undoes whatever was acquired, so the same record can be opened again.
int kvt_env_open(KvtEnvHandle *env, const char *path, unsigned flags, mode_t mode) {
  if (!env || !path || env->me_fd != -1 || (flags & ~KVT_ENV_OPEN_FLAGS)) return EINVAL;

  size_t len = strlen(path);
  bool no_subdir = flags & KVT_ENV_NO_SUBDIR;
  // One buffer holds both paths with their terminators. Without a subdirectory that is (len + 5 +
  // 1) + (len + 1) = 2 * len + 7 bytes, otherwise (len + 9 + 1) * 2 = 2 * len + 20. A change to
  // the name constants must change these sums too.
  size_t room = no_subdir ? 2 * len + 7 : 2 * len + 20;
  char *lpath = static_cast<char *>(kvt_malloc(room));
  if (!lpath) return ENOMEM;
  char *dpath = lpath + len + (no_subdir ? strlen(kLockSuffix) : strlen(kLockName)) + 1;
  if (no_subdir) {
    snprintf(lpath, room, "%s%s", path, kLockSuffix);
    snprintf(dpath, room - size_t(dpath - lpath), "%s", path);
  } else {
    snprintf(lpath, room, "%s%s", path, kLockName);
    snprintf(dpath, room - size_t(dpath - lpath), "%s%s", path, kDataName);
  }

  env->me_flags |= flags;
  // A shared map with PROT_WRITE cannot be made from a descriptor opened read-only, so read-only
  // wins over a writable map.
  if (env->me_flags & KVT_READ_ONLY) env->me_flags &= ~KVT_ENV_WRITE_MAP;
  // Set before anything is acquired, because kvt_env_close0 does nothing without it and a failed
  // open would then leak.
  env->me_flags |= KVT_ENV_ACTIVE;

  int excl = -1;
  int rc = kvt_env_setup_locks(env, lpath, mode, &excl);
  if (rc) goto leave;

  {
    // The inner braces end the scope of these variables before leave: C++ does not let a goto jump
    // forward past an initialised variable that is still in scope.
    bool ro = env->me_flags & KVT_READ_ONLY;
    int oflags = ro ? O_RDONLY : O_RDWR | O_CREAT;
    env->me_fd = open(dpath, oflags | O_CLOEXEC, mode);
    if (env->me_fd < 0) {
      rc = errno;
      goto leave;
    }
    if ((rc = open2(env))) goto leave;
    if (ro || (env->me_flags & KVT_ENV_WRITE_MAP)) {
      env->me_mfd = env->me_fd;
    } else {
      // Writes through this second descriptor return only once the data has reached the disk,
      // while those through me_fd can be flushed later as a group.
      env->me_mfd = open(dpath, oflags | O_DSYNC | O_CLOEXEC, mode);
      if (env->me_mfd < 0) {
        rc = errno;
        goto leave;
      }
    }
  }

  if ((rc = pthread_key_create(&env->me_txkey, kvt_env_reader_dest))) goto leave;
  // A pthread key has no invalid value to test for, so this flag tells kvt_env_close0 whether
  // there is a key to delete.
  env->me_key_made = true;
  env->me_numdbs = 2;

  // This comes after open2, so a new file already has its meta pages when the locks are shared.
  if (excl > 0 && (rc = kvt_env_share_locks(env, &excl))) goto leave;

  // The tables start zeroed, so kvt_env_close0 can free the name of every slot from 2 up, used or
  // not. The four allocations are checked together below.
  env->me_dbxs = static_cast<KvtDbAux *>(kvt_calloc(env->me_maxdbs, sizeof(KvtDbAux)));
  env->me_dbflags = static_cast<uint16_t *>(kvt_calloc(env->me_maxdbs, sizeof(uint16_t)));
  env->me_named = static_cast<KvtNamedRecord *>(kvt_calloc(env->me_maxdbs, sizeof(KvtNamedRecord)));
  env->me_path = static_cast<char *>(kvt_malloc(len + 1));
  if (env->me_path) std::memcpy(env->me_path, path, len + 1);
  if (!env->me_dbxs || !env->me_dbflags || !env->me_named || !env->me_path) {
    rc = ENOMEM;
    goto leave;
  }
  {
    // The two built-in databases are usable without being opened first.
    KvtMeta current;
    kvt_meta_load(env->me_metas[kvt_env_current_meta(env)], &current);
    for (KvtDbi dbi = FREE_DBI; dbi <= MAIN_DBI; dbi++) {
      env->me_dbflags[dbi] = current.mm_dbs[dbi].md_flags;
      kvt_default_cmp(env, dbi, current.mm_dbs[dbi].md_flags);
    }
  }

leave:
  if (rc) kvt_env_close0(env);
  free(lpath);
  return rc;
}

void kvt_env_close(KvtEnvHandle *env) {
  if (!env) return;
  // The first word of each spare page points to the next one, so it is read before the page is
  // freed.
  while (env->me_dpages) {
    void *next = *static_cast<void **>(env->me_dpages);
    free(env->me_dpages);
    env->me_dpages = next;
  }
  kvt_env_close0(env);
  kvt_kidl_free(env->me_free_pgs);
  delete env;
}

namespace kvt {

// The inner half of kvt_env_close (the "0" functions are the library's inner halves of public
// calls): releases what kvt_env_open acquired, also after a failed open, and keeps the record,
// its free-page list and its spare pages.
void kvt_env_close0(KvtEnvHandle *env) {
  // Makes the call harmless on a record that was never opened or is already closed.
  if (!(env->me_flags & KVT_ENV_ACTIVE)) return;
  if (env->me_dbxs) {
    for (KvtDbi i = 2; i < env->me_maxdbs; i++) free(env->me_dbxs[i].md_name.mv_data);
  }
  free(env->me_dbflags);
  free(env->me_dbxs);
  free(env->me_named);
  free(env->me_path);
  env->me_dbflags = nullptr;
  env->me_dbxs = nullptr;
  env->me_named = nullptr;
  env->me_path = nullptr;
  if (env->me_key_made) {
    pthread_key_delete(env->me_txkey);
    env->me_key_made = false;
  }
  if (env->me_map) {
    // me_metas points into this map and is not cleared, so me_map is what tells whether the
    // environment is usable.
    munmap(env->me_map, env->me_mapsize);
    env->me_map = nullptr;
  }
  if (env->me_wmap) {
    munmap(env->me_wmap, env->me_mapsize);
    env->me_wmap = nullptr;
  }
  env->me_wmap_failed = false;
  env->me_file_pgs = 0;
  // me_mfd may be the same descriptor as me_fd. Closing the number twice could hit a descriptor
  // another thread had just been given.
  if (env->me_mfd != -1 && env->me_mfd != env->me_fd) close(env->me_mfd);
  if (env->me_fd != -1) close(env->me_fd);
  env->me_mfd = env->me_fd = -1;
  if (env->me_txns) {
    // Has to run before me_txns is unmapped and me_lfd is closed.
    kvt_env_release_slots(env);
    munmap(env->me_txns, env->me_lock_size);
    env->me_txns = nullptr;
  }
  free(env->me_slot_refs);
  env->me_slot_refs = nullptr;
  if (env->me_lfd != -1) close(env->me_lfd);
  env->me_lfd = -1;
  free(env->me_pgfree);
  env->me_pgfree = env->me_pghead = nullptr;
  free(env->me_pgused);
  env->me_pgused = nullptr;
  env->me_pgused_n = env->me_pgused_cap = 0;
  env->me_numdbs = 0;
  // The other flags stay in me_flags, and a later kvt_env_open adds its own to them.
  env->me_flags &= ~KVT_ENV_ACTIVE;
}

char *kvt_env_unsynced_map(KvtEnvHandle *env) {
  // The masked comparison holds only when KVT_ENV_NO_SYNC is set and the other two are clear. It
  // is tested on each call, ahead of the cached map, because flags can change while the
  // environment is open.
  if ((env->me_flags & (KVT_ENV_NO_SYNC | KVT_ENV_WRITE_MAP | KVT_READ_ONLY)) != KVT_ENV_NO_SYNC)
    return nullptr;
  // The map is made on first use and kept until kvt_env_close0. A failed attempt is remembered too
  // and gives null from then on, without another try.
  if (env->me_wmap || env->me_wmap_failed) return env->me_wmap;
  struct stat st;
  void *map = MAP_FAILED;
  if (fstat(env->me_fd, &st) == 0)
    map = mmap(nullptr, env->me_mapsize, PROT_READ | PROT_WRITE, MAP_SHARED, env->me_fd, 0);
  if (map == MAP_FAILED) {
    // The commits write as synced ones do.
    env->me_wmap_failed = true;
    return nullptr;
  }
  madvise(map, env->me_mapsize, MADV_RANDOM);
  env->me_wmap = static_cast<char *>(map);
  // Counts the whole pages the file holds now, as the map can reach past its end: 10000 bytes with
  // 4096-byte pages give 2.
  env->me_file_pgs = uint64_t(st.st_size) / env->me_psize;
  return env->me_wmap;
}

// The inner half of kvt_stat and kvt_env_stat: a database record's statistics.
void kvt_stat0(const KvtEnvHandle *env, const KvtDbRecord *db, KvtStat *out) {
  out->page_size = env->me_psize;
  out->depth = db->md_depth;
  out->branch_pages = db->md_branch_pages;
  out->leaf_pages = db->md_leaf_pages;
  out->overflow_pages = db->md_overflow_pages;
  out->entries = db->md_entries;
}

// When flags conflict, reverse order wins over integer order for keys, but integer order wins over
// reverse order for duplicates. Integer duplicates of fixed size start with kvt_cmp_int, which
// single_to_subpage replaces by kvt_cmp_cint when the items are 8 bytes long. A null dcmp means
// the database has no sorted duplicates.
void kvt_flag_cmps(unsigned flags, KvtCmpFunc **cmp, KvtCmpFunc **dcmp) {
  *cmp = (flags & KVT_DB_REVERSE_KEY)   ? kvt_cmp_memnr
         : (flags & KVT_DB_INTEGER_KEY) ? kvt_cmp_cint
                                        : kvt_cmp_memn;
  if (!(flags & KVT_DB_DUP_SORT))
    *dcmp = nullptr;
  else if (flags & KVT_DB_INTEGER_DUP)
    *dcmp = (flags & KVT_DB_DUP_FIXED) ? kvt_cmp_int : kvt_cmp_cint;
  else if (flags & KVT_DB_REVERSE_DUP)
    *dcmp = kvt_cmp_memnr;
  else
    *dcmp = kvt_cmp_memn;
}

// Needs me_dbxs to be allocated, and overwrites both comparison functions of the slot.
void kvt_default_cmp(KvtEnvHandle *env, KvtDbi dbi, unsigned flags) {
  KvtDbAux &dbx = env->me_dbxs[dbi];
  kvt_flag_cmps(flags, &dbx.md_cmp, &dbx.md_dcmp);
}

} // namespace kvt

int kvt_env_sync(KvtEnvHandle *env, int force) {
  if (!env || !env->me_map) return EINVAL;
  // Without force, an environment that skips syncing reports success and writes nothing out.
  if (!force && (env->me_flags & KVT_ENV_NO_SYNC)) return 0;
  if (env->me_flags & KVT_ENV_WRITE_MAP) {
    // MS_ASYNC returns without waiting for the disk, so only a forced call, or one without
    // KVT_ENV_MAP_ASYNC, waits for the data.
    int how = ((env->me_flags & KVT_ENV_MAP_ASYNC) && !force) ? MS_ASYNC : MS_SYNC;
    return kvt_map_sync(env->me_map, env->me_mapsize, how);
  }
  // The flush of the file also writes what unsynced commits copied into me_wmap: the system
  // keeps one cache of the file's pages for its maps and its write calls.
  return kvt_file_datasync(env->me_fd);
}

int kvt_env_set_flags(KvtEnvHandle *env, unsigned flags, int onoff) {
  // One flag that cannot be changed rejects the whole call, and no flag is altered.
  if (!env || (flags & ~KVT_ENV_CHANGEABLE_FLAGS)) return EINVAL;
  if (onoff)
    env->me_flags |= flags;
  else
    env->me_flags &= ~flags;
  return 0;
}

int kvt_env_get_flags(KvtEnvHandle *env, unsigned *flags) {
  if (!env || !flags) return EINVAL;
  *flags = env->me_flags;
  return 0;
}

// The string still belongs to the environment: it is null before a successful open, and
// kvt_env_close0 frees it.
int kvt_env_get_path(KvtEnvHandle *env, const char **path) {
  if (!env || !path) return EINVAL;
  *path = env->me_path;
  return 0;
}

int kvt_env_stat(KvtEnvHandle *env, KvtStat *stat) {
  if (!env || !stat || !env->me_map) return EINVAL;
  KvtMeta m;
  // The figures come from a copy of the current meta page and cover the main database only, so
  // changes a running transaction has not committed are not counted.
  kvt_meta_load(env->me_metas[kvt_env_current_meta(env)], &m);
  kvt_stat0(env, &m.mm_dbs[MAIN_DBI], stat);
  return 0;
}

int kvt_env_info(KvtEnvHandle *env, KvtEnvInfo *info) {
  if (!env || !info || !env->me_map) return EINVAL;
  KvtMeta m;
  kvt_meta_load(env->me_metas[kvt_env_current_meta(env)], &m);
  // The address is given only for a fixed map; otherwise the field is null although a map exists.
  info->map_address = (env->me_flags & KVT_ENV_FIXED_MAP) ? env->me_map : nullptr;
  info->map_size = env->me_mapsize;
  // This is a page number and not a count: 99 means that 100 pages are in use, from 0 to 99.
  info->last_page = m.mm_last_pg;
  info->last_txn_id = m.mm_txnid;
  info->max_readers = env->me_maxreaders;
  info->readers_in_use = env->me_numreaders;
  return 0;
}
