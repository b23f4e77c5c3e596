// Checking entries against the schema: single values, collective types, object classes and the
// structural class, content rules, required and allowed types and the naming attributes, with
// their codes and texts; the structural class of a class set or of a change list, and the test
// whether classes allow a type.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "case_name.h"
#include "core/backend.h"
#include "core/operation.h"
#include "core/schema_check.h"
#include "model/modification.h"
#include "vdsd/model/model_fixture.h"

namespace {

using model_test::Bv;
using model_test::ModelTest;
using model_test::PoolEntry;
using model_test::Str;
using model_test::Texts;
using model_test::Values;
using Strings = std::vector<std::string>;

// An attribute of the entry a case checks.
struct Present {
  // An attribute description as Ad() takes it, so it may carry options: "cn;lang-en" is as valid
  // here as "cn".
  const char *desc;
  Strings values;
};

// The model's small schema with the structural class attribute, glue, and classes and rules
// for each check.
class SchemaCheck : public ModelTest {
 protected:
  // The order below matters: attribute types first, then the classes whose MUST and MAY lists name
  // them, then the content rules that refer to both, and last the global pointers that are looked
  // up by name.
  void SetUp() override {
    ModelTest::SetUp();
    // These types must be registered before the classes: concreteThing lists c-l and oldName in
    // its MAY, and the entries need structuralObjectClass before a description for it can be made.
    for (const char *def : {
             "( 2.5.21.9 NAME 'structuralObjectClass' EQUALITY objectIdentifierMatch SYNTAX "
             MT_SYN_OID " SINGLE-VALUE NO-USER-MODIFICATION USAGE directoryOperation )",
             "( 2.5.4.7.1 NAME 'c-l' SUP name COLLECTIVE )",
             "( 1.3.6.1.4.1.99999.1.41 NAME 'oldName' OBSOLETE SUP name )",
         }) {
      ASSERT_EQ(register_at(def, nullptr, 0), 0) << def;
    }
    // Superclasses come before the classes derived from them: organization before orgPerson,
    // abstractThing before concreteThing, abstractAux before auxOfAbstract. Keep that order when
    // adding a class. Classes such as person, which are used but not defined here, come from the
    // base fixture.
    for (const char *def : {
             "( 1.3.6.1.4.1.4203.666.3.4 NAME 'glue' SUP top STRUCTURAL )",
             "( 2.5.6.4 NAME 'organization' SUP top STRUCTURAL MUST o MAY ( description $ "
             "seeAlso ) )",
             "( 2.5.6.7 NAME 'organizationalPerson' SUP person STRUCTURAL MAY ( ou $ uid ) )",
             "( 1.3.6.1.4.1.99999.3.1 NAME 'orgPerson' SUP ( person $ organization ) "
             "STRUCTURAL )",
             "( 1.3.6.1.4.1.99999.3.2 NAME 'uidObject' SUP top AUXILIARY MUST uid )",
             "( 1.3.6.1.4.1.99999.3.3 NAME 'abstractThing' SUP top ABSTRACT MAY description )",
             "( 1.3.6.1.4.1.99999.3.4 NAME 'concreteThing' SUP abstractThing STRUCTURAL MUST cn "
             "MAY ( dc $ oldName $ noEquality $ c-l $ createTimestamp ) )",
             "( 1.3.6.1.4.1.99999.3.5 NAME 'oldClass' OBSOLETE SUP top AUXILIARY )",
             "( 1.3.6.1.4.1.99999.3.6 NAME 'oldStructural' OBSOLETE SUP top STRUCTURAL MUST cn )",
             "( 1.3.6.1.4.1.99999.3.7 NAME 'named' SUP top AUXILIARY MAY name )",
             "( 1.3.6.1.4.1.99999.3.8 NAME 'otherAux' SUP top AUXILIARY MAY description )",
             "( 1.3.6.1.4.1.99999.3.9 NAME 'abstractAux' SUP top ABSTRACT MAY uidNumber )",
             "( 1.3.6.1.4.1.99999.3.10 NAME 'auxOfAbstract' SUP abstractAux AUXILIARY )",
             "( 1.3.6.1.4.1.99999.3.11 NAME 'ruledThing' SUP top STRUCTURAL MUST cn )",
             "( 1.3.6.1.4.1.99999.3.12 NAME 'domainThing' SUP top STRUCTURAL MUST dc )",
         }) {
      ASSERT_EQ(register_oc(def, nullptr, 0), 0) << def;
    }
    AddRule("( 2.5.6.4 NAME 'orgRule' AUX uidObject MUST description MAY uid NOT seeAlso )");
    AddRule("( 1.3.6.1.4.1.99999.3.11 NAME 'oldRule' OBSOLETE )");
    // The check works through descriptions and classes kept in the global schema, not through
    // names, so these are filled in by hand once the definitions exist.
    ASSERT_EQ(vds_str2ad("structuralObjectClass", &vds_schema.si_ad_structuralObjectClass,
                         &text_),
              0);
    vds_schema.si_oc_top = oc_find("top");
    vds_schema.si_oc_glue = oc_find("glue");
    vds_schema.si_oc_subentry = oc_find("subentry");
    // The definition strings have no way to express these two properties, so the flag bits are set
    // on the registered classes directly.
    vds_schema.si_oc_glue->soc_flags |= VDS_OC_GLUE;
    vds_schema.si_oc_subentry->soc_flags |= VDS_OC_SUBENTRY;
  }

