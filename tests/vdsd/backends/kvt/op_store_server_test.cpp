// The real vdsd with a kvt, a bdb and an hdb database answering the operations' case tables as
// a client on the wire sees them (python3-ldap3 and Net::LDAP, independent clients): every
// refusal of add, delete, modify, modify DN, bind and compare with its code, text, matched DN
// and referrals, the read controls, the no-op control and read-backs after each change; changes
// that outlive a restart; concurrent writers; searches right after each kind of change. The
// three types run one operation logic on their own stores, so a row answers differently on a
// type only where that type's DN index must (bdb renames leaves only, and the kvt DN index
// bounds an RDN's length).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "database_lines.h"
#include "user_schema.h"
#include "vdsd/backends/wire_config.h"
#include "vdsd_server.h"

namespace {

// Runs a live server against scripted LDAP clients and compares what they print, line by line,
// with tables of expected answers. A test builds the configuration for its database type, starts
// the server, hands its port to a client script and gets the printed lines back as a vector.
// AnswersOf turns a table into the lines for that type, so one script serves the three backends.
// Scripts and tables move in step: a request builds on the entries left by those before it, and
// its line must stand at the same position in the table. The database directory has to exist
// before the first start, and a restart has to come after a stop on the same server object.
const char kProgram[] = VDSD_PROGRAM_PATH;

// The user schema the tests name, a database of the type with a root DN, and access rules that
// leave the client "cn=writer" without access where each refusal needs it: no write to the
// children of ou=locked, writing but not reading below ou=blind (so no read control can be
// built there), no write to the entries cn=noentry and cn=noentry2, no write to seeAlso.
std::string TableConfig(const std::string &type) {
  // The suffix given here must be the one the script keeps in B, or its first add has nowhere to
  // go. The access lines run from narrow to wide: the last one gives cn=writer write access
  // everywhere, so the exceptions have to stand before it to take effect. With add_content_acl on,
  // an add is checked for its attributes too, which is what lets "add no attribute access" answer
  // 50 for seeAlso. The userPassword line comes first and grants anonymous auth, which the binds
  // with a password need.
  return vds_test::UserSchema() + vds_test::DatabaseLines(type, "dc=example,dc=com") +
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
constexpr char kClient[] = R"py(import sys, ldap3, ldap3.core.results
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
    n = len(body)
    if n < 128: return bytes([tag, n]) + body
    return bytes([tag, 0x81, n]) + body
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
# The tree, by the root DN.
add('add suffix', a, B, ['domain'], {'dc': 'example'})
for ou in ['people', 'locked', 'blind']:
    add('add ' + ou, a, 'ou=%s,%s' % (ou, B), ['organizationalUnit'], {'ou': ou})
add('add writer', a, 'cn=writer,' + B, ['person'], person('writer', userPassword='pw'))
add('add referral', a, 'cn=ref,' + B, ['referral', 'extensibleObject'], {'cn': 'ref', 'ref': 'ldap://other.example/ou=far,dc=other'})
add('add alias', a, 'cn=alias,' + B, ['alias', 'extensibleObject'], {'cn': 'alias', 'aliasedObjectName': P})
add('add subentry', a, 'cn=sub,' + B, ['subentry'], {'cn': 'sub', 'subtreeSpecification': '{}'})
add('add noentry', a, 'cn=noentry,' + P, ['person'], person('noentry'))
add('add victim', a, 'cn=victim,ou=locked,' + B, ['person'], person('victim'))
add('add secret', a, 'cn=secret,ou=blind,' + B, ['person'], person('secret'))
w = conn('cn=writer,' + B, 'pw')
# Add.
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
# Delete.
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
# Modify.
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
# Modify DN.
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
# Bind.
def bind(what, dn, pw):
    c = ldap3.Connection(S, user=dn, password=pw, auto_referrals=False); c.bind(); show(what, c)
bind('bind root', 'cn=admin,' + B, 'secret')
bind('bind entry', D, 'pw')
bind('bind wrong password', D, 'nope')
bind('bind missing', 'cn=none,' + B, 'pw')
bind('bind no password', 'cn=noentry,' + P, 'pw')
bind('bind moved no password', 'cn=m3,ou=blind,' + B, 'pw')
a.modify('cn=ref,' + B, {'userPassword': [(ldap3.MODIFY_ADD, ['pw'])]}, controls=[MANAGE]); show('referral password', a)
a.modify('cn=alias,' + B, {'userPassword': [(ldap3.MODIFY_ADD, ['pw'])]}); show('alias password', a)
bind('bind referral', 'cn=ref,' + B, 'pw')
bind('bind alias', 'cn=alias,' + B, 'pw')
# Compare.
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
L = 'x' * 300  # one RDN longer than a record of the kvt DN index holds
add('add rdn too long', a, 'cn=%s,%s' % (L, P), ['person'], person(L))
rename('rename rdn too long', a, 'cn=m3,ou=blind,' + B, 'cn=' + L)
compare('compare has no subordinates', w, D, 'hasSubordinates', 'TRUE')
)py";

// One answer of the table: the same on every type, or another one on bdb or hdb where set.
struct Answer {
  // The line expected on kvt, and the fallback for the other two types. It must be set in each
  // row, because AnswersOf builds a string from it whenever the type has no answer of its own, and
  // a string can't be built from null.
  const char *kvt;
  // Null means that bdb prints the same line as kvt. Rows that follow from renaming an entry with
  // children set it, as bdb refuses that rename.
  const char *bdb = nullptr;
  // Null falls back to the kvt line, not to the bdb one. A row with two strings therefore leaves
  // hdb with the first, and a row where both Berkeley DB types differ from kvt has to write the
  // text twice, as the "rdn too long" rows do.
  const char *hdb = nullptr;
};

// One row for each line the script prints, in the order it prints them; a request added to the
// script needs its row at the same place. Rows depend on earlier changes. For example, cn=mover is
// renamed to MOVER, then to m2 with the old value kept, so its cn holds MOVER and m2. The next
// rename to m3 deletes the old RDN value, m2, and so comparing with m2 gives 5 (false) while MOVER
// still gives 6 (true). Referral rows carry the rewritten target: cn=x below cn=ref becomes
// cn=x,ou=far,dc=other.
const Answer kTableAnswers[] = {
    {"add suffix 0"},
    {"add people 0"},
    {"add locked 0"},
    {"add blind 0"},
    {"add writer 0"},
    {"add referral 0"},
    {"add alias 0"},
    {"add subentry 0"},
    {"add noentry 0"},
    {"add victim 0"},
    {"add secret 0"},
    {"add schema 65 \"object class 'person' requires attribute 'sn'\""},
    {"add exists 68"},
    {"add no parent 32 matched=dc=example,dc=com"},
    {"add below referral 10 matched=cn=ref,dc=example,dc=com"
     " refs=ldap://other.example/cn=x,ou=far,dc=other"},
    {"add far below referral 10 matched=cn=ref,dc=example,dc=com"
     " refs=ldap://other.example/cn=x,ou=y,ou=far,dc=other"},
    {"add locked parent 50 \"no write access to parent\""},
    {"add below subentry 65 \"parent is a subentry\""},
    {"add below alias 33 \"parent is an alias\""},
    {"add no entry access 50 \"no write access to entry\""},
    {"add no attribute access 50 \"no write access to attribute\""},
    {"add assertion 122"},
    {"add noop 16654"},
    {"add post-read denied 80 \"post-read control failed\""},
    {"add post-read 0"},
    {"post-read value {'result': {'cn': ['y'], 'sn': ['y']}}"},
    {"noop left nothing 32 matched=ou=people,dc=example,dc=com"},
    {"post-read failure left nothing 32 matched=ou=blind,dc=example,dc=com"},
    {"added 6"},
    {"delete missing 32 matched=ou=people,dc=example,dc=com"},
    {"delete missing parent 32 matched=dc=example,dc=com"},
    {"delete below referral 10 matched=cn=ref,dc=example,dc=com"
     " refs=ldap://other.example/cn=none,ou=far,dc=other"},
    {"delete locked parent 50 \"no write access to parent\""},
    {"delete suffix 50"},
    {"delete assertion 122"},
    {"delete no entry access 50 \"no write access to entry\""},
    {"delete referral 10 matched=cn=ref,dc=example,dc=com"
     " refs=ldap://other.example/ou=far,dc=other"},
    {"delete non-leaf 66 \"subordinate objects must be deleted first\""},
    {"delete pre-read denied 80 \"pre-read control failed\""},
    {"delete noop 16654"},
    {"noop kept entry 6"},
    {"delete pre-read 0"},
    {"pre-read value {'result': {'sn': ['y']}}"},
    {"pre-read failure kept entry 6"},
    {"deleted 32 matched=ou=people,dc=example,dc=com"},
    {"add again 0"},
    {"added again 6"},
    {"modify missing 32 matched=ou=people,dc=example,dc=com"},
    {"modify below referral 10 matched=cn=ref,dc=example,dc=com"
     " refs=ldap://other.example/cn=none,ou=far,dc=other"},
    {"modify referral 10 matched=cn=ref,dc=example,dc=com"
     " refs=ldap://other.example/ou=far,dc=other"},
    {"modify referral managed 0"},
    {"modify assertion 122"},
    {"modify no attribute access 50"},
    {"modify add 0"},
    {"modify add existing 20 \"modify/add: description: value #1 already exists\""},
    {"modify add permissive 0"},
    {"modify delete absent value 16 \"modify/delete: description: no such value\""},
    {"modify delete absent attribute 16 \"modify/delete: seeAlso: no such attribute\""},
    {"modify schema 65 \"object class 'person' requires attribute 'sn'\""},
    {"modify undefined-in-class 65 \"attribute 'ou' not allowed\""},
    {"modify pre-read denied 80 \"pre-read control failed\""},
    {"modify post-read denied 80 \"post-read control failed\""},
    {"read-control failures added nothing 16"},
    {"modify noop 16654"},
    {"noop changed nothing 5"},
    {"modify read controls 0"},
    {"pre ['one', 'three', 'two'] post ['three', 'two']"},
    {"modified 6"},
    {"add mover 0"},
    {"rename missing parent 32"},
    {"rename locked parent 50 \"no write access to parent's children\""},
    {"rename missing 32 matched=ou=people,dc=example,dc=com"},
    {"rename assertion 122"},
    {"rename no entry access 50 \"no write access to old entry\""},
    {"rename referral 10 matched=cn=ref,dc=example,dc=com"
     " refs=ldap://other.example/ou=far,dc=other"},
    {"rename to missing superior 32 \"new superior not found\""},
    {"rename to locked superior 50 \"no write access to new superior's children\""},
    {"rename to alias superior 33 \"new superior is an alias\""},
    {"rename to referral superior 80 \"new superior is a referral\""},
    {"rename to referral superior managed 80 \"new superior is a referral\""},
    {"rename onto existing 68"},
    {"rename pre-read denied 80 \"pre-read control failed\""},
    {"rename post-read denied 80 \"post-read control failed\""},
    {"read-control failures kept the name 6"},
    {"rename noop 16654"},
    {"noop kept the name 6"},
    {"rename case only 0"},
    {"rename keep old 0"},
    {"post ['MOVER', 'm2']"},
    {"rename delete old 0"},
    {"old rdn gone 5"},
    {"older rdn kept 6"},
    {"old name gone 32 matched=ou=people,dc=example,dc=com"},
    {"rename move 0"},
    {"moved 6"},
    {"bind root 0"},
    {"bind entry 0"},
    {"bind wrong password 49"},
    {"bind missing 49"},
    {"bind no password 49"},
    {"bind moved no password 49"},
    {"referral password 0"},
    {"alias password 0"},
    {"bind referral 49"},
    {"bind alias 49"},
    {"compare true 6"},
    {"compare false 5"},
    {"compare missing 32 matched=ou=people,dc=example,dc=com"},
    {"compare below referral 10 matched=cn=ref,dc=example,dc=com"
     " refs=ldap://other.example/cn=none,ou=far,dc=other"},
    {"compare referral 10 matched=cn=ref,dc=example,dc=com"
     " refs=ldap://other.example/ou=far,dc=other"},
    {"compare referral managed 6"},
    {"compare hidden 32"},
    {"compare outside 32"},
    {"compare has subordinates 6"},
    // The Berkeley DB DN indices keep an RDN of any length.
    {"add rdn too long 80 \"RDN too long for the DN index\"", "add rdn too long 0",
     "add rdn too long 0"},
    {"rename rdn too long 80 \"RDN too long for the DN index\"", "rename rdn too long 0",
     "rename rdn too long 0"},
    {"compare has no subordinates 5"},
};

// Takes the table by reference to an array, so that its length N is deduced and tables of
// different sizes need no count. A table passed as a plain pointer would not compile here, which
// keeps the loop from running past the end.
template <std::size_t N>
std::vector<std::string> AnswersOf(const Answer (&answers)[N], const std::string &type) {
  // Filled with one string per row in table order, as the matchers compare by position.
  std::vector<std::string> out;
  for (const Answer &a : answers) {
    // Picks the type's own column, which may be null. For kvt, and for a type name not known here,
    // the result is null at once, so a new type would be held to the kvt answers until it gets a
    // column and a branch in this line.
    const char *own = type == "bdb" ? a.bdb : type == "hdb" ? a.hdb : nullptr;
    // Falls back to the kvt line where the type has none of its own. With the row {"done 0", "done
    // 32"}, bdb yields "done 32", while hdb finds null in its column and yields "done 0", like
    // kvt.
    out.emplace_back(own != nullptr ? own : a.kvt);
  }
  // The strings are copies, so the result doesn't depend on the table and can go straight into
  // ElementsAreArray, which fails on a missing or surplus line as well as on a different one.
  return out;
}

// Fixture whose parameter is the name of the database type. GoogleTest builds a new object for
// each combination of test and type, so a test begins with its own server object, and only a
// restart within one test sees earlier data.
class OpStoreOverTheWire : public ::testing::TestWithParam<const char *> {
 protected:
  // Makes the database directory before any test body calls Start. mkdir also fails if the
  // directory is already there, so this proves that the test doesn't begin on an older database. A
  // failed assertion in SetUp keeps the test body from running. Mode 0700 leaves the directory to
  // its owner alone.
  void SetUp() override { ASSERT_EQ(mkdir((server_.dir() + "/db").c_str(), 0700), 0); }
  // Turns the parameter into a std::string, so that the comparisons in AnswersOf are of text; with
  // the bare const char pointers, == would compare addresses.
  std::string type() const { return GetParam(); }
  // A member rather than a local of the test, because SetUp needs its directory before the body
  // runs. The same object is stopped and started again in the restart test, and its dir() is what
  // leads the second run to the data of the first.
  vds_test::VdsdServer server_{kProgram};
};

// Runs the long table in one client process against one database, without resetting anything
// between requests. The refusals are checked together with what they leave behind: after a no-op
// add or a failed read control, the script compares as the root DN, which the access rules don't
// bind, to show that nothing changed. Because of the shared state, one wrong answer early on may
// cause several further differences; look at the first one.
TEST_P(OpStoreOverTheWire, EveryAnswerOfTheUpdatesBindAndCompareAsTheClientSeesIt) {
  // ASSERT, since without a running server each later line would only fail again. The message
  // carries the server's log, where a rejected configuration line would show up.
  ASSERT_TRUE(server_.Start(TableConfig(type()))) << server_.log();
  // The script takes its port from the first argument and brings its own helpers, so it isn't
  // joined with kClientHead as others are. Its show function prints the label and the code, then
  // the text in quotes, the matched DN and the referrals, leaving out the empty ones. So "add
  // exists 68" also states that the server sent no text and no matched DN, and a server that
  // begins to send one breaks the row.
  EXPECT_THAT(vds_test::RunPythonClient(server_.dir(), kClient, server_.port()),
              ::testing::ElementsAreArray(AnswersOf(kTableAnswers, type())))
      << server_.log();
  // Checks that the server is still there and ends cleanly after all these refusals. A server that
  // died from a signal gives 128 plus the signal's number instead, as the kill test for kvt
  // expects. EXPECT is enough, as nothing follows.
  EXPECT_EQ(server_.Stop(), 0) << server_.log();
}

using backends_wire_test::kClientHead;
using backends_wire_test::PlainConfig;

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

// Asks for old and new names alike, so that both a lost change and a half-applied one show up. An
// entry that is there prints 6 and one that isn't prints 32. The value 'kept' was added to cn=p0
// before its parent was renamed, so finding it below ou=b shows that modify and rename both
// lasted. The last compare expects 5 because renaming cn=p1 also took the value p1 out of cn.
constexpr char kAfterRestart[] = R"py(
for dn in ['cn=p0,ou=b,ou=example', 'cn=renamed,ou=b,ou=example', 'cn=p3,ou=b,ou=example',
           'cn=p2,ou=b,ou=example', 'cn=p1,ou=b,ou=example', 'cn=p0,ou=a,ou=example']:
    print(dn, there(dn))
a.compare('cn=p0,ou=b,ou=example', 'description', 'kept'); print('modified', a.result['result'])
a.compare('cn=renamed,ou=b,ou=example', 'cn', 'p1'); print('old rdn', a.result['result'])
)py";

