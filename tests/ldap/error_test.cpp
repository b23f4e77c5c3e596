// Result codes and texts, decoding LDAPResults, extended and intermediate responses, and the
// printed form of a handle's last error.
#include "case_name.h"
#include "ldap-int.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "ber/support.h"
#include "ldap/messages.h"
#include "ldap/support.h"

namespace {

using ldap_test::Done;
using ldap_test::Entry;
using ldap_test::Extended;
using ldap_test::Received;
using ldap_test::ReceivedChain;
using ldap_test::Result;

struct TextCase { int code; const char *text; };
class ErrorText : public ::testing::TestWithParam<TextCase> {};

TEST_P(ErrorText, IsTheTableEntryOrTheRangeText) {
  auto [code, text] = GetParam();
  EXPECT_STREQ(ldap_err2string(code), text);
}

INSTANTIATE_TEST_SUITE_P(Table, ErrorText, ::testing::Values(
    TextCase{-17, "Referral Limit Exceeded"}, TextCase{-16, "Client Loop"},
    TextCase{-15, "More results to return"}, TextCase{-14, "No results returned"},
    TextCase{-13, "Control not found"}, TextCase{-12, "Not Supported"},
    TextCase{-11, "Connect error"}, TextCase{-10, "Out of memory"},
    TextCase{-9, "Bad parameter to an ldap routine"}, TextCase{-8, "User cancelled operation"},
    TextCase{-7, "Bad search filter"}, TextCase{-6, "Unknown authentication method"},
    TextCase{-5, "Timed out"}, TextCase{-4, "Decoding error"}, TextCase{-3, "Encoding error"},
    TextCase{-2, "Local error"}, TextCase{-1, "Can't contact LDAP server"},
    TextCase{0, "Success"}, TextCase{1, "Operations error"}, TextCase{2, "Protocol error"},
    TextCase{3, "Time limit exceeded"}, TextCase{4, "Size limit exceeded"},
    TextCase{5, "Compare False"}, TextCase{6, "Compare True"},
    TextCase{7, "Authentication method not supported"},
    TextCase{8, "Strong(er) authentication required"},
    TextCase{9, "Partial results and referral received"}, TextCase{10, "Referral"},
    TextCase{11, "Administrative limit exceeded"},
    TextCase{12, "Critical extension is unavailable"}, TextCase{13, "Confidentiality required"},
    TextCase{14, "SASL bind in progress"}, TextCase{16, "No such attribute"},
    TextCase{17, "Undefined attribute type"}, TextCase{18, "Inappropriate matching"},
    TextCase{19, "Constraint violation"}, TextCase{20, "Type or value exists"},
    TextCase{21, "Invalid syntax"}, TextCase{32, "No such object"},
    TextCase{33, "Alias problem"}, TextCase{34, "Invalid DN syntax"},
    TextCase{35, "Entry is a leaf"}, TextCase{36, "Alias dereferencing problem"},
    TextCase{47, "Proxy Authorization Failure (X)"}, TextCase{48, "Inappropriate authentication"},
    TextCase{49, "Invalid credentials"}, TextCase{50, "Insufficient access"},
    TextCase{51, "Server is busy"}, TextCase{52, "Server is unavailable"},
    TextCase{53, "Server is unwilling to perform"}, TextCase{54, "Loop detected"},
    TextCase{64, "Naming violation"}, TextCase{65, "Object class violation"},
    TextCase{66, "Operation not allowed on non-leaf"},
    TextCase{67, "Operation not allowed on RDN"}, TextCase{68, "Already exists"},
    TextCase{69, "Cannot modify object class"}, TextCase{70, "Results too large"},
    TextCase{71, "Operation affects multiple DSAs"}, TextCase{76, "Virtual List View error"},
    TextCase{80, "Other (e.g., implementation specific) error"},
    TextCase{113, "LCUP Resources Exhausted"}, TextCase{114, "LCUP Security Violation"},
    TextCase{115, "LCUP Invalid Data"}, TextCase{116, "LCUP Unsupported Scheme"},
    TextCase{117, "LCUP Reload Required"}, TextCase{118, "Cancelled"},
    TextCase{119, "No Operation to Cancel"}, TextCase{120, "Too Late to Cancel"},
    TextCase{121, "Cannot Cancel"}, TextCase{122, "Assertion Failed"},
    TextCase{123, "Proxied Authorization Denied"},
    TextCase{4096, "Content Sync Refresh Required"},
    TextCase{16640, "Content Sync Refresh Required (X)"},
    TextCase{16654, "No Operation (X)"}, TextCase{16655, "Assertion Failed (X)"}),
    [](const auto &info) { return vds_test::CaseName("code", info.param.code); });

INSTANTIATE_TEST_SUITE_P(Ranges, ErrorText, ::testing::Values(
    TextCase{-18, "Unknown API error"}, TextCase{-100, "Unknown API error"},
    TextCase{15, "Unknown error"}, TextCase{22, "Unknown error"}, TextCase{46, "Unknown error"},
    TextCase{81, "Unknown error"}, TextCase{124, "Unknown error"},
    TextCase{4095, "Unknown error"}, TextCase{4097, "Unknown (extension) error"},
    TextCase{0x3fff, "Unknown (extension) error"},
    TextCase{16384, "Unknown (private extension) error"},
    TextCase{0xffff, "Unknown (private extension) error"}, TextCase{70000, "Unknown error"}),
    [](const auto &info) { return vds_test::CaseName("code", info.param.code); });

class Parse : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ldap_test::kNoInit);
    ASSERT_EQ(ldap_create(&ld_), LDAP_SUCCESS);
    int three = 3;
    ldap_set_option(ld_, LDAP_OPT_PROTOCOL_VERSION, &three);
  }
  void TearDown() override { ldap_unbind(ld_); }
  LDAP *ld_ = nullptr;
};

