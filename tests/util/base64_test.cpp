// Base64 encoding and strict decoding.
#include <gtest/gtest.h>

#include <string>

#include "case_name.h"
#include "vds/util.h"

namespace {

struct EncodeCase {
  std::string input;
  const char *text;
};

class B64Encode : public ::testing::TestWithParam<EncodeCase> {};

TEST_P(B64Encode, WritesPaddedTextAndNeedsRoomForTheNul) {
  const auto &c = GetParam();
  const auto *in = reinterpret_cast<const unsigned char *>(c.input.data());
  size_t need = strlen(c.text) + 1;
  std::string buf(need, '?');
  EXPECT_EQ(lutil_b64_ntop(in, c.input.size(), buf.data(), need), static_cast<int>(need - 1));
  EXPECT_STREQ(buf.c_str(), c.text);
  EXPECT_EQ(lutil_b64_ntop(in, c.input.size(), buf.data(), need - 1), -1);
}

// RFC 4648 test vectors.
INSTANTIATE_TEST_SUITE_P(Rfc4648, B64Encode,
                         ::testing::Values(EncodeCase{"", ""}, EncodeCase{"f", "Zg=="},
                                           EncodeCase{"fo", "Zm8="}, EncodeCase{"foo", "Zm9v"},
                                           EncodeCase{"foob", "Zm9vYg=="},
                                           EncodeCase{"fooba", "Zm9vYmE="},
                                           EncodeCase{"foobar", "Zm9vYmFy"},
                                           EncodeCase{std::string("\xff\xfe\x00", 3), "//4A"}),
    [](const auto &info) { return vds_test::Spelled(info.param.input); });

TEST(B64Encode, ThreeBytesNeedFiveBytesOfRoom) {
  const unsigned char in[3] = {1, 2, 3};
  char buf[5];
  EXPECT_EQ(lutil_b64_ntop(in, 3, buf, 5), 4);
  EXPECT_EQ(lutil_b64_ntop(in, 3, buf, 4), -1);
  EXPECT_EQ(lutil_b64_ntop(in, 0, buf, 1), 0);
  EXPECT_STREQ(buf, "");
}

struct DecodeCase {
  const char *text;
  int result;          // bytes decoded, or -1
  const char *bytes;   // expected bytes when result >= 0
};

class B64Decode : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(B64Decode, DecodesOrRefuses) {
  const auto &c = GetParam();
  unsigned char buf[64] = {};
  int n = lutil_b64_pton(c.text, buf, sizeof buf);
  EXPECT_EQ(n, c.result) << c.text;
  if (c.result >= 0) {
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), n), std::string(c.bytes, c.result));
    // Without a buffer only the length is computed.
    EXPECT_EQ(lutil_b64_pton(c.text, nullptr, 0), c.result);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rules, B64Decode,
    ::testing::Values(DecodeCase{"Zm9vYmFy", 6, "foobar"}, DecodeCase{"Zm9vYg==", 4, "foob"},
                      DecodeCase{"Zm9vYmE=", 5, "fooba"}, DecodeCase{"", 0, ""},
                      DecodeCase{" Zm9v\r\n YmFy\t", 6, "foobar"},   // white space anywhere
                      DecodeCase{"Zm 9vYm\tFy", 6, "foobar"},        // inside groups too
                      DecodeCase{"Zg= =", 1, "f"},                  // blanks between the "="
                      DecodeCase{"Zm8= \n", 2, "fo"},               // blanks after padding
                      DecodeCase{"Zg=", -1, ""},                    // "==" needed after two
                      DecodeCase{"Zh==", -1, ""},                   // nonzero trailing bits
                      DecodeCase{"Zm9=", -1, ""},                   // nonzero trailing bits
                      DecodeCase{"Zm9vY", -1, ""},                  // incomplete group
                      DecodeCase{"Zm9v=", -1, ""},                  // "=" at a group start
                      DecodeCase{"Z===", -1, ""},                   // "=" after one character
                      DecodeCase{"Zm8=x", -1, ""},                  // text after padding
                      DecodeCase{"Zm9v*", -1, ""},                  // outside the alphabet
                      DecodeCase{"Zm9-", -1, ""},
                      DecodeCase{"Zm9vYm*y", -1, ""}),
    [](const auto &info) { return vds_test::Spelled(info.param.text); });

TEST(B64Decode, RefusesWhenTheBufferIsTooSmall) {
  unsigned char buf[3];
  EXPECT_EQ(lutil_b64_pton("Zm9v", buf, 3), 3);
  EXPECT_EQ(lutil_b64_pton("Zm9v", buf, 2), -1);
  unsigned char six[6];
  EXPECT_EQ(lutil_b64_pton("Zm9vYmFy", six, 6), 6);
  EXPECT_EQ(lutil_b64_pton("Zm9vYmFy", six, 5), -1);
  // The third character of a group needs room for the byte after the current one.
  EXPECT_EQ(lutil_b64_pton("Zm8=", buf, 2), -1);
  EXPECT_EQ(lutil_b64_pton("Zm8=", buf, 3), 2);
}

}  // namespace