  // Parses and registers one content rule. The ASSERT macros leave only this helper when they
  // fail, so SetUp itself would carry on after a bad rule.
  void AddRule(const char *def) {
    int code = 0;
    const char *err = nullptr;
    LDAPContentRule *cr = ldap_str2contentrule(def, &code, &err, LDAP_SCHEMA_LENIENT);
    ASSERT_NE(cr, nullptr) << def;
    ASSERT_EQ(cr_add(cr, 1, nullptr, &err), 0) << def << ": " << err;
    // Releases just the top-level struct of the parsed rule. The strings and arrays it points to
    // are not freed here, as ldap_contentrule_free would do, so a registered rule that still
    // refers to them stays usable.
    ldap_memfree(cr);
  }

  // Fills an entry: its DN as written (both forms) and the attributes with normalized values.
  void Fill(Entry *e, const char *dn, const std::vector<Present> &attrs) {
    // The normalized name is the same text as the written one, not a normalized form of it, so a
    // DN like "SN=s" reaches the check with its capitals in both fields. Each field gets its own
    // heap copy, so neither shares storage with the other or with the case table.
    e->e_name = {std::strlen(dn), ch_strdup(dn)};
    e->e_nname = {std::strlen(dn), ch_strdup(dn)};
    for (const Present &p : attrs) {
      Values vals(p.values);
      // Merging in the normalized form fills both the values as written and the normalized ones,
      // and the equality tests on naming values depend on the latter. A value that its syntax
      // refuses makes this fail before any check runs.
      ASSERT_EQ(attr_merge_normalize(e, Ad(p.desc), vals.get(), memctx_), 0) << p.desc;
    }
  }

  // Runs the check with the fixture's text pointer and buffer. The flag manage stands for the
  // relaxed mode, add for an entry being created. Without op there is no database or operation
  // that could ask for the check to be skipped.
  int Check(Entry *e, bool manage, bool add, Attribute **socp = nullptr, Operation *op = nullptr) {
    // A marker that the check has to overwrite: cases that succeed expect a null text, which would
    // prove nothing if the pointer had been null from the start.
    text_ = "unset";
    return entry_schema_check(op, e, nullptr, manage, add, socp, &text_, buf_, sizeof buf_);
  }

  // The values of the entry's attribute, empty when it has none.
  Strings ValuesOf(Entry *e, const char *desc) {
    Attribute *a = attr_find(e->e_attrs, Ad(desc));
    // Reads the values as stored, not the normalized ones, so spelling and order are part of what
    // callers compare.
    return a == nullptr ? Strings{} : Texts(a->a_vals);
  }

