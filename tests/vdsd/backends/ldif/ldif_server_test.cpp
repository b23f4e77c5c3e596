// The real vdsd with an "ldif" database from its configuration file; requests come from
// python3-ldap3, an independent client.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "database_lines.h"
#include "user_schema.h"
#include "vdsd_server.h"

namespace {

const char kProgram[] = VDSD_PROGRAM_PATH;

// The class of the entries, and an ldif database for cn=example with a root DN.
const std::string kDatabase =
    vds_test::kTestPersonClass + vds_test::DatabaseLines("ldif", "cn=example");

TEST(LdifServer, StartsAndStopsWithAnLdifDatabase) {
  vds_test::VdsdServer server(kProgram);
  ASSERT_TRUE(server.Start("database ldif\nsuffix cn=ldif\ndirectory %DIR%\n"))
      << server.log();
  EXPECT_EQ(server.Stop(), 0) << server.log();
}

TEST(LdifServer, RefusesAMissingDirectoryAndASecondSuffix) {
  struct {
    const char *config;
    const char *message;
  } cases[] = {
      {"database ldif\nsuffix cn=ldif\n", "missing base path for back-ldif"},
      {"database ldif\nsuffix cn=ldif\nsuffix cn=other\ndirectory %DIR%\n",
       "Only one suffix is allowed on this ldif backend"},
  };
  for (const auto &c : cases) {
    vds_test::VdsdServer server(kProgram);
    EXPECT_NE(server.RunToExit(c.config), 0) << c.config;
    EXPECT_NE(server.log().find(c.message), std::string::npos) << server.log();
  }
}

// Each step prints one line: what was done and its result code, or the DNs found in order.
constexpr char kClient[] = R"(import sys, ldap3
S = ldap3.Server('127.0.0.1', port=int(sys.argv[1]), get_info=ldap3.NONE)
a = ldap3.Connection(S, user='cn=admin,cn=example', password='secret')
a.bind()
def done(what):
    print(what, a.result['result'])
def found(what, base, scope):
    a.search(base, '(objectClass=*)', search_scope=scope)
    print(what, ' '.join(e['dn'] for e in a.response))
a.add('cn=example', ['testPerson'], {'cn': 'example'}); done('add suffix')
for n in ['ou', 'b', 'a']:
    a.add('cn=%s,cn=example' % n, ['testPerson'], {'cn': n}); done('add ' + n)
a.add('cn=x,cn=ou,cn=example', ['testPerson'], {'cn': 'x'}); done('add x')
found('base', 'cn=example', ldap3.BASE)
found('one', 'cn=example', ldap3.LEVEL)
found('sub', 'cn=example', ldap3.SUBTREE)
a.modify('cn=a,cn=example', {'userPassword': [(ldap3.MODIFY_ADD, ['p'])]}); done('modify')
a.modify_dn('cn=ou,cn=example', 'cn=ou2'); done('rename with subtree')
found('moved', 'cn=ou2,cn=example', ldap3.SUBTREE)
a.delete('cn=ou2,cn=example'); done('delete non-leaf')
a.delete('cn=x,cn=ou2,cn=example'); done('delete leaf')
)";

TEST(LdifServer, AnIndependentClientAddsSearchesChangesRenamesAndDeletes) {
  vds_test::VdsdServer server(kProgram);
  ASSERT_EQ(mkdir((server.dir() + "/db").c_str(), 0700), 0);
  ASSERT_TRUE(server.Start(kDatabase)) << server.log();
  EXPECT_THAT(vds_test::RunPythonClient(server.dir(), kClient, server.port()),
              ::testing::ElementsAre(
                  "add suffix 0", "add ou 0", "add b 0", "add a 0", "add x 0",
                  "base cn=example", "one cn=a,cn=example cn=b,cn=example cn=ou,cn=example",
                  "sub cn=example cn=a,cn=example cn=b,cn=example cn=ou,cn=example "
                  "cn=x,cn=ou,cn=example",
                  "modify 0", "rename with subtree 0",
                  "moved cn=ou2,cn=example cn=x,cn=ou2,cn=example",
                  "delete non-leaf 66", "delete leaf 0"))
      << server.log();
  EXPECT_EQ(server.Stop(), 0) << server.log();

  // One file per entry, named by its RDN under its parent's directory, with the header.
  std::ifstream in(server.dir() + "/db/cn=example/cn=a.ldif");
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_THAT(text.str(), ::testing::StartsWith("# AUTO-GENERATED FILE - DO NOT EDIT!! Use "
                                                "dirchange.\n# CRC32 "));
  EXPECT_THAT(text.str(), ::testing::HasSubstr("\ndn: cn=a\n"));
  struct stat st;
  EXPECT_EQ(stat((server.dir() + "/db/cn=example/cn=ou2.ldif").c_str(), &st), 0);
  EXPECT_EQ(stat((server.dir() + "/db/cn=example/cn=ou.ldif").c_str(), &st), -1);
}

