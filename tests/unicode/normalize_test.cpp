// Normal forms of UTF-8 values: form KC, case folding, the approximate form, the ASCII paths,
// refusal of invalid UTF-8, and the comparison of values as normal forms.
#include <vds/unicode.h>

#include <gtest/gtest.h>

#include "case_name.h"
#include "support.h"

#include <cstring>

namespace {

using unicode_test::FromHex;
using unicode_test::NormalizeHex;
using unicode_test::ToHex;
using unicode_test::View;

struct NormCase {
  const char *in;  // hexadecimal
  unsigned flags;
  const char *out;  // hexadecimal, or "null" for a refused value
};

class Normalize : public ::testing::TestWithParam<NormCase> {};

TEST_P(Normalize, GivesTheNormalForm) {
  auto c = GetParam();
  EXPECT_EQ(NormalizeHex(FromHex(c.in), c.flags), c.out) << c.in << " flags " << c.flags;
}

constexpr unsigned kFold = UCNORM_CASEFOLD;
constexpr unsigned kApprox = UCNORM_APPROX;

// A case is named by its input and the flags it is normalised with.
std::string NormName(const ::testing::TestParamInfo<NormCase> &info) {
  const NormCase &c = info.param;
  return vds_test::CaseName("hex", c.in, c.flags ? "flags_" + vds_test::Hex(c.flags) : "");
}

INSTANTIATE_TEST_SUITE_P(
    FormKC, Normalize,
    ::testing::Values(
        NormCase{"616263", 0, "616263"},                // ASCII is copied
        NormCase{"610062", 0, "610062"},                // with its NUL bytes
        NormCase{"65cc81", 0, "c3a9"},                  // the ASCII base joins the composition
        NormCase{"c385", 0, "c385"},                    // U+00C5
        NormCase{"e284ab", 0, "c385"},                  // U+212B ANGSTROM SIGN
        NormCase{"efac81", 0, "6669"},                  // U+FB01 ligature fi
        NormCase{"eab080", 0, "eab080"},                // U+AC00 stays
        NormCase{"e18480e185a1", 0, "eab080"},          // U+1100 U+1161 compose
        NormCase{"e18480e185a1e186a8", 0, "eab081"},    // with a trailing consonant
        NormCase{"c3a9", 0, "c3a9"},                    // non-ASCII first byte
        NormCase{"ccb1", 0, "ccb1"},                    // a lone combining mark
        NormCase{"41cc8a42", 0, "c38542"},              // ASCII after a run
        NormCase{"6162c3a9", 0, "6162c3a9"},            // the run at the very end
        NormCase{"61cc81622063cc8164", 0, "c3a16220c48764"},  // several runs
        NormCase{"c3a931", 0, "c3a931"},                // one ASCII byte after the run
        NormCase{"c3a93132", 0, "c3a93132"},
        NormCase{"61e1b88bcca3", 0, "61e1b88dcc87"},    // U+1E0B U+0323 reordered, recomposed
        NormCase{"f09d9080", 0, "41"},                  // U+1D400 MATHEMATICAL BOLD CAPITAL A
        NormCase{"eda080", 0, "eda080"},                // a surrogate code point passes
        NormCase{"fdbfbfbfbfbf", 0, "fdbfbfbfbfbf"},    // so does the largest wide code point
        NormCase{"efb7ba", 0,                           // U+FDFA grows the output
                 "d8b5d984d98920d8a7d984d984d98720d8b9d984d98ad98720d988d8b3d984d985"}),
    NormName);

INSTANTIATE_TEST_SUITE_P(
    CaseFold, Normalize,
    ::testing::Values(
        NormCase{"414243", kFold, "616263"},           // ASCII folded in one pass
        NormCase{"c389", kFold, "c3a9"},               // U+00C9
        NormCase{"e284aa", kFold, "6b"},               // U+212A KELVIN SIGN
        NormCase{"e38e92", kFold, "4d487a"},           // U+3392: folded before decomposition
        NormCase{"e285a0", kFold, "49"},               // U+2160 ROMAN NUMERAL ONE
        NormCase{"f09d9080", kFold, "41"},             // U+1D400 has no lower-case mapping
        NormCase{"c384424320c3a4", kFold, "c3a4626320c3a4"},
        NormCase{"4145cc81", kFold, "61c3a9"},         // the carried base is folded too
        NormCase{"c4b0", kFold, "69"},                 // U+0130 to i
        NormCase{"cea3", kFold, "cf83"}),
    NormName);             // U+03A3 to U+03C3

INSTANTIATE_TEST_SUITE_P(
    Approximate, Normalize,
    ::testing::Values(
        NormCase{"636166c3a9", kApprox, "63616665"},
        NormCase{"c39f", kApprox, ""},                 // U+00DF: no decomposition, not ASCII
        NormCase{"61c39f62", kApprox, "6162"},
        NormCase{"e4b880e4ba8c", kApprox, ""},         // ideographs only: an empty value
        NormCase{"efac81", kApprox, "6669"},
        NormCase{"e284ab", kApprox, "41"},
        NormCase{"c389434f4c45", kApprox | kFold, "65636f6c65"},
        NormCase{"616263", kApprox, "616263"}),
    NormName);

INSTANTIATE_TEST_SUITE_P(
    Invalid, Normalize,
    ::testing::Values(
        NormCase{"c328", 0, "null"}, NormCase{"c080", 0, "null"},
        NormCase{"e08080", 0, "null"}, NormCase{"80", 0, "null"},
        NormCase{"6180", 0, "null"},      // after ASCII
        NormCase{"61c3", 0, "null"},      // cut off at the end
        NormCase{"e284", 0, "null"},
        NormCase{"c3a9c3", kFold, "null"},
        NormCase{"c3a961ff", 0, "null"},  // in a later run
        NormCase{"f08fbfbf", 0, "null"}, // overlong four-byte form
        NormCase{"fe", kApprox, "null"}),
    NormName);

TEST(NormalizeEdges, EmptyValuesAndEmptyPointer) {
  EXPECT_EQ(UTF8bvnormalize(nullptr, nullptr, 0, nullptr), nullptr);

  char empty[] = "";
  berval in = {0, empty};
  berval *out = UTF8bvnormalize(&in, nullptr, UCNORM_CASEFOLD, nullptr);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(out->bv_len, 0u);
  ASSERT_NE(out->bv_val, nullptr);
  EXPECT_NE(out->bv_val, empty);  // a copy
  EXPECT_EQ(out->bv_val[0], '\0');
  ber_memfree(out->bv_val);
  ber_memfree(out);

  berval none = BER_BVNULL;
  berval result = {5, nullptr};
  EXPECT_EQ(UTF8bvnormalize(&none, &result, 0, nullptr), &result);
  EXPECT_TRUE(BER_BVISNULL(&result));
  EXPECT_EQ(result.bv_len, 0u);
}

TEST(NormalizeEdges, FillsTheCallersRecordAndLeavesItOnFailure) {
  const std::string text = FromHex("41cc8a");
  berval in = View(text);
  berval result = {0, nullptr};
  ASSERT_EQ(UTF8bvnormalize(&in, &result, 0, nullptr), &result);
  EXPECT_EQ(ToHex(result.bv_val, result.bv_len), "c385");
  ber_memfree(result.bv_val);

  const std::string ascii = "plain";
  in = View(ascii);
  ASSERT_EQ(UTF8bvnormalize(&in, &result, 0, nullptr), &result);
  EXPECT_EQ(std::string(result.bv_val, result.bv_len), "plain");
  EXPECT_NE(result.bv_val, ascii.data());
  ber_memfree(result.bv_val);

  const std::string bad = FromHex("41c328");
  in = View(bad);
  char marker[] = "untouched";
  result = {9, marker};
  EXPECT_EQ(UTF8bvnormalize(&in, &result, 0, nullptr), nullptr);
  EXPECT_EQ(result.bv_val, marker);
  EXPECT_EQ(result.bv_len, 9u);
}

TEST(NormalizeEdges, ReadsNoByteBeyondTheLength) {
  // The byte after the value would complete the character; the value itself is cut off.
  const std::string buffer = FromHex("61c3a9");
  berval in = {2, const_cast<char *>(buffer.data())};
  EXPECT_EQ(UTF8bvnormalize(&in, nullptr, 0, nullptr), nullptr);
  in.bv_len = 3;
  berval *out = UTF8bvnormalize(&in, nullptr, 0, nullptr);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(ToHex(out->bv_val, out->bv_len), "61c3a9");
  ber_memfree(out->bv_val);
  ber_memfree(out);
}

TEST(NormalizeEdges, RepeatedExpansionsGrowTheOutput) {
  // 40 ligatures of 18 code points each, between ASCII runs and with a folded base.
  std::string in, expected;
  const std::string fdfa = FromHex("efb7ba");
  const std::string fdfa_kc =
      FromHex("d8b5d984d98920d8a7d984d984d98720d8b9d984d98ad98720d988d8b3d984d985");
  for (int k = 0; k < 40; k++) {
    in += "X" + fdfa + fdfa;
    expected += "x" + fdfa_kc + fdfa_kc;
  }
  in += "E" + FromHex("cc81");
  expected += FromHex("c3a9");
  EXPECT_EQ(NormalizeHex(in, UCNORM_CASEFOLD), ToHex(expected.data(), expected.size()));
}

// ---- Comparison ------------------------------------------------------------------------------

struct CmpCase {
  const char *a, *b;  // hexadecimal
  unsigned flags;
  int expected;
};

class NormCmp : public ::testing::TestWithParam<CmpCase> {};

TEST_P(NormCmp, OrdersAsNormalForms) {
  auto c = GetParam();
  std::string a = FromHex(c.a), b = FromHex(c.b);
  berval va = View(a), vb = View(b);
  EXPECT_EQ(UTF8bvnormcmp(&va, &vb, c.flags, nullptr), c.expected) << c.a << " " << c.b;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NormCmp,
    ::testing::Values(
        CmpCase{"616263", "616264", 0, -1},            // the byte difference
        CmpCase{"6162", "616263", 0, -1},              // the difference of the lengths
        CmpCase{"616263", "6162", 0, 1},
        CmpCase{"6163", "6161", 0, 2},
        CmpCase{"616263", "616263", 0, 0},
        CmpCase{"c3a9", "65cc81", 0, 0},
        CmpCase{"c38954c389", "65cc817465cc81", kFold, 0},
        CmpCase{"c38954c389", "65cc817465cc81", 0, -1},
        CmpCase{"414243", "616263", kFold, 0},
        CmpCase{"414243", "616263", 0, -32},
        // A combining mark after the first difference still decides.
        CmpCase{"65cc81", "66", 0, 1},
        CmpCase{"66", "65cc81", 0, -1},
        CmpCase{"6165cc81", "6166", 0, 1},
        CmpCase{"6162", "6162cc81", 0, -1},            // same prefix, a mark follows
        CmpCase{"", "61", 0, -1}, CmpCase{"61", "", 0, 1}, CmpCase{"", "", 0, 0},
        CmpCase{"c328", "61", 0, -1},                  // invalid first value
        CmpCase{"61", "c328", 0, 1},                   // invalid second value
        CmpCase{"c328", "c328", 0, -1},
        CmpCase{"efac81", "6669", 0, 0},               // compatibility decomposition
        CmpCase{"e284aa", "6b", kFold, 0},
        // A value flagged as normalised is taken as it is.
        CmpCase{"65cc81", "c3a9", UCNORM_FIRST_COMPOSED, -1},
        CmpCase{"c3a9", "65cc81", UCNORM_SECOND_COMPOSED, 1},
        CmpCase{"c3a9", "c3a9", UCNORM_FIRST_COMPOSED | UCNORM_SECOND_COMPOSED, 0},
        CmpCase{"c3a9", "65cc81", UCNORM_FIRST_COMPOSED, 0}),
    [](const auto &info) {
      const CmpCase &c = info.param;
      return vds_test::CaseName("hex", c.a, "vs", c.b,
                                c.flags ? "flags_" + vds_test::Hex(c.flags) : "");
    });

TEST(NormCmpEdges, EmptyPointers) {
  std::string a = "a";
  berval va = View(a);
  EXPECT_EQ(UTF8bvnormcmp(nullptr, nullptr, 0, nullptr), 0);
  EXPECT_EQ(UTF8bvnormcmp(nullptr, &va, 0, nullptr), -1);
  EXPECT_EQ(UTF8bvnormcmp(&va, nullptr, 0, nullptr), 1);
}

}  // namespace
