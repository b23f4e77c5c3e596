// The real vdsd with a kvt database: data that outlives a restart and a kill -9 in the middle of
// a burst of adds, a full database, concurrent writers, searches right after each kind of
// change (python3-ldap3, an independent client), and Net::LDAP as a second peer. The case table
// of the operations' answers runs on kvt, bdb and hdb alike in op_store_server_test.cpp.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <csignal>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "vdsd_server.h"

namespace {

const char kProgram[] = VDSD_PROGRAM_PATH;

// The schema and a kvt database without access rules, with the pid file the burst test reads.
const std::string kPlainConfig =
    "attributetype ( 2.5.4.4 NAME ( 'sn' 'surname' ) SUP name )\n"
    "attributetype ( 2.5.4.11 NAME ( 'ou' 'organizationalUnitName' ) SUP name )\n"
    "objectclass ( 2.5.6.5 NAME 'organizationalUnit' SUP top STRUCTURAL MUST ou )\n"
    "objectclass ( 2.5.6.6 NAME 'person' SUP top STRUCTURAL MUST ( sn $ cn ) "
    "MAY description )\n"
    "pidfile %DIR%/vdsd.pid\n"
    "database kvt\n"
    "suffix ou=example\n"
    "directory %DIR%/db\n"
    "rootdn cn=admin,ou=example\n"
    "rootpw secret\n";

constexpr char kClientHead[] = R"py(import sys, os, time, threading, ldap3
S = ldap3.Server('127.0.0.1', port=int(sys.argv[1]), get_info=ldap3.NONE)
a = ldap3.Connection(S, user='cn=admin,ou=example', password='secret', auto_referrals=False)
a.bind()
def person(dn):
    cn = dn.split(',')[0][3:]
    return a.add(dn, ['person'], {'cn': cn, 'sn': cn})
def there(dn):
    a.compare(dn, 'objectClass', 'person')
    return a.result['result']
)py";

// Adds, changes, renames and deletes, then a clean stop: all of it is there after the restart.
constexpr char kBeforeRestart[] = R"py(
a.add('ou=example', ['organizationalUnit'], {'ou': 'example'})
a.add('ou=a,ou=example', ['organizationalUnit'], {'ou': 'a'})
for n in range(5):
    person('cn=p%d,ou=a,ou=example' % n)
a.modify('cn=p0,ou=a,ou=example', {'description': [(ldap3.MODIFY_ADD, ['kept'])]})
a.modify_dn('cn=p1,ou=a,ou=example', 'cn=renamed')
a.modify_dn('ou=a,ou=example', 'ou=b')
a.delete('cn=p2,ou=b,ou=example')
print('done', a.result['result'])
)py";

constexpr char kAfterRestart[] = R"py(
for dn in ['cn=p0,ou=b,ou=example', 'cn=renamed,ou=b,ou=example', 'cn=p3,ou=b,ou=example',
           'cn=p2,ou=b,ou=example', 'cn=p1,ou=b,ou=example', 'cn=p0,ou=a,ou=example']:
    print(dn, there(dn))
a.compare('cn=p0,ou=b,ou=example', 'description', 'kept'); print('modified', a.result['result'])
a.compare('cn=renamed,ou=b,ou=example', 'cn', 'p1'); print('old rdn', a.result['result'])
)py";

TEST(KvtServer, ChangesOutliveARestart) {
  vds_test::VdsdServer server(kProgram);
  ASSERT_EQ(mkdir((server.dir() + "/db").c_str(), 0700), 0);
  ASSERT_TRUE(server.Start(kPlainConfig)) << server.log();
  EXPECT_THAT(vds_test::RunPythonClient(server.dir(), std::string(kClientHead) + kBeforeRestart,
                                        server.port()),
              ::testing::ElementsAre("done 0"));
  ASSERT_EQ(server.Stop(), 0) << server.log();
  ASSERT_TRUE(server.Start(kPlainConfig)) << server.log();
  EXPECT_THAT(vds_test::RunPythonClient(server.dir(), std::string(kClientHead) + kAfterRestart,
                                        server.port()),
              ::testing::ElementsAre("cn=p0,ou=b,ou=example 6", "cn=renamed,ou=b,ou=example 6",
                                     "cn=p3,ou=b,ou=example 6", "cn=p2,ou=b,ou=example 32",
                                     "cn=p1,ou=b,ou=example 32", "cn=p0,ou=a,ou=example 32",
                                     "modified 6", "old rdn 5"))
      << server.log();
  EXPECT_EQ(server.Stop(), 0) << server.log();
}

// Adds until one fails: "added N" (how many were), then the failed add's code and text.
constexpr char kFill[] = R"py(
a.add('ou=example', ['organizationalUnit'], {'ou': 'example'})
n = 0
while n < 20000 and person('cn=f%d,ou=example' % n):
    n += 1
