// Cancel, who am I and refresh against the scripted peer: the PDUs byte for byte with their
// controls, the refusal of critical client controls, and the synchronous forms and parsers on
// canned responses.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "ldap/request_support.h"

namespace {

using ber_test::FromHex;
using ldap_test::Extended;
using ldap_test::HexText;
using ldap_test::kClientControls;
using ldap_test::kControls;
using ldap_test::kControlsHex;
using ldap_test::RequestTable;
using ldap_test::RequestTest;
using ldap_test::Result;
using ldap_test::Unbind;

using Send = std::function<int(LDAP *, int *msgid)>;

// The lambda returns the library's result code and stores the message id, so one test body serves
// functions that take different arguments.
struct BytesCase {
  const char *name;
  Send send;
  std::string hex;
};
using ExtendedBytes = RequestTable<BytesCase>;

TEST_P(ExtendedBytes, SendsThePdu) {
  const BytesCase &c = GetParam();
  // The peer is scripted before Connect and compares the whole PDU. The closing unbind must carry
  // id 2, so the request may use up no id beyond 1.
  peer_.Accept().Expect(FromHex(c.hex)).Expect(Unbind(2)).ExpectClosed();
  Connect();
  int msgid = -1;
  EXPECT_EQ(c.send(ld_, &msgid), LDAP_SUCCESS);
  EXPECT_EQ(msgid, 1);
}

// Lengths are written by hand and must be recomputed when a case changes. In Cancel the OID
// element takes 2 + 11 bytes and the value 2 + 5, which makes 20, or 0x14, after tag 77. Id 5 fits
// one byte (020105), but 300 is 0x012c and needs two, so 3003, 8105 and 7714 become 3004, 8106 and
// 7715. WhoAmI has no 81 element because it carries no value.
INSTANTIATE_TEST_SUITE_P(Cases, ExtendedBytes, ::testing::Values(
    BytesCase{"Cancel",
              [](LDAP *ld, int *id) { return ldap_cancel(ld, 5, kControls, nullptr, id); },
              "3027""020101""7714""800b" + HexText("1.3.6.1.1.8") + "8105""3003""020105" +
              kControlsHex},
    BytesCase{"CancelOfALargeId",
              [](LDAP *ld, int *id) { return ldap_cancel(ld, 300, nullptr, nullptr, id); },
              "301a""020101""7715""800b" + HexText("1.3.6.1.1.8") + "8106""3004""0202012c"},
    BytesCase{"WhoAmI",
              [](LDAP *ld, int *id) { return ldap_whoami(ld, kControls, nullptr, id); },
              "302c""020101""7719""8017" + HexText("1.3.6.1.4.1.4203.1.11.3") + kControlsHex},
    BytesCase{"Refresh",
              [](LDAP *ld, int *id) {
                struct berval dn = BER_BVC("cn=a");
                return ldap_refresh(ld, &dn, 300, kControls, nullptr, id);
              },
              "303d""020101""772a""801a" + HexText("1.3.6.1.4.1.1466.101.119.1") + "810c""300a"
              "8004" + HexText("cn=a") + "8102012c" + kControlsHex}),
    vds_test::ByName());

struct RefusalCase {
  const char *name;
  Send send;
};
using CriticalClientControl = RequestTable<RefusalCase>;

// The error must show both as the return value and in ld_errno, and nothing may reach the
// connection. A critical control that the library cannot honour has to stop the request, not be
// dropped silently.
TEST_P(CriticalClientControl, RefusesBeforeSending) {
  Connect();
  int msgid = -7;
  EXPECT_EQ(GetParam().send(ld_, &msgid), LDAP_NOT_SUPPORTED);
  EXPECT_EQ(ld_->ld_errno, LDAP_NOT_SUPPORTED);
  EXPECT_TRUE(NothingSent());
}

INSTANTIATE_TEST_SUITE_P(Cases, CriticalClientControl, ::testing::Values(
    RefusalCase{"Cancel",
                [](LDAP *ld, int *id) { return ldap_cancel(ld, 5, nullptr, kClientControls, id); }},
    RefusalCase{"CancelSync",
                [](LDAP *ld, int *) { return ldap_cancel_s(ld, 5, nullptr, kClientControls); }},
    RefusalCase{"WhoAmI",
                [](LDAP *ld, int *id) { return ldap_whoami(ld, nullptr, kClientControls, id); }},
    RefusalCase{"WhoAmISync",
                [](LDAP *ld, int *) {
                  struct berval *id = nullptr;
                  return ldap_whoami_s(ld, &id, nullptr, kClientControls);
                }},
    RefusalCase{"Refresh",
                [](LDAP *ld, int *id) {
                  struct berval dn = BER_BVC("cn=a");
                  return ldap_refresh(ld, &dn, 1, nullptr, kClientControls, id);
                }},
    RefusalCase{"RefreshSync",
                [](LDAP *ld, int *) {
                  struct berval dn = BER_BVC("cn=a");
                  ber_int_t ttl;
                  return ldap_refresh_s(ld, &dn, 1, &ttl, nullptr, kClientControls);
                }}),
    vds_test::ByName());

// Three outcomes are told apart through identity: null means that no berval is handed back, ""
// that one of length zero is, and other text that its bytes must match.
struct WhoAmICase {
  const char *name;
  std::string response;
  int rc;
  const char *identity;  // empty: none handed back
};
using WhoAmISync = RequestTable<WhoAmICase>;

TEST_P(WhoAmISync, HandsBackTheIdentity) {
  const WhoAmICase &c = GetParam();
  AnswerOnce(c.response);
  Connect();
  // Points at itself just to start out non-null: in the NoValue and Refused cases the null found
  // afterwards must then have been stored by the call.
  struct berval *id = reinterpret_cast<struct berval *>(&id);
  EXPECT_EQ(ldap_whoami_s(ld_, &id, nullptr, nullptr), c.rc);
  if (c.identity == nullptr) {
    EXPECT_EQ(id, nullptr);
  } else {
    ASSERT_NE(id, nullptr);
    EXPECT_EQ(std::string(id->bv_val, id->bv_len), c.identity);
  }
  ber_bvfree(id);
}

INSTANTIATE_TEST_SUITE_P(Cases, WhoAmISync, ::testing::Values(
    WhoAmICase{"Identity", Extended(1, 0, "", nullptr, "dn:cn=a,dc=x"), 0, "dn:cn=a,dc=x"},
    WhoAmICase{"Anonymous", Extended(1, 0, "", nullptr, ""), 0, ""},
    WhoAmICase{"NoValue", Extended(1, 0, "", nullptr), 0, nullptr},
    WhoAmICase{"Refused", Extended(1, LDAP_UNWILLING_TO_PERFORM, "no", nullptr), 53, nullptr}),
    vds_test::ByName());

TEST_F(RequestTest, WhoAmIOfAResponseThatIsNoExtendedResponse) {
  // The reply has the right id and a success code but the tag of a modify response, so it is
  // received normally and the parser is what rejects it.
  AnswerOnce(Result(1, LDAP_RES_MODIFY, 0));
  Connect();
  struct berval *id = nullptr;
  // Capture starts after Connect, so the comparison covers the output of this call alone;
  // GetCapturedStderr ends it.
  testing::internal::CaptureStderr();
  EXPECT_EQ(ldap_whoami_s(ld_, &id, nullptr, nullptr), LDAP_PARAM_ERROR);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "ldap_parse_whoami: Bad parameter to an ldap routine (-9)\n");
  EXPECT_EQ(id, nullptr);
}

