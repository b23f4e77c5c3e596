// The real vdsd with a bdb and an hdb database over the wire (python3-ldap3): concurrent
// writers whose lock conflicts are retried until every add and delete lands and keep their
// entry IDs, a kill -9 in a burst of writes from several connections followed by recovery that
// keeps every acknowledged write, and the renames each DN index allows. The operations' case
// tables run on kvt, bdb and hdb alike in the kvt tests' op_store_server_test.cpp, the burst of
// concurrent modifies in bdb_modify_burst_server_test.cpp (also under ThreadSanitizer).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <csignal>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "vdsd/backends/wire_config.h"
#include "db_dump.h"
#include "vdsd_server.h"

namespace {

const char kProgram[] = VDSD_PROGRAM_PATH;

using backends_wire_test::kClientHead;
using backends_wire_test::PlainConfig;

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
def adds(t): return {'cn=t%dn%d,ou=p,ou=example' % (t, n): lambda c, dn: person(dn, c) for n in range(20)}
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

// Round N: eight connections add twenty entries each under a parent of the round's own at once
// (the first round adds the suffix too).
constexpr char kParallelAdds[] = R"py(
r = int(sys.argv[2])
if r == 0: a.add('ou=example', ['organizationalUnit'], {'ou': 'example'})
a.add('ou=p%d,ou=example' % r, ['organizationalUnit'], {'ou': 'p%d' % r})
failures = []
def run(t):
    c = admin()
    for n in range(20):
        dn = 'cn=t%dn%d,ou=p%d,ou=example' % (t, n, r)
        if not person(dn, c): failures.append((dn, c.result['result']))
threads = [threading.Thread(target=run, args=(t,)) for t in range(8)]
for t in threads: t.start()
for t in threads: t.join()
print('failures', failures)
)py";

// The IDs of the records of id2entry.bdb (keys of 8 bytes, most significant first), in the
// order the dump prints them.
std::vector<unsigned long long> StoredIds(const std::string &dir) {
  std::istringstream dump(vds_test::DbDump(dir, "id2entry.bdb"));
  std::vector<unsigned long long> ids;
  bool data = false, key = true;
  for (std::string line; std::getline(dump, line);) {
    if (line == "HEADER=END") {
      data = true;
      continue;
    }
    if (!data || line.empty() || line[0] != ' ') continue;
    if (key) {
      unsigned long long id = 0;
      for (std::size_t i = 1; i < line.size(); ++i) {
        unsigned byte = static_cast<unsigned char>(line[i]);
        if (line[i] == '\\' && i + 1 < line.size() && line[i + 1] == '\\') {
          ++i;
        } else if (line[i] == '\\' && i + 2 < line.size()) {
          byte = static_cast<unsigned>(std::stoul(line.substr(i + 1, 2), nullptr, 16));
          i += 2;
        }
        id = id << 8 | byte;
      }
      ids.push_back(id);
    }
    key = !key;
  }
  return ids;
}

// Adds under one parent conflict on the DN index's records; an add whose attempt failed on a
// lock after it took its entry ID is retried with that ID, so the IDs of all the adds are one
// unbroken run from 1 (a retry that took a new ID would leave a gap). Rounds run until the log
// shows such a retry (three at most).
TEST_P(BdbWriters, AddsRetriedAfterALockConflictKeepTheirEntryIds) {
  server_.set_debug("257");  // trace lines name the failed writes that are retried
  ASSERT_TRUE(server_.Start(PlainConfig(GetParam()))) << server_.log();
  const std::string type = GetParam();
  const std::string after_id[] = {"_add: dn2id_add failed: ", "_add: index_entry_add failed",
                                  "_add: id2entry_add failed"};
  auto retried_after_id = [&] {
    std::size_t n = 0;
    const std::string log = server_.log();
    for (const std::string &what : after_id)
      for (std::size_t at = log.find(type + what); at != std::string::npos;
           at = log.find(type + what, at + 1))
        ++n;
    return n;
  };
  std::size_t entries = 1;
  for (int round = 0; round < 3 && retried_after_id() == 0; ++round) {
    EXPECT_THAT(vds_test::RunPythonClient(server_.dir(),
                                          std::string(kClientHead) + kParallelAdds,
                                          server_.port(), {std::to_string(round)}),
                ::testing::ElementsAre("failures []"));
    entries += 1 + 8 * 20;
  }
  const std::size_t retries = retried_after_id();
  ASSERT_EQ(server_.Stop(), 0) << server_.log();
  ASSERT_GT(retries, 0u) << "no add met a lock conflict after taking its ID";
  std::vector<unsigned long long> want(entries);
  for (std::size_t i = 0; i < entries; ++i) want[i] = i + 1;
  EXPECT_EQ(StoredIds(server_.dir() + "/db"), want) << retries << " retries";
}

// Four connections write at once, each adding entries, changing each one it added and deleting
// every third, and print every write once it is acknowledged ("acked add|mod|del DN"), and each
// delete before it is sent ("sent del DN": one in flight at the kill may land or not); a fifth
// thread kills the server once 120 writes are acknowledged. Then "stopped".
constexpr char kBurst[] = R"py(
a.add('ou=example', ['organizationalUnit'], {'ou': 'example'})
pid = int(open(sys.argv[2]).read())
acked = []
lock = threading.Lock()
def ack(what, dn):
    with lock:
        acked.append(dn)
        print('acked', what, dn, flush=True)
def sent(what, dn):
    with lock:
        print('sent', what, dn, flush=True)
