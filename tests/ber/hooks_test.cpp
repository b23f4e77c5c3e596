// The allocator hooks: installation rules, dispatch by memory context, and the composite
// helpers releasing what they allocated when an allocation fails. Hooks stay installed for the
// life of the process, so this file has its own test program.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "support.h"

namespace {

// A counting allocator that can be told to fail from the n-th request on.
struct Arena {
  int live = 0;        // blocks handed out and not yet freed
  int calls = 0;       // requests that reached the hooks
  int fail_after = -1; // requests still allowed before failing; -1 never fails
};
Arena arena;
int context_tag;     // its address is the memory context handed to the library
void *const kCtx = &context_tag;

bool take() {
  ++arena.calls;
  if (arena.fail_after == 0) return false;
  if (arena.fail_after > 0) --arena.fail_after;
  return true;
}
void *hook_malloc(ber_len_t size, void *ctx) {
  EXPECT_EQ(ctx, kCtx);
  if (!take()) return nullptr;
  ++arena.live;
  return std::malloc(size);
}
void *hook_calloc(ber_len_t n, ber_len_t size, void *ctx) {
  EXPECT_EQ(ctx, kCtx);
  if (!take()) return nullptr;
  ++arena.live;
  return std::calloc(n, size);
}
void *hook_realloc(void *p, ber_len_t size, void *ctx) {
  EXPECT_EQ(ctx, kCtx);
  if (!take()) return nullptr;
  return std::realloc(p, size);
}
void hook_free(void *p, void *ctx) {
  EXPECT_EQ(ctx, kCtx);
  --arena.live;
  std::free(p);
}

void reset_arena(int fail_after = -1) {
  arena = Arena{};
  arena.fail_after = fail_after;
}

TEST(MemoryHooks, InstallationRulesAndDispatch) {
  // A record with an empty hook is refused and installs nothing.
  BerMemoryFunctions partial = {hook_malloc, hook_calloc, nullptr, hook_free};
  ber_errno = 0;
  EXPECT_EQ(ber_set_option(nullptr, LBER_OPT_MEMORY_FNS, &partial), -1);
  EXPECT_EQ(ber_errno, LBER_ERROR_PARAM);
  reset_arena();
  ber_memfree_x(ber_memalloc_x(8, kCtx), kCtx);
  EXPECT_EQ(arena.calls, 0);

  {
    // The library keeps its own copy: the caller's record may go away.
    BerMemoryFunctions fns = {hook_malloc, hook_calloc, hook_realloc, hook_free};
    ASSERT_EQ(ber_set_option(nullptr, LBER_OPT_MEMORY_FNS, &fns), 0);
    fns = BerMemoryFunctions{};
  }
  BerMemoryFunctions again = {hook_malloc, hook_calloc, hook_realloc, hook_free};
  EXPECT_EQ(ber_set_option(nullptr, LBER_OPT_MEMORY_FNS, &again), -1);

  // With a context every entry point goes through the hooks.
  reset_arena();
  void *p = ber_memalloc_x(16, kCtx);
  void *q = ber_memcalloc_x(2, 8, kCtx);
  p = ber_memrealloc_x(p, 64, kCtx);
  EXPECT_EQ(arena.calls, 3);
  EXPECT_EQ(arena.live, 2);
  ber_memfree_x(p, kCtx);
  EXPECT_EQ(ber_memrealloc_x(q, 0, kCtx), nullptr);
  EXPECT_EQ(arena.live, 0);

  // Without one the system allocator is used even with hooks installed.
  reset_arena();
  ber_memfree(ber_memalloc(16));
  ber_memfree(ber_memcalloc(2, 2));
  ber_memfree(ber_memrealloc(nullptr, 4));
  EXPECT_EQ(arena.calls, 0);

  // A failed allocation sets the memory error; a failed resize keeps the old block.
  reset_arena();
  p = ber_memalloc_x(8, kCtx);
  arena.fail_after = 0;
  ber_errno = 0;
  EXPECT_EQ(ber_memrealloc_x(p, 128, kCtx), nullptr);
  EXPECT_EQ(ber_errno, LBER_ERROR_MEMORY);
  ber_errno = 0;
  EXPECT_EQ(ber_memalloc_x(8, kCtx), nullptr);
  EXPECT_EQ(ber_errno, LBER_ERROR_MEMORY);
  ber_memfree_x(p, kCtx);
  EXPECT_EQ(arena.live, 0);
}

// Each helper is run with the n-th allocation failing for every n until it succeeds; a failed
// run must leave nothing allocated and the caller's data unchanged.
TEST(MemoryHooks, CompositeHelpersReleaseWhatTheyAllocatedOnFailure) {
  BerMemoryFunctions fns = {hook_malloc, hook_calloc, hook_realloc, hook_free};
  ber_set_option(nullptr, LBER_OPT_MEMORY_FNS, &fns);  // -1 when the test above installed it

  berval src = BER_BVC("payload");
  for (int n = 0;; ++n) {
    reset_arena(n);
    berval *copy = ber_dupbv_x(nullptr, &src, kCtx);
    if (copy == nullptr) {
      EXPECT_EQ(arena.live, 0) << "dupbv, failure " << n;
      continue;
    }
    EXPECT_EQ(std::string(copy->bv_val, copy->bv_len), "payload");
    ber_bvfree_x(copy, kCtx);
    EXPECT_EQ(arena.live, 0);
    break;
  }
  for (int n = 0;; ++n) {
    reset_arena(n);
    berval *bv = ber_str2bv_x("text", 0, 1, nullptr, kCtx);
    if (bv == nullptr) {
      EXPECT_EQ(arena.live, 0) << "str2bv, failure " << n;
      continue;
    }
    ber_bvfree_x(bv, kCtx);
    break;
  }

  berval values[] = {BER_BVC("a"), BER_BVC("bb"), BER_BVC("ccc"), BER_BVNULL};
  for (int n = 0;; ++n) {
    reset_arena(n);
    BervalArray copy = nullptr;
    BervalArray *untouched = &copy;
    if (ber_bvarray_dup_x(untouched, values, kCtx) != 0) {
      EXPECT_EQ(copy, nullptr);
      EXPECT_EQ(arena.live, 0) << "bvarray_dup, failure " << n;
      continue;
    }
    EXPECT_EQ(std::string(copy[2].bv_val), "ccc");
    ber_bvarray_free_x(copy, kCtx);
    EXPECT_EQ(arena.live, 0);
    EXPECT_GE(n, 4);  // the array and three values
    break;
  }

  // The array adder leaves the array as it was when it cannot grow.
  reset_arena();
  BervalArray array = nullptr;
  berval first;
  ber_str2bv_x("first", 0, 1, &first, kCtx);
  ASSERT_EQ(ber_bvarray_add_x(&array, &first, kCtx), 1);
  BervalArray before = array;
  arena.fail_after = 0;
  berval second = BER_BVC("second");
  EXPECT_EQ(ber_bvarray_add_x(&array, &second, kCtx), -1);
  EXPECT_EQ(array, before);
  EXPECT_EQ(std::string(array[0].bv_val), "first");
  arena.fail_after = -1;
  ber_bvarray_free_x(array, kCtx);
  EXPECT_EQ(arena.live, 0);

  // The replacer keeps the old value when it cannot grow.
  reset_arena();
  berval dst;
  ber_str2bv_x("old", 0, 1, &dst, kCtx);
  arena.fail_after = 0;
  ber_errno = 0;
  berval longer = BER_BVC("much longer");
  ber_bvreplace_x(&dst, &longer, kCtx);
  EXPECT_EQ(std::string(dst.bv_val, dst.bv_len), "old");
  EXPECT_EQ(ber_errno, LBER_ERROR_MEMORY);
  ber_memfree_x(dst.bv_val, kCtx);
  EXPECT_EQ(arena.live, 0);
}

// Decoded results live in the element's memory context; a decode that runs out of memory at
// any allocation releases everything it handed out.
TEST(MemoryHooks, ScanfAllocatesInTheElementsContextAndCleansUpOnExhaustion) {
  BerMemoryFunctions fns = {hook_malloc, hook_calloc, hook_realloc, hook_free};
  ber_set_option(nullptr, LBER_OPT_MEMORY_FNS, &fns);

  const std::string bytes = ber_test::FromHex(
      "3026 0403616263 040178 3006 040161 040162 3103 040163 3007 040164 04026566 "
      "030304abc0 0401 7a");
  for (int n = 0;; ++n) {
    std::string copy = bytes;
    berval bv = {copy.size(), copy.data()};
    BerElement ber;
    ber_init2(&ber, &bv, 0);
    ber.ber_memctx = kCtx;
    reset_arena(n);
    char *a = nullptr;
    berval *O = nullptr;
    char **v = nullptr;
    BervalVector V = nullptr;
    BervalArray W = nullptr;
    char *B = nullptr;
    ber_len_t bits = 0;
    berval o = BER_BVNULL;
    ber_tag_t tag = ber_scanf(&ber, "{aO{v}[V]{W}Bo}", &a, &O, &v, &V, &W, &B, &bits, &o);
    if (tag == LBER_DEFAULT) {
      EXPECT_EQ(arena.live, 0) << "failure " << n;
      EXPECT_TRUE(a == nullptr && O == nullptr && v == nullptr && V == nullptr &&
                  W == nullptr && B == nullptr && o.bv_val == nullptr)
          << "failure " << n;
      continue;
    }
    EXPECT_STREQ(a, "abc");
    EXPECT_STREQ(v[1], "b");
    EXPECT_STREQ(W[1].bv_val, "ef");
    EXPECT_STREQ(o.bv_val, "z");
    ber_memfree_x(a, kCtx);
    ber_bvfree_x(O, kCtx);
    ber_memvfree_x(reinterpret_cast<void **>(v), kCtx);
    ber_bvecfree_x(V, kCtx);
    ber_bvarray_free_x(W, kCtx);
    ber_memfree_x(B, kCtx);
    ber_memfree_x(o.bv_val, kCtx);
    EXPECT_EQ(arena.live, 0);
    EXPECT_GE(n, 12);
    break;
  }
}

}  // namespace
