// The control constructors: each wraps its value under its OID with the criticality the
// control asks for, and a missing place for the control is refused.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "ldap/codec_support.h"

namespace {

using ber_test::HexOf;
using ldap_test::CodecTable;

using Make = std::function<int(LDAP *, int critical, LDAPControl **)>;

// One row of the table. The lambda in make brings constructors with different parameters to one
// signature; those that take no criticality ignore the argument, and their two expected values are
// equal.
struct ConstructorCase {
  const char *name;
  Make make;
  const char *oid;
  int critical0, critical1;  // the control's criticality when asked for 0 and for 1
  // A null pointer marks a control without value, since the test branches on null and not on an
  // empty string.
  const char *hex;           // the value; empty: none
};
using Constructor = CodecTable<ConstructorCase>;

TEST_P(Constructor, WrapsTheValueUnderItsOid) {
  const ConstructorCase &c = GetParam();
  for (int asked : {0, 1}) {
    SCOPED_TRACE(asked);
    LDAPControl *ctrl = nullptr;
    // Preset to an error, so that the success read afterwards must have been stored by the
    // constructor.
    ld_->ld_errno = LDAP_OTHER;
    ASSERT_EQ(c.make(ld_, asked, &ctrl), LDAP_SUCCESS);
    EXPECT_EQ(ld_->ld_errno, LDAP_SUCCESS);
    ASSERT_NE(ctrl, nullptr);
    EXPECT_STREQ(ctrl->ldctl_oid, c.oid);
    EXPECT_EQ(ctrl->ldctl_critical, asked ? c.critical1 : c.critical0);
    if (c.hex == nullptr) {
      EXPECT_EQ(ctrl->ldctl_value.bv_val, nullptr);
    } else {
      EXPECT_EQ(HexOf(ctrl->ldctl_value.bv_val, ctrl->ldctl_value.bv_len), c.hex);
    }
    ldap_control_free(ctrl);
  }
  if (std::string(c.name) != "PasswordPolicy") {  // checked as a programming error there
    // Preset to success for the opposite reason: the error below must come from this call.
    ld_->ld_errno = LDAP_SUCCESS;
    EXPECT_EQ(c.make(ld_, 0, nullptr), LDAP_PARAM_ERROR);
    EXPECT_EQ(ld_->ld_errno, LDAP_PARAM_ERROR);
  }
}

// The structures take plain char pointers, so the name sits in a writable array. It serves the
// sort key as well as both parts of the deref specification.
char kCn[] = "cn";
char *kCnList[] = {kCn, nullptr};
SortKey kSortKey = {kCn, nullptr, 0};
SortKey *kSortKeys[] = {&kSortKey, nullptr};
// After the leading 0 come the before count 0, the after count 1, the offset 1 and the content
// count 0, which the expected bytes show in this order. The null attribute value selects the form
// by offset, the a006 part.
VlvRequest kVlv = {0, 0, 1, 1, 0, nullptr, nullptr};
// The list ends at the entry whose attribute is null, not at a null pointer.
DerefSpec kDeref[] = {{kCn, kCnList}, {nullptr, nullptr}};

// The expected values are whole BER elements, so a changed argument also changes the enclosing
// lengths. For Page, 020102 is the size 2 and 0400 the empty cookie written for null, 3 + 2 = 5
// bytes after 30. Sort leaves out the null matching rule and the unset reverse flag.
// SessionTracking writes its null identifier as an empty string, 0400. Assertion is the bare
// presence filter, tag 87 with the two bytes of "cn".
INSTANTIATE_TEST_SUITE_P(Cases, Constructor, ::testing::Values(
    ConstructorCase{"Page",
                    [](LDAP *ld, int crit, LDAPControl **c) {
                      return ldap_create_page_control(ld, 2, nullptr, crit, c);
                    },
                    "1.2.840.113556.1.4.319", 0, 1, "3005""020102""0400"},
    ConstructorCase{"Sort",
                    [](LDAP *ld, int crit, LDAPControl **c) {
                      return ldap_create_sort_control(ld, kSortKeys, crit, c);
                    },
                    "1.2.840.113556.1.4.473", 0, 1, "3006""3004""0402636e"},
    ConstructorCase{"Vlv",
                    [](LDAP *ld, int, LDAPControl **c) {
                      return ldap_create_vlv_control(ld, &kVlv, c);
                    },
                    "2.16.840.1.113730.3.4.9", 1, 1, "300e""020100""020101""a006""020101""020100"},
    ConstructorCase{"PasswordPolicy",
                    [](LDAP *ld, int, LDAPControl **c) {
                      return ldap_create_passwordpolicy_control(ld, c);
                    },
                    "1.3.6.1.4.1.42.2.27.8.5.1", 0, 0, nullptr},
    ConstructorCase{"SessionTracking",
                    [](LDAP *ld, int, LDAPControl **c) {
                      return ldap_create_session_tracking_control(ld, "ip", "h", "1", nullptr, c);
                    },
                    "1.3.6.1.4.1.21008.108.63.1", 0, 0, "300c""04026970""040168""040131""0400"},
    ConstructorCase{"Assertion",
                    [](LDAP *ld, int crit, LDAPControl **c) {
                      return ldap_create_assertion_control(ld, "(cn=*)", crit, c);
                    },
                    "1.3.6.1.1.12", 0, 1, "8702636e"},
    ConstructorCase{"Deref",
                    [](LDAP *ld, int crit, LDAPControl **c) {
                      return ldap_create_deref_control(ld, kDeref, crit, c);
                    },
                    "1.3.6.1.4.1.4203.666.5.16", 0, 1, "300c""300a""0402636e""3004""0402636e"}),
    vds_test::ByName());

TEST(Constructors, WithoutSessionAreRefused) {
  LDAPControl *ctrl = nullptr;
  EXPECT_EQ(ldap_create_page_control(nullptr, 1, nullptr, 0, &ctrl), LDAP_PARAM_ERROR);
  EXPECT_EQ(ldap_create_sort_control(nullptr, kSortKeys, 0, &ctrl), LDAP_PARAM_ERROR);
  EXPECT_EQ(ldap_create_vlv_control(nullptr, &kVlv, &ctrl), LDAP_PARAM_ERROR);
  EXPECT_EQ(ldap_create_session_tracking_control(nullptr, "ip", "h", "1", nullptr, &ctrl),
            LDAP_PARAM_ERROR);
  EXPECT_EQ(ldap_create_assertion_control(nullptr, "(cn=*)", 0, &ctrl), LDAP_PARAM_ERROR);
  EXPECT_EQ(ldap_create_deref_control(nullptr, kDeref, 0, &ctrl), LDAP_PARAM_ERROR);
  // All the calls above share this pointer, so one check at the end shows that none of them stored
  // a control.
  EXPECT_EQ(ctrl, nullptr);
}

}  // namespace
