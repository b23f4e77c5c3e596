// The classic password rule on the real program, with python3-ldap3 as the client: a user may
// change their own password, anyone may bind with it, nobody else reads or writes it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "database_lines.h"
#include "user_schema.h"
#include "vdsd_server.h"

namespace {

using ::testing::ElementsAre;

// Starts the server on an ldif database with these rules, runs the Python script against it and
// compares the lines it prints. The first "access to" clause that matches an attribute decides, so
// the userPassword rule has to stand before the general read rule, which would otherwise show
// passwords to everyone. Within it the first matching "by" wins: the entry itself, then unbound
// clients, who may authenticate but not read, then nobody.
const std::string kConfig =
    vds_test::kTestPersonClass + vds_test::DatabaseLines("ldif", "cn=example") +
    "access to attrs=userPassword by self write by anonymous auth by * none\n"
    "access to * by * read\n";

// Each step prints one line: what was done and its result code or the values seen.
constexpr char kClient[] = R"(import sys, ldap3
S = ldap3.Server('127.0.0.1', port=int(sys.argv[1]), get_info=ldap3.NONE)
def conn(dn=None, pw=None):
    c = ldap3.Connection(S, user=dn, password=pw)
    c.bind()
    return c
def read(c, dn):
    c.search(dn, '(objectClass=*)', search_scope=ldap3.BASE, attributes=['userPassword', 'cn'])
    a = c.response[0]['raw_attributes']
    return 'cn=%d password=%s' % (len(a['cn']), b','.join(a['userPassword']).decode() or '-')
def change(c, dn, pw):
    c.modify(dn, {'userPassword': [(ldap3.MODIFY_REPLACE, [pw])]})
    return c.result['result']
admin = conn('cn=admin,cn=example', 'secret')
admin.add('cn=example', ['testPerson'], {'cn': 'example'})
admin.add('cn=alice,cn=example', ['testPerson'], {'cn': 'alice', 'userPassword': 'alicepw'})
admin.add('cn=bob,cn=example', ['testPerson'], {'cn': 'bob', 'userPassword': 'bobpw'})
print('adds', admin.result['result'])
alice = conn('cn=alice,cn=example', 'alicepw')
print('alice binds', alice.result['result'])
print('alice reads herself', read(alice, 'cn=alice,cn=example'))
print('alice reads bob', read(alice, 'cn=bob,cn=example'))
print('anonymous reads alice', read(conn(), 'cn=alice,cn=example'))
print('alice changes bob', change(alice, 'cn=bob,cn=example', 'x'))
print('alice changes herself', change(alice, 'cn=alice,cn=example', 'alicepw2'))
print('old password', conn('cn=alice,cn=example', 'alicepw').result['result'])
print('new password', conn('cn=alice,cn=example', 'alicepw2').result['result'])
print('bob still binds', conn('cn=bob,cn=example', 'bobpw').result['result'])
)";

// The client's steps build on each other: the old password can fail and the new one succeed only
// after alice's change went through, and bob's bind at the end shows that her refused write left
// his password alone.
TEST(PasswordRuleOverTheWire, SelfWritesAnonymousAuthenticatesOthersSeeNothing) {
  vds_test::VdsdServer server(VDSD_PROGRAM_PATH);
  // The directory is made before the server starts, and a failure ends the test there.
  ASSERT_EQ(mkdir((server.dir() + "/db").c_str(), 0700), 0);
  ASSERT_TRUE(server.Start(kConfig)) << server.log();
  // Result 50 is insufficient access and 49 is invalid credentials. "cn=1 password=-" means the
  // entry came back with its cn but no password value, so the rule hides the attribute and not the
  // entry.
  EXPECT_THAT(vds_test::RunPythonClient(server.dir(), kClient, server.port()),
              ElementsAre("adds 0", "alice binds 0",
                          "alice reads herself cn=1 password=alicepw",
                          "alice reads bob cn=1 password=-",
                          "anonymous reads alice cn=1 password=-",
                          "alice changes bob 50", "alice changes herself 0", "old password 49",
                          "new password 0", "bob still binds 0"))
      << server.log();
  // Stopping comes last and checks the exit status too, so a server that answered correctly but
  // ended badly still fails the test.
  EXPECT_EQ(server.Stop(), 0) << server.log();
}

}  // namespace
