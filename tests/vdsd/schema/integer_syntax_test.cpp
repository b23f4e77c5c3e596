// Integers: validation, numeric order, the bit rules, and the ordered index keys at their
// edges (signs, the key length boundary, length marks of wide numbers, other key lengths).
#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "base/index_settings.h"
#include "value_test_support.h"

namespace {

using namespace value_test;

// Checks how integers in text form are validated, compared, tested by bit masks and turned into
// index keys. The table tests feed literal cases to the functions, while the fixture tests compare
// keys as hex text of equal width, so that text order is byte order. The sorting test takes its
// reference order from integerMatch, so its result means little unless the plain ordering test
// passes.
constexpr int kBad = LDAP_INVALID_SYNTAX;

// Accepted text is a lone 0, or an optional minus, a digit from 1 to 9 and further digits. Each
// number thus has one spelling, which is why -0, 00 and 01 are refused. The 30-digit case shows
// that values beyond 64 bits are valid.
INSTANTIATE_TEST_SUITE_P(
    Integer, Validate,
    ::testing::Values(ValidateCase{"Zero", integerValidate, "0", 0},
                      ValidateCase{"MinusOne", integerValidate, "-1", 0},
                      ValidateCase{"Wide", integerValidate, "123456789012345678901234567890", 0},
                      ValidateCase{"MinusZero", integerValidate, "-0", kBad},
                      ValidateCase{"DoubleZero", integerValidate, "00", kBad},
                      ValidateCase{"LeadingZero", integerValidate, "01", kBad},
                      ValidateCase{"NegativeLeadingZero", integerValidate, "-01", kBad},
                      ValidateCase{"LoneMinus", integerValidate, "-", kBad},
                      ValidateCase{"Plus", integerValidate, "+", kBad},
                      ValidateCase{"PlusOne", integerValidate, "+1", kBad},
                      ValidateCase{"Exponent", integerValidate, "1e3", kBad},
                      ValidateCase{"Space", integerValidate, " 1", kBad},
                      ValidateCase{"Empty", integerValidate, "", kBad}),
    CaseName<ValidateCase>);

TEST_F(ValueTest, IntegerMatchOrdersNumerically) {
  const std::vector<std::string> ordered = {"-100", "-10", "-9", "-1", "0", "1", "9", "10", "100"};
  // Every pair is compared in both directions. The positions give the expected sign: for i = 0 and
  // j = 8, (0 > 8) - (0 < 8) is -1, so -100 must come before 100.
  for (std::size_t i = 0; i < ordered.size(); i++)
    for (std::size_t j = 0; j < ordered.size(); j++)
      EXPECT_EQ(Sign(Match(integerMatch, ordered[i], ordered[j])), (i > j) - (i < j))
          << ordered[i] << " against " << ordered[j];
}

TEST_F(ValueTest, IntegerMatchForExtensibleOrdering) {
  MatchingRule *ordering = &Schema().integerOrdering, *equality = &Schema().integerEquality;
  // Under an ordering rule, 0 (matches) means the value is below the assertion.
  EXPECT_EQ(Match(integerMatch, "-5", "3", VDS_MR_EXT, ordering), 0);
  // Equal values do not match, so the ordering test is strictly below.
  EXPECT_EQ(Match(integerMatch, "3", "3", VDS_MR_EXT, ordering), 1);
  EXPECT_EQ(Match(integerMatch, "30", "3", VDS_MR_EXT, ordering), 1);
  // An equality rule keeps the comparison.
  EXPECT_EQ(Match(integerMatch, "3", "3", VDS_MR_EXT, equality), 0);
  EXPECT_LT(Match(integerMatch, "-5", "3", VDS_MR_EXT, equality), 0);
}

// ---- Index keys ------------------------------------------------------------------------------

class IntegerKeys : public ValueTest {
 protected:
  // Gives the key as hex, or "no key" unless there is exactly one. That text sorts after every hex
  // digit, so in the ordered tests the next real key would fail its comparison.
  std::string Key(const std::string &text) {
    berval v = Bv(text);
    BervalArray keys = nullptr;
    // EXPECT is needed here, as an ASSERT macro cannot be used in a function that returns a value.
    EXPECT_EQ(integerFilter(0, 0x4, &Schema().integer, &Schema().integerEquality, nullptr, &v,
                            &keys, nullptr),
              LDAP_SUCCESS)
        << text;
    auto hex = TakeKeys(keys);
    return hex && hex->size() == 1 ? hex->front() : "no key";
  }

