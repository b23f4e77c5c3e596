// The matching-rule registry: look-up by OID and by any-case name, registration refusals with
// their codes and log lines, compatible syntaxes and the subschema output.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "schema/registry_internal.h"
#include "case_name.h"
#include "schema_fixture.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using schema_test::SchemaTest;

// Exercises the matching-rule registry at two levels: Add parses a rule and hands it to mr_add to
// see the exact code and detail, while other tests call register_matching_rule, which answers -1
// for the refusals here and explains them in the log. Look-ups through mr_find and the listing
// from ShownOids then show what the registry holds. The tests lean on rules that are already
// registered when they start, and on their order of registration, because the listing runs from
// newest to oldest.
class MatchingRuleRegistry : public SchemaTest {
 protected:
  // drop_syntax removes the SYNTAX the parser insists on.
  int Add(const char *text, std::string *detail, const MatchingRuleDefinition &def,
          bool drop_syntax = false) {
    int code = 0;
    const char *err = nullptr;
    LDAPMatchingRule *mr = ldap_str2matchingrule(text, &code, &err, LDAP_SCHEMA_LENIENT);
    EXPECT_NE(mr, nullptr) << text;
    if (mr == nullptr) return -1;
    if (drop_syntax) {
      ber_memfree(mr->mr_syntax_oid);
      // Cleared so that ldap_matchingrule_free does not free the string a second time.
      mr->mr_syntax_oid = nullptr;
    }
    // A marker that shows whether mr_add sets the detail at all.
    err = "(unset)";
    code = mr_add(mr, &def, nullptr, &err);
    *detail = err;
    // After success the registered rule keeps the parsed strings, so only the outer struct is
    // freed; after a refusal the whole parsed rule is released. The detail is copied first because
    // it may point into the rule.
    if (code == 0) ldap_memfree(mr); else ldap_matchingrule_free(mr);
    return code;
  }

  static std::vector<std::string> ShownOids() {
    std::vector<std::string> oids;
    mr_schema_values([](void *arg, berval *, berval *oid) {
      static_cast<std::vector<std::string> *>(arg)->emplace_back(oid->bv_val);
      return 0;
    }, &oids);
    return oids;
  }

  // The matcher matters to the refusal tests: the listing leaves out rules without one, so a rule
  // left behind by mistake would not show up in ShownOids.
  static MatchingRuleDefinition Equality(const char *text) {
    return {text, VDS_MR_EQUALITY, nullptr, nullptr, nullptr, schema_test::match_bytes, nullptr,
            nullptr, nullptr};
  }
};

struct FindCase {
  const char *key;
  const char *oid;  // empty: not found
};
class MatchingRuleFind : public MatchingRuleRegistry, public ::testing::WithParamInterface<FindCase> {};

TEST_P(MatchingRuleFind, ByOidOrNameInAnyCase) {
  MatchingRule *mr = mr_find(GetParam().key);
  if (GetParam().oid[0] == '\0') {
    EXPECT_EQ(mr, nullptr);
    return;
  }
  ASSERT_NE(mr, nullptr);
  EXPECT_STREQ(mr->mr_oid, GetParam().oid);
  EXPECT_STREQ(mr->smr_oid_bv.bv_val, GetParam().oid);
}

// The last three keys are near misses: a name cut short, a name with one letter more, and the
// leading part of an OID. Test names go through Spelled because gtest does not allow the dots of
// an OID in them.
INSTANTIATE_TEST_SUITE_P(Cases, MatchingRuleFind, ::testing::Values(
    FindCase{"caseIgnoreMatch", "2.5.13.2"}, FindCase{"CASEIGNOREMATCH", "2.5.13.2"},
    FindCase{"caseignorematch", "2.5.13.2"}, FindCase{"2.5.13.2", "2.5.13.2"},
    FindCase{"1.3.6.1.4.1.1466.109.114.2", "1.3.6.1.4.1.1466.109.114.2"},
    FindCase{"caseIgnoreMatc", ""}, FindCase{"caseIgnoreMatchX", ""}, FindCase{"2.5.13", ""}),
    [](const auto &info) { return vds_test::Spelled(info.param.key); });

