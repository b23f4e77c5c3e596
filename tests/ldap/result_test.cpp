// Requests and results against the scripted peer: the bytes of search, extended, abandon and
// unbind requests, responses matched by ID one at a time, as whole chains and as received,
// dropped responses, the notice of disconnection, time-outs.
#include "ldap-int.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <csignal>
#include <string>
#include <vector>

#include "ber/support.h"
#include "ldap/messages.h"
#include "ldap/scripted_peer.h"
#include "ldap/support.h"

namespace {

using ber_test::FromHex;
using ldap_test::Done;
using ldap_test::Entry;
using ldap_test::Extended;
using ldap_test::Reference;
using ldap_test::ScriptedPeer;
using ldap_test::Unbind;

// A version-3 session on a scripted peer's connection; the peer's script is set before
// Connect().
class Exchange : public ::testing::Test {
 protected:
  // A failed ASSERT here keeps GoogleTest from running the test body, but TearDown still runs,
  // with ld_ null because Connect() was not reached.
  void SetUp() override { ASSERT_TRUE(ldap_test::kNoInit); }
  // Starts the peer and creates the handle, but opens no connection: the first request does that,
  // so ld_conns is still null afterwards, which the tests of refused requests check. Options set
  // between Connect() and the first request therefore already apply to that request.
  void Connect(int version = 3) {
    peer_.Start();
    ASSERT_EQ(ldap_initialize(&ld_, peer_.Url().c_str()), LDAP_SUCCESS);
    ASSERT_EQ(ldap_set_option(ld_, LDAP_OPT_PROTOCOL_VERSION, &version), LDAP_OPT_SUCCESS);
  }
  // Unbinds before asking the peer for its verdict, because the scripts end by expecting the
  // UnbindRequest and the close. The unbind takes the next free message ID, so a script ends with
  // Unbind(n), n being one more than the number of IDs the test used. An abandon that is sent uses
  // up an ID too.
  void TearDown() override {
    if (ld_ != nullptr) ldap_unbind_ext(ld_, nullptr, nullptr);
    EXPECT_EQ(peer_.Finish(), "");
  }
  // Sends a search without waiting for its response and returns its message ID, which the caller
  // passes to ldap_result(). IDs count up from 1 in each session, so scripts can name the ID of a
  // search before it is sent. If the send fails, the expectation is recorded and the test goes on.
  int Search(const char *base = "dc=x", const char *filter = "(cn=a)") {
    int msgid = -1;
    EXPECT_EQ(ldap_search_ext(ld_, base, LDAP_SCOPE_SUBTREE, filter, nullptr, 0, nullptr,
                              nullptr, nullptr, 0, &msgid),
              LDAP_SUCCESS);
    return msgid;
  }
  // The message types of a chain and their IDs, as "type:id".
  static std::vector<std::string> Chain(LDAPMessage *lm) {
    // Types are printed as decimal tags: 100 (0x64) is an entry, 115 (0x73) a reference and 101
    // (0x65) the final result of a search. An entry and the end of search 1 thus read "100:1",
    // "101:1". A null chain gives an empty vector, and the messages stay with the caller.
    std::vector<std::string> out;
    for (; lm != nullptr; lm = lm->lm_chain)
      out.push_back(std::to_string(ldap_msgtype(lm)) + ":" + std::to_string(ldap_msgid(lm)));
    return out;
  }

