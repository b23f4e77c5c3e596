// Abandon and unbind through their decoders: marking a running operation, discarding a
// deferred one, the operations that cannot be abandoned, bad message ids, and the log lines.
#include <string>

#include "frontend/abandon.h"
#include "frontend/unbind.h"
#include "frontend_fixture.h"

namespace frontend_test {
namespace {

// The value do_abandon returns in these tests when it cannot decode the message id, where every
// other outcome, even an unknown id, returns 0.
constexpr int kDisconnect = -1025;

class AbandonTest : public FrontendTest {
 protected:
  // Frees whatever a test left in either queue, while conn_ is still usable, so the base class is
  // torn down last. Each pass unlinks the head, which moves opq_first on and ends the loop at
  // null.
  void TearDown() override {
    for (OperationQueue *q : {&conn_.c_ops, &conn_.c_pending_ops}) {
      while (Operation *o = q->opq_first) {
        operation_queue_remove(q, o);
        vds_op_free(o, nullptr);
      }
    }
    FrontendTest::TearDown();
  }

  // Appends a bare operation that nothing executes. It is allocated with a null context, so its
  // temporary memory functions are set by hand. c_nops_pending is not touched: a test that queues
  // on c_pending_ops and checks the count must set it.
  Operation *Queue(OperationQueue *q, int msgid, ber_tag_t tag) {
    Operation *o = vds_op_alloc(nullptr, msgid, tag, 0, nullptr);
    o->o_hdr->oh_tmp_mfuncs = &ch_mfuncs;
    operation_queue_append(q, o);
    return o;
  }

  // Abandons the id: the decoder's result, with the Trace outcome in *log.
  int Abandon(int msgid, std::string *log) {
    return RunLogged(do_abandon, LDAP_REQ_ABANDON, AbandonBody(msgid), log, 99);
  }

  // Static because bi_op_abandon is a plain function pointer and cannot carry a fixture object.
  // The values therefore outlive a test, which must reset the counter before use.
  static int abandon_calls;
  static int abandoned_msgid;
  static int CountAbandon(Operation *op, Reply *) {
    ++abandon_calls;
    abandoned_msgid = op->oab_msgid;
    return 0;
  }
};

int AbandonTest::abandon_calls = 0;
int AbandonTest::abandoned_msgid = 0;

TEST_F(AbandonTest, RunningOperationIsMarkedAndEveryDatabaseTold) {
  BackendDB *a = AddDb("o=a");
  AddDb("o=b");
  a->be_info->bi_op_abandon = CountAbandon;  // both share the type
  abandon_calls = 0;
  Operation *search = Queue(&conn_.c_ops, 5, LDAP_REQ_SEARCH);
  std::string log;
  EXPECT_EQ(Abandon(5, &log), 0);
  EXPECT_EQ(search->o_abandon, 1);
  // One assignment to the shared be_info serves o=a and o=b, so one abandon gives two calls.
  EXPECT_EQ(abandon_calls, 2);
  EXPECT_EQ(abandoned_msgid, 5);
  EXPECT_NE(log.find("conn=1000 op=1 ABANDON msg=5\n"), std::string::npos) << log;
  EXPECT_NE(log.find("conn=1000 op=1 do_abandon: op=5 found\n"), std::string::npos) << log;
  EXPECT_TRUE(sent().empty());
}

TEST_F(AbandonTest, PendingOperationIsDiscarded) {
  Queue(&conn_.c_pending_ops, 3, LDAP_REQ_SEARCH);
  Operation *last = Queue(&conn_.c_pending_ops, 4, LDAP_REQ_SEARCH);
  // Matches the two operations queued by hand above; discarding id 3 must bring it down to 1.
  conn_.c_nops_pending = 2;
  std::string log;
  EXPECT_EQ(Abandon(3, &log), 0);
  EXPECT_EQ(conn_.c_nops_pending, 1);
  EXPECT_EQ(conn_.c_pending_ops.opq_first, last);
  EXPECT_NE(log.find("do_abandon: op=3 discarded\n"), std::string::npos) << log;
  // The last one too: the tail moves back.
  EXPECT_EQ(Abandon(4, &log), 0);
  EXPECT_EQ(conn_.c_pending_ops.opq_first, nullptr);
  // An empty queue's tail points at its own head pointer. If it still pointed into the discarded
  // operation, the next append would write into freed memory.
  EXPECT_EQ(conn_.c_pending_ops.opq_last, &conn_.c_pending_ops.opq_first);
  EXPECT_TRUE(sent().empty());
}

TEST_F(AbandonTest, BindUnbindAndAbandonCannotBeAbandoned) {
  for (ber_tag_t tag : {LDAP_REQ_BIND, LDAP_REQ_UNBIND, LDAP_REQ_ABANDON}) {
    Operation *o = Queue(&conn_.c_ops, 7, tag);
    std::string log;
    EXPECT_EQ(Abandon(7, &log), 0);
    EXPECT_EQ(o->o_abandon, 0);
    EXPECT_NE(log.find("do_abandon: op=7 cannot be abandoned\n"), std::string::npos) << log;
    // Removed within the loop so that the next tag can use id 7 again without two operations
    // sharing it.
    operation_queue_remove(&conn_.c_ops, o);
    vds_op_free(o, nullptr);
  }
}

TEST_F(AbandonTest, UnknownAndBadIdsDoNothing) {
  Operation *o = Queue(&conn_.c_ops, 2, LDAP_REQ_SEARCH);
  std::string log;
  EXPECT_EQ(Abandon(9, &log), 0);
  EXPECT_NE(log.find("do_abandon: op=9 not found\n"), std::string::npos) << log;
  // Ids of zero or below get their own log line, distinct from the "not found" of a valid id that
  // no operation has.
  for (int bad : {0, -3}) {
    EXPECT_EQ(Abandon(bad, &log), 0);
    EXPECT_NE(log.find("do_abandon: bad msgid " + std::to_string(bad) + "\n"), std::string::npos)
        << log;
  }
  EXPECT_EQ(o->o_abandon, 0);
  EXPECT_TRUE(sent().empty());
}

TEST_F(AbandonTest, MalformedIdClosesTheConnection) {
  EXPECT_EQ(Run(do_abandon, LDAP_REQ_ABANDON, std::string("\x50\x05\x01\x02\x03\x04\x05", 7)),
            kDisconnect);
  // An empty body, with no id at all, ends the same way as a malformed one.
  EXPECT_EQ(Run(do_abandon, LDAP_REQ_ABANDON, std::string()), kDisconnect);
}

TEST_F(AbandonTest, UnbindTellsEveryDatabaseAndLogs) {
  BackendDB *a = AddDb("o=a");
  AddDb("o=b");
  // Static so that the lambda can count without a capture, which it needs to convert to a function
  // pointer. It is reset on the next line because it keeps its value if the test runs again in one
  // process.
  static int unbinds = 0;
  unbinds = 0;
  a->be_info->bi_op_unbind = [](Operation *, Reply *) {
    ++unbinds;
    return 0;
  };
  std::string log;
  // The explicit length keeps the zero byte, at which a plain string literal would end.
  EXPECT_EQ(RunLogged(do_unbind, LDAP_REQ_UNBIND, std::string("\x42\x00", 2), &log), 0);
  EXPECT_EQ(unbinds, 2);
  EXPECT_NE(log.find("conn=1000 op=1 UNBIND\n"), std::string::npos) << log;
  EXPECT_TRUE(sent().empty());
}

}  // namespace
}  // namespace frontend_test
