// The parse functions of the server's own controls: every refusal with its text, read through
// the request reader as a client would send it, and what each accepted control leaves in the
// operation.
#include <string>

#include "base/request_settings.h"
#include "controls_fixture.h"
#include "core/paged_results_state.h"
#include "core/values_return_filter.h"
#include "model/attribute_name.h"
#include "vdsd/logged.h"

namespace controls_test {
namespace {

constexpr int kDisconnect = RESULT_DISCONNECT;

// The setups a case may need.
constexpr unsigned kDisallowDontUseCopyNonCritical = 0x1;
constexpr unsigned kDisallowProxyNonCritical = 0x2;
// The setups are separate bits, so a case can combine them: kBound | kDisallowProxyNonCritical is
// 0x4 | 0x2 = 0x6.
constexpr unsigned kBound = 0x4;

using RefusalCase = RequestCase;

// One parameterized fixture serves all the refusal suites below, so a new refusal needs only a row
// in the suite it belongs to.
class ControlRefusals : public ControlsTest, public ::testing::WithParamInterface<RefusalCase> {};

// The policy bits and the identity must be in place before ExpectRead, because the parse functions
// consult them while the controls are read. The bits are added to global_disallows, so whatever
// else is set there stays.
TEST_P(ControlRefusals, SendsItsText) {
  const RefusalCase &c = GetParam();
  if (c.setup & kDisallowDontUseCopyNonCritical)
    global_disallows |= VDS_DISALLOW_DONTUSECOPY_N_CRIT;
  if (c.setup & kDisallowProxyNonCritical) global_disallows |= VDS_DISALLOW_PROXY_AUTHZ_N_CRIT;
  if (c.setup & kBound) BindAs("cn=requester");
  ExpectRead(c);
}

constexpr ber_tag_t kSearch = LDAP_REQ_SEARCH;
constexpr int kProtocol = LDAP_PROTOCOL_ERROR;

// Two of the same control.
std::string Twice(const Control &c) { return Controls({c, c}); }

// A session-tracking value of four strings.
std::string Tracking(const std::string &ip, const std::string &name, const std::string &format,
                     const std::string &id) {
  // All four strings are written even when empty, since the control tells an empty string from a
  // missing one. Cases that need three or five strings build their sequence by hand.
  return Seq(Str(ip) + Str(name) + Str(format) + Str(id));
}
// The format identifier that the log prefix shows as USERNAME.
constexpr const char *kUsername = "1.3.6.1.4.1.21008.108.63.1.3";

// Ctl without a third argument sends no value at all, while "" sends a value of length zero. These
// controls must have no value, so even the empty one is refused. In the repeated cases the first
// copy is well formed, so the refusal comes from the second. The last case depends on its setup
// bit: the same control is accepted without it, as DontUseCopyNonCriticalWhenAllowed shows.
INSTANTIATE_TEST_SUITE_P(
    Valueless, ControlRefusals,
    ::testing::Values(
        RefusalCase{"RelaxRepeated", LDAP_REQ_ADD, 0, Twice(Ctl(kRelax, false)), kProtocol,
                    "relax control specified multiple times"},
        RefusalCase{"RelaxValue", LDAP_REQ_ADD, 0, Controls({Ctl(kRelax, false, "")}), kProtocol,
                    "relax control value not absent"},
        RefusalCase{"ManageDSAitRepeated", kSearch, 0, Twice(Ctl(kManageDSAit, true)), kProtocol,
                    "manageDSAit control specified multiple times"},
        RefusalCase{"ManageDSAitValue", kSearch, 0, Controls({Ctl(kManageDSAit, true, "x")}),
                    kProtocol, "manageDSAit control value not absent"},
        RefusalCase{"NoOpRepeated", LDAP_REQ_MODIFY, 0, Twice(Ctl(kNoOp, true)), kProtocol,
                    "noop control specified multiple times"},
        RefusalCase{"NoOpValue", LDAP_REQ_MODIFY, 0, Controls({Ctl(kNoOp, true, "")}), kProtocol,
                    "noop control value not empty"},
        RefusalCase{"PermissiveModifyRepeated", LDAP_REQ_MODIFY, 0, Twice(Ctl(kPermissive, false)),
                    kProtocol, "permissiveModify control specified multiple times"},
        RefusalCase{"PermissiveModifyValue", LDAP_REQ_MODIFY, 0,
                    Controls({Ctl(kPermissive, false, "")}), kProtocol,
                    "permissiveModify control value not absent"},
        RefusalCase{"DomainScopeRepeated", kSearch, 0, Twice(Ctl(kDomainScope, false)), kProtocol,
                    "domainScope control specified multiple times"},
        RefusalCase{"DomainScopeValue", kSearch, 0, Controls({Ctl(kDomainScope, false, "")}),
                    kProtocol, "domainScope control value not empty"},
        RefusalCase{"TreeDeleteRepeated", LDAP_REQ_DELETE, 0, Twice(Ctl(kTreeDelete, true)),
                    kProtocol, "treeDelete control specified multiple times"},
        RefusalCase{"TreeDeleteValue", LDAP_REQ_DELETE, 0, Controls({Ctl(kTreeDelete, true, "")}),
                    kProtocol, "treeDelete control value not absent"},
        RefusalCase{"DontUseCopyRepeated", LDAP_REQ_COMPARE, 0, Twice(Ctl(kDontUseCopy, true)),
                    kProtocol, "dontUseCopy control specified multiple times"},
        RefusalCase{"DontUseCopyValue", kSearch, 0, Controls({Ctl(kDontUseCopy, true, "")}),
                    kProtocol, "dontUseCopy control value not absent"},
        RefusalCase{"DontUseCopyNonCritical", kSearch, kDisallowDontUseCopyNonCritical,
                    Controls({Ctl(kDontUseCopy, false)}), kProtocol,
                    "dontUseCopy criticality of FALSE not allowed"}),
    [](const auto &info) { return std::string(info.param.name); });

// "Anonymous" and "NotAuthorized" send the same control and differ only in kBound: an unbound
// client is turned away before its authzId matters, a bound one only once the identity has been
// mapped. The other cases are bound so that they get past that first check. "NotMapped" has the
// dn: prefix but no valid DN after it, and "BareNameNotMapped" has no prefix at all.
INSTANTIATE_TEST_SUITE_P(
    ProxiedAuthorization, ControlRefusals,
    ::testing::Values(
        RefusalCase{"Repeated", kSearch, kBound, Twice(Ctl(kProxyAuthz, true, "")), kProtocol,
                    "proxy authorization control specified multiple times"},
        RefusalCase{"ValueAbsent", kSearch, kBound, Controls({Ctl(kProxyAuthz, true)}),
                    kProtocol, "proxy authorization control value absent"},
        RefusalCase{"NonCritical", kSearch, kBound | kDisallowProxyNonCritical,
                    Controls({Ctl(kProxyAuthz, false, "dn:cn=x")}), kProtocol,
                    "proxied authorization criticality of FALSE not allowed"},
        RefusalCase{"Anonymous", kSearch, 0, Controls({Ctl(kProxyAuthz, true, "dn:cn=x")}),
                    LDAP_AUTHORIZATION_DENIED, "anonymous proxied authorization not allowed"},
        RefusalCase{"NotMapped", kSearch, kBound,
                    Controls({Ctl(kProxyAuthz, true, "dn:not a DN")}), LDAP_AUTHORIZATION_DENIED,
                    "authzId mapping failed"},
        RefusalCase{"BareNameNotMapped", kSearch, kBound,
                    Controls({Ctl(kProxyAuthz, true, "kim")}), LDAP_AUTHORIZATION_DENIED,
                    "authzId mapping failed"},
        // Without an authz policy only the requester's own DN may be assumed.
        RefusalCase{"NotAuthorized", kSearch, kBound,
                    Controls({Ctl(kProxyAuthz, true, "dn:cn=x")}), LDAP_AUTHORIZATION_DENIED,
                    "not authorized to assume identity"}),
    [](const auto &info) { return std::string(info.param.name); });

// The value is a sequence of a page size and a cookie, and both must be present: a first page
// sends an empty cookie, not none. A size of -1 decodes without trouble and fails only the range
// check, which is why its text differs from that of the undecodable values.
INSTANTIATE_TEST_SUITE_P(
    PagedResults, ControlRefusals,
    ::testing::Values(
        RefusalCase{"Repeated", kSearch, 0, Twice(Ctl(kPaged, true, Seq(Int(5) + Str("")))),
                    kProtocol, "paged results control specified multiple times"},
        RefusalCase{"ValueAbsent", kSearch, 0, Controls({Ctl(kPaged, true)}), kProtocol,
                    "paged results control value is absent"},
        RefusalCase{"ValueEmpty", kSearch, 0, Controls({Ctl(kPaged, true, "")}), kProtocol,
                    "paged results control value is empty"},
        RefusalCase{"NoCookie", kSearch, 0, Controls({Ctl(kPaged, true, Seq(Int(5)))}),
                    kProtocol, "paged results control could not be decoded"},
        RefusalCase{"NotASequence", kSearch, 0, Controls({Ctl(kPaged, true, Str("x"))}),
                    kProtocol, "paged results control could not be decoded"},
        RefusalCase{"NegativeSize", kSearch, 0, Controls({Ctl(kPaged, true, Seq(Int(-1) + Str("")))}),
                    kProtocol, "paged results control size invalid"}),
    [](const auto &info) { return std::string(info.param.name); });

// The malformed filter announces 5 bytes of content but only 4 follow: 04 02 and the two letters.
// Such a filter closes the connection, whereas an absent or empty value is a plain protocol error.
// The literal is split before "cn" because c is a hexadecimal digit and would otherwise be taken
// into the \x02 escape. valuesReturnFilter wraps its filters in a sequence, so its malformed case
// wraps the same bytes.
INSTANTIATE_TEST_SUITE_P(
    Filters, ControlRefusals,
    ::testing::Values(
        RefusalCase{"AssertRepeated", kSearch, 0, Twice(Ctl(kAssert, true, Eq("cn", "a"))),
                    kProtocol, "assert control specified multiple times"},
        RefusalCase{"AssertAbsent", kSearch, 0, Controls({Ctl(kAssert, true)}), kProtocol,
                    "assert control value is absent"},
        RefusalCase{"AssertEmpty", kSearch, 0, Controls({Ctl(kAssert, true, "")}), kProtocol,
                    "assert control value is empty"},
        RefusalCase{"AssertMalformed", kSearch, 0,
                    Controls({Ctl(kAssert, true, std::string("\xa3\x05\x04\x02" "cn", 6))}),
                    kDisconnect, "error decoding filter"},
        RefusalCase{"ValuesReturnRepeated", kSearch, 0,
                    Twice(Ctl(kValuesReturn, true, Seq(Eq("cn", "a")))), kProtocol,
                    "valuesReturnFilter control specified multiple times"},
        RefusalCase{"ValuesReturnAbsent", kSearch, 0, Controls({Ctl(kValuesReturn, true)}),
                    kProtocol, "valuesReturnFilter control value is absent"},
        RefusalCase{"ValuesReturnEmpty", kSearch, 0, Controls({Ctl(kValuesReturn, true, "")}),
                    kProtocol, "valuesReturnFilter control value is empty"},
        RefusalCase{"ValuesReturnMalformed", kSearch, 0,
                    Controls({Ctl(kValuesReturn, true, Seq(std::string("\xa3\x05\x04\x02" "cn", 6)))}),
                    kDisconnect, "error decoding filter"}),
    [](const auto &info) { return std::string(info.param.name); });

// The undecodable lists hold a string whose length runs past the end: 7 bytes announced and 2
// present for pre-read, 5 announced and 2 present for post-read, where a good "cn" comes first. An
// unknown attribute type is refused here because the controls are critical. A non-critical control
// keeps the name instead, as ReadEntryListKeepsCanonicalSpecialAndUnknownNames shows.
INSTANTIATE_TEST_SUITE_P(
    ReadEntry, ControlRefusals,
    ::testing::Values(
        RefusalCase{"PreReadRepeated", LDAP_REQ_DELETE, 0, Twice(Ctl(kPreRead, true, Seq(Str("cn")))),
                    kProtocol, "preread control: specified multiple times"},
        RefusalCase{"PreReadAbsent", LDAP_REQ_DELETE, 0, Controls({Ctl(kPreRead, true)}),
                    kProtocol, "preread control: value is absent"},
        RefusalCase{"PreReadEmpty", LDAP_REQ_DELETE, 0, Controls({Ctl(kPreRead, true, "")}),
                    kProtocol, "preread control: value is empty"},
        RefusalCase{"PreReadUndecodable", LDAP_REQ_DELETE, 0,
                    Controls({Ctl(kPreRead, true, Seq(std::string("\x04\x07" "cn", 4)))}), kProtocol,
                    "preread control: decoding error"},
        RefusalCase{"PreReadUnknownType", LDAP_REQ_MODIFY, 0,
                    Controls({Ctl(kPreRead, true, Seq(Str("cn") + Str("noSuchType")))}),
                    LDAP_UNDEFINED_TYPE, "attribute type undefined"},
        RefusalCase{"PostReadRepeated", LDAP_REQ_ADD, 0, Twice(Ctl(kPostRead, true, Seq(Str("cn")))),
                    kProtocol, "postread control: specified multiple times"},
        RefusalCase{"PostReadAbsent", LDAP_REQ_ADD, 0, Controls({Ctl(kPostRead, true)}),
                    kProtocol, "postread control: value is absent"},
        RefusalCase{"PostReadEmpty", LDAP_REQ_MODDN, 0, Controls({Ctl(kPostRead, true, "")}),
                    kProtocol, "postread control: value is empty"},
        RefusalCase{"PostReadUndecodable", LDAP_REQ_ADD, 0,
                    Controls({Ctl(kPostRead, true, Seq(Str("cn") + std::string("\x04\x05" "ab", 4)))}),
                    kProtocol, "postread control: decoding error"},
        RefusalCase{"PostReadUnknownType", LDAP_REQ_ADD, 0,
                    Controls({Ctl(kPostRead, true, Seq(Str("noSuchType")))}), LDAP_UNDEFINED_TYPE,
                    "attribute type undefined"}),
    [](const auto &info) { return std::string(info.param.name); });

// The subentries value is a bare boolean, not a sequence, and must use the three-byte form: 01 81
// 01 ff also says TRUE, but with a long-form length, and is refused. The five-byte integer for
// searchOptions is too wide for the decoder. Flags 3 is the known flag 1 plus an unknown 2, which
// a critical control may not carry. Flag 1 is recorded as the domainScope control, so sending
// either control after the other, or searchOptions twice, finds that place taken.
INSTANTIATE_TEST_SUITE_P(
    SearchFlags, ControlRefusals,
    ::testing::Values(
        RefusalCase{"SubentriesRepeated", kSearch, 0, Twice(Ctl(kSubentries, true, Bool(true))),
                    kProtocol, "subentries control specified multiple times"},
        RefusalCase{"SubentriesAbsent", kSearch, 0, Controls({Ctl(kSubentries, true)}), kProtocol,
                    "subentries control value encoding is bogus"},
        RefusalCase{"SubentriesLongForm", kSearch, 0,
                    Controls({Ctl(kSubentries, true, std::string("\x01\x81\x01\xff", 4))}),
                    kProtocol, "subentries control value encoding is bogus"},
        RefusalCase{"SubentriesNotBoolean", kSearch, 0,
                    Controls({Ctl(kSubentries, true, std::string("\x02\x01\x01", 3))}), kProtocol,
                    "subentries control value encoding is bogus"},
        RefusalCase{"SearchOptionsAbsent", kSearch, 0, Controls({Ctl(kSearchOptions, true)}),
                    kProtocol, "searchOptions control value is absent"},
        RefusalCase{"SearchOptionsEmpty", kSearch, 0, Controls({Ctl(kSearchOptions, true, "")}),
                    kProtocol, "searchOptions control value is empty"},
        RefusalCase{"SearchOptionsUndecodable", kSearch, 0,
                    Controls({Ctl(kSearchOptions, true, Seq(Tlv(0x02, std::string(5, '\x01'))))}), kProtocol,
                    "searchOptions control decoding error"},
        RefusalCase{"SearchOptionsUnknownFlag", kSearch, 0,
                    Controls({Ctl(kSearchOptions, true, Seq(Int(3)))}), LDAP_UNWILLING_TO_PERFORM,
                    "searchOptions contained unrecognized flag"},
        RefusalCase{"SearchOptionsAfterDomainScope", kSearch, 0,
                    Controls({Ctl(kDomainScope, false), Ctl(kSearchOptions, false, Seq(Int(1)))}),
                    kProtocol,
                    "searchOptions control specified multiple times or with domainScope control"},
        RefusalCase{"SearchOptionsRepeated", kSearch, 0,
                    Twice(Ctl(kSearchOptions, false, Seq(Int(1)))), kProtocol,
                    "searchOptions control specified multiple times or with domainScope control"},
        RefusalCase{"DomainScopeAfterSearchOptions", kSearch, 0,
                    Controls({Ctl(kSearchOptions, false, Seq(Int(1))), Ctl(kDomainScope, false)}),
                    kProtocol, "domainScope control specified multiple times"}),
    [](const auto &info) { return std::string(info.param.name); });

// The first case has a good value, so only its criticality can be at fault. The lengths refused
// are 129 characters for the address, 65537 for the name and 1026 for the format, "1." and 1024
// digits. The format must be a numeric OID: the word USERNAME appears in the log but is not
// accepted in the request. Three strings or five are both decoding errors, as the value has
// exactly four.
INSTANTIATE_TEST_SUITE_P(
    SessionTracking, ControlRefusals,
    ::testing::Values(
        RefusalCase{"Critical", kSearch, 0,
                    Controls({Ctl(kSessionTracking, true, Tracking("1.2.3.4", "", kUsername, "u"))}),
                    kProtocol, "sessionTracking criticality is TRUE"},
        RefusalCase{"ValueAbsent", kSearch, 0, Controls({Ctl(kSessionTracking, false)}),
                    kProtocol, "sessionTracking control value is absent"},
        RefusalCase{"ValueEmpty", kSearch, 0, Controls({Ctl(kSessionTracking, false, "")}),
                    kProtocol, "sessionTracking control value is empty"},
        RefusalCase{"IpTooLong", kSearch, 0,
                    Controls({Ctl(kSessionTracking, false,
                                  Tracking(std::string(129, '1'), "", kUsername, "u"))}),
                    kProtocol, "sessionTracking.sessionSourceIp too long"},
        RefusalCase{"NameTooLong", kSearch, 0,
                    Controls({Ctl(kSessionTracking, false,
                                  Tracking("", std::string(65537, 'n'), kUsername, "u"))}),
                    kProtocol, "sessionTracking.sessionSourceName too long"},
        RefusalCase{"FormatEmpty", kSearch, 0,
                    Controls({Ctl(kSessionTracking, false, Tracking("1.2.3.4", "", "", "u"))}),
                    kProtocol, "sessionTracking.formatOID empty"},
        RefusalCase{"FormatTooLong", kSearch, 0,
                    Controls({Ctl(kSessionTracking, false,
                                  Tracking("", "", "1." + std::string(1024, '1'), "u"))}),
                    kProtocol, "sessionTracking.formatOID too long"},
        RefusalCase{"FormatInvalid", kSearch, 0,
                    Controls({Ctl(kSessionTracking, false, Tracking("", "", "USERNAME", "u"))}),
                    kProtocol, "sessionTracking.formatOID invalid"},
        RefusalCase{"MissingIdentifier", kSearch, 0,
                    Controls({Ctl(kSessionTracking, false,
                                  Seq(Str("1.2.3.4") + Str("") + Str(kUsername)))}),
                    kProtocol, "sessionTracking control decoding error"},
        RefusalCase{"ExtraElement", kSearch, 0,
                    Controls({Ctl(kSessionTracking, false,
                                  Seq(Str("") + Str("") + Str(kUsername) + Str("u") + Str("x")))}),
                    kProtocol, "sessionTracking control decoding error"}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- What accepted controls leave --------------------------------------------------------------

TEST_F(ControlsTest, ValuelessControlsRecordTheirCriticality) {
  // Controls are read for the operation named by this tag, so it has to be set before Read.
  op()->o_tag = LDAP_REQ_MODIFY;
  ASSERT_EQ(Read(Controls({Ctl(kRelax, false), Ctl(kManageDSAit, true), Ctl(kNoOp, true),
                           Ctl(kPermissive, false)})),
            0);
  // Four controls in one list each keep their own criticality, so none may overwrite the state of
  // its neighbour.
  EXPECT_EQ(State(kRelax), VDS_CONTROL_NONCRITICAL);
  EXPECT_EQ(State(kManageDSAit), VDS_CONTROL_CRITICAL);
  EXPECT_EQ(State(kNoOp), VDS_CONTROL_CRITICAL);
  EXPECT_EQ(State(kPermissive), VDS_CONTROL_NONCRITICAL);
  EXPECT_TRUE(sent().empty());
}

// The counterpart of the DontUseCopyNonCritical refusal: with the policy bit unset, a criticality
// of FALSE is accepted and recorded.
TEST_F(ControlsTest, DontUseCopyNonCriticalWhenAllowed) {
  ASSERT_EQ(Read(Controls({Ctl(kDontUseCopy, false)})), 0);
  EXPECT_EQ(State(kDontUseCopy), VDS_CONTROL_NONCRITICAL);
}

TEST_F(ControlsTest, PagedResultsState) {
  // These values differ from those in the request, so the checks can tell where each one comes
  // from: the page size 10 is taken from the request and the count 21 is carried over from the
  // connection.
  conn_->c_paged_state.ps_size = 7;
  conn_->c_paged_state.ps_count = 21;
  // A cookie continues the search pending on the connection.
  ASSERT_EQ(Read(Controls({Ctl(kPaged, true, Seq(Int(10) + Str("ck")))})), 0);
  auto *ps = static_cast<PagedResultsState *>(Slot(kPaged));
  ASSERT_NE(ps, nullptr);
  EXPECT_EQ(ps->ps_size, 10);
  EXPECT_EQ(ps->ps_count, 21);
  // The number for the cookie is held both by the operation and by the connection, while
  // ps_cookieval keeps the bytes as the client sent them.
  EXPECT_EQ(ps->ps_cookie, 42u);
  EXPECT_EQ(std::string(ps->ps_cookieval.bv_val, ps->ps_cookieval.bv_len), "ck");
  EXPECT_EQ(conn_->c_paged_state.ps_cookie, 42u);
  EXPECT_EQ(State(kPaged), VDS_CONTROL_CRITICAL);
}

TEST_F(ControlsTest, PagedResultsEmptyCookieForgetsThePendingSearch) {
  // A limit of 5 entries is below the page size of 10, so a second page can never be needed.
  op()->ors_size_limit = 5;
  // The whole result fits in one page: the control is ignored.
  ASSERT_EQ(Read(Controls({Ctl(kPaged, false, Seq(Int(10) + Str("")))})), 0);
  auto *ps = static_cast<PagedResultsState *>(Slot(kPaged));
  ASSERT_NE(ps, nullptr);
  // An empty cookie starts a new search, so the count begins at 0. The operation holds cookie 0,
  // but the connection is set to NOID, which marks that no search is pending.
  EXPECT_EQ(ps->ps_count, 0);
  EXPECT_EQ(ps->ps_cookie, 0u);
  EXPECT_EQ(conn_->c_paged_state.ps_cookie, NOID);
  EXPECT_EQ(State(kPaged), VDS_CONTROL_IGNORED);
}

TEST_F(ControlsTest, PagedResultsBelowTheSizeLimit) {
  // With a limit of 50 and pages of 10 the result may take several pages, so the control stays in
  // force. Only the limit differs from the test above.
  op()->ors_size_limit = 50;
  ASSERT_EQ(Read(Controls({Ctl(kPaged, false, Seq(Int(10) + Str("")))})), 0);
  EXPECT_EQ(State(kPaged), VDS_CONTROL_NONCRITICAL);
}

TEST_F(ControlsTest, SecondAssertionKeepsTheFirstFilter) {
  std::string text;
  // The repeat must be refused before its value is parsed into the slot. Otherwise the first
  // filter would be overwritten and its memory lost.
  EXPECT_EQ(Read(Twice(Ctl(kAssert, true, Eq("cn", "a"))), &text), LDAP_PROTOCOL_ERROR);
  auto *f = static_cast<Filter *>(Slot(kAssert));
  ASSERT_NE(f, nullptr);
  // The mask keeps the low 15 bits, so a marker bit above them does not disturb the comparison.
  // 0xa3 is the tag of an equality filter.
  EXPECT_EQ(f->f_kind & 0x7fff, 0xa3u);
  EXPECT_EQ(State(kAssert), VDS_CONTROL_CRITICAL);
}

TEST_F(ControlsTest, AssertionLogsItsFilter) {
  // A failing ASSERT_EQ returns only from the lambda, not from the test, so the log is still
  // checked and printed afterwards.
  const std::string out =
      vds_test::Logged([&] { ASSERT_EQ(Read(Controls({Ctl(kAssert, false, Eq("cn", "a"))})), 0); });
  EXPECT_NE(out.find("parseAssert: conn 1000 assert: (cn=a)\n"), std::string::npos) << out;
  EXPECT_EQ(State(kAssert), VDS_CONTROL_NONCRITICAL);
}

TEST_F(ControlsTest, ValuesReturnFilterKeepsItsChain) {
  const std::string out = vds_test::Logged(
      [&] { ASSERT_EQ(Read(Controls({Ctl(kValuesReturn, true, Seq(Eq("cn", "a")))})), 0); });
  // The outer parentheses enclose the list and the inner ones its single filter, hence the doubled
  // pair for (cn=a).
  EXPECT_NE(out.find("\tvrFilter: ((cn=a))\n"), std::string::npos) << out;
  auto *vrf = static_cast<ValuesReturnFilter *>(Slot(kValuesReturn));
  ASSERT_NE(vrf, nullptr);
  EXPECT_EQ(State(kValuesReturn), VDS_CONTROL_CRITICAL);
}

TEST_F(ControlsTest, SubentriesVisibility) {
  ASSERT_EQ(Read(Controls({Ctl(kSubentries, true, Bool(true))})), 0);
  // The boolean is kept as an extra bit beside the criticality. TRUE sets it, and FALSE leaves the
  // criticality alone, as the next test shows.
  EXPECT_EQ(State(kSubentries), VDS_CONTROL_CRITICAL | VDS_CONTROL_VALUE_BIT);
}

TEST_F(ControlsTest, SubentriesHidden) {
  ASSERT_EQ(Read(Controls({Ctl(kSubentries, false, Bool(false))})), 0);
  EXPECT_EQ(State(kSubentries), VDS_CONTROL_NONCRITICAL);
}

TEST_F(ControlsTest, SearchOptions) {
  ASSERT_EQ(Read(Controls({Ctl(kSearchOptions, true, Seq(Int(1)))})), 0);
  // Flag 1 means the same as the domainScope control, so it is recorded there with the criticality
  // of searchOptions, and searchOptions itself leaves no state of its own.
  EXPECT_EQ(State(kDomainScope), VDS_CONTROL_CRITICAL);
  EXPECT_EQ(State(kSearchOptions), VDS_CONTROL_ABSENT);
}

TEST_F(ControlsTest, SearchOptionsUnknownFlagNonCriticalIsIgnored) {
  // An unknown flag is fatal only in a critical control. Here it is logged and dropped, the
  // request goes on, and 2 without the known bit 1 leaves domainScope unset as well.
  const std::string out = vds_test::Logged(
      [&] { ASSERT_EQ(Read(Controls({Ctl(kSearchOptions, false, Seq(Int(2)))})), 0); });
  EXPECT_NE(out.find("searchOptions: conn=1000 unrecognized flag(s) 0x2 (non-critical)\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(State(kDomainScope), VDS_CONTROL_ABSENT);
  EXPECT_EQ(State(kSearchOptions), VDS_CONTROL_ABSENT);
}

TEST_F(ControlsTest, SearchOptionsWithoutFlags) {
  // A critical control with no flag set is valid and asks for nothing, so domainScope must not be
  // switched on by the mere presence of searchOptions.
  ASSERT_EQ(Read(Controls({Ctl(kSearchOptions, true, Seq(Int(0)))})), 0);
  EXPECT_EQ(State(kDomainScope), VDS_CONTROL_ABSENT);
}

TEST_F(ControlsTest, ProxiedAuthorizationToAnonymous) {
  // This client is not bound, so without this bit it would be refused as in the "Anonymous" case.
  // The empty value asks for the anonymous identity.
  global_allows |= VDS_ALLOW_PROXY_AUTHZ_ANON;
  ASSERT_EQ(Read(Controls({Ctl(kProxyAuthz, true, "")})), 0);
  EXPECT_EQ(op()->o_authz.sai_ndn.bv_len, 0u);
  EXPECT_EQ(State(kProxyAuthz), VDS_CONTROL_CRITICAL);
}

TEST_F(ControlsTest, ProxiedAuthorizationToAnonymousFromABoundClient) {
  // The client starts with a real DN, so the empty identity checked below must have been put there
  // by the control. A bound client needs no special allowance for this.
  BindAs("cn=requester");
  const std::string out =
      vds_test::Logged([&] { ASSERT_EQ(Read(Controls({Ctl(kProxyAuthz, false, "")})), 0); });
  EXPECT_NE(out.find("parseProxyAuthz: conn 1000 authzid=\"anonymous\"\n"), std::string::npos);
  EXPECT_NE(out.find("parseProxyAuthz: conn=1000 anonymous\n"), std::string::npos);
  EXPECT_EQ(op()->o_authz.sai_dn.bv_len, 0u);
  EXPECT_EQ(op()->o_authz.sai_ndn.bv_len, 0u);
  // The normalized DN must be an empty string and not a null pointer, which the length check alone
  // would not show.
  EXPECT_STREQ(op()->o_authz.sai_ndn.bv_val, "");
  EXPECT_EQ(State(kProxyAuthz), VDS_CONTROL_NONCRITICAL);
}

// ---- Pre-read and post-read attribute lists ------------------------------------------------------

struct NameRow {
  // Points into the attribute list and is not a copy, so a row is good only as long as the list
  // is.
  const char *name;
  bool resolved;
};

// Walks the list up to its terminator, the entry whose name pointer is null. A list without one
// would be read past its end. A name counts as resolved when the schema gave it a description.
std::vector<NameRow> Names(const AttributeName *an) {
  std::vector<NameRow> rows;
  for (; an->an_name.bv_val != nullptr; ++an)
    rows.push_back({an->an_name.bv_val, an->an_desc != nullptr});
  return rows;
}

TEST_F(ControlsTest, ReadEntryListKeepsCanonicalSpecialAndUnknownNames) {
  op()->o_tag = LDAP_REQ_MODIFY;
  ASSERT_EQ(Read(Controls({Ctl(kPreRead, false,
                               Seq(Str("CN") + Str("*") + Str("+") + Str("1.1") +
                                   Str("noSuchType") + Str("2.5.4.3"))),
                           Ctl(kPostRead, true, Seq(Str("objectclass")))})),
            0);
  // The decoder's copy of the value is gone: every name must still be readable.
  auto *pre = static_cast<AttributeName *>(Slot(kPreRead));
  ASSERT_NE(pre, nullptr);
  const std::vector<NameRow> rows = Names(pre);
  // Must stop the test on a mismatch, because the loop below indexes expected, which has six
  // entries, by the size of rows.
  ASSERT_EQ(rows.size(), 6u);
  const NameRow expected[] = {{"cn", true},  {"*", false},          {"+", false},
                              {"1.1", false}, {"noSuchType", false}, {"cn", true}};
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_STREQ(rows[i].name, expected[i].name) << i;
    EXPECT_EQ(rows[i].resolved, expected[i].resolved) << i;
  }
  // "noSuchType" has 10 characters, so the length must be right for an unresolved name as well as
  // its text.
  EXPECT_EQ(pre[4].an_name.bv_len, 10u);
  EXPECT_EQ(State(kPreRead), VDS_CONTROL_NONCRITICAL);

  auto *post = static_cast<AttributeName *>(Slot(kPostRead));
  ASSERT_NE(post, nullptr);
  // The name is given in the spelling of the schema, not in that of the client.
  EXPECT_STREQ(post[0].an_name.bv_val, "objectClass");
  EXPECT_EQ(post[1].an_name.bv_val, nullptr);
  EXPECT_EQ(State(kPostRead), VDS_CONTROL_CRITICAL);

}

TEST_F(ControlsTest, ReadEntryEmptyList) {
  op()->o_tag = LDAP_REQ_DELETE;
  // An empty sequence is a valid list, unlike the value of length zero that PreReadEmpty refuses.
  // The slot then holds a list with nothing but its terminator, so code that uses it can walk it
  // without a special case.
  ASSERT_EQ(Read(Controls({Ctl(kPreRead, true, Seq(""))})), 0);
  auto *pre = static_cast<AttributeName *>(Slot(kPreRead));
  ASSERT_NE(pre, nullptr);
  EXPECT_EQ(pre[0].an_name.bv_val, nullptr);
}

// ---- Session tracking --------------------------------------------------------------------------

struct TrackingCase {
  const char *name;
  std::string value;
  const char *prefix;  // the log prefix afterwards
};

class SessionTrackingPrefix : public ControlsTest,
                              public ::testing::WithParamInterface<TrackingCase> {};

TEST_P(SessionTrackingPrefix, AppendsTheSession) {
  // The expected prefixes start with "conn=1000 op=1", the text already in the header. The session
  // is added behind it in brackets.
  const TrackingCase &c = GetParam();
  ASSERT_EQ(Read(Controls({Ctl(kSessionTracking, false, c.value)})), 0);
  EXPECT_STREQ(buf_->ob_hdr.oh_log_prefix, c.prefix);
  // The control has done its work once the prefix is written, so it leaves no state on the
  // operation.
  EXPECT_EQ(State(kSessionTracking), VDS_CONTROL_ABSENT);
}

// An empty part is left out, and with no parts left there are no brackets either. An empty
// identifier drops the format part, but an unprintable one arrived non-empty and so still shows as
// "USERNAME=". A source name that starts with a space is dropped like an unprintable one. A name
// of 300 characters is accepted by the parser but does not fit the prefix, which then stays as it
// was instead of being cut. Formats without a known name appear by their OID, as in "1.2.3=x".
INSTANTIATE_TEST_SUITE_P(
    Sessions, SessionTrackingPrefix,
    ::testing::Values(
        TrackingCase{"AllParts", Tracking("10.0.0.1", "host.example", kUsername, "kim"),
                     "conn=1000 op=1 [IP=10.0.0.1 NAME=host.example USERNAME=kim]"},
        TrackingCase{"KnownFormatByName",
                     Tracking("", "", "1.3.6.1.4.1.21008.108.63.1.1", "s42"),
                     "conn=1000 op=1 [RADIUS-Acct-Session-Id=s42]"},
        TrackingCase{"OtherFormatByOid", Tracking("10.0.0.1", "", "1.2.3", "x"),
                     "conn=1000 op=1 [IP=10.0.0.1 1.2.3=x]"},
        TrackingCase{"EmptyIdentifierHasNoFormatPart",
                     Tracking("10.0.0.1", "host.example", kUsername, ""),
                     "conn=1000 op=1 [IP=10.0.0.1 NAME=host.example]"},
        TrackingCase{"NothingToTell", Tracking("", "", kUsername, ""), "conn=1000 op=1"},
        TrackingCase{"UnprintableSourceDropped",
                     Tracking(std::string("\x01\x02", 2), " lead", kUsername, "kim"),
                     "conn=1000 op=1 [USERNAME=kim]"},
        TrackingCase{"UnprintableIdentifierEmptied",
                     Tracking("10.0.0.1", "", kUsername, std::string("\x01", 1)),
                     "conn=1000 op=1 [IP=10.0.0.1 USERNAME=]"},
        TrackingCase{"TooLongForThePrefix",
                     Tracking("", std::string(300, 'n'), kUsername, ""), "conn=1000 op=1"}),
    [](const auto &info) { return std::string(info.param.name); });

// Unlike the other controls here that are sent twice, this one may be repeated. Each copy adds its
// own bracketed group, in the order sent, so a chain of servers can each leave a trace.
TEST_F(ControlsTest, SessionTrackingRepeatedAppendsEachTime) {
  ASSERT_EQ(Read(Controls({Ctl(kSessionTracking, false, Tracking("1.1.1.1", "", kUsername, "a")),
                           Ctl(kSessionTracking, false, Tracking("", "", kUsername, "b"))})),
            0);
  EXPECT_STREQ(buf_->ob_hdr.oh_log_prefix, "conn=1000 op=1 [IP=1.1.1.1 USERNAME=a] [USERNAME=b]");
}

TEST_F(ControlsTest, SessionTrackingForOutgoingRequests) {
  // The address goes out without its "IP=" prefix and ":40000" port. A zero as third argument
  // makes the berval point at the literal without copying it, so it must not be freed.
  ber_str2bv("IP=192.0.2.7:40000", 0, 0, &conn_->c_peer_name);
  ber_str2bv("client.example", 0, 0, &conn_->c_peer_domain);
  BindAs("cn=Kim,dc=example");
  LDAPControl ctrl{};
  Reply rs{};
  // Builds the control for a request this server sends itself, from the peer address, the peer's
  // host name and the bound DN. The value it stores in ctrl is allocated and belongs to the
  // caller.
  ASSERT_EQ(vds_ctrl_session_tracking_request_add(op(), &rs, &ctrl), 0);
  EXPECT_EQ(rs.sr_err, 0);
  EXPECT_STREQ(ctrl.ldctl_oid, kSessionTracking);
  EXPECT_EQ(ctrl.ldctl_critical, 0);
  EXPECT_EQ(std::string(ctrl.ldctl_value.bv_val, ctrl.ldctl_value.bv_len),
            Tracking("192.0.2.7", "client.example", kUsername, "cn=Kim,dc=example"));

  // What one server sends, another reads.
  std::snprintf(buf_->ob_hdr.oh_log_prefix, sizeof buf_->ob_hdr.oh_log_prefix, "conn=1 op=2");
  // The bytes are sent back through the reader under another prefix, so writer and parser are
  // checked against each other. The value is copied into a string here, as the original is
  // released at the end.
  ASSERT_EQ(Read(Controls({Ctl(kSessionTracking, false,
                               std::string(ctrl.ldctl_value.bv_val, ctrl.ldctl_value.bv_len))})),
            0);
  EXPECT_STREQ(buf_->ob_hdr.oh_log_prefix,
               "conn=1 op=2 [IP=192.0.2.7 NAME=client.example USERNAME=cn=Kim,dc=example]");
  // The control is a local object and nothing frees its value on its behalf.
  ber_memfree(ctrl.ldctl_value.bv_val);
}

TEST_F(ControlsTest, SessionTrackingForOutgoingRequestsWithoutDetails) {
  // A local socket path holds no IP address, "unknown" is no host name, and no client is bound, so
  // there is nothing to report for any of the three.
  ber_str2bv("PATH=/run/ldapi", 0, 0, &conn_->c_peer_name);
  ber_str2bv("unknown", 0, 0, &conn_->c_peer_domain);
  LDAPControl ctrl{};
  Reply rs{};
  ASSERT_EQ(vds_ctrl_session_tracking_request_add(op(), &rs, &ctrl), 0);
  // The sequence keeps its four strings, three of them empty, because a reader refuses a shorter
  // one. Read back, this value is the "NothingToTell" case and leaves the log prefix unchanged.
  EXPECT_EQ(std::string(ctrl.ldctl_value.bv_val, ctrl.ldctl_value.bv_len),
            Tracking("", "", kUsername, ""));
  ber_memfree(ctrl.ldctl_value.bv_val);
}

}  // namespace
}  // namespace controls_test
