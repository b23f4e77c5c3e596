// Storing and deleting sorted duplicates: a single item becomes a sub-page, the sub-page
// grows and turns into a sub-database; values read back in the duplicate order through every
// duplicate cursor operation; deleting one or all duplicates; other cursors stay on their
// duplicates; fixed-size duplicates stored and read a page at a time.
#include <algorithm>
#include <cerrno>
#include <random>
#include <set>

#include "check.h"
#include "internal.h"
#include "kvt_fixture.h"

using namespace kvttest;

namespace {

// The form a key's duplicates take in its node.
enum class Form { Single, SubPage, SubDb, Missing };

class DupWrite : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(kvt_env_set_mapsize(env_, 64 << 20), 0);
    ASSERT_EQ(kvt_env_set_maxdbs(env_, 4), 0);
    ASSERT_EQ(env_.open(dir_.path(), KVT_ENV_NO_SYNC), 0);
  }
  void open(unsigned flags) {
    ASSERT_EQ(kvt_txn_begin(env_, nullptr, 0, &txn_.txn), 0);
    ASSERT_EQ(kvt_dbi_open(txn_.txn, "dups", KVT_DB_CREATE | KVT_DB_DUP_SORT | flags, &dbi_), 0);
  }
  int put(const std::string &k, const std::string &v, unsigned flags = 0) {
    KvtValue key = val(k), data = val(v);
    return kvt_put(txn_.txn, dbi_, &key, &data, flags);
  }
  int del(const std::string &k, const std::string *v = nullptr) {
    KvtValue key = val(k), data;
    if (v) data = val(*v);
    return kvt_del(txn_.txn, dbi_, &key, v ? &data : nullptr);
  }
  void commit_and_check() {
    ASSERT_EQ(kvt_txn_commit(txn_.release()), 0);
    ASSERT_EQ(check_env(env_), "");
    ASSERT_EQ(kvt_txn_begin(env_, nullptr, 0, &txn_.txn), 0);
  }
  Form form(const std::string &k) {
    KvtCursorCouple c;
    kvt::kvt_cursor_init(&c.mc, txn_.txn, dbi_, &c.mx);
    KvtValue key = val(k);
    int exact = 0;
    if (kvt::kvt_cursor_set(&c.mc, &key, nullptr, KVT_CUR_SEEK, &exact)) return Form::Missing;
    uint16_t f = kvt::node_flags(kvt::node_at(c.mc.mc_pg[c.mc.mc_top], c.mc.mc_ki[c.mc.mc_top]));
    if (!(f & kvt::NODE_DUP_DATA)) return Form::Single;
    return (f & kvt::NODE_SUB_DB) ? Form::SubDb : Form::SubPage;
  }
  // Every value of the key, through the given first and step operations of a cursor.
  std::vector<std::string> walk(const std::string &k, KvtCursorOp first, KvtCursorOp step) {
    std::vector<std::string> out;
    KvtCursorHandle *c;
    EXPECT_EQ(kvt_cursor_open(txn_.txn, dbi_, &c), 0);
    KvtValue key = val(k), data;
    if (kvt_cursor_get(c, &key, &data, KVT_CUR_SEEK) == 0) {
      int rc = kvt_cursor_get(c, &key, &data, first);
      for (; rc == 0; rc = kvt_cursor_get(c, &key, &data, step)) {
        EXPECT_EQ(str(key), k);
        out.push_back(str(data));
      }
      EXPECT_EQ(rc, KVT_NOTFOUND);
    }
    kvt_cursor_close(c);
    return out;
  }
  size_t count(const std::string &k) {
    KvtCursorHandle *c;
    EXPECT_EQ(kvt_cursor_open(txn_.txn, dbi_, &c), 0);
    KvtValue key = val(k), data;
    size_t n = 0;
    if (kvt_cursor_get(c, &key, &data, KVT_CUR_SEEK) == 0) {
      EXPECT_EQ(kvt_cursor_count(c, &n), 0);
    }
    kvt_cursor_close(c);
    return n;
  }
  uint64_t entries() {
    KvtStat st;
    EXPECT_EQ(kvt_stat(txn_.txn, dbi_, &st), 0);
    return st.entries;
  }

  TempDir dir_;
  Env env_;
  TxnGuard txn_;
  KvtDbi dbi_ = 0;
};

