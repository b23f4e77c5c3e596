// Directory Strings: UTF-8 validation, the normaliser's case, Unicode and space rules for each
// usage, and the substrings match with its shared spaces.
#include <string>

#include "value_test_support.h"

namespace {

using namespace value_test;

// ---- Validation ------------------------------------------------------------------------------

enum class SyntaxOf { kDirectoryString, kSubtreeSpecification, kNone };

// The value is a std::string and not a char pointer, because the NulByte row holds a zero byte
// that would otherwise end it.
struct Utf8Case {
  const char *name;
  SyntaxOf syntax;
  std::string value;
  int rc;
};

using Utf8Validate = ValueTable<Utf8Case>;

TEST_P(Utf8Validate, Checks) {
  const Utf8Case &c = GetParam();
  // The kNone rows pass a null syntax, so the validator has to work without one.
  Syntax *syntax = c.syntax == SyntaxOf::kDirectoryString        ? &Schema().directoryString
                   : c.syntax == SyntaxOf::kSubtreeSpecification ? &Schema().subtreeSpecification
                                                                 : nullptr;
  berval v = Bv(c.value);
  EXPECT_EQ(UTF8StringValidate(syntax, &v), c.rc);
}

constexpr SyntaxOf kDS = SyntaxOf::kDirectoryString;

// Whether an empty value is valid depends on the syntax: a Directory String refuses it, while a
// subtree specification or no syntax at all lets it pass. Sequences must use the shortest form, so
// C0 80, a zero written in two bytes, fails, but a five-byte sequence is accepted. Truncated
// characters, stray continuation bytes and FE are refused. The literal "\xc3" "a" is split because
// a hex escape would otherwise swallow the a as another digit.
INSTANTIATE_TEST_SUITE_P(
    Table, Utf8Validate,
    ::testing::Values(
        Utf8Case{"EmptyDirectoryString", kDS, "", LDAP_INVALID_SYNTAX},
        Utf8Case{"EmptySubtreeSpecification", SyntaxOf::kSubtreeSpecification, "", 0},
        Utf8Case{"EmptyWithoutSyntax", SyntaxOf::kNone, "", 0},
        Utf8Case{"Ascii", kDS, "Hello, World", 0},
        Utf8Case{"TwoByte", kDS, "caf\xc3\xa9", 0},
        Utf8Case{"ThreeByte", kDS, "\xe2\x82\xac", 0},
        Utf8Case{"FourByte", kDS, "\xf0\x9f\x98\x80", 0},
        Utf8Case{"FiveByteWide", kDS, "\xf8\x88\x80\x80\x80", 0},
        Utf8Case{"NulByte", kDS, std::string("a\0b", 3), 0},
        Utf8Case{"OverlongTwoByte", kDS, "\xc0\x80", LDAP_INVALID_SYNTAX},
        Utf8Case{"OverlongThreeByte", kDS, "\xe0\x80\x80", LDAP_INVALID_SYNTAX},
        Utf8Case{"OverlongFourByte", kDS, "\xf0\x80\x80\x80", LDAP_INVALID_SYNTAX},
        Utf8Case{"EndsInThreeByteLead", kDS, "ab\xe2", LDAP_INVALID_SYNTAX},
        Utf8Case{"CutThreeByte", kDS, "ab\xe2\x82", LDAP_INVALID_SYNTAX},
        Utf8Case{"LoneContinuation", kDS, "a\x80", LDAP_INVALID_SYNTAX},
        Utf8Case{"ExtraContinuation", kDS, "\xc3\xa9\xa9", LDAP_INVALID_SYNTAX},
        Utf8Case{"AsciiInsteadOfContinuation", kDS, "\xc3" "a", LDAP_INVALID_SYNTAX},
        Utf8Case{"ByteFE", kDS, "\xfe", LDAP_INVALID_SYNTAX}),
    CaseName<Utf8Case>);

// ---- Normalisation ---------------------------------------------------------------------------

constexpr vds_mask_t kEq = VDS_MR_EQUALITY | VDS_MR_VALUE_OF_ATTRIBUTE_SYNTAX;
// The mask tells the normaliser which outer spaces matter. The text after an initial part goes on,
// so one trailing space is kept and leading ones go: "  a  b " gives "a b ".
constexpr vds_mask_t kInitial = VDS_MR_SUBSTR_INITIAL | VDS_MR_VALUE_OF_ASSERTION_SYNTAX;
// A middle part has text on either side, so one space survives at each end: "  a  b " gives " a b
// ".
constexpr vds_mask_t kAny = VDS_MR_SUBSTR_ANY | VDS_MR_VALUE_OF_ASSERTION_SYNTAX;
// The mirror image of the initial part: "  a  b " gives " a b", with the trailing space dropped.
constexpr vds_mask_t kFinal = VDS_MR_SUBSTR_FINAL | VDS_MR_VALUE_OF_ASSERTION_SYNTAX;
// Approximate matching trims and collapses spaces as equality does, and also drops accents:
// "Cr\xc3\xa8me  Br" gives "creme br".
constexpr vds_mask_t kApprox = VDS_MR_EQUALITY_APPROX | VDS_MR_VALUE_OF_ASSERTION_SYNTAX;

// Case survives under the exact rules alone; a rule the normaliser does not know folds. A value of
// spaces shrinks to one space, except as a final part, where it becomes empty. Composition comes
// into play too: A followed by CC 8A becomes one character, C3 85, or C3 A5 once folded. In the
// last rows a combining mark follows an ASCII letter, so the E in "XE\xcc\x81" must not be settled
// as plain ASCII before the next character is seen.
INSTANTIATE_TEST_SUITE_P(
    DirectoryString, NormalizeTable,
    ::testing::Values(
        NormalizeCase{"IgnoreCaseAndSpaces", UTF8StringNormalize, Rule::kCaseIgnore, kEq,
                      "  Hello   World  ", Gives("hello world")},
        NormalizeCase{"ExactKeepsCapitals", UTF8StringNormalize, Rule::kCaseExact, kEq,
                      "  Hello   World  ", Gives("Hello World")},
        NormalizeCase{"ExactOrderingKeepsCapitals", UTF8StringNormalize, Rule::kCaseExactOrdering,
                      kEq, "ABC", Gives("ABC")},
        NormalizeCase{"ExactSubstringsKeepsCapitals", UTF8StringNormalize,
                      Rule::kCaseExactSubstrings, kInitial, "ABC", Gives("ABC")},
        NormalizeCase{"IgnoreOrderingFolds", UTF8StringNormalize, Rule::kCaseIgnoreOrdering, kEq,
                      "ABC", Gives("abc")},
        NormalizeCase{"UnknownRuleFolds", UTF8StringNormalize, Rule::kNone, kEq, "ABC",
                      Gives("abc")},
        NormalizeCase{"AllSpaces", UTF8StringNormalize, Rule::kCaseIgnore, kEq, "   ", Gives(" ")},
        NormalizeCase{"Empty", UTF8StringNormalize, Rule::kCaseIgnore, kEq, "", Gives("")},
        NormalizeCase{"AnyKeepsOneSpaceEachSide", UTF8StringNormalize, Rule::kCaseIgnore, kAny,
                      "  a  b ", Gives(" a b ")},
        NormalizeCase{"InitialKeepsTrailingSpace", UTF8StringNormalize, Rule::kCaseIgnore, kInitial,
                      "  a  b ", Gives("a b ")},
        NormalizeCase{"FinalKeepsLeadingSpace", UTF8StringNormalize, Rule::kCaseIgnore, kFinal,
                      "  a  b ", Gives(" a b")},
        NormalizeCase{"AllSpacesAny", UTF8StringNormalize, Rule::kCaseIgnore, kAny, "   ",
                      Gives(" ")},
        NormalizeCase{"AllSpacesInitial", UTF8StringNormalize, Rule::kCaseIgnore, kInitial, "   ",
                      Gives(" ")},
        NormalizeCase{"AllSpacesFinal", UTF8StringNormalize, Rule::kCaseIgnore, kFinal, "   ",
                      Gives("")},
        NormalizeCase{"CompatibilityLigature", UTF8StringNormalize, Rule::kCaseExact, kEq,
                      "\xef\xac\x81x", Gives("fix")},
        NormalizeCase{"ComposesAndFolds", UTF8StringNormalize, Rule::kCaseIgnore, kEq, "A\xcc\x8a",
                      Gives("\xc3\xa5")},
        NormalizeCase{"ComposesKeepingCase", UTF8StringNormalize, Rule::kCaseExact, kEq,
                      "A\xcc\x8a", Gives("\xc3\x85")},
        NormalizeCase{"NoBreakSpaceCollapses", UTF8StringNormalize, Rule::kCaseIgnore, kEq,
                      "a\xc2\xa0 b", Gives("a b")},
        NormalizeCase{"ApproximateDropsMarks", UTF8StringNormalize, Rule::kCaseIgnore, kApprox,
                      "Cr\xc3\xa8me  Br", Gives("creme br")},
        NormalizeCase{"NotUtf8", UTF8StringNormalize, Rule::kCaseIgnore, kEq, "\xc0\x80",
                      kInvalid},
        // Plain ASCII: only A to Z fold; the bytes either side of them, controls, tabs, NUL and
        // DEL stay, and only spaces collapse.
        NormalizeCase{"AsciiFoldsOnlyCapitals", UTF8StringNormalize, Rule::kCaseIgnore, kEq,
                      "@AZ[`az{", Gives("@az[`az{")},
        NormalizeCase{"AsciiKeepsControls", UTF8StringNormalize, Rule::kCaseIgnore, kEq,
                      std::string("A\tB\0C\x7f  D", 9), Gives(std::string("a\tb\0c\x7f d", 8))},
        NormalizeCase{"AsciiExactKeepsAll", UTF8StringNormalize, Rule::kCaseExact, kEq,
                      "Ab\tC", Gives("Ab\tC")},
        NormalizeCase{"AsciiOneByte", UTF8StringNormalize, Rule::kCaseIgnore, kEq, "Q",
                      Gives("q")},
        NormalizeCase{"AsciiOneSpace", UTF8StringNormalize, Rule::kCaseIgnore, kEq, " ",
                      Gives(" ")},
        NormalizeCase{"AsciiApproximateFolds", UTF8StringNormalize, Rule::kCaseIgnore, kApprox,
                      " Creme  BR ", Gives("creme br")},
        NormalizeCase{"AsciiExactApproximateKeepsCase", UTF8StringNormalize, Rule::kCaseExact,
                      kApprox, "Creme", Gives("Creme")},
        // The same text with one character outside ASCII goes through the Unicode tables.
        NormalizeCase{"NonAsciiAfterCapitals", UTF8StringNormalize, Rule::kCaseIgnore, kEq,
                      "  AZ  \xc3\x89 ", Gives("az \xc3\xa9")},
        NormalizeCase{"NonAsciiFirst", UTF8StringNormalize, Rule::kCaseIgnore, kEq,
                      "\xc3\x89" "AZ", Gives("\xc3\xa9" "az")},
        NormalizeCase{"CombiningMarkOnAsciiBase", UTF8StringNormalize, Rule::kCaseIgnore, kEq,
                      "XE\xcc\x81", Gives("x\xc3\xa9")},
        NormalizeCase{"CombiningMarkLast", UTF8StringNormalize, Rule::kCaseExact, kEq,
                      "ab E\xcc\x81", Gives("ab \xc3\x89")}),
    CaseName<NormalizeCase>);

TEST_F(ValueTest, NormalizingAnAbsentValueGivesAnEmptyOne) {
  // The output starts out filled, so the test can tell a cleared result from one that was never
  // written.
  berval absent = {0, nullptr}, out = {7, const_cast<char *>("garbage")};
  EXPECT_EQ(UTF8StringNormalize(kEq, nullptr, &Schema().caseIgnore, &absent, &out, nullptr), 0);
  EXPECT_EQ(out.bv_val, nullptr);
  EXPECT_EQ(out.bv_len, 0u);
}

// Covers text with a character outside ASCII; the test after this one repeats the check for plain
// ASCII, which is handled separately.
TEST_F(ValueTest, NormalizedDirectoryStringLivesInTheOperationMemory) {
  ThreadContext *thread = ldap_pvt_thread_pool_context();
  // Creates a memory context of 64 KiB for this thread, standing in for the one an operation would
  // pass to the normaliser.
  void *ctx = vds_sl_mem_create(1 << 16, 1, thread, 1);
  berval v = Bv("Caf\xc3\xa9  Noir"), out = {0, nullptr};
  ASSERT_EQ(UTF8StringNormalize(kEq, nullptr, &Schema().caseIgnore, &v, &out, ctx), 0);
  EXPECT_EQ(Str(out), "caf\xc3\xa9 noir");
  // Asks which context the result belongs to; a value from the general heap would not give ctx
  // here.
  EXPECT_EQ(vds_sl_context(out.bv_val), ctx);
  // The value goes back to its context before the thread's contexts are reset, since it must not
  // be touched after that.
  vds_sl_free(out.bv_val, ctx);
  ldap_pvt_thread_pool_context_reset(thread);
}

TEST_F(ValueTest, NormalizedAsciiStringLivesInTheOperationMemory) {
  ThreadContext *thread = ldap_pvt_thread_pool_context();
  void *ctx = vds_sl_mem_create(1 << 16, 1, thread, 1);
  berval v = Bv(" User4242 "), out = {0, nullptr};
  ASSERT_EQ(UTF8StringNormalize(kEq, nullptr, &Schema().caseIgnore, &v, &out, ctx), 0);
  EXPECT_EQ(Str(out), "user4242");
  // The input has ten bytes and the result eight, so the terminator must follow the shortened text
  // and not the original length.
  EXPECT_EQ(out.bv_val[out.bv_len], '\0');
  EXPECT_EQ(vds_sl_context(out.bv_val), ctx);
  vds_sl_free(out.bv_val, ctx);
  ldap_pvt_thread_pool_context_reset(thread);
}

// ---- Substrings ------------------------------------------------------------------------------

using DirectorySubstrings = ValueTable<SubstringsCase>;

// The matcher returns a signed difference, and the table only asks whether it is zero; the sign is
// checked in the last test.
TEST_P(DirectorySubstrings, Walk) {
  const SubstringsCase &c = GetParam();
  EXPECT_EQ(MatchSubstrings(directoryStringSubstringsMatch, c.value, c.parts) == 0, c.matches);
}

// Normalised parts keep their outer spaces, so neighbours may share one. "abc ", " def " and "ghi"
// add up to 12 bytes but match the 11 of "abc def ghi", because the space after abc ends the first
// part and begins the second. Other characters cannot be shared: "abc" then "cde" would need the c
// of "abcdef" twice, and a final "c" cannot reuse the one taken by "bc". The search for a middle
// part starts after the initial one, so "abcb" has no "a" left after "ab".
INSTANTIATE_TEST_SUITE_P(
    Table, DirectorySubstrings,
    ::testing::Values(
        SubstringsCase{"SpaceServesTwoParts", "abc def ghi", {"abc ", {" def "}, "ghi"}, true},
        SubstringsCase{"SpaceEndsInitialBeginsFinal", "abc def", {"abc ", {}, " def"}, true},
        SubstringsCase{"SpaceEndsAnyBeginsAny", "a b c", {std::nullopt, {"a ", " b ", " c"},
                                                          std::nullopt}, true},
        SubstringsCase{"Plain", "abcdef", {"abc", {"d"}, "f"}, true},
        SubstringsCase{"InitialLonger", "abc", {"abcd", {}, std::nullopt}, false},
        SubstringsCase{"InitialDiffers", "abc", {"abd", {}, std::nullopt}, false},
        SubstringsCase{"AnyMissing", "abcdef", {std::nullopt, {"x"}, std::nullopt}, false},
        SubstringsCase{"AnyFoundAfterFalseStart", "aab", {std::nullopt, {"ab"}, std::nullopt},
                       true},
        SubstringsCase{"AnyAfterInitialOnly", "abab", {"ab", {"a"}, std::nullopt}, true},
        SubstringsCase{"AnyOnlyAfterInitial", "abcb", {"ab", {"a"}, std::nullopt}, false},
        SubstringsCase{"EmptyAnySkipped", "ab", {std::nullopt, {"", "b"}, std::nullopt}, true},
        SubstringsCase{"FinalDiffers", "abc", {std::nullopt, {}, "bd"}, false},
        SubstringsCase{"FinalOverlapsAny", "abc", {std::nullopt, {"bc"}, "c"}, false},
        SubstringsCase{"NoSpaceNoSharing", "abcdef", {"abc", {"cde"}, std::nullopt}, false}),
    CaseName<SubstringsCase>);

TEST_F(ValueTest, DirectorySubstringsOrderOfDifference) {
  // The sign follows the first differing byte, value against part: c comes before d, so the result
  // is negative.
  EXPECT_LT(MatchSubstrings(directoryStringSubstringsMatch, "abc", {"abd", {}, std::nullopt}), 0);
  // A final part is compared with the end of the value: "bc" against "ab" is positive because b
  // comes after a.
  EXPECT_GT(MatchSubstrings(directoryStringSubstringsMatch, "abc", {std::nullopt, {}, "ab"}), 0);
}

}  // namespace
