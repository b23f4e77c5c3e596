// The attribute-type registry: look-up by OID and each name, inheritance from the superior,
// the checks with their codes and details, duplicates, deletion and reuse, X-ORDERED, the
// type-array helpers and the numbered and subschema output.
#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/run_mode.h"
#include "case_name.h"
#include "schema/registry_internal.h"
#include "schema_fixture.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using schema_test::SchemaTest;

class AttributeTypeRegistry : public SchemaTest {
 protected:
  // Walks the registry in its own order and copies each canonical name, so the result stays usable
  // after a type is deleted or renamed.
  static std::vector<std::string> Listed() {
    std::vector<std::string> names;
    AttributeType *at = nullptr;
    for (bool more = at_start(&at); more; more = at_next(&at)) names.emplace_back(at->sat_cname.bv_val);
    return names;
  }

  // Catch-all types for the tests that need them; they outlive TearDown, which frees their
  // description lists.
  AttributeType undefined_{};
  AttributeType proxied_{};
};

struct FindCase {
  const char *key;
  const char *cname;  // empty: not found
};
class AttributeTypeFind : public AttributeTypeRegistry,
                          public ::testing::WithParamInterface<FindCase> {};

TEST_P(AttributeTypeFind, ByOidOrAnyNameInAnyCase) {
  AttributeType *at = at_find(GetParam().key);
  if (GetParam().cname[0] == '\0') {
    EXPECT_EQ(at, nullptr);
    return;
  }
  ASSERT_NE(at, nullptr) << GetParam().key;
  EXPECT_STREQ(at->sat_cname.bv_val, GetParam().cname);
  berval key{std::strlen(GetParam().key), const_cast<char *>(GetParam().key)};
  EXPECT_EQ(at_bvfind(&key), at);
}

INSTANTIATE_TEST_SUITE_P(Cases, AttributeTypeFind, ::testing::Values(
    FindCase{"cn", "cn"}, FindCase{"CN", "cn"}, FindCase{"commonName", "cn"},
    FindCase{"COMMONNAME", "cn"}, FindCase{"2.5.4.3", "cn"},
    FindCase{"aliasedEntryName", "aliasedObjectName"}, FindCase{"2.5.4.1", "aliasedObjectName"},
    FindCase{"c", ""}, FindCase{"cnx", ""}, FindCase{"2.5.4", ""}, FindCase{"2.5.4.3.1", ""}),
    [](const auto &info) { return vds_test::Spelled(info.param.key); });

// cn names only SUP name in its definition, so its syntax and its equality, approximate and
// substrings rules come from name, while its ordering rule stays null.
TEST_F(AttributeTypeRegistry, SubtypeTakesItsSuperiorsSyntaxAndRules) {
  AttributeType *name = at_find("name");
  AttributeType *cn = at_find("cn");
  EXPECT_EQ(cn->sat_sup, name);
  EXPECT_EQ(cn->sat_syntax, syn_find(SYN_DS));
  EXPECT_EQ(cn->sat_equality, mr_find("caseIgnoreMatch"));
  EXPECT_EQ(cn->sat_approx, mr_find("directoryStringApproxMatch"));
  EXPECT_EQ(cn->sat_substr, mr_find("caseIgnoreSubstringsMatch"));
  EXPECT_EQ(cn->sat_ordering, nullptr);
  EXPECT_THAT(Names(name->sat_subtypes), ElementsAre("cn", "sn"));
  EXPECT_EQ(at_syntax(cn), std::string(SYN_DS));
  EXPECT_TRUE(is_at_syntax(cn, SYN_DS));
  EXPECT_FALSE(is_at_syntax(cn, SYN_IA5));
  EXPECT_TRUE(is_at_subtype(cn, name));
  EXPECT_TRUE(is_at_subtype(cn, cn));
  EXPECT_FALSE(is_at_subtype(name, cn));
  EXPECT_FALSE(is_at_subtype(cn, at_find("sn")));
  EXPECT_EQ(cn->sat_flags, VDS_AT_HARDCODE);

  // A subtype naming an unrelated syntax replaces the inherited one.
  AttributeType *code = nullptr;
  ASSERT_EQ(AddType("( 1.2.3.1 NAME 'code' SUP name EQUALITY caseIgnoreIA5Match SYNTAX " SYN_IA5 " )",
                    nullptr, &code), 0);
  EXPECT_EQ(code->sat_syntax, syn_find(SYN_IA5));
  EXPECT_EQ(code->sat_equality, mr_find("caseIgnoreIA5Match"));
  // No approximate rule is inherited once the syntax changes, though cn got one from the same
  // superior.
  EXPECT_EQ(code->sat_approx, nullptr);
  EXPECT_EQ(code->sat_flags, 0u);
}

// A recognisable validator: the next test compares its address to tell the private syntax from the
// shared one.
int reject_value(Syntax *, berval *) { return 21; }

