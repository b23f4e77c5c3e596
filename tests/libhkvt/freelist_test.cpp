// The free-page database as commits leave it: pages freed by one-change commits are reused
// without a page being lost or handed out while a reader's snapshot still reaches it; the
// small records that deletes leave are gathered into large ones (the free-page database stays
// one leaf); a commit that takes a newer record while it saves, after a reader ended during its
// transaction, still deletes every record it took before; a commit that gathers them and fails
// at any write keeps the commit before; and a file whose free pages an older writer left in
// many small records opens and goes on.
#include <cerrno>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <thread>

#include "check.h"
#include "file.h"
#include "kvt_fixture.h"

using namespace kvttest;

namespace {

using Model = std::map<std::string, std::string>;

std::string key_of(uint64_t i) {
  char b[16];
  snprintf(b, sizeof(b), "key%05llu", static_cast<unsigned long long>(i));
  return b;
}

std::string value_of(uint64_t i, size_t size) {
  std::string v = "value " + std::to_string(i) + " ";
  v.resize(size, char('a' + i % 26));
  return v;
}

// The free-page database of the latest commit: its records' page counts by transaction id,
// and its shape.
struct FreeRecords {
  std::map<uint64_t, uint64_t> counts;
  KvtStat stat{};
};

FreeRecords free_records(KvtEnvHandle *env) {
  FreeRecords out;
  TxnGuard t;
  EXPECT_EQ(kvt_txn_begin(env, nullptr, KVT_READ_ONLY, &t.txn), 0);
  EXPECT_EQ(kvt_stat(t.txn, 0, &out.stat), 0);
  KvtCursorHandle *c;
  EXPECT_EQ(kvt_cursor_open(t.txn, 0, &c), 0);
  KvtValue key, data;
  for (int rc = kvt_cursor_get(c, &key, &data, KVT_CUR_FIRST); rc == 0;
       rc = kvt_cursor_get(c, &key, &data, KVT_CUR_NEXT)) {
    uint64_t id, count;
    std::memcpy(&id, key.mv_data, sizeof(id));
    std::memcpy(&count, data.mv_data, sizeof(count));
    out.counts[id] = count;
  }
  kvt_cursor_close(c);
  return out;
}

int put_one(KvtEnvHandle *env, const std::string &k, const std::string &v) {
  return put_all(env, {{k, v}});
}

int delete_one(KvtEnvHandle *env, const std::string &k) {
  KvtTxnHandle *txn;
  if (int rc = kvt_txn_begin(env, nullptr, 0, &txn)) return rc;
  KvtValue key = val(k);
  if (int rc = kvt_del(txn, 1, &key, nullptr)) {
    kvt_txn_abort(txn);
    return rc;
  }
  return kvt_txn_commit(txn);
}

// ---- Many one-change commits against a model ------------------------------------------------

struct Workload {
  const char *name;
  unsigned flags;
  uint64_t items;        // loaded in one transaction first
  uint64_t commits;      // one change each
  unsigned put_percent;  // of the one-change commits; the others delete a present key
  unsigned big_percent;  // values that need an overflow run of several pages
  unsigned reader_every; // a reader takes a snapshot every so many commits (0: none)
  unsigned reader_keeps; // and keeps it for so many commits
  bool gathers;          // the free pages end up mostly in large records
};

class OneChangeCommits : public ::testing::TestWithParam<Workload> {};

// A reader in a thread of its own (a thread holds one snapshot at a time): it takes its
// snapshot when made, and on release reads it whole and tells whether it still holds what it
// held when taken.
class HeldReader {
 public:
  HeldReader(KvtEnvHandle *env, Model expected, uint64_t until)
      : until(until), expected_(std::move(expected)) {
    thread_ = std::thread([this, env] {
      KvtTxnHandle *txn = nullptr;
      int rc = kvt_txn_begin(env, nullptr, KVT_READ_ONLY, &txn);
      std::unique_lock<std::mutex> lock(mutex_);
      begun_ = true;
      begin_rc_ = rc;
      changed_.notify_all();
      changed_.wait(lock, [this] { return released_; });
      if (rc == 0) {
        same_ = main_contents(txn) == expected_;
        kvt_txn_abort(txn);
      }
    });
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return begun_; });
  }
  ~HeldReader() {
    if (thread_.joinable()) release();
  }
  int begin_rc() const { return begin_rc_; }
  bool release() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      released_ = true;
    }
    changed_.notify_all();
    thread_.join();
    return begin_rc_ == 0 && same_;
  }
  const uint64_t until;

 private:
  Model expected_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool begun_ = false, released_ = false, same_ = false;
  int begin_rc_ = 0;
  std::thread thread_;
};

