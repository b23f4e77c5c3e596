// The allocator without hooks and the berval, vector and array helpers.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "case_name.h"
#include "vds/ber.h"

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer runtime's count of bytes allocated and not yet freed.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

namespace {

// Bytes of heap in use: frees are checked by this count coming back, not by the leak checker.
// The C library counts the blocks its per-thread cache keeps as in use, so outside
// AddressSanitizer these tests run with that cache off (see CMakeLists.txt).
size_t LiveHeapBytes() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  // This count includes the allocator's rounding. The tests therefore compare with "at least"
  // while blocks are live, and with equality only once everything has been freed.
  return mallinfo2().uordblks;
#endif
}

// Null normally means that an allocation failed. Here the error number set beforehand stays at 7,
// which tells an empty request from a failure. For ber_memcalloc it is enough that either factor
// is zero.
TEST(Allocator, ZeroSizedRequestsGiveNullAndKeepTheErrorNumber) {
  ber_errno = 7;
  EXPECT_EQ(ber_memalloc(0), nullptr);
  EXPECT_EQ(ber_memcalloc(0, 8), nullptr);
  EXPECT_EQ(ber_memcalloc(8, 0), nullptr);
  EXPECT_EQ(ber_memalloc_x(0, nullptr), nullptr);
  EXPECT_EQ(ber_errno, 7);
}

TEST(Allocator, ReallocOfNoBlockAllocatesAndOfSizeZeroFrees) {
  const size_t before = LiveHeapBytes();
  char *p = static_cast<char *>(ber_memrealloc(nullptr, 16));
  ASSERT_NE(p, nullptr);
  std::memset(p, 'x', 16);
  p = static_cast<char *>(ber_memrealloc(p, 64));
  ASSERT_NE(p, nullptr);
  // Byte 15 is the last one of the old block, so finding it intact shows that growing to 64 bytes
  // carried the contents over.
  EXPECT_EQ(p[15], 'x');
  EXPECT_GE(LiveHeapBytes(), before + 64);
  // Size zero frees the block, so the null result is no failure and p must not be used or freed
  // again.
  EXPECT_EQ(ber_memrealloc(p, 0), nullptr);
  EXPECT_EQ(LiveHeapBytes(), before);
  ber_memfree(nullptr);
  EXPECT_EQ(LiveHeapBytes(), before);
}

TEST(Allocator, CallocZeroes) {
  auto *p = static_cast<unsigned char *>(ber_memcalloc(4, 8));
  ASSERT_NE(p, nullptr);
  for (int i = 0; i < 32; ++i) EXPECT_EQ(p[i], 0);
  ber_memfree(p);
}

TEST(Allocator, MemvfreeReleasesEveryBlockAndTheVector) {
  const size_t before = LiveHeapBytes();
  void **vec = static_cast<void **>(ber_memalloc(3 * sizeof(void *)));
  ASSERT_NE(vec, nullptr);
  vec[0] = ber_strdup("a");
  vec[1] = ber_strdup("b");
  // The null entry ends the vector; ber_memvfree gets no count and relies on it to know where to
  // stop.
  vec[2] = nullptr;
  ASSERT_NE(vec[0], nullptr);
  ASSERT_NE(vec[1], nullptr);
  // The 4 stands for the two strings, one character and one NUL each.
  EXPECT_GE(LiveHeapBytes(), before + 3 * sizeof(void *) + 4);
  ber_memvfree(vec);
  EXPECT_EQ(LiveHeapBytes(), before);
  ber_memvfree(nullptr);
  EXPECT_EQ(LiveHeapBytes(), before);
}

// A len of 0 asks ber_str2bv to measure the text, and any other value is taken as given: "abc"
// with 0 gives 3, "abcdef" with 2 gives 2.
struct StrCase {
  const char *text;
  ber_len_t len;       // argument
  int dup;
  ber_len_t expect;    // resulting bv_len
};

class Str2bv : public ::testing::TestWithParam<StrCase> {};

