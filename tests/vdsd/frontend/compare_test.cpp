// The compare request in the frontend: the compare against an entry in memory with its access
// and assertion rules, the built-in entries, the attributes no stored entry holds, and
// hasSubordinates.
#include "access/access.h"
#include "case_name.h"
#include "core/filter.h"
#include "schema/attribute_description.h"
#include "model/value.h"
#include "schema/assertion.h"
#include "schema/attribute_type.h"
#include "update_fixture.h"

namespace frontend_test {
namespace {

// The access levels the test type grants (every level when empty).
AccessLevel granted_up_to = VDS_ACL_MANAGE;

// The low four bits of the requested access hold its level, so the mask drops the modifier bits
// above them before the comparison. Returning 1 grants and 0 denies. With granted_up_to at
// VDS_ACL_DISCLOSE, for instance, a request for compare access is denied.
int grant_up_to(Operation *, Entry *, AttributeDescription *, berval *, AccessLevel access,
                AccessCheckCache *, PrivilegeMask *) {
  return (access & 0xf) <= granted_up_to ? 1 : 0;
}

class Compare : public UpdateTest {
 protected:
  void SetUp() override {
    UpdateTest::SetUp();
    // The level is a global that outlives a test, so each test starts again from full access,
    // whatever the one before it had set.
    granted_up_to = VDS_ACL_MANAGE;
    core_test::memdb_type()->bi_access_allowed = grant_up_to;
  }
  // An assertion of the type and value, normalized as the decoder does.
  AttributeAssertion *Assert(const char *type, const char *value) {
    // Releases the value of the previous call, so a test may call Assert repeatedly. The result
    // points at the one member ava_, so a new call also overwrites the assertion returned earlier.
    if (!BER_BVISNULL(&ava_.ava_value)) ber_memfree(ava_.ava_value.bv_val);
    ava_ = AttributeAssertion{};
    const char *text = nullptr;
    EXPECT_EQ(vds_str2ad(type, &ava_.ava_desc, &text), 0) << type;
    berval v;
    // The berval borrows the caller's string without copying it. Only the normalized value written
    // to ava_ is allocated and has to be freed.
    ber_str2bv(value, 0, 0, &v);
    EXPECT_EQ(asserted_value_validate_normalize(ava_.ava_desc, ava_.ava_desc->ad_type->sat_equality,
                                                VDS_MR_EQUALITY | VDS_MR_VALUE_OF_ASSERTION_SYNTAX,
                                                &v, &ava_.ava_value, &text, nullptr),
              0);
    return &ava_;
  }
  void TearDown() override {
    if (!BER_BVISNULL(&ava_.ava_value)) ber_memfree(ava_.ava_value.bv_val);
    UpdateTest::TearDown();
  }
  // Runs the frontend's compare: the code sent.
  int Run(const char *ndn, const char *type, const char *value) {
    // Drops earlier replies so that the count below covers this request alone, which lets one test
    // call Run more than once.
    sent().clear();
    auto t = Op(LDAP_REQ_COMPARE, ndn);
    t->op()->orc_assertion = Assert(type, value);
    Reply rs{};
    fe_op_compare(t->op(), &rs);
    EXPECT_EQ(sent().size(), 1u);
    // With no reply there is nothing to read a code from. The -1 matches no expected code, so the
    // caller's comparison fails too.
    return sent().empty() ? -1 : sent().back().err;
  }
  AttributeAssertion ava_{};
};

// One compare made directly against an entry, with the highest access level granted. The codes are
// LDAP results: 6 compareTrue, 5 compareFalse, 16 noSuchAttribute, 50 insufficientAccessRights, 32
// noSuchObject.
struct EntryCase {
  const char *name;
  const char *type;
  const char *value;
  AccessLevel granted;
  int code;
};

class CompareEntry : public Compare, public ::testing::WithParamInterface<EntryCase> {};

TEST_P(CompareEntry, AgainstAnEntryInMemory) {
  const EntryCase &c = GetParam();
  Entry *e = put_entry(db(), "dn: cn=tagged,dc=x\ncn;lang-en: Tagged\ndescription: d\n");
  granted_up_to = c.granted;
  auto t = Op(LDAP_REQ_COMPARE, "cn=tagged,dc=x");
  // vds_compare_entry is called here without going through fe_op_compare, so the test selects the
  // database itself.
  t->op()->o_bd = db();
  EXPECT_EQ(vds_compare_entry(t->op(), e, Assert(c.type, c.value)), c.code);
}

// An assertion on cn also reaches the stored cn;lang-en, and "tagged" equals "Tagged" after
// normalization. The denials come in two grades: VDS_ACL_AUTH is too low to compare but still
// discloses the entry, giving 50, while VDS_ACL_NONE gives 32. With no access the missing sn
// answers 32 as well, not 16, so the reply doesn't tell whether the attribute exists.
INSTANTIATE_TEST_SUITE_P(
    Cases, CompareEntry,
    ::testing::Values(EntryCase{"ValueInATaggedSubtype", "cn", "tagged", VDS_ACL_MANAGE, 6},
                      EntryCase{"OtherValue", "cn", "other", VDS_ACL_MANAGE, 5},
                      EntryCase{"AttributeAbsent", "sn", "x", VDS_ACL_MANAGE, 16},
                      EntryCase{"NoCompareAccess", "description", "d", VDS_ACL_AUTH, 50},
                      EntryCase{"NotEvenDisclose", "description", "d", VDS_ACL_NONE, 32},
                      EntryCase{"AbsentAndUndisclosed", "sn", "x", VDS_ACL_NONE, 32}),
    vds_test::ByName());

TEST_F(Compare, FailingAssertionComesAfterTheAccessCheck) {
  Entry *e = put_entry(db(), "dn: cn=tagged,dc=x\ncn: Tagged\n");
  auto t = Op(LDAP_REQ_COMPARE, "cn=tagged,dc=x");
  t->op()->o_bd = db();
  Filter *f = str2filter_x(t->op(), "(cn=nomatch)");
  ASSERT_NE(f, nullptr);
  // No control is decoded in this test, so both halves are filled in by hand: the state flag says
  // the assertion control is present, and the slot with the same id carries its filter.
  t->op()->o_ctrl_flags[vds_cids.sc_assert] = VDS_CONTROL_CRITICAL;
  t->op()->o_controls[vds_cids.sc_assert] = f;
  EXPECT_EQ(vds_compare_entry(t->op(), e, Assert("cn", "tagged")), 122);
  // The filter still fails, yet the code changes from 122 (assertionFailed) to 50. Access is
  // therefore decided first, and a client that may not compare learns nothing about the filter's
  // outcome.
  granted_up_to = VDS_ACL_DISCLOSE;
  EXPECT_EQ(vds_compare_entry(t->op(), e, Assert("cn", "tagged")), 50);
  filter_free_x(t->op(), f, 1);
}

// One request through the whole frontend, run with full access, with the result code and
// diagnostic text it must produce.
struct FrontCase {
  const char *name;
  const char *ndn;
  const char *type;
  const char *value;
  int code;
  const char *text;
};

class CompareFrontend : public Compare, public ::testing::WithParamInterface<FrontCase> {};

TEST_P(CompareFrontend, Answers) {
  const FrontCase &c = GetParam();
  EXPECT_EQ(Run(c.ndn, c.type, c.value), c.code);
  EXPECT_EQ(sent().back().text, c.text);
}

// The empty DN names the root DSE. hasSubordinates is answered from the tree: for the leaf,
// "FALSE" compares true (6) and "TRUE" compares false (5), and for the parent it is the reverse.
// Code 53 is unwillingToPerform.
INSTANTIATE_TEST_SUITE_P(
    Cases, CompareFrontend,
    ::testing::Values(
        FrontCase{"RootDseObjectClass", "", "objectClass", "top", 6, ""},
        FrontCase{"RootDseOtherClass", "", "objectClass", "subschema", 5, ""},
        FrontCase{"SubschemaObjectClass", "cn=subschema", "objectClass", "subschema", 6, ""},
        FrontCase{"EntryDn", "cn=leaf,dc=x", "entryDN", "cn=leaf,dc=x", 53,
                  "entryDN compare not supported"},
        FrontCase{"SubschemaSubentry", "cn=leaf,dc=x", "subschemaSubentry", "cn=subschema", 53,
                  "subschemaSubentry compare not supported"},
        FrontCase{"LeafHasNoSubordinates", "cn=leaf,dc=x", "hasSubordinates", "FALSE", 6, ""},
        FrontCase{"LeafHasSubordinatesTrue", "cn=leaf,dc=x", "hasSubordinates", "TRUE", 5, ""},
        FrontCase{"ParentHasSubordinates", "cn=parent,dc=x", "hasSubordinates", "TRUE", 6, ""},
        FrontCase{"ParentHasSubordinatesFalse", "cn=parent,dc=x", "hasSubordinates", "FALSE", 5,
                  ""},
        FrontCase{"StoredValue", "cn=leaf,dc=x", "description", "PLAIN", 6, ""},
        FrontCase{"OtherStoredValue", "cn=leaf,dc=x", "description", "fancy", 5, ""},
        FrontCase{"AttributeTheEntryLacks", "cn=leaf,dc=x", "sn", "x", 16, ""},
        FrontCase{"NoSuchEntry", "cn=none,dc=x", "cn", "x", 32, ""}),
    vds_test::ByName());

TEST_F(Compare, ReplicaRefusesDontUseCopy) {
  db()->be_flags |= VDS_DBFLAG_SHADOW;
  auto t = Op(LDAP_REQ_COMPARE, "cn=leaf,dc=x");
  t->op()->orc_assertion = Assert("cn", "leaf");
  // The control is only non-critical, but the shadow database still refuses the request instead of
  // answering from its copy.
  t->op()->o_ctrl_flags[vds_cids.sc_dontUseCopy] = VDS_CONTROL_NONCRITICAL;
  Reply rs{};
  fe_op_compare(t->op(), &rs);
  ASSERT_EQ(sent().size(), 1u);
  EXPECT_EQ(sent()[0].err, 53);
  EXPECT_EQ(sent()[0].text, "copy not used");
}

TEST_F(Compare, UndisclosedEntryIsNoSuchObject) {
  granted_up_to = VDS_ACL_NONE;
  EXPECT_EQ(Run("cn=leaf,dc=x", "description", "plain"), 32);
  // The computed attribute must hide the entry just as the stored one does, or it would reveal
  // that the entry exists.
  EXPECT_EQ(Run("cn=leaf,dc=x", "hasSubordinates", "TRUE"), 32);
}

}  // namespace
}  // namespace frontend_test
