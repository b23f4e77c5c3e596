// Authorisation identities against a directory: identities mapped to DNs, group and URL rules
// matched by internal searches (with the asserted DN a value of the group filter), authz-regexp
// URLs that must find exactly one entry, and the decision of the policy over authzTo and
// authzFrom values.
#include <gmock/gmock.h>

#include "auth/authz.h"
#include "auth/sasl.h"
#include "vdsd/access/access_fixture.h"

namespace access_test {
namespace {

// The mapping tests compare kAnn with the DN that comes back from vds_sasl_getdn, so it must be
// spelled in the normalized form: lower case, with no space after a comma.
constexpr char kGroup[] = "cn=staff,dc=example,dc=com";
constexpr char kAnn[] = "cn=ann,ou=people,dc=example,dc=com";
constexpr char kBen[] = "cn=ben,ou=people,dc=example,dc=com";
// The cn value is a)(cn=* itself. Pasted raw into a filter it would close one term and open a
// presence test that fits every entry with a cn, so it shows whether the DN is handled as a value.
constexpr char kOdd[] = "cn=a)(cn=*,ou=people,dc=example,dc=com";

// The tests depend on how the people differ. Ann alone has sn=a, while ben and the odd entry share
// sn=b, and ben is the one person who is not a member of kGroup. Another entry with sn=a would
// break the tests that need a single match.
class AuthzDirectory : public AccessTest {
 protected:
  void SetUp() override {
    AccessTest::SetUp();
    AddEntry(kSuffix).Add("objectClass", {"top"}).Add("dc", {"example"});
    AddEntry("ou=people,dc=example,dc=com").Add("objectClass", {"top"}).Add("ou", {"people"});
    AddEntry(kAnn).Add("objectClass", {"person"}).Add("cn", {"ann"}).Add("sn", {"a"});
    AddEntry(kBen).Add("objectClass", {"person"}).Add("cn", {"ben"}).Add("sn", {"b"});
    AddEntry(kOdd).Add("objectClass", {"person"}).Add("cn", {"a)(cn=*"}).Add("sn", {"b"});
    AddEntry(kGroup)
        .Add("objectClass", {"groupOfNames"})
        .Add("cn", {"staff"})
        .Add("member", {kAnn, kOdd});
    conn_.c_sasl_bindop = nullptr;
  }
  // The authz-regexp rules and the policy are set without naming a connection or an operation, so
  // they outlive a test and would change the outcome of the next one. The mechanism name is a heap
  // copy held by the connection; it is zeroed after the free so that the base class meets no
  // dangling pointer.
  void TearDown() override {
    vds_sasl_regexp_destroy();
    vds_sasl_setpolicy("none");
    ber_memfree(conn_.c_sasl_bind_mech.bv_val);
    BER_BVZERO(&conn_.c_sasl_bind_mech);
    AccessTest::TearDown();
  }

  // The identity mapped under the mechanism: the result code and the DN.
  std::pair<int, std::string> GetDn(const char *mech, const char *id, const char *realm,
                                    int flags) {
    // A test may call GetDn several times, so the name left by the previous call is released
    // first. On the first call the pointer is null, which ber_memfree accepts.
    ber_memfree(conn_.c_sasl_bind_mech.bv_val);
    BER_BVZERO(&conn_.c_sasl_bind_mech);
    // The 0 has the length measured and the 1 asks for a copy, which is why this name may later be
    // passed to ber_memfree.
    if (mech != nullptr) ber_str2bv(mech, 0, 1, &conn_.c_sasl_bind_mech);
    berval in{std::strlen(id), const_cast<char *>(id)};
    berval dn{0, nullptr};
    const int rc = vds_sasl_getdn(&conn_, &op_, &in, const_cast<char *>(realm), &dn, flags);
    // A refused identity leaves dn null and gives an empty string, but so does anonymous, which
    // succeeds: the code and the DN have to be checked together.
    std::string out(dn.bv_val != nullptr ? dn.bv_val : "", dn.bv_len);
    if (dn.bv_val != nullptr) ber_memfree_x(dn.bv_val, memctx_);
    return {rc, out};
  }

