// Referral chasing across two scripted peers: LDAPv3 referrals and continuation references,
// the anonymous bind of a new connection, the hop limit, loop detection, LDAPv2 referral
// text; and the re-encoding of a request for a referral.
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
using ber_test::HexOf;
using ldap_test::AnonymousBind;
using ldap_test::Done;
using ldap_test::Entry;
using ldap_test::Reference;
using ldap_test::Result;
using ldap_test::ScriptedPeer;
using ldap_test::SearchBytes;
using ldap_test::Unbind;

class Referrals : public ldap_test::TwoPeers {
 protected:
  // A answers the root search, and later gets its UnbindRequest.
  void AnswerRoot(const std::string &answer, int unbind_id) {
    a_.Accept().Expect(SearchBytes(1, "dc=a")).Send(answer);
    a_.Expect(Unbind(unbind_id)).ExpectClosed();
  }
  // B answers the anonymous bind of the connection opened for the referral, then the
  // referral search.
  void ServeReferral(int bind_id, int search_id, const std::string &answer, int unbind_id) {
    b_.Accept()
        .Expect(AnonymousBind(bind_id))
        .Send(Result(bind_id, LDAP_RES_BIND, 0))
        .Expect(SearchBytes(search_id, "dc=b"))
        .Send(answer)
        .Expect(Unbind(unbind_id))
        .ExpectClosed();
  }
  // Searches dc=a for (cn=a) and waits for the whole result.
  int SearchAll(LDAPMessage **res) {
    return ldap_search_ext_s(ld_, "dc=a", LDAP_SCOPE_SUBTREE, "(cn=a)", nullptr, 0, nullptr,
                             nullptr, nullptr, 0, res);
  }
};

TEST_F(Referrals, ResultReferralIsFollowedToTheSecondServer) {
  AnswerRoot(Done(1, LDAP_REFERRAL, "", "", {UrlOf(b_, "dc=b")}), 5);
  // The referral search takes ID 2, the bind of the new connection ID 3.
  ServeReferral(3, 2, Entry(2, "cn=x,dc=b") + Done(2), 4);
  Connect();
  LDAPMessage *res = nullptr;
  EXPECT_EQ(SearchAll(&res), LDAP_SUCCESS);
  // Reported under the root request's ID, with the result rebuilt from the merged one.
  EXPECT_EQ(Chain(res), (std::vector<std::string>{"100:1", "101:1"}));
  ldap_msgfree(res);
}

TEST_F(Referrals, AnUnreachableFirstUrlIsSkippedForTheSecond) {
  int dead;
  {
    ScriptedPeer gone;
    dead = gone.Port();
  }
  const std::string unreachable = "ldap://127.0.0.1:" + std::to_string(dead) + "/dc=b";
  AnswerRoot(Done(1, LDAP_REFERRAL, "", "", {unreachable, UrlOf(b_, "dc=b")}), 6);
  // The first URL took ID 2 and could not be reached; the second takes 3, its bind 4.
  ServeReferral(4, 3, Done(3), 5);
  Connect();
  LDAPMessage *res = nullptr;
  EXPECT_EQ(SearchAll(&res), LDAP_SUCCESS);
  char *text = nullptr;
  char **refs = nullptr;
  EXPECT_EQ(ldap_parse_result(ld_, res, nullptr, nullptr, &text, &refs, nullptr, 1),
            LDAP_SUCCESS);
  EXPECT_EQ(text, nullptr);  // one URL was followed: nothing is left to report
  EXPECT_EQ(refs, nullptr);
}

TEST_F(Referrals, ContinuationReferenceWithItsOwnDnAndScope) {
  AnswerRoot(Reference(1, {UrlOf(b_, "dc=b??sub")}) + Done(1), 5);
  ServeReferral(3, 2, Entry(2, "cn=y,dc=b") + Done(2), 4);
  Connect();
  LDAPMessage *res = nullptr;
  EXPECT_EQ(SearchAll(&res), LDAP_SUCCESS);
  EXPECT_EQ(Chain(res), (std::vector<std::string>{"115:1", "100:1", "101:1"}));
  ldap_msgfree(res);
}

TEST_F(Referrals, HopLimitStopsTheChase) {
  AnswerRoot(Done(1, LDAP_REFERRAL, "", "", {UrlOf(b_, "dc=b")}), 5);
  // A second hop is refused.
  ServeReferral(3, 2, Done(2, LDAP_REFERRAL, "", "", {UrlOf(a_, "dc=c")}), 4);
  Connect();
  ld_->ld_session->ld_options.lopt_refhoplimit = 1;
  LDAPMessage *res = nullptr;
  EXPECT_EQ(SearchAll(&res), LDAP_REFERRAL);
  ldap_msgfree(res);
}

