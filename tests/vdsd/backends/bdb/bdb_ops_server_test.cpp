// The real vdsd with a kvt, a bdb and an hdb database answering one case table of add, delete,
// modify, modify DN, bind and compare over the wire (python3-ldap3), every refusal and text
// included: the three
// types run the same operation logic on their own stores, so a client sees no difference. Then,
// per Berkeley DB type, concurrent writers whose lock conflicts are retried until every add and
// delete lands, and a kill -9 in a burst of adds followed by recovery that keeps every
// acknowledged one.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <csignal>
#include <fstream>
#include <string>
#include <vector>

#include "vdsd_server.h"

namespace {

const char kProgram[] = VDSD_PROGRAM_PATH;

const std::string kSchema =
    "attributetype ( 2.5.4.4 NAME ( 'sn' 'surname' ) SUP name )\n"
    "attributetype ( 2.5.4.11 NAME ( 'ou' 'organizationalUnitName' ) SUP name )\n"
    "attributetype ( 0.9.2342.19200300.100.1.25 NAME ( 'dc' 'domainComponent' ) "
    "EQUALITY caseIgnoreIA5Match SYNTAX 1.3.6.1.4.1.1466.115.121.1.26 SINGLE-VALUE )\n"
    "objectclass ( 0.9.2342.19200300.100.4.13 NAME 'domain' SUP top STRUCTURAL MUST dc "
    "MAY description )\n"
    "objectclass ( 2.5.6.5 NAME 'organizationalUnit' SUP top STRUCTURAL MUST ou MAY description )\n"
    "objectclass ( 2.5.6.6 NAME 'person' SUP top STRUCTURAL MUST ( sn $ cn ) "
    "MAY ( userPassword $ description $ seeAlso ) )\n";

// A database of the type with a root DN, and access rules that leave the client "cn=writer"
// without access where each refusal needs it (as the kvt backend's own table has them).
std::string TableConfig(const std::string &type) {
  return kSchema + "database " + type +
         "\n"
         "suffix dc=example,dc=com\n"
         "directory %DIR%/db\n"
         "rootdn cn=admin,dc=example,dc=com\n"
         "rootpw secret\n"
         "add_content_acl on\n"
         "access to attrs=userPassword by self write by anonymous auth by * none\n"
         "access to dn.subtree=\"ou=blind,dc=example,dc=com\" "
         "by dn.exact=\"cn=writer,dc=example,dc=com\" =wx by * none\n"
         "access to dn.exact=\"ou=locked,dc=example,dc=com\" attrs=children by * read\n"
         "access to dn.exact=\"cn=noentry,ou=people,dc=example,dc=com\" attrs=entry by * read\n"
         "access to dn.exact=\"cn=noentry2,ou=people,dc=example,dc=com\" attrs=entry by * read\n"
         "access to attrs=seeAlso by * read\n"
         "access to * by dn.exact=\"cn=writer,dc=example,dc=com\" write by * read\n";
}

// Each request prints its result code, its text, the matched DN and the referrals.
constexpr char kTableClient[] = R"py(import sys, ldap3, ldap3.core.results
ldap3.core.results.RESULT_CODES[16654] = 'noOperation'  # the no-op control's result
S = ldap3.Server('127.0.0.1', port=int(sys.argv[1]), get_info=ldap3.NONE)
def conn(user, pw):
    c = ldap3.Connection(S, user=user, password=pw, auto_referrals=False)
    c.bind()
    return c
B = 'dc=example,dc=com'
P = 'ou=people,' + B
a = conn('cn=admin,' + B, 'secret')
def tlv(tag, body):
    return bytes([tag, len(body)]) + body
def eq(attr, value):
    return tlv(0xA3, tlv(0x04, attr.encode()) + tlv(0x04, value.encode()))
def attrs(*names):
    return tlv(0x30, b''.join(tlv(0x04, n.encode()) for n in names))
MANAGE = ('2.16.840.1.113730.3.4.2', True, None)
NOOP = ('1.3.6.1.4.1.4203.666.5.2', True, None)
PERMISSIVE = ('1.2.840.113556.1.4.1413', False, None)
def assertion(attr, value): return ('1.3.6.1.1.12', True, eq(attr, value))
def pre(*n): return ('1.3.6.1.1.13.1', False, attrs(*n))
def post(*n): return ('1.3.6.1.1.13.2', False, attrs(*n))
def show(what, c):
    r = c.result
    line = '%s %s' % (what, r['result'])
    if r['message']: line += ' "%s"' % r['message']
    if r['dn']: line += ' matched=' + r['dn']
    if r.get('referrals'): line += ' refs=' + ','.join(r['referrals'])
    print(line)
def add(what, c, dn, oc, at, ctrls=None):
    c.add(dn, oc, at, controls=ctrls); show(what, c)
def person(cn, **more):
    d = {'cn': cn, 'sn': cn}; d.update(more); return d
add('add suffix', a, B, ['domain'], {'dc': 'example'})
for ou in ['people', 'locked', 'blind']:
    add('add ' + ou, a, 'ou=%s,%s' % (ou, B), ['organizationalUnit'], {'ou': ou})
add('add writer', a, 'cn=writer,' + B, ['person'], person('writer', userPassword='pw'))
add('add referral', a, 'cn=ref,' + B, ['referral', 'extensibleObject'], {'cn': 'ref', 'ref': 'ldap://other.example/ou=far,dc=other', 'userPassword': 'pw'})
add('add alias', a, 'cn=alias,' + B, ['alias', 'extensibleObject'], {'cn': 'alias', 'aliasedObjectName': P, 'userPassword': 'pw'})
add('add subentry', a, 'cn=sub,' + B, ['subentry'], {'cn': 'sub', 'subtreeSpecification': '{}'})
add('add noentry', a, 'cn=noentry,' + P, ['person'], person('noentry'))
add('add victim', a, 'cn=victim,ou=locked,' + B, ['person'], person('victim'))
add('add secret', a, 'cn=secret,ou=blind,' + B, ['person'], person('secret'))
w = conn('cn=writer,' + B, 'pw')
add('add schema', w, 'cn=s,' + P, ['person'], {'cn': 's'})
add('add exists', w, P, ['organizationalUnit'], {'ou': 'people'})
add('add no parent', w, 'cn=x,ou=none,' + B, ['person'], person('x'))
add('add below referral', w, 'cn=x,cn=ref,' + B, ['person'], person('x'))
add('add far below referral', w, 'cn=x,ou=y,cn=ref,' + B, ['person'], person('x'))
add('add locked parent', w, 'cn=x,ou=locked,' + B, ['person'], person('x'))
add('add below subentry', w, 'cn=x,cn=sub,' + B, ['person'], person('x'))
add('add below alias', w, 'cn=x,cn=alias,' + B, ['person'], person('x'))
add('add no entry access', w, 'cn=noentry2,' + P, ['person'], person('noentry2'))
add('add no attribute access', w, 'cn=x,' + P, ['person'], person('x', seeAlso=B))
add('add assertion', w, 'cn=x,' + P, ['person'], person('x'), [assertion('sn', 'other')])
add('add noop', w, 'cn=x,' + P, ['person'], person('x'), [NOOP])
add('add post-read denied', w, 'cn=x,ou=blind,' + B, ['person'], person('x'), [post('cn')])
w.add('cn=y,' + P, ['person'], person('y'), controls=[post('cn', 'sn')])
show('add post-read', w)
print('post-read value', w.result.get('controls', {}).get('1.3.6.1.1.13.2', {}).get('value'))
a.compare('cn=x,' + P, 'cn', 'x'); show('noop left nothing', a)
a.compare('cn=x,ou=blind,' + B, 'cn', 'x'); show('post-read failure left nothing', a)
a.compare('cn=y,' + P, 'sn', 'y'); show('added', a)
def delete(what, c, dn, ctrls=None):
    c.delete(dn, controls=ctrls); show(what, c)
delete('delete missing', w, 'cn=none,' + P)
delete('delete missing parent', w, 'cn=none,ou=none,' + B)
delete('delete below referral', w, 'cn=none,cn=ref,' + B)
delete('delete locked parent', w, 'cn=victim,ou=locked,' + B)
delete('delete suffix', w, B)
delete('delete assertion', w, 'cn=y,' + P, [assertion('sn', 'other')])
delete('delete no entry access', w, 'cn=noentry,' + P)
delete('delete referral', w, 'cn=ref,' + B)
delete('delete non-leaf', w, P)
delete('delete pre-read denied', w, 'cn=secret,ou=blind,' + B, [pre('cn')])
delete('delete noop', w, 'cn=y,' + P, [NOOP])
a.compare('cn=y,' + P, 'sn', 'y'); show('noop kept entry', a)
w.delete('cn=y,' + P, controls=[pre('sn')]); show('delete pre-read', w)
print('pre-read value', w.result.get('controls', {}).get('1.3.6.1.1.13.1', {}).get('value'))
a.compare('cn=secret,ou=blind,' + B, 'cn', 'secret'); show('pre-read failure kept entry', a)
a.compare('cn=y,' + P, 'cn', 'y'); show('deleted', a)
add('add again', w, 'cn=y,' + P, ['person'], person('y'))
a.compare('cn=y,' + P, 'sn', 'y'); show('added again', a)
def modify(what, c, dn, changes, ctrls=None):
    c.modify(dn, changes, controls=ctrls); show(what, c)
D = 'cn=writer,' + B
modify('modify missing', w, 'cn=none,' + P, {'description': [(ldap3.MODIFY_ADD, ['d'])]})
modify('modify below referral', w, 'cn=none,cn=ref,' + B, {'description': [(ldap3.MODIFY_ADD, ['d'])]})
modify('modify referral', w, 'cn=ref,' + B, {'description': [(ldap3.MODIFY_ADD, ['d'])]})
modify('modify referral managed', w, 'cn=ref,' + B, {'description': [(ldap3.MODIFY_ADD, ['d'])]}, [MANAGE])
modify('modify assertion', w, D, {'description': [(ldap3.MODIFY_ADD, ['d'])]}, [assertion('sn', 'other')])
modify('modify no attribute access', w, D, {'seeAlso': [(ldap3.MODIFY_ADD, [B])]})
modify('modify add', w, D, {'description': [(ldap3.MODIFY_ADD, ['one', 'two'])]})
modify('modify add existing', w, D, {'description': [(ldap3.MODIFY_ADD, ['three', 'two'])]})
modify('modify add permissive', w, D, {'description': [(ldap3.MODIFY_ADD, ['three', 'two'])]}, [PERMISSIVE])
modify('modify delete absent value', w, D, {'description': [(ldap3.MODIFY_DELETE, ['nine'])]})
modify('modify delete absent attribute', a, D, {'seeAlso': [(ldap3.MODIFY_DELETE, [])]})
modify('modify schema', w, D, {'sn': [(ldap3.MODIFY_DELETE, [])]})
modify('modify undefined-in-class', w, D, {'ou': [(ldap3.MODIFY_ADD, ['x'])]})
modify('modify pre-read denied', w, 'cn=secret,ou=blind,' + B, {'description': [(ldap3.MODIFY_ADD, ['d'])]}, [pre('cn')])
modify('modify post-read denied', w, 'cn=secret,ou=blind,' + B, {'description': [(ldap3.MODIFY_ADD, ['d'])]}, [post('cn')])
a.compare('cn=secret,ou=blind,' + B, 'description', 'd'); show('read-control failures added nothing', a)
modify('modify noop', w, D, {'description': [(ldap3.MODIFY_REPLACE, ['noop'])]}, [NOOP])
a.compare(D, 'description', 'noop'); show('noop changed nothing', a)
w.modify(D, {'description': [(ldap3.MODIFY_DELETE, ['one'])]}, controls=[pre('description'), post('description')])
show('modify read controls', w)
ctl = w.result.get('controls', {})
print('pre', sorted(ctl['1.3.6.1.1.13.1']['value']['result']['description']), 'post', sorted(ctl['1.3.6.1.1.13.2']['value']['result']['description']))
a.compare(D, 'description', 'three'); show('modified', a)
def rename(what, c, dn, rdn, sup=None, delold=True, ctrls=None):
    c.modify_dn(dn, rdn, delete_old_dn=delold, new_superior=sup, controls=ctrls); show(what, c)
add('add mover', a, 'cn=mover,' + P, ['person'], person('mover'))
rename('rename missing parent', w, 'cn=x,ou=none,' + B, 'cn=y')
rename('rename locked parent', w, 'cn=victim,ou=locked,' + B, 'cn=v2')
rename('rename missing', w, 'cn=none,' + P, 'cn=y')
rename('rename assertion', w, 'cn=mover,' + P, 'cn=m2', ctrls=[assertion('sn', 'other')])
rename('rename no entry access', w, 'cn=noentry,' + P, 'cn=n2')
rename('rename referral', w, 'cn=ref,' + B, 'cn=ref2')
rename('rename to missing superior', w, 'cn=mover,' + P, 'cn=mover', 'ou=none,' + B)
rename('rename to locked superior', w, 'cn=mover,' + P, 'cn=mover', 'ou=locked,' + B)
rename('rename to alias superior', w, 'cn=mover,' + P, 'cn=mover', 'cn=alias,' + B)
rename('rename to referral superior', w, 'cn=mover,' + P, 'cn=mover', 'cn=ref,' + B)
rename('rename to referral superior managed', w, 'cn=mover,' + P, 'cn=mover', 'cn=ref,' + B, ctrls=[MANAGE])
rename('rename onto existing', w, 'cn=mover,' + P, 'cn=noentry')
rename('rename pre-read denied', w, 'cn=secret,ou=blind,' + B, 'cn=s2', ctrls=[pre('cn')])
rename('rename post-read denied', w, 'cn=secret,ou=blind,' + B, 'cn=s2', ctrls=[post('cn')])
a.compare('cn=secret,ou=blind,' + B, 'cn', 'secret'); show('read-control failures kept the name', a)
rename('rename noop', w, 'cn=mover,' + P, 'cn=m2', ctrls=[NOOP])
a.compare('cn=mover,' + P, 'cn', 'mover'); show('noop kept the name', a)
rename('rename case only', w, 'cn=mover,' + P, 'cn=MOVER')
w.modify_dn('cn=mover,' + P, 'cn=m2', delete_old_dn=False, controls=[post('cn')]); show('rename keep old', w)
print('post', sorted(w.result['controls']['1.3.6.1.1.13.2']['value']['result']['cn']))
rename('rename delete old', w, 'cn=m2,' + P, 'cn=m3')
a.compare('cn=m3,' + P, 'cn', 'm2'); show('old rdn gone', a)
a.compare('cn=m3,' + P, 'cn', 'MOVER'); show('older rdn kept', a)
a.compare('cn=m2,' + P, 'cn', 'm2'); show('old name gone', a)
rename('rename move', w, 'cn=m3,' + P, 'cn=m3', 'ou=blind,' + B)
a.compare('cn=m3,ou=blind,' + B, 'sn', 'mover'); show('moved', a)
def bind(what, dn, pw):
    c = ldap3.Connection(S, user=dn, password=pw, auto_referrals=False); c.bind(); show(what, c)
bind('bind root', 'cn=admin,' + B, 'secret')
bind('bind entry', D, 'pw')
bind('bind wrong password', D, 'nope')
bind('bind missing', 'cn=none,' + B, 'pw')
bind('bind no password', 'cn=noentry,' + P, 'pw')
bind('bind referral', 'cn=ref,' + B, 'pw')
bind('bind alias', 'cn=alias,' + B, 'pw')
def compare(what, c, dn, at, v, ctrls=None):
    c.compare(dn, at, v, controls=ctrls); show(what, c)
compare('compare true', w, D, 'sn', 'writer')
compare('compare false', w, D, 'sn', 'other')
compare('compare missing', w, 'cn=none,' + P, 'sn', 'x')
compare('compare below referral', w, 'cn=none,cn=ref,' + B, 'sn', 'x')
compare('compare referral', w, 'cn=ref,' + B, 'cn', 'ref')
compare('compare referral managed', w, 'cn=ref,' + B, 'cn', 'ref', [MANAGE])
compare('compare hidden', w, 'cn=none,cn=secret,ou=blind,' + B, 'cn', 'x')
compare('compare outside', w, 'cn=none,dc=other', 'cn', 'x')
compare('compare has subordinates', w, P, 'hasSubordinates', 'TRUE')
compare('compare has no subordinates', w, D, 'hasSubordinates', 'TRUE')
)py";

