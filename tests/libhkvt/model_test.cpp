// Random stores, deletes and cursor reads checked against std::map, with commits, aborts and
// reopens, and a full consistency walk after every commit; and the same over named databases,
// one of them with sorted duplicates checked against std::multimap, with drops, duplicates
// deleted one at a time and all at once, and a cursor that must stay on its duplicate.
#include <cerrno>
#include <cstdio>
#include <map>
#include <random>
#include <set>

#include "case_name.h"
#include "check.h"
#include "kvt_fixture.h"

using namespace kvttest;

namespace {

using Model = std::map<std::string, std::string>;

// Runs the same random operations on a database and on a standard container and compares the two.
// The larger tests go in rounds: a copy of the committed model takes the changes of one write
// transaction, replaces the committed model on commit and is dropped on abort. The writer's view
// is compared before the transaction ends, and the consistency check runs after each commit. Fixed
// integer duplicates, integer keys and forward seeks have tests of their own. Everything is drawn
// from one seeded generator such as the one here, so adding or reordering a draw changes the rest
// of that seed's run.
class Randomized {
 public:
  Randomized(uint64_t seed, bool long_keys) : rng_(seed), long_keys_(long_keys) {}
  // n must not be 0, as it is the divisor of the remainder.
  size_t below(size_t n) { return size_t(rng_() % n); }
  bool chance(unsigned percent) { return below(100) < percent; }
  std::string key() {
    if (long_keys_) {
      // Half the keys near the longest there is: separators change size a lot as pages
      // split, borrow and merge, and branch pages fill after a few keys.
      char head[16];
      // Padding to six digits makes byte order agree with the order of the numbers. The longest
      // key is 6 + 499 = 505 bytes, and since the tail length is drawn anew, one number can give
      // many different keys.
      snprintf(head, sizeof(head), "%06zu", below(20000));
      std::string k = head;
      if (chance(50)) k += std::string(400 + below(100), 'x');
      return k;
    }
    // The number fixes the whole key, so later deletes and lookups often meet keys stored before:
    // 9 always gives "k9" and 109 times 'j'.
    size_t n = below(800);
    std::string k = "k" + std::to_string(n);
    // Some keys are long, so that branch pages hold few separators.
    if (n % 9 == 0) k += std::string(100 + n % 300, char('a' + n % 26));
    return k;
  }
  std::string value() {
    // One value in twenty has 3000 to 11999 bytes, the others 0 to 299, so empty values occur too.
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
  // The model's iterator moves in step with the cursor. Checking it against end() first keeps a
  // surplus item in the database from reading past the model.
  for (rc = kvt_cursor_get(c, &key, &data, KVT_CUR_FIRST); rc == 0;
       rc = kvt_cursor_get(c, &key, &data, KVT_CUR_NEXT), ++it) {
    ASSERT_NE(it, model.end());
    ASSERT_EQ(str(key), it->first);
    ASSERT_EQ(str(data), it->second);
  }
  // Both ends have to be reached together: the cursor must stop because there is no more, not on
  // an error, and the model must have nothing left.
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
    // Cutting a key to one to four characters gives probes that are mostly not stored, such as
    // "k", which sorts before every short key. The range seek must then land where lower_bound
    // does.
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
  // The database's item count is kept apart from the items themselves, so a walk that agrees does
  // not prove it right. Index 1 is the main database, as in the calls above.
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
    // Working on a copy means that an abort needs no undoing; the copy is just not taken over.
    Model pending = committed;
    KvtTxnHandle *txn;
    ASSERT_EQ(kvt_txn_begin(*env, nullptr, 0, &txn), 0);
    // Stays open while the transaction stores and deletes around it, so its later seeks start from
    // a cursor that the tree has changed under.
    KvtCursorHandle *cursor;
    ASSERT_EQ(kvt_cursor_open(txn, 1, &cursor), 0);
    // For a case with 150 operations, rounds 0, 10, 20 and so on do up to 1500 and the others up
    // to 150; there is always at least one.
    size_t ops = 1 + r.below(GetParam().ops * (round % 10 == 0 ? 10 : 1));
    for (size_t op = 0; op < ops; op++) {
      std::string k = r.key();
      KvtValue key = val(k);
      // In a hundred: 55 stores, 5 stores that must not overwrite, 25 deletes, 5 changes through
      // the cursor and 10 lookups. With an empty model the cursor's share goes to the lookups.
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
          // A refused store points data at the value already there, so it no longer holds the one
          // offered.
          ASSERT_EQ(str(data), pending[k]);
        } else {
          ASSERT_EQ(rc, 0);
          pending[k] = v;
        }
      } else if (what < 85) {
        int rc = kvt_del(txn, 1, &key, nullptr);
        // erase returns how many keys it removed, 1 or 0, which is exactly whether the database
        // should have found the key.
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
        // The seek has replaced key with the one found, which may differ from k, so from here on
        // lb and not k names the item in the model.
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
    // The cursor belongs to the write transaction, so it is closed before the commit or abort that
    // ends it.
    kvt_cursor_close(cursor);
    if (r.chance(20)) {
      kvt_txn_abort(txn);
    } else {
      ASSERT_EQ(kvt_txn_commit(txn), 0);
      committed = pending;
      // An empty string means that the walk had nothing to report.
      ASSERT_EQ(check_env(*env), "");
    }
    if (r.chance(10)) {
      // The assignment destroys the old Env, and so closes its handle, before the new one opens
      // the directory. No map size is set on the new handle.
      env = std::make_unique<Env>();
      ASSERT_EQ(env->open(dir.path(), KVT_ENV_NO_SYNC), 0);
    }
    // Made after any reopening, and ended with the round, so the next round can replace the
    // environment. After an abort this is the check that nothing of the dropped transaction shows.
    TxnGuard reader;
    ASSERT_EQ(kvt_txn_begin(*env, nullptr, KVT_READ_ONLY, &reader.txn), 0);
    ASSERT_NO_FATAL_FAILURE(expect_same(reader.txn, committed, r));
  }
}

INSTANTIATE_TEST_SUITE_P(Seeds, ModelTest,
                         ::testing::Values(ModelCase{1, false, 150}, ModelCase{2, false, 150},
                                           ModelCase{3, false, 150}, ModelCase{4, false, 150},
                                           ModelCase{5, true, 500}, ModelCase{6, true, 500}),
    [](const auto &info) {
      return vds_test::CaseName("seed", info.param.seed, info.param.long_keys ? "long_keys" : "");
    });

// ---- Named databases and sorted duplicates ------------------------------------------------

// A key's duplicates in the comparison's order (bytes, as the default duplicate order).
using DupModel = std::multimap<std::string, std::string>;

// A multimap looks up by key alone, so the value is searched for among the key's entries.
DupModel::iterator find_pair(DupModel &m, const std::string &k, const std::string &v) {
  auto [it, end] = m.equal_range(k);
  for (; it != end; ++it)
    if (it->second == v) return it;
  return m.end();
}

void add_pair(DupModel &m, const std::string &k, const std::string &v) {
  auto [it, end] = m.equal_range(k);
  while (it != end && it->second < v) ++it;
  // The hint puts the pair right before the first greater value, whereas a plain insert would add
  // it after all the key's others. With v001 and v005 present, v003 goes between them. Callers
  // look for the pair first, as the database keeps equal pairs only once.
  m.emplace_hint(it, k, v);
}

// Reads a database front to back and back to front as "key=value" lines.
std::vector<std::string> walk_all(KvtTxnHandle *txn, KvtDbi dbi, bool backward) {
  std::vector<std::string> out;
  KvtCursorHandle *c;
  EXPECT_EQ(kvt_cursor_open(txn, dbi, &c), 0);
  KvtValue key, data;
  int rc;
  KvtCursorOp first = backward ? KVT_CUR_LAST : KVT_CUR_FIRST;
  KvtCursorOp step = backward ? KVT_CUR_PREV : KVT_CUR_NEXT;
  for (rc = kvt_cursor_get(c, &key, &data, first); rc == 0; rc = kvt_cursor_get(c, &key, &data, step))
    out.push_back(str(key) + "=" + str(data));
  EXPECT_EQ(rc, KVT_NOTFOUND);
  kvt_cursor_close(c);
  // Turned round so that both directions can be compared with the same expected list.
  if (backward) std::reverse(out.begin(), out.end());
  return out;
}

template <typename M> std::vector<std::string> lines(const M &m) {
  std::vector<std::string> out;
  for (auto &[k, v] : m) out.push_back(k + "=" + v);
  return out;
}

// Both models are copied and taken over together, because one transaction covers both databases.
struct Named {
  Model plain;
  DupModel dups;
};

class NamedModel {
 public:
  explicit NamedModel(uint64_t seed) : rng_(seed) {}
  size_t below(size_t n) { return size_t(rng_() % n); }
  bool chance(unsigned percent) { return below(100) < percent; }
  // Ten keys share all the duplicates, so each can gather many of the 120 possible values.
  std::string dup_key() { return "d" + std::to_string(below(10)); }
  // Values of one identity always have the same bytes; some are long, so that a key's
  // sub-page reaches the node limit and becomes a sub-database.
  std::string dup_value() {
    // The number decides length and filler: 5 gives "v005" and 5 * 37 % 150 = 35 times 'f'. A
    // delete or a lookup can therefore name a stored value by drawing its number again.
    size_t n = below(120);
    char head[8];
    snprintf(head, sizeof(head), "v%03zu", n);
    return head + std::string((n * 37) % 150, char('a' + n % 26));
  }
  std::string plain_key() { return "p" + std::to_string(below(400)); }

