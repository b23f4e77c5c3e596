// The real vdsd with a monitor database: the cn=Monitor tree read, compared, bound to and
// modified over the wire by python3-ldap3, an independent client; and the configurations the
// monitor database refuses.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "database_lines.h"
#include "user_schema.h"
#include "vdsd_server.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Checks the monitor database from the outside: what its tree shows, which changes it takes, and
// which configurations stop the server. Each test builds a configuration text, starts its own
// server, runs a small client script against its port and compares the printed lines in order.
// Numbers such as Database 2 or Listener 1 follow from the configuration and the start options, so
// a changed section order changes the expected lines. Where a value differs from run to run, the
// script prints only its stable part or a comparison. On a mismatch the server log is added to the
// failure text.
const char kProgram[] = VDSD_PROGRAM_PATH;

// Lines appended directly after this text still belong to the monitor database, up to the next
// database line. The root DN and password here are the ones the clients bind with.
const std::string kMonitor =
    "database monitor\nrootdn cn=admin,cn=Monitor\nrootpw secret\n";

// Each step prints one line.
constexpr char kTreeClient[] = R"(import sys, ldap3
S = ldap3.Server('127.0.0.1', port=int(sys.argv[1]), get_info=ldap3.NONE)
a = ldap3.Connection(S)
a.bind()
a.search('cn=Monitor', '(objectClass=*)', search_scope=ldap3.LEVEL)
print('one', a.result['result'], ' '.join(e['dn'].split(',')[0] for e in a.response))
a.search('cn=Monitor', '(objectClass=*)', search_scope=ldap3.SUBTREE)
dns = [e['dn'].lower() for e in a.response]
print('sub', a.result['result'], len(dns), dns[0])
def ops(attrs):
    a.search('cn=Monitor', '(objectClass=*)', search_scope=ldap3.BASE, attributes=attrs)
    got = a.response[0]['attributes']
    return ','.join(k for k in ('hasSubordinates', 'entryDN', 'monitoredInfo') if k in got)
print('plain', ops(['*']))
print('plus', ops(['*', '+']))
print('named', ops(['hasSubordinates']))
for dn in ('cn=Connections,cn=Monitor', 'cn=SASL,cn=Monitor'):
    a.search(dn, '(objectClass=*)', search_scope=ldap3.BASE, attributes=['hasSubordinates'])
    print('hasSubordinates', dn, a.response[0]['raw_attributes']['hasSubordinates'][0].decode())
a.search('cn=Log,cn=Monitor', '(cn=Nothing)', search_scope=ldap3.BASE)
print('no match', a.result['result'], len(a.response))
a.search('cn=x,cn=SASL,cn=Monitor', '(objectClass=*)', search_scope=ldap3.BASE)
print('below leaf', a.result['result'], a.result['dn'])
a.search('cn=x,cn=Monitor,cn=elsewhere', '(objectClass=*)', search_scope=ldap3.BASE)
print('outside', a.result['result'])
print('compare', a.compare('cn=Log,cn=Monitor', 'cn', 'Log'), a.result['result'],
      a.compare('cn=Log,cn=Monitor', 'cn', 'Lag'), a.result['result'])
a.compare('cn=x,cn=Log,cn=Monitor', 'cn', 'x')
print('compare missing', a.result['result'], a.result['dn'])
)";

// The entry counts belong to this exact configuration: 61 in the subtree, the base included, and
// 13 directly below it. A new built-in entry changes them here, in the children search (60) and in
// the sent-entries sum, which uses the 13.
TEST(MonitorServer, ReadsTheTreeInItsOrderWithOperationalAttributesWhenAsked) {
  vds_test::VdsdServer server(kProgram);
  ASSERT_TRUE(server.Start(kMonitor)) << server.log();
  // With "*" alone none of the three attributes comes back, hence the empty tail after "plain ";
  // "+" brings them. A filter that matches nothing on an existing base is a success with no
  // entries, while a missing entry gives 32 and names its nearest existing ancestor. Compare
  // answers 6 for true and 5 for false.
  EXPECT_THAT(
      vds_test::RunPythonClient(server.dir(), kTreeClient, server.port()),
      ElementsAre("one 0 cn=Backends cn=Connections cn=Databases cn=Listeners cn=Log "
                  "cn=Operations cn=Overlays cn=SASL cn=Statistics cn=Threads cn=Time cn=TLS "
                  "cn=Waiters",
                  "sub 0 61 cn=monitor",
                  "plain ", "plus hasSubordinates,entryDN,monitoredInfo",
                  "named hasSubordinates",
                  "hasSubordinates cn=Connections,cn=Monitor TRUE",
                  "hasSubordinates cn=SASL,cn=Monitor FALSE", "no match 0 0",
                  "below leaf 32 cn=SASL,cn=Monitor", "outside 32",
                  "compare True 6 False 5", "compare missing 32 cn=Log,cn=Monitor"))
      << server.log();
  EXPECT_EQ(server.Stop(), 0) << server.log();
}

