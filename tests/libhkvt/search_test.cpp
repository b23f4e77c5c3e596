// Lookups and seeks against the byte order of keys: keys that differ in one byte at any
// position, bytes on both sides of 0x80, keys that are prefixes of others; in a tree of one
// leaf and in a tree of several levels, so that both leaf and branch pages are searched.
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <set>

#include "case_name.h"
#include "internal.h"
#include "kvt_fixture.h"

namespace {

using kvttest::Env;
using kvttest::TempDir;
using kvttest::TxnGuard;
using kvttest::str;
using kvttest::val;

// Keys whose order depends on a single byte, or on length alone.
std::set<std::string> edge_keys() {
  std::set<std::string> keys;
  const std::string base(16, 'm');
  for (size_t pos : {0, 3, 7, 8, 9, 15})
    for (unsigned byte : {0x00u, 0x01u, 0x7fu, 0x80u, 0xfeu, 0xffu}) {
      std::string k = base;
      k[pos] = char(byte);
      keys.insert(k);
    }
  for (size_t length : {1, 7, 8, 9, 15, 17, 24, 25}) keys.insert(std::string(length, 'm'));
  keys.insert(base + '\0');
  keys.insert(base + '\xff');
  return keys;
}

std::string value_of(const std::string &key) { return "v" + std::to_string(key.size()) + key; }

class KeyOrder : public ::testing::TestWithParam<size_t> {};

TEST_P(KeyOrder, LookupsAndSeeksFollowTheByteOrder) {
  size_t fillers = GetParam();
  std::mt19937_64 rng(7);
  std::set<std::string> keys = edge_keys();
  while (keys.size() < edge_keys().size() + fillers) {
    std::string k(1 + rng() % 24, '\0');
    for (char &c : k) c = char(rng());
    keys.insert(k);
  }
  std::vector<std::string> order(keys.begin(), keys.end());
  std::shuffle(order.begin(), order.end(), rng);

  TempDir dir;
  Env env;
  ASSERT_EQ(kvt_env_set_mapsize(env, size_t{64} << 20), 0);
  ASSERT_EQ(env.open(dir.path()), 0);
  {
    TxnGuard w;
    ASSERT_EQ(kvt_txn_begin(env, nullptr, 0, &w.txn), 0);
    for (const auto &k : order) {
      std::string v = value_of(k);
      KvtValue key = val(k), data = val(v);
      ASSERT_EQ(kvt_put(w.txn, 1, &key, &data, 0), 0);
    }
    ASSERT_EQ(kvt_txn_commit(w.release()), 0);
  }

  TxnGuard r;
  ASSERT_EQ(kvt_txn_begin(env, nullptr, KVT_READ_ONLY, &r.txn), 0);
  EXPECT_EQ(r.txn->mt_dbs[kvt::MAIN_DBI].md_depth > 1, fillers > 0);

  for (const auto &k : keys) {
    KvtValue key = val(k), data{};
    ASSERT_EQ(kvt_get(r.txn, 1, &key, &data), 0) << "key of " << k.size() << " bytes";
    EXPECT_EQ(str(data), value_of(k));
  }

  // Probes between and around the stored keys: one byte more or less, or a byte changed.
  std::vector<std::string> probes{std::string(1, '\0'), std::string(30, '\xff')};
  for (const auto &k : edge_keys()) {
    probes.push_back(k + '\x01');
    probes.push_back(k.substr(0, k.size() - 1));
    std::string up = k;
    up.back() = char(static_cast<unsigned char>(up.back()) + 1);
    probes.push_back(up);
  }
  KvtCursorHandle *c = nullptr;
  ASSERT_EQ(kvt_cursor_open(r.txn, 1, &c), 0);
  for (const auto &p : probes) {
    if (p.empty()) continue;
    KvtValue key = val(p), data{};
    int rc = kvt_get(r.txn, 1, &key, &data);
    EXPECT_EQ(rc == 0, keys.count(p) == 1);
    auto next = keys.lower_bound(p);
    KvtValue k = val(p), d{};
    rc = kvt_cursor_get(c, &k, &d, KVT_CUR_SEEK_RANGE);
    if (next == keys.end()) {
      EXPECT_EQ(rc, KVT_NOTFOUND);
    } else {
      ASSERT_EQ(rc, 0);
      EXPECT_EQ(str(k), *next);
    }
  }

  std::vector<std::string> walked;
  KvtValue k{}, d{};
  for (int rc = kvt_cursor_get(c, &k, &d, KVT_CUR_FIRST); rc == 0;
       rc = kvt_cursor_get(c, &k, &d, KVT_CUR_NEXT))
    walked.push_back(str(k));
  EXPECT_EQ(walked, std::vector<std::string>(keys.begin(), keys.end()));
  kvt_cursor_close(c);
}

INSTANTIATE_TEST_SUITE_P(Trees, KeyOrder, ::testing::Values(size_t{0}, size_t{5000}),
    [](const auto &info) { return vds_test::CaseName(info.param, "keys"); });

} // namespace

