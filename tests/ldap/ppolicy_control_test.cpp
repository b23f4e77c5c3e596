// Password policy: the request control, the response in a round trip, the refusals of its
// decoder and the texts of the error numbers.
#include <gtest/gtest.h>

#include <string>

#include "ldap/codec_support.h"

namespace {

using ldap_test::CodecTable;
using ldap_test::CodecTest;
using ldap_test::Encoded;
using ldap_test::ReceivedControl;

// The value must be null, meaning absent, and not merely empty. The call takes no flag for
// criticality, so the control is expected to be uncritical.
TEST_F(CodecTest, PasswordPolicyRequestHasNoValueAndIsNeverCritical) {
  LDAPControl *ctrl = nullptr;
  ld_->ld_errno = LDAP_OTHER;
  ASSERT_EQ(ldap_create_passwordpolicy_control(ld_, &ctrl), LDAP_SUCCESS);
  EXPECT_EQ(ld_->ld_errno, LDAP_SUCCESS);
  EXPECT_STREQ(ctrl->ldctl_oid, "1.3.6.1.4.1.42.2.27.8.5.1");
  EXPECT_EQ(ctrl->ldctl_critical, 0);
  EXPECT_EQ(ctrl->ldctl_value.bv_val, nullptr);
  ldap_control_free(ctrl);
}

// Marks a warning that is not sent, and is also the number the decoder reports for a missing one.
// The round trip can therefore compare its outputs with the case directly.
constexpr ber_int_t kAbsent = -1;

// What the server sends. No case sets both expire and grace, because the response has room for one
// warning, which is either of the two.
struct PolicyCase {
  const char *name;
  ber_int_t expire;  // kAbsent: not sent
  ber_int_t grace;   // kAbsent: not sent
  ber_int_t error;   // PP_noError: not sent
};
using PolicyRoundTrip = CodecTable<PolicyCase>;

// Encodes only the parts that the case contains. The tag 0x81 appears twice with different
// meanings: inside the 0xa0 warning it is the number of grace logins, directly in the sequence it
// is the error. An expiry of 3600, which is 0x0e10, is sent as 30 06 a0 04 80 02 0e 10.
TEST_P(PolicyRoundTrip, DecodesWhatWasSentAndDefaultsTheRest) {
  const PolicyCase &c = GetParam();
  ReceivedControl ctrl(LDAP_CONTROL_PASSWORDPOLICY, Encoded([&](BerElement *ber) {
                         ber_printf(ber, "{");
                         if (c.expire != kAbsent)
                           ber_printf(ber, "t{ti}", static_cast<ber_tag_t>(0xa0),
                                      static_cast<ber_tag_t>(0x80), c.expire);
                         if (c.grace != kAbsent)
                           ber_printf(ber, "t{ti}", static_cast<ber_tag_t>(0xa0),
                                      static_cast<ber_tag_t>(0x81), c.grace);
                         if (c.error != PP_noError)
                           ber_printf(ber, "te", static_cast<ber_tag_t>(0x81), c.error);
                         ber_printf(ber, "}");
                       }));
  // No case uses 77, so an output the decoder left unwritten would fail the comparison, including
  // those that must receive a default.
  ber_int_t expire = 77, grace = 77;
  auto error = static_cast<LDAPPasswordPolicyError>(77);
  ld_->ld_errno = LDAP_OTHER;
  ASSERT_EQ(ldap_parse_passwordpolicy_control(ld_, ctrl.get(), &expire, &grace, &error),
            LDAP_SUCCESS);
  EXPECT_EQ(ld_->ld_errno, LDAP_SUCCESS);
  EXPECT_EQ(expire, c.expire);
  EXPECT_EQ(grace, c.grace);
  EXPECT_EQ(error, c.error);
  // Every output is optional.
  ASSERT_EQ(ldap_parse_passwordpolicy_control(ld_, ctrl.get(), nullptr, nullptr, nullptr),
            LDAP_SUCCESS);
}

// An expiry or grace count of 0 is a real value and must not be confused with an absent one. An
// error number without a name of its own, 4711, is passed through unchanged and is not a decoding
// error.
INSTANTIATE_TEST_SUITE_P(Cases, PolicyRoundTrip, ::testing::Values(
    PolicyCase{"EmptySequence", kAbsent, kAbsent, PP_noError},
    PolicyCase{"Expiry", 3600, kAbsent, PP_noError},
    PolicyCase{"Grace", kAbsent, 2, PP_noError},
    PolicyCase{"Error", kAbsent, kAbsent, PP_passwordExpired},
    PolicyCase{"ExpiryAndError", 0, kAbsent, PP_changeAfterReset},
    PolicyCase{"GraceAndError", kAbsent, 0, PP_accountLocked},
    PolicyCase{"UnknownErrorNumber", kAbsent, kAbsent, 4711}),
    vds_test::ByName());

struct PolicyRefusalCase {
  const char *name;
  const char *hex;  // empty: a control without value
};
using PolicyRefusal = CodecTable<PolicyRefusalCase>;

// The outputs may be written only once the whole value has been decoded. "BytesThatAreNoElement"
// depends on this: it begins with a well-formed error element and fails on the byte after it, and
// the error must still read 77.
TEST_P(PolicyRefusal, WritesNoOutput) {
  const PolicyRefusalCase &c = GetParam();
  auto ctrl = ReceivedControl::FromHex(LDAP_CONTROL_PASSWORDPOLICY, c.hex);
  ber_int_t expire = 77, grace = 77;
  auto error = static_cast<LDAPPasswordPolicyError>(77);
  EXPECT_EQ(ldap_parse_passwordpolicy_control(ld_, ctrl.get(), &expire, &grace, &error),
            LDAP_DECODING_ERROR);
  EXPECT_EQ(ld_->ld_errno, LDAP_DECODING_ERROR);
  EXPECT_EQ(expire, 77);
  EXPECT_EQ(grace, 77);
  EXPECT_EQ(error, 77);
}

// In "WarningRunsPastTheSequence" the warning claims 5 bytes, but the sequence ends after 3 of
// them. The missing bytes do exist in the buffer, so the length has to be checked against the
// enclosing sequence. "ExpiryTooLong" holds a five-byte integer, which does not fit a ber_int_t.
INSTANTIATE_TEST_SUITE_P(Cases, PolicyRefusal, ::testing::Values(
    PolicyRefusalCase{"NoValue", nullptr},
    PolicyRefusalCase{"EmptyValue", ""},
    PolicyRefusalCase{"ASet", "3100"},
    PolicyRefusalCase{"UnknownElement", "3003""820100"},
    PolicyRefusalCase{"UnknownWarning", "3005""a003""820101"},
    PolicyRefusalCase{"EmptyWarning", "3002""a000"},
    PolicyRefusalCase{"WarningRunsPastTheSequence", "3005""a005""800101""810101"},
    PolicyRefusalCase{"ErrorRunsPastTheValue", "3003""8102""01"},
    PolicyRefusalCase{"BytesThatAreNoElement", "3004""810100""ff"},
    PolicyRefusalCase{"ExpiryTooLong", "3009""a007""80050100000000"}),
    vds_test::ByName());

// The number is a plain int so that a case can hold values that no enumerator names.
struct ErrTextCase {
  const char *name;
  int err;
  const char *text;
};
// Needs no session, since the text depends on the error number alone.
class ErrText : public ::testing::TestWithParam<ErrTextCase> {};

TEST_P(ErrText, NamesEachErrorNumber) {
  const ErrTextCase &c = GetParam();
  EXPECT_STREQ(ldap_passwordpolicy_err2txt(static_cast<LDAPPasswordPolicyError>(c.err)), c.text);
}

// The numbers 0 to 8 have texts, and so does 65535, which stands for no error. The values just
// outside the row, 9 and -1, must give the fallback text and not a null pointer.
INSTANTIATE_TEST_SUITE_P(Cases, ErrText, ::testing::Values(
    ErrTextCase{"Expired", 0, "Password expired"},
    ErrTextCase{"Locked", 1, "Account locked"},
    ErrTextCase{"MustChange", 2, "Password must be changed"},
    ErrTextCase{"ModNotAllowed", 3, "Policy prevents password modification"},
    ErrTextCase{"OldPassword", 4, "Policy requires old password in order to change password"},
    ErrTextCase{"Quality", 5, "Password fails quality checks"},
    ErrTextCase{"TooShort", 6, "Password is too short for policy"},
    ErrTextCase{"TooYoung", 7, "Password has been changed too recently"},
    ErrTextCase{"InHistory", 8, "New password is in list of old passwords"},
    ErrTextCase{"NoError", 65535, "No error"},
    ErrTextCase{"Nine", 9, "Unknown error code"},
    ErrTextCase{"Negative", -1, "Unknown error code"}),
    vds_test::ByName());

}  // namespace
