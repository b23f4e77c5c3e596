// Child transactions: commit into the parent and abort, pages changed by both, the parent's
// cursors after either outcome, failures that reach the parent, free pages taken and given
// back inside a child, and the dirty-list limit of a merge.
#include <unistd.h>

#include <cerrno>
#include <map>

#include "case_name.h"
#include "check.h"
#include "internal.h"
#include "kvt_fixture.h"

using namespace kvttest;

namespace {

std::string read_in(KvtTxnHandle *txn, const std::string &k) {
  KvtValue key = val(k), data;
  int rc = kvt_get(txn, 1, &key, &data);
  return rc == 0 ? str(data) : rc == KVT_NOTFOUND ? "<missing>" : "<error " + std::to_string(rc) + ">";
}

int put(KvtTxnHandle *txn, const std::string &k, const std::string &v) {
  KvtValue key = val(k), data = val(v);
  return kvt_put(txn, 1, &key, &data, 0);
}

int del(KvtTxnHandle *txn, const std::string &k) {
  KvtValue key = val(k);
  return kvt_del(txn, 1, &key, nullptr);
}

std::string key_of(int i) {
  char buf[16];
  snprintf(buf, sizeof(buf), "k%05d", i);
  return buf;
}

// Every item of the main database, in order.
std::map<std::string, std::string> contents(KvtTxnHandle *txn) {
  std::map<std::string, std::string> out;
  KvtCursorCouple c;
  kvt::kvt_cursor_init(&c.mc, txn, 1, nullptr);
  KvtValue key, data;
  int rc = kvt::kvt_cursor_first(&c.mc, &key, &data);
  while (rc == 0) {
    out[str(key)] = str(data);
    rc = kvt::kvt_cursor_next(&c.mc, &key, &data, KVT_CUR_NEXT);
  }
  EXPECT_EQ(rc, KVT_NOTFOUND);
  return out;
}

std::map<std::string, std::string> committed(KvtEnvHandle *env) {
  KvtTxnHandle *txn;
  EXPECT_EQ(kvt_txn_begin(env, nullptr, KVT_READ_ONLY, &txn), 0);
  auto out = contents(txn);
  kvt_txn_abort(txn);
  return out;
}

class NestedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(kvt_env_set_mapsize(env_, 256 << 20), 0);
    ASSERT_EQ(env_.open(dir_.path(), KVT_ENV_NO_SYNC), 0);
    KvtTxnHandle *txn;
    ASSERT_EQ(kvt_txn_begin(env_, nullptr, 0, &txn), 0);
    for (int i = 0; i < 400; i += 2) {
      ASSERT_EQ(put(txn, key_of(i), "base" + std::to_string(i)), 0);
      model_[key_of(i)] = "base" + std::to_string(i);
    }
    ASSERT_EQ(kvt_txn_commit(txn), 0);
  }

  TempDir dir_;
  Env env_;
  std::map<std::string, std::string> model_;
};

struct Outcome {
  const char *name;
  bool commit_child;
};

class ChildOutcome : public NestedTest, public ::testing::WithParamInterface<Outcome> {};

// The child inserts, overwrites and deletes, splitting and merging pages the parent changed
// too; the parent then holds the child's state or its own.
TEST_P(ChildOutcome, ParentHoldsTheChildsStateOrItsOwn) {
  TxnGuard parent;
  ASSERT_EQ(kvt_txn_begin(env_, nullptr, 0, &parent.txn), 0);
  for (int i = 1; i < 400; i += 4) {
    ASSERT_EQ(put(parent.txn, key_of(i), "parent"), 0);
    model_[key_of(i)] = "parent";
  }
  std::map<std::string, std::string> before_child = model_;

  KvtTxnHandle *child;
  ASSERT_EQ(kvt_txn_begin(env_, parent.txn, 0, &child), 0);
  EXPECT_EQ(read_in(child, key_of(1)), "parent") << "the child sees its parent's changes";
  for (int i = 3; i < 400; i += 4) {
    ASSERT_EQ(put(child, key_of(i), std::string(300, 'c')), 0);
    model_[key_of(i)] = std::string(300, 'c');
  }
  for (int i = 0; i < 200; i += 2) {
    ASSERT_EQ(del(child, key_of(i)), 0);
    model_.erase(key_of(i));
  }
  ASSERT_EQ(put(child, key_of(1), "child"), 0);
  model_[key_of(1)] = "child";
  ASSERT_EQ(put(child, "big", std::string(20000, 'B')), 0);
  model_["big"] = std::string(20000, 'B');
  EXPECT_EQ(contents(child), model_);

  if (GetParam().commit_child) {
    ASSERT_EQ(kvt_txn_commit(child), 0);
  } else {
    kvt_txn_abort(child);
    model_ = before_child;
  }
  EXPECT_EQ(contents(parent.txn), model_);
  ASSERT_EQ(kvt_txn_commit(parent.release()), 0);
  EXPECT_EQ(committed(env_), model_);
  EXPECT_EQ(check_env(env_), "");
}

