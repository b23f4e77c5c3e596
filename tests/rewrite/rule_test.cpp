// Rules and templates: matching, substitution, flags, gotos and the pass budget.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "case_name.h"
#include "rewrite_fixture.h"

namespace {

using rewrite_test::Instance;

// One row of the table below: its rules go into a fresh instance, the input is rewritten once, and
// code and text are compared separately. The two do not imply each other: BudgetRunsOutInTheMiddle
// expects code 0 without a text, UserCode expects code 7 together with the text "b".
struct RuleCase {
  const char *name;
  std::vector<std::string> rules;  // directives after "rewriteEngine on"
  std::string input;
  int rc;
  std::optional<std::string> text;  // none: no result
};

// The table runs as suite Cases/Rules, while the plain TEST(Rules, ...) tests below register as
// suite Rules; a test filter has to name both to select them all.
class Rules : public testing::TestWithParam<RuleCase> {};

TEST_P(Rules, RewriteAsExpected) {
  const RuleCase &c = GetParam();
  Instance rw;
  ASSERT_EQ(rw.Parse("rewriteEngine on"), 0);
  rw.Configure(c.rules);
  auto out = rw.Rewrite(c.input);
  EXPECT_EQ(out.rc, c.rc);
  // Compares the optionals themselves, so a missing result is told apart from an empty string.
  EXPECT_EQ(out.text, c.text);
}

// A rule without ':' is applied again to its own result. Under the default limits ^(.*)$ keeps
// matching and puts one x in front per pass, 100 in all.
const std::string x100(100, 'x');
// A rule that does not match still uses up budget. The expected lengths fit a charge of one pass
// for each attempt to match and one more on leaving the rule: ^zzz$ takes two of the 100 and
// leaves 98 for the rule after it.
const std::string x98(98, 'x');
// G{0} jumps to the same rule, so each round costs an attempt and a leave: 100 / 2 = 50 letters.
// GotoBackRunsTheEarlierRuleAgain loops over two rules, four passes a round, hence its 25 letters
// z.
const std::string x50(50, 'x');

INSTANTIATE_TEST_SUITE_P(
    Cases, Rules,
    testing::Values(
        RuleCase{"Submatches", {"rewriteRule ^(.+)/(.+)$ uid=%1,dc=%2 :"}, "a/b", 0, "uid=a,dc=b"},
        RuleCase{"ExpansionReplacesWholeString", {"rewriteRule a b"}, "xax", 0, "b"},
        RuleCase{"RepeatsUnderTheDefaults", {"rewriteRule ^(.*)$ x%1"}, "a", 0,
                 (x100 + "a")},
        RuleCase{"LaterRuleStopsAtTheBudget",
                 {"rewriteRule ^zzz$ no", "rewriteRule ^(.*)$ x%1"}, "a", 0,
                 (x98 + "a")},
        RuleCase{"RepeatLimitOfTheRule", {"rewriteRule ^(.*)$ x%1 M{3}"}, "a", 0, "xxxa"},
        RuleCase{"RepeatLimitBelowOneIsOne", {"rewriteRule ^(.*)$ x%1 M{-4}"}, "a", 0, "xa"},
        RuleCase{"OnlyFirstMatches",
                 {"rewriteRule ^a$ b :", "rewriteRule ^c$ d :", "rewriteRule ^e$ f :"}, "a", 0,
                 "b"},
        RuleCase{"StopFlag", {"rewriteRule ^(.*)$ one:%1 :@", "rewriteRule ^(.*)$ two:%1 :"},
                 "a", 0, "one:a"},
        RuleCase{"RefuseFlag", {"rewriteRule ^a$ b #"}, "a", -3, std::nullopt},
        RuleCase{"UserCode", {"rewriteRule ^a$ b :U{7}", "rewriteRule ^b$ c :"}, "a", 7, "b"},
        RuleCase{"GotoSkipsARule",
                 {"rewriteRule ^(.*)$ one:%1 :G{2}", "rewriteRule ^(.*)$ two:%1 :",
                  "rewriteRule ^(.*)$ three:%1 :"},
                 "a", 0, "three:one:a"},
        RuleCase{"GotoZeroRepeatsUntilTheBudget", {"rewriteRule ^(.*)$ x%1 :G{0}"}, "a", 0,
                 (x50 + "a")},
        RuleCase{"GotoBeforeTheFirstRuleFails", {"rewriteRule ^(.*)$ x%1 :G{-1}"}, "a", -1,
                 std::nullopt},
        RuleCase{"GotoPastTheLastRuleFails",
                 {"rewriteRule ^(.*)$ x%1 :G{3}", "rewriteRule ^(.*)$ y%1 :"}, "a", -1,
                 std::nullopt},
        RuleCase{"GotoBackRunsTheEarlierRuleAgain",
                 {"rewriteRule ^a(.*)$ b%1 :", "rewriteRule ^b(.*)$ a%1z :G{-1}"}, "a", 0,
                 "a" + std::string(25, 'z')},
        RuleCase{"FailingMapEndsTheContext",
                 {"rewriteRule ^(.*)$ %{*nosuch} :", "rewriteRule ^(.*)$ two:%1 :"}, "a", -1,
                 std::nullopt},
        RuleCase{"IgnoredErrorWithEarlierGoto",
                 {"rewriteRule ^(.*)$ %{*nosuch} :G{2}I", "rewriteRule ^(.*)$ two:%1 :",
                  "rewriteRule ^(.*)$ three:%1 :"},
                 "a", 0, "three:two:a"},
        RuleCase{"IgnoredErrorWithLaterGoto",
                 {"rewriteRule ^(.*)$ %{*nosuch} :IG{2}", "rewriteRule ^(.*)$ two:%1 :",
                  "rewriteRule ^(.*)$ three:%1 :"},
                 "a", 0, "three:a"},
        RuleCase{"IgnoredErrorInTheLastRuleKeepsTheString",
                 {"rewriteRule ^(.*)$ one:%1 :", "rewriteRule ^(.*)$ %{*nosuch} :I"}, "a", 0,
                 "one:a"},
        RuleCase{"UnknownFlagIgnored", {"rewriteRule ^a$ b :Z"}, "a", 0, "b"},
        RuleCase{"Escapes", {"rewriteRule ^(.*)$ %%$$%1 :"}, "a", 0, "%$a"},
        RuleCase{"OneDigitSubmatch", {"rewriteRule ^(.)(.)$ %10 :"}, "ab", 0, "a0"},
        RuleCase{"DollarSubmatch", {"rewriteRule ^(.)(.)$ $2$1 :"}, "ab", 0, "ba"},
        RuleCase{"MissingGroupIsEmpty", {"rewriteRule ^(a)$ [%1%9] :"}, "a", 0, "[a]"},
        RuleCase{"WholeMatch", {"rewriteRule b+ <%0> :"}, "abbc", 0, "<bb>"},
        RuleCase{"CaseInsensitiveByDefault", {"rewriteRule ^ABC$ x :"}, "abc", 0, "x"},
        RuleCase{"CaseSensitiveFlag", {"rewriteRule ^ABC$ x :C"}, "abc", 0, "abc"},
        RuleCase{"BasicSyntaxFlag", {"rewriteRule ^a+$ x :R"}, "a+", 0, "x"},
        RuleCase{"BasicSyntaxTakesPlusLiterally", {"rewriteRule ^a+$ x :R"}, "aa", 0, "aa"},
        RuleCase{"ExtendedSyntaxByDefault", {"rewriteRule ^a+$ x :"}, "aa", 0, "x"},
        // The string of the first rule is not handed out and must be released (the sanitizer
        // build checks for leaks).
        RuleCase{"BudgetRunsOutInTheMiddle",
                 {"rewriteMaxPasses 4", "rewriteRule ^(.*)$ one:%1 :", "rewriteRule ^no$ x :",
                  "rewriteRule ^(.*)$ three:%1 :"},
                 "a", 0, std::nullopt}),
    [](const testing::TestParamInfo<RuleCase> &info) { return info.param.name; });

TEST(Rules, NoMatchGivesTheInputItself) {
  Instance rw;
  rw.Configure({"rewriteEngine on", "rewriteRule ^a$ b", "rewriteRule ^c$ d",
                "rewriteRule ^e$ f"});
  auto out = rw.Rewrite("zzz");
  EXPECT_EQ(out.rc, 0);
  // With no rule matching, the result is the caller's own pointer rather than a copy, so whoever
  // frees results must compare the pointers first, as Instance::Rewrite does.
  EXPECT_TRUE(out.is_input);
  EXPECT_EQ(out.text, "zzz");
}

struct BadRule {
  const char *pattern;
  const char *subst;
  const char *flags;
};

class RefusedRule : public testing::TestWithParam<BadRule> {};

TEST_P(RefusedRule, DoesNotCompile) {
  const BadRule &c = GetParam();
  Instance rw;
  ASSERT_EQ(rw.Parse("rewriteContext default"), 0);
  // ParseWords keeps each field as one word. Parse would split "G{ 1}" at the blank and drop an
  // empty flags word, and the directive would no longer be the one under test.
  EXPECT_EQ(rw.ParseWords({"rewriteRule", c.pattern, c.subst, c.flags}), 80);
  RewriteContext *context = rewrite_context_find(rw.get(), "default");
  ASSERT_NE(context, nullptr);
  // The context's rule list starts with a head node that is no rule itself; the first real rule
  // hangs at lr_next. Null here shows that the refused rule was not left linked in the list.
  EXPECT_EQ(context->lc_rule->lr_next, nullptr);
}

// The rows cover arguments that are not numbers, are empty, start with a blank, lack a brace or
// exceed an int, then unfinished or unknown escapes in the substitution, a bad regular expression
// and an unknown lookup name.
INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedRule,
    testing::Values(BadRule{"a", "b", "G{x}"}, BadRule{"a", "b", "M{3"},
                    BadRule{"a", "b", "U"}, BadRule{"a", "b", "G{}"},
                    BadRule{"a", "b", "G{ 1}"}, BadRule{"a", "b", "M{99999999999}"},
                    BadRule{"a", "%a", ""}, BadRule{"a", "x%", ""}, BadRule{"a", "$", ""},
                    BadRule{"a", "%{", ""}, BadRule{"a[", "b", ""},
                    BadRule{"a", "%1{nosuchlookup}", ""}),
    [](const auto &info) {
      const BadRule &c = info.param;
      // gtest needs a unique name for every row. The pattern is "a" in all rows but one, so the
      // substitution and the flags have to be part of the name.
      return vds_test::CaseName(vds_test::Spelled(c.pattern), "to", vds_test::Spelled(c.subst),
                                "flags", vds_test::Spelled(c.flags));
    });

