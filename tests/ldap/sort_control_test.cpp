// Server-side sorting: key lists from text, the request value byte for byte, the sort result in
// a round trip and the refusals of its decoder.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ldap/codec_support.h"

namespace {

using ber_test::FromHex;
using ber_test::HexOf;
using ldap_test::CodecTable;
using ldap_test::CodecTest;
using ldap_test::Encoded;
using ldap_test::ReceivedControl;
using ldap_test::Taken;

// A key list as "attr/rule/r" texts, "(none)" for a rule that is absent.
std::vector<std::string> Keys(SortKey **keys) {
  // Both a null list and one that starts with its null terminator give an empty vector, so refused
  // rows can be compared with {}. The key "-cn" comes out as "cn/(none)/r".
  std::vector<std::string> out;
  for (; keys != nullptr && *keys != nullptr; keys++)
    out.push_back(std::string((*keys)->sk_attrtype) + "/" +
                  ((*keys)->sk_matchruleoid != nullptr ? (*keys)->sk_matchruleoid : "(none)") +
                  ((*keys)->sk_reverseorder ? "/r" : ""));
  return out;
}

struct KeyTextCase {
  const char *name;
  const char *text;
  int rc;
  std::vector<std::string> keys;
};
class KeyText : public ::testing::TestWithParam<KeyTextCase> {};

TEST_P(KeyText, SplitsKeysAtBlanks) {
  const KeyTextCase &c = GetParam();
  // Starts as a non-null junk pointer, so a refused text passes only if the call itself stores
  // null. Keys and the free below rely on that.
  SortKey **keys = reinterpret_cast<SortKey **>(&keys);
  ASSERT_EQ(ldap_create_sort_keylist(&keys, c.text), c.rc);
  EXPECT_EQ(Keys(keys), c.keys);
  if (c.rc != LDAP_SUCCESS) {
    EXPECT_EQ(keys, nullptr);
  }
  ldap_free_sort_keylist(keys);
}

// A colon with nothing behind it counts as no rule, while a key without a type is refused. One bad
// key refuses the whole text: "a b -:x" returns no list, although its first two keys are good.
INSTANTIATE_TEST_SUITE_P(Cases, KeyText, ::testing::Values(
    KeyTextCase{"One", "cn", 0, {"cn/(none)"}},
    KeyTextCase{"ReverseAndRule", "-cn sn:2.5.13.3", 0, {"cn/(none)/r", "sn/2.5.13.3"}},
    KeyTextCase{"RunsOfBlanksTabsNewlines", " \t-a:1.2\n\n b\t", 0, {"a/1.2/r", "b/(none)"}},
    KeyTextCase{"ColonWithoutRule", "cn:", 0, {"cn/(none)"}},
    KeyTextCase{"ReverseWithRule", "-sn:2.5.13.3", 0, {"sn/2.5.13.3/r"}},
    KeyTextCase{"OnlyBlanks", " \t\n ", LDAP_PARAM_ERROR, {}},
    KeyTextCase{"Empty", "", LDAP_PARAM_ERROR, {}},
    KeyTextCase{"LoneMinus", "-", LDAP_PARAM_ERROR, {}},
    KeyTextCase{"RuleWithoutType", ":2.5.13.3", LDAP_PARAM_ERROR, {}},
    KeyTextCase{"BadKeyAfterGoodOnes", "a b -:x", LDAP_PARAM_ERROR, {}}),
    vds_test::ByName());

// The refused rows of KeyText depend on this, as they pass their null list to the same call.
TEST(KeyList, FreeingNoneDoesNothing) { ldap_free_sort_keylist(nullptr); }

struct SortValueCase {
  const char *name;
  const char *text;
  const char *hex;
};
using SortValue = CodecTable<SortValueCase>;

TEST_P(SortValue, WritesRuleAndReverseOnlyWhenGiven) {
  const SortValueCase &c = GetParam();
  SortKey **keys = nullptr;
  ASSERT_EQ(ldap_create_sort_keylist(&keys, c.text), LDAP_SUCCESS);
  struct berval value;
  // Set to an error beforehand, so that success has to reset it.
  ld_->ld_errno = LDAP_OTHER;
  ASSERT_EQ(ldap_create_sort_control_value(ld_, keys, &value), LDAP_SUCCESS);
  EXPECT_EQ(ld_->ld_errno, LDAP_SUCCESS);
  EXPECT_EQ(HexOf(Taken(&value)), c.hex);
  // Encoding does not take over the key list; the caller still frees it.
  ldap_free_sort_keylist(keys);
}

INSTANTIATE_TEST_SUITE_P(Cases, SortValue, ::testing::Values(
    SortValueCase{"TypeOnly", "cn", "3006""3004""0402636e"},
    SortValueCase{"RuleAndReverse", "-sn:2.5.13.3",
                  "3013""3011""0402736e""8008322e352e31332e33""8101ff"},
    SortValueCase{"InListOrder", "cn -sn:2.5.13.3",
                  "3019""3004""0402636e""3011""0402736e""8008322e352e31332e33""8101ff"},
    SortValueCase{"ReverseOnly", "-o", "3008""3006""04016f""8101ff"}),
    vds_test::ByName());

TEST_F(CodecTest, SortValueAndControlRefusals) {
  struct berval value;
  // A list with no keys but not a null pointer, so the calls that pass it are refused for their
  // other argument.
  SortKey *none[] = {nullptr};
  EXPECT_EQ(ldap_create_sort_control_value(nullptr, none, &value), LDAP_PARAM_ERROR);
  EXPECT_EQ(ldap_create_sort_control_value(ld_, nullptr, &value), LDAP_PARAM_ERROR);
  // The error is also stored in the handle when there is one.
  EXPECT_EQ(ld_->ld_errno, LDAP_PARAM_ERROR);
  EXPECT_EQ(ldap_create_sort_control_value(ld_, none, nullptr), LDAP_PARAM_ERROR);
  LDAPControl *ctrl = nullptr;
  EXPECT_EQ(ldap_create_sort_control(nullptr, none, 0, &ctrl), LDAP_PARAM_ERROR);
  EXPECT_EQ(ldap_create_sort_control(ld_, none, 0, nullptr), LDAP_PARAM_ERROR);
  EXPECT_EQ(ldap_create_sort_control(ld_, nullptr, 0, &ctrl), LDAP_PARAM_ERROR);
  EXPECT_EQ(ctrl, nullptr);
}

struct SortResultCase {
  const char *name;
  ber_int_t code;
  const char *attr;  // empty: not sent
};
using SortResult = CodecTable<SortResultCase>;

TEST_P(SortResult, DecodesCodeAndAttributeWhenAskedFor) {
  const SortResultCase &c = GetParam();
  ReceivedControl ctrl(LDAP_CONTROL_SORTRESPONSE, Encoded([&](BerElement *ber) {
                         ber_printf(ber, "{e", c.code);
                         // The format "t" sets the tag for the string that follows. The cast is
                         // needed because a variadic call does not convert its arguments to
                         // ber_tag_t. Code 16 with "cn" gives 30 07 0a 01 10 80 02 63 6e.
                         if (c.attr != nullptr)
                           ber_printf(ber, "ts", static_cast<ber_tag_t>(0x80), c.attr);
                         ber_printf(ber, "}");
                       }));
  ber_int_t code = -99;
  // A non-null junk pointer, so a result without an attribute passes only if the decoder stores
  // null.
  char *attr = reinterpret_cast<char *>(&code);
  ASSERT_EQ(ldap_parse_sortresponse_control(ld_, ctrl.get(), &code, &attr), LDAP_SUCCESS);
  EXPECT_EQ(code, c.code);
  EXPECT_STREQ(attr, c.attr);
  // The attribute is a copy that the caller frees; ber_memfree accepts the null of the first row.
  ber_memfree(attr);
  code = -99;
  // A null place for the attribute is allowed, and the code is still decoded when the value
  // carries one.
  ASSERT_EQ(ldap_parse_sortresponse_control(ld_, ctrl.get(), &code, nullptr), LDAP_SUCCESS);
  EXPECT_EQ(code, c.code);
}

INSTANTIATE_TEST_SUITE_P(Cases, SortResult, ::testing::Values(
    SortResultCase{"Success", 0, nullptr},
    SortResultCase{"NoSuchAttribute", 16, "cn"},
    SortResultCase{"InappropriateMatching", 18, "2.5.4.3"}),
    vds_test::ByName());

struct SortRefusalCase {
  const char *name;
  const char *oid;
  const char *hex;  // empty: a control without value
  int rc;
};
using SortRefusal = CodecTable<SortRefusalCase>;

TEST_P(SortRefusal, LeavesTheOutputsAlone) {
  const SortRefusalCase &c = GetParam();
  auto ctrl = ReceivedControl::FromHex(c.oid, c.hex);
  // A code that no row sends, so any store by the decoder would show. On a refusal both outputs
  // must keep what the caller put there, whereas success without an attribute sets the pointer to
  // null.
  ber_int_t code = -99;
  char *attr = nullptr;
  EXPECT_EQ(ldap_parse_sortresponse_control(ld_, ctrl.get(), &code, &attr), c.rc);
  EXPECT_EQ(ld_->ld_errno, c.rc);
  EXPECT_EQ(code, -99);
  EXPECT_EQ(attr, nullptr);
}

// The OID is compared before the value is looked at: "ff" under another OID gives not found, not a
// decoding error. AttributeRunsPastTheSequence has its two text bytes behind the end of a
// five-byte sequence. AttributeWithNul has correct lengths, but a NUL inside the name would cut
// short the C string handed back.
INSTANTIATE_TEST_SUITE_P(Cases, SortRefusal, ::testing::Values(
    SortRefusalCase{"AnotherOid", LDAP_CONTROL_SORTREQUEST, "3003""0a0100",
                    LDAP_CONTROL_NOT_FOUND},
    SortRefusalCase{"AnotherOidIsNotDecoded", LDAP_CONTROL_VLVRESPONSE, "ff",
                    LDAP_CONTROL_NOT_FOUND},
    SortRefusalCase{"NoValue", LDAP_CONTROL_SORTRESPONSE, nullptr, LDAP_DECODING_ERROR},
    SortRefusalCase{"EmptySequence", LDAP_CONTROL_SORTRESPONSE, "3000", LDAP_DECODING_ERROR},
    SortRefusalCase{"IntegerForEnumerated", LDAP_CONTROL_SORTRESPONSE, "3003""020100",
                    LDAP_DECODING_ERROR},
    SortRefusalCase{"CodeRunsPastTheValue", LDAP_CONTROL_SORTRESPONSE, "3003""0a02",
                    LDAP_DECODING_ERROR},
    SortRefusalCase{"AttributeRunsPastTheSequence", LDAP_CONTROL_SORTRESPONSE,
                    "3005""0a0110""8002""636e", LDAP_DECODING_ERROR},
    SortRefusalCase{"AttributeWithNul", LDAP_CONTROL_SORTRESPONSE, "3007""0a0110""8002""6300",
                    LDAP_DECODING_ERROR}),
    vds_test::ByName());

TEST_F(CodecTest, SortResultArguments) {
  ReceivedControl ctrl(LDAP_CONTROL_SORTRESPONSE, FromHex("3003""0a0100"));
  ber_int_t code;
  EXPECT_EQ(ldap_parse_sortresponse_control(nullptr, ctrl.get(), &code, nullptr),
            LDAP_PARAM_ERROR);
  // A null control is an argument error, unlike a control with another OID, which is reported as
  // not found.
  EXPECT_EQ(ldap_parse_sortresponse_control(ld_, nullptr, &code, nullptr), LDAP_PARAM_ERROR);
  EXPECT_EQ(ld_->ld_errno, LDAP_PARAM_ERROR);
}

}  // namespace
