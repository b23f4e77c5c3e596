// ID lists in memory (search, insert with the overflow to a range, intersection, union,
// walking, ID-pair lists) and stored under index keys (lists, ranges at their threshold,
// deletes that narrow or collapse a range, range walks over keys).
#include <numeric>

#include "kvt_fixture.h"

namespace kvt_test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// An ID list from its IDs; "range" makes the range [ids[0], ids[1]].
std::vector<ID> List(std::vector<ID> ids, std::size_t room = IDL_MEM_SIZE) {
  std::vector<ID> l(room);
  l[0] = ids.size();
  std::copy(ids.begin(), ids.end(), l.begin() + 1);
  return l;
}
std::vector<ID> Range(ID lo, ID hi) {
  std::vector<ID> l(IDL_MEM_SIZE);
  l[0] = NOID;
  l[1] = lo;
  l[2] = hi;
  return l;
}
// The list as text: "{1,2}" or "[lo,hi]".
std::string Show(const std::vector<ID> &l) {
  if (l[0] == NOID) return "[" + std::to_string(l[1]) + "," + std::to_string(l[2]) + "]";
  std::string s = "{";
  for (ID i = 1; i <= l[0]; ++i) s += (i > 1 ? "," : "") + std::to_string(l[i]);
  return s + "}";
}

TEST(IdlSearch, PositionOfAnIdOrWhereItWouldGo) {
  std::vector<ID> l = List({3, 5, 7});
  const std::pair<ID, unsigned> cases[] = {{1, 1}, {3, 1}, {4, 2}, {5, 2}, {7, 3}, {8, 4}};
  for (auto [id, pos] : cases) EXPECT_EQ(kvt_idl_search(l.data(), id), pos) << id;
  std::vector<ID> empty = List({});
  EXPECT_EQ(kvt_idl_search(empty.data(), 9), 1u);
}

struct InsertCase {
  const char *name;
  std::vector<ID> list;
  bool range;
  ID id;
  int rc;
  std::string result;
};

class IdlInsert : public ::testing::TestWithParam<InsertCase> {};

TEST_P(IdlInsert, InsertsWidensOrRefuses) {
  const InsertCase &c = GetParam();
  std::vector<ID> l = c.range ? Range(c.list[0], c.list[1]) : List(c.list);
  EXPECT_EQ(kvt_idl_insert(l.data(), c.id), c.rc);
  EXPECT_EQ(Show(l), c.result);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, IdlInsert,
    ::testing::Values(InsertCase{"IntoEmpty", {}, false, 4, 0, "{4}"},
                      InsertCase{"InTheMiddle", {2, 6}, false, 4, 0, "{2,4,6}"},
                      InsertCase{"AtTheEnd", {2, 6}, false, 9, 0, "{2,6,9}"},
                      InsertCase{"Present", {2, 6}, false, 6, -1, "{2,6}"},
                      InsertCase{"InsideARange", {5, 10}, true, 7, -1, "[5,10]"},
                      InsertCase{"BelowARange", {5, 10}, true, 2, 0, "[2,10]"},
                      InsertCase{"AboveARange", {5, 10}, true, 12, 0, "[5,12]"}),
    [](const auto &info) { return std::string(info.param.name); });

// At 65534 IDs a list is as long as it gets: one more makes it a range.
TEST(IdlInsertOverflow, ListBecomesARangeAtTheThreshold) {
  const struct {
    ID count;
    ID id;
    std::string shown;  // of the result's form: count or range
  } cases[] = {{65533, 200000, "count 65534"},
               {65534, 200000, "[10,200000]"},
               {65534, 1, "[1,65543]"}};
  for (const auto &c : cases) {
    std::vector<ID> ids(c.count);
    std::iota(ids.begin(), ids.end(), 10);
    std::vector<ID> l = List(ids);
    ASSERT_EQ(kvt_idl_insert(l.data(), c.id), 0);
    if (l[0] == NOID)
      EXPECT_EQ(Show(l), c.shown) << c.count;
    else
      EXPECT_EQ("count " + std::to_string(l[0]), c.shown) << c.count;
  }
}

struct SetCase {
  const char *name;
  std::vector<ID> a;
  bool a_range;
  std::vector<ID> b;
  bool b_range;
  std::string result;
};

