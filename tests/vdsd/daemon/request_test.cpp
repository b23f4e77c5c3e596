// Reading requests and dispatching them, over real loopback sockets: requests split across
// many reads, requests longer than one read written at once, deferral with its log line and its
// limits, unknown request tags, a request past the size limit, and requests sent while a SASL
// bind is in progress.
#include <algorithm>
#include <numeric>
#include <string>
#include <vector>

#include "case_name.h"
#include "daemon_fixture.h"

namespace daemon_test {
namespace {

using vds_test::CaseName;

// How the bytes of a request reach the server.
struct SplitCase {
  std::size_t chunk;
  int requests;  // sent back to back, then cut into chunks together
};

class SplitRequests : public DaemonTest, public ::testing::WithParamInterface<SplitCase> {};

TEST_P(SplitRequests, RequestIsCompletedAcrossReads) {
  RunningDaemon d(Tcp());
  LdapPeer peer = LdapPeer::Tcp(port_);
  ASSERT_TRUE(peer.connected());
  std::string bytes;
  for (int i = 1; i <= GetParam().requests; ++i)
    bytes += SearchRequest(i, "cn=split" + std::to_string(i) + ",dc=example,dc=com");
  ASSERT_TRUE(peer.SendInChunks(bytes, GetParam().chunk, 500));
  // Requests read in one pass run side by side: their answers may come in any order.
  std::vector<int> answered;
  for (int i = 1; i <= GetParam().requests; ++i) {
    const Response r = peer.Read();
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.text, "cn=split" + std::to_string(r.msgid) + ",dc=example,dc=com");
    answered.push_back(r.msgid);
  }
  std::sort(answered.begin(), answered.end());
  std::vector<int> sent(GetParam().requests);
  std::iota(sent.begin(), sent.end(), 1);
  EXPECT_EQ(answered, sent);
  d.Stop();
}

INSTANTIATE_TEST_SUITE_P(Chunks, SplitRequests,
                         ::testing::Values(SplitCase{1, 1}, SplitCase{2, 1}, SplitCase{3, 2},
                                           SplitCase{7, 3}, SplitCase{64, 3}),
                         [](const ::testing::TestParamInfo<SplitCase> &info) {
                           return CaseName(info.param.chunk, "bytes", info.param.requests,
                                           "requests");
                         });

// Requests longer than what one read takes (the read-ahead buffer's size), written at once:
// the descriptor reports only bytes that arrive after a pass, so a pass that stopped at the
// first short read left the rest of such a request in the socket unread, and the client waited
// for its answer for ever.
class LongRequests : public DaemonTest, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(LongRequests, ARequestSentAtOnceIsReadWholeWithTheOneAfterIt) {
  RunningDaemon d(Tcp());
  LdapPeer peer = LdapPeer::Tcp(port_);
  ASSERT_TRUE(peer.connected());
  const std::string long_base = "cn=" + std::string(GetParam(), 'x') + ",dc=example,dc=com";
  const std::string after = "cn=after,dc=example,dc=com";
  ASSERT_TRUE(peer.Send(SearchRequest(1, long_base) + SearchRequest(2, after)));
  std::vector<int> answered;
  for (int i = 0; i < 2; ++i) {
    const Response r = peer.Read(5000);
    ASSERT_EQ(r.code, 0) << "answer " << i + 1 << " of 2";
    EXPECT_EQ(r.text, r.msgid == 1 ? long_base : after);
    answered.push_back(r.msgid);
  }
  std::sort(answered.begin(), answered.end());
  EXPECT_EQ(answered, (std::vector<int>{1, 2}));
  d.Stop();
}

INSTANTIATE_TEST_SUITE_P(Sizes, LongRequests, ::testing::Values(9000, 70000, 200000),
                         [](const ::testing::TestParamInfo<std::size_t> &info) {
                           return CaseName(info.param, "bytes");
                         });

class Requests : public DaemonTest {};

// A pool of 4 lets a connection run 2 operations; later ones wait.
TEST_F(Requests, RequestsBeyondHalfThePoolAreDeferredAndRunLater) {
  DaemonSettings s = Tcp();
  s.pool_max = 4;
  RunningDaemon d(s);
  gate().Close();
  LdapPeer peer = LdapPeer::Tcp(port_);
  ASSERT_TRUE(peer.Send(SearchRequest(1, "hold1") + SearchRequest(2, "hold2")));
  ASSERT_TRUE(gate().WaitHolding(2));
  ASSERT_TRUE(peer.Send(SearchRequest(3, "cn=third")));
  ASSERT_TRUE(log_.WaitForCount("deferring operation", 1));
  ASSERT_TRUE(peer.Send(SearchRequest(4, "cn=fourth")));
  ASSERT_TRUE(log_.WaitForCount("deferring operation", 2));
  // Nothing is answered while the first two hold.
  EXPECT_TRUE(peer.Read(300).timeout);
  gate().Open();
  std::vector<int> ids;
  for (int i = 0; i < 4; ++i) ids.push_back(peer.Read().msgid);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<int>{1, 2, 3, 4}));

  const std::string conn = std::to_string(Field(log_.Lines(" ACCEPT from ")[0], "conn"));
  const auto deferred = log_.Lines(" deferring operation: ");
  ASSERT_EQ(deferred.size(), 2u);
  EXPECT_NE(deferred[0].find(" connection_input: conn=" + conn +
                             " deferring operation: too many executing"),
            std::string::npos)
      << deferred[0];
  EXPECT_NE(deferred[1].find(" connection_input: conn=" + conn +
                             " deferring operation: pending operations"),
            std::string::npos)
      << deferred[1];
  d.Stop();
}