// Children scope, which only the Perl client speaks: every entry after its parent, the base
// itself not sent.
TEST(MonitorServer, AChildrenSearchSendsEachEntryBeforeItsChildren) {
  vds_test::VdsdServer server(kProgram);
  ASSERT_TRUE(server.Start(kMonitor)) << server.log();
  // The script keeps the DNs seen so far, starting with the base, and clears $ok when an entry
  // arrives whose parent is not among them. Attribute "1.1" asks for no attributes, as only the
  // names matter.
  constexpr char kClient[] = R"(use Net::LDAP;
my $l = Net::LDAP->new('127.0.0.1', port => $ARGV[0]) or die;
my $m = $l->search(base => 'cn=Monitor', scope => 'children', filter => '(objectClass=*)',
                   attrs => ['1.1']);
my @dns = map { lc $_->dn } $m->entries;
my %seen = ('cn=monitor' => 1);
my $ok = 1;
for my $dn (@dns) { my ($p) = $dn =~ /^[^,]+,(.*)$/; $ok = 0 unless $seen{$p}; $seen{$dn} = 1; }
print "children ", $m->code, " ", scalar(@dns), " ", (grep { $_ eq 'cn=monitor' } @dns) ? 1 : 0,
      " $ok\n";
)";
  // The fields are result code, entry count, whether the base was sent, and whether the order
  // held: the 61 entries of the subtree search less the base make 60.
  EXPECT_THAT(vds_test::RunPerlClient(server.dir(), kClient, server.port()),
              ElementsAre("children 0 60 0 1"))
      << server.log();
  EXPECT_EQ(server.Stop(), 0) << server.log();
}

// Without disclose access the nearest existing entry is not named.
TEST(MonitorServer, AMissingEntryNamesNoAncestorWithoutDiscloseAccess) {
  vds_test::VdsdServer server(kProgram);
  // The access line lands in the monitor section. The client binds without a name, so the root
  // DN's rights don't come into play.
  ASSERT_TRUE(server.Start(kMonitor + "access to * by * none\n")) << server.log();
  constexpr char kClient[] = R"(import sys, ldap3
S = ldap3.Server('127.0.0.1', port=int(sys.argv[1]), get_info=ldap3.NONE)
a = ldap3.Connection(S)
a.bind()
a.search('cn=x,cn=SASL,cn=Monitor', '(objectClass=*)', search_scope=ldap3.BASE)
print('below leaf', a.result['result'], repr(a.result['dn']))
a.search('cn=SASL,cn=Monitor', '(objectClass=*)', search_scope=ldap3.BASE)
print('hidden base', a.result['result'], len(a.response))
)";
  // The same search names cn=SASL,cn=Monitor in the tree test above. An existing base that may not
  // be seen answers 32 as well, so the client can't tell hidden from missing.
  EXPECT_THAT(vds_test::RunPythonClient(server.dir(), kClient, server.port()),
              ElementsAre("below leaf 32 ''", "hidden base 32 0"))
      << server.log();
  EXPECT_EQ(server.Stop(), 0) << server.log();
}

// The four binds cover the right password, a wrong one, a name that isn't the root DN, and an
// existing entry that isn't the root DN either. The modify then runs as root, so its refusal is
// not a matter of access.
constexpr char kBindClient[] = R"(import sys, ldap3
S = ldap3.Server('127.0.0.1', port=int(sys.argv[1]), get_info=ldap3.NONE)
for who, pw in (('cn=admin,cn=Monitor', 'secret'), ('cn=admin,cn=Monitor', 'wrong'),
                ('cn=other,cn=Monitor', 'secret'), ('cn=Log,cn=Monitor', 'secret')):
    c = ldap3.Connection(S, user=who, password=pw)
    c.bind()
    print('bind', who, pw, c.result['result'])
c = ldap3.Connection(S, user='cn=admin,cn=Monitor', password='secret')
c.bind()
c.modify('cn=SASL,cn=Monitor', {'description': [(ldap3.MODIFY_ADD, ['more'])]})
print('modify', c.result['result'])
c.search('cn=SASL,cn=Monitor', '(objectClass=*)', search_scope=ldap3.BASE, attributes=['description'])
print('unchanged', len(c.response[0]['attributes']['description']))
)";

TEST(MonitorServer, BindsOnlyTheRootDnAndRefusesAModifyNobodyHandles) {
  vds_test::VdsdServer server(kProgram);
  ASSERT_TRUE(server.Start(kMonitor)) << server.log();
  // The three failed binds share code 49 and so don't reveal which names exist. After the refused
  // modify (53) cn=SASL still has its single description, so nothing was partly applied.
  EXPECT_THAT(vds_test::RunPythonClient(server.dir(), kBindClient, server.port()),
              ElementsAre("bind cn=admin,cn=Monitor secret 0",
                          "bind cn=admin,cn=Monitor wrong 49",
                          "bind cn=other,cn=Monitor secret 49", "bind cn=Log,cn=Monitor secret 49",
                          "modify 53", "unchanged 1"))
      << server.log();
  EXPECT_EQ(server.Stop(), 0) << server.log();
}

// Both cases must end the process with status 1 and leave the reason in the log. In the second,
// the empty suffix covers cn=Monitor and its section comes first, which is the order that hides
// the monitor.
TEST(MonitorServer, RefusesASecondMonitorAndOneHiddenByAnEarlierDatabase) {
  struct {
    const char *name;
    std::string config;
    const char *message;
  } cases[] = {
      {"second monitor", "database monitor\ndatabase monitor\n",
       "only one monitor database allowed"},
      {"hidden by the empty suffix",
       "database ldif\nsuffix \"\"\ndirectory %DIR%\ndatabase monitor\n",
       "\"monitor\" database serving namingContext \"cn=Monitor\" is hidden by \"ldif\" "
       "database serving namingContext \"\"."},
  };
  for (const auto &c : cases) {
    // A fresh server per case keeps the messages of one configuration out of the log of the next.
    vds_test::VdsdServer server(kProgram);
    EXPECT_EQ(server.RunToExit(c.config), 1) << c.name << "\n" << server.log();
    EXPECT_THAT(server.log(), HasSubstr(c.message)) << c.name;
  }
}

