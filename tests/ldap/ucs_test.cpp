// Big-endian UCS-2 and UCS-4 strings converted to UTF-8.
#include <vds/ldap.h>

#include <gtest/gtest.h>

#include <string>

#include "case_name.h"

namespace {

std::string Bytes(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

struct UcsCase { std::string in; int csize; int rc; std::string out; };
class UcsToUtf8 : public ::testing::TestWithParam<UcsCase> {};

TEST_P(UcsToUtf8, ConvertsBigEndianUnits) {
  auto [in, csize, rc, out] = GetParam();
  berval src{in.size(), in.data()};
  berval dst{99, reinterpret_cast<char *>(&src)};
  ASSERT_EQ(ldap_ucs_to_utf8s(&src, csize, &dst), rc);
  if (rc != 0) {
    EXPECT_EQ(dst.bv_len, 0u);
    EXPECT_EQ(dst.bv_val, nullptr);
    return;
  }
  ASSERT_NE(dst.bv_val, nullptr);
  EXPECT_EQ(std::string(dst.bv_val, dst.bv_len), out);
  EXPECT_EQ(dst.bv_val[dst.bv_len], '\0');
  ber_memfree(dst.bv_val);
}

INSTANTIATE_TEST_SUITE_P(Cases, UcsToUtf8, ::testing::Values(
    UcsCase{Bytes({0x00, 0x41, 0x00, 0xe9}), 2, 0, Bytes({0x41, 0xc3, 0xa9})},
    UcsCase{Bytes({0x00, 0x41, 0x00, 0xe9, 0x42}), 2, 0, Bytes({0x41, 0xc3, 0xa9})},
    UcsCase{Bytes({0x41, 0xe9}), 1, 0, Bytes({0x41, 0xc3, 0xa9})},
    UcsCase{Bytes({0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x7a}), 4, 0,
            Bytes({0xf0, 0x90, 0x80, 0x80, 0x7a})},
    UcsCase{Bytes({0x80, 0x00, 0x00, 0x41}), 4, LDAP_INVALID_SYNTAX, ""},
    UcsCase{Bytes({0x00, 0x00, 0x00, 0x41, 0xff, 0xff, 0xff, 0xff}), 4, LDAP_INVALID_SYNTAX,
            ""},
    UcsCase{Bytes({0x00}), 2, 0, ""},
    UcsCase{"", 4, 0, ""}),
    [](const auto &info) {
      return vds_test::CaseName(vds_test::HexBytes(info.param.in), "in", info.param.csize,
                                "byte_units");
    });

}  // namespace
