// Generalized Time: the syntax check and UTC normal form (leap days and seconds, fractions,
// offsets that cross midnight, a month, a year or a leap day), the ordering, and the 5-byte
// time keys.
#include <string>
#include <vector>

#include "value_test_support.h"

namespace {

using namespace value_test;

struct TimeCase {
  const char *name;
  const char *value;
  Outcome normalized;
};

using TimeNormalize = ValueTable<TimeCase>;

TEST_P(TimeNormalize, NormalizesToUtc) {
  const TimeCase &c = GetParam();
  EXPECT_EQ(Normalize(generalizedTimeNormalize, VDS_MR_VALUE_OF_ATTRIBUTE_SYNTAX, nullptr,
                      c.value),
            c.normalized);
  berval v = Bv(c.value);
  EXPECT_EQ(generalizedTimeValidate(nullptr, &v), c.normalized.rc);
}

INSTANTIATE_TEST_SUITE_P(
    Calendar, TimeNormalize,
    ::testing::Values(
        TimeCase{"Plain", "20240101120000Z", Gives("20240101120000Z")},
        TimeCase{"LeapDayHourOnly", "2024022912Z", Gives("20240229120000Z")},
        TimeCase{"NoLeapDay", "2023022912Z", kInvalid},
        TimeCase{"CenturyNotLeap", "1900022912Z", kInvalid},
        TimeCase{"FourthCenturyLeap", "2000022912Z", Gives("20000229120000Z")},
        TimeCase{"LeapSecond", "20231231235960Z", Gives("20231231235960Z")},
        TimeCase{"NoSeconds", "202401011200Z", Gives("20240101120000Z")},
        TimeCase{"NoHour", "20240101Z", kInvalid},
        TimeCase{"MonthThirteen", "20241301120000Z", kInvalid},
        TimeCase{"MonthZero", "20240001120000Z", kInvalid},
        TimeCase{"DayZero", "20240100120000Z", kInvalid},
        TimeCase{"AprilThirtyOne", "20240431120000Z", kInvalid},
        TimeCase{"Hour24", "20240101240000Z", kInvalid},
        TimeCase{"Minute60", "20240101126000Z", kInvalid},
        TimeCase{"Second61", "20240101120061Z", kInvalid},
        TimeCase{"OddDigit", "2024010112000Z", kInvalid},
        TimeCase{"NoZone", "20240101120000", kInvalid},
        TimeCase{"TwoZones", "20240101120000ZZ", kInvalid},
        TimeCase{"DigitAfterSeconds", "202401011200001Z", kInvalid},
        TimeCase{"Empty", "", kInvalid}),
    CaseName<TimeCase>);

INSTANTIATE_TEST_SUITE_P(
    Fractions, TimeNormalize,
    ::testing::Values(
        TimeCase{"TrailingZerosCut", "20240101120000.5000Z", Gives("20240101120000.5Z")},
        TimeCase{"OnlyZeros", "20240101120000,000Z", Gives("20240101120000Z")},
        TimeCase{"CommaBecomesDot", "20240101120000,25Z", Gives("20240101120000.25Z")},
        TimeCase{"Long", "20240101120000.123456789Z", Gives("20240101120000.123456789Z")},
        TimeCase{"SeparatorWithoutDigits", "20240101120000.Z", kInvalid},
        TimeCase{"OfAnHour", "2024010112.5Z", Gives("20240101123000Z")},
        TimeCase{"OfAnHourWithRest", "2024010112.1234Z", Gives("20240101120724.24Z")},
        TimeCase{"OfAMinute", "202401011230.25Z", Gives("20240101123015Z")},
        TimeCase{"OfAMinuteWithRest", "202401011230.0125Z", Gives("20240101123000.75Z")},
        TimeCase{"OfAnHourWithOffset", "2024010123.75-0030", Gives("20240102001500Z")}),
    CaseName<TimeCase>);

INSTANTIATE_TEST_SUITE_P(
    Offsets, TimeNormalize,
    ::testing::Values(
        TimeCase{"WestAcrossYearEnd", "20231231230000-0130", Gives("20240101003000Z")},
        TimeCase{"EastAcrossYearStart", "20240101003000+0130", Gives("20231231230000Z")},
        TimeCase{"WestIntoLeapDay", "20240228233000-0100", Gives("20240229003000Z")},
        TimeCase{"WestPastFebruary", "20230228233000-0100", Gives("20230301003000Z")},
        TimeCase{"EastBackToLeapDay", "20240301003000+0100", Gives("20240229233000Z")},
        TimeCase{"EastBackToFebruary", "20230301003000+0100", Gives("20230228233000Z")},
        TimeCase{"EastAcrossMonth", "20240501010000+0200", Gives("20240430230000Z")},
        TimeCase{"HoursOnly", "20240101120000+05", Gives("20240101070000Z")},
        TimeCase{"MinutesCarry", "20240101125900-0001", Gives("20240101130000Z")},
        TimeCase{"FractionKept", "20240101120000.5+0100", Gives("20240101110000.5Z")},
        TimeCase{"ZAfterOffset", "20231231230000-0130Z", kInvalid},
        TimeCase{"CutOffset", "20240101120000+053", kInvalid},
        TimeCase{"OffsetHour24", "20240101120000+2400", kInvalid},
        TimeCase{"OffsetMinute60", "20240101120000+0560", kInvalid},
        TimeCase{"SignWithoutOffset", "20240101120000+", kInvalid},
        TimeCase{"CarryOutOfCentury", "99991231230000-0100", kInvalid},
        TimeCase{"BorrowOutOfCentury", "00000101003000+0100", kInvalid}),
    CaseName<TimeCase>);

TEST_F(ValueTest, CheckTimeSyntaxGivesZeroBasedPartsAndTheOffset) {
  int parts[TIME_PARTS];
  std::string fraction;
  berval v = Bv("20240229233000.50-0130");
  ASSERT_EQ(check_time_syntax(&v, parts, &fraction), 0);
  EXPECT_EQ(std::vector<int>(parts, parts + TIME_PARTS),
            (std::vector<int>{20, 24, 2, 0, 1, 0, 0, 1, 30}));
  EXPECT_EQ(fraction, "5");
}

TEST_F(ValueTest, TimeOrdering) {
  const std::vector<std::string> ordered = {"20231231235959Z", "20240101120000Z",
                                            "20240101120000.25Z", "20240101120000.5Z",
                                            "20240101120000.55Z", "20240101120001Z"};
  for (std::size_t i = 0; i < ordered.size(); i++)
    for (std::size_t j = 0; j < ordered.size(); j++)
      EXPECT_EQ(Sign(Match(generalizedTimeOrderingMatch, ordered[i], ordered[j])),
                (i > j) - (i < j))
          << ordered[i] << " against " << ordered[j];
  // For an extensible match, 0 (matches) means the value is before the assertion.
  EXPECT_EQ(Match(generalizedTimeOrderingMatch, "20240101120000Z", "20240101120000.5Z",
                  VDS_MR_EXT),
            0);
  EXPECT_EQ(Match(generalizedTimeOrderingMatch, "20240101120000Z", "20240101120000Z",
                  VDS_MR_EXT),
            1);
}

// ---- Time keys -------------------------------------------------------------------------------

class TimeKeys : public ValueTest {
 protected:
  std::optional<std::vector<std::string>> Indexed(const std::vector<std::string> &texts) {
    ValueArray values(texts);
    BervalArray keys = nullptr;
    EXPECT_EQ(generalizedTimeIndexer(0, 0x4, &Schema().generalizedTime, nullptr, nullptr,
                                     values.data(), &keys, nullptr),
              LDAP_SUCCESS);
    return TakeKeys(keys);
  }

