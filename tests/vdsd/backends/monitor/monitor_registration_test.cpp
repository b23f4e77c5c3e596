// Registrations in the monitor tree by a component loaded into the real vdsd (the probe
// module), before and after the monitor database opens; the tree is then read over the wire
// with python3-ldap3.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vdsd_server.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Drives the probe module's directive through configuration text and checks what the monitor tree
// accepts, refuses or postpones. The probe logs each result as a line, which the tests look for in
// the server log, and a Python client then reads the tree to see what was really stored.
// Registrations marked "open" run in the order of their lines when the probe database opens, while
// "config" ones run as the line is read.
const char kProgram[] = VDSD_PROGRAM_PATH;
// The module has to be loaded before the probe section, since loading it is what adds the
// "monitorprobe" backend type.
const std::string kModule =
    std::string("modulepath ") + VDS_PROBE_MODULE_DIR + "\nmoduleload monitor_probe\n";
const std::string kMonitor = "database monitor\n";
// Stays last in the configuration, because the probe lines appended to it are directives of this
// database.
const std::string kProbe = "database monitorprobe\nsuffix cn=probe\n";

// The registrations made once the tree exists, each with its result and what it logs.
TEST(MonitorRegistration, ActsOnTheOpenTreeWithEachResultAndMessage) {
  vds_test::VdsdServer server(kProgram);
  // Later lines depend on earlier ones: the second cn=Probe must meet the first, and cn=x needs
  // cn=Vol in place to find a volatile parent.
  ASSERT_TRUE(server.Start(kModule + kMonitor + kProbe +
                           "probe open entry cn=Probe,cn=SASL,cn=Monitor\n"
                           "probe open entry cn=Probe,cn=SASL,cn=Monitor\n"
                           "probe open entry cn=x,cn=Nowhere,cn=Monitor\n"
                           "probe open volatile cn=Vol,cn=TLS,cn=Monitor\n"
                           "probe open entry cn=x,cn=Vol,cn=TLS,cn=Monitor\n"
                           "probe open attrs cn=SASL,cn=Monitor description added\n"
                           "probe open attrs cn=SASL,cn=Monitor seeAlso cn=elsewhere\n"
                           "probe open parent cn=Kid cn=Monitor one (cn=Log)\n"
                           "probe open parent cn=Two cn=Monitor one (objectClass=monitorContainer)\n"
                           "probe open parent cn=None cn=Monitor one (cn=Nothing)\n"))
      << server.log();
  const std::string log = server.log();
  // A result of -1 comes from the monitor's registration function. The probe's own failures, such
  // as a DN it can't parse, give -2 and so would not match here. A null message means that only
  // the result is checked.
  struct {
    const char *result;
    const char *message;
  } cases[] = {
      {"entry cn=Probe,cn=SASL,cn=Monitor: 0", nullptr},
      {"entry cn=Probe,cn=SASL,cn=Monitor: -1",
       "monitor_back_register_entry(\"cn=Probe,cn=SASL,cn=Monitor\"): entry exists"},
      {"entry cn=x,cn=Nowhere,cn=Monitor: -1",
       "monitor_back_register_entry(\"cn=x,cn=Nowhere,cn=Monitor\"): parent "
       "\"cn=Nowhere,cn=Monitor\" not found"},
      {"volatile cn=Vol,cn=TLS,cn=Monitor: 0", nullptr},
      {"entry cn=x,cn=Vol,cn=TLS,cn=Monitor: 0",
       "monitor_back_register_entry(\"cn=x,cn=Vol,cn=TLS,cn=Monitor\"): parent "
       "\"cn=Vol,cn=TLS,cn=Monitor\" is volatile"},
      {"attrs cn=SASL,cn=Monitor description added: 0", nullptr},
      {"attrs cn=SASL,cn=Monitor seeAlso cn=elsewhere: 0", nullptr},
      {"parent cn=Kid cn=Monitor one (cn=Log): 0", nullptr},
      {"parent cn=Two cn=Monitor one (objectClass=monitorContainer): -1",
       "monitor_back_register_entry_parent(\"\"): base=\"cn=Monitor\" scope=one "
       "filter=\"(objectClass=monitorContainer)\": unable to find entry"},
      {"parent cn=None cn=Monitor one (cn=Nothing): -1",
       "monitor_back_register_entry_parent(\"\"): base=\"cn=Monitor\" scope=one "
       "filter=\"(cn=Nothing)\": unable to find entry"},
  };
  for (const auto &c : cases) {
    EXPECT_THAT(log, HasSubstr(std::string("monitorprobe: ") + c.result)) << c.result;
    if (c.message != nullptr) {
      EXPECT_THAT(log, HasSubstr(c.message)) << c.result;
    }
  }

  // The last description is printed because cn=SASL already has one of its own, and the registered
  // value comes after it.
  constexpr char kClient[] = R"(import sys, ldap3
S = ldap3.Server('127.0.0.1', port=int(sys.argv[1]), get_info=ldap3.NONE)
a = ldap3.Connection(S)
a.bind()
a.search('cn=SASL,cn=Monitor', '(objectClass=*)', search_scope=ldap3.SUBTREE,
         attributes=['description', 'seeAlso'])
for e in a.response:
    r = e['raw_attributes']
    print(e['dn'], (r.get('description') or [b'-'])[-1].decode(),
          ','.join(v.decode() for v in r.get('seeAlso') or []) or '-')
a.search('cn=Log,cn=Monitor', '(objectClass=*)', search_scope=ldap3.LEVEL)
print('log children', ' '.join(e['dn'] for e in a.response))
a.search('cn=TLS,cn=Monitor', '(objectClass=*)', search_scope=ldap3.SUBTREE)
print('tls', ' '.join(e['dn'] for e in a.response))
)";
  // cn=x is absent below cn=Vol although its registration returned 0, so that result alone doesn't
  // prove an entry was added. cn=Kid was given as a bare RDN and got its full DN from the cn=Log
  // entry the search found.
  EXPECT_THAT(vds_test::RunPythonClient(server.dir(), kClient, server.port()),
              ElementsAre("cn=SASL,cn=Monitor added cn=elsewhere", "cn=Probe,cn=SASL,cn=Monitor - -",
                          "log children cn=Kid,cn=Log,cn=Monitor",
                          "tls cn=TLS,cn=Monitor cn=Vol,cn=TLS,cn=Monitor"))
      << server.log();
  EXPECT_EQ(server.Stop(), 0) << server.log();
}

