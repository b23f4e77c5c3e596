// Crash safety: a child process commits numbered transactions in a loop and is killed at a
// random moment after it has acknowledged a few more commits, many times over. After each kill the environment must open, hold the last
// acknowledged commit or the one that was in flight, and pass a full consistency walk.
#include <time.h>

#include <map>
#include <random>

#include "check.h"
#include "kvt_fixture.h"
#include "process.h"

using namespace kvttest;

namespace {

constexpr int kKills = 40;
constexpr int kItems = 60;
// Commits each child acknowledges before the random pause that ends with its kill, and how
// long the parent waits for one of them before it takes the child for hung.
constexpr int kCommitsPerChild = 2;
constexpr int kHangGuardMs = 60000;

std::string item_key(uint64_t n) { return "item" + std::to_string(n % kItems); }
std::string item_value(uint64_t n) {
  // Every seventh value needs an overflow run; the others vary in size.
  size_t size = n % 7 == 0 ? 6000 + n % 5000 : 20 + n % 700;
  std::string v = "n:" + std::to_string(n) + ":";
  v.resize(size, char('a' + n % 26));
  return v;
}

// Commit n of the workload: the counter, a dozen items stored, four deleted. The same n
// always does the same, so the state after commit n can be replayed.
struct Commit {
  std::vector<std::pair<std::string, std::string>> puts;
  std::vector<std::string> deletes;
};

Commit commit_number(uint64_t n) {
  Commit c;
  c.puts.emplace_back("counter", std::to_string(n));
  for (uint64_t j = 0; j < 12; j++) c.puts.emplace_back(item_key(n * 12 + j), item_value(n));
  for (uint64_t j = 0; j < 4; j++) c.deletes.push_back(item_key(n * 7 + j * 13 + 5));
  return c;
}

std::map<std::string, std::string> state_after(uint64_t n) {
  std::map<std::string, std::string> state;
  for (uint64_t i = 1; i <= n; i++) {
    Commit c = commit_number(i);
    for (auto &[k, v] : c.puts) state[k] = v;
    for (auto &k : c.deletes) state.erase(k);
  }
  return state;
}

// The child: continues the numbering from what the environment holds and reports every
// commit that returned.
int commit_forever(const std::string &path, unsigned flags, Pipe &acks) {
  Env env;
  if (kvt_env_set_mapsize(env, 64 << 20) != 0 || env.open(path, flags) != 0) return 1;
  std::string current = get_one(env, "counter");
  uint64_t n = current == "<missing>" ? 0 : std::stoull(current);
  for (;;) {
    n++;
    Commit c = commit_number(n);
    KvtTxnHandle *txn;
    if (kvt_txn_begin(env, nullptr, 0, &txn) != 0) return 2;
    for (auto &[k, v] : c.puts) {
      KvtValue key = val(k), data = val(v);
      if (kvt_put(txn, 1, &key, &data, 0) != 0) return 3;
    }
    for (auto &k : c.deletes) {
      KvtValue key = val(k);
      int rc = kvt_del(txn, 1, &key, nullptr);
      if (rc != 0 && rc != KVT_NOTFOUND) return 4;
    }
    if (kvt_txn_commit(txn) != 0) return 5;
    acks.send(std::to_string(n));
  }
}

class CrashTest : public ::testing::TestWithParam<unsigned> {};

TEST_P(CrashTest, AKilledWriterLeavesTheLastOrTheInFlightCommit) {
  TempDir dir;
  std::mt19937 rng(12345 + GetParam());
  uint64_t acked = 0;
  int in_flight = 0;
  for (int kill = 0; kill < kKills; kill++) {
    SCOPED_TRACE(kill);
    Pipe acks;
    pid_t pid = spawn([&]() { return commit_forever(dir.path(), GetParam(), acks); });
    acks.close_write();
    // The kill comes after the child has made progress, however slowly it runs, and then at
    // a random moment: between commits, or anywhere inside one.
    for (int i = 0; i < kCommitsPerChild; i++) {
      std::string line = acks.receive_within(kHangGuardMs);
      if (line.empty()) {
        kill_child(pid);
        FAIL() << "the child acknowledged no commit within " << kHangGuardMs << " ms";
      }
      acked = std::stoull(line);
    }
    struct timespec pause_for {0, long(rng() % 10) * 1000000L};
    nanosleep(&pause_for, nullptr);
    ASSERT_EQ(kill_child(pid), 128 + SIGKILL) << "the child stopped on its own";
    for (std::string line = acks.receive(); !line.empty(); line = acks.receive())
      acked = std::stoull(line);

    Env env;
    ASSERT_EQ(env.open(dir.path(), GetParam()), 0);
    std::string counter = get_one(env, "counter");
    uint64_t found = counter == "<missing>" ? 0 : std::stoull(counter);
    ASSERT_TRUE(found == acked || found == acked + 1) << "found " << found << ", acknowledged " << acked;
    in_flight += found == acked + 1;
    acked = found;
    ASSERT_EQ(check_env(env), "");
    ASSERT_TRUE(main_contents(env) == state_after(found)) << "the contents differ from commit " << found;
  }
  EXPECT_GE(acked, uint64_t(kKills * kCommitsPerChild)) << "every child made progress";
  RecordProperty("commits_in_flight", in_flight);
}

INSTANTIATE_TEST_SUITE_P(Modes, CrashTest, ::testing::Values(0u, KVT_ENV_WRITE_MAP, KVT_ENV_NO_SYNC),
    kvttest::env_mode_name);

} // namespace