TEST(Rules, FlagsCompileIntoModeActionsAndLimits) {
  Instance rw;
  ASSERT_EQ(rw.Parse("rewriteContext default"), 0);
  // Numbers in braces follow the C prefixes: 0x10 is read as 16 and 010 as octal 8, as the action
  // list below expects.
  ASSERT_EQ(rw.ParseWords({"rewriteRule", "a", "b", "#G{0x10}U{010}IM{5}C"}), 0);
  RewriteRule *rule = rewrite_context_find(rw.get(), "default")->lc_rule->lr_next;
  ASSERT_NE(rule, nullptr);
  EXPECT_EQ(rule->lr_mode, REWRITE_EXEC_ONCE);
  EXPECT_EQ(rule->lr_max_passes, 5);
  // REG_ICASE is absent because of the C flag, and REG_EXTENDED stays because no R is given.
  EXPECT_EQ(rule->lr_flags, REG_EXTENDED);
  EXPECT_STREQ(rule->lr_flagstring, "#G{0x10}U{010}IM{5}C");
  std::vector<std::pair<int, int>> actions;
  for (RewriteAction *a = rule->lr_action; a != nullptr; a = a->la_next) {
    // -99 stands for an action without an argument, which keeps a null la_args apart from a stored
    // number.
    actions.emplace_back(a->la_type, a->la_args ? *static_cast<int *>(a->la_args) : -99);
  }
  // Actions keep the order of the flag string, on which the handling of errors depends. M and C
  // add no action; they only set the limit and the regex flags.
  EXPECT_EQ(actions, (std::vector<std::pair<int, int>>{{REWRITE_ACTION_REFUSE, -99},
                                                       {REWRITE_ACTION_GOTO, 16},
                                                       {REWRITE_ACTION_USER, 8},
                                                       {REWRITE_ACTION_IGNORE_ERR, -99}}));
}

// The second number of rewriteMaxPasses is the limit per rule, and a rule takes the value in force
// when it is parsed. The rule of "early" therefore still repeats 100 times, while the same rule in
// "late" stops after two.
TEST(Rules, MaxPassesPerRuleAppliesToLaterRules) {
  Instance rw;
  rw.Configure({"rewriteEngine on", "rewriteContext early", "rewriteRule ^(.*)$ x%1",
                "rewriteMaxPasses 100 2", "rewriteContext late", "rewriteRule ^(.*)$ x%1"});
  EXPECT_EQ(rw.Rewrite("a", "early").text, x100 + "a");
  EXPECT_EQ(rw.Rewrite("a", "late").text, "xxa");
}

}  // namespace
