// CSN generation, the pending-CSN queue and its commit rule, and the context-CSN entry.
#include "core/pending_csn.h"

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/run_mode.h"
#include "core/context_csn_entry.h"
#include "core/sync_cookie.h"
#include "core_fixture.h"
#include "memory/memory.h"
#include "model/entry.h"
#include "schema/attribute_description.h"
#include "vds/ldap_server.h"
#include "vdsd/builtin_schema/builtin_schema_fixture.h"

namespace core_test {
namespace {

// An update operation on the database with its own operation and connection ids.
struct Update {
  TestOp t;
  Update(BackendDB *be, unsigned long opid, unsigned long connid = 1000)
      : t(LDAP_REQ_MODIFY, be) {
    t.op()->o_hdr->oh_op_id = opid;
    t.op()->o_hdr->oh_conn_id = connid;
  }
  ~Update() { ch_free(t.op()->o_csn.bv_val); }
  Operation *op() { return t.op(); }
  void queue(const char *csn) {
    berval v = bv(csn);
    vds_queue_csn(op(), &v);
  }
  // The commit answer, or "<none>" for an empty one; *found tells whether the element was there.
  std::string commit(int *found = nullptr) {
    char buf[LDAP_PVT_CSNSTR_BUFSIZE];
    berval max = {sizeof buf, buf};
    vds_get_commit_csn(op(), &max, found);
    EXPECT_EQ(max.bv_val[max.bv_len], '\0');
    return max.bv_len == 0 ? "<none>" : std::string(max.bv_val, max.bv_len);
  }
};

std::vector<std::string> queued(BackendDB *be) {
  std::vector<std::string> out;
  for (PendingCsn *c = be->be_pending_csn_list->pcq_first; c != nullptr; c = c->ce_next)
    out.push_back(std::string(c->ce_csn.bv_val, c->ce_csn.bv_len) + "/" +
                  std::to_string(c->ce_state));
  return out;
}

constexpr const char *kC1 = "20260101000000.000001Z#000000#001#000000";
constexpr const char *kC2 = "20260101000000.000002Z#000000#001#000000";
constexpr const char *kOther = "20260101000000.000000Z#000000#002#000000";

class PendingCsnTest : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    be_ = AddDb("o=alpha");
    ASSERT_NE(be_, nullptr);
    ASSERT_EQ(backend_startup_one(be_, nullptr), 0);
  }
  BackendDB *be_ = nullptr;
};

// Two updates of server id 1 take c1 < c2 and the second commits first.
TEST_F(PendingCsnTest, CommitAnswerWaitsForEarlierPendingCsnsOfTheSameServer) {
  {
    Update first(be_, 1), second(be_, 2);
    first.queue(kC1);
    second.queue(kC2);
    EXPECT_EQ(second.commit(), "<none>");  // c1 still pending
    EXPECT_EQ(first.commit(), kC2);        // both committed: the newer one
    vds_graduate_commit_csn(second.op());
    vds_graduate_commit_csn(first.op());
  }
  {
    Update first(be_, 1), second(be_, 2);
    first.queue(kC1);
    second.queue(kC2);
    EXPECT_EQ(second.commit(), "<none>");
    vds_graduate_commit_csn(second.op());
    EXPECT_EQ(first.commit(), kC1);  // c2 has left the queue
    vds_graduate_commit_csn(first.op());
  }
  EXPECT_TRUE(queued(be_).empty());
}

TEST_F(PendingCsnTest, OtherServerIdsDoNotHoldTheAnswerBack) {
  Update other(be_, 1), mine(be_, 2);
  other.queue(kOther);  // pending, but of server id 2
  mine.queue(kC1);
  EXPECT_EQ(mine.commit(), kC1);
  EXPECT_EQ(queued(be_), (std::vector<std::string>{std::string(kOther) + "/1",
                                                   std::string(kC1) + "/2"}));
  vds_graduate_commit_csn(other.op());
  vds_graduate_commit_csn(mine.op());
}

