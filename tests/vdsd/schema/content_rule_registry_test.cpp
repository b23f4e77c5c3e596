// DIT content rules: the structural class, auxiliary classes and the three type lists with
// their refusals, duplicates, look-up and output.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "schema/registry_internal.h"
#include "case_name.h"
#include "schema_fixture.h"

namespace {

using ::testing::ElementsAre;
using schema_test::SchemaTest;

// Content rules are taken here from definition text through registration to look-up and output.
// Add parses a definition, hands the parsed rule to cr_add and releases what the registry does not
// keep; the tests then look at the registry through the find functions and the two output
// functions. SetUp must run first, because it marks two classes operational and the accept and
// refuse cases depend on those marks. The table of refusals also checks that a refused rule leaves
// no entry behind.
class ContentRules : public SchemaTest {
 protected:
  void SetUp() override {
    SchemaTest::SetUp();
    // Flagged like opsAux below, so that the accepted extensibleObject case shows an exception to
    // the ban on operational auxiliaries and not just an unflagged class.
    oc_find("extensibleObject")->soc_flags |= VDS_OC_OPERATIONAL;
    // The class is a proper AUXILIARY one, so when a rule naming it is refused the cause is the
    // operational flag and not the kind of class. The assertion also stops SetUp before the
    // pointer is used if registration fails.
    ASSERT_EQ(register_oc("( 1.2.9.1 NAME 'opsAux' SUP top AUXILIARY )", &ops_aux_, 0), 0);
    ops_aux_->soc_flags |= VDS_OC_OPERATIONAL;
  }

  // Returns the code from cr_add, or -1 when the text does not parse at all. With user at 1 the
  // rule counts as a configured one and may not name operational items; 0 registers it as built-in
  // and lifts that ban.
  int Add(const char *text, std::string *detail = nullptr, ContentRule **out = nullptr,
          int user = 1) {
    int code = 0;
    const char *err = nullptr;
    LDAPContentRule *cr = ldap_str2contentrule(text, &code, &err, LDAP_SCHEMA_LENIENT);
    EXPECT_NE(cr, nullptr) << text;
    if (cr == nullptr) return -1;
    // Set again after parsing, so a detail of "(unset)" proves that cr_add reported none. It also
    // keeps err non-null for the string assignment below.
    err = "(unset)";
    code = cr_add(cr, user, out, &err);
    // Copied before the parsed rule is freed, so the text stays valid even if it points into that
    // rule.
    if (detail != nullptr) *detail = err;
    // After success the registered rule still uses the strings and lists of the parsed one, so
    // just the outer structure is freed. After a refusal nothing was taken over and the whole rule
    // goes.
    if (code == 0) ldap_memfree(cr); else ldap_contentrule_free(cr);
    return code;
  }