  ScriptedPeer peer_;
  // Null until Connect() has created the handle; TearDown relies on this to know whether there is
  // anything to unbind.
  LDAP *ld_ = nullptr;
};

// Anything added to the request changes the enclosing lengths as well. The outer 0x37 is 55 bytes:
// 3 for the message ID, 38 for the search operation with its header and 14 for the controls with
// theirs. The controls stand outside the operation, so they do not count in its 0x24.
TEST_F(Exchange, SearchRequestBytes) {
  // Base, subtree, no dereferencing or limits, the filter, the attribute list, a control.
  peer_.Accept()
      .Expect(FromHex("3037 020101 6324 0404 64633d78 0a0102 0a0100 020100 020100 010100"
                      " a307 0402636e 040161 3004 0402636e"
                      " a00c 300a 0405 312e322e33 0101ff"))
      .Send(Done(1))
      .Expect(Unbind(2))
      .ExpectClosed();
  Connect();
  // The attribute list has type char **, so the name lives in a writable array rather than a
  // literal; the null pointer ends the list.
  char cn[] = "cn";
  char *attrs[] = {cn, nullptr};
  // No value and criticality 1: the encoding holds the OID and a TRUE boolean, and no value
  // element follows.
  LDAPControl critical{const_cast<char *>("1.2.3"), BER_BVNULL, 1};
  LDAPControl *ctrls[] = {&critical, nullptr};
  LDAPMessage *res = nullptr;
  EXPECT_EQ(ldap_search_ext_s(ld_, "dc=x", LDAP_SCOPE_SUBTREE, "(cn=a)", attrs, 0, ctrls,
                              nullptr, nullptr, 0, &res),
            LDAP_SUCCESS);
  EXPECT_EQ(Chain(res), (std::vector<std::string>{"101:1"}));
  ldap_msgfree(res);
}

// The options are set on the handle after Connect() and still reach the request, since nothing has
// been sent by then. The server answers with result code 32, so the test also covers a search that
// fails on the server but still hands its result message to the caller.
TEST_F(Exchange, SearchDefaultsAndLimits) {
  // An empty base is the session's default base, an empty filter (objectclass=*), a
  // sub-second time-out asks for one second; the session's size limit and dereferencing.
  peer_.Accept()
      .Expect(FromHex("3029 020101 6324 0404 64633d64 0a0100 0a0103 020105 020101 0101ff"
                      " 870b 6f626a656374636c617373 3000"))
      .Send(Done(1, 32, "dc=d"))
      .Expect(Unbind(2))
      .ExpectClosed();
  Connect();
  int five = 5, always = LDAP_DEREF_ALWAYS;
  ldap_set_option(ld_, LDAP_OPT_BASE, "dc=d");
  ldap_set_option(ld_, LDAP_OPT_SIZELIMIT, &five);
  ldap_set_option(ld_, LDAP_OPT_DEREF, &always);
  // Half a second has to be rounded up: sent as 0 it would ask the server for no time limit at
  // all. The expected request carries 1.
  struct timeval half = {0, 500000};
  LDAPMessage *res = nullptr;
  // The size limit of -1 means "use the session's", here 5, whereas the 0 passed by other tests is
  // sent as 0. The null base and null filter are replaced by the defaults in the same way.
  EXPECT_EQ(ldap_search_ext_s(ld_, nullptr, LDAP_SCOPE_BASE, nullptr, nullptr, 1, nullptr,
                              nullptr, &half, -1, &res),
            LDAP_NO_SUCH_OBJECT);
  ASSERT_NE(res, nullptr);
  char *matched = nullptr;
  int code = -1;
  // The last argument, 1, makes the parse free res, so no ldap_msgfree() follows. The return value
  // tells whether the parsing worked; the server's own code arrives in code.
  EXPECT_EQ(ldap_parse_result(ld_, res, &code, &matched, nullptr, nullptr, nullptr, 1),
            LDAP_SUCCESS);
  EXPECT_EQ(code, LDAP_NO_SUCH_OBJECT);
  EXPECT_STREQ(matched, "dc=d");
  ber_memfree(matched);
}

// Three arguments are refused in turn: a zero time-out, a filter without its closing parenthesis,
// and a critical client control. The peer has no script, and the last check finds no connection on
// the session.
TEST_F(Exchange, RefusedSearchesSendNothing) {
  // Not even a connection is opened.
  Connect();
  int msgid = -1;
  struct timeval zero = {0, 0};
  // Cleared first, so that the check after the call can tell an untouched ld_errno from one that
  // was set.
  ld_->ld_errno = 0;
  EXPECT_EQ(ldap_search_ext(ld_, "", 0, nullptr, nullptr, 0, nullptr, nullptr, &zero, 0, &msgid),
            LDAP_PARAM_ERROR);
  EXPECT_EQ(ld_->ld_errno, 0);  // not recorded on the handle
  EXPECT_EQ(ldap_search_ext(ld_, "", 0, "(cn=a", nullptr, 0, nullptr, nullptr, nullptr, 0,
                            &msgid),
            LDAP_FILTER_ERROR);
  LDAPControl critical{const_cast<char *>("1.2.3"), BER_BVNULL, 1};
  LDAPControl *ctrls[] = {&critical, nullptr};
  // The control array is passed as client controls here, one argument after the place of the
  // server controls. A critical server control would be encoded and sent, as SearchRequestBytes
  // shows.
  EXPECT_EQ(ldap_search_ext(ld_, "", 0, nullptr, nullptr, 0, nullptr, ctrls, nullptr, 0,
                            &msgid),
            LDAP_NOT_SUPPORTED);
  EXPECT_EQ(ld_->ld_session->ld_conns, nullptr);
}

// Two operations on one connection, with IDs 1 and 2. The first carries a value and the second
// passes null, which leaves the value element out of the request altogether.
TEST_F(Exchange, ExtendedRequestBytesAndResponse) {
  peer_.Accept()
      .Expect(FromHex("300f 020101 770a 8005 312e322e33 810176"))
      .Send(Extended(1, 0, "", "1.2.4", "answer"))
      .Expect(FromHex("300c 020102 7707 8005 312e322e33"))
      .Send(Extended(2, 53, "no", nullptr))
      .Expect(Unbind(3))
      .ExpectClosed();
  Connect();
  struct berval value = BER_BVC("v");
  char *oid = nullptr;
  struct berval *data = nullptr;
  EXPECT_EQ(ldap_extended_operation_s(ld_, "1.2.3", &value, nullptr, nullptr, &oid, &data),
            LDAP_SUCCESS);
  EXPECT_STREQ(oid, "1.2.4");
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(std::string(data->bv_val, data->bv_len), "answer");
  ber_memfree(oid);
  ber_bvfree(data);
  // Both pointers still hold the addresses freed above, so the null checks below show that the
  // call resets its outputs even when the server refuses with 53. A caller may therefore free them
  // without looking at the return code.
  EXPECT_EQ(ldap_extended_operation_s(ld_, "1.2.3", nullptr, nullptr, nullptr, &oid, &data),
            LDAP_UNWILLING_TO_PERFORM);
  EXPECT_EQ(oid, nullptr);
  EXPECT_EQ(data, nullptr);
  EXPECT_EQ(ldap_test::OptionText(ld_, LDAP_OPT_DIAGNOSTIC_MESSAGE), "no");
}

// The version is checked before a connection is opened. Unlike the zero time-out of a search, this
// refusal is recorded in ld_errno.
TEST_F(Exchange, ExtendedNeedsVersion3) {
  Connect(2);
  int msgid;
  EXPECT_EQ(ldap_extended_operation(ld_, "1.2.3", nullptr, nullptr, nullptr, &msgid),
            LDAP_NOT_SUPPORTED);
  EXPECT_EQ(ld_->ld_errno, LDAP_NOT_SUPPORTED);
  EXPECT_EQ(ld_->ld_session->ld_conns, nullptr);
}

TEST_F(Exchange, OneMessageAtATime) {
  peer_.Accept()
      .Receive()
      .Send(Entry(1, "cn=a") + Reference(1, {"ldap://r/"}) + Entry(1, "cn=b") + Done(1))
      .Expect(Unbind(2))
      .ExpectClosed();
  Connect();
  ASSERT_EQ(ldap_set_option(ld_, LDAP_OPT_REFERRALS, LDAP_OPT_OFF), LDAP_OPT_SUCCESS);
  int msgid = Search();
  std::vector<std::string> seen;
  // One round for each of the four messages sent. ldap_result() returns the type of the message it
  // hands out, and each message arrives detached from the others, with a null lm_chain.
  for (int i = 0; i < 4; i++) {
    LDAPMessage *lm = nullptr;
    int rc = ldap_result(ld_, msgid, LDAP_MSG_ONE, nullptr, &lm);
    ASSERT_GT(rc, 0);
    EXPECT_EQ(rc, ldap_msgtype(lm));
    EXPECT_EQ(lm->lm_chain, nullptr);
    seen.push_back(Chain(lm)[0]);
    ldap_msgfree(lm);
  }
  // Without chasing, a reference is delivered like an entry.
  EXPECT_EQ(seen, (std::vector<std::string>{"100:1", "115:1", "100:1", "101:1"}));
}

// The peer stops at Hold() until the test calls Release(), so the first wait is certain to meet an
// unfinished response. An entry that arrived during a timed-out wait is not lost: it stays queued
// and heads the chain returned later.
TEST_F(Exchange, WholeChainOnlyWhenComplete) {
  peer_.Accept()
      .Receive()
      .Send(Entry(1, "cn=a"))
      .Hold()
      .Send(Entry(1, "cn=b") + Done(1))
      .Expect(Unbind(2))
      .ExpectClosed();
  Connect();
  ASSERT_EQ(ldap_set_option(ld_, LDAP_OPT_REFERRALS, LDAP_OPT_OFF), LDAP_OPT_SUCCESS);
  int msgid = Search();
  LDAPMessage *lm = nullptr;
  struct timeval short_wait = {0, 200000};
  // A time-out is a return value of 0, not -1, with LDAP_TIMEOUT in ld_errno and the result
  // pointer null.
  EXPECT_EQ(ldap_result(ld_, msgid, LDAP_MSG_ALL, &short_wait, &lm), 0);
  EXPECT_EQ(ld_->ld_errno, LDAP_TIMEOUT);
  EXPECT_EQ(lm, nullptr);
  peer_.Release();
  ASSERT_EQ(ldap_result(ld_, msgid, LDAP_MSG_ALL, nullptr, &lm),
            static_cast<int>(LDAP_RES_SEARCH_RESULT));
  EXPECT_EQ(Chain(lm), (std::vector<std::string>{"100:1", "100:1", "101:1"}));
  // The tail pointer of the first message must lead to the last one, the final result; the chain
  // itself is linked through lm_chain.
  EXPECT_EQ(lm->lm_chain_tail->lm_msgtype, LDAP_RES_SEARCH_RESULT);
  ldap_msgfree(lm);
}

// LDAP_MSG_RECEIVED returns what has arrived without waiting for the final result. The peer sends
// one message per Hold(), and the next is released only after the previous one was fetched;
// otherwise two could arrive together and be returned by one call.
TEST_F(Exchange, ReceivedSoFar) {
  peer_.Accept()
      .Receive()
      .Send(Entry(1, "cn=a"))
      .Hold()
      .Send(Entry(1, "cn=b"))
      .Hold()
      .Send(Done(1))
      .Expect(Unbind(2))
      .ExpectClosed();
  Connect();
  int msgid = Search();
  std::vector<std::vector<std::string>> calls;
  for (int i = 0; i < 3; i++) {
    LDAPMessage *lm = nullptr;
    ASSERT_GT(ldap_result(ld_, msgid, LDAP_MSG_RECEIVED, nullptr, &lm), 0);
    calls.push_back(Chain(lm));
    ldap_msgfree(lm);
    // The script holds twice, so the third round has nothing to release.
    if (i < 2) peer_.Release();
  }
  EXPECT_EQ(calls, (std::vector<std::vector<std::string>>{
                       {"100:1"}, {"100:1"}, {"101:1"}}));
}

// With LDAP_RES_ANY and LDAP_MSG_ALL, an incomplete chain at the head of the queue keeps complete
// ones behind it from being delivered. The second search's result is on hand all along, yet the
// call for any ID times out.
TEST_F(Exchange, AnyIdWaitsBehindAnIncompleteChain) {
  peer_.Accept()
      .Receive()
      .Receive()
      .Send(Done(2) + Entry(1, "cn=a"))
      .Hold()
      .Send(Done(1))
      .Expect(Unbind(3))
      .ExpectClosed();
  Connect();
  int first = Search();
  int second = Search();
  LDAPMessage *lm = nullptr;
  struct timeval short_wait = {0, 200000};
  // Both arrive while the first search is waited for: the newer, incomplete chain of the
  // first search stands before the complete result of the second.
  EXPECT_EQ(ldap_result(ld_, first, LDAP_MSG_ALL, &short_wait, &lm), 0);
  EXPECT_EQ(ldap_result(ld_, LDAP_RES_ANY, LDAP_MSG_ALL, &short_wait, &lm), 0);
  EXPECT_EQ(lm, nullptr);
  peer_.Release();
  ASSERT_GT(ldap_result(ld_, LDAP_RES_ANY, LDAP_MSG_ALL, nullptr, &lm), 0);
  EXPECT_EQ(Chain(lm), (std::vector<std::string>{"100:1", "101:1"}));
  ldap_msgfree(lm);
  // Asked for by its own ID, the second result comes from the queue; the peer sends nothing more
  // after Done(1).
  ASSERT_GT(ldap_result(ld_, second, LDAP_MSG_ALL, nullptr, &lm), 0);
  EXPECT_EQ(Chain(lm), (std::vector<std::string>{"101:2"}));
  ldap_msgfree(lm);
}

// The abandon takes ID 2, so the next search gets 3. The late responses to 1 and the response to
// 9, which was never requested, arrive before the wanted ones, and the wait for any ID must pass
// over them.
TEST_F(Exchange, AbandonedAndUnknownResponsesAreDropped) {
  peer_.Accept()
      .Receive()                                   // search 1
      .Expect(FromHex("3006 020102 5001 01"))     // abandon of 1
      .Receive()                                   // search 3
      .Send(Entry(1, "cn=late") + Done(1) + Done(9) + Entry(3, "cn=c") + Done(3))
      .Expect(Unbind(4))
      .ExpectClosed();
  Connect();
  int abandoned = Search();
  EXPECT_EQ(ldap_abandon_ext(ld_, abandoned, nullptr, nullptr), LDAP_SUCCESS);
  // Abandoning removes the request at once, but its ID stays on the abandoned list so that
  // responses already on their way can be recognised and dropped.
  EXPECT_EQ(ld_->ld_session->ld_nabandoned, 1u);
  EXPECT_EQ(ld_->ld_session->ld_requests, nullptr);
  EXPECT_EQ(Search(), 3);
  LDAPMessage *lm = nullptr;
  ASSERT_GT(ldap_result(ld_, LDAP_RES_ANY, LDAP_MSG_ALL, nullptr, &lm), 0);
  EXPECT_EQ(Chain(lm), (std::vector<std::string>{"100:3", "101:3"}));
  ldap_msgfree(lm);
  // The abandoned search's final response took its ID off the list.
  EXPECT_EQ(ld_->ld_session->ld_nabandoned, 0u);
}

// Done(1) has to come before Done(2) in the script: waiting for the second search then reads the
// first one's result and queues it. No AbandonRequest is sent, so no ID is used up and the unbind
// gets 3.
TEST_F(Exchange, AbandonOfAQueuedResponseSendsNothing) {
  peer_.Accept()
      .Receive()
      .Receive()
      .Send(Done(1) + Done(2))
      .Expect(Unbind(3))
      .ExpectClosed();
  Connect();
  int first = Search();
  int second = Search();
  LDAPMessage *lm = nullptr;
  ASSERT_GT(ldap_result(ld_, second, LDAP_MSG_ALL, nullptr, &lm), 0);
  ldap_msgfree(lm);
  // The first search's result was queued on the way: deleting it is all abandon does.
  EXPECT_EQ(ldap_abandon(ld_, first), 0);
  EXPECT_EQ(ld_->ld_session->ld_nabandoned, 0u);
}

// The library does not check that ID 9 belongs to a request. The AbandonRequest takes ID 2 of its
// own, hence Unbind(3), and 9 stays on the list because no final response to it arrives.
TEST_F(Exchange, AbandonOfAnUnknownIdIsStillSentAndRecorded) {
  peer_.Accept()
      .Receive()                                // search 1
      .Expect(FromHex("3006 020102 5001 09"))  // abandon of 9 on the session's connection
      .Expect(Unbind(3))
      .ExpectClosed();
  Connect();
  int msgid = Search();
  EXPECT_EQ(ldap_abandon(ld_, 9), 0);
  EXPECT_EQ(ld_->ld_session->ld_nabandoned, 1u);
  ASSERT_NE(ld_->ld_session->ld_requests, nullptr);
  EXPECT_EQ(ld_->ld_session->ld_requests->lr_msgid, msgid);  // the search is untouched
}

// Compared with an abandon, the request is dropped and its ID recorded in the same way, but the
// peer gets no AbandonRequest. The unbind therefore follows directly with ID 2.
TEST_F(Exchange, DiscardForgetsWithoutTelling) {
  peer_.Accept().Receive().Expect(Unbind(2)).ExpectClosed();
  Connect();
  int msgid = Search();
  EXPECT_EQ(ldap_pvt_discard(ld_, msgid), LDAP_SUCCESS);
  EXPECT_EQ(ld_->ld_session->ld_requests, nullptr);
  EXPECT_EQ(ld_->ld_session->ld_nabandoned, 1u);
}

// The same notice ends the two waits differently. A wait for one particular request fails with -1
// and takes its error from the notice's result code, while a wait for any message gets the notice
// itself.
TEST_F(Exchange, NoticeOfDisconnection) {
  const std::string notice = Extended(0, LDAP_UNAVAILABLE, "bye", LDAP_NOTICE_OF_DISCONNECTION);
  peer_.Accept()
      .Receive()
      .Send(notice)
      .Hold()
      .Send(notice)
      .Expect(Unbind(2))
      .ExpectClosed();
  Connect();
  int msgid = Search();
  LDAPMessage *lm = nullptr;
  EXPECT_EQ(ldap_result(ld_, msgid, LDAP_MSG_ONE, nullptr, &lm), -1);
  EXPECT_EQ(ld_->ld_errno, LDAP_UNAVAILABLE);
  EXPECT_EQ(lm, nullptr);
  peer_.Release();
  // Waited for as any message, the notice is handed out with ID 0.
  ASSERT_EQ(ldap_result(ld_, LDAP_RES_ANY, LDAP_MSG_ONE, nullptr, &lm),
            static_cast<int>(LDAP_RES_EXTENDED));
  EXPECT_EQ(ldap_msgid(lm), 0);
  char *oid = nullptr;
  // The return value speaks for the parsing alone; the code carried by the notice goes into
  // ld_errno, as checked below.
  EXPECT_EQ(ldap_parse_extended_result(ld_, lm, &oid, nullptr, 1), LDAP_SUCCESS);
  EXPECT_STREQ(oid, LDAP_NOTICE_OF_DISCONNECTION);
  EXPECT_EQ(ld_->ld_errno, LDAP_UNAVAILABLE);
  ber_memfree(oid);
}

// A response with ID 0 that is not the notice does not end the wait for search 1. It is queued
// under ID 0, where LDAP_RES_UNSOLICITED finds it later.
TEST_F(Exchange, OtherUnsolicitedMessagesAreQueuedIntact) {
  peer_.Accept()
      .Receive()
      .Send(Extended(0, 0, "", "1.2.3", "val") + Done(1))
      .Expect(Unbind(2))
      .ExpectClosed();
  Connect();
  int msgid = Search();
  LDAPMessage *lm = nullptr;
  ASSERT_GT(ldap_result(ld_, msgid, LDAP_MSG_ALL, nullptr, &lm), 0);
  ldap_msgfree(lm);
  // Looked at on the way as a possible notice, the message is unchanged.
  ASSERT_EQ(ldap_result(ld_, LDAP_RES_UNSOLICITED, LDAP_MSG_ONE, nullptr, &lm),
            static_cast<int>(LDAP_RES_EXTENDED));
  char *oid = nullptr;
  struct berval *value = nullptr;
  EXPECT_EQ(ldap_parse_extended_result(ld_, lm, &oid, &value, 1), LDAP_SUCCESS);
  EXPECT_STREQ(oid, "1.2.3");
  ASSERT_NE(value, nullptr);
  EXPECT_EQ(std::string(value->bv_val, value->bv_len), "val");
  ber_memfree(oid);
  ber_bvfree(value);
}

TEST_F(Exchange, UnsolicitedReferralsAreNotChased) {
  // An unsolicited response with a referral element, and a notice whose text holds LDAPv2
  // referral lines: neither answers a request that could be sent again.
  BerElement *ber = ber_alloc_t(LBER_USE_DER);
  // The format spells out the message: ID 0, then the operation under its own tag with result
  // code, matched DN and text, then the referral list and the response name. Each "t" sets the tag
  // of the element after it, so it has to stand directly before that element.
  ber_printf(ber, "{it{esst{s}ts}}", 0, LDAP_RES_EXTENDED, LDAP_REFERRAL, "", "moved",
             LDAP_TAG_REFERRAL, "ldap://127.0.0.1:1/dc=x", LDAP_TAG_EXOP_RES_OID, "1.2.3");
  const std::string with_referral = ldap_test::Bytes(ber);
  const std::string notice = Extended(0, LDAP_UNAVAILABLE, "bye\nReferral:\nldap://127.0.0.1:1/",
                                      LDAP_NOTICE_OF_DISCONNECTION);
  peer_.Accept()
      .Receive()
      .Send(with_referral)
      .Hold()
      .Send(notice)
      .Expect(Unbind(2))
      .ExpectClosed();
  Connect();
  int msgid = Search();
  LDAPMessage *lm = nullptr;
  struct timeval short_wait = {0, 200000};
  // The wait for the search reads the unsolicited response, queues it and runs out of time, so the
  // result is 0 and not an error.
  EXPECT_EQ(ldap_result(ld_, msgid, LDAP_MSG_ONE, &short_wait, &lm), 0);
  ASSERT_EQ(ldap_result(ld_, LDAP_RES_UNSOLICITED, LDAP_MSG_ONE, nullptr, &lm),
            static_cast<int>(LDAP_RES_EXTENDED));
  char **refs = nullptr;
  int code = 0;
  EXPECT_EQ(ldap_parse_result(ld_, lm, &code, nullptr, nullptr, &refs, nullptr, 1),
            LDAP_SUCCESS);
  EXPECT_EQ(code, LDAP_REFERRAL);
  ASSERT_EQ(ldap_count_values(refs), 1);
  EXPECT_STREQ(refs[0], "ldap://127.0.0.1:1/dc=x");
  ldap_value_free(refs);
  EXPECT_EQ(ld_->ld_session->ld_conns->lconn_next, nullptr);  // no connection was opened

  peer_.Release();
  // The referral lines in the text change nothing: the notice ends the wait like any other, with
  // its code in ld_errno.
  EXPECT_EQ(ldap_result(ld_, msgid, LDAP_MSG_ONE, nullptr, &lm), -1);
  EXPECT_EQ(ld_->ld_errno, LDAP_UNAVAILABLE);
}

// The same fault shows in two places. A message with ID 0 is decoded while it is read, to see
// whether it is the notice, so ldap_result() itself fails. A message with ID 1 is handed out
// undecoded, and the error appears when the caller parses it.
TEST_F(Exchange, EmptyResponseNamesAreDecodingErrors) {
  peer_.Accept()
      .Receive()
      .Send(Extended(0, 0, "", ""))
      .Hold()
      .Send(Extended(1, 0, "", ""))
      .Expect(Unbind(2))
      .ExpectClosed();
  Connect();
  int msgid = Search();
  LDAPMessage *lm = nullptr;
  EXPECT_EQ(ldap_result(ld_, msgid, LDAP_MSG_ONE, nullptr, &lm), -1);
  EXPECT_EQ(ld_->ld_errno, LDAP_DECODING_ERROR);
  peer_.Release();
  ASSERT_EQ(ldap_result(ld_, msgid, LDAP_MSG_ONE, nullptr, &lm),
            static_cast<int>(LDAP_RES_EXTENDED));
  char *oid = nullptr;
  EXPECT_EQ(ldap_parse_extended_result(ld_, lm, &oid, nullptr, 1), LDAP_DECODING_ERROR);
  EXPECT_EQ(oid, nullptr);
  ldap_msgfree(lm);  // a failed parse leaves the message to the caller
}

TEST_F(Exchange, SynchronousSearchReturnsTheCodeBehindAReference) {
  peer_.Accept().Receive().Expect(Unbind(2)).ExpectClosed();
  Connect();
  // The whole response of the search (ID 1) was already read and queued by another reader of
  // the session, so the wait hands out the queued chain, which begins with a reference.
  ld_->ld_session->ld_responses = ldap_test::ReceivedChain(
      {Reference(1, {"ldap://elsewhere.example/"}), Done(1, LDAP_NO_SUCH_OBJECT, "dc=x")});
  // The peer reads the search but never answers it; the result can come only from the chain put in
  // the queue above. That chain must carry ID 1, the ID this first search is given. It passes to
  // the caller in res and is freed from there.
  LDAPMessage *res = nullptr;
  // The code returned is that of the final message, LDAP_NO_SUCH_OBJECT, although the chain starts
  // with a reference, which has no result code.
  EXPECT_EQ(ldap_search_ext_s(ld_, "dc=x,dc=y", LDAP_SCOPE_SUBTREE, nullptr, nullptr, 0,
                              nullptr, nullptr, nullptr, 0, &res),
            LDAP_NO_SUCH_OBJECT);
  EXPECT_EQ(Chain(res), (std::vector<std::string>{"115:1", "101:1"}));
  ldap_msgfree(res);
}

// A synchronous search that times out abandons itself, since its caller never learns the ID. The
// AbandonRequest uses ID 2, so the unbind has 3.
TEST_F(Exchange, TimeOutsAbandonTheSearch) {
  peer_.Accept()
      .Receive()
      .Expect(FromHex("3006 020102 5001 01"))
      .Expect(Unbind(3))
      .ExpectClosed();
  Connect();
  struct timeval short_wait = {0, 200000};
  // Starts as some non-null pointer, so that the check below proves the call stored null rather
  // than left res alone.
  LDAPMessage *res = reinterpret_cast<LDAPMessage *>(&res);
  EXPECT_EQ(ldap_search_st(ld_, "dc=x", 2, nullptr, nullptr, 0, &short_wait, &res),
            LDAP_TIMEOUT);
  EXPECT_EQ(res, nullptr);
  EXPECT_EQ(ld_->ld_errno, LDAP_TIMEOUT);
}

// A null time-out passed to ldap_result() falls back on LDAP_OPT_TIMEOUT; without either, the wait
// would have no end. Here the time-out leaves the request in place: no AbandonRequest is sent and
// the unbind takes ID 2.
TEST_F(Exchange, SessionTimeOutAppliesWithoutOne) {
  peer_.Accept().Receive().Expect(Unbind(2)).ExpectClosed();
  Connect();
  struct timeval session = {0, 200000};
  ASSERT_EQ(ldap_set_option(ld_, LDAP_OPT_TIMEOUT, &session), LDAP_OPT_SUCCESS);
  int msgid = Search();
  LDAPMessage *lm = nullptr;
  EXPECT_EQ(ldap_result(ld_, msgid, LDAP_MSG_ALL, nullptr, &lm), 0);
  EXPECT_EQ(ld_->ld_errno, LDAP_TIMEOUT);
}

// The peer closes after reading the request, so the wait ends with -1 at once instead of lasting
// for ever. TearDown still unbinds the handle to release it.
TEST_F(Exchange, ClosedConnectionIsServerDown) {
  peer_.Accept().Receive().Close();
  Connect();
  int msgid = Search();
  LDAPMessage *lm = nullptr;
  EXPECT_EQ(ldap_result(ld_, msgid, LDAP_MSG_ALL, nullptr, &lm), -1);
  EXPECT_EQ(ld_->ld_errno, LDAP_SERVER_DOWN);
}

// Waiting for the second search queues the entry of the first. The first delete removes that entry
// but reports -1 because no final result was among the messages; the second finds nothing and
// reports -1 as well. With a queued final result, an abandon returns 0 instead.
TEST_F(Exchange, MsgdeleteReportsIncompleteChains) {
  peer_.Accept()
      .Receive()
      .Receive()
      .Send(Entry(1, "cn=a") + Done(2))
      .Expect(Unbind(3))
      .ExpectClosed();
  Connect();
  int first = Search();
  int second = Search();
  LDAPMessage *lm = nullptr;
  ASSERT_GT(ldap_result(ld_, second, LDAP_MSG_ALL, nullptr, &lm), 0);
  ldap_msgfree(lm);
  EXPECT_EQ(ldap_msgdelete(ld_, first), -1);  // it ended with an entry
  EXPECT_EQ(ldap_msgdelete(ld_, first), -1);  // nothing queued any more
}

TEST_F(Exchange, RequestsRecordTheirDnAndHolders) {
  peer_.Accept().Receive().Expect(Unbind(2)).ExpectClosed();
  Connect();
  Search("dc=held");
  LDAPSession *s = ld_->ld_session;
  LDAPRequest *lr = s->ld_requests;
  ASSERT_NE(lr, nullptr);
  EXPECT_EQ(std::string(lr->lr_dn.bv_val, lr->lr_dn.bv_len), "dc=held");
  // A request sent by the caller is its own origin; the two IDs are equal for it.
  EXPECT_EQ(lr->lr_origid, lr->lr_msgid);
  EXPECT_EQ(s->ld_defconn->lconn_refcnt, 2);  // the session's and the request's

  // Released while held: only unlinked, freed when the holder returns it.
  ASSERT_EQ(ldap_find_request_by_msgid(ld_, 1), lr);
  ldap_free_request(ld_, lr);
  EXPECT_EQ(s->ld_requests, nullptr);
  // Reading lr after its release is allowed only because the lookup above still holds it. The
  // negative count marks it as released and waiting for that holder.
  EXPECT_LT(lr->lr_refcnt, 0);
  ldap_return_request(ld_, lr, 0);  // freed now; the address sanitizer sees a leak otherwise

  // Releasing one of two references only counts down and stamps the time.
  s->ld_defconn->lconn_lastused = 0;
  // The count goes from 2 to 1, so the connection stays open and remains the session's default.
  // Both trailing zeros matter: the first leaves the release to the count, where the 1 passed in
  // FindConnection forces it.
  ldap_free_connection(ld_, s->ld_defconn, 0, 0);
  ASSERT_NE(s->ld_defconn, nullptr);
  EXPECT_EQ(s->ld_defconn->lconn_refcnt, 1);
  EXPECT_NE(s->ld_defconn->lconn_lastused, 0);
}

// Covers the comparison of a server with an existing connection. Host names match in any case and
// a missing port counts as 389, but the scheme must agree, so ldaps on port 389 is a different
// server.
TEST(FindConnection, SameHostInAnyCaseAndTheDefaultPort) {
  ASSERT_TRUE(ldap_test::kNoInit);
  LDAP *ld;
  ASSERT_EQ(ldap_create(&ld), LDAP_SUCCESS);
  // Created without a server list and without connecting, so the test needs no network; the server
  // to compare with is filled in by hand next.
  LDAPConn *lc = ldap_new_connection(ld, nullptr, 0, 0, nullptr, 0, 0);
  ASSERT_NE(lc, nullptr);
  ASSERT_EQ(ldap_url_parse("ldap://Host.Example/", &lc->lconn_server), LDAP_URL_SUCCESS);
  struct Row { const char *url; bool found; };
  for (const Row &row : {Row{"ldap://HOST.example:389/", true}, Row{"ldap://host.example/", true},
                         Row{"ldaps://host.example:389/", false},
                         Row{"ldap://host.example:1389/", false},
                         Row{"ldap://other.example/ ldap://host.example/", false}}) {
    URLDesc *list = nullptr;
    ASSERT_EQ(ldap_url_parselist(&list, row.url), LDAP_URL_SUCCESS);
    // With the last argument 0 only the first URL counts, which is why the row with the matching
    // host in second place expects no match.
    EXPECT_EQ(ldap_int_find_connection(ld, list, 0) == lc, row.found) << row.url;
    ldap_free_urllist(list);
  }
  // With any, every URL of the list is tried.
  URLDesc *list = nullptr;
  ASSERT_EQ(ldap_url_parselist(&list, "ldap://other.example/ ldap://host.example/"),
            LDAP_URL_SUCCESS);
  EXPECT_EQ(ldap_int_find_connection(ld, list, 1), lc);
  ldap_free_urllist(list);
  ldap_free_connection(ld, lc, 1, 0);  // it has no layers to send anything through
  ldap_unbind(ld);
}

// Fills the socket's send buffer until a request can be written only in part. That request counts
// as accepted and keeps its ID, while the one after it is refused before anything of it is sent.
TEST(FullSendBuffer, OneRequestWaitsAndTheNextIsRefused) {
  ASSERT_TRUE(ldap_test::kNoInit);
  ScriptedPeer peer(ScriptedPeer::Transport::kPair);  // never reads
  peer.Start();
  int fd = peer.ClientFd();
  int small = 4096;
  // A small buffer fills after few requests. The descriptor must also be non-blocking, as set
  // next, or the write that meets the full buffer would hang the test, since the peer never reads.
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  ber_pvt_socket_set_nonblock(fd, 1);
  LDAP *ld;
  ASSERT_EQ(ldap_init_fd(fd, LDAP_PROTO_IPC, nullptr, &ld), LDAP_SUCCESS);
  int three = 3;
  ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &three);
  const std::string filter = "(cn=" + std::string(20000, 'x') + ")";
  int msgid = -1, rc = LDAP_SUCCESS;
  // The loop watches ld_errno, not the return code, because the partly written request still
  // returns LDAP_SUCCESS. With more than 20000 bytes per filter, 100 rounds offer about 2 MB; the
  // bound keeps the loop from running on if the buffer never fills.
  for (int i = 0; i < 100 && ld->ld_errno != LDAP_BUSY; i++) {
    rc = ldap_search_ext(ld, "", 0, filter.c_str(), nullptr, 0, nullptr, nullptr, nullptr, 0,
                         &msgid);
    ASSERT_EQ(rc, LDAP_SUCCESS);
  }
  // The request that met the full buffer was sent in part and waits for the rest.
  ASSERT_EQ(ld->ld_errno, LDAP_BUSY);
  ASSERT_NE(ld->ld_session->ld_requests, nullptr);
  EXPECT_EQ(ld->ld_session->ld_requests->lr_msgid, msgid);
  EXPECT_EQ(ld->ld_session->ld_requests->lr_status, LDAP_REQST_WRITING);
  int next = -1;
  EXPECT_EQ(ldap_search_ext(ld, "", 0, "(cn=a)", nullptr, 0, nullptr, nullptr, nullptr, 0, &next),
            LDAP_BUSY);
  EXPECT_EQ(next, -1);
  EXPECT_EQ(ld->ld_session->ld_requests->lr_msgid, msgid);
  ldap_unbind(ld);
  EXPECT_EQ(peer.Finish(), "");
}