  std::optional<std::vector<std::string>> Filtered(const std::string &text) {
    berval v = Bv(text);
    BervalArray keys = nullptr;
    EXPECT_EQ(generalizedTimeFilter(0, 0x4, &Schema().generalizedTime, nullptr, nullptr, &v,
                                    &keys, nullptr),
              LDAP_SUCCESS);
    return TakeKeys(keys);
  }

  std::string KeyOf(const std::string &normalized) {
    auto keys = Filtered(normalized);
    return keys && keys->size() == 1 ? keys->front() : "no key";
  }
};

struct KeyCase {
  const char *name;
  const char *value;
  const char *key;
};

using TimeKeyTable = ValueTable<KeyCase>;

TEST_P(TimeKeyTable, SecondsSince1970) {
  ValueArray values({GetParam().value});
  BervalArray keys = nullptr;
  ASSERT_EQ(generalizedTimeIndexer(0, 0x4, &Schema().generalizedTime, nullptr, nullptr,
                                   values.data(), &keys, nullptr),
            LDAP_SUCCESS);
  EXPECT_EQ(TakeKeys(keys), std::vector<std::string>{GetParam().key});
}

INSTANTIATE_TEST_SUITE_P(
    Edges, TimeKeyTable,
    ::testing::Values(
        KeyCase{"Epoch", "19700101000000Z", "0000000000"},
        KeyCase{"EpochPlusOne", "19700101000001Z", "0000000001"},
        KeyCase{"TwoToThe31", "20380119031408Z", "0080000000"},
        KeyCase{"LastOf32Bits", "21060207062815Z", "00ffffffff"},
        KeyCase{"FirstBeyond32Bits", "21060207062816Z", "0100000000"},
        KeyCase{"LeapDayStart", "20240229000000Z", "0065dfc900"},
        KeyCase{"LeapDayEnd", "20240229235959Z", "0065e11a7f"},
        KeyCase{"LeapDayOf2000", "20000229120000Z", "0038bbb4c0"},
        KeyCase{"FractionIgnored", "20240101120000.75Z", "006592a940"},
        KeyCase{"Csn", "20240101120000.000000Z#000000#001#000000", "006592a940"},
        KeyCase{"Before1970", "19691231235959Z", "0000000000"},
        KeyCase{"YearOne", "00010101000000Z", "0000000000"}),
    CaseName<KeyCase>);

TEST_F(TimeKeys, OffsetsCrossingMidnightKeyTheUtcTime) {
  Outcome west = Normalize(generalizedTimeNormalize, VDS_MR_VALUE_OF_ASSERTION_SYNTAX, nullptr,
                           "20231231230000-0130");
  ASSERT_EQ(west, Gives("20240101003000Z"));
  EXPECT_EQ(KeyOf(west.value), "0065920788");
  Outcome east = Normalize(generalizedTimeNormalize, VDS_MR_VALUE_OF_ASSERTION_SYNTAX, nullptr,
                           "20240101003000+0130");
  EXPECT_EQ(KeyOf(east.value), "006591f270");
}

TEST_F(TimeKeys, KeysFollowTheOrderOfTimes) {
  const std::vector<std::string> ordered = {"18991231235959Z", "19700101000000Z",
                                            "19991231235959Z", "20240228235959Z",
                                            "20240229000000Z", "20380119031408Z",
                                            "21060207062816Z", "99991231235959Z"};
  std::string previous;
  for (const std::string &t : ordered) {
    std::string key = KeyOf(t);
    EXPECT_LE(previous, key) << t;
    previous = key;
  }
}

TEST_F(TimeKeys, UnreadableValuesGetNoKey) {
  // The reader wants all fourteen digits; the indexer still returns its array.
  EXPECT_EQ(Indexed({"2024010112Z", "20240101120000Z", "2024010112+0100"}),
            std::vector<std::string>{"006592a940"});
  EXPECT_EQ(Indexed({"2024010112Z"}), std::vector<std::string>{});
  EXPECT_EQ(Filtered("2024010112Z"), std::nullopt);
  EXPECT_EQ(Filtered("202401011"), std::nullopt);
}

}  // namespace
