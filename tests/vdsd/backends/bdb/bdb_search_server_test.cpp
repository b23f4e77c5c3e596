// The real vdsd with a kvt, a bdb and an hdb database answering one search case table over the
// wire (python3-ldap3): scopes, filters, a missing base, limits, subentries and referrals give
// the same answers on the three types. Then, per Berkeley DB type, subtree searches racing
// writers of the same entries all end, each with a complete answer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

#include "vdsd_server.h"

namespace {

const char kProgram[] = VDSD_PROGRAM_PATH;

const std::string kSchema =
    "attributetype ( 2.5.4.4 NAME ( 'sn' 'surname' ) SUP name )\n"
    "attributetype ( 2.5.4.11 NAME ( 'ou' 'organizationalUnitName' ) SUP name )\n"
    "objectclass ( 2.5.6.5 NAME 'organizationalUnit' SUP top STRUCTURAL MUST ou MAY description )\n"
    "objectclass ( 2.5.6.6 NAME 'person' SUP top STRUCTURAL MUST ( sn $ cn ) "
    "MAY ( userPassword $ description $ seeAlso ) )\n";

std::string Config(const std::string &type) {
  return kSchema + "database " + type +
         "\nsuffix ou=example\ndirectory %DIR%/db\nrootdn cn=admin,ou=example\nrootpw secret\n"
         "index objectClass eq\nindex cn eq,sub\n";
}

constexpr char kClientHead[] = R"py(import sys, threading, ldap3
from ldap3 import BASE, LEVEL, SUBTREE
S = ldap3.Server('127.0.0.1', port=int(sys.argv[1]), get_info=ldap3.NONE)
def admin():
    c = ldap3.Connection(S, user='cn=admin,ou=example', password='secret', auto_referrals=False,
                         raise_exceptions=False)
    c.bind()
    return c
a = admin()
B = 'ou=example'
def person(c, dn, **more):
    cn = dn.split(',')[0][3:]
    d = {'cn': cn, 'sn': 'S' + cn[-1]}; d.update(more)
    return c.add(dn, ['person'], d)
)py";

// Each step prints its name, result code, entry count (and references), the message and
// matched DN when there are any, and for listings the DNs sorted.
constexpr char kTable[] = R"py(
SUBENTRIES = ('1.3.6.1.4.1.4203.1.10.1', True, b'\x01\x01\xff')
MANAGE = ('2.16.840.1.113730.3.4.2', True, None)
a.add(B, ['organizationalUnit'], {'ou': 'example'})
for d in range(3):
    a.add('ou=d%d,%s' % (d, B), ['organizationalUnit'], {'ou': 'd%d' % d})
    for n in range(10):
        person(a, 'cn=u%d%d,ou=d%d,%s' % (d, n, d, B), description='n%d' % n)
a.add('ou=remote,' + B, ['referral', 'extensibleObject'], {'ou': 'remote', 'ref': 'ldap://other.example/ou=far'})
a.add('cn=policy,' + B, ['subentry'], {'cn': 'policy', 'subtreeSpecification': '{}'})
c = admin()
def show(name, base, flt, scope=SUBTREE, listing=False, **kw):
    c.search(base, flt, search_scope=scope, attributes=['1.1'], dereference_aliases=ldap3.DEREF_NEVER, **kw)
    entries = sorted(r['dn'] for r in c.response if r['type'] == 'searchResEntry')
    refs = [r for r in c.response if r['type'] == 'searchResRef']
    line = '%s %d %d' % (name, c.result['result'], len(entries))
    if refs: line += ' refs=%d' % len(refs)
    if c.result.get('message'): line += ' "%s"' % c.result['message']
    if c.result.get('dn'): line += ' matched=%s' % c.result['dn']
    if listing: line += ' ' + ' '.join(entries)
    print(line)
