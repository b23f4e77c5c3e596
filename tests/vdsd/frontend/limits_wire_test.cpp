// Size limits of the real program as an independent client (python3-ldap3) sees them: a
// database's default limits from sizelimit in the limits language, limits rules chosen by who
// asks, and the paged-results and unchecked-size refusals.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "database_lines.h"
#include "user_schema.h"
#include "vdsd_server.h"

namespace {

using ::testing::ElementsAre;

// Anonymous users get the database's default (soft 3, hard 5); bound users their rule's 6;
// three users rules that refuse paging, a page size above 2, or every search.
const std::string kConfig =
    vds_test::kTestPersonClass + vds_test::DatabaseLines("ldif", "cn=example") +
    "access to attrs=userPassword by anonymous auth by * none\n"
    "access to * by * read\n"
    "sizelimit size.soft=3 size.hard=5\n"
    "limits dn.exact=\"cn=nopage,cn=example\" size.prtotal=disabled\n"
    "limits dn.exact=\"cn=pager,cn=example\" size.pr=2\n"
    "limits dn.exact=\"cn=blocked,cn=example\" size.unchecked=disabled\n"
    "limits users size=6\n";

// Each search prints who asked, the size limit asked for (and the page size), the entries
// that came, the result code and its text.
constexpr char kClient[] = R"(import sys, ldap3
S = ldap3.Server('127.0.0.1', port=int(sys.argv[1]), get_info=ldap3.NONE)
def conn(name=None):
    if name is None:
        c = ldap3.Connection(S)
    elif name == 'admin':
        c = ldap3.Connection(S, user='cn=admin,cn=example', password='secret')
    else:
        c = ldap3.Connection(S, user='cn=%s,cn=example' % name, password=name + 'pw')
    c.bind()
    return c
admin = conn('admin')
admin.add('cn=example', ['testPerson'], {'cn': 'example'})
for n in ['u', 'nopage', 'pager', 'blocked']:
    admin.add('cn=%s,cn=example' % n, ['testPerson'], {'cn': n, 'userPassword': n + 'pw'})
for i in range(8):
    admin.add('cn=p%d,cn=example' % i, ['testPerson'], {'cn': 'p%d' % i})
print('adds', admin.result['result'])
def search(who, c, size, page=None):
    if page is None:
        c.search('cn=example', '(objectClass=*)', size_limit=size)
    else:
        c.search('cn=example', '(objectClass=*)', size_limit=size, paged_size=page)
    entries = [r for r in c.response if r['type'] == 'searchResEntry']
    print(who, size, page, len(entries), c.result['result'], c.result['message'] or '-')
anon = conn()
for size in [0, 1, 4, 10]:
    search('anonymous', anon, size)
u = conn('u')
for size in [0, 20]:
    search('u', u, size)
search('nopage', conn('nopage'), 0, 2)
search('nopage', conn('nopage'), 0)
search('pager', conn('pager'), 0, 3)
search('blocked', conn('blocked'), 0)
search('admin', admin, 0)
)";

TEST(LimitsOverTheWire, RulesChooseTheLimitsOfWhoAsks) {
  vds_test::VdsdServer server(VDSD_PROGRAM_PATH);
  server.set_debug("0");
  ASSERT_EQ(mkdir((server.dir() + "/db").c_str(), 0700), 0);
  ASSERT_TRUE(server.Start(kConfig)) << server.log();
  EXPECT_THAT(vds_test::RunPythonClient(server.dir(), kClient, server.port()),
              ElementsAre("adds 0",
                          // soft 3 when no limit is asked for; hard 5 bounds a request
                          "anonymous 0 None 3 4 -", "anonymous 1 None 1 4 -",
                          "anonymous 4 None 4 4 -", "anonymous 10 None 5 4 -",
                          // a bound user's rule: 6 and no higher
                          "u 0 None 6 4 -", "u 20 None 6 4 -",
                          "nopage 0 2 0 11 pagedResults control not allowed",
                          "nopage 0 None 3 4 -",
                          "pager 0 3 0 11 illegal pagedResults page size",
                          "blocked 0 None 0 11 -",
                          // the root DN has no limits: every one of the 13 entries
                          "admin 0 None 13 0 -"))
      << server.log();
  EXPECT_EQ(server.Stop(), 0) << server.log();
}

}  // namespace
