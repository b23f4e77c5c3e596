// Plain and threaded AVL trees: shapes of the rotations, deletion, walks, and randomised runs
// checked against the balance and thread invariants after every change.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "case_name.h"
#include "vds/util.h"

namespace {

// Data are small integers stored in the pointers themselves.
void *D(intptr_t v) { return reinterpret_cast<void *>(v); }
intptr_t V(const void *p) { return reinterpret_cast<intptr_t>(p); }

int IntCmp(const void *a, const void *b) { return (V(a) > V(b)) - (V(a) < V(b)); }

// Checks order and balance factors; returns the height (or -1000 on a fault).
int CheckPlain(const AvlNode *n, intptr_t lo, intptr_t hi) {
  if (n == nullptr) return 0;
  EXPECT_LT(lo, V(n->avl_data));
  EXPECT_LT(V(n->avl_data), hi);
  int l = CheckPlain(n->avl_left, lo, V(n->avl_data));
  int r = CheckPlain(n->avl_right, V(n->avl_data), hi);
  EXPECT_EQ(n->avl_bf, r - l) << "at " << V(n->avl_data);
  return std::max(l, r) + 1;
}

void InOrder(const AvlNode *n, std::vector<intptr_t> &out) {
  if (n == nullptr) return;
  InOrder(n->avl_left, out);
  out.push_back(V(n->avl_data));
  InOrder(n->avl_right, out);
}

int CheckThreaded(const TavlNode *n, intptr_t lo, intptr_t hi,
                  std::vector<const TavlNode *> &order) {
  if (n == nullptr) return 0;
  EXPECT_LT(lo, V(n->avl_data));
  EXPECT_LT(V(n->avl_data), hi);
  int l = n->avl_bits[0] == AVL_LINK_CHILD ? CheckThreaded(n->avl_link[0], lo, V(n->avl_data), order)
                                           : 0;
  order.push_back(n);
  int r = n->avl_bits[1] == AVL_LINK_CHILD ? CheckThreaded(n->avl_link[1], V(n->avl_data), hi, order)
                                           : 0;
  EXPECT_EQ(n->avl_bf, r - l) << "at " << V(n->avl_data);
  return std::max(l, r) + 1;
}

// Balance, order, and every thread pointing at the in-order neighbour (NULL at the ends).
std::vector<intptr_t> CheckThreadedTree(const TavlNode *root) {
  std::vector<const TavlNode *> order;
  CheckThreaded(root, INTPTR_MIN, INTPTR_MAX, order);
  std::vector<intptr_t> values;
  for (size_t i = 0; i < order.size(); i++) {
    values.push_back(V(order[i]->avl_data));
    if (order[i]->avl_bits[0] == AVL_LINK_THREAD) {
      EXPECT_EQ(order[i]->avl_link[0], i == 0 ? nullptr : order[i - 1]);
    }
    if (order[i]->avl_bits[1] == AVL_LINK_THREAD) {
      EXPECT_EQ(order[i]->avl_link[1], i + 1 == order.size() ? nullptr : order[i + 1]);
    }
  }
  return values;
}

struct ShapeCase {
  std::vector<intptr_t> inserts;
  intptr_t root, left, right;
};

class AvlShapes : public ::testing::TestWithParam<ShapeCase> {};

TEST_P(AvlShapes, RotationsGiveTheBalancedTree) {
  AvlNode *plain = nullptr;
  TavlNode *threaded = nullptr;
  for (intptr_t v : GetParam().inserts) {
    ASSERT_EQ(avl_insert(&plain, D(v), IntCmp, avl_dup_error), 0);
    ASSERT_EQ(tavl_insert(&threaded, D(v), IntCmp, avl_dup_error), 0);
  }
  for (AvlNode *root : {plain, threaded}) {
    EXPECT_EQ(V(root->avl_data), GetParam().root);
    EXPECT_EQ(V(root->avl_link[0]->avl_data), GetParam().left);
    EXPECT_EQ(V(root->avl_link[1]->avl_data), GetParam().right);
    EXPECT_EQ(root->avl_bf, 0);
  }
  CheckThreadedTree(threaded);
  EXPECT_EQ(avl_free(plain, nullptr), 3);
  EXPECT_EQ(tavl_free(threaded, nullptr), 3);
}

INSTANTIATE_TEST_SUITE_P(Table, AvlShapes,
                         ::testing::Values(ShapeCase{{1, 2, 3}, 2, 1, 3},   // single rotation
                                           ShapeCase{{3, 2, 1}, 2, 1, 3},
                                           ShapeCase{{3, 1, 2}, 2, 1, 3},   // double rotation
                                           ShapeCase{{1, 3, 2}, 2, 1, 3},
                                           ShapeCase{{2, 1, 3}, 2, 1, 3}),
    [](const auto &info) { return vds_test::CaseName("insert", info.param.inserts); });

int Refuse(void *, void *) { return 7; }

TEST(Avl, DuplicatesLeaveTheTreeUnchanged) {
  AvlNode *t = nullptr;
  for (intptr_t v : {5, 3, 8}) avl_insert(&t, D(v), IntCmp, avl_dup_error);
  EXPECT_EQ(avl_insert(&t, D(3), IntCmp, avl_dup_error), -1);
  EXPECT_EQ(avl_insert(&t, D(3), IntCmp, avl_dup_ok), 0);
  EXPECT_EQ(avl_insert(&t, D(8), IntCmp, Refuse), 7);
  std::vector<intptr_t> values;
  InOrder(t, values);
  EXPECT_EQ(values, (std::vector<intptr_t>{3, 5, 8}));
  TavlNode *tt = nullptr;
  tavl_insert(&tt, D(1), IntCmp, avl_dup_error);
  EXPECT_EQ(tavl_insert(&tt, D(1), IntCmp, Refuse), 7);
  EXPECT_EQ(tavl_free(tt, nullptr), 1);
  EXPECT_EQ(avl_free(t, nullptr), 3);
}

TEST(Avl, DeletingTheRootOfThreeLeavesTheLeftChildOnTop) {
  AvlNode *t = nullptr;
  TavlNode *tt = nullptr;
  for (intptr_t v : {1, 2, 3}) {
    avl_insert(&t, D(v), IntCmp, avl_dup_error);
    tavl_insert(&tt, D(v), IntCmp, avl_dup_error);
  }
  EXPECT_EQ(V(avl_delete(&t, D(2), IntCmp)), 2);
  EXPECT_EQ(V(tavl_delete(&tt, D(2), IntCmp)), 2);
  for (AvlNode *root : {t, tt}) {
    EXPECT_EQ(V(root->avl_data), 1);
    EXPECT_EQ(root->avl_bf, 1);
  }
  EXPECT_EQ(V(t->avl_right->avl_data), 3);
  CheckThreadedTree(tt);
  EXPECT_EQ(avl_delete(&t, D(9), IntCmp), nullptr);
  EXPECT_EQ(tavl_delete(&tt, D(9), IntCmp), nullptr);
  EXPECT_EQ(avl_free(t, nullptr), 2);
  EXPECT_EQ(tavl_free(tt, nullptr), 2);
}

// Randomised inserts and deletes, mirrored in a std::set, with full checks after each step.
TEST(Avl, RandomChangesKeepEveryInvariant) {
  std::mt19937 rng(12345);
  AvlNode *t = nullptr;
  TavlNode *tt = nullptr;
  std::set<intptr_t> model;
  for (int step = 0; step < 3000; step++) {
    intptr_t v = rng() % 400;
    if (rng() % 3 != 0) {
      int expect = model.count(v) ? -1 : 0;
      EXPECT_EQ(avl_insert(&t, D(v), IntCmp, avl_dup_error), expect);
      EXPECT_EQ(tavl_insert(&tt, D(v), IntCmp, avl_dup_error), expect);
      model.insert(v);
    } else {
      void *expect = model.count(v) ? D(v) : nullptr;
      EXPECT_EQ(avl_delete(&t, D(v), IntCmp), expect);
      EXPECT_EQ(tavl_delete(&tt, D(v), IntCmp), expect);
      model.erase(v);
    }
    CheckPlain(t, INTPTR_MIN, INTPTR_MAX);
    std::vector<intptr_t> plain_values;
    InOrder(t, plain_values);
    std::vector<intptr_t> expected(model.begin(), model.end());
    ASSERT_EQ(plain_values, expected) << "step " << step;
    ASSERT_EQ(CheckThreadedTree(tt), expected) << "step " << step;
    if (::testing::Test::HasFailure()) break;
  }
  // Both directions of tavl_next walk the whole order.
  std::vector<intptr_t> forward, backward;
  for (TavlNode *n = tavl_end(tt, 0); n != nullptr; n = tavl_next(n, 1)) forward.push_back(V(n->avl_data));
  for (TavlNode *n = tavl_end(tt, 1); n != nullptr; n = tavl_next(n, 0)) backward.push_back(V(n->avl_data));
  EXPECT_EQ(forward, std::vector<intptr_t>(model.begin(), model.end()));
  EXPECT_EQ(backward, std::vector<intptr_t>(model.rbegin(), model.rend()));
  EXPECT_EQ(avl_free(t, nullptr), static_cast<int>(model.size()));
  EXPECT_EQ(tavl_free(tt, nullptr), static_cast<int>(model.size()));
}

TEST(Avl, FindVariants) {
  AvlNode *t = nullptr;
  TavlNode *tt = nullptr;
  for (intptr_t v : {10, 20, 30, 40, 50}) {
    avl_insert(&t, D(v), IntCmp, avl_dup_error);
    tavl_insert(&tt, D(v), IntCmp, avl_dup_error);
  }
  EXPECT_EQ(V(avl_find(t, D(30), IntCmp)), 30);
  EXPECT_EQ(avl_find(t, D(35), IntCmp), nullptr);
  EXPECT_EQ(V(avl_find2(t, D(40), IntCmp)->avl_data), 40);
  EXPECT_EQ(V(tavl_find(tt, D(50), IntCmp)), 50);
  EXPECT_EQ(tavl_find(tt, D(55), IntCmp), nullptr);
  EXPECT_EQ(tavl_find2(tt, D(5), IntCmp), nullptr);
  int ret = 99;
  EXPECT_EQ(V(tavl_find3(tt, D(20), IntCmp, &ret)->avl_data), 20);
  EXPECT_EQ(ret, 0);
  TavlNode *at = tavl_find3(tt, D(35), IntCmp, &ret);
  ASSERT_NE(at, nullptr);
  // 35 would hang on the left of 40 or the right of 30.
  EXPECT_TRUE((V(at->avl_data) == 40 && ret < 0) || (V(at->avl_data) == 30 && ret > 0));
  EXPECT_EQ(tavl_find3(nullptr, D(1), IntCmp, &ret), nullptr);
  EXPECT_EQ(ret, -1);
  EXPECT_EQ(tavl_next(tavl_end(tt, 1), 1), nullptr);
  EXPECT_EQ(tavl_next(tavl_end(tt, 0), 0), nullptr);
  // A linear search with a comparison that ignores the order.
  auto is_multiple_of_25 = [](const void *, const void *b) { return V(b) % 25 == 0 ? 0 : 1; };
  EXPECT_EQ(V(avl_find_lin(t, nullptr, is_multiple_of_25)), 50);
  avl_free(t, nullptr);
  tavl_free(tt, nullptr);
}

struct Visit {
  std::vector<intptr_t> seen;
  intptr_t stop_at = -1;
};

int Record(void *data, void *arg) {
  auto *v = static_cast<Visit *>(arg);
  v->seen.push_back(V(data));
  return V(data) == v->stop_at ? 99 : 0;
}

struct WalkCase {
  int order;
  intptr_t stop_at;
  std::vector<intptr_t> seen;
  int result;
};

class AvlWalk : public ::testing::TestWithParam<WalkCase> {};

TEST_P(AvlWalk, VisitsInOrderAndStops) {
  // 4 on top, 2 (1, 3) left, 6 (5, 7) right.
  AvlNode *t = nullptr;
  for (intptr_t v : {4, 2, 6, 1, 3, 5, 7}) avl_insert(&t, D(v), IntCmp, avl_dup_error);
  Visit visit;
  visit.stop_at = GetParam().stop_at;
  EXPECT_EQ(avl_apply(t, Record, &visit, 99, GetParam().order), GetParam().result);
  EXPECT_EQ(visit.seen, GetParam().seen);
  avl_free(t, nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Table, AvlWalk,
    ::testing::Values(WalkCase{AVL_PREORDER, -1, {4, 2, 1, 3, 6, 5, 7}, AVL_WALK_DONE},
                      WalkCase{AVL_INORDER, -1, {1, 2, 3, 4, 5, 6, 7}, AVL_WALK_DONE},
                      WalkCase{AVL_POSTORDER, -1, {1, 3, 2, 5, 7, 6, 4}, 0},
                      WalkCase{AVL_INORDER, 2, {1, 2}, 99},
                      WalkCase{AVL_PREORDER, 3, {4, 2, 1, 3}, 99},
                      WalkCase{AVL_POSTORDER, 4, {1, 3, 2, 5, 7, 6, 4}, 99},
                      WalkCase{42, -1, {}, -1}),
    [](const auto &info) {
      const WalkCase &c = info.param;
      const char *order = c.order == AVL_PREORDER    ? "preorder"
                          : c.order == AVL_INORDER   ? "inorder"
                          : c.order == AVL_POSTORDER ? "postorder"
                                                     : "unknown_order";
      if (c.stop_at < 0) return vds_test::CaseName(order);
      return vds_test::CaseName(order, "stop_at", c.stop_at);
    });

TEST(AvlWalk, EmptyTree) {
  Visit visit;
  EXPECT_EQ(avl_apply(nullptr, Record, &visit, 99, AVL_INORDER), AVL_WALK_DONE);
  EXPECT_EQ(avl_apply(nullptr, Record, &visit, 99, AVL_POSTORDER), AVL_WALK_DONE);
  EXPECT_TRUE(visit.seen.empty());
}

// Compares by tens: every datum of the same ten is "equal".
int TensCmp(const void *a, const void *b) { return IntCmp(D(V(a) / 10), D(V(b) / 10)); }

TEST(AvlPrefixApply, VisitsTheEqualRangeInPreorder) {
  AvlNode *t = nullptr;
  for (intptr_t v : {25, 12, 31, 5, 18, 27, 38, 21, 24}) avl_insert(&t, D(v), IntCmp, avl_dup_error);
  Visit visit;
  EXPECT_EQ(avl_prefixapply(t, D(20), Record, &visit, TensCmp, nullptr, 99), AVL_WALK_DONE);
  std::vector<intptr_t> sorted = visit.seen;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, (std::vector<intptr_t>{21, 24, 25, 27}));
  EXPECT_EQ(visit.seen.front(), 25) << "pre-order starts at the first equal node";
  Visit stopping;
  stopping.stop_at = 25;
  EXPECT_EQ(avl_prefixapply(t, D(20), Record, &stopping, TensCmp, nullptr, 99), 99);
  EXPECT_EQ(stopping.seen, std::vector<intptr_t>{25});
  Visit none;
  EXPECT_EQ(avl_prefixapply(t, D(90), Record, &none, TensCmp, nullptr, 99), AVL_WALK_DONE);
  EXPECT_TRUE(none.seen.empty());
  avl_free(t, nullptr);
}

std::atomic<int> freed{0};
void CountFree(void *) { freed++; }

TEST(AvlFree, CallsTheFreeFunctionForEveryNode) {
  AvlNode *t = nullptr;
  for (intptr_t v = 0; v < 37; v++) avl_insert(&t, D(v), IntCmp, avl_dup_error);
  freed = 0;
  EXPECT_EQ(avl_free(t, CountFree), 37);
  EXPECT_EQ(freed, 37);
  EXPECT_EQ(avl_free(nullptr, CountFree), 0);
  TavlNode *tt = nullptr;
  for (intptr_t v = 0; v < 20; v++) tavl_insert(&tt, D(v), IntCmp, avl_dup_error);
  freed = 0;
  EXPECT_EQ(tavl_free(tt, CountFree), 20);
  EXPECT_EQ(freed, 20);
}

TEST(AvlSnapshot, YieldsEveryDatumInOrderThenNull) {
  AvlNode *t = nullptr;
  for (intptr_t v = 250; v >= 1; v--) avl_insert(&t, D(v), IntCmp, avl_dup_error);
  std::vector<intptr_t> seen;
  for (void *d = avl_getfirst(t); d != nullptr; d = avl_getnext()) seen.push_back(V(d));
  ASSERT_EQ(seen.size(), 250u);
  for (intptr_t i = 0; i < 250; i++) EXPECT_EQ(seen[i], i + 1);
  EXPECT_EQ(avl_getnext(), nullptr);
  EXPECT_EQ(avl_getfirst(nullptr), nullptr);
  // Changes of the tree do not reach a running snapshot.
  EXPECT_EQ(V(avl_getfirst(t)), 1);
  avl_delete(&t, D(2), IntCmp);
  EXPECT_EQ(V(avl_getnext()), 2);
  avl_free(t, nullptr);
  while (avl_getnext() != nullptr) {
  }
}

TEST(AvlSnapshot, ConcurrentCallersSeeOnlyTreeData) {
  AvlNode *t = nullptr;
  for (intptr_t v = 1; v <= 300; v++) avl_insert(&t, D(v), IntCmp, avl_dup_error);
  std::atomic<bool> bad{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; i++)
    threads.emplace_back([&] {
      for (int round = 0; round < 50; round++)
        for (void *d = avl_getfirst(t); d != nullptr; d = avl_getnext())
          if (V(d) < 1 || V(d) > 300) bad = true;
    });
  for (auto &th : threads) th.join();
  EXPECT_FALSE(bad);
  avl_free(t, nullptr);
}

}  // namespace
