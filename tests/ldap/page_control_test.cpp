// Paged results: the request value byte for byte, the response decoded in a round trip, and
// the refusals of the decoder.
#include <gtest/gtest.h>

#include <string>

#include "ldap/codec_support.h"

namespace {

using ber_test::FromHex;
using ber_test::HexOf;
using ldap_test::CodecTable;
using ldap_test::CodecTest;
using ldap_test::Encoded;
using ldap_test::ReceivedControl;
using ldap_test::Taken;
using ldap_test::Text;

// One request: the page size, the cookie from the previous page and the bytes expected. A null
// cookie and an empty one are separate cases, though both must produce an empty octet string.
struct PageValueCase {
  const char *name;
  ber_int_t size;
  const char *cookie;  // empty: none
  const char *hex;
};
using PageValue = CodecTable<PageValueCase>;

TEST_P(PageValue, WritesSizeAndCookie) {
  const PageValueCase &c = GetParam();
  struct berval cookie, value;
  // A length of 0 makes ber_str2bv measure the string itself, and the second 0 makes it refer to
  // the literal without copying it.
  ber_str2bv(c.cookie != nullptr ? c.cookie : "", 0, 0, &cookie);
  // Starts from an error code so that the check below proves a successful call resets ld_errno.
  ld_->ld_errno = LDAP_OTHER;
  ASSERT_EQ(ldap_create_page_control_value(ld_, c.size, c.cookie != nullptr ? &cookie : nullptr,
                                           &value),
            LDAP_SUCCESS);
  EXPECT_EQ(ld_->ld_errno, LDAP_SUCCESS);
  EXPECT_EQ(HexOf(Taken(&value)), c.hex);
}

// In the last row 1000 is 0x03e8 and needs two content bytes, giving 02 02 03 e8. With the four
// bytes of the cookie element, 04 02 61 62, the sequence is 8 bytes long.
INSTANTIATE_TEST_SUITE_P(Cases, PageValue, ::testing::Values(
    PageValueCase{"NoCookieIsEmpty", 10, nullptr, "3005""02010a""0400"},
    PageValueCase{"EmptyCookie", 1, "", "3005""020101""0400"},
    PageValueCase{"Cookie", 1000, "ab", "3008""020203e8""04026162"}),
    vds_test::ByName());

// The page size must be at least 1, and both the handle and the place for the result are required.
// The cookie is optional, as the accepted cases show.
TEST_F(CodecTest, PageValueRefusals) {
  struct berval value;
  EXPECT_EQ(ldap_create_page_control_value(ld_, 0, nullptr, &value), LDAP_PARAM_ERROR);
  EXPECT_EQ(ld_->ld_errno, LDAP_PARAM_ERROR);
  EXPECT_EQ(ldap_create_page_control_value(ld_, -5, nullptr, &value), LDAP_PARAM_ERROR);
  EXPECT_EQ(ldap_create_page_control_value(ld_, 5, nullptr, nullptr), LDAP_PARAM_ERROR);
  EXPECT_EQ(ldap_create_page_control_value(nullptr, 5, nullptr, &value), LDAP_PARAM_ERROR);
  LDAPControl *ctrl = nullptr;
  EXPECT_EQ(ldap_create_page_control(ld_, 0, nullptr, 0, &ctrl), LDAP_PARAM_ERROR);
  // A refused call must not leave a control behind that the caller would have to free.
  EXPECT_EQ(ctrl, nullptr);
}

// The cookie is a std::string because it may contain zero bytes. The last case passes the length 3
// explicitly, since its first byte would otherwise end the text.
struct PageRoundCase {
  const char *name;
  ber_int_t count;
  std::string cookie;
};
using PageRoundTrip = CodecTable<PageRoundCase>;

// Builds the response with the BER encoder and decodes it again. Because the cookie is written by
// pointer and length, arbitrary bytes have to survive the trip.
TEST_P(PageRoundTrip, DecodesEstimateAndCookie) {
  const PageRoundCase &c = GetParam();
  ReceivedControl ctrl(LDAP_CONTROL_PAGEDRESULTS, Encoded([&](BerElement *ber) {
                         ber_printf(ber, "{io}", c.count, c.cookie.data(),
                                    static_cast<ber_len_t>(c.cookie.size()));
                       }));
  // A value that no case uses, so that a count the decoder failed to write would be noticed.
  ber_int_t count = 12345;
  struct berval cookie = BER_BVNULL;
  ASSERT_EQ(ldap_parse_pageresponse_control(ld_, ctrl.get(), &count, &cookie), LDAP_SUCCESS);
  EXPECT_EQ(count, c.count);
  EXPECT_EQ(Taken(&cookie), c.cookie);
  // Without a place for the estimate.
  ASSERT_EQ(ldap_parse_pageresponse_control(ld_, ctrl.get(), nullptr, &cookie), LDAP_SUCCESS);
  EXPECT_EQ(Taken(&cookie), c.cookie);
}

INSTANTIATE_TEST_SUITE_P(Cases, PageRoundTrip, ::testing::Values(
    PageRoundCase{"LastPage", 0, ""},
    PageRoundCase{"Estimate", 250, "cookie"},
    PageRoundCase{"UnknownEstimate", -1, std::string("\0\xff\x01", 3)}),
    vds_test::ByName());

TEST_F(CodecTest, PageRequestEncoderMeetsResponseDecoder) {
  // The request and the response share their shape, so a request value decodes as a response.
  struct berval in = BER_BVC("\x01\x02"), value, cookie;
  ASSERT_EQ(ldap_create_page_control_value(ld_, 7, &in, &value), LDAP_SUCCESS);
  LDAPControl *ctrl = nullptr;
  // The 0 after the value asks for no copy, so the control takes over the buffer and
  // ldap_control_free releases it; value must not be freed separately.
  ASSERT_EQ(ldap_control_create(LDAP_CONTROL_PAGEDRESULTS, 0, &value, 0, &ctrl), LDAP_SUCCESS);
  ber_int_t count = 0;
  ASSERT_EQ(ldap_parse_pageresponse_control(ld_, ctrl, &count, &cookie), LDAP_SUCCESS);
  EXPECT_EQ(count, 7);
  EXPECT_EQ(Taken(&cookie), "\x01\x02");
  ldap_control_free(ctrl);
}

struct RefusalCase {
  const char *name;
  const char *hex;  // empty: a control without value
};
using PageRefusal = CodecTable<RefusalCase>;

// Whatever is wrong with the bytes, the result is the same decoding error, also stored in
// ld_errno. The count of 99 and the null cookie must survive, so a caller never sees a
// half-decoded response.
TEST_P(PageRefusal, IsADecodingError) {
  const RefusalCase &c = GetParam();
  auto ctrl = ReceivedControl::FromHex(LDAP_CONTROL_PAGEDRESULTS, c.hex);
  ber_int_t count = 99;
  struct berval cookie = BER_BVNULL;
  EXPECT_EQ(ldap_parse_pageresponse_control(ld_, ctrl.get(), &count, &cookie),
            LDAP_DECODING_ERROR);
  EXPECT_EQ(ld_->ld_errno, LDAP_DECODING_ERROR);
  EXPECT_EQ(count, 99);
  EXPECT_EQ(cookie.bv_val, nullptr);
}

// The lengths are wrong at different levels. In "CookieRunsPastTheValue" the cookie claims 5 bytes
// and has 1; in "SequenceRunsPastTheValue" the sequence claims 9 bytes and 5 follow. In
// "CookieRunsPastTheSequence" the byte 61 is present but lies beyond the 5 bytes of the sequence,
// so a check against the end of the buffer alone would miss it. "IntegerTooLong" carries five
// content bytes, more than a ber_int_t holds.
INSTANTIATE_TEST_SUITE_P(Cases, PageRefusal, ::testing::Values(
    RefusalCase{"NoValue", nullptr},
    RefusalCase{"EmptyValue", ""},
    RefusalCase{"NotASequence", "3105""020101""0400"},
    RefusalCase{"EmptySequence", "3000"},
    RefusalCase{"NoCookie", "3003""020101"},
    RefusalCase{"CookieRunsPastTheValue", "3006""020101""040561"},
    RefusalCase{"SequenceRunsPastTheValue", "3009""020101""0400"},
    RefusalCase{"CookieRunsPastTheSequence", "3005""020101""0401""61"},
    RefusalCase{"IntegerTooLong", "3009""02050102030405""0400"},
    RefusalCase{"CookieWithAnotherTag", "3005""020101""8000"}),
    vds_test::ByName());

// Covers the two ways in: one function decodes a control it is given, the other searches a control
// list first. Both need a place for the cookie.
TEST_F(CodecTest, PageParseArgumentsAndLookup) {
  ReceivedControl page(LDAP_CONTROL_PAGEDRESULTS, FromHex("3007""020103""04026162"));
  ReceivedControl other("1.2.3", "");
  struct berval cookie;
  EXPECT_EQ(ldap_parse_pageresponse_control(ld_, nullptr, nullptr, &cookie), LDAP_PARAM_ERROR);
  EXPECT_EQ(ldap_parse_pageresponse_control(ld_, page.get(), nullptr, nullptr), LDAP_PARAM_ERROR);
  EXPECT_EQ(ld_->ld_errno, LDAP_PARAM_ERROR);
  EXPECT_EQ(ldap_parse_pageresponse_control(nullptr, page.get(), nullptr, &cookie),
            LDAP_PARAM_ERROR);

  // The paged-results control stands second, so the search has to go by object identifier and
  // cannot just take the first entry.
  LDAPControl *list[] = {other.get(), page.get(), nullptr};
  struct berval *found = nullptr;
  ber_int_t count = 0;
  EXPECT_EQ(ldap_parse_page_control(ld_, list, &count, nullptr), LDAP_PARAM_ERROR);
  ASSERT_EQ(ldap_parse_page_control(ld_, list, &count, &found), LDAP_SUCCESS);
  EXPECT_EQ(count, 3);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(Text(*found), "ab");
  // This function returns a newly allocated berval, so the structure and its bytes are freed
  // together.
  ber_bvfree(found);
  LDAPControl *without[] = {other.get(), nullptr};
  EXPECT_EQ(ldap_parse_page_control(ld_, without, &count, &found), LDAP_CONTROL_NOT_FOUND);
  // A null list counts as one without the control, not as a wrong argument.
  EXPECT_EQ(ldap_parse_page_control(ld_, nullptr, &count, &found), LDAP_CONTROL_NOT_FOUND);
  EXPECT_EQ(ld_->ld_errno, LDAP_CONTROL_NOT_FOUND);
}

}  // namespace