std::vector<ID> Operand(const std::vector<ID> &ids, bool range) {
  return range ? Range(ids[0], ids[1]) : List(ids);
}

class IdlIntersection : public ::testing::TestWithParam<SetCase> {};

TEST_P(IdlIntersection, KeepsTheCommonIds) {
  const SetCase &c = GetParam();
  std::vector<ID> a = Operand(c.a, c.a_range), b = Operand(c.b, c.b_range);
  ASSERT_EQ(kvt_idl_intersection(a.data(), b.data()), 0);
  EXPECT_EQ(Show(a), c.result);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, IdlIntersection,
    ::testing::Values(
        SetCase{"RangeAndList", {10, 20}, true, {5, 12, 15, 30}, false, "{12,15}"},
        SetCase{"ListAndRange", {5, 12, 15, 30}, false, {10, 20}, true, "{12,15}"},
        SetCase{"RangeCoveringAFullList", {1, 100}, true, {3, 4, 5}, false, "[3,5]"},
        SetCase{"RangeCoveringAGappedList", {1, 100}, true, {3, 5, 9}, false, "{3,5,9}"},
        SetCase{"TwoRanges", {1, 10}, true, {5, 20}, true, "[5,10]"},
        SetCase{"OneIdAndItsRange", {7}, false, {7, 7}, true, "{7}"},
        SetCase{"TwoLists", {1, 3, 5, 7}, false, {3, 4, 5}, false, "{3,5}"},
        SetCase{"Disjoint", {1, 2}, false, {3, 4}, false, "{}"},
        SetCase{"EmptyOperand", {}, false, {3, 4}, false, "{}"},
        SetCase{"EmptySecond", {3, 4}, false, {}, false, "{}"}),
    [](const auto &info) { return std::string(info.param.name); });

class IdlUnion : public ::testing::TestWithParam<SetCase> {};

