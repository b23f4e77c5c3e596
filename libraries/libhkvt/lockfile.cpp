// The lock file: the writer mutex, the last committed transaction id and the reader table
// shared by every process that has the environment open.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "file.h"
#include "internal.h"

namespace kvt {

namespace {

// An open-file-description record lock on [start, start + len). These locks belong to the
// descriptor's open file description, not to the process, so two environment handles of one
// process never share or drop each other's locks, and the kernel releases them when the
// last descriptor of the description closes (at the latest when the process dies).
int ofd_lock(int fd, short type, off_t start, bool wait) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = start;
  fl.l_len = 1;
  for (;;) {
    if (fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

bool ofd_lock_held_elsewhere(int fd, off_t start) {
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = start;
  fl.l_len = 1;
  if (fcntl(fd, F_OFD_GETLK, &fl) != 0) return true; // cannot tell: assume alive
  return fl.l_type != F_UNLCK;
}

off_t owner_lock_byte(uint32_t pid) { return OWNER_LOCK_BASE + off_t(pid); }

KvtReaderSlot *slot_at(KvtEnvHandle *env, unsigned i) { return reader_slots(env->me_txns) + i; }

std::atomic_ref<uint32_t> numreaders_of(KvtEnvHandle *env) {
  return std::atomic_ref<uint32_t>(env->me_txns->mti_numreaders);
}

// Holds the reader-table lock: the in-process mutex for this process's threads and the
// record lock for other processes.
class ReaderTableLock {
 public:
  explicit ReaderTableLock(KvtEnvHandle *env) : env_(env), guard_(env->me_rlock) {
    rc_ = ofd_lock(env_->me_lfd, F_WRLCK, READER_LOCK_BYTE, true);
  }
  ~ReaderTableLock() {
    if (rc_ == 0) ofd_lock(env_->me_lfd, F_UNLCK, READER_LOCK_BYTE, false);
  }
  int rc() const { return rc_; }

 private:
  KvtEnvHandle *env_;
  std::lock_guard<std::mutex> guard_;
  int rc_;
};

// Frees the slots of processes that have died (their owner lock is gone). The caller holds
// the reader-table lock.
void sweep_dead_readers(KvtEnvHandle *env) {
  unsigned n = numreaders_of(env).load(std::memory_order_acquire);
  for (unsigned i = 0; i < n; i++) {
    KvtReaderSlot *s = slot_at(env, i);
    std::atomic_ref<uint32_t> pid(s->mr_pid);
    uint32_t owner = pid.load(std::memory_order_acquire);
    if (owner == 0 || owner == uint32_t(env->me_pid)) continue;
    if (ofd_lock_held_elsewhere(env->me_lfd, owner_lock_byte(owner))) continue;
    std::atomic_ref<uint64_t>(s->mr_txnid).store(~uint64_t{0}, std::memory_order_relaxed);
    pid.store(0, std::memory_order_release);
  }
}

} // namespace

int kvt_env_excl_lock(KvtEnvHandle *env, int *excl) {
  int rc = ofd_lock(env->me_lfd, F_WRLCK, 0, false);
  if (rc == 0) {
    *excl = 1;
    return 0;
  }
  if (rc != EAGAIN && rc != EACCES) return rc;
  rc = ofd_lock(env->me_lfd, F_RDLCK, 0, true);
  if (rc == 0) *excl = 0;
  return rc;
}

int kvt_env_setup_locks(KvtEnvHandle *env, const char *lpath, mode_t mode, int *excl) {
  *excl = -1;
  int fd = open(lpath, O_RDWR | O_CREAT | O_CLOEXEC, mode);
  if (fd < 0) {
    if (errno == EROFS && (env->me_flags & KVT_READ_ONLY)) {
      env->me_flags |= KVT_ENV_RO_FS;
      return 0;
    }
    return errno;
  }
  env->me_lfd = fd;
  // Every handle marks its process alive for as long as the lock file is open.
  int rc = ofd_lock(fd, F_RDLCK, owner_lock_byte(uint32_t(env->me_pid)), false);
  if (rc) return rc;
  rc = kvt_env_excl_lock(env, excl);
  if (rc) return rc;

  off_t size = lseek(fd, 0, SEEK_END);
  if (size < 0) return errno;
  off_t wanted = off_t(lock_file_size(env->me_maxreaders));
  if (size < wanted && *excl > 0) {
    if ((rc = kvt_file_truncate(fd, wanted))) return rc;
    size = wanted;
  } else {
    if (size < off_t(lock_file_size(1))) return KVT_INVALID;
    env->me_maxreaders = unsigned((size - 192) / off_t(sizeof(KvtReaderSlot)) + 1);
  }
  void *map = mmap(nullptr, size_t(size), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (map == MAP_FAILED) return errno;
  env->me_txns = static_cast<KvtLockHeader *>(map);
  env->me_lock_size = size_t(size);

  env->me_slot_refs =
      static_cast<ReaderRef **>(kvt_calloc(env->me_maxreaders, sizeof(ReaderRef *)));
  if (!env->me_slot_refs) return ENOMEM;

  KvtLockHeader *h = env->me_txns;
  if (*excl > 0) {
    pthread_mutexattr_t attr;
    if ((rc = pthread_mutexattr_init(&attr))) return rc;
    if (!(rc = pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED)) &&
        !(rc = pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST)) &&
        !(rc = pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK))) {
      std::memset(h->mti_rmutex, 0, sizeof(h->mti_rmutex));
      std::memset(h->mti_wpad, 0, sizeof(h->mti_wpad));
      rc = pthread_mutex_init(&h->mti_wmutex, &attr);
    }
    pthread_mutexattr_destroy(&attr);
    if (rc) return rc;
    h->mti_version = KVT_FILE_VERSION;
    h->mti_magic = KVT_FILE_MAGIC;
    std::atomic_ref<uint64_t>(h->mti_txnid).store(0, std::memory_order_relaxed);
    numreaders_of(env).store(0, std::memory_order_release);
  } else {
    if (h->mti_magic != KVT_FILE_MAGIC) return KVT_INVALID;
    if (h->mti_version != KVT_FILE_VERSION) return KVT_VERSION_MISMATCH;
  }
  return 0;
}

int kvt_env_share_locks(KvtEnvHandle *env, int *excl) {
  const KvtMeta *meta = env->me_metas[kvt_env_pick_meta(env)];
  kvt_publish_txnid(env, meta->mm_txnid);
  int rc = ofd_lock(env->me_lfd, F_RDLCK, 0, false);
  *excl = rc ? -1 : 0;
  return rc;
}

void kvt_env_reader_dest(void *p) {
  auto *ref = static_cast<ReaderRef *>(p);
  KvtEnvHandle *env = ref->env;
  {
    std::lock_guard<std::mutex> guard(env->me_rlock);
    env->me_slot_refs[ref->index] = nullptr;
  }
  std::atomic_ref<uint64_t>(ref->slot->mr_txnid).store(~uint64_t{0}, std::memory_order_release);
  std::atomic_ref<uint32_t>(ref->slot->mr_pid).store(0, std::memory_order_release);
  delete ref;
}

int kvt_reader_slot(KvtEnvHandle *env, KvtReaderSlot **slot) {
  if (auto *ref = static_cast<ReaderRef *>(pthread_getspecific(env->me_txkey))) {
    *slot = ref->slot;
    return 0;
  }
  auto *ref = new (std::nothrow) ReaderRef{env, nullptr, 0};
  if (!ref) return ENOMEM;
  unsigned i;
  {
    ReaderTableLock lock(env);
    if (lock.rc()) {
      delete ref;
      return lock.rc();
    }
    auto find_free = [&] {
      unsigned n = numreaders_of(env).load(std::memory_order_acquire);
      unsigned j = 0;
      while (j < n && std::atomic_ref<uint32_t>(slot_at(env, j)->mr_pid).load() != 0) j++;
      return j;
    };
    i = find_free();
    if (i >= env->me_maxreaders) {
      // A table full of slots is worth one look for readers whose process has died.
      sweep_dead_readers(env);
      i = find_free();
    }
    if (i >= env->me_maxreaders) {
      delete ref;
      return KVT_READERS_FULL;
    }
    KvtReaderSlot *s = slot_at(env, i);
    std::atomic_ref<uint64_t>(s->mr_txnid).store(~uint64_t{0}, std::memory_order_relaxed);
    s->mr_tid = uint32_t(gettid());
    std::atomic_ref<uint32_t>(s->mr_pid).store(uint32_t(env->me_pid), std::memory_order_release);
    unsigned n = numreaders_of(env).load(std::memory_order_relaxed);
    if (i >= n) {
      n = i + 1;
      numreaders_of(env).store(n, std::memory_order_release);
    }
    env->me_numreaders = n;
    ref->slot = s;
    ref->index = i;
    env->me_slot_refs[i] = ref;
  }
  if (int rc = pthread_setspecific(env->me_txkey, ref)) {
    {
      std::lock_guard<std::mutex> guard(env->me_rlock);
      env->me_slot_refs[i] = nullptr;
    }
    std::atomic_ref<uint32_t>(ref->slot->mr_pid).store(0, std::memory_order_release);
    delete ref;
    return rc;
  }
  *slot = ref->slot;
  return 0;
}

// The id is published and read again until both agree. A writer that scans the table after
// the second read sees the slot; a writer that scanned before it cannot yet have committed a
// later transaction, so the pages of this snapshot are still out of its reach.
uint64_t kvt_reader_bind(KvtEnvHandle *env, KvtReaderSlot *slot) {
  std::atomic_ref<uint64_t> last(env->me_txns->mti_txnid);
  std::atomic_ref<uint64_t> mine(slot->mr_txnid);
  for (;;) {
    uint64_t id = last.load(std::memory_order_seq_cst);
    mine.store(id, std::memory_order_seq_cst);
    if (last.load(std::memory_order_seq_cst) == id) return id;
  }
}

uint64_t kvt_find_oldest(KvtEnvHandle *env, uint64_t limit, bool sweep) {
  if (!env->me_txns) return limit;
  if (sweep) {
    // Slots of dead processes that still hold a snapshot would keep every later page from
    // being reused; look for them at most once per write transaction.
    bool stale = false;
    unsigned n = numreaders_of(env).load(std::memory_order_acquire);
    for (unsigned i = 0; i < n && !stale; i++) {
      KvtReaderSlot *s = slot_at(env, i);
      uint32_t owner = std::atomic_ref<uint32_t>(s->mr_pid).load(std::memory_order_acquire);
      if (owner == 0 || owner == uint32_t(env->me_pid)) continue;
      if (std::atomic_ref<uint64_t>(s->mr_txnid).load() >= limit) continue;
      stale = !ofd_lock_held_elsewhere(env->me_lfd, owner_lock_byte(owner));
    }
    if (stale) {
      ReaderTableLock lock(env);
      if (lock.rc() == 0) sweep_dead_readers(env);
    }
  }
  uint64_t oldest = limit;
  unsigned n = numreaders_of(env).load(std::memory_order_seq_cst);
  for (unsigned i = 0; i < n; i++) {
    KvtReaderSlot *s = slot_at(env, i);
    if (std::atomic_ref<uint32_t>(s->mr_pid).load(std::memory_order_seq_cst) == 0) continue;
    uint64_t t = std::atomic_ref<uint64_t>(s->mr_txnid).load(std::memory_order_seq_cst);
    if (t < oldest) oldest = t;
  }
  return oldest;
}

void kvt_env_release_slots(KvtEnvHandle *env) {
  if (!env->me_txns || !env->me_slot_refs) return;
  std::lock_guard<std::mutex> guard(env->me_rlock);
  for (unsigned i = env->me_maxreaders; i-- > 0;) {
    ReaderRef *ref = env->me_slot_refs[i];
    if (!ref) continue;
    std::atomic_ref<uint64_t>(ref->slot->mr_txnid).store(~uint64_t{0}, std::memory_order_release);
    std::atomic_ref<uint32_t>(ref->slot->mr_pid).store(0, std::memory_order_release);
    env->me_slot_refs[i] = nullptr;
    delete ref;
  }
}

int kvt_writer_lock(KvtEnvHandle *env) {
  int rc = pthread_mutex_lock(&env->me_txns->mti_wmutex);
  if (rc == EOWNERDEAD) {
    // The previous writer died holding the mutex. If it died after its meta page was written
    // but before it published the id, that commit is adopted: otherwise the next commit
    // would reuse its pages while its meta page still names them.
    rc = pthread_mutex_consistent(&env->me_txns->mti_wmutex);
    if (rc) {
      pthread_mutex_unlock(&env->me_txns->mti_wmutex);
      return rc;
    }
    kvt_env_adopt_meta(env);
  }
  return rc;
}

void kvt_writer_unlock(KvtEnvHandle *env) { pthread_mutex_unlock(&env->me_txns->mti_wmutex); }

uint64_t kvt_lock_txnid(const KvtEnvHandle *env) {
  return std::atomic_ref<uint64_t>(env->me_txns->mti_txnid).load(std::memory_order_seq_cst);
}

void kvt_publish_txnid(KvtEnvHandle *env, uint64_t id) {
  std::atomic_ref<uint64_t>(env->me_txns->mti_txnid).store(id, std::memory_order_seq_cst);
}

} // namespace kvt