  ObjectClass *ops_aux_ = nullptr;
};

TEST_F(ContentRules, ResolvesClassAuxiliariesAndTypes) {
  ContentRule *cr = nullptr;
  ASSERT_EQ(Add("( 2.5.6.6 NAME 'personRule' AUX ( dcObject $ extensibleObject ) "
                "MUST description MAY telephoneNumber NOT userPassword )", nullptr, &cr), 0);
  EXPECT_EQ(cr->scr_sclass, oc_find("person"));
  ASSERT_NE(cr->scr_auxiliaries, nullptr);
  EXPECT_EQ(cr->scr_auxiliaries[0], oc_find("dcObject"));
  EXPECT_EQ(cr->scr_auxiliaries[1], oc_find("extensibleObject"));
  // The auxiliaries form a null-terminated array in the order of the definition.
  EXPECT_EQ(cr->scr_auxiliaries[2], nullptr);
  EXPECT_THAT(Names(cr->scr_required), ElementsAre("description"));
  EXPECT_THAT(Names(cr->scr_allowed), ElementsAre("telephoneNumber"));
  EXPECT_THAT(Names(cr->scr_precluded), ElementsAre("userPassword"));
  EXPECT_EQ(cr->scr_flags, 0u);
  EXPECT_EQ(cr_find("personRule"), cr);
  EXPECT_EQ(cr_find("PERSONRULE"), cr);
  EXPECT_EQ(cr_find("2.5.6.6"), cr);
  berval key{7, const_cast<char *>("2.5.6.6...")};
  EXPECT_EQ(cr_bvfind(&key), cr);
  // A rule is found by its own names and by the class OID, but not by the name of the class.
  EXPECT_EQ(cr_find("person"), nullptr);
}

// One definition with the result expected from Add. A detail of "(unset)" means that cr_add must
// leave the detail pointer alone.
struct AddCase {
  const char *name;
  const char *text;
  int code;
  const char *detail;
};
class ContentRuleAdd : public ContentRules, public ::testing::WithParamInterface<AddCase> {};

TEST_P(ContentRuleAdd, GivesCodeAndDetailAndLeavesNothingBehind) {
  const AddCase &c = GetParam();
  std::string detail;
  // A marker address that is never dereferenced; if it is still there after a refusal, cr_add did
  // not write to out.
  ContentRule *out = reinterpret_cast<ContentRule *>(1);
  EXPECT_EQ(Add(c.text, &detail, &out), c.code);
  EXPECT_EQ(detail, c.detail);
  // An accepted rule stays registered, so the checks for an empty registry below apply to refusals
  // alone.
  if (c.code == 0) return;
  EXPECT_EQ(out, reinterpret_cast<ContentRule *>(1));
  EXPECT_EQ(cr_find("newRule"), nullptr);
  EXPECT_EQ(cr_find("2.5.6.6"), nullptr);
  // Another marker: it survives because cr_unparse has no rule to append and so does not touch the
  // array.
  BervalArray untouched = reinterpret_cast<BervalArray>(8);
  cr_unparse(&untouched, nullptr, nullptr, 0);
  EXPECT_EQ(untouched, reinterpret_cast<BervalArray>(8));
}

// The detail repeats the offending item as the definition spells it. In MUST ( cn $ CN ) it is
// "CN", the second mention, and MUST cn MAY commonName reports "commonName", since both names lead
// to one type. The lists are checked against each other as well as within themselves. In the
// structural_aux row dcObject passes first, so the detail has to name alias. Operational items are
// refused without a detail, in AUX, MUST and NOT alike.
INSTANTIATE_TEST_SUITE_P(
    Cases, ContentRuleAdd,
    ::testing::Values(
        AddCase{"bad_name", "( 2.5.6.6 NAME 'new_rule' )", VDS_SCHERR_BAD_DESCR, "(unset)"},
        AddCase{"unknown_macro", "( noMacro NAME 'newRule' )", VDS_SCHERR_OIDM, "noMacro"},
        AddCase{"unknown_class", "( 1.2.3.4 NAME 'newRule' )", VDS_SCHERR_CLASS_NOT_FOUND, "1.2.3.4"},
        AddCase{"auxiliary_class", "( 1.3.6.1.4.1.1466.344 NAME 'newRule' )",
                VDS_SCHERR_CR_BAD_STRUCT, "1.3.6.1.4.1.1466.344"},
        AddCase{"abstract_class", "( 2.5.6.0 NAME 'newRule' )", VDS_SCHERR_CR_BAD_STRUCT, "2.5.6.0"},
        AddCase{"unknown_aux", "( 2.5.6.6 NAME 'newRule' AUX noClass )", VDS_SCHERR_CLASS_NOT_FOUND,
                "noClass"},
        AddCase{"structural_aux", "( 2.5.6.6 NAME 'newRule' AUX ( dcObject $ alias ) )",
                VDS_SCHERR_CR_BAD_AUX, "alias"},
        AddCase{"operational_aux", "( 2.5.6.6 NAME 'newRule' AUX opsAux )", VDS_SCHERR_CR_BAD_AUX,
                "(unset)"},
        AddCase{"unknown_must", "( 2.5.6.6 NAME 'newRule' MUST noType )", VDS_SCHERR_ATTR_NOT_FOUND,
                "noType"},
        AddCase{"operational_must", "( 2.5.6.6 NAME 'newRule' MUST createTimestamp )",
                VDS_SCHERR_CR_BAD_AUX, "(unset)"},
        AddCase{"operational_not", "( 2.5.6.6 NAME 'newRule' NOT createTimestamp )",
                VDS_SCHERR_CR_BAD_AUX, "(unset)"},
        AddCase{"must_twice", "( 2.5.6.6 NAME 'newRule' MUST ( cn $ CN ) )", VDS_SCHERR_CR_BAD_AT,
                "CN"},
        AddCase{"must_and_may", "( 2.5.6.6 NAME 'newRule' MUST cn MAY commonName )",
                VDS_SCHERR_CR_BAD_AT, "commonName"},
        AddCase{"must_and_not", "( 2.5.6.6 NAME 'newRule' MUST description NOT description )",
                VDS_SCHERR_CR_BAD_AT, "description"},
        AddCase{"may_and_not", "( 2.5.6.6 NAME 'newRule' MAY sn NOT surname )",
                VDS_SCHERR_CR_BAD_AT, "surname"},
        AddCase{"not_twice", "( 2.5.6.6 NAME 'newRule' NOT ( sn $ sn ) )", VDS_SCHERR_CR_BAD_AT,
                "sn"},
        AddCase{"extensible_object_is_accepted", "( 2.5.6.6 NAME 'newRule' AUX extensibleObject )",
                0, "(unset)"}),
    vds_test::ByName());

// The same opsAux and createTimestamp that the table refuses are accepted here, because the last
// argument of Add is 0.
TEST_F(ContentRules, BuiltInRuleMayNameOperationalItems) {
  EXPECT_EQ(Add("( 2.5.6.6 NAME 'newRule' AUX opsAux MUST createTimestamp )", nullptr, nullptr, 0), 0);
}

TEST_F(ContentRules, SecondRuleForOneClassIsRefusedAndTheFirstStays) {
  ContentRule *first = nullptr;
  ASSERT_EQ(Add("( 2.5.6.6 NAME ( 'first' 'premier' ) )", nullptr, &first), 0);
  std::string detail;
  EXPECT_EQ(Add("( 2.5.6.6 NAME 'second' )", &detail), VDS_SCHERR_CR_DUP);
  EXPECT_EQ(detail, "2.5.6.6");
  EXPECT_EQ(Add("( 2.5.6.7 NAME ( 'other' 'PREMIER' ) )", &detail), VDS_SCHERR_CR_DUP);
  EXPECT_EQ(detail, "PREMIER");
  EXPECT_EQ(cr_find("first"), first);
  EXPECT_EQ(cr_find("premier"), first);
  EXPECT_EQ(cr_find("2.5.6.6"), first);
  EXPECT_EQ(cr_find("second"), nullptr);
  EXPECT_EQ(cr_find("other"), nullptr);
  EXPECT_EQ(cr_find("2.5.6.7"), nullptr);
}

TEST_F(ContentRules, NumberedAndSubschemaOutput) {
  ConfigContext c{};
  char directive[] = "objectidentifier";
  char name[] = "std";
  // Defines std as 2.5.6, so that std:6 in the rule below expands to 2.5.6.6.
  char oid[] = "2.5.6";
  char *argv[] = {directive, name, oid, nullptr};
  c.argc = 3;
  c.argv = argv;
  ASSERT_EQ(parse_oidm(&c, 1, nullptr), 0);
  ContentRule *a = nullptr;
  ASSERT_EQ(Add("( std:6 NAME 'personRule' AUX dcObject )", nullptr, &a), 0);
  // The expanded OID serves look-up and the schema values, while the text as written is kept apart
  // for the configuration output.
  EXPECT_STREQ(a->cr_oid, "2.5.6.6");
  EXPECT_STREQ(a->scr_oid_text, "std:6");
  ASSERT_EQ(Add("( 2.5.6.7 NAME 'orgRule' MAY description )"), 0);

  BervalArray vals = nullptr;
  // The numbers follow the order of registration, and the first rule comes out with its macro,
  // std:6, still in place.
  cr_unparse(&vals, nullptr, nullptr, 0);
  EXPECT_THAT(Texts(vals), ElementsAre("{0}( std:6 NAME 'personRule' AUX dcObject )",
                                       "{1}( 2.5.6.7 NAME 'orgRule' MAY description )"));
  // No content rule is built-in: the system selection leaves the array untouched.
  BervalArray untouched = reinterpret_cast<BervalArray>(8);
  cr_unparse(&untouched, nullptr, nullptr, 1);
  EXPECT_EQ(untouched, reinterpret_cast<BervalArray>(8));

  std::vector<std::pair<std::string, std::string>> values;
  // The callback captures nothing, so the vector reaches it through arg. Returning 0 lets the walk
  // go on to the second rule.
  ASSERT_EQ(cr_schema_values([](void *arg, berval *text, berval *oid) {
    static_cast<std::vector<std::pair<std::string, std::string>> *>(arg)->emplace_back(text->bv_val,
                                                                                        oid->bv_val);
    return 0;
  }, &values), 0);
  ASSERT_EQ(values.size(), 2u);
  // Unlike the numbered output, this text has no {0} prefix and shows the macro expanded.
  EXPECT_EQ(values[0].first, "( 2.5.6.6 NAME 'personRule' AUX dcObject )");
  EXPECT_EQ(values[0].second, "2.5.6.6");
}

}  // namespace