// A monitor database after a database with the empty suffix wins the selection.
TEST(MonitorServer, StartsAfterADatabaseWithTheEmptySuffix) {
  vds_test::VdsdServer server(kProgram);
  // The monitor section stands before the one with the empty suffix, the reverse of the refused
  // configuration above, and the server starts.
  ASSERT_TRUE(server.Start("database monitor\ndatabase ldif\nsuffix \"\"\ndirectory %DIR%\n"))
      << server.log();
  constexpr char kClient[] = R"(import sys, ldap3
S = ldap3.Server('127.0.0.1', port=int(sys.argv[1]), get_info=ldap3.NONE)
a = ldap3.Connection(S)
a.bind()
a.search('cn=Monitor', '(objectClass=*)', search_scope=ldap3.BASE)
print('base', a.result['result'], len(a.response))
)";
  // One entry with result 0 shows that the search reached the monitor and was not taken by the
  // database with the empty suffix.
  EXPECT_THAT(vds_test::RunPythonClient(server.dir(), kClient, server.port()),
              ElementsAre("base 0 1"))
      << server.log();
  EXPECT_EQ(server.Stop(), 0) << server.log();
}

// The Log entry's managedInfo over the wire: each step's result and the values read back.
TEST(MonitorServer, LogLevelsChangeThroughManagedInfo) {
  vds_test::VdsdServer server(kProgram);
  ASSERT_TRUE(server.Start(kMonitor)) << server.log();
  // The steps build on one another, so their order matters: "delete absent" removes ACL a second
  // time, and "delete all again" needs the list emptied just before. Values are read back after
  // each step, also after a refused one.
  constexpr char kClient[] = R"(import sys, ldap3
S = ldap3.Server('127.0.0.1', port=int(sys.argv[1]), get_info=ldap3.NONE)
a = ldap3.Connection(S, user='cn=admin,cn=Monitor', password='secret')
a.bind()
LOG = 'cn=Log,cn=Monitor'
def values():
    a.search(LOG, '(objectClass=*)', search_scope=ldap3.BASE, attributes=['managedInfo'])
    return ','.join(v.decode() for v in a.response[0]['raw_attributes'].get('managedInfo', []))
print('start', values())
for what, change in (
        ('replace stats acl', {'managedInfo': [(ldap3.MODIFY_REPLACE, ['stats', 'acl'])]}),
        ('add Trace', {'managedInfo': [(ldap3.MODIFY_ADD, ['Trace'])]}),
        ('add stats again', {'managedInfo': [(ldap3.MODIFY_ADD, ['STATS'])]}),
        ('add a non-level', {'managedInfo': [(ldap3.MODIFY_ADD, ['loud'])]}),
        ('delete ACL', {'managedInfo': [(ldap3.MODIFY_DELETE, ['ACL'])]}),
        ('delete Stats', {'managedInfo': [(ldap3.MODIFY_DELETE, ['stats'])]}),
        ('delete absent', {'managedInfo': [(ldap3.MODIFY_DELETE, ['ACL'])]}),
        ('delete all', {'managedInfo': [(ldap3.MODIFY_DELETE, [])]}),
        ('delete all again', {'managedInfo': [(ldap3.MODIFY_DELETE, [])]}),
        ('replace none', {'managedInfo': [(ldap3.MODIFY_REPLACE, [])]}),
        ('description', {'description': [(ldap3.MODIFY_ADD, ['x'])]})):
    a.modify(LOG, change)
    print(what, a.result['result'], values())
)";
  // Level names match in any letter case and are shown in one spelling: adding STATS to a list
  // with Stats gives 20, value exists. A word that is no level gives 19, and deleting a missing
  // value 16. Refused steps leave the list as it was. Deleting all values of an empty list fails
  // with 16, yet replacing them with none succeeds. Lines that end in a space show an empty list.
  EXPECT_THAT(vds_test::RunPythonClient(server.dir(), kClient, server.port()),
              ElementsAre("start Stats", "replace stats acl 0 Stats,ACL",
                          "add Trace 0 Stats,ACL,Trace", "add stats again 20 Stats,ACL,Trace",
                          "add a non-level 19 Stats,ACL,Trace", "delete ACL 0 Stats,Trace",
                          "delete Stats 0 Trace", "delete absent 16 Trace", "delete all 0 ",
                          "delete all again 16 ", "replace none 0 ", "description 53 "))
      << server.log();
  EXPECT_EQ(server.Stop(), 0) << server.log();
}

// A server started with a syslog mask shows its levels before any modify.
TEST(MonitorServer, LogShowsTheStartingSyslogLevels) {
  vds_test::VdsdServer server(kProgram);
  // The mask 384 is 256 + 128, two bits, and so two level names must come back.
  ASSERT_TRUE(server.Start(kMonitor, {"-s", "384"})) << server.log();
  // The values are sorted before printing, so this test doesn't depend on the order in which the
  // server lists them.
  constexpr char kClient[] = R"(import sys, ldap3
S = ldap3.Server('127.0.0.1', port=int(sys.argv[1]), get_info=ldap3.NONE)
a = ldap3.Connection(S)
a.bind()
a.search('cn=Log,cn=Monitor', '(objectClass=*)', search_scope=ldap3.BASE, attributes=['managedInfo'])
print(sorted(v.decode() for v in a.response[0]['raw_attributes']['managedInfo']))
)";
  EXPECT_THAT(vds_test::RunPythonClient(server.dir(), kClient, server.port()),
              ElementsAre("['ACL', 'Stats']"))
      << server.log();
  EXPECT_EQ(server.Stop(), 0) << server.log();
}