TEST_F(Referrals, ReferralBackToTheSameServerAndDnIsALoop) {
  AnswerRoot(Done(1, LDAP_REFERRAL, "", "", {UrlOf(a_, "dc=a")}), 2);
  Connect();
  LDAPMessage *res = nullptr;
  EXPECT_EQ(SearchAll(&res), LDAP_REFERRAL);
  char **refs = nullptr;
  int code;
  EXPECT_EQ(ldap_parse_result(ld_, res, &code, nullptr, nullptr, &refs, nullptr, 1),
            LDAP_SUCCESS);
  ASSERT_NE(refs, nullptr);
  EXPECT_EQ(std::string(refs[0]), UrlOf(a_, "dc=a"));
  ldap_value_free(refs);
}

TEST_F(Referrals, CriticalExtensionsOtherThanStartTlsAreNotFollowed) {
  AnswerRoot(Done(1, LDAP_REFERRAL, "", "", {UrlOf(b_, "dc=b?" "?" "?" "?!x-unknown")}), 2);
  Connect();
  LDAPMessage *res = nullptr;
  EXPECT_EQ(SearchAll(&res), LDAP_REFERRAL);
  ldap_msgfree(res);
}

TEST_F(Referrals, Version2TextTriesEachLineUntilOneIsSent) {
  int dead;
  {
    ScriptedPeer gone;
    dead = gone.Port();
  }
  const std::string unreachable = "ldap://127.0.0.1:" + std::to_string(dead) + "/dc=b";
  AnswerRoot(Done(1, LDAP_REFERRAL, "", ("moved\nReferral:\n" + unreachable + "\n" +
                                         UrlOf(b_, "dc=b")).c_str()), 6);
  // The first line took ID 2 and failed; the second takes 3, its bind 4.
  ServeReferral(4, 3, Done(3), 5);
  Connect();
  LDAPMessage *res = nullptr;
  EXPECT_EQ(SearchAll(&res), LDAP_SUCCESS);
  char *text = nullptr;
  EXPECT_EQ(ldap_parse_result(ld_, res, nullptr, nullptr, &text, nullptr, nullptr, 1),
            LDAP_SUCCESS);
  // What was not followed stays as the diagnostic message.
  EXPECT_STREQ(text, ("Referral:\n" + unreachable).c_str());
  ber_memfree(text);
}

// A rebind function that refuses and remembers what it was told.
struct RebindCall {
  std::string url;
  ber_tag_t request = 0;
  ber_int_t msgid = 0;
};
int RefusingRebind(LDAP *, const char *url, ber_tag_t request, ber_int_t msgid, void *arg) {
  auto *call = static_cast<RebindCall *>(arg);
  *call = {url, request, msgid};
  return 1;
}

TEST_F(Referrals, RefusingRebindFunctionDropsTheConnection) {
  AnswerRoot(Done(1, LDAP_REFERRAL, "", "", {UrlOf(b_, "dc=b")}), 3);
  b_.Accept().ExpectClosed();  // released without a word
  Connect();
  RebindCall call;
  ASSERT_EQ(ldap_set_rebind_proc(ld_, RefusingRebind, &call), LDAP_OPT_SUCCESS);
  LDAPMessage *res = nullptr;
  EXPECT_EQ(SearchAll(&res), LDAP_REFERRAL);
  EXPECT_EQ(call.url, UrlOf(b_, "dc=b"));
  EXPECT_EQ(call.request, LDAP_REQ_SEARCH);
  EXPECT_EQ(call.msgid, 1);
  // Nothing was followed: the server's own result is delivered.
  char **refs = nullptr;
  ldap_parse_result(ld_, res, nullptr, nullptr, nullptr, &refs, nullptr, 1);
  EXPECT_EQ(ldap_count_values(refs), 1);
  ldap_value_free(refs);
}