show('base', 'cn=u12,ou=d1,' + B, '(objectClass=*)', BASE, True)
show('base-no-match', 'cn=u12,ou=d1,' + B, '(cn=other)', BASE)
show('one', B, '(objectClass=*)', LEVEL, True)
show('one-leaf', 'cn=u12,ou=d1,' + B, '(objectClass=*)', LEVEL)
show('subtree', 'ou=d2,' + B, '(objectClass=*)')
show('all', B, '(objectClass=*)')
show('missing', 'ou=nobody,' + B, '(objectClass=*)')
show('missing-deep', 'cn=x,ou=nobody,ou=d1,' + B, '(objectClass=*)')
show('eq', B, '(cn=u21)', listing=True)
show('eq-unindexed', B, '(description=n7)')
show('sub', B, '(cn=u1*)')
show('pres', 'ou=d0,' + B, '(sn=*)')
show('and', B, '(&(sn=S3)(description=n3))')
show('or', B, '(|(cn=u00)(cn=u11)(description=n9))')
show('not', 'ou=d1,' + B, '(!(sn=S1))')
show('size-limit', B, '(objectClass=person)', size_limit=4)
show('size-enough', 'ou=d1,' + B, '(objectClass=person)', size_limit=10)
show('subentries-hidden', B, '(objectClass=subentry)')
show('subentries-asked', B, '(objectClass=*)', listing=True, controls=[SUBENTRIES])
show('subentry-base', 'cn=policy,' + B, '(objectClass=*)', BASE)
show('referral-base', 'ou=remote,' + B, '(objectClass=*)', BASE)
show('referral-below', 'cn=x,ou=remote,' + B, '(objectClass=*)', BASE)
show('referral-managed', 'ou=remote,' + B, '(objectClass=*)', BASE, controls=[MANAGE])
show('referral-in-one', B, '(ou=remote)', LEVEL)
a.delete('cn=u05,ou=d0,' + B)
show('after-delete', 'ou=d0,' + B, '(objectClass=person)')
a.modify_dn('cn=u06,ou=d0,' + B, 'cn=u66')
show('after-rename', 'ou=d0,' + B, '(cn=u66)', listing=True)
)py";

class SearchOverTheWire : public ::testing::TestWithParam<const char *> {
 protected:
  void SetUp() override { ASSERT_EQ(mkdir((server_.dir() + "/db").c_str(), 0700), 0); }
  vds_test::VdsdServer server_{kProgram};
};

TEST_P(SearchOverTheWire, EverySearchAnswerIsTheSameOnEachType) {
  ASSERT_TRUE(server_.Start(Config(GetParam()))) << server_.log();
  EXPECT_THAT(
      vds_test::RunPythonClient(server_.dir(), std::string(kClientHead) + kTable, server_.port()),
      ::testing::ElementsAre(
          "base 0 1 cn=u12,ou=d1,ou=example", "base-no-match 0 0",
          "one 0 3 refs=1 ou=d0,ou=example ou=d1,ou=example ou=d2,ou=example", "one-leaf 0 0",
          "subtree 0 11", "all 0 34 refs=1", "missing 32 0 matched=ou=example",
          "missing-deep 32 0 matched=ou=d1,ou=example", "eq 0 1 refs=1 cn=u21,ou=d2,ou=example",
          "eq-unindexed 0 3 refs=1", "sub 0 10 refs=1", "pres 0 10", "and 0 3 refs=1",
          "or 0 5 refs=1", "not 0 10", "size-limit 4 4", "size-enough 0 10",
          "subentries-hidden 0 0 refs=1", "subentries-asked 0 1 cn=policy,ou=example",
          "subentry-base 0 1", "referral-base 10 0 matched=ou=remote,ou=example",
          "referral-below 10 0 matched=ou=remote,ou=example", "referral-managed 0 1",
          "referral-in-one 0 0 refs=1", "after-delete 0 9",
          "after-rename 0 1 cn=u66,ou=d0,ou=example"))
      << server_.log();
  EXPECT_EQ(server_.Stop(), 0) << server_.log();
}

INSTANTIATE_TEST_SUITE_P(Types, SearchOverTheWire, ::testing::Values("kvt", "bdb", "hdb"),
                         [](const auto &info) { return std::string(info.param); });

// The candidates a search reads, as the trace lines show them: an indexed equality leaves the
// matching entry and the referral object (kept for its continuation reference), an unindexed
// one every entry of the scope (the DN index's scope on bdb and hdb; all IDs on kvt, which
// tests the scope as it walks).
constexpr char kCandidates[] = R"py(
a.add(B, ['organizationalUnit'], {'ou': 'example'})
for d in range(2):
    a.add('ou=d%d,%s' % (d, B), ['organizationalUnit'], {'ou': 'd%d' % d})
    for n in range(10):
        person(a, 'cn=u%d%d,ou=d%d,%s' % (d, n, d, B), description='n%d' % n)
a.add('ou=remote,' + B, ['referral', 'extensibleObject'], {'ou': 'remote', 'ref': 'ldap://other.example/ou=far'})
for base, flt in ((B, '(cn=u12)'), ('ou=d1,' + B, '(description=n7)')):
    a.search(base, flt, attributes=['1.1'], dereference_aliases=ldap3.DEREF_NEVER)
    print(a.result['result'], len([r for r in a.response if r['type'] == 'searchResEntry']))
)py";