// The places an add or a move may not go are found before any access is asked, for a writer
// and a reader alike: a missing parent, a parent (or an ancestor) that is a referral object,
// also with manageDsaIT, and a new superior that is a referral object. Each request prints its
// result code, text, matched DN and referrals.
constexpr char kPlacesClient[] = R"(import sys, ldap3
S = ldap3.Server('127.0.0.1', port=int(sys.argv[1]), get_info=ldap3.NONE)
def conn(dn, pw):
    c = ldap3.Connection(S, user=dn, password=pw, auto_referrals=False)
    c.bind()
    return c
MANAGE = ('2.16.840.1.113730.3.4.2', True, None)
def show(what, c):
    r = c.result
    line = '%s %s' % (what, r['result'])
    if r['message']: line += ' "%s"' % r['message']
    if r['dn']: line += ' matched=' + r['dn']
    if r.get('referrals'): line += ' refs=' + ','.join(r['referrals'])
    print(line)
a = conn('cn=admin,cn=example', 'secret')
a.add('cn=example', ['testPerson'], {'cn': 'example'})
for who in ('writer', 'reader'):
    a.add('cn=%s,cn=example' % who, ['testPerson'], {'cn': who, 'userPassword': who + '-pw'})
a.add('cn=ref,cn=example', ['referral', 'extensibleObject'],
      {'cn': 'ref', 'ref': 'ldap://other.example/cn=far'})
a.add('cn=mover,cn=example', ['testPerson'], {'cn': 'mover'})
show('setup', a)
for who in ('writer', 'reader'):
    c = conn('cn=%s,cn=example' % who, who + '-pw')
    c.add('cn=x,cn=none,cn=example', ['testPerson'], {'cn': 'x'})
    show(who + ' add below a missing parent', c)
    c.add('cn=x,cn=ref,cn=example', ['testPerson'], {'cn': 'x'})
    show(who + ' add below a referral', c)
    c.add('cn=x,cn=y,cn=ref,cn=example', ['testPerson'], {'cn': 'x'}, controls=[MANAGE])
    show(who + ' add further below a referral with manageDsaIT', c)
    c.modify_dn('cn=mover,cn=example', 'cn=mover', new_superior='cn=ref,cn=example')
    show(who + ' move below a referral', c)
)";

TEST(LdifServer, APlaceAnUpdateMayNotGoIsFoundBeforeAccessIsAsked) {
  vds_test::VdsdServer server(kProgram);
  ASSERT_EQ(mkdir((server.dir() + "/db").c_str(), 0700), 0);
  ASSERT_TRUE(server.Start(kDatabase +
                           "access to * by dn.exact=\"cn=writer,cn=example\" write by * read\n"))
      << server.log();
  const char kReferral[] =
      " matched=cn=ref,cn=example refs=ldap://other.example/cn=x,cn=far";
  EXPECT_THAT(
      vds_test::RunPythonClient(server.dir(), kPlacesClient, server.port()),
      ::testing::ElementsAre(
          "setup 0", "writer add below a missing parent 32 \"parent does not exist\"",
          std::string("writer add below a referral 10") + kReferral,
          "writer add further below a referral with manageDsaIT 10 matched=cn=ref,cn=example "
          "refs=ldap://other.example/cn=x,cn=y,cn=far",
          "writer move below a referral 71 \"newSuperior is a referral object\"",
          "reader add below a missing parent 32 \"parent does not exist\"",
          std::string("reader add below a referral 10") + kReferral,
          "reader add further below a referral with manageDsaIT 10 matched=cn=ref,cn=example "
          "refs=ldap://other.example/cn=x,cn=y,cn=far",
          "reader move below a referral 50 \"no write access to parent's children\""))
      << server.log();
  EXPECT_EQ(server.Stop(), 0) << server.log();
}

}  // namespace
