// Session tracking: the value byte for byte with its length limits, the control, and the value
// decoded in a round trip with the refusals of the decoder.
#include <gtest/gtest.h>

#include <string>

#include "ldap/codec_support.h"

namespace {

using ber_test::FromHex;
using ber_test::HexOf;
using ldap_test::CodecTable;
using ldap_test::CodecTest;
using ldap_test::ReceivedControl;
using ldap_test::Taken;

// A null part and an empty one are separate inputs that must give the same bytes, as the rows
// OnlyTheFormat and EmptyParts show.
struct TrackingCase {
  const char *name;
  const char *ip, *host, *oid, *id;  // empty: none
  const char *hex;
};
using TrackingValue = CodecTable<TrackingCase>;

TEST_P(TrackingValue, WritesFourStringsMissingOnesEmpty) {
  const TrackingCase &c = GetParam();
  struct berval id;
  // A length of 0 makes ber_str2bv measure the text, and without the duplicate flag the result
  // points into the row's own string, so it needs no freeing. The encoder gets its address only
  // when the row has an identifier.
  ber_str2bv(c.id != nullptr ? c.id : "", 0, 0, &id);
  struct berval value;
  ASSERT_EQ(ldap_create_session_tracking_value(ld_, c.ip, c.host, c.oid,
                                               c.id != nullptr ? &id : nullptr, &value),
            LDAP_SUCCESS);
  const std::string bytes = Taken(&value);
  EXPECT_EQ(HexOf(bytes), c.hex);

  // The decoder gives the same parts back; empty ones stay empty.
  ReceivedControl ctrl(LDAP_CONTROL_X_SESSION_TRACKING, bytes);
  struct berval ip, host, oid, got;
  ASSERT_EQ(ldap_parse_session_tracking_control(ld_, ctrl.get(), &ip, &host, &oid, &got),
            LDAP_SUCCESS);
  // Null and "" look alike on the wire, so the round trip cannot tell them apart and both are
  // expected back as no value.
  auto expect = [](const char *in) {
    return in != nullptr && *in != '\0' ? std::string(in) : "(none)";
  };
  EXPECT_EQ(Taken(&ip), expect(c.ip));
  EXPECT_EQ(Taken(&host), expect(c.host));
  EXPECT_EQ(Taken(&oid), expect(c.oid));
  EXPECT_EQ(Taken(&got), expect(c.id));
}

// In the first row the parts take 9, 3, 5 and 3 bytes with their headers, 20 in all, hence the
// length 14 in hex. A missing part still costs two bytes, 0400, so the four positions stay fixed.
INSTANTIATE_TEST_SUITE_P(Cases, TrackingValue, ::testing::Values(
    TrackingCase{"Everything", "1.2.3.4", "h", "1.3", "u",
                 "3014""0407312e322e332e34""040168""0403312e33""040175"},
    TrackingCase{"OnlyTheFormat", nullptr, nullptr, "1.3", nullptr,
                 "300b""0400""0400""0403312e33""0400"},
    TrackingCase{"EmptyParts", "", "", "1.3", "", "300b""0400""0400""0403312e33""0400"}),
    vds_test::ByName());

struct LimitCase {
  const char *name;
  size_t ip, host, oid;  // lengths of the parts
  int rc;
};
using TrackingLimits = CodecTable<LimitCase>;

TEST_P(TrackingLimits, RefusesPartsBeyondTheirLimits) {
  const LimitCase &c = GetParam();
  // Only the lengths matter here. The format made of 2s alone is accepted at 1024 characters, so
  // its syntax as an OID is not checked.
  const std::string ip(c.ip, '1'), host(c.host, 'h'), oid(c.oid, '2');
  struct berval value;
  int rc = ldap_create_session_tracking_value(ld_, ip.c_str(), host.c_str(), oid.c_str(),
                                              nullptr, &value);
  EXPECT_EQ(rc, c.rc);
  EXPECT_EQ(ld_->ld_errno, c.rc);
  // A successful call hands the encoded bytes to the caller, who frees them.
  if (rc == LDAP_SUCCESS) ber_memfree(value.bv_val);
}

// The limits are inclusive: 128, 65536 and 1024 pass. Each refused row exceeds one of them by a
// single character and keeps the other parts at length 1, so the refusal can come from that part
// only.
INSTANTIATE_TEST_SUITE_P(Cases, TrackingLimits, ::testing::Values(
    LimitCase{"AllAtTheirLimits", 128, 65536, 1024, LDAP_SUCCESS},
    LimitCase{"IpTooLong", 129, 1, 1, LDAP_PARAM_ERROR},
    LimitCase{"NameTooLong", 1, 65537, 1, LDAP_PARAM_ERROR},
    LimitCase{"FormatTooLong", 1, 1, 1025, LDAP_PARAM_ERROR}),
    vds_test::ByName());

TEST_F(CodecTest, TrackingControlIsNeverCriticalAndNeedsTheFormat) {
  LDAPControl *ctrl = nullptr;
  struct berval value;
  // The format is the one part that may not be null; the identifier, null here too, is accepted as
  // missing elsewhere.
  EXPECT_EQ(ldap_create_session_tracking_value(ld_, "ip", "h", nullptr, nullptr, &value),
            LDAP_PARAM_ERROR);
  EXPECT_EQ(ldap_create_session_tracking_value(ld_, "ip", "h", "1.3", nullptr, nullptr),
            LDAP_PARAM_ERROR);
  EXPECT_EQ(ldap_create_session_tracking_control(ld_, "ip", "h", nullptr, nullptr, &ctrl),
            LDAP_PARAM_ERROR);
  EXPECT_EQ(ctrl, nullptr);
  ASSERT_EQ(ldap_create_session_tracking_control(ld_, nullptr, "h", "1.3", nullptr, &ctrl),
            LDAP_SUCCESS);
  EXPECT_STREQ(ctrl->ldctl_oid, "1.3.6.1.4.1.21008.108.63.1");
  // The creating call has no argument for criticality, so the control comes out as not critical.
  EXPECT_EQ(ctrl->ldctl_critical, 0);
  // The null address is written as 0400, and the parts add up to 2 + 3 + 5 + 2 = 12 bytes, the 0c
  // of the header.
  EXPECT_EQ(HexOf(ctrl->ldctl_value.bv_val, ctrl->ldctl_value.bv_len),
            "300c""0400""040168""0403312e33""0400");
  ldap_control_free(ctrl);
}

struct TrackingRefusalCase {
  const char *name;
  const char *hex;  // empty: a control without value
};
using TrackingRefusal = CodecTable<TrackingRefusalCase>;

TEST_P(TrackingRefusal, LeavesEveryOutputEmpty) {
  const TrackingRefusalCase &c = GetParam();
  auto ctrl = ReceivedControl::FromHex(LDAP_CONTROL_X_SESSION_TRACKING, c.hex);
  // Left uninitialised on purpose of the check below: the null values found there must have been
  // stored by the decoder.
  struct berval ip, host, oid, id;
  EXPECT_EQ(ldap_parse_session_tracking_control(ld_, ctrl.get(), &ip, &host, &oid, &id),
            LDAP_DECODING_ERROR);
  for (const struct berval *bv : {&ip, &host, &oid, &id}) EXPECT_EQ(bv->bv_val, nullptr);
}

// ThreeParts and EmptyFormat have consistent lengths and fail on content alone. In
// PartRunsPastTheSequence the sequence ends right after the header 0403; the three bytes that
// follow are in the control value but outside the sequence, so a part must be bounded by the
// sequence and not by the value.
INSTANTIATE_TEST_SUITE_P(Cases, TrackingRefusal, ::testing::Values(
    TrackingRefusalCase{"NoValue", nullptr},
    TrackingRefusalCase{"NotASequence", "0400"},
    TrackingRefusalCase{"ThreeParts", "3007""040161""0400""0400"},
    TrackingRefusalCase{"EmptyFormat", "3009""040161""0400""0400""0400"},
    TrackingRefusalCase{"PartRunsPastTheSequence", "3007""040161""0400""0403""312e33""0400"},
    TrackingRefusalCase{"PartWithAnotherTag", "300b""0400""0400""8003312e33""0400"}),
    vds_test::ByName());

TEST_F(CodecTest, TrackingParseNeedsEveryOutput) {
  // The value is well formed, so each refusal below is due to the null argument alone.
  ReceivedControl ctrl(LDAP_CONTROL_X_SESSION_TRACKING,
                       FromHex("300b""0400""0400""0403312e33""0400"));
  struct berval a, b, c, d;
  EXPECT_EQ(ldap_parse_session_tracking_control(ld_, ctrl.get(), nullptr, &b, &c, &d),
            LDAP_PARAM_ERROR);
  EXPECT_EQ(ldap_parse_session_tracking_control(ld_, ctrl.get(), &a, &b, &c, nullptr),
            LDAP_PARAM_ERROR);
  EXPECT_EQ(ldap_parse_session_tracking_control(ld_, nullptr, &a, &b, &c, &d), LDAP_PARAM_ERROR);
  EXPECT_EQ(ldap_parse_session_tracking_control(nullptr, ctrl.get(), &a, &b, &c, &d),
            LDAP_PARAM_ERROR);
}

}  // namespace