const std::vector<std::string> kTableAnswers = {
    "add suffix 0",
    "add people 0",
    "add locked 0",
    "add blind 0",
    "add writer 0",
    "add referral 0",
    "add alias 0",
    "add subentry 0",
    "add noentry 0",
    "add victim 0",
    "add secret 0",
    "add schema 65 \"object class 'person' requires attribute 'sn'\"",
    "add exists 68",
    "add no parent 32 matched=dc=example,dc=com",
    "add below referral 10 matched=cn=ref,dc=example,dc=com "
    "refs=ldap://other.example/cn=x,ou=far,dc=other",
    "add far below referral 10 matched=cn=ref,dc=example,dc=com "
    "refs=ldap://other.example/cn=x,ou=y,ou=far,dc=other",
    "add locked parent 50 \"no write access to parent\"",
    "add below subentry 65 \"parent is a subentry\"",
    "add below alias 33 \"parent is an alias\"",
    "add no entry access 50 \"no write access to entry\"",
    "add no attribute access 50 \"no write access to attribute\"",
    "add assertion 122",
    "add noop 16654",
    "add post-read denied 80 \"post-read control failed\"",
    "add post-read 0",
    "post-read value {'result': {'cn': ['y'], 'sn': ['y']}}",
    "noop left nothing 32 matched=ou=people,dc=example,dc=com",
    "post-read failure left nothing 32 matched=ou=blind,dc=example,dc=com",
    "added 6",
    "delete missing 32 matched=ou=people,dc=example,dc=com",
    "delete missing parent 32 matched=dc=example,dc=com",
    "delete below referral 10 matched=cn=ref,dc=example,dc=com "
    "refs=ldap://other.example/cn=none,ou=far,dc=other",
    "delete locked parent 50 \"no write access to parent\"",
    "delete suffix 50",
    "delete assertion 122",
    "delete no entry access 50 \"no write access to entry\"",
    "delete referral 10 matched=cn=ref,dc=example,dc=com refs=ldap://other.example/ou=far,dc=other",
    "delete non-leaf 66 \"subordinate objects must be deleted first\"",
    "delete pre-read denied 80 \"pre-read control failed\"",
    "delete noop 16654",
    "noop kept entry 6",
    "delete pre-read 0",
    "pre-read value {'result': {'sn': ['y']}}",
    "pre-read failure kept entry 6",
    "deleted 32 matched=ou=people,dc=example,dc=com",
    "add again 0",
    "added again 6",
    "modify missing 32 matched=ou=people,dc=example,dc=com",
    "modify below referral 10 matched=cn=ref,dc=example,dc=com "
    "refs=ldap://other.example/cn=none,ou=far,dc=other",
    "modify referral 10 matched=cn=ref,dc=example,dc=com refs=ldap://other.example/ou=far,dc=other",
    "modify referral managed 0",
    "modify assertion 122",
    "modify no attribute access 50",
    "modify add 0",
    "modify add existing 20 \"modify/add: description: value #1 already exists\"",
    "modify add permissive 0",
    "modify delete absent value 16 \"modify/delete: description: no such value\"",
    "modify delete absent attribute 16 \"modify/delete: seeAlso: no such attribute\"",
    "modify schema 65 \"object class 'person' requires attribute 'sn'\"",
    "modify undefined-in-class 65 \"attribute 'ou' not allowed\"",
    "modify pre-read denied 80 \"pre-read control failed\"",
    "modify post-read denied 80 \"post-read control failed\"",
    "read-control failures added nothing 16",
    "modify noop 16654",
    "noop changed nothing 5",
    "modify read controls 0",
    "pre ['one', 'three', 'two'] post ['three', 'two']",
    "modified 6",
    "add mover 0",
    "rename missing parent 32",
    "rename locked parent 50 \"no write access to parent's children\"",
    "rename missing 32 matched=ou=people,dc=example,dc=com",
    "rename assertion 122",
    "rename no entry access 50 \"no write access to old entry\"",
    "rename referral 10 matched=cn=ref,dc=example,dc=com refs=ldap://other.example/ou=far,dc=other",
    "rename to missing superior 32 \"new superior not found\"",
    "rename to locked superior 50 \"no write access to new superior's children\"",
    "rename to alias superior 33 \"new superior is an alias\"",
    "rename to referral superior 80 \"new superior is a referral\"",
    "rename to referral superior managed 80 \"new superior is a referral\"",
    "rename onto existing 68",
    "rename pre-read denied 80 \"pre-read control failed\"",
    "rename post-read denied 80 \"post-read control failed\"",
    "read-control failures kept the name 6",
    "rename noop 16654",
    "noop kept the name 6",
    "rename case only 0",
    "rename keep old 0",
    "post ['MOVER', 'm2']",
    "rename delete old 0",
    "old rdn gone 5",
    "older rdn kept 6",
    "old name gone 32 matched=ou=people,dc=example,dc=com",
    "rename move 0",
    "moved 6",
    "bind root 0",
    "bind entry 0",
    "bind wrong password 49",
    "bind missing 49",
    "bind no password 49",
    "bind referral 49",
    "bind alias 49",
    "compare true 6",
    "compare false 5",
    "compare missing 32 matched=ou=people,dc=example,dc=com",
    "compare below referral 10 matched=cn=ref,dc=example,dc=com "
    "refs=ldap://other.example/cn=none,ou=far,dc=other",
    "compare referral 10 matched=cn=ref,dc=example,dc=com refs=ldap://other.example/ou=far,dc=other",
    "compare referral managed 6",
    "compare hidden 32",
    "compare outside 32",
    "compare has subordinates 6",
    "compare has no subordinates 5",
};