TEST_F(Referrals, AbandonOfAChasingSearchTellsEachReferralServer) {
  a_.Accept()
      .Expect(SearchBytes(1, "dc=a"))
      .Send(Reference(1, {UrlOf(b_, "dc=b??sub")}))
      .Hold()
      .Send(Reference(1, {UrlOf(b_, "dc=c??sub")}))
      .Expect(Unbind(8))
      .ExpectClosed();
  // The second reference goes to the connection already open. Abandoning the search abandons
  // both referral searches there, newest first; the search itself gets no AbandonRequest (it
  // is chasing references, no longer in progress). B's last reference goes with them.
  b_.Accept()
      .Expect(AnonymousBind(3))
      .Send(Result(3, LDAP_RES_BIND, 0))
      .Expect(SearchBytes(2, "dc=b"))
      .Expect(SearchBytes(4, "dc=c"))
      .Expect(FromHex("3006 020105 5001 04"))
      .Expect(FromHex("3006 020106 5001 02"))
      .Expect(Unbind(7))
      .ExpectClosed();
  Connect();
  int msgid = -1;
  ASSERT_EQ(ldap_search_ext(ld_, "dc=a", LDAP_SCOPE_SUBTREE, "(cn=a)", nullptr, 0, nullptr,
                            nullptr, nullptr, 0, &msgid),
            LDAP_SUCCESS);
  for (int i = 0; i < 2; i++) {
    LDAPMessage *res = nullptr;
    ASSERT_EQ(ldap_result(ld_, msgid, LDAP_MSG_ONE, nullptr, &res),
              static_cast<int>(LDAP_RES_SEARCH_REFERENCE));
    EXPECT_EQ(ldap_msgid(res), msgid);
    ldap_msgfree(res);
    if (i == 0) a_.Release();
  }
  LDAPSession *s = ld_->ld_session;
  LDAPRequest *root = s->ld_requests;
  while (root != nullptr && root->lr_msgid != msgid) root = root->lr_next;
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root->lr_status, LDAP_REQST_CHASINGREFS);
  EXPECT_EQ(root->lr_outrefcnt, 2);
  // A referral search is abandoned only through the search it belongs to.
  EXPECT_EQ(ldap_abandon_ext(ld_, 2, nullptr, nullptr), LDAP_PARAM_ERROR);
  EXPECT_EQ(s->ld_nabandoned, 0u);

  EXPECT_EQ(ldap_abandon_ext(ld_, msgid, nullptr, nullptr), LDAP_SUCCESS);
  EXPECT_EQ(s->ld_requests, nullptr);
  ASSERT_EQ(s->ld_nabandoned, 3u);
  EXPECT_EQ(std::vector<int>(s->ld_abandoned, s->ld_abandoned + 3),
            (std::vector<int>{1, 2, 4}));
}

TEST(ReEncode, NewIdDnAndScopeWithControlsBehindTheOperation) {
  ASSERT_TRUE(ldap_test::kNoInit);
  LDAP *ld;
  ASSERT_EQ(ldap_create(&ld), LDAP_SUCCESS);
  // A one-level search of dc=a with a control.
  BerElement *orig = ber_alloc_t(LBER_USE_DER);
  ber_printf(orig, "{it{seeiib", 1, LDAP_REQ_SEARCH, "dc=a", 1, 0, 0, 0, 0);
  ldap_pvt_put_filter(orig, "(cn=a)");
  ber_printf(orig, "{v}N}t{{s}}N}", static_cast<char **>(nullptr), LDAP_TAG_CONTROLS, "1.2");
  std::string orig_bytes(orig->ber_buf, orig->ber_ptr - orig->ber_buf);
  ber_reset(orig, 1);

  struct Row { const char *url; int sref; const char *hex; };
  const Row rows[] = {
      // A continuation reference without DN and scope: empty base, one level becomes base.
      {"ldap://h/", 1,
       "302a 020107 631c 0400 0a0100 0a0100 020100 020100 010100 a3070402636e040161 3000"
       " a007 3005 0403312e32"},
      // With a DN and a scope of its own.
      {"ldap://h/dc=b??sub", 1,
       "302e 020107 6320 0404 64633d62 0a0102 0a0100 020100 020100 010100"
       " a3070402636e040161 3000 a007 3005 0403312e32"},
      // A referral without DN keeps the root request's DN and scope.
      {"ldap://h/", 0,
       "302e 020107 6320 0404 64633d61 0a0101 0a0100 020100 020100 010100"
       " a3070402636e040161 3000 a007 3005 0403312e32"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.url);
    URLDesc *srv = nullptr;
    ASSERT_EQ(ldap_url_parse_ext(row.url, &srv, LDAP_URLP_NULL_DN), LDAP_URL_SUCCESS);
    if (row.sref && srv->lud_dn == nullptr) srv->lud_dn = ber_strdup("");
    ber_tag_t tag = 0;
    BerElement *ber = ldap_int_re_encode_request(ld, orig, 7, row.sref, srv, &tag);
    ASSERT_NE(ber, nullptr);
    EXPECT_EQ(tag, LDAP_REQ_SEARCH);
    EXPECT_EQ(HexOf(ber->ber_buf, ber->ber_ptr - ber->ber_buf), HexOf(FromHex(row.hex)));
    ber_free(ber, 1);
    ldap_free_urldesc(srv);
    // The root request is left as it was.
    EXPECT_EQ(std::string(orig->ber_buf, orig->ber_end - orig->ber_buf), orig_bytes);
  }
  ber_free(orig, 1);
  ldap_unbind(ld);
}

