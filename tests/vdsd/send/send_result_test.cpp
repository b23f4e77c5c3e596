// The senders of results, SASL, extended and intermediate responses and the notice of
// disconnection, read back byte for byte from the client's end of a socket pair, with the log
// lines they write; the callback chain walk; referrals for LDAPv2 and LDAPv3 clients; the
// result texts and code tables.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/log.h"
#include "case_name.h"
#include "memory/memory.h"
#include "send_wire.h"
#include "vds/ldap.h"
#include "vdsd/logged.h"

namespace send_test {
namespace {

using vds_test::Logged;

// The final "/" matters: an LDAPv3 referral carries these nine bytes unchanged, while the text
// built for an LDAPv2 client drops the slash.
constexpr const char kUrl[] = "ldap://h/";

class SendResultTest : public ::testing::Test {
 protected:
  // Runs once for each suite derived from this class, so several times in one process.
  static void SetUpTestSuite() { ldap_pvt_thread_initialize(); }
  // vds_debug is global to the process, so it is zeroed here to keep a value set during one test
  // out of the next.
  void TearDown() override { vds_debug = 0; }
};

// ---- Byte-exact responses ----------------------------------------------------------------

enum class Sender { kResult, kSasl, kExtended, kIntermediate, kDisconnect };

struct WireCase {
  const char *name;
  Sender sender;
  // The request's tag, from which the sender works out the tag of the response: a modify request
  // is answered with tag 103 (0x67), a search with 101 (0x65).
  ber_tag_t request;
  int protocol;
  // The code the caller puts in the reply. The code sent can differ: 10 without URLs goes out as
  // 32, and 10 to an LDAPv2 client as 9.
  int err;
  const char *text;
  // Whether the reply gets the URL list; false leaves sr_ref null rather than pointing at an empty
  // list.
  bool referral;
  const char *oid;    // response OID (extended, intermediate)
  const char *value;  // response value, or SASL credentials
  const char *hex;    // the PDU the client receives
  // Searched for as a substring, so it may start in the middle of the logged line.
  const char *log;    // the Stats or Stats2 line (after the time stamp)
};

class SendWire : public SendResultTest, public ::testing::WithParamInterface<WireCase> {};

// Fills one Reply the same way for the five senders, then calls the one the case names. The reply
// is captured by reference, so what the sender leaves in it can be checked afterwards.
TEST_P(SendWire, ClientReceivesExactlyThePdu) {
  const WireCase c = GetParam();
  // Message ID 5 appears as 020105 near the start of the expected bytes, except in the LDAPv3
  // notice of disconnection, which carries ID 0.
  WireOp w(c.request, 5, c.protocol);
  // The empty second element ends the list.
  berval refs[2] = {Bv(kUrl), {}};
  // The reply holds a pointer to this local, so it has to outlive the send.
  berval value = c.value != nullptr ? Bv(c.value) : berval{};
  Reply rs{};
  rs.sr_err = c.err;
  rs.sr_text = c.text;
  if (c.referral) rs.sr_ref = refs;
  rs.sr_rspoid = c.oid;
  if (c.value != nullptr) rs.sr_rspdata = &value;
  const std::string log = Logged([&] {
    switch (c.sender) {
      case Sender::kResult:
        vds_send_ldap_result(w.op(), &rs);
        break;
      case Sender::kSasl:
        rs.sr_sasldata = &value;
        send_ldap_sasl(w.op(), &rs);
        break;
      case Sender::kExtended:
        vds_send_ldap_extended(w.op(), &rs);
        break;
      case Sender::kIntermediate:
        vds_send_ldap_intermediate(w.op(), &rs);
        break;
      case Sender::kDisconnect:
        send_ldap_disconnect(w.op(), &rs);
        break;
    }
  });
  EXPECT_EQ(w.Received(), c.hex);
  EXPECT_NE(log.find(c.log), std::string::npos) << log;
  // One call must count as one PDU, whichever sender made it.
  EXPECT_EQ(w.counters().st_pdus, 1u);
  // Two hex digits make one byte: the 28 digits of ModifySuccess are 14 bytes.
  EXPECT_EQ(w.counters().st_bytes, std::string(c.hex).size() / 2);
  // The caller's text and referrals are back in the reply.
  EXPECT_EQ(rs.sr_text, c.text);
  // Compares the pointer, not the contents: a sender that swaps the list out while it builds the
  // response has to put the caller's own pointer back.
  EXPECT_EQ(rs.sr_ref, c.referral ? refs : nullptr);
}

// ModifySuccess reads: 30 0c, a sequence of 12 bytes; 02 01 05, the message ID; 67 07, the
// response tag and 7 bytes; 0a 01 00, the code; 04 00 04 00, an empty matched DN and an empty
// text. DisconnectV3 is an extended response (78) with message ID 0 and a 22-byte OID under 8a,
// while DisconnectV2 is an ordinary search result under the request's own ID.
INSTANTIATE_TEST_SUITE_P(
    Replies, SendWire,
    ::testing::Values(
        WireCase{"ModifySuccess", Sender::kResult, LDAP_REQ_MODIFY, 3, 0, nullptr, false, nullptr,
                 nullptr, "300c02010567070a010004000400",
                 "conn=1000 op=1 RESULT tag=103 err=0 text=\n"},
        WireCase{"SearchDone", Sender::kResult, LDAP_REQ_SEARCH, 3, 32, "gone", false, nullptr,
                 nullptr, "3010020105650b0a012004000404676f6e65",
                 "conn=1000 op=1 SEARCH RESULT tag=101 err=32 nentries=0 text=gone\n"},
        WireCase{"ReferralV3", Sender::kResult, LDAP_REQ_SEARCH, 3, 10, nullptr, true, nullptr,
                 nullptr, "30190201056514" "0a010a04000400a30b04096c6461703a2f2f682f",
                 "SEARCH RESULT tag=101 err=10 nentries=0 text=\n"},
        WireCase{"ReferralWithoutUrlsIsNoSuchObject", Sender::kResult, LDAP_REQ_SEARCH, 3, 10,
                 nullptr, false, nullptr, nullptr, "300c02010565070a012004000400",
                 "SEARCH RESULT tag=101 err=32 nentries=0 text=\n"},
        // An LDAPv2 client gets partial results with the URLs in the text, the final "/" cut.
        WireCase{"ReferralV2", Sender::kResult, LDAP_REQ_SEARCH, 2, 10, "x", true, nullptr,
                 nullptr,
                 "3020020105651b0a010904000414" "780a526566657272616c3a0a6c6461703a2f2f68",
                 "SEARCH RESULT tag=101 err=9 nentries=0 text=x\nReferral:\nldap://h\n"},
        WireCase{"UnbindHasNoResponseTag", Sender::kResult, LDAP_REQ_UNBIND, 3, 0, nullptr,
                 false, nullptr, nullptr, "300c02010030070a010004000400",
                 "RESULT tag=48 err=0 text=\n"},
        WireCase{"SaslCredentials", Sender::kSasl, LDAP_REQ_BIND, 3, 14, nullptr, false, nullptr,
                 "ab", "3010020105610b0a010e0400040087026162",
                 "conn=1000 op=1 RESULT tag=97 err=14 text=\n"},
        WireCase{"Extended", Sender::kExtended, LDAP_REQ_EXTENDED, 3, 0, nullptr, false, "1.2.3",
                 "ab", "30170201057812" "0a0100040004008a05312e322e338b026162",
                 "conn=1000 op=1 RESULT oid=1.2.3 err=0 text=\n"},
        WireCase{"Intermediate", Sender::kIntermediate, LDAP_REQ_SEARCH, 3, 0, nullptr, false,
                 "1.2.3", "ab", "3010020105790b8005312e322e3381026162",
                 "conn=1000 op=1 INTERM oid=1.2.3\n"},
        WireCase{"DisconnectV3", Sender::kDisconnect, LDAP_REQ_SEARCH, 3, 2, nullptr, false,
                 nullptr, nullptr,
                 "3024020100781f0a010204000400" "8a16312e332e362e312e342e312e313436362e3230303336",
                 "conn=1000 op=1 DISCONNECT tag=120 err=2 text=\n"},
        WireCase{"DisconnectV2", Sender::kDisconnect, LDAP_REQ_SEARCH, 2, 52, nullptr, false,
                 nullptr, nullptr, "300c02010565070a013404000400",
                 "conn=1000 op=1 DISCONNECT tag=101 err=52 text=\n"}),
    [](const ::testing::TestParamInfo<WireCase> &info) { return std::string(info.param.name); });

// ---- Results of a code, a matched DN and a text --------------------------------------------

struct PlainResultCase {
  const char *name;
  int msgid;
  int err;
  // Zero gives an empty string, not a null pointer; it is encoded as 04 00.
  std::size_t matched;  // bytes of the matched DN
  std::size_t text;     // bytes of the text
};

class PlainResult : public SendResultTest, public ::testing::WithParamInterface<PlainResultCase> {};

// Such a result reaches the client byte for byte as the element encoder writes it: at every
// width of the message ID and the code, on both sides of the long length forms of the strings
// and of the elements around them, and for results too long to be written in one piece.
TEST_P(PlainResult, IsWhatTheElementEncoderWrites) {
  const PlainResultCase c = GetParam();
  const std::string matched(c.matched, 'm');
  const std::string text(c.text, 't');
  // DER gives the shortest length forms, which the sender's bytes have to match.
  BerElement *ber = ber_alloc_t(LBER_USE_DER);
  // In the format, "i" is the message ID, "t" sets the tag of the sequence after it, "e" is the
  // code as an enumerated value and each "s" a zero-terminated string. The tag 0x67 has to agree
  // with the modify request the operation below is made with.
  ASSERT_NE(ber_printf(ber, "{it{ess}}", c.msgid, ber_tag_t{0x67}, c.err, matched.c_str(),
                       text.c_str()),
            -1);
  berval expected{};
  ASSERT_EQ(ber_flatten2(ber, &expected, 0), 0);
  // With a last argument of 0, ber_flatten2 lends the element's own buffer, so the bytes are
  // turned into hex before ber_free releases them.
  const std::string hex = Hex(std::string(expected.bv_val, expected.bv_len));
  ber_free(ber, 1);

  WireOp w(LDAP_REQ_MODIFY, c.msgid);
  Reply rs{};
  rs.sr_err = c.err;
  rs.sr_matched = matched.c_str();
  rs.sr_text = text.c_str();
  vds_send_ldap_result(w.op(), &rs);
  EXPECT_EQ(w.Received(), hex);
  // Only the length is used here; bv_val no longer points at live memory.
  EXPECT_EQ(w.counters().st_bytes, expected.bv_len);
}

// Integers are signed, so a set top bit costs an extra byte: 127 is 02 01 7f, but 128 is 02 02 00
// 80. A string of 127 bytes has the length 7f, one of 128 has 81 80 and one of 300 has 82 01 2c.
// With two strings of 61 bytes each string keeps a short length, but the operation around them
// holds 3 + 63 + 63 = 129 bytes and needs the long form.
INSTANTIATE_TEST_SUITE_P(
    Widths, PlainResult,
    ::testing::Values(PlainResultCase{"Smallest", 0, 0, 0, 0},
                      PlainResultCase{"IdsOfOneAndTwoBytes", 127, 128, 0, 1},
                      PlainResultCase{"IdOfTwoBytesWithSignByte", 128, 255, 1, 0},
                      PlainResultCase{"IdOfThreeBytes", 32768, 4096, 0, 0},
                      PlainResultCase{"IdOfFourBytes", 8388608, 118, 3, 4},
                      PlainResultCase{"LargestId", 2147483647, 80, 0, 0},
                      PlainResultCase{"TextAtTheShortLengthLimit", 5, 32, 0, 127},
                      PlainResultCase{"TextOfLongLength", 5, 32, 0, 128},
                      PlainResultCase{"ElementsOfLongLength", 5, 32, 61, 61},
                      PlainResultCase{"StringsOfTwoLengthBytes", 5, 32, 1, 255},
                      PlainResultCase{"TooLongForOnePiece", 5, 32, 200, 300}),
    [](const ::testing::TestParamInfo<PlainResultCase> &info) {
      return std::string(info.param.name);
    });

// The controls sit under a0 after the operation, inside the message: 3 + 9 + 26 = 38 (0x26) bytes.
// The critical one carries 01 01 ff and its value; the other is its OID alone, since a false
// criticality and an absent value are left out.
TEST_F(SendResultTest, ControlsFollowTheProtocolOperation) {
  WireOp w(LDAP_REQ_MODIFY, 5);
  LDAPControl critical{const_cast<char *>("1.2.3"), Bv("v"), 1};
  LDAPControl plain{const_cast<char *>("1.2.4"), {}, 0};
  // The null pointer ends the array.
  LDAPControl *ctrls[] = {&critical, &plain, nullptr};
  Reply rs{};
  rs.sr_ctrls = ctrls;
  vds_send_ldap_result(w.op(), &rs);
  EXPECT_EQ(w.Received(),
            "3026020105" "67070a010004000400"
            "a018" "300d0405312e322e330101ff040176" "30070405312e322e34");
}

// ---- Nothing sent --------------------------------------------------------------------------

struct Silent {
  int cleanups = 0;
};

// Finds its counter through op->o_callback, so it depends on the cleanup walk making the running
// record the head of the chain for the call.
int CountCleanup(Operation *op, Reply *) {
  ++static_cast<Silent *>(op->o_callback->cb_private)->cleanups;
  return RESULT_CONTINUE;
}

// vds_null_cb answers in place of the sender, so there is neither a PDU nor a RESULT line. The
// cleanup must still run exactly once, and the operation must get its chain head back.
TEST_F(SendResultTest, NullCallbackSendsNothingButRunsTheCleanup) {
  WireOp w(LDAP_REQ_SEARCH, 5);
  Silent s;
  OpCallback cb{nullptr, vds_null_cb, CountCleanup, &s};
  w.op()->o_callback = &cb;
  Reply rs{};
  const std::string log = Logged([&] { vds_send_ldap_result(w.op(), &rs); });
  EXPECT_EQ(w.Received(), "");
  EXPECT_EQ(log.find("RESULT"), std::string::npos) << log;
  EXPECT_EQ(s.cleanups, 1);
  EXPECT_EQ(w.op()->o_callback, &cb);
}

// Each block has its own operation and socket pair, so bytes of one cannot be read in the other.
TEST_F(SendResultTest, AbandonedSendsNothingUnlessACancelIsPending) {
  {
    WireOp w(LDAP_REQ_SEARCH, 5);
    w.op()->o_abandon = 1;
    Reply rs{};
    vds_send_ldap_result(w.op(), &rs);
    EXPECT_EQ(w.Received(), "");
  }
  {
    // The suppressed result goes out as cancelled (118).
    WireOp w(LDAP_REQ_SEARCH, 5);
    w.op()->o_abandon = 1;
    w.op()->o_cancel = VDS_CANCEL_REQUESTED;
    Reply rs{};
    // This marker alone means that no result is wanted; the pending cancel turns it into a real
    // one, seen on the wire as 0a 01 76.
    rs.sr_err = RESULT_NO_REPLY;
    vds_send_ldap_result(w.op(), &rs);
    EXPECT_EQ(w.Received(), "300c02010565070a017604000400");
  }
}

// A control value too long to encode: the response cannot be built.
TEST_F(SendResultTest, EncodingFailureIsNotReportedAsSent) {
  WireOp w(LDAP_REQ_MODIFY, 5);
  // The value claims 2147483648 bytes but points at a single character, so the encoder has to
  // refuse it by its length before it reads the data.
  LDAPControl huge{const_cast<char *>("1.2.3"), {0x80000000u, const_cast<char *>("x")}, 0};
  LDAPControl *ctrls[] = {&huge, nullptr};
  Reply rs{};
  rs.sr_ctrls = ctrls;
  int rc = 0;
  const std::string log = Logged([&] {
    // send_ldap_response is called directly here, so the test supplies the response tag and
    // message ID itself.
    rs.sr_tag = LDAP_RES_MODIFY;
    rs.sr_msgid = 5;
    rc = send_ldap_response(w.op(), &rs);
  });
  EXPECT_EQ(rc, LDAP_OTHER);
  EXPECT_NE(log.find("ber_printf failed\n"), std::string::npos);
  EXPECT_EQ(w.Received(), "");
  // The same reply through the higher-level sender: as nothing was sent, no RESULT line may claim
  // otherwise.
  const std::string result_log = Logged([&] { vds_send_ldap_result(w.op(), &rs); });
  EXPECT_EQ(result_log.find(" RESULT "), std::string::npos) << result_log;
}

// ---- Callback chain ------------------------------------------------------------------------

struct Trail {
  std::vector<std::string> calls;
};

// Valid only while op->o_callback is the record being run, which the walk arranges before each
// call.
Trail *TrailOf(Operation *op) { return static_cast<Trail *>(op->o_callback->cb_private); }

int Record(Operation *op, Reply *) {
  TrailOf(op)->calls.push_back("record");
  return RESULT_CONTINUE;
}

// Notes its call first, because TrailOf reads op->o_callback and that is null afterwards. Clearing
// the pointer is how a callback tells the walk that its record is gone.
int RemoveSelf(Operation *op, Reply *) {
  TrailOf(op)->calls.push_back("remove-self");
  op->o_callback = nullptr;
  return RESULT_CONTINUE;
}

// Returns something other than RESULT_CONTINUE, which ends the walk and becomes its return value.
int Stop(Operation *op, Reply *) {
  TrailOf(op)->calls.push_back("stop");
  return 7;
}

// The chain runs first, skipped, gone, stop, last. It is declared back to front because each
// record points at its successor. The walk ends at stop with 7, so last is not run and "record"
// appears only once in the trail.
TEST_F(SendResultTest, ChainWalkRepairsRemovedRecordsAndStopsAtAnAnswer) {
  WireOp w(LDAP_REQ_SEARCH, 5);
  Trail t;
  OpCallback last{nullptr, Record, nullptr, &t};
  OpCallback stop{&last, Stop, nullptr, &t};
  OpCallback gone{&stop, RemoveSelf, nullptr, &t};
  // Has no response function, so the walk passes over it without a call. It is still the
  // predecessor of gone, so its link is the one to repair.
  OpCallback skipped{&gone, nullptr, nullptr, &t};
  OpCallback first{&skipped, Record, nullptr, &t};
  w.op()->o_callback = &first;
  Reply rs{};
  EXPECT_EQ(vds_response_play(w.op(), &rs), 7);
  EXPECT_EQ(t.calls, (std::vector<std::string>{"record", "remove-self", "stop"}));
  // The removed record left the chain; the head is the first record again.
  EXPECT_EQ(w.op()->o_callback, &first);
  // The link now leads past gone, straight to stop.
  EXPECT_EQ(skipped.cb_next, &stop);
}

// The head has no predecessor whose link could be repaired, so the operation's own pointer must
// move on to second; otherwise it would keep pointing at the removed record.
TEST_F(SendResultTest, RemovedHeadIsReplacedByItsSuccessor) {
  WireOp w(LDAP_REQ_SEARCH, 5);
  Trail t;
  OpCallback second{nullptr, Record, nullptr, &t};
  // Allocated on the heap, unlike the other records, because vds_freeself_cb disposes of it; the
  // test does not free it. The zeroed memory leaves its response function null.
  auto *self = static_cast<OpCallback *>(ch_calloc(1, sizeof(OpCallback)));
  self->cb_next = &second;
  self->cb_cleanup = vds_freeself_cb;
  w.op()->o_callback = self;
  Reply rs{};
  EXPECT_EQ(vds_cleanup_play(w.op(), &rs), 0);
  EXPECT_EQ(w.op()->o_callback, &second);
}

// ---- Texts and tables ----------------------------------------------------------------------

struct V2RefCase {
  const char *text;
  // Empty stands for a null list, not for a list holding only its end marker.
  std::vector<const char *> urls;
  // Null when v2ref should return no text at all.
  const char *want;
};

class V2Ref : public SendResultTest, public ::testing::WithParamInterface<V2RefCase> {};

TEST_P(V2Ref, BuildsTheReferralText) {
  const V2RefCase c = GetParam();
  std::vector<berval> refs;
  for (const char *u : c.urls) refs.push_back(Bv(u));
  refs.push_back(berval{});
  // The result belongs to the caller, even where it merely repeats the text and there are no URLs.
  char *out = v2ref(c.urls.empty() ? nullptr : refs.data(), c.text);
  if (c.want == nullptr) {
    EXPECT_EQ(out, nullptr);
  } else {
    ASSERT_NE(out, nullptr);
    EXPECT_STREQ(out, c.want);
  }
  // Also reached with a null pointer, in the case with neither text nor URLs.
  ch_free(out);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, V2Ref,
    ::testing::Values(V2RefCase{"text", {"ldap://a/"}, "text\nReferral:\nldap://a"},
                      V2RefCase{"", {"ldap://a/"}, "Referral:\nldap://a"},
                      V2RefCase{nullptr, {"ldap://a/b", "ldap://c/"},
                                "Referral:\nldap://a/b\nldap://c"},
                      V2RefCase{"line\n", {"ldap://a"}, "line\nReferral:\nldap://a"},
                      V2RefCase{"only", {}, "only"}, V2RefCase{nullptr, {}, nullptr}),
    [](const ::testing::TestParamInfo<V2RefCase> &i) {
      // The number of URLs keeps the two cases with a null text apart, since test names must
      // differ within a suite.
      return vds_test::CaseName(i.param.text != nullptr ? i.param.text : "none", i.param.urls.size());
    });

struct ApiCase {
  int api;
  int result;
  // Null when the mapping must leave the reply's text unset.
  const char *text;
};

class MapApi : public SendResultTest, public ::testing::WithParamInterface<ApiCase> {};

// The code goes in through sr_err, the LDAP result comes back as the return value, and a text for
// the client, if there is one, is left in sr_text.
TEST_P(MapApi, GivesTheLdapResult) {
  const ApiCase c = GetParam();
  Reply rs{};
  rs.sr_err = c.api;
  EXPECT_EQ(vds_map_api2result(&rs), c.result);
  if (c.text == nullptr) {
    EXPECT_EQ(rs.sr_text, nullptr);
  } else {
    EXPECT_STREQ(rs.sr_text, c.text);
  }
}

// Negative codes are mapped and several share a result: -1, -5 and -11 give 52. Codes from zero up
// pass unchanged, as 49 does. Some codes that end as 80 also set a text, so the client can tell
// them apart; others, such as -400, give 80 without one.
INSTANTIATE_TEST_SUITE_P(
    Codes, MapApi,
    ::testing::Values(ApiCase{-1, 52, nullptr}, ApiCase{-5, 52, nullptr}, ApiCase{-11, 52, nullptr},
                      ApiCase{-2, 80, nullptr}, ApiCase{-10, 80, nullptr}, ApiCase{-3, 2, nullptr},
                      ApiCase{-4, 2, nullptr}, ApiCase{-9, 2, nullptr}, ApiCase{-13, 2, nullptr},
                      ApiCase{-6, 7, nullptr}, ApiCase{-7, 80, "Filter error"},
                      ApiCase{-8, 80, "User cancelled"}, ApiCase{-12, 53, nullptr},
                      ApiCase{-14, 32, nullptr}, ApiCase{-15, 80, "More results to return"},
                      ApiCase{-16, 54, nullptr}, ApiCase{-17, 54, nullptr},
                      ApiCase{-18, 80, nullptr}, ApiCase{-400, 80, nullptr},
                      ApiCase{0, 0, nullptr}, ApiCase{49, 49, nullptr}),
    [](const ::testing::TestParamInfo<ApiCase> &i) { return vds_test::CaseName(i.param.api); });

struct ResultTextCase {
  const char *text;
  int rc;
  // 0 when the text gives no code or one that cannot be read.
  int code;
  // "(none)" stands for a pointer left null.
  const char *matched;
  const char *info;
  const char *log;  // a line the parse logs, or empty
};

class Str2Result : public SendResultTest, public ::testing::WithParamInterface<ResultTextCase> {};

TEST_P(Str2Result, ParsesTheLines) {
  const ResultTextCase c = GetParam();
  // A writable copy, since str2result takes a non-const buffer and a string literal must not be
  // modified.
  std::string text = c.text;
  // Starts at a value no case expects, so an expected 0 proves that the function stored it.
  int code = -1;
  char *matched = nullptr, *info = nullptr;
  int rc = 0;
  const std::string log = Logged([&] { rc = str2result(text.data(), &code, &matched, &info); });
  EXPECT_EQ(rc, c.rc);
  EXPECT_EQ(code, c.code);
  // Replacing null by "(none)" keeps an absent field distinct from an empty one.
  EXPECT_STREQ(matched != nullptr ? matched : "(none)", c.matched);
  EXPECT_STREQ(info != nullptr ? info : "(none)", c.info);
  // An empty expectation skips the check; it does not demand an empty log.
  if (*c.log != '\0') {
    EXPECT_NE(log.find(c.log), std::string::npos) << log;
  }
}

// Keywords are matched without regard to case and by their beginning: "RESULTS" passes for RESULT
// and "information:" for info. Spaces after the number are allowed, but "1 2" is refused. A bad
// line makes the result -1 without ending the parse, so "code 5" followed by "info:x" still yields
// "x". The last line may lack its newline.
INSTANTIATE_TEST_SUITE_P(
    Texts, Str2Result,
    ::testing::Values(
        ResultTextCase{"RESULT\ncode: 32\nmatched:o=x\ninfo:gone\n", 0, 32, "o=x", "gone", ""},
        ResultTextCase{"result\nCODE:0  \n", 0, 0, "(none)", "(none)", ""},
        ResultTextCase{"RESULTS\ninformation:text", 0, 0, "(none)", "text", ""},
        ResultTextCase{"ANSWER\ncode: 1\n", -1, 0, "(none)", "(none)",
                       "str2result (ANSWER\ncode: 1\n) expecting \"RESULT\"\n"},
        ResultTextCase{"RESULT\ncode 5\ninfo:x", -1, 0, "(none)", "x",
                       "str2result (code 5) missing value\n"},
        ResultTextCase{"RESULT\ncode:   \n", -1, 0, "(none)", "(none)",
                       "str2result (code:   ) missing or empty value\n"},
        ResultTextCase{"RESULT\ncode: x1\n", -1, 0, "(none)", "(none)",
                       "str2result (code: x1) unable to parse value\n"},
        ResultTextCase{"RESULT\ncode: 1 2\n", -1, 0, "(none)", "(none)",
                       "str2result (code: 1 2) extra cruft after value\n"},
        ResultTextCase{"RESULT\nwhat: 1\nmatched\n", -1, 0, "(none)", "(none)",
                       "str2result (what: 1) unknown\n"}),
    [](const ::testing::TestParamInfo<ResultTextCase> &i) {
      // The cases have no name field, so the test name is spelled from the text, which therefore
      // has to differ from case to case.
      return vds_test::Spelled(i.param.text, false);
    });

}  // namespace
}  // namespace send_test