// With the asynchronous-connect flag the default connection starts connecting; a request
// made while the connect is still in progress is refused with LDAP_X_CONNECTING, and one made
// once the socket is writable finds the connection connected and is sent.
TEST(ConnectInProgress, RequestsWaitForTheDefaultConnection) {
  ASSERT_TRUE(ldap_test::kNoInit);
  ldap_test::FullListener full(ScriptedPeer::Transport::kTcp);
  ScriptedPeer peer;
  // Serves the second row alone. Its search is the first request of a new session, so the unbind
  // that follows has ID 2.
  peer.Accept().Receive().Expect(Unbind(2)).ExpectClosed();
  peer.Start();
  // rc is expected both as the return value and in ld_errno; status is the state of the connection
  // after the request.
  struct Row { std::string url; int rc; int status; };
  const Row rows[] = {
      {full.Url(), LDAP_X_CONNECTING, LDAP_CONNST_CONNECTING},
      {peer.Url(), LDAP_SUCCESS, LDAP_CONNST_CONNECTED},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.url);
    LDAP *ld;
    ASSERT_EQ(ldap_initialize(&ld, row.url.c_str()), LDAP_SUCCESS);
    int three = 3;
    // A zero network time-out together with the asynchronous flag lets the open return at once,
    // with the connection still connecting.
    struct timeval zero = {0, 0};
    ASSERT_EQ(ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &three), LDAP_OPT_SUCCESS);
    ASSERT_EQ(ldap_set_option(ld, LDAP_OPT_NETWORK_TIMEOUT, &zero), LDAP_OPT_SUCCESS);
    ASSERT_EQ(ldap_set_option(ld, LDAP_OPT_CONNECT_ASYNC, LDAP_OPT_ON), LDAP_OPT_SUCCESS);
    ASSERT_EQ(ldap_open_defconn(ld), 0);
    LDAPConn *conn = ld->ld_session->ld_defconn;
    // This holds for the reachable peer too: that the connect has finished is noticed only when
    // the request looks at the socket.
    EXPECT_EQ(conn->lconn_status, LDAP_CONNST_CONNECTING);
    int msgid = -1;
    EXPECT_EQ(ldap_search_ext(ld, "dc=x", LDAP_SCOPE_SUBTREE, "(cn=a)", nullptr, 0, nullptr,
                              nullptr, nullptr, 0, &msgid),
              row.rc);
    EXPECT_EQ(ld->ld_errno, row.rc);
    EXPECT_EQ(msgid, row.rc == LDAP_SUCCESS ? 1 : -1);
    EXPECT_EQ(conn->lconn_status, row.status);
    ldap_unbind(ld);
  }
  EXPECT_EQ(peer.Finish(), "");
}

