// Fuzz target: arbitrary bytes as a kvt data file. Opening it and reading everything it
// seems to hold must give result codes, never a crash or a read outside the file.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "vds/kvt.h"

namespace {

// Steps a cursor may take in one walk: a damaged tree can lead a walk round in circles.
constexpr int kMaxSteps = 4000;

const std::string &data_path() {
  static const std::string path = [] {
    char dir[] = "/tmp/kvt-fuzz-XXXXXX";
    if (!mkdtemp(dir)) abort();
    return std::string(dir) + "/data.kvt";
  }();
  return path;
}

bool write_input(const uint8_t *data, size_t size) {
  int fd = open(data_path().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < size) {
    ssize_t w = write(fd, data + done, size - done);
    if (w <= 0) break;
    done += size_t(w);
  }
  close(fd);
  return done == size;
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
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (!write_input(data, size)) return 0;
  KvtEnvHandle *env;
  if (kvt_env_create(&env)) return 0;
  if (kvt_env_open(env, data_path().c_str(), KVT_ENV_NO_SUBDIR | KVT_READ_ONLY, 0600) == 0) {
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
