// Operation records: the per-thread free list, the creation stamp, release of what a record
// owns, the operation-type index and the operation queues.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "case_name.h"
#include "core_fixture.h"
#include "memory/memory.h"
#include "vdsd/thread_context.h"

namespace core_test {
namespace {

class Operations : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    vds_op_init();
    ctx_ = ldap_pvt_thread_pool_context();
  }
  void TearDown() override {
    // Frees the records the test left in the thread's free list.
    ldap_pvt_thread_pool_context_reset(ctx_);
    vds_op_destroy();
    CoreTest::TearDown();
  }

  // The records waiting in the thread's free list.
  std::vector<Operation *> FreeList() {
    std::vector<Operation *> list;
    void *head = nullptr;
    ldap_pvt_thread_pool_getkey(ctx_, reinterpret_cast<void *>(&vds_op_free), &head, nullptr);
    for (auto *op = static_cast<Operation *>(head); op != nullptr; op = op->o_next)
      list.push_back(op);
    return list;
  }

  ThreadContext *ctx_ = nullptr;
};

TEST_F(Operations, ThreadKeepsAtMostTenRecords) {
  std::vector<Operation *> ops;
  for (int i = 0; i < 11; ++i)
    ops.push_back(vds_op_alloc(nullptr, i + 1, LDAP_REQ_SEARCH, i, ctx_));
  for (Operation *op : ops) vds_op_free(op, ctx_);
  std::vector<Operation *> list = FreeList();
  ASSERT_EQ(list.size(), 10u);
  // The list's head counts the records from it on; the eleventh went back to the heap.
  EXPECT_EQ(list.front()->o_tincr, 10);
  EXPECT_EQ(list.back()->o_tincr, 1);
  EXPECT_EQ(list.front(), ops[9]);
  for (Operation *op : list) EXPECT_EQ(op->o_abandon, 1);
  // Allocation takes records from the head.
  Operation *again = vds_op_alloc(nullptr, 99, LDAP_REQ_BIND, 0, ctx_);
  EXPECT_EQ(again, ops[9]);
  EXPECT_EQ(FreeList().size(), 9u);
  vds_op_free(again, ctx_);
}

