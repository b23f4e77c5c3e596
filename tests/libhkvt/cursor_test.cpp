// Cursor reads on small trees: every positioning operation, the edge results (seek below all
// keys, next after the last item, keys too long), walks across page boundaries of deep trees
// and the argument checks of the cursor and lookup functions.
#include <cerrno>
#include <map>

#include "internal.h"
#include "kvt_fixture.h"

using namespace kvttest;

namespace {

// An environment with the given items committed, and a read transaction with a cursor.
class CursorTest : public ::testing::Test {
 protected:
  void load(const std::vector<std::string> &keys, size_t value_size = 0) {
    ASSERT_EQ(kvt_env_set_mapsize(env_, 64 << 20), 0);
    ASSERT_EQ(env_.open(dir_.path(), KVT_ENV_NO_SYNC), 0);
    std::vector<std::pair<std::string, std::string>> items;
    for (auto &k : keys) items.emplace_back(k, value_size ? std::string(value_size, k[0]) : "v" + k);
    ASSERT_EQ(put_all(env_, items), 0);
    ASSERT_EQ(kvt_txn_begin(env_, nullptr, KVT_READ_ONLY, &txn_.txn), 0);
    ASSERT_EQ(kvt_cursor_open(txn_.txn, 1, &cursor_), 0);
  }
  void TearDown() override { kvt_cursor_close(cursor_); }

  // Runs one operation; the key found, "NOTFOUND", or the error code.
  std::string get(KvtCursorOp op, const std::string &seek = "") {
    KvtValue key = val(seek), data;
    int rc = kvt_cursor_get(cursor_, &key, &data, op);
    if (rc == KVT_NOTFOUND) return "NOTFOUND";
    if (rc) return "rc " + std::to_string(rc);
    return str(key);
  }
  void lead(const std::string &k) {
    KvtValue key = val(k);
    kvt_cursor_lead(cursor_, &key);
  }