TEST_F(Parse, ResultIntoTheHandleAndThePlaces) {
  LDAPMessage *lm = Received(Done(1, LDAP_NO_SUCH_OBJECT, "dc=x", "not there"));
  int code = -1;
  char *matched = nullptr, *text = nullptr;
  char **refs = reinterpret_cast<char **>(&refs);
  EXPECT_EQ(ldap_parse_result(ld_, lm, &code, &matched, &text, &refs, nullptr, 1), LDAP_SUCCESS);
  EXPECT_EQ(code, LDAP_NO_SUCH_OBJECT);
  EXPECT_EQ(ld_->ld_errno, LDAP_NO_SUCH_OBJECT);
  EXPECT_STREQ(matched, "dc=x");
  EXPECT_STREQ(text, "not there");
  EXPECT_EQ(refs, nullptr);
  EXPECT_EQ(ldap_test::OptionText(ld_, LDAP_OPT_MATCHED_DN), "dc=x");
  ber_memfree(matched);
  ber_memfree(text);
}

TEST_F(Parse, ReferralsAreReadInVersion2Too) {
  int two = 2;
  ldap_set_option(ld_, LDAP_OPT_PROTOCOL_VERSION, &two);
  LDAPMessage *lm = Received(Done(1, LDAP_REFERRAL, "", "", {"ldap://a/", "ldap://b/"}));
  char **refs = nullptr;
  EXPECT_EQ(ldap_parse_result(ld_, lm, nullptr, nullptr, nullptr, &refs, nullptr, 1),
            LDAP_SUCCESS);
  ASSERT_NE(refs, nullptr);
  EXPECT_EQ(ldap_count_values(refs), 2);
  EXPECT_STREQ(refs[1], "ldap://b/");
  ldap_value_free(refs);
  EXPECT_NE(ld_->ld_referrals, nullptr);
}

TEST_F(Parse, ChainWithoutAFinalResponse) {
  LDAPMessage *lm = ReceivedChain({Entry(1, "cn=a"), Entry(1, "cn=b")});
  int code = -1;
  EXPECT_EQ(ldap_parse_result(ld_, lm, &code, nullptr, nullptr, nullptr, nullptr, 1),
            LDAP_NO_RESULTS_RETURNED);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(ld_->ld_errno, LDAP_NO_RESULTS_RETURNED);
  // The chain was freed with the flag: the address sanitizer reports a leak otherwise.
}

TEST_F(Parse, ParsesTheLastMessageOfAChainAndItsControls) {
  BerElement *ber = ber_alloc_t(LBER_USE_DER);
  ber_printf(ber, "{it{ess}t{{sb}}}", 1, LDAP_RES_SEARCH_RESULT, 0, "", "", LDAP_TAG_CONTROLS,
             "1.2", 1);
  LDAPMessage *lm = ReceivedChain({Entry(1, "cn=a"), ldap_test::Bytes(ber)});
  LDAPControl **ctrls = nullptr;
  EXPECT_EQ(ldap_parse_result(ld_, lm, nullptr, nullptr, nullptr, nullptr, &ctrls, 0),
            LDAP_SUCCESS);
  ASSERT_NE(ctrls, nullptr);
  EXPECT_STREQ(ctrls[0]->ldctl_oid, "1.2");
  EXPECT_EQ(ctrls[0]->ldctl_critical, 1);
  ldap_controls_free(ctrls);
  EXPECT_EQ(ldap_msgfree(lm), static_cast<int>(LDAP_RES_SEARCH_RESULT));
}

TEST_F(Parse, MalformedResultsAreDecodingErrors) {
  // A result whose diagnostic message is cut short.
  LDAPMessage *lm = Received(ber_test::FromHex("300a 020101 6505 0a0100 0400"));
  int code = -1;
  EXPECT_EQ(ldap_parse_result(ld_, lm, &code, nullptr, nullptr, nullptr, nullptr, 1),
            LDAP_DECODING_ERROR);
  EXPECT_EQ(code, LDAP_DECODING_ERROR);
}

