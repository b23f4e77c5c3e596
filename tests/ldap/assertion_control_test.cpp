// Assertion: the filter's encoding as the value, and the refusals of the encoder.
#include <gtest/gtest.h>

#include <string>

#include "ldap/codec_support.h"

namespace {

using ber_test::HexOf;
using ldap_test::CodecTable;
using ldap_test::CodecTest;
using ldap_test::Taken;

// One row of the table: a filter string with the code the encoder must return and, for a success,
// the BER bytes it must produce.
struct AssertionCase {
  const char *name;
  const char *filter;
  int rc;
  const char *hex;  // when rc is 0
};
using AssertionValue = CodecTable<AssertionCase>;

TEST_P(AssertionValue, EncodesTheFilter) {
  const AssertionCase &c = GetParam();
  // A code left by an earlier call does not survive a success.
  ld_->ld_errno = LDAP_FILTER_ERROR;
  // Starts out null so that the rows that fail can show that no value was left behind.
  struct berval value = BER_BVNULL;
  EXPECT_EQ(ldap_create_assertion_control_value(ld_, c.filter, &value), c.rc);
  EXPECT_EQ(ld_->ld_errno, c.rc);
  if (c.rc == LDAP_SUCCESS) {
    EXPECT_EQ(HexOf(Taken(&value)), c.hex);
  } else {
    EXPECT_EQ(value.bv_val, nullptr);
  }
}

// In the Equality row, a3 07 announces seven bytes: 04 02 "cn" takes four and 04 01 "a" three. The
// And row wraps the two rows above it, 9 + 4 = 13 bytes, hence a0 0d.
INSTANTIATE_TEST_SUITE_P(Cases, AssertionValue, ::testing::Values(
    AssertionCase{"Equality", "(cn=a)", 0, "a307""0402636e""040161"},
    AssertionCase{"Presence", "(sn=*)", 0, "8702736e"},
    AssertionCase{"And", "(&(cn=a)(sn=*))", 0, "a00d""a307""0402636e""040161""8702736e"},
    AssertionCase{"Missing", nullptr, LDAP_PARAM_ERROR, nullptr},
    AssertionCase{"Empty", "", LDAP_PARAM_ERROR, nullptr},
    AssertionCase{"Unbalanced", "(cn=a", LDAP_ENCODING_ERROR, nullptr},
    AssertionCase{"BadEscape", "(cn=\\zz)", LDAP_ENCODING_ERROR, nullptr}),
    vds_test::ByName());

TEST_F(CodecTest, AssertionControlCarriesTheCallersCriticality) {
  for (int critical : {0, 1}) {
    LDAPControl *ctrl = nullptr;
    ASSERT_EQ(ldap_create_assertion_control(ld_, "(cn=a)", critical, &ctrl), LDAP_SUCCESS);
    EXPECT_STREQ(ctrl->ldctl_oid, "1.3.6.1.1.12");
    EXPECT_EQ(ctrl->ldctl_critical, critical);
    // Read in place rather than taken over, because the control owns its value and
    // ldap_control_free releases both.
    EXPECT_EQ(HexOf(ctrl->ldctl_value.bv_val, ctrl->ldctl_value.bv_len), "a307""0402636e""040161");
    ldap_control_free(ctrl);
  }
  LDAPControl *ctrl = nullptr;
  // The filter lacks its closing parenthesis. The encoder's code must come through unchanged, and
  // the caller's pointer must stay null.
  EXPECT_EQ(ldap_create_assertion_control(ld_, "(cn=a", 1, &ctrl), LDAP_ENCODING_ERROR);
  EXPECT_EQ(ctrl, nullptr);
  EXPECT_EQ(ldap_create_assertion_control(ld_, "(cn=a)", 1, nullptr), LDAP_PARAM_ERROR);
  EXPECT_EQ(ldap_create_assertion_control_value(ld_, "(cn=a)", nullptr), LDAP_PARAM_ERROR);
  // Left unset, since only the return code of the call with no handle is looked at.
  struct berval value;
  EXPECT_EQ(ldap_create_assertion_control_value(nullptr, "(cn=a)", &value), LDAP_PARAM_ERROR);
}

}  // namespace