TEST_F(PendingCsnTest, QueueCopiesTheCsnIntoTheOperationAndParsesItsServerId) {
  Update u(be_, 7, 42);
  char text[] = "20260101000000.000001Z#000000#abc#000000";
  berval v = bv(text);
  vds_queue_csn(u.op(), &v);
  text[0] = 'X';  // the queue and the operation hold copies
  ASSERT_NE(be_->be_pending_csn_list->pcq_first, nullptr);
  PendingCsn *c = be_->be_pending_csn_list->pcq_first;
  EXPECT_EQ(std::string(c->ce_csn.bv_val), "20260101000000.000001Z#000000#abc#000000");
  EXPECT_EQ(c->ce_sid, 0xabc);
  EXPECT_EQ(c->ce_opid, 7u);
  EXPECT_EQ(c->ce_connid, 42u);
  EXPECT_EQ(c->ce_state, VDS_CSN_PENDING);
  EXPECT_EQ(std::string(u.op()->o_csn.bv_val, u.op()->o_csn.bv_len),
            "20260101000000.000001Z#000000#abc#000000");
  vds_graduate_commit_csn(u.op());
  // The operation's own copy stays after graduation.
  EXPECT_NE(u.op()->o_csn.bv_val, nullptr);
  EXPECT_TRUE(queued(be_).empty());
}

TEST_F(PendingCsnTest, EdgesOfCommitRewindAndGraduation) {
  // An operation without a CSN: empty answer, but its element is marked committed.
  Update queued_by_other(be_, 1);
  queued_by_other.queue(kC1);
  ch_free(queued_by_other.op()->o_csn.bv_val);
  queued_by_other.op()->o_csn = berval{0, nullptr};
  int found = -1;
  EXPECT_EQ(queued_by_other.commit(&found), "<none>");
  EXPECT_EQ(found, 1);
  EXPECT_EQ(queued(be_), std::vector<std::string>{std::string(kC1) + "/2"});

  // Rewinding sets the element back to pending.
  vds_rewind_commit_csn(queued_by_other.op());
  EXPECT_EQ(queued(be_), std::vector<std::string>{std::string(kC1) + "/1"});

  // An operation that never queued: nothing found, graduation changes nothing; without outputs
  // the call only marks.
  Update stranger(be_, 9);
  found = -1;
  EXPECT_EQ(stranger.commit(&found), "<none>");
  EXPECT_EQ(found, 0);
  vds_get_commit_csn(stranger.op(), nullptr, nullptr);
  vds_graduate_commit_csn(stranger.op());
  EXPECT_EQ(queued(be_), std::vector<std::string>{std::string(kC1) + "/1"});
  vds_graduate_commit_csn(queued_by_other.op());
  EXPECT_TRUE(queued(be_).empty());
}

TEST_F(PendingCsnTest, WalkCopiesReachTheRealQueue) {
  BackendDB copy = *be_;
  copy.be_pending_csn_list = nullptr;
  copy.be_flags |= VDS_DBFLAG_OVERLAY;
  Update u(&copy, 1);
  u.queue(kC1);
  EXPECT_EQ(queued(be_), std::vector<std::string>{std::string(kC1) + "/1"});
  EXPECT_EQ(u.commit(), kC1);
  vds_graduate_commit_csn(u.op());
  EXPECT_TRUE(queued(be_).empty());
}

TEST_F(PendingCsnTest, GetCsnWritesThisServersCsnAndQueuesOnRequest) {
  Update u(be_, 1);
  EXPECT_EQ(vds_get_csn(u.op(), nullptr, 1), LDAP_OTHER);

  const int saved = vds_serverID;
  vds_serverID = 0x2a;
  char buf[LDAP_PVT_CSNSTR_BUFSIZE];
  berval csn = {sizeof buf, buf};
  ASSERT_EQ(vds_get_csn(u.op(), &csn, 0), 0);
  EXPECT_EQ(csn.bv_len, std::strlen(buf));
  EXPECT_EQ(vds_parse_csn_sid(&csn), 0x2a);
  EXPECT_TRUE(queued(be_).empty());

  berval second = {sizeof buf, buf};
  std::string first(csn.bv_val, csn.bv_len);
  ASSERT_EQ(vds_get_csn(u.op(), &second, 1), 0);
  EXPECT_GT(std::string(second.bv_val, second.bv_len), first);
  EXPECT_EQ(queued(be_), std::vector<std::string>{std::string(buf) + "/1"});
  vds_graduate_commit_csn(u.op());
  vds_serverID = saved;
}