class OpsOverTheWire : public ::testing::TestWithParam<const char *> {
 protected:
  void SetUp() override { ASSERT_EQ(mkdir((server_.dir() + "/db").c_str(), 0700), 0); }
  vds_test::VdsdServer server_{kProgram};
};

TEST_P(OpsOverTheWire, EveryAnswerOfTheUpdatesBindAndCompareIsTheSame) {
  ASSERT_TRUE(server_.Start(TableConfig(GetParam()))) << server_.log();
  EXPECT_THAT(vds_test::RunPythonClient(server_.dir(), kTableClient, server_.port()),
              ::testing::ElementsAreArray(kTableAnswers))
      << server_.log();
  EXPECT_EQ(server_.Stop(), 0) << server_.log();
}

INSTANTIATE_TEST_SUITE_P(Types, OpsOverTheWire, ::testing::Values("kvt", "bdb", "hdb"),
                         [](const auto &info) { return std::string(info.param); });

// A database of the type without access rules, with the pid file the burst test reads.
std::string PlainConfig(const std::string &type) {
  return kSchema + "pidfile %DIR%/vdsd.pid\ndatabase " + type +
         "\nsuffix ou=example\ndirectory %DIR%/db\nrootdn cn=admin,ou=example\nrootpw secret\n";
}