std::string big_endian(uint64_t n, size_t width) {
  std::string s(width, '\0');
  for (size_t i = 0; i < width && i < 8; i++) s[width - 1 - i] = char((n >> (8 * i)) & 0xff);
  return s;
}

std::string native(uint64_t n, size_t width) {
  std::string s(width, '\0');
  if (width == 8) {
    std::memcpy(s.data(), &n, 8);
  } else {
    uint32_t v = uint32_t(n);
    std::memcpy(s.data(), &v, 4);
  }
  return s;
}

struct OrderCase {
  const char *name;
  unsigned flags;
  int values;
  Form form;
  // The values stored, given their number; sorted by the expected comparison.
  std::vector<std::string> (*make)(int n);
};

std::vector<std::string> texts(int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; i++) {
    char buf[16];
    snprintf(buf, sizeof(buf), "v%05d", i * 7);
    out.push_back(std::string(buf) + std::string(i % 13, 'x'));
  }
  std::sort(out.begin(), out.end());
  return out;
}
std::vector<std::string> ints8(int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; i++) out.push_back(native(uint64_t(i) * 1000003 + 5, 8));
  return out;
}
std::vector<std::string> ints4(int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; i++) out.push_back(native(uint64_t(i) * 65599 + 3, 4));
  return out;
}
std::vector<std::string> fixed16(int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; i++) out.push_back(big_endian(uint64_t(i) * 977, 16));
  return out;
}
// Values compared from their last byte: sorted by the reversed text.
std::vector<std::string> tails(int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; i++) {
    std::string s = big_endian(uint64_t(i) * 31, 3);
    std::reverse(s.begin(), s.end());
    out.push_back("t" + s);
  }
  return out;
}

class DupOrder : public DupWrite, public ::testing::WithParamInterface<OrderCase> {};

TEST_P(DupOrder, ValuesReadBackInTheDuplicateOrder) {
  const OrderCase &c = GetParam();
  ASSERT_NO_FATAL_FAILURE(open(c.flags));
  std::vector<std::string> sorted = c.make(c.values);
  std::vector<std::string> shuffled = sorted;
  std::mt19937 rng(7);
  std::shuffle(shuffled.begin(), shuffled.end(), rng);
  ASSERT_EQ(put("before", "x"), 0);
  for (auto &v : shuffled) ASSERT_EQ(put("key", v), 0) << c.name;
  ASSERT_EQ(put("zafter", "y"), 0);
  EXPECT_EQ(form("key"), c.form);
  ASSERT_NO_FATAL_FAILURE(commit_and_check());

  std::vector<std::string> reversed(sorted.rbegin(), sorted.rend());
  EXPECT_TRUE(walk("key", KVT_CUR_FIRST_DUP, KVT_CUR_NEXT_DUP) == sorted) << "forward";
  EXPECT_TRUE(walk("key", KVT_CUR_LAST_DUP, KVT_CUR_PREV_DUP) == reversed) << "backward";
  EXPECT_EQ(count("key"), sorted.size());
  EXPECT_EQ(entries(), sorted.size() + 2);

  // Whole walks cross into and out of the duplicates.
  KvtCursorHandle *cur;
  ASSERT_EQ(kvt_cursor_open(txn_.txn, dbi_, &cur), 0);
  std::vector<std::string> all, back;
  KvtValue key, data;
  for (int rc = kvt_cursor_get(cur, &key, &data, KVT_CUR_FIRST); rc == 0;
       rc = kvt_cursor_get(cur, &key, &data, KVT_CUR_NEXT))
    all.push_back(str(key) + "=" + str(data));
  for (int rc = kvt_cursor_get(cur, &key, &data, KVT_CUR_LAST); rc == 0;
       rc = kvt_cursor_get(cur, &key, &data, KVT_CUR_PREV))
    back.push_back(str(key) + "=" + str(data));
  std::vector<std::string> expect = {"before=x"};
  for (auto &v : sorted) expect.push_back("key=" + v);
  expect.push_back("zafter=y");
  EXPECT_TRUE(all == expect);
  std::reverse(back.begin(), back.end());
  EXPECT_TRUE(back == expect);
  // Next-key skips the rest of the duplicates; previous-key lands on the last one.
  KvtValue k = val("key");
  ASSERT_EQ(kvt_cursor_get(cur, &k, &data, KVT_CUR_SEEK), 0);
  EXPECT_EQ(str(data), sorted.front());
  ASSERT_EQ(kvt_cursor_get(cur, &key, &data, KVT_CUR_NEXT_KEY), 0);
  EXPECT_EQ(str(key), "zafter");
  ASSERT_EQ(kvt_cursor_get(cur, &key, &data, KVT_CUR_PREV_KEY), 0);
  EXPECT_EQ(str(key), "key");
  EXPECT_EQ(str(data), sorted.back());
  // Exact and range positioning on a duplicate.
  size_t m = (sorted.size() - 1) / 2;
  std::string mid = sorted[m];
  k = val("key");
  data = val(mid);
  ASSERT_EQ(kvt_cursor_get(cur, &k, &data, KVT_CUR_KEY_DATA), 0);
  ASSERT_EQ(kvt_cursor_get(cur, &key, &data, KVT_CUR_NEXT_DUP), 0);
  EXPECT_EQ(str(data), sorted[m + 1]);
  kvt_cursor_close(cur);
}