struct RefreshCase {
  const char *name;
  std::string response;
  int rc;
  ber_int_t granted;
};
using RefreshSync = RequestTable<RefreshCase>;

TEST_P(RefreshSync, HandsBackTheGrantedTime) {
  const RefreshCase &c = GetParam();
  AnswerOnce(c.response);
  Connect();
  struct berval dn = BER_BVC("cn=a");
  // Starts at a value no case expects: the failing cases want 0, so the call has to clear the
  // result even when it returns an error.
  ber_int_t granted = -5;
  EXPECT_EQ(ldap_refresh_s(ld_, &dn, 300, &granted, nullptr, nullptr), c.rc);
  EXPECT_EQ(granted, c.granted);
}

// In Granted, 30 04 opens the sequence and 81 02 02 58 holds the time, 0x0258 = 600, which may
// exceed the 300 asked for. TimeRunsPastTheValue claims four bytes where two are left.
// UndecodableResponse has tag 78 with no content, so there is no result code to read.
INSTANTIATE_TEST_SUITE_P(Cases, RefreshSync, ::testing::Values(
    RefreshCase{"Granted", Extended(1, 0, "", nullptr, "\x30\x04\x81\x02\x02\x58"), 0, 600},
    RefreshCase{"GrantedWithTheName",
                Extended(1, 0, "", LDAP_EXOP_REFRESH, "\x30\x03\x81\x01\x3c"), 0, 60},
    RefreshCase{"AnotherTag", Extended(1, 0, "", nullptr, "\x30\x04\x82\x02\x02\x58"),
                LDAP_DECODING_ERROR, 0},
    RefreshCase{"NotASequence", Extended(1, 0, "", nullptr, "\x81\x02\x02\x58"),
                LDAP_DECODING_ERROR, 0},
    RefreshCase{"TimeRunsPastTheValue", Extended(1, 0, "", nullptr, "\x30\x04\x81\x04\x02\x58"),
                LDAP_DECODING_ERROR, 0},
    RefreshCase{"NoValue", Extended(1, 0, "", nullptr), LDAP_DECODING_ERROR, 0},
    RefreshCase{"Refused", Extended(1, LDAP_NO_SUCH_OBJECT, "", nullptr), LDAP_NO_SUCH_OBJECT, 0},
    RefreshCase{"UndecodableResponse", FromHex("3005""020101""7800"), LDAP_DECODING_ERROR, 0}),
    vds_test::ByName());

struct CancelCase {
  const char *name;
  std::string response;
  int rc;
};
using CancelSync = RequestTable<CancelCase>;

TEST_P(CancelSync, ReturnsTheResponsesCode) {
  const CancelCase &c = GetParam();
  AnswerOnce(c.response);
  Connect();
  // No operation 7 was started here, so the code must come from the peer's reply and not from a
  // lookup among the client's own requests.
  EXPECT_EQ(ldap_cancel_s(ld_, 7, nullptr, nullptr), c.rc);
}

INSTANTIATE_TEST_SUITE_P(Cases, CancelSync, ::testing::Values(
    CancelCase{"Cancelled", Extended(1, 0, "", nullptr), LDAP_SUCCESS},
    CancelCase{"NoSuchOperation", Extended(1, 119, "", nullptr), 119},
    CancelCase{"TooLate", Extended(1, 120, "", nullptr), 120}),
    vds_test::ByName());

}  // namespace
