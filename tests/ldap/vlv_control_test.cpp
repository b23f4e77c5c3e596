// Virtual list view: the request value byte for byte, the response in a round trip and the
// refusals of its decoder.
#include <gtest/gtest.h>

#include <string>

#include "ldap/codec_support.h"

namespace {

using ber_test::FromHex;
using ber_test::HexOf;
using ldap_test::CodecTable;
using ldap_test::CodecTest;
using ldap_test::Encoded;
using ldap_test::ReceivedControl;
using ldap_test::Taken;
using ldap_test::Text;

// Null and "" mean different things in both text fields: an attrvalue of "" still selects by value
// and is sent as a string of length zero, 8100.
struct VlvValueCase {
  const char *name;
  ber_int_t before, after, offset, count;
  const char *attrvalue;  // empty: by offset
  const char *context;    // empty: none
  const char *hex;
};
using VlvValue = CodecTable<VlvValueCase>;

TEST_P(VlvValue, WritesTheTargetByOffsetOrByValue) {
  const VlvValueCase &c = GetParam();
  struct berval attrvalue, context;
  // With length 0 and no duplication, ber_str2bv measures the text and points into it, so nothing
  // has to be freed. The bervals are filled in either way; whether the request uses them is
  // decided by the pointers set below.
  ber_str2bv(c.attrvalue != nullptr ? c.attrvalue : "", 0, 0, &attrvalue);
  ber_str2bv(c.context != nullptr ? c.context : "", 0, 0, &context);
  // The leading 99 would be 020163 as an integer. None of the expected values contains it, so it
  // must not be sent.
  VlvRequest vlv{99, c.before, c.after, c.offset, c.count,
                 c.attrvalue != nullptr ? &attrvalue : nullptr,
                 c.context != nullptr ? &context : nullptr};
  struct berval value;
  ASSERT_EQ(ldap_create_vlv_control_value(ld_, &vlv, &value), LDAP_SUCCESS);
  EXPECT_EQ(HexOf(Taken(&value)), c.hex);
}

// By offset, a0 wraps offset and count, and 500 takes two octets, 01f4. By value, 81 replaces that
// group, and the offset 3 and count 4 of the request do not appear. The length after 30 covers all
// that follows: for ByOffset 3 + 3 + 8 = 14, which is 0e.
INSTANTIATE_TEST_SUITE_P(Cases, VlvValue, ::testing::Values(
    VlvValueCase{"ByOffset", 1, 2, 3, 0, nullptr, nullptr,
                 "300e""020101""020102""a006""020103""020100"},
    VlvValueCase{"ByOffsetWithContext", 0, 19, 1, 500, nullptr, "ctx",
                 "3014""020100""020113""a007""020101""020201f4""0403637478"},
    VlvValueCase{"ByValueIgnoresOffsetAndCount", 1, 2, 3, 4, "m", "ctx",
                 "300e""020101""020102""81016d""0403637478"},
    VlvValueCase{"ByEmptyValue", 0, 0, 3, 4, "", nullptr, "3008""020100""020100""8100"}),
    vds_test::ByName());

// The request is zeroed except for the offset and nothing in the call asks for a critical control,
// yet the flag must be 1.
TEST_F(CodecTest, VlvRequestIsAlwaysCritical) {
  VlvRequest vlv{};
  vlv.vlv_offset = 1;
  LDAPControl *ctrl = nullptr;
  ASSERT_EQ(ldap_create_vlv_control(ld_, &vlv, &ctrl), LDAP_SUCCESS);
  EXPECT_STREQ(ctrl->ldctl_oid, "2.16.840.1.113730.3.4.9");
  EXPECT_EQ(ctrl->ldctl_critical, 1);
  EXPECT_EQ(HexOf(ctrl->ldctl_value.bv_val, ctrl->ldctl_value.bv_len),
            "300e""020100""020100""a006""020101""020100");
  ldap_control_free(ctrl);

  struct berval value;
  EXPECT_EQ(ldap_create_vlv_control_value(ld_, nullptr, &value), LDAP_PARAM_ERROR);
  EXPECT_EQ(ldap_create_vlv_control_value(ld_, &vlv, nullptr), LDAP_PARAM_ERROR);
  EXPECT_EQ(ldap_create_vlv_control_value(nullptr, &vlv, &value), LDAP_PARAM_ERROR);
  EXPECT_EQ(ldap_create_vlv_control(ld_, &vlv, nullptr), LDAP_PARAM_ERROR);
  // A refusal is also recorded in the handle, besides being returned.
  EXPECT_EQ(ld_->ld_errno, LDAP_PARAM_ERROR);
}

// A null context leaves the element out, while "" sends one of length zero. The decoder has to
// return null for the first and an empty berval for the second.
struct VlvResultCase {
  const char *name;
  ber_int_t pos, count, code;
  const char *context;  // empty: not sent
};
using VlvResult = CodecTable<VlvResultCase>;

TEST_P(VlvResult, DecodesEveryFieldAndTheContextWhenAskedFor) {
  const VlvResultCase &c = GetParam();
  ReceivedControl ctrl(LDAP_CONTROL_VLVRESPONSE, Encoded([&](BerElement *ber) {
                         // The sequence is written in three steps so that the optional context can
                         // be left out; its length is settled when the brace closes it.
                         ber_printf(ber, "{iie", c.pos, c.count, c.code);
                         if (c.context != nullptr) ber_printf(ber, "s", c.context);
                         ber_printf(ber, "}");
                       }));
  // No row uses -9, so an output that was not written shows up.
  ber_int_t pos = -9, count = -9, code = -9;
  struct berval *context = reinterpret_cast<struct berval *>(&pos);
  ASSERT_EQ(ldap_parse_vlvresponse_control(ld_, ctrl.get(), &pos, &count, &context, &code),
            LDAP_SUCCESS);
  EXPECT_EQ(pos, c.pos);
  EXPECT_EQ(count, c.count);
  EXPECT_EQ(code, c.code);
  if (c.context == nullptr) {
    EXPECT_EQ(context, nullptr);
  } else {
    ASSERT_NE(context, nullptr);
    EXPECT_EQ(Text(*context), c.context);
    // The context is handed over as an allocated berval that the caller has to free.
    ber_bvfree(context);
  }
  // Nothing asked for but the code.
  code = -9;
  // Null output pointers mean that the value is not wanted. Decoding the same control a second
  // time also shows that the first pass left its value intact.
  ASSERT_EQ(ldap_parse_vlvresponse_control(ld_, ctrl.get(), nullptr, nullptr, nullptr, &code),
            LDAP_SUCCESS);
  EXPECT_EQ(code, c.code);
}

// 300 and 70000 need two and three octets, so longer integers are covered. The codes 76 and 61 are
// data from the server: the parse itself still returns LDAP_SUCCESS.
INSTANTIATE_TEST_SUITE_P(Cases, VlvResult, ::testing::Values(
    VlvResultCase{"WithoutContext", 1, 20, 0, nullptr},
    VlvResultCase{"WithContext", 300, 70000, 0, "ctx"},
    VlvResultCase{"EmptyContext", 0, 0, 76, ""},
    VlvResultCase{"OffsetRangeError", 0, 0, 61, nullptr}),
    vds_test::ByName());

// The element after the result code has tag 80 and not 04. It is passed over without an error, and
// the context pointer, which starts non-null, must be cleared.
TEST_F(CodecTest, VlvContextWithAnotherTagIsNotRead) {
  ReceivedControl ctrl(LDAP_CONTROL_VLVRESPONSE,
                       FromHex("300d""020101""020102""0a0100""80026162"));
  struct berval *context = reinterpret_cast<struct berval *>(&context);
  ber_int_t code = -9;
  ASSERT_EQ(ldap_parse_vlvresponse_control(ld_, ctrl.get(), nullptr, nullptr, &context, &code),
            LDAP_SUCCESS);
  EXPECT_EQ(context, nullptr);
  EXPECT_EQ(code, 0);
}

struct VlvRefusalCase {
  const char *name;
  const char *oid;
  const char *hex;  // empty: a control without value
  int rc;
};
using VlvRefusal = CodecTable<VlvRefusalCase>;

// On a refusal the numbers keep the caller's values, even in NoResultCode, where position and
// count are themselves well formed. The decoder may hand out results only once everything has been
// read.
TEST_P(VlvRefusal, WritesNoOutput) {
  const VlvRefusalCase &c = GetParam();
  auto ctrl = ReceivedControl::FromHex(c.oid, c.hex);
  ber_int_t pos = -9, count = -9, code = -9;
  struct berval *context = nullptr;
  EXPECT_EQ(ldap_parse_vlvresponse_control(ld_, ctrl.get(), &pos, &count, &context, &code), c.rc);
  EXPECT_EQ(ld_->ld_errno, c.rc);
  EXPECT_EQ(pos, -9);
  EXPECT_EQ(count, -9);
  EXPECT_EQ(code, -9);
  EXPECT_EQ(context, nullptr);
}

// The value under the wrong OID is well formed, so only the OID can cause that refusal. In "0405"
// the context claims five octets and none follow. In the next row its two octets do exist, but the
// sequence length 0b ends before them. PositionTooLong has an integer of five octets, more than
// the 32 bits of ber_int_t.
INSTANTIATE_TEST_SUITE_P(Cases, VlvRefusal, ::testing::Values(
    VlvRefusalCase{"AnotherOid", LDAP_CONTROL_VLVREQUEST, "3009""020101""020102""0a0100",
                   LDAP_CONTROL_NOT_FOUND},
    VlvRefusalCase{"NoValue", LDAP_CONTROL_VLVRESPONSE, nullptr, LDAP_DECODING_ERROR},
    VlvRefusalCase{"NoResultCode", LDAP_CONTROL_VLVRESPONSE, "3006""020101""020102",
                   LDAP_DECODING_ERROR},
    VlvRefusalCase{"IntegerForEnumerated", LDAP_CONTROL_VLVRESPONSE,
                   "3009""020101""020102""020100", LDAP_DECODING_ERROR},
    VlvRefusalCase{"ContextRunsPastTheValue", LDAP_CONTROL_VLVRESPONSE,
                   "300b""020101""020102""0a0100""0405", LDAP_DECODING_ERROR},
    VlvRefusalCase{"ContextRunsPastTheSequence", LDAP_CONTROL_VLVRESPONSE,
                   "300b""020101""020102""0a0100""0402""6162", LDAP_DECODING_ERROR},
    VlvRefusalCase{"PositionTooLong", LDAP_CONTROL_VLVRESPONSE,
                   "300d""02050100000000""020102""0a0100", LDAP_DECODING_ERROR}),
    vds_test::ByName());

// A missing control is a parameter error, unlike one with another OID, which gives
// LDAP_CONTROL_NOT_FOUND.
TEST_F(CodecTest, VlvResultArguments) {
  ber_int_t code;
  EXPECT_EQ(ldap_parse_vlvresponse_control(ld_, nullptr, nullptr, nullptr, nullptr, &code),
            LDAP_PARAM_ERROR);
  EXPECT_EQ(ldap_parse_vlvresponse_control(nullptr, nullptr, nullptr, nullptr, nullptr, &code),
            LDAP_PARAM_ERROR);
}

}  // namespace
