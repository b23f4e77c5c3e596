// dirmatch against a scripted peer: the compare request it sends, what it prints for each
// answer and the exit status that carries it, and the refusals before connecting.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "case_name.h"
#include "clients/tools/dirxreq_exchange.h"

namespace {

using tools_test::ClientResult;
using tools_test::Exchange;
using tools_test::RunClient;
using Args = std::vector<std::string>;

constexpr char kDirmatch[] = DIRMATCH;
// Only the first line of the usage. The refusal test compares beginnings, so the option list that
// follows can change without touching these cases.
constexpr char kUsageStart[] = "usage: tooltest [options] DN <attr:value|attr::b64value>\n";

// A CompareRequest with message ID 2, with the critical don't-use-copy control when asked.
std::string CompareRequest(const char *dn, const char *attr, const std::string &value,
                           bool dont_use_copy = false) {
  // DER gives each length a single, shortest form. The result is compared with the client's bytes
  // as a whole, so the encoding must not vary.
  BerElement *ber = ber_alloc_t(LBER_USE_DER);
  // Opens three sequences and closes two, leaving the message open for the controls. The "t" puts
  // the compare tag on the sequence after it. The value goes in with "o", which takes a pointer
  // and a length, so a zero byte inside it survives; "s" would stop there.
  ber_printf(ber, "{it{s{so}}", 2, LDAP_REQ_COMPARE, dn, attr, value.data(), value.size());
  if (dont_use_copy) {
    // The tagged list holds one control: its OID and a criticality of true, with no value. It must
    // come after the operation and inside the message.
    ber_printf(ber, "t{{sb}}", LDAP_TAG_CONTROLS, "1.3.6.1.4.1.4203.666.5.15", 1);
  }
  // Closes the outer message sequence opened by the first format.
  ber_printf(ber, "}");
  return ldap_test::Bytes(ber);
}

std::string Answer(int code, const char *matched = "", const char *text = "",
                   const ldap_test::Strings &refs = {}) {
  // The ID is the same 2 as in CompareRequest, because libldap pairs an answer with its request by
  // message ID.
  return ldap_test::Result(2, LDAP_RES_COMPARE, code, matched, text, refs);
}

// There is no field for standard error, since the test wants it empty in each case, failures
// included.
struct MatchCase {
  const char *name;
  Args args;             // options, then the DN and the assertion
  std::string request;   // the compare the peer must see
  std::string response;  // its answer
  std::string out;
  // The LDAP result code itself: 5 for false, 6 for true, 32 for no such object. A successful
  // compare therefore does not end with 0.
  int status;
};

class Dirmatch : public ::testing::TestWithParam<MatchCase> {};

TEST_P(Dirmatch, PrintsTheAnswerAndEndsWithItsCode) {
  const MatchCase &c = GetParam();
  Exchange x = tools_test::RunExchange(kDirmatch, c.args, c.response);
  // The whole message is compared, so a control that was not asked for fails the case as well.
  EXPECT_EQ(x.request, c.request);
  EXPECT_EQ(x.result.out, c.out);
  EXPECT_EQ(x.result.err, "");
  EXPECT_EQ(x.result.status, c.status);
  EXPECT_EQ(x.faults, "");
}

// The assertion is split at its first colon, so "description:a:b" carries the value "a:b", and a
// second colon right after the first marks base64. "aGkAdGhlcmU=" decodes to eight bytes with a
// zero in the third place, hence the explicit length given to std::string. A plain true or false
// prints one word; extra text, a referral or another code puts the result lines before it.
INSTANTIATE_TEST_SUITE_P(Cases, Dirmatch, ::testing::Values(
    MatchCase{"True", {"cn=a,dc=x", "sn:Smith"}, CompareRequest("cn=a,dc=x", "sn", "Smith"),
              Answer(LDAP_COMPARE_TRUE), "TRUE\n", 6},
    MatchCase{"False", {"cn=a,dc=x", "sn:Jones"}, CompareRequest("cn=a,dc=x", "sn", "Jones"),
              Answer(LDAP_COMPARE_FALSE), "FALSE\n", 5},
    MatchCase{"QuietTruePrintsNothing", {"-z", "cn=a", "sn:Smith"},
              CompareRequest("cn=a", "sn", "Smith"), Answer(LDAP_COMPARE_TRUE), "", 6},
    MatchCase{"QuietFailurePrintsNothing", {"-z", "cn=a", "sn:Smith"},
              CompareRequest("cn=a", "sn", "Smith"), Answer(LDAP_NO_SUCH_OBJECT, "dc=x"), "",
              32},
    MatchCase{"NoSuchEntryIsUndefined", {"cn=a,dc=x", "sn:Smith"},
              CompareRequest("cn=a,dc=x", "sn", "Smith"), Answer(LDAP_NO_SUCH_OBJECT, "dc=x"),
              "Compare Result: No such object (32)\nMatched DN: dc=x\nUNDEFINED\n", 32},
    MatchCase{"MissingAttributeIsUndefined", {"cn=a", "mail:x"},
              CompareRequest("cn=a", "mail", "x"), Answer(LDAP_NO_SUCH_ATTRIBUTE),
              "Compare Result: No such attribute (16)\nUNDEFINED\n", 16},
    MatchCase{"TextAndReferralShownBeforeTheAnswer", {"cn=a", "sn:x"},
              CompareRequest("cn=a", "sn", "x"),
              Answer(LDAP_COMPARE_FALSE, "", "why", {"ldap://b/cn=a"}),
              "Compare Result: Compare False (5)\nAdditional info: why\n"
              "Referral: ldap://b/cn=a\nFALSE\n",
              5},
    MatchCase{"Base64ValueIsDecoded", {"cn=a", "sn::aGkAdGhlcmU="},
              CompareRequest("cn=a", "sn", std::string("hi\0there", 8)),
              Answer(LDAP_COMPARE_TRUE), "TRUE\n", 6},
    MatchCase{"ValueKeepsLaterColons", {"cn=a", "description:a:b"},
              CompareRequest("cn=a", "description", "a:b"), Answer(LDAP_COMPARE_TRUE),
              "TRUE\n", 6},
    MatchCase{"EmptyValue", {"cn=a", "sn:"}, CompareRequest("cn=a", "sn", ""),
              Answer(LDAP_COMPARE_FALSE), "FALSE\n", 5},
    MatchCase{"DontUseCopyIsSentCritical", {"-E", "!dontusecopy", "cn=a", "sn:x"},
              CompareRequest("cn=a", "sn", "x", true), Answer(LDAP_COMPARE_TRUE), "TRUE\n", 6}),
    vds_test::ByName());

// With -v the result line appears even for a plain true. Standard error shows the value as it was
// typed, "aGk=", while the request carries the decoded "hi".
TEST(DirmatchVerbose, NamesTheAssertionAndTheResult) {
  Exchange x = tools_test::RunExchange(kDirmatch, {"-v", "cn=a", "sn::aGk="},
                                       Answer(LDAP_COMPARE_TRUE));
  EXPECT_EQ(x.request, CompareRequest("cn=a", "sn", "hi"));
  EXPECT_EQ(x.result.out, "Compare Result: Compare True (6)\nTRUE\n");
  // Searched for rather than compared, so other verbose lines may surround it.
  EXPECT_NE(x.result.err.find("DN:cn=a, attr:sn, value::aGk=\n"), std::string::npos)
      << x.result.err;
  EXPECT_EQ(x.result.status, 6);
}

// With -n there is no answer to report, so the status is 0 rather than 5 or 6 and standard output
// stays empty.
TEST(DirmatchDryRun, SendsNoCompare) {
  Exchange x = tools_test::RunBindOnly(kDirmatch, {"-n", "cn=a", "sn:x"});
  EXPECT_EQ(x.result.out, "");
  EXPECT_EQ(x.result.status, 0);
  EXPECT_EQ(x.faults, "");
}

// Refusals end the client before it connects: the address is one where nothing listens.
struct RefusalCase {
  const char *name;
  Args args;
  std::string err_start;  // standard error begins with this
  int status;
};

class DirmatchRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(DirmatchRefusal, EndsBeforeConnecting) {
  const RefusalCase &c = GetParam();
  // The fixed options go first so that the DN and the assertion of the case stay last. A client
  // that did try to connect would fail there with other text than the case expects.
  Args args = {"-x", "-H", "ldap://127.0.0.1:1/"};
  args.insert(args.end(), c.args.begin(), c.args.end());
  ClientResult r = RunClient(kDirmatch, args);
  // substr cuts at the end of a shorter string, so too little output fails the comparison instead
  // of throwing.
  EXPECT_EQ(r.err.substr(0, c.err_start.size()), c.err_start) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.status, c.status);
}

