// The SASL and authorisation directives: the authz policy, the authz-regexp rules and their
// aliases, authid-rewrite directives shown back as given, and the SASL security properties;
// each read from a file and emitted as its cn=config values.
#include "auth/authz.h"
#include "auth/sasl.h"
#include "config/sasl_directives.h"
#include "config_fixture.h"

namespace config_test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The properties start as the SASL start-up leaves them.
constexpr char kStartProperties[] = "noanonymous,noplain,minssf=0,maxssf=2147483647,maxbufsize=65536";

// The policy, the rewrite rules and the security properties live outside the databases, so this
// fixture resets them itself around each test.
class SaslDirectives : public ConfigTest {
 protected:
  void SetUp() override {
    ConfigTest::SetUp();
    // A null result means the string was accepted; otherwise the call returns an error text.
    ASSERT_EQ(vds_sasl_secprops(kStartProperties), nullptr);
  }
  void TearDown() override {
    // Rules and policy are cleared before the base fixture goes down. Without this a rule would
    // show up in the next test's list, and the check for "none" after a refused policy would
    // depend on test order.
    vds_sasl_regexp_destroy();
    vds_sasl_setpolicy("none");
    ConfigTest::TearDown();
  }
};

struct PolicyCase {
  const char *text;
  const char *emitted;
};

class AuthzPolicyDirective : public SaslDirectives,
                             public ::testing::WithParamInterface<PolicyCase> {};

TEST_P(AuthzPolicyDirective, SetsThePolicy) {
  ASSERT_EQ(Load(GetParam().text).rc, 0);
  EXPECT_THAT(Emit(Row("authz-policy"), frontendDB), ElementsAre(GetParam().emitted));
}

// Each row also covers a spelling: upper case is accepted, "both" is shown back as "any", and the
// sasl- name sets the same policy as authz-policy.
INSTANTIATE_TEST_SUITE_P(Keywords, AuthzPolicyDirective,
                         ::testing::Values(PolicyCase{"authz-policy to\n", "to"},
                                           PolicyCase{"authz-policy NONE\n", "none"},
                                           PolicyCase{"authz-policy both\n", "any"},
                                           PolicyCase{"authz-policy all\n", "all"},
                                           PolicyCase{"sasl-authz-policy from\n", "from"}),
                         vds_test::ByField(&PolicyCase::emitted));

TEST_F(SaslDirectives, AnUnknownPolicyIsRefused) {
  Loaded got = Load("authz-policy sometimes\n");
  EXPECT_EQ(got.rc, 1);
  EXPECT_THAT(got.log, HasSubstr(": line 1: <authz-policy> unable to parse value \"sometimes\"\n"));
  EXPECT_STREQ(vds_sasl_getpolicy(), "none");
}

TEST_F(SaslDirectives, RegexpRulesUnderEveryNameShowBackInOrder) {
  ASSERT_EQ(Load("authz-regexp m1 r1\nsasl-regexp m2 r2\nsaslRegexp m3 r3\n").rc, 0);
  EXPECT_THAT(Emit(Row("authz-regexp"), frontendDB),
              ElementsAre("{0}\"m1\" \"r1\"", "{1}\"m2\" \"r2\"", "{2}\"m3\" \"r3\""));
  // The length is that of the text, 14. The rule m1 does not match it and m2 does, and the result
  // is the whole replacement "r2", not the name with "m2" exchanged inside it.
  berval in{14, const_cast<char *>("m2 is the name")};
  berval out{0, nullptr};
  ASSERT_EQ(vds_authz_regexp(&in, &out, VDS_GETDN_AUTHCID, nullptr), 1);
  EXPECT_STREQ(out.bv_val, "r2");
  ber_memfree(out.bv_val);
}

TEST_F(SaslDirectives, NoRulesEmitNothing) {
  ASSERT_EQ(Load("").rc, 0);
  EXPECT_TRUE(Emit(Row("authz-regexp"), frontendDB).empty());
  EXPECT_TRUE(Emit(Row("authid-rewrite"), frontendDB).empty());
}

TEST_F(SaslDirectives, ABadRegexpIsRefused) {
  EXPECT_EQ(Load("authz-regexp \"uid=(\" x\n").rc, 1);
  // The rule with the unclosed parenthesis leaves no trace in the list.
  EXPECT_TRUE(Emit(Row("authz-regexp"), frontendDB).empty());
}

// authid-rewrite feeds the same rewrite instance: with the engine left off every name maps to
// itself.
TEST_F(SaslDirectives, AuthidRewriteDirectivesShowBackAsGiven) {
  ASSERT_EQ(Load("authid-rewriteContext authid\n"
                 "authid-rewriteRule \"uid=(.*),cn=auth\" \"cn=$1\" \":@\"\n")
                .rc,
            0);
  // Both directives share one numbered list, and arguments come back in quotes even where the file
  // had none.
  EXPECT_THAT(Emit(Row("authid-rewrite"), frontendDB),
              ElementsAre("{0}authid-rewriteContext \"authid\"",
                          "{1}authid-rewriteRule \"uid=(.*),cn=auth\" \"cn=$1\" \":@\""));
  berval in{13, const_cast<char *>("uid=x,cn=auth")};
  berval out{0, nullptr};
  // Applied, the rule would turn uid=x,cn=auth into cn=x; the call reports success and returns the
  // name unchanged.
  ASSERT_EQ(vds_authz_regexp(&in, &out, VDS_GETDN_AUTHCID, nullptr), 1);
  EXPECT_STREQ(out.bv_val, "uid=x,cn=auth");
  ber_memfree(out.bv_val);
}

TEST_F(SaslDirectives, SecurityPropertiesAreParsedAndShownBack) {
  // Only settings that differ from the defaults are shown, so the three numeric ones given in
  // SetUp are missing. The flags come out in a fixed order, not the order in which they were
  // given.
  EXPECT_THAT(Emit(Row("sasl-secprops"), frontendDB), ElementsAre("noplain,noanonymous"));
  // "none" drops the two flags set earlier, and the words after it build the new set.
  ASSERT_EQ(Load("sasl-secprops none,noactive,minssf=56\n").rc, 0);
  EXPECT_THAT(Emit(Row("sasl-secprops"), frontendDB), ElementsAre("noactive,minssf=56"));
}

TEST_F(SaslDirectives, UnknownSecurityPropertiesAreRefused) {
  Loaded got = Load("sasl-secprops sometimes\n");
  EXPECT_EQ(got.rc, 1);
  EXPECT_THAT(got.log, HasSubstr(": line 1: <sasl-secprops> Invalid security properties\n"));
}

}  // namespace
}  // namespace config_test
