// The schema files of servers/vdsd/schema/files read by the real program: each loads after the
// files it names as its prerequisites (and is refused without them), the subschema entry shows
// their definitions to python3-ldap3, an independent client, and entries of their classes pass
// or fail the schema check as their definitions say.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "vdsd_server.h"

namespace {

using ::testing::ElementsAre;

const std::string kFiles = VDS_SCHEMA_FILES_DIR;

// The include lines of the files named, in the order given.
std::string Includes(const std::vector<std::string> &files) {
  std::string text;
  for (const std::string &f : files) text += "include " + kFiles + "/" + f + ".schema\n";
  return text;
}

const std::vector<std::string> kAllFiles = {"rfc4519-user", "rfc4524-cosine",
                                            "rfc2798-inetorgperson", "rfc2307-posix"};

constexpr char kDatabase[] =
    "database ldif\nsuffix dc=example,dc=com\ndirectory %DIR%/db\n"
    "rootdn cn=admin,dc=example,dc=com\nrootpw secret\n";

struct LoadCase {
  const char *name;
  std::vector<std::string> files;
  // Empty when the program starts; otherwise the message it ends with.
  const char *refusal;
};

class SchemaFilesLoad : public ::testing::TestWithParam<LoadCase> {};

TEST_P(SchemaFilesLoad, StartsOnlyWithThePrerequisitesBefore) {
  const LoadCase &c = GetParam();
  vds_test::VdsdServer server(VDSD_PROGRAM_PATH);
  server.set_debug("64");
  ASSERT_EQ(mkdir((server.dir() + "/db").c_str(), 0700), 0);
  const std::string config = Includes(c.files) + kDatabase;
  if (std::string(c.refusal).empty()) {
    ASSERT_TRUE(server.Start(config)) << server.log();
    EXPECT_EQ(server.Stop(), 0) << server.log();
  } else {
    EXPECT_NE(server.RunToExit(config), 0) << server.log();
    EXPECT_THAT(server.log(), ::testing::HasSubstr(c.refusal));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Files, SchemaFilesLoad,
    ::testing::Values(
        LoadCase{"UserAlone", {"rfc4519-user"}, ""},
        LoadCase{"CosineAfterUser", {"rfc4519-user", "rfc4524-cosine"}, ""},
        LoadCase{"PosixAfterUser", {"rfc4519-user", "rfc2307-posix"}, ""},
        LoadCase{"AllInOrder", kAllFiles, ""},
        // l is defined by the user schema, homePhone by COSINE.
        LoadCase{"CosineWithoutUser", {"rfc4524-cosine"},
                 "rfc4524-cosine.schema: line 169 objectclass: AttributeType not found: \"l\""},
        LoadCase{"InetOrgPersonWithoutCosine", {"rfc4519-user", "rfc2798-inetorgperson"},
                 "rfc2798-inetorgperson.schema: line 83 objectclass: AttributeType not found: "
                 "\"homePhone\""},
        // A file read twice defines its OIDs a second time.
        LoadCase{"UserTwice", {"rfc4519-user", "rfc4519-user"},
                 "rfc4519-user.schema: line 26 attributetype: Duplicate attributeType"}),
    [](const ::testing::TestParamInfo<LoadCase> &info) { return std::string(info.param.name); });

// Prints the subschema entry's definitions of the names given, one "kind definition" line each
// in the entry's order.
constexpr char kSubschemaClient[] = R"(import sys, ldap3
c = ldap3.Connection(ldap3.Server('127.0.0.1', port=int(sys.argv[1]), get_info=ldap3.NONE),
                     auto_bind=True)
c.search('cn=Subschema', '(objectClass=subschema)', search_scope=ldap3.BASE,
         attributes=['attributeTypes', 'objectClasses'])
print(c.result['result'])
wanted = ['uid', 'mail', 'email', 'gidNumber', 'dc', 'member', 'homeDirectory', 'inetOrgPerson',
          'posixAccount', 'posixGroup', 'groupOfNames']
for kind in ['attributeTypes', 'objectClasses']:
    for v in c.response[0]['raw_attributes'][kind]:
        v = v.decode()
        if v.split(' NAME ')[1].split(' DESC ')[0].strip("()' ").split("' '")[0] in wanted:
            print(kind, v)
)";

TEST(SchemaFiles, TheSubschemaEntryShowsTheirDefinitions) {
  vds_test::VdsdServer server(VDSD_PROGRAM_PATH);
  server.set_debug("0");
  ASSERT_EQ(mkdir((server.dir() + "/db").c_str(), 0700), 0);
  ASSERT_TRUE(server.Start(Includes(kAllFiles) + kDatabase)) << server.log();
  EXPECT_THAT(
      vds_test::RunPythonClient(server.dir(), kSubschemaClient, server.port()),
      ElementsAre(
          "0",
          // uid and gidNumber are the server's own; the files use them.
          "attributeTypes ( 0.9.2342.19200300.100.1.1 NAME ( 'uid' 'userid' ) DESC 'RFC4519: "
          "user identifier' EQUALITY caseIgnoreMatch SUBSTR caseIgnoreSubstringsMatch SYNTAX "
          "1.3.6.1.4.1.1466.115.121.1.15{256} )",
          "attributeTypes ( 1.3.6.1.1.1.1.1 NAME 'gidNumber' DESC 'RFC2307: An integer "
          "uniquely identifying a group in an administrative domain' EQUALITY integerMatch "
          "ORDERING integerOrderingMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.27 SINGLE-VALUE )",
          "attributeTypes ( 0.9.2342.19200300.100.1.25 NAME ( 'dc' 'domainComponent' ) DESC "
          "'RFC4519: one label of a DNS domain name' EQUALITY caseIgnoreIA5Match SUBSTR "
          "caseIgnoreIA5SubstringsMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.26 SINGLE-VALUE )",
          "attributeTypes ( 1.2.840.113549.1.9.1 NAME ( 'email' 'emailAddress' 'pkcs9email' ) "
          "DESC 'RFC2985: e-mail address in the name of an X.509 certificate' EQUALITY "
          "caseIgnoreIA5Match SUBSTR caseIgnoreIA5SubstringsMatch SYNTAX "
          "1.3.6.1.4.1.1466.115.121.1.26{128} )",
          "attributeTypes ( 2.5.4.31 NAME 'member' DESC 'RFC4519: DN of a member of a group' "
          "SUP distinguishedName )",
          "attributeTypes ( 0.9.2342.19200300.100.1.3 NAME 'mail' DESC 'RFC4524: Internet "
          "mail address, such as user@example.com' EQUALITY caseIgnoreIA5Match SUBSTR "
          "caseIgnoreIA5SubstringsMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.26{256} )",
          "attributeTypes ( 1.3.6.1.1.1.1.3 NAME 'homeDirectory' DESC 'RFC2307: absolute "
          "path of the home directory of a user' EQUALITY caseExactIA5Match SYNTAX "
          "1.3.6.1.4.1.1466.115.121.1.26 SINGLE-VALUE )",
          "objectClasses ( 2.5.6.9 NAME 'groupOfNames' DESC 'RFC4519: a group of named "
          "objects' SUP top STRUCTURAL MUST ( member $ cn ) MAY ( businessCategory $ seeAlso "
          "$ owner $ ou $ o $ description ) )",
          "objectClasses ( 2.16.840.1.113730.3.2.2 NAME 'inetOrgPerson' DESC 'RFC2798: a "
          "person in an organisation on the Internet' SUP organizationalPerson STRUCTURAL MAY "
          "( audio $ businessCategory $ carLicense $ departmentNumber $ displayName $ "
          "employeeNumber $ employeeType $ givenName $ homePhone $ homePostalAddress $ "
          "initials $ jpegPhoto $ labeledURI $ mail $ manager $ mobile $ o $ pager $ photo $ "
          "roomNumber $ secretary $ uid $ userCertificate $ x500UniqueIdentifier $ "
          "preferredLanguage $ userSMIMECertificate $ userPKCS12 ) )",
          "objectClasses ( 1.3.6.1.1.1.2.0 NAME 'posixAccount' DESC 'RFC2307: a POSIX user "
          "account, added to an entry of another class' SUP top AUXILIARY MUST ( cn $ uid $ "
          "uidNumber $ gidNumber $ homeDirectory ) MAY ( userPassword $ loginShell $ gecos $ "
          "description ) )",
          "objectClasses ( 1.3.6.1.1.1.2.2 NAME 'posixGroup' DESC 'RFC2307: a POSIX group' "
          "SUP top STRUCTURAL MUST ( cn $ gidNumber ) MAY ( userPassword $ memberUid $ "
          "description ) )"))
      << server.log();
  EXPECT_EQ(server.Stop(), 0) << server.log();
}

// Each add prints its name and result code; the searches print the DNs they find.
constexpr char kEntriesClient[] = R"(import sys, ldap3
S = ldap3.Server('127.0.0.1', port=int(sys.argv[1]), get_info=ldap3.NONE)
a = ldap3.Connection(S, user='cn=admin,dc=example,dc=com', password='secret')
a.bind()
B = 'dc=example,dc=com'
P = 'ou=People,' + B
person = {'cn': 'Ann Lee', 'sn': 'Lee', 'uid': 'alee', 'uidNumber': '10001',
          'gidNumber': '5001', 'homeDirectory': '/home/alee', 'mail': 'Ann.Lee@Example.COM'}
def add(what, dn, classes, attrs):
    a.add(dn, classes, attrs)
    print(what, a.result['result'])
def without(name):
    return {k: v for k, v in person.items() if k != name}
add('organisation', B, ['dcObject', 'organization'], {'dc': 'example', 'o': 'Example'})
add('unit', P, ['organizationalUnit'], {'ou': 'People'})
add('person', 'uid=alee,' + P, ['inetOrgPerson', 'posixAccount'], person)
add('posix group', 'cn=staff,' + B, ['posixGroup'], {'cn': 'staff', 'gidNumber': '5001', 'memberUid': 'alee'})
add('group', 'cn=team,' + B, ['groupOfNames'], {'cn': 'team', 'member': 'uid=alee,' + P})
add('person without sn', 'uid=b,' + P, ['inetOrgPerson', 'posixAccount'],
    dict(without('sn'), uid='b', uidNumber='10002'))
add('account without home', 'uid=c,' + P, ['inetOrgPerson', 'posixAccount'],
    dict(without('homeDirectory'), uid='c', uidNumber='10003'))
add('group without member', 'cn=empty,' + B, ['groupOfNames'], {'cn': 'empty'})
add('two dc values', 'dc=x,' + B, ['dcObject', 'organization'], {'dc': ['x', 'y'], 'o': 'X'})
add('mail not IA5', 'uid=d,' + P, ['inetOrgPerson'],
    {'cn': 'd', 'sn': 'd', 'uid': 'd', 'mail': 'd\u00e9@example.com'})
add('two gidNumbers', 'cn=two,' + B, ['posixGroup'], {'cn': 'two', 'gidNumber': ['1', '2']})
def found(what, f):
    a.search(B, f, search_scope=ldap3.SUBTREE, attributes=['1.1'])
    print(what, ' '.join(e['dn'] for e in a.response) or '-')
found('mail ignores case', '(mail=ann.lee@example.com)')
found('mail substring', '(mail=*@example.com)')
found('home matches case', '(homeDirectory=/HOME/alee)')
found('member', '(member=UID=alee,ou=people,DC=example,dc=com)')
found('gid', '(&(objectClass=posixGroup)(gidNumber=5001))')
)";

TEST(SchemaFiles, EntriesOfTheirClassesAreCheckedAndMatchedAsDefined) {
  vds_test::VdsdServer server(VDSD_PROGRAM_PATH);
  server.set_debug("0");
  ASSERT_EQ(mkdir((server.dir() + "/db").c_str(), 0700), 0);
  ASSERT_TRUE(server.Start(Includes(kAllFiles) + kDatabase)) << server.log();
  EXPECT_THAT(vds_test::RunPythonClient(server.dir(), kEntriesClient, server.port()),
              ElementsAre("organisation 0", "unit 0", "person 0", "posix group 0", "group 0",
                          "person without sn 65", "account without home 65",
                          "group without member 65", "two dc values 19", "mail not IA5 21",
                          "two gidNumbers 19",
                          "mail ignores case uid=alee,ou=People,dc=example,dc=com",
                          "mail substring uid=alee,ou=People,dc=example,dc=com",
                          "home matches case -",
                          "member cn=team,dc=example,dc=com",
                          "gid cn=staff,dc=example,dc=com"))
      << server.log();
  EXPECT_EQ(server.Stop(), 0) << server.log();
}

}  // namespace