print('added', n)
print('refused', a.result['result'], a.result['message'])
)py";

constexpr char kAddOneMore[] = R"py(
print('added', person('cn=more,ou=example'), a.result['result'])
)py";

// A database that reaches its maxsize refuses the add that finds no room, and its log names the
// setting; raised, the same database takes more.
TEST(KvtServer, AFullDatabaseNamesMaxsizeInItsLogAndTakesMoreOnceItIsRaised) {
  vds_test::VdsdServer server(kProgram);
  ASSERT_EQ(mkdir((server.dir() + "/db").c_str(), 0700), 0);
  ASSERT_TRUE(server.Start(kPlainConfig + "maxsize 262144\n")) << server.log();
  const std::vector<std::string> filled = vds_test::RunPythonClient(
      server.dir(), std::string(kClientHead) + kFill, server.port());
  ASSERT_EQ(filled.size(), 2u);
  EXPECT_THAT(filled[0], ::testing::StartsWith("added "));
  EXPECT_GT(std::stoi(filled[0].substr(6)), 100);
  EXPECT_EQ(filled[1], "refused 80 txn_commit failed");
  EXPECT_THAT(server.log(), ::testing::HasSubstr("kvt: database in \"" + server.dir() +
                                                 "/db\" is full at its maxsize of 262144 "
                                                 "bytes: raise maxsize to store more\n"));
  ASSERT_EQ(server.Stop(), 0) << server.log();
  ASSERT_TRUE(server.Start(kPlainConfig + "maxsize 4194304\n")) << server.log();
  EXPECT_THAT(vds_test::RunPythonClient(server.dir(), std::string(kClientHead) + kAddOneMore,
                                        server.port()),
              ::testing::ElementsAre("added True 0"));
  EXPECT_EQ(server.Stop(), 0) << server.log();
}

// A burst of adds, with the server killed (SIGKILL) by a second thread once 60 of them have
// been answered: "acked N" for every add answered with success, then "stopped".
constexpr char kBurst[] = R"py(
a.add('ou=example', ['organizationalUnit'], {'ou': 'example'})
acked = []
def killer():
    while len(acked) < 60:
        time.sleep(0.001)
    os.kill(int(open(sys.argv[2]).read()), 9)
threading.Thread(target=killer, daemon=True).start()
for n in range(400):
    try:
        if not person('cn=b%d,ou=example' % n):
            break
    except Exception:
        break
    acked.append(n)
    print('acked', n, flush=True)
print('stopped', flush=True)
)py";

// Every number of the file's list: "missing N" for each add that is not there.
constexpr char kCheckBurst[] = R"py(
acked = [int(n) for n in open(sys.argv[2]).read().split()]
missing = [n for n in acked if there('cn=b%d,ou=example' % n) != 6]
print('checked', len(acked), 'missing', missing)
)py";

TEST(KvtServer, EveryAcknowledgedAddSurvivesAKillInTheMiddleOfABurst) {
  vds_test::VdsdServer server(kProgram);
  ASSERT_EQ(mkdir((server.dir() + "/db").c_str(), 0700), 0);
  ASSERT_TRUE(server.Start(kPlainConfig)) << server.log();
  const std::vector<std::string> out = vds_test::RunPythonClient(
      server.dir(), std::string(kClientHead) + kBurst, server.port(), {server.dir() + "/vdsd.pid"});
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.back(), "stopped");
  std::string acked;
  for (const std::string &line : out)
    if (line.rfind("acked ", 0) == 0) acked += line.substr(6) + " ";
  const std::size_t count = out.size() - 1;
  EXPECT_GE(count, 60u);
  EXPECT_LT(count, 400u) << "the kill came after the burst";
  EXPECT_EQ(server.Stop(), 128 + SIGKILL) << server.log();

  std::ofstream(server.dir() + "/acked") << acked;
  ASSERT_TRUE(server.Start(kPlainConfig)) << server.log();
  EXPECT_THAT(vds_test::RunPythonClient(server.dir(), std::string(kClientHead) + kCheckBurst,
                                        server.port(), {server.dir() + "/acked"}),
              ::testing::ElementsAre("checked " + std::to_string(count) + " missing []"))
      << server.log();
  EXPECT_EQ(server.Stop(), 0) << server.log();
}