TEST_F(MatchingRuleRegistry, CountedKeyIsComparedOverItsLength) {
  // The length covers "caseIgnoreMatch" and leaves out XYZ, so the key is found although no null
  // byte ends it there. With 14 the key is "caseIgnoreMatc", which names no rule.
  berval key{15, const_cast<char *>("caseIgnoreMatchXYZ")};
  EXPECT_EQ(mr_bvfind(&key), mr_find("2.5.13.2"));
  key.bv_len = 14;
  EXPECT_EQ(mr_bvfind(&key), nullptr);
}

TEST_F(MatchingRuleRegistry, RegistrationResolvesSyntaxUsageAndAssociation) {
  MatchingRule *eq = mr_find("caseIgnoreMatch");
  EXPECT_EQ(eq->smr_syntax, syn_find(SYN_DS));
  EXPECT_EQ(eq->smr_usage, VDS_MR_EQUALITY | VDS_MR_EXT);
  // Associations are resolved to pointers at registration, so the named rule has to be registered
  // earlier. An equality rule points to its approximate rule, an ordering rule to its equality
  // rule.
  EXPECT_EQ(eq->smr_associated, mr_find("directoryStringApproxMatch"));
  EXPECT_EQ(eq->smr_match, &schema_test::match_bytes);
  EXPECT_EQ(eq->smr_convert, nullptr);
  EXPECT_EQ(mr_find("caseIgnoreOrderingMatch")->smr_associated, eq);
  EXPECT_EQ(mr_find("caseIgnoreSubstringsMatch")->smr_syntax, syn_find(SYN_SUBSTR));
}

struct AddCase {
  const char *name;
  const char *text;
  int code;
  const char *detail;
};
class MatchingRuleAdd : public MatchingRuleRegistry, public ::testing::WithParamInterface<AddCase> {};

TEST_P(MatchingRuleAdd, GivesCodeAndDetailAndLeavesNothingBehind) {
  const AddCase &c = GetParam();
  const std::vector<std::string> before = ShownOids();
  std::string detail;
  // The parser refuses text without a SYNTAX, so the incomplete case parses a full rule and has
  // Add remove the syntax afterwards.
  EXPECT_EQ(Add(c.text, &detail, Equality(c.text), c.code == VDS_SCHERR_MR_INCOMPLETE), c.code);
  EXPECT_EQ(detail, c.detail);
  EXPECT_EQ(ShownOids(), before);
  // This matters most for duplicate_name, where the first name is new and only the second is
  // taken: the refusal must not leave the first one registered.
  EXPECT_EQ(mr_find("brandNewMatch"), nullptr);
  EXPECT_EQ(mr_find("caseExactMatch"), mr_find("2.5.13.5"));
}

// The detail names the item that caused the refusal, spelled as in the refused text:
// CASEEXACTMATCH, although the existing rule is caseExactMatch.
INSTANTIATE_TEST_SUITE_P(
    Cases, MatchingRuleAdd,
    ::testing::Values(
        AddCase{"no_syntax", "( 1.2.3.4 NAME 'brandNewMatch' SYNTAX " SYN_DS " )", VDS_SCHERR_MR_INCOMPLETE, ""},
        AddCase{"unknown_syntax", "( 1.2.3.4 NAME 'brandNewMatch' SYNTAX 9.9.9 )",
                VDS_SCHERR_SYN_NOT_FOUND, "9.9.9"},
        AddCase{"duplicate_oid", "( 2.5.13.5 NAME 'brandNewMatch' SYNTAX " SYN_DS " )",
                VDS_SCHERR_MR_DUP, "2.5.13.5"},
        AddCase{"duplicate_name", "( 1.2.3.4 NAME ( 'brandNewMatch' 'CASEEXACTMATCH' ) SYNTAX " SYN_DS " )",
                VDS_SCHERR_MR_DUP, "CASEEXACTMATCH"}),
    vds_test::ByName());

TEST_F(MatchingRuleRegistry, UnknownCompatibleSyntaxIsRefused) {
  // The known syntax comes first, so the refusal arises partway through the list. Unlike an
  // unknown SYNTAX, which is reported with its OID, this one leaves the detail untouched.
  const char *const compat[] = {SYN_DS, "9.9.9", nullptr};
  MatchingRuleDefinition def = Equality("");
  def.mrd_compat_syntaxes = compat;
  std::string detail;
  EXPECT_EQ(Add("( 1.2.3.4 NAME 'brandNewMatch' SYNTAX " SYN_DS " )", &detail, def),
            VDS_SCHERR_SYN_NOT_FOUND);
  EXPECT_EQ(detail, "(unset)");
}

