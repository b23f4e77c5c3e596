// Matching-rule uses: which rules apply to which attribute types once the schema is complete.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "schema/registry_internal.h"
#include "schema_fixture.h"

namespace {

using ::testing::ElementsAre;
using schema_test::SchemaTest;

class MatchingRuleUses : public SchemaTest {
 protected:
  static std::vector<std::string> Applies(const char *rule) {
    MatchingRuleUse *mru = mr_find(rule)->smr_mru;
    std::vector<std::string> names;
    if (mru == nullptr) return names;
    for (char **n = mru->mru_applies_oids; *n != nullptr; ++n) names.emplace_back(*n);
    return names;
  }
};

TEST_F(MatchingRuleUses, UsableWhenSyntaxOrRuleOrSuperiorOrCompatibleMatches) {
  AttributeType *cn = at_find("cn");
  AttributeType *oc = at_find("objectClass");
  EXPECT_TRUE(mr_usable_with_at(mr_find("caseIgnoreMatch"), cn));    // the type's own rule
  EXPECT_TRUE(mr_usable_with_at(mr_find("caseExactMatch"), cn));     // same syntax
  EXPECT_TRUE(mr_usable_with_at(mr_find("directoryStringApproxMatch"), cn));
  EXPECT_FALSE(mr_usable_with_at(mr_find("integerMatch"), cn));
  EXPECT_FALSE(mr_usable_with_at(mr_find("caseIgnoreMatch"), oc));

  // A rule of a superior syntax applies to types of the subordinate syntax.
  ASSERT_EQ(AddType("( 1.2.3.1 NAME 'c' SYNTAX " SYN_COUNTRY " )"), 0);
  EXPECT_TRUE(mr_usable_with_at(mr_find("caseIgnoreIA5Match"), at_find("c")));
  EXPECT_FALSE(mr_usable_with_at(mr_find("integerMatch"), at_find("c")));

  // Without the extensible bit only the compatible syntaxes count.
  const char *const compat[] = {SYN_INT, nullptr};
  const MatchingRuleDefinition def{"( 1.2.3.9 NAME 'intCompatMatch' SYNTAX " SYN_DS " )",
                                   VDS_MR_EQUALITY, compat, nullptr, nullptr,
                                   schema_test::match_bytes, nullptr, nullptr, nullptr};
  ASSERT_EQ(register_matching_rule(&def), 0);
  EXPECT_FALSE(mr_usable_with_at(mr_find("intCompatMatch"), cn));
  ASSERT_EQ(AddType("( 1.2.3.2 NAME 'count' SYNTAX " SYN_INT " )"), 0);
  EXPECT_TRUE(mr_usable_with_at(mr_find("intCompatMatch"), at_find("count")));
}

TEST_F(MatchingRuleUses, BuiltFromVisibleTypesForUsableRules) {
  const MatchingRuleDefinition plain{"( 1.2.3.8 NAME 'plainMatch' SYNTAX " SYN_DS " )",
                                     VDS_MR_EQUALITY, nullptr, nullptr, nullptr,
                                     schema_test::match_bytes, nullptr, nullptr, nullptr};
  const MatchingRuleDefinition hidden{"( 1.2.3.9 NAME 'hiddenMatch' SYNTAX " SYN_DS " )",
                                      VDS_MR_EQUALITY | VDS_MR_EXT | VDS_MR_HIDE, nullptr, nullptr,
                                      nullptr, schema_test::match_bytes, nullptr, nullptr, nullptr};
  ASSERT_EQ(register_matching_rule(&plain), 0);
  ASSERT_EQ(register_matching_rule(&hidden), 0);
  ASSERT_EQ(matching_rule_use_init(), 0);

  EXPECT_THAT(Applies("caseIgnoreMatch"),
              ElementsAre("name", "cn", "sn", "description", "telephoneNumber"));
  EXPECT_THAT(Applies("integerMatch"), ElementsAre());  // no visible type of its syntax
  EXPECT_EQ(mr_find("integerMatch")->smr_mru, nullptr);
  EXPECT_EQ(mr_find("plainMatch")->smr_mru, nullptr);   // neither extensible nor compatible
  EXPECT_EQ(mr_find("hiddenMatch")->smr_mru, nullptr);
  // entryCSN is hidden: octetStringMatch applies to userPassword alone.
  EXPECT_THAT(Applies("octetStringMatch"), ElementsAre("userPassword"));

  MatchingRuleUse *mru = mr_find("caseIgnoreMatch")->smr_mru;
  EXPECT_EQ(mru->smru_rule, mr_find("caseIgnoreMatch"));
  EXPECT_EQ(mru->mru_oid, mru->smru_rule->mr_oid);  // borrowed from the rule

  std::vector<std::pair<std::string, std::string>> values;
  ASSERT_EQ(mru_schema_values([](void *arg, berval *text, berval *oid) {
    static_cast<std::vector<std::pair<std::string, std::string>> *>(arg)->emplace_back(text->bv_val,
                                                                                        oid->bv_val);
    return 0;
  }, &values), 0);
  ASSERT_FALSE(values.empty());
  // Newest rule first, as the rule list holds them.
  EXPECT_EQ(values.front().second, "2.5.13.28");
  bool found = false;
  for (auto &[text, oid] : values) {
    if (oid != "2.5.13.2") continue;
    found = true;
    EXPECT_EQ(text, "( 2.5.13.2 NAME 'caseIgnoreMatch' APPLIES ( name $ cn $ sn $ description $ "
                    "telephoneNumber ) )");
  }
  EXPECT_TRUE(found);

  // Rebuilding starts from nothing: a new type joins, nothing is listed twice.
  ASSERT_EQ(AddType("( 1.2.3.3 NAME 'nickname' SUP name )"), 0);
  ASSERT_EQ(matching_rule_use_init(), 0);
  EXPECT_THAT(Applies("caseIgnoreMatch"),
              ElementsAre("name", "cn", "sn", "description", "telephoneNumber", "nickname"));
}

}  // namespace