// Operations and Statistics after a bounded burst of binds and searches on one connection.
TEST(MonitorServer, CountsOperationsAndSentEntries) {
  vds_test::VdsdServer server(kProgram);
  ASSERT_TRUE(server.Start(kMonitor)) << server.log();
  // The counters are read through searches that count themselves, so the script works with
  // differences and allows for its own reads. The burst is seven connections, each with one bind
  // and one search that returns the 13 entries below cn=Monitor.
  constexpr char kClient[] = R"(import sys, time, ldap3
S = ldap3.Server('127.0.0.1', port=int(sys.argv[1]), get_info=ldap3.NONE)
a = ldap3.Connection(S)
a.bind()
def counts():
    a.search('cn=Operations,cn=Monitor', '(objectClass=*)', search_scope=ldap3.SUBTREE,
             attributes=['monitorOpInitiated', 'monitorOpCompleted'])
    got = {}
    for e in a.response:
        r = e['raw_attributes']
        got[e['dn'].split(',')[0]] = (int(r['monitorOpInitiated'][0]), int(r['monitorOpCompleted'][0]))
    return got
def entries():
    a.search('cn=Entries,cn=Statistics,cn=Monitor', '(objectClass=*)', search_scope=ldap3.BASE,
             attributes=['monitorCounter'])
    return int(a.response[0]['raw_attributes']['monitorCounter'][0])
before, sent_before = counts(), entries()
N = 7
for i in range(N):
    b = ldap3.Connection(S)
    b.bind()
    b.search('cn=Monitor', '(objectClass=*)', search_scope=ldap3.LEVEL)
    b.unbind()
time.sleep(0.3)  # the last unbinds are done before the counts are read
after = counts()
# The two reads in between: one subtree search of cn=Operations, one base search of cn=Entries.
print('binds', after['cn=Bind'][1] - before['cn=Bind'][1])
print('searches', after['cn=Search'][1] - before['cn=Search'][1])
kids = [v for k, v in after.items() if k != 'cn=Operations']
print('sum', after['cn=Operations'][0] == sum(v[0] for v in kids),
      after['cn=Operations'][1] == sum(v[1] for v in kids))
print('entries', entries() - sent_before - len(before) - 1 - 13 * N)
print('children', len(kids))
)";
  // A search is not yet completed while it reads the counters. Between the two readings the first
  // counts() search, the entries() search and the 7 of the burst complete, which makes 9. The
  // entry counter grows by 7 * 13 = 91 for the burst, 1 for the first entries() answer and 11 for
  // the second counts() listing (cn=Operations and its 10 children), together 103; the script
  // subtracts the same amounts and gets 0.
  EXPECT_THAT(vds_test::RunPythonClient(server.dir(), kClient, server.port()),
              ElementsAre("binds 7", "searches 9", "sum True True", "entries 0", "children 10"))
      << server.log();
  EXPECT_EQ(server.Stop(), 0) << server.log();
}

// Threads, Time and Waiters, each value recomputed when its entry is read.
TEST(MonitorServer, ShowsThreadsTimeAndWaiters) {
  vds_test::VdsdServer server(kProgram);
  // The thread limit is a global directive and goes before the first database line. It is the
  // value that cn=Max must show.
  ASSERT_TRUE(server.Start("threads 6\n" + kMonitor)) << server.log();
  // The pause of 1.1 seconds is longer than the one-second step of the timestamps, so the current
  // time and the uptime must both move. The half request announces a body of 0x20 = 32 bytes but
  // sends only 2, which leaves the server waiting to read from that connection.
  constexpr char kClient[] = R"(import sys, time, socket, ldap3
S = ldap3.Server('127.0.0.1', port=int(sys.argv[1]), get_info=ldap3.NONE)
a = ldap3.Connection(S)
a.bind()
def read(dn, attr):
    a.search(dn, '(objectClass=*)', search_scope=ldap3.BASE, attributes=[attr])
    return [v.decode() for v in a.response[0]['raw_attributes'].get(attr, [])]
T = 'cn=%s,cn=Threads,cn=Monitor'
print('state', read(T % 'State', 'monitoredInfo'), 'max', read(T % 'Max', 'monitoredInfo'))
print('runqueue', read(T % 'Runqueue', 'monitoredInfo'))
start1, cur1, up1 = (read('cn=%s,cn=Time,cn=Monitor' % n, a_)[0] for n, a_ in
                     (('Start', 'monitorTimestamp'), ('Current', 'monitorTimestamp'),
                      ('Uptime', 'monitoredInfo')))
time.sleep(1.1)
start2, cur2, up2 = (read('cn=%s,cn=Time,cn=Monitor' % n, a_)[0] for n, a_ in
                     (('Start', 'monitorTimestamp'), ('Current', 'monitorTimestamp'),
                      ('Uptime', 'monitoredInfo')))
print('start same', start1 == start2, 'current moves', cur1 != cur2, len(cur2), cur2.endswith('Z'),
      'uptime grows', int(up2) > int(up1))
W = 'cn=%s,cn=Waiters,cn=Monitor'
print('idle', read(W % 'Read', 'monitorCounter'), read(W % 'Write', 'monitorCounter'))
# Half a request: the first bytes of a PDU whose length promises more.
s = socket.create_connection(('127.0.0.1', int(sys.argv[1])))
s.sendall(bytes([0x30, 0x20, 0x02, 0x01]))
time.sleep(0.5)
print('half', read(W % 'Read', 'monitorCounter'))
s.close()
)";
  // A timestamp is 14 digits and a final Z, 15 characters. The run queue shows no value at all
  // when it is empty, while the waiter counters show 0. The stalled connection raises the read
  // waiters from 0 to 1.
  EXPECT_THAT(vds_test::RunPythonClient(server.dir(), kClient, server.port()),
              ElementsAre("state ['running'] max ['6']", "runqueue []",
                          "start same True current moves True 15 True uptime grows True",
                          "idle ['0'] ['0']", "half ['1']"))
      << server.log();
  EXPECT_EQ(server.Stop(), 0) << server.log();
}