TEST_F(Requests, ConnectionWithTooManyDeferredRequestsIsClosed) {
  DaemonSettings s = Tcp();
  s.pool_max = 2;
  s.max_pending = 3;
  s.debug |= VDS_LOG_CONNS;  // the close is seen before the held operation may end
  RunningDaemon d(s);
  gate().Close();
  LdapPeer peer = LdapPeer::Tcp(port_);
  ASSERT_TRUE(peer.Send(SearchRequest(1, "hold")));
  ASSERT_TRUE(gate().WaitHolding(1));
  // Three may wait; the fourth is one too many.
  for (int i = 2; i <= 4; ++i) ASSERT_TRUE(peer.Send(SearchRequest(i, "cn=wait")));
  ASSERT_TRUE(log_.WaitForCount("deferring operation", 3));
  EXPECT_TRUE(peer.Read(300).timeout);
  ASSERT_TRUE(peer.Send(SearchRequest(5, "cn=wait")));
  ASSERT_TRUE(log_.WaitForCount("deferring operation", 4));
  // The held operation was abandoned and ends without a result; the deferred ones are
  // dropped with the connection.
  ASSERT_TRUE(log_.WaitFor("connection_close: deferring conn="));
  gate().Open();
  EXPECT_TRUE(peer.WaitClosed());
  ASSERT_TRUE(log_.WaitFor(" closed (connection lost)"));
  EXPECT_TRUE(log_.Lines("SEARCH RESULT").empty());
  d.Stop();
}

TEST_F(Requests, UnknownRequestTagGetsANoticeOfDisconnection) {
  RunningDaemon d(Tcp());
  LdapPeer peer = LdapPeer::Tcp(port_);
  ASSERT_TRUE(peer.Send(SearchRequest(1, "cn=before")));
  EXPECT_EQ(peer.Read().code, 0);
  ASSERT_TRUE(peer.Send(RawRequest(2, 0x45)));
  const Response notice = peer.Read();
  EXPECT_EQ(notice.msgid, 0);
  EXPECT_EQ(notice.tag, 0x78u);
  EXPECT_EQ(notice.code, 2);
  EXPECT_EQ(notice.text, "unknown LDAP request");
  EXPECT_EQ(notice.oid, "1.3.6.1.4.1.1466.20036");
  EXPECT_TRUE(peer.WaitClosed());
  ASSERT_TRUE(log_.WaitFor(" closed (operations error)"));
  const std::string conn = std::to_string(Field(log_.Lines(" ACCEPT from ")[0], "conn"));
  EXPECT_EQ(log_.Lines("conn=" + conn + " op=1 DISCONNECT tag=120 err=2 text=unknown LDAP request")
                .size(),
            1u);
  d.Stop();
}

// What the server does with bytes that are no LDAP message it can take.
struct BadInputCase {
  const char *name;
  std::string bytes;
  const char *closed;
};

class BadInput : public DaemonTest, public ::testing::WithParamInterface<BadInputCase> {};