// A connection opened for a referral that is still connecting: within the network time-out
// the request is refused with LDAP_X_CONNECTING (try again later); without a network
// time-out there is nothing to wait for, and the server counts as down.
TEST(ConnectInProgress, AReferralConnectionWaitsOnlyWithinTheNetworkTimeOut) {
  ASSERT_TRUE(ldap_test::kNoInit);
  ldap_test::FullListener full(ScriptedPeer::Transport::kTcp);
  // The network time-out in force when the request is made, and the error expected from it; -1
  // seconds stands for no time-out.
  struct Row { time_t seconds; int err; };
  for (const Row &row : {Row{-1, LDAP_SERVER_DOWN}, Row{30, LDAP_X_CONNECTING}}) {
    SCOPED_TRACE(row.seconds);
    LDAP *ld;
    ASSERT_EQ(ldap_create(&ld), LDAP_SUCCESS);
    LDAPSession *s = ld->ld_session;
    struct timeval zero = {0, 0};
    ASSERT_EQ(ldap_set_option(ld, LDAP_OPT_NETWORK_TIMEOUT, &zero), LDAP_OPT_SUCCESS);
    ASSERT_EQ(ldap_set_option(ld, LDAP_OPT_CONNECT_ASYNC, LDAP_OPT_ON), LDAP_OPT_SUCCESS);
    URLDesc *list = nullptr;
    ASSERT_EQ(ldap_url_parselist(&list, full.Url().c_str()), LDAP_URL_SUCCESS);
    LDAP_MUTEX_LOCK(&s->ld_conn_mutex);
    LDAPConn *lc = ldap_new_connection(ld, &list, 0, 1, nullptr, 0, 0);
    LDAP_MUTEX_UNLOCK(&s->ld_conn_mutex);
    ldap_free_urllist(list);
    ASSERT_NE(lc, nullptr);
    ASSERT_EQ(lc->lconn_status, LDAP_CONNST_CONNECTING);
    struct timeval limit = {row.seconds, 0};
    // The zero time-out was needed just to get a connection that is still connecting. It is
    // replaced before the request is sent, because the request is judged by the value in force at
    // that moment.
    ASSERT_EQ(ldap_set_option(ld, LDAP_OPT_NETWORK_TIMEOUT, &limit), LDAP_OPT_SUCCESS);

    BerElement *ber = ldap_alloc_ber_with_options(ld);
    ASSERT_NE(ber, nullptr);
    // A delete is the shortest request to build by hand: the ID, and the DN directly under the
    // operation's tag.
    ASSERT_NE(ber_printf(ber, "{its}", 1, LDAP_REQ_DELETE, "dc=x"), -1);
    LDAP_MUTEX_LOCK(&s->ld_req_mutex);
    EXPECT_EQ(ldap_send_server_request(ld, ber, 1, nullptr, nullptr, lc, nullptr, 1, 0), -1);
    LDAP_MUTEX_UNLOCK(&s->ld_req_mutex);
    EXPECT_EQ(ld->ld_errno, row.err);
    EXPECT_EQ(s->ld_requests, nullptr);
    ldap_unbind(ld);
  }
}

