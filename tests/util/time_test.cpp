// GeneralizedTime parsing and conversion, and durations.
#include <gtest/gtest.h>

#include <string>

#include "case_name.h"
#include "vds/util.h"

namespace {

// Takes time texts through parsing, conversion to seconds and formatting, and does the same for
// durations such as "1d2h". Most of it is table driven, with refused inputs beside accepted ones.
// TimeParts follows struct tm, with years counted from 1900 and months from 0, so January 2023 is
// year 123 and month 0. The Tm2Time tests build their input with lutil_parsetime and so depend on
// the parser working.
struct ParseCase {
  const char *text;
  int result;
  int year, mon, mday, hour, min, sec, usec;
};

class ParseTime : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseTime, ReadsFieldsOrRefuses) {
  const auto &c = GetParam();
  TimeParts tp{};
  tp.tp_usec = -7;  // untouched without a fraction
  ASSERT_EQ(lutil_parsetime(c.text, &tp), c.result) << c.text;
  // A refused text leaves nothing to compare, so the zeros in those rows are only fillers.
  if (c.result != 0) return;
  EXPECT_EQ(tp.tp_year, c.year);
  EXPECT_EQ(tp.tp_mon, c.mon);
  EXPECT_EQ(tp.tp_mday, c.mday);
  EXPECT_EQ(tp.tp_hour, c.hour);
  EXPECT_EQ(tp.tp_min, c.min);
  EXPECT_EQ(tp.tp_sec, c.sec);
  EXPECT_EQ(tp.tp_usec, c.usec);
}

// A fraction is scaled to microseconds by its place: .5 gives 500000 and .000001 gives 1. Seconds
// are accepted up to 61 and refused at 62. Month 0 and month 13 both fail, and so does a text
// without the final Z or with an offset in its place.
INSTANTIATE_TEST_SUITE_P(
    Table, ParseTime,
    ::testing::Values(ParseCase{"20230102030405Z", 0, 123, 0, 2, 3, 4, 5, -7},
                      ParseCase{"20230102030405.5Z", 0, 123, 0, 2, 3, 4, 5, 500000},
                      ParseCase{"20230102030405.123Z", 0, 123, 0, 2, 3, 4, 5, 123000},
                      ParseCase{"20230102030405.000001Z", 0, 123, 0, 2, 3, 4, 5, 1},
                      // Digits beyond the sixth are dropped, never raising the value past 999999.
                      ParseCase{"20230102030405.1234567Z", 0, 123, 0, 2, 3, 4, 5, 123456},
                      ParseCase{"20230102030405.99999999999999999999Z", 0, 123, 0, 2, 3, 4, 5,
                                999999},
                      ParseCase{"19991231235961Z", 0, 99, 11, 31, 23, 59, 61, -7},
                      ParseCase{"20231302030405Z", -1, 0, 0, 0, 0, 0, 0, 0}, ParseCase{"20230002030405Z", -1, 0, 0, 0, 0, 0, 0, 0},
                      ParseCase{"20230132030405Z", -1, 0, 0, 0, 0, 0, 0, 0}, ParseCase{"20230102240405Z", -1, 0, 0, 0, 0, 0, 0, 0},
                      ParseCase{"20230102036005Z", -1, 0, 0, 0, 0, 0, 0, 0}, ParseCase{"20230102030462Z", -1, 0, 0, 0, 0, 0, 0, 0},
                      ParseCase{"2023010203040Z", -1, 0, 0, 0, 0, 0, 0, 0}, ParseCase{"20230102030405+0100", -1, 0, 0, 0, 0, 0, 0, 0},
                      ParseCase{"20230102030405", -1, 0, 0, 0, 0, 0, 0, 0}, ParseCase{"", -1, 0, 0, 0, 0, 0, 0, 0}),
    [](const auto &info) { return vds_test::Spelled(info.param.text); });

// The count is split into 32-bit halves, high * 2^32 + low. The last second of 9999 is 58 *
// 4294967296 + 4294197631 = 253402300799.
struct SecondsCase {
  const char *text;
  uint32_t high, low;
};

class Tm2Time : public ::testing::TestWithParam<SecondsCase> {};

TEST_P(Tm2Time, CountsGregorianDaysSince1970) {
  TimeParts tp{};
  ASSERT_EQ(lutil_parsetime(GetParam().text, &tp), 0);
  TimeValue tv{};
  EXPECT_EQ(lutil_tm2time(&tp, &tv), 0);
  EXPECT_EQ(tv.tv_high, GetParam().high) << GetParam().text;
  EXPECT_EQ(tv.tv_low, GetParam().low) << GetParam().text;
}

// The rows around 29 February tell the leap year rules apart: divisible by 100 is no leap year
// unless also divisible by 400. Year 0000 lies before 1970 and gives zero with a successful
// return.
INSTANTIATE_TEST_SUITE_P(
    Table, Tm2Time,
    ::testing::Values(SecondsCase{"19700101000001Z", 0, 1},
                      SecondsCase{"20000301000000Z", 0, 951868800},    // 2000 is a leap year
                      SecondsCase{"21000301000000Z", 0, 4107542400u},  // 2100 is not
                      SecondsCase{"21060207062816Z", 1, 0},            // 2^32 seconds
                      SecondsCase{"24000229120000Z", 3, 689704512},    // 2400 is again
                      SecondsCase{"99991231235959Z", 58, 4294197631u},
                      SecondsCase{"00000101000000Z", 0, 0}),
    vds_test::ByField(&SecondsCase::text));

