// The real vdsd with a bdb and an hdb database: a bounded burst of concurrent modifies of a few
// entries from many connections (python3-ldap3), with compares and searches racing them. Modifies of one
// entry conflict on its lock and are retried; every change lands exactly once, which a final
// search shows. This test also runs in the ThreadSanitizer tree, where the program's own
// threads are checked while the burst runs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

#include "vdsd/backends/wire_config.h"
#include "vdsd_server.h"

namespace {

const char kProgram[] = VDSD_PROGRAM_PATH;

// Eight connections each add ten values to each of three entries at once, while three more
// compare against them and two search them: every modify, compare and search is answered within
// a bound (compares true or false, searches successful, none blocked or failed); a final search
// reads each entry's values, its first one and the eighty added to it, none missing and none
// more (the cached entry never loses a change another modify made); adding one of them again is
// refused with 20.
constexpr char kBurst[] = R"py(
a.add('ou=example', ['organizationalUnit'], {'ou': 'example'})
targets = ['cn=m%d,ou=example' % n for n in range(3)]
for dn in targets:  # a first value, so that every compare finds the attribute
    a.add(dn, ['person'], {'cn': dn[3:5], 'sn': 's', 'description': 'seed'})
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
odd_searches = []
def search():
    c = admin()
    while not done:
        c.search('ou=example', '(description=t0-5)', attributes=['description'])
        if c.result['result'] != 0 or len(c.response) > 3: odd_searches.append(c.result['result'])
threads = [threading.Thread(target=run, args=(t,)) for t in range(8)]
readers = [threading.Thread(target=read) for t in range(3)] + [threading.Thread(target=search) for t in range(2)]
for t in threads + readers: t.start()
for t in threads: t.join(120)
done.append(1)
for t in readers: t.join(60)
print('writers ended', not any(t.is_alive() for t in threads), 'readers ended', not any(t.is_alive() for t in readers))
print('failures', failures, 'odd compares', odd, 'odd searches', odd_searches)
want = sorted(['seed'] + ['t%d-%d' % (t, n) for t in range(8) for n in range(10)])
a.search('ou=example', '(objectClass=person)', attributes=['description'])
print('search', a.result['result'], 'entries', len(a.response))
for e in sorted(a.response, key=lambda e: e['dn']):
    got = sorted(e['raw_attributes'].get('description', []))
    got = [v.decode() for v in got]
    print(e['dn'], 'values', len(got), 'missing', sorted(set(want) - set(got)),
          'more', sorted(set(got) - set(want)) + [v for v in set(got) if got.count(v) > 1])
for dn in targets:
    a.modify(dn, {'description': [(ldap3.MODIFY_ADD, ['t0-0'])]})
    print(dn, 'again', a.result['result'])
)py";

class BdbModifyBurst : public ::testing::TestWithParam<const char *> {};

TEST_P(BdbModifyBurst, ConcurrentModifiesOfFewEntriesApplyEveryChangeOnce) {
  vds_test::VdsdServer server(kProgram);
  ASSERT_EQ(mkdir((server.dir() + "/db").c_str(), 0700), 0);
  ASSERT_TRUE(server.Start(backends_wire_test::PlainConfig(GetParam()))) << server.log();
  EXPECT_THAT(
      vds_test::RunPythonClient(server.dir(), std::string(backends_wire_test::kClientHead) + kBurst,
                                server.port()),
      ::testing::ElementsAre("writers ended True readers ended True",
                             "failures [] odd compares [] odd searches []", "search 0 entries 3",
                             "cn=m0,ou=example values 81 missing [] more []",
                             "cn=m1,ou=example values 81 missing [] more []",
                             "cn=m2,ou=example values 81 missing [] more []",
                             "cn=m0,ou=example again 20", "cn=m1,ou=example again 20",
                             "cn=m2,ou=example again 20"))
      << server.log();
  // A ThreadSanitizer build of the program also ends with 66 after a report.
  EXPECT_EQ(server.Stop(), 0) << server.log();
  EXPECT_THAT(server.log(), ::testing::Not(::testing::HasSubstr("WARNING: ThreadSanitizer")));
}

INSTANTIATE_TEST_SUITE_P(Types, BdbModifyBurst, ::testing::Values("bdb", "hdb"),
                         [](const auto &info) { return std::string(info.param); });

}  // namespace
