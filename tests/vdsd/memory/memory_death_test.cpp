// The exhaustion paths of the memory functions end the process with status 1 after one line.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>

#include "base/log.h"
#include "memory_fixture.h"

// Huge requests must come back as NULL under AddressSanitizer too (it still warns about them).
extern "C" const char *__asan_default_options() { return "allocator_may_return_null=1"; }

namespace {

using MemoryDeathTest = OperationMemoryTest;

// The largest signed 64-bit value, 9223372036854775807, which the expected messages spell out in
// decimal.
constexpr ber_len_t kHuge = INT64_MAX;

// The call runs in the child process of the death test. The message is a regular expression
// searched for in what that child writes to stderr, so literal parentheses are escaped.
struct ExhaustionCase {
  const char *name;
  void (*call)(void *sh);
  const char *message;
};

class Exhaustion : public OperationMemoryTest,
                   public ::testing::WithParamInterface<ExhaustionCase> {};

TEST_P(Exhaustion, LogsTheRequestAndExits) {
  // The threadsafe style starts the test binary again for the child, which repeats this test from
  // the top, so the child works on an area from its own Create.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  void *sh = Create(4096);
  EXPECT_EXIT(
      {
        vds_debug = 1;
        GetParam().call(sh);
      },
      ::testing::ExitedWithCode(1), GetParam().message);
}

// The range row multiplies 2^33 by 2^32; the product 2^65 does not fit in 64 bits. The lambdas
// capture nothing, which lets them convert to the plain function pointer in the case.
INSTANTIATE_TEST_SUITE_P(
    Table, Exhaustion,
    ::testing::Values(
        ExhaustionCase{"ch_malloc", [](void *) { ch_malloc(kHuge); },
                       "[0-9a-f]{8} ch_malloc of 9223372036854775807 bytes failed\n"},
        ExhaustionCase{"ch_calloc", [](void *) { ch_calloc(kHuge, 4); },
                       "[0-9a-f]{8} ch_calloc of 9223372036854775807 elems of 4 bytes failed\n"},
        ExhaustionCase{"ch_realloc",
                       [](void *) { ch_realloc(ch_malloc(8), kHuge); },
                       "[0-9a-f]{8} ch_realloc of 9223372036854775807 bytes failed\n"},
        ExhaustionCase{"ch_strdup", [](void *) { ch_strdup(nullptr); },
                       "[0-9a-f]{8} ch_strdup\\(\\(null\\)\\) failed\n"},
        ExhaustionCase{"sl_malloc_heap", [](void *) { vds_sl_malloc(kHuge, nullptr); },
                       "[0-9a-f]{8} vds_sl_malloc of 9223372036854775807 bytes failed\n"},
        ExhaustionCase{"sl_realloc_heap",
                       [](void *) { vds_sl_realloc(ch_malloc(8), kHuge, nullptr); },
                       "[0-9a-f]{8} vds_sl_realloc of 9223372036854775807 bytes failed\n"},
        // A context's heap fallback is checked by ch_malloc.
        ExhaustionCase{"sl_malloc_fallback", [](void *sh) { vds_sl_malloc(kHuge, sh); },
                       "ch_malloc of 9223372036854775807 bytes failed\n"},
        ExhaustionCase{"sl_calloc_range",
                       [](void *sh) { vds_sl_calloc(uint64_t{1} << 33, uint64_t{1} << 32, sh); },
                       "[0-9a-f]{8} vds_sl_calloc\\(8589934592,4294967296\\) out of range\n"}),
    [](const ::testing::TestParamInfo<ExhaustionCase> &info) { return info.param.name; });

// SetUp leaves vds_debug at 0, so the process still ends with status 1 but the request is not
// named on stderr.
TEST_F(MemoryDeathTest, SilentWithoutDebugOrSyslogMasks) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(ch_malloc(kHuge), ::testing::ExitedWithCode(1),
              ::testing::Not(::testing::HasSubstr("ch_malloc")));
}

TEST_F(MemoryDeathTest, BuddyModeNeedsAPowerOfTwo) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Stack 0 asks for buddy mode; 4096 + 8 = 4104 is not a power of two.
  EXPECT_DEATH(Create(4096 + 8, 0), "nummaps");
}

// A zero-byte or zero-count request is served, not taken for exhaustion.
TEST_F(MemoryDeathTest, EmptyRequestsAreServed) {
  void *a = ch_malloc(0);
  void *b = ch_calloc(0, 8);
  void *c = ch_calloc(8, 0);
  void *d = ch_realloc(nullptr, 0);
  for (void *p : {a, b, c, d}) EXPECT_NE(p, nullptr);
  for (void *p : {a, b, c, d}) ch_free(p);
  void *e = ch_malloc(4);
  // Here NULL means success, unlike in the cases above, and e must not be freed again.
  EXPECT_EQ(ch_realloc(e, 0), nullptr) << "resizing a block to 0 frees it";
}

}  // namespace