  // Messages may be built here, in which case text_ points into this array and the next Check()
  // overwrites it. Compare a text before checking again.
  char buf_[256] = {};
};

// ---- Whole entries ----------------------------------------------------------------------------

struct CheckCase {
  // Becomes part of the test's name, so it must be unique within its suite and hold only letters,
  // digits and underscores.
  const char *name;
  const char *dn;
  std::vector<Present> attrs;
  // Relaxed mode: it lets obsolete classes, rules and naming attributes through and permits a
  // change of structural class.
  bool manage;
  // True for a new entry, where the check fills in structuralObjectClass and missing RDN values.
  // False for a changed entry, where the same omissions are errors: without structuralObjectClass
  // the result is 80, and with an absent RDN value it is 64.
  bool add;
  // An LDAP result code, written as its number; in these tables 65 goes with object class errors
  // and 64 with naming errors.
  int rc;
  const char *text;    // nullptr: success, no text
  const char *logged;  // a line the check logs, or nullptr
};
class Entries : public SchemaCheck, public ::testing::WithParamInterface<CheckCase> {};

// Each case gets a freshly set up fixture and entry, so what the check adds to one entry cannot
// leak into another case.
TEST_P(Entries, GiveTheirCodesAndTexts) {
  const CheckCase &c = GetParam();
  PoolEntry e;
  Fill(e.get(), c.dn, c.attrs);
  // No case expects -1, so a check that did not run inside the lambda cannot pass for a success.
  int rc = -1;
  const std::string log = Logged([&] { rc = Check(e.get(), c.manage, c.add); });
  EXPECT_EQ(rc, c.rc);
  if (c.text == nullptr) {
    EXPECT_EQ(text_, nullptr) << text_;
  } else {
    ASSERT_NE(text_, nullptr);
    EXPECT_STREQ(text_, c.text);
  }
  if (c.logged != nullptr) {
    // Looks for the line anywhere in the captured output, so other log lines around it do no harm.
    // A null field in the table means the log is not examined, not that it must be empty.
    EXPECT_NE(log.find(c.logged), std::string::npos) << log;
  }
}

const Present kPerson = {"objectClass", {"top", "person"}};
// Needed by cases with add false, which expect the stored structural class to be present already.
// Cases with add true leave it out and have it supplied.
const Present kPersonSoc = {"structuralObjectClass", {"person"}};
// The value matches the usual DN "cn=a", so the naming check passes and a case can fail only for
// the reason it is about.
const Present kCn = {"cn", {"a"}};
const Present kSn = {"sn", {"s"}};

// Messages quote a class as the entry spells it, hence 'Person' and 'OLDclass' rather than the
// schema's names. An abstract class is accepted only when another class of the entry derives from
// it: abstractThing passes beside concreteThing but is refused beside person. In the case with a
// changed structural class, the object classes yield organization while the stored value says
// person, which gives 69; the relaxed mode is tested separately below.
INSTANTIATE_TEST_SUITE_P(
    Classes, Entries,
    ::testing::Values(
        CheckCase{"valid_person", "cn=a", {kPerson, kPersonSoc, kCn, kSn}, false, false, 0,
                  nullptr, nullptr},
        CheckCase{"no_object_class", "cn=a", {kCn}, false, true, 65, "no objectClass attribute",
                  "No objectClass for entry (cn=a)\n"},
        CheckCase{"no_structural_object_class_on_modify", "cn=a", {kPerson, kCn, kSn}, false,
                  false, 80, "no structuralObjectClass operational attribute",
                  "No structuralObjectClass for entry (cn=a)\n"},
        CheckCase{"only_top", "cn=a", {{"objectClass", {"top"}}, kCn}, false, true, 65,
                  "no structural object class provided", nullptr},
        CheckCase{"unknown_class", "cn=a", {{"objectClass", {"person", "bogus"}}, kCn, kSn},
                  false, true, 65, "unrecognized objectClass 'bogus'", nullptr},
        CheckCase{"unrelated_structural_classes", "cn=a",
                  {{"objectClass", {"Person", "organization"}}, kCn, kSn, {"o", {"x"}}}, false,
                  true, 65, "invalid structural object class chain (Person/organization)",
                  nullptr},
        // A later class below both joins the chain.
        CheckCase{"joined_by_a_common_subclass", "cn=a",
                  {{"objectClass", {"person", "organization", "orgPerson"}}, kCn, kSn,
                   {"o", {"x"}}},
                  false, true, 0, nullptr, nullptr},
        CheckCase{"subclass_replaces_its_superclass", "cn=a",
                  {{"objectClass", {"person", "organizationalPerson"}},
                   {"structuralObjectClass", {"organizationalPerson"}}, kCn, kSn},
                  false, false, 0, nullptr, nullptr},
        CheckCase{"unknown_structural_object_class", "cn=a",
                  {kPerson, {"structuralObjectClass", {"bogus"}}, kCn, kSn}, false, false, 65,
                  "unrecognized structuralObjectClass 'bogus'",
                  "entry_check_schema(cn=a): unrecognized structuralObjectClass 'bogus'\n"},
        CheckCase{"structural_object_class_not_structural", "cn=a",
                  {kPerson, {"structuralObjectClass", {"uidObject"}}, kCn, kSn}, false, false,
                  80, "structuralObjectClass 'uidObject' is not STRUCTURAL",
                  "entry_check_schema(cn=a): structuralObjectClass 'uidObject' is not "
                  "STRUCTURAL\n"},
        CheckCase{"obsolete_structural_class", "cn=a",
                  {{"objectClass", {"oldStructural"}}, kCn}, false, true, 65,
                  "structuralObjectClass 'oldStructural' is OBSOLETE", nullptr},
        CheckCase{"obsolete_class_with_relax", "cn=a",
                  {{"objectClass", {"oldStructural"}}, kCn}, true, true, 0, nullptr, nullptr},
        CheckCase{"structural_class_changed", "o=x",
                  {{"objectClass", {"organization"}}, kPersonSoc, {"o", {"x"}}}, false, false,
                  69, "structural object class modification from 'person' to 'organization' "
                  "not allowed",
                  nullptr},
        CheckCase{"obsolete_auxiliary_class", "cn=a",
                  {{"objectClass", {"person", "OLDclass"}}, kCn, kSn}, false, true, 65,
                  "objectClass 'OLDclass' is OBSOLETE",
                  "entry_check_schema(cn=a): objectClass 'OLDclass' is OBSOLETE\n"},
        CheckCase{"abstract_class_of_another_chain", "cn=a",
                  {{"objectClass", {"person", "abstractThing"}}, kCn, kSn}, false, true, 65,
                  "instantiation of abstract objectClass 'abstractThing' not allowed", nullptr},
        CheckCase{"abstract_superclass_of_the_structural_class", "cn=a",
                  {{"objectClass", {"abstractThing", "concreteThing"}}, kCn}, false, true, 0,
                  nullptr, nullptr},
        CheckCase{"abstract_superclass_of_an_auxiliary_class", "cn=a",
                  {{"objectClass", {"person", "abstractAux", "auxOfAbstract"}}, kCn, kSn,
                   {"uidNumber", {"1"}}},
                  false, true, 0, nullptr, nullptr},
        CheckCase{"auxiliary_requires", "cn=a",
                  {{"objectClass", {"person", "uidObject"}}, kCn, kSn}, false, true, 65,
                  "object class 'uidObject' requires attribute 'uid'",
                  "Entry (cn=a): object class 'uidObject' requires attribute 'uid'\n"},
        CheckCase{"structural_requires", "cn=a", {{"objectClass", {"Person"}}, kCn}, false,
                  true, 65, "object class 'Person' requires attribute 'sn'", nullptr},
        CheckCase{"not_allowed", "cn=a", {kPerson, kCn, kSn, {"uid", {"u"}}}, false, true, 65,
                  "attribute 'uid' not allowed", "Entry (cn=a), attribute 'uid' not allowed\n"},
        // Types compare, not descriptions: cn;lang-en is cn.
        CheckCase{"option_of_an_allowed_type", "cn=a", {kPerson, kCn, kSn, {"cn;lang-en", {"b"}}},
                  false, true, 0, nullptr, nullptr},
        // A class allowing name does not allow its subtype cn.
        CheckCase{"subtype_of_an_allowed_type", "dc=x",
                  {{"objectClass", {"domainThing", "named"}}, {"dc", {"x"}}, {"name", {"n"}},
                   kCn},
                  false, true, 65, "attribute 'cn' not allowed", nullptr},
        CheckCase{"operational_types_are_allowed", "cn=a",
                  {kPerson, kCn, kSn, {"createTimestamp", {"t"}}}, false, true, 0, nullptr,
                  nullptr},
        CheckCase{"extensible_object_allows_any_type", "cn=a",
                  {{"objectClass", {"person", "extensibleObject"}}, kCn, kSn, {"uid", {"u"}}},
                  false, true, 0, nullptr, nullptr},
        CheckCase{"extensible_object_still_requires", "cn=a",
                  {{"objectClass", {"person", "extensibleObject"}}, kCn, {"uid", {"u"}}}, false,
                  true, 65, "object class 'person' requires attribute 'sn'", nullptr}),
    vds_test::ByName());

// concreteThing lists both dc and c-l in its MAY, so those refusals come from the single-value and
// collective rules and not from a type the class does not allow. Too many values give 19, unlike
// the class errors, which give 65.
INSTANTIATE_TEST_SUITE_P(
    Attributes, Entries,
    ::testing::Values(
        CheckCase{"second_value_of_single_valued_type", "cn=a",
                  {{"objectClass", {"concreteThing"}}, kCn, {"dc", {"x", "y"}}}, false, true, 19,
                  "attribute 'dc' cannot have multiple values",
                  "Entry (cn=a), attribute 'dc' cannot have multiple values\n"},
        CheckCase{"collective_type_outside_a_collective_subentry", "cn=a",
                  {{"objectClass", {"concreteThing"}}, kCn, {"c-l", {"x"}}}, false, true, 65,
                  "'c-l' can only appear in collectiveAttributeSubentry", nullptr},
        CheckCase{"collective_type_in_a_subentry", "cn=a",
                  {{"objectClass", {"subentry"}}, kCn, {"subtreeSpecification", {"{}"}},
                   {"c-l", {"x"}}},
                  false, true, 65, "'c-l' can only appear in collectiveAttributeSubentry",
                  nullptr}),
    vds_test::ByName());

// The rule is stricter than its class. organization merely permits description, yet orgRule
// demands it; organization permits seeAlso, yet orgRule precludes it. An auxiliary class passes
// only if the rule's AUX list names it, as it does uidObject but not otherAux. An obsolete rule
// fails the entry outright unless the check is relaxed.
INSTANTIATE_TEST_SUITE_P(
    ContentRules, Entries,
    ::testing::Values(
        CheckCase{"rule_allows_its_auxiliary_and_types", "o=x",
                  {{"objectClass", {"organization", "uidObject"}}, {"o", {"x"}},
                   {"description", {"d"}}, {"uid", {"u"}}},
                  false, true, 0, nullptr, nullptr},
        CheckCase{"rule_requires", "o=x", {{"objectClass", {"organization"}}, {"o", {"x"}}},
                  false, true, 65, "content rule 'orgRule' requires attribute 'description'",
                  "Entry (o=x): content rule 'orgRule' requires attribute 'description'\n"},
        CheckCase{"rule_precludes", "o=x",
                  {{"objectClass", {"organization"}}, {"o", {"x"}}, {"description", {"d"}},
                   {"seeAlso", {"cn=y"}}},
                  false, true, 65, "content rule 'orgRule' precluded attribute 'seeAlso'",
                  nullptr},
        CheckCase{"auxiliary_class_outside_the_rule", "o=x",
                  {{"objectClass", {"organization", "OtherAux"}}, {"o", {"x"}},
                   {"description", {"d"}}},
                  false, true, 65, "class 'OtherAux' not allowed by content rule 'orgRule'",
                  "Entry (o=x): class 'OtherAux' not allowed by content rule 'orgRule'\n"},
        CheckCase{"obsolete_rule", "cn=a", {{"objectClass", {"ruledThing"}}, kCn}, false, true,
                  65, "content rule 'oldRule' is obsolete",
                  "Entry (cn=a): content rule 'oldRule' is obsolete\n"},
        CheckCase{"obsolete_rule_with_relax", "cn=a", {{"objectClass", {"ruledThing"}}, kCn},
                  true, true, 0, nullptr, nullptr}),
    vds_test::ByName());

// The last case shows an order the check must keep: its entry holds seeAlso, which orgRule
// precludes with 65, yet 64 is expected, so naming is tested before precluded types. The
// collective case leaves c-l out of the attributes, as its presence would fail earlier with 65.
// Absent RDN values are errors only with add false; when adding, "dc=x" fails because dc already
// holds y and cannot take a second value.
INSTANTIATE_TEST_SUITE_P(
    Naming, Entries,
    ::testing::Values(
        CheckCase{"empty_dn_is_not_checked", "", {kPerson, kCn, kSn}, false, true, 0, nullptr,
                  nullptr},
        CheckCase{"rdn_that_does_not_parse", "cn", {kPerson, kCn, kSn}, false, true, 34,
                  "unrecognized attribute type(s) in RDN", nullptr},
        CheckCase{"undefined_type_in_rdn", "fooBar=x", {kPerson, kCn, kSn}, false, true, 17,
                  "attribute type undefined (in RDN)", nullptr},
        CheckCase{"ber_form", "cn=#04016100", {kPerson, kCn, kSn}, false, true, 64,
                  "value of naming attribute 'cn' in unsupported BER form", nullptr},
        CheckCase{"operational", "createTimestamp=t",
                  {{"objectClass", {"concreteThing"}}, kCn, {"createTimestamp", {"t"}}}, false,
                  true, 64, "naming attribute 'createTimestamp' is operational", nullptr},
        CheckCase{"collective", "c-l=x", {{"objectClass", {"concreteThing"}}, kCn}, false, true,
                  64, "naming attribute 'c-l' is collective", nullptr},
        CheckCase{"obsolete", "oldName=x",
                  {{"objectClass", {"concreteThing"}}, kCn, {"oldName", {"x"}}}, false, true, 64,
                  "naming attribute 'oldName' is obsolete", nullptr},
        CheckCase{"obsolete_with_relax", "oldName=x",
                  {{"objectClass", {"concreteThing"}}, kCn, {"oldName", {"x"}}}, true, true, 0,
                  nullptr, nullptr},
        CheckCase{"no_equality_rule", "noEquality=x",
                  {{"objectClass", {"concreteThing"}}, kCn, {"noEquality", {"x"}}}, false, true,
                  64, "naming attribute 'noEquality' has no equality matching rule", nullptr},
        // The name as the RDN writes it.
        CheckCase{"type_absent_on_modify", "SN=s", {kPerson, kPersonSoc, kCn}, false, false, 64,
                  "naming attribute 'SN' is not present in entry", nullptr},
        CheckCase{"value_absent_on_modify", "cn=b", {kPerson, kPersonSoc, kCn, kSn}, false,
                  false, 64, "value of naming attribute 'cn' is not present in entry", nullptr},
        CheckCase{"value_present_by_equality", "cn=A", {kPerson, kPersonSoc, kCn, kSn}, false,
                  false, 0, nullptr, nullptr},
        CheckCase{"single_valued_conflict_on_add", "dc=x",
                  {{"objectClass", {"concreteThing"}}, kCn, {"dc", {"y"}}}, false, true, 64,
                  "value of single-valued naming attribute 'dc' conflicts with value present in "
                  "entry",
                  nullptr},
        CheckCase{"invalid_value", "seeAlso=not a dn",
                  {{"objectClass", {"organization"}}, {"o", {"x"}}, {"description", {"d"}},
                   {"seeAlso", {"cn=y"}}},
                  false, true, 64, "value of naming attribute 'seeAlso' is invalid", nullptr}),
    vds_test::ByName());

// ---- What the check adds to an entry ----------------------------------------------------------

TEST_F(SchemaCheck, AddingSuppliesTheStructuralClassAndTheRdnValues) {
  PoolEntry e;
  // A two-part RDN whose values both differ from the stored ones: cn holds a and sn holds s, so b
  // and t have to be appended to them. The class is spelled 'Person' to show that the supplied
  // structural class uses the schema's own spelling.
  Fill(e.get(), "cn=b+sn=t", {{"objectClass", {"TOP", "Person"}}, kCn, kSn});
  ASSERT_EQ(Check(e.get(), false, true), 0) << text_;
  EXPECT_EQ(ValuesOf(e.get(), "structuralObjectClass"), (Strings{"person"}));
  EXPECT_EQ(ValuesOf(e.get(), "cn"), (Strings{"a", "b"}));
  EXPECT_EQ(ValuesOf(e.get(), "sn"), (Strings{"s", "t"}));

  // A naming attribute the entry lacks is added whole.
  PoolEntry lacking;
  // organizationalPerson allows uid but does not require it, so the entry is valid without it and
  // only the RDN causes it to be added.
  Fill(lacking.get(), "uid=u", {{"objectClass", {"organizationalPerson"}}, kCn, kSn});
  ASSERT_EQ(Check(lacking.get(), false, true), 0) << text_;
  EXPECT_EQ(ValuesOf(lacking.get(), "uid"), (Strings{"u"}));
}

TEST_F(SchemaCheck, StructuralClassChangesWithRelaxOrFromGlue) {
  // Two permitted ways to change the stored class to organization: from person, which needs the
  // relaxed mode, and from glue, which does not.
  for (const char *stored : {"person", "glue"}) {
    PoolEntry e;
    Fill(e.get(), "o=x",
         {{"objectClass", {"organization"}}, {"structuralObjectClass", {stored}}, {"o", {"x"}},
          {"description", {"d"}}});
    // True for person alone, so the glue round proves that its change passes without relaxing.
    const bool manage = std::strcmp(stored, "person") == 0;
    Attribute *soc = nullptr;
    ASSERT_EQ(Check(e.get(), manage, false, &soc), 0) << stored << ": " << text_;
    EXPECT_EQ(ValuesOf(e.get(), "structuralObjectClass"), (Strings{"organization"}));
    ASSERT_NE(soc, nullptr);
    // The output is the entry's own attribute, not a copy: it must not be freed separately and is
    // good only while the entry holds it.
    EXPECT_EQ(soc, attr_find(e->e_attrs, Ad("structuralObjectClass")));
    // ValuesOf() has seen only the values as written; the normalized ones have to be replaced with
    // them, or later comparisons would still match the former class.
    EXPECT_EQ(Texts(soc->a_nvals), (Strings{"organization"}));
  }
}

TEST_F(SchemaCheck, GlueEntriesSkipTheNamingCheck) {
  PoolEntry e;
  // An ordinary entry changed like this would fail with 64, since its RDN names a cn it does not
  // have. Here the check succeeds, and the missing value is not added either.
  Fill(e.get(), "cn=absent", {{"objectClass", {"glue"}}, {"structuralObjectClass", {"glue"}}});
  EXPECT_EQ(Check(e.get(), false, false), 0) << text_;
  EXPECT_EQ(ValuesOf(e.get(), "cn"), Strings{});
}

// ---- Skipping, hooks --------------------------------------------------------------------------

TEST_F(SchemaCheck, DatabasesAndOperationsMaySkipTheCheck) {
  PoolEntry e;
  Fill(e.get(), "cn=a", {{"cn", {"a"}}});  // no objectClass at all
  // Zeroed structures: no database flag and no skip request is set, and the operation is given
  // nothing but its database.
  BackendDB be{};
  Operation op{};
  op.o_bd = &be;
  // The baseline: with an operation present but no skip requested, this entry is refused, so the
  // successes that follow are due to the flags.
  EXPECT_EQ(Check(e.get(), false, true, nullptr, &op), 65);
  be.be_flags = VDS_DBFLAG_NO_SCHEMA_CHECK;
  EXPECT_EQ(Check(e.get(), false, true, nullptr, &op), 0);
  // Skipping still has to clear the text, since Check() set it to a marker beforehand.
  EXPECT_EQ(text_, nullptr);
  // The database flag is cleared again so that the next call succeeds through the operation's own
  // flag alone.
  be.be_flags = 0;
  op.o_skip_schema_check = 1;
  EXPECT_EQ(Check(e.get(), false, true, nullptr, &op), 0);
}

// An attribute hook that always refuses. Its text is a string literal, so it needs no buffer and
// outlives the call.
int RefuseAttribute(BackendDB *, Entry *, Attribute *, const char **text, char *, std::size_t) {
  *text = "attribute hook";
  return 53;
}

// The counterpart for classes, with a different code and text, so the test can tell which of the
// two hooks stopped the check.
int RefuseClass(BackendDB *, Entry *, ObjectClass *, const char **text, char *, std::size_t) {
  *text = "class hook";
  return 50;
}

TEST_F(SchemaCheck, HookResultsPassThrough) {
  PoolEntry e;
  Fill(e.get(), "cn=a", {kPerson, kPersonSoc, kCn, kSn, {"description", {"d"}}});
  // The hook is set on the schema's own type object, so it affects any entry with a description
  // until it is cleared. No class hook is installed yet, so 53 can only come from here.
  at_find("description")->sat_check = RefuseAttribute;
  EXPECT_EQ(Check(e.get(), false, false), 53);
  EXPECT_STREQ(text_, "attribute hook");
  // Must be cleared before the next check, or the attribute hook could still answer in place of
  // the class hook.
  at_find("description")->sat_check = nullptr;
  oc_find("person")->soc_check = RefuseClass;
  EXPECT_EQ(Check(e.get(), false, false), 50);
  EXPECT_STREQ(text_, "class hook");
  // The class object belongs to the schema, not to this test, so it is left without the hook.
  oc_find("person")->soc_check = nullptr;
}

TEST_F(SchemaCheck, TextsAreCutToTheBuffer) {
  PoolEntry e;
  Fill(e.get(), "cn=a", {kPerson, kCn, kSn, {"uid", {"u"}}});
  // Room for nine characters and the terminator: "attribute 'uid' not allowed" is cut after its
  // first word, which is exactly nine letters long.
  char small[10];
  const char *text = nullptr;
  // Called directly because Check() passes the large fixture buffer.
  EXPECT_EQ(entry_schema_check(nullptr, e.get(), nullptr, 0, 1, nullptr, &text, small,
                               sizeof small),
            65);
  // The text is the caller's buffer itself, so it lives no longer than that buffer.
  EXPECT_EQ(text, small);
  EXPECT_STREQ(text, "attribute");
}

// ---- Structural class of classes and of changes -----------------------------------------------

TEST_F(SchemaCheck, StructuralClassHandsOverTheClassList) {
  // The list mixes an abstract, a structural and an auxiliary class, with one in different
  // capitals, to show that they all appear in the list while only person is chosen.
  Values ocs({"top", "Person", "uidObject"});
  ObjectClass *sc = nullptr;
  ObjectClass **list = nullptr;
  const char *text = nullptr;
  ASSERT_EQ(structural_class(ocs.get(), &sc, &list, &text, buf_, sizeof buf_, memctx_), 0);
  EXPECT_EQ(sc, oc_find("person"));
  EXPECT_EQ(text, nullptr);
  ASSERT_NE(list, nullptr);
  // The list runs parallel to the values, in the same order, and ends with a null pointer.
  EXPECT_EQ(list[0], oc_find("top"));
  EXPECT_EQ(list[1], oc_find("person"));
  EXPECT_EQ(list[2], oc_find("uidObject"));
  EXPECT_EQ(list[3], nullptr);
  // The caller owns the list and must release it in the memory context that was passed to the
  // call; the classes it points to stay with the schema.
  vds_sl_free(list, memctx_);

  // An auxiliary class does not count as structural. sc still points to person from the first
  // call, so finding it null shows that a failure resets the output. Passing null for the list
  // tells the call that none is wanted.
  Values none({"top", "uidObject"});
  EXPECT_EQ(structural_class(none.get(), &sc, nullptr, &text, buf_, sizeof buf_, memctx_), 65);
  EXPECT_EQ(sc, nullptr);
  EXPECT_STREQ(text, "no structural object class provided");
}

struct ChangesCase {
  const char *name;
  // One change per pair, in list order. An empty value list gives a change without any values
  // array.
  std::vector<std::pair<const char *, Strings>> mods;  // description, values
  int rc;
  // Read in two ways depending on rc: with 0 it is the class name in the schema's spelling,
  // otherwise the expected error text.
  const char *result;  // the class name, or the text
};
class ChangeLists : public SchemaCheck, public ::testing::WithParamInterface<ChangesCase> {};

TEST_P(ChangeLists, NameTheirStructuralClass) {
  const ChangesCase &c = GetParam();
  std::vector<Values> held;
  // Reserved up front so that emplace_back never reallocates and moves the holders whose arrays
  // earlier changes already point to.
  held.reserve(c.mods.size());
  // Sized once, because the changes link to each other by address. The elements start out zeroed,
  // so the last link is null and a change without values keeps a null array and a count of zero.
  std::vector<Modification> mods(c.mods.size());
  for (std::size_t i = 0; i < c.mods.size(); ++i) {
    mods[i].sml_desc = Ad(c.mods[i].first);
    mods[i].sml_op = LDAP_MOD_REPLACE;
    if (!c.mods[i].second.empty()) {
      held.emplace_back(c.mods[i].second);
      mods[i].sml_values = held.back().get();
      mods[i].sm_numvals = static_cast<std::uint32_t>(c.mods[i].second.size());
    }
    // Links the previous change to this one, so the vector also reads as the linked list that the
    // function walks from its first element.
    if (i > 0) mods[i - 1].sml_link = &mods[i];
  }
  berval scbv{0, nullptr};
  const char *text = nullptr;
  EXPECT_EQ(mods_structural_class(mods.data(), &scbv, &text, buf_, sizeof buf_, memctx_), c.rc);
  if (c.rc == 0) {
    EXPECT_EQ(Str(scbv), c.result);
    // Compares pointers: the result borrows the name held by the schema's class, so callers must
    // not free it or write to it.
    EXPECT_EQ(scbv.bv_val, oc_find(c.result)->soc_cname.bv_val);  // not copied
  } else {
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, c.result);
  }
}

