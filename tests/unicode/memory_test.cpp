// Memory of the normaliser and the decompositions: everything comes from the caller's memory
// context, and when an allocation fails the call releases what it took and reports the
// failure (the caller's record untouched). The allocator hooks stay installed for the life of
// the process, so this file has its own test program.
#include <vds/unicode.h>

#include <gtest/gtest.h>

#include "support.h"

#include <cstdlib>
#include <string>

namespace {

using unicode_test::FromHex;
using unicode_test::NormalizeHex;
using unicode_test::ToHex;
using unicode_test::View;

// A counting allocator that fails every request once its budget is spent.
struct Arena {
  int live = 0;    // blocks handed out and not yet freed
  int budget = -1; // requests still granted; -1 grants all
};
Arena arena;
int context_tag;
void *const kCtx = &context_tag;

bool grant() {
  if (arena.budget == 0) return false;
  if (arena.budget > 0) arena.budget--;
  return true;
}
void *hook_malloc(ber_len_t size, void *ctx) {
  EXPECT_EQ(ctx, kCtx);
  if (!grant()) return nullptr;
  arena.live++;
  return std::malloc(size);
}
void *hook_calloc(ber_len_t n, ber_len_t size, void *ctx) {
  EXPECT_EQ(ctx, kCtx);
  if (!grant()) return nullptr;
  arena.live++;
  return std::calloc(n, size);
}
void *hook_realloc(void *p, ber_len_t size, void *ctx) {
  EXPECT_EQ(ctx, kCtx);
  if (!grant()) return nullptr;
  return std::realloc(p, size);
}
void hook_free(void *p, void *ctx) {
  EXPECT_EQ(ctx, kCtx);
  arena.live--;
  std::free(p);
}

class ContextMemory : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static BerMemoryFunctions fns = {hook_malloc, hook_calloc, hook_realloc, hook_free};
    ASSERT_EQ(ber_set_option(nullptr, LBER_OPT_MEMORY_FNS, &fns), 0);
  }
  void SetUp() override { arena = Arena{}; }
};

// Values that take each path of the normaliser, with the flags to use.
struct PathCase {
  const char *hex;
  unsigned flags;
};
const PathCase kPaths[] = {
    {"616263", 0},                       // ASCII copied
    {"414243", UCNORM_CASEFOLD},         // ASCII folded
    {"", 0},                             // empty value
    {"c3a9", 0},                         // a run first
    {"4145cc81622063cc81", UCNORM_CASEFOLD},
    {"78efb7baefb7baefb7ba79", 0},       // expansions that grow the output
    {"78efb7baefb7ba2079", UCNORM_APPROX},
    {"616263c328", 0},                   // invalid after a run of ASCII
};

TEST_F(ContextMemory, ResultsComeFromTheContext) {
  for (const PathCase &p : kPaths) {
    arena = Arena{};
    std::string got = NormalizeHex(FromHex(p.hex), p.flags, kCtx);
    EXPECT_EQ(got, NormalizeHex(FromHex(p.hex), p.flags, nullptr)) << p.hex;
    EXPECT_EQ(arena.live, 0) << p.hex;
  }
  // Normal form into the caller's record: only the value is allocated.
  std::string text = FromHex("c3a9");
  berval in = View(text), result = BER_BVNULL;
  ASSERT_EQ(UTF8bvnormalize(&in, &result, 0, kCtx), &result);
  EXPECT_EQ(arena.live, 1);
  ber_memfree_x(result.bv_val, kCtx);
  EXPECT_EQ(arena.live, 0);
}

TEST_F(ContextMemory, NormalizeReleasesEverythingWhenMemoryRunsOut) {
  for (const PathCase &p : kPaths) {
    const std::string bytes = FromHex(p.hex);
    const std::string expected = NormalizeHex(bytes, p.flags, nullptr);
    for (bool own_record : {false, true}) {
      bool succeeded = false;
      for (int budget = 0; budget < 64 && !succeeded; budget++) {
        arena = Arena{};
        arena.budget = budget;
        berval in = View(bytes);
        char marker[] = "marker";
        berval record = {6, marker};
        berval *out = UTF8bvnormalize(&in, own_record ? &record : nullptr, p.flags, kCtx);
        if (out == nullptr) {
          EXPECT_EQ(arena.live, 0) << p.hex << " budget " << budget;
          EXPECT_EQ(record.bv_val, marker);
          EXPECT_EQ(record.bv_len, 6u);
          if (expected == "null") succeeded = budget >= 8;  // refused whatever the memory
          continue;
        }
        succeeded = true;
        EXPECT_EQ(ToHex(out->bv_val, out->bv_len), expected) << p.hex << " budget " << budget;
        ber_memfree_x(out->bv_val, kCtx);
        if (!own_record) ber_memfree_x(out, kCtx);
        EXPECT_EQ(arena.live, 0) << p.hex;
      }
      EXPECT_TRUE(succeeded) << p.hex;
    }
  }
}

TEST_F(ContextMemory, DecompositionReportsExhaustedMemory) {
  // The array is allocated once and grown for the ligature and again for the last mapping.
  const std::uint32_t in[] = {0xFDFA, 'a', 0x00C0};
  for (int budget = 0; budget < 4; budget++) {
    arena = Arena{};
    arena.budget = budget;
    std::uint32_t *out = nullptr;
    int outlen = 0;
    int n = uccompatdecomp(in, 3, &out, &outlen, kCtx);
    EXPECT_EQ(n, outlen);
    if (budget < 3) {
      EXPECT_EQ(n, -1) << budget;
      EXPECT_EQ(out, nullptr);
      EXPECT_EQ(arena.live, 0);
    } else {
      EXPECT_EQ(n, 18 + 1 + 2);
      ber_memfree_x(out, kCtx);
      EXPECT_EQ(arena.live, 0);
    }
  }
}

TEST_F(ContextMemory, ComparisonOrdersByLengthWhenMemoryRunsOut) {
  struct Case {
    const char *a, *b;
    unsigned flags;
  };
  for (Case c : {Case{"c3a9", "65cc8178", 0}, Case{"65cc8178", "c3a9", 0},
                 Case{"c3a9", "65cc81", UCNORM_FIRST_COMPOSED},
                 Case{"61c3a9", "6165cc81", UCNORM_CASEFOLD | UCNORM_SECOND_COMPOSED}}) {
    std::string a = FromHex(c.a), b = FromHex(c.b);
    berval va = View(a), vb = View(b);
    const int expected = UTF8bvnormcmp(&va, &vb, c.flags, nullptr);
    const int by_length = a.size() > b.size() ? 1 : -1;
    for (int budget = 0; budget < 8; budget++) {
      arena = Arena{};
      arena.budget = budget;
      int got = UTF8bvnormcmp(&va, &vb, c.flags, kCtx);
      EXPECT_TRUE(got == expected || got == by_length) << c.a << " " << c.b << " " << budget;
      EXPECT_EQ(arena.live, 0) << c.a << " " << c.b << " " << budget;
    }
  }
}

}  // namespace