// Registrations made while the configuration is read wait for the open; a replay that fails
// ends start-up, one that only logs does not.
TEST(MonitorRegistration, QueuesBeforeTheOpenAndReplaysInArrivalOrder) {
  {
    vds_test::VdsdServer server(kProgram);
    // Both lines are accepted while the configuration is read; the second meets the first only at
    // replay, and that stops the server with a nonzero status.
    EXPECT_NE(server.RunToExit(kModule + kMonitor + kProbe +
                               "probe config entry cn=Twice,cn=SASL,cn=Monitor\n"
                               "probe config entry cn=Twice,cn=SASL,cn=Monitor\n"),
              0)
        << server.log();
    // Here 0 means queued, not added.
    EXPECT_THAT(server.log(), HasSubstr("monitorprobe: entry cn=Twice,cn=SASL,cn=Monitor: 0"));
    EXPECT_THAT(server.log(), HasSubstr("monitor_back_register_entry(\"cn=Twice,cn=SASL,"
                                        "cn=Monitor\"): entry exists"));
    // The failure has to come before the server announces that it is starting.
    EXPECT_THAT(server.log(), Not(HasSubstr("vdsd starting")));
  }
  vds_test::VdsdServer server(kProgram);
  // The attribute line names cn=Early, which exists only once the first line has been replayed, so
  // a replay in another order would lose the description. The cn=x line only logs, and Start must
  // still succeed.
  ASSERT_TRUE(server.Start(kModule + kMonitor + kProbe +
                           "probe config entry cn=Early,cn=SASL,cn=Monitor\n"
                           "probe config volatile cn=Vol,cn=TLS,cn=Monitor\n"
                           "probe config entry cn=x,cn=Vol,cn=TLS,cn=Monitor\n"
                           "probe config attrs cn=Early,cn=SASL,cn=Monitor description queued\n"))
      << server.log();
  EXPECT_THAT(server.log(), HasSubstr("parent \"cn=Vol,cn=TLS,cn=Monitor\" is volatile"));
  constexpr char kClient[] = R"(import sys, ldap3
S = ldap3.Server('127.0.0.1', port=int(sys.argv[1]), get_info=ldap3.NONE)
a = ldap3.Connection(S)
a.bind()
a.search('cn=Early,cn=SASL,cn=Monitor', '(objectClass=*)', search_scope=ldap3.BASE,
         attributes=['description'])
print(a.result['result'], [v.decode() for v in a.response[0]['raw_attributes']['description']])
)";
  // The probe gives its entries no description, so the queued value is the only one.
  EXPECT_THAT(vds_test::RunPythonClient(server.dir(), kClient, server.port()),
              ElementsAre("0 ['queued']"))
      << server.log();
  EXPECT_EQ(server.Stop(), 0) << server.log();
}

// The monitor type is present without a database, so the call is made and returns -1, not the
// probe's -2. Start still succeeds because the directive reports success whatever the registration
// returned.
TEST(MonitorRegistration, FailsWithoutAMonitorDatabase) {
  vds_test::VdsdServer server(kProgram);
  ASSERT_TRUE(server.Start(kModule + kProbe + "probe config entry cn=x,cn=SASL,cn=Monitor\n"))
      << server.log();
  EXPECT_THAT(server.log(), HasSubstr("monitor_back_register_entry(\"cn=x,cn=SASL,cn=Monitor\"): "
                                      "monitor database not configured."));
  EXPECT_THAT(server.log(), HasSubstr("monitorprobe: entry cn=x,cn=SASL,cn=Monitor: -1"));
  EXPECT_EQ(server.Stop(), 0) << server.log();
}

}  // namespace
