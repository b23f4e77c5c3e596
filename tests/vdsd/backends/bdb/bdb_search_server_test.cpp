// The real vdsd with a kvt, a bdb and an hdb database answering one search case table over the
// wire (python3-ldap3): scopes, filters, a missing base, limits, subentries, referrals, aliases
// (in finding and in searching, chains, a loop, a missing target) and paged results (pages of
// 1, 3 and more than the result, old, larger and short cookies, a changed request, abandoning
// with size 0) give the same answers on the three types. Then subtree searches (direct, through
// an alias, in pages) racing writers of the same entries all end, each with a complete answer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

#include "database_lines.h"
#include "user_schema.h"
#include "vdsd_server.h"

namespace {

// Starts a fresh vdsd for each database type, lets a Python script fill and query it, and compares
// the lines the script prints with a fixed list, so that the types are held to one text. A script
// is kClientHead followed by the part of one test, and its later steps build on the entries and
// changes left by the earlier ones, so their order counts. CandidatesOverTheWire reads the
// server's log as well, because the number of candidates read does not show in an answer. Each
// test also checks that the server stops with status 0.
const char kProgram[] = VDSD_PROGRAM_PATH;

std::string Config(const std::string &type) {
  // The index lines decide which steps of the table can use an index: filters on cn (equality and
  // substring) and objectClass can, while those on description and sn cannot. An index on
  // description would take away the point of eq-unindexed and of the second search in kCandidates.
  return vds_test::UserSchema() + vds_test::DatabaseLines(type, "ou=example") +
         "index objectClass eq\nindex cn eq,sub\n";
}

// Put before each script, this binds the connection a and gives person() its naming rule: cn is
// the first RDN without its "cn=", and sn is "S" plus the last character of cn, so u12 gets S2 and
// each ou=dN has one person per sn. auto_referrals is off because the referral host is made up and
// must not be contacted. raise_exceptions is off so that an error arrives as a result code to
// print. It also lets the empty-suffix script get past this bind, whose DN is not that database's
// rootdn, and bind an a of its own.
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
def show(name, base, flt, scope=SUBTREE, listing=False, deref=ldap3.DEREF_NEVER, **kw):
    c.search(base, flt, search_scope=scope, attributes=['1.1'], dereference_aliases=deref, **kw)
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

# Aliases: to an entry with children, to a leaf, a chain of two, in ou=links; a loop and one
# to a missing entry in ou=bad.
def alias(dn, target):
    return a.add(dn, ['alias', 'extensibleObject'], {'cn': dn.split(',')[0][3:], 'aliasedObjectName': target})
a.add('ou=links,' + B, ['organizationalUnit'], {'ou': 'links'})
alias('cn=to-d1,ou=links,' + B, 'ou=d1,' + B)
alias('cn=to-u21,ou=links,' + B, 'cn=u21,ou=d2,' + B)
alias('cn=chain,ou=links,' + B, 'cn=to-d1,ou=links,' + B)
a.add('ou=bad,' + B, ['organizationalUnit'], {'ou': 'bad'})
alias('cn=loop-a,ou=bad,' + B, 'cn=loop-b,ou=bad,' + B)
alias('cn=loop-b,ou=bad,' + B, 'cn=loop-a,ou=bad,' + B)
alias('cn=dangling,ou=bad,' + B, 'cn=nobody,' + B)
L = 'ou=links,' + B
show('alias-never-one', L, '(objectClass=*)', LEVEL, True)
show('alias-never-base', 'cn=to-d1,' + L, '(objectClass=*)', BASE, True)
show('alias-search-one', L, '(objectClass=*)', LEVEL, True, deref=ldap3.DEREF_SEARCH)
show('alias-search-sub', L, '(objectClass=*)', listing=True, deref=ldap3.DEREF_SEARCH)
show('alias-search-sub-persons', L, '(objectClass=person)', deref=ldap3.DEREF_SEARCH)
show('alias-search-base', 'cn=to-d1,' + L, '(objectClass=*)', BASE, True, deref=ldap3.DEREF_SEARCH)
show('alias-find-one', 'cn=to-d1,' + L, '(objectClass=*)', LEVEL, deref=ldap3.DEREF_BASE)
show('alias-find-chain', 'cn=chain,' + L, '(objectClass=*)', BASE, True, deref=ldap3.DEREF_BASE)
show('alias-find-below', 'cn=u12,cn=to-d1,' + L, '(objectClass=*)', BASE, True, deref=ldap3.DEREF_BASE)
show('alias-find-sub', L, '(objectClass=*)', listing=True, deref=ldap3.DEREF_BASE)
show('alias-always-one', 'cn=chain,' + L, '(cn=u1*)', LEVEL, deref=ldap3.DEREF_ALWAYS)
show('alias-always-sub', L, '(objectClass=person)', deref=ldap3.DEREF_ALWAYS)
show('alias-loop', 'cn=loop-a,ou=bad,' + B, '(objectClass=*)', BASE, deref=ldap3.DEREF_BASE)
show('alias-loop-below', 'cn=x,cn=loop-b,ou=bad,' + B, '(objectClass=*)', BASE, deref=ldap3.DEREF_BASE)
show('alias-missing', 'cn=dangling,ou=bad,' + B, '(objectClass=*)', BASE, deref=ldap3.DEREF_BASE)
show('alias-bad-searching', 'ou=bad,' + B, '(objectClass=*)', listing=True, deref=ldap3.DEREF_SEARCH)

# Paged results over the ten persons of ou=d2: every entry once and in the order of their IDs.
PAGED = '1.2.840.113556.1.4.319'
def cookie():
    return c.result.get('controls', {}).get(PAGED, {}).get('value', {}).get('cookie', b'')
def page(base, flt, size, ck=None, deref=ldap3.DEREF_NEVER):
    c.search(base, flt, attributes=['cn'], paged_size=size, paged_cookie=ck,
             dereference_aliases=deref)
    return [r['attributes']['cn'][0] for r in c.response if r['type'] == 'searchResEntry']
def pages(name, size, base='ou=d2,' + B, flt='(objectClass=person)', deref=ldap3.DEREF_NEVER):
    got, sizes = [], []
    got += page(base, flt, size, None, deref); sizes.append(len(got))
    while cookie() and len(sizes) < 50:
        more = page(base, flt, size, cookie(), deref); got += more; sizes.append(len(more))
    print(name, c.result['result'], 'pages=' + ','.join(map(str, sizes)), ' '.join(got))
pages('paged-1', 1)
pages('paged-3', 3)
pages('paged-large', 50)
pages('paged-aliases', 4, L, '(objectClass=person)', ldap3.DEREF_SEARCH)
page('ou=d2,' + B, '(objectClass=person)', 3); first = cookie()
page('ou=d2,' + B, '(objectClass=person)', 3, first); now = cookie()
page('ou=d2,' + B, '(objectClass=person)', 3, first)
print('paged-old-cookie', c.result['result'], c.result['message'])
page('ou=d2,' + B, '(objectClass=person)', 3); first = cookie()
page('ou=d2,' + B, '(objectClass=person)', 3, first)
n = len(page('ou=d1,' + B, '(cn=u1*)', 3, first))
print('paged-changed-request', c.result['result'], n, c.result['message'])
page('ou=d2,' + B, '(objectClass=person)', 3); now = cookie()
larger = (int.from_bytes(now, sys.byteorder) + 1).to_bytes(8, sys.byteorder)
page('ou=d2,' + B, '(objectClass=person)', 3, larger)
print('paged-larger-cookie', c.result['result'], c.result['message'])
page('ou=d2,' + B, '(objectClass=person)', 3, b'abc')
print('paged-short-cookie', c.result['result'], c.result['message'])
page('ou=d2,' + B, '(objectClass=person)', 3); now = cookie()
n = len(page('ou=d2,' + B, '(objectClass=person)', 0, now))
print('paged-abandon', c.result['result'], n, c.result['message'], len(cookie()))
got = page('ou=d2,' + B, '(objectClass=person)', 3)
print('paged-after-abandon', c.result['result'], len(got))
# Below the top entry every ID is a candidate: the deleted entry's is passed over.
show('all-after-delete', B, '(objectClass=person)')
pages('paged-all', 12, B)
)py";

