// Shared helpers of the kvt tests: a temporary environment directory, opening environments,
// raw file access and small value helpers.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "vds/kvt.h"

namespace kvttest {

// A directory under the system's temporary directory, removed with its contents.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kvt-test-XXXXXX").string();
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
    path_ = buf.data();
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string &path() const { return path_; }
  std::string file(const std::string &name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline std::vector<unsigned char> read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), {});
}

inline void write_file(const std::string &path, const std::vector<unsigned char> &bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
}

template <typename T> T read_at(const std::vector<unsigned char> &bytes, size_t off) {
  T v{};
  std::memcpy(&v, bytes.data() + off, sizeof(T));
  return v;
}

template <typename T> void write_at(std::vector<unsigned char> &bytes, size_t off, T v) {
  std::memcpy(bytes.data() + off, &v, sizeof(T));
}

inline off_t file_size(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// Owns an environment handle; open() fails the test on error.
class Env {
 public:
  Env() { EXPECT_EQ(kvt_env_create(&env_), 0); }
  ~Env() { kvt_env_close(env_); }
  Env(const Env &) = delete;
  Env &operator=(const Env &) = delete;
  KvtEnvHandle *get() const { return env_; }
  operator KvtEnvHandle *() const { return env_; }
  int open(const std::string &path, unsigned flags = 0) {
    return kvt_env_open(env_, path.c_str(), flags, 0600);
  }
  void close() {
    kvt_env_close(env_);
    env_ = nullptr;
    EXPECT_EQ(kvt_env_create(&env_), 0);
  }

 private:
  KvtEnvHandle *env_ = nullptr;
};

// The value refers to the caller's bytes, which must outlive it.
inline KvtValue val(const std::string &s) {
  return KvtValue{s.size(), const_cast<char *>(s.data())};
}
inline KvtValue val(const char *s) { return KvtValue{strlen(s), const_cast<char *>(s)}; }
KvtValue val(std::string &&) = delete; // would point into a temporary

inline std::string str(const KvtValue &v) {
  return std::string(static_cast<const char *>(v.mv_data), v.mv_size);
}

// Ends a transaction that a test left open, aborting it.
struct TxnGuard {
  KvtTxnHandle *txn = nullptr;
  ~TxnGuard() { kvt_txn_abort(txn); }
  KvtTxnHandle *release() {
    KvtTxnHandle *t = txn;
    txn = nullptr;
    return t;
  }
};

// Everything the main database holds in the transaction's view, in key order (what could be
// read when reading fails).
inline std::map<std::string, std::string> main_contents(KvtTxnHandle *txn) {
  std::map<std::string, std::string> out;
  KvtCursorHandle *c;
  if (kvt_cursor_open(txn, 1, &c) != 0) return out;
  KvtValue key, data;
  for (int rc = kvt_cursor_get(c, &key, &data, KVT_CUR_FIRST); rc == 0;
       rc = kvt_cursor_get(c, &key, &data, KVT_CUR_NEXT))
    out[str(key)] = str(data);
  kvt_cursor_close(c);
  return out;
}

// The same in a read transaction of its own (empty when none can begin).
inline std::map<std::string, std::string> main_contents(KvtEnvHandle *env) {
  TxnGuard t;
  if (kvt_txn_begin(env, nullptr, KVT_READ_ONLY, &t.txn) != 0) return {};
  return main_contents(t.txn);
}

// Stores key=value pairs in one committed write transaction.
inline int put_all(KvtEnvHandle *env, const std::vector<std::pair<std::string, std::string>> &items) {
  KvtTxnHandle *txn;
  if (int rc = kvt_txn_begin(env, nullptr, 0, &txn)) return rc;
  for (auto &[k, v] : items) {
    KvtValue key = val(k), data = val(v);
    if (int rc = kvt_put(txn, 1, &key, &data, 0)) {
      kvt_txn_abort(txn);
      return rc;
    }
  }
  return kvt_txn_commit(txn);
}

// Reads one key in a fresh read transaction; "<missing>" when absent.
inline std::string get_one(KvtEnvHandle *env, const std::string &k) {
  KvtTxnHandle *txn;
  if (kvt_txn_begin(env, nullptr, KVT_READ_ONLY, &txn)) return "<error>";
  KvtValue key = val(k), data;
  int rc = kvt_get(txn, 1, &key, &data);
  std::string out = rc == 0 ? str(data) : rc == KVT_NOTFOUND ? "<missing>" : "<error>";
  kvt_txn_abort(txn);
  return out;
}

// Names the cases of a table of environment flags: "default", "write_map_map_async", ...
inline std::string env_mode_name(const ::testing::TestParamInfo<unsigned> &info) {
  static constexpr struct {
    unsigned flag;
    const char *word;
  } kWords[] = {{KVT_ENV_WRITE_MAP, "write_map"}, {KVT_ENV_MAP_ASYNC, "map_async"},
                {KVT_ENV_NO_SYNC, "no_sync"},     {KVT_ENV_NO_META_SYNC, "no_meta_sync"}};
  std::string name;
  unsigned rest = info.param;
  for (const auto &w : kWords) {
    if (!(rest & w.flag)) continue;
    name += name.empty() ? w.word : std::string("_") + w.word;
    rest &= ~w.flag;
  }
  if (rest) name += (name.empty() ? "flags_" : "_flags_") + std::to_string(rest);
  return name.empty() ? "default" : name;
}

} // namespace kvttest