struct CandidateLines {
  const char *type;
  const char *indexed;
  const char *unindexed;
};

class CandidatesOverTheWire : public ::testing::TestWithParam<CandidateLines> {
 protected:
  void SetUp() override { ASSERT_EQ(mkdir((server_.dir() + "/db").c_str(), 0700), 0); }
  vds_test::VdsdServer server_{kProgram};
};

TEST_P(CandidatesOverTheWire, AnIndexedFilterNarrowsTheCandidatesAndAnUnindexedOneDoesNot) {
  const CandidateLines &c = GetParam();
  server_.set_debug("1");  // the trace lines
  ASSERT_TRUE(server_.Start(Config(c.type))) << server_.log();
  EXPECT_THAT(vds_test::RunPythonClient(server_.dir(), std::string(kClientHead) + kCandidates,
                                        server_.port()),
              ::testing::ElementsAre("0 1", "0 1"));
  EXPECT_EQ(server_.Stop(), 0);
  const std::string log = server_.log();
  EXPECT_NE(log.find(c.indexed), std::string::npos) << c.indexed;
  EXPECT_NE(log.find(c.unindexed), std::string::npos) << c.unindexed;
}

INSTANTIATE_TEST_SUITE_P(
    Types, CandidatesOverTheWire,
    ::testing::Values(
        CandidateLines{"kvt", "kvt_search_candidates: id=2 first=16 last=24\n",
                       "kvt_search_candidates: id=-1 first=1 last=-1\n"},
        // The eleven entries of ou=d1 (IDs 13 to 23) make a range.
        CandidateLines{"bdb", "bdb_search_candidates: id=2 first=16 last=24\n",
                       "bdb_search_candidates: id=-1 first=13 last=23\n"},
        CandidateLines{"hdb", "bdb_search_candidates: id=2 first=16 last=24\n",
                       "bdb_search_candidates: id=-1 first=13 last=23\n"}),
    [](const auto &info) { return std::string(info.param.type); });

// Four connections modify entries of one subtree while four more search it: their entry locks
// conflict, yet every search ends with success and every one of the 40 entries.
constexpr char kRace[] = R"py(
a.add(B, ['organizationalUnit'], {'ou': 'example'})
a.add('ou=p,' + B, ['organizationalUnit'], {'ou': 'p'})
for n in range(40): person(a, 'cn=e%d,ou=p,%s' % (n, B))
bad = []
def write(t):
    c = admin()
    for i in range(15):
        n = t * 10 + i % 10
        c.modify('cn=e%d,ou=p,%s' % (n, B), {'description': [(ldap3.MODIFY_REPLACE, ['v%d' % i])]})
        if c.result['result'] != 0: bad.append(('modify', c.result['result']))
def search(t):
    c = admin()
    for i in range(10):
        c.search('ou=p,' + B, '(objectClass=person)', attributes=['cn'])
        got = [r for r in c.response if r['type'] == 'searchResEntry']
        if c.result['result'] != 0 or len(got) != 40: bad.append(('search', c.result['result'], len(got)))
threads = [threading.Thread(target=write, args=(t,)) for t in range(4)] + \
          [threading.Thread(target=search, args=(t,)) for t in range(4)]
for t in threads: t.start()
for t in threads: t.join(120)
print('alive', sum(1 for t in threads if t.is_alive()))
print('bad', bad)
)py";

class SearchRacingWriters : public ::testing::TestWithParam<const char *> {
 protected:
  void SetUp() override { ASSERT_EQ(mkdir((server_.dir() + "/db").c_str(), 0700), 0); }
  vds_test::VdsdServer server_{kProgram};
};

TEST_P(SearchRacingWriters, EverySearchEndsWithTheWholeSubtree) {
  ASSERT_TRUE(server_.Start(Config(GetParam()))) << server_.log();
  EXPECT_THAT(
      vds_test::RunPythonClient(server_.dir(), std::string(kClientHead) + kRace, server_.port()),
      ::testing::ElementsAre("alive 0", "bad []"))
      << server_.log();
  EXPECT_EQ(server_.Stop(), 0) << server_.log();
}

INSTANTIATE_TEST_SUITE_P(Types, SearchRacingWriters, ::testing::Values("bdb", "hdb"),
                         [](const auto &info) { return std::string(info.param); });

}  // namespace
