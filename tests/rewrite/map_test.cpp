// Map references in templates: sub-contexts, operation and session variables, parameters and
// declared maps, their syntax, and the registry of map types.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "case_name.h"
#include "rewrite_fixture.h"

namespace {

using rewrite_test::Instance;

// One configuration and the outcome of rewriting "alice" in the given context. The text is nullopt
// when the rewrite must yield none, which differs from an empty string.
struct MapCase {
  const char *name;
  std::vector<std::string> lines;  // after "rewriteEngine on"
  const char *context;
  bool with_cookie;
  int rc;
  std::optional<std::string> text;
};

class MapCalls : public testing::TestWithParam<MapCase> {};

// Just the address of this variable matters: it is the cookie that identifies the session to the
// engine, and the tests do not read its value.
int session_cookie;

TEST_P(MapCalls, ExpandAsExpected) {
  const MapCase &c = GetParam();
  Instance rw;
  ASSERT_EQ(rw.Parse("rewriteEngine on"), 0);
  rw.Configure(c.lines);
  const void *cookie = c.with_cookie ? &session_cookie : nullptr;
  // Session variables set by the context "set" are read back by a later rewrite.
  if (rewrite_context_find(rw.get(), "set") != nullptr) {
    // Fills the variables first, with the same cookie as the rewrite under test. Without a cookie,
    // setting a session variable has to fail.
    ASSERT_EQ(rw.Rewrite("alice", "set", cookie).rc, c.with_cookie ? 0 : -1);
  }
  auto out = rw.Rewrite("alice", c.context, cookie);
  EXPECT_EQ(out.rc, c.rc);
  EXPECT_EQ(out.text, c.text);
}

// A reference with & sets a variable and expands to nothing; &* sets it and also expands to the
// value. So the first case gives "alice", "alice" and, after the silent second assignment,
// "xalice". Doubled signs mean session variables. A sub-context whose rule does not match answers
// its input unchanged. With a limit of 6 passes, the outer rule uses one and the repeating rule in
// "other" gets the remaining five, hence five x before "alice".
INSTANTIATE_TEST_SUITE_P(
    Cases, MapCalls,
    testing::Values(
        MapCase{"SetAndReadOpVar",
                {"rewriteRule ^(.*)$ %{&*uid(%1)}:%{*uid}:%{&uid(x%1)}%{*uid} :"}, "default",
                false, 0, "alice:alice:xalice"},
        MapCase{"OpVarsEndWithTheirRewrite",
                {"rewriteContext set", "rewriteRule ^(.*)$ %{&uid(%1)} :",
                 "rewriteContext get", "rewriteRule ^.*$ %{*uid} :"},
                "get", true, -1, std::nullopt},
        MapCase{"MissingParamIsEmpty", {"rewriteRule ^(.*)$ %1@%{$realm} :"}, "default", false,
                0, "alice@"},
        MapCase{"Param", {"rewriteParam realm EXAMPLE", "rewriteRule ^(.*)$ %1@%{$REALM} :"},
                "default", false, 0, "alice@EXAMPLE"},
        MapCase{"SessionVarNeedsACookieToSet",
                {"rewriteRule ^(.*)$ %{&&x(%1)} :"}, "default", false, -1, std::nullopt},
        MapCase{"SessionVarNeedsACookieToRead",
                {"rewriteRule ^(.*)$ %{**x} :"}, "default", false, -1, std::nullopt},
        MapCase{"SessionVarKeptBetweenRewrites",
                {"rewriteContext set", "rewriteRule ^(.*)$ %{&&x(%1)}%{&&*y(<%1>)} :",
                 "rewriteContext get", "rewriteRule ^.*$ %{**x}%{**Y} :"},
                "get", true, 0, "alice<alice>"},
        MapCase{"SubContext",
                {"rewriteContext other", "rewriteRule ^(.*)$ o:%1 :", "rewriteContext default",
                 "rewriteRule ^(.*)$ [%{>other(%1)}] :"},
                "default", false, 0, "[o:alice]"},
        MapCase{"SubContextThatChangesNothing",
                {"rewriteContext other", "rewriteRule ^zzz$ o :", "rewriteContext default",
                 "rewriteRule ^(.*)$ [%{>other(%1)}] :"},
                "default", false, 0, "[alice]"},
        MapCase{"NestedReferences",
                {"rewriteContext a1", "rewriteRule ^(.*)$ a1:%1 :", "rewriteContext default",
                 "rewriteRule ^(.*)$ %{&v(%1)}%{>a1(%{*v}!)} :"},
                "default", false, 0, "a1:alice!"},
        MapCase{"SubContextSharesThePassBudget",
                {"rewriteMaxPasses 6", "rewriteContext other", "rewriteRule ^(.*)$ x%1",
                 "rewriteContext default", "rewriteRule ^(.*)$ %{>other(%1)} :"},
                "default", false, 0, "xxxxxalice"},
        MapCase{"SubContextRefusalFailsTheRule",
                {"rewriteContext other", "rewriteRule ^.*$ no #", "rewriteContext default",
                 "rewriteRule ^(.*)$ %{>other(%1)} :"},
                "default", false, -1, std::nullopt}),
    [](const testing::TestParamInfo<MapCase> &info) { return info.param.name; });

class BadReference : public testing::TestWithParam<const char *> {};

TEST_P(BadReference, DoesNotCompile) {
  Instance rw;
  // The context a1 is declared so that the references to it fail for their syntax and not for a
  // missing context. Returning to default puts the rule under test there.
  rw.Configure({"rewriteContext a1", "rewriteContext default"});
  EXPECT_EQ(rw.ParseWords({"rewriteRule", "^(.*)$", GetParam(), ":"}), 80) << GetParam();
}

// References are resolved when the rule is compiled: the context nosuch and the map mymap are well
// formed but undeclared, and are refused just like wrong syntax. The last case is correct on the
// outside; the error is in the template of its argument, which therefore has to be compiled as
// well.
INSTANTIATE_TEST_SUITE_P(Cases, BadReference,
                         testing::Values("%{|cmd(x)}", "%{>(x)}", "%{>1a(x)}", "%{>a1(x)",
                                         "%{>a1x}", "%{>nosuch(%1)}", "%{mymap(%1)}",
                                         "%{&}", "%{&x}", "%{$&x}", "%{***x}", "%{*x-y}",
                                         "%{}", "%{>a1(%q)}"),
    [](const auto &info) { return vds_test::Spelled(info.param); });

// Covers what the refused forms come close to: a context named in another case, digits after the
// first letter, and an argument that holds both a nested reference and its own pair of
// parentheses, which must not end the argument early.
TEST(MapCalls, ValidNamesCompile) {
  Instance rw;
  rw.Configure({"rewriteContext a1", "rewriteContext default",
                "rewriteRule ^(.*)$ %{>a1(x)}%{>A1(%1)} :",
                "rewriteRule ^(.*)$ %{*x1}:%{**y2}:%{$z3} :",
                "rewriteRule ^(.*)$ %{&&*u(%{$p}(x))} :"});
}

// A map type that answers "<key>" for keys it knows and 32 for the others.
void *echo_config(const char *, int, int, char **) { return ber_strdup("known"); }
// The comparison is exact, so the case of a key matters even though the names of maps and types
// ignore it.
int echo_apply(void *priv, const char *key, berval *value) {
  if (std::strcmp(key, static_cast<char *>(priv)) != 0) return 32;
  std::string answer = std::string("<") + key + ">";
  // The copy is required: the answer lives in a local string that is gone when the function
  // returns.
  return ber_str2bv(answer.c_str(), 0, 1, value) != nullptr ? 0 : 80;
}
int echo_destroy(void *priv) {
  ber_memfree(priv);
  return 0;
}
const RewriteMapType kEcho = {"echo", echo_config, echo_apply, echo_destroy};
// Differs from kEcho in the case of its name and has no operations, which is enough for the
// registry test, as no map of this type is declared.
const RewriteMapType kEchoAgain = {"ECHO", nullptr, nullptr, nullptr};
// Has a config and a destroy operation but no apply, so a map of this type can be declared and
// fails when it is looked up.
const RewriteMapType kOther = {"other", echo_config, nullptr, echo_destroy};

TEST(DeclaredMaps, AreCalledWithTheExpandedKey) {
  ASSERT_EQ(rewrite_mapper_register(&kEcho), 0);
  ASSERT_EQ(rewrite_mapper_register(&kOther), 0);
  {
    // The types are registered before the maps that name them and unregistered after this block,
    // when the instance has destroyed its maps. The rule writes MyMap for the map declared as
    // mymap.
    Instance rw;
    rw.Configure({"rewriteEngine on", "rewriteMap echo mymap", "rewriteMap other silent",
                  "rewriteContext default", "rewriteRule ^(.*)$ %{MyMap(%1)} :"});
    EXPECT_EQ(rw.Rewrite("known").text, "<known>");
    // The 32 from echo_apply makes the whole rewrite fail with -1; it is neither passed on to the
    // caller nor replaced by an empty text.
    EXPECT_EQ(rw.Rewrite("unknown").rc, -1);
    EXPECT_FALSE(rw.Rewrite("unknown").text.has_value());
    // A type without an apply operation answers 80, which fails the rule.
    ASSERT_EQ(rw.Parse("rewriteContext quiet"), 0);
    ASSERT_EQ(rw.Parse("rewriteRule ^(.*)$ %{silent(%1)} :"), 0);
    EXPECT_EQ(rw.Rewrite("known", "quiet").rc, -1);
  }
  EXPECT_EQ(rewrite_mapper_unregister(&kOther), 0);
  EXPECT_EQ(rewrite_mapper_unregister(&kEcho), 0);
}

// Both types share a name in different case, and the earlier registration hides the later one
// until it is removed. The second attempt to remove kEcho must return -1 and leave kEchoAgain in
// place, although the names match. At the end neither is left for other tests to find.
TEST(Registry, FirstOfANameWinsAndUnregisterIsByIdentity) {
  ASSERT_EQ(rewrite_mapper_register(&kEcho), 0);
  ASSERT_EQ(rewrite_mapper_register(&kEchoAgain), 0);
  EXPECT_EQ(rewrite_mapper_find("Echo"), &kEcho);
  EXPECT_EQ(rewrite_mapper_unregister(&kEcho), 0);
  EXPECT_EQ(rewrite_mapper_find("echo"), &kEchoAgain);
  EXPECT_EQ(rewrite_mapper_unregister(&kEcho), -1);
  EXPECT_EQ(rewrite_mapper_unregister(&kEchoAgain), 0);
  EXPECT_EQ(rewrite_mapper_find("echo"), nullptr);
}

}  // namespace