// Changes to other attributes are passed over, as cn is in the first case. A second objectClass
// change is refused even when both are valid in themselves, and a change without values has its
// own message, distinct from that for a list with no objectClass change.
INSTANTIATE_TEST_SUITE_P(
    Lists, ChangeLists,
    ::testing::Values(
        ChangesCase{"one_change", {{"cn", {"x"}}, {"objectClass", {"top", "PERSON"}}}, 0,
                    "person"},
        ChangesCase{"two_changes", {{"objectClass", {"person"}}, {"objectClass", {"top"}}}, 65,
                    "entry has multiple objectClass attributes"},
        ChangesCase{"no_change", {{"cn", {"x"}}}, 65, "entry has no objectClass attribute"},
        ChangesCase{"no_values", {{"objectClass", {}}}, 65,
                    "objectClass attribute has no values"},
        ChangesCase{"no_structural_class", {{"objectClass", {"top"}}}, 65,
                    "no structural object class provided"}),
    vds_test::ByName());

// ---- Allowed types ----------------------------------------------------------------------------

struct AllowedCase {
  const char *name;
  const char *type;
  Strings classes;
  // Kept apart from the class list: a class may be given here without being in the list, as person
  // is beside the lone top.
  const char *structural;  // nullptr: none given
  int rc;
};
class Allowed : public SchemaCheck, public ::testing::WithParamInterface<AllowedCase> {};

