// The real vdsd on a kvt database filled beforehand with a generated directory of 10,001
// entries (9,980 users in ten departments, aliases, a subentry, a referral); python3-ldap3, an
// independent client (and Net::LDAP for the children scope), searches it in every scope with indexed and unindexed filters, pages,
// limits, aliases and subentries, and gets a large answer whole and in order; access rules
// changed through cn=config while a large answer waits for a slow reader hold for the entries
// checked after the change.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "vdsd/backends/kvt/kvt_fill_schema.h"
#include "vdsd_server.h"

namespace {

const char kProgram[] = VDSD_PROGRAM_PATH;
const char kFill[] = KVT_FILL_PATH;
constexpr int kUsers = 9980;

const std::string kConfig = KvtFillSchema() +
    "sizelimit unlimited\n"
    "database kvt\n"
    "suffix \"dc=example,dc=com\"\n"
    "directory %DIR%/db\n"
    "maxsize 268435456\n"
    "index objectClass eq\n"
    "index uid eq,sub\n"
    "index cn eq,sub,pres\n"
    "index sn eq\n"
    "index uidNumber eq\n"
    "index mail pres\n";

// Fills the database of the configuration (its %DIR% the server's directory) with the users.
void Fill(const vds_test::VdsdServer &server, const std::string &config, int users) {
  std::string filled = config;
  for (std::size_t at; (at = filled.find("%DIR%")) != std::string::npos;)
    filled.replace(at, 5, server.dir());
  const std::string conf_path = server.dir() + "/fill.conf";
  std::ofstream(conf_path) << filled;
  const std::string fill = std::string(kFill) + " " + conf_path + " " + std::to_string(users) +
                           " > " + server.dir() + "/fill.log 2>&1";
  ASSERT_EQ(std::system(fill.c_str()), 0) << fill;
}

// Each step prints one line: its name, the result code, the number of entries (and of
// references when there are any), and for short answers the DNs in order.
constexpr char kClient[] = R"(import sys, ldap3
from ldap3 import BASE, LEVEL, SUBTREE
S = ldap3.Server('127.0.0.1', port=int(sys.argv[1]), get_info=ldap3.NONE)
c = ldap3.Connection(S, auto_bind=True, auto_referrals=False, raise_exceptions=False)
B = 'dc=example,dc=com'
P = 'ou=people,' + B
PAGED = '1.2.840.113556.1.4.319'
SUBENTRIES = ('1.3.6.1.4.1.4203.1.10.1', True, b'\x01\x01\xff')
MANAGE = ('2.16.840.1.113730.3.4.2', True, None)
def run(base, flt, scope=SUBTREE, deref=ldap3.DEREF_NEVER, **kw):
    c.search(base, flt, search_scope=scope, attributes=['1.1'], dereference_aliases=deref, **kw)
    entries = [r['dn'] for r in c.response if r['type'] == 'searchResEntry']
    refs = [r for r in c.response if r['type'] == 'searchResRef']
    return entries, refs
def show(name, base, flt, scope=SUBTREE, listing=False, **kw):
    entries, refs = run(base, flt, scope, **kw)
    line = '%s %d %d' % (name, c.result['result'], len(entries))
    if refs:
        line += ' refs=%d' % len(refs)
    if c.result.get('message'):
        line += ' "%s"' % c.result['message']
    if c.result.get('dn'):
        line += ' matched=%s' % c.result['dn']
    if listing:
        line += ' ' + ' '.join(entries)
    print(line)
def cookie():
    return c.result['controls'][PAGED]['value']['cookie']

show('base', 'uid=user42,ou=dept2,' + P, '(objectClass=*)', BASE, True)
show('one', P, '(objectClass=*)', LEVEL)
show('subtree', 'ou=dept3,' + P, '(objectClass=*)')
# A large answer, in pieces of many entries: every entry once, in the order of their IDs.
c.search('ou=dept3,' + P, '(objectClass=*)', attributes=['*'])
got = [r['dn'] for r in c.response if r['type'] == 'searchResEntry']
want = ['ou=dept3,' + P] + ['uid=user%d,ou=dept3,%s' % (n, P) for n in range(3, 9980, 10)]
print('subtree-in-order', c.result['result'], got == want)
show('all', B, '(objectClass=*)')
show('missing', 'ou=nobody,' + B, '(objectClass=*)')
show('eq-indexed', B, '(uid=user1234)', listing=True)
show('eq-unindexed', B, '(employeeNumber=1234)', listing=True)
show('eq-none', B, '(uid=nobody)')
show('sub-initial', B, '(uid=user123*)')
show('sub-final', B, '(uid=*999)')
show('sub-any', B, '(cn=*ser 99*)')
show('sub-unindexed', B, '(mail=user12*)')
show('oc-any-case', 'ou=dept5,' + P, '(objectClass=TESTaccount)')
show('pres-indexed', 'ou=dept5,' + P, '(mail=*)')
show('pres-unindexed', 'ou=dept5,' + P, '(employeeNumber=*)')
show('ge-indexed', B, '(uidNumber>=19975)')
show('le-indexed', B, '(uidNumber<=10002)', listing=True)
show('le-unindexed', B, '(gidNumber<=0)')
show('and', B, '(&(sn=Surname7)(uidNumber>=19000))')
show('or', B, '(|(uid=user5)(uid=user6)(employeeNumber=77))')
show('not', B, '(&(objectClass=testAccount)(!(gidNumber>=1))(sn=Surname0))')
show('size-limit', 'ou=dept2,' + P, '(objectClass=testAccount)', size_limit=5)

# Pages of 400 over 998 users, then the two refused cookies.
pages, first = [], None
entries, refs = run('ou=dept1,' + P, '(objectClass=testAccount)', paged_size=400)
pages.append(len(entries)); first = cookie()
second = None
while cookie():
    last = cookie()
    entries, refs = run('ou=dept1,' + P, '(objectClass=testAccount)', paged_size=400,
                        paged_cookie=last)
    pages.append(len(entries))
    if second is None: second = cookie()
print('paged', c.result['result'], ' '.join(str(n) for n in pages), 'last-cookie=%d' % len(cookie()))
run('ou=dept1,' + P, '(objectClass=testAccount)', paged_size=400)
run('ou=dept1,' + P, '(objectClass=testAccount)', paged_size=400, paged_cookie=cookie())
now = cookie()
run('ou=dept1,' + P, '(objectClass=testAccount)', paged_size=400, paged_cookie=first)
print('cookie-old', c.result['result'], c.result['message'])
larger = (int.from_bytes(now, sys.byteorder) + 1).to_bytes(8, sys.byteorder)
run('ou=dept1,' + P, '(objectClass=testAccount)', paged_size=400, paged_cookie=larger)
print('cookie-larger', c.result['result'], c.result['message'])

show('aliases-never', 'ou=aliases,' + B, '(objectClass=*)', LEVEL)
show('aliases-searching', 'ou=aliases,' + B, '(objectClass=testAccount)',
     deref=ldap3.DEREF_SEARCH)
show('aliases-searching-one', 'ou=aliases,' + B, '(uid=user7)', LEVEL,
     listing=True, deref=ldap3.DEREF_SEARCH)
show('alias-finding', 'cn=to-dept3,ou=aliases,' + B, '(objectClass=*)', LEVEL,
     deref=ldap3.DEREF_BASE)
show('alias-finding-below', 'uid=user13,cn=to-dept3,ou=aliases,' + B, '(objectClass=*)', BASE,
     listing=True, deref=ldap3.DEREF_BASE)
show('alias-loop', 'cn=loop-a,ou=aliases,' + B, '(objectClass=*)', BASE, deref=ldap3.DEREF_BASE)
show('alias-nowhere', 'cn=to-nowhere,ou=aliases,' + B, '(objectClass=*)', BASE,
     deref=ldap3.DEREF_BASE)
show('subentries-hidden', B, '(objectClass=subentry)')
show('subentries-asked', B, '(objectClass=*)', listing=True, controls=[SUBENTRIES])
show('subentry-base', 'cn=policy,' + B, '(objectClass=*)', BASE)
show('referral-base', 'ou=remote,' + B, '(objectClass=*)', BASE)
show('referral-managed', 'ou=remote,' + B, '(objectClass=*)', BASE, controls=[MANAGE])
show('referral-in-one', B, '(ou=remote)', LEVEL)

# The children scope, which python3-ldap3 does not send, from Net::LDAP.
import subprocess
PERL = r"""use Net::LDAP;
my $l = Net::LDAP->new('127.0.0.1', port => $ARGV[0]) or die "connect: $@";
my $m = $l->search(base => 'ou=dept3,ou=people,dc=example,dc=com', scope => 'children',
                   filter => '(objectClass=*)', attrs => ['1.1']);
print 'children ', $m->code, ' ', scalar($m->entries), "\n";
"""
sys.stdout.flush()
subprocess.run(['/usr/bin/perl', '-e', PERL, sys.argv[1]])
)";