  void SetKeyLength(unsigned int bytes) {
    index_intlen = bytes;
    // Must change together with the key length. 146 / 485 is close to log10(2), so value bits
    // become decimal digits: for 4 bytes, 31 * 146 / 485 is 9, plus 3 makes 12; for 8 bytes the
    // result is 21.
    index_intlen_strlen = ((8 * bytes - 1) * 146) / 485 + 3;
  }
};

struct KeyCase {
  const char *name;
  std::string value;
  const char *key;
};

using IntegerKeyTable = ValueTable<KeyCase>;

TEST_P(IntegerKeyTable, FourByteKey) {
  berval v = Bv(GetParam().value);
  BervalArray out = nullptr;
  ASSERT_EQ(integerFilter(0, 0x4, &Schema().integer, &Schema().integerEquality, nullptr, &v,
                          &out, nullptr),
            LDAP_SUCCESS);
  EXPECT_EQ(TakeKeys(out), std::vector<std::string>{GetParam().key});
}

// Small numbers are stored big-endian with the sign bit flipped, so 0 becomes 80000000. From 2^30
// on, the first byte is a mark, c0 plus the bytes the number needs beyond four, and only three
// leading bytes follow: 2^32 is 01 00 00 00 00, hence c1 and 010000. Negatives use the two's
// complement under an inverted mark, so -2147483649 gives 3f7fffff. The 100-digit keys spend two
// bytes on the mark.
INSTANTIATE_TEST_SUITE_P(
    Edges, IntegerKeyTable,
    ::testing::Values(
        KeyCase{"Zero", "0", "80000000"}, KeyCase{"One", "1", "80000001"},
        KeyCase{"ByteMax", "255", "800000ff"}, KeyCase{"MinusOne", "-1", "7fffffff"},
        KeyCase{"LastWithoutMark", "1073741823", "bfffffff"},
        KeyCase{"FirstMarkedPositive", "1073741824", "c0400000"},
        KeyCase{"TwoToThe31", "2147483648", "c0800000"},
        KeyCase{"TwoToThe32", "4294967296", "c1010000"},
        KeyCase{"TwoToThe40", "1099511627776", "c2010000"},
        KeyCase{"TwelveNines", "999999999999", "c1e8d4a5"},
        KeyCase{"LastNegativeWithoutMark", "-1073741824", "40000000"},
        KeyCase{"FirstMarkedNegative", "-1073741825", "3fbfffff"},
        KeyCase{"MinusTwoToThe31", "-2147483648", "3f800000"},
        KeyCase{"BelowMinusTwoToThe31", "-2147483649", "3f7fffff"},
        KeyCase{"ElevenNinesNegative", "-99999999999", "3ee8b789"},
        KeyCase{"TwentyDigitsShortened", "12345678901234567890", "c5011f71"},
        KeyCase{"TwentyDigitsNegative", "-12345678901234567890", "3afee08e"},
        KeyCase{"HundredDigitsTwoLengthBytes", "1" + std::string(99, '0'), "e02705f5"},
        KeyCase{"HundredDigitsNegative", "-1" + std::string(99, '0'), "1fd8fa0a"}),
    CaseName<KeyCase>);

TEST_F(IntegerKeys, KeysSortLikeTheNumbers) {
  // Numbers around every byte boundary of the key, and wide ones that need length marks.
  std::vector<std::string> numbers;
  std::mt19937_64 random(7);
  for (int digits = 1; digits <= 60; digits++) {
    for (int n = 0; n < 6; n++) {
      std::string text(1, static_cast<char>('1' + random() % 9));
      while (static_cast<int>(text.size()) < digits) text += static_cast<char>('0' + random() % 10);
      numbers.push_back(text);
      numbers.push_back("-" + text);
    }
  }
  for (long long edge : {0LL, 127LL, 128LL, 255LL, 256LL, 65535LL, 65536LL, 8388607LL,
                         8388608LL, 1073741823LL, 1073741824LL, 2147483647LL, 2147483648LL,
                         4294967295LL, 4294967296LL}) {
    numbers.push_back(std::to_string(edge));
    // Zero goes in once, since -0 is not a valid integer.
    if (edge != 0) numbers.push_back(std::to_string(-edge));
  }
  std::sort(numbers.begin(), numbers.end(), [](const std::string &a, const std::string &b) {
    return Match(integerMatch, a, b) < 0;
  });
  std::string previous;
  for (const std::string &n : numbers) {
    std::string key = Key(n);
    // Equal keys are allowed because a marked key drops low bytes: 1073741824 and 1073741825 both
    // become c0400000.
    EXPECT_LE(previous, key) << n;
    previous = key;
  }
}

TEST_F(IntegerKeys, NumbersThatFitHaveDistinctKeys) {
  std::string previous = Key("-2147483649");
  for (const char *n : {"-2147483648", "-1073741825", "-1073741824", "-65536", "-256", "-1", "0",
                        "1", "256", "65536", "1073741823", "1073741824", "2147483647"}) {
    std::string key = Key(n);
    EXPECT_LT(previous, key) << n;
    previous = key;
  }
}

TEST_F(IntegerKeys, EightByteKeys) {
  SetKeyLength(8);
  EXPECT_EQ(Key("1"), "8000000000000001");
  EXPECT_EQ(Key("-1"), "7fffffffffffffff");
  // 2^64 needs nine bytes, one more than the key, so the mark is c1 and seven leading bytes
  // follow.
  EXPECT_EQ(Key("18446744073709551616"), "c101000000000000");
}

TEST_F(IntegerKeys, IndexerMakesOneKeyPerValueOrFails) {
  ValueArray values({"1", "-1", "255"});
  BervalArray keys = nullptr;
  ASSERT_EQ(integerIndexer(0, 0x4, &Schema().integer, &Schema().integerEquality, nullptr,
                           values.data(), &keys, nullptr),
            LDAP_SUCCESS);
  EXPECT_EQ(TakeKeys(keys), (std::vector<std::string>{"80000001", "7fffffff", "800000ff"}));

  ValueArray bad({"5", "1x"});
  berval untouched{};
  // Starting from a non-null pointer proves that the failing call itself clears it. The bad value
  // stands second, so the first key may already have been made.
  keys = &untouched;
  EXPECT_EQ(integerIndexer(0, 0x4, &Schema().integer, &Schema().integerEquality, nullptr,
                           bad.data(), &keys, nullptr),
            LDAP_INVALID_SYNTAX);
  EXPECT_EQ(keys, nullptr);
}

TEST_F(IntegerKeys, WideValuesAreShortenedBeforeConversion) {
  // 70 digits lose their last 56 before they are converted.
  ValueArray values({std::string(70, '9'), "-" + std::string(70, '9')});
  BervalArray keys = nullptr;
  ASSERT_EQ(integerIndexer(0, 0x4, &Schema().integer, &Schema().integerEquality, nullptr,
                           values.data(), &keys, nullptr),
            LDAP_SUCCESS);
  auto hex = TakeKeys(keys);
  ASSERT_TRUE(hex.has_value());
  EXPECT_EQ(hex->size(), 2u);
  EXPECT_LT((*hex)[1], (*hex)[0]);
}

// ---- Bit rules -------------------------------------------------------------------------------

struct BitCase {
  const char *name;
  MatchingRuleMatchFunc *fn;
  const char *value, *assertion;
  int rc, match;
};

using IntegerBits = ValueTable<BitCase>;

TEST_P(IntegerBits, Tests) {
  const BitCase &c = GetParam();
  berval v = Bv(c.value), a = Bv(c.assertion);
  // Starts at a value no case expects, so a function that succeeds without setting the result is
  // caught. In the failing rows the expected match is a filler and is not compared.
  int match = 12345;
  EXPECT_EQ(c.fn(&match, 0, nullptr, nullptr, &v, &a), c.rc);
  if (c.rc == 0) {
    EXPECT_EQ(match, c.match);
  }
}

// The and rule gives 0 when the value has all bits of the assertion: 7 & 5 is 5, but 4 & 5 is 4,
// which gives 1. The or rule needs one common bit: 2 & 5 is 0, which gives -1. Both take signed
// 64-bit numbers, so 9223372036854775808, one past the maximum, is a constraint violation rather
// than a syntax error.
INSTANTIATE_TEST_SUITE_P(
    Table, IntegerBits,
    ::testing::Values(
        BitCase{"AndAllBitsSet", integerBitAndMatch, "7", "5", 0, 0},
        BitCase{"AndBitMissing", integerBitAndMatch, "4", "5", 0, 1},
        BitCase{"AndNegative", integerBitAndMatch, "-1", "9223372036854775807", 0, 0},
        BitCase{"AndSmallest", integerBitAndMatch, "-9223372036854775808", "-9223372036854775808",
                0, 0},
        BitCase{"OrSomeBit", integerBitOrMatch, "4", "5", 0, 0},
        BitCase{"OrNoBit", integerBitOrMatch, "2", "5", 0, -1},
        BitCase{"OrZero", integerBitOrMatch, "0", "0", 0, -1},
        BitCase{"AndOutOfRange", integerBitAndMatch, "9223372036854775808", "1",
                LDAP_CONSTRAINT_VIOLATION, 0},
        BitCase{"OrOutOfRange", integerBitOrMatch, "1", "-99999999999999999999999999999999999",
                LDAP_CONSTRAINT_VIOLATION, 0},
        BitCase{"NotANumber", integerBitAndMatch, "x", "1", LDAP_INVALID_SYNTAX, 0}),
    CaseName<BitCase>);

}  // namespace