// bdb renames leaves only: ou=a keeps its name and its entries, and the delete below the new
// name finds no entry.
const Answer kBeforeRestartAnswers[] = {{"done 0", "done 32"}};
// On bdb the rename of ou=a is refused, so names below ou=b give 32 and cn=p0 is still found below
// ou=a. The rows for cn=p2 and cn=p1 need only one string, but for different reasons: on kvt and
// hdb the first was deleted and the second renamed, while on bdb there is no ou=b at all to hold
// them.
const Answer kAfterRestartAnswers[] = {
    {"cn=p0,ou=b,ou=example 6", "cn=p0,ou=b,ou=example 32"},
    {"cn=renamed,ou=b,ou=example 6", "cn=renamed,ou=b,ou=example 32"},
    {"cn=p3,ou=b,ou=example 6", "cn=p3,ou=b,ou=example 32"},
    {"cn=p2,ou=b,ou=example 32"},
    {"cn=p1,ou=b,ou=example 32"},
    {"cn=p0,ou=a,ou=example 32", "cn=p0,ou=a,ou=example 6"},
    {"modified 6", "modified 32"},
    {"old rdn 5", "old rdn 32"},
};

// Uses two client runs with a clean stop between them. The first makes the changes and the second
// only reads, so what the second one sees must have come from the database directory and not from
// the first server's memory. A kill instead of a clean stop is covered by the burst test for kvt.
TEST_P(OpStoreOverTheWire, ChangesOutliveARestart) {
  // The plain configuration uses the suffix ou=example, which both scripts assume, and the root
  // DN, so access rules play no part in this test.
  ASSERT_TRUE(server_.Start(PlainConfig(type()))) << server_.log();
  // The script prints a single line, the code of its last request, the delete of cn=p2 below ou=b.
  // That code is 0 only if the rename of ou=a went through, and 32 on bdb, where it didn't.
  // Failures of the earlier requests stay silent here and come to light in the second run.
  EXPECT_THAT(vds_test::RunPythonClient(server_.dir(), std::string(kClientHead) + kBeforeRestart,
                                        server_.port()),
              ::testing::ElementsAreArray(AnswersOf(kBeforeRestartAnswers, type())));
  // The stop must succeed before the second start: with an old process still holding the port or
  // the database, or one that ended badly, the rest would no longer test a clean restart.
  ASSERT_EQ(server_.Stop(), 0) << server_.log();
  // Starts with the same configuration and the same directory, so the server has to open the
  // existing database; an empty one would answer 32 where the table wants 6.
  ASSERT_TRUE(server_.Start(PlainConfig(type()))) << server_.log();
  // A new client process with a new connection, since the first one ended with its server. The
  // port is asked for again after the start rather than remembered from the first run.
  EXPECT_THAT(vds_test::RunPythonClient(server_.dir(), std::string(kClientHead) + kAfterRestart,
                                        server_.port()),
              ::testing::ElementsAreArray(AnswersOf(kAfterRestartAnswers, type())))
      << server_.log();
  // The second stop shows that a database which was reopened and only read also closes without an
  // error.
  EXPECT_EQ(server_.Stop(), 0) << server_.log();
}