INSTANTIATE_TEST_SUITE_P(Outcomes, ChildOutcome,
                         ::testing::Values(Outcome{"commit", true}, Outcome{"abort", false}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(NestedTest, APageChangedByParentAndChildEndsWithTheChildsCopy) {
  TxnGuard parent;
  ASSERT_EQ(kvt_txn_begin(env_, nullptr, 0, &parent.txn), 0);
  ASSERT_EQ(put(parent.txn, key_of(10), "parent"), 0);
  KvtCursorCouple c;
  kvt::kvt_cursor_init(&c.mc, parent.txn, 1, nullptr);
  std::string k10 = key_of(10);
  KvtValue key = val(k10), data;
  int exact = 0;
  ASSERT_EQ(kvt::kvt_cursor_set(&c.mc, &key, &data, KVT_CUR_SEEK, &exact), 0);
  kvt::Page *parents = c.mc.mc_pg[c.mc.mc_top];
  uint64_t pgno = kvt::hdr(parents)->mp_pgno;
  ASSERT_TRUE(kvt::is_dirty(parents));

  KvtTxnHandle *child;
  ASSERT_EQ(kvt_txn_begin(env_, parent.txn, 0, &child), 0);
  ASSERT_EQ(put(child, key_of(10), "child!"), 0);
  kvt::Page *childs;
  ASSERT_EQ(kvt::kvt_page_get(child, pgno, &childs), 0);
  EXPECT_NE(childs, parents) << "the child changed a private copy";
  EXPECT_EQ(read_in(parent.txn, key_of(10)), "parent") << "the parent's page is untouched";
  ASSERT_EQ(kvt_txn_commit(child), 0);

  kvt::Page *now;
  ASSERT_EQ(kvt::kvt_page_get(parent.txn, pgno, &now), 0);
  EXPECT_EQ(now, childs) << "the parent took the child's buffer";
  EXPECT_EQ(read_in(parent.txn, key_of(10)), "child!");
  ASSERT_EQ(kvt_txn_commit(parent.release()), 0);
  EXPECT_EQ(get_one(env_, key_of(10)), "child!");
  EXPECT_EQ(check_env(env_), "");
}

struct CursorCase {
  const char *name;
  bool commit_child;
  const char *expect; // the key the parent's cursor stands on afterwards
};

class ParentCursor : public NestedTest, public ::testing::WithParamInterface<CursorCase> {};

// The child splits and merges the pages under the parent's cursor and deletes its item;
// afterwards the cursor stands where its copy stood in the child, or where it stood before.
TEST_P(ParentCursor, FollowsTheChildOrIsRestored) {
  const CursorCase &p = GetParam();
  TxnGuard parent;
  ASSERT_EQ(kvt_txn_begin(env_, nullptr, 0, &parent.txn), 0);
  ASSERT_EQ(put(parent.txn, key_of(201), "parent"), 0);
  KvtCursorHandle *cur;
  ASSERT_EQ(kvt_cursor_open(parent.txn, 1, &cur), 0);
  std::string k200 = key_of(200);
  KvtValue key = val(k200), data;
  ASSERT_EQ(kvt_cursor_get(cur, &key, &data, KVT_CUR_SEEK), 0);
  KvtCursorHandle before = *cur;

  KvtTxnHandle *child;
  ASSERT_EQ(kvt_txn_begin(env_, parent.txn, 0, &child), 0);
  for (int i = 1; i < 200; i += 2) ASSERT_EQ(put(child, key_of(i), std::string(200, 'n')), 0);
  ASSERT_EQ(del(child, key_of(200)), 0);
  for (int i = 202; i < 400; i += 2) ASSERT_EQ(del(child, key_of(i)), 0);
  if (p.commit_child)
    ASSERT_EQ(kvt_txn_commit(child), 0);
  else
    kvt_txn_abort(child);

  if (!p.commit_child) {
    EXPECT_EQ(cur->mc_snum, before.mc_snum);
    for (unsigned i = 0; i < before.mc_snum; i++) {
      EXPECT_EQ(cur->mc_pg[i], before.mc_pg[i]) << "level " << i;
      EXPECT_EQ(cur->mc_ki[i], before.mc_ki[i]) << "level " << i;
    }
  }
  ASSERT_EQ(kvt_cursor_get(cur, &key, &data, KVT_CUR_CURRENT), 0);
  EXPECT_EQ(str(key), p.expect);
  ASSERT_EQ(kvt_cursor_get(cur, &key, &data, KVT_CUR_NEXT), p.commit_child ? KVT_NOTFOUND : 0)
      << "the cursor walks the parent's current tree";
  kvt_cursor_close(cur);
  ASSERT_EQ(kvt_txn_commit(parent.release()), 0);
  EXPECT_EQ(check_env(env_), "");
}

INSTANTIATE_TEST_SUITE_P(Outcomes, ParentCursor,
                         ::testing::Values(CursorCase{"commit", true, "k00201"},
                                           CursorCase{"abort", false, "k00200"}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(NestedTest, BeginRefusesWhatCannotNest) {
  TxnGuard reader;
  ASSERT_EQ(kvt_txn_begin(env_, nullptr, KVT_READ_ONLY, &reader.txn), 0);
  KvtTxnHandle *child = nullptr;
  EXPECT_EQ(kvt_txn_begin(env_, reader.txn, 0, &child), EINVAL) << "a reader has no children";
  TxnGuard parent;
  ASSERT_EQ(kvt_txn_begin(env_, nullptr, 0, &parent.txn), 0);
  EXPECT_EQ(kvt_txn_begin(env_, parent.txn, KVT_READ_ONLY, &child), EINVAL);
  ASSERT_EQ(kvt_txn_begin(env_, parent.txn, 0, &child), 0);
  KvtTxnHandle *second = nullptr;
  EXPECT_EQ(kvt_txn_begin(env_, parent.txn, 0, &second), EINVAL) << "one child at a time";
  kvt_txn_abort(child);
  ASSERT_EQ(kvt_txn_begin(env_, parent.txn, 0, &child), 0) << "after an abort another may begin";
  ASSERT_EQ(kvt_txn_commit(child), 0);

  TempDir mapdir;
  Env mapped;
  ASSERT_EQ(mapped.open(mapdir.path(), KVT_ENV_WRITE_MAP), 0);
  TxnGuard mparent;
  ASSERT_EQ(kvt_txn_begin(mapped, nullptr, 0, &mparent.txn), 0);
  EXPECT_EQ(kvt_txn_begin(mapped, mparent.txn, 0, &child), EINVAL) << "not with a writable map";
}

struct FailureCase {
  const char *name;
  bool commit_child_first; // else the parent's commit meets the child still open
};

class ChildFailure : public ::testing::TestWithParam<FailureCase> {};

// A child whose update failed cannot hand a partial state to its parent: the parent fails
// too, and its commit changes nothing.
TEST_P(ChildFailure, ReachesTheParentsCommit) {
  TempDir dir;
  Env env;
  ASSERT_EQ(kvt_env_set_mapsize(env, 64 * size_t(sysconf(_SC_PAGESIZE))), 0);
  ASSERT_EQ(env.open(dir.path(), KVT_ENV_NO_SYNC), 0);
  ASSERT_EQ(put_all(env, {{"kept", "yes"}}), 0);
  KvtTxnHandle *parent;
  ASSERT_EQ(kvt_txn_begin(env, nullptr, 0, &parent), 0);
  ASSERT_EQ(put(parent, "from-parent", "p"), 0);
  KvtTxnHandle *child;
  ASSERT_EQ(kvt_txn_begin(env, parent, 0, &child), 0);
  int rc = 0;
  for (int i = 0; i < 1000 && rc == 0; i++) rc = put(child, key_of(i), std::string(1000, 'x'));
  ASSERT_EQ(rc, KVT_MAP_FULL);
  if (GetParam().commit_child_first) {
    EXPECT_EQ(kvt_txn_commit(child), EINVAL);
  }
  EXPECT_NE(kvt_txn_commit(parent), 0) << "the parent does not commit without its child";
  EXPECT_EQ(committed(env), (std::map<std::string, std::string>{{"kept", "yes"}}));
  ASSERT_EQ(put_all(env, {{"after", "ok"}}), 0) << "the writer lock was released";
  EXPECT_EQ(check_env(env), "");
}

INSTANTIATE_TEST_SUITE_P(Order, ChildFailure,
                         ::testing::Values(FailureCase{"child_committed", true},
                                           FailureCase{"child_left_open", false}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(NestedTest, AParentCommitTakesAlongAHealthyOpenChild) {
  KvtTxnHandle *parent, *child;
  ASSERT_EQ(kvt_txn_begin(env_, nullptr, 0, &parent), 0);
  ASSERT_EQ(kvt_txn_begin(env_, parent, 0, &child), 0);
  ASSERT_EQ(put(child, "from-child", "c"), 0);
  ASSERT_EQ(kvt_txn_commit(parent), 0);
  EXPECT_EQ(get_one(env_, "from-child"), "c");
}

// A parent whose main database took new flags (as opening it with them does) commits them
// even when its child, which starts without that state, changed no page.
TEST(NestedFlags, AParentKeepsItsStateThroughAChildThatChangedNothing) {
  TempDir dir;
  Env env;
  ASSERT_EQ(env.open(dir.path(), KVT_ENV_NO_SYNC), 0);
  KvtTxnHandle *parent, *child;
  ASSERT_EQ(kvt_txn_begin(env, nullptr, 0, &parent), 0);
  parent->mt_dbs[kvt::MAIN_DBI].md_flags |= KVT_DB_INTEGER_KEY;
  parent->mt_flags |= kvt::KVT_TXN_DIRTY;
  ASSERT_EQ(kvt_txn_begin(env, parent, 0, &child), 0);
  EXPECT_EQ(read_in(child, "k"), "<missing>");
  ASSERT_EQ(kvt_txn_commit(child), 0);
  ASSERT_EQ(kvt_txn_commit(parent), 0);
  TxnGuard reader;
  ASSERT_EQ(kvt_txn_begin(env, nullptr, KVT_READ_ONLY, &reader.txn), 0);
  EXPECT_EQ(reader.txn->mt_dbs[kvt::MAIN_DBI].md_flags & KVT_DB_INTEGER_KEY, KVT_DB_INTEGER_KEY);
}

// Grandchildren merge into a parent that is itself a child: pages the grandchild copied from
// either ancestor, and its new pages, all reach the top.
TEST_F(NestedTest, ThreeLevelsCommitAndAbortIndependently) {
  TxnGuard top;
  ASSERT_EQ(kvt_txn_begin(env_, nullptr, 0, &top.txn), 0);
  ASSERT_EQ(put(top.txn, key_of(1), "top"), 0);
  KvtTxnHandle *mid, *low;
  ASSERT_EQ(kvt_txn_begin(env_, top.txn, 0, &mid), 0);
  ASSERT_EQ(put(mid, key_of(3), "mid"), 0);
  ASSERT_EQ(kvt_txn_begin(env_, mid, 0, &low), 0);
  ASSERT_EQ(put(low, key_of(5), "aborted"), 0);
  kvt_txn_abort(low);
  ASSERT_EQ(kvt_txn_begin(env_, mid, 0, &low), 0);
  for (int i = 5; i < 400; i += 4) ASSERT_EQ(put(low, key_of(i), "low"), 0);
  ASSERT_EQ(put(low, key_of(1), "low"), 0);
  ASSERT_EQ(put(low, key_of(3), "low"), 0);
  ASSERT_EQ(kvt_txn_commit(low), 0);
  EXPECT_EQ(read_in(mid, key_of(3)), "low");
  ASSERT_EQ(kvt_txn_commit(mid), 0);
  ASSERT_EQ(kvt_txn_commit(top.release()), 0);
  auto now = committed(env_);
  EXPECT_EQ(now[key_of(1)], "low");
  EXPECT_EQ(now[key_of(3)], "low");
  EXPECT_EQ(now[key_of(5)], "low");
  EXPECT_EQ(now.size(), model_.size() + 2 + 99);
  EXPECT_EQ(check_env(env_), "");
}

// With freed pages of earlier commits waiting for reuse, a child takes some of them. An
// aborted child gives them back to the parent; a committed one hands its remainder on. Either
// way every page of the file is in use or listed free exactly once.
TEST_F(NestedTest, ReclaimedPagesTakenInAChildAreAccountedForEitherWay) {
  for (bool commit_child : {false, true}) {
    // A reader keeps the rounds from reusing pages, so that each leaves a record behind.
    TxnGuard reader;
    ASSERT_EQ(kvt_txn_begin(env_, nullptr, KVT_READ_ONLY, &reader.txn), 0);
    for (int round = 0; round < 6; round++) {
      std::vector<std::pair<std::string, std::string>> items;
      for (int i = 0; i < 400; i += 2) items.emplace_back(key_of(i), std::string(100, char('a' + round)));
      ASSERT_EQ(put_all(env_, items), 0);
    }
    kvt_txn_abort(reader.release());
    KvtTxnHandle *parent, *child;
    ASSERT_EQ(kvt_txn_begin(env_, nullptr, 0, &parent), 0);
    ASSERT_EQ(put(parent, key_of(0), "parent"), 0);
    ASSERT_NE(env_.get()->me_pghead, nullptr) << "the parent holds reclaimed pages";
    uint64_t held = env_.get()->me_pghead[0];
    uint64_t *parents_list = env_.get()->me_pghead;
    ASSERT_EQ(kvt_txn_begin(env_, parent, 0, &child), 0);
    for (int i = 1; i < 400; i += 2) ASSERT_EQ(put(child, key_of(i), std::string(100, 'c')), 0);
    EXPECT_GT(env_.get()->me_pglast, child->mt_saved_pglast) << "the child consumed records";
    if (commit_child) {
      ASSERT_EQ(kvt_txn_commit(child), 0);
    } else {
      kvt_txn_abort(child);
      EXPECT_EQ(env_.get()->me_pghead, parents_list);
      EXPECT_EQ(env_.get()->me_pghead[0], held) << "the parent's reclaimed pages are back";
    }
    ASSERT_EQ(kvt_txn_commit(parent), 0);
    ASSERT_EQ(check_env(env_), "") << (commit_child ? "commit" : "abort");
    EXPECT_EQ(get_one(env_, key_of(1)), commit_child ? std::string(100, 'c') : "<missing>");
  }
}

// A child of a child may have copied more pages than its parent's list can take beside its
// own: that commit is refused and the parent keeps what it had. A parent whose open child is
// refused this way does not commit either.
TEST_F(NestedTest, AMergeBeyondTheDirtyListLimitIsRefused) {
  TxnGuard top;
  ASSERT_EQ(kvt_txn_begin(env_, nullptr, 0, &top.txn), 0);
  ASSERT_EQ(put(top.txn, key_of(4), "top"), 0);
  KvtTxnHandle *mid, *low;
  ASSERT_EQ(kvt_txn_begin(env_, top.txn, 0, &mid), 0);
  ASSERT_EQ(put(mid, key_of(2), "mid"), 0);

  // Fill the middle list up to just below its limit with entries above every real page, as
  // a child that copied that many pages would hold them. Their buffers are 16-byte slots of
  // one block, taken off the spare list again once they were given back.
  kvt::Kid2l *dl = mid->mt_dirty_list;
  uint64_t real = dl[0].mid;
  const uint64_t fill = kvt::KVT_IDL_UM_MAX - 1;
  std::vector<char> block((fill + 1) * 16, 0);
  for (uint64_t n = real + 1; n <= fill; n++) dl[n] = kvt::Kid2l{uint64_t(1) << 40 | n, &block[16 * n]};
  dl[0].mid = fill;
  auto drop_placeholders = [&] {
    void **link = &env_.get()->me_dpages;
    while (*link) {
      char *p = static_cast<char *>(*link);
      if (p >= block.data() && p < block.data() + block.size())
        *link = *reinterpret_cast<void **>(p);
      else
        link = reinterpret_cast<void **>(p);
    }
  };
  auto fill_low = [&] {
    ASSERT_EQ(kvt_txn_begin(env_, mid, 0, &low), 0);
    for (int i = 1; i < 400; i += 2) ASSERT_EQ(put(low, key_of(i), std::string(200, 'l')), 0);
  };

  fill_low();
  EXPECT_EQ(kvt_txn_commit(low), KVT_TXN_FULL);
  EXPECT_EQ(mid->mt_child, nullptr);
  EXPECT_EQ(dl[0].mid, fill) << "the parent's list is unchanged";
  EXPECT_EQ(read_in(mid, key_of(1)), "<missing>");
  EXPECT_EQ(read_in(mid, key_of(2)), "mid");

  fill_low();
  EXPECT_EQ(kvt_txn_commit(mid), KVT_TXN_FULL) << "the refused child fails its parent's commit";
  drop_placeholders();
  EXPECT_EQ(top.txn->mt_child, nullptr);
  EXPECT_EQ(read_in(top.txn, key_of(2)), "base2");
  EXPECT_EQ(read_in(top.txn, key_of(1)), "<missing>");
  ASSERT_EQ(kvt_txn_commit(top.release()), 0);
  EXPECT_EQ(get_one(env_, key_of(4)), "top");
  EXPECT_EQ(get_one(env_, key_of(2)), "base2");
  EXPECT_EQ(check_env(env_), "");
}

// Random stores and deletes through a stack of up to three transactions that commit and abort
// at random, against a stack of ordered maps; every top-level commit is walked in full.
class NestedModel : public ::testing::TestWithParam<unsigned> {};

TEST_P(NestedModel, AgreesWithAStackOfMaps) {
  TempDir dir;
  Env env;
  ASSERT_EQ(kvt_env_set_mapsize(env, 256 << 20), 0);
  ASSERT_EQ(env.open(dir.path(), KVT_ENV_NO_SYNC), 0);
  uint64_t state = GetParam() * 2654435761u + 1;
  auto next = [&](uint64_t n) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return (state >> 33) % n;
  };
  std::vector<KvtTxnHandle *> txns;
  std::vector<std::map<std::string, std::string>> models{{}};
  for (int round = 0; round < 6; round++) {
    KvtTxnHandle *top;
    ASSERT_EQ(kvt_txn_begin(env, nullptr, 0, &top), 0);
    txns = {top};
    models.resize(1);
    models.push_back(models[0]);
    for (int op = 0; op < 400; op++) {
      KvtTxnHandle *txn = txns.back();
      auto &model = models.back();
      uint64_t what = next(100);
      std::string k = key_of(int(next(600)));
      if (what < 50) {
        std::string v(size_t(next(3) == 0 ? 2500 : 20 + next(200)), char('a' + next(26)));
        ASSERT_EQ(put(txn, k, v), 0);
        model[k] = v;
      } else if (what < 80) {
        ASSERT_EQ(del(txn, k), model.erase(k) ? 0 : KVT_NOTFOUND);
      } else if (what < 88 && txns.size() < 4) {
        KvtTxnHandle *child;
        ASSERT_EQ(kvt_txn_begin(env, txn, 0, &child), 0);
        txns.push_back(child);
        models.push_back(model);
      } else if (what < 95 && txns.size() > 1) {
        ASSERT_EQ(kvt_txn_commit(txn), 0);
        txns.pop_back();
        models[models.size() - 2] = model;
        models.pop_back();
      } else if (txns.size() > 1) {
        kvt_txn_abort(txn);
        txns.pop_back();
        models.pop_back();
      }
    }
    ASSERT_EQ(contents(txns.back()), models.back());
    ASSERT_EQ(kvt_txn_commit(txns.front()), 0) << "the open children commit with it";
    models[0] = models.back();
    ASSERT_EQ(committed(env), models[0]);
    ASSERT_EQ(check_env(env), "") << "round " << round;
  }
}

INSTANTIATE_TEST_SUITE_P(Seeds, NestedModel, ::testing::Values(1u, 2u, 3u),
    [](const auto &info) { return vds_test::CaseName("seed", info.param); });

} // namespace
