// Index-type keywords: keyword to mask, and mask back to its text.
#include "config/index_keywords.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "case_name.h"

namespace {

struct KeywordCase {
  const char *word;
  int rc;
  // Value the mask must hold after the call, so for a refused word it is the seed the test put
  // there.
  std::uint64_t mask;
};
class Keywords : public ::testing::TestWithParam<KeywordCase> {};

TEST_P(Keywords, GiveTheirMask) {
  // The seed shows what the call does to its output: an accepted word replaces it ("pres" gives
  // 0x2, not 0x12347), while a refused one returns 80 and leaves 0x12345.
  std::uint64_t mask = 0x12345;
  EXPECT_EQ(vds_str2index(GetParam().word, &mask), GetParam().rc);
  EXPECT_EQ(mask, GetParam().mask);
}

// Each substring kind carries the shared bit 0x10 plus its own, so "sub" is 0x110 | 0x210 | 0x410
// = 0x710. Keywords match in any case but must be whole: "e" and "equality" are refused.
INSTANTIATE_TEST_SUITE_P(
    Words, Keywords,
    ::testing::Values(KeywordCase{"pres", 0, 0x2}, KeywordCase{"EQ", 0, 0x4},
                      KeywordCase{"approx", 0, 0x8}, KeywordCase{"subinitial", 0, 0x110},
                      KeywordCase{"SubAny", 0, 0x210}, KeywordCase{"subfinal", 0, 0x410},
                      KeywordCase{"sub", 0, 0x710}, KeywordCase{"substr", 0, 0x710},
                      KeywordCase{"notags", 0, 0x2000}, KeywordCase{"nolang", 0, 0x2000},
                      KeywordCase{"nosubtypes", 0, 0x1000}, KeywordCase{"equality", 80, 0x12345},
                      KeywordCase{"e", 80, 0x12345}, KeywordCase{"", 80, 0x12345}),
    [](const ::testing::TestParamInfo<KeywordCase> &info) {
      return vds_test::CaseName(info.param.word, info.param.rc);
    });

struct MaskCase {
  const char *name;
  std::uint64_t mask;
  const char *text;
};
class Masks : public ::testing::TestWithParam<MaskCase> {};

// Reads a text back: the OR of its keywords' masks.
std::uint64_t ReadBack(const std::string &text) {
  std::uint64_t mask = 0;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t comma = text.find(',', start);
    // The last keyword has no comma after it; taking the end of the text as one makes start size +
    // 1, which ends the loop.
    if (comma == std::string::npos) comma = text.size();
    std::uint64_t one = 0;
    EXPECT_EQ(vds_str2index(text.substr(start, comma - start).c_str(), &one), 0) << text;
    mask |= one;
    start = comma + 1;
  }
  return mask;
}

TEST_P(Masks, PrintAsKeywordsThatReadBack) {
  const MaskCase &c = GetParam();
  berval bv{0, nullptr};
  // Writing takes two calls: this one sets the length, then the caller supplies the buffer for
  // vds_index2bv.
  vds_index2bvlen(c.mask, &bv);
  EXPECT_EQ(bv.bv_len, std::string(c.text).size());
  char buffer[128];
  std::memset(buffer, 'X', sizeof buffer);
  bv.bv_val = buffer;
  vds_index2bv(c.mask, &bv);
  if (bv.bv_len == 0) {
    EXPECT_EQ(buffer[0], 'X');  // nothing written
    return;
  }
  // The buffer was filled with 'X', so this comparison also needs the terminating NUL to have been
  // written.
  EXPECT_EQ(std::string(buffer), c.text);
  EXPECT_EQ(ReadBack(c.text), c.mask);
}

// The three substring kinds together shrink to "sub" (0x716 is 0x2 | 0x4 | 0x710), but two of them
// stay separate words: 0x310 prints as "subinitial,subany". The bit 0x2000 prints as "notags",
// though "nolang" reads to it too.
INSTANTIATE_TEST_SUITE_P(
    Texts, Masks,
    ::testing::Values(MaskCase{"nothing", 0, ""}, MaskCase{"pres_eq_sub", 0x716, "pres,eq,sub"},
                      MaskCase{"subinitial_notags", 0x2110, "subinitial,notags"},
                      MaskCase{"every_kind", 0x371e, "pres,eq,approx,sub,notags,nosubtypes"},
                      MaskCase{"initial_and_any", 0x310, "subinitial,subany"},
                      MaskCase{"initial_and_final", 0x510, "subinitial,subfinal"},
                      MaskCase{"any_and_final", 0x610, "subany,subfinal"},
                      MaskCase{"final", 0x410, "subfinal"},
                      MaskCase{"nosubtypes", 0x1000, "nosubtypes"}),
    vds_test::ByName());

}  // namespace