// The real vdsd of a test, in a directory with room for the database; the type is the test's
// parameter.
class TypedServer : public ::testing::TestWithParam<const char *> {
 protected:
  // The database directory has to be there before Start(), since the configuration names it. A
  // fatal failure in SetUp() makes GoogleTest skip the test body, so no server is started without
  // it.
  void SetUp() override { ASSERT_EQ(mkdir((server_.dir() + "/db").c_str(), 0700), 0); }
  // A member of the fixture, so dir() can already be used in SetUp(). GoogleTest builds a new
  // fixture for every test and parameter, and no run sees entries or IDs of another.
  vds_test::VdsdServer server_{kProgram};
};

class SearchOverTheWire : public TypedServer {};

// The counts follow from the tree as it stands at each step. The first "all" gives 34: ou=example,
// three ou=dN and thirty persons. ou=remote comes as a reference instead, even when the filter
// does not match it, hence refs=1 beside (cn=u21). cn=policy shows only with the subentries
// control or as the base itself. "not" gives 10: of the eleven entries only u11 has sn S1, and
// ou=d1, having no sn, passes the negation. Without u05, 29 persons are left for all-after-delete
// and paged-all.
TEST_P(SearchOverTheWire, EverySearchAnswerIsTheSameOnEachType) {
  ASSERT_TRUE(server_.Start(Config(GetParam()))) << server_.log();
  // ElementsAre wants these lines in this order and no others, so a new step in the table needs
  // its line at the same place. In alias-search-one three aliases give two entries, as cn=to-d1
  // and cn=chain both lead to ou=d1, which is sent once. An alias that leads nowhere ends the
  // request with 33 on the way to the base but is passed over in searching. Page contents are
  // printed unsorted, so they check the order too: u66 stands where u06 was, because the rename
  // kept its ID.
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
          "after-rename 0 1 cn=u66,ou=d0,ou=example",
          "alias-never-one 0 3 cn=chain,ou=links,ou=example cn=to-d1,ou=links,ou=example "
          "cn=to-u21,ou=links,ou=example",
          "alias-never-base 0 1 cn=to-d1,ou=links,ou=example",
          "alias-search-one 0 2 cn=u21,ou=d2,ou=example ou=d1,ou=example",
          "alias-search-sub 0 13 cn=u10,ou=d1,ou=example cn=u11,ou=d1,ou=example "
          "cn=u12,ou=d1,ou=example cn=u13,ou=d1,ou=example cn=u14,ou=d1,ou=example "
          "cn=u15,ou=d1,ou=example cn=u16,ou=d1,ou=example cn=u17,ou=d1,ou=example "
          "cn=u18,ou=d1,ou=example cn=u19,ou=d1,ou=example cn=u21,ou=d2,ou=example "
          "ou=d1,ou=example ou=links,ou=example",
          "alias-search-sub-persons 0 11",
          "alias-search-base 0 1 cn=to-d1,ou=links,ou=example",
          "alias-find-one 0 10",
          "alias-find-chain 0 1 ou=d1,ou=example",
          "alias-find-below 0 1 cn=u12,ou=d1,ou=example",
          "alias-find-sub 0 4 cn=chain,ou=links,ou=example cn=to-d1,ou=links,ou=example "
          "cn=to-u21,ou=links,ou=example ou=links,ou=example",
          "alias-always-one 0 10",
          "alias-always-sub 0 11",
          "alias-loop 33 0 \"circular alias\" matched=cn=loop-a,ou=bad,ou=example",
          "alias-loop-below 33 0 \"circular alias\" matched=cn=loop-b,ou=bad,ou=example",
          "alias-missing 33 0 \"aliasedObject not found\" "
          "matched=cn=dangling,ou=bad,ou=example",
          "alias-bad-searching 0 1 ou=bad,ou=example",
          "paged-1 0 pages=1,1,1,1,1,1,1,1,1,1 u20 u21 u22 u23 u24 u25 u26 u27 u28 u29",
          "paged-3 0 pages=3,3,3,1 u20 u21 u22 u23 u24 u25 u26 u27 u28 u29",
          "paged-large 0 pages=10 u20 u21 u22 u23 u24 u25 u26 u27 u28 u29",
          "paged-aliases 0 pages=4,4,3 u10 u11 u12 u13 u14 u15 u16 u17 u18 u19 u21",
          "paged-old-cookie 53 paged results cookie is invalid or old",
          "paged-changed-request 53 0 paged results cookie is invalid or old",
          "paged-larger-cookie 2 paged results cookie is invalid",
          "paged-short-cookie 2 paged results cookie is invalid",
          "paged-abandon 0 0 search abandoned by pagedResult size=0 0",
          "paged-after-abandon 0 3", "all-after-delete 0 29 refs=1",
          "paged-all 0 pages=12,12,5 u00 u01 u02 u03 u04 u66 u07 u08 u09 u10 u11 u12 u13 u14 u15 "
          "u16 u17 u18 u19 u20 u21 u22 u23 u24 u25 u26 u27 u28 u29"))
      << server_.log();
  // Stop() gives the exit status of the server, or 128 plus the signal number when a signal ended
  // it. A crash after the last answer is therefore still caught here.
  EXPECT_EQ(server_.Stop(), 0) << server_.log();
}

