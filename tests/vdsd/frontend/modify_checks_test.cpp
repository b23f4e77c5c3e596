// The checks of change lists: every refusal of vds_mods_check, the obsolete and
// no-user-modification rules with and without the relax control, and repeated descriptions.
#include "update_fixture.h"
#include "case_name.h"

namespace frontend_test {
namespace {

using ::testing::ElementsAre;

// Change lists built from ModRow rows run through the checks a modify or add request must pass.
// Each parameterised suite pairs a case struct with one test body, and the plain tests look at the
// resolved list itself. ModList::Check goes first, because it resolves the attribute descriptions
// and fills in the counts and normalised values; the obsolete, no-user-modification and
// repeated-description checks then take the same list from head(). All of them return 0 or an LDAP
// result code, with the refusal text handed back separately.
struct CheckCase {
  const char *name;
  // Order matters: FailureAfterGoodChanges puts a valid cn row before the unknown type, and the
  // text names the second row, so a good change doesn't end the walk.
  std::vector<ModRow> rows;
  // LDAP result codes: 17 undefined attribute type, 19 constraint violation, 20 attribute or value
  // exists, 21 invalid syntax.
  int code;
  const char *text;
};

class ModsCheck : public UpdateTest, public ::testing::WithParamInterface<CheckCase> {};

TEST_P(ModsCheck, RefusesWithCodeAndText) {
  auto t = Op(LDAP_REQ_MODIFY, "cn=leaf,dc=x");
  ModList mods(GetParam().rows);
  std::string text;
  EXPECT_EQ(mods.Check(t->op(), &text), GetParam().code);
  EXPECT_EQ(text, GetParam().text);
}

// Value numbers in the texts count from zero: with {"1", "x"} the second value is the bad one and
// is reported as #1. A type the schema knows is named in the schema's spelling, so DESCRIPTION
// comes back as description, while an unknown type is echoed as it was given. "Foo" and "foo"
// collide because both normalise to "foo".
INSTANTIATE_TEST_SUITE_P(
    Cases, ModsCheck,
    ::testing::Values(
        CheckCase{"UnknownType", {{LDAP_MOD_ADD, "bogus", {"x"}}}, 17,
                  "bogus: attribute type undefined"},
        CheckCase{"CertificateWithoutBinary", {{LDAP_MOD_ADD, "userCertificate", {"x"}}}, 17,
                  "userCertificate: requires ;binary transfer"},
        // The resolver refuses ";binary" on a type whose syntax does not take it.
        CheckCase{"BinaryOnDirectoryString", {{LDAP_MOD_ADD, "cn;binary", {"x"}}}, 17,
                  "cn;binary: option \"binary\" not supported with type"},
        CheckCase{"TagRange", {{LDAP_MOD_ADD, "cn;lang-", {"x"}}}, 17,
                  "cn;lang-: inappropriate use of tag range option"},
        CheckCase{"IncrementOfText", {{LDAP_MOD_INCREMENT, "cn", {"5"}}}, 19,
                  "cn: attribute syntax inappropriate for increment"},
        CheckCase{"SecondValueInvalid", {{LDAP_MOD_ADD, "counter", {"1", "x"}}}, 21,
                  "counter: value #1 invalid per syntax"},
        CheckCase{"TwoValuesOfSingleValued", {{LDAP_MOD_REPLACE, "singleName", {"a", "b"}}}, 19,
                  "singleName: multiple values provided"},
        CheckCase{"ValuesDifferingInCase", {{LDAP_MOD_ADD, "DESCRIPTION", {"Foo", "foo"}}}, 20,
                  "description: value #0 provided more than once"},
        CheckCase{"FailureAfterGoodChanges",
                  {{LDAP_MOD_ADD, "cn", {"a"}}, {LDAP_MOD_ADD, "nothere", {"b"}}}, 17,
                  "nothere: attribute type undefined"}),
    vds_test::ByName());

// Takes a list that passes and follows sml_link from change to change; the links keep the order of
// the rows.
TEST_F(UpdateTest, ModsCheckResolvesCountsAndNormalises) {
  auto t = Op(LDAP_REQ_MODIFY, "cn=leaf,dc=x");
  ModList mods({{LDAP_MOD_DELETE, "description", {"Foo", "foo"}},
                {LDAP_MOD_REPLACE, "cn", {}, true},
                {LDAP_MOD_ADD, "seeAlso", {"CN=A, DC=X"}}});
  std::string text;
  ASSERT_EQ(mods.Check(t->op(), &text), 0) << text;
  Modification *del = mods.head();
  // A delete may name values that differ only in case.
  EXPECT_EQ(del->sm_numvals, 2u);
  // Must stop the test when null, since the next line reads the first element.
  ASSERT_NE(del->sml_nvalues, nullptr);
  EXPECT_EQ(std::string(del->sml_nvalues[0].bv_val), "foo");
  Modification *replace = del->sml_link;
  EXPECT_EQ(replace->sm_numvals, 0u);
  // A change without values has a null array, not an empty one, so code that walks normalised
  // values has to test the pointer first.
  EXPECT_EQ(replace->sml_nvalues, nullptr);
  // A DN value is replaced by its pretty form and normalized beside it.
  Modification *see = replace->sml_link;
  // The pretty form lowers the attribute types and drops the space but keeps the case of the
  // values: "CN=A, DC=X" becomes "cn=A,dc=X". Normalising folds the values too, giving
  // "cn=a,dc=x".
  EXPECT_EQ(std::string(see->sml_values[0].bv_val), "cn=A,dc=X");
  EXPECT_EQ(std::string(see->sml_nvalues[0].bv_val), "cn=a,dc=x");
}

struct ObsoleteCase {
  const char *name;
  ModRow row;
  bool relax;
  int code;
};

class ObsoleteCheck : public UpdateTest, public ::testing::WithParamInterface<ObsoleteCase> {};

// Without relax, an obsolete type may only be removed whole. Naming a value is refused even in a
// delete: DeleteOfValue gets 19 where DeleteWithoutValues gets 0.
TEST_P(ObsoleteCheck, OnlyRemovalUnlessRelaxed) {
  auto t = Op(LDAP_REQ_MODIFY, "cn=leaf,dc=x");
  if (GetParam().relax) SetControl(t->op(), vds_cids.sc_relax, VDS_CONTROL_CRITICAL);
  ModList mods({GetParam().row});
  std::string text;
  // The general check has to accept the obsolete type, so that a refusal below can only come from
  // the obsolete check.
  ASSERT_EQ(mods.Check(t->op(), &text), 0) << text;
  char buf[256];
  const char *out = nullptr;
  EXPECT_EQ(vds_mods_obsolete_check(t->op(), mods.head(), &out, buf, sizeof buf),
            GetParam().code);
  // A passing case has no text to compare, so only the code counts there.
  if (GetParam().code != 0) {
    EXPECT_STREQ(out, "oldName: attribute is obsolete");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ObsoleteCheck,
    ::testing::Values(ObsoleteCase{"ReplaceWithoutValues", {LDAP_MOD_REPLACE, "oldName", {}, true},
                                   false, 0},
                      ObsoleteCase{"DeleteWithoutValues", {LDAP_MOD_DELETE, "oldName", {}, true},
                                   false, 0},
                      ObsoleteCase{"ReplaceWithValue", {LDAP_MOD_REPLACE, "oldName", {"v"}},
                                   false, 19},
                      ObsoleteCase{"DeleteOfValue", {LDAP_MOD_DELETE, "oldName", {"v"}}, false,
                                   19},
                      ObsoleteCase{"AddUnderRelax", {LDAP_MOD_ADD, "oldName", {"v"}}, true, 0}),
    vds_test::ByName());

struct NoUserModCase {
  const char *name;
  const char *type;
  const char *value;
  bool relax;
  // The sml_opts value the change carries into the check; opts_after is what it must hold
  // afterwards. Under relax, modifyTimestamp goes from 0 to 0x2, so the check marks the changes it
  // lets through by relax. A refused change keeps its 0.
  short opts;
  int code;
  const char *text;
  short opts_after;
};

class NoUserModCheck : public UpdateTest, public ::testing::WithParamInterface<NoUserModCase> {};

// The text tells the two refusals apart: entryCSN is "no user modification allowed" without the
// control and "not manageable" with it, both with code 19.
TEST_P(NoUserModCheck, ManageableOnlyUnderRelax) {
  const NoUserModCase &c = GetParam();
  auto t = Op(LDAP_REQ_MODIFY, "cn=leaf,dc=x");
  if (c.relax) SetControl(t->op(), vds_cids.sc_relax, VDS_CONTROL_NONCRITICAL);
  ModList mods({{LDAP_MOD_REPLACE, c.type, {c.value}}});
  std::string text;
  ASSERT_EQ(mods.Check(t->op(), &text), 0) << text;
  // Set after ModList::Check and just before the check under test, so this is the value that check
  // sees.
  mods.head()->sml_opts = c.opts;
  char buf[256];
  const char *out = nullptr;
  EXPECT_EQ(vds_mods_no_user_mod_check(t->op(), mods.head(), &out, buf, sizeof buf), c.code);
  // A std::string can't be built from a null pointer, so a missing text is compared as an empty
  // one.
  EXPECT_EQ(out != nullptr ? std::string(out) : std::string(), c.text);
  EXPECT_EQ(mods.head()->sml_opts, c.opts_after);
}

// These values must be valid for their types: ModList::Check refuses a malformed value with 21,
// and the test would end before reaching the check it is about.
constexpr const char *kTime = "20270101000000Z";
constexpr const char *kCsn = "20270101000000.000000Z#000000#000#000000";
constexpr const char *kUuid = "12345678-1234-1234-1234-123456789abc";

// The same entryCSN change passes without relax once it carries VDS_MODOPT_SERVER, and keeps that
// option. The plain cn case passes with no option set, which shows that ordinary attributes are
// left alone.
INSTANTIATE_TEST_SUITE_P(
    Cases, NoUserModCheck,
    ::testing::Values(
        NoUserModCase{"ModifyTimestampUnderRelax", "modifyTimestamp", kTime, true, 0, 0, "", 0x2},
        NoUserModCase{"EntryCsnUnderRelax", "entryCSN", kCsn, true, 0, 19,
                      "entryCSN: no-user-modification attribute not manageable", 0},
        NoUserModCase{"StructuralClassUnderRelax", "structuralObjectClass", "top", true, 0, 19,
                      "structuralObjectClass: no-user-modification attribute not manageable", 0},
        NoUserModCase{"ModifyTimestamp", "modifyTimestamp", kTime, false, 0, 19,
                      "modifyTimestamp: no user modification allowed", 0},
        NoUserModCase{"EntryCsn", "entryCSN", kCsn, false, 0, 19,
                      "entryCSN: no user modification allowed", 0},
        NoUserModCase{"EntryUuid", "entryUUID", kUuid, false, 0, 19,
                      "entryUUID: no user modification allowed", 0},
        NoUserModCase{"CreatorsName", "creatorsName", "cn=x", false, 0, 19,
                      "creatorsName: no user modification allowed", 0},
        NoUserModCase{"MadeByTheServer", "entryCSN", kCsn, false, VDS_MODOPT_SERVER, 0, "",
                      VDS_MODOPT_SERVER},
        NoUserModCase{"UserAttribute", "cn", "a", false, 0, 0, "", 0}),
    vds_test::ByName());

// commonName is another name for cn, so the clash shows only after the descriptions are resolved.
// The sn row between the two shows that more than neighbouring changes are compared.
TEST_F(UpdateTest, RepeatedDescriptionIsRefusedByItsCanonicalName) {
  auto t = Op(LDAP_REQ_ADD, "cn=new,dc=x");
  ModList mods({{LDAP_MOD_ADD, "cn", {"a"}}, {LDAP_MOD_ADD, "sn", {"s"}},
                {LDAP_MOD_ADD, "commonName", {"b"}}});
  std::string text;
  // Passes despite the repetition: ModList::Check finds duplicate values inside one change, not
  // the same type in two changes.
  ASSERT_EQ(mods.Check(t->op(), &text), 0) << text;
  char buf[256];
  const char *out = nullptr;
  EXPECT_EQ(vds_mods_no_repl_user_mod_check(t->op(), mods.head(), &out, buf, sizeof buf), 20);
  EXPECT_STREQ(out, "attribute 'cn' provided more than once");

  // Two different types must pass. Only the code is compared, as out was already set by the first
  // call.
  ModList distinct({{LDAP_MOD_ADD, "cn", {"a"}}, {LDAP_MOD_ADD, "sn", {"s"}}});
  ASSERT_EQ(distinct.Check(t->op(), &text), 0);
  EXPECT_EQ(vds_mods_no_repl_user_mod_check(t->op(), distinct.head(), &out, buf, sizeof buf), 0);
}

}  // namespace
}  // namespace frontend_test