constexpr char kClientHead[] = R"py(import sys, os, time, threading, ldap3
S = ldap3.Server('127.0.0.1', port=int(sys.argv[1]), get_info=ldap3.NONE)
def admin():
    c = ldap3.Connection(S, user='cn=admin,ou=example', password='secret', auto_referrals=False)
    c.bind()
    return c
a = admin()
def person(c, dn):
    cn = dn.split(',')[0][3:]
    return c.add(dn, ['person'], {'cn': cn, 'sn': cn})
def there(dn):
    a.compare(dn, 'objectClass', 'person')
    return a.result['result']
)py";

// Eight connections add twenty entries each under one parent at once, then delete them at once:
// the writers' lock conflicts are retried, so every request succeeds, and the parent is a leaf
// again at the end.
constexpr char kConcurrent[] = R"py(
a.add('ou=example', ['organizationalUnit'], {'ou': 'example'})
a.add('ou=p,ou=example', ['organizationalUnit'], {'ou': 'p'})
failures = []
def run(work):
    c = admin()
    for dn in work:
        if not work[dn](c, dn): failures.append((dn, c.result['result']))
def adds(t): return {'cn=t%dn%d,ou=p,ou=example' % (t, n): person for n in range(20)}
def deletes(t): return {'cn=t%dn%d,ou=p,ou=example' % (t, n): lambda c, dn: c.delete(dn) for n in range(20)}
for phase in (adds, deletes):
    threads = [threading.Thread(target=run, args=(phase(t),)) for t in range(8)]
    for t in threads: t.start()
    for t in threads: t.join()
    print(phase.__name__, 'failures', failures)
    a.compare('ou=p,ou=example', 'hasSubordinates', 'TRUE'); print('children', a.result['result'])
