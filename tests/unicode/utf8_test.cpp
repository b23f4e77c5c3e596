// UTF-8 tables, decoding, encoding, stepping, classification, searching and tokenising.
#include <vds/unicode.h>

#include <gtest/gtest.h>

#include <string>

#include "case_name.h"

namespace {

std::string Bytes(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

std::string Hex(const char *p, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; i++) {
    auto c = static_cast<unsigned char>(p[i]);
    s += digits[c >> 4];
    s += digits[c & 15];
  }
  return s;
}

TEST(Utf8Tables, LengthTableByLeadByteRange) {
  struct Range { int lo, hi, len; };
  for (Range r : {Range{0x80, 0xbf, 0}, Range{0xc0, 0xc1, 0}, Range{0xc2, 0xdf, 2},
                  Range{0xe0, 0xef, 3}, Range{0xf0, 0xf7, 4}, Range{0xf8, 0xfb, 5},
                  Range{0xfc, 0xfd, 6}, Range{0xfe, 0xff, 0}})
    for (int b = r.lo; b <= r.hi; b++) EXPECT_EQ(ldap_utf8_lentab[b ^ 0x80], r.len) << b;
}

TEST(Utf8Tables, MinimumTableRefusesOverlongSecondBytes) {
  struct Lead { int lead, first_passing; };
  for (Lead l : {Lead{0xe0, 0xa0}, Lead{0xe1, 0x80}, Lead{0xef, 0x80}, Lead{0xf0, 0x90},
                 Lead{0xf7, 0x80}, Lead{0xf8, 0x88}, Lead{0xfb, 0x80}, Lead{0xfc, 0x84},
                 Lead{0xfd, 0x80}}) {
    auto entry = static_cast<unsigned char>(ldap_utf8_mintab[l.lead & 0x1f]);
    for (int second = 0x80; second <= 0xbf; second++)
      EXPECT_EQ((second & entry) != 0, second >= l.first_passing) << l.lead << " " << second;
  }
  EXPECT_EQ(ldap_utf8_mintab[30], 0);
  EXPECT_EQ(ldap_utf8_mintab[31], 0);
}

struct DecodeCase { std::string bytes; ldap_ucs4_t expected; };
class Decode : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(Decode, GivesCodePointOrInvalidMarker) {
  auto [bytes, expected] = GetParam();
  EXPECT_EQ(ldap_x_utf8_to_ucs4(bytes.c_str()), expected) << Hex(bytes.data(), bytes.size());
}

INSTANTIATE_TEST_SUITE_P(Cases, Decode, ::testing::Values(
    DecodeCase{Bytes({0x41}), 0x41},
    DecodeCase{Bytes({}), 0},                                       // the NUL byte
    DecodeCase{Bytes({0xc3, 0xa9}), 0xe9},
    DecodeCase{Bytes({0xc0, 0x80}), LDAP_UCS4_INVALID},             // overlong, length table
    DecodeCase{Bytes({0xc1, 0xbf}), LDAP_UCS4_INVALID},
    DecodeCase{Bytes({0xe0, 0x80, 0x80}), LDAP_UCS4_INVALID},       // overlong, minimum table
    DecodeCase{Bytes({0xe0, 0x9f, 0xbf}), LDAP_UCS4_INVALID},
    DecodeCase{Bytes({0xe0, 0xa0, 0x80}), 0x800},
    DecodeCase{Bytes({0xf0, 0x8f, 0xbf, 0xbf}), LDAP_UCS4_INVALID},
    DecodeCase{Bytes({0xf0, 0x90, 0x80, 0x80}), 0x10000},
    DecodeCase{Bytes({0xf4, 0x90, 0x80, 0x80}), 0x110000},          // beyond Unicode, accepted
    DecodeCase{Bytes({0xed, 0xa0, 0x80}), 0xd800},                  // surrogate, accepted
    DecodeCase{Bytes({0xfc, 0x84, 0x80, 0x80, 0x80, 0x80}), 0x4000000},
    DecodeCase{Bytes({0xfc, 0x83, 0xbf, 0xbf, 0xbf, 0xbf}), LDAP_UCS4_INVALID},
    DecodeCase{Bytes({0xfd, 0xbf, 0xbf, 0xbf, 0xbf, 0xbf}), 0x7fffffff},
    DecodeCase{Bytes({0xc3}), LDAP_UCS4_INVALID},                   // lead byte, then the NUL
    DecodeCase{Bytes({0xc3, 0x41}), LDAP_UCS4_INVALID},             // not a continuation
    DecodeCase{Bytes({0x80}), LDAP_UCS4_INVALID},                   // lone continuation
    DecodeCase{Bytes({0xfe}), LDAP_UCS4_INVALID},
    DecodeCase{Bytes({0xff}), LDAP_UCS4_INVALID}),
    [](const auto &info) {
      return vds_test::CaseName("bytes", vds_test::HexBytes(info.param.bytes));
    });

TEST(Utf8Lengths, CharlenOfTruncatedLeadIsStillItsTableLength) {
  std::string s = Bytes({0xc3});
  EXPECT_EQ(ldap_utf8_charlen(s.c_str()), 2);
  EXPECT_EQ(ldap_utf8_charlen2(s.c_str()), 2);
  EXPECT_EQ(ldap_utf8_charlen(""), 1);
  std::string overlong = Bytes({0xe0, 0x80, 0x80});
  EXPECT_EQ(ldap_utf8_charlen(overlong.c_str()), 3);
  EXPECT_EQ(ldap_utf8_charlen2(overlong.c_str()), 0);
  std::string continuation = Bytes({0x80});
  EXPECT_EQ(ldap_utf8_charlen(continuation.c_str()), 0);
}

struct EncodeCase { ldap_ucs4_t c; int len; const char *hex; };
class Encode : public ::testing::TestWithParam<EncodeCase> {};

TEST_P(Encode, WritesShortestFormWithoutNul) {
  auto [c, len, hex] = GetParam();
  char buf[8];
  memset(buf, 0x55, sizeof buf);
  EXPECT_EQ(ldap_x_ucs4_to_utf8(c, nullptr), len);
  ASSERT_EQ(ldap_x_ucs4_to_utf8(c, buf), len);
  EXPECT_EQ(Hex(buf, len), hex);
  EXPECT_EQ(buf[len], 0x55);  // nothing written behind the character
  if (len > 0) {
    EXPECT_EQ(ldap_x_utf8_to_ucs4(std::string(buf, len).c_str()), c);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, Encode, ::testing::Values(
    EncodeCase{0x00, 1, "00"}, EncodeCase{0x7f, 1, "7f"}, EncodeCase{0x80, 2, "c280"},
    EncodeCase{0x7ff, 2, "dfbf"}, EncodeCase{0x800, 3, "e0a080"},
    EncodeCase{0xffff, 3, "efbfbf"}, EncodeCase{0x10000, 4, "f0908080"},
    EncodeCase{0x1fffff, 4, "f7bfbfbf"}, EncodeCase{0x200000, 5, "f888808080"},
    EncodeCase{0x3ffffff, 5, "fbbfbfbfbf"}, EncodeCase{0x4000000, 6, "fc8480808080"},
    EncodeCase{0x7fffffff, 6, "fdbfbfbfbfbf"}, EncodeCase{-1, 0, ""},
    EncodeCase{LDAP_UCS4_INVALID, 0, ""}),
    [](const auto &info) { return vds_test::CaseName("char", vds_test::Hex(info.param.c)); });

struct StepCase { std::string bytes; int next; };
class Step : public ::testing::TestWithParam<StepCase> {};

TEST_P(Step, NextAdvancesOverContinuationBytes) {
  auto [bytes, next] = GetParam();
  const char *p = bytes.c_str();
  EXPECT_EQ(ldap_utf8_next(p) - p, next);
  EXPECT_EQ(ldap_utf8_offset(p), next);
  char copy[8] = {};
  EXPECT_EQ(ldap_utf8_copy(copy, p), next);
  EXPECT_EQ(std::string(copy, next), std::string(p, next));
}

INSTANTIATE_TEST_SUITE_P(Cases, Step, ::testing::Values(
    StepCase{Bytes({0x61, 0x62}), 1}, StepCase{Bytes({}), 1},
    StepCase{Bytes({0xc3, 0xa9, 0x62}), 2}, StepCase{Bytes({0xe2, 0x82, 0xac}), 3},
    StepCase{Bytes({0xff, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80}), 6},
    StepCase{Bytes({0x80, 0x61}), 1}, StepCase{Bytes({0xc3, 0x41}), 1}),
    [](const auto &info) {
      return vds_test::CaseName("bytes", vds_test::HexBytes(info.param.bytes));
    });

TEST(Utf8Step, PrevStepsBackToTheLeadByteAtMostSixBytes) {
  std::string s = Bytes({0x61, 0xc3, 0xa9, 0xe2, 0x82, 0xac, 0x62});
  const char *end = s.c_str() + s.size();
  const char *p = ldap_utf8_prev(end);
  EXPECT_EQ(p - s.c_str(), 6);
  p = ldap_utf8_prev(p);
  EXPECT_EQ(p - s.c_str(), 3);
  p = ldap_utf8_prev(p);
  EXPECT_EQ(p - s.c_str(), 1);
  p = ldap_utf8_prev(p);
  EXPECT_EQ(p - s.c_str(), 0);

  std::string run = Bytes({0x61, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80});
  const char *e = run.c_str() + run.size();
  EXPECT_EQ(e - ldap_utf8_prev(e), 6);
}

TEST(Utf8Count, CharsAndBytes) {
  std::string s = Bytes({0x61, 0xc3, 0xa9, 0x62});
  EXPECT_EQ(ldap_utf8_chars(s.c_str()), 3u);
  EXPECT_EQ(ldap_utf8_bytes(s.c_str()), 4u);
  EXPECT_EQ(ldap_utf8_chars(""), 0u);
  EXPECT_EQ(ldap_utf8_bytes(""), 0u);
}

TEST(Utf8Classify, AsciiOnlyFirstByte) {
  using Fn = int (*)(const char *);
  struct Row { const char *name; Fn fn; const char *members; };
  const Row rows[] = {
      {"isdigit", ldap_utf8_isdigit, "0123456789"},
      {"isxdigit", ldap_utf8_isxdigit, "0123456789abcdefABCDEF"},
      {"isspace", ldap_utf8_isspace, " \t\n\v\f\r"},
      {"isalpha", ldap_utf8_isalpha, "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"},
      {"isalnum", ldap_utf8_isalnum,
       "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"},
      {"islower", ldap_utf8_islower, "abcdefghijklmnopqrstuvwxyz"},
      {"isupper", ldap_utf8_isupper, "ABCDEFGHIJKLMNOPQRSTUVWXYZ"},
  };
  for (const Row &row : rows) {
    for (int b = 1; b < 256; b++) {
      char s[2] = {static_cast<char>(b), 0};
      bool member = b < 0x80 && strchr(row.members, b) != nullptr;
      EXPECT_EQ(row.fn(s), member ? 1 : 0) << row.name << " " << b;
    }
  }
  for (int b = 0; b < 256; b++) {
    char s[2] = {static_cast<char>(b), 0};
    EXPECT_EQ(ldap_utf8_isascii(s), b < 0x80 ? 1 : 0) << b;
  }
  std::string e_acute = Bytes({0xc3, 0xa9});
  EXPECT_EQ(ldap_utf8_isalpha(e_acute.c_str()), 0);
  std::string nbsp = Bytes({0xa0});
  EXPECT_EQ(ldap_utf8_isspace(nbsp.c_str()), 0);
}

TEST(Utf8Search, ComparesCodePointsNotBytes) {
  std::string s = "a" + Bytes({0xc3, 0xa9}) + "b" + Bytes({0xc3, 0xa8}) + "c";
  std::string e_grave = Bytes({0xc3, 0xa8});
  std::string set = e_grave + "x";
  EXPECT_EQ(ldap_utf8_strchr(s.c_str(), e_grave.c_str()) - s.c_str(), 4);
  EXPECT_EQ(ldap_utf8_strpbrk(s.c_str(), set.c_str()) - s.c_str(), 4);
  EXPECT_EQ(ldap_utf8_strcspn(s.c_str(), set.c_str()), 4u);
  std::string prefix = "a" + Bytes({0xc3, 0xa9});
  EXPECT_EQ(ldap_utf8_strspn(s.c_str(), prefix.c_str()), 3u);
  EXPECT_EQ(ldap_utf8_strchr(s.c_str(), "z"), nullptr);
  EXPECT_EQ(ldap_utf8_strpbrk(s.c_str(), "xyz"), nullptr);
  EXPECT_EQ(ldap_utf8_strcspn(s.c_str(), "xyz"), s.size());
  EXPECT_EQ(ldap_utf8_strspn(s.c_str(), ""), 0u);
  // A byte of 0xC3 alone in the set is a faulty sequence, not the first byte of e-acute.
  std::string lead = Bytes({0xc3});
  EXPECT_EQ(ldap_utf8_strpbrk(s.c_str(), lead.c_str()), nullptr);
}

TEST(Utf8Search, FaultySequencesMatchEachOther) {
  std::string s = "ab" + Bytes({0xff}) + "c";
  std::string c0 = Bytes({0xc0, 0x80});
  EXPECT_EQ(ldap_utf8_strchr(s.c_str(), c0.c_str()) - s.c_str(), 2);
}

TEST(Utf8Strtok, SkipsRunsOfSeparatorsAndEmptiesTheCursor) {
  char text[] = "a,,b";
  char *cursor = nullptr;
  char *t = ldap_utf8_strtok(text, ",", &cursor);
  ASSERT_NE(t, nullptr);
  EXPECT_STREQ(t, "a");
  t = ldap_utf8_strtok(nullptr, ",", &cursor);
  ASSERT_NE(t, nullptr);
  EXPECT_STREQ(t, "b");
  EXPECT_EQ(ldap_utf8_strtok(nullptr, ",", &cursor), nullptr);
  EXPECT_EQ(cursor, nullptr);
  EXPECT_EQ(ldap_utf8_strtok(nullptr, ",", &cursor), nullptr);  // resuming stays empty
  EXPECT_EQ(ldap_utf8_strtok(text, ",", nullptr), nullptr);
}

TEST(Utf8Strtok, MultiByteSeparatorLosesOnlyItsFirstByte) {
  std::string sep = Bytes({0xc2, 0xa7});  // section sign
  std::string s = "x" + sep + "y" + Bytes({0xc2, 0xa9}) + "z";
  std::string buf = s;
  char *cursor = nullptr;
  char *t = ldap_utf8_strtok(buf.data(), sep.c_str(), &cursor);
  EXPECT_STREQ(t, "x");
  EXPECT_EQ(static_cast<unsigned char>(buf[2]), 0xa7);  // the second byte stays
  t = ldap_utf8_strtok(nullptr, sep.c_str(), &cursor);
  EXPECT_EQ(std::string(t), "y" + Bytes({0xc2, 0xa9}) + "z");  // C2 A9 is no separator
  EXPECT_EQ(ldap_utf8_strtok(nullptr, sep.c_str(), &cursor), nullptr);
}

}  // namespace
