// Hot copy: copies taken while a writer commits open as consistent environments holding one
// commit's data; the copy's permissions, its placement under its name, and refused targets.
#include <dirent.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <set>
#include <thread>

#include "check.h"
#include "kvt_fixture.h"

using namespace kvttest;

namespace {

constexpr int kKeys = 300;

std::string key_of(int i) { return "key" + std::to_string(i); }

// Every key holds the round's value; "round" holds the round number.
int write_round(KvtEnvHandle *env, int round) {
  std::vector<std::pair<std::string, std::string>> items;
  // The padding changes the value's size from round to round, between 0 and 240 dots: round 8
  // gives "round8" and 40 dots. A reader can rebuild the whole value from the round number.
  std::string value = "round" + std::to_string(round) + std::string(size_t(round % 7) * 40, '.');
  for (int i = 0; i < kKeys; i++) items.emplace_back(key_of(i), value);
  items.emplace_back("round", std::to_string(round));
  return put_all(env, items);
}

std::set<std::string> names_in(const std::string &dir) {
  std::set<std::string> out;
  // A directory that cannot be opened gives an empty set, the same as an empty one.
  if (DIR *d = opendir(dir.c_str())) {
    while (dirent *e = readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") out.insert(n);
    }
    closedir(d);
  }
  return out;
}

mode_t mode_of(const std::string &path) {
  // Zeroed first, so that a failed stat, besides failing the test, gives mode 0 and not stray
  // bytes.
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

class HotCopy : public ::testing::TestWithParam<unsigned> {};

TEST_P(HotCopy, ACopyTakenWhileAWriterRunsHoldsOneWholeCommit) {
  TempDir dir, copies;
  Env env;
  ASSERT_EQ(kvt_env_set_mapsize(env, 64 << 20), 0);
  ASSERT_EQ(env.open(dir.path(), GetParam() | KVT_ENV_NO_SYNC), 0);
  ASSERT_EQ(write_round(env, 0), 0);

  // The threads share only these and the environment: rounds is the last round fully written, stop
  // asks the writer to end, and failure carries its error code to the main thread, which does the
  // asserting.
  std::atomic<int> rounds{0};
  std::atomic<bool> stop{false};
  std::atomic<int> failure{0};
  std::thread writer([&] {
    for (int round = 1; !stop.load() && round < 100000; round++) {
      if (int rc = write_round(env, round)) {
        failure = rc;
        return;
      }
      // Stored only after the write has returned, so the database may already be one round ahead
      // of this count.
      rounds = round;
    }
  });
  std::vector<int> seen;
  for (int n = 0; n < 4; n++) {
    // Waiting for three more rounds makes each copy strictly newer. With before at 5, the previous
    // copy can hold round 6 at most, since the count lags by one, and this copy starts at 8 or
    // later. The wait also ends on a failure, as a stopped writer would never raise the count.
    int before = rounds.load();
    while (rounds.load() < before + 3 && !failure.load()) std::this_thread::yield();
    std::string target = copies.file("copy" + std::to_string(n));
    ASSERT_EQ(mkdir(target.c_str(), 0700), 0);
    ASSERT_EQ(kvt_env_copy(env, target.c_str()), 0);
  }
  // The writer uses env, so it is joined before anything else; its failure code is final only
  // then.
  stop = true;
  writer.join();
  ASSERT_EQ(failure.load(), 0);

  for (int n = 0; n < 4; n++) {
    std::string target = copies.file("copy" + std::to_string(n));
    // Listed before the copy is opened, so the set shows just what copying left there.
    EXPECT_EQ(names_in(target), std::set<std::string>{"data.kvt"}) << "no temporary file stays";
    Env copy;
    ASSERT_EQ(copy.open(target, KVT_READ_ONLY), 0);
    EXPECT_EQ(check_env(copy), "") << target;
    std::string round = get_one(copy, "round");
    std::string value = get_one(copy, key_of(0));
    // Comparing all keys with the first finds a mix of two rounds; the check against the "round"
    // key below then ties that value to the same commit.
    for (int i = 0; i < kKeys; i++) ASSERT_EQ(get_one(copy, key_of(i)), value) << target << " " << i;
    int r = std::stoi(round);
    EXPECT_EQ(value, "round" + round + std::string(size_t(r % 7) * 40, '.'));
    seen.push_back(r);
  }
  for (size_t i = 1; i < seen.size(); i++) EXPECT_GT(seen[i], seen[i - 1]) << "each copy is newer";
}

INSTANTIATE_TEST_SUITE_P(Modes, HotCopy, ::testing::Values(0u, KVT_ENV_WRITE_MAP),
    kvttest::env_mode_name);

struct ModeCase {
  const char *name;
  mode_t mode;
  unsigned flags;
};

class CopyPlacement : public ::testing::TestWithParam<ModeCase> {};

// The copy carries the environment's permissions (never more open than the data file) and
// appears under its own name only once it is complete.
TEST_P(CopyPlacement, TakesTheDataFilesModeAndItsName) {
  const ModeCase &c = GetParam();
  TempDir dir, out;
  // With this flag a path names the data file itself; without it, the path is a directory that
  // holds data.kvt. The source and the copy follow the same rule.
  bool no_subdir = c.flags & KVT_ENV_NO_SUBDIR;
  std::string env_path = no_subdir ? dir.file("store") : dir.path();
  std::string data_file = no_subdir ? env_path : dir.file("data.kvt");
  Env env;
  // Opened by the direct call because the case has to choose the file mode.
  ASSERT_EQ(kvt_env_open(env, env_path.c_str(), c.flags, c.mode), 0);
  ASSERT_EQ(put_all(env, {{"k", "v"}}), 0);
  std::string copy_path = no_subdir ? out.file("copied") : out.path();
  std::string copy_file = no_subdir ? copy_path : out.file("data.kvt");
  ASSERT_EQ(kvt_env_copy(env, copy_path.c_str()), 0);
  // Compared with the data file's actual mode, not with c.mode, since the process's umask may have
  // removed bits from it.
  EXPECT_EQ(mode_of(copy_file), mode_of(data_file));
  // Keeps the group and other bits that the case did not ask for. For 0640 the mask is 0037, so
  // group read passes and any other such bit fails.
  EXPECT_EQ(mode_of(copy_file) & 0077 & ~c.mode, 0u);
  EXPECT_EQ(names_in(out.path()), std::set<std::string>{no_subdir ? "copied" : "data.kvt"});
  Env copy;
  ASSERT_EQ(copy.open(copy_path, (c.flags & KVT_ENV_NO_SUBDIR) | KVT_READ_ONLY), 0);
  EXPECT_EQ(get_one(copy, "k"), "v");
}

INSTANTIATE_TEST_SUITE_P(Modes, CopyPlacement,
                         ::testing::Values(ModeCase{"owner_only", 0600, 0},
                                           ModeCase{"group_read", 0640, 0},
                                           ModeCase{"no_subdir", 0600, KVT_ENV_NO_SUBDIR}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(CopyTarget, AnExistingFileOrAMissingDirectoryIsRefused) {
  TempDir dir, out;
  Env env;
  ASSERT_EQ(env.open(dir.path()), 0);
  ASSERT_EQ(put_all(env, {{"k", "v"}}), 0);
  // The four bytes stand where the copy would go. They must survive the refusal unchanged, with no
  // temporary file beside them.
  write_file(out.file("data.kvt"), {'k', 'e', 'e', 'p'});
  EXPECT_EQ(kvt_env_copy(env, out.path().c_str()), EEXIST);
  EXPECT_EQ(read_file(out.file("data.kvt")), (std::vector<unsigned char>{'k', 'e', 'e', 'p'}));
  EXPECT_EQ(names_in(out.path()), std::set<std::string>{"data.kvt"});
  EXPECT_EQ(kvt_env_copy(env, out.file("missing").c_str()), ENOENT);
  EXPECT_EQ(kvt_env_copy(nullptr, out.path().c_str()), EINVAL);

  KvtTxnHandle *txn;
  ASSERT_EQ(kvt_txn_begin(env, nullptr, 0, &txn), 0);
  TempDir other;
  // The transaction is still open in this thread during the call, and is aborted only after the
  // target directory has been found empty.
  EXPECT_EQ(kvt_env_copy(env, other.path().c_str()), EDEADLK)
      << "the thread holding the write transaction cannot wait for it";
  EXPECT_EQ(names_in(other.path()), std::set<std::string>{});
  kvt_txn_abort(txn);
}

} // namespace
