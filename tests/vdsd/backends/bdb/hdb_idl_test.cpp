// hdb's unsorted ID lists: appends keep the smallest ID first and the largest last (and turn a
// list that grows too long into the right range), and the sort orders what the walks appended.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "backends/bdb/hdb.h"

namespace bdb_test {
namespace {

// The buffer has the full IDL_MEM_SIZE because the append and the sort work in place. Slot 0 holds
// the count and the IDs follow in the order given, unsorted if so written: List({3, 9}) starts 2,
// 3, 9.
std::vector<ID> List(std::initializer_list<ID> ids) {
  std::vector<ID> v(IDL_MEM_SIZE, 0);
  v[0] = ids.size();
  std::copy(ids.begin(), ids.end(), v.begin() + 1);
  return v;
}

// NOID in slot 0 marks a range, so that slot is no count here; slots 1 and 2 hold the lowest and
// highest ID.
std::vector<ID> Range(ID lo, ID hi) {
  std::vector<ID> v(IDL_MEM_SIZE, 0);
  v[0] = NOID;
  v[1] = lo;
  v[2] = hi;
  return v;
}

// The list's elements (or a range's bounds) as written.
std::vector<ID> Elements(const std::vector<ID> &v) {
  // Tested first, since NOID taken as a count would reach far past the buffer. Keeping it in the
  // result tells the range 3 to 30 from the list {3, 30}.
  if (v[0] == NOID) return {NOID, v[1], v[2]};
  return std::vector<ID>(v.begin() + 1, v.begin() + 1 + static_cast<std::ptrdiff_t>(v[0]));
}

// The elements are compared in stored order, with no sort before.
struct AppendOneCase {
  const char *name;
  std::vector<ID> start;
  ID id;
  int rc;
  std::vector<ID> elements;
};

class HdbAppendOne : public ::testing::TestWithParam<AppendOneCase> {};

TEST_P(HdbAppendOne, KeepsTheBoundsInPlace) {
  const AppendOneCase &c = GetParam();
  std::vector<ID> ids = c.start;
  EXPECT_EQ(hdb_idl_append_one(ids.data(), c.id), c.rc);
  EXPECT_EQ(Elements(ids), c.elements);
}

// With {3, 9}, adding 5 moves 9 to the new last slot and puts 5 before it. An ID already inside a
// range gives -1 and leaves the bounds alone.
INSTANTIATE_TEST_SUITE_P(
    Cases, HdbAppendOne,
    ::testing::Values(
        AppendOneCase{"IntoEmpty", List({}), 7, 0, {7}},
        AppendOneCase{"Larger", List({3, 9}), 12, 0, {3, 9, 12}},
        AppendOneCase{"SmallerTakesTheFirstPlace", List({3, 9}), 1, 0, {1, 3, 9}},
        AppendOneCase{"BetweenGoesBeforeTheLast", List({3, 9}), 5, 0, {3, 5, 9}},
        AppendOneCase{"BelowTheOnlyOne", List({4}), 2, 0, {2, 4}},
        AppendOneCase{"RangeLowered", Range(5, 9), 2, 0, {NOID, 2, 9}},
        AppendOneCase{"RangeRaised", Range(5, 9), 20, 0, {NOID, 5, 20}},
        AppendOneCase{"InsideARange", Range(5, 9), 7, -1, {NOID, 5, 9}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(HdbIdl, AppendingPastTheMemoryLimitMakesTheRange) {
  std::vector<ID> ids = List({});
  // Fills the list with 10 up to 10 + IDL_MEM_MAX - 2, one ID short of the limit, so the next
  // append is the one that converts it.
  for (ID id = 10; id < 10 + IDL_MEM_MAX - 1; ++id) ASSERT_EQ(hdb_idl_append_one(ids.data(), id), 0);
  ASSERT_EQ(ids[0], IDL_MEM_MAX - 1);
  ASSERT_EQ(hdb_idl_append_one(ids.data(), 3), 0);  // the smallest, appended last
  EXPECT_EQ(Elements(ids), (std::vector<ID>{NOID, 3, 10 + IDL_MEM_MAX - 2}));
}

struct AppendCase {
  const char *name;
  std::vector<ID> a, b;
  std::vector<ID> sorted;  // the result after the sort
};

class HdbAppend : public ::testing::TestWithParam<AppendCase> {};

TEST_P(HdbAppend, BoundsThenSortedWithBUnchanged) {
  const AppendCase &c = GetParam();
  std::vector<ID> a = c.a, b = c.b;
  ASSERT_EQ(hdb_idl_append(a.data(), b.data()), 0);
  EXPECT_EQ(Elements(b), Elements(c.b));
  // Ranges and empty lists are left out because a[0] serves as an index here. Only the two ends
  // are checked: the middle may be in any order until the sort.
  if (a[0] != NOID && a[0] > 0) {
    EXPECT_EQ(a[1], *std::min_element(a.begin() + 1, a.begin() + 1 + a[0]));
    EXPECT_EQ(a[a[0]], *std::max_element(a.begin() + 1, a.begin() + 1 + a[0]));
  }
  std::vector<ID> tmp(IDL_MEM_SIZE);
  hdb_idl_sort(a.data(), tmp.data());
  EXPECT_EQ(Elements(a), c.sorted);
}

// A range on either side makes the result a range over both: 10 to 20 with {3, 30} gives 3 to 30.
INSTANTIATE_TEST_SUITE_P(
    Cases, HdbAppend,
    ::testing::Values(
        AppendCase{"ListsInterleaved", List({3, 9}), List({1, 5, 7}), {1, 3, 5, 7, 9}},
        AppendCase{"ALastLarger", List({2, 20}), List({4, 6, 8}), {2, 4, 6, 8, 20}},
        AppendCase{"BEmpty", List({3, 4}), List({}), {3, 4}},
        AppendCase{"AEmptyTakesACopy", List({}), List({5, 6}), {5, 6}},
        AppendCase{"OneId", List({4, 8}), List({1}), {1, 4, 8}},
        AppendCase{"RangeAndList", Range(10, 20), List({3, 30}), {NOID, 3, 30}},
        AppendCase{"ListAndRange", List({15, 40}), Range(10, 20), {NOID, 10, 40}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(HdbIdl, SortOrdersListsOfEverySize) {
  std::mt19937 rng(5);
  std::vector<ID> tmp(IDL_MEM_SIZE);
  // The largest size plus its count slot must fit in IDL_MEM_SIZE, as the fill below has no bound
  // check.
  for (std::size_t n : {1u, 2u, 8u, 9u, 10u, 33u, 1000u, 70000u}) {
    std::vector<ID> ids(IDL_MEM_SIZE, 0);
    ids[0] = n;
    // The fixed seed repeats the same IDs, from 1 to 4n, on each run.
    for (std::size_t i = 1; i <= n; ++i) ids[i] = 1 + rng() % (n * 4);  // duplicates too
    std::vector<ID> want(ids.begin() + 1, ids.begin() + 1 + static_cast<std::ptrdiff_t>(n));
    std::sort(want.begin(), want.end());
    hdb_idl_sort(ids.data(), tmp.data());
    EXPECT_EQ(Elements(ids), want) << n << " IDs";
  }
  // Already sorted and reversed input.
  std::vector<ID> up = List({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
  std::vector<ID> down = List({12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1});
  hdb_idl_sort(up.data(), tmp.data());
  hdb_idl_sort(down.data(), tmp.data());
  EXPECT_EQ(Elements(up), Elements(down));
  std::vector<ID> range = Range(4, 9);
  // The sort must leave a range as it is, its slot 0 being no length.
  hdb_idl_sort(range.data(), tmp.data());
  EXPECT_EQ(Elements(range), (std::vector<ID>{NOID, 4, 9}));
}

}  // namespace
}  // namespace bdb_test