TEST_F(Parse, Result2Error) {
  EXPECT_EQ(ldap_result2error(ld_, Received(Done(1)), 1), LDAP_SUCCESS);
  EXPECT_EQ(ldap_result2error(ld_, Received(Result(1, LDAP_RES_BIND, 49)), 1),
            LDAP_INVALID_CREDENTIALS);
  EXPECT_EQ(ldap_result2error(ld_, Received(Entry(1, "cn=a")), 1), LDAP_NO_RESULTS_RETURNED);
}

TEST_F(Parse, ExtendedResponseSkipsTheReferral) {
  BerElement *ber = ber_alloc_t(LBER_USE_DER);
  ber_printf(ber, "{it{esst{s}tsto}}", 1, LDAP_RES_EXTENDED, 0, "", "", LDAP_TAG_REFERRAL,
             "ldap://r/", LDAP_TAG_EXOP_RES_OID, "1.2.5", LDAP_TAG_EXOP_RES_VALUE, "\x01\x00", 
             static_cast<ber_len_t>(2));
  LDAPMessage *lm = Received(ldap_test::Bytes(ber));
  char *oid = nullptr;
  struct berval *value = nullptr;
  EXPECT_EQ(ldap_parse_extended_result(ld_, lm, &oid, &value, 0), LDAP_SUCCESS);
  EXPECT_STREQ(oid, "1.2.5");
  ASSERT_NE(value, nullptr);
  EXPECT_EQ(value->bv_len, 2u);
  ber_memfree(oid);
  ber_bvfree(value);
  EXPECT_EQ(ldap_parse_intermediate(ld_, lm, &oid, &value, nullptr, 0), LDAP_PARAM_ERROR);
  ldap_msgfree(lm);
  lm = Received(Done(1));
  EXPECT_EQ(ldap_parse_extended_result(ld_, lm, &oid, &value, 1), LDAP_PARAM_ERROR);
  ldap_msgfree(lm);
}

TEST_F(Parse, IntermediateNamesWithEitherTag) {
  for (ber_tag_t name_tag : {LDAP_TAG_IM_RES_OID, LDAP_TAG_EXOP_RES_OID}) {
    BerElement *ber = ber_alloc_t(LBER_USE_DER);
    ber_printf(ber, "{it{tsts}t{{s}}}", 4, LDAP_RES_INTERMEDIATE, name_tag, "1.2.6",
               LDAP_TAG_IM_RES_VALUE, "val", LDAP_TAG_CONTROLS, "1.7");
    LDAPMessage *lm = Received(ldap_test::Bytes(ber));
    char *oid = nullptr;
    struct berval *value = nullptr;
    LDAPControl **ctrls = nullptr;
    EXPECT_EQ(ldap_parse_intermediate(ld_, lm, &oid, &value, &ctrls, 1), LDAP_SUCCESS);
    EXPECT_STREQ(oid, "1.2.6");
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(std::string(value->bv_val, value->bv_len), "val");
    ASSERT_NE(ctrls, nullptr);
    EXPECT_STREQ(ctrls[0]->ldctl_oid, "1.7");
    ber_memfree(oid);
    ber_bvfree(value);
    ldap_controls_free(ctrls);
  }
}

TEST_F(Parse, IntermediateWithAnEmptyNameIsADecodingError) {
  BerElement *ber = ber_alloc_t(LBER_USE_DER);
  ber_printf(ber, "{it{tsts}}", 4, LDAP_RES_INTERMEDIATE, LDAP_TAG_IM_RES_OID, "",
             LDAP_TAG_IM_RES_VALUE, "val");
  LDAPMessage *lm = Received(ldap_test::Bytes(ber));
  char *oid = nullptr;
  struct berval *value = nullptr;
  EXPECT_EQ(ldap_parse_intermediate(ld_, lm, &oid, &value, nullptr, 0), LDAP_DECODING_ERROR);
  EXPECT_EQ(ld_->ld_errno, LDAP_DECODING_ERROR);
  EXPECT_EQ(oid, nullptr);
  EXPECT_EQ(value, nullptr);
  ldap_msgfree(lm);
}

TEST_F(Parse, PerrorPrintsWhatTheHandleHolds) {
  ldap_parse_result(ld_, Received(Done(1, LDAP_NO_SUCH_OBJECT, "dc=x", "")), nullptr, nullptr,
                    nullptr, nullptr, nullptr, 1);
  fflush(stderr);
  int saved = dup(2);
  int pipefd[2];
  ASSERT_EQ(pipe(pipefd), 0);
  dup2(pipefd[1], 2);
  ldap_perror(ld_, "search");
  dup2(saved, 2);
  close(saved);
  close(pipefd[1]);
  char buf[256];
  ssize_t n = read(pipefd[0], buf, sizeof buf);
  close(pipefd[0]);
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0),
            "search: No such object (32)\n\tmatched DN: dc=x\n");
}

}  // namespace