constexpr char kPerlClient[] = R"pl(use strict; use warnings; use Net::LDAP;
my $l = Net::LDAP->new('127.0.0.1', port => $ARGV[0]) or die "connect: $@";
sub show {
  my ($what, $m) = @_;
  my $line = "$what " . $m->code;
  $line .= ' "' . $m->server_error . '"' if $m->server_error ne '';
  $line .= ' matched=' . $m->dn if defined $m->dn && $m->dn ne '';
  print "$line\n";
}
show('bind', $l->bind('cn=admin,ou=example', password => 'secret'));
show('add suffix', $l->add('ou=example', attrs => [objectClass => 'organizationalUnit', ou => 'example']));
show('add', $l->add('cn=perl,ou=example', attrs => [objectClass => 'person', cn => 'perl', sn => 'camel']));
show('add again', $l->add('cn=perl,ou=example', attrs => [objectClass => 'person', cn => 'perl', sn => 'camel']));
show('modify', $l->modify('cn=perl,ou=example', replace => { sn => 'dromedary' }));
show('modify missing value', $l->modify('cn=perl,ou=example', delete => { description => 'none' }));
show('compare', $l->compare('cn=perl,ou=example', attr => 'sn', value => 'dromedary'));
show('rename', $l->moddn('cn=perl,ou=example', newrdn => 'cn=raku', deleteoldrdn => 1));
show('compare renamed', $l->compare('cn=raku,ou=example', attr => 'cn', value => 'perl'));
show('delete non-leaf', $l->delete('ou=example'));
show('delete', $l->delete('cn=raku,ou=example'));
show('delete again', $l->delete('cn=raku,ou=example'));
)pl";

TEST(KvtServer, NetLdapAddsChangesRenamesAndDeletes) {
  vds_test::VdsdServer server(kProgram);
  ASSERT_EQ(mkdir((server.dir() + "/db").c_str(), 0700), 0);
  ASSERT_TRUE(server.Start(kPlainConfig)) << server.log();
  EXPECT_THAT(vds_test::RunPerlClient(server.dir(), kPerlClient, server.port()),
              ::testing::ElementsAre(
                  "bind 0", "add suffix 0", "add 0", "add again 68", "modify 0",
                  "modify missing value 16 \"modify/delete: description: no such attribute\"",
                  "compare 6", "rename 0", "compare renamed 5",
                  "delete non-leaf 66 \"subordinate objects must be deleted first\"", "delete 0",
                  "delete again 32 matched=ou=example"))
      << server.log();
  EXPECT_EQ(server.Stop(), 0) << server.log();
}

// Four clients at once, each adding, changing and renaming its own entries under a shared
// parent while the others do the same: every change lands, and the parent counts them all.
constexpr char kConcurrent[] = R"py(
a.add('ou=example', ['organizationalUnit'], {'ou': 'example'})
def writer(k, out):
    c = ldap3.Connection(S, user='cn=admin,ou=example', password='secret')
    c.bind()
    codes = set()
    for n in range(30):
        dn = 'cn=w%d-%d,ou=example' % (k, n)
        c.add(dn, ['person'], {'cn': 'w%d-%d' % (k, n), 'sn': 's'}); codes.add(c.result['result'])
        c.modify(dn, {'description': [(ldap3.MODIFY_ADD, ['d%d' % n])]}); codes.add(c.result['result'])
        if n % 3 == 0:
            c.modify_dn(dn, 'cn=r%d-%d' % (k, n)); codes.add(c.result['result'])
    out[k] = codes
out = {}
threads = [threading.Thread(target=writer, args=(k, out)) for k in range(4)]
for t in threads: t.start()
for t in threads: t.join()
print('codes', sorted(set().union(*out.values())))
missing = 0
for k in range(4):
    for n in range(30):
        dn = ('cn=r%d-%d,ou=example' if n % 3 == 0 else 'cn=w%d-%d,ou=example') % (k, n)
        a.compare(dn, 'description', 'd%d' % n)
        if a.result['result'] != 6: missing += 1
print('missing', missing)
a.compare('ou=example', 'hasSubordinates', 'TRUE'); print('parent', a.result['result'])
)py";

TEST(KvtServer, ConcurrentWritersAllLand) {
  vds_test::VdsdServer server(kProgram);
  ASSERT_EQ(mkdir((server.dir() + "/db").c_str(), 0700), 0);
  ASSERT_TRUE(server.Start(kPlainConfig)) << server.log();
  EXPECT_THAT(vds_test::RunPythonClient(server.dir(), std::string(kClientHead) + kConcurrent,
                                        server.port()),
              ::testing::ElementsAre("codes [0]", "missing 0", "parent 6"))
      << server.log();
  EXPECT_EQ(server.Stop(), 0) << server.log();
}

// A search right after each kind of change finds exactly the entries it should: through the
// equality indices (a key that went missing would hide its entry), and through the DN index
// after a subtree of ten entries is renamed within its parent (whose count steers the walk
// into it) and moved to another parent.
constexpr char kSearches[] = R"py(import sys, ldap3
S = ldap3.Server('127.0.0.1', port=int(sys.argv[1]), get_info=ldap3.NONE)
a = ldap3.Connection(S, user='cn=admin,ou=example', password='secret', auto_referrals=False)
a.bind()
B = 'ou=example'
def found(what, flt, base=B, scope=ldap3.SUBTREE):
    a.search(base, flt, search_scope=scope, attributes=[])
    print(what, a.result['result'], ' '.join(sorted(e['dn'].split(',')[0] for e in a.response)) or '-')