// The lambda ends each test name with the type, as in
// Types/SearchOverTheWire.EverySearchAnswerIsTheSameOnEachType/hdb. By default GoogleTest would
// number them 0 to 2. Names must be unique within the suite, so a type can be listed only once.
INSTANTIATE_TEST_SUITE_P(Types, SearchOverTheWire, ::testing::Values("kvt", "bdb", "hdb"),
                         [](const auto &info) { return std::string(info.param); });

// A database with an empty suffix: searches based at the root (the empty DN), in pages too,
// find the top entries and everything below them.
constexpr char kEmptySuffix[] = R"py(
a = ldap3.Connection(S, user='cn=admin', password='secret', auto_referrals=False,
                     raise_exceptions=False)
a.bind()
a.add('ou=one', ['organizationalUnit'], {'ou': 'one'})
a.add('ou=two', ['organizationalUnit'], {'ou': 'two'})
a.add('ou=x,ou=one', ['organizationalUnit'], {'ou': 'x'})
def show(name, base, scope, **kw):
    a.search(base, '(objectClass=*)', search_scope=scope, attributes=['1.1'], **kw)
    entries = sorted(r['dn'] for r in a.response if r['type'] == 'searchResEntry')
    print(name, a.result['result'], len(entries), ' '.join(e or '""' for e in entries))