TEST_P(Allowed, ByTheClassesOrTheStructuralClass) {
  const AllowedCase &c = GetParam();
  std::vector<ObjectClass *> list;
  for (const std::string &name : c.classes) list.push_back(oc_find(name.c_str()));
  // The terminator the function looks for. It also means that a case without classes passes a
  // valid, empty list and not a null pointer.
  list.push_back(nullptr);
  ObjectClass *sc = c.structural != nullptr ? oc_find(c.structural) : nullptr;
  EXPECT_EQ(oc_check_allowed(at_find(c.type), list.data(), sc), c.rc);
}

// The abstract case is refused although abstractThing does list description: an abstract class
// contributes nothing by itself. The inherited case finds sn through organizationalPerson's
// superclass person, since its own MAY names just ou and uid. For o, the same two classes give 65
// when person is named as structural and 0 when none is, because only then does organization
// count.
INSTANTIATE_TEST_SUITE_P(
    Types, Allowed,
    ::testing::Values(
        AllowedCase{"object_class_always", "objectClass", {}, nullptr, 0},
        AllowedCase{"operational_always", "createTimestamp", {}, nullptr, 0},
        AllowedCase{"by_the_structural_class", "sn", {"top"}, "person", 0},
        AllowedCase{"inherited_by_the_structural_class", "sn", {}, "organizationalPerson", 0},
        AllowedCase{"by_an_auxiliary_class", "uid", {"person", "uidObject"}, "person", 0},
        // With a structural class given, other structural classes of the list do not count.
        AllowedCase{"not_by_another_structural_class", "o", {"person", "organization"},
                    "person", 65},
        AllowedCase{"by_any_class_without_a_structural_one", "o", {"person", "organization"},
                    nullptr, 0},
        AllowedCase{"never_by_an_abstract_class", "description", {"abstractThing"}, nullptr,
                    65},
        AllowedCase{"extensible_object_allows_all", "uid", {"extensibleObject"}, "person", 0},
        AllowedCase{"not_a_subtype", "cn", {"named"}, nullptr, 65}),
    vds_test::ByName());

}  // namespace