// A lone reader sees its own connection; closed and malformed connection numbers.
TEST(MonitorServer, ShowsTheReadersConnection) {
  vds_test::VdsdServer server(kProgram);
  ASSERT_TRUE(server.Start(kMonitor)) << server.log();
  // The first connection reads its own number and closes, which gives the script a number that was
  // valid a moment ago. The short sleep lets the server finish the close. Names are cut at the
  // first space, because the connection number after it is not fixed.
  constexpr char kClient[] = R"(import sys, ldap3
S = ldap3.Server('127.0.0.1', port=int(sys.argv[1]), get_info=ldap3.NONE)
old = ldap3.Connection(S)
old.bind()
old.search('cn=Connections,cn=Monitor', '(objectClass=*)', search_scope=ldap3.LEVEL,
           attributes=['monitorConnectionNumber'])
closed = [e['raw_attributes']['monitorConnectionNumber'][0].decode() for e in old.response
          if e['raw_attributes'].get('monitorConnectionNumber')][0]
old.unbind()
import time; time.sleep(0.3)
a = ldap3.Connection(S)
a.bind()
a.search('cn=Connections,cn=Monitor', '(objectClass=*)', search_scope=ldap3.LEVEL, attributes=['*', '+'])
print('listed', ' '.join(e['dn'].split(',')[0].split(' ')[0] for e in a.response))
for e in a.response:
    r = e['raw_attributes']
    if e['dn'].startswith('cn=Current'):
        print('current', r['monitorCounter'][0].decode())
    if e['dn'].startswith('cn=Connection '):
        print('mine', r['monitorConnectionOpsReceived'][0].decode() >= '2',
              r['monitorConnectionOpsExecuting'][0].decode(),
              r['monitorConnectionProtocol'][0].decode(),
              r['monitorConnectionPeerDomain'][0].decode(),
              r['monitorConnectionListener'][0].decode().startswith('ldap://127.0.0.1:'),
              r['monitorConnectionMask'][0].decode(),
              len(r['monitorConnectionStartTime'][0]))
a.search('cn=Connection %s,cn=Connections,cn=Monitor' % closed, '(objectClass=*)', search_scope=ldap3.BASE)
print('closed', a.result['result'])
a.search('cn=Connection 12x,cn=Connections,cn=Monitor', '(objectClass=*)', search_scope=ldap3.BASE)
print('malformed', a.result['result'])
def tree():
    a.search('cn=Monitor', '(objectClass=*)', search_scope=ldap3.SUBTREE)
    return len(a.response)
before = tree()
for i in range(50):
    a.search('cn=Connections,cn=Monitor', '(objectClass=*)', search_scope=ldap3.LEVEL)
print('tree after 50 listings', tree() - before)
)";
  // One operation is executing: the very search that reads the entry. The closed number gives 32
  // like any missing entry, but "12x", which is not a number, gives 80. The last line shows that
  // 50 listings of the connections leave no extra entries behind in the tree.
  EXPECT_THAT(vds_test::RunPythonClient(server.dir(), kClient, server.port()),
              ElementsAre("listed cn=Connection cn=Max cn=Total cn=Current",
                          "mine True 1 3 unknown True x 15", "current 1", "closed 32",
                          "malformed 80", "tree after 50 listings 0"))
      << server.log();
  EXPECT_EQ(server.Stop(), 0) << server.log();
}