show('root-sub', '', SUBTREE)
show('root-one', '', LEVEL)
show('root-base', '', BASE)
show('top-sub', 'ou=one', SUBTREE)
got, ck = [], None
while True:
    a.search('', '(objectClass=*)', attributes=['1.1'], paged_size=2, paged_cookie=ck)
    got.append(len([r for r in a.response if r['type'] == 'searchResEntry']))
    ck = a.result.get('controls', {}).get('1.2.840.113556.1.4.319', {}).get('value', {}).get('cookie')
    if a.result['result'] != 0 or not ck or len(got) > 5: break
print('root-paged', a.result['result'], 'pages=' + ','.join(map(str, got)))
)py";

class SearchBelowAnEmptySuffix : public TypedServer {};

// The script adds ou=one, ou=two and ou=x below ou=one. A subtree search from the root finds these
// three and a one-level search the first two. A base search of the empty DN gives one entry whose
// DN is empty, which the script prints as two quotes, and that entry is not among the three of
// root-sub. Pages of two split the three into 2,1. The paging loop gives up after six pages, so a
// cookie that never runs out fails the comparison instead of looping for ever.
TEST_P(SearchBelowAnEmptySuffix, TheRootFindsTheTopEntriesAndTheirSubtrees) {
  // Config() does not fit here, since its suffix is ou=example. The rootdn is a bare cn=admin,
  // matching the second bind in kEmptySuffix, and there are no index lines. %DIR%/db is the
  // directory made in SetUp().
  const std::string config = vds_test::UserSchema() + "database " + GetParam() +
                             "\nsuffix \"\"\ndirectory %DIR%/db\nrootdn cn=admin\nrootpw secret\n";
  ASSERT_TRUE(server_.Start(config)) << server_.log();
  EXPECT_THAT(vds_test::RunPythonClient(server_.dir(), std::string(kClientHead) + kEmptySuffix,
                                        server_.port()),
              ::testing::ElementsAre("root-sub 0 3 ou=one ou=two ou=x,ou=one",
                                     "root-one 0 2 ou=one ou=two", "root-base 0 1 \"\"",
                                     "top-sub 0 2 ou=one ou=x,ou=one", "root-paged 0 pages=2,1"))
      << server_.log();
  EXPECT_EQ(server_.Stop(), 0) << server_.log();
}