// Waits until a connect in progress on the connection's socket has completed.
void WaitWritable(LDAPConn *lc) {
  // The descriptor is asked from the connection's socket buffer, as the library opened the socket
  // itself. A socket becomes writable when its connect ends, whether it succeeded or not; poll()
  // returns 0 after five seconds without that, which fails the assertion.
  int fd = -1;
  ber_sockbuf_ctrl(lc->lconn_sb, LBER_SB_OPT_GET_FD, &fd);
  pollfd p{fd, POLLOUT, 0};
  ASSERT_EQ(poll(&p, 1, 5000), 1);
}

// An ldaps connection connected without waiting starts TLS once its connect has completed, on
// the default connection and on any other; when TLS cannot be started (this peer hangs up),
// no request goes out on it in clear text, then or later.
TEST(ConnectInProgress, AnLdapsConnectionWithoutTlsSendsNothing) {
  ASSERT_TRUE(ldap_test::kNoInit);
  // The peer closes its end early, and a write to such a socket would otherwise raise SIGPIPE and
  // end the whole test program.
  signal(SIGPIPE, SIG_IGN);
  for (bool is_default : {true, false}) {
    SCOPED_TRACE(is_default ? "default connection" : "other connection");
    ScriptedPeer peer;
    // Accepting and closing lets the TCP connect succeed while the TLS handshake has nobody to
    // talk to.
    peer.Accept().Close();
    peer.Start();
    const std::string url = "ldaps://127.0.0.1:" + std::to_string(peer.Port()) + "/";
    LDAP *ld;
    ASSERT_EQ(ldap_initialize(&ld, url.c_str()), LDAP_SUCCESS);
    LDAPSession *s = ld->ld_session;
    // Certificates are not demanded, so the closed connection is the one reason left for TLS to
    // fail.
    int three = 3, never = LDAP_OPT_X_TLS_NEVER;
    struct timeval zero = {0, 0};
    ASSERT_EQ(ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &three), LDAP_OPT_SUCCESS);
    ASSERT_EQ(ldap_set_option(ld, LDAP_OPT_X_TLS_REQUIRE_CERT, &never), LDAP_OPT_SUCCESS);
    ASSERT_EQ(ldap_set_option(ld, LDAP_OPT_NETWORK_TIMEOUT, &zero), LDAP_OPT_SUCCESS);
    ASSERT_EQ(ldap_set_option(ld, LDAP_OPT_CONNECT_ASYNC, LDAP_OPT_ON), LDAP_OPT_SUCCESS);
    if (is_default) {
      ASSERT_EQ(ldap_open_defconn(ld), 0);
      WaitWritable(s->ld_defconn);
      // The second attempt matters as much as the first: by then the connect is long finished, and
      // the request must still be refused rather than sent without TLS.
      for (int i = 0; i < 2; i++) {
        int msgid = -1;
        EXPECT_NE(ldap_search_ext(ld, "dc=x", LDAP_SCOPE_BASE, nullptr, nullptr, 0, nullptr,
                                  nullptr, nullptr, 0, &msgid),
                  LDAP_SUCCESS);
        EXPECT_EQ(msgid, -1);
      }
    } else {
      LDAP_MUTEX_LOCK(&s->ld_conn_mutex);
      // Uses the session's own URL list, so this branch reaches the same peer, but through a
      // connection that is not the default one.
      LDAPConn *lc = ldap_new_connection(ld, &LDAP_OPTS(ld).lopt_urls, 0, 1, nullptr, 0, 0);
      LDAP_MUTEX_UNLOCK(&s->ld_conn_mutex);
      ASSERT_NE(lc, nullptr);
      ASSERT_EQ(lc->lconn_status, LDAP_CONNST_CONNECTING);
      WaitWritable(lc);
      for (int i = 0; i < 2; i++) {
        BerElement *ber = ldap_alloc_ber_with_options(ld);
        ASSERT_NE(ber_printf(ber, "{its}", i + 1, LDAP_REQ_DELETE, "dc=x"), -1);
        LDAP_MUTEX_LOCK(&s->ld_req_mutex);
        EXPECT_EQ(ldap_send_server_request(ld, ber, i + 1, nullptr, nullptr, lc, nullptr, 1, 0),
                  -1);
        LDAP_MUTEX_UNLOCK(&s->ld_req_mutex);
      }
    }
    EXPECT_EQ(s->ld_requests, nullptr);
    ldap_unbind(ld);
    EXPECT_EQ(peer.Finish(), "");
  }
}