TEST_F(MatchingRuleRegistry, RegisterMatchingRuleLogsItsRefusals) {
  struct Case {
    MatchingRuleDefinition def;
    const char *log;
  };
  // In order: no usage and no compatible syntaxes, an associated rule that does not exist, an
  // ordering rule associated with something other than an equality rule, text without its closing
  // parenthesis, and a name already taken.
  const Case cases[] = {
      {{"( 1.2.3.4 NAME 'aMatch' SYNTAX " SYN_DS " )", 0, nullptr, nullptr, nullptr, nullptr,
        nullptr, nullptr, nullptr},
       "register_matching_rule: not usable ( 1.2.3.4 NAME 'aMatch' SYNTAX " SYN_DS " )\n"},
      {{"( 1.2.3.4 NAME 'aMatch' SYNTAX " SYN_DS " )", VDS_MR_EQUALITY, nullptr, nullptr, nullptr,
        nullptr, nullptr, nullptr, "noSuchMatch"},
       "register_matching_rule: could not locate associated matching rule noSuchMatch for ( "
       "1.2.3.4 NAME 'aMatch' SYNTAX " SYN_DS " )\n"},
      {{"( 1.2.3.4 NAME 'aMatch' SYNTAX " SYN_DS " )", VDS_MR_ORDERING, nullptr, nullptr, nullptr,
        nullptr, nullptr, nullptr, "caseIgnoreOrderingMatch"},
       "register_matching_rule: inappropriate (equalilty) association caseIgnoreOrderingMatch for "
       "( 1.2.3.4 NAME 'aMatch' SYNTAX " SYN_DS " )\n"},
      {{"( 1.2.3.4 NAME 'aMatch' SYNTAX " SYN_DS " ", VDS_MR_EQUALITY, nullptr, nullptr, nullptr,
        nullptr, nullptr, nullptr, nullptr},
       "Error in register_matching_rule: Missing closing parenthesis before "},
      {{"( 1.2.3.4 NAME 'caseExactMatch' SYNTAX " SYN_DS " )", VDS_MR_EQUALITY, nullptr, nullptr,
        nullptr, nullptr, nullptr, nullptr, nullptr},
       "Error in register_matching_rule: Duplicate matchingRule for caseExactMatch in ( 1.2.3.4 "
       "NAME 'caseExactMatch' SYNTAX " SYN_DS " )\n"},
  };
  for (const Case &c : cases) {
    int rc = 0;
    const std::string log = Logged([&] { rc = register_matching_rule(&c.def); });
    // The return value is the same for each refusal, so only the log tells which check stopped the
    // rule.
    EXPECT_EQ(rc, -1) << c.log;
    EXPECT_THAT(log, HasSubstr(c.log));
  }
  EXPECT_EQ(mr_find("aMatch"), nullptr);
  EXPECT_EQ(mr_find("1.2.3.4"), nullptr);

  // A plain equality rule may name any rule (its approximate one); a subtype may not.
  const MatchingRuleDefinition approx_of_eq{"( 1.2.3.5 NAME 'eqMatch' SYNTAX " SYN_DS " )",
                                            VDS_MR_EQUALITY, nullptr, nullptr, nullptr, nullptr,
                                            nullptr, nullptr, "caseIgnoreOrderingMatch"};
  EXPECT_EQ(register_matching_rule(&approx_of_eq), 0);
  const MatchingRuleDefinition approx{"( 1.2.3.6 NAME 'approxMatch' SYNTAX " SYN_DS " )",
                                      VDS_MR_EQUALITY_APPROX, nullptr, nullptr, nullptr, nullptr,
                                      nullptr, nullptr, "caseIgnoreOrderingMatch"};
  EXPECT_EQ(register_matching_rule(&approx), -1);
  // Compatible syntaxes alone make a rule usable.
  const char *const compat[] = {SYN_IA5, nullptr};
  const MatchingRuleDefinition compat_only{"( 1.2.3.7 NAME 'compatMatch' SYNTAX " SYN_DS " )", 0,
                                           compat, nullptr, nullptr, nullptr, nullptr, nullptr,
                                           nullptr};
  // Usage is 0 as in the first refused case; the compatible syntax makes the difference.
  EXPECT_EQ(register_matching_rule(&compat_only), 0);
  ASSERT_NE(mr_find("compatMatch")->smr_compat_syntaxes, nullptr);
  EXPECT_EQ(mr_find("compatMatch")->smr_compat_syntaxes[0], syn_find(SYN_IA5));
}