// Requests other than searches, each with one control, re-encoded for "ldap://h/dc=b" with
// ID 7: the DN is replaced, the rest of the operation is copied, and the control stays behind
// the operation; a delete keeps its control too, and an extended request keeps its request
// name (it has no DN to replace).
struct KindCase { const char *name; const char *orig; ber_tag_t tag; const char *hex; };
class ReEncodeKind : public ::testing::TestWithParam<KindCase> {};

TEST_P(ReEncodeKind, ReplacesOnlyIdAndDn) {
  auto [name, orig_hex, want_tag, hex] = GetParam();
  ASSERT_TRUE(ldap_test::kNoInit);
  LDAP *ld;
  ASSERT_EQ(ldap_create(&ld), LDAP_SUCCESS);
  std::string bytes = FromHex(orig_hex);
  berval bv = {bytes.size(), bytes.data()};
  BerElement *orig = ber_init(&bv);
  ASSERT_NE(orig, nullptr);
  URLDesc *srv = nullptr;
  ASSERT_EQ(ldap_url_parse_ext("ldap://h/dc=b", &srv, LDAP_URLP_NULL_DN), LDAP_URL_SUCCESS);
  ber_tag_t tag = 0;
  BerElement *ber = ldap_int_re_encode_request(ld, orig, 7, 0, srv, &tag);
  ASSERT_NE(ber, nullptr);
  EXPECT_EQ(tag, want_tag);
  EXPECT_EQ(HexOf(ber->ber_buf, ber->ber_ptr - ber->ber_buf), HexOf(FromHex(hex)));
  ber_free(ber, 1);
  ldap_free_urldesc(srv);
  ber_free(orig, 1);
  ldap_unbind(ld);
}

INSTANTIATE_TEST_SUITE_P(Kinds, ReEncodeKind, ::testing::Values(
    KindCase{"Delete", "3012 020101 4a0464633d61 a007 3005 0403312e32", LDAP_REQ_DELETE,
             "3012 020107 4a0464633d62 a007 3005 0403312e32"},
    KindCase{"Modify", "3016 020101 6608 040464633d61 3000 a007 3005 0403312e32",
             LDAP_REQ_MODIFY, "3016 020107 6608 040464633d62 3000 a007 3005 0403312e32"},
    KindCase{"Bind", "301b 020101 600d 020103 0404636e3d61 80027077 a007 3005 0403312e32",
             LDAP_REQ_BIND,
             "301b 020107 600d 020103 040464633d62 80027077 a007 3005 0403312e32"},
    KindCase{"Extended", "3016 020101 7708 8003312e33 810178 a007 3005 0403312e32",
             LDAP_REQ_EXTENDED, "3016 020107 7708 8003312e33 810178 a007 3005 0403312e32"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(AppendReferral, StartsWithTheMarkerAndJoinsWithNewlines) {
  LDAP *ld;
  ASSERT_EQ(ldap_create(&ld), LDAP_SUCCESS);
  char *text = nullptr;
  ASSERT_EQ(ldap_append_referral(ld, &text, "ldap://a/"), 0);
  ASSERT_EQ(ldap_append_referral(ld, &text, "ldap://b/"), 0);
  EXPECT_STREQ(text, "Referral:\nldap://a/\nldap://b/");
  ber_memfree(text);
  ldap_unbind(ld);
}

TEST(NextRef, WalksTheArrayThenEnds) {
  char a[] = "a", b[] = "b";
  char *array[] = {a, b, nullptr};
  char **refs = array;
  std::vector<int> positions;
  int pos = -1;
  do {
    EXPECT_EQ(ldap_int_nextref(nullptr, &refs, &pos, nullptr), 0);
    positions.push_back(pos);
  } while (pos != -1);
  EXPECT_EQ(positions, (std::vector<int>{0, 1, -1}));
  pos = -5;
  EXPECT_EQ(ldap_int_nextref(nullptr, &refs, &pos, nullptr), -1);
  EXPECT_EQ(pos, -1);
}

}  // namespace
