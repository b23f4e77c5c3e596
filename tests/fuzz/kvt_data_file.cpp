// Fuzz target: arbitrary bytes as a kvt data file. Opening it and reading everything it
// seems to hold must give result codes, never a crash or a read outside the file.
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "vds/kvt.h"

namespace {

// Steps a cursor may take in one walk: a damaged tree can lead a walk round in circles.
constexpr int kMaxSteps = 4000;

// The data file and the lock file kvt keeps beside it live in memory: kvt opens files by name,
// so each is a memfd reached through a symbolic link to /proc/self/fd/N, in a directory made
// once. No run touches a disk, and the files are reused from run to run.
class InMemoryFiles {
 public:
  InMemoryFiles() {
    char dir[] = "/tmp/kvt-fuzz-XXXXXX";
    if (!mkdtemp(dir)) abort();
    dir_ = dir;
    data_path_ = dir_ + "/data.kvt";
    lock_path_ = data_path_ + "-lock";  // where kvt looks for the lock file of data_path_
    data_fd_ = link_memfd("kvt-data", data_path_);
    lock_fd_ = link_memfd("kvt-lock", lock_path_);
  }
  ~InMemoryFiles() {
    unlink(data_path_.c_str());
    unlink(lock_path_.c_str());
    rmdir(dir_.c_str());
    close(data_fd_);
    close(lock_fd_);
  }

  const char *data_path() const { return data_path_.c_str(); }

  // Makes the data file hold exactly the given bytes.
  bool write(const uint8_t *data, size_t size) const {
    if (ftruncate(data_fd_, 0) != 0) return false;
    size_t done = 0;
    while (done < size) {
      ssize_t w = pwrite(data_fd_, data + done, size - done, off_t(done));
      if (w <= 0) return false;
      done += size_t(w);
    }
    return true;
  }

 private:
  static int link_memfd(const char *name, const std::string &path) {
    int fd = memfd_create(name, MFD_CLOEXEC);
    if (fd < 0) abort();
    if (symlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), path.c_str()) != 0) abort();
    return fd;
  }

  std::string dir_, data_path_, lock_path_;
  int data_fd_ = -1, lock_fd_ = -1;
};

const InMemoryFiles &files() {
  static const InMemoryFiles instance;
  return instance;
}

// Touches every byte of a value, so that a value reaching outside the file is noticed.
unsigned sum(const KvtValue &v) {
  unsigned s = 0;
  const auto *p = static_cast<const unsigned char *>(v.mv_data);
  for (size_t i = 0; i < v.mv_size; i++) s += p[i];
  return s;
}

volatile unsigned sink;

// Walks one database forwards and backwards, looking up some of the keys it met again.
void walk(KvtTxnHandle *txn, KvtDbi dbi) {
  KvtCursorHandle *mc;
  if (kvt_cursor_open(txn, dbi, &mc)) return;
  std::vector<std::string> keys;
  KvtValue key, data;
  int rc = kvt_cursor_get(mc, &key, &data, KVT_CUR_FIRST);
  for (int step = 0; rc == 0 && step < kMaxSteps; step++) {
    sink = sum(key) + sum(data);
    if (keys.size() < 16) keys.emplace_back(static_cast<const char *>(key.mv_data), key.mv_size);
    rc = kvt_cursor_get(mc, &key, &data, KVT_CUR_NEXT);
  }
  rc = kvt_cursor_get(mc, &key, &data, KVT_CUR_LAST);
  for (int step = 0; rc == 0 && step < kMaxSteps; step++) {
    sink = sum(key) + sum(data);
    rc = kvt_cursor_get(mc, &key, &data, step & 1 ? KVT_CUR_PREV_KEY : KVT_CUR_PREV);
  }
  for (const std::string &k : keys) {
    if (k.empty() || k.size() > 511) continue;
    KvtValue probe{k.size(), const_cast<char *>(k.data())};
    if (kvt_cursor_get(mc, &probe, &data, KVT_CUR_SEEK_RANGE) == 0) sink = sum(data);
    probe = KvtValue{k.size(), const_cast<char *>(k.data())};
    if (kvt_cursor_get(mc, &probe, &data, KVT_CUR_SEEK) == 0) {
      sink = sum(data);
      if (kvt_cursor_get(mc, &probe, &data, KVT_CUR_NEXT_DUP) == 0) sink = sum(data);
      if (kvt_cursor_get(mc, &probe, &data, KVT_CUR_LAST_DUP) == 0) sink = sum(data);
    }
    if (dbi != 0) {
      probe = KvtValue{k.size(), const_cast<char *>(k.data())};
      if (kvt_get(txn, dbi, &probe, &data) == 0) sink = sum(data);
    }
  }
  kvt_cursor_close(mc);
  // Seeks with a fresh cursor check only the nodes they read; the steps that follow read
  // the rest of the leaf and its neighbours.
  for (const std::string &k : keys) {
    if (k.empty() || k.size() > 511) continue;
    if (kvt_cursor_open(txn, dbi, &mc)) return;
    KvtValue probe{k.size(), const_cast<char *>(k.data())};
    if (kvt_cursor_get(mc, &probe, &data, KVT_CUR_SEEK_RANGE) == 0) {
      sink = sum(probe) + sum(data);
      if (kvt_cursor_get(mc, &key, &data, KVT_CUR_CURRENT) == 0) sink = sum(key) + sum(data);
      if (kvt_cursor_get(mc, &key, &data, KVT_CUR_NEXT_DUP) == 0) sink = sum(data);
      if (kvt_cursor_get(mc, &key, &data, KVT_CUR_PREV) == 0) sink = sum(key) + sum(data);
      if (kvt_cursor_get(mc, &key, &data, KVT_CUR_NEXT) == 0) sink = sum(key) + sum(data);
    }
    // A second seek from where the first left the cursor, past the key sought.
    std::string past = k + '\xff';
    probe = KvtValue{past.size(), const_cast<char *>(past.data())};
    if (kvt_cursor_get(mc, &probe, &data, KVT_CUR_SEEK_RANGE) == 0) sink = sum(probe) + sum(data);
    if (kvt_cursor_get(mc, &key, &data, KVT_CUR_CURRENT) == 0) sink = sum(key) + sum(data);
    kvt_cursor_close(mc);
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (!files().write(data, size)) return 0;
  KvtEnvHandle *env;
  if (kvt_env_create(&env)) return 0;
  if (kvt_env_open(env, files().data_path(), KVT_ENV_NO_SUBDIR | KVT_READ_ONLY, 0600) == 0) {
    KvtStat st;
    KvtEnvInfo info;
    kvt_env_stat(env, &st);
    kvt_env_info(env, &info);
    KvtTxnHandle *txn;
    if (kvt_txn_begin(env, nullptr, KVT_READ_ONLY, &txn) == 0) {
      walk(txn, 0);
      walk(txn, 1);
      kvt_txn_abort(txn);
    }
  }
  kvt_env_close(env);
  return 0;
}