def person(dn, **more):
    cn = dn.split(',')[0][3:]
    d = {'cn': cn, 'sn': cn}; d.update(more)
    a.add(dn, ['person'], d)
a.add(B, ['organizationalUnit'], {'ou': 'example'})
for ou in ['a', 'b']:
    a.add('ou=%s,%s' % (ou, B), ['organizationalUnit'], {'ou': ou})
person('cn=ann,ou=a,' + B, sn='smith', description=['one', 'two'])
found('added', '(cn=ann)')
found('added value', '(description=two)')
a.modify('cn=ann,ou=a,' + B, {'sn': [(ldap3.MODIFY_REPLACE, ['jones'])]})
found('replaced old', '(sn=smith)')
found('replaced new', '(sn=jones)')
a.modify('cn=ann,ou=a,' + B, {'description': [(ldap3.MODIFY_DELETE, ['two'])]})
found('deleted value', '(description=two)')
found('kept value', '(description=one)')
a.modify('cn=ann,ou=a,' + B, {'description': [(ldap3.MODIFY_ADD, ['three'])], 'sn': [(ldap3.MODIFY_ADD, ['jones'])]})
found('failed list left no key', '(description=three)')
a.modify_dn('cn=ann,ou=a,' + B, 'cn=anna')
found('renamed old', '(cn=ann)')
found('renamed new', '(cn=anna)')
a.delete('cn=anna,ou=a,' + B)
found('deleted', '(|(cn=anna)(sn=jones)(description=one))')
# A subtree of ten entries: renamed within its parent, then moved to another parent.
a.add('ou=sub,ou=a,' + B, ['organizationalUnit'], {'ou': 'sub'})
for n in range(9):
    person('cn=p%d,ou=sub,ou=a,%s' % (n, B))
a.modify_dn('ou=sub,ou=a,' + B, 'ou=sub2')
found('renamed subtree from the top', '(objectClass=person)')
found('renamed subtree from its parent', '(objectClass=*)', 'ou=a,' + B)
a.modify_dn('ou=sub2,ou=a,' + B, 'ou=sub2', new_superior='ou=b,' + B)
found('moved subtree', '(objectClass=person)', 'ou=sub2,ou=b,' + B)
found('old parent', '(objectClass=*)', 'ou=a,' + B)
found('one level', '(objectClass=*)', 'ou=b,' + B, ldap3.LEVEL)
a.search(B, '(ou=*)', search_scope=ldap3.SUBTREE, attributes=['hasSubordinates'])
print('hasSubordinates', ' '.join(sorted('%s=%s' % (e['dn'].split(',')[0], e['attributes']['hasSubordinates']) for e in a.response)))
)py";

TEST(KvtServer, ASearchRightAfterEachKindOfChangeFindsWhatItShould) {
  vds_test::VdsdServer server(kProgram);
  ASSERT_EQ(mkdir((server.dir() + "/db").c_str(), 0700), 0);
  ASSERT_TRUE(server.Start(kPlainConfig + "index objectClass,cn,sn,description eq\n"))
      << server.log();
  EXPECT_THAT(vds_test::RunPythonClient(server.dir(), kSearches, server.port()),
              ::testing::ElementsAre(
                  "added 0 cn=ann",
                  "added value 0 cn=ann",
                  "replaced old 0 -",
                  "replaced new 0 cn=ann",
                  "deleted value 0 -",
                  "kept value 0 cn=ann",
                  "failed list left no key 0 -",
                  "renamed old 0 -",
                  "renamed new 0 cn=anna",
                  "deleted 0 -",
                  "renamed subtree from the top 0 cn=p0 cn=p1 cn=p2 cn=p3 cn=p4 cn=p5 cn=p6 cn=p7 cn=p8",
                  "renamed subtree from its parent 0 cn=p0 cn=p1 cn=p2 cn=p3 cn=p4 cn=p5 cn=p6 cn=p7 cn=p8 ou=a ou=sub2",
                  "moved subtree 0 cn=p0 cn=p1 cn=p2 cn=p3 cn=p4 cn=p5 cn=p6 cn=p7 cn=p8",
                  "old parent 0 ou=a",
                  "one level 0 ou=sub2",
                  "hasSubordinates ou=a=['FALSE'] ou=b=['TRUE'] ou=example=['TRUE'] ou=sub2=['TRUE']"))
      << server.log();
  EXPECT_EQ(server.Stop(), 0) << server.log();
}

}  // namespace