 private:
  std::mt19937_64 rng_;
};

void expect_named(KvtTxnHandle *txn, KvtDbi plain, KvtDbi dups, const Named &m) {
  EXPECT_TRUE(walk_all(txn, plain, false) == lines(m.plain));
  std::vector<std::string> want = lines(m.dups);
  EXPECT_TRUE(walk_all(txn, dups, false) == want) << "forward";
  EXPECT_TRUE(walk_all(txn, dups, true) == want) << "backward";
  KvtStat st;
  ASSERT_EQ(kvt_stat(txn, dups, &st), 0);
  // For a database with duplicates the entry count is the number of pairs, not of keys.
  EXPECT_EQ(st.entries, m.dups.size());
  ASSERT_EQ(kvt_stat(txn, plain, &st), 0);
  EXPECT_EQ(st.entries, m.plain.size());
  // Each key's count and its duplicates through the duplicate steps.
  KvtCursorHandle *c;
  ASSERT_EQ(kvt_cursor_open(txn, dups, &c), 0);
  // upper_bound skips the rest of the key's pairs, so the loop runs once for each key.
  for (auto it = m.dups.begin(); it != m.dups.end(); it = m.dups.upper_bound(it->first)) {
    KvtValue key = val(it->first), data;
    ASSERT_EQ(kvt_cursor_get(c, &key, &data, KVT_CUR_SEEK), 0);
    size_t n = 0;
    ASSERT_EQ(kvt_cursor_count(c, &n), 0);
    EXPECT_EQ(n, m.dups.count(it->first)) << it->first;
    if (n == 1) continue; // a single item has no duplicates to step through
    std::vector<std::string> got;
    // The duplicate steps end at the key's first value instead of going on to the previous key, so
    // the list holds this key's values only, last one first.
    for (int rc = kvt_cursor_get(c, &key, &data, KVT_CUR_LAST_DUP); rc == 0;
         rc = kvt_cursor_get(c, &key, &data, KVT_CUR_PREV_DUP))
      got.push_back(str(data));
    std::vector<std::string> expect;
    for (auto [a, b] = m.dups.equal_range(it->first); a != b; ++a) expect.push_back(a->second);
    std::reverse(expect.begin(), expect.end());
    EXPECT_TRUE(got == expect) << it->first;
  }
  kvt_cursor_close(c);
}

class NamedModelTest : public ::testing::TestWithParam<uint64_t> {};

TEST_P(NamedModelTest, AgreesWithAMapAndAMultimap) {
  NamedModel r(GetParam());
  TempDir dir;
  // The limits belong to the handle, so they are set on each new one, and before it is opened.
  auto open_env = [&] {
    auto env = std::make_unique<Env>();
    EXPECT_EQ(kvt_env_set_mapsize(*env, 64 << 20), 0);
    EXPECT_EQ(kvt_env_set_maxdbs(*env, 4), 0);
    EXPECT_EQ(env->open(dir.path(), KVT_ENV_NO_SYNC), 0);
    return env;
  };
  auto env = open_env();
  Named committed;
  size_t subdbs = 0; // keys seen with their duplicates in a sub-database
  for (int round = 0; round < 60; round++) {
    SCOPED_TRACE(round);
    Named pending = committed;
    KvtTxnHandle *txn;
    ASSERT_EQ(kvt_txn_begin(*env, nullptr, 0, &txn), 0);
    // An assertion that fails returns from the test at once; the guard then aborts the
    // transaction. The normal paths take it out with release(), so that it is not ended twice.
    TxnGuard guard{txn};
    KvtDbi plain, dups;
    // Asked to create in every round, because an abort may have taken the databases away again;
    // where they exist this only opens them.
    ASSERT_EQ(kvt_dbi_open(txn, "plain", KVT_DB_CREATE, &plain), 0);
    ASSERT_EQ(kvt_dbi_open(txn, "dups", KVT_DB_CREATE | KVT_DB_DUP_SORT, &dups), 0);
    KvtCursorHandle *writer, *watch;
    ASSERT_EQ(kvt_cursor_open(txn, dups, &writer), 0);
    ASSERT_EQ(kvt_cursor_open(txn, dups, &watch), 0);
    // The pair the watching cursor stands on, empty when none.
    std::pair<std::string, std::string> watched;
    auto rewatch = [&] {
      watched = {};
      if (pending.dups.empty()) return;
      // Picks by position, so each pair is equally likely and keys with many duplicates are
      // watched more often.
      auto it = std::next(pending.dups.begin(), long(r.below(pending.dups.size())));
      KvtValue k = val(it->first), d = val(it->second);
      ASSERT_EQ(kvt_cursor_get(watch, &k, &d, KVT_CUR_KEY_DATA), 0);
      watched = *it;
    };
    ASSERT_NO_FATAL_FAILURE(rewatch());
    // Rounds 0, 8, 16 and so on do up to 1500 operations, enough to let duplicates pile up, and
    // the others up to 200.
    size_t ops = 1 + r.below(round % 8 == 0 ? 1500 : 200);
    for (size_t op = 0; op < ops; op++) {
      // In a thousand: 400 stores of a pair, 120 deletes of a pair, 2 of a whole key, 28 deletes
      // through the cursor, 300 stores and 145 deletes in the plain database, 3 times emptying it
      // and 5 times dropping it.
      size_t what = r.below(1000);
      std::string k = r.dup_key(), v = r.dup_value();
      KvtValue key = val(k), data = val(v);
      if (what < 400) {
        unsigned flags = r.chance(30) ? KVT_PUT_NO_DUP_DATA : 0;
        bool there = find_pair(pending.dups, k, v) != pending.dups.end();
        int rc = r.chance(50) ? kvt_put(txn, dups, &key, &data, flags) : kvt_cursor_put(writer, &key, &data, flags);
        // Storing a pair that exists is an error only with the flag; without it the call succeeds
        // and the model stays as it is.
        ASSERT_EQ(rc, there && flags ? KVT_KEYEXIST : 0) << k << " " << v;
        if (!there) add_pair(pending.dups, k, v);
      } else if (what < 520) {
        auto it = find_pair(pending.dups, k, v);
        ASSERT_EQ(kvt_del(txn, dups, &key, &data), it == pending.dups.end() ? KVT_NOTFOUND : 0);
        if (it != pending.dups.end()) pending.dups.erase(it);
      } else if (what < 522) {
        ASSERT_EQ(kvt_del(txn, dups, &key, nullptr), pending.dups.erase(k) ? 0 : KVT_NOTFOUND);
      } else if (what < 550) {
        // Through the cursor: the first duplicate not below a value, deleted alone or with
        // the rest of its key.
        int rc = kvt_cursor_get(writer, &key, &data, KVT_CUR_KEY_DATA_RANGE);
        // The expected pair is found the same way in the model: the first of this key's values
        // that is not below v. Values of other keys do not count, so reaching the end means that
        // the seek must fail.
        auto [a, b] = pending.dups.equal_range(k);
        while (a != b && a->second < v) ++a;
        if (a == b) {
          ASSERT_EQ(rc, KVT_NOTFOUND) << k << " " << v;
          continue;
        }
        ASSERT_EQ(rc, 0);
        // A key's only value kept as a plain item hands the probe back as it was.
        if (!(pending.dups.count(k) == 1 && str(data) == v)) {
          ASSERT_EQ(str(data), a->second);
        }
        if (r.chance(95)) {
          ASSERT_EQ(kvt_cursor_del(writer, 0), 0);
          pending.dups.erase(a);
        } else {
          // With this flag the delete takes all of the key's duplicates, so the model loses the
          // key and not one pair.
          ASSERT_EQ(kvt_cursor_del(writer, KVT_PUT_NO_DUP_DATA), 0);
          pending.dups.erase(k);
        }
      } else if (what < 850) {
        std::string pk = r.plain_key(), pv = r.dup_value();
        KvtValue pkey = val(pk), pdata = val(pv);
        ASSERT_EQ(kvt_put(txn, plain, &pkey, &pdata, 0), 0);
        pending.plain[pk] = pv;
      } else if (what < 995) {
        std::string pk = r.plain_key();
        KvtValue pkey = val(pk);
        ASSERT_EQ(kvt_del(txn, plain, &pkey, nullptr), pending.plain.erase(pk) ? 0 : KVT_NOTFOUND);
      } else if (what < 998) {
        // With 0 the database is emptied but stays, and its handle is used on without opening it
        // again.
        ASSERT_EQ(kvt_drop(txn, plain, 0), 0);
        pending.plain.clear();
      } else {
        ASSERT_EQ(kvt_drop(txn, plain, 1), 0);
        // With 1 the database itself is gone, so opening it without the create flag must fail; the
        // next line makes it anew for the operations that follow.
        ASSERT_EQ(kvt_dbi_open(txn, "plain", 0, &plain), KVT_NOTFOUND);
        ASSERT_EQ(kvt_dbi_open(txn, "plain", KVT_DB_CREATE, &plain), 0);
        pending.plain.clear();
      }
      // The watching cursor is still on its pair while the pair exists.
      if (!watched.first.empty() && find_pair(pending.dups, watched.first, watched.second) != pending.dups.end()) {
        KvtValue wk, wd;
        // Reads where the cursor stands without seeking, so it passes only if the stores and
        // deletes made through the other cursor and the transaction kept this one on its pair.
        ASSERT_EQ(kvt_cursor_get(watch, &wk, &wd, KVT_CUR_CURRENT), 0) << op;
        ASSERT_EQ(str(wk) + "=" + str(wd), watched.first + "=" + watched.second) << op;
      } else {
        // The watched pair was deleted, or there was none to watch, so another is picked.
        ASSERT_NO_FATAL_FAILURE(rewatch());
      }
    }
    KvtValue wk, wd;
    for (int rc = kvt_cursor_get(writer, &wk, &wd, KVT_CUR_FIRST); rc == 0;
         rc = kvt_cursor_get(writer, &wk, &wd, KVT_CUR_NEXT_KEY)) {
      // Stepping by key stops once at each key's node on the leaf page, where a flag tells whether
      // the duplicates have moved out into a sub-database.
      const kvt::KvtNode *node = kvt::node_at(writer->mc_pg[writer->mc_top], writer->mc_ki[writer->mc_top]);
      subdbs += (kvt::node_flags(node) & kvt::NODE_SUB_DB) != 0;
    }
    kvt_cursor_close(watch);
    kvt_cursor_close(writer);
    ASSERT_NO_FATAL_FAILURE(expect_named(txn, plain, dups, pending));
    if (r.chance(20)) {
      kvt_txn_abort(guard.release());
    } else {
      ASSERT_EQ(kvt_txn_commit(guard.release()), 0);
      committed = pending;
      ASSERT_EQ(check_env(*env), "");
    }
    // open_env() finishes before the assignment closes the old handle, so for a moment this
    // process has the directory open twice.
    if (r.chance(15)) env = open_env();
    TxnGuard reader;
    ASSERT_EQ(kvt_txn_begin(*env, nullptr, KVT_READ_ONLY, &reader.txn), 0);
    // Databases whose creation was aborted are absent (a handle kept for them finds none).
    KvtStat st;
    if (kvt_dbi_open(reader.txn, "plain", 0, &plain) == 0 && kvt_stat(reader.txn, plain, &st) == 0 &&
        kvt_dbi_open(reader.txn, "dups", 0, &dups) == 0 && kvt_stat(reader.txn, dups, &st) == 0) {
      ASSERT_NO_FATAL_FAILURE(expect_named(reader.txn, plain, dups, committed));
    } else {
      // Once a round has committed, both databases exist, even when they hold nothing. Failing to
      // open them is right only while the models are still empty.
      ASSERT_TRUE(committed.plain.empty() && committed.dups.empty());
    }
  }
  // Makes sure that the run reached sub-databases at all; if the values became too few or too
  // short, the rounds could pass without testing them.
  EXPECT_GT(subdbs, 0u);
}

INSTANTIATE_TEST_SUITE_P(Seeds, NamedModelTest, ::testing::Values(11, 12, 13, 14),
    [](const auto &info) { return vds_test::CaseName("seed", info.param); });

// ---- Fixed-size integer duplicates, as ID lists keep them ---------------------------------

using IdModel = std::multimap<std::string, uint64_t>;

bool has_id(const IdModel &m, const std::string &k, uint64_t id) {
  for (auto [a, b] = m.equal_range(k); a != b; ++a)
    if (a->second == id) return true;
  return false;
}

void add_id(IdModel &m, const std::string &k, uint64_t id) {
  auto [it, end] = m.equal_range(k);
  while (it != end && it->second < id) ++it;
  // Same placing as for strings, but the order is that of the numbers, as the integer duplicate
  // flag asks.
  m.emplace_hint(it, k, id);
}

uint64_t id_of(const KvtValue &v) {
  uint64_t id;
  EXPECT_EQ(v.mv_size, sizeof(id));
  // Copied out, because the bytes lie inside a page and need not be aligned for a 64-bit read.
  std::memcpy(&id, v.mv_data, sizeof(id));
  return id;
}

// Every key's IDs read a page of items at a time, and one at a time backwards.
void expect_ids(KvtTxnHandle *txn, KvtDbi dbi, const IdModel &m) {
  std::vector<std::string> want, forward, backward;
  for (auto &[k, id] : m) want.push_back(k + "=" + std::to_string(id));
  KvtCursorHandle *c;
  ASSERT_EQ(kvt_cursor_open(txn, dbi, &c), 0);
  KvtValue key, data;
  int rc;
  for (rc = kvt_cursor_get(c, &key, &data, KVT_CUR_FIRST); rc == 0;
       rc = kvt_cursor_get(c, &key, &data, KVT_CUR_NEXT_KEY)) {
    std::string k = str(key);
    size_t n = 0;
    ASSERT_EQ(kvt_cursor_count(c, &n), 0);
    EXPECT_EQ(n, m.count(k)) << k;
    // A key with one ID has a plain item and no page of duplicates to fetch, so its ID is taken
    // from the data already read.
    if (n == 1) {
      forward.push_back(k + "=" + std::to_string(id_of(data)));
      continue;
    }
    // The first page of items, then the following ones.
    ASSERT_EQ(kvt_cursor_get(c, &key, &data, KVT_CUR_MULTIPLE), 0);
    // rc is still 0 from the step that reached this key, so the loop starts with the page just
    // fetched and runs until no further page of this key is left.
    while (rc == 0) {
      const char *p = static_cast<const char *>(data.mv_data);
      // The IDs lie one after another without headers, so 800 bytes of data are 100 IDs.
      for (size_t i = 0; i + 8 <= data.mv_size; i += 8) {
        uint64_t id;
        std::memcpy(&id, p + i, 8);
        forward.push_back(k + "=" + std::to_string(id));
      }
      rc = kvt_cursor_get(c, &key, &data, KVT_CUR_NEXT_MULTIPLE);
    }
    EXPECT_EQ(rc, KVT_NOTFOUND);
  }
  EXPECT_EQ(rc, KVT_NOTFOUND);
  for (rc = kvt_cursor_get(c, &key, &data, KVT_CUR_LAST); rc == 0;
       rc = kvt_cursor_get(c, &key, &data, KVT_CUR_PREV))
    backward.push_back(str(key) + "=" + std::to_string(id_of(data)));
  EXPECT_EQ(rc, KVT_NOTFOUND);
  kvt_cursor_close(c);
  std::reverse(backward.begin(), backward.end());
  EXPECT_TRUE(forward == want) << "by pages";
  EXPECT_TRUE(backward == want) << "backward";
  KvtStat st;
  ASSERT_EQ(kvt_stat(txn, dbi, &st), 0);
  EXPECT_EQ(st.entries, m.size());
}

class IdModelTest : public ::testing::TestWithParam<uint64_t> {};

TEST_P(IdModelTest, AgreesWithAMultimapOfIntegers) {
  std::mt19937_64 rng(GetParam());
  auto below = [&](uint64_t n) { return rng() % n; };
  TempDir dir;
  Env env;
  ASSERT_EQ(kvt_env_set_mapsize(env, 64 << 20), 0);
  ASSERT_EQ(kvt_env_set_maxdbs(env, 2), 0);
  ASSERT_EQ(env.open(dir.path(), KVT_ENV_NO_SYNC), 0);
  IdModel committed;
  for (int round = 0; round < 30; round++) {
    SCOPED_TRACE(round);
    IdModel pending = committed;
    TxnGuard guard;
    ASSERT_EQ(kvt_txn_begin(env, nullptr, 0, &guard.txn), 0);
    KvtTxnHandle *txn = guard.txn;
    KvtDbi dbi;
    ASSERT_EQ(kvt_dbi_open(txn, "ids", KVT_DB_CREATE | KVT_DB_DUP_SORT | KVT_DB_DUP_FIXED | KVT_DB_INTEGER_DUP, &dbi), 0);
    KvtCursorHandle *c;
    ASSERT_EQ(kvt_cursor_open(txn, dbi, &c), 0);
    // Rounds 0, 6, 12 and so on do up to 4000 operations with IDs below 20000; the others do up to
    // 300 with IDs below 3000, which meet stored ones more often.
    size_t ops = 1 + below(round % 6 == 0 ? 4000 : 300);
    for (size_t op = 0; op < ops; op++) {
      // Few keys, so that their IDs fill sub-databases of several pages.
      std::string k = "i" + std::to_string(below(6));
      uint64_t id = below(round % 6 == 0 ? 20000 : 3000);
      KvtValue key = val(k), data{sizeof(id), &id};
      // In a thousand: 450 single stores, 150 stores of six IDs at once, 200 deletes of one ID, 3
      // of a whole key and 197 deletes through the cursor.
      uint64_t what = below(1000);
      if (what < 450) {
        unsigned flags = below(4) == 0 ? KVT_PUT_NO_DUP_DATA : 0;
        bool there = has_id(pending, k, id);
        ASSERT_EQ(kvt_put(txn, dbi, &key, &data, flags), there && flags ? KVT_KEYEXIST : 0);
        if (!there) add_id(pending, k, id);
      } else if (what < 600) {
        uint64_t run[6];
        for (auto &r : run) r = below(20000);
        // The first value gives the size of one item and the start of the array, the second the
        // number of items. The call writes back there how many it handled, and IDs that were
        // already stored count as well, hence always 6.
        KvtValue many[2] = {{sizeof(uint64_t), run}, {6, nullptr}};
        ASSERT_EQ(kvt_cursor_put(c, &key, many, KVT_PUT_MULTIPLE), 0);
        EXPECT_EQ(many[1].mv_size, 6u);
        // Checked one by one, so an ID drawn twice in the same run enters the model once.
        for (uint64_t r : run)
          if (!has_id(pending, k, r)) add_id(pending, k, r);
      } else if (what < 800) {
        bool there = has_id(pending, k, id);
        ASSERT_EQ(kvt_del(txn, dbi, &key, &data), there ? 0 : KVT_NOTFOUND);
        if (there) {
          for (auto [a, b] = pending.equal_range(k); a != b; ++a)
            if (a->second == id) {
              pending.erase(a);
              // The erase has made the iterator invalid, so the loop must not step on from it.
              break;
            }
        }
      } else if (what < 803) {
        ASSERT_EQ(kvt_del(txn, dbi, &key, nullptr), pending.erase(k) ? 0 : KVT_NOTFOUND);
      } else {
        // The first ID not below a probe, deleted through the cursor.
        int rc = kvt_cursor_get(c, &key, &data, KVT_CUR_KEY_DATA_RANGE);
        auto [a, b] = pending.equal_range(k);
        while (a != b && a->second < id) ++a;
        if (a == b) {
          ASSERT_EQ(rc, KVT_NOTFOUND);
          continue;
        }
        ASSERT_EQ(rc, 0);
        // A key's only ID may leave the probe in data unchanged. With 7 stored and 5 asked for,
        // data may still read 5, so that case is not compared; the delete below still has to
        // remove the 7.
        if (!(pending.count(k) == 1 && id_of(data) == id)) {
          ASSERT_EQ(id_of(data), a->second);
        }
        ASSERT_EQ(kvt_cursor_del(c, 0), 0);
        pending.erase(a);
      }
    }
    kvt_cursor_close(c);
    ASSERT_NO_FATAL_FAILURE(expect_ids(txn, dbi, pending));
    if (below(5) == 0) {
      kvt_txn_abort(guard.release());
    } else {
      ASSERT_EQ(kvt_txn_commit(guard.release()), 0);
      committed = pending;
      ASSERT_EQ(check_env(env), "");
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Seeds, IdModelTest, ::testing::Values(21, 22, 23),
    [](const auto &info) { return vds_test::CaseName("seed", info.param); });

// Eight-byte integer keys are ordered as native numbers, not by their bytes (1 << 8 and 1
// differ in the other direction), on branch pages as on leaves, and in point lookups as in
// cursor seeks, in a reader as in the writer that stored them.
// Opens the environment in the directory with room for two named databases.
void OpenWithTwoDatabases(Env &env, const TempDir &dir, size_t mapsize) {
  // A failed assertion leaves only this function, so callers wrap the call to stop their own test
  // too. Both limits are set before the open.
  ASSERT_EQ(kvt_env_set_mapsize(env, mapsize), 0);
  ASSERT_EQ(kvt_env_set_maxdbs(env, 2), 0);
  ASSERT_EQ(env.open(dir.path(), KVT_ENV_NO_SYNC), 0);
}

TEST(IntegerKeyTest, LookupsAndSeeksFollowNumericOrder) {
  TempDir dir;
  Env env;
  ASSERT_NO_FATAL_FAILURE(OpenWithTwoDatabases(env, dir, 64 << 20));
  std::set<uint64_t> stored;
  // 3 to 30000 in steps of three are 10000 keys, and 1001 more start at 1 << 40, which leaves a
  // wide gap and makes the high bytes count as well.
  for (uint64_t id = 3; id <= 30000; id += 3) stored.insert(id);
  for (uint64_t id = 0; id <= 3000; id += 3) stored.insert((uint64_t(1) << 40) + id);
  KvtDbi dbi;
  {
    TxnGuard w;
    ASSERT_EQ(kvt_txn_begin(env, nullptr, 0, &w.txn), 0);
    ASSERT_EQ(kvt_dbi_open(w.txn, "ids", KVT_DB_CREATE | KVT_DB_INTEGER_KEY, &dbi), 0);
    for (uint64_t id : stored) {
      // The value repeats the key, so a lookup that lands on the wrong item shows in its data.
      KvtValue key{sizeof id, &id}, data{sizeof id, &id};
      ASSERT_EQ(kvt_put(w.txn, dbi, &key, &data, 0), 0);
    }
    ASSERT_EQ(kvt_txn_commit(w.release()), 0);
  }
  ASSERT_EQ(check_env(env), "");
  // The probes sit around places where the bytes and the numbers disagree and around the edges.
  // 255 and 258 are stored, 256 and 257 are not; 30001 must lead on to 1 << 40, and the largest
  // number to nothing.
  std::vector<uint64_t> probes{0, 1, 2, 3, 4, 255, 256, 257, 258, 29999, 30000, 30001,
                               uint64_t(1) << 32, (uint64_t(1) << 40) - 1, uint64_t(1) << 40,
                               (uint64_t(1) << 40) + 1, (uint64_t(1) << 40) + 3000,
                               (uint64_t(1) << 40) + 3001, ~uint64_t(0)};
  for (uint64_t id = 0; id < 30010; id += 7) probes.push_back(id);
  TxnGuard r;
  ASSERT_EQ(kvt_txn_begin(env, nullptr, KVT_READ_ONLY, &r.txn), 0);
  KvtStat st;
  ASSERT_EQ(kvt_stat(r.txn, dbi, &st), 0);
  ASSERT_GE(st.depth, 2u) << "the keys fill branch pages";
  KvtCursorHandle *c;
  ASSERT_EQ(kvt_cursor_open(r.txn, dbi, &c), 0);
  for (uint64_t probe : probes) {
    SCOPED_TRACE(probe);
    const bool there = stored.count(probe) != 0;
    uint64_t want = probe;
    KvtValue key{sizeof want, &want}, data;
    ASSERT_EQ(kvt_get(r.txn, dbi, &key, &data), there ? 0 : KVT_NOTFOUND);
    if (there) {
      EXPECT_EQ(id_of(data), probe);
    }
    EXPECT_EQ(kvt_cursor_get(c, &key, &data, KVT_CUR_SEEK), there ? 0 : KVT_NOTFOUND);
    auto next = stored.lower_bound(probe);
    // The seek before may have pointed key at the stored copy, so it is set to the probe again.
    key = KvtValue{sizeof want, &want};
    const int rc = kvt_cursor_get(c, &key, &data, KVT_CUR_SEEK_RANGE);
    ASSERT_EQ(rc, next == stored.end() ? KVT_NOTFOUND : 0);
    if (rc == 0) {
      EXPECT_EQ(id_of(key), *next);
      EXPECT_EQ(id_of(data), *next);
    }
  }
  std::vector<uint64_t> forward;
  KvtValue key, data;
  for (int rc = kvt_cursor_get(c, &key, &data, KVT_CUR_FIRST); rc == 0;
       rc = kvt_cursor_get(c, &key, &data, KVT_CUR_NEXT))
    forward.push_back(id_of(key));
  EXPECT_TRUE(forward == std::vector<uint64_t>(stored.begin(), stored.end()));
  kvt_cursor_close(c);
}

} // namespace

namespace {

// Seeks that move forward on one cursor of a read transaction (the candidates of an index, in
// order) over a tree three levels deep or more, with strides that stay on a leaf, cross to the
// next leaf, to another branch and across most of the tree, to keys stored and keys between
// them: each finds what a fresh cursor finds, for integer keys (whose branch pages compare
// differently) and byte keys alike.
TEST(ForwardSeekTest, FindWhatAFreshCursorFinds) {
  TempDir dir;
  Env env;
  ASSERT_NO_FATAL_FAILURE(OpenWithTwoDatabases(env, dir, 256 << 20));
  constexpr uint64_t kItems = 40000;
  const std::string value(300, 'v');
  KvtDbi ids, names;
  auto name_of = [](uint64_t n) {
    char text[24];
    // Twelve digits with leading zeros give the names the same order as the numbers, so one probe
    // number has the same neighbours in both databases.
    std::snprintf(text, sizeof text, "k%012llu", static_cast<unsigned long long>(n));
    return std::string(text);
  };
  {
    TxnGuard w;
    ASSERT_EQ(kvt_txn_begin(env, nullptr, 0, &w.txn), 0);
    ASSERT_EQ(kvt_dbi_open(w.txn, "ids", KVT_DB_CREATE | KVT_DB_INTEGER_KEY, &ids), 0);
    ASSERT_EQ(kvt_dbi_open(w.txn, "names", KVT_DB_CREATE, &names), 0);
    for (uint64_t n = 0; n < kItems; ++n) {
      // Only even numbers from 10 to 80008 are stored, so each odd probe falls between two keys or
      // outside them.
      uint64_t id = 2 * n + 10;
      const std::string name = name_of(2 * n + 10);
      KvtValue ikey{sizeof id, &id}, nkey = val(name), data = val(value);
      ASSERT_EQ(kvt_put(w.txn, ids, &ikey, &data, 0), 0);
      ASSERT_EQ(kvt_put(w.txn, names, &nkey, &data, 0), 0);
    }
    ASSERT_EQ(kvt_txn_commit(w.release()), 0);
  }
  TxnGuard r;
  ASSERT_EQ(kvt_txn_begin(env, nullptr, KVT_READ_ONLY, &r.txn), 0);
  for (KvtDbi dbi : {ids, names}) {
    KvtStat st;
    ASSERT_EQ(kvt_stat(r.txn, dbi, &st), 0);
    ASSERT_GE(st.depth, 3u) << "the items fill two levels of branch pages";
  }
  // A probe as a key of either database.
  auto key_of = [&](KvtDbi dbi, uint64_t n, uint64_t *id, std::string *name) {
    *id = n;
    *name = name_of(n);
    // The value points into the caller's id or name, which therefore have to live as long as the
    // key is used.
    return dbi == ids ? KvtValue{sizeof *id, id} : val(*name);
  };
  auto found = [&](KvtDbi dbi, const KvtValue &key) {
    return dbi == ids ? std::to_string(id_of(key)) : str(key);
  };
  // All strides are odd, so the probes alternate between even and odd numbers: 3 visits 9, 12 and
  // 15, of which only 12 is stored.
  for (uint64_t stride : {1, 3, 31, 401, 5001, 30001}) {
    for (KvtDbi dbi : {ids, names}) {
      for (KvtCursorOp op : {KVT_CUR_SEEK, KVT_CUR_SEEK_RANGE}) {
        SCOPED_TRACE("stride " + std::to_string(stride) + (dbi == ids ? " ids " : " names ") +
                     (op == KVT_CUR_SEEK ? "exact" : "range"));
        KvtCursorHandle *walking, *fresh;
        // Opened once for the whole run, so each seek starts where the last one ended, also after
        // one that found nothing.
        ASSERT_EQ(kvt_cursor_open(r.txn, dbi, &walking), 0);
        // Runs from below the first key, 10, to past the last, 80008, so with small strides both
        // ends of the tree are tried as well.
        for (uint64_t n = 0; n < 2 * kItems + 30; n += stride) {
          uint64_t id1, id2;
          std::string name1, name2;
          // Each cursor gets its own key and its own storage, since a range seek replaces the key
          // with the one it found.
          KvtValue k1 = key_of(dbi, n, &id1, &name1), k2 = key_of(dbi, n, &id2, &name2), d1, d2;
          ASSERT_EQ(kvt_cursor_open(r.txn, dbi, &fresh), 0);
          const int want = kvt_cursor_get(fresh, &k2, &d2, op);
          const int got = kvt_cursor_get(walking, &k1, &d1, op);
          ASSERT_EQ(got, want) << n;
          if (got == 0) {
            ASSERT_EQ(found(dbi, k1), found(dbi, k2)) << n;
            ASSERT_EQ(str(d1), str(d2)) << n;
          }
          kvt_cursor_close(fresh);
        }
        kvt_cursor_close(walking);
      }
    }
  }
}

}  // namespace