// The search and the insert work as a pair: a failed search returns 0 and leaves in idx the place
// where the ID belongs, and the insert trusts that place. Inserting without the search before it
// could break the order or add an ID twice.
TEST(AbandonedIds, StaySortedWithoutDuplicates) {
  ber_int_t *v = nullptr;
  ber_len_t n = 0;
  // Traced: 7 goes to place 0, 3 to place 0 before it, 9 to place 2 at the end, and the second 3
  // is found and skipped, leaving 3, 7, 9. The first search runs on a null array of length 0.
  for (int id : {7, 3, 9, 3}) {
    int idx;
    if (ldap_int_bisect_find(v, n, id, &idx) == 0) {
      ASSERT_EQ(ldap_int_bisect_insert(&v, &n, id, idx), 0);
    }
  }
  ASSERT_EQ(n, 3u);
  EXPECT_EQ((std::vector<int>(v, v + n)), (std::vector<int>{3, 7, 9}));
  struct Row { int id; int found; int idx; };
  // An ID that is absent yields the index of the next larger one: 5 gives 1, the place of 7.
  // Beyond the last ID the index equals the length, so 10 gives 3.
  for (const Row &row : {Row{1, 0, 0}, Row{3, 1, 0}, Row{5, 0, 1}, Row{7, 1, 1}, Row{8, 0, 2},
                         Row{9, 1, 2}, Row{10, 0, 3}}) {
    int idx = -1;
    EXPECT_EQ(ldap_int_bisect_find(v, n, row.id, &idx), row.found) << row.id;
    EXPECT_EQ(idx, row.idx) << row.id;
  }
  // The delete is given the index as well as the ID, so it needs a preceding successful search; 7
  // was found at 1 in the table above.
  ldap_int_bisect_delete(&v, &n, 7, 1);
  EXPECT_EQ((std::vector<int>(v, v + n)), (std::vector<int>{3, 9}));
  ber_memfree(v);
}

}  // namespace
