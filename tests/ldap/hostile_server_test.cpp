// The client library against servers that send crafted responses: elements that are not an
// LDAPMessage, operation tags that are not response tags, intermediate responses with broken
// controls, referral chains over several hops, referrals answered on the way by other
// responses, referral servers that never answer, and long lists of referrals nobody can follow.
#include "ldap-int.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ber/support.h"
#include "ldap/messages.h"
#include "ldap/scripted_peer.h"
#include "ldap/support.h"
#include "ldap/two_peers.h"

namespace {

using ber_test::FromHex;
using ldap_test::AnonymousBind;
using ldap_test::Done;
using ldap_test::Entry;
using ldap_test::Result;
using ldap_test::ScriptedPeer;
using ldap_test::SearchBytes;
using ldap_test::Unbind;

// The session on A, with B for referrals.
class Hostile : public ldap_test::TwoPeers {
 protected:
  int Search(const char *base = "dc=a") {
    int msgid = -1;
    EXPECT_EQ(ldap_search_ext(ld_, base, LDAP_SCOPE_SUBTREE, "(cn=a)", nullptr, 0, nullptr,
                              nullptr, nullptr, 0, &msgid),
              LDAP_SUCCESS);
    return msgid;
  }
  // Searches dc=a and waits for the whole result, within the time-out when one is given: the
  // tag ldap_result returns.
  int SearchAll(LDAPMessage **res, struct timeval *timeout = nullptr) {
    return ldap_result(ld_, Search(), LDAP_MSG_ALL, timeout, res);
  }
  // The diagnostic text and referral URLs of a result, which is freed.
  std::string TextOf(LDAPMessage *res, int *code = nullptr,
                     std::vector<std::string> *refs = nullptr) {
    char *text = nullptr;
    char **urls = nullptr;
    int err = -1;
    EXPECT_EQ(ldap_parse_result(ld_, res, &err, nullptr, &text, &urls, nullptr, 1),
              LDAP_SUCCESS);
    if (code != nullptr) *code = err;
    for (char **u = urls; refs != nullptr && u != nullptr && *u != nullptr; u++)
      refs->push_back(*u);
    ldap_value_free(urls);
    std::string out = text != nullptr ? text : "";
    ber_memfree(text);
    return out;
  }
};

TEST_F(Hostile, ElementThatIsNotAMessageIsDroppedAndTheNextOneRead) {
  // A SET where the LDAPMessage SEQUENCE belongs, then a proper result.
  a_.Accept()
      .Receive()
      .Send(FromHex("310c 020101 6507 0a0100 0400 0400") + Done(1))
      .Expect(Unbind(2))
      .ExpectClosed();
  Connect();
  int msgid = Search();
  LDAPMessage *res = nullptr;
  EXPECT_EQ(ldap_result(ld_, msgid, LDAP_MSG_ALL, nullptr, &res), -1);
  EXPECT_EQ(ld_->ld_errno, LDAP_LOCAL_ERROR);
  EXPECT_EQ(res, nullptr);
  EXPECT_EQ(ldap_result(ld_, msgid, LDAP_MSG_ALL, nullptr, &res),
            static_cast<int>(LDAP_RES_SEARCH_RESULT));
  ldap_msgfree(res);
}

// Operation tags that are no response: 0 (read as "timed out"), a request's tag, a tag of
// the long form (negative as an int).
struct TagCase { const char *name; const char *pdu; };
class NotAResponseTag : public Hostile, public ::testing::WithParamInterface<TagCase> {};

TEST_P(NotAResponseTag, IsADecodingErrorAndHandsOutNothing) {
  a_.Accept()
      .Receive()
      .Send(FromHex(GetParam().pdu) + Done(1))
      .Expect(Unbind(2))
      .ExpectClosed();
  Connect();
  int msgid = Search();
  LDAPMessage *res = nullptr;
  EXPECT_EQ(ldap_result(ld_, msgid, LDAP_MSG_ONE, nullptr, &res), -1);
  EXPECT_EQ(ld_->ld_errno, LDAP_DECODING_ERROR);
  EXPECT_EQ(res, nullptr);
  // The request is still outstanding and gets its result.
  EXPECT_EQ(ldap_result(ld_, msgid, LDAP_MSG_ONE, nullptr, &res),
            static_cast<int>(LDAP_RES_SEARCH_RESULT));
  ldap_msgfree(res);
}

INSTANTIATE_TEST_SUITE_P(Tags, NotAResponseTag, ::testing::Values(
    TagCase{"Zero", "300c 020101 0007 0a0100 0400 0400"},
    TagCase{"SearchRequestTag", "300c 020101 6307 0a0100 0400 0400"},
    TagCase{"LongForm", "300f 020101 ff818203 07 0a0100 0400 0400"}),
    [](const auto &info) { return std::string(info.param.name); });

// A chain of referrals, each hop answered with a referral to the other server, up to the hop
// limit: every referral request is counted off the root, which completes with the entry the
// last hop returns.
TEST_F(Hostile, ReferralChainCompletesUpToTheHopLimit) {
  // Root 1 on A goes to B (search 2, its bind 3), B sends it back to A (4), A on to B (5).
  a_.Accept()
      .Expect(SearchBytes(1, "dc=a"))
      .Send(Done(1, LDAP_REFERRAL, "", "", {UrlOf(b_, "dc=b")}))
      .Expect(SearchBytes(4, "dc=c"))
      .Send(Done(4, LDAP_REFERRAL, "", "", {UrlOf(b_, "dc=d")}))
      .Expect(Unbind(7))
      .ExpectClosed();
  b_.Accept()
      .Expect(AnonymousBind(3))
      .Send(Result(3, LDAP_RES_BIND, 0))
      .Expect(SearchBytes(2, "dc=b"))
      .Send(Done(2, LDAP_REFERRAL, "", "", {UrlOf(a_, "dc=c")}))
      .Expect(SearchBytes(5, "dc=d"))
      .Send(Entry(5, "cn=z,dc=d") + Done(5))
      .Expect(Unbind(6))
      .ExpectClosed();
  Connect();
  ld_->ld_session->ld_options.lopt_refhoplimit = 3;
  LDAPMessage *res = nullptr;
  struct timeval ten = {10, 0};
  ASSERT_EQ(SearchAll(&res, &ten), static_cast<int>(LDAP_RES_SEARCH_RESULT));
  EXPECT_EQ(Chain(res), (std::vector<std::string>{"100:1", "101:1"}));
  EXPECT_EQ(ld_->ld_session->ld_requests, nullptr);
  int code = -1;
  TextOf(res, &code);
  EXPECT_EQ(code, LDAP_SUCCESS);
}

TEST_F(Hostile, IntermediateWithBrokenControlsHandsOutNothing) {
  // An IntermediateResponse whose only control has an OID longer than the control.
  a_.Accept()
      .Receive()
      .Send(FromHex("3014 020101 7908 8003312e36 810178 a005 3003 040531") + Done(1))
      .Expect(Unbind(2))
      .ExpectClosed();
  Connect();
  int msgid = Search();
  LDAPMessage *res = nullptr;
  ASSERT_EQ(ldap_result(ld_, msgid, LDAP_MSG_ONE, nullptr, &res),
            static_cast<int>(LDAP_RES_INTERMEDIATE));
  char *oid = nullptr;
  struct berval *value = nullptr;
  LDAPControl **ctrls = nullptr;
  EXPECT_EQ(ldap_parse_intermediate(ld_, res, &oid, &value, &ctrls, 1), LDAP_DECODING_ERROR);
  EXPECT_EQ(oid, nullptr);
  EXPECT_EQ(value, nullptr);
  EXPECT_EQ(ctrls, nullptr);
  ASSERT_EQ(ldap_result(ld_, msgid, LDAP_MSG_ONE, nullptr, &res),
            static_cast<int>(LDAP_RES_SEARCH_RESULT));
  ldap_msgfree(res);
}

// An LDAPv2 referral text of a hundred thousand lines that are no URLs: each is kept, in
// order, in the text of referrals not followed.
TEST_F(Hostile, LongListOfUnfollowedReferralsIsKeptWhole) {
  std::string lines;
  for (int i = 0; i < 100000; i++) lines += (i == 0 ? "x" : "\nx") + std::to_string(i);
  a_.Accept()
      .Expect(SearchBytes(1, "dc=a"))
      .Send(Done(1, LDAP_OPERATIONS_ERROR, "", ("moved\nReferral:\n" + lines).c_str()))
      .Expect(Unbind(2))
      .ExpectClosed();
  Connect();
  LDAPMessage *res = nullptr;
  ASSERT_EQ(SearchAll(&res), static_cast<int>(LDAP_RES_SEARCH_RESULT));
  EXPECT_TRUE(TextOf(res) == "Referral:\n" + lines);
}

// While the connection opened for a referral binds, the response to another request that
// waits in the first server's stream is not read: it would chase an LDAPv2 referral onto the
// connection still binding, whose refused bind then frees it with that request.
TEST_F(Hostile, OtherResponsesWaitWhileAReferralConnectionBinds) {
  a_.Accept()
      .Expect(SearchBytes(1, "dc=a"))
      .Expect(SearchBytes(2, "dc=a"))
      .Send(Done(1, LDAP_REFERRAL, "", "", {UrlOf(b_, "dc=b")}) +
            Done(2, LDAP_OPERATIONS_ERROR, "", ("Referral:\n" + UrlOf(b_, "dc=c")).c_str()))
      .Expect(Unbind(7))
      .ExpectClosed();
  // Each referral gets a connection of its own, and B refuses both binds.
  b_.Accept()
      .Expect(AnonymousBind(4))
      .Send(Result(4, LDAP_RES_BIND, LDAP_INVALID_CREDENTIALS))
      .ExpectClosed()
      .Accept()
      .Expect(AnonymousBind(6))
      .Send(Result(6, LDAP_RES_BIND, LDAP_INVALID_CREDENTIALS))
      .ExpectClosed();
  Connect();
  int first = Search(), second = Search();
  LDAPMessage *res = nullptr;
  ASSERT_EQ(ldap_result(ld_, first, LDAP_MSG_ALL, nullptr, &res),
            static_cast<int>(LDAP_RES_SEARCH_RESULT));
  int code = 0;
  std::vector<std::string> refs;
  TextOf(res, &code, &refs);
  EXPECT_EQ(code, LDAP_REFERRAL);
  EXPECT_EQ(refs, (std::vector<std::string>{UrlOf(b_, "dc=b")}));
  ASSERT_EQ(ldap_result(ld_, second, LDAP_MSG_ALL, nullptr, &res),
            static_cast<int>(LDAP_RES_SEARCH_RESULT));
  // The LDAPv2 referral that could not be followed stays as the diagnostic message.
  EXPECT_EQ(TextOf(res), "Referral:\n" + UrlOf(b_, "dc=c"));
  EXPECT_EQ(ld_->ld_session->ld_requests, nullptr);
}

// A referral server that accepts and never answers the bind: the bind ends with the caller's
// time-out, or with the network time-out, and the referral is reported as not followed.
struct SilentCase { const char *name; time_t caller; time_t network; };
class SilentReferralServer : public Hostile, public ::testing::WithParamInterface<SilentCase> {};

TEST_P(SilentReferralServer, EndsTheBindWithinTheTimeOut) {
  auto [name, caller, network] = GetParam();
  a_.Accept()
      .Expect(SearchBytes(1, "dc=a"))
      .Send(Done(1, LDAP_REFERRAL, "", "", {UrlOf(b_, "dc=b")}))
      .Expect(Unbind(4))
      .ExpectClosed();
  b_.Accept().Expect(AnonymousBind(3)).ExpectClosed();
  b_.step_timeout = std::chrono::milliseconds(20000);
  Connect();
  struct timeval net = {network, 0};
  ASSERT_EQ(ldap_set_option(ld_, LDAP_OPT_NETWORK_TIMEOUT, &net), LDAP_OPT_SUCCESS);
  struct timeval limit = {caller, 0};
  LDAPMessage *res = nullptr;
  ASSERT_EQ(SearchAll(&res, caller > 0 ? &limit : nullptr),
            static_cast<int>(LDAP_RES_SEARCH_RESULT));
  int code = -1;
  std::vector<std::string> refs;
  TextOf(res, &code, &refs);
  EXPECT_EQ(code, LDAP_REFERRAL);
  EXPECT_EQ(refs, (std::vector<std::string>{UrlOf(b_, "dc=b")}));
}

INSTANTIATE_TEST_SUITE_P(Limits, SilentReferralServer, ::testing::Values(
    SilentCase{"CallerTimeOut", 1, -1}, SilentCase{"NetworkTimeOut", 0, 1}),
    [](const auto &info) { return std::string(info.param.name); });

// A referral to a server whose accept queue is full, over TCP and over a local socket: the
// connect ends with the caller's time-out.
class FullReferralServer : public Hostile,
                           public ::testing::WithParamInterface<ScriptedPeer::Transport> {};

TEST_P(FullReferralServer, ConnectEndsWithTheCallersTimeOut) {
  ldap_test::FullListener full(GetParam());
  a_.Accept()
      .Expect(SearchBytes(1, "dc=a"))
      .Send(Done(1, LDAP_REFERRAL, "", "", {full.Url() + "dc=b"}))
      .Expect(Unbind(3))
      .ExpectClosed();
  Connect();
  struct timeval limit = {1, 0};
  LDAPMessage *res = nullptr;
  ASSERT_EQ(SearchAll(&res, &limit), static_cast<int>(LDAP_RES_SEARCH_RESULT));
  int code = -1;
  TextOf(res, &code);
  EXPECT_EQ(code, LDAP_REFERRAL);
}

INSTANTIATE_TEST_SUITE_P(Transports, FullReferralServer,
                         ::testing::Values(ScriptedPeer::Transport::kTcp,
                                           ScriptedPeer::Transport::kLocal),
                         [](const auto &info) {
                           return info.param == ScriptedPeer::Transport::kTcp ? "Tcp" : "Local";
                         });

}  // namespace
