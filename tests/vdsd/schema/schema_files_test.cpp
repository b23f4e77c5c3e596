// The schema files of servers/vdsd/schema/files read by the real program: each loads after the
// files it names as its prerequisites (and is refused without them), the subschema entry shows
// their definitions to python3-ldap3, an independent client, entries of their classes pass or
// fail the schema check as their definitions say, and user certificates made by the openssl
// tool, with and without e-mail addresses in their names, are stored and found by serial number
// and issuer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "database_lines.h"
#include "vdsd_server.h"

namespace {

using ::testing::ElementsAre;

// The directory is set by the build, so the tests read the schema files of the source tree. It has
// to stay above the constants that are built with it, as constants of one file are initialised
// from top to bottom.
const std::string kFiles = VDS_SCHEMA_FILES_DIR;

// The include lines of the files named, in the order given.
std::string Includes(const std::vector<std::string> &files) {
  // Order and repeats are kept as given, because the load tests depend on both: a wrong order and
  // a file named twice are cases of their own.
  std::string text;
  for (const std::string &f : files) text += "include " + kFiles + "/" + f + ".schema\n";
  return text;
}

// An order that meets the prerequisites: inetOrgPerson needs homePhone from COSINE, and COSINE
// needs l from the user schema. The POSIX file needs only the user schema before it, so its place
// at the end is one of several that work.
const std::vector<std::string> kAllFiles = {"rfc4519-user", "rfc4524-cosine",
                                            "rfc2798-inetorgperson", "rfc2307-posix"};

// Placed after the include lines in each configuration, so the database is set up once the schema
// is complete.
const std::string kDatabase = vds_test::DatabaseLines("ldif", "dc=example,dc=com");

struct LoadCase {
  const char *name;
  // Names without directory or suffix, which Includes adds, in the order in which they are to be
  // read.
  std::vector<std::string> files;
  // Empty when the program starts; otherwise the message it ends with.
  const char *refusal;
};

// Each row runs a server of its own, so what one row loads or is refused cannot affect the next.
class SchemaFilesLoad : public ::testing::TestWithParam<LoadCase> {};

TEST_P(SchemaFilesLoad, StartsOnlyWithThePrerequisitesBefore) {
  const LoadCase &c = GetParam();
  vds_test::VdsdServer server(VDSD_PROGRAM_PATH);
  server.set_debug("64");
  // The directory is made before the program runs. ASSERT ends the test here if that fails, so the
  // failure is not taken for a schema refusal.
  ASSERT_EQ(mkdir((server.dir() + "/db").c_str(), 0700), 0);
  const std::string config = Includes(c.files) + kDatabase;
  // An empty refusal chooses the run that has to start and stop with status 0; with any other text
  // the program must end by itself. The field goes into a std::string, so it must not be null.
  if (std::string(c.refusal).empty()) {
    ASSERT_TRUE(server.Start(config)) << server.log();
    EXPECT_EQ(server.Stop(), 0) << server.log();
  } else {
    // The exit status alone would not tell the expected refusal from another failure, so the log
    // is searched for the message as well.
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

// The program on all the files in order, with an ldif database for dc=example,dc=com, stopped
// at the end of each test with its exit status checked.
class SchemaFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.set_debug("0");
    // A fatal failure in SetUp makes GoogleTest skip the test body but still run TearDown.
    ASSERT_EQ(mkdir((server_.dir() + "/db").c_str(), 0700), 0);
  }
  // Also runs when a test has ended early, so the server is stopped only if it is running;
  // otherwise a failed start would be reported a second time as a failed stop.
  void TearDown() override {
    if (server_.running()) {
      EXPECT_EQ(server_.Stop(), 0) << server_.log();
    }
  }
  // Kept out of SetUp so that a test can first put files in the server's directory, as the
  // certificate test does. The result goes back to the test, which adds the log to its own failure
  // message.
  bool Start() { return server_.Start(Includes(kAllFiles) + kDatabase); }

  // GoogleTest makes a new fixture object for each test, so each has its own server and sees none
  // of the entries that another test added.
  vds_test::VdsdServer server_{VDSD_PROGRAM_PATH};
};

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

// The client picks definitions by their first name. From "NAME ( 'uid' 'userid' ) DESC" it takes
// the part between NAME and DESC, strips parentheses, quotes and spaces from its ends, splits the
// rest at "' '" and compares "uid" with its list. An attribute therefore has to be listed as
// "email", because "emailAddress" is only its second name.
TEST_F(SchemaFiles, TheSubschemaEntryShowsTheirDefinitions) {
  ASSERT_TRUE(Start()) << server_.log();
  // The leading "0" is the result code of the search. ElementsAre fixes number and order:
  // attribute types before classes, as the client asks for them, and within each kind the order of
  // loading, user schema, then COSINE, inetOrgPerson and POSIX. Defaults are not printed: uid has
  // no USAGE. The member attribute shows SUP and no SYNTAX, since it inherits its syntax.
  EXPECT_THAT(
      vds_test::RunPythonClient(server_.dir(), kSubschemaClient, server_.port()),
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
      << server_.log();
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

// The client adds the suffix and the unit first because the other entries lie below them. Its bad
// persons are copies of the good one with one attribute taken out and a new uid and uidNumber, so
// only the missing attribute can cause the refusal.
TEST_F(SchemaFiles, EntriesOfTheirClassesAreCheckedAndMatchedAsDefined) {
  ASSERT_TRUE(Start()) << server_.log();
  // 65 is objectClassViolation, for a missing MUST attribute: sn, homeDirectory or member. 19 is
  // constraintViolation, for two values of the SINGLE-VALUE attributes dc and gidNumber, and 21 is
  // invalidAttributeSyntax, for a letter outside IA5 in mail. The copies without sn or
  // homeDirectory keep the mail address of the good person, so finding that person alone also
  // shows that refused entries were not stored. Mail and the member DN match in another case;
  // homeDirectory has an exact rule and finds nothing, printed as "-".
  EXPECT_THAT(vds_test::RunPythonClient(server_.dir(), kEntriesClient, server_.port()),
              ElementsAre("organisation 0", "unit 0", "person 0", "posix group 0", "group 0",
                          "person without sn 65", "account without home 65",
                          "group without member 65", "two dc values 19", "mail not IA5 21",
                          "two gidNumbers 19",
                          "mail ignores case uid=alee,ou=People,dc=example,dc=com",
                          "mail substring uid=alee,ou=People,dc=example,dc=com",
                          "home matches case -",
                          "member cn=team,dc=example,dc=com",
                          "gid cn=staff,dc=example,dc=com"))
      << server_.log();
}

// A certificate the openssl tool makes in the test's directory as NAME.der, with its key: self
// signed when no CA is named (and kept as NAME.pem too, to issue others), otherwise issued by
// the CA named, which is made before it.
struct MadeCertificate {
  // Serves as base of the file names, as uid of the entry and as the label in the client's output,
  // so it must be unique in the table.
  const char *name;
  // In the slash form of openssl, most general part first. It is put between single quotes in a
  // shell command and must not contain one itself.
  const char *subject;
  // Null for a self-signed certificate. Otherwise the name of an entry further up in the table,
  // whose .pem and .key files have to exist by then.
  const char *ca;
  int serial;
};

// The CAs come first because the certificates are made in this order. A self-signed certificate is
// its own issuer, so each CA is later found by serial number 1 and its own name.
constexpr MadeCertificate kCertificates[] = {
    {"plainca", "/O=Org/CN=CA", nullptr, 1},
    {"mailca", "/O=Org/CN=CA/emailAddress=ca@example.com", nullptr, 1},
    // The four that the two CAs issue have an e-mail address in neither name, in both, in the
    // subject only and in the issuer only; serial numbers repeat under the two issuers.
    {"ann", "/O=Org/CN=Ann", "plainca", 7},
    {"bob", "/O=Org/CN=Bob/emailAddress=bob@example.com", "mailca", 7},
    {"carol", "/O=Org/CN=Carol/emailAddress=carol@example.com", "plainca", 8},
    {"dave", "/O=Org/CN=Dave", "mailca", 8},
};

// Builds one shell command from two openssl calls joined by "&&", so that a failure of the first
// is not hidden by the second. Returns whether both succeeded.
bool MakeCertificate(const std::string &dir, const MadeCertificate &c) {
  const std::string base = dir + "/" + c.name;
  // -nodes leaves the private key unencrypted; otherwise openssl would ask for a passphrase and
  // the test would wait for input.
  const std::string key = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " +
                          base + ".key -subj '" + c.subject + "'";
  // Two days are enough because the certificates are made anew in each run. The serial number is
  // fixed because the filters search for it.
  const std::string serial = " -days 2 -set_serial " + std::to_string(c.serial);
  std::string command;
  if (c.ca == nullptr) {
    // The certificate is first written as PEM, which the signing of later entries reads, and then
    // converted to the DER bytes that the client stores.
    command = "openssl req -x509" + key + serial + " -out " + base + ".pem && openssl x509 -in " +
              base + ".pem -outform DER -out " + base + ".der";
  } else {
    const std::string ca = dir + "/" + c.ca;
    // The request carries only the subject and the key; validity and serial number are given in
    // the second call, where the CA signs.
    command = "openssl req -new" + key + " -out " + base + ".csr && openssl x509 -req -in " +
              base + ".csr -CA " + ca + ".pem -CAkey " + ca + ".key" + serial +
              " -outform DER -out " + base + ".der";
  }
  // The parentheses make the redirection cover both calls. With the output discarded, a failure
  // shows only as the name of the certificate in the test's message.
  return std::system(("(" + command + ") >/dev/null 2>&1").c_str()) == 0;
}

// Adds one inetOrgPerson entry per certificate, reads each certificate back, and prints the
// entries that each certificateExactMatch filter finds.
constexpr char kCertificateClient[] = R"(import os, sys, ldap3
D = os.path.dirname(os.path.abspath(__file__))
S = ldap3.Server('127.0.0.1', port=int(sys.argv[1]), get_info=ldap3.NONE)
a = ldap3.Connection(S, user='cn=admin,dc=example,dc=com', password='secret')
a.bind()
B = 'dc=example,dc=com'
a.add(B, ['dcObject', 'organization'], {'dc': 'example', 'o': 'Example'})
names = sys.argv[2:]
der = {n: open(os.path.join(D, n + '.der'), 'rb').read() for n in names}
for n in names:
    a.add('uid=%s,%s' % (n, B), ['inetOrgPerson'],
          {'cn': n, 'sn': n, 'uid': n, 'userCertificate;binary': der[n]})
    print('add', n, a.result['result'])
for n in names:
    a.search('uid=%s,%s' % (n, B), '(objectClass=*)', search_scope=ldap3.BASE,
             attributes=['userCertificate;binary'])
    got = a.response[0]['raw_attributes'].get('userCertificate;binary') if a.response else None
    print('same bytes', n, got == [der[n]])
def found(what, assertion, rule=':certificateExactMatch:'):
    a.search(B, '(userCertificate%s=%s)' % (rule, assertion), attributes=['1.1'])
    print(what, a.result['result'],
          ' '.join(sorted(e['dn'].split(',')[0][4:] for e in a.response)) or '-')
plain = '"cn=CA,o=Org"'
mail = '"email=ca@example.com,cn=CA,o=Org"'
found('7 plain', '{ serialNumber 7, issuer %s }' % plain)
found('7 mail', '{ serialNumber 7, issuer %s }' % mail)
found('8 plain', '{ serialNumber 8, issuer rdnSequence:%s }' % plain)
found('8 mail', '{ serialNumber 8, issuer rdnSequence:%s }' % mail)
found('1 plain', '{ issuer %s, serialNumber 1 }' % plain)
found('1 mail', '{ issuer %s, serialNumber 1 }' % mail)
found('other name and case',
      '{ serialNumber 8, issuer "emailAddress=CA@Example.COM,CN=ca,O=org" }')
found('oid', '{ serialNumber 0x8, issuer "1.2.840.113549.1.9.1=ca@example.com,cn=CA,o=Org" }')
found('equality', '{ serialNumber 7, issuer "pkcs9email=ca@example.com,cn=CA,o=Org" }', '')
found('other serial', '{ serialNumber 9, issuer %s }' % mail)
found('other address', '{ serialNumber 8, issuer "email=ca@example.org,cn=CA,o=Org" }')
found('one RDN', '{ serialNumber 8, issuer "email=ca@example.com+cn=CA,o=Org" }')
)";

TEST_F(SchemaFiles, UserCertificatesWithEMailAddressesInTheirNamesAreStoredAndFound) {
  std::vector<std::string> names;
  for (const MadeCertificate &c : kCertificates) {
    // The files go to the server's directory because the client reads them from the directory of
    // its own script, which RunPythonClient is given as the same one.
    ASSERT_TRUE(MakeCertificate(server_.dir(), c)) << c.name;
    // The names become the client's arguments in table order, which is also the order of the "add"
    // and "same bytes" lines expected below.
    names.emplace_back(c.name);
  }
  ASSERT_TRUE(Start()) << server_.log();
  // Serial numbers 7 and 8 exist under both issuers, so ann and bob, or carol and dave, are told
  // apart only if the e-mail part of the issuer counts. The issuer in a filter has its parts in
  // reverse of the openssl subject, e-mail first. Accepted variants are the two fields in either
  // order, an rdnSequence: prefix, 0x8 for 8, and an alias or the OID for the e-mail type. The
  // last three filters are valid, hence result 0, but find nothing; "email+cn" is one RDN with two
  // parts, not two RDNs.
  EXPECT_THAT(
      vds_test::RunPythonClient(server_.dir(), kCertificateClient, server_.port(), names),
      ElementsAre("add plainca 0", "add mailca 0", "add ann 0", "add bob 0", "add carol 0",
                  "add dave 0", "same bytes plainca True", "same bytes mailca True",
                  "same bytes ann True", "same bytes bob True", "same bytes carol True",
                  "same bytes dave True", "7 plain 0 ann", "7 mail 0 bob", "8 plain 0 carol",
                  "8 mail 0 dave", "1 plain 0 plainca", "1 mail 0 mailca",
                  "other name and case 0 dave", "oid 0 dave", "equality 0 bob",
                  "other serial 0 -", "other address 0 -", "one RDN 0 -"))
      << server_.log();
}

}  // namespace