INSTANTIATE_TEST_SUITE_P(Types, SearchBelowAnEmptySuffix, ::testing::Values("kvt", "bdb", "hdb"),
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

// One parameter set: the type to configure and the log text expected for each of the two searches
// in kCandidates. Both texts are whole to their newline, so last=24 cannot be satisfied by a line
// that says last=240.
struct CandidateLines {
  const char *type;
  // For (cn=u12) below ou=example: two candidates, with 16 the ID of cn=u12 and 24 that of
  // ou=remote, the last entry added.
  const char *indexed;
  // For (description=n7) below ou=d1. Here id=-1 marks a range, not a count, so first and last
  // alone show how far it reaches.
  const char *unindexed;
};

// Repeats the set-up of TypedServer instead of deriving from it, because the parameter is a
// CandidateLines and not a plain type name.
class CandidatesOverTheWire : public ::testing::TestWithParam<CandidateLines> {
 protected:
  void SetUp() override { ASSERT_EQ(mkdir((server_.dir() + "/db").c_str(), 0700), 0); }
  vds_test::VdsdServer server_{kProgram};
};

// The expected IDs come from the order of the adds, counted from 1 in an empty database:
// ou=example 1, ou=d0 2, its persons 3 to 12, ou=d1 13, its persons 14 to 23, ou=remote 24. That
// makes cn=u12 14 + 2 = 16. An entry added earlier in kCandidates, or a change in the order,
// shifts these numbers and the texts in the instantiation below must follow.
TEST_P(CandidatesOverTheWire, AnIndexedFilterNarrowsTheCandidatesAndAnUnindexedOneDoesNot) {
  const CandidateLines &c = GetParam();
  server_.set_debug("1");  // the trace lines
  ASSERT_TRUE(server_.Start(Config(c.type))) << server_.log();
  // Each search ends with one entry, cn=u12 and then cn=u17, the only one below ou=d1 with n7. The
  // answers are equal on every type, and the referral object is not counted as it is no
  // searchResEntry.
  EXPECT_THAT(vds_test::RunPythonClient(server_.dir(), std::string(kClientHead) + kCandidates,
                                        server_.port()),
              ::testing::ElementsAre("0 1", "0 1"));
  // Stopped before the log is read, so that the text searched below is that of a finished server.
  EXPECT_EQ(server_.Stop(), 0);
  const std::string log = server_.log();
  // The log is searched for the text anywhere, as other trace lines surround it. The expected text
  // is printed on failure because the message would otherwise show only two positions.
  EXPECT_NE(log.find(c.indexed), std::string::npos) << c.indexed;
  EXPECT_NE(log.find(c.unindexed), std::string::npos) << c.unindexed;
}

// hdb expects the bdb_ prefix as well, so its lines equal those of bdb. Only kvt differs in the
// unindexed case, where its range starts at 1 instead of 13.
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

// Four connections modify entries of one subtree while four more search it, directly, through
// an alias dereferenced in searching, and in pages: their entry locks conflict, yet every
// search ends with success and every one of the 40 entries, each once.
constexpr char kRace[] = R"py(
a.add(B, ['organizationalUnit'], {'ou': 'example'})
a.add('ou=p,' + B, ['organizationalUnit'], {'ou': 'p'})
for n in range(40): person(a, 'cn=e%d,ou=p,%s' % (n, B))
a.add('ou=links,' + B, ['organizationalUnit'], {'ou': 'links'})
a.add('cn=to-p,ou=links,' + B, ['alias', 'extensibleObject'], {'cn': 'to-p', 'aliasedObjectName': 'ou=p,' + B})
PAGED = '1.2.840.113556.1.4.319'
bad = []
def write(t):
    c = admin()
    for i in range(15):
        n = t * 10 + i % 10
        c.modify('cn=e%d,ou=p,%s' % (n, B), {'description': [(ldap3.MODIFY_REPLACE, ['v%d' % i])]})
        if c.result['result'] != 0: bad.append(('modify', c.result['result']))
def entries(c):
    return [r['dn'] for r in c.response if r['type'] == 'searchResEntry']
def search(t):
    c = admin()
    for i in range(10):
        c.search('ou=p,' + B, '(objectClass=person)', attributes=['cn'])
        got = entries(c)
        if c.result['result'] != 0 or len(got) != 40: bad.append(('search', c.result['result'], len(got)))
        # Through the alias, in searching.
        c.search('ou=links,' + B, '(objectClass=person)', attributes=['cn'],
                 dereference_aliases=ldap3.DEREF_SEARCH)
        got = entries(c)
        if c.result['result'] != 0 or len(got) != 40: bad.append(('alias', c.result['result'], len(got)))
        # In pages of 7: every entry once.
        got, ck = [], None
        for p in range(10):
            c.search('ou=p,' + B, '(objectClass=person)', attributes=['cn'], paged_size=7, paged_cookie=ck)
            got += entries(c)
            ck = c.result.get('controls', {}).get(PAGED, {}).get('value', {}).get('cookie', b'')
            if c.result['result'] != 0 or not ck: break
        if c.result['result'] != 0 or sorted(got) != sorted(set(got)) or len(got) != 40:
            bad.append(('paged', c.result['result'], len(got)))
threads = [threading.Thread(target=write, args=(t,)) for t in range(4)] + \
          [threading.Thread(target=search, args=(t,)) for t in range(4)]
for t in threads: t.start()
for t in threads: t.join(120)
print('alive', sum(1 for t in threads if t.is_alive()))
print('bad', bad)
)py";

