// Random stores, deletes and cursor reads checked against std::map, with commits, aborts and
// reopens, and a full consistency walk after every commit.
#include <map>
#include <random>

#include "check.h"
#include "kvt_fixture.h"

using namespace kvttest;

namespace {

using Model = std::map<std::string, std::string>;

class Randomized {
 public:
  Randomized(uint64_t seed, bool long_keys) : rng_(seed), long_keys_(long_keys) {}
  size_t below(size_t n) { return size_t(rng_() % n); }
  bool chance(unsigned percent) { return below(100) < percent; }
  std::string key() {
    if (long_keys_) {
      // Half the keys near the longest there is: separators change size a lot as pages
      // split, borrow and merge, and branch pages fill after a few keys.
      char head[16];
      snprintf(head, sizeof(head), "%06zu", below(20000));
      std::string k = head;
      if (chance(50)) k += std::string(400 + below(100), 'x');
      return k;
    }
    size_t n = below(800);
    std::string k = "k" + std::to_string(n);
    // Some keys are long, so that branch pages hold few separators.
    if (n % 9 == 0) k += std::string(100 + n % 300, char('a' + n % 26));
    return k;
  }
  std::string value() {
    size_t size = chance(5) ? 3000 + below(9000) : below(300);
    return std::string(size, char('A' + below(26)));
  }

