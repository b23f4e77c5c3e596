// An environment of the kvt benchmarks in a temporary directory, removed with it.
#pragma once

#include <stdlib.h>
#include <vds/kvt.h>

#include <cstddef>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace kvtbench {

// Throws on a nonzero kvt code, naming the failed step and adding kvt's text for it.
inline void check(int rc, const char *what) {
  if (rc != 0) throw std::runtime_error(std::string(what) + ": " + kvt_strerror(rc));
}

class TempEnv {
 public:
  TempEnv(std::size_t mapsize, KvtDbi maxdbs) {
    std::string pattern = (std::filesystem::temp_directory_path() / "kvt-bench-XXXXXX").string();
    // mkdtemp replaces the X's in place, so the pattern must be a writable string.
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
    check(kvt_env_create(&env_), "env_create");
    check(kvt_env_set_mapsize(env_, mapsize), "env_set_mapsize");
    check(kvt_env_set_maxdbs(env_, maxdbs), "env_set_maxdbs");
    check(kvt_env_open(env_, dir_.c_str(), KVT_ENV_NO_SYNC, 0600), "env_open");
  }
  ~TempEnv() {
    kvt_env_close(env_);
    // With an error_code, file errors are not thrown; an exception leaving a destructor would end
    // the program.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  // A copy would close the same handle and remove the directory twice.
  TempEnv(const TempEnv &) = delete;
  TempEnv &operator=(const TempEnv &) = delete;
  KvtEnvHandle *env() const { return env_; }

 private:
  std::string dir_;
  KvtEnvHandle *env_ = nullptr;
};

}  // namespace kvtbench
