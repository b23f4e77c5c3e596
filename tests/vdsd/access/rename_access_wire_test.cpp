// Modify DN on the real program, on a kvt and on an ldif database, with python3-ldap3 as the
// client: the values a new RDN brings into the entry need add access like any added value, so a
// user who may rename an entry but not write its password cannot plant one through the RDN.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "people_directory.h"
#include "vdsd_server.h"

namespace {

using ::testing::ElementsAre;

// bhaddad may write every entry below ou=People, but nobody but the entry itself may write a
// password.
constexpr char kRules[] =
    "access to attrs=userPassword by self write by anonymous auth by * none\n"
    "access to dn.subtree=\"ou=People,dc=example,dc=com\" "
    "by dn.exact=\"uid=bhaddad,ou=People,dc=example,dc=com\" write by * read\n"
    "access to * by * read\n";

// Each step prints one line: the request and its result code, or what the root DN reads.
constexpr char kClient[] = R"py(
for uid, pw in (('aadams', 'apw'), ('bhaddad', 'bpw')):
    admin.add('uid=%s,%s' % (uid, P), ['inetOrgPerson'],
              {'uid': uid, 'cn': uid, 'sn': uid, 'userPassword': pw})
print('adds', admin.result['result'])
def show():
    admin.search(P, '(uid=aadams)', attributes=['uid', 'cn', 'userPassword'])
    for r in admin.response:
        a = r['raw_attributes']
        print('entry %s uid=%s cn=%s userPassword=%s' % (r['dn'], b','.join(a['uid']).decode(),
              b','.join(sorted(a['cn'])).decode(), b','.join(a['userPassword']).decode()))
b = conn('uid=bhaddad,' + P, 'bpw')
b.modify('uid=aadams,' + P, {'userPassword': [(ldap3.MODIFY_ADD, ['known'])]})
print('modify adding userPassword', b.result['result'])
b.modify_dn('uid=aadams,' + P, 'uid=aadams+userPassword=known', delete_old_dn=False)
print('rename to uid=aadams+userPassword=known', b.result['result'])
show()
print('bind with known', conn('uid=aadams,' + P, 'known').result['result'])
print('bind with apw', conn('uid=aadams,' + P, 'apw').result['result'])
b.modify_dn('uid=aadams,' + P, 'uid=aadams+cn=Alice Adams', delete_old_dn=False)
print('rename to uid=aadams+cn=Alice Adams', b.result['result'])
show()
b.modify_dn('uid=aadams+cn=Alice Adams,' + P, 'uid=aadams', delete_old_dn=True)
print('rename back deleting the old RDN', b.result['result'])
show()
)py";

class RenameAccessOverTheWire : public access_wire::PeopleOverTheWire {};

TEST_P(RenameAccessOverTheWire, NewRdnValuesNeedAddAccess) {
  EXPECT_THAT(
      RunClient(kRules, kClient),
      ElementsAre("adds 0", "modify adding userPassword 50",
                  "rename to uid=aadams+userPassword=known 50",
                  "entry uid=aadams,ou=People,dc=example,dc=com uid=aadams cn=aadams "
                  "userPassword=apw",
                  "bind with known 49", "bind with apw 0", "rename to uid=aadams+cn=Alice Adams 0",
                  "entry cn=Alice Adams+uid=aadams,ou=People,dc=example,dc=com uid=aadams "
                  "cn=Alice Adams,aadams userPassword=apw",
                  "rename back deleting the old RDN 0",
                  "entry uid=aadams,ou=People,dc=example,dc=com uid=aadams cn=aadams "
                  "userPassword=apw"))
      << server_.log();
}

INSTANTIATE_TEST_SUITE_P(Backends, RenameAccessOverTheWire, ::testing::Values("kvt", "ldif"),
                         access_wire::ByBackend());

}  // namespace
