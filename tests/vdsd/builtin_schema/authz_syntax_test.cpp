// The authorisation-identity syntax: which rules are valid, their pretty and normal forms, and
// the split of a SASL user identity into user, realm and mechanism.
#include <string>

#include "builtin_schema_fixture.h"
#include "case_name.h"
#include "schema/value_functions.h"

namespace builtin_schema_test {
namespace {

// Runs each table row against a freshly loaded schema that also knows the organization type, so
// that DNs with o= can be parsed. Separate tables drive the validator, the pretty and normal
// forms, and the splitter for user identities, and one plain test ties the equality rule of
// authzFrom to the same normalizer. The rows give result codes as numbers: 0 for success, 2 for a
// protocol error, 17 for an undefined type and 21 for invalid syntax.
template <class Case>
using AuthzTable = OrganizationSchemaTable<Case>;

struct ValidateCase {
  const char *name;
  // A std::string rather than a literal, so that a row can compute its value: UserTooLong joins
  // "u:" and 8190 letters into 8192 bytes.
  std::string value;
  int rc;
};
using AuthzValidate = AuthzTable<ValidateCase>;

TEST_P(AuthzValidate, ChecksEveryForm) {
  // The fixture's Validate passes a null syntax, so the validator has to decide from the value
  // alone.
  EXPECT_EQ(Validate(authzValidate, GetParam().value), GetParam().rc);
  // The syntax of authzTo is this one.
  EXPECT_EQ(vds_schema.si_ad_authzTo->ad_type->sat_syntax->ssyn_validate, authzValidate);
}

// The text after dn.regex: is not parsed, so the unbalanced "^uid=[(.*" passes, while the other dn
// forms need a DN or a star. An unknown group class gives 21, but an unknown group attribute gives
// 17. A URL may carry only a DN, a scope and a filter: a host, an attribute list, an extension or
// the ldaps scheme is refused.
INSTANTIATE_TEST_SUITE_P(
    Table, AuthzValidate,
    ::testing::Values(
        ValidateCase{"Dn", "dn:cn=A,o=B", 0}, ValidateCase{"DnExactBlanks", "DN.Exact:  cn=A,o=B", 0},
        ValidateCase{"DnRegexAnything", "dn.regex:^uid=[(.*", 0},
        ValidateCase{"DnChildren", "dn.children:o=B", 0},
        ValidateCase{"DnSubtree", "dn.subtree:o=B", 0},
        ValidateCase{"DnOnelevel", "dn.onelevel:o=B", 0}, ValidateCase{"DnStar", "dn:*", 0},
        ValidateCase{"DnSubtreeStar", "dn.subtree:*", 0},
        ValidateCase{"DnUnknownKind", "dn.base:o=B", 21}, ValidateCase{"DnAlone", "dn", 21},
        ValidateCase{"DnNoSeparator", "dnx:o=B", 21},
        ValidateCase{"DnNotADn", "dn:no dn here", 21},
        ValidateCase{"UserPlain", "u:john", 0},
        ValidateCase{"UserMechRealm", "u.DIGEST-MD5/realm:john.doe", 0},
        ValidateCase{"UserUpperCase", "U.PLAIN:x", 0},
        ValidateCase{"UserRealmWithoutMech", "u/realm:john", 21},
        ValidateCase{"UserNoColon", "u.PLAIN", 21},
        ValidateCase{"UserTooLong", "u:" + std::string(8190, 'x'), 21},
        ValidateCase{"Group", "group:cn=G,o=B", 0},
        ValidateCase{"GroupClass", "group/extensibleObject:cn=G,o=B", 0},
        ValidateCase{"GroupClassAttribute", "group/extensibleObject/cn:cn=G,o=B", 0},
        ValidateCase{"GroupUnknownClass", "group/noSuchClass:cn=G,o=B", 21},
        ValidateCase{"GroupEmptyClass", "group/:cn=G,o=B", 21},
        ValidateCase{"GroupUnknownAttribute", "group/top/noSuchAttribute:cn=G,o=B", 17},
        ValidateCase{"GroupTextNotExamined", "groupies:cn=G,o=B", 0},
        ValidateCase{"GroupBadDn", "group:no dn", 21},
        ValidateCase{"BareDn", "cn=x,o=B", 0}, ValidateCase{"BareStar", "*", 0},
        ValidateCase{"BareNotADn", "no dn", 21},
        ValidateCase{"Url", "ldap:///o=B??sub?(cn=*)", 0},
        ValidateCase{"UrlNoFilter", "ldap:///o=B??one", 0},
        ValidateCase{"UrlLdaps", "ldaps:///o=B", 21},
        ValidateCase{"UrlHost", "ldap://host/o=B", 21},
        ValidateCase{"UrlAttributes", "ldap:///o=B?cn", 21},
        ValidateCase{"UrlExtensions", "ldap:///o=B????x-ext=1", 21},
        ValidateCase{"UrlBadFilter", "ldap:///o=B??sub?(cn=*", 21},
        ValidateCase{"UrlBadDn", "ldap:///no%20dn??sub", 21}),
    vds_test::ByName());

struct FormCase {
  const char *name;
  std::string value;
  // A rejected value is kInvalid in this field and in the next one, as neither form may be
  // produced from it.
  Outcome pretty;
  Outcome normalized;
};
using AuthzForms = AuthzTable<FormCase>;

TEST_P(AuthzForms, RewriteDnsAndNames) {
  const FormCase &c = GetParam();
  // The pretty form keeps the case of the values and rewrites only the names: "CN=X,O=B" becomes
  // "cn=X,o=B". The normal form below folds the values too, giving "cn=x,o=b".
  EXPECT_EQ(Pretty(authzPretty, c.value), c.pretty);
  EXPECT_EQ(Normalize(authzNormalize, VDS_MR_VALUE_OF_ATTRIBUTE_SYNTAX, c.value), c.normalized);
}

// Several spellings share one result: "dn.exact:" and a bare DN both become "dn:", and
// "dn.subtree:*" shrinks to "dn:*". Regex and user values come back byte for byte, because case
// may matter in them. Group names are replaced by the canonical ones, so commonName turns into cn.
INSTANTIATE_TEST_SUITE_P(
    Table, AuthzForms,
    ::testing::Values(
        FormCase{"DnExact", "DN.Exact:  cn=A,o=B", Gives("dn:cn=A,o=B"), Gives("dn:cn=a,o=b")},
        FormCase{"DnRegexUnchanged", "dn.regex:^uid=.*", Gives("dn.regex:^uid=.*"),
                 Gives("dn.regex:^uid=.*")},
        FormCase{"DnChildren", "dn.children:CN=X,O=B", Gives("dn.children:cn=X,o=B"),
                 Gives("dn.children:cn=x,o=b")},
        FormCase{"DnSubtree", "dn.subtree:o=B", Gives("dn.subtree:o=B"),
                 Gives("dn.subtree:o=b")},
        FormCase{"DnOnelevel", "dn.onelevel:o=B", Gives("dn.onelevel:o=B"),
                 Gives("dn.onelevel:o=b")},
        FormCase{"DnStar", "dn.subtree:*", Gives("dn:*"), Gives("dn:*")},
        FormCase{"DnBadKind", "dn.base:o=B", kInvalid, kInvalid},
        FormCase{"UserUnchanged", "u.DIGEST-MD5/realm:John", Gives("u.DIGEST-MD5/realm:John"),
                 Gives("u.DIGEST-MD5/realm:John")},
        FormCase{"UserBad", "u/realm:john", kInvalid, kInvalid},
        FormCase{"GroupNames", "group/extensibleobject/commonName:cn=G,o=B",
                 Gives("group/extensibleObject/cn:cn=G,o=B"),
                 Gives("group/extensibleObject/cn:cn=g,o=b")},
        FormCase{"GroupTextDropped", "groupies:cn=G,o=B", Gives("group:cn=G,o=B"),
                 Gives("group:cn=g,o=b")},
        FormCase{"GroupWithoutColon", "group", kInvalid, kInvalid},
        FormCase{"BareDn", "cn=X,o=B", Gives("dn:cn=X,o=B"), Gives("dn:cn=x,o=b")},
        FormCase{"BareStar", "*", Gives("dn:*"), Gives("dn:*")},
        FormCase{"Url", "LDAP:///o=B??sub?(cn=*)", Gives("ldap:///o=B??sub?(cn=*)"),
                 Gives("ldap:///o=b??sub?(cn=*)")},
        FormCase{"UrlHost", "ldap://host/o=B", kInvalid, kInvalid}),
    vds_test::ByName());

TEST_F(OrganizationSchema, StoredValuesNormalizeThroughTheRule) {
  MatchingRule *mr = vds_schema.si_ad_authzFrom->ad_type->sat_equality;
  ASSERT_EQ(mr, mr_find("authzMatch"));
  EXPECT_EQ(mr->smr_normalize, authzNormalize);
  // The match itself compares plain octets, so equal identities must leave the normalizer as
  // identical bytes.
  EXPECT_EQ(mr->smr_match, octetStringMatch);
  Outcome a = Normalize(mr->smr_normalize, VDS_MR_VALUE_OF_ATTRIBUTE_SYNTAX, "dn:cn=A,o=B");
  // This other spelling, with a different usage flag, must also end as "dn:cn=a,o=b".
  Outcome b = Normalize(mr->smr_normalize, VDS_MR_VALUE_OF_ASSERTION_SYNTAX, "dn.exact:CN=a,O=b");
  EXPECT_EQ(a, b);
}

struct UserCase {
  std::string id;
  int rc;
  // Left empty in the rows that expect an error, where the outputs are not examined.
  std::string user = "", realm = "", mech = "";
};
using ParseUser = AuthzTable<UserCase>;

TEST_P(ParseUser, SplitsInPlace) {
  const UserCase &c = GetParam();
  // The parser writes into the identity it is given, and the table row is const, so it works on a
  // copy.
  std::string buffer = c.id;
  // The outputs start as null pointers. EXPECT_STREQ tells null from "", so an absent realm or
  // mechanism must come back as a real empty string.
  berval id{buffer.size(), buffer.data()}, user{0, nullptr}, realm{0, nullptr}, mech{0, nullptr};
  ASSERT_EQ(vds_parse_user(&id, &user, &realm, &mech), c.rc);
  if (c.rc != 0) return;
  EXPECT_EQ(Str(user), c.user);
  // Str goes by the length and this check by the terminating zero, so both must end the text at
  // the same place.
  EXPECT_STREQ(user.bv_val, c.user.c_str());
  EXPECT_EQ(Str(realm), c.realm);
  EXPECT_STREQ(realm.bv_val, c.realm.c_str());
  EXPECT_EQ(Str(mech), c.mech);
  EXPECT_STREQ(mech.bv_val, c.mech.c_str());
  // The user stays in the identity's buffer.
  EXPECT_GE(user.bv_val, buffer.data());
  // "u:john.doe" is not contiguous in "u.DIGEST-MD5/realm:john.doe", so the parser must rewrite
  // bytes of the buffer to form it, without running past either end.
  EXPECT_LE(user.bv_val + user.bv_len, buffer.data() + buffer.size());
}

// The first colon ends the prefix: in "U.PLAIN:a/b.c" the later slash and dot belong to the user,
// and the capital U is kept. An empty mechanism before a realm is fine as long as the dot is
// there, so "u./r:x" parses and "u/realm:john" does not.
INSTANTIATE_TEST_SUITE_P(
    Table, ParseUser,
    ::testing::Values(UserCase{"u.DIGEST-MD5/realm:john.doe", 0, "u:john.doe", "realm", "DIGEST-MD5"},
                      UserCase{"u:john.doe", 0, "u:john.doe", "", ""},
                      UserCase{"U.PLAIN:a/b.c", 0, "U:a/b.c", "", "PLAIN"},
                      UserCase{"u./r:x", 0, "u:x", "r", ""}, UserCase{"u.:x", 0, "u:x", "", ""},
                      UserCase{"x:john", 2}, UserCase{"ujohn", 2}, UserCase{"u/realm:john", 2},
                      UserCase{"uid:john", 2}, UserCase{"", 2}),
    [](const auto &info) { return vds_test::Spelled(info.param.id); });

}  // namespace
}  // namespace builtin_schema_test