TEST(KvtSearchServer, AnIndependentClientSearchesAGeneratedDirectory) {
  vds_test::VdsdServer server(kProgram);
  ASSERT_EQ(mkdir((server.dir() + "/db").c_str(), 0700), 0);
  ASSERT_NO_FATAL_FAILURE(Fill(server, kConfig, kUsers));

  ASSERT_TRUE(server.Start(kConfig)) << server.log();
  const std::string d3 = "ou=dept3,ou=people,dc=example,dc=com";
  EXPECT_THAT(
      vds_test::RunPythonClient(server.dir(), kClient, server.port()),
      ::testing::ElementsAre(
          "base 0 1 uid=user42,ou=dept2,ou=people,dc=example,dc=com",
          "one 0 10",
          "subtree 0 999",
          "subtree-in-order 0 True",
          // Everything but the subentry, with the referral as a reference (as in every
          // subtree search from the suffix below).
          "all 0 9999 refs=1",
          "missing 32 0 matched=dc=example,dc=com",
          "eq-indexed 0 1 refs=1 uid=user1234,ou=dept4,ou=people,dc=example,dc=com",
          "eq-unindexed 0 1 refs=1 uid=user1234,ou=dept4,ou=people,dc=example,dc=com",
          "eq-none 0 0 refs=1",
          "sub-initial 0 11 refs=1",
          "sub-final 0 9 refs=1",
          "sub-any 0 91 refs=1",
          "sub-unindexed 0 111 refs=1",
          "oc-any-case 0 998",
          "pres-indexed 0 998",
          "pres-unindexed 0 998",
          "ge-indexed 0 5 refs=1",
          "le-indexed 0 3 refs=1 uid=user0,ou=dept0,ou=people,dc=example,dc=com "
          "uid=user1,ou=dept1,ou=people,dc=example,dc=com "
          "uid=user2,ou=dept2,ou=people,dc=example,dc=com",
          "le-unindexed 0 200 refs=1",
          "and 0 10 refs=1",
          "or 0 3 refs=1",
          "not 0 100 refs=1",
          "size-limit 4 5",
          "paged 0 400 400 198 last-cookie=0",
          "cookie-old 53 paged results cookie is invalid or old",
          "cookie-larger 2 paged results cookie is invalid",
          "aliases-never 0 5",
          // The department's users through one alias, user7 through another; the broken
          // and looping aliases are passed over.
          "aliases-searching 0 999",
          "aliases-searching-one 0 1 uid=user7,ou=dept7,ou=people,dc=example,dc=com",
          "alias-finding 0 998",
          "alias-finding-below 0 1 uid=user13," + d3,
          "alias-loop 33 0 \"circular alias\" matched=cn=loop-a,ou=aliases,dc=example,dc=com",
          "alias-nowhere 33 0 \"aliasedObject not found\" "
          "matched=cn=to-nowhere,ou=aliases,dc=example,dc=com",
          "subentries-hidden 0 0 refs=1",
          "subentries-asked 0 1 cn=policy,dc=example,dc=com",
          "subentry-base 0 1",
          "referral-base 10 0 matched=ou=remote,dc=example,dc=com",
          "referral-managed 0 1",
          "referral-in-one 0 0 refs=1", "children 0 998"))
      << server.log();
  EXPECT_EQ(server.Stop(), 0) << server.log();
}

}  // namespace

