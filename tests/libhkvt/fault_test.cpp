// Fault injection: each write, flush and allocation that a commit makes fails in turn (a
// full disk, an I/O error, a write cut short and then refused, memory running out). The
// commit reports the error, and the environment, reopened, holds the commit before, passes the
// consistency walk and takes new commits.
#include <unistd.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <map>

#include "check.h"
#include "file.h"
#include "kvt_fixture.h"

using namespace kvttest;
using kvt::SysCall;

namespace {

// ---- The workload: commits over the main database, a named database and a named database
// of sorted duplicates, with values that need overflow runs -----------------------------------
enum Db { Main, Names, Dups };
constexpr const char *kDbNames[] = {nullptr, "names", "dups"};
constexpr int kKeys = 300;
constexpr int kBig = 400; // values of two overflow pages each
constexpr int kBaseCommits = 8;
constexpr int kFailing = kBaseCommits + 1; // the commit whose calls fail

struct Change {
  Db db;
  std::string key, value;
  bool del = false;
};

std::string key_of(int i) { return "key" + std::to_string(1000 + i); }
std::string big_of(int i) { return "big" + std::to_string(1000 + i); }
std::string value_of(int i, int commit, size_t size) {
  std::string v = "v" + std::to_string(i) + "." + std::to_string(commit) + ":";
  v.resize(size, char('a' + (i + commit) % 26));
  return v;
}

std::vector<Change> changes_of(int commit) {
  std::vector<Change> c;
  if (commit == 1) {
    for (int i = 0; i < kKeys; i++) c.push_back({Main, key_of(i), value_of(i, 1, 100)});
    for (int i = 0; i < kBig; i++) c.push_back({Main, big_of(i), value_of(i, 1, 5000)});
    for (int i = 0; i < 60; i++) c.push_back({Names, key_of(i), value_of(i, 1, 40)});
    for (int i = 0; i < 40; i++)
      for (int j = 0; j < 4; j++) c.push_back({Dups, key_of(i), value_of(j, 1, 12)});
    return c;
  }
  for (int j = 0; j < 40; j++) {
    int i = (commit * 37 + j * 11) % kKeys;
    c.push_back({Main, key_of(i), value_of(i, commit, 60 + size_t(i % 5) * 30)});
  }
  for (int j = 0; j < 6; j++) c.push_back({Main, key_of((commit * 53 + j * 29) % kKeys), "", true});
  // The failing commit deletes every value held in an overflow run: its own free-page record
  // then needs one, the only memory a commit allocates when the pages it copies are there.
  for (int i = 0; i < kBig; i++) {
    if (commit == kFailing)
      c.push_back({Main, big_of(i), "", true});
    else if (i % 50 == commit)
      c.push_back({Main, big_of(i), value_of(i, commit, 5000 + size_t(commit) * 100)});
  }
  for (int j = 0; j < 5; j++)
    c.push_back({Names, key_of((commit * 7 + j) % 60), value_of(j, commit, 40)});
  c.push_back({Names, key_of((commit * 13) % 60), "", true});
  for (int j = 0; j < 3; j++)
    c.push_back({Dups, key_of((commit + j * 5) % 40), value_of(commit, commit, 12)});
  c.push_back({Dups, key_of(commit % 40), value_of(commit % 4, 1, 12), true});
  return c;
}

// The contents of every database, one entry per item ("db/key" or "dups/key/value").
using State = std::map<std::string, std::string>;

std::string entry_of(const Change &c) {
  std::string e = std::string(c.db == Main ? "main" : kDbNames[c.db]) + "/" + c.key;
  return c.db == Dups ? e + "/" + c.value : e;
}

void record_changes(State &state, const std::vector<Change> &changes) {
  for (const Change &c : changes) {
    if (c.del)
      state.erase(entry_of(c));
    else
      state[entry_of(c)] = c.db == Dups ? "" : c.value;
  }
}

State state_after(int commits) {
  State s;
  for (int n = 1; n <= commits; n++) record_changes(s, changes_of(n));
  return s;
}

int open_dbs(KvtTxnHandle *txn, KvtDbi dbi[3]) {
  dbi[Main] = 1;
  if (int rc = kvt_dbi_open(txn, kDbNames[Names], KVT_DB_CREATE, &dbi[Names])) return rc;
  return kvt_dbi_open(txn, kDbNames[Dups], KVT_DB_CREATE | KVT_DB_DUP_SORT, &dbi[Dups]);
}

// Begins a write transaction and makes the changes of the given commit in it.
int stage(KvtEnvHandle *env, int commit, KvtTxnHandle **out) {
  KvtTxnHandle *txn;
  if (int rc = kvt_txn_begin(env, nullptr, 0, &txn)) return rc;
  KvtDbi dbi[3];
  int rc = open_dbs(txn, dbi);
  for (const Change &c : changes_of(commit)) {
    if (rc) break;
    KvtValue key = val(c.key), data = val(c.value);
    if (!c.del)
      rc = kvt_put(txn, dbi[c.db], &key, &data, 0);
    else if ((rc = kvt_del(txn, dbi[c.db], &key, c.db == Dups ? &data : nullptr)) == KVT_NOTFOUND)
      rc = 0;
  }
  if (rc) {
    kvt_txn_abort(txn);
    return rc;
  }
  *out = txn;
  return 0;
}

int commit_number(KvtEnvHandle *env, int commit) {
  KvtTxnHandle *txn;
  if (int rc = stage(env, commit, &txn)) return rc;
  return kvt_txn_commit(txn);
}

State dump(KvtEnvHandle *env) {
  State s;
  KvtTxnHandle *txn;
  if (kvt_txn_begin(env, nullptr, KVT_READ_ONLY, &txn)) return {{"<error>", "begin"}};
  KvtDbi dbi[3];
  if (open_dbs(txn, dbi)) s["<error>"] = "open";
  for (int db : {Main, Names, Dups}) {
    KvtCursorHandle *mc;
    if (kvt_cursor_open(txn, dbi[db], &mc)) {
      s["<error>"] = "cursor";
      continue;
    }
    KvtValue key, data;
    int rc = kvt_cursor_get(mc, &key, &data, KVT_CUR_FIRST);
    for (; rc == 0; rc = kvt_cursor_get(mc, &key, &data, KVT_CUR_NEXT)) {
      Change c{Db(db), str(key), str(data)};
      // The main database also holds the records of the named ones.
      if (db == Main && (c.key == kDbNames[Names] || c.key == kDbNames[Dups])) continue;
      s[entry_of(c)] = db == Dups ? "" : c.value;
    }
    if (rc != KVT_NOTFOUND) s["<error>"] = kvt_strerror(rc);
    kvt_cursor_close(mc);
  }
  kvt_txn_abort(txn);
  return s;
}

// The first entry in which two states differ, for a readable failure; empty when they agree.
std::string difference(const State &got, const State &want) {
  auto g = got.begin(), w = want.begin();
  for (; g != got.end() && w != want.end(); ++g, ++w) {
    if (g->first != w->first) return "holds " + std::min(g->first, w->first) + " on one side only";
    if (g->second != w->second) return g->first + " holds " + g->second.substr(0, 40) + "...";
  }
  if (g != got.end()) return "holds " + g->first + " too";
  if (w != want.end()) return "lacks " + w->first;
  return "";
}

uint64_t last_txn(KvtEnvHandle *env) {
  KvtEnvInfo info;
  EXPECT_EQ(kvt_env_info(env, &info), 0);
  return info.last_txn_id;
}

// ---- Injection ---------------------------------------------------------------------------
constexpr size_t kCalls = 5; // kinds of SysCall

struct Injection {
  SysCall call;
  unsigned nth;     // the call of that kind, counted from 0 within the commit
  int error;        // what it fails with
  bool short_first; // the call moves half its bytes and its continuation fails instead
};

std::string describe(const Injection &in) {
  static constexpr const char *kinds[kCalls] = {"write", "read", "flush", "truncate", "allocation"};
  std::string s = std::string(kinds[size_t(in.call)]) + " " + std::to_string(in.nth);
  if (in.call != SysCall::Alloc) s += std::string(" ") + (in.error == ENOSPC ? "ENOSPC" : "EIO");
  return in.short_first ? s + " after a short write" : s;
}

// Counts the layer's calls by kind during a commit, and makes the planned one fail.
class Injector {
 public:
  explicit Injector(const Injection *plan) : plan_(plan) {}
  Injector(const Injector &) = delete; // the hook refers to this object
  Injector &operator=(const Injector &) = delete;
  int commit(KvtTxnHandle *txn) {
    kvt::kvt_set_fault_hook(&hook_);
    int rc = kvt_txn_commit(txn);
    kvt::kvt_set_fault_hook(nullptr);
    return rc;
  }
  unsigned count(SysCall call) const { return seen_[size_t(call)]; }

