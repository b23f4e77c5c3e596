// Page-number lists and ID-pair lists.
#include "idl.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <vector>

using namespace kvt;

namespace {

// Checks the layout and limits of page-number lists and ID-pair lists with exact numbers. In both
// kinds element 0 is the count and the entries start at index 1; a pair list keeps its count in
// that element's mid. ListOwner frees its list when the test ends, and appends get the address of
// its pointer, so growth can replace the block. PairList works on an array of fixed size instead,
// so a full one has to refuse new entries.
struct ListOwner {
  KidlList list = kvt_kidl_alloc();
  ListOwner() { list[0] = 0; }
  ~ListOwner() { kvt_kidl_free(list); }
};

TEST(PageNumberList, AppendGrowsByTheInitialCapacityAndKeepsEveryNumber) {
  ListOwner o;
  ASSERT_NE(o.list, nullptr);
  EXPECT_EQ(kidl_capacity(o.list), 131071u);
  // 131072 numbers are one more than the first capacity of 131071, so only the last append makes
  // the list grow, to 2 * 131071 = 262142.
  for (uint64_t i = 1; i <= 131072; i++) ASSERT_EQ(kvt_kidl_append(&o.list, i * 3), 0);
  EXPECT_EQ(kidl_capacity(o.list), 262142u);
  ASSERT_EQ(o.list[0], 131072u);
  for (uint64_t i = 1; i <= 131072; i++) ASSERT_EQ(o.list[i], i * 3);
}

TEST(PageNumberList, ShrinkOnlyAGrownList) {
  ListOwner o;
  // A list still at its first capacity has nothing to give back: the result is 0 and the capacity
  // stays.
  EXPECT_EQ(kvt_kidl_shrink(&o.list), 0);
  EXPECT_EQ(kidl_capacity(o.list), 131071u);
  for (uint64_t i = 0; i < 131072; i++) ASSERT_EQ(kvt_kidl_append(&o.list, i + 2), 0);
  EXPECT_EQ(kvt_kidl_shrink(&o.list), 1);
  EXPECT_EQ(kidl_capacity(o.list), 131071u);
}

TEST(PageNumberList, AppendListGrowsByTheOtherCapacity) {
  ListOwner a, b;
  for (uint64_t i = 0; i < 100000; i++) ASSERT_EQ(kvt_kidl_append(&a.list, i + 2), 0);
  for (uint64_t i = 0; i < 50000; i++) ASSERT_EQ(kvt_kidl_append(&b.list, i + 500000), 0);
  // 100000 + 50000 does not fit in 131071, so the list grows once by b's capacity of 131071, to
  // 262142. The last number of a, 99999 + 2 = 100001, is then followed directly by b's first,
  // 500000.
  ASSERT_EQ(kvt_kidl_append_list(&a.list, b.list), 0);
  EXPECT_EQ(a.list[0], 150000u);
  EXPECT_EQ(kidl_capacity(a.list), 262142u);
  EXPECT_EQ(a.list[100000], 100001u);
  EXPECT_EQ(a.list[100001], 500000u);
  EXPECT_EQ(a.list[150000], 549999u);
}

struct SortCase {
  const char *name;
  size_t n;
  std::function<uint64_t(size_t, std::mt19937_64 &)> make;
};

class PageNumberSort : public ::testing::TestWithParam<SortCase> {};

TEST_P(PageNumberSort, YieldsDescendingOrder) {
  const SortCase &c = GetParam();
  ListOwner o;
  std::mt19937_64 rng(42);
  std::vector<uint64_t> expect;
  for (size_t i = 0; i < c.n; i++) {
    // One call feeds both lists; a second call would draw another number from the generator.
    uint64_t v = c.make(i, rng);
    expect.push_back(v);
    ASSERT_EQ(kvt_kidl_append(&o.list, v), 0);
  }
  kvt_kidl_sort(o.list);
  std::sort(expect.begin(), expect.end(), std::greater<>());
  ASSERT_EQ(o.list[0], c.n);
  for (size_t i = 0; i < c.n; i++) ASSERT_EQ(o.list[i + 1], expect[i]) << "at " << i;
}

// The eight and nine cases are permutations of 0 to 7 and 0 to 8: i * 5 % 8 gives 0, 5, 2, 7, 4,
// 1, 6, 3.
INSTANTIATE_TEST_SUITE_P(
    Shapes, PageNumberSort,
    ::testing::Values(
        SortCase{"empty", 0, [](size_t, std::mt19937_64 &) { return uint64_t{0}; }},
        SortCase{"one", 1, [](size_t, std::mt19937_64 &) { return uint64_t{7}; }},
        SortCase{"eight", 8, [](size_t i, std::mt19937_64 &) { return uint64_t(i * 5 % 8); }},
        SortCase{"nine", 9, [](size_t i, std::mt19937_64 &) { return uint64_t(i * 4 % 9); }},
        SortCase{"random", 100000, [](size_t, std::mt19937_64 &r) { return r() % 1000000; }},
        SortCase{"duplicates", 100000, [](size_t, std::mt19937_64 &r) { return r() % 16; }},
        SortCase{"ascending", 100000, [](size_t i, std::mt19937_64 &) { return uint64_t(i); }},
        SortCase{"descending", 100000,
                 [](size_t i, std::mt19937_64 &) { return uint64_t(1000000 - i); }}),
    [](const auto &info) { return std::string(info.param.name); });

struct PairList {
  std::vector<Kid2l> pairs = std::vector<Kid2l>(KVT_IDL_UM_SIZE);
  PairList() { pairs[0].mid = 0; }
  Kid2l *get() { return pairs.data(); }
};

TEST(IdPairList, SearchGivesThePositionOrTheInsertionPoint) {
  PairList l;
  EXPECT_EQ(kvt_kid2l_search(l.get(), 5), 1u);
  for (uint64_t id : {10, 20, 30, 40}) {
    Kid2l p{id, nullptr};
    ASSERT_EQ(kvt_kid2l_insert(l.get(), &p), 0);
  }
  struct Case { uint64_t id; unsigned expect; };
  // A miss gives the index where the ID would go: 15 belongs between 10 and 20, so 2, and 45 goes
  // past the end, so 5.
  for (Case c : {Case{5, 1}, Case{10, 1}, Case{15, 2}, Case{30, 3}, Case{40, 4}, Case{45, 5}})
    EXPECT_EQ(kvt_kid2l_search(l.get(), c.id), c.expect) << c.id;
}

TEST(IdPairList, InsertKeepsOrderAndRefusesRepeats) {
  PairList l;
  int marker = 0;
  for (uint64_t id : {30, 10, 20, 40, 25}) {
    Kid2l p{id, &marker};
    ASSERT_EQ(kvt_kid2l_insert(l.get(), &p), 0);
  }
  // The refused pair has a null pointer, so the marker still found at index 2 shows that the
  // stored pair was not overwritten.
  Kid2l again{20, nullptr};
  EXPECT_EQ(kvt_kid2l_insert(l.get(), &again), -1);
  ASSERT_EQ(l.pairs[0].mid, 5u);
  std::vector<uint64_t> ids;
  for (unsigned i = 1; i <= 5; i++) ids.push_back(l.pairs[i].mid);
  EXPECT_EQ(ids, (std::vector<uint64_t>{10, 20, 25, 30, 40}));
  EXPECT_EQ(l.pairs[2].mptr, &marker);
}

TEST(IdPairList, AFullListRefusesInsertAndAppend) {
  PairList l;
  for (uint64_t i = 1; i <= KVT_IDL_UM_MAX; i++) {
    Kid2l p{i * 2, nullptr};
    ASSERT_EQ(kvt_kid2l_append(l.get(), &p), 0);
  }
  // ID 1 is not among the even IDs stored, so the refusal is for lack of room (-2) and not for a
  // repeat (-1).
  Kid2l p{1, nullptr};
  EXPECT_EQ(kvt_kid2l_insert(l.get(), &p), -2);
  EXPECT_EQ(kvt_kid2l_append(l.get(), &p), -2);
  EXPECT_EQ(l.pairs[0].mid, KVT_IDL_UM_MAX);
}

} // namespace