// Updates on many threads: while an earlier CSN of the same server is pending, no commit
// answer is given; once it commits last, the answer is the newest CSN still queued.
TEST_F(PendingCsnTest, CommitRuleHoldsUnderConcurrentUpdates) {
  Update blocker(be_, 1, 1);
  char buf[LDAP_PVT_CSNSTR_BUFSIZE];
  berval c0 = {sizeof buf, buf};
  ASSERT_EQ(vds_get_csn(blocker.op(), &c0, 1), 0);

  constexpr int kThreads = 8;
  constexpr int kUpdates = 50;
  std::atomic<int> answered{0};
  std::vector<std::vector<std::string>> taken(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kUpdates; ++i) {
        Update u(be_, static_cast<unsigned long>(i + 1), static_cast<unsigned long>(t + 2));
        char mine[LDAP_PVT_CSNSTR_BUFSIZE];
        berval csn = {sizeof mine, mine};
        if (vds_get_csn(u.op(), &csn, 1) != 0) return;
        taken[t].emplace_back(csn.bv_val, csn.bv_len);
        int found = 0;
        if (u.commit(&found) != "<none>") answered.fetch_add(1);
        if (found != 1) answered.fetch_add(1000);
        vds_graduate_commit_csn(u.op());
      }
    });
  }
  for (auto &th : threads) th.join();
  EXPECT_EQ(answered.load(), 0);

  // Every CSN taken is distinct, and each thread's CSNs rise.
  std::vector<std::string> all;
  for (auto &list : taken) {
    EXPECT_TRUE(std::is_sorted(list.begin(), list.end()));
    all.insert(all.end(), list.begin(), list.end());
  }
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kUpdates));

  // The blocker was queued first and is all that is left: its commit answers itself.
  EXPECT_EQ(queued(be_).size(), 1u);
  EXPECT_EQ(blocker.commit(), std::string(c0.bv_val, c0.bv_len));
  vds_graduate_commit_csn(blocker.op());
  EXPECT_TRUE(queued(be_).empty());
}

class ContextCsnEntry : public builtin_schema_test::BuiltinSchema {
 protected:
  void SetUp() override {
    BuiltinSchema::SetUp();
    entry_init();
  }
};

TEST_F(ContextCsnEntry, IsTheLdapsyncSubentryBelowTheFirstSuffix) {
  BackendDB be{};
  berval suffixes[3] = {bv("o=alpha"), bv("o=beta"), {0, nullptr}};
  be.be_nsuffix = suffixes;
  be.be_self = &be;

  struct Case {
    berval *csn;
    std::vector<std::string> attrs;
  };
  berval csn = bv("20260101000000.000001Z#000000#001#000000");
  for (const Case &c :
       {Case{&csn, {"objectClass: top subentry syncProviderSubentry",
                    "structuralObjectClass: subentry", "cn: ldapsync",
                    "contextCSN: 20260101000000.000001Z#000000#001#000000",
                    "subtreeSpecification: {}"}},
        Case{nullptr, {"objectClass: top subentry syncProviderSubentry",
                       "structuralObjectClass: subentry", "cn: ldapsync",
                       "subtreeSpecification: {}"}}}) {
    Entry *e = vds_create_context_csn_entry(&be, c.csn);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(std::string(e->e_name.bv_val, e->e_name.bv_len), "cn=ldapsync,o=alpha");
    EXPECT_EQ(std::string(e->e_nname.bv_val, e->e_nname.bv_len), "cn=ldapsync,o=alpha");
    std::vector<std::string> attrs;
    for (Attribute *a = e->e_attrs; a != nullptr; a = a->a_link) {
      std::string line(a->a_desc->ad_name.bv_val, a->a_desc->ad_name.bv_len);
      line += ":";
      for (unsigned i = 0; i < a->a_numvals; ++i)
        line += " " + std::string(a->a_vals[i].bv_val, a->a_vals[i].bv_len);
      attrs.push_back(line);
    }
    EXPECT_EQ(attrs, c.attrs);
    entry_free(e);
  }
}

}  // namespace
}  // namespace core_test