// The restrictions of a database changed through its entry, step by step, as a case table.
TEST(MonitorServer, DatabaseEntriesRewriteRestrictions) {
  vds_test::VdsdServer server(kProgram);
  ASSERT_EQ(mkdir((server.dir() + "/db").c_str(), 0700), 0);
  // The schema class comes first because the client adds entries of class testPerson. The ldif
  // section comes after the monitor lines, so the root DN and password in kMonitor stay with the
  // monitor.
  ASSERT_TRUE(server.Start(vds_test::kTestPersonClass + kMonitor +
                           vds_test::DatabaseLines("ldif", "cn=example")))
      << server.log();
  // Two connections are used: m changes the restrictions as the monitor's root, and w tries the
  // writes as the root of the ldif database. The state is read through the monitor, so restricting
  // search on the ldif database doesn't block the readings. cn=example is added first, since the
  // later writes need it as parent and target.
  constexpr char kClient[] = R"(import sys, ldap3
S = ldap3.Server('127.0.0.1', port=int(sys.argv[1]), get_info=ldap3.NONE)
m = ldap3.Connection(S, user='cn=admin,cn=Monitor', password='secret')
m.bind()
w = ldap3.Connection(S, user='cn=admin,cn=example', password='secret')
w.bind()
w.add('cn=example', ['testPerson'], {'cn': 'example'})
m.search('cn=Databases,cn=Monitor', '(monitoredInfo=ldif)', search_scope=ldap3.LEVEL)
DB = m.response[0]['dn']
def state():
    m.search(DB, '(objectClass=*)', search_scope=ldap3.BASE, attributes=['readOnly', 'restrictedOperation'])
    r = m.response[0]['raw_attributes']
    return '%s [%s]' % (r['readOnly'][0].decode(), ','.join(v.decode() for v in r.get('restrictedOperation') or []))
def change(what, dn, changes):
    m.modify(dn, changes)
    print(what, m.result['result'], state())
def writes():
    out = []
    w.add('cn=x,cn=example', ['testPerson'], {'cn': 'x'}); out.append(w.result['result'])
    w.modify('cn=example', {'description': [(ldap3.MODIFY_REPLACE, ['d'])]}); out.append(w.result['result'])
    w.modify_dn('cn=x,cn=example', 'cn=y'); out.append(w.result['result'])
    w.delete('cn=y,cn=example'); out.append(w.result['result'])
    w.delete('cn=x,cn=example'); out.append(w.result['result'])
    return ' '.join(map(str, out))
print('start', state())
change('readOnly TRUE', DB, {'readOnly': [(ldap3.MODIFY_REPLACE, ['TRUE'])]})
print('writes', writes())
change('readOnly FALSE', DB, {'readOnly': [(ldap3.MODIFY_REPLACE, ['FALSE'])]})
print('writes', writes())
change('add SEARCH', DB, {'restrictedOperation': [(ldap3.MODIFY_ADD, ['SEARCH'])]})
change('add search again', DB, {'restrictedOperation': [(ldap3.MODIFY_ADD, ['search'])]})
change('add unknown', DB, {'restrictedOperation': [(ldap3.MODIFY_ADD, ['frobnicate'])]})
change('delete bind', DB, {'restrictedOperation': [(ldap3.MODIFY_DELETE, ['bind'])]})
change('add cancel', DB, {'restrictedOperation': [(ldap3.MODIFY_ADD, ['1.3.6.1.1.8'])]})
change('add extended', DB, {'restrictedOperation': [(ldap3.MODIFY_ADD, ['extended'])]})
change('delete all', DB, {'restrictedOperation': [(ldap3.MODIFY_DELETE, [])]})
change('description', DB, {'description': [(ldap3.MODIFY_ADD, ['x'])]})
change('delete readOnly', DB, {'readOnly': [(ldap3.MODIFY_DELETE, [])]})
m.modify('cn=Database 7,cn=Databases,cn=Monitor', {'readOnly': [(ldap3.MODIFY_REPLACE, ['TRUE'])]})
print('database 7', m.result['result'], m.result['message'])
for dn in ('cn=Frontend,cn=Databases,cn=Monitor', 'cn=Databases,cn=Monitor'):
    m.modify(dn, {'readOnly': [(ldap3.MODIFY_REPLACE, ['TRUE'])]})
    print(dn.split(',')[0], m.result['result'])
)";
  // Setting readOnly to TRUE restricts the four write operations at once, and FALSE lifts them. In
  // the writable run the final delete gives 32 because cn=x was renamed to cn=y and deleted under
  // that name. Names are accepted in any case and shown in lower case. An unknown name gives 21, a
  // repeated one 20, an absent one 16. With the one OID listed, adding "extended" is refused with
  // 19, and readOnly can't be deleted. cn=Database 7 doesn't exist; the frontend and the container
  // refuse with 53.
  EXPECT_THAT(vds_test::RunPythonClient(server.dir(), kClient, server.port()),
              ElementsAre("start FALSE []", "readOnly TRUE 0 TRUE [add,delete,modify,rename]",
                          "writes 53 53 53 53 53", "readOnly FALSE 0 FALSE []",
                          "writes 0 0 0 0 32", "add SEARCH 0 FALSE [search]",
                          "add search again 20 FALSE [search]",
                          "add unknown 21 FALSE [search]", "delete bind 16 FALSE [search]",
                          "add cancel 0 FALSE [search,1.3.6.1.1.8]",
                          "add extended 19 FALSE [search,1.3.6.1.1.8]",
                          "delete all 0 FALSE []", "description 53 FALSE []",
                          "delete readOnly 19 FALSE []",
                          "database 7 32 ", "cn=Frontend 53",
                          "cn=Databases 53"))
      << server.log();
  EXPECT_EQ(server.Stop(), 0) << server.log();
}

// At open a database entry shows the restrictions configured for it: readOnly TRUE exactly when
// every write is restricted, whatever else is.
TEST(MonitorServer, DatabaseEntriesShowTheConfiguredRestrictionsAtOpen) {
  vds_test::VdsdServer server(kProgram);
  std::string conf = kMonitor;
  // The four lists lie on both sides of the readOnly rule: one write operation, all of them
  // through "write", all of them plus search, and three of the four with rename left out.
  const char *const restricted[] = {"add", "write", "write search", "add delete modify"};
  for (std::size_t i = 0; i < std::size(restricted); ++i) {
    const std::string name = "db" + std::to_string(i);
    ASSERT_EQ(mkdir((server.dir() + "/" + name).c_str(), 0700), 0);
    // Each restrict line closes its own database section, so the lists don't mix. For i = 1 the
    // section has suffix cn=db1, directory %DIR%/db1 and "restrict write".
    conf += "database ldif\nsuffix cn=" + name + "\ndirectory %DIR%/" + name + "\nrestrict " +
            restricted[i] + "\n";
  }
  ASSERT_TRUE(server.Start(conf)) << server.log();
  // Sorting by naming context brings the lines back into the order of the array. It compares text,
  // so it holds for up to ten databases; cn=db10 would sort before cn=db2.
  constexpr char kClient[] = R"(import sys, ldap3
S = ldap3.Server('127.0.0.1', port=int(sys.argv[1]), get_info=ldap3.NONE)
a = ldap3.Connection(S)
a.bind()
a.search('cn=Databases,cn=Monitor', '(monitoredInfo=ldif)', search_scope=ldap3.LEVEL,
         attributes=['namingContexts', 'readOnly', 'restrictedOperation'])
for e in sorted(a.response, key=lambda e: e['raw_attributes']['namingContexts'][0]):
    r = e['raw_attributes']
    print(r['namingContexts'][0].decode(), r['readOnly'][0].decode(),
          ','.join(v.decode() for v in r.get('restrictedOperation') or []))
)";
  // "write" appears as its four operations, not as a word of its own. cn=db3 stays FALSE because
  // rename is still allowed, while the extra search on cn=db2 doesn't keep it from being TRUE.
  EXPECT_THAT(vds_test::RunPythonClient(server.dir(), kClient, server.port()),
              ElementsAre("cn=db0 FALSE add", "cn=db1 TRUE add,delete,modify,rename",
                          "cn=db2 TRUE add,delete,modify,rename,search",
                          "cn=db3 FALSE add,delete,modify"))
      << server.log();
  EXPECT_EQ(server.Stop(), 0) << server.log();
}