present = sum(1 for t in range(8) for n in range(20) if there('cn=t%dn%d,ou=p,ou=example' % (t, n)) == 6)
print('left', present)
a.delete('ou=p,ou=example'); print('parent deleted', a.result['result'])
)py";

class BdbWriters : public ::testing::TestWithParam<const char *> {
 protected:
  void SetUp() override { ASSERT_EQ(mkdir((server_.dir() + "/db").c_str(), 0700), 0); }
  vds_test::VdsdServer server_{kProgram};
};

TEST_P(BdbWriters, ConcurrentAddsAndDeletesAllLandThroughRetries) {
  ASSERT_TRUE(server_.Start(PlainConfig(GetParam()))) << server_.log();
  EXPECT_THAT(vds_test::RunPythonClient(server_.dir(), std::string(kClientHead) + kConcurrent,
                                        server_.port()),
              ::testing::ElementsAre("adds failures []", "children 6", "deletes failures []",
                                     "children 5", "left 0", "parent deleted 0"))
      << server_.log();
  EXPECT_EQ(server_.Stop(), 0) << server_.log();
}

// Eight connections each add ten values to each of three entries at once, while four more
// compare against them: modifies of one entry conflict on its lock and are retried, every value
// lands exactly once (the cached entry never loses a change another modify made), and every
// compare is answered true or false, none blocked or failed.
constexpr char kConcurrentModifies[] = R"py(
a.add('ou=example', ['organizationalUnit'], {'ou': 'example'})
targets = ['cn=m%d,ou=example' % n for n in range(3)]
for dn in targets: person(a, dn)
failures = []
def run(t):
    c = admin()
    for n in range(10):
        for dn in targets:
            if not c.modify(dn, {'description': [(ldap3.MODIFY_ADD, ['t%d-%d' % (t, n)])]}):
                failures.append((dn, c.result['result']))
