// Instances and their directives: messages, engine state, pass limits, contexts and aliases,
// declared maps, parameters and the no-context modes.
#include <gtest/gtest.h>

#include <cstring>

#include "case_name.h"
#include "rewrite_fixture.h"

namespace {

using rewrite_test::CapturedLog;
using rewrite_test::Instance;

// Feeds configuration lines to rewrite instances and checks the return codes, the diagnostics and
// the strings that come out. Most tests follow one path: Parse or Configure changes the state of
// an instance, including its current context, and Rewrite then runs a string through a named
// context. Order matters, since a rule goes to whichever context is current when its line is
// parsed, and an alias needs a target that already exists. The later tests call the library
// directly for map types and parameters, where they also check who frees what.
struct DirectiveCase {
  const char *line;
  int rc;
  const char *message;  // expected in the diagnostics; empty: no diagnostic at all
};

class Directive : public testing::TestWithParam<DirectiveCase> {};

TEST_P(Directive, ReturnsItsCodeAndMessage) {
  const DirectiveCase &c = GetParam();
  // A fresh instance for each case, so no context, map or engine state carries over from one line
  // to another.
  Instance rw;
  CapturedLog log;
  // The number and file name given here come back as the "[rw.conf:7]" prefix of the messages.
  EXPECT_EQ(rw.Parse(c.line, 7, "rw.conf"), c.rc);
  rewrite_test::ExpectDiagnostics(log.Take(), c.message);
}

// A nonzero code means the line was refused; 0 with a message means it was accepted with a
// warning. Surplus fields draw a warning from most directives, but rewriteMaxPasses takes a third
// number silently. Aliasing "default" works on a fresh instance because that context exists from
// the start.
INSTANTIATE_TEST_SUITE_P(
    Messages, Directive,
    testing::Values(
        DirectiveCase{"rewriteEngine", -1, "[rw.conf:7] rewriteEngine needs 'state'\n"},
        DirectiveCase{"rewriteEngine on now", 0,
                      "[rw.conf:7] extra fields in rewriteEngine will be discarded\n"},
        DirectiveCase{"rewriteEngine maybe", 0,
                      "[rw.conf:7] unknown 'state' in rewriteEngine; assuming 'on'\n"},
        DirectiveCase{"REWRITEENGINE ON", 0, ""},
        DirectiveCase{"rewriteMaxPasses", -1, "[rw.conf:7] rewriteMaxPasses needs 'value'\n"},
        DirectiveCase{"rewriteMaxPasses abc", -1,
                      "[rw.conf:7] unable to parse rewriteMaxPasses=\"abc\"\n"},
        DirectiveCase{"rewriteMaxPasses 0", -1, "[rw.conf:7] negative or null rewriteMaxPasses\n"},
        DirectiveCase{"rewriteMaxPasses 10 3x", -1,
                      "[rw.conf:7] unable to parse rewriteMaxPassesPerRule=\"3x\"\n"},
        DirectiveCase{"rewriteMaxPasses 10 -1", -1,
                      "[rw.conf:7] negative or null rewriteMaxPassesPerRule\n"},
        DirectiveCase{"rewriteMaxPasses 10 3 9", 0, ""},
        DirectiveCase{"rewriteContext", -1, "[rw.conf:7] rewriteContext needs 'name'\n"},
        DirectiveCase{"rewriteContext a b", 0,
                      "[rw.conf:7] extra fields in rewriteContext will be discarded\n"},
        DirectiveCase{"rewriteContext a alias", -1,
                      "[rw.conf:7] rewriteContext needs 'name' after 'alias'\n"},
        DirectiveCase{"rewriteContext a alias nowhere", -1,
                      "[rw.conf:7] aliased rewriteContext 'nowhere' does not exists\n"},
        DirectiveCase{"rewriteContext a ALIAS default x", 0,
                      "[rw.conf:7] extra fields in rewriteContext after aliased name will be "
                      "discarded\n"},
        DirectiveCase{"rewriteRule a", -1,
                      "[rw.conf:7] rewriteRule needs 'pattern' 'subst' ['flags']\n"},
        DirectiveCase{"rewriteRule a b", 0,
                      "[rw.conf:7] rewriteRule outside a context; will add to default\n"},
        DirectiveCase{"rewriteRule a b : x", 0,
                      "[rw.conf:7] extra fields in rewriteRule will be discarded\n"},
        DirectiveCase{"rewriteRule ( b", 80, "outside a context"},
        DirectiveCase{"rewriteMap ldif", -1,
                      "[rw.conf:7] rewriteMap needs at least 'type' and 'name' ['args']\n"},
        DirectiveCase{"rewriteMap nosuchtype m", -1, "[rw.conf:7] unknown map type\n"},
        DirectiveCase{"rewriteParam realm", -1,
                      "[rw.conf:7] rewriteParam needs 'name' and 'value'\n"},
        DirectiveCase{"rewriteParam realm example", 0, ""},
        DirectiveCase{"rewriteFrob x", -1, "[rw.conf:7] unknown command 'rewriteFrob'\n"}),
    [](const auto &info) { return vds_test::CaseName(info.param.line); });

TEST(Engine, IsOffUntilTurnedOnAndEmptyWithoutRules) {
  Instance rw;
  ASSERT_NE(rw.get(), nullptr);
  // A rule is accepted and stored while the engine is off; the same rule takes effect below once
  // the engine is on.
  ASSERT_EQ(rw.Parse("rewriteRule ^(.*)$ x%1 :"), 0);
  EXPECT_EQ(rw.Rewrite("a").rc, 0);
  EXPECT_FALSE(rw.Rewrite("a").text.has_value());

  Instance empty;
  ASSERT_EQ(empty.Parse("rewriteEngine on"), 0);
  auto out = empty.Rewrite("a");
  EXPECT_EQ(out.rc, 0);
  EXPECT_FALSE(out.text.has_value());

  ASSERT_EQ(rw.Parse("rewriteEngine On"), 0);
  // The pattern matches its own output as well, so the single x shows that the rule was applied
  // once and not again to "xa".
  EXPECT_EQ(rw.Rewrite("a").text, "xa");
  ASSERT_EQ(rw.Parse("rewriteEngine OFF"), 0);
  EXPECT_FALSE(rw.Rewrite("a").text.has_value());
}

TEST(Engine, DeleteClearsThePointer) {
  RewriteInfo *info = rewrite_info_init(REWRITE_NOCONTEXT_DEFAULT);
  ASSERT_NE(info, nullptr);
  // Takes the address of the pointer, so that it can set the caller's variable to null along with
  // freeing the instance.
  EXPECT_EQ(rewrite_info_delete(&info), 0);
  EXPECT_EQ(info, nullptr);
}

TEST(MaxPasses, SetsBothLimitsAndKeepsStoredValuesOnError) {
  Instance rw;
  ASSERT_EQ(rw.Parse("rewriteMaxPasses 10"), 0);
  // A single number sets both limits; a second number sets the limit per rule on its own.
  EXPECT_EQ(rw.get()->li_max_passes, 10);
  EXPECT_EQ(rw.get()->li_max_passes_per_rule, 10);
  ASSERT_EQ(rw.Parse("rewriteMaxPasses 12 3"), 0);
  EXPECT_EQ(rw.get()->li_max_passes, 12);
  EXPECT_EQ(rw.get()->li_max_passes_per_rule, 3);
  // The first number is stored before the second is parsed, so this line fails and still leaves 20
  // behind, with the limit per rule at its earlier 3. The -5 below is refused before anything is
  // stored.
  EXPECT_EQ(rw.Parse("rewriteMaxPasses 20 zero"), -1);
  EXPECT_EQ(rw.get()->li_max_passes, 20);
  EXPECT_EQ(rw.get()->li_max_passes_per_rule, 3);
  EXPECT_EQ(rw.Parse("rewriteMaxPasses -5"), -1);
  EXPECT_EQ(rw.get()->li_max_passes, 20);
}

TEST(Contexts, AliasRunsTheRulesOfItsTarget) {
  Instance rw;
  ASSERT_EQ(rw.Parse("rewriteEngine on"), 0);
  // The target must exist when the alias is made; "a" is only declared on the next line.
  EXPECT_EQ(rw.Parse("rewriteContext b alias a"), -1);
  rw.Configure({"rewriteContext a", "rewriteContext b alias a",
                "rewriteRule ^(.*)$ a:%1 :"});
  EXPECT_EQ(rw.Rewrite("x", "a").text, "a:x");
  EXPECT_EQ(rw.Rewrite("x", "B").text, "a:x");
  // The alias has no context of its own: both names, in either case, lead to the same object.
  EXPECT_EQ(rewrite_context_find(rw.get(), "b"), rewrite_context_find(rw.get(), "A"));
  // Naming the alias again makes its target current.
  rw.Configure({"rewriteContext default", "rewriteContext b",
                "rewriteRule ^a:(.*)$ twice:%1 :"});
  // "default" was made current first, so only naming b can have brought a back. Its two rules then
  // run in order, x to a:x to twice:x; had the new rule gone to default, the result would still be
  // a:x.
  EXPECT_EQ(rw.Rewrite("x", "b").text, "twice:x");
}

// Aliasing a name again changes what that name stands for, never the context it stood for.
TEST(Contexts, RealiasingMovesTheAliasOnly) {
  Instance rw;
  rw.Configure({"rewriteEngine on", "rewriteContext a", "rewriteRule ^(.*)$ a:%1 :",
                "rewriteContext c", "rewriteRule ^(.*)$ c:%1 :", "rewriteContext b alias a",
                "rewriteContext b alias c"});
  EXPECT_EQ(rw.Rewrite("x", "b").text, "c:x");
  EXPECT_EQ(rw.Rewrite("x", "a").text, "a:x");
  EXPECT_EQ(rw.Rewrite("x", "c").text, "c:x");
}

TEST(Contexts, RuleOutsideAContextGoesToDefault) {
  Instance rw;
  rw.Configure({"rewriteEngine on", "rewriteRule ^(.*)$ d:%1 :"});
  EXPECT_EQ(rw.Rewrite("x").text, "d:x");
  // The default context is already there and names ignore case, so creating it again yields null.
  EXPECT_EQ(rewrite_context_create(rw.get(), "DEFAULT"), nullptr);
}

// Rules always go to the current context of the instance they are given to, however the
// directives of several instances are interleaved.
TEST(Contexts, CurrentContextBelongsToItsInstance) {
  Instance a;
  a.Configure({"rewriteEngine on", "rewriteContext ctxA"});
  Instance b;
  b.Configure({"rewriteEngine on", "rewriteContext ctxB"});
  // ctxA is still current for a, although b has opened ctxB since. The creation of c further down
  // must not disturb either of them.
  ASSERT_EQ(a.Parse("rewriteRule ^(.*)$ A:%1 :"), 0);
  Instance c;
  ASSERT_EQ(b.Parse("rewriteRule ^(.*)$ B:%1 :"), 0);
  ASSERT_EQ(a.Parse("rewriteRule ^A:(.*)$ AA:%1 :"), 0);

  // AA:x needs both of a's rules in ctxA and in order: x becomes A:x, which the second pattern
  // then matches.
  EXPECT_EQ(a.Rewrite("x", "ctxA").text, "AA:x");
  EXPECT_EQ(b.Rewrite("x", "ctxB").text, "B:x");
  EXPECT_FALSE(a.Rewrite("x", "ctxB").text.has_value());
  EXPECT_FALSE(b.Rewrite("x", "ctxA").text.has_value());
  // No rule slipped into the default context of a.
  EXPECT_FALSE(a.Rewrite("x", "default").text.has_value());
}

struct ModeCase {
  int mode;
  int rc;
  const char *text;  // nullptr: no result
};

class NoContext : public testing::TestWithParam<ModeCase> {};

TEST_P(NoContext, ActsByTheInstanceMode) {
  const ModeCase &c = GetParam();
  Instance rw(c.mode);
  rw.Configure({"rewriteEngine on", "rewriteRule ^(.*)$ d:%1 :"});
  // No context of this name is declared, and the only rule sits in default, so "d:x" shows that
  // the default context was used instead.
  auto out = rw.Rewrite("x", "missing");
  EXPECT_EQ(out.rc, c.rc);
  if (c.text == nullptr) {
    EXPECT_FALSE(out.text.has_value());
  } else {
    EXPECT_EQ(out.text, c.text);
    // Checked for COPY too, where the text equals the input: the result must still not be reported
    // as the input itself.
    EXPECT_FALSE(out.is_input);
  }
}

// The last case passes a bare number as the mode and expects the same result as
// REWRITE_NOCONTEXT_DEFAULT.
INSTANTIATE_TEST_SUITE_P(Modes, NoContext,
                         testing::Values(ModeCase{REWRITE_NOCONTEXT_ERROR, -1, nullptr},
                                         ModeCase{REWRITE_NOCONTEXT_EMPTY, 0, nullptr},
                                         ModeCase{REWRITE_NOCONTEXT_COPY, 0, "x"},
                                         ModeCase{REWRITE_NOCONTEXT_DEFAULT, 0, "d:x"},
                                         ModeCase{5, 0, "d:x"}),
    [](const auto &info) { return vds_test::CaseName("mode", info.param.mode); });

// A map type that counts the private records it made and destroyed.
int made = 0;
int destroyed = 0;
// Counts each call, refused ones included. Without arguments it returns null, which makes the
// directive fail; otherwise the string it allocates belongs to the map until count_destroy frees
// it.
void *count_config(const char *, int, int argc, char **) {
  ++made;
  return argc == 0 ? nullptr : ber_strdup("private");
}
// Maps each key to itself. The length 0 makes ber_str2bv measure the string, and the 1 makes it
// copy, so the value does not point into the key.
int count_apply(void *, const char *key, berval *value) {
  return ber_str2bv(key, 0, 1, value) != nullptr ? 0 : LDAP_OTHER;
}
int count_destroy(void *priv) {
  ++destroyed;
  ber_memfree(priv);
  return 0;
}
const RewriteMapType kCountType = {"counting", count_config, count_apply, count_destroy};

TEST(DeclaredMaps, SecondMapOfTheSameNameIsRefused) {
  ASSERT_EQ(rewrite_mapper_register(&kCountType), 0);
  // The counters are globals, so they are cleared to keep the counts exact if the test runs more
  // than once in a process.
  made = destroyed = 0;
  {
    Instance rw;
    EXPECT_EQ(rw.Parse("rewriteMap counting mymap arg"), 0);
    // Type and map names ignore case. The type's config function has already run when the
    // duplicate name is refused, so the new record has to be destroyed at once, which gives the
    // count of 1 below.
    EXPECT_EQ(rw.Parse("rewriteMap COUNTING MyMap arg"), -1);
    EXPECT_EQ(destroyed, 1);
    EXPECT_EQ(rw.Parse("rewriteMap counting other"), -1);  // the type refused it
    // Three config calls: mymap, its duplicate, and the refused "other".
    EXPECT_EQ(made, 3);
    EXPECT_NE(rewrite_builtin_map_find(rw.get(), "MYMAP"), nullptr);
    EXPECT_EQ(rewrite_builtin_map_find(rw.get(), "other"), nullptr);
  }
  // The duplicate and mymap, which went with its instance. "other" never had a record to destroy.
  // The instance ends before the type is unregistered, while its destroy function is still in
  // place.
  EXPECT_EQ(destroyed, 2);
  EXPECT_EQ(rewrite_mapper_unregister(&kCountType), 0);
}

TEST(Parameters, SetReplaceAndGet) {
  Instance rw;
  berval value{};
  // A parameter that is not set is no error: the code is 0 and only the null bv_val tells, so
  // callers must test the value.
  EXPECT_EQ(rewrite_param_get(rw.get(), "realm", &value), 0);
  EXPECT_EQ(value.bv_val, nullptr);

  ASSERT_EQ(rw.Parse("rewriteParam realm EXAMPLE.ORG"), 0);
  ASSERT_EQ(rewrite_param_get(rw.get(), "REALM", &value), 0);
  EXPECT_STREQ(value.bv_val, "EXAMPLE.ORG");
  EXPECT_EQ(value.bv_len, 11u);
  // Each successful get hands out a copy that the caller frees.
  ber_memfree(value.bv_val);

  // A name in another case replaces the stored value instead of adding a second entry, and the new
  // value may be longer than the old.
  ASSERT_EQ(rewrite_param_set(rw.get(), "Realm", "a.much.longer.example.org"), 0);
  ASSERT_EQ(rewrite_param_get(rw.get(), "realm", &value), 0);
  EXPECT_STREQ(value.bv_val, "a.much.longer.example.org");
  ber_memfree(value.bv_val);

  EXPECT_EQ(rewrite_param_destroy(rw.get()), 0);
  // value still holds the pointer freed above, so the null below shows that get clears it when
  // nothing is found.
  EXPECT_EQ(rewrite_param_get(rw.get(), "realm", &value), 0);
  EXPECT_EQ(value.bv_val, nullptr);
}

}  // namespace