// Every built-in backend type is listed, and a database is linked from its type's entry.
TEST(MonitorServer, ListsBackendTypesAndListeners) {
  vds_test::VdsdServer server(kProgram);
  // The config database is number 0 without being named here, so the monitor is Database 1 and
  // ldif Database 2.
  ASSERT_TRUE(server.Start(kMonitor + "database ldif\nsuffix cn=example\ndirectory %DIR%\n"))
      << server.log();
  // The labeled URI is cut at its first colon, which leaves the scheme and drops the address and
  // port that change between runs.
  constexpr char kClient[] = R"(import sys, ldap3
S = ldap3.Server('127.0.0.1', port=int(sys.argv[1]), get_info=ldap3.NONE)
a = ldap3.Connection(S)
a.bind()
a.search('cn=Backends,cn=Monitor', '(objectClass=*)', search_scope=ldap3.LEVEL, attributes=['*', '+'])
for e in a.response:
    r = e['raw_attributes']
    print(e['dn'].split(',')[0], r['monitoredInfo'][0].decode(), r['monitorRuntimeConfig'][0].decode(),
          len(r.get('supportedControl') or []) > 0,
          ','.join(v.decode().split(',')[0] for v in r.get('seeAlso') or []) or '-')
a.search('cn=Listeners,cn=Monitor', '(objectClass=*)', search_scope=ldap3.LEVEL, attributes=['*', '+'])
for e in a.response:
    r = e['raw_attributes']
    print(e['dn'].split(',')[0], r['labeledURI'][0].decode().split(':')[0],
          (r.get('monitoredInfo') or [b'-'])[0].decode())
)";
  // Types without a database, such as bdb, are listed too and have no link. The fourth word tells
  // whether the type reports any supported control; relay is the one that reports none.
  EXPECT_THAT(vds_test::RunPythonClient(server.dir(), kClient, server.port()),
              ElementsAre("cn=Backend 0 config TRUE True cn=Database 0",
                          "cn=Backend 1 ldif TRUE True cn=Database 2",
                          "cn=Backend 2 bdb TRUE True -", "cn=Backend 3 hdb TRUE True -",
                          "cn=Backend 4 kvt TRUE True -", "cn=Backend 5 monitor TRUE True cn=Database 1",
                          "cn=Backend 6 relay TRUE False -",
                          "cn=Listener 0 ldap -", "cn=Listener 1 ldapi -"))
      << server.log();
  EXPECT_EQ(server.Stop(), 0) << server.log();
}

// A kvt database in a directory given relative to the server's working directory: its entry
// shows the absolute path with a final "/"; a checkpoint task shows in cn=Tasklist.
TEST(MonitorServer, KvtEntryShowsItsAbsoluteDirectory) {
  vds_test::VdsdServer server(kProgram);
  const std::string dir = server.dir() + "/kvt";
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  // The path is taken relative to the test's own working directory, which the expected value below
  // is built on as well.
  const std::string relative =
      std::filesystem::relative(dir, std::filesystem::current_path()).string();
  // The checkpoint line belongs to the kvt database and is what puts a task on the list.
  ASSERT_TRUE(server.Start(kMonitor + "database kvt\nsuffix cn=kvt\ndirectory " + relative +
                           "\ncheckpoint 1024 5\n"))
      << server.log();
  // Only the first three characters of a task are printed, its index in braces, because the test
  // makes no claim about the text after it.
  constexpr char kClient[] = R"(import sys, ldap3
S = ldap3.Server('127.0.0.1', port=int(sys.argv[1]), get_info=ldap3.NONE)
a = ldap3.Connection(S)
a.bind()
a.search('cn=Databases,cn=Monitor', '(monitoredInfo=kvt)', search_scope=ldap3.LEVEL,
         attributes=['objectClass', 'vdmDbDirectory'])
r = a.response[0]['raw_attributes']
print(','.join(v.decode() for v in r['objectClass']))
print(r['vdmDbDirectory'][0].decode())
a.search('cn=Tasklist,cn=Threads,cn=Monitor', '(objectClass=*)', search_scope=ldap3.BASE,
         attributes=['monitoredInfo'])
print([v.decode()[:3] for v in a.response[0]['raw_attributes']['monitoredInfo']])
)";
  // The working directory joined with the path as given, not a resolved one.
  const std::string absolute = std::filesystem::current_path().string() + "/" + relative + "/";
  // With a working directory /a/b and a database in /tmp/v/kvt, the configured path is
  // ../../tmp/v/kvt and the entry must show /a/b/../../tmp/v/kvt/, with the ".." steps kept. The
  // single "{0}" means exactly one task is listed.
  EXPECT_THAT(vds_test::RunPythonClient(server.dir(), kClient, server.port()),
              ElementsAre("monitoredObject,vdmKVTDatabase", absolute, "['{0}']"))
      << server.log();
  EXPECT_EQ(server.Stop(), 0) << server.log();
}

// Without a monitor database the kvt databases say so once a process, however many open; with
// one they register and say nothing.
TEST(MonitorServer, KvtDatabasesSayMonitoringIsDisabledOnceWithoutAMonitor) {
  // The text has to equal the logged message word for word. After a change of wording the
  // unmonitored run would count 0 and fail, but the monitored one would pass without checking
  // anything.
  const std::string kDisabled =
      "kvt_monitor_db_open: monitoring disabled; configure monitor database to enable";
  for (const bool monitored : {false, true}) {
    // A new server for each round means a new process, which "once a process" depends on. It also
    // needs its own directory, since mkdir must succeed for the same three names in both rounds.
    vds_test::VdsdServer server(kProgram);
    std::string conf = monitored ? kMonitor : "";
    for (const char *name : {"one", "two", "three"}) {
      ASSERT_EQ(mkdir((server.dir() + "/" + name).c_str(), 0700), 0);
      conf += std::string("database kvt\nsuffix cn=") + name + "\ndirectory %DIR%/" + name + "\n";
    }
    ASSERT_TRUE(server.Start(conf)) << server.log();
    EXPECT_EQ(server.Stop(), 0) << server.log();
    // The log is read after the stop, so messages written during shutdown are counted as well.
    const std::string log = server.log();
    std::size_t said = 0;
    // Counts the occurrences, as a plain substring check could not tell one message from three.
    for (std::size_t at = log.find(kDisabled); at != std::string::npos;
         at = log.find(kDisabled, at + 1))
      ++said;
    // Three databases open in both rounds: without a monitor they must produce the message once
    // between them, with one not at all.
    EXPECT_EQ(said, monitored ? 0u : 1u) << log;
  }
}