// Net::LDAP, a second independent client, adds, changes, renames and deletes.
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

// Repeats the basic operations with a client that encodes requests and decodes answers by other
// code than ldap3, so an error that one library tolerates may show with the other. The lines are
// the same for the three types because the entry renamed here is a leaf, which bdb can rename too;
// that is why no answer table is needed.
TEST_P(OpStoreOverTheWire, NetLdapAddsChangesRenamesAndDeletes) {
  // The database is still empty when the script binds. That bind works because the root DN and its
  // password come from the configuration and not from an entry; the script then adds the suffix
  // entry itself.
  ASSERT_TRUE(server_.Start(PlainConfig(type()))) << server_.log();
  // The order matters. "compare renamed" gives 5 because deleteoldrdn removed the value perl from
  // cn=raku. "delete non-leaf" gives 66 only while cn=raku is still below the suffix, so it comes
  // before the delete of that entry. The failed modify says "no such attribute", as the entry has
  // no description at all; the big table gets "no such value" where the attribute exists without
  // the value asked for.
  EXPECT_THAT(vds_test::RunPerlClient(server_.dir(), kPerlClient, server_.port()),
              ::testing::ElementsAre(
                  "bind 0", "add suffix 0", "add 0", "add again 68", "modify 0",
                  "modify missing value 16 \"modify/delete: description: no such attribute\"",
                  "compare 6", "rename 0", "compare renamed 5",
                  "delete non-leaf 66 \"subordinate objects must be deleted first\"", "delete 0",
                  "delete again 32 matched=ou=example"))
      << server_.log();
  // A clean exit after a session by the second client library, whose way of closing its connection
  // may differ from that of ldap3.
  EXPECT_EQ(server_.Stop(), 0) << server_.log();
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

// Four writers with 30 entries each make 120 entries. Every third one, n = 0, 3 up to 27, is
// renamed as well, so a writer sends 30 adds, 30 modifies and 10 renames, 280 changes in all. The
// names carry the writer's number and never collide, so a refusal can only come from the writers
// getting in each other's way at the shared parent or in the store. The renames are of leaves,
// which keeps the answers alike on the three types.
TEST_P(OpStoreOverTheWire, ConcurrentWritersAllLand) {
  // No type gets extra settings for concurrency here; the writers have to get along with the plain
  // configuration.
  ASSERT_TRUE(server_.Start(PlainConfig(type()))) << server_.log();
  // The three lines cover each other. "codes [0]" means that no client saw anything but success,
  // so a conflict between writers has to be settled inside the server and not be handed to the
  // client as a busy or failed answer. A writer thread that died of an exception would leave no
  // codes behind, but its entries would then be counted in "missing". That count compares the
  // description under the final name, and so checks add, modify and rename at once.
  EXPECT_THAT(vds_test::RunPythonClient(server_.dir(), std::string(kClientHead) + kConcurrent,
                                        server_.port()),
              ::testing::ElementsAre("codes [0]", "missing 0", "parent 6"))
      << server_.log();
  // Reached after the four writers have been joined in the script, so the stop doesn't interrupt
  // any of their requests.
  EXPECT_EQ(server_.Stop(), 0) << server_.log();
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

// bdb renames leaves only: the subtree keeps its name and its place below ou=a.
const Answer kSearchAnswers[] = {
    {"added 0 cn=ann"},
    {"added value 0 cn=ann"},
    {"replaced old 0 -"},
    {"replaced new 0 cn=ann"},
    {"deleted value 0 -"},
    {"kept value 0 cn=ann"},
    {"failed list left no key 0 -"},
    {"renamed old 0 -"},
    {"renamed new 0 cn=anna"},
    {"deleted 0 -"},
    {"renamed subtree from the top 0 cn=p0 cn=p1 cn=p2 cn=p3 cn=p4 cn=p5 cn=p6 cn=p7 cn=p8"},
    {"renamed subtree from its parent 0 cn=p0 cn=p1 cn=p2 cn=p3 cn=p4 cn=p5 cn=p6 cn=p7 cn=p8 "
     "ou=a ou=sub2",
     "renamed subtree from its parent 0 cn=p0 cn=p1 cn=p2 cn=p3 cn=p4 cn=p5 cn=p6 cn=p7 cn=p8 "
     "ou=a ou=sub"},
    {"moved subtree 0 cn=p0 cn=p1 cn=p2 cn=p3 cn=p4 cn=p5 cn=p6 cn=p7 cn=p8", "moved subtree 32 -"},
    {"old parent 0 ou=a",
     "old parent 0 cn=p0 cn=p1 cn=p2 cn=p3 cn=p4 cn=p5 cn=p6 cn=p7 cn=p8 ou=a ou=sub"},
    {"one level 0 ou=sub2", "one level 0 -"},
    {"hasSubordinates ou=a=['FALSE'] ou=b=['TRUE'] ou=example=['TRUE'] ou=sub2=['TRUE']",
     "hasSubordinates ou=a=['TRUE'] ou=b=['FALSE'] ou=example=['TRUE'] ou=sub=['TRUE']"},
};

// Checks reads after writes on one connection, where a stale index key or a wrong count of
// subordinates would give a wrong list of names. Searches for the old value and the new value go
// in pairs, since a key that was left behind and a key that was never written are different
// errors. The subtree part ends with hasSubordinates, which after the move must be false for ou=a
// and true for ou=b, and the other way round on bdb.
TEST_P(OpStoreOverTheWire, ASearchRightAfterEachKindOfChangeFindsWhatItShould) {
  // The index line is appended to the plain configuration and so falls to the database at its end.
  // It is set before the first add, so the keys are written by the changes under test and not by a
  // later indexing run. It names the attributes that the script searches by value; ou is left out,
  // and the last search, (ou=*), has to work without an index.
  ASSERT_TRUE(server_.Start(PlainConfig(type()) + "index objectClass,cn,sn,description eq\n"))
      << server_.log();
  // A search prints its code and the first RDNs in sorted order, or "-" if nothing was found, so
  // the order in which the server returns entries doesn't matter. The "failed list" row gives "-"
  // because adding sn jones a second time fails and must undo the description added before it in
  // the same modify. A subtree search includes its base: from ou=a it finds nine people, ou=sub2
  // and ou=a itself. The one-level search leaves the base out and gives ou=sub2 alone. On bdb the
  // moved base doesn't exist, hence 32.
  EXPECT_THAT(vds_test::RunPythonClient(server_.dir(), kSearches, server_.port()),
              ::testing::ElementsAreArray(AnswersOf(kSearchAnswers, type())))
      << server_.log();
  // Stops the server while its database holds the renamed and moved subtree, so closing it with
  // these changes in place is covered too.
  EXPECT_EQ(server_.Stop(), 0) << server_.log();
}

// Runs the five tests once per type, 15 cases in all. The strings do double duty: they select the
// database in the configuration and the column in AnswersOf, so they must match the names compared
// there. The lambda uses the type as the suffix of the test name, as in
// ChangesOutliveARestart/kvt, in place of a bare index; GoogleTest needs these suffixes to be
// unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Types, OpStoreOverTheWire, ::testing::Values("kvt", "bdb", "hdb"),
                         [](const auto &info) { return std::string(info.param); });

}  // namespace