namespace {

size_t checked_pages(const KvtTxnHandle *txn) {
  size_t n = 0;
  for (size_t i = 0; i < kvt::KVT_CHECKED_SLOTS; i++) n += txn->mt_checked[i] != 0;
  return n;
}

// A reader remembers the branch pages it has checked; renewed onto the same snapshot it keeps
// them, and after a commit it checks again, since the pages may have been rewritten.
TEST(RenewedReader, KeepsItsCheckedBranchPagesOnlyWhileNoCommitCame) {
  TempDir dir;
  Env env;
  ASSERT_EQ(kvt_env_set_mapsize(env, size_t{64} << 20), 0);
  ASSERT_EQ(env.open(dir.path()), 0);
  std::vector<std::pair<std::string, std::string>> items;
  for (int i = 0; i < 2000; i++) items.emplace_back("key" + std::to_string(i), std::string(40, 'v'));
  ASSERT_EQ(kvttest::put_all(env, items), 0);

  TxnGuard r;
  ASSERT_EQ(kvt_txn_begin(env, nullptr, KVT_READ_ONLY, &r.txn), 0);
  std::string k = "key7";
  KvtValue key = val(k), data{};
  // A cursor checks the pages it enters whole and remembers the branch pages (a point lookup
  // checks only the nodes it reaches).
  KvtCursorHandle *c = nullptr;
  ASSERT_EQ(kvt_cursor_open(r.txn, 1, &c), 0);
  ASSERT_EQ(kvt_cursor_get(c, &key, &data, KVT_CUR_SEEK), 0);
  kvt_cursor_close(c);
  size_t checked = checked_pages(r.txn);
  EXPECT_GT(checked, 0u);

  kvt_txn_reset(r.txn);
  ASSERT_EQ(kvt_txn_renew(r.txn), 0);
  EXPECT_EQ(checked_pages(r.txn), checked);

  ASSERT_EQ(kvttest::put_all(env, {{"key7", "changed"}}), 0);
  kvt_txn_reset(r.txn);
  ASSERT_EQ(kvt_txn_renew(r.txn), 0);
  EXPECT_EQ(checked_pages(r.txn), 0u);
  ASSERT_EQ(kvt_get(r.txn, 1, &key, &data), 0);
  EXPECT_EQ(str(data), "changed");
}

} // namespace

namespace {

// A branch node whose key runs past its page: every lookup probes it first, and a lookup, a
// walk and a led seek give a result code instead of reading past the page.
TEST(DamagedBranch, LookupsAndWalksGiveAResultCode) {
  TempDir dir;
  const size_t page = size_t(sysconf(_SC_PAGESIZE));
  std::vector<std::pair<std::string, std::string>> items;
  for (int i = 0; i < 2000; i++) items.emplace_back("key" + std::to_string(i), std::string(40, 'v'));
  size_t node_at_file = 0;
  {
    Env env;
    ASSERT_EQ(kvt_env_set_mapsize(env, size_t{64} << 20), 0);
    ASSERT_EQ(env.open(dir.path()), 0);
    ASSERT_EQ(kvttest::put_all(env, items), 0);
    TxnGuard r;
    ASSERT_EQ(kvt_txn_begin(env, nullptr, KVT_READ_ONLY, &r.txn), 0);
    ASSERT_EQ(r.txn->mt_dbs[kvt::MAIN_DBI].md_depth, 2u);
    uint64_t root = r.txn->mt_dbs[kvt::MAIN_DBI].md_root;
    const kvt::Page *mp = env.get()->me_map + root * page;
    unsigned n = kvt::num_keys(mp);
    ASSERT_GE(n, 3u);
    node_at_file = root * page + kvt::node_offset(mp, n / 2);  // the first probe
  }
  auto bytes = kvttest::read_file(dir.file("data.kvt"));
  kvttest::write_at<uint16_t>(bytes, node_at_file + 6, 60000);  // the key size
  kvttest::write_file(dir.file("data.kvt"), bytes);

  Env env;
  ASSERT_EQ(kvt_env_set_mapsize(env, size_t{64} << 20), 0);
  ASSERT_EQ(env.open(dir.path(), KVT_READ_ONLY), 0);
  TxnGuard r;
  ASSERT_EQ(kvt_txn_begin(env, nullptr, KVT_READ_ONLY, &r.txn), 0);
  for (const char *k : {"key0", "key1500", "key999"}) {
    std::string s = k;
    KvtValue key = val(s), data{};
    EXPECT_EQ(kvt_get(r.txn, 1, &key, &data), KVT_CORRUPTED) << k;
  }
  KvtCursorHandle *c = nullptr;
  ASSERT_EQ(kvt_cursor_open(r.txn, 1, &c), 0);
  KvtValue key{}, data{};
  EXPECT_EQ(kvt_cursor_get(c, &key, &data, KVT_CUR_FIRST), KVT_CORRUPTED);
  // A lead leaves the fault for the seek that follows it.
  std::string led = "key1500";
  key = val(led);
  kvt_cursor_lead(c, &key);
  EXPECT_EQ(kvt_cursor_get(c, &key, &data, KVT_CUR_SEEK), KVT_CORRUPTED);
  kvt_cursor_close(c);
}

} // namespace