TEST_P(OneChangeCommits, NoPageIsLostNorReusedWhileASnapshotReachesIt) {
  const Workload &w = GetParam();
  TempDir dir;
  Env env;
  ASSERT_EQ(kvt_env_set_mapsize(env, 256 << 20), 0);
  ASSERT_EQ(env.open(dir.path(), w.flags | KVT_ENV_NO_SYNC), 0);
  std::mt19937_64 rng(7);
  auto size = [&]() -> size_t { return rng() % 100 < w.big_percent ? 9000 + rng() % 8000 : 100; };
  Model model;
  std::vector<std::pair<std::string, std::string>> load;
  for (uint64_t i = 0; i < w.items; i++) {
    load.emplace_back(key_of(i), value_of(i, size()));
    model[load.back().first] = load.back().second;
  }
  ASSERT_EQ(put_all(env, load), 0);

  std::vector<std::unique_ptr<HeldReader>> readers;
  uint64_t next_key = w.items;
  for (uint64_t n = 1; n <= w.commits; n++) {
    if (w.reader_every && n % w.reader_every == 0) {
      readers.push_back(std::make_unique<HeldReader>(env, model, n + w.reader_keeps));
      ASSERT_EQ(readers.back()->begin_rc(), 0);
    }
    if (model.empty() || rng() % 100 < w.put_percent) {
      std::string k = rng() % 2 ? key_of(next_key++) : key_of(rng() % next_key);
      std::string v = value_of(n, size());
      ASSERT_EQ(put_one(env, k, v), 0) << n;
      model[k] = v;
    } else {
      auto it = model.lower_bound(key_of(rng() % next_key));
      if (it == model.end()) it = model.begin();
      std::string k = it->first;
      ASSERT_EQ(delete_one(env, k), 0) << n;
      model.erase(k);
    }
    for (auto it = readers.begin(); it != readers.end();) {
      if ((*it)->until > n) {
        ++it;
        continue;
      }
      ASSERT_TRUE((*it)->release()) << "the snapshot of a reader changed under it by commit " << n;
      it = readers.erase(it);
    }
    if (n % 97 == 0 || n == w.commits) {
      ASSERT_EQ(check_env(env), "") << "after commit " << n;
      ASSERT_TRUE(main_contents(env) == model) << "after commit " << n;
    }
  }
  readers.clear();
  if (w.gathers) {
    FreeRecords free = free_records(env);
    EXPECT_EQ(free.stat.depth, 1u) << "the free-page records fit one leaf: " << free.counts.size();
    EXPECT_GT(free.stat.overflow_pages, 0u) << "freed pages are gathered into large records";
  }
  // Reopened, the file holds the same, and goes on.
  env.close();
  ASSERT_EQ(env.open(dir.path(), w.flags | KVT_ENV_NO_SYNC), 0);
  EXPECT_TRUE(main_contents(env) == model);
  ASSERT_EQ(put_one(env, "after", "reopen"), 0);
  EXPECT_EQ(check_env(env), "");
}