done = []
odd = []
def read():
    c = admin()
    while not done:
        for dn in targets:
            c.compare(dn, 'description', 't0-5')
            if c.result['result'] not in (5, 6): odd.append(c.result['result'])
threads = [threading.Thread(target=run, args=(t,)) for t in range(8)]
readers = [threading.Thread(target=read) for t in range(4)]
for t in threads + readers: t.start()
for t in threads: t.join()
done.append(1)
for t in readers: t.join()
print('failures', failures, 'odd compares', odd)
missing = []
for dn in targets:
    for t in range(8):
        for n in range(10):
            a.compare(dn, 'description', 't%d-%d' % (t, n))
            if a.result['result'] != 6: missing.append((dn, t, n))
print('missing', missing)
for dn in targets:
    a.modify(dn, {'description': [(ldap3.MODIFY_ADD, ['t0-0'])]})
    print(dn, 'again', a.result['result'])
)py";

TEST_P(BdbWriters, ConcurrentModifiesOfFewEntriesApplyEveryChangeOnce) {
  ASSERT_TRUE(server_.Start(PlainConfig(GetParam()))) << server_.log();
  EXPECT_THAT(vds_test::RunPythonClient(server_.dir(),
                                        std::string(kClientHead) + kConcurrentModifies,
                                        server_.port()),
              ::testing::ElementsAre("failures [] odd compares []", "missing []",
                                     "cn=m0,ou=example again 20",
                                     "cn=m1,ou=example again 20", "cn=m2,ou=example again 20"))
      << server_.log();
  EXPECT_EQ(server_.Stop(), 0) << server_.log();
}

