// UUIDs: the text form, its pretty form, and the 16 bytes with the way back to text.
#include <string>

#include "value_test_support.h"

namespace {

using namespace value_test;

constexpr const char *kUuid = "01234567-89ab-CDEF-0123-456789ABCDEF";

struct UuidCase {
  const char *name;
  const char *value;
  int rc;
};

using UuidValidate = ValueTable<UuidCase>;

TEST_P(UuidValidate, ValidateAndPrettyAgree) {
  berval v = Bv(GetParam().value);
  EXPECT_EQ(UUIDValidate(nullptr, &v), GetParam().rc);
  EXPECT_EQ(Pretty(UUIDPretty, GetParam().value).rc, GetParam().rc);
}

INSTANTIATE_TEST_SUITE_P(
    Table, UuidValidate,
    ::testing::Values(
        UuidCase{"MixedCase", kUuid, 0},
        UuidCase{"Short", "01234567-89ab-cdef-0123-456789abcde", LDAP_INVALID_SYNTAX},
        UuidCase{"Long", "01234567-89ab-cdef-0123-456789abcdef0", LDAP_INVALID_SYNTAX},
        UuidCase{"HyphenMoved", "0123456-789ab-cdef-0123-456789abcdef", LDAP_INVALID_SYNTAX},
        UuidCase{"NotHex", "01234567-89ab-cdef-0123-456789abcdeg", LDAP_INVALID_SYNTAX},
        UuidCase{"NoHyphens", "0123456789abcdef0123456789abcdef0000", LDAP_INVALID_SYNTAX}),
    CaseName<UuidCase>);

TEST_F(ValueTest, UuidPrettyIsLowerCase) {
  EXPECT_EQ(Pretty(UUIDPretty, kUuid), Gives("01234567-89ab-cdef-0123-456789abcdef"));
}

TEST_F(ValueTest, UuidNormalizesToSixteenBytesAndBack) {
  Outcome bytes = Normalize(UUIDNormalize, VDS_MR_VALUE_OF_ATTRIBUTE_SYNTAX, nullptr, kUuid);
  ASSERT_EQ(bytes.rc, 0);
  EXPECT_EQ(Hex(bytes.value), "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(Normalize(UUIDNormalize, VDS_MR_DENORMALIZE | VDS_MR_VALUE_OF_ASSERTION_SYNTAX,
                      nullptr, bytes.value),
            Gives("01234567-89ab-cdef-0123-456789abcdef"));
}

TEST_F(ValueTest, UuidNormalizeRefusesValuesOfOtherLengths) {
  // Values that neither the syntax nor the normalizer made: refused, never read past their end.
  EXPECT_EQ(Normalize(UUIDNormalize, VDS_MR_VALUE_OF_ATTRIBUTE_SYNTAX, nullptr, "0123"), kInvalid);
  EXPECT_EQ(Normalize(UUIDNormalize, VDS_MR_VALUE_OF_ATTRIBUTE_SYNTAX, nullptr,
                      "01234567-89ab-cdef-0123-456789abcdeX"),
            kInvalid);
  EXPECT_EQ(Normalize(UUIDNormalize, VDS_MR_DENORMALIZE | VDS_MR_VALUE_OF_ASSERTION_SYNTAX,
                      nullptr, std::string(15, 'x')),
            kInvalid);
}

}  // namespace