  // Gives 0 when the rule admits the asserted DN and 48 when it does not. The asserted DN is
  // normalized first, as the matcher compares normalized text, and ben is the authenticated
  // identity throughout.
  int Match(const char *rule, const char *asserted) {
    berval r{std::strlen(rule), const_cast<char *>(rule)};
    berval a = Norm(asserted);
    berval authc = Norm(kBen);
    const int rc = vds_sasl_match(&op_, &r, &a, &authc);
    ber_memfree(a.bv_val);
    ber_memfree(authc.bv_val);
    return rc;
  }
};

// The flags decide how id is read: VDS_GETDN_AUTHZID wants a u: or dn: form (or anonymous), while
// VDS_GETDN_AUTHCID takes the whole string as a name.
struct GetDnCase {
  const char *name;
  const char *mech;
  const char *id;
  const char *realm;
  int flags;
  int rc;
  const char *dn;
};

class SaslGetDn : public AuthzDirectory, public ::testing::WithParamInterface<GetDnCase> {};

TEST_P(SaslGetDn, MapsTheIdentity) {
  const GetDnCase &k = GetParam();
  auto [rc, dn] = GetDn(k.mech, k.id, k.realm, k.flags);
  EXPECT_EQ(rc, k.rc);
  EXPECT_EQ(dn, k.dn);
}

// A name becomes uid=, then the realm if there is one, then the mechanism in lower case: u:kim
// with realm example under DIGEST-MD5 gives uid=kim,cn=example,cn=digest-md5,cn=auth. Characters
// with a meaning in a DN turn into hex escapes, so a,b+c is a\2Cb\2Bc and stays one value.
INSTANTIATE_TEST_SUITE_P(
    Identities, SaslGetDn,
    ::testing::Values(
        GetDnCase{"Anonymous", "PLAIN", "AnonYmous", nullptr, VDS_GETDN_AUTHZID, 0, ""},
        GetDnCase{"UserForm", "PLAIN", "u:kim", nullptr, VDS_GETDN_AUTHZID, 0,
                  "uid=kim,cn=plain,cn=auth"},
        GetDnCase{"UserFormWithRealm", "DIGEST-MD5", "u:kim", "example", VDS_GETDN_AUTHZID, 0,
                  "uid=kim,cn=example,cn=digest-md5,cn=auth"},
        GetDnCase{"DnForm", "PLAIN", "dn:CN=Ann,OU=People,DC=Example,DC=Com", nullptr,
                  VDS_GETDN_AUTHZID, 0, "cn=ann,ou=people,dc=example,dc=com"},
        GetDnCase{"BareNameAsAuthorisation", "PLAIN", "kim", nullptr, VDS_GETDN_AUTHZID, 48, ""},
        GetDnCase{"BareNameAsAuthentication", "PLAIN", "kim", nullptr, VDS_GETDN_AUTHCID, 0,
                  "uid=kim,cn=plain,cn=auth"},
        GetDnCase{"PrefixNotReadInAuthentication", "PLAIN", "dn:cn=x", nullptr,
                  VDS_GETDN_AUTHCID, 0, "uid=dn:cn\\3Dx,cn=plain,cn=auth"},
        GetDnCase{"SpecialCharactersStayInTheValue", "PLAIN", "u:a,b+c", nullptr,
                  VDS_GETDN_AUTHZID, 0, "uid=a\\2Cb\\2Bc,cn=plain,cn=auth"},
        GetDnCase{"ExternalTakenAsItIs", "EXTERNAL",
                  "gidNumber=0+uidNumber=0,cn=peercred,cn=external,cn=auth", nullptr,
                  VDS_GETDN_AUTHCID, 0,
                  "gidNumber=0+uidNumber=0,cn=peercred,cn=external,cn=auth"},
        GetDnCase{"BadDn", "PLAIN", "dn:not a dn", nullptr, VDS_GETDN_AUTHZID, 21, ""}),
    [](const auto &info) { return std::string(info.param.name); });

// The short form behaves like group/groupOfNames/member. Naming the class person fails even for
// ann, who is a member, because the group entry does not have that class.
TEST_F(AuthzDirectory, GroupRulesFindTheMemberAsAValue) {
  EXPECT_EQ(Match("group:cn=staff,dc=example,dc=com", kAnn), 0);
  EXPECT_EQ(Match("group/groupOfNames/member:cn=staff,dc=example,dc=com", kAnn), 0);
  EXPECT_EQ(Match("group:cn=staff,dc=example,dc=com", kBen), 48);
  EXPECT_EQ(Match("group/person:cn=staff,dc=example,dc=com", kAnn), 48);
  // A member DN with filter metacharacters matches as the value it is, and only itself.
  EXPECT_EQ(Match("group:cn=staff,dc=example,dc=com", kOdd), 0);
}

// A user rule maps its name under the rule's own mechanism, whatever the connection bound with,
// and leaves the connection's record as it was.
TEST_F(AuthzDirectory, UserRulesMapUnderTheirOwnMechanism) {
  ber_str2bv("PLAIN", 0, 1, &conn_.c_sasl_bind_mech);
  // Without a mechanism of its own the rule maps kim under cn=authz. The PLAIN set above would
  // give cn=plain instead, so the next line proves that the connection's mechanism is not used.
  EXPECT_EQ(Match("u:kim", "uid=kim,cn=authz,cn=auth"), 0);
  EXPECT_EQ(Match("u:kim", "uid=kim,cn=plain,cn=auth"), 48);
  EXPECT_EQ(Match("u.digest-md5:kim", "uid=kim,cn=digest-md5,cn=auth"), 0);
  EXPECT_EQ(Match("u:kim", "uid=ann,cn=authz,cn=auth"), 48);
  EXPECT_EQ(std::string(conn_.c_sasl_bind_mech.bv_val, conn_.c_sasl_bind_mech.bv_len), "PLAIN");
}

// Here it is enough that the asserted DN is among the results: (sn=*) finds three people and still
// admits ben. A base that does not exist is a plain mismatch, 48, and not an error of its own.
TEST_F(AuthzDirectory, UrlRulesMatchTheEntriesTheirSearchFinds) {
  EXPECT_EQ(Match("ldap:///ou=people,dc=example,dc=com??one?(sn=a)", kAnn), 0);
  EXPECT_EQ(Match("ldap:///ou=people,dc=example,dc=com??one?(sn=a)", kBen), 48);
  EXPECT_EQ(Match("ldap:///ou=people,dc=example,dc=com??one?(sn=*)", kBen), 0);
  EXPECT_EQ(Match("ldap:///dc=nowhere??one?(sn=*)", kBen), 48);
}

// The captured name lands in the filter as $1, so the name a searches for (sn=a) and finds ann
// alone.
TEST_F(AuthzDirectory, RegexpUrlsNeedExactlyOneEntry) {
  ASSERT_EQ(vds_sasl_regexp_config("^uid=([^,]*),cn=plain,cn=auth$",
                                   "ldap:///ou=people,dc=example,dc=com??one?(sn=$1)"),
            0);
  ASSERT_EQ(vds_sasl_regexp_config("^uid=([^,]*),cn=digest-md5,cn=auth$",
                                   "dn.subtree:ou=people,dc=example,dc=com"),
            0);
  EXPECT_EQ(GetDn("PLAIN", "a", nullptr, VDS_GETDN_AUTHCID).second, kAnn);
  // Two entries have sn=b: no DN, the name stays unmapped.
  EXPECT_EQ(GetDn("PLAIN", "b", nullptr, VDS_GETDN_AUTHCID).second, "uid=b,cn=plain,cn=auth");
  // The star must reach the filter escaped. The telling case is a* below: as a live wildcard,
  // (sn=a*) would find exactly ann and map the name to her DN.
  EXPECT_EQ(GetDn("PLAIN", "*", nullptr, VDS_GETDN_AUTHCID).second,
            "uid=*,cn=plain,cn=auth");
  EXPECT_EQ(GetDn("PLAIN", "a*", nullptr, VDS_GETDN_AUTHCID).second,
            "uid=a*,cn=plain,cn=auth");
  // A rule giving a subtree names no single DN.
  EXPECT_EQ(GetDn("DIGEST-MD5", "a", nullptr, VDS_GETDN_AUTHCID).second,
            "uid=a,cn=digest-md5,cn=auth");
}

// Both numbers are result codes, 0 for allowed and 48 for refused.
struct DecisionCase {
  const char *policy;
  int cat_as_dan;  // cat's authzTo names dan
  int dan_as_cat;  // cat's authzFrom names dan
};

class AuthzDecision : public AuthzDirectory,
                      public ::testing::WithParamInterface<DecisionCase> {};

TEST_P(AuthzDecision, FollowsThePolicy) {
  const DecisionCase &k = GetParam();
  constexpr char kCat[] = "cn=cat,ou=people,dc=example,dc=com";
  constexpr char kDan[] = "cn=dan,ou=people,dc=example,dc=com";
  // Both values sit on cat and name dan, so each direction has support from one side only: cat
  // becomes dan through authzTo, dan becomes cat through authzFrom. The {0} in front of the second
  // is an ordering index that the match skips.
  AddEntry(kCat)
      .Add("objectClass", {"person"})
      .Add("cn", {"cat"})
      .Add("sn", {"c"})
      .Add("authzTo", {std::string("dn:") + kDan})
      .Add("authzFrom", {std::string("{0}dn:") + kDan});
  AddEntry(kDan).Add("objectClass", {"person"}).Add("cn", {"dan"}).Add("sn", {"d"});
  // The rules are read through the frontend's attribute query, served from the test directory.
  AclAttributeFunc *saved = frontendDB->be_info->bi_acl_attribute;
  frontendDB->be_info->bi_acl_attribute = TestAttribute;
  ASSERT_EQ(vds_sasl_setpolicy(k.policy), 0);
  berval cat = Norm(kCat), dan = Norm(kDan), none{0, nullptr};
  // The first DN is who authenticated, the second whom they ask to be. The last three checks hold
  // under every policy, even none: acting as oneself or as anonymous is allowed, and an anonymous
  // client can become nobody.
  EXPECT_EQ(vds_sasl_authorized(&op_, &cat, &dan), k.cat_as_dan);
  EXPECT_EQ(vds_sasl_authorized(&op_, &dan, &cat), k.dan_as_cat);
  EXPECT_EQ(vds_sasl_authorized(&op_, &cat, &cat), 0);
  EXPECT_EQ(vds_sasl_authorized(&op_, &cat, &none), 0);
  EXPECT_EQ(vds_sasl_authorized(&op_, &none, &cat), 48);
  frontendDB->be_info->bi_acl_attribute = saved;
  ber_memfree(cat.bv_val);
  ber_memfree(dan.bv_val);
}

// With any, one side is enough, so both directions pass. With all, authzTo and authzFrom must
// agree, and as each direction has just one of them, both are refused.
INSTANTIATE_TEST_SUITE_P(Policies, AuthzDecision,
                         ::testing::Values(DecisionCase{"none", 48, 48},
                                           DecisionCase{"to", 0, 48},
                                           DecisionCase{"from", 48, 0},
                                           DecisionCase{"any", 0, 0},
                                           DecisionCase{"all", 48, 48}),
                         [](const auto &info) { return std::string(info.param.policy); });

}  // namespace
}  // namespace access_test
