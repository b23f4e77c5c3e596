// Hot copy: a consistent snapshot of an environment written to another place while the
// environment stays in use.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "file.h"
#include "internal.h"

using namespace kvt;

namespace {

constexpr const char *kDataName = "/data.kvt";
constexpr const char *kTempSuffix = ".XXXXXX";

// Moves the finished copy to its name, never over a file that appeared there meanwhile.
int place(const std::string &from, const std::string &to) {
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // A file system without that rename: a hard link refuses an existing name just as well.
  if (link(from.c_str(), to.c_str()) != 0) return errno;
  unlink(from.c_str());
  return 0;
}

int sync_dir(const std::string &dir) {
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  int rc = kvt_file_fsync(fd);
  close(fd);
  return rc;
}

// Writes the snapshot's pages: both meta pages while no writer can change them, then the
// rest of the pages the snapshot can reach.
int write_snapshot(KvtEnvHandle *env, int fd) {
  KvtTxnHandle *txn;
  if (int rc = kvt_txn_begin(env, nullptr, KVT_READ_ONLY, &txn)) return rc;
  bool locked = false;
  if (env->me_txns) {
    kvt_txn_reset(txn);
    int rc = kvt_writer_lock(env);
    if (!rc) {
      locked = true;
      rc = kvt_txn_renew(txn);
    }
    if (rc) {
      if (locked) kvt_writer_unlock(env);
      kvt_txn_abort(txn);
      return rc;
    }
  }
  size_t psize = env->me_psize;
  int rc = kvt_file_write(fd, env->me_map, 2 * psize, 0);
  if (locked) kvt_writer_unlock(env);
  if (!rc && txn->mt_next_pgno > 2)
    rc = kvt_file_write(fd, env->me_map + 2 * psize, size_t(txn->mt_next_pgno - 2) * psize,
                   off_t(2 * psize));
  kvt_txn_abort(txn);
  return rc;
}

} // namespace

int kvt_env_copy(KvtEnvHandle *env, const char *path) {
  if (!env || !path || !env->me_map) return EINVAL;
  bool no_subdir = env->me_flags & KVT_ENV_NO_SUBDIR;
  std::string target = no_subdir ? std::string(path) : std::string(path) + kDataName;
  std::string dir = path;
  if (no_subdir) {
    size_t slash = target.find_last_of('/');
    dir = slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);
  }

  struct stat st;
  if (lstat(target.c_str(), &st) == 0) return EEXIST;
  if (errno != ENOENT) return errno;
  // The copy holds the same data as the environment and gets the same permissions.
  if (fstat(env->me_fd, &st) != 0) return errno;
  mode_t mode = st.st_mode & 0777;

  std::string temp = target + kTempSuffix;
  int fd = mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return errno;
  int rc = fchmod(fd, mode) == 0 ? 0 : errno;
  if (!rc) rc = write_snapshot(env, fd);
  if (!rc) rc = kvt_file_fsync(fd);
  if (close(fd) != 0 && !rc) rc = errno;
  if (!rc) rc = place(temp, target);
  if (rc) {
    unlink(temp.c_str());
    return rc;
  }
  return sync_dir(dir);
}