// The thread finds its list however the context's keys move and whichever context it is
// given: a key set before the list's and deleted again shifts the list's slot; a reset frees
// the list and empties its slot; another context's list is that context's own.
TEST_F(Operations, FreeListFollowsItsKeyThroughTheContext) {
  int before = 0;
  ldap_pvt_thread_pool_context_reset(ctx_);
  ASSERT_EQ(ldap_pvt_thread_pool_setkey(ctx_, &before, &before, nullptr, nullptr, nullptr), 0);
  Operation *first = vds_op_alloc(nullptr, 1, LDAP_REQ_SEARCH, 1, ctx_);
  Operation *second = vds_op_alloc(nullptr, 2, LDAP_REQ_SEARCH, 2, ctx_);
  vds_op_free(first, ctx_);
  vds_op_free(second, ctx_);
  ASSERT_EQ(FreeList(), (std::vector<Operation *>{second, first}));
  ASSERT_EQ(ldap_pvt_thread_pool_setkey(ctx_, &before, nullptr, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(vds_op_alloc(nullptr, 3, LDAP_REQ_SEARCH, 3, ctx_), second);
  EXPECT_EQ(FreeList(), std::vector<Operation *>{first});
  vds_op_free(second, ctx_);
  EXPECT_EQ(FreeList(), (std::vector<Operation *>{second, first}));
  EXPECT_EQ(second->o_tincr, 2);

  // Another context, as another thread's: it has a list of its own.
  ThreadContext other{};
  Operation *theirs = vds_op_alloc(nullptr, 4, LDAP_REQ_SEARCH, 4, &other);
  EXPECT_NE(theirs, second);
  EXPECT_NE(theirs, first);
  vds_op_free(theirs, &other);
  EXPECT_EQ(FreeList(), (std::vector<Operation *>{second, first}));
  EXPECT_EQ(vds_op_alloc(nullptr, 5, LDAP_REQ_SEARCH, 5, &other), theirs);
  EXPECT_EQ(vds_op_alloc(nullptr, 6, LDAP_REQ_SEARCH, 6, ctx_), second);
  vds_op_free(theirs, nullptr);
  vds_op_free(second, ctx_);

  // A reset frees the list; the next records come from the heap and start a new list.
  ldap_pvt_thread_pool_context_reset(ctx_);
  EXPECT_TRUE(FreeList().empty());
  Operation *fresh = vds_op_alloc(nullptr, 7, LDAP_REQ_SEARCH, 7, ctx_);
  vds_op_free(fresh, ctx_);
  EXPECT_EQ(FreeList(), std::vector<Operation *>{fresh});
  EXPECT_EQ(fresh->o_tincr, 1);
  // The last record taken leaves the key with an empty list, which the next record freed
  // starts again.
  EXPECT_EQ(vds_op_alloc(nullptr, 8, LDAP_REQ_SEARCH, 8, ctx_), fresh);
  void *data = fresh;
  EXPECT_EQ(ldap_pvt_thread_pool_getkey(ctx_, reinterpret_cast<void *>(&vds_op_free), &data,
                                        nullptr),
            0);
  EXPECT_EQ(data, nullptr);
  vds_op_free(fresh, ctx_);
  EXPECT_EQ(FreeList(), std::vector<Operation *>{fresh});
  EXPECT_EQ(fresh->o_tincr, 1);
}

// A record that a full list cannot keep serves the next thread whose list is empty, cleared as
// a record of its own list would be, and shared records outlive neither vds_op_destroy nor
// the records' own release.
TEST_F(Operations, RecordsPastAFullListServeAThreadWhoseListIsEmpty) {
  std::vector<Operation *> ops;
  for (int i = 0; i < 11; ++i)
    ops.push_back(vds_op_alloc(nullptr, i + 1, LDAP_REQ_SEARCH, i, ctx_));
  ops[10]->o_abandon = 0;
  ops[10]->o_cancel = VDS_CANCEL_REQUESTED;
  ops[10]->o_hdr->oh_tmp_mfuncs = &ch_mfuncs;
  for (Operation *op : ops) vds_op_free(op, ctx_);
  ASSERT_EQ(FreeList().size(), 10u);

  ThreadContext other{};
  Operation *shared = vds_op_alloc(nullptr, 20, LDAP_REQ_MODIFY, 7, &other);
  EXPECT_EQ(shared, ops[10]);
  EXPECT_EQ(shared->o_abandon, 0);
  EXPECT_EQ(shared->o_cancel, VDS_CANCEL_NONE);
  EXPECT_EQ(shared->o_next, nullptr);
  EXPECT_EQ(shared->o_tag, LDAP_REQ_MODIFY);
  EXPECT_EQ(shared->o_hdr->oh_msgid, 20);
  EXPECT_EQ(shared->o_hdr->oh_tmp_mfuncs, nullptr);
  EXPECT_EQ(FreeList().size(), 10u);
  // Its own list takes it back; the other context's keys are released here.
  vds_op_free(shared, &other);
  EXPECT_EQ(vds_op_alloc(nullptr, 21, LDAP_REQ_SEARCH, 8, &other), shared);
  ldap_pvt_thread_pool_context_reset(&other);
  vds_op_free(shared, nullptr);

  // A caller without a context takes nothing shared.
  Operation *past = vds_op_alloc(nullptr, 22, LDAP_REQ_SEARCH, 9, nullptr);
  vds_op_free(past, ctx_);
  Operation *heap = vds_op_alloc(nullptr, 23, LDAP_REQ_SEARCH, 9, nullptr);
  EXPECT_NE(heap, past);
  vds_op_free(heap, nullptr);
  ThreadContext third{};
  EXPECT_EQ(vds_op_alloc(nullptr, 24, LDAP_REQ_SEARCH, 10, &third), past);
  vds_op_free(past, nullptr);
}

// A thread whose context has no room left for its list's key keeps no list: the record it
// ends serves the next thread whose list is empty instead of being lost.
TEST_F(Operations, ARecordEndedWithoutRoomForTheListServesAnotherThread) {
  ldap_pvt_thread_pool_context_reset(ctx_);
  Operation *ended = vds_op_alloc(nullptr, 1, LDAP_REQ_SEARCH, 1, ctx_);
  {
    vds_test::KeysTaken full(ctx_);
    ASSERT_FALSE(full.empty());
    vds_op_free(ended, ctx_);
  }
  EXPECT_TRUE(FreeList().empty());
  ThreadContext other{};
  Operation *next = vds_op_alloc(nullptr, 2, LDAP_REQ_SEARCH, 2, &other);
  EXPECT_EQ(next, ended);
  vds_op_free(next, nullptr);
}

// A thread that only reads requests and one that only ends their operations, at once: the
// records go round through the shared list, each handed out whole and cleared.
TEST_F(Operations, RecordsGoRoundBetweenAReadingAndAnEndingThread) {
  constexpr int kRecords = 2000;
  constexpr std::size_t kInFlight = 16;
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<Operation *> queue;
  bool done = false;
  int unclean = 0;
  std::thread ending([&] {
    ThreadContext ctx{};
    for (;;) {
      std::unique_lock lock(mutex);
      changed.wait(lock, [&] { return done || !queue.empty(); });
      if (queue.empty()) break;
      Operation *op = queue.front();
      queue.pop_front();
      lock.unlock();
      changed.notify_all();
      vds_op_free(op, &ctx);
    }
    ldap_pvt_thread_pool_context_reset(&ctx);
  });
  std::thread reading([&] {
    ThreadContext ctx{};
    for (int n = 0; n < kRecords; ++n) {
      Operation *op = vds_op_alloc(nullptr, n + 1, LDAP_REQ_SEARCH, n, &ctx);
      if (op->o_abandon != 0 || op->o_next != nullptr || op->o_hdr->oh_msgid != n + 1 ||
          op->o_hdr->oh_conn != nullptr)
        unclean++;
      op->o_hdr->oh_conn = reinterpret_cast<Connection *>(op);
      std::unique_lock lock(mutex);
      changed.wait(lock, [&] { return queue.size() < kInFlight; });
      queue.push_back(op);
      lock.unlock();
      changed.notify_all();
    }
    {
      std::lock_guard lock(mutex);
      done = true;
    }
    changed.notify_all();
    ldap_pvt_thread_pool_context_reset(&ctx);
  });
  reading.join();
  ending.join();
  EXPECT_EQ(unclean, 0);
}

TEST_F(Operations, StampCountsOperationsWithinTheSecond) {
  std::vector<Operation *> ops;
  // Three operations in one second (tried again when a second boundary falls between them).
  for (int attempt = 0; attempt < 5; ++attempt) {
    for (Operation *op : ops) vds_op_free(op, nullptr);
    ops.clear();
    for (int i = 0; i < 3; ++i)
      ops.push_back(vds_op_alloc(nullptr, i, LDAP_REQ_SEARCH, i, nullptr));
    if (ops[0]->o_time == ops[2]->o_time) break;
  }
  ASSERT_EQ(ops[0]->o_time, ops[2]->o_time);
  const int first = ops[0]->o_tincr;
  EXPECT_EQ(ops[1]->o_tincr, first + 1);
  EXPECT_EQ(ops[2]->o_tincr, first + 2);
  while (std::time(nullptr) == ops[2]->o_time)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  Operation *next = vds_op_alloc(nullptr, 4, LDAP_REQ_SEARCH, 4, nullptr);
  EXPECT_GT(next->o_time, ops[2]->o_time);
  EXPECT_EQ(next->o_tincr, 0);
  ops.push_back(next);
  for (Operation *op : ops) vds_op_free(op, nullptr);
}

TEST_F(Operations, ReusedRecordCarriesNothingOfItsFormerUse) {
  int paged = 0;
  ASSERT_EQ(register_supported_control2("1.2.840.113556.1.4.319", VDS_USE_SEARCH, nullptr,
                                        nullptr, 0, &paged),
            0);
  vds_cids.sc_pagedResults = paged;

  Operation *op = vds_op_alloc(ber_alloc(), 7, LDAP_REQ_SEARCH, 3, ctx_);
  EXPECT_EQ(op->o_hdr->oh_msgid, 7);
  EXPECT_EQ(op->o_hdr->oh_op_id, 3u);
  EXPECT_EQ(op->o_controls, reinterpret_cast<OperationBuffer *>(op)->ob_controls);
  // Everything a request leaves behind.
  Connection conn{};
  OpCallback cb{};
  op->o_hdr->oh_conn = &conn;
  op->o_hdr->oh_tmp_mfuncs = &ch_mfuncs;
  op->o_bd = frontendDB;
  op->o_req_dn = bv("o=alpha");
  op->o_req_ndn = bv("o=alpha");
  op->ors_search_scope = 2;
  op->ors_limit = &frontendDB->be_def_limits;
  op->o_cancel = VDS_CANCEL_REQUESTED;
  ber_str2bv("cn=user", 0, 1, &op->o_authz.sai_dn);
  ber_str2bv("cn=user", 0, 1, &op->o_authz.sai_ndn);
  ber_str2bv("PLAIN", 0, 1, &op->o_authz.sai_mech);
  op->o_authz.sai_ssf = 128;
  op->o_ctrls = static_cast<LDAPControl **>(ch_calloc(2, sizeof(LDAPControl *)));
  op->o_ctrls[0] = static_cast<LDAPControl *>(ch_calloc(1, sizeof(LDAPControl)));
  op->o_ctrl_flags[paged] = VDS_CONTROL_CRITICAL;
  op->o_controls[paged] = ch_calloc(1, sizeof(PagedResultsState));
  for (int i = 0; i < 2; ++i) {
    auto *g = static_cast<GroupAssertion *>(ch_calloc(1, sizeof(GroupAssertion)));
    g->ga_next = op->o_groups;
    op->o_groups = g;
  }
  op->o_csn.bv_val = ch_strdup("20240101000000.000000Z#000000#000#000000");
  op->o_csn.bv_len = std::strlen(op->o_csn.bv_val);
  op->o_callback = &cb;
  op->o_no_group_cache = 1;
  op->o_skip_schema_check = 1;
  op->o_private = &cb;

  vds_op_free(op, ctx_);
  Operation *reused = vds_op_alloc(nullptr, 8, LDAP_REQ_MODIFY, 4, ctx_);
  ASSERT_EQ(reused, op);
  EXPECT_EQ(reused->o_abandon, 0);
  EXPECT_EQ(reused->o_cancel, VDS_CANCEL_NONE);
  EXPECT_EQ(reused->o_tag, LDAP_REQ_MODIFY);
  EXPECT_EQ(reused->o_hdr->oh_msgid, 8);
  EXPECT_EQ(reused->o_hdr->oh_op_id, 4u);
  EXPECT_EQ(reused->o_hdr->oh_conn, nullptr);
  EXPECT_EQ(reused->o_hdr->oh_tmp_mfuncs, nullptr);
  EXPECT_EQ(reused->o_bd, nullptr);
  EXPECT_EQ(reused->o_req_dn.bv_val, nullptr);
  EXPECT_EQ(reused->o_req_ndn.bv_val, nullptr);
  EXPECT_EQ(reused->ors_search_scope, 0);
  EXPECT_EQ(reused->ors_limit, nullptr);
  EXPECT_EQ(reused->o_ber, nullptr);
  EXPECT_EQ(reused->o_authz.sai_dn.bv_val, nullptr);
  EXPECT_EQ(reused->o_authz.sai_ssf, 0u);
  EXPECT_EQ(reused->o_ctrls, nullptr);
  EXPECT_EQ(reused->o_ctrl_flags[paged], VDS_CONTROL_ABSENT);
  EXPECT_EQ(reused->o_controls, reinterpret_cast<OperationBuffer *>(op)->ob_controls);
  for (int i = 0; i < VDS_MAX_CIDS; ++i) EXPECT_EQ(reused->o_controls[i], nullptr);
  EXPECT_EQ(reused->o_groups, nullptr);
  EXPECT_EQ(reused->o_csn.bv_val, nullptr);
  EXPECT_EQ(reused->o_callback, nullptr);
  EXPECT_EQ(reused->o_no_group_cache, 0);
  EXPECT_EQ(reused->o_skip_schema_check, 0);
  EXPECT_EQ(reused->o_private, nullptr);
  EXPECT_EQ(reused->o_next, nullptr);
  vds_op_free(reused, nullptr);
}

TEST_F(Operations, ReusedRecordHasAnEmptyLogPrefixAndAClearedHeader) {
  Operation *op = vds_op_alloc(nullptr, 7, LDAP_REQ_SEARCH, 3, ctx_);
  OperationHeader *hdr = op->o_hdr;
  std::strcpy(hdr->oh_log_prefix, "conn=1000 op=3");
  hdr->oh_conn_id = 1000;
  hdr->oh_protocol = 3;
  hdr->oh_thread_ctx = ctx_;
  hdr->oh_tmp_memctx = &hdr;
  hdr->oh_counters = reinterpret_cast<StatCounters *>(&hdr);

  vds_op_free(op, ctx_);
  Operation *reused = vds_op_alloc(nullptr, 8, LDAP_REQ_SEARCH, 4, ctx_);
  ASSERT_EQ(reused, op);
  EXPECT_EQ(reused->o_hdr, hdr);
  EXPECT_STREQ(hdr->oh_log_prefix, "");
  EXPECT_EQ(hdr->oh_conn_id, 0u);
  EXPECT_EQ(hdr->oh_protocol, 0);
  EXPECT_EQ(hdr->oh_thread_ctx, nullptr);
  EXPECT_EQ(hdr->oh_tmp_memctx, nullptr);
  // The last field before the prefix: the header is cleared up to it.
  EXPECT_EQ(hdr->oh_counters, nullptr);
  vds_op_free(reused, nullptr);
}

TEST_F(Operations, StampsWithinASecondAreUniqueAcrossThreads) {
  constexpr int kThreads = 4;
  constexpr int kEach = 200;
  std::vector<std::vector<std::pair<std::time_t, int>>> stamps(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&stamps, i] {
      for (int n = 0; n < kEach; ++n) {
        Operation *op = vds_op_alloc(nullptr, n, LDAP_REQ_SEARCH, n, nullptr);
        stamps[i].emplace_back(op->o_time, op->o_tincr);
        vds_op_free(op, nullptr);
      }
    });
  }
  for (std::thread &t : threads) t.join();
  // Per second the counts run without gap or repetition.
  std::map<std::time_t, std::vector<int>> by_second;
  for (const auto &list : stamps)
    for (auto [t, incr] : list) by_second[t].push_back(incr);
  for (auto &[second, counts] : by_second) {
    std::sort(counts.begin(), counts.end());
    for (std::size_t i = 1; i < counts.size(); ++i) EXPECT_EQ(counts[i], counts[i - 1] + 1);
  }
}