// Adds in a burst, each printed once acknowledged, until the server is killed; then every
// acknowledged entry is there after the restart, which runs recovery.
constexpr char kBurst[] = R"py(
a.add('ou=example', ['organizationalUnit'], {'ou': 'example'})
pid = int(open(sys.argv[2]).read())
n = 0
try:
    while True:
        dn = 'cn=b%d,ou=example' % n
        if not person(a, dn): break
        print('acked', dn, flush=True)
        n += 1
        if n == 80: os.kill(pid, 9)
except Exception:
    pass
print('stopped')
)py";

constexpr char kCheckBurst[] = R"py(
acked = open(sys.argv[2]).read().split()
missing = [dn for dn in acked if there(dn) != 6]
print('checked', len(acked), 'missing', missing)
)py";

TEST_P(BdbWriters, EveryAcknowledgedAddSurvivesAKillAndRecovery) {
  ASSERT_TRUE(server_.Start(PlainConfig(GetParam()))) << server_.log();
  const std::vector<std::string> out = vds_test::RunPythonClient(
      server_.dir(), std::string(kClientHead) + kBurst, server_.port(),
      {server_.dir() + "/vdsd.pid"});
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.back(), "stopped");
  std::string acked;
  for (const std::string &line : out)
    if (line.rfind("acked ", 0) == 0) acked += line.substr(6) + " ";
  const std::size_t count = out.size() - 1;
  EXPECT_GE(count, 80u);
  EXPECT_EQ(server_.Stop(), 128 + SIGKILL) << server_.log();

  std::ofstream(server_.dir() + "/acked") << acked;
  ASSERT_TRUE(server_.Start(PlainConfig(GetParam()))) << server_.log();
  EXPECT_THAT(vds_test::RunPythonClient(server_.dir(), std::string(kClientHead) + kCheckBurst,
                                        server_.port(), {server_.dir() + "/acked"}),
              ::testing::ElementsAre("checked " + std::to_string(count) + " missing []"))
      << server_.log();
  EXPECT_THAT(server_.log(), ::testing::HasSubstr("unclean shutdown detected"));
  EXPECT_EQ(server_.Stop(), 0) << server_.log();
}

// Renaming an entry that has a child: bdb's flat DN index keys every entry by its full DN, so it
// renames leaves only; kvt moves the subtree. Once the child is gone, bdb renames too.
constexpr char kRenameParent[] = R"py(
a.add('ou=example', ['organizationalUnit'], {'ou': 'example'})
a.add('ou=p,ou=example', ['organizationalUnit'], {'ou': 'p'})
person(a, 'cn=kid,ou=p,ou=example')
def show(what):
    r = a.result
    print(what, r['result'], '"%s"' % r['message'] if r['message'] else '')
a.modify_dn('ou=p,ou=example', 'ou=q'); show('rename with child')
a.compare('cn=kid,ou=q,ou=example', 'cn', 'kid'); show('child below new name')
a.delete('cn=kid,ou=p,ou=example'); a.delete('cn=kid,ou=q,ou=example')
a.modify_dn('ou=p,ou=example', 'ou=q'); show('rename leaf')
a.compare('ou=q,ou=example', 'ou', 'p'); show('old rdn gone')
a.compare('ou=q,ou=example', 'ou', 'q'); show('renamed')
)py";

