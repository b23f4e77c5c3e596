// The conventions shared by the registries: result messages and descriptor tests.
#include <gtest/gtest.h>

#include "case_name.h"
#include "schema/registry.h"

namespace {

TEST(SchemaErrors, EveryCodeHasItsMessage) {
  // The position in this array is the error code, so the order is part of the test: a code
  // inserted in the middle shifts the messages after it. The bound of the loop below must grow
  // with the array.
  const char *expected[] = {
      "Success",
      "Out of memory",
      "ObjectClass not found",
      "user-defined ObjectClass includes operational attributes",
      "user-defined ObjectClass has inappropriate SUPerior",
      "Duplicate objectClass",
      "Inconsistent duplicate objectClass",
      "AttributeType not found",
      "AttributeType inappropriate matching rule",
      "AttributeType inappropriate USAGE",
      "AttributeType inappropriate SUPerior",
      "AttributeType SYNTAX or SUPerior required",
      "Duplicate attributeType",
      "Inconsistent duplicate attributeType",
      "MatchingRule not found",
      "MatchingRule incomplete",
      "Duplicate matchingRule",
      "Syntax not found",
      "Duplicate ldapSyntax",
      "Superior syntax not found",
      "Substitute syntax not specified",
      "Substitute syntax not found",
      "OID or name required",
      "Qualifier not supported",
      "Invalid NAME",
      "OID could not be expanded",
      "Duplicate Content Rule",
      "Content Rule not for STRUCTURAL object class",
      "Content Rule AUX contains inappropriate object class",
      "Content Rule attribute type list contains duplicate",
  };
  for (int code = 0; code < 30; ++code) EXPECT_STREQ(scherr2str(code), expected[code]) << code;
  // The nearest values outside the codes 0 to 29 on either side, so an index used without a range
  // check would show here.
  EXPECT_STREQ(scherr2str(-1), "Unknown error");
  EXPECT_STREQ(scherr2str(30), "Unknown error");
}

struct DescrCase {
  const char *text;
  bool valid;
};
class ValidDescr : public ::testing::TestWithParam<DescrCase> {};

TEST_P(ValidDescr, LetterThenLettersDigitsAndHyphens) {
  EXPECT_EQ(vds_valid_descr(GetParam().text), GetParam().valid) << GetParam().text;
}

// One letter is enough, but a digit or hyphen cannot come first, and the bytes of a non-ASCII
// letter do not count as letters. The texts go through Spelled because GoogleTest allows no
// punctuation and no empty string in a test name.
INSTANTIATE_TEST_SUITE_P(Cases, ValidDescr, ::testing::Values(
    DescrCase{"cn", true}, DescrCase{"a-1", true}, DescrCase{"x", true},
    DescrCase{"Z9-z", true}, DescrCase{"1abc", false}, DescrCase{"a_b", false},
    DescrCase{"", false}, DescrCase{"-a", false}, DescrCase{"a.b", false},
    DescrCase{"caf\xc3\xa9", false}),
    [](const auto &info) { return vds_test::Spelled(info.param.text); });

struct DsCase {
  const char *name;
  const char *text;
  // The one character, besides the end of the text, that may follow the name.
  char delim;
  // The length of the name on a match, otherwise 0. For "abc" in "abc:1.2" it is 3, which is also
  // the offset of the delimiter, so a caller can go on reading from there.
  int result;
};
class DsCompare : public ::testing::TestWithParam<DsCase> {};

TEST_P(DsCompare, WholeNameThenEndOrDelimiter) {
  const DsCase &c = GetParam();
  EXPECT_EQ(dscompare(c.name, c.text, c.delim), c.result) << c.name << " / " << c.text;
}

// "abcd" fails although it starts with the name, "ab" because it ends too soon, and "ABC" because
// case counts here. The same "abc{5}" matches or not depending on the delimiter alone.
INSTANTIATE_TEST_SUITE_P(Cases, DsCompare, ::testing::Values(
    DsCase{"abc", "abc:1.2", ':', 3}, DsCase{"abc", "abc", ':', 3},
    DsCase{"abc", "abc:", ':', 3}, DsCase{"abc", "abcd", ':', 0},
    DsCase{"abc", "ABC", ':', 0}, DsCase{"abc", "ab", ':', 0},
    DsCase{"abc", "abc{5}", '{', 3}, DsCase{"abc", "abc{5}", ':', 0}),
    [](const auto &info) {
      // The delimiter has to be part of the test name: two rows share both name and text and
      // differ only in it, and GoogleTest requires unique names.
      const DsCase &c = info.param;
      return vds_test::CaseName(c.name, "in", vds_test::Spelled(c.text), "delim",
                                vds_test::Spelled(std::string(1, c.delim)));
    });

}  // namespace
