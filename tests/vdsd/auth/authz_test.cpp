// Authorisation identities without a directory: the policy keywords, the match of an asserted
// DN against the rules that need no search, the authz-regexp rules in order with names made safe
// for the filters they reach, and the SASL server's library check, address form and result
// codes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sasl/sasl.h>

#include <cstring>
#include <string>

#include "auth/authz.h"
#include "auth/sasl.h"
#include "auth/sasl_internal.h"
#include "case_name.h"
#include "vds/ldap.h"
#include "vdsd/logged.h"

namespace {

using ::testing::HasSubstr;

// The keyword read back may differ from the one given: both is shown as any, and ALL in lower
// case.
struct PolicyCase {
  const char *keyword;
  int rc;
  const char *reads_back;
};

class AuthzPolicy : public ::testing::TestWithParam<PolicyCase> {
 protected:
  // The policy is one setting for the whole process, so it goes back to none for the tests that
  // follow.
  void TearDown() override { vds_sasl_setpolicy("none"); }
};

TEST_P(AuthzPolicy, KeywordsSetAndReadBack) {
  auto [keyword, rc, reads_back] = GetParam();
  // Starting from a known policy shows that a refused keyword changes nothing: after sometimes or
  // an empty string, the policy still reads to.
  ASSERT_EQ(vds_sasl_setpolicy("to"), 0);
  EXPECT_EQ(vds_sasl_setpolicy(keyword), rc);
  EXPECT_STREQ(vds_sasl_getpolicy(), reads_back);
}

INSTANTIATE_TEST_SUITE_P(
    Keywords, AuthzPolicy,
    ::testing::Values(PolicyCase{"none", 0, "none"}, PolicyCase{"from", 0, "from"},
                      PolicyCase{"to", 0, "to"}, PolicyCase{"any", 0, "any"},
                      PolicyCase{"both", 0, "any"}, PolicyCase{"ALL", 0, "all"},
                      PolicyCase{"sometimes", LDAP_OTHER, "to"}, PolicyCase{"", LDAP_OTHER, "to"}),
    [](const auto &info) {
      // A test name may not be empty, so the empty keyword needs a substitute.
      return info.param.keyword[0] != '\0' ? std::string(info.param.keyword) : std::string("Empty");
    });

// Rules whose match needs no search: the asserted DNs are normalized, as stored values are.
struct MatchCase {
  // An rc of 0 is a match and 48 a rule that does not fit; other codes mean that the rule itself
  // cannot be used.
  const char *name;
  const char *rule;
  const char *asserted;
  int rc;
};

class AuthzMatch : public ::testing::TestWithParam<MatchCase> {};

TEST_P(AuthzMatch, ComparesTheAssertedDn) {
  const MatchCase &k = GetParam();
  // A zeroed operation has no database behind it. That is enough as long as each case is decided
  // from the text of the rule, so a rule that really searches belongs in the directory tests.
  Operation op{};
  berval rule{std::strlen(k.rule), const_cast<char *>(k.rule)};
  berval asserted{std::strlen(k.asserted), const_cast<char *>(k.asserted)};
  berval authc{7, const_cast<char *>("cn=auth")};
  EXPECT_EQ(vds_sasl_match(&op, &rule, &asserted, &authc), k.rc);
}

// Scopes are compared as text, with a comma required before the suffix: xo=b ends in o=b but is
// not below it. One level allows a single RDN in front, so cn=x,o=b passes and cn=y,cn=x,o=b does
// not. A regex that fails to compile counts as no match, whereas an unknown kind, an unclosed
// index or a URL with a host is an error.
INSTANTIATE_TEST_SUITE_P(
    Forms, AuthzMatch,
    ::testing::Values(
        MatchCase{"ExactEqual", "dn:cn=a,o=b", "cn=a,o=b", 0},
        MatchCase{"ExactOther", "dn:cn=a,o=b", "cn=b,o=b", 48},
        MatchCase{"OrderedIndexDropped", "{1}dn:cn=a", "cn=a", 0},
        MatchCase{"IndexWithoutBrace", "{1dn:cn=a", "cn=a", LDAP_PROTOCOL_ERROR},
        MatchCase{"BareDnIsExact", "cn=a,o=b", "cn=a,o=b", 0},
        MatchCase{"SubtreeItself", "dn.subtree:o=b", "o=b", 0},
        MatchCase{"SubtreeBelow", "dn.subtree:o=b", "cn=x,o=b", 0},
        MatchCase{"SubtreeNoComma", "dn.subtree:o=b", "xo=b", 48},
        MatchCase{"SubtreeOtherSuffix", "dn.subtree:o=b", "cn=x,o=bb", 48},
        MatchCase{"ChildrenNotItself", "dn.children:o=b", "o=b", 48},
        MatchCase{"ChildrenBelow", "dn.children:o=b", "cn=y,cn=x,o=b", 0},
        MatchCase{"OnelevelChild", "dn.onelevel:o=b", "cn=x,o=b", 0},
        MatchCase{"OnelevelGrandchild", "dn.onelevel:o=b", "cn=y,cn=x,o=b", 48},
        MatchCase{"RegexMatches", "dn.regex:^uid=[^,]*,o=b$", "uid=kim,o=b", 0},
        MatchCase{"RegexCaseInsensitive", "dn.regex:^UID=", "uid=kim,o=b", 0},
        MatchCase{"RegexNoMatch", "dn.regex:^uid=[^,]*,o=b$", "cn=kim,o=b", 48},
        MatchCase{"RegexThatDoesNotCompile", "dn.regex:^uid=(", "uid=(", 48},
        MatchCase{"UsersNonEmpty", "dn:*", "cn=x", 0},
        MatchCase{"UsersEmpty", "dn:*", "", 48},
        MatchCase{"UnknownKind", "dn.base:o=b", "o=b", LDAP_PROTOCOL_ERROR},
        MatchCase{"UrlWithoutFilter", "ldap:///o=b??sub", "cn=x,o=b", LDAP_FILTER_ERROR},
        MatchCase{"UrlWithHost", "ldap://host/o=b??sub?(cn=*)", "cn=x,o=b", LDAP_PROTOCOL_ERROR},
        MatchCase{"LdapsScheme", "ldaps:///o=b??sub?(cn=*)", "cn=x,o=b", LDAP_PROTOCOL_ERROR}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(AuthzMatches, TheFirstMatchingRuleWins) {
  Operation op{};
  // The lengths are counted by hand and must follow any change to the text. The entry with a null
  // pointer ends the list.
  berval rules[] = {{11, const_cast<char *>("dn:cn=z,o=b")},
                    {14, const_cast<char *>("dn.subtree:o=b")},
                    {0, nullptr}};
  berval asserted{8, const_cast<char *>("cn=x,o=b")};
  berval authc{7, const_cast<char *>("cn=auth")};
  // The first rule names cn=z and fails, so the match comes from the second: a mismatch moves on
  // to the next rule. A null list admits nobody.
  EXPECT_EQ(vds_sasl_matches(&op, rules, &asserted, &authc), 0);
  EXPECT_EQ(vds_sasl_matches(&op, nullptr, &asserted, &authc), 48);
  berval other{8, const_cast<char *>("cn=x,o=c")};
  EXPECT_EQ(vds_sasl_matches(&op, rules, &other, &authc), 48);
}

// The authz-regexp rules as the rewrite engine applies them, and as they are shown back.
class AuthzRegexp : public ::testing::Test {
 protected:
  // The rules are kept in one list for the process; any left behind would be tried first in the
  // next test.
  void TearDown() override { vds_sasl_regexp_destroy(); }

  static std::string Rewrite(const char *name) {
    berval in{std::strlen(name), const_cast<char *>(name)};
    berval out{0, nullptr};
    if (vds_authz_regexp(&in, &out, VDS_GETDN_AUTHCID, nullptr) != 1) return "<none>";
    std::string s(out.bv_val, out.bv_len);
    ber_memfree(out.bv_val);
    return s;
  }
};

TEST_F(AuthzRegexp, TheFirstMatchingRuleWinsAndTheRulesShowBack) {
  EXPECT_EQ(Rewrite("uid=ann,cn=auth"), "<none>");
  ASSERT_EQ(vds_sasl_regexp_config("uid=(.*),cn=auth", "uid=$1,ou=people,o=b"), 0);
  ASSERT_EQ(vds_sasl_regexp_config(".*", "cn=nobody"), 0);
  // The group is greedy and may cross commas, so $1 is ann,cn=digest-md5 and the mechanism
  // survives in the result. The catch-all rule matches this name too, but it comes second and is
  // not reached.
  EXPECT_EQ(Rewrite("uid=ann,cn=digest-md5,cn=auth"), "uid=ann,cn=digest-md5,ou=people,o=b");
  EXPECT_EQ(Rewrite("cn=other"), "cn=nobody");
  BervalArray shown = nullptr;
  vds_sasl_regexp_unparse(&shown);
  ASSERT_NE(shown, nullptr);
  // Each rule shows its position in braces and both parts in quotes. The array ends at a null
  // value, and ber_bvarray_free releases the strings along with it.
  EXPECT_STREQ(shown[0].bv_val, "{0}\"uid=(.*),cn=auth\" \"uid=$1,ou=people,o=b\"");
  EXPECT_STREQ(shown[1].bv_val, "{1}\".*\" \"cn=nobody\"");
  EXPECT_EQ(shown[2].bv_val, nullptr);
  ber_bvarray_free(shown);
}

// The open parenthesis does not compile. The list must stay empty after the failure, which the
// unparse shows by leaving the pointer null.
TEST_F(AuthzRegexp, ARuleTheEngineRefusesIsNotKept) {
  EXPECT_NE(vds_sasl_regexp_config("uid=(", "x"), 0);
  BervalArray shown = nullptr;
  vds_sasl_regexp_unparse(&shown);
  EXPECT_EQ(shown, nullptr);
}

// What a rule copies from a name is written with hexadecimal escapes for every character that
// could structure a filter or a URL, which read the same in a DN.
struct EscapeCase {
  // The case name labels the test; saslname is what goes in, and result the whole URL expected
  // out.
  const char *name;
  const char *saslname;
  const char *result;
};

class AuthzRegexpEscapes : public AuthzRegexp,
                           public ::testing::WithParamInterface<EscapeCase> {};

TEST_P(AuthzRegexpEscapes, KeepCopiedTextAValue) {
  // The group stops at a comma, so a name holding an escaped comma matches only if that escape is
  // rewritten before the rule is tried: a\,b has to become a\2Cb first, or the text after the
  // comma would not be cn=auth.
  ASSERT_EQ(vds_sasl_regexp_config("uid=([^,]*),cn=auth", "ldap:///o=b??sub?(uid=$1)"), 0);
  EXPECT_EQ(Rewrite(GetParam().saslname), GetParam().result);
}

// Each special character becomes a backslash and two hex digits: x)(uid=* turns into
// x\29\28uid=\2A, which leaves the filter a single term. The percent sign is escaped as well, so
// %41 comes out as \2541 and a URL decoder cannot turn it into the letter A. An escape already in
// hex keeps its own case and is not escaped twice.
INSTANTIATE_TEST_SUITE_P(
    Names, AuthzRegexpEscapes,
    ::testing::Values(EscapeCase{"Plain", "uid=ann,cn=auth", "ldap:///o=b??sub?(uid=ann)"},
                      EscapeCase{"Star", "uid=b*,cn=auth", "ldap:///o=b??sub?(uid=b\\2A)"},
                      EscapeCase{"Parens", "uid=x)(uid=*,cn=auth",
                                 "ldap:///o=b??sub?(uid=x\\29\\28uid=\\2A)"},
                      EscapeCase{"UrlMarks", "uid=a?b%41,cn=auth",
                                 "ldap:///o=b??sub?(uid=a\\3Fb\\2541)"},
                      EscapeCase{"DnEscapeBecomesHex", "uid=a\\,b,cn=auth",
                                 "ldap:///o=b??sub?(uid=a\\2Cb)"},
                      EscapeCase{"HexEscapeKept", "uid=a\\2cb,cn=auth",
                                 "ldap:///o=b??sub?(uid=a\\2cb)"}),
    [](const auto &info) { return std::string(info.param.name); });

struct VersionCase {
  int major, minor, step;
  int rc;
};

class SaslVersion : public ::testing::TestWithParam<VersionCase> {};

TEST_P(SaslVersion, NeedsTwoOneFifteenOrLater) {
  auto [major, minor, step, rc] = GetParam();
  int got = 0;
  // The call runs inside the capture, so got is filled through the reference while the log text is
  // collected. The text is checked for refused versions only.
  const std::string log =
      vds_test::Logged([&] { got = vds_sasl_check_version(major, minor, step); });
  EXPECT_EQ(got, rc);
  if (rc != 0) {
    EXPECT_THAT(log, HasSubstr("vds_sasl_init: SASL library version mismatch: expected 2.1.15, "
                               "got " + std::to_string(major) + "." + std::to_string(minor) +
                               "." + std::to_string(step) + "\n"));
  }
}

// Major and minor must be exactly 2 and 1, and only the step may be higher: 2.1.28 passes, but
// 2.2.0 is refused although it is newer.
INSTANTIATE_TEST_SUITE_P(Versions, SaslVersion,
                         ::testing::Values(VersionCase{2, 1, 14, -1}, VersionCase{2, 1, 15, 0},
                                           VersionCase{2, 1, 28, 0}, VersionCase{2, 2, 0, -1},
                                           VersionCase{3, 1, 28, -1}),
                         [](const auto &info) {
                           const VersionCase &c = info.param;
                           return vds_test::CaseName("v", c.major, c.minor, c.step);
                         });

struct AddressCase {
  const char *name;
  const char *ipport;
};

// The library wants address;port. The IP= prefix and the brackets go, and only the colon before
// the port becomes a semicolon, so [2001:db8::1]:636 keeps the colons inside its address. A local
// socket or an empty name has no such form and gives an empty string.
TEST(SaslAddresses, TakeTheLibrarysForm) {
  const AddressCase cases[] = {{"IP=192.0.2.1:389", "192.0.2.1;389"},
                               {"IP=[::1]:389", "::1;389"},
                               {"IP=[2001:db8::1]:636", "2001:db8::1;636"},
                               {"PATH=/run/ldapi", ""},
                               {"", ""}};
  for (const AddressCase &k : cases) {
    berval name{std::strlen(k.name), const_cast<char *>(k.name)};
    EXPECT_EQ(vds_sasl_peer2ipport(name), k.ipport) << k.name;
  }
}

// Several causes share one code on purpose of the table: an unknown user and a bad password both
// give 49, so a client cannot tell which it was. Failures with no closer LDAP meaning end as 80.
TEST(SaslResults, MapToLdapResults) {
  const std::pair<int, int> cases[] = {
      {SASL_OK, 0},         {SASL_CONTINUE, 14}, {SASL_NOMECH, 7},   {SASL_TRYAGAIN, 52},
      {SASL_UNAVAIL, 52},   {SASL_BADAUTH, 49},  {SASL_TRANS, 49},   {SASL_EXPIRED, 49},
      {SASL_NOUSER, 49},    {SASL_NOAUTHZ, 50},  {SASL_TOOWEAK, 48}, {SASL_ENCRYPT, 48},
      {SASL_DISABLED, 53},  {SASL_FAIL, 80},     {SASL_NOMEM, 80},   {SASL_BADPARAM, 80}};
  for (auto [sasl, ldap] : cases) EXPECT_EQ(vds_sasl_err2ldap(sasl), ldap) << sasl;
}

// The property plug-in speaks the interface version the library requires, and no older one.
TEST(SaslAuxprop, ReportsTheLibrarysInterfaceVersion) {
  int version = 0;
  sasl_auxprop_plug_t *plug = nullptr;
  // A successful call hands back the interface version and the plug-in through the pointers. The
  // two refusals below differ: interface version 4 is too old, and a null place for the version is
  // a bad parameter.
  EXPECT_EQ(vds_auxprop_init(nullptr, SASL_AUXPROP_PLUG_VERSION, &version, &plug, "vdsd"),
            SASL_OK);
  EXPECT_EQ(version, SASL_AUXPROP_PLUG_VERSION);
  ASSERT_NE(plug, nullptr);
  EXPECT_STREQ(plug->name, "vdsd");
  EXPECT_NE(plug->auxprop_lookup, nullptr);
  EXPECT_EQ(vds_auxprop_init(nullptr, 4, &version, &plug, "vdsd"), SASL_BADVERS);
  EXPECT_EQ(vds_auxprop_init(nullptr, SASL_AUXPROP_PLUG_VERSION, nullptr, &plug, "vdsd"),
            SASL_BADPARAM);
}

}  // namespace