TEST(Tm2Time, CopiesMicroseconds) {
  TimeParts tp{};
  ASSERT_EQ(lutil_parsetime("20230102030405.25Z", &tp), 0);
  TimeValue tv{};
  lutil_tm2time(&tp, &tv);
  // The fraction .25 goes through the parser as 250000 and must arrive unchanged beside the
  // seconds.
  EXPECT_EQ(tv.tv_usec, 250000);
}

TEST(Localtime, FormatsWithAndWithoutOffset) {
  struct tm tm {};
  tm.tm_year = 123;
  tm.tm_mon = 0;
  tm.tm_mday = 2;
  tm.tm_hour = 3;
  tm.tm_min = 4;
  tm.tm_sec = 5;
  char buf[32];
  // The size has to cover the NUL, while the returned length leaves it out: 15 characters need 16
  // bytes. One byte less returns 0.
  EXPECT_EQ(lutil_localtime(buf, 16, &tm, 0), 15u);
  EXPECT_STREQ(buf, "20230102030405Z");
  EXPECT_EQ(lutil_localtime(buf, 15, &tm, 0), 0u);
  // The offset is given in seconds and only appended, so the hour stays 03. 5400 seconds are 1
  // hour 30 minutes, written +0130, and the longer text needs 20 bytes.
  EXPECT_EQ(lutil_localtime(buf, 20, &tm, 5400), 19u);
  EXPECT_STREQ(buf, "20230102030405+0130");
  EXPECT_EQ(lutil_localtime(buf, 20, &tm, -3600), 19u);
  EXPECT_STREQ(buf, "20230102030405-0100");
  EXPECT_EQ(lutil_localtime(buf, 19, &tm, 3600), 0u);
}

struct DurationCase {
  const char *text;
  int result;
  unsigned long seconds;
};

class ParseDuration : public ::testing::TestWithParam<DurationCase> {};

TEST_P(ParseDuration, SumsUnitsInOrder) {
  // The preset value shows that a refused text still stores 0, as the failing rows expect.
  unsigned long t = 12345;
  EXPECT_EQ(lutil_parse_time(GetParam().text, &t), GetParam().result) << GetParam().text;
  EXPECT_EQ(t, GetParam().seconds);
}

// Units must run from large to small, each at most once, so "2m1h" and "1h1h" fail. A final number
// without a unit counts as seconds: "1h30" is 3600 + 30 = 3630. Signs and leading blanks are
// refused although strtoul would take them.
INSTANTIATE_TEST_SUITE_P(
    Table, ParseDuration,
    ::testing::Values(DurationCase{"1d2h", 0, 93600}, DurationCase{"90", 0, 90},
                      DurationCase{"1h30", 0, 3630}, DurationCase{"1d1h1m1s", 0, 90061},
                      DurationCase{"45s", 0, 45}, DurationCase{"", 0, 0},
                      DurationCase{"2m1h", -1, 0}, DurationCase{"1h1h", -1, 0},
                      DurationCase{"1x", -1, 0}, DurationCase{"-1s", -1, 0},
                      DurationCase{"h", -1, 0}, DurationCase{"1d-1h", -1, 0},
                      DurationCase{"99999999999999999999999", -1, 0},  // beyond unsigned long
                      DurationCase{"+5", -1, 0}, DurationCase{" 5", -1, 0}),
    [](const auto &info) { return vds_test::Spelled(info.param.text); });

struct UnparseCase {
  unsigned long seconds;
  const char *text;
};

class UnparseDuration : public ::testing::TestWithParam<UnparseCase> {};

// 3661 splits into 3600 + 60 + 1 and becomes "1h1m1s". Parts that are zero are left out, so 86400
// is just "1d".
TEST_P(UnparseDuration, WritesNonZeroPartsAndRoundTrips) {
  char buf[32];
  ASSERT_EQ(lutil_unparse_time(buf, sizeof buf, GetParam().seconds), 0);
  EXPECT_STREQ(buf, GetParam().text);
  unsigned long back;
  EXPECT_EQ(lutil_parse_time(buf, &back), 0);
  EXPECT_EQ(back, GetParam().seconds);
  // One byte too few for the text and its NUL fails.
  EXPECT_EQ(lutil_unparse_time(buf, strlen(GetParam().text), GetParam().seconds), -1);
}

// Zero has no non-zero part to write, yet it must give "0s" and not an empty text.
INSTANTIATE_TEST_SUITE_P(Table, UnparseDuration,
                         ::testing::Values(UnparseCase{3661, "1h1m1s"}, UnparseCase{86400, "1d"},
                                           UnparseCase{0, "0s"}, UnparseCase{93600, "1d2h"},
                                           UnparseCase{59, "59s"}, UnparseCase{120, "2m"}),
    vds_test::ByField(&UnparseCase::text));

}  // namespace