 private:
  std::mt19937_64 rng_;
  bool long_keys_;
};

// Compares a full forward and backward walk and a few range seeks with the model.
void expect_same(KvtTxnHandle *txn, const Model &model, Randomized &r) {
  KvtCursorHandle *c;
  ASSERT_EQ(kvt_cursor_open(txn, 1, &c), 0);
  KvtValue key, data;
  auto it = model.begin();
  int rc;
  for (rc = kvt_cursor_get(c, &key, &data, KVT_CUR_FIRST); rc == 0;
       rc = kvt_cursor_get(c, &key, &data, KVT_CUR_NEXT), ++it) {
    ASSERT_NE(it, model.end());
    ASSERT_EQ(str(key), it->first);
    ASSERT_EQ(str(data), it->second);
  }
  ASSERT_EQ(rc, KVT_NOTFOUND);
  ASSERT_EQ(it, model.end());
  auto rit = model.rbegin();
  for (rc = kvt_cursor_get(c, &key, &data, KVT_CUR_LAST); rc == 0;
       rc = kvt_cursor_get(c, &key, &data, KVT_CUR_PREV), ++rit) {
    ASSERT_NE(rit, model.rend());
    ASSERT_EQ(str(key), rit->first);
  }
  ASSERT_EQ(rit, model.rend());
  for (int i = 0; i < 20; i++) {
    std::string probe = r.key().substr(0, 1 + r.below(4));
    KvtValue k = val(probe);
    rc = kvt_cursor_get(c, &k, &data, KVT_CUR_SEEK_RANGE);
    auto lb = model.lower_bound(probe);
    if (lb == model.end()) {
      ASSERT_EQ(rc, KVT_NOTFOUND) << probe;
    } else {
      ASSERT_EQ(rc, 0);
      ASSERT_EQ(str(k), lb->first);
      ASSERT_EQ(str(data), lb->second);
    }
  }
  kvt_cursor_close(c);
  KvtStat st;
  kvt::kvt_stat0(txn->mt_env, &txn->mt_dbs[1], &st);
  ASSERT_EQ(st.entries, model.size());
}

struct ModelCase {
  uint64_t seed;
  bool long_keys;
  size_t ops; // operations of an ordinary round; every tenth round does ten times as many
};

class ModelTest : public ::testing::TestWithParam<ModelCase> {};

TEST_P(ModelTest, AgreesWithAnOrderedMap) {
  Randomized r(GetParam().seed, GetParam().long_keys);
  TempDir dir;
  auto env = std::make_unique<Env>();
  ASSERT_EQ(kvt_env_set_mapsize(*env, 64 << 20), 0);
  ASSERT_EQ(env->open(dir.path(), KVT_ENV_NO_SYNC), 0);
  Model committed;
  for (int round = 0; round < 60; round++) {
    SCOPED_TRACE(round);
    Model pending = committed;
    KvtTxnHandle *txn;
    ASSERT_EQ(kvt_txn_begin(*env, nullptr, 0, &txn), 0);
    KvtCursorHandle *cursor;
    ASSERT_EQ(kvt_cursor_open(txn, 1, &cursor), 0);
    size_t ops = 1 + r.below(GetParam().ops * (round % 10 == 0 ? 10 : 1));
    for (size_t op = 0; op < ops; op++) {
      std::string k = r.key();
      KvtValue key = val(k);
      size_t what = r.below(100);
      if (what < 55) {
        std::string v = r.value();
        KvtValue data = val(v);
        ASSERT_EQ(kvt_put(txn, 1, &key, &data, 0), 0);
        pending[k] = v;
      } else if (what < 60) {
        std::string v = r.value();
        KvtValue data = val(v);
        int rc = kvt_put(txn, 1, &key, &data, KVT_PUT_NO_OVERWRITE);
        if (pending.count(k)) {
          ASSERT_EQ(rc, KVT_KEYEXIST);
          ASSERT_EQ(str(data), pending[k]);
        } else {
          ASSERT_EQ(rc, 0);
          pending[k] = v;
        }
      } else if (what < 85) {
        int rc = kvt_del(txn, 1, &key, nullptr);
        ASSERT_EQ(rc, pending.erase(k) ? 0 : KVT_NOTFOUND);
      } else if (what < 90 && !pending.empty()) {
        // Through the cursor: replace or delete the item a range seek finds.
        KvtValue data;
        int rc = kvt_cursor_get(cursor, &key, &data, KVT_CUR_SEEK_RANGE);
        auto lb = pending.lower_bound(k);
        if (lb == pending.end()) {
          ASSERT_EQ(rc, KVT_NOTFOUND);
          continue;
        }
        ASSERT_EQ(rc, 0);
        ASSERT_EQ(str(key), lb->first);
        if (r.chance(50)) {
          std::string v = r.value();
          KvtValue d = val(v);
          ASSERT_EQ(kvt_cursor_put(cursor, &key, &d, KVT_PUT_CURRENT), 0);
          lb->second = v;
        } else {
          ASSERT_EQ(kvt_cursor_del(cursor, 0), 0);
          pending.erase(lb);
        }
      } else {
        KvtValue data;
        int rc = kvt_get(txn, 1, &key, &data);
        auto found = pending.find(k);
        if (found == pending.end()) {
          ASSERT_EQ(rc, KVT_NOTFOUND);
        } else {
          ASSERT_EQ(rc, 0);
          ASSERT_EQ(str(data), found->second);
        }
      }
    }
    ASSERT_NO_FATAL_FAILURE(expect_same(txn, pending, r));
    kvt_cursor_close(cursor);
    if (r.chance(20)) {
      kvt_txn_abort(txn);
    } else {
      ASSERT_EQ(kvt_txn_commit(txn), 0);
      committed = pending;
      ASSERT_EQ(check_env(*env), "");
    }
    if (r.chance(10)) {
      env = std::make_unique<Env>();
      ASSERT_EQ(env->open(dir.path(), KVT_ENV_NO_SYNC), 0);
    }
    TxnGuard reader;
    ASSERT_EQ(kvt_txn_begin(*env, nullptr, KVT_READ_ONLY, &reader.txn), 0);
    ASSERT_NO_FATAL_FAILURE(expect_same(reader.txn, committed, r));
  }
}

INSTANTIATE_TEST_SUITE_P(Seeds, ModelTest,
                         ::testing::Values(ModelCase{1, false, 150}, ModelCase{2, false, 150},
                                           ModelCase{3, false, 150}, ModelCase{4, false, 150},
                                           ModelCase{5, true, 500}, ModelCase{6, true, 500}));

} // namespace
