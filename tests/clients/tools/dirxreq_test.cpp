// dirxreq against a scripted peer: the request each operation word sends, what it prints of
// the response, the exit status, and the refusals of bad operands (after the bind).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ber/support.h"
#include "case_name.h"
#include "clients/tools/dirxreq_exchange.h"

namespace {

using ber_test::FromHex;
using tools_test::ExtendedAnswer;
using tools_test::ExtendedRequest;
using Args = std::vector<std::string>;

constexpr char kDirxreq[] = DIRXREQ;
// Only the client's own part of the usage. The tests compare it as a prefix, so the shared option
// lines that follow need no copy here.
constexpr char kUsageStart[] =
    "Issue LDAP extended operations\n\n"
    "usage: tooltest [options] <oid|oid:data|oid::b64data>\n"
    "       tooltest [options] whoami\n"
    "       tooltest [options] cancel <id>\n"
    "       tooltest [options] refresh <DN> [<ttl>]\n";

const std::string kCancelSeven = FromHex("3003020107");
// The TTL is the two big-endian bytes at the end: 0x0e10 is 14 * 256 + 16 = 3600, which the client
// must fill in when no ttl operand is given.
const std::string kRefreshDefault = FromHex("300a" "8004 64633d78" "8102 0e10");  // dc=x, 3600
const std::string kRefreshSixty = FromHex("3009" "8004 64633d78" "8101 3c");     // dc=x, 60
const std::string kGranted = FromHex("3004" "8102 0708");                         // 1800
// The length is given because construction from the bare literal would stop at the NUL and keep
// only two of the four bytes.
const std::string kHiNul = std::string("hi\0!", 4);
const std::string kWho = "dn:cn=me";
// Passed by address, this makes ExtendedAnswer write a value element of length zero, whereas
// nullptr leaves the element out.
const std::string kEmpty;
const std::string kPlain = "some text";

struct XreqCase {
  const char *name;
  Args args;
  std::string request;   // what the peer must see after the bind
  std::string response;  // its answer
  std::string out;
  std::string err;
  int status;
};

class Dirxreq : public ::testing::TestWithParam<XreqCase> {};

TEST_P(Dirxreq, SendsTheOperationAndPrintsItsResponse) {
  const XreqCase &c = GetParam();
  tools_test::Exchange x = tools_test::RunExchange(kDirxreq, c.args, c.response);
  // Both PDUs are binary and may hold NUL bytes, so they are compared as hex text to keep a
  // mismatch readable in the failure output.
  EXPECT_EQ(ber_test::HexOf(x.request), ber_test::HexOf(c.request));
  EXPECT_EQ(x.result.out, c.out);
  EXPECT_EQ(x.result.err, c.err);
  EXPECT_EQ(x.result.status, c.status);
  EXPECT_EQ(x.faults, "");
}

INSTANTIATE_TEST_SUITE_P(Cases, Dirxreq, ::testing::Values(
    XreqCase{"WhoAmI", {"whoami"}, ExtendedRequest(2, LDAP_EXOP_WHO_AM_I),
             ExtendedAnswer(0, "", nullptr, &kWho), "dn:cn=me\n", "", 0},
    XreqCase{"WhoAmIAnyCaseAnonymous", {"WhoAmI"}, ExtendedRequest(2, LDAP_EXOP_WHO_AM_I),
             ExtendedAnswer(0, "", nullptr, &kEmpty), "anonymous\n", "", 0},
    XreqCase{"Cancel", {"cancel", "7"}, ExtendedRequest(2, LDAP_EXOP_CANCEL, &kCancelSeven),
             ExtendedAnswer(0, "", nullptr, nullptr), "", "", 0},
    XreqCase{"CancelRefused", {"cancel", "7"},
             ExtendedRequest(2, LDAP_EXOP_CANCEL, &kCancelSeven),
             ExtendedAnswer(119, "", nullptr, nullptr), "",
             "ldap_parse_result: No Operation to Cancel (119)\n", 1},
    XreqCase{"RefreshDefaultTtl", {"refresh", "dc=x"},
             ExtendedRequest(2, LDAP_EXOP_REFRESH, &kRefreshDefault),
             ExtendedAnswer(0, "", nullptr, &kGranted), "newttl=1800\n", "", 0},
    XreqCase{"RefreshTtlIsTheLeadingNumber", {"refresh", "dc=x", "60s"},
             ExtendedRequest(2, LDAP_EXOP_REFRESH, &kRefreshSixty),
             ExtendedAnswer(0, "note", nullptr, &kGranted),
             "newttl=1800\nResult: Success (0)\nAdditional info: note\n", "", 0},
    XreqCase{"OidAlone", {"1.2.3.4"}, ExtendedRequest(2, "1.2.3.4"),
             ExtendedAnswer(0, "", "1.2.3.5", &kPlain),
             "# extended operation response\noid: 1.2.3.5\ndata:: c29tZSB0ZXh0\n", "", 0},
    XreqCase{"OidWithPlainValue", {"1.2.3.4:some text"}, ExtendedRequest(2, "1.2.3.4", &kPlain),
             ExtendedAnswer(0, "", nullptr, nullptr), "# extended operation response\n", "", 0},
    XreqCase{"OidWithBase64Value", {"1.2.3.4::aGkAIQ=="}, ExtendedRequest(2, "1.2.3.4", &kHiNul),
             ExtendedAnswer(0, "", "1.2.3.4", &kHiNul),
             "# extended operation response\noid: 1.2.3.4\ndata:: aGkAIQ==\n", "", 0},
    XreqCase{"OidRefusedWithText", {"1.2.3.4"}, ExtendedRequest(2, "1.2.3.4"),
             ldap_test::Result(2, LDAP_RES_EXTENDED, LDAP_PROTOCOL_ERROR, "", "unknown"),
             "",
             "ldap_parse_result: Protocol error (2)\n\tadditional info: unknown\n", 1}),
    vds_test::ByName());

// Operands are examined after the bind: the peer takes the bind, then sees the client close.
struct OperandCase {
  const char *name;
  Args args;
  // A prefix of standard error: the message, if the case has one, and then the start of the usage.
  std::string err;
};

class DirxreqOperands : public ::testing::TestWithParam<OperandCase> {};

TEST_P(DirxreqOperands, AreRefusedWithTheUsage) {
  const OperandCase &c = GetParam();
  ldap_test::ScriptedPeer peer;
  // The close follows the bind answer directly. The script expects neither a request nor an
  // unbind, so either one would be reported by Finish.
  peer.Accept().Receive().Send(ldap_test::Result(1, LDAP_RES_BIND, 0)).ExpectClosed();
  peer.Start();
  Args args = {"-x", "-H", peer.Url()};
  args.insert(args.end(), c.args.begin(), c.args.end());
  tools_test::ClientResult r = tools_test::RunClient(kDirxreq, args);
  // When standard error is shorter than c.err, substr yields all of it and the comparison still
  // fails, so a truncated message cannot pass.
  EXPECT_EQ(r.err.substr(0, c.err.size()), c.err) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(peer.Finish(), "");
}

// A cancel ID must be a whole, non-negative number: 12x is refused, unlike the ttl 60s in the
// cases above. refresh takes one or two operands, so none and three get the same text. An extra
// operand after whoami, cancel or an OID, or nothing before the colon, brings the usage without a
// message.
INSTANTIATE_TEST_SUITE_P(Cases, DirxreqOperands, ::testing::Values(
    OperandCase{"CancelWithoutId", {"cancel"}, std::string("need cancelid\n\n") + kUsageStart},
    OperandCase{"CancelNegative", {"cancel", "-1"},
                std::string("invalid cancelid=-1\n\n") + kUsageStart},
    OperandCase{"CancelNotANumber", {"cancel", "12x"},
                std::string("invalid cancelid=12x\n\n") + kUsageStart},
    OperandCase{"Passwd", {"passwd"}, std::string("use dirrekey(1) instead.\n\n") + kUsageStart},
    OperandCase{"RefreshWithoutDn", {"refresh"}, std::string("need DN [ttl]\n\n") + kUsageStart},
    OperandCase{"RefreshTooMany", {"refresh", "dc=x", "1", "2"},
                std::string("need DN [ttl]\n\n") + kUsageStart},
    OperandCase{"UnknownWord", {"frobnicate"},
                std::string("unknown exop \"frobnicate\"\n\n") + kUsageStart},
    OperandCase{"BadOidWithValue", {"1.02.3:x"},
                std::string("unknown exop \"1.02.3:x\"\n\n") + kUsageStart},
    OperandCase{"LeadingColon", {":x"}, kUsageStart},
    OperandCase{"BadBase64Value", {"1.2.3::a*b"},
                std::string("unreadable request value in \"1.2.3::a*b\"\n\n") + kUsageStart},
    OperandCase{"WhoAmIWithOperand", {"whoami", "me"}, kUsageStart},
    OperandCase{"CancelWithTwoIds", {"cancel", "1", "2"}, kUsageStart},
    OperandCase{"OidWithAnotherOperand", {"1.2.3", "more"}, kUsageStart}),
    vds_test::ByName());

TEST(DirxreqNoOperand, PrintsTheUsageWithoutConnecting) {
  tools_test::ClientResult r = tools_test::RunClient(kDirxreq, {"-x", "-H", "ldap://127.0.0.1:1/"});
  // sizeof counts the terminating NUL of the array, so one is taken off to compare just the text.
  // No peer is started for this URL; the usage in place of a connection error shows that the
  // missing operand is noticed first.
  EXPECT_EQ(r.err.substr(0, sizeof kUsageStart - 1), kUsageStart) << r.err;
  EXPECT_EQ(r.status, 1);
}

}  // namespace