namespace {

// Integer keys (eight bytes, compared in place, and four): every shape of key set (dense, with
// holes, clustered about far apart values, growing ever faster, a handful) answers every
// lookup, seek and range seek as an ordered set does, in trees of one leaf and of several
// levels, and so do the same keys as sorted fixed-size duplicates of one key, and seeks and
// range seeks of a cursor led toward their key first.
struct IntegerShape {
  const char *name;
  unsigned width;  // key bytes
  std::vector<uint64_t> (*keys)();
};

void PrintTo(const IntegerShape &shape, std::ostream *os) { *os << shape.name; }

std::vector<uint64_t> dense() {
  std::vector<uint64_t> k;
  for (uint64_t i = 1; i <= 20000; i++) k.push_back(i);
  return k;
}
std::vector<uint64_t> holes() {
  std::vector<uint64_t> k;
  for (uint64_t i = 1; i <= 30000; i++)
    if (i % 7 != 0 && (i / 1000) % 5 != 2) k.push_back(i);
  return k;
}
std::vector<uint64_t> clusters() {
  std::vector<uint64_t> k{0, ~uint64_t{0}, ~uint64_t{0} - 1};
  for (uint64_t i = 1; i <= 3000; i++) {
    k.push_back(i);
    k.push_back((uint64_t{1} << 40) + i * 3);
    k.push_back((uint64_t{1} << 63) + i);
  }
  return k;
}
std::vector<uint64_t> growing() {
  std::vector<uint64_t> k;
  for (uint64_t i = 1; i <= 2500; i++) k.push_back(i * i * i);
  return k;
}
std::vector<uint64_t> few() { return {5, 9, 1u << 30}; }
std::vector<uint64_t> narrow() {
  std::vector<uint64_t> k;
  for (uint64_t i = 0; i < 6000; i++) k.push_back(i * 11 + 3);
  return k;
}

class IntegerKeyOrder : public ::testing::TestWithParam<IntegerShape> {};

TEST_P(IntegerKeyOrder, LookupsAndSeeksMeetTheOrderedSet) {
  const IntegerShape &shape = GetParam();
  std::vector<uint64_t> stored = shape.keys();
  std::set<uint64_t> keys(stored.begin(), stored.end());
  std::mt19937_64 rng(11);
  std::shuffle(stored.begin(), stored.end(), rng);
  // Four-byte keys hold the low half.
  auto bytes = [&](uint64_t k) {
    std::string s(shape.width, '\0');
    if (shape.width == 4) {
      uint32_t v = uint32_t(k);
      std::memcpy(s.data(), &v, 4);
    } else {
      std::memcpy(s.data(), &k, 8);
    }
    return s;
  };

  TempDir dir;
  Env env;
  ASSERT_EQ(kvt_env_set_mapsize(env, size_t{256} << 20), 0);
  ASSERT_EQ(kvt_env_set_maxdbs(env, 4), 0);
  ASSERT_EQ(env.open(dir.path()), 0);
  KvtDbi ids = 0, dups = 0;
  const uint64_t dup_key = 77;
  {
    TxnGuard w;
    ASSERT_EQ(kvt_txn_begin(env, nullptr, 0, &w.txn), 0);
    ASSERT_EQ(kvt_dbi_open(w.txn, "ids", KVT_DB_CREATE | KVT_DB_INTEGER_KEY, &ids), 0);
    // The same keys as sorted fixed-size duplicates of one key, as an index keeps entry IDs.
    ASSERT_EQ(kvt_dbi_open(w.txn, "dups",
                           KVT_DB_CREATE | KVT_DB_DUP_SORT | KVT_DB_DUP_FIXED |
                               KVT_DB_INTEGER_DUP,
                           &dups),
              0);
    for (uint64_t k : stored) {
      std::string kb = bytes(k), v = "v" + std::to_string(k);
      KvtValue key = val(kb), data = val(v);
      ASSERT_EQ(kvt_put(w.txn, ids, &key, &data, 0), 0);
      KvtValue dk{sizeof dup_key, const_cast<uint64_t *>(&dup_key)}, dd = val(kb);
      ASSERT_EQ(kvt_put(w.txn, dups, &dk, &dd, 0), 0);
    }
    ASSERT_EQ(kvt_txn_commit(w.release()), 0);
  }
  if (shape.width == 4) {
    std::set<uint64_t> low;
    for (uint64_t k : keys) low.insert(uint32_t(k));
    keys = low;
  }

  std::vector<uint64_t> probes{0, 1, ~uint64_t{0}, ~uint64_t{0} - 2, uint64_t{1} << 62};
  for (uint64_t k : keys)
    for (uint64_t p : {k - 1, k, k + 1}) probes.push_back(p);
  for (int i = 0; i < 2000; i++) probes.push_back(rng() >> (rng() % 64));
  if (shape.width == 4) {
    for (uint64_t &p : probes) p = uint32_t(p);
  }

  TxnGuard r;
  ASSERT_EQ(kvt_txn_begin(env, nullptr, KVT_READ_ONLY, &r.txn), 0);
  KvtCursorHandle *seeker = nullptr, *ranger = nullptr, *dupc = nullptr, *leader = nullptr;
  ASSERT_EQ(kvt_cursor_open(r.txn, ids, &seeker), 0);
  ASSERT_EQ(kvt_cursor_open(r.txn, ids, &ranger), 0);
  ASSERT_EQ(kvt_cursor_open(r.txn, dups, &dupc), 0);
  ASSERT_EQ(kvt_cursor_open(r.txn, ids, &leader), 0);
  bool range_led = false;
  for (uint64_t p : probes) {
    std::string pb = bytes(p);
    const bool present = keys.count(p) == 1;
    KvtValue key = val(pb), data{};
    ASSERT_EQ(kvt_get(r.txn, ids, &key, &data), present ? 0 : KVT_NOTFOUND) << p;
    if (present) {
      EXPECT_EQ(str(data), "v" + std::to_string(p));
    }
    // One cursor seeks from wherever the last seek left it, the other ranges.
    KvtValue sk = val(pb), sd{};
    ASSERT_EQ(kvt_cursor_get(seeker, &sk, &sd, KVT_CUR_SEEK), present ? 0 : KVT_NOTFOUND) << p;
    auto next = keys.lower_bound(p);
    KvtValue rk = val(pb), rd{};
    int rc = kvt_cursor_get(ranger, &rk, &rd, KVT_CUR_SEEK_RANGE);
    KvtValue dk{sizeof dup_key, const_cast<uint64_t *>(&dup_key)}, dd = val(pb);
    int drc = kvt_cursor_get(dupc, &dk, &dd, KVT_CUR_KEY_DATA_RANGE);
    if (next == keys.end()) {
      EXPECT_EQ(rc, KVT_NOTFOUND) << p;
      EXPECT_EQ(drc, KVT_NOTFOUND) << p;
    } else {
      ASSERT_EQ(rc, 0) << p;
      EXPECT_EQ(str(rk), bytes(*next)) << p;
      ASSERT_EQ(drc, 0) << p;
      EXPECT_EQ(str(dd), bytes(*next)) << p;
    }
    // The led cursor seeks and range seeks in turn, as the plain cursors above answered.
    KvtValue lk = val(pb), ld{};
    kvt_cursor_lead(leader, &lk);
    range_led = !range_led;
    int lrc = kvt_cursor_get(leader, &lk, &ld, range_led ? KVT_CUR_SEEK_RANGE : KVT_CUR_SEEK);
    if (range_led ? next == keys.end() : !present) {
      EXPECT_EQ(lrc, KVT_NOTFOUND) << p;
    } else {
      ASSERT_EQ(lrc, 0) << p;
      EXPECT_EQ(str(lk), bytes(range_led ? *next : p)) << p;
      EXPECT_EQ(str(ld), "v" + std::to_string(range_led ? *next : p)) << p;
    }
  }
  kvt_cursor_close(seeker);
  kvt_cursor_close(ranger);
  kvt_cursor_close(dupc);
  kvt_cursor_close(leader);
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, IntegerKeyOrder,
    ::testing::Values(IntegerShape{"dense", 8, dense}, IntegerShape{"holes", 8, holes},
                      IntegerShape{"clusters", 8, clusters}, IntegerShape{"growing", 8, growing},
                      IntegerShape{"few", 8, few}, IntegerShape{"narrow_four_bytes", 4, narrow}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