 private:
  static int before(void *ctx, SysCall call, size_t *len) {
    auto *self = static_cast<Injector *>(ctx);
    unsigned n = self->seen_[size_t(call)]++;
    const Injection *plan = self->plan_;
    if (!plan || call != plan->call) return 0;
    if (plan->short_first) {
      if (n == plan->nth) *len /= 2;
      return n == plan->nth + 1 ? plan->error : 0;
    }
    return n == plan->nth ? plan->error : 0;
  }

  const Injection *plan_;
  std::array<unsigned, kCalls> seen_{};
  kvt::FaultHook hook_{&Injector::before, this};
};

// ---- The test ----------------------------------------------------------------------------

struct Mode {
  const char *name;
  unsigned flags;
  unsigned min_writes;      // the dirty pages (copies into the writable map of an unsynced commit
                            // count too) and the meta page, unless they are written in the map
  unsigned flushes;         // the pages (with a writable map also the meta page), unless the meta
                            // page's descriptor writes synchronously
  unsigned min_allocations; // the free-page record's overflow run, unless pages lie in the map
};

class CommitFaults : public ::testing::TestWithParam<Mode> {
 protected:
  int open(Env &env, const std::string &dir) {
    EXPECT_EQ(kvt_env_set_mapsize(env, 16 << 20), 0);
    EXPECT_EQ(kvt_env_set_maxdbs(env, 4), 0);
    return env.open(dir, GetParam().flags);
  }
};

TEST_P(CommitFaults, EveryFailingCallOfACommitKeepsThePreviousCommit) {
  TempDir base;
  {
    Env env;
    ASSERT_EQ(open(env, base.path()), 0);
    for (int n = 1; n <= kBaseCommits; n++) ASSERT_EQ(commit_number(env, n), 0) << n;
    ASSERT_EQ(check_env(env), "");
  }
  const State before = state_after(kBaseCommits), after = state_after(kFailing);
  // Opens a fresh copy of the base in dir and stages the failing commit's changes.
  auto stage_on_copy = [&](Env &env, const TempDir &dir, KvtTxnHandle **txn) {
    std::filesystem::copy_file(base.file("data.kvt"), dir.file("data.kvt"));
    int rc = open(env, dir.path());
    return rc ? rc : stage(env, kFailing, txn);
  };

  // A commit that succeeds, to count the calls it makes.
  Injector counter(nullptr);
  {
    TempDir dir;
    Env env;
    KvtTxnHandle *txn;
    ASSERT_EQ(stage_on_copy(env, dir, &txn), 0);
    ASSERT_EQ(counter.commit(txn), 0);
  }
  std::array<unsigned, kCalls> calls{};
  for (size_t k = 0; k < kCalls; k++) calls[k] = counter.count(SysCall(k));
  EXPECT_GE(calls[size_t(SysCall::Write)], GetParam().min_writes);
  EXPECT_EQ(calls[size_t(SysCall::Flush)], GetParam().flushes);
  EXPECT_GE(calls[size_t(SysCall::Alloc)], GetParam().min_allocations);

  std::vector<Injection> plans;
  for (unsigned i = 0; i < calls[size_t(SysCall::Write)]; i++) {
    for (int error : {ENOSPC, EIO}) {
      plans.push_back({SysCall::Write, i, error, false});
      plans.push_back({SysCall::Write, i, error, true});
    }
  }
  for (unsigned i = 0; i < calls[size_t(SysCall::Flush)]; i++)
    for (int error : {ENOSPC, EIO}) plans.push_back({SysCall::Flush, i, error, false});
  for (unsigned i = 0; i < calls[size_t(SysCall::Alloc)]; i++)
    plans.push_back({SysCall::Alloc, i, ENOMEM, false});

  for (const Injection &plan : plans) {
    SCOPED_TRACE(describe(plan));
    TempDir dir;
    {
      Env env;
      KvtTxnHandle *txn;
      ASSERT_EQ(stage_on_copy(env, dir, &txn), 0);
      int rc = Injector(&plan).commit(txn);
      EXPECT_EQ(rc, plan.error) << kvt_strerror(rc);
      unsigned flags = 0;
      ASSERT_EQ(kvt_env_get_flags(env, &flags), 0);
      if (!(flags & KVT_ENV_FATAL)) {
        // Only a failed meta-page write ends the handle's use; otherwise it goes on as before.
        EXPECT_EQ(difference(dump(env), before), "");
        EXPECT_EQ(check_env(env), "");
      }
    }
    {
      Env env;
      ASSERT_EQ(open(env, dir.path()), 0);
      EXPECT_EQ(last_txn(env), uint64_t(kBaseCommits));
      EXPECT_EQ(difference(dump(env), before), "");
      ASSERT_EQ(check_env(env), "");
      ASSERT_EQ(commit_number(env, kFailing), 0);
    }
    Env env;
    ASSERT_EQ(open(env, dir.path()), 0);
    EXPECT_EQ(difference(dump(env), after), "");
    EXPECT_EQ(check_env(env), "");
    if (::testing::Test::HasFailure()) break;
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, CommitFaults,
                         ::testing::Values(Mode{"synced", 0, 2, 1, 1},
                                           Mode{"meta_unsynced", KVT_ENV_NO_META_SYNC, 2, 1, 1},
                                           Mode{"writable_map", KVT_ENV_WRITE_MAP, 0, 2, 0},
                                           Mode{"unsynced", KVT_ENV_NO_SYNC, 2, 0, 1}),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