struct TagCase {
  const char *name;
  ber_tag_t tag;
  int index;
};

class OperationIndex : public ::testing::TestWithParam<TagCase> {};

TEST_P(OperationIndex, MapsRequestTag) { EXPECT_EQ(vds_req2op(GetParam().tag), GetParam().index); }

INSTANTIATE_TEST_SUITE_P(
    Tags, OperationIndex,
    ::testing::Values(TagCase{"Bind", 0x60, 0}, TagCase{"Unbind", 0x42, 1},
                      TagCase{"Search", 0x63, 2}, TagCase{"Compare", 0x6e, 3},
                      TagCase{"Modify", 0x66, 4}, TagCase{"ModifyDn", 0x6c, 5},
                      TagCase{"Add", 0x68, 6}, TagCase{"Delete", 0x4a, 7},
                      TagCase{"Abandon", 0x50, 8}, TagCase{"Extended", 0x77, 9},
                      TagCase{"ExtendedResponseTag", 0x78, 10}, TagCase{"Zero", 0, 10}),
    vds_test::ByName());

TEST(OperationQueue, AppendsAndRemovesKeepingTheTail) {
  OperationBuffer a{}, b{}, c{}, d{};
  OperationQueue q;
  operation_queue_init(&q);
  operation_queue_append(&q, &a.ob_op);
  operation_queue_append(&q, &b.ob_op);
  operation_queue_append(&q, &c.ob_op);
  EXPECT_TRUE(operation_queue_remove(&q, &c.ob_op));
  EXPECT_FALSE(operation_queue_remove(&q, &c.ob_op));
  EXPECT_EQ(c.ob_op.o_next, nullptr);
  operation_queue_append(&q, &d.ob_op);
  EXPECT_TRUE(operation_queue_remove(&q, &a.ob_op));
  std::vector<Operation *> order;
  for (Operation *op = q.opq_first; op != nullptr; op = op->o_next) order.push_back(op);
  EXPECT_EQ(order, (std::vector<Operation *>{&b.ob_op, &d.ob_op}));
  EXPECT_TRUE(operation_queue_remove(&q, &b.ob_op));
  EXPECT_TRUE(operation_queue_remove(&q, &d.ob_op));
  EXPECT_EQ(q.opq_first, nullptr);
  EXPECT_EQ(q.opq_last, &q.opq_first);
}

}  // namespace
}  // namespace core_test