INSTANTIATE_TEST_SUITE_P(
    Orders, DupOrder,
    ::testing::Values(OrderCase{"TwoTexts", 0, 2, Form::SubPage, texts},
                      OrderCase{"ManyTexts", 0, 400, Form::SubDb, texts},
                      OrderCase{"ReverseDup", KVT_DB_REVERSE_DUP, 300, Form::SubDb, tails},
                      OrderCase{"IntegerDup8", KVT_DB_INTEGER_DUP, 40, Form::SubPage, ints8},
                      OrderCase{"FixedInteger8", KVT_DB_INTEGER_DUP | KVT_DB_DUP_FIXED, 700,
                                Form::SubDb, ints8},
                      OrderCase{"FixedInteger4", KVT_DB_INTEGER_DUP | KVT_DB_DUP_FIXED, 30,
                                Form::SubPage, ints4},
                      OrderCase{"Fixed16", KVT_DB_DUP_FIXED, 1000, Form::SubDb, fixed16}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(DupWrite, SingleSubPageSubDatabaseAndBack) {
  ASSERT_NO_FATAL_FAILURE(open(0));
  ASSERT_EQ(put("k", "v000"), 0);
  EXPECT_EQ(form("k"), Form::Single);
  EXPECT_EQ(count("k"), 1u);
  ASSERT_EQ(put("k", "v001"), 0);
  EXPECT_EQ(form("k"), Form::SubPage);
  int n = 2;
  while (form("k") == Form::SubPage) {
    char buf[8];
    snprintf(buf, sizeof(buf), "v%03d", n++);
    ASSERT_EQ(put("k", buf), 0);
    ASSERT_LT(n, 1000);
  }
  EXPECT_EQ(form("k"), Form::SubDb);
  EXPECT_EQ(count("k"), size_t(n));
  ASSERT_NO_FATAL_FAILURE(commit_and_check());
  // A sub-database never turns back into a sub-page; the key goes with its last value.
  for (int i = 0; i < n; i++) {
    char buf[16];
    snprintf(buf, sizeof(buf), "v%03d", i);
    std::string v = buf;
    ASSERT_EQ(del("k", &v), 0) << v;
    if (i + 1 < n) {
      EXPECT_EQ(form("k"), Form::SubDb);
    }
  }
  EXPECT_EQ(form("k"), Form::Missing);
  EXPECT_EQ(entries(), 0u);
  ASSERT_NO_FATAL_FAILURE(commit_and_check());
}

TEST_F(DupWrite, StoreFlagsOnDuplicates) {
  ASSERT_NO_FATAL_FAILURE(open(0));
  ASSERT_EQ(put("k", "b"), 0);
  // The same value again: nothing changes; with no-dup-data it is refused.
  EXPECT_EQ(put("k", "b"), 0);
  EXPECT_EQ(put("k", "b", KVT_PUT_NO_DUP_DATA), KVT_KEYEXIST);
  EXPECT_EQ(entries(), 1u);
  ASSERT_EQ(put("k", "d"), 0);
  ASSERT_EQ(put("k", "a"), 0);
  EXPECT_EQ(put("k", "d"), 0);
  EXPECT_EQ(put("k", "d", KVT_PUT_NO_DUP_DATA), KVT_KEYEXIST);
  EXPECT_EQ(put("k", "c", KVT_PUT_NO_DUP_DATA), 0);
  EXPECT_EQ(entries(), 4u);
  // No-overwrite refuses any existing key and reports its first value.
  KvtValue key = val("k"), data = val("z");
  EXPECT_EQ(kvt_put(txn_.txn, dbi_, &key, &data, KVT_PUT_NO_OVERWRITE), KVT_KEYEXIST);
  EXPECT_EQ(str(data), "a");
  EXPECT_EQ(walk("k", KVT_CUR_FIRST_DUP, KVT_CUR_NEXT_DUP), (std::vector<std::string>{"a", "b", "c", "d"}));
  // A duplicate longer than a key may be is refused.
  EXPECT_EQ(put("k", std::string(512, 'x')), EINVAL);
  EXPECT_EQ(put("k", std::string(511, 'x')), 0);

  // Appending behind the last duplicate.
  KvtCursorHandle *c;
  ASSERT_EQ(kvt_cursor_open(txn_.txn, dbi_, &c), 0);
  std::string tail = "zz";
  data = val(tail);
  key = val("k");
  ASSERT_EQ(kvt_cursor_put(c, &key, &data, KVT_PUT_APPEND_DUP), 0);
  KvtValue k2, d2;
  ASSERT_EQ(kvt_cursor_get(c, &k2, &d2, KVT_CUR_LAST_DUP), 0);
  EXPECT_EQ(str(d2), "zz");
  // Overwriting the current duplicate in place: only with a value of its place and size.
  key = val("k");
  std::string b = "b";
  d2 = val(b);
  ASSERT_EQ(kvt_cursor_get(c, &key, &d2, KVT_CUR_KEY_DATA), 0);
  std::string other = "q";
  data = val(other);
  EXPECT_EQ(kvt_cursor_put(c, &key, &data, KVT_PUT_CURRENT), EINVAL);
  data = val(b);
  EXPECT_EQ(kvt_cursor_put(c, &key, &data, KVT_PUT_CURRENT), 0);
  kvt_cursor_close(c);
  EXPECT_EQ(entries(), 6u);
  ASSERT_NO_FATAL_FAILURE(commit_and_check());
}

struct DelCase {
  const char *name;
  int values;
};

class DupDelete : public DupWrite, public ::testing::WithParamInterface<DelCase> {};

TEST_P(DupDelete, OneOrAllDuplicates) {
  int n = GetParam().values;
  ASSERT_NO_FATAL_FAILURE(open(0));
  std::vector<std::string> values = texts(n);
  for (const char *k : {"a", "m", "z"}) {
    for (auto &v : values) ASSERT_EQ(put(k, v), 0);
  }
  ASSERT_NO_FATAL_FAILURE(commit_and_check());

  // With data: that pair only.
  ASSERT_EQ(del("m", &values[1]), 0);
  EXPECT_EQ(del("m", &values[1]), KVT_NOTFOUND);
  std::string absent = "nothere";
  EXPECT_EQ(del("m", &absent), KVT_NOTFOUND);
  std::vector<std::string> left = values;
  left.erase(left.begin() + 1);
  EXPECT_TRUE(walk("m", KVT_CUR_FIRST_DUP, KVT_CUR_NEXT_DUP) == left);
  EXPECT_EQ(entries(), uint64_t(3 * n - 1));
  // Without data: the key with all its duplicates.
  ASSERT_EQ(del("a"), 0);
  EXPECT_EQ(form("a"), Form::Missing);
  EXPECT_EQ(entries(), uint64_t(2 * n - 1));

  // Through a cursor: the current duplicate, then the rest of the key at once.
  KvtCursorHandle *c;
  ASSERT_EQ(kvt_cursor_open(txn_.txn, dbi_, &c), 0);
  KvtValue key = val("z"), data;
  ASSERT_EQ(kvt_cursor_get(c, &key, &data, KVT_CUR_SEEK), 0);
  ASSERT_EQ(kvt_cursor_get(c, &key, &data, KVT_CUR_NEXT_DUP), 0);
  ASSERT_EQ(kvt_cursor_del(c, 0), 0);
  ASSERT_EQ(kvt_cursor_get(c, &key, &data, KVT_CUR_CURRENT), 0);
  EXPECT_EQ(str(data), values[2]);
  ASSERT_EQ(kvt_cursor_del(c, KVT_PUT_NO_DUP_DATA), 0);
  kvt_cursor_close(c);
  EXPECT_EQ(form("z"), Form::Missing);
  EXPECT_EQ(entries(), uint64_t(n - 1));
  ASSERT_NO_FATAL_FAILURE(commit_and_check());

  // Deleting every value one by one leaves an empty tree and frees every page.
  for (auto &v : left) ASSERT_EQ(del("m", &v), 0);
  EXPECT_EQ(entries(), 0u);
  KvtStat st;
  ASSERT_EQ(kvt_stat(txn_.txn, dbi_, &st), 0);
  EXPECT_EQ(st.depth, 0u);
  EXPECT_EQ(st.leaf_pages, 0u);
  ASSERT_NO_FATAL_FAILURE(commit_and_check());
}

INSTANTIATE_TEST_SUITE_P(Forms, DupDelete,
                         ::testing::Values(DelCase{"SubPage", 5}, DelCase{"SubDatabase", 500}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(DupWrite, DroppingADatabaseWithDuplicatesFreesTheirPages) {
  ASSERT_NO_FATAL_FAILURE(open(0));
  for (int k = 0; k < 30; k++) {
    for (auto &v : texts(k % 3 == 0 ? 300 : 4)) ASSERT_EQ(put("key" + std::to_string(k), v), 0);
  }
  ASSERT_NO_FATAL_FAILURE(commit_and_check());
  ASSERT_EQ(kvt_drop(txn_.txn, dbi_, 0), 0);
  ASSERT_NO_FATAL_FAILURE(commit_and_check());
  EXPECT_EQ(entries(), 0u);
}

// Cursors that stand on duplicates of a key keep standing on them while another cursor adds
// and deletes duplicates of the same key, through the sub-page's growth and its turning into a
// sub-database.
TEST_F(DupWrite, OtherCursorsStayOnTheirDuplicates) {
  ASSERT_NO_FATAL_FAILURE(open(0));
  ASSERT_EQ(put("a", "a-single"), 0);
  ASSERT_EQ(put("k", "m500"), 0);
  ASSERT_EQ(put("z", "z-single"), 0);
  KvtCursorHandle *watch, *watch_a, *writer;
  ASSERT_EQ(kvt_cursor_open(txn_.txn, dbi_, &watch), 0);
  ASSERT_EQ(kvt_cursor_open(txn_.txn, dbi_, &watch_a), 0);
  ASSERT_EQ(kvt_cursor_open(txn_.txn, dbi_, &writer), 0);
  KvtValue key = val("k"), data;
  ASSERT_EQ(kvt_cursor_get(watch, &key, &data, KVT_CUR_SEEK), 0);
  KvtValue ka = val("a");
  ASSERT_EQ(kvt_cursor_get(watch_a, &ka, &data, KVT_CUR_SEEK), 0);
  auto at = [](KvtCursorHandle *c) {
    KvtValue k, d;
    int rc = kvt_cursor_get(c, &k, &d, KVT_CUR_CURRENT);
    return rc ? "rc " + std::to_string(rc) : str(k) + "=" + str(d);
  };
  std::set<std::string> model = {"m500"};
  for (int i = 0; i < 700; i++) {
    char buf[8];
    snprintf(buf, sizeof(buf), "m%03d", (i * 389) % 1000);
    std::string v = buf;
    KvtValue k = val("k"), d = val(v);
    ASSERT_EQ(kvt_cursor_put(writer, &k, &d, 0), 0);
    model.insert(v);
    ASSERT_EQ(at(watch), "k=m500") << i;
    ASSERT_EQ(at(watch_a), "a=a-single") << i;
  }
  EXPECT_EQ(form("k"), Form::SubDb);
  // Stepping from the watched duplicate goes on in order.
  KvtValue k, d;
  ASSERT_EQ(kvt_cursor_get(watch, &k, &d, KVT_CUR_NEXT_DUP), 0);
  EXPECT_EQ(str(d), *std::next(model.find("m500")));
  ASSERT_EQ(kvt_cursor_get(watch, &k, &d, KVT_CUR_PREV_DUP), 0);
  EXPECT_EQ(str(d), "m500");
  // Deleting others' duplicates, before and after it, leaves it in place.
  for (const std::string v : {"m000", "m999", "m499", "m501"}) {
    if (!model.count(v)) continue;
    KvtValue kk = val("k"), dd = val(v);
    ASSERT_EQ(kvt_cursor_get(writer, &kk, &dd, KVT_CUR_KEY_DATA), 0) << v;
    ASSERT_EQ(kvt_cursor_del(writer, 0), 0);
    model.erase(v);
    ASSERT_EQ(at(watch), "k=m500") << v;
  }
  kvt_cursor_close(writer);
  kvt_cursor_close(watch_a);
  kvt_cursor_close(watch);
  EXPECT_EQ(count("k"), model.size());
  ASSERT_NO_FATAL_FAILURE(commit_and_check());
}

TEST_F(DupWrite, SubPageCursorsFollowNodesMovingOnTheirPage) {
  ASSERT_NO_FATAL_FAILURE(open(0));
  for (const char *k : {"b", "d", "f"}) {
    ASSERT_EQ(put(k, std::string(k) + "1"), 0);
    ASSERT_EQ(put(k, std::string(k) + "2"), 0);
  }
  KvtCursorHandle *watch;
  ASSERT_EQ(kvt_cursor_open(txn_.txn, dbi_, &watch), 0);
  KvtValue key = val("d"), data = val("d2");
  ASSERT_EQ(kvt_cursor_get(watch, &key, &data, KVT_CUR_KEY_DATA), 0);
  // Inserting, growing and deleting other keys' nodes shifts the node area of the page.
  ASSERT_EQ(put("a", "a1"), 0);
  ASSERT_EQ(put("b", "b3"), 0);
  ASSERT_EQ(put("f", "f3"), 0);
  ASSERT_EQ(del("a"), 0);
  std::string b1 = "b1";
  ASSERT_EQ(del("b", &b1), 0);
  KvtValue k, d;
  ASSERT_EQ(kvt_cursor_get(watch, &k, &d, KVT_CUR_CURRENT), 0);
  EXPECT_EQ(str(k) + "=" + str(d), "d=d2");
  ASSERT_EQ(kvt_cursor_get(watch, &k, &d, KVT_CUR_PREV_DUP), 0);
  EXPECT_EQ(str(d), "d1");
  ASSERT_EQ(kvt_cursor_get(watch, &k, &d, KVT_CUR_NEXT), 0);
  ASSERT_EQ(kvt_cursor_get(watch, &k, &d, KVT_CUR_NEXT), 0);
  EXPECT_EQ(str(k) + "=" + str(d), "f=f1");
  kvt_cursor_close(watch);
  ASSERT_NO_FATAL_FAILURE(commit_and_check());
}

TEST_F(DupWrite, FixedSizeDuplicatesStoredAndReadManyAtATime) {
  ASSERT_NO_FATAL_FAILURE(open(KVT_DB_DUP_FIXED | KVT_DB_INTEGER_DUP));
  std::vector<uint32_t> items(2000);
  for (size_t i = 0; i < items.size(); i++) items[i] = uint32_t(i * 3 + 1);
  KvtCursorHandle *c;
  ASSERT_EQ(kvt_cursor_open(txn_.txn, dbi_, &c), 0);
  KvtValue key = val("ids");
  KvtValue data[2] = {{sizeof(uint32_t), items.data()}, {items.size(), nullptr}};
  ASSERT_EQ(kvt_cursor_put(c, &key, data, KVT_PUT_MULTIPLE), 0);
  EXPECT_EQ(data[1].mv_size, items.size());
  // A value of another size is refused.
  uint64_t wide = 5;
  KvtValue w{sizeof(wide), &wide};
  key = val("ids");
  EXPECT_EQ(kvt_cursor_put(c, &key, &w, 0), EINVAL);
  kvt_cursor_close(c);
  EXPECT_EQ(form("ids"), Form::SubDb);
  ASSERT_NO_FATAL_FAILURE(commit_and_check());

  ASSERT_EQ(kvt_cursor_open(txn_.txn, dbi_, &c), 0);
  std::vector<uint32_t> seen;
  KvtValue k, d;
  int rc = kvt_cursor_get(c, &k, &d, KVT_CUR_FIRST);
  ASSERT_EQ(rc, 0);
  while ((rc = kvt_cursor_get(c, &k, &d, KVT_CUR_NEXT_MULTIPLE)) == 0) {
    ASSERT_EQ(d.mv_size % sizeof(uint32_t), 0u);
    const uint32_t *p = static_cast<const uint32_t *>(d.mv_data);
    seen.insert(seen.end(), p, p + d.mv_size / sizeof(uint32_t));
  }
  EXPECT_EQ(rc, KVT_NOTFOUND);
  kvt_cursor_close(c);
  EXPECT_TRUE(seen == items) << seen.size();
}

TEST_F(DupWrite, CountRefusals) {
  ASSERT_NO_FATAL_FAILURE(open(0));
  ASSERT_EQ(put("k", "v"), 0);
  KvtCursorHandle *c;
  ASSERT_EQ(kvt_cursor_open(txn_.txn, dbi_, &c), 0);
  size_t n;
  EXPECT_EQ(kvt_cursor_count(c, &n), EINVAL); // not positioned
  KvtValue key = val("k"), data;
  ASSERT_EQ(kvt_cursor_get(c, &key, &data, KVT_CUR_SEEK), 0);
  EXPECT_EQ(kvt_cursor_count(c, nullptr), EINVAL);
  EXPECT_EQ(kvt_cursor_count(c, &n), 0);
  EXPECT_EQ(n, 1u);
  kvt_cursor_close(c);
  // Without sorted duplicates there is nothing to count.
  ASSERT_EQ(kvt_cursor_open(txn_.txn, 1, &c), 0);
  ASSERT_EQ(kvt_cursor_get(c, &key, &data, KVT_CUR_FIRST), 0);
  EXPECT_EQ(kvt_cursor_count(c, &n), EINVAL);
  kvt_cursor_close(c);
}

// Duplicates changed in a child transaction: the parent sees them after the child commits and
// is as before after it aborts, its cursor on a duplicate included.
TEST_F(DupWrite, DuplicatesInChildTransactions) {
  ASSERT_NO_FATAL_FAILURE(open(0));
  std::vector<std::string> base = texts(6);
  for (auto &v : base) ASSERT_EQ(put("k", v), 0);
  ASSERT_EQ(put("single", "s"), 0);
  KvtCursorHandle *watch;
  ASSERT_EQ(kvt_cursor_open(txn_.txn, dbi_, &watch), 0);
  KvtValue key = val("k"), data = val(base[3]);
  ASSERT_EQ(kvt_cursor_get(watch, &key, &data, KVT_CUR_KEY_DATA), 0);
  std::vector<std::string> many = texts(400);

  for (bool commit : {false, true}) {
    SCOPED_TRACE(commit);
    KvtTxnHandle *child;
    ASSERT_EQ(kvt_txn_begin(env_, txn_.txn, 0, &child), 0);
    for (auto &v : many) {
      KvtValue k = val("k"), d = val(v);
      ASSERT_EQ(kvt_put(child, dbi_, &k, &d, 0), 0);
    }
    KvtValue s = val("single"), sv = val("t");
    ASSERT_EQ(kvt_put(child, dbi_, &s, &sv, 0), 0);
    KvtValue gone = val(base[0]);
    KvtValue k = val("k");
    ASSERT_EQ(kvt_del(child, dbi_, &k, &gone), 0);
    if (commit) {
      ASSERT_EQ(kvt_txn_commit(child), 0);
    } else {
      kvt_txn_abort(child);
      EXPECT_EQ(form("k"), Form::SubPage);
      EXPECT_EQ(form("single"), Form::Single);
      EXPECT_TRUE(walk("k", KVT_CUR_FIRST_DUP, KVT_CUR_NEXT_DUP) == base);
      EXPECT_EQ(entries(), base.size() + 1);
    }
    KvtValue wk, wd;
    ASSERT_EQ(kvt_cursor_get(watch, &wk, &wd, KVT_CUR_CURRENT), 0);
    EXPECT_EQ(str(wk) + "=" + str(wd), "k=" + base[3]);
  }
  std::set<std::string> all(base.begin(), base.end());
  all.insert(many.begin(), many.end());
  all.erase(base[0]);
  EXPECT_EQ(form("k"), Form::SubDb);
  EXPECT_TRUE(walk("k", KVT_CUR_FIRST_DUP, KVT_CUR_NEXT_DUP) == std::vector<std::string>(all.begin(), all.end()));
  EXPECT_EQ(walk("single", KVT_CUR_FIRST_DUP, KVT_CUR_NEXT_DUP), (std::vector<std::string>{"s", "t"}));
  EXPECT_EQ(entries(), all.size() + 2);
  kvt_cursor_close(watch);
  ASSERT_NO_FATAL_FAILURE(commit_and_check());
}

} // namespace