namespace {

// The unchecked size limit refuses searches with more candidates than it allows, before any
// entry is read (substring keys of "user1" hold every user: 300 candidates); a range stops
// walking its index past the limit and is refused the same way.
constexpr char kLimitClient[] = R"(import sys, ldap3
S = ldap3.Server('127.0.0.1', port=int(sys.argv[1]), get_info=ldap3.NONE)
c = ldap3.Connection(S, auto_bind=True, raise_exceptions=False)
for f in ['(uid=user12)', '(uid=user1*)', '(uidNumber>=10000)', '(uidNumber>=10295)']:
    c.search('dc=example,dc=com', f, attributes=['1.1'], dereference_aliases=ldap3.DEREF_NEVER)
    print(f, c.result['result'], len([r for r in c.response if r['type'] == 'searchResEntry']))
)";

TEST(KvtSearchServer, TheUncheckedLimitRefusesBroadSearches) {
  vds_test::VdsdServer server(kProgram);
  ASSERT_EQ(mkdir((server.dir() + "/db").c_str(), 0700), 0);
  const std::string config = std::string(kConfig) + "sizelimit size.unchecked=100\n";
  ASSERT_NO_FATAL_FAILURE(Fill(server, config, 300));
  ASSERT_TRUE(server.Start(config)) << server.log();
  EXPECT_THAT(vds_test::RunPythonClient(server.dir(), kLimitClient, server.port()),
              ::testing::ElementsAre("(uid=user12) 0 1", "(uid=user1*) 11 0",
                                     "(uidNumber>=10000) 11 0", "(uidNumber>=10295) 0 5"))
      << server.log();
  EXPECT_EQ(server.Stop(), 0) << server.log();
}

}  // namespace