TEST(BdbRename, AnEntryWithAChildIsRenamedOnlyOnceItIsALeaf) {
  struct Case {
    const char *type;
    std::vector<std::string> answers;
  };
  const Case cases[] = {
      {"bdb",
       {"rename with child 66 \"subtree rename not supported\"", "child below new name 32 ",
        "rename leaf 0 ", "old rdn gone 5 ", "renamed 6 "}},
      {"kvt",
       {"rename with child 0 ", "child below new name 6 ", "rename leaf 32 ", "old rdn gone 5 ",
        "renamed 6 "}},
      {"hdb",
       {"rename with child 0 ", "child below new name 6 ", "rename leaf 32 ", "old rdn gone 5 ",
        "renamed 6 "}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.type);
    vds_test::VdsdServer server{kProgram};
    ASSERT_EQ(mkdir((server.dir() + "/db").c_str(), 0700), 0);
    ASSERT_TRUE(server.Start(PlainConfig(c.type))) << server.log();
    EXPECT_THAT(vds_test::RunPythonClient(server.dir(), std::string(kClientHead) + kRenameParent,
                                          server.port()),
                ::testing::ElementsAreArray(c.answers))
        << server.log();
    EXPECT_EQ(server.Stop(), 0) << server.log();
  }
}

// A subtree of ten entries three levels deep moves below another parent: every entry reads
// back under its new DN and none under its old one, in the cache (read before the move) and
// after a restart (from the store).
constexpr char kSubtreeMove[] = R"py(
import sys
after_restart = len(sys.argv) > 2
tree = ['ou=src', 'ou=a,ou=src', 'ou=b,ou=src', 'cn=p0,ou=a,ou=src', 'cn=p1,ou=a,ou=src',
        'cn=p2,ou=a,ou=src', 'cn=q0,ou=b,ou=src', 'cn=q1,ou=b,ou=src', 'ou=c,ou=a,ou=src',
        'cn=r0,ou=c,ou=a,ou=src']
def dn(rel, top): return rel + ',' + top
if not after_restart:
    a.add('ou=example', ['organizationalUnit'], {'ou': 'example'})
    a.add('ou=dst,ou=example', ['organizationalUnit'], {'ou': 'dst'})
    for rel in tree:
        d = dn(rel, 'ou=example')
        if rel.startswith('cn='): person(a, d)
        else: a.add(d, ['organizationalUnit'], {'ou': rel.split(',')[0][3:]})
    for rel in tree: there(dn(rel, 'ou=example'))  # every entry is cached now
    a.modify_dn('ou=src,ou=example', 'ou=src', new_superior='ou=dst,ou=example')
    print('move', a.result['result'])
def exists(d):
    a.compare(d, 'objectClass', 'person')
    return a.result['result'] in (5, 6)
moved = sum(1 for rel in tree if exists(dn(rel, 'ou=dst,ou=example')))
left = sum(1 for rel in tree if exists(dn(rel, 'ou=example')))
print('under new dn', moved, 'under old dn', left)
)py";

TEST(BdbRename, ATenEntrySubtreeMovesWhereTheDnIndexAllowsIt) {
  struct Case {
    const char *type;
    std::vector<std::string> moved, restarted;
  };
  const Case cases[] = {
      {"bdb", {"move 66", "under new dn 0 under old dn 10"}, {"under new dn 0 under old dn 10"}},
      {"hdb", {"move 0", "under new dn 10 under old dn 0"}, {"under new dn 10 under old dn 0"}},
      {"kvt", {"move 0", "under new dn 10 under old dn 0"}, {"under new dn 10 under old dn 0"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.type);
    vds_test::VdsdServer server{kProgram};
    ASSERT_EQ(mkdir((server.dir() + "/db").c_str(), 0700), 0);
    ASSERT_TRUE(server.Start(PlainConfig(c.type))) << server.log();
    const std::string script = std::string(kClientHead) + kSubtreeMove;
    EXPECT_THAT(vds_test::RunPythonClient(server.dir(), script, server.port()),
                ::testing::ElementsAreArray(c.moved))
        << server.log();
    EXPECT_EQ(server.Stop(), 0) << server.log();
    ASSERT_TRUE(server.Start(PlainConfig(c.type))) << server.log();
    EXPECT_THAT(vds_test::RunPythonClient(server.dir(), script, server.port(), {"restarted"}),
                ::testing::ElementsAreArray(c.restarted))
        << server.log();
    EXPECT_EQ(server.Stop(), 0) << server.log();
  }
}

INSTANTIATE_TEST_SUITE_P(Types, BdbWriters, ::testing::Values("bdb", "hdb"),
                         [](const auto &info) { return std::string(info.param); });

}  // namespace