TEST_P(Str2bv, MeasuresOrTakesTheLengthAndCopiesOnRequest) {
  auto [text, len, dup, expect] = GetParam();
  berval bv;
  ASSERT_EQ(ber_str2bv(text, len, dup, &bv), &bv);
  EXPECT_EQ(bv.bv_len, expect);
  // A copy belongs to the caller and gets its own NUL behind the bytes taken, so "abcdef" cut to 2
  // reads as "ab".
  if (dup) {
    EXPECT_NE(bv.bv_val, text);
    EXPECT_EQ(std::string(bv.bv_val, expect), std::string(text, expect));
    EXPECT_EQ(bv.bv_val[expect], '\0');
    ber_memfree(bv.bv_val);
  } else {
    // A shared value is the caller's own pointer: nothing is to be freed, and with a shortened
    // length no NUL stands at bv_len.
    EXPECT_EQ(bv.bv_val, text);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, Str2bv, ::testing::Values(
    StrCase{"abc", 0, 1, 3}, StrCase{"abc", 0, 0, 3}, StrCase{"abcdef", 2, 1, 2},
    StrCase{"abcdef", 2, 0, 2}, StrCase{"", 0, 1, 0}),
    [](const auto &info) {
      // The copy flag is part of the name because gtest requires unique names and some cases
      // differ in nothing else.
      const StrCase &c = info.param;
      return vds_test::CaseName(c.text, "len", c.len, c.dup ? "copied" : "shared");
    });

TEST(Str2bv, AllocatesTheRecordWhenNoneIsGiven) {
  berval *bv = ber_str2bv("xyz", 0, 1, nullptr);
  ASSERT_NE(bv, nullptr);
  EXPECT_EQ(std::string(bv->bv_val), "xyz");
  // Both the record and its value were allocated here, and ber_bvfree releases the two together.
  ber_bvfree(bv);
}

TEST(Str2bv, NullStringSetsTheParameterError) {
  ber_errno = 0;
  EXPECT_EQ(ber_str2bv(nullptr, 0, 1, nullptr), nullptr);
  EXPECT_EQ(ber_errno, LBER_ERROR_PARAM);
  ber_errno = 0;
  EXPECT_EQ(ber_mem2bv(nullptr, 0, 1, nullptr), nullptr);
  EXPECT_EQ(ber_errno, LBER_ERROR_PARAM);
}

// Unlike in ber_str2bv, a length of 0 is not a request to measure: the bytes start with "a", yet
// the value is empty.
TEST(Mem2bv, LengthZeroIsAnEmptyValue) {
  const char bytes[] = "a\0b";
  berval bv;
  ber_mem2bv(bytes, 0, 0, &bv);
  EXPECT_EQ(bv.bv_len, 0u);
  EXPECT_EQ(bv.bv_val, bytes);
  ber_mem2bv(bytes, 0, 1, &bv);
  EXPECT_EQ(bv.bv_len, 0u);
  // An empty copy still owns a block holding just the NUL. That keeps an empty value distinct from
  // a null one, and it has to be freed.
  ASSERT_NE(bv.bv_val, nullptr);
  EXPECT_EQ(bv.bv_val[0], '\0');
  ber_memfree(bv.bv_val);
  ber_mem2bv(bytes, 3, 1, &bv);  // embedded NUL kept
  EXPECT_EQ(std::string(bv.bv_val, 3), std::string(bytes, 3));
  ber_memfree(bv.bv_val);
}

TEST(Dupbv, CopiesValueOrNothing) {
  berval null_src = BER_BVNULL;
  // The stale contents show that duplicating a null value overwrites both fields of the
  // destination. The old value is a literal and is not freed.
  berval dst = BER_BVC("stale");
  ASSERT_EQ(ber_dupbv(&dst, &null_src), &dst);
  EXPECT_TRUE(BER_BVISNULL(&dst));
  EXPECT_EQ(dst.bv_len, 0u);

  berval src = BER_BVC("value");
  berval *copy = ber_bvdup(&src);
  ASSERT_NE(copy, nullptr);
  EXPECT_NE(copy->bv_val, src.bv_val);
  EXPECT_EQ(std::string(copy->bv_val, copy->bv_len), "value");
  EXPECT_EQ(copy->bv_val[5], '\0');
  ber_bvfree(copy);

  ber_errno = 0;
  EXPECT_EQ(ber_dupbv(&dst, nullptr), nullptr);
  EXPECT_EQ(ber_errno, LBER_ERROR_PARAM);
}

TEST(Strings, DupAndBoundedDup) {
  char *s = ber_strdup("hello");
  EXPECT_STREQ(s, "hello");
  ber_memfree(s);
  EXPECT_EQ(ber_strnlen("hello", 3), 3u);
  EXPECT_EQ(ber_strnlen("hi", 10), 2u);
  // The shorter of bound and string wins: 3 of "hello" gives "hel", while 10 of "hi" stops at the
  // NUL.
  s = ber_strndup("hello", 3);
  EXPECT_STREQ(s, "hel");
  ber_memfree(s);
  s = ber_strndup("hi", 10);
  EXPECT_STREQ(s, "hi");
  ber_memfree(s);
  ber_errno = 0;
  EXPECT_EQ(ber_strdup(nullptr), nullptr);
  EXPECT_EQ(ber_errno, LBER_ERROR_PARAM);
  ber_errno = 0;
  EXPECT_EQ(ber_strndup(nullptr, 4), nullptr);
  EXPECT_EQ(ber_errno, LBER_ERROR_PARAM);
}

TEST(Bvreplace, ReusesLargeEnoughStorageAndGrowsOtherwise) {
  berval dst;
  ber_str2bv("a long old value", 0, 1, &dst);
  char *storage = dst.bv_val;
  berval shorter = BER_BVC("short");
  // The 5 characters fit where 16 stood, so the block is kept and only the length and the NUL
  // move.
  ber_bvreplace(&dst, &shorter);
  EXPECT_EQ(dst.bv_val, storage);
  EXPECT_EQ(std::string(dst.bv_val, dst.bv_len), "short");
  EXPECT_EQ(dst.bv_val[5], '\0');

  berval longer = BER_BVC("a value longer than the first one");
  // At 33 characters the new value exceeds even the first one, so the storage may move and the
  // pointer saved above must no longer be used.
  ber_bvreplace(&dst, &longer);
  EXPECT_EQ(std::string(dst.bv_val, dst.bv_len), "a value longer than the first one");
  EXPECT_EQ(dst.bv_val[dst.bv_len], '\0');
  ber_memfree(dst.bv_val);

  berval empty = BER_BVNULL;
  ber_bvreplace(&empty, &shorter);
  EXPECT_EQ(std::string(empty.bv_val), "short");
  ber_memfree(empty.bv_val);
}

TEST(Bvreplace, SourceWithoutTerminatorIsNotOverRead) {
  // The third byte is 'z', so ber_bvreplace has to write the NUL itself; copying bv_len + 1 bytes
  // from the source would give "xyz".
  char raw[3] = {'x', 'y', 'z'};   // no NUL behind the two bytes used
  berval src = {2, raw};
  berval dst = BER_BVNULL;
  ber_bvreplace(&dst, &src);
  EXPECT_STREQ(dst.bv_val, "xy");
  ber_memfree(dst.bv_val);
}

TEST(BvarrayAdd, CountsAppendsAndTerminates) {
  BervalArray array = nullptr;
  // A null value appends nothing and just returns the current count, which is 0 for an array that
  // does not exist yet.
  EXPECT_EQ(ber_bvarray_add(&array, nullptr), 0);
  EXPECT_EQ(array, nullptr);
  std::vector<std::string> values = {"one", "two", "three"};
  for (std::size_t i = 0; i < values.size(); ++i) {
    berval bv;
    // The record can be a local because the array keeps its own copy of it. The allocated bytes
    // pass to the array and are released by ber_bvarray_free.
    ber_str2bv(values[i].c_str(), 0, 1, &bv);
    EXPECT_EQ(ber_bvarray_add(&array, &bv), static_cast<int>(i + 1));
  }
  EXPECT_EQ(ber_bvarray_add(&array, nullptr), 3);
  for (std::size_t i = 0; i < values.size(); ++i) {
    EXPECT_EQ(std::string(array[i].bv_val, array[i].bv_len), values[i]);
  }
  // The array carries no count; a record with a null bv_val marks its end. An empty but non-null
  // value would not end it.
  EXPECT_TRUE(BER_BVISNULL(&array[3]));
  EXPECT_EQ(array[3].bv_len, 0u);

  // A non-null start value shows that duplicating a null array really stores null in the result.
  BervalArray copy = reinterpret_cast<BervalArray>(1);
  BervalArray none = nullptr;
  EXPECT_EQ(ber_bvarray_dup_x(&copy, none, nullptr), 0);
  EXPECT_EQ(copy, nullptr);
  ASSERT_EQ(ber_bvarray_dup_x(&copy, array, nullptr), 0);
  for (std::size_t i = 0; i < values.size(); ++i) {
    // The values are duplicated along with the records, so each array is freed on its own.
    EXPECT_NE(copy[i].bv_val, array[i].bv_val);
    EXPECT_EQ(std::string(copy[i].bv_val, copy[i].bv_len), values[i]);
  }
  EXPECT_TRUE(BER_BVISNULL(&copy[3]));
  ber_bvarray_free(copy);
  ber_bvarray_free(array);
  ber_bvarray_free(nullptr);
}

// This is the pointer form of the array above: entries are separately allocated records, the
// vector takes them over, and a null pointer marks the end.
TEST(BvecAdd, CountsAppendsAndTerminates) {
  BervalVector vec = nullptr;
  EXPECT_EQ(ber_bvecadd(&vec, nullptr), 0);
  EXPECT_EQ(vec, nullptr);
  EXPECT_EQ(ber_bvecadd(&vec, ber_str2bv("a", 0, 1, nullptr)), 1);
  EXPECT_EQ(ber_bvecadd(&vec, ber_str2bv("bc", 0, 1, nullptr)), 2);
  EXPECT_EQ(ber_bvecadd(&vec, nullptr), 2);
  EXPECT_EQ(std::string(vec[1]->bv_val), "bc");
  EXPECT_EQ(vec[2], nullptr);
  ber_bvecfree(vec);
  ber_bvecfree(nullptr);
}

}  // namespace