TEST_F(MatchingRuleRegistry, SyntaxesAreMadeCompatibleOnce) {
  Syntax *ia5 = syn_find(SYN_IA5);
  MatchingRule *eq = mr_find("caseIgnoreMatch");
  EXPECT_EQ(mr_make_syntax_compat_with_mr(ia5, eq), 0);
  // 0 means the syntax was added, 1 that the rule had it already.
  EXPECT_EQ(mr_make_syntax_compat_with_mr(ia5, eq), 1);
  const char *const rules[] = {"caseIgnoreMatch", "noSuchMatch", "caseExactMatch", nullptr};
  // The result fits a count of rules that already had the syntax. Here caseIgnoreMatch counts,
  // noSuchMatch adds nothing and caseExactMatch is new, which gives 1; on the second call both
  // known rules count, which gives 2. An unknown syntax gives -1.
  EXPECT_EQ(mr_make_syntax_compat_with_mrs(SYN_IA5, rules), 1);
  EXPECT_EQ(mr_make_syntax_compat_with_mrs(SYN_IA5, rules), 2);
  EXPECT_EQ(mr_make_syntax_compat_with_mrs("9.9.9", rules), -1);
  ASSERT_NE(eq->smr_compat_syntaxes, nullptr);
  EXPECT_EQ(eq->smr_compat_syntaxes[0], ia5);
  EXPECT_EQ(eq->smr_compat_syntaxes[1], nullptr);
}

TEST_F(MatchingRuleRegistry, SubschemaListsVisibleRulesWithMatchersNewestFirst) {
  // Each of the two rules fails one condition only: this one has a matcher but is hidden, the next
  // is visible but has no matcher. As the newest rules they would otherwise head the list.
  const MatchingRuleDefinition hidden{"( 1.2.3.1 NAME 'hiddenMatch' SYNTAX " SYN_DS " )",
                                      VDS_MR_EQUALITY | VDS_MR_HIDE, nullptr, nullptr, nullptr,
                                      schema_test::match_bytes, nullptr, nullptr, nullptr};
  const MatchingRuleDefinition no_matcher{"( 1.2.3.2 NAME 'idleMatch' SYNTAX " SYN_DS " )",
                                          VDS_MR_EQUALITY, nullptr, nullptr, nullptr, nullptr,
                                          nullptr, nullptr, nullptr};
  ASSERT_EQ(register_matching_rule(&hidden), 0);
  ASSERT_EQ(register_matching_rule(&no_matcher), 0);
  EXPECT_THAT(ShownOids(),
              ElementsAre("1.3.6.1.4.1.1466.109.114.2", "2.5.13.28", "2.5.13.27", "2.5.13.17",
                          "2.5.13.15", "2.5.13.14", "2.5.13.5", "2.5.13.4", "2.5.13.3", "2.5.13.2",
                          "1.3.6.1.4.1.4203.666.4.4", "2.5.13.1", "2.5.13.0"));
  std::vector<std::string> texts;
  ASSERT_EQ(mr_schema_values([](void *arg, berval *text, berval *) {
    static_cast<std::vector<std::string> *>(arg)->emplace_back(text->bv_val, text->bv_len);
    return 0;
  }, &texts), 0);
  // The last text belongs to the rule registered first. It was copied by its length, so the
  // comparison checks bv_len too.
  EXPECT_EQ(texts.back(), "( 2.5.13.0 NAME 'objectIdentifierMatch' SYNTAX " SYN_OID " )");
  // The text is printed once and kept.
  EXPECT_EQ(mr_find("2.5.13.0")->smr_text.bv_val, mr_find("2.5.13.0")->smr_text.bv_val);
  const char *kept = mr_find("2.5.13.0")->smr_text.bv_val;
  ShownOids();
  // Compares addresses, not characters: a text printed anew by the second listing could read the
  // same, but would replace the buffer that is kept.
  EXPECT_EQ(mr_find("2.5.13.0")->smr_text.bv_val, kept);
}

}  // namespace
