// The ASCII string syntaxes, postal addresses, booleans, bit strings and OIDs: what each
// validator accepts and refuses, and the normalized forms.
#include <string>

#include "value_test_support.h"

namespace {

using namespace value_test;

// Runs the string validators and normalizers over tables of literal inputs and expected results. A
// Validate row holds a label, the function, the input and the code, which is 0 or the
// invalid-syntax code kept here as kBad. A NormalizeTable row adds the matching rule and usage
// flags, and expects either a text through Gives or the failure kInvalid. Boolean matching needs
// two values at a time and so has a test of its own.
constexpr int kBad = LDAP_INVALID_SYNTAX;

// Empty input separates these validators: IA5 accepts it, the printable and numeric ones refuse
// it, yet three spaces pass as numeric. IA5 takes bytes up to 0x7f. In a printables list the
// dollar sign only separates, and every part must be a non-empty printable string, so "a$$b" fails
// on its middle part and "a$" on its last. A country needs exactly two characters, both printable:
// "D_" has the right length and still fails.
INSTANTIATE_TEST_SUITE_P(
    Strings, Validate,
    ::testing::Values(
        ValidateCase{"IA5Empty", IA5StringValidate, "", 0},
        ValidateCase{"IA5Ascii", IA5StringValidate, "mail@example.com\x7f", 0},
        ValidateCase{"IA5HighByte", IA5StringValidate, "caf\xc3\xa9", kBad},
        ValidateCase{"PrintableAllClasses", printableStringValidate,
                     "AZaz09 '()+,-./:=?", 0},
        ValidateCase{"PrintableEmpty", printableStringValidate, "", kBad},
        ValidateCase{"PrintableUnderscore", printableStringValidate, "a_b", kBad},
        ValidateCase{"PrintableAt", printableStringValidate, "a@b", kBad},
        ValidateCase{"PrintableDollar", printableStringValidate, "a$b", kBad},
        ValidateCase{"PrintablesList", printablesStringValidate, "+1 555$ext 12", 0},
        ValidateCase{"PrintablesOne", printablesStringValidate, "x", 0},
        ValidateCase{"PrintablesEmpty", printablesStringValidate, "", kBad},
        ValidateCase{"PrintablesLeadingDollar", printablesStringValidate, "$a", kBad},
        ValidateCase{"PrintablesDoubleDollar", printablesStringValidate, "a$$b", kBad},
        ValidateCase{"PrintablesTrailingDollar", printablesStringValidate, "a$", kBad},
        ValidateCase{"PrintablesBadByte", printablesStringValidate, "a$b_c", kBad},
        ValidateCase{"CountryTwo", countryStringValidate, "DE", 0},
        ValidateCase{"CountryOne", countryStringValidate, "D", kBad},
        ValidateCase{"CountryThree", countryStringValidate, "DEU", kBad},
        ValidateCase{"CountryNotPrintable", countryStringValidate, "D_", kBad},
        ValidateCase{"NumericDigitsAndSpaces", numericStringValidate, " 12 3 ", 0},
        ValidateCase{"NumericOnlySpaces", numericStringValidate, "   ", 0},
        ValidateCase{"NumericEmpty", numericStringValidate, "", kBad},
        ValidateCase{"NumericLetter", numericStringValidate, "12a", kBad},
        ValidateCase{"NumericSign", numericStringValidate, "-1", kBad}),
    CaseName<ValidateCase>);

// Postal lines may be empty, unlike the parts of a printables list. A backslash may only introduce
// 5C, in either letter case, or 24, so \41 is refused although it is valid hex. The bytes c0 80
// are not valid UTF-8 and show that the last line is checked too. Booleans must match in case and
// length. A bit string takes at least the three bytes ''B. An OID may be a single arc, and an arc
// may be 0 but not start with 0, as in "1.02".
INSTANTIATE_TEST_SUITE_P(
    Others, Validate,
    ::testing::Values(
        ValidateCase{"PostalEmptyLines", postalAddressValidate, "a$$b", 0},
        ValidateCase{"PostalEmpty", postalAddressValidate, "", 0},
        ValidateCase{"PostalUtf8", postalAddressValidate, "M\xc3\xbcnchen$DE", 0},
        ValidateCase{"PostalEscapeBackslash", postalAddressValidate, "a\\5Cb", 0},
        ValidateCase{"PostalEscapeBackslashLower", postalAddressValidate, "a\\5cb", 0},
        ValidateCase{"PostalEscapeDollar", postalAddressValidate, "US\\24 5$x", 0},
        ValidateCase{"PostalOtherEscape", postalAddressValidate, "a\\41b", kBad},
        ValidateCase{"PostalCutEscape", postalAddressValidate, "a\\2", kBad},
        ValidateCase{"PostalBackslashAtEnd", postalAddressValidate, "a\\", kBad},
        ValidateCase{"PostalBadLastLine", postalAddressValidate, "a$\xc0\x80", kBad},
        ValidateCase{"BooleanTrue", booleanValidate, "TRUE", 0},
        ValidateCase{"BooleanFalse", booleanValidate, "FALSE", 0},
        ValidateCase{"BooleanLowerCase", booleanValidate, "true", kBad},
        ValidateCase{"BooleanLonger", booleanValidate, "TRUEX", kBad},
        ValidateCase{"BooleanEmpty", booleanValidate, "", kBad},
        ValidateCase{"BitsNone", bitStringValidate, "''B", 0},
        ValidateCase{"BitsSome", bitStringValidate, "'0101'B", 0},
        ValidateCase{"BitsTwo", bitStringValidate, "'012'B", kBad},
        ValidateCase{"BitsHexMark", bitStringValidate, "'01'H", kBad},
        ValidateCase{"BitsTooShort", bitStringValidate, "'B", kBad},
        ValidateCase{"BitsNoOpeningQuote", bitStringValidate, "0101'B", kBad},
        ValidateCase{"OidThreeArcs", numericoidValidate, "1.2.3", 0},
        ValidateCase{"OidZeros", numericoidValidate, "0.0", 0},
        ValidateCase{"OidOneArc", numericoidValidate, "0", 0},
        ValidateCase{"OidLongArcs", numericoidValidate, "2.16.840.1.113730", 0},
        ValidateCase{"OidLeadingZero", numericoidValidate, "1.02", kBad},
        ValidateCase{"OidDoubleDot", numericoidValidate, "1..2", kBad},
        ValidateCase{"OidLeadingDot", numericoidValidate, ".1", kBad},
        ValidateCase{"OidTrailingDot", numericoidValidate, "1.", kBad},
        ValidateCase{"OidLetter", numericoidValidate, "a.1", kBad},
        ValidateCase{"OidEmpty", numericoidValidate, "", kBad}),
    CaseName<ValidateCase>);

// ---- Normalizers -----------------------------------------------------------------------------

constexpr vds_mask_t kStored = VDS_MR_EQUALITY | VDS_MR_VALUE_OF_ATTRIBUTE_SYNTAX;

// IA5 drops outer spaces and shrinks inner runs to one, so " Foo  BAR " becomes "foo bar" or,
// under an exact rule, "Foo BAR". It does not validate: the byte c9 passes through unchanged.
// Numeric strings lose every space, but all-space input leaves a single one rather than nothing. A
// telephone number with only separators is invalid. Postal lines are treated one by one: " A $$ B"
// gives "a$$b", while a line of spaces keeps one space. Only the list rule folds case there;
// escapes stay encoded.
INSTANTIATE_TEST_SUITE_P(
    Strings, NormalizeTable,
    ::testing::Values(
        NormalizeCase{"IA5IgnoreCase", IA5StringNormalize, Rule::kCaseIgnoreIA5, kStored,
                      " Foo  BAR ", Gives("foo bar")},
        NormalizeCase{"IA5ExactCase", IA5StringNormalize, Rule::kCaseExactIA5, kStored,
                      " Foo  BAR ", Gives("Foo BAR")},
        NormalizeCase{"IA5ExactSubstringsKeepCase", IA5StringNormalize,
                      Rule::kCaseExactIA5Substrings, kStored, "Foo", Gives("Foo")},
        NormalizeCase{"IA5AllSpaces", IA5StringNormalize, Rule::kCaseIgnoreIA5, kStored, "   ",
                      Gives("")},
        NormalizeCase{"IA5Empty", IA5StringNormalize, Rule::kCaseIgnoreIA5, kStored, "", Gives("")},
        NormalizeCase{"IA5HighBytesKept", IA5StringNormalize, Rule::kCaseIgnoreIA5, kStored,
                      "A\xc9", Gives("a\xc9")},
        NormalizeCase{"NumericSpacesGo", numericStringNormalize, Rule::kNone, kStored, " 1 2 3 ",
                      Gives("123")},
        NormalizeCase{"NumericAllSpaces", numericStringNormalize, Rule::kNone, kStored, "   ",
                      Gives(" ")},
        NormalizeCase{"NumericEmpty", numericStringNormalize, Rule::kNone, kStored, "", kInvalid},
        NormalizeCase{"TelephoneDigitsAndPlus", telephoneNumberNormalize, Rule::kNone, kStored,
                      "+1 555-123 4567", Gives("+15551234567")},
        NormalizeCase{"TelephoneOnlySeparators", telephoneNumberNormalize, Rule::kNone, kStored,
                      " - - ", kInvalid},
        NormalizeCase{"TelephoneEmpty", telephoneNumberNormalize, Rule::kNone, kStored, "",
                      kInvalid},
        NormalizeCase{"PostalLinesIgnoreCase", postalAddressNormalize, Rule::kCaseIgnoreList,
                      kStored, " A $$ B", Gives("a$$b")},
        NormalizeCase{"PostalSpaceLine", postalAddressNormalize, Rule::kCaseIgnoreList, kStored,
                      "A$ $B", Gives("a$ $b")},
        NormalizeCase{"PostalOnlySeparator", postalAddressNormalize, Rule::kCaseIgnoreList, kStored,
                      "$", Gives("$")},
        NormalizeCase{"PostalEscapesKept", postalAddressNormalize, Rule::kCaseIgnoreList, kStored,
                      "A\\24B", Gives("a\\24b")},
        NormalizeCase{"PostalOtherRuleKeepsCase", postalAddressNormalize, Rule::kCaseIgnore,
                      kStored, "A $B", Gives("A$B")},
        NormalizeCase{"PostalBadLine", postalAddressNormalize, Rule::kCaseIgnoreList, kStored,
                      "a$\xc0\x80$b", kInvalid}),
    CaseName<NormalizeCase>);

// Only zero against nonzero is checked for unequal values, in both argument orders; the sign of
// the result is left open.
TEST_F(ValueTest, BooleansMatchWhenEqual) {
  EXPECT_EQ(Match(booleanMatch, "TRUE", "TRUE"), 0);
  EXPECT_EQ(Match(booleanMatch, "FALSE", "FALSE"), 0);
  EXPECT_NE(Match(booleanMatch, "TRUE", "FALSE"), 0);
  EXPECT_NE(Match(booleanMatch, "FALSE", "TRUE"), 0);
  // The shared constants must hold the exact upper-case spellings, since booleanValidate refuses
  // "true".
  EXPECT_EQ(Str(vds_true_bv), "TRUE");
  EXPECT_EQ(Str(vds_false_bv), "FALSE");
}

}  // namespace