TEST_F(AttributeTypeRegistry, SubtypesGetCopiesOfTheirSuperiorsPrivateCopies) {
  // A built-in type may carry private copies of its syntax and equality rule.
  AttributeType *name = at_find("name");
  // The copies are heap blocks from ch_malloc and the test does not free them: once stored in name
  // they belong to the type.
  auto *syn = static_cast<Syntax *>(ch_malloc(sizeof(Syntax)));
  *syn = *name->sat_syntax;
  syn->ssyn_validate = reject_value;
  auto *eq = static_cast<MatchingRule *>(ch_malloc(sizeof(MatchingRule)));
  *eq = *name->sat_equality;
  // The struct copy still points at the shared syntax, so the private rule is tied to the private
  // syntax by hand.
  eq->smr_syntax = syn;
  name->sat_syntax = syn;
  name->sat_equality = eq;

  AttributeType *sub = nullptr;
  ASSERT_EQ(AddType("( 1.2.3.1 NAME 'nick' SUP name )", nullptr, &sub), 0);
  // Inheriting the pointers themselves would leave two types owning one copy, so a subtype of such
  // a type gets copies of its own.
  EXPECT_NE(sub->sat_syntax, syn);
  EXPECT_NE(sub->sat_syntax, syn_find(SYN_DS));
  EXPECT_EQ(sub->sat_syntax->ssyn_validate, &reject_value);
  EXPECT_NE(sub->sat_equality, eq);
  EXPECT_NE(sub->sat_equality, mr_find("caseIgnoreMatch"));
  // The copied rule must refer to the subtype's own syntax copy, not to the superior's, or it
  // would depend on a record that another type owns.
  EXPECT_EQ(sub->sat_equality->smr_syntax, sub->sat_syntax);
  // Shared records stay shared.
  EXPECT_EQ(sub->sat_substr, mr_find("caseIgnoreSubstringsMatch"));
  // cn was registered before the private copies were put into name, so it keeps the shared syntax;
  // a later change of the superior does not reach existing subtypes.
  EXPECT_EQ(at_find("cn")->sat_syntax, syn_find(SYN_DS));

  // Naming another syntax and rule replaces the copies (released, not leaked).
  AttributeType *own = nullptr;
  ASSERT_EQ(AddType("( 1.2.3.2 NAME 'own' SUP name EQUALITY caseIgnoreIA5Match SYNTAX " SYN_IA5 " )",
                    nullptr, &own), 0);
  EXPECT_EQ(own->sat_syntax, syn_find(SYN_IA5));
  EXPECT_EQ(own->sat_equality, mr_find("caseIgnoreIA5Match"));
}

// detail is the name, OID or rule the refusal points at, empty for a definition without an OID; an
// accepted definition answers the type's name there.
struct AddCase {
  const char *name;
  const char *text;
  int code;
  const char *detail;
};
class AttributeTypeAdd : public AttributeTypeRegistry,
                         public ::testing::WithParamInterface<AddCase> {};

