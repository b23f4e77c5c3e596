// CSNs in their three layouts, server IDs and hexadecimal strings.
#include <string>

#include "value_test_support.h"

namespace {

using namespace value_test;

// CSNs, server IDs and hexadecimal strings are validated, normalised and pretty-printed here,
// mostly through tables whose rows name the function, the input and the expected outcome. This
// constant is a CSN in the current layout with nothing left to change, so it serves as the valid
// input, as its own normal form and as a source of server ID 001. Older layouts are expected to
// come out in the current one. The last test joins both sides of a match: a server ID taken from a
// stored CSN and one given in an assertion.
constexpr const char *kCsn = "20240101120000.123456Z#000000#001#000000";

constexpr int kBad = LDAP_INVALID_SYNTAX;

// Each refused CSN departs from a valid one in a single respect: five fraction digits instead of
// six, month 13, a count of five digits, or a server ID of one or four digits. Two digits pass in
// the OlderTwoDigitServer row, which also has no fraction. Upper-case hex digits are valid, as
// lowering them is left to the normaliser. sidValidate wants exactly three digits, while
// hexValidate takes the empty string but no 0x prefix.
INSTANTIATE_TEST_SUITE_P(
    Csn, Validate,
    ::testing::Values(
        ValidateCase{"Current", csnValidate, kCsn, 0},
        ValidateCase{"CurrentUpperHex", csnValidate, "20240101120000.123456Z#00000A#00A#00000B",
                     0},
        ValidateCase{"OlderTwoDigitServer", csnValidate, "20240101120000Z#000000#01#000000", 0},
        ValidateCase{"Empty", csnValidate, "", kBad},
        ValidateCase{"NoSeparator", csnValidate, "20240101120000.123456Z", kBad},
        ValidateCase{"SeparatorLast", csnValidate, "20240101120000.123456Z#", kBad},
        ValidateCase{"ModifierMissing", csnValidate, "20240101120000.123456Z#000000#001#", kBad},
        ValidateCase{"TimeOtherLength", csnValidate, "20240101120000.12345Z#000000#001#000000",
                     kBad},
        ValidateCase{"TimeInvalid", csnValidate, "20241301120000.123456Z#000000#001#000000",
                     kBad},
        ValidateCase{"CountShort", csnValidate, "20240101120000.123456Z#00000#001#000000", kBad},
        ValidateCase{"CountNotHex", csnValidate, "20240101120000.123456Z#00000g#001#000000",
                     kBad},
        ValidateCase{"ServerFourDigits", csnValidate, "20240101120000.123456Z#000000#0001#000000",
                     kBad},
        ValidateCase{"ServerOneDigit", csnValidate, "20240101120000.123456Z#000000#1#000000",
                     kBad},
        ValidateCase{"ModifierShort", csnValidate, "20240101120000.123456Z#000000#001#00000",
                     kBad},
        ValidateCase{"SidThreeHex", sidValidate, "0aF", 0},
        ValidateCase{"SidTwo", sidValidate, "0a", kBad},
        ValidateCase{"SidNotHex", sidValidate, "00g", kBad},
        ValidateCase{"HexEmpty", hexValidate, "", 0},
        ValidateCase{"HexDigits", hexValidate, "09afAF", 0},
        ValidateCase{"HexPrefix", hexValidate, "0x1", kBad}),
    CaseName<ValidateCase>);

// The usage decides how csnSidNormalize reads its input: a stored value is a whole CSN from which
// the server field is cut, an asserted one is the bare ID.
constexpr vds_mask_t kStored = VDS_MR_VALUE_OF_ATTRIBUTE_SYNTAX;
constexpr vds_mask_t kAsserted = VDS_MR_VALUE_OF_ASSERTION_SYNTAX;

// The layouts differ in length: 40 bytes for the current one, 32 for the older, 31 for the oldest;
// the 33 bytes of OtherLength fit none. From the oldest, 2024010112:30:45Z#0x00AB#C#00DE loses its
// colons and gains .000000, 0x00AB becomes 0000AB, C becomes 00c and 00DE becomes 0000de. Only the
// server and modifier fields are lowered; the count keeps its case. CurrentSeparatorsMisplaced has
// the right 40 bytes, so it is the position of the separators that fails it.
INSTANTIATE_TEST_SUITE_P(
    CsnLayouts, NormalizeTable,
    ::testing::Values(
        NormalizeCase{"CurrentUnchanged", csnNormalize, Rule::kNone, kStored, kCsn, Gives(kCsn)},
        NormalizeCase{"CurrentServerAndModifierLowered", csnNormalize, Rule::kNone, kStored,
                      "20240101120000.123456Z#00000A#00A#00000B",
                      Gives("20240101120000.123456Z#00000A#00a#00000b")},
        NormalizeCase{"OlderThirtyTwo", csnNormalize, Rule::kNone, kStored,
                      "20240101120000Z#00000A#0B#00000C",
                      Gives("20240101120000.000000Z#00000A#00b#00000c")},
        NormalizeCase{"OldestThirtyOne", csnNormalize, Rule::kNone, kStored,
                      "2024010112:30:45Z#0x00AB#C#00DE",
                      Gives("20240101123045.000000Z#0000AB#00c#0000de")},
        NormalizeCase{"OldestCountPrefixCase", csnNormalize, Rule::kNone, kStored,
                      "2024010112:30:45Z#0X00AB#C#00DE", kInvalid},
        NormalizeCase{"OldestTimeWithoutColons", csnNormalize, Rule::kNone, kStored,
                      "2024010112-30-45Z#0x00AB#C#00DE", kInvalid},
        NormalizeCase{"OldestBadCount", csnNormalize, Rule::kNone, kStored,
                      "2024010112:30:45Z#0x00XB#C#00DE", kInvalid},
        NormalizeCase{"OlderBadTime", csnNormalize, Rule::kNone, kStored,
                      "20241301120000Z#00000A#0B#00000C", kInvalid},
        NormalizeCase{"CurrentSeparatorsMisplaced", csnNormalize, Rule::kNone, kStored,
                      "20240101120000.123456Z#0000000#01#000000", kInvalid},
        NormalizeCase{"OtherLength", csnNormalize, Rule::kNone, kStored,
                      "20240101120000Z#000000#001#000000", kInvalid},
        NormalizeCase{"PrettyIsNormalized", csnNormalize, Rule::kNone, VDS_MR_VALUE_OF_SYNTAX,
                      "20240101120000.123456Z#000000#0FF#0000AA",
                      Gives("20240101120000.123456Z#000000#0ff#0000aa")}),
    CaseName<NormalizeCase>);

// A two-digit server field in a stored CSN is padded, 0B to 00b, but a bare ID must already have
// three digits: 0001 and AB are refused. A CSN with its last field missing is refused even though
// the server field is there. Empty input is an error for csnSidNormalize, yet a valid empty result
// for hexNormalize.
INSTANTIATE_TEST_SUITE_P(
    ServerIds, NormalizeTable,
    ::testing::Values(
        NormalizeCase{"AssertedSid", csnSidNormalize, Rule::kNone, kAsserted, "00A", Gives("00a")},
        NormalizeCase{"AssertedTooLong", csnSidNormalize, Rule::kNone, kAsserted, "0001", kInvalid},
        NormalizeCase{"StoredCurrent", csnSidNormalize, Rule::kNone, kStored,
                      "20240101120000.123456Z#000000#0AB#000000", Gives("0ab")},
        NormalizeCase{"StoredOlderTwoDigits", csnSidNormalize, Rule::kNone, kStored,
                      "20240101120000Z#000000#0B#000000", Gives("00b")},
        NormalizeCase{"StoredTooFewFields", csnSidNormalize, Rule::kNone, kStored,
                      "20240101120000.123456Z#000000#001", kInvalid},
        NormalizeCase{"Empty", csnSidNormalize, Rule::kNone, kAsserted, "", kInvalid},
        NormalizeCase{"SidLowered", sidNormalize, Rule::kNone, kAsserted, "ABC", Gives("abc")},
        NormalizeCase{"SidShort", sidNormalize, Rule::kNone, kAsserted, "AB", kInvalid},
        NormalizeCase{"SidNotHex", sidNormalize, Rule::kNone, kAsserted, "ABG", kInvalid},
        NormalizeCase{"HexLowered", hexNormalize, Rule::kNone, kAsserted, "AbC09", Gives("abc09")},
        NormalizeCase{"HexEmpty", hexNormalize, Rule::kNone, kAsserted, "", Gives("")},
        NormalizeCase{"HexNotHex", hexNormalize, Rule::kNone, kAsserted, "abg", kInvalid}),
    CaseName<NormalizeCase>);

// Pretty-printing goes as far as normalising: the 32-byte CSN is widened to 40 bytes, with its
// server and modifier fields lowered.
TEST_F(ValueTest, PrettyFormsAreTheNormalizedOnes) {
  EXPECT_EQ(Pretty(csnPretty, "20240101120000Z#00000A#0B#00000C"),
            Gives("20240101120000.000000Z#00000A#00b#00000c"));
  EXPECT_EQ(Pretty(sidPretty, "0Ff"), Gives("0ff"));
  // Two digits are refused and not padded, unlike the server field inside an older CSN.
  EXPECT_EQ(Pretty(sidPretty, "0F"), kInvalid);
}

TEST_F(ValueTest, CsnServerIdMatchesAnAssertedServerId) {
  // Reduces the CSN to the field after its second separator, 001, which is then in the same form
  // as the asserted ID.
  Outcome stored = Normalize(csnSidNormalize, kStored, nullptr, kCsn);
  Outcome asserted = Normalize(csnSidNormalize, kAsserted, nullptr, "001");
  // The match compares plain bytes, so it can succeed only because both sides were brought to
  // three lower-case digits beforehand.
  EXPECT_EQ(Match(octetStringMatch, stored.value, asserted.value), 0);
  Outcome other = Normalize(csnSidNormalize, kAsserted, nullptr, "002");
  EXPECT_NE(Match(octetStringMatch, stored.value, other.value), 0);
}

}  // namespace