TEST_P(BadInput, ConnectionIsClosed) {
  RunningDaemon d(Tcp());
  LdapPeer peer = LdapPeer::Tcp(port_);
  ASSERT_TRUE(peer.Send(GetParam().bytes));
  EXPECT_TRUE(peer.WaitClosed());
  ASSERT_TRUE(log_.WaitFor(GetParam().closed));
  d.Stop();
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, BadInput,
    ::testing::Values(
        // A SEQUENCE announcing more than the anonymous limit of 262143 bytes.
        BadInputCase{"too_large", std::string("\x30\x84\x00\x04\x00\x00", 6),
                     " closed (connection lost)"},
        // A message id that is no INTEGER.
        BadInputCase{"no_message_id", std::string("\x30\x05\x04\x01\x31\x42\x00", 7),
                     " closed (connection lost)"},
        // Another element than an LDAPMessage.
        BadInputCase{"not_a_message", std::string("\x31\x03\x02\x01\x01", 5),
                     " closed (connection lost)"}),
    vds_test::ByName());

TEST_F(Requests, RequestsDuringASaslBindAreRefused) {
  RunningDaemon d(Tcp());
  LdapPeer peer = LdapPeer::Tcp(port_);
  ASSERT_TRUE(peer.Send(SaslBindRequest(1, "X-TEST")));
  const Response step = peer.Read();
  EXPECT_EQ(step.tag, 0x61u);
  EXPECT_EQ(step.code, 14);
  ASSERT_TRUE(peer.Send(SearchRequest(2, "cn=x")));
  const Response refused = peer.Read();
  EXPECT_EQ(refused.msgid, 2);
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(refused.text, "SASL bind in progress");
  // A simple bind ends the exchange; searches run again.
  ASSERT_TRUE(peer.Send(SimpleBindRequest(3, "", "")));
  EXPECT_EQ(peer.Read().code, 0);
  ASSERT_TRUE(peer.Send(SearchRequest(4, "cn=x")));
  EXPECT_EQ(peer.Read().code, 0);
  d.Stop();
}

TEST_F(Requests, BindDropsTheDeferredRequests) {
  DaemonSettings s = Tcp();
  s.pool_max = 2;
  RunningDaemon d(s);
  gate().Close();
  LdapPeer peer = LdapPeer::Tcp(port_);
  ASSERT_TRUE(peer.Send(SearchRequest(1, "hold")));
  ASSERT_TRUE(gate().WaitHolding(1));
  ASSERT_TRUE(peer.Send(SearchRequest(2, "cn=deferred")));
  ASSERT_TRUE(log_.WaitFor("deferring operation: too many executing"));
  // The bind abandons the held search and drops the deferred one, then waits its turn.
  ASSERT_TRUE(peer.Send(SimpleBindRequest(3, "", "")));
  ASSERT_TRUE(log_.WaitForCount("deferring operation: too many executing", 2));
  gate().Open();
  // The abandoned search sends nothing; the bind runs once it has ended.
  const Response r = peer.Read();
  EXPECT_EQ(r.msgid, 3);
  EXPECT_EQ(r.tag, 0x61u);
  EXPECT_TRUE(peer.Read(300).timeout);
  d.Stop();
}

// The hand-shake with a cancel request: the operation's task acknowledges the cancel (or says
// it came too late) and waits until the cancel request has answered its client.
struct CancelCase {
  const char *name;
  int result;  // what the held search returns
  int acknowledged;
  bool answered;  // the search's own result reaches the client
};

class CancelHandshake : public DaemonTest, public ::testing::WithParamInterface<CancelCase> {};

TEST_P(CancelHandshake, OperationWaitsForTheCancelToFinish) {
  const CancelCase &c = GetParam();
  RunningDaemon d(Tcp());
  gate().Close();
  settings().held_result = c.result;
  LdapPeer peer = LdapPeer::Tcp(port_);
  ASSERT_TRUE(peer.Send(SearchRequest(1, "hold")));
  ASSERT_TRUE(gate().WaitHolding(1));
  Operation *op = gate().last();
  connection_cancel_state(op, VDS_CANCEL_REQUESTED);
  gate().Open();
  EXPECT_EQ(connection_cancel_wait(op, c.acknowledged, c.acknowledged), c.acknowledged);
  if (c.answered) {
    EXPECT_EQ(peer.Read().msgid, 1);
  }
  // The operation is not over until the cancel says so: its connection stays open.
  peer.Close();
  EXPECT_FALSE(log_.WaitFor(" closed", 300));
  connection_cancel_state(op, VDS_CANCEL_DONE);
  EXPECT_TRUE(log_.WaitFor(" closed (connection lost)"));
  d.Stop();
}

INSTANTIATE_TEST_SUITE_P(Results, CancelHandshake,
                         ::testing::Values(CancelCase{"stopped", RESULT_NO_REPLY, 2, false},
                                           CancelCase{"too_late", 0, 120, true}),
                         vds_test::ByName());

}  // namespace
}  // namespace daemon_test