TEST_P(IdlUnion, JoinsBothSets) {
  const SetCase &c = GetParam();
  std::vector<ID> a = Operand(c.a, c.a_range), b = Operand(c.b, c.b_range);
  const std::string b_before = Show(b);
  ASSERT_EQ(kvt_idl_union(a.data(), b.data()), 0);
  EXPECT_EQ(Show(a), c.result);
  EXPECT_EQ(Show(b), b_before);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, IdlUnion,
    ::testing::Values(SetCase{"TwoLists", {1, 3, 9}, false, {2, 3, 4}, false, "{1,2,3,4,9}"},
                      SetCase{"IntoEmpty", {}, false, {5}, false, "{5}"},
                      SetCase{"WithEmpty", {5}, false, {}, false, "{5}"},
                      SetCase{"WithARange", {1, 5}, true, {9}, false, "[1,9]"},
                      SetCase{"ListWithRange", {20}, false, {1, 5}, true, "[1,20]"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(IdlUnionOverflow, TooManyIdsGiveTheRange) {
  std::vector<ID> odd(70000), even(70000);
  for (ID i = 0; i < 70000; ++i) {
    odd[i] = 2 * i + 1;
    even[i] = 2 * i + 2;
  }
  std::vector<ID> a = List(odd), b = List(even);
  ASSERT_EQ(kvt_idl_union(a.data(), b.data()), 0);
  EXPECT_EQ(Show(a), "[1,140000]");

  // Just within the limit the result stays a list.
  std::vector<ID> a2 = List(std::vector<ID>(odd.begin(), odd.begin() + 65535));
  std::vector<ID> b2 = List(std::vector<ID>(even.begin(), even.begin() + 65536));
  ASSERT_EQ(kvt_idl_union(a2.data(), b2.data()), 0);
  EXPECT_EQ(a2[0], 131071u);
  EXPECT_EQ(a2[131071], 131072u);
}

TEST(IdlWalk, FirstAndNextOverListsAndRanges) {
  std::vector<ID> r = Range(5, 10);
  ID cursor = 20;
  EXPECT_EQ(kvt_idl_first(r.data(), &cursor), 20u);
  cursor = 0;
  EXPECT_EQ(kvt_idl_first(r.data(), &cursor), 5u);
  cursor = 9;
  EXPECT_EQ(kvt_idl_first(r.data(), &cursor), 9u);
  EXPECT_EQ(kvt_idl_next(r.data(), &cursor), 10u);
  EXPECT_EQ(kvt_idl_next(r.data(), &cursor), NOID);

  std::vector<ID> l = List({3, 6, 8});
  cursor = 4;
  EXPECT_EQ(kvt_idl_first(l.data(), &cursor), 6u);
  EXPECT_EQ(kvt_idl_next(l.data(), &cursor), 8u);
  EXPECT_EQ(kvt_idl_next(l.data(), &cursor), NOID);
  cursor = 9;
  EXPECT_EQ(kvt_idl_first(l.data(), &cursor), NOID);
  EXPECT_EQ(cursor, 9u);
  std::vector<ID> empty = List({});
  cursor = 0;
  EXPECT_EQ(kvt_idl_first(empty.data(), &cursor), NOID);
  EXPECT_EQ(cursor, NOID);
}

TEST(Id2l, InsertsInOrderAndRefusesDuplicatesAndOverflow) {
  std::vector<ID2> l(IDL_MEM_SIZE + 1);
  int tag[3];
  for (ID id : {7u, 3u, 5u}) {
    ID2 e{id, KvtValue{1, &tag[id % 3]}};
    EXPECT_EQ(kvt_id2l_insert(l.data(), &e), 0);
  }
  EXPECT_EQ(l[0].mid, 3u);
  EXPECT_EQ(l[1].mid, 3u);
  EXPECT_EQ(l[2].mid, 5u);
  EXPECT_EQ(l[3].mid, 7u);
  EXPECT_EQ(l[3].mval.mv_data, &tag[1]);
  ID2 dup{5, KvtValue{0, nullptr}};
  EXPECT_EQ(kvt_id2l_insert(l.data(), &dup), -1);
  for (ID i = 1; i <= IDL_MEM_MAX; ++i) l[i].mid = i * 2;
  l[0].mid = IDL_MEM_MAX;
  ID2 more{1, KvtValue{0, nullptr}};
  EXPECT_EQ(kvt_id2l_insert(l.data(), &more), -2);
}

TEST(IdlShowKey, FourByteKeysInHex) {
  char buf[16];
  const unsigned char key[] = {0x01, 0xab, 0x00, 0xff};
  EXPECT_STREQ(kvt_show_key(buf, key, 4), "[01ab00ff]");
  const char text[] = "abcdefgh";
  EXPECT_EQ(kvt_show_key(buf, text, 8), text);
}

class StoredIdl : public KvtTest {
 protected:
  void SetUp() override {
    KvtTest::SetUp();
    OpenDb();
    txn_ = Begin();
    ASSERT_EQ(kvt_dbi_open(txn_,"cn.eq",
                           KVT_DB_DUP_SORT | KVT_DB_DUP_FIXED | KVT_DB_INTEGER_DUP | KVT_DB_CREATE,
                           &dbi_),
              0);
    ASSERT_EQ(kvt_cursor_open(txn_, dbi_, &mc_), 0);
  }
  void TearDown() override {
    if (mc_ != nullptr) kvt_cursor_close(mc_);
    if (txn_ != nullptr) kvt_txn_abort_w(Ki(), txn_);
    KvtTest::TearDown();
  }

  int Insert(const std::string &key, ID id) {
    berval keys[2] = {Bv(key), berval{0, nullptr}};
    return kvt_idl_insert_keys(be_, mc_, keys, id);
  }
  int Remove(const std::string &key, ID id) {
    berval keys[2] = {Bv(key), berval{0, nullptr}};
    return kvt_idl_delete_keys(be_, mc_, keys, id);
  }
  // Stores a range record [lo, hi] under the key as its three duplicates.
  void PutRange(const std::string &key, ID lo, ID hi) {
    for (ID v : {ID{0}, lo, hi}) {
      KvtValue k{key.size(), const_cast<char *>(key.data())};
      KvtValue d{sizeof v, &v};
      ASSERT_EQ(kvt_cursor_put(mc_, &k, &d, 0), 0);
    }
  }
  std::string Fetch(const std::string &key, int flag = 0, int *rc_out = nullptr) {
    std::vector<ID> ids(IDL_STORED_SIZE);
    KvtValue k{key.size(), const_cast<char *>(key.data())};
    const int rc = kvt_idl_fetch_key(be_, txn_, dbi_, &k, ids.data(), nullptr, flag);
    if (rc_out != nullptr) *rc_out = rc;
    if (rc != 0) return "rc " + std::to_string(rc);
    return Show(ids);
  }
  // The raw duplicates of a key.
  std::vector<ID> Dups(const std::string &key) {
    std::vector<ID> out;
    KvtValue k{key.size(), const_cast<char *>(key.data())}, d{};
    for (int rc = kvt_cursor_get(mc_, &k, &d, KVT_CUR_SEEK); rc == 0;
         rc = kvt_cursor_get(mc_, &k, &d, KVT_CUR_NEXT_DUP)) {
      ID id;
      std::memcpy(&id, d.mv_data, 8);
      out.push_back(id);
    }
    return out;
  }

  KvtTxnHandle *txn_ = nullptr;
  KvtDbi dbi_ = 0;
  KvtCursorHandle *mc_ = nullptr;
};

TEST_F(StoredIdl, ListGrowsThenTurnsIntoARange) {
  const std::string key("abcdefgh");
  for (ID id = 1; id <= IDL_STORED_MAX; ++id) ASSERT_EQ(Insert(key, id + 100), 0);
  int rc = 0;
  std::vector<ID> ids(IDL_STORED_SIZE);
  KvtValue k{key.size(), const_cast<char *>(key.data())};
  ASSERT_EQ(kvt_idl_fetch_key(be_, txn_, dbi_, &k, ids.data(), nullptr, 0), 0);
  EXPECT_EQ(ids[0], IDL_STORED_MAX);
  EXPECT_EQ(ids[IDL_STORED_MAX], IDL_STORED_MAX + 100);
  ASSERT_EQ(Insert(key, 7), 0);
  EXPECT_EQ(Dups(key), (std::vector<ID>{0, 7, IDL_STORED_MAX + 100}));
  EXPECT_EQ(Fetch(key, 0, &rc), "[7,65635]");
  // Inserts outside the range widen it; inside change nothing.
  ASSERT_EQ(Insert(key, 70000), 0);
  ASSERT_EQ(Insert(key, 50), 0);
  ASSERT_EQ(Insert(key, 3), 0);
  EXPECT_EQ(Dups(key), (std::vector<ID>{0, 3, 70000}));
}

struct RangeDeleteCase {
  const char *name;
  ID lo, hi, id;
  std::vector<ID> dups;
};

class StoredRangeDelete : public StoredIdl,
                          public ::testing::WithParamInterface<RangeDeleteCase> {};

TEST_P(StoredRangeDelete, NarrowsOrCollapses) {
  const RangeDeleteCase &c = GetParam();
  PutRange("kkkkkkkk", c.lo, c.hi);
  ASSERT_EQ(Remove("kkkkkkkk", c.id), 0);
  EXPECT_EQ(Dups("kkkkkkkk"), c.dups);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StoredRangeDelete,
    ::testing::Values(RangeDeleteCase{"LowOfTwo", 5, 6, 5, {6}},
                      RangeDeleteCase{"HighOfTwo", 5, 6, 6, {5}},
                      RangeDeleteCase{"LowOfThree", 5, 7, 5, {0, 6, 7}},
                      RangeDeleteCase{"Inside", 5, 9, 7, {0, 5, 9}},
                      RangeDeleteCase{"High", 5, 9, 9, {0, 5, 8}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(StoredIdl, ListDeletesAndAbsentIds) {
  for (ID id : {4, 2, 9}) ASSERT_EQ(Insert("key1", id), 0);
  EXPECT_EQ(Fetch("key1"), "{2,4,9}");
  ASSERT_EQ(Remove("key1", 4), 0);
  ASSERT_EQ(Remove("key1", 5), 0);
  ASSERT_EQ(Remove("nokey", 5), 0);
  EXPECT_EQ(Fetch("key1"), "{2,9}");
  ASSERT_EQ(Insert("key1", 9), 0);
  EXPECT_EQ(Fetch("key1"), "{2,9}");
}

TEST_F(StoredIdl, ShortKeysArePaddedToEightBytes) {
  ASSERT_EQ(Insert(std::string("\x01\x02\x03\x04", 4), 11), 0);
  ASSERT_EQ(Insert(std::string("\x01\x02\x03\x04\0\0\0\0", 8), 12), 0);
  EXPECT_EQ(Fetch(std::string("\x01\x02\x03\x04\0\0\0\0", 8)), "{11,12}");
}

TEST_F(StoredIdl, MissingKeyIsNotFoundSilently) {
  int rc = 0;
  std::string log = Logged([&] { Fetch("absentkk", 0, &rc); });
  EXPECT_EQ(rc, KVT_NOTFOUND);
  EXPECT_THAT(log, Not(HasSubstr("get failed")));
}

TEST_F(StoredIdl, AKeyOfOneIdIsAListOfOne) {
  ASSERT_EQ(Insert("singleid", 7), 0);
  EXPECT_EQ(Fetch("singleid"), "{7}");
  // One left of two, and of a range of two.
  for (ID id : {3, 5}) ASSERT_EQ(Insert("leftover", id), 0);
  ASSERT_EQ(Remove("leftover", 3), 0);
  EXPECT_EQ(Fetch("leftover"), "{5}");
  PutRange("rangeone", 5, 6);
  ASSERT_EQ(Remove("rangeone", 5), 0);
  EXPECT_EQ(Fetch("rangeone"), "{6}");
}

TEST_F(StoredIdl, DamagedRangeIsReported) {
  for (ID v : {ID{0}, ID{5}}) {
    KvtValue k{8, const_cast<char *>("damagedk")};
    KvtValue d{sizeof v, &v};
    ASSERT_EQ(kvt_cursor_put(mc_, &k, &d, 0), 0);
  }
  int rc = 0;
  std::string log = Logged([&] { Fetch("damagedk", 0, &rc); });
  EXPECT_EQ(rc, -1);
  EXPECT_THAT(log, HasSubstr("=> kvt_idl_fetch_key: range size mismatch: expected 3, got 2\n"));
  // A lone 0 is a damaged range too, not a list of one.
  ID zero = 0;
  KvtValue k{8, const_cast<char *>("lonezero")};
  KvtValue d{sizeof zero, &zero};
  ASSERT_EQ(kvt_cursor_put(mc_, &k, &d, 0), 0);
  log = Logged([&] { Fetch("lonezero", 0, &rc); });
  EXPECT_EQ(rc, -1);
  EXPECT_THAT(log, HasSubstr("=> kvt_idl_fetch_key: range size mismatch: expected 3, got 1\n"));
}

// Range walks: greater-or-equal starts at the first key at or after the given one, less-or-equal
// at the first key, stopping at a key above the given one; keys of other lengths are skipped.
TEST_F(StoredIdl, RangeWalksOverKeys) {
  ASSERT_EQ(Insert(std::string("\0\0\0\x10", 4), 1), 0);
  ASSERT_EQ(Insert(std::string("\0\0\0\x20", 4), 2), 0);
  ASSERT_EQ(Insert("sixteen-byte-key", 3), 0);
  const std::string k15("\0\0\0\x15\0\0\0\0", 8);
  const std::string k05("\0\0\0\x05\0\0\0\0", 8);
  EXPECT_EQ(Fetch(k15, 0xA5), "{2}");
  EXPECT_EQ(Fetch(k15, 0xA6), "{1}");
  int rc = 0;
  Fetch(k05, 0xA6, &rc);
  EXPECT_EQ(rc, KVT_NOTFOUND);

  // With a saved cursor the walk goes on key by key.
  std::vector<ID> ids(IDL_STORED_SIZE);
  KvtCursorHandle *saved = nullptr;
  KvtValue k{k05.size(), const_cast<char *>(k05.data())};
  ASSERT_EQ(kvt_idl_fetch_key(be_, txn_, dbi_, &k, ids.data(), &saved, 0xA5), 0);
  EXPECT_EQ(Show(ids), "{1}");
  ASSERT_NE(saved, nullptr);
  ASSERT_EQ(kvt_idl_fetch_key(be_, txn_, dbi_, &k, ids.data(), &saved, 0xA5), 0);
  EXPECT_EQ(Show(ids), "{2}");
  EXPECT_EQ(kvt_idl_fetch_key(be_, txn_, dbi_, &k, ids.data(), &saved, 0xA5), KVT_NOTFOUND);
}

}  // namespace
}  // namespace kvt_test