namespace {

// A slow reader asks for every user in one search and reads nothing for a while, so that the
// server fills the socket and waits; meanwhile another connection changes the database's rules
// through cn=config to hide sn; then the slow reader takes the whole answer. It prints the
// modify's result, the search's result, whether its users are every user once in the order of
// a fresh search, and how many came before the first without sn and after it, and whether any
// after it still had sn.
constexpr char kRulesChangeClient[] = R"(import sys, socket, time, ldap3
port = int(sys.argv[1])
B = 'ou=people,dc=example,dc=com'
def tlv(tag, body):
    n = len(body)
    if n < 128:
        return bytes([tag, n]) + body
    k = (n.bit_length() + 7) // 8
    return bytes([tag, 0x80 | k]) + n.to_bytes(k, 'big') + body
def octets(text):
    return tlv(0x04, text.encode())
def length(b, i):
    n = b[i]
    if n < 128:
        return n, i + 1
    k = n & 0x7f
    return int.from_bytes(b[i + 1:i + 1 + k], 'big'), i + 1 + k
def element(b, i):  # tag, start of the body, end
    n, at = length(b, i + 1)
    return b[i], at, at + n
search = tlv(0x63, octets(B) + tlv(0x0a, b'\x02') + tlv(0x0a, b'\x00') + tlv(0x02, b'\x00') +
             tlv(0x02, b'\x00') + tlv(0x01, b'\x00') +
             tlv(0xa3, octets('objectClass') + octets('testAccount')) +
             tlv(0x30, octets('*')))
slow = socket.socket()
slow.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
slow.connect(('127.0.0.1', port))
slow.sendall(tlv(0x30, tlv(0x02, b'\x01') + search))
time.sleep(2)
S = ldap3.Server('127.0.0.1', port=port, get_info=ldap3.NONE)
c = ldap3.Connection(S, 'cn=config', 'secret', auto_bind=True, raise_exceptions=False,
                     receive_timeout=60)
c.modify('vdcDatabase={1}kvt,cn=config',
         {'vdcAccess': [(ldap3.MODIFY_REPLACE, ['to attrs=sn by * none', 'to * by * read'])]})
print('modify', c.result['result'])
buf, entries, code = b'', [], None
while code is None:
    data = slow.recv(1 << 16)
    if not data:
        break
    buf += data
    while len(buf) > 6:
        tag, body, end = element(buf, 0)
        if end > len(buf):
            break
        _, _, at = element(buf, body)  # the message ID
        op, op_body, _ = element(buf, at)
        if op == 0x64:
            _, dn_body, dn_end = element(buf, op_body)
            _, attrs, attrs_end = element(buf, dn_end)
            names = set()
            while attrs < attrs_end:
                _, one, one_end = element(buf, attrs)
                _, name, name_end = element(buf, one)
                names.add(buf[name:name_end].decode().lower())
                attrs = one_end
            entries.append((buf[dn_body:dn_end].decode(), 'sn' in names))
        elif op == 0x65:
            _, enum, enum_end = element(buf, op_body)
            code = int.from_bytes(buf[enum:enum_end], 'big')
        buf = buf[end:]
print('search', code)
c.search(B, '(objectClass=testAccount)', attributes=['1.1'])
fresh = [r['dn'] for r in c.response if r['type'] == 'searchResEntry']
print('every-user-once-in-order', [dn for dn, _ in entries] == fresh and len(fresh) > 0)
first = next((i for i, (_, sn) in enumerate(entries) if not sn), len(entries))
print('with-sn-before', first > 0, 'without-sn-after', len(entries) - first > 0,
      'sn-after-the-change', any(sn for _, sn in entries[first:]))
)";

TEST(KvtSearchServer, RulesChangedDuringAnAnswerHoldForTheEntriesCheckedAfterTheChange) {
  vds_test::VdsdServer server(kProgram);
  server.set_debug("0");
  for (const char *d : {"/db", "/cfg"})
    ASSERT_EQ(mkdir((server.dir() + d).c_str(), 0700), 0);
  std::string config = kConfig + "access to * by * read\n";
  config.insert(config.find("database kvt\n"), "database config\nrootpw secret\n");
  // About 10 MB of answer, more than the loopback connection holds (3 MB here).
  ASSERT_NO_FATAL_FAILURE(Fill(server, config, 4 * kUsers));
  ASSERT_TRUE(server.Start(config, {"-F", server.dir() + "/cfg"})) << server.log();
  EXPECT_THAT(vds_test::RunPythonClient(server.dir(), kRulesChangeClient, server.port()),
              ::testing::ElementsAre("modify 0", "search 0", "every-user-once-in-order True",
                                     "with-sn-before True without-sn-after True "
                                     "sn-after-the-change False"))
      << server.log();
  EXPECT_EQ(server.Stop(), 0) << server.log();
}

}  // namespace