// The operand and extension errors shown with kUsageStart print the usage; bad base64, a repeated
// control and protocol version 2 give their message first instead. Bad base64 is also the one case
// that ends with 255. The "!" only marks the extension as critical, so "!other" is reported as
// "other".
INSTANTIATE_TEST_SUITE_P(Cases, DirmatchRefusal, ::testing::Values(
    RefusalCase{"AssertionWithoutColon", {"cn=a", "snSmith"}, kUsageStart, 1},
    RefusalCase{"OneOperand", {"cn=a"}, kUsageStart, 1},
    RefusalCase{"ThreeOperands", {"cn=a", "sn:x", "more"}, kUsageStart, 1},
    RefusalCase{"BadBase64", {"cn=a", "sn::a*b"}, "base64 decode error\n", 255},
    RefusalCase{"UnknownExtension", {"-E", "!other", "cn=a", "sn:x"},
                std::string("Invalid compare extension name: other\n") + kUsageStart, 1},
    RefusalCase{"NotCritical", {"-E", "dontUseCopy", "cn=a", "sn:x"},
                std::string("dontUseCopy: critical flag required\n") + kUsageStart, 1},
    RefusalCase{"WithAValue", {"-E", "!dontUseCopy=x", "cn=a", "sn:x"},
                std::string("dontUseCopy: no control value expected\n") + kUsageStart, 1},
    RefusalCase{"Repeated", {"-E", "!dontUseCopy", "-E", "!dontUseCopy", "cn=a", "sn:x"},
                "dontUseCopy control previously specified\n", 1},
    RefusalCase{"UnderVersion2", {"-P", "2", "-E", "!dontUseCopy", "cn=a", "sn:x"},
                "tooltest: -E incompatible with LDAPv2\n", 1}),
    vds_test::ByName());

}  // namespace
