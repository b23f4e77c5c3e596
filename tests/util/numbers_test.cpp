// Strict number conversions.
#include <gtest/gtest.h>

#include "vds/util.h"

namespace {

struct IntCase {
  const char *text;
  int base;
  int result;
  long long value;  // meaningful when result is 0
};

class AtoiX : public ::testing::TestWithParam<IntCase> {};

TEST_P(AtoiX, ConvertsWholeTextsInRange) {
  const auto &c = GetParam();
  int v = 77;
  EXPECT_EQ(lutil_atoix(&v, c.text, c.base), c.result) << c.text;
  EXPECT_EQ(v, c.result == 0 ? c.value : 77) << "output untouched on failure";
}

INSTANTIATE_TEST_SUITE_P(
    Table, AtoiX,
    ::testing::Values(IntCase{"-5", 10, 0, -5}, IntCase{"2147483647", 10, 0, 2147483647},
                      IntCase{"2147483648", 10, 1, 0}, IntCase{"-2147483649", 10, 1, 0},
                      IntCase{"12x", 10, -1, 0}, IntCase{"", 10, -1, 0}, IntCase{"0x1f", 0, 0, 31},
                      IntCase{"017", 0, 0, 15}, IntCase{" 7", 10, 0, 7}));

class AtouX : public ::testing::TestWithParam<IntCase> {};

TEST_P(AtouX, RefusesSignsAndOverflow) {
  const auto &c = GetParam();
  unsigned v = 77;
  EXPECT_EQ(lutil_atoux(&v, c.text, c.base), c.result) << c.text;
  EXPECT_EQ(v, c.result == 0 ? c.value : 77);
}

INSTANTIATE_TEST_SUITE_P(Table, AtouX,
                         ::testing::Values(IntCase{"4294967295", 10, 0, 4294967295LL},
                                           IntCase{"4294967296", 10, 1, 0}, IntCase{"-1", 10, -1, 0},
                                           IntCase{"ff", 16, 0, 255}, IntCase{"1 ", 10, -1, 0}));

class AtolX : public ::testing::TestWithParam<IntCase> {};

TEST_P(AtolX, ReportsOverflowAsMinusOne) {
  const auto &c = GetParam();
  long v = 77;
  long long vv = 77;
  EXPECT_EQ(lutil_atolx(&v, c.text, c.base), c.result) << c.text;
  EXPECT_EQ(lutil_atollx(&vv, c.text, c.base), c.result) << c.text;
  if (c.result == 0) {
    EXPECT_EQ(v, c.value);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, AtolX,
    ::testing::Values(IntCase{"9223372036854775807", 10, 0, 9223372036854775807LL},
                      IntCase{"-9223372036854775808", 10, 0, (-9223372036854775807LL - 1)},
                      IntCase{"9223372036854775808", 10, -1, 0},
                      IntCase{"-9223372036854775809", 10, -1, 0}, IntCase{" 5", 10, -1, 0},
                      IntCase{"5k", 10, -1, 0}, IntCase{"0x10", 0, 0, 16}, IntCase{"", 10, -1, 0}));

struct UlongCase {
  const char *text;
  int result;
  unsigned long long value;
};

class AtoulX : public ::testing::TestWithParam<UlongCase> {};

TEST_P(AtoulX, RefusesMinusBlanksAndOverflow) {
  const auto &c = GetParam();
  unsigned long v = 77;
  unsigned long long vv = 77;
  EXPECT_EQ(lutil_atoulx(&v, c.text, 0), c.result) << c.text;
  EXPECT_EQ(lutil_atoullx(&vv, c.text, 0), c.result) << c.text;
  EXPECT_EQ(v, c.result == 0 ? c.value : 77);
}

INSTANTIATE_TEST_SUITE_P(Table, AtoulX,
                         ::testing::Values(UlongCase{"18446744073709551615", 0,
                                                     18446744073709551615ULL},
                                           UlongCase{"18446744073709551616", -1, 0},
                                           UlongCase{"-1", -1, 0}, UlongCase{"\t1", -1, 0},
                                           UlongCase{"0", 0, 0}, UlongCase{"x", -1, 0}));

}  // namespace
