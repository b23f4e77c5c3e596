// The real vdsd with kvt databases, one of them with overlays of the configuration tests'
// module: the cross links between the Backends, Overlays and Databases entries, read over the
// wire with python3-ldap3.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

#include "vdsd_server.h"

namespace {

using ::testing::ElementsAre;

// Starts a server with one monitor and two kvt databases, one carrying overlays, and checks that
// the seeAlso links between the type and database entries agree. A configuration string goes to
// the server, a Python client prints one line per fact, and those lines are compared in order. The
// directories have to be there before the start, and the client needs the port of the running
// server.
const char kProgram[] = VDSD_PROGRAM_PATH;

TEST(MonitorOverlayServer, ADatabaseWithOverlaysIsLinkedFromItsOwnEntryOnly) {
  vds_test::VdsdServer server(kProgram);
  // The names match the two directory lines of the configuration below.
  for (const char *d : {"/plain", "/stacked"})
    ASSERT_EQ(mkdir((server.dir() + d).c_str(), 0700), 0);
  // Order fixes the numbers the test expects: the monitor section comes first, so plain becomes
  // Database 2 and stacked Database 3. The overlay lines fall under the last database and leave
  // plain without overlays.
  ASSERT_TRUE(server.Start(std::string("modulepath ") + VDS_CONFIG_MODULE_DIR +
                           "\nmoduleload config_types\n"
                           "database monitor\n"
                           "database kvt\nsuffix cn=plain\ndirectory %DIR%/plain\n"
                           "database kvt\nsuffix cn=stacked\ndirectory %DIR%/stacked\n"
                           "overlay ovA\noverlay ovB\n"))
      << server.log();
  // An absent attribute prints as "-", so a missing link still yields a definite word to compare.
  constexpr char kClient[] = R"(import sys, ldap3
S = ldap3.Server('127.0.0.1', port=int(sys.argv[1]), get_info=ldap3.NONE)
a = ldap3.Connection(S)
a.bind()
def first(dn):
    return dn.split(',')[0]
def links(r):
    return ','.join(first(v.decode()) for v in r.get('seeAlso') or []) or '-'
a.search('cn=Backends,cn=Monitor', '(monitoredInfo=kvt)', search_scope=ldap3.LEVEL, attributes=['seeAlso'])
print('kvt type', links(a.response[0]['raw_attributes']))
a.search('cn=Databases,cn=Monitor', '(objectClass=*)', search_scope=ldap3.LEVEL,
         attributes=['seeAlso', 'monitorOverlay', 'namingContexts'])
databases = list(a.response)
for suffix in ('cn=plain', 'cn=stacked'):
    e = [d for d in databases if suffix.encode() in (d['raw_attributes'].get('namingContexts') or [])][0]
    r = e['raw_attributes']
    print(suffix, first(e['dn']), links(r), ','.join(v.decode() for v in r.get('monitorOverlay') or []) or '-')
    a.search(e['dn'], '(objectClass=*)', search_scope=ldap3.LEVEL, attributes=['monitoredInfo'])
    print(suffix, 'children', ' '.join('%s=%s' % (first(c['dn']), c['raw_attributes']['monitoredInfo'][0].decode())
                                       for c in a.response) or '-')
a.search('cn=Overlays,cn=Monitor', '(monitoredInfo=ovA)', search_scope=ldap3.LEVEL, attributes=['seeAlso'])
print('ovA type', links(a.response[0]['raw_attributes']))
)";
  // Backend 4 links to Database 2 alone, although stacked links back to Backend 4; stacked is
  // reached from the ovA type instead. Overlay type numbers are left open by the pattern.
  EXPECT_THAT(vds_test::RunPythonClient(server.dir(), kClient, server.port()),
              ElementsAre("kvt type cn=Database 2",
                          "cn=plain cn=Database 2 cn=Backend 4 -",
                          "cn=plain children -",
                          ::testing::MatchesRegex("cn=stacked cn=Database 3 cn=Overlay [0-9]+,"
                                                  "cn=Overlay [0-9]+,cn=Backend 4 ovB,ovA"),
                          // In calling order: the overlay configured last is called first.
                          "cn=stacked children cn=Overlay 0=ovB cn=Overlay 1=ovA",
                          "ovA type cn=Database 3"))
      << server.log();
  EXPECT_EQ(server.Stop(), 0) << server.log();
}

}  // namespace