def writer(t):
    c = admin()
    try:
        for n in range(400):
            dn = 'cn=b%d-%d,ou=example' % (t, n)
            if not person(dn, c): return
            ack('add', dn)
            if not c.modify(dn, {'description': [(ldap3.MODIFY_REPLACE, ['changed'])]}): return
            ack('mod', dn)
            if n % 3 == 2:
                sent('del', dn)
                if not c.delete(dn): return
                ack('del', dn)
    except Exception:
        pass
def killer():
    while len(acked) < 120:
        time.sleep(0.001)
    os.kill(pid, 9)
threading.Thread(target=killer, daemon=True).start()
threads = [threading.Thread(target=writer, args=(t,)) for t in range(4)]
for t in threads: t.start()
for t in threads: t.join()
print('stopped', flush=True)
)py";

// Every acknowledged write of the file's list ("acked|sent add|mod|del DN" a line) is there: an
// added entry exists (or is gone when its delete was in flight), a changed one holds the new
// value, a deleted one is gone. "wrong" lists the DNs that are not as acknowledged.
constexpr char kCheckBurst[] = R"py(
writes = {}
lines = open(sys.argv[2]).read().splitlines()
for line in lines:
    how, what, dn = line.split(' ', 2)
    writes.setdefault(dn, set()).add(what if how == 'acked' else 'sent ' + what)
wrong = []
for dn, whats in sorted(writes.items()):
    found = there(dn)
    if 'del' in whats:
        ok = found == 32
    elif found == 32 and 'sent del' in whats:
        ok = True
    else:
        ok = found == 6
        if ok and 'mod' in whats:
            a.compare(dn, 'description', 'changed')
            ok = a.result['result'] == 6
    if not ok: wrong.append('%s (%s: %d)' % (dn, '+'.join(sorted(whats)), a.result['result']))
print('checked', sum(1 for line in lines if line.startswith('acked')), 'wrong', wrong)
)py";

TEST_P(BdbWriters, EveryAcknowledgedWriteSurvivesAKillInABurstAndRecovery) {
  ASSERT_TRUE(server_.Start(PlainConfig(GetParam()))) << server_.log();
  const std::vector<std::string> out = vds_test::RunPythonClient(
      server_.dir(), std::string(kClientHead) + kBurst, server_.port(),
      {server_.dir() + "/vdsd.pid"});
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.back(), "stopped");
  std::string writes;
  std::size_t count = 0;
  for (const std::string &line : out) {
    const bool acked = line.rfind("acked ", 0) == 0;
    if (acked || line.rfind("sent ", 0) == 0) writes += line + "\n";
    if (acked) ++count;
  }
  EXPECT_GE(count, 120u);
  EXPECT_LT(count, 4u * 400u * 2u) << "the kill came after the burst";
  EXPECT_EQ(server_.Stop(), 128 + SIGKILL) << server_.log();

  std::ofstream(server_.dir() + "/writes") << writes;
  ASSERT_TRUE(server_.Start(PlainConfig(GetParam()))) << server_.log();
  EXPECT_THAT(vds_test::RunPythonClient(server_.dir(), std::string(kClientHead) + kCheckBurst,
                                        server_.port(), {server_.dir() + "/writes"}),
              ::testing::ElementsAre("checked " + std::to_string(count) + " wrong []"))
      << server_.log();
  EXPECT_THAT(server_.log(), ::testing::HasSubstr("unclean shutdown detected"));
  EXPECT_EQ(server_.Stop(), 0) << server_.log();
}

// Renaming an entry that has a child: bdb's flat DN index keys every entry by its full DN, so it
// renames leaves only; kvt moves the subtree. Once the child is gone, bdb renames too.
constexpr char kRenameParent[] = R"py(
a.add('ou=example', ['organizationalUnit'], {'ou': 'example'})
a.add('ou=p,ou=example', ['organizationalUnit'], {'ou': 'p'})
person('cn=kid,ou=p,ou=example')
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
// back under its new DN and none under its old one, and a subtree search from its new top
// names exactly the ten new DNs, in the cache (read before the move) and after a restart (from
// the store).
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
        if rel.startswith('cn='): person(d)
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
def listed(what, top):
    a.search(dn('ou=src', top), '(objectClass=*)', attributes=['cn'])
    got = sorted(e['dn'].lower() for e in a.response)
    print(what, a.result['result'], len(got), 'as named' if got == sorted(dn(rel, top) for rel in tree) else got)
listed('search new', 'ou=dst,ou=example')
listed('search old', 'ou=example')
)py";

TEST(BdbRename, ATenEntrySubtreeMovesWhereTheDnIndexAllowsIt) {
  struct Case {
    const char *type;
    std::vector<std::string> moved, restarted;
  };
  const Case cases[] = {
      {"bdb",
       {"move 66", "under new dn 0 under old dn 10", "search new 32 0 []",
        "search old 0 10 as named"},
       {"under new dn 0 under old dn 10", "search new 32 0 []", "search old 0 10 as named"}},
      {"hdb",
       {"move 0", "under new dn 10 under old dn 0", "search new 0 10 as named",
        "search old 32 0 []"},
       {"under new dn 10 under old dn 0", "search new 0 10 as named", "search old 32 0 []"}},
      {"kvt",
       {"move 0", "under new dn 10 under old dn 0", "search new 0 10 as named",
        "search old 32 0 []"},
       {"under new dn 10 under old dn 0", "search new 0 10 as named", "search old 32 0 []"}},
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