// The directory as the configuration gives it, and as the kvt entry shows it: relative ones
// joined to the working directory ("./" dropped), every one with a single final "/".
TEST(MonitorServer, KvtEntriesShowEachDirectoryFormAsAnAbsolutePath) {
  vds_test::VdsdServer server(kProgram);
  const std::string cwd = std::filesystem::current_path().string();
  const std::string relative = std::filesystem::relative(server.dir(), cwd).string();
  // With a working directory /w and a relative path r, the first two forms r/plain and ./r/dotted
  // must show as /w/r/plain/ and /w/r/dotted/. The absolute forms keep their path, and the one
  // that already ends in a slash must not get a second.
  struct {
    std::string given, shown;
  } cases[] = {
      {relative + "/plain", cwd + "/" + relative + "/plain/"},
      {"./" + relative + "/dotted", cwd + "/" + relative + "/dotted/"},
      {server.dir() + "/absolute", server.dir() + "/absolute/"},
      {server.dir() + "/slashed/", server.dir() + "/slashed/"},
  };
  std::string conf = kMonitor;
  std::vector<std::string> expected;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // Joining an absolute path to the working directory yields the absolute path itself, so this
    // one line makes the directories for all four forms.
    std::filesystem::create_directories(std::filesystem::path(cwd) / cases[i].given);
    const std::string suffix = "cn=k" + std::to_string(i);
    conf += "database kvt\nsuffix " + suffix + "\ndirectory " + cases[i].given + "\n";
    // The expected line is built next to its configuration section, so a new case needs only a row
    // in the table.
    expected.push_back(suffix + " " + cases[i].shown);
  }
  ASSERT_TRUE(server.Start(conf)) << server.log();
  // The answers are sorted by suffix, cn=k0 to cn=k3, which is the order in which the expected
  // lines were collected.
  constexpr char kClient[] = R"(import sys, ldap3
S = ldap3.Server('127.0.0.1', port=int(sys.argv[1]), get_info=ldap3.NONE)
a = ldap3.Connection(S)
a.bind()
a.search('cn=Databases,cn=Monitor', '(monitoredInfo=kvt)', search_scope=ldap3.LEVEL,
         attributes=['namingContexts', 'vdmDbDirectory'])
for e in sorted(a.response, key=lambda e: e['raw_attributes']['namingContexts'][0]):
    r = e['raw_attributes']
    print(r['namingContexts'][0].decode(), r['vdmDbDirectory'][0].decode())
)";
  EXPECT_THAT(vds_test::RunPythonClient(server.dir(), kClient, server.port()),
              ::testing::ElementsAreArray(expected))
      << server.log();
  EXPECT_EQ(server.Stop(), 0) << server.log();
}

// A listener given as an ldaps URL (its certificate made here with the openssl tool) carries
// monitoredInfo "TLS"; the others carry none.
TEST(MonitorServer, AnLdapsListenerCarriesTls) {
  vds_test::VdsdServer server(kProgram);
  const std::string cert = server.dir() + "/cert.pem", key = server.dir() + "/key.pem";
  // The key is written without a passphrase (-nodes), so the server can load it unattended. One
  // day of validity is enough, as the files are made anew for each run.
  const std::string make = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
                           "-keyout " + key + " -out " + cert + " >/dev/null 2>&1";
  // Without a certificate the server can't offer TLS, so a missing or failing openssl tool ends
  // the test here and not with a less clear error at the start.
  ASSERT_EQ(std::system(make.c_str()), 0);
  // Has to come before Start, where the listeners are set up.
  server.set_ldaps(true);
  // The certificate lines are global directives and therefore stand before the database section.
  ASSERT_TRUE(server.Start("TLSCertificateFile " + cert + "\nTLSCertificateKeyFile " + key +
                           "\n" + kMonitor))
      << server.log();
  // The client reads the list over the plain ldap port, so it never has to accept the self-signed
  // certificate.
  constexpr char kClient[] = R"(import sys, ldap3
S = ldap3.Server('127.0.0.1', port=int(sys.argv[1]), get_info=ldap3.NONE)
a = ldap3.Connection(S)
a.bind()
a.search('cn=Listeners,cn=Monitor', '(objectClass=*)', search_scope=ldap3.LEVEL, attributes=['*', '+'])
for e in a.response:
    r = e['raw_attributes']
    print(e['dn'].split(',')[0], r['labeledURI'][0].decode().split(':')[0],
          (r.get('monitoredInfo') or [b'-'])[0].decode())
)";
  // The ldaps listener takes number 1 and moves ldapi from 1, its place in the default setup, to
  // 2.
  EXPECT_THAT(vds_test::RunPythonClient(server.dir(), kClient, server.port()),
              ElementsAre("cn=Listener 0 ldap -", "cn=Listener 1 ldaps TLS",
                          "cn=Listener 2 ldapi -"))
      << server.log();
  EXPECT_EQ(server.Stop(), 0) << server.log();
}

}  // namespace