class SearchRacingWriters : public TypedServer {};

// The right answer stays at 40 entries throughout, because the writers replace only description,
// which no search filters on or asks for. Writer t changes entries t*10 to t*10+9, so writer 3 has
// e30 to e39 and no two writers share an entry. Its 15 rounds go over the first five entries
// twice. Pages of 7 need six requests for 40 entries, five full ones and one of 5. The loop allows
// ten, and a duplicate or a wrong total goes into the bad list.
TEST_P(SearchRacingWriters, EverySearchEndsWithTheWholeSubtree) {
  ASSERT_TRUE(server_.Start(Config(GetParam()))) << server_.log();
  // "alive 0" means that all eight threads ended within their joins, and "bad []" that no modify
  // failed and no search came back short. On failure the list names the kind of operation, its
  // result code and, for searches, the count.
  EXPECT_THAT(
      vds_test::RunPythonClient(server_.dir(), std::string(kClientHead) + kRace, server_.port()),
      ::testing::ElementsAre("alive 0", "bad []"))
      << server_.log();
  EXPECT_EQ(server_.Stop(), 0) << server_.log();
}

INSTANTIATE_TEST_SUITE_P(Types, SearchRacingWriters, ::testing::Values("kvt", "bdb", "hdb"),
                         [](const auto &info) { return std::string(info.param); });

}  // namespace
