// Attributes whose values may not be read, as python3-ldap3 receives them from the real program:
// a stored attribute with no readable value is not sent at all, so a client cannot learn that
// the entry holds one; a computed operational attribute that may be read but none of whose
// values may is sent with an empty value set.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "people_directory.h"
#include "vdsd_server.h"

namespace {

using ::testing::ElementsAre;

// The password rule, and rules that refuse every value of description (stored) and of entryDN
// (computed) while the attributes themselves stay readable.
constexpr char kRules[] =
    "access to attrs=description val.regex=\".*\" by * none\n"
    "access to attrs=entryDN val.regex=\".*\" by * none\n"
    "access to attrs=userPassword by self write by anonymous auth by * none\n"
    "access to * by * read\n";

// Each search prints the attributes received in the order asked, "absent" for one that did not
// come (the client is told not to fill in requested attributes that did not come; it gives an
// attribute received with no values as None).
constexpr char kClient[] = R"py(
A = 'uid=aadams,' + P
admin.add(A, ['inetOrgPerson'], {'uid': 'aadams', 'cn': 'aadams', 'sn': 'adams',
          'userPassword': 'apw', 'description': 'on leave'})
print('adds', admin.result['result'])
def read(who, c, names):
    c.search(A, '(objectClass=*)', ldap3.BASE, attributes=names)
    a = c.response[0]['raw_attributes']
    shown = []
    for n in names:
        if n not in a: shown.append('%s absent' % n)
        else: shown.append('%s=[%s]' % (n, b','.join(a[n] or []).decode()))
    print(who, ' '.join(shown))
ASKED = ['cn', 'userPassword', 'description', 'entryDN']
ONLY_SENT = {'return_empty_attributes': False}
read('anonymous', conn(**ONLY_SENT), ASKED)
read('aadams', conn(A, 'apw', **ONLY_SENT), ASKED)
read('root', conn('cn=admin,dc=example,dc=com', 'secret', **ONLY_SENT), ASKED)
)py";

class RefusedValuesOverTheWire : public access_wire::PeopleOverTheWire {};

TEST_P(RefusedValuesOverTheWire, StoredAreLeftOutComputedGoEmpty) {
  EXPECT_THAT(RunClient(kRules, kClient),
              ElementsAre("adds 0",
                          "anonymous cn=[aadams] userPassword absent description absent "
                          "entryDN=[]",
                          "aadams cn=[aadams] userPassword=[apw] description absent entryDN=[]",
                          "root cn=[aadams] userPassword=[apw] description=[on leave] "
                          "entryDN=[uid=aadams,ou=People,dc=example,dc=com]"))
      << server_.log();
}

INSTANTIATE_TEST_SUITE_P(Backends, RefusedValuesOverTheWire, ::testing::Values("kvt", "ldif"),
                         access_wire::ByBackend());

}  // namespace
