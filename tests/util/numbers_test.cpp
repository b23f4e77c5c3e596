// Strict number conversions.
#include <gtest/gtest.h>

#include "case_name.h"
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
                      IntCase{"017", 0, 0, 15}, IntCase{" 7", 10, 0, 7}),
    [](const auto &info) {
      return vds_test::CaseName(vds_test::Spelled(info.param.text), "base", info.param.base);
    });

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
                                           IntCase{"ff", 16, 0, 255}, IntCase{"1 ", 10, -1, 0}),
    [](const auto &info) {
      return vds_test::CaseName(vds_test::Spelled(info.param.text), "base", info.param.base);
    });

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
                      IntCase{"5k", 10, -1, 0}, IntCase{"0x10", 0, 0, 16}, IntCase{"", 10, -1, 0}),
    [](const auto &info) {
      return vds_test::CaseName(vds_test::Spelled(info.param.text), "base", info.param.base);
    });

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
                                           UlongCase{"0", 0, 0}, UlongCase{"x", -1, 0}),
    [](const auto &info) { return vds_test::Spelled(info.param.text); });

}  // namespace

namespace {

struct BinCase {
  const char *text;
  size_t capacity;  // 0: the text's length
  int result;
  const char *hex;
};

std::string HexOf(const berval &bv) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < bv.bv_len; i++) {
    unsigned char b = static_cast<unsigned char>(bv.bv_val[i]);
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

class Str2Bin : public ::testing::TestWithParam<BinCase> {};

TEST_P(Str2Bin, GivesTheShortestBigEndianForm) {
  const auto &c = GetParam();
  std::string text = c.text;
  berval in = {text.size(), text.data()};
  std::string buf(c.capacity != 0 ? c.capacity : text.size() + 1, '\0');
  berval out = {c.capacity != 0 ? c.capacity : text.size(), buf.data()};
  ASSERT_EQ(lutil_str2bin(&in, &out, nullptr), c.result) << c.text;
  if (c.result == 0) {
    EXPECT_EQ(HexOf(out), c.hex) << c.text;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, Str2Bin,
    ::testing::Values(BinCase{"255", 0, 0, "00ff"}, BinCase{"-1", 0, 0, "ff"},
                      BinCase{"-129", 0, 0, "ff7f"}, BinCase{"0", 0, 0, "00"},
                      BinCase{"-0", 0, 0, "00"}, BinCase{"127", 0, 0, "7f"},
                      BinCase{"128", 0, 0, "0080"}, BinCase{"-128", 0, 0, "80"},
                      BinCase{"-256", 0, 0, "ff00"}, BinCase{"-65536", 0, 0, "ff0000"},
                      BinCase{"4294967296", 0, 0, "0100000000"},
                      BinCase{"123456789012345678901234567890", 0, 0,
                              "018ee90ff6c373e0ee4e3f0ad2"},
                      BinCase{"-123456789012345678901234567890", 0, 0,
                              "fe7116f0093c8c1f11b1c0f52e"},
                      BinCase{"0x0100", 0, 0, "0100"}, BinCase{"0X1", 0, 0, "01"},
                      BinCase{"0xfff", 0, 0, "0fff"}, BinCase{"'0F'H", 0, 0, "0f"},
                      BinCase{"0x0123456789abcdef01", 0, 0, "0123456789abcdef01"},
                      BinCase{"255", 2, -1, ""},      // capacity below the text length
                      BinCase{"12a", 0, -1, ""},      // not a number
                      BinCase{"0xfg", 0, -1, ""},     // not a hexadecimal digit
                      BinCase{"-", 0, -1, ""}, BinCase{"", 1, -1, ""}),
    [](const auto &info) {
      const BinCase &c = info.param;
      if (c.capacity == 0) return vds_test::Spelled(c.text);
      return vds_test::CaseName(vds_test::Spelled(c.text), "into", c.capacity, "bytes");
    });

TEST(Str2Bin, LargeCapacityUsesTheMemoryContextArea) {
  std::string text(100, '9');
  berval in = {text.size(), text.data()};
  std::string buf(text.size(), '\0');
  berval out = {buf.size(), buf.data()};
  ASSERT_EQ(lutil_str2bin(&in, &out, nullptr), 0);
  EXPECT_EQ(out.bv_len, 42u);  // 10^100 - 1 needs 333 bits, plus no sign byte: top bit 0
}

}  // namespace