INSTANTIATE_TEST_SUITE_P(
    Workloads, OneChangeCommits,
    ::testing::Values(
        // Deleting everything one key at a time: every commit frees more than it takes.
        Workload{"deletes", 0, 12000, 12000, 0, 0, 0, 0, true},
        Workload{"deletes_in_a_writable_map", KVT_ENV_WRITE_MAP, 12000, 12000, 0, 0, 0, 0, true},
        // Readers hold snapshots across hundreds of commits, overlapping.
        Workload{"deletes_under_readers", 0, 8000, 6000, 10, 0, 150, 400, false},
        // Growing again after the deletes: the large records are taken.
        Workload{"mixed_under_readers", 0, 6000, 8000, 55, 0, 300, 250, false},
        // Values over several pages need runs of consecutive free pages.
        Workload{"big_values_under_readers", 0, 1500, 3000, 50, 20, 200, 120, false}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- A reader that ends while a write transaction is open --------------------------------

// The oldest snapshot can move on while a write transaction is open: its first pages came from
// the records reusable then, and its commit gathers those records (the oldest snapshot it found
// is kept for the transaction), but once the reclaimed pages run out while the commit saves the
// free-page state, the record taken next is looked for with the newest oldest snapshot, and can
// be newer than every record taken before. The pages left over are then written back under that
// newer record's key; every record taken before must still go. (A commit once kept the record
// under the highest key it took first, to be replaced in place by the write-back; here the
// write-back went under the newer key only, so the kept record stayed listing pages that were
// in use again, which the consistency walk reports.)
//
// The run, for a given number of filling commits and of changes in the last transaction:
// reader 0 keeps the snapshot before the commit that frees a big value's overflow pages (its
// record holds more pages than a one-change commit uses), reader 1 the one after it; the
// filling commits leave their records, which reader 1 keeps from reuse, in the free-page
// database (so that it is nearly as full as a leaf holds, and the commit saving it splits its
// leaf); reader 0 ends; a write transaction makes its changes (taking the big value's record),
// reader 1 ends, and the transaction commits, which then takes a filling commit's record while
// it saves. Returns the consistency walk's fault after that commit and one more.
std::string commit_as_a_reader_ends(uint64_t fill, unsigned changes) {
  TempDir dir;
  Env env;
  EXPECT_EQ(kvt_env_set_mapsize(env, 64 << 20), 0);
  EXPECT_EQ(env.open(dir.path(), KVT_ENV_NO_SYNC), 0);
  Model model;
  std::vector<std::pair<std::string, std::string>> load;
  for (uint64_t i = 0; i < 2000; i++) load.emplace_back(key_of(i), value_of(i, 100));
  load.emplace_back("big", std::string(5000, 'b'));
  EXPECT_EQ(put_all(env, load), 0);
  for (auto &[k, v] : load) model[k] = v;
  auto change = [&](uint64_t i, uint64_t n) {
    std::string k = key_of(i % 2000), v = value_of(n, 100);
    EXPECT_EQ(put_one(env, k, v), 0);
    model[k] = v;
  };
  for (uint64_t n = 0; n < 10; n++) change(n * 37, n);
  auto reader0 = std::make_unique<HeldReader>(env, model, 0);
  change(11 * 37, 11);
  EXPECT_EQ(put_one(env, "big", "small"), 0);
  model["big"] = "small";
  auto reader1 = std::make_unique<HeldReader>(env, model, 0);
  for (uint64_t n = 0; n < fill; n++) change(n * 53 + 5, 100 + n);
  EXPECT_TRUE(reader0->release()) << "reader 0's snapshot changed";

  TxnGuard txn;
  EXPECT_EQ(kvt_txn_begin(env, nullptr, 0, &txn.txn), 0);
  for (unsigned c = 0; c < changes; c++) {
    std::string k = key_of((c * 401 + 3) % 2000), v = value_of(9000 + c, 100);
    KvtValue key = val(k), data = val(v);
    EXPECT_EQ(kvt_put(txn.txn, 1, &key, &data, 0), 0);
    model[k] = v;
  }
  EXPECT_TRUE(reader1->release()) << "reader 1's snapshot changed";
  EXPECT_EQ(kvt_txn_commit(txn.release()), 0);
  std::string fault = check_env(env);
  if (!fault.empty()) return "the commit: " + fault;
  change(7, 7777);
  fault = check_env(env);
  if (!fault.empty()) return "the commit after: " + fault;
  EXPECT_TRUE(main_contents(env) == model);
  return "";
}

// Every number of filling commits in a range, so that the commit runs out of reclaimed pages
// while it saves for some of them even when the pages' layout changes: with the store as it is,
// for fills 78 (3 changes), 112, 113 and 145 (2 changes), where the store that kept the record
// failed the walk ("names page 26, reached before").
TEST(CommitAsAReaderEnds, EveryRecordTakenGoesAndNoPageIsFreeAndInUse) {
  for (unsigned changes : {2u, 3u}) {
    for (uint64_t fill = 70; fill <= 150; fill++) {
      SCOPED_TRACE(std::to_string(fill) + " filling commits, " + std::to_string(changes) +
                   " changes");
      EXPECT_EQ(commit_as_a_reader_ends(fill, changes), "");
    }
  }
}

// ---- Write-backs that need more records than the commit took -------------------------------

// Values of very different sizes replaced in turn, one commit each. A commit that takes two
// large records (newest first, as large records are taken) and leaves most of their pages over
// can have more numbers to write back than the records' keys hold; it adds free keys below the
// lowest key taken. The store once took the first key taken for the lowest, added a key it had
// taken already, planned two write-back records under it, and the commit failed with
// KVT_CORRUPTED (that record's size was not the one planned); here at the eighth change.
TEST(WriteBack, RecordsUnderMoreKeysThanTakenEachHaveAKeyOfTheirOwn) {
  TempDir dir;
  Env env;
  ASSERT_EQ(kvt_env_set_mapsize(env, 256 << 20), 0);
  ASSERT_EQ(env.open(dir.path(), KVT_ENV_NO_SYNC), 0);
  std::vector<std::pair<std::string, std::string>> load;
  for (uint64_t i = 0; i < 200; i++) load.emplace_back(key_of(i), value_of(i, 300));
  ASSERT_EQ(put_all(env, load), 0);
  Model model(load.begin(), load.end());
  const std::pair<const char *, size_t> changes[] = {
      {"k3", 2000000}, {"k3", 3000000}, {"k3", 500000}, {"k1", 3000000},
      {"k1", 70000},   {"k1", 70000},   {"k1", 10},     {"k2", 500000}};
  uint64_t n = 0;
  for (const auto &[k, size] : changes) {
    const std::string v = value_of(n++, size);
    ASSERT_EQ(put_one(env, k, v), 0) << "change " << n << ": " << k << " of " << size << " bytes";
    model[k] = v;
    ASSERT_EQ(check_env(env), "") << "after change " << n;
  }
  EXPECT_TRUE(main_contents(env) == model);
}

// ---- A failing commit that gathers small records --------------------------------------------

// Counts a commit's writes and makes the chosen one fail (after moving half its bytes when
// cut short).
struct WriteFault {
  unsigned fail_at = ~0u;
  bool cut_short = false;
  unsigned seen = 0;
  static int before(void *ctx, kvt::SysCall call, size_t *len) {
    auto *self = static_cast<WriteFault *>(ctx);
    if (call != kvt::SysCall::Write) return 0;
    unsigned n = self->seen++;
    if (self->cut_short && n == self->fail_at) *len /= 2;
    return n == self->fail_at + (self->cut_short ? 1 : 0) ? EIO : 0;
  }
  int commit(KvtTxnHandle *txn) {
    kvt::FaultHook hook{&WriteFault::before, this};
    kvt::kvt_set_fault_hook(&hook);
    int rc = kvt_txn_commit(txn);
    kvt::kvt_set_fault_hook(nullptr);
    return rc;
  }
};

TEST(GatheringCommit, FailingAtAnyWriteKeepsTheCommitBefore) {
  TempDir base;
  const std::string gathered_key = key_of(0);
  Model before;
  {
    Env env;
    ASSERT_EQ(kvt_env_set_mapsize(env, 64 << 20), 0);
    ASSERT_EQ(env.open(base.path()), 0);
    std::vector<std::pair<std::string, std::string>> load;
    for (uint64_t i = 0; i < 3000; i++) load.emplace_back(key_of(i), value_of(i, 100));
    ASSERT_EQ(put_all(env, load), 0);
    // A reader keeps 400 deletes from reusing pages: each leaves a small record behind.
    TxnGuard reader;
    ASSERT_EQ(kvt_txn_begin(env, nullptr, KVT_READ_ONLY, &reader.txn), 0);
    for (uint64_t i = 1; i <= 400; i++) ASSERT_EQ(delete_one(env, key_of(i * 7)), 0);
    before = main_contents(env);
    EXPECT_GE(free_records(env).counts.size(), 400u);
  }
  auto stage = [&](Env &env, const TempDir &dir, KvtTxnHandle **txn) {
    std::filesystem::copy_file(base.file("data.kvt"), dir.file("data.kvt"));
    EXPECT_EQ(env.open(dir.path()), 0);
    EXPECT_EQ(kvt_txn_begin(env, nullptr, 0, txn), 0);
    KvtValue key = val(gathered_key);
    EXPECT_EQ(kvt_del(*txn, 1, &key, nullptr), 0);
  };
  Model after = before;
  after.erase(gathered_key);

  WriteFault counter;
  {
    TempDir dir;
    Env env;
    KvtTxnHandle *txn;
    stage(env, dir, &txn);
    ASSERT_EQ(counter.commit(txn), 0);
    FreeRecords free = free_records(env);
    EXPECT_LT(free.counts.size(), 20u) << "the commit gathered the small records";
    EXPECT_GT(free.stat.overflow_pages, 0u);
    EXPECT_EQ(check_env(env), "");
  }
  ASSERT_GE(counter.seen, 3u) << "pages in more than one run, and the meta page";
  for (unsigned at = 0; at < counter.seen; at++) {
    for (bool cut_short : {false, true}) {
      SCOPED_TRACE("write " + std::to_string(at) + (cut_short ? " cut short" : ""));
      TempDir dir;
      {
        Env env;
        KvtTxnHandle *txn;
        stage(env, dir, &txn);
        WriteFault fault{at, cut_short};
        EXPECT_EQ(fault.commit(txn), EIO);
      }
      Env env;
      ASSERT_EQ(env.open(dir.path()), 0);
      EXPECT_TRUE(main_contents(env) == before);
      ASSERT_EQ(check_env(env), "");
      ASSERT_EQ(delete_one(env, gathered_key), 0);
      EXPECT_TRUE(main_contents(env) == after);
      ASSERT_EQ(check_env(env), "");
      // Go on: the gathered pages serve later commits.
      for (uint64_t i = 1; i <= 50; i++) ASSERT_EQ(put_one(env, key_of(i * 7), "back"), 0);
      ASSERT_EQ(check_env(env), "");
      if (::testing::Test::HasFailure()) return;
    }
  }
}

// ---- A file written by an older writer -----------------------------------------------------

// The file was written by the store before free pages were gathered: 100 items of 100 bytes
// loaded in one transaction, then the items (n * 37) % 100 for n = 0 to 59 deleted one per
// transaction, a reader holding its snapshot over deletes 50 to 56. Its free-page database
// holds nine small records, one of them pages a commit took and did not use.
TEST(OlderFile, SmallRecordsOfAnOlderWriterAreReusedAndGathered) {
  TempDir dir;
  write_file(dir.file("data.kvt"),
             read_file(std::string(KVT_TEST_DATA) + "/free_pages_in_small_records.kvt"));
  Env env;
  ASSERT_EQ(env.open(dir.path()), 0);
  ASSERT_EQ(check_env(env), "");
  Model model;
  for (uint64_t n = 60; n < 100; n++) model[key_of(n * 37 % 100)] = value_of(n * 37 % 100, 100);
  ASSERT_TRUE(main_contents(env) == model);
  FreeRecords old = free_records(env);
  ASSERT_EQ(old.counts.size(), 9u);
  auto last_page = [&] {
    KvtEnvInfo info;
    EXPECT_EQ(kvt_env_info(env, &info), 0);
    return info.last_page;
  };
  const uint64_t file_end = last_page();

  // Deletes, one per commit: the older records' pages serve them, the file does not grow.
  for (uint64_t n = 60; n < 90; n++) {
    std::string k = key_of(n * 37 % 100);
    ASSERT_EQ(delete_one(env, k), 0);
    model.erase(k);
    ASSERT_EQ(check_env(env), "") << n;
  }
  EXPECT_EQ(last_page(), file_end);
  EXPECT_TRUE(free_records(env).counts.begin()->first > old.counts.rbegin()->first)
      << "every record of the older writer was taken";
  for (uint64_t i = 0; i < 300; i++) {
    std::string k = key_of(1000 + i), v = value_of(i, 100);
    ASSERT_EQ(put_one(env, k, v), 0);
    model[k] = v;
  }
  ASSERT_EQ(check_env(env), "");
  EXPECT_TRUE(main_contents(env) == model);
}

} // namespace