  TempDir dir_;
  Env env_;
  TxnGuard txn_;
  KvtCursorHandle *cursor_ = nullptr;
};

struct Step {
  KvtCursorOp op;
  const char *key; // sought key
  const char *expect;
};

// Each row is a sequence of operations on one cursor over the keys b, d, f.
struct Script {
  const char *name;
  std::vector<Step> steps;
};

class OnePage : public CursorTest, public ::testing::WithParamInterface<Script> {};

TEST_P(OnePage, RunsTheScript) {
  load({"b", "d", "f"});
  for (size_t i = 0; i < GetParam().steps.size(); i++) {
    const Step &s = GetParam().steps[i];
    EXPECT_EQ(get(s.op, s.key), s.expect) << "step " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Scripts, OnePage,
    ::testing::Values(
        Script{"first_last", {{KVT_CUR_FIRST, "", "b"}, {KVT_CUR_LAST, "", "f"}}},
        Script{"next_runs_off_and_starts_again",
               {{KVT_CUR_FIRST, "", "b"}, {KVT_CUR_NEXT, "", "d"}, {KVT_CUR_NEXT, "", "f"},
                {KVT_CUR_NEXT, "", "NOTFOUND"}, {KVT_CUR_PREV, "", "f"},
                {KVT_CUR_NEXT, "", "NOTFOUND"}, {KVT_CUR_NEXT, "", "b"}}},
        Script{"last_after_running_off", {{KVT_CUR_LAST, "", "f"}, {KVT_CUR_NEXT, "", "NOTFOUND"},
                                          {KVT_CUR_LAST, "", "f"}, {KVT_CUR_PREV, "", "d"}}},
        Script{"unpositioned_next",
               {{KVT_CUR_NEXT, "", "b"}}},
        Script{"unpositioned_prev", {{KVT_CUR_PREV, "", "f"}, {KVT_CUR_PREV, "", "d"}}},
        Script{"prev_runs_off_the_front",
               {{KVT_CUR_FIRST, "", "b"}, {KVT_CUR_PREV, "", "NOTFOUND"},
                {KVT_CUR_NEXT, "", "b"}}},
        Script{"last_then_next", {{KVT_CUR_LAST, "", "f"}, {KVT_CUR_NEXT, "", "NOTFOUND"}}},
        Script{"last_then_prev",
               {{KVT_CUR_LAST, "", "f"}, {KVT_CUR_PREV, "", "d"}, {KVT_CUR_PREV, "", "b"},
                {KVT_CUR_PREV, "", "NOTFOUND"}}},
        Script{"seek_range_unpositioned",
               {{KVT_CUR_SEEK_RANGE, "a", "b"}}},
        Script{"seek_range_positioned",
               {{KVT_CUR_LAST, "", "f"}, {KVT_CUR_SEEK_RANGE, "a", "b"},
                {KVT_CUR_SEEK_RANGE, "c", "d"}, {KVT_CUR_SEEK_RANGE, "d", "d"},
                {KVT_CUR_SEEK_RANGE, "e", "f"}, {KVT_CUR_SEEK_RANGE, "g", "NOTFOUND"}}},
        Script{"seek_range_above_all_unpositioned", {{KVT_CUR_SEEK_RANGE, "z", "NOTFOUND"}}},
        Script{"seek_exact",
               {{KVT_CUR_SEEK_KEY, "d", "d"}, {KVT_CUR_SEEK_KEY, "c", "NOTFOUND"},
                {KVT_CUR_SEEK_KEY, "a", "NOTFOUND"}, {KVT_CUR_SEEK_KEY, "f", "f"},
                {KVT_CUR_SEEK_KEY, "b", "b"}, {KVT_CUR_NEXT, "", "d"}}},
        Script{"seek_keeps_the_given_key", {{KVT_CUR_SEEK, "d", "d"}, {KVT_CUR_NEXT, "", "f"}}},
        Script{"current",
               {{KVT_CUR_SEEK_KEY, "d", "d"}, {KVT_CUR_CURRENT, "", "d"}, {KVT_CUR_PREV, "", "b"},
                {KVT_CUR_CURRENT, "", "b"}}},
        Script{"next_key_and_prev_key",
               {{KVT_CUR_FIRST, "", "b"}, {KVT_CUR_NEXT_KEY, "", "d"},
                {KVT_CUR_PREV_KEY, "", "b"}}},
        Script{"duplicate_moves_on_a_plain_database",
               {{KVT_CUR_FIRST, "", "b"}, {KVT_CUR_NEXT_DUP, "", "NOTFOUND"},
                {KVT_CUR_PREV_DUP, "", "NOTFOUND"}, {KVT_CUR_CURRENT, "", "b"}}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(CursorTest, ArgumentChecks) {
  load({"b", "d"});
  std::string long_key(512, 'k'), max_key(511, 'k');
  KvtValue key = val(long_key), data;
  EXPECT_EQ(kvt_cursor_get(cursor_, &key, &data, KVT_CUR_SEEK), EINVAL);
  EXPECT_EQ(kvt_cursor_get(cursor_, &key, &data, KVT_CUR_SEEK_RANGE), EINVAL);
  EXPECT_EQ(kvt_get(txn_.txn, 1, &key, &data), EINVAL);
  key = val(max_key);
  EXPECT_EQ(kvt_cursor_get(cursor_, &key, &data, KVT_CUR_SEEK), KVT_NOTFOUND);
  KvtValue empty{0, nullptr};
  EXPECT_EQ(kvt_cursor_get(cursor_, &empty, &data, KVT_CUR_SEEK), EINVAL);
  EXPECT_EQ(kvt_cursor_get(cursor_, nullptr, &data, KVT_CUR_SEEK), EINVAL);
  EXPECT_EQ(kvt_cursor_get(cursor_, &key, &data, KvtCursorOp(18)), EINVAL);
  KvtCursorHandle *fresh;
  ASSERT_EQ(kvt_cursor_open(txn_.txn, 1, &fresh), 0);
  EXPECT_EQ(kvt_cursor_get(fresh, &key, &data, KVT_CUR_CURRENT), EINVAL) << "not positioned";
  key = val("b");
  EXPECT_EQ(kvt_cursor_get(fresh, &key, &data, KVT_CUR_KEY_DATA), EINVAL) << "no duplicates";
  EXPECT_EQ(kvt_cursor_get(fresh, &key, &data, KVT_CUR_FIRST_DUP), EINVAL);
  EXPECT_EQ(kvt_cursor_get(fresh, &key, &data, KVT_CUR_MULTIPLE), EINVAL);
  EXPECT_EQ(kvt_cursor_get(fresh, &key, &data, KVT_CUR_NEXT_MULTIPLE), EINVAL);
  EXPECT_EQ(kvt_cursor_txn(fresh), txn_.txn);
  EXPECT_EQ(kvt_cursor_dbi(fresh), 1u);
  EXPECT_EQ(kvt_cursor_txn(nullptr), nullptr);
  kvt_cursor_close(fresh);
  kvt_cursor_close(nullptr);

  EXPECT_EQ(kvt_get(txn_.txn, 0, &key, &data), EINVAL) << "the free-page database";
  EXPECT_EQ(kvt_get(txn_.txn, 2, &key, &data), EINVAL) << "no such handle";
  EXPECT_EQ(kvt_get(nullptr, 1, &key, &data), EINVAL);
  KvtCursorHandle *c;
  EXPECT_EQ(kvt_cursor_open(txn_.txn, 0, &c), 0) << "read transactions may walk it";
  kvt_cursor_close(c);
  EXPECT_EQ(kvt_cursor_open(txn_.txn, 2, &c), EINVAL);
  TxnGuard writer;
  ASSERT_EQ(kvt_txn_begin(env_, nullptr, 0, &writer.txn), 0);
  EXPECT_EQ(kvt_cursor_open(writer.txn, 0, &c), EINVAL);
  EXPECT_EQ(kvt_cursor_renew(writer.txn, cursor_), EINVAL);
}

TEST_F(CursorTest, DataComesFromTheMapAndCursorsRenewAfterTheirTransaction) {
  load({"alpha", "beta"});
  KvtValue key = val("beta"), data;
  ASSERT_EQ(kvt_cursor_get(cursor_, &key, &data, KVT_CUR_SEEK), 0);
  EXPECT_EQ(str(data), "vbeta");
  char *map = env_.get()->me_map;
  EXPECT_TRUE(static_cast<char *>(data.mv_data) >= map &&
              static_cast<char *>(data.mv_data) < map + env_.get()->me_mapsize);
  ASSERT_EQ(put_all(env_, {{"gamma", "vgamma"}}), 0);
  kvt_txn_reset(txn_.txn);
  ASSERT_EQ(kvt_txn_renew(txn_.txn), 0);
  ASSERT_EQ(kvt_cursor_renew(txn_.txn, cursor_), 0);
  EXPECT_EQ(get(KVT_CUR_LAST), "gamma");
}

// Keys of 400 bytes: about nine to a page, so a few thousand make a tree of three levels or
// more, with many boundaries between branch pages.
std::string wide_key(int i) {
  char head[16];
  snprintf(head, sizeof(head), "%08d", i);
  return std::string(head) + std::string(392, char('a' + i % 26));
}

TEST_F(CursorTest, WalksDeepTreesInBothDirections) {
  std::vector<std::string> keys;
  for (int i = 0; i < 3000; i++) keys.push_back(wide_key(i));
  load(keys, 20);
  KvtStat st;
  ASSERT_EQ(kvt_env_stat(env_, &st), 0);
  ASSERT_GE(st.depth, 3u);

  std::vector<std::string> forward, backward;
  for (std::string k = get(KVT_CUR_FIRST); k != "NOTFOUND"; k = get(KVT_CUR_NEXT)) forward.push_back(k);
  for (std::string k = get(KVT_CUR_LAST); k != "NOTFOUND"; k = get(KVT_CUR_PREV)) backward.push_back(k);
  std::reverse(backward.begin(), backward.end());
  EXPECT_TRUE(forward == keys) << "forward walk of " << forward.size() << " items differs";
  EXPECT_TRUE(backward == keys) << "backward walk of " << backward.size() << " items differs";

  // Every key by exact seek, and the gaps between keys by range seek, from a positioned cursor.
  for (int i = 0; i < 3000; i += 7) {
    EXPECT_EQ(get(KVT_CUR_SEEK_KEY, keys[i]), keys[i]);
    std::string before = keys[i].substr(0, 8);
    EXPECT_EQ(get(KVT_CUR_SEEK_RANGE, before), keys[i]) << i;
    EXPECT_EQ(get(KVT_CUR_SEEK_KEY, keys[i] + "x"), "NOTFOUND");
    EXPECT_EQ(get(KVT_CUR_SEEK_RANGE, keys[i] + "x"), i + 1 < 3000 ? keys[i + 1] : "NOTFOUND");
  }
  EXPECT_EQ(get(KVT_CUR_SEEK_RANGE, "0"), keys[0]);
  EXPECT_EQ(get(KVT_CUR_SEEK_RANGE, "99999999"), "NOTFOUND");
}

// A walk that ran off either end leaves the cursor on the last or first leaf: seeks from there
// still find every key, in that leaf and far from it, and report none beyond the last.
TEST_F(CursorTest, SeeksAfterAWalkRanOffEitherEnd) {
  std::vector<std::string> keys;
  for (int i = 0; i < 3000; i++) keys.push_back(wide_key(i * 2));
  load(keys, 20);
  const int probes[] = {0, 1, 1500, 2990, 2998, 2999};
  for (KvtCursorOp walk : {KVT_CUR_NEXT, KVT_CUR_PREV}) {
    for (int i : probes) {
      const KvtCursorOp start = walk == KVT_CUR_NEXT ? KVT_CUR_LAST : KVT_CUR_FIRST;
      ASSERT_NE(get(start), "NOTFOUND");
      ASSERT_EQ(get(walk), "NOTFOUND");
      EXPECT_EQ(get(KVT_CUR_SEEK_RANGE, wide_key(i * 2 - 1)), keys[i]) << walk << " " << i;
      ASSERT_NE(get(start), "NOTFOUND");
      ASSERT_EQ(get(walk), "NOTFOUND");
      EXPECT_EQ(get(KVT_CUR_SEEK_KEY, keys[i]), keys[i]) << walk << " " << i;
    }
    ASSERT_NE(get(KVT_CUR_LAST), "NOTFOUND");
    ASSERT_EQ(get(KVT_CUR_NEXT), "NOTFOUND");
    EXPECT_EQ(get(KVT_CUR_SEEK_RANGE, wide_key(6000)), "NOTFOUND");
  }
}

TEST_F(CursorTest, NearbySeeksOnAPositionedCursor) {
  std::vector<std::string> keys;
  for (int i = 0; i < 500; i++) keys.push_back(wide_key(i * 2));
  load(keys, 10);
  // Ascending, descending and repeated seeks exercise the current-leaf shortcut.
  for (int i = 0; i < 500; i++) EXPECT_EQ(get(KVT_CUR_SEEK_KEY, keys[i]), keys[i]);
  for (int i = 499; i >= 0; i--) {
    EXPECT_EQ(get(KVT_CUR_SEEK_RANGE, wide_key(i * 2 - 1)), keys[i]) << i;
    EXPECT_EQ(get(KVT_CUR_SEEK_KEY, wide_key(i * 2 + 1)), "NOTFOUND");
  }
}

// Short keys, 20,000 of them with values of 100 bytes: a tree of three levels, whose leaves a
// lead (kvt_cursor_lead) stops above.
std::string short_key(int i) {
  char k[16];
  snprintf(k, sizeof(k), "k%06d", i);
  return k;
}

class LedCursor : public CursorTest {
 protected:
  void SetUp() override {
    std::vector<std::string> keys;
    for (int i = 0; i < 40000; i += 2) keys.push_back(short_key(i));
    load(keys, 100);
    KvtStat st;
    ASSERT_EQ(kvt_env_stat(env_, &st), 0);
    ASSERT_GE(st.depth, 3u);
  }
};

// After a lead, the cursor answers every operation as an unpositioned cursor does: a seek of
// the led key from where the lead stopped, anything else as if there had been no lead. Each
// row starts from a cursor standing on k010000.
struct LedTurn {
  const char *name;
  std::vector<std::string> leads;
  std::vector<Step> steps;
};

void PrintTo(const LedTurn &turn, std::ostream *os) { *os << turn.name; }

const std::string kNotPositioned = "rc " + std::to_string(EINVAL);

class LedTurns : public LedCursor, public ::testing::WithParamInterface<LedTurn> {};

TEST_P(LedTurns, AnswerAsAnUnpositionedCursor) {
  ASSERT_EQ(get(KVT_CUR_SEEK_KEY, "k010000"), "k010000");
  for (const std::string &k : GetParam().leads) lead(k);
  for (const Step &s : GetParam().steps)
    EXPECT_EQ(get(s.op, s.key), s.expect) << s.op << " " << s.key;
}

INSTANTIATE_TEST_SUITE_P(
    Turns, LedTurns,
    ::testing::Values(
        LedTurn{"seek_of_the_led_key", {"k020000"},
                {{KVT_CUR_SEEK_KEY, "k020000", "k020000"}, {KVT_CUR_NEXT, "", "k020002"},
                 {KVT_CUR_PREV, "", "k020000"}, {KVT_CUR_PREV, "", "k019998"}}},
        LedTurn{"led_key_missing", {"k020001"}, {{KVT_CUR_SEEK_KEY, "k020001", "NOTFOUND"}}},
        LedTurn{"range_seek_of_a_missing_led_key", {"k020001"},
                {{KVT_CUR_SEEK_RANGE, "k020001", "k020002"}, {KVT_CUR_NEXT, "", "k020004"}}},
        LedTurn{"range_seek_below_every_key", {"a"}, {{KVT_CUR_SEEK_RANGE, "a", "k000000"}}},
        LedTurn{"range_seek_past_every_key", {"k039999"},
                {{KVT_CUR_SEEK_RANGE, "k039999", "NOTFOUND"}, {KVT_CUR_LAST, "", "k039998"}}},
        LedTurn{"seek_of_another_key", {"k020000"},
                {{KVT_CUR_SEEK_RANGE, "k030001", "k030002"}, {KVT_CUR_SEEK_KEY, "k020000", "k020000"}}},
        LedTurn{"the_later_of_two_leads", {"k020000", "k030000"},
                {{KVT_CUR_SEEK_KEY, "k020000", "k020000"}, {KVT_CUR_NEXT, "", "k020002"}}},
        LedTurn{"the_led_key_after_another_seek", {"k020000"},
                {{KVT_CUR_SEEK_KEY, "k000002", "k000002"}, {KVT_CUR_SEEK_KEY, "k020000", "k020000"},
                 {KVT_CUR_PREV, "", "k019998"}}},
        LedTurn{"next", {"k020000"}, {{KVT_CUR_NEXT, "", "k000000"}}},
        LedTurn{"prev", {"k020000"}, {{KVT_CUR_PREV, "", "k039998"}}},
        LedTurn{"current", {"k020000"},
                {{KVT_CUR_CURRENT, "", kNotPositioned.c_str()},
                 {KVT_CUR_SEEK_KEY, "k020000", "k020000"}}},
        LedTurn{"first_then_the_led_key", {"k020000"},
                {{KVT_CUR_FIRST, "", "k000000"}, {KVT_CUR_SEEK_KEY, "k020000", "k020000"}}},
        LedTurn{"a_key_longer_than_a_lead_keeps", {"k020000-and-more-than-sixteen"},
                {{KVT_CUR_CURRENT, "", "k010000"}, {KVT_CUR_NEXT, "", "k010002"}}}),
    [](const auto &info) { return std::string(info.param.name); });

// Every key, led and then sought, with the steps to its neighbours across leaf and branch
// boundaries: the path the led seek leaves is the one a descent from the root makes.
TEST_F(LedCursor, LedSeeksLeaveTheWholePath) {
  for (int i = 0; i < 40000; i += 2) {
    const std::string k = short_key(i);
    lead(k);
    ASSERT_EQ(get(KVT_CUR_SEEK_KEY, k), k) << i;
    ASSERT_EQ(get(KVT_CUR_NEXT), i + 2 < 40000 ? short_key(i + 2) : "NOTFOUND") << i;
    lead(k);
    ASSERT_EQ(get(KVT_CUR_SEEK, k), k) << i;
    ASSERT_EQ(get(KVT_CUR_PREV), i > 0 ? short_key(i - 2) : "NOTFOUND") << i;
  }
}

// A write transaction's cursor is not led: it keeps its position. A lead lasts only until the
// cursor is renewed; after a commit moved the led key, the renewed cursor finds it anew.
TEST_F(LedCursor, WritersAreNotLedAndRenewalsDropTheLead) {
  TxnGuard w;
  ASSERT_EQ(kvt_txn_begin(env_, nullptr, 0, &w.txn), 0);
  KvtCursorHandle *wc = nullptr;
  ASSERT_EQ(kvt_cursor_open(w.txn, 1, &wc), 0);
  KvtValue key = val("k010000"), data{};
  ASSERT_EQ(kvt_cursor_get(wc, &key, &data, KVT_CUR_SEEK_KEY), 0);
  KvtValue led = val("k020000");
  kvt_cursor_lead(wc, &led);
  KvtValue at{}, at_data{};
  ASSERT_EQ(kvt_cursor_get(wc, &at, &at_data, KVT_CUR_CURRENT), 0);
  EXPECT_EQ(str(at), "k010000");
  // Many keys below the led one go, so that it lands on another leaf.
  for (int i = 0; i < 20000; i += 2) {
    std::string k = short_key(i);
    KvtValue dk = val(k);
    ASSERT_EQ(kvt_del(w.txn, 1, &dk, nullptr), 0);
  }
  std::string changed = "changed";
  KvtValue pk = val("k020000"), pd = val(changed);
  ASSERT_EQ(kvt_put(w.txn, 1, &pk, &pd, 0), 0);
  kvt_cursor_close(wc);

  lead("k020000");
  ASSERT_EQ(kvt_txn_commit(w.release()), 0);
  kvt_txn_reset(txn_.txn);
  ASSERT_EQ(kvt_txn_renew(txn_.txn), 0);
  ASSERT_EQ(kvt_cursor_renew(txn_.txn, cursor_), 0);
  KvtValue sk = val("k020000"), sd{};
  ASSERT_EQ(kvt_cursor_get(cursor_, &sk, &sd, KVT_CUR_SEEK), 0);
  EXPECT_EQ(str(sd), "changed");
  EXPECT_EQ(get(KVT_CUR_PREV), "NOTFOUND");
  lead("k019998");
  EXPECT_EQ(get(KVT_CUR_SEEK_RANGE, "k019998"), "k020000");
}

} // namespace