TEST_P(AttributeTypeAdd, GivesCodeAndDetailAndLeavesNothingBehind) {
  const AddCase &c = GetParam();
  // Taken before the attempt because a refusal may come after the superior was found; a refused
  // type with SUP name must not stay in name's subtype list.
  const std::vector<std::string> before = Listed();
  const std::vector<std::string> name_subtypes = Names(at_find("name")->sat_subtypes);
  std::string detail;
  // The pointer 1 is a mark that is compared but not followed: a refused definition must leave out
  // unwritten.
  AttributeType *out = reinterpret_cast<AttributeType *>(1);
  EXPECT_EQ(AddType(c.text, &detail, &out), c.code);
  EXPECT_EQ(detail, c.detail);
  if (c.code == 0) return;
  EXPECT_EQ(out, reinterpret_cast<AttributeType *>(1));
  EXPECT_EQ(Listed(), before);
  EXPECT_EQ(Names(at_find("name")->sat_subtypes), name_subtypes);
  EXPECT_EQ(at_find("newType"), nullptr);
  EXPECT_EQ(at_find("1.2.3.4"), nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AttributeTypeAdd,
    ::testing::Values(
        AddCase{"no_oid", "( NAME 'newType' SYNTAX " SYN_DS " )", VDS_SCHERR_ATTR_INCOMPLETE, ""},
        AddCase{"unknown_macro", "( undefinedMacro:1 NAME 'newType' SYNTAX " SYN_DS " )",
                VDS_SCHERR_OIDM, "undefinedMacro:1"},
        AddCase{"bad_name", "( 1.2.3.4 NAME ( 'newType' 'new_type' ) SYNTAX " SYN_DS " )",
                VDS_SCHERR_BAD_DESCR, "new_type"},
        AddCase{"user_no_user_mod", "( 1.2.3.4 NAME 'newType' SYNTAX " SYN_DS " NO-USER-MODIFICATION )",
                VDS_SCHERR_ATTR_BAD_USAGE, "newType"},
        AddCase{"collective_single", "( 1.2.3.4 NAME 'newType' SYNTAX " SYN_DS " SINGLE-VALUE COLLECTIVE )",
                VDS_SCHERR_ATTR_BAD_USAGE, "newType"},
        AddCase{"collective_operational",
                "( 1.2.3.4 NAME 'newType' SYNTAX " SYN_DS " COLLECTIVE USAGE dSAOperation )",
                VDS_SCHERR_ATTR_BAD_USAGE, "newType"},
        AddCase{"unknown_sup", "( 1.2.3.4 NAME 'newType' SUP noSuchType )",
                VDS_SCHERR_ATTR_NOT_FOUND, "noSuchType"},
        AddCase{"usage_differs", "( 1.2.3.4 NAME 'newType' SUP name USAGE dSAOperation )",
                VDS_SCHERR_ATTR_BAD_USAGE, "newType"},
        AddCase{"final_object_class", "( 1.2.3.4 NAME 'newType' SUP objectClass )",
                VDS_SCHERR_ATTR_BAD_SUP, "newType"},
        AddCase{"final_aliased_name", "( 1.2.3.4 NAME 'newType' SUP aliasedObjectName )",
                VDS_SCHERR_ATTR_BAD_SUP, "newType"},
        AddCase{"no_syntax_no_sup", "( 1.2.3.4 NAME 'newType' EQUALITY caseIgnoreMatch )",
                VDS_SCHERR_ATTR_INCOMPLETE, "newType"},
        AddCase{"unknown_syntax", "( 1.2.3.4 NAME 'newType' SYNTAX 9.9.9 )",
                VDS_SCHERR_SYN_NOT_FOUND, "9.9.9"},
        AddCase{"unknown_equality", "( 1.2.3.4 NAME 'newType' EQUALITY noMatch SYNTAX " SYN_DS " )",
                VDS_SCHERR_MR_NOT_FOUND, "noMatch"},
        AddCase{"equality_not_equality",
                "( 1.2.3.4 NAME 'newType' EQUALITY caseIgnoreOrderingMatch SYNTAX " SYN_DS " )",
                VDS_SCHERR_ATTR_BAD_MR, "caseIgnoreOrderingMatch"},
        AddCase{"equality_other_syntax",
                "( 1.2.3.4 NAME 'newType' EQUALITY integerMatch SYNTAX " SYN_DS " )",
                VDS_SCHERR_ATTR_BAD_MR, "integerMatch"},
        AddCase{"ordering_without_equality",
                "( 1.2.3.4 NAME 'newType' ORDERING caseIgnoreOrderingMatch SYNTAX " SYN_DS " )",
                VDS_SCHERR_ATTR_BAD_MR, "caseIgnoreOrderingMatch"},
        AddCase{"ordering_unknown",
                "( 1.2.3.4 NAME 'newType' EQUALITY caseIgnoreMatch ORDERING noMatch SYNTAX " SYN_DS " )",
                VDS_SCHERR_MR_NOT_FOUND, "noMatch"},
        AddCase{"ordering_not_ordering",
                "( 1.2.3.4 NAME 'newType' EQUALITY caseIgnoreMatch ORDERING caseExactMatch SYNTAX " SYN_DS " )",
                VDS_SCHERR_ATTR_BAD_MR, "caseExactMatch"},
        AddCase{"ordering_other_syntax",
                "( 1.2.3.4 NAME 'newType' EQUALITY caseIgnoreMatch ORDERING integerOrderingMatch SYNTAX " SYN_DS " )",
                VDS_SCHERR_ATTR_BAD_MR, "integerOrderingMatch"},
        AddCase{"substr_without_equality",
                "( 1.2.3.4 NAME 'newType' SUBSTR caseIgnoreSubstringsMatch SYNTAX " SYN_DS " )",
                VDS_SCHERR_ATTR_BAD_MR, "caseIgnoreSubstringsMatch"},
        AddCase{"substr_not_substr",
                "( 1.2.3.4 NAME 'newType' EQUALITY caseIgnoreMatch SUBSTR caseExactMatch SYNTAX " SYN_DS " )",
                VDS_SCHERR_ATTR_BAD_MR, "caseExactMatch"},
        AddCase{"duplicate", "( 2.5.4.3 NAME ( 'cn' 'commonName' ) SUP name )", VDS_SCHERR_ATTR_DUP,
                "2.5.4.3"},
        AddCase{"duplicate_fewer_names", "( 2.5.4.3 NAME 'CN' SUP name )", VDS_SCHERR_ATTR_DUP,
                "2.5.4.3"},
        AddCase{"same_oid_other_name", "( 2.5.4.3 NAME 'newType' SUP name )",
                VDS_SCHERR_ATTR_INCONSISTENT, "2.5.4.3"},
        AddCase{"same_oid_no_names", "( 2.5.4.3 SUP name )", VDS_SCHERR_ATTR_INCONSISTENT, "2.5.4.3"},
        AddCase{"new_oid_taken_name", "( 1.2.3.4 NAME ( 'newType' 'Surname' ) SUP name )",
                VDS_SCHERR_ATTR_INCONSISTENT, "Surname"},
        AddCase{"accepted", "( 1.2.3.4 NAME 'newType' SUP name )", 0, "newType"},
        // The substrings rule's own syntax is not consulted, the equality rule's is.
        AddCase{"substr_other_syntax",
                "( 1.2.3.4 NAME 'newType' EQUALITY caseIgnoreMatch SUBSTR caseIgnoreSubstringsMatch "
                "SYNTAX " SYN_DS " )", 0, "newType"}),
    vds_test::ByName());

TEST_F(AttributeTypeRegistry, ObsoleteSuperiorNeedsObsoleteSubtype) {
  ASSERT_EQ(AddType("( 1.2.3.1 NAME 'oldType' OBSOLETE SYNTAX " SYN_DS " )"), 0);
  std::string detail;
  EXPECT_EQ(AddType("( 1.2.3.2 NAME 'newType' SUP oldType )", &detail), VDS_SCHERR_ATTR_BAD_SUP);
  EXPECT_EQ(detail, "newType");
  EXPECT_THAT(Names(at_find("oldType")->sat_subtypes), ElementsAre());
  // The same OID and name go through once OBSOLETE is added, so the refusal above left nothing
  // that blocks them.
  EXPECT_EQ(AddType("( 1.2.3.2 NAME 'newType' OBSOLETE SUP oldType )"), 0);
}

TEST_F(AttributeTypeRegistry, SuperiorSyntaxOfTheInheritedOneIsRefused) {
  ASSERT_EQ(AddType("( 1.2.3.1 NAME 'newCountry' SYNTAX " SYN_COUNTRY " )"), 0);
  std::string detail;
  // Starting from SYN_DS, the type 'code' above may name SYN_IA5; starting from SYN_COUNTRY, both
  // SYN_IA5 and SYN_DS are refused. A subtype may not go back to a superior of the inherited
  // syntax, as its values might then not fit the superior type.
  EXPECT_EQ(AddType("( 1.2.3.4 NAME 'newType' SUP newCountry SYNTAX " SYN_IA5 " )", &detail),
            VDS_SCHERR_ATTR_BAD_SUP);
  EXPECT_EQ(detail, "newType");
  EXPECT_EQ(AddType("( 1.2.3.4 NAME 'newType' SUP newCountry SYNTAX " SYN_DS " )", &detail),
            VDS_SCHERR_ATTR_BAD_SUP);
  // Naming the inherited syntax itself is fine.
  AttributeType *same = nullptr;
  EXPECT_EQ(AddType("( 1.2.3.5 NAME 'sameType' SUP newCountry SYNTAX " SYN_COUNTRY " )", nullptr,
                    &same), 0);
  EXPECT_EQ(same->sat_syntax, syn_find(SYN_COUNTRY));
}

TEST_F(AttributeTypeRegistry, NewOidWithTakenNameLeavesNoIndexEntry) {
  // newType is free and cn is taken, so the refusal is due to the second name; whatever the OID
  // and the first name put in the index has to be undone.
  EXPECT_EQ(AddType("( 1.2.3.4 NAME ( 'newType' 'cn' ) SUP name )"), VDS_SCHERR_ATTR_INCONSISTENT);
  EXPECT_EQ(at_find("newType"), nullptr);
  EXPECT_EQ(at_find("1.2.3.4"), nullptr);
  EXPECT_EQ(AddType("( 1.2.3.4 NAME 'newType' SUP name )"), 0);
  // A name given twice in one definition is a collision too.
  EXPECT_EQ(AddType("( 1.2.3.5 NAME ( 'twice' 'TWICE' ) SUP name )"), VDS_SCHERR_ATTR_DUP);
  // Names are compared without case, so 'twice' and 'TWICE' clash within one definition. The code
  // is the duplicate one, not the inconsistent one given for a name that another type holds.
  EXPECT_EQ(at_find("twice"), nullptr);
}

TEST_F(AttributeTypeRegistry, OrderedExtensionSetsFlags) {
  struct Case {
    const char *ext;
    vds_mask_t flags;
  };
  // The value is read without case. A list of two values sets nothing even though VALUES is in it,
  // but an unknown single value does not end the search: a second X-ORDERED after it still counts.
  const Case cases[] = {
      {"X-ORDERED 'VALUES'", VDS_AT_ORDERED_VAL},   {"X-ORDERED 'values'", VDS_AT_ORDERED_VAL},
      {"X-ORDERED 'SIBLINGS'", VDS_AT_ORDERED_SIB}, {"X-ORDERED 'siblings'", VDS_AT_ORDERED_SIB},
      {"X-ORDERED 'other'", 0},                     {"X-ORDERED ( 'other' 'VALUES' )", 0},
      {"X-ORDERED 'other' X-ORDERED 'SIBLINGS'", VDS_AT_ORDERED_SIB},
      {"X-OTHER 'VALUES'", 0},
  };
  int n = 0;
  for (const Case &c : cases) {
    const std::string oid = "1.2.3." + std::to_string(++n);
    const std::string text = "( " + oid + " NAME 'ordered" + std::to_string(n) + "' SYNTAX " SYN_DS " " +
                             c.ext + " )";
    AttributeType *at = nullptr;
    ASSERT_EQ(AddType(text.c_str(), nullptr, &at), 0) << text;
    EXPECT_EQ(at->sat_flags & VDS_AT_ORDERED, c.flags) << c.ext;
  }
}

TEST_F(AttributeTypeRegistry, RegisterAtAcceptsTheSameDefinitionWhenAsked) {
  const char *cn = "( 2.5.4.3 NAME ( 'cn' 'commonName' ) SUP name )";
  AttributeDescription *ad = nullptr;
  int rc = 0;
  // With a last argument of 0 a repeated definition is an error and is logged with the whole
  // definition, the reason and the detail.
  std::string log = Logged([&] { rc = register_at(cn, &ad, 0); });
  EXPECT_EQ(rc, VDS_SCHERR_ATTR_DUP);
  EXPECT_THAT(log, HasSubstr("register_at: AttributeType \"( 2.5.4.3 NAME ( 'cn' 'commonName' ) "
                             "SUP name )\": Duplicate attributeType, 2.5.4.3\n"));
  // With 1 the same definition passes, and ad is set to the description of the type already
  // registered.
  EXPECT_EQ(register_at(cn, &ad, 1), 0);
  ASSERT_NE(ad, nullptr);
  EXPECT_EQ(ad->ad_type, at_find("cn"));
  AttributeDescription *again = nullptr;
  ASSERT_EQ(vds_str2ad("CN", &again, &text_), 0);
  EXPECT_EQ(again, ad);

  // The last argument forgives a repeat only: an unknown name under a known OID stays
  // inconsistent.
  log = Logged([&] { rc = register_at("( 2.5.4.3 NAME 'cn2' SUP name )", nullptr, 1); });
  EXPECT_EQ(rc, VDS_SCHERR_ATTR_INCONSISTENT);
  log = Logged([&] { rc = register_at("( 1.2.3 NAME 'broken' SYNTAX ", nullptr, 0); });
  EXPECT_NE(rc, 0);
  EXPECT_THAT(log, HasSubstr("register_at: AttributeType \"( 1.2.3 NAME 'broken' SYNTAX \": "));
}

TEST_F(AttributeTypeRegistry, DeletedTypeIsGoneAndItsOidReusedByTheNextDefinition) {
  AttributeType *nick = nullptr;
  ASSERT_EQ(AddType("( 1.2.3.1 NAME ( 'nick' 'nickname' ) SUP name )", nullptr, &nick), 0);
  AttributeDescription *ad = nullptr;
  ASSERT_EQ(vds_str2ad("nick", &ad, &text_), 0);

  at_delete(nick);
  // The record is marked and taken out of the index but not freed, so nick may still be read here.
  EXPECT_NE(nick->sat_flags & VDS_AT_DELETED, 0u);
  EXPECT_EQ(at_find("nick"), nullptr);
  EXPECT_EQ(at_find("nickname"), nullptr);
  EXPECT_EQ(at_find("1.2.3.1"), nullptr);
  EXPECT_THAT(Listed(), ::testing::Not(::testing::Contains("nick")));
  // A redefinition whose name is taken is refused and leaves the deleted record as it was.
  std::string detail;
  // alias is free but cn is taken; the deleted record must not be half overwritten with the new
  // definition.
  EXPECT_EQ(AddType("( 1.2.3.1 NAME ( 'alias' 'cn' ) SUP name )", &detail),
            VDS_SCHERR_ATTR_INCONSISTENT);
  EXPECT_EQ(detail, "cn");
  EXPECT_EQ(at_find("alias"), nullptr);
  EXPECT_STREQ(nick->sat_cname.bv_val, "nick");
  AttributeType *again = nullptr;
  ASSERT_EQ(AddType("( 1.2.3.1 NAME 'alias' EQUALITY caseExactMatch SYNTAX " SYN_DS " )", nullptr,
                    &again), 0);
  // A new definition of a deleted OID is written into the old record, so pointers to the type held
  // elsewhere stay valid and see the new definition.
  EXPECT_EQ(again, nick);
  EXPECT_EQ(at_find("alias"), nick);
  EXPECT_EQ(at_find("1.2.3.1"), nick);
  EXPECT_EQ(at_find("nick"), nullptr);
  EXPECT_STREQ(nick->sat_cname.bv_val, "alias");
  EXPECT_EQ(nick->sat_equality, mr_find("caseExactMatch"));
  // The new text has no SUP, so the old superior must be cleared, and name must not list the type
  // as a subtype any more.
  EXPECT_EQ(nick->sat_sup, nullptr);
  EXPECT_EQ(nick->sat_flags & VDS_AT_DELETED, 0u);
  EXPECT_THAT(Names(at_find("name")->sat_subtypes), ElementsAre("cn", "sn"));
  // The description obtained before refers to the redefined type under its new name.
  EXPECT_EQ(ad->ad_type, nick);
  EXPECT_STREQ(ad->ad_name.bv_val, "alias");
  AttributeDescription *now = nullptr;
  ASSERT_EQ(vds_str2ad("alias", &now, &text_), 0);
  EXPECT_EQ(now, ad);
  EXPECT_EQ(Listed().back(), "alias");
}

TEST_F(AttributeTypeRegistry, DeleteKeepsTheWalkGoingAndTheListEnd) {
  AttributeType *a = nullptr;
  AttributeType *b = nullptr;
  ASSERT_EQ(AddType("( 1.2.3.1 NAME 'a1' SUP name )", nullptr, &a), 0);
  ASSERT_EQ(AddType("( 1.2.3.2 NAME 'a2' SUP name )", nullptr, &b), 0);
  at_delete(a);
  // A walk that stands on a type while it is deleted must still reach the next one, so the deleted
  // record keeps its forward link.
  AttributeType *walk = a;
  EXPECT_TRUE(at_next(&walk));
  EXPECT_EQ(walk, b);
  // Now the last type goes. The list end has to move back to entryCSN, or a3 would be linked
  // behind a deleted record and not be reached.
  at_delete(b);
  ASSERT_EQ(AddType("( 1.2.3.3 NAME 'a3' SUP name )"), 0);
  EXPECT_EQ(Listed().back(), "a3");
  EXPECT_EQ(Listed()[Listed().size() - 2], "entryCSN");
}

TEST_F(AttributeTypeRegistry, ConfiguredTypesAfterPrevBuiltInsAfterTheSystemTail) {
  AttributeType *a = nullptr;
  ASSERT_EQ(AddType("( 1.2.3.1 NAME 'a1' SUP name )", nullptr, &a), 0);
  ASSERT_EQ(AddType("( 1.2.3.2 NAME 'a2' SUP name )"), 0);
  // The last argument names the type to insert after, so a3 lands between a1 and a2; without it a
  // type goes to the end.
  ASSERT_EQ(AddType("( 1.2.3.3 NAME 'a3' SUP name )", nullptr, nullptr, a), 0);
  ASSERT_EQ(register_at("( 1.2.3.9 NAME 'builtIn' SUP name )", nullptr, 0), 0);
  std::vector<std::string> names = Listed();
  // builtIn was added last but follows entryCSN, the last built-in until then, and stands before
  // the configured types, which keep their order a1, a3, a2.
  EXPECT_THAT(std::vector<std::string>(names.end() - 5, names.end()),
              ElementsAre("entryCSN", "builtIn", "a1", "a3", "a2"));
  EXPECT_EQ(at_sys_tail, at_find("builtIn"));
}

TEST_F(AttributeTypeRegistry, MacroOidsAreExpandedAndWrittenBackAsGiven) {
  // parse_oidm takes the directive as split words: argv[1] is the macro's name and argv[2] its
  // OID. The words are char arrays because argv takes writable strings, and argv is reused for the
  // second macro with argc still 3.
  ConfigContext c{};
  char directive[] = "objectidentifier";
  char name[] = "myOids";
  char oid[] = "1.3.6.1.4.1.99999";
  char *argv[] = {directive, name, oid, nullptr};
  c.argc = 3;
  c.argv = argv;
  ASSERT_EQ(parse_oidm(&c, 1, nullptr), 0);
  char syn_name[] = "mySyntaxes";
  char syn_oid[] = SYN_DS;
  argv[1] = syn_name;
  argv[2] = syn_oid;
  ASSERT_EQ(parse_oidm(&c, 1, nullptr), 0);

  AttributeType *at = nullptr;
  // The macro's OID, a dot and the suffix are joined: 1.3.6.1.4.1.99999 and 1.2 give
  // 1.3.6.1.4.1.99999.1.2. mySyntaxes has no suffix and stands for SYN_DS itself.
  ASSERT_EQ(AddType("( myOids:1.2 NAME 'macroType' SYNTAX mySyntaxes )", nullptr, &at), 0);
  EXPECT_STREQ(at->at_oid, "1.3.6.1.4.1.99999.1.2");
  EXPECT_STREQ(at->sat_oid_text, "myOids:1.2");
  EXPECT_STREQ(at->sat_syntax_text, "mySyntaxes");
  EXPECT_EQ(at->sat_syntax, syn_find(SYN_DS));
  EXPECT_EQ(at_find("1.3.6.1.4.1.99999.1.2"), at);

  BervalArray vals = nullptr;
  at_unparse(&vals, at, nullptr, 0);
  EXPECT_THAT(Texts(vals), ElementsAre("{0}( myOids:1.2 NAME 'macroType' SYNTAX mySyntaxes )"));

  // A failure restores the texts as written in the caller's description.
  int code = 0;
  const char *err = nullptr;
  LDAPAttributeType *desc = ldap_str2attributetype(
      "( myOids:7 NAME 'cn' SYNTAX mySyntaxes )", &code, &err, LDAP_SCHEMA_LENIENT);
  ASSERT_NE(desc, nullptr);
  // The OID and the syntax are valid here and the taken name cn is what fails. desc remains the
  // caller's after a refusal, so the test reads it and then frees it.
  EXPECT_EQ(at_add(desc, 1, nullptr, nullptr, &err), VDS_SCHERR_ATTR_INCONSISTENT);
  EXPECT_STREQ(err, "cn");
  EXPECT_STREQ(desc->at_oid, "myOids:7");
  EXPECT_STREQ(desc->at_syntax_oid, "mySyntaxes");
  ldap_attributetype_free(desc);

  // A detail that named the expansion names the text as written.
  desc = ldap_str2attributetype("( myOids:8 SYNTAX myOids:9 )", &code, &err, LDAP_SCHEMA_LENIENT);
  ASSERT_NE(desc, nullptr);
  // myOids:9 expands to 1.3.6.1.4.1.99999.9, which is no known syntax; err must not show that OID.
  EXPECT_EQ(at_add(desc, 1, nullptr, nullptr, &err), VDS_SCHERR_SYN_NOT_FOUND);
  EXPECT_STREQ(err, "myOids:9");
  ldap_attributetype_free(desc);
}

TEST_F(AttributeTypeRegistry, NumberedOutputOfARunAndOfTheBuiltIns) {
  AttributeType *a = nullptr;
  AttributeType *b = nullptr;
  ASSERT_EQ(AddType("( 1.2.3.1 NAME 'a1' SUP name )", nullptr, &a), 0);
  ASSERT_EQ(AddType("( 1.2.3.2 NAME 'a2' DESC 'second' SUP name SINGLE-VALUE )", nullptr, &b), 0);
  ASSERT_EQ(AddType("( 1.2.3.3 NAME 'a3' SUP name )"), 0);
  BervalArray vals = nullptr;
  // The run goes from a through b, both included, and leaves a3 out; numbering starts at 0 within
  // the run.
  at_unparse(&vals, a, b, 0);
  EXPECT_THAT(Texts(vals), ElementsAre("{0}( 1.2.3.1 NAME 'a1' SUP name )",
                                       "{1}( 1.2.3.2 NAME 'a2' DESC 'second' SUP name SINGLE-VALUE )"));
  vals = nullptr;
  // No start and a last argument of 1 select the built-in types, which are written without a
  // number in braces.
  at_unparse(&vals, nullptr, nullptr, 1);
  std::vector<std::string> builtin = Texts(vals);
  // One more than the fixture's table: entryCSN is registered beside it and is not left out of
  // this output.
  ASSERT_EQ(builtin.size(), std::size(schema_test::kAttributeTypes) + 1);
  EXPECT_EQ(builtin[0], "( 2.5.4.49 NAME 'distinguishedName' EQUALITY distinguishedNameMatch "
                        "SYNTAX " SYN_DN " )");
  // The address 8 is a mark. Starting at the configured type a with only built-ins asked for
  // leaves nothing to write, so the caller's array pointer stays as it was.
  BervalArray untouched = reinterpret_cast<BervalArray>(8);
  at_unparse(&untouched, a, nullptr, 1);
  EXPECT_EQ(untouched, reinterpret_cast<BervalArray>(8));
}

TEST_F(AttributeTypeRegistry, SubschemaLeavesHiddenTypesOut) {
  std::vector<std::pair<std::string, std::string>> values;
  // The callback captures nothing and gets the vector through arg. It copies both strings, so the
  // result does not depend on how long the bervals live.
  ASSERT_EQ(at_schema_values([](void *arg, berval *text, berval *oid) {
    static_cast<std::vector<std::pair<std::string, std::string>> *>(arg)->emplace_back(text->bv_val,
                                                                                        oid->bv_val);
    return 0;
  }, &values), 0);
  ASSERT_EQ(values.size(), std::size(schema_test::kAttributeTypes));  // entryCSN is hidden
  EXPECT_EQ(values[4].first, "( 2.5.4.3 NAME ( 'cn' 'commonName' ) SUP name )");
  EXPECT_EQ(values[4].second, "2.5.4.3");
  for (auto &[text, oid] : values) EXPECT_NE(oid, "1.3.6.1.4.1.4203.666.1.7");
}

// A server thread remembers the types it found by name: every lookup, asked twice in a row,
// still finds what the index holds after each change of it (a type added, deleted, a name
// taken again by a new type), long names and names in any case included.
TEST_F(AttributeTypeRegistry, RepeatedLookupsFollowEveryChangeOfTheIndex) {
  AttributeType *nick = nullptr, *renick = nullptr, *longer = nullptr;
  const char *long_name = "aTypeWhoseNameIsLongerThanThirtyTwoLetters";
  struct Step {
    std::function<void()> change;
    // Holds pointers to the variables, not their values: the table is built while nick, renick and
    // longer are still null, and the steps fill them in as they run.
    std::vector<std::pair<const char *, AttributeType **>> finds;  // null: not found
  };
  AttributeType *none = nullptr;
  AttributeType *cn = at_find("cn");
  ASSERT_NE(cn, nullptr);
  // After the deletion 'nick' comes back under another OID without 'nickname', so an old memory of
  // either name would give the deleted record. nic and nicks guard against matching by prefix.
  const std::vector<Step> steps = {
      {[] {}, {{"nick", &none}, {"NICK", &none}, {"1.2.3.1", &none}}},
      {[&] {
         ASSERT_EQ(AddType("( 1.2.3.1 NAME ( 'nick' 'nickname' ) SUP name )", nullptr, &nick), 0);
       },
       {{"nick", &nick}, {"NiCk", &nick}, {"NICKNAME", &nick}, {"1.2.3.1", &nick},
        {"nic", &none}, {"nicks", &none}}},
      {[&] { at_delete(nick); }, {{"nick", &none}, {"nickname", &none}, {"1.2.3.1", &none}}},
      {[&] { ASSERT_EQ(AddType("( 1.2.3.2 NAME 'nick' SUP name )", nullptr, &renick), 0); },
       {{"NICK", &renick}, {"nick", &renick}, {"nickname", &none}, {"1.2.3.2", &renick}}},
      {[&] {
         const std::string text = std::string("( 1.2.3.3 NAME '") + long_name + "' SUP name )";
         ASSERT_EQ(AddType(text.c_str(), nullptr, &longer), 0);
       },
       {{long_name, &longer}, {"ATYPEWHOSENAMEISLONGERTHANTHIRTYTWOLETTERS", &longer},
        {"nick", &renick}, {"cn", &cn}}},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    steps[i].change();
    for (const auto &[name, want] : steps[i].finds) {
      // Asked twice because the first look-up may fill the thread's memory and the second be
      // answered from it; both must agree with the index.
      EXPECT_EQ(at_find(name), *want) << "step " << i << ": " << name;
      EXPECT_EQ(at_find(name), *want) << "step " << i << ", again: " << name;
    }
  }
}

// A thread remembers found names in small sets chosen by a hash of the name; these four names
// (the two OIDs are cn's and distinguishedName's) share one, so looking them up in turn evicts
// one remembered name after another.
TEST_F(AttributeTypeRegistry, NamesSharingARememberedSetEachFindTheirOwnType) {
  const std::pair<const char *, const char *> names[] = {
      {"objectClass", "2.5.4.0"}, {"description", "2.5.4.13"}, {"2.5.4.3", "2.5.4.3"},
      {"2.5.4.49", "2.5.4.49"}, {"OBJECTCLASS", "2.5.4.0"}, {"Description", "2.5.4.13"}};
  // Later rounds ask again for names pushed out in the meantime; a stale or mixed-up entry would
  // give another type's OID.
  for (int round = 0; round < 3; ++round) {
    for (const auto &[name, oid] : names) {
      AttributeType *at = at_find(name);
      ASSERT_NE(at, nullptr) << name;
      EXPECT_STREQ(at->at_oid, oid) << "round " << round << ": " << name;
    }
  }
}

TEST_F(AttributeTypeRegistry, ToolCacheFindsTypesAndForgetsDeletedNames) {
  vdsMode = VDS_TOOL_MODE;
  at_oc_cache = 1;
  AttributeType *nick = nullptr;
  ASSERT_EQ(AddType("( 1.2.3.1 NAME 'nick' SUP name )", nullptr, &nick), 0);
  EXPECT_EQ(at_find("cn"), at_find("CN"));
  EXPECT_EQ(at_find("nick"), nick);
  // The second look-up can be answered from the cache; after at_delete the same name must give
  // null rather than the remembered record.
  EXPECT_EQ(at_find("nick"), nick);
  at_delete(nick);
  EXPECT_EQ(at_find("nick"), nullptr);
}

// A description made for a name while it was undefined, as the catch-all types hold them.
AttributeDescription *UndefinedDescription(AttributeType *catch_all, const char *name) {
  const std::size_t len = std::strlen(name);
  // One block holds the record and, right behind it, the name. The extra byte and the zeroed
  // memory end the text, so memcpy need not copy a terminator, and a single free releases both.
  auto *ad = static_cast<AttributeDescription *>(ch_calloc(1, sizeof(AttributeDescription) + len + 1));
  char *text = reinterpret_cast<char *>(ad + 1);
  std::memcpy(text, name, len);
  ad->ad_name = {len, text};
  ad->ad_type = catch_all;
  // New descriptions go to the front, so the list runs in the reverse order of creation.
  ad->ad_next = catch_all->sat_ad.load();
  catch_all->sat_ad = ad;
  return ad;
}

TEST_F(AttributeTypeRegistry, RegistrationPromotesDescriptionsOfTheUndefinedName) {
  vds_schema.si_at_undefined = &undefined_;
  vds_schema.si_at_proxied = &proxied_;
  // undefined_ ends up as NICK;LANG-EN, NICK, NICKNAMES, the last made first. NICKNAMES only
  // begins with the new name and must stay. The one made for the OID hangs on the other catch-all,
  // so both lists have to be searched.
  AttributeDescription *keep = UndefinedDescription(&undefined_, "NICKNAMES");
  AttributeDescription *plain = UndefinedDescription(&undefined_, "NICK");
  AttributeDescription *tagged = UndefinedDescription(&undefined_, "NICK;LANG-EN");
  AttributeDescription *by_oid = UndefinedDescription(&proxied_, "1.2.3.1");

  AttributeType *nick = nullptr;
  ASSERT_EQ(AddType("( 1.2.3.1 NAME 'nick' SUP name )", nullptr, &nick), 0);
  // Moved in the order met: the OID's first, then the name's (list order of the catch-all).
  ASSERT_EQ(nick->sat_ad, by_oid);
  EXPECT_EQ(by_oid->ad_next, tagged);
  EXPECT_EQ(tagged->ad_next, plain);
  EXPECT_EQ(plain->ad_next, nullptr);
  for (AttributeDescription *ad : {by_oid, tagged, plain}) {
    EXPECT_EQ(ad->ad_type, nick);
    // Whether the description was made for an OID, a name or a name with a tag, ad_name becomes
    // the type's canonical name.
    EXPECT_STREQ(ad->ad_name.bv_val, "nick");
  }
  EXPECT_EQ(undefined_.sat_ad, keep);
  EXPECT_EQ(keep->ad_next, nullptr);
  EXPECT_EQ(proxied_.sat_ad, nullptr);
  // at_destroy frees the catch-all lists too.
}

TEST(AttributeTypeLists, FindAppendAndDelete) {
  AttributeType a{}, b{}, c{};
  AttributeType **list = nullptr;
  // A null list counts as empty: the search answers -1 and the first append allocates the array.
  EXPECT_EQ(at_find_in_list(&a, list), -1);
  ASSERT_EQ(at_append_to_list(&a, &list), 0);
  ASSERT_EQ(at_append_to_list(&b, &list), 0);
  ASSERT_EQ(at_append_to_list(&c, &list), 0);
  EXPECT_EQ(at_find_in_list(&b, list), 1);
  // Positions outside 0 to 2 are refused with -2, and the list stays as it is.
  EXPECT_EQ(at_delete_from_list(-1, &list), -2);
  EXPECT_EQ(at_delete_from_list(3, &list), -2);
  EXPECT_EQ(at_find_in_list(&c, list), 2);
  // Deleting position 1 of a, b, c closes the gap and keeps the order: a, c, null.
  ASSERT_EQ(at_delete_from_list(1, &list), 0);
  EXPECT_EQ(list[0], &a);
  EXPECT_EQ(list[1], &c);
  EXPECT_EQ(list[2], nullptr);
  EXPECT_EQ(at_find_in_list(&b, list), -1);
  ASSERT_EQ(at_delete_from_list(0, &list), 0);
  ASSERT_EQ(at_delete_from_list(0, &list), 0);
  EXPECT_EQ(list[0], nullptr);
  // The emptied array still exists with its end mark in front, so there is no position 0 to
  // delete.
  EXPECT_EQ(at_delete_from_list(0, &list), -2);
  // Only the array is freed; the types are locals that the list just points at.
  ber_memfree(list);
}

}  // namespace
