// The character tables: the counts and layouts they must have, and the look-ups on them
// (properties, case mappings, decompositions with canonical ordering, compositions, combining
// classes and numbers).
#include <vds/unicode.h>

#include <gtest/gtest.h>

#include "case_name.h"
#include "uctables.h"

#include <set>
#include <vector>

namespace {

using std::uint32_t;
using Codes = std::vector<uint32_t>;

// ---- Counts and layouts ----------------------------------------------------------------------

TEST(UcTables, PropertyTableCountsAndLayout) {
  // The offset table has one word more than there are properties: word 50 closes the list, so the
  // end of property 49 can be read the same way as that of the others.
  EXPECT_EQ(uctables::kPropCount, 50u);
  ASSERT_EQ(std::size(uctables::prop_offsets), 51u);
  EXPECT_EQ(uctables::prop_offsets[50], 5920u);
  EXPECT_EQ(uctables::kPropRangeWords, 5920u);
  ASSERT_EQ(std::size(uctables::prop_ranges), 5920u);

  // Exactly Cn (13) and 40-45 hold no ranges; the others follow each other in property order.
  const std::set<int> empty = {13, 40, 41, 42, 43, 44, 45};
  // Offset at which the next property that has ranges must begin. It moves on to the end of each
  // list, so a gap or an overlap between two lists shows up at the following property.
  uint32_t next = 0;
  for (int p = 0; p < 50; p++) {
    uint32_t off = uctables::prop_offsets[p];
    if (empty.count(p)) {
      // 0xFFFF marks a property without ranges. It is no position in prop_ranges, so the running
      // offset stays as it is.
      EXPECT_EQ(off, 0xFFFFu) << p;
      continue;
    }
    EXPECT_EQ(off, next) << p;
    // The end of a list is the offset of the next property that has ranges, so markers have to be
    // stepped over: for property 39 the search passes 40 to 45 and stops at 46. It stops at 50 at
    // the latest, where the closing word stands.
    int q = p + 1;
    while (q < 50 && uctables::prop_offsets[q] == 0xFFFF) q++;
    uint32_t end = uctables::prop_offsets[q];
    ASSERT_GT(end, off) << p;
    // Ranges are pairs of words. With an odd length the loop below would take the first word of
    // the next property as the end of a range.
    ASSERT_EQ((end - off) % 2, 0u) << p;
    for (uint32_t w = off; w < end; w += 2) {
      // A range of a single code point has the same value in both words.
      EXPECT_LE(uctables::prop_ranges[w], uctables::prop_ranges[w + 1]) << p;
      if (w > off) {
        // The word at w - 1 is the last code of the range before. The new range must leave at
        // least one code out between them, so 0x41-0x5A followed by 0x5B-0x60 would fail; such
        // neighbours have to be stored as one range.
        EXPECT_GT(uctables::prop_ranges[w], uctables::prop_ranges[w - 1] + 1) << p;
      }
    }
    next = end;
  }
  // The last list ends exactly at the size of the table, so no words are left that belong to no
  // property.
  EXPECT_EQ(next, 5920u);
}

TEST(UcTables, CaseTableCountsAndOrder) {
  // Entries have three words and lie in three blocks. Only two lengths are stored; the third
  // follows from the total: 1504 - 745 - 755 = 4.
  EXPECT_EQ(uctables::case_len[0], 745u);
  EXPECT_EQ(uctables::case_len[1], 755u);
  EXPECT_EQ(uctables::kCaseEntries, 1504u);
  ASSERT_EQ(std::size(uctables::case_map), 1504u * 3);
  // Borders of the blocks, counted in entries. Codes ascend only within a block, so the loop
  // starts at the second entry of each one and never compares across a border.
  const uint32_t starts[] = {0, 745, 1500, 1504};
  for (int block = 0; block < 3; block++)
    for (uint32_t e = starts[block] + 1; e < starts[block + 1]; e++)
      EXPECT_LT(uctables::case_map[(e - 1) * 3], uctables::case_map[e * 3]) << e;
  // Block 3: the four characters with both mappings.
  Codes both;
  for (uint32_t e = 1500; e < 1504; e++) both.push_back(uctables::case_map[e * 3]);
  EXPECT_EQ(both, (Codes{0x01C5, 0x01C8, 0x01CB, 0x01F2}));
}

// One decomposition table with the figures expected of it, so that the canonical and the
// compatibility table go through the same checks.
struct DecompTable {
  const char *name;
  // Pairs of words, a code point and the offset of its mapping in map, followed by one closing
  // word at index node_words.
  const uint32_t *nodes;
  uint32_t node_words;
  const uint32_t *map;
  uint32_t map_size;
  uint32_t characters, code_points, longest;
  // Returns 1 and sets the length and the start of the mapping, or returns 0 when the code point
  // has none.
  int (*lookup)(uint32_t, uint32_t *, const uint32_t **);
};

class UcDecompTables : public ::testing::TestWithParam<DecompTable> {};

TEST_P(UcDecompTables, CountsOrderAndFullExpansion) {
  const DecompTable &t = GetParam();
  EXPECT_EQ(t.node_words, t.characters * 2);
  EXPECT_EQ(t.map_size, t.code_points);
  EXPECT_EQ(t.nodes[t.node_words], t.map_size);  // the closing word
  uint32_t longest = 0;
  for (uint32_t w = 0; w < t.node_words; w += 2) {
    // A mapping ends where that of the next pair starts, which is word w + 3. The last pair has no
    // successor and takes the closing word instead.
    uint32_t end = w + 2 < t.node_words ? t.nodes[w + 3] : t.nodes[t.node_words];
    // No mapping may be empty. This has to stop the test, because the unsigned subtraction in the
    // next statement would wrap to a huge length if the offsets ran backwards.
    ASSERT_LT(t.nodes[w + 1], end) << std::hex << t.nodes[w];
    longest = std::max(longest, end - t.nodes[w + 1]);
    if (w > 0) {
      // Strict order also means that no character has two entries.
      EXPECT_LT(t.nodes[w - 2], t.nodes[w]);
    }
    // Syllables from U+AC00 to U+D7A3 are split by ucdecomp_hangul and must not appear here as
    // well.
    EXPECT_FALSE(t.nodes[w] >= 0xAC00 && t.nodes[w] <= 0xD7A3) << "Hangul syllable in table";
  }
  EXPECT_EQ(longest, t.longest);
  // No mapped code point has a mapping of the same table.
  for (uint32_t k = 0; k < t.map_size; k++) {
    uint32_t n;
    const uint32_t *m;
    // One look-up therefore gives the whole expansion and needs no repetition: U+1FD3 leads
    // straight to its three code points. Only the return value matters here, so n and m are not
    // read.
    EXPECT_EQ(t.lookup(t.map[k], &n, &m), 0) << std::hex << t.map[k];
  }
}

INSTANTIATE_TEST_SUITE_P(
    Both, UcDecompTables,
    ::testing::Values(DecompTable{"canonical", uctables::dcmp_nodes, uctables::kDcmpNodeWords,
                                  uctables::dcmp_map, uctables::kDcmpMapSize, 1926, 3247, 4,
                                  ucdecomp},
                      DecompTable{"compatibility", uctables::kdcmp_nodes,
                                  uctables::kKdcmpNodeWords, uctables::kdcmp_map,
                                  uctables::kKdcmpMapSize, 5143, 8222, 18, uckdecomp}),
    [](const auto &info) { return std::string(info.param.name); });

// A compatibility look-up can rely on this one table because the canonical characters are in it
// too. Only their presence is checked, since the mappings may differ: U+1E9B gives 017F 0307
// canonically but 0073 0307 here.
TEST(UcTables, CompatibilityTableHoldsEveryCanonicalCharacter) {
  for (uint32_t w = 0; w < uctables::kDcmpNodeWords; w += 2) {
    uint32_t n;
    const uint32_t *m;
    EXPECT_EQ(uckdecomp(uctables::dcmp_nodes[w], &n, &m), 1) << std::hex << uctables::dcmp_nodes[w];
  }
}

TEST(UcTables, CompositionTableCountsAndOrder) {
  // An entry has four words: the composite, the number of code points it is made of, and the two
  // code points themselves.
  ASSERT_EQ(uctables::kCompWords, 921u * 4);
  for (uint32_t w = 0; w < uctables::kCompWords; w += 4) {
    EXPECT_EQ(uctables::comp[w + 1], 2u);
    if (w > 0) {
      const uint32_t *a = &uctables::comp[w - 4], *b = &uctables::comp[w];
      // Entries are sorted by the pair, first code before second, and not by the composite. As the
      // order is strict, no pair can have two composites.
      EXPECT_TRUE(a[2] < b[2] || (a[2] == b[2] && a[3] < b[3])) << std::hex << b[0];
    }
    // Each pair is the composite's own canonical mapping, one level deep.
    uint32_t composite;
    EXPECT_EQ(uccomp(uctables::comp[w + 2], uctables::comp[w + 3], &composite), 1);
    EXPECT_EQ(composite, uctables::comp[w]);
  }
}

TEST(UcTables, CombiningClassTableCountsAndOrder) {
  // Three words for each range: first code, last code and combining class.
  ASSERT_EQ(uctables::kCmclWords, 163u * 3);
  for (uint32_t w = 0; w < uctables::kCmclWords; w += 3) {
    EXPECT_LE(uctables::cmcl[w], uctables::cmcl[w + 1]);
    // Class 0 is not stored. uccombining_class answers 0 for a code outside the ranges, as for
    // U+0041.
    EXPECT_GE(uctables::cmcl[w + 2], 1u);
    EXPECT_LE(uctables::cmcl[w + 2], 240u);
    if (w > 0) {
      // Word w - 2 is the last code of the range before. Ranges must not overlap, but they may
      // touch, since neighbours can differ in class.
      EXPECT_LT(uctables::cmcl[w - 2], uctables::cmcl[w]);
    }
  }
}

TEST(UcTables, NumberTableCountsAndOrder) {
  // Nodes are pairs of a code point and an index into num_vals; the values are pairs of numerator
  // and denominator. Characters with equal values share one pair, which is why 533 nodes need only
  // 84 values.
  ASSERT_EQ(uctables::kNumWords, 533u * 2);
  ASSERT_EQ(uctables::kNumVals, 84u * 2);
  std::set<std::pair<int, int>> values;
  for (uint32_t w = 0; w < uctables::kNumVals; w += 2)
    values.insert({uctables::num_vals[w], uctables::num_vals[w + 1]});
  EXPECT_EQ(values.size(), 84u);  // each value is stored once
  for (uint32_t w = 0; w < uctables::kNumWords; w += 2) {
    if (w > 0) {
      EXPECT_LT(uctables::num_nodes[w - 2], uctables::num_nodes[w]);
    }
    // The index counts words, not pairs, so it must be even to land on a numerator. Together with
    // the bound of 168 this keeps the denominator inside too: the highest index possible is 166,
    // with its denominator at 167.
    EXPECT_EQ(uctables::num_nodes[w + 1] % 2, 0u);
    EXPECT_LT(uctables::num_nodes[w + 1], uctables::kNumVals);
  }
}

// ---- Properties ------------------------------------------------------------------------------

struct PropCase {
  // The selection takes two masks because 50 properties do not fit into 32 bits.
  uint32_t code, mask1, mask2;
  int expected;
};

class UcIsProp : public ::testing::TestWithParam<PropCase> {};

// One match in either mask is enough: 'a' with UC_LU and UC_CP gives 1 through the second mask
// alone. Two empty masks select nothing and give 0.
TEST_P(UcIsProp, AnswersForTheSelectedProperties) {
  auto c = GetParam();
  EXPECT_EQ(ucisprop(c.code, c.mask1, c.mask2), c.expected)
      << std::hex << c.code << " " << c.mask1 << " " << c.mask2;
}

// U+0378 is unassigned, yet UC_CN answers 0 for it because that property holds no ranges; the 0
// for UC_CP is what tells it apart from assigned characters.
INSTANTIATE_TEST_SUITE_P(
    Cases, UcIsProp,
    ::testing::Values(
        PropCase{'A', 0x4000, 0, 1}, PropCase{'A', 0, 0, 0}, PropCase{0x0300, 1, 0, 1},
        PropCase{0x10400, 0x800, 0, 1}, PropCase{'a', UC_LU, 0, 0}, PropCase{'a', UC_LL, 0, 1},
        PropCase{0x01C5, UC_LT, 0, 1}, PropCase{'5', UC_ND, 0, 1}, PropCase{' ', UC_ZS, 0, 1},
        PropCase{' ', 0, UC_WS, 1}, PropCase{0x05D0, UC_R, 0, 1}, PropCase{0x0627, 0, UC_AL, 1},
        PropCase{0x0300, 0, UC_ON, 1},   // NSM counts as ON
        PropCase{0x200B, 0, UC_ON, 1},   // BN counts as ON
        PropCase{0x202A, 0, UC_ON, 1},   // LRE counts as ON
        PropCase{0x00C0, 0, UC_CM, 1}, PropCase{0x00A0, 0, UC_CM, 0},
        PropCase{0xAC00, 0, UC_CM, 0},   // Hangul syllables are decomposed by rule
        PropCase{0x0041, 0, UC_CP, 1}, PropCase{0x0378, 0, UC_CP, 0},
        PropCase{0xE000, UC_CO, 0, 1}, PropCase{0xE000, 0, UC_CP, 0},
        PropCase{0xD800, 0, UC_CP, 0}, PropCase{0x00AB, 0, UC_PI, 1},
        PropCase{0x00BB, 0, UC_PF, 1}, PropCase{0x0378, UC_CN, 0, 0},
        PropCase{0x2A6D6, UC_LO, 0, 1},  // the last ideograph of the supplementary range
        PropCase{0x10FFFF, UC_OS, 0, 1}, PropCase{0xFFFF, UC_OS, 0, 0},
        PropCase{0x10FFFD, UC_CO, 0, 1},
        // A mask with several bits answers for any of them.
        PropCase{'a', UC_LU | UC_LL, 0, 1}, PropCase{'a', UC_LU, UC_CP, 1},
        PropCase{0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0}),
    [](const auto &info) {
      // Several rows share a code point, and GoogleTest needs unique names within a suite, so both
      // masks go into the name.
      const PropCase &c = info.param;
      return vds_test::CaseName(vds_test::Hex(c.code), "mask", vds_test::Hex(c.mask1),
                                vds_test::Hex(c.mask2));
    });

// ---- Case mappings ---------------------------------------------------------------------------

struct CaseCase {
  uint32_t code;
  uint32_t (*map)(uint32_t);
  uint32_t expected;
  // Names the mapping in messages and test names, where a function pointer would say nothing. It
  // has to agree with map.
  const char *what;
};

class UcCase : public ::testing::TestWithParam<CaseCase> {};

// A code without the mapping asked for comes back unchanged, so callers need no separate test for
// "not found".
TEST_P(UcCase, MapsSimpleCase) {
  auto c = GetParam();
  EXPECT_EQ(c.map(c.code), c.expected) << c.what << " of " << std::hex << c.code;
}

// The digraph U+01C4 (upper), U+01C5 (title) and U+01C6 (lower) is tried in several directions
// because its title form differs from its upper form. U+2160 staying as it is under uctolower
// explains a normaliser case: folding leaves it alone, and decomposition then gives a capital I,
// 49.
INSTANTIATE_TEST_SUITE_P(
    Cases, UcCase,
    ::testing::Values(
        CaseCase{0x212A, uctolower, 0x006B, "lower"}, CaseCase{0x0130, uctolower, 0x0069, "lower"},
        CaseCase{0x0131, uctoupper, 0x0049, "upper"}, CaseCase{0x00DF, uctoupper, 0x00DF, "upper"},
        CaseCase{0x01C6, uctoupper, 0x01C4, "upper"}, CaseCase{0x01C6, uctotitle, 0x01C5, "title"},
        CaseCase{0x01C5, uctoupper, 0x01C4, "upper"}, CaseCase{0x01C5, uctolower, 0x01C6, "lower"},
        CaseCase{0x01C5, uctotitle, 0x01C5, "title"}, CaseCase{0x01C4, uctotitle, 0x01C5, "title"},
        CaseCase{0x1F88, uctolower, 0x1F88, "lower"}, CaseCase{0x1F88, uctoupper, 0x1F88, "upper"},
        CaseCase{0x1F88, uctotitle, 0x1F88, "title"}, CaseCase{0x1F80, uctotitle, 0x1F88, "title"},
        CaseCase{'A', uctolower, 'a', "lower"}, CaseCase{'a', uctoupper, 'A', "upper"},
        CaseCase{'a', uctotitle, 'A', "title"}, CaseCase{'A', uctotitle, 'A', "title"},
        CaseCase{'1', uctoupper, '1', "upper"},
        // Only letters of category Ll are mapped through the upper-only block, so U+0345
        // (Mn, in that block) keeps its code.
        CaseCase{0x0345, uctoupper, 0x0345, "upper"},
        CaseCase{0x00B5, uctoupper, 0x039C, "upper"}, CaseCase{0x03F2, uctoupper, 0x03A3, "upper"},
        CaseCase{0x03F2, uctotitle, 0x03A3, "title"}, CaseCase{0x0180, uctoupper, 0x0180, "upper"},
        CaseCase{0x10A0, uctolower, 0x10A0, "lower"}, CaseCase{0x2160, uctolower, 0x2160, "lower"},
        CaseCase{0xFF21, uctolower, 0xFF41, "lower"}, CaseCase{0x10400, uctolower, 0x10428, "lower"},
        CaseCase{0x10428, uctoupper, 0x10400, "upper"}),
    [](const auto &info) {
      return vds_test::CaseName(info.param.what, vds_test::Hex(info.param.code));
    });

// ---- Decompositions --------------------------------------------------------------------------

Codes Mapping(int (*lookup)(uint32_t, uint32_t *, const uint32_t **), uint32_t code) {
  uint32_t n = 0;
  const uint32_t *m = nullptr;
  // An empty list stands for "no mapping". This is unambiguous, as the table test refuses mappings
  // of length zero.
  if (!lookup(code, &n, &m)) return {};
  // The look-up hands out a pointer that is not freed here, unlike the arrays from the full
  // decompositions.
  return Codes(m, m + n);
}

struct DecompCase {
  uint32_t code;
  Codes canonical, compat;
};

class UcDecomp : public ::testing::TestWithParam<DecompCase> {};

TEST_P(UcDecomp, LooksUpOneCodePoint) {
  auto c = GetParam();
  EXPECT_EQ(Mapping(ucdecomp, c.code), c.canonical) << std::hex << c.code;
  EXPECT_EQ(Mapping(uckdecomp, c.code), c.compat) << std::hex << c.code;
}

// Some rows sit right beside the ends of the tables: U+009F and U+00BF come just before the first
// compatibility and the first canonical entry, and U+2FA1E just after the last.
INSTANTIATE_TEST_SUITE_P(
    Cases, UcDecomp,
    ::testing::Values(
        DecompCase{0x00C0, {0x0041, 0x0300}, {0x0041, 0x0300}},
        DecompCase{0x1E9B, {0x017F, 0x0307}, {0x0073, 0x0307}},
        DecompCase{0x00A0, {}, {0x0020}},
        DecompCase{0x2FA1D, {0x2A600}, {0x2A600}},  // the last entry
        DecompCase{0x00BF, {}, {}}, DecompCase{0x009F, {}, {}}, DecompCase{0x0000, {}, {}},
        DecompCase{0x2FA1E, {}, {}}, DecompCase{0xFFFFFFFF, {}, {}},
        DecompCase{0xAC00, {}, {}},  // Hangul syllables by rule only
        DecompCase{0x1E0A, {0x0044, 0x0307}, {0x0044, 0x0307}},
        DecompCase{0x1FD3, {0x03B9, 0x0308, 0x0301}, {0x03B9, 0x0308, 0x0301}},
        DecompCase{0x0344, {0x0308, 0x0301}, {0x0308, 0x0301}},
        DecompCase{0xFB01, {}, {0x0066, 0x0069}},
        DecompCase{0x3392, {}, {0x004D, 0x0048, 0x007A}},
        DecompCase{0x2126, {0x03A9}, {0x03A9}},
        // The five compatibility ideographs with their 3.2.0 mappings.
        DecompCase{0x2F868, {0x2136A}, {0x2136A}}, DecompCase{0x2F874, {0x5F33}, {0x5F33}},
        DecompCase{0x2F91F, {0x43AB}, {0x43AB}}, DecompCase{0x2F95F, {0x7AAE}, {0x7AAE}},
        DecompCase{0x2F9BF, {0x4D57}, {0x4D57}}, DecompCase{0xF951, {0x964B}, {0x964B}}),
    [](const auto &info) { return vds_test::Hex(info.param.code); });

TEST(UcDecompHangul, SplitsSyllablesIntoJamo) {
  struct Case {
    uint32_t code;
    Codes jamo;
  };
  // U+D7A3 is 11171 places after U+AC00. With 588 syllables for each leading consonant and 28 for
  // each vowel, that is consonant 18, vowel 20 and trailing 27, or 1112 1175 11C2. U+AC00 has
  // trailing index 0 and so yields only two jamo. U+ABFF and U+D7A4 lie just outside the block.
  for (const Case &c : {Case{0xAC00, {0x1100, 0x1161}}, Case{0xAC01, {0x1100, 0x1161, 0x11A8}},
                        Case{0xD7A3, {0x1112, 0x1175, 0x11C2}}, Case{0xABFF, {}},
                        Case{0xD7A4, {}}, Case{0x1100, {}}}) {
    // The caller provides the room, and a syllable can need three places.
    uint32_t n = 0, jamo[3] = {0, 0, 0};
    int found = ucdecomp_hangul(c.code, &n, jamo);
    EXPECT_EQ(found, c.jamo.empty() ? 0 : 1) << std::hex << c.code;
    if (found) {
      EXPECT_EQ(Codes(jamo, jamo + n), c.jamo) << std::hex << c.code;
    }
  }
}

struct FullDecompCase {
  Codes in, canonical, compat;
};

class UcFullDecomp : public ::testing::TestWithParam<FullDecompCase> {};

Codes Full(int (*decomp)(const uint32_t *, int, uint32_t **, int *, void *), const Codes &in) {
  uint32_t *out = nullptr;
  int outlen = 0;
  int n = decomp(in.data(), static_cast<int>(in.size()), &out, &outlen, nullptr);
  // The length is reported twice, and both reports must agree on failure as well, when they are
  // -1.
  EXPECT_EQ(n, outlen);
  // A failed call becomes a list that no case expects, so the comparison in the test fails instead
  // of reading a result that is not there.
  if (n < 0) return {0xDEAD};
  Codes result(out, out + n);
  // The array belongs to the caller and came from the default context, so it is released here once
  // its contents are copied.
  ber_memfree(out);
  return result;
}

TEST_P(UcFullDecomp, DecomposesInCanonicalOrder) {
  auto c = GetParam();
  EXPECT_EQ(Full(uccanondecomp, c.in), c.canonical);
  EXPECT_EQ(Full(uccompatdecomp, c.in), c.compat);
}

// In the first case U+1E0A gives 0044 0307, and the 0323 after it has class 220, below the 230 of
// 0307, so the two marks change places. In the case of U+1E69 the mark 0328 moves ahead of both
// marks that came out of the mapping.
INSTANTIATE_TEST_SUITE_P(
    Cases, UcFullDecomp,
    ::testing::Values(
        FullDecompCase{{0x1E0A, 0x0323}, {0x0044, 0x0323, 0x0307}, {0x0044, 0x0323, 0x0307}},
        FullDecompCase{{0xFB01}, {0xFB01}, {0x0066, 0x0069}},
        FullDecompCase{{0xAC01}, {0x1100, 0x1161, 0x11A8}, {0x1100, 0x1161, 0x11A8}},
        FullDecompCase{{0xD7A4}, {0xD7A4}, {0xD7A4}},
        // Equal classes keep their order; a starter stops the reordering.
        FullDecompCase{{0x0061, 0x0301, 0x0300, 0x0323}, {0x0061, 0x0323, 0x0301, 0x0300},
                       {0x0061, 0x0323, 0x0301, 0x0300}},
        FullDecompCase{{0x0301, 0x0061, 0x0323}, {0x0301, 0x0061, 0x0323},
                       {0x0301, 0x0061, 0x0323}},
        // Marks of a mapping are ordered among the marks that follow it.
        FullDecompCase{{0x1E69, 0x0328}, {0x0073, 0x0328, 0x0323, 0x0307},
                       {0x0073, 0x0328, 0x0323, 0x0307}},
        // A long mapping grows the result past twice the input.
        FullDecompCase{{0xFDFA},
                       {0xFDFA},
                       {0x0635, 0x0644, 0x0649, 0x0020, 0x0627, 0x0644, 0x0644, 0x0647, 0x0020,
                        0x0639, 0x0644, 0x064A, 0x0647, 0x0020, 0x0648, 0x0633, 0x0644, 0x0645}},
        FullDecompCase{{0x3392, 0x00C0, 'x'}, {0x3392, 0x0041, 0x0300, 'x'},
                       {0x004D, 0x0048, 0x007A, 0x0041, 0x0300, 'x'}}),
    [](const auto &info) {
      std::string name;
      for (uint32_t code : info.param.in) name += vds_test::Hex(code) + "_";
      return vds_test::CaseName(name);
    });

TEST(UcFullDecomp, EmptyInputIsRefused) {
  uint32_t dummy = 'a';
  // Both results start with values a failure must replace, so the checks below show that the call
  // really wrote them.
  uint32_t *out = &dummy;
  int outlen = 7;
  // Zero length gives the same -1 as exhausted memory. Code that may hold an empty sequence has to
  // handle it before calling.
  EXPECT_EQ(uccompatdecomp(&dummy, 0, &out, &outlen, nullptr), -1);
  EXPECT_EQ(outlen, -1);
  EXPECT_EQ(out, nullptr);
}

// ---- Composition -----------------------------------------------------------------------------

struct CompCase {
  Codes in, out;
};

class UcCanonComp : public ::testing::TestWithParam<CompCase> {};

TEST_P(UcCanonComp, ComposesInPlace) {
  auto c = GetParam();
  // The composition overwrites its input, so it works on a copy of the parameter.
  Codes s = c.in;
  int n = uccanoncomp(s.data(), static_cast<int>(s.size()));
  // A negative count would turn into an enormous size in the resize below.
  ASSERT_GE(n, 0);
  // Composition shortens the sequence; what lies behind the returned length is left over and must
  // not be compared.
  s.resize(static_cast<std::size_t>(n));
  EXPECT_EQ(s, c.out);
}

// Composition goes on from the result of the step before: 0061 0323 gives 1EA1, which with 0302
// gives 1EAD. For 0061 0304 0301 the first step gives 0101, which has no pair with 0301, so the
// mark stays. U+11A7 is one below the first trailing consonant and therefore joins nothing.
INSTANTIATE_TEST_SUITE_P(
    Cases, UcCanonComp,
    ::testing::Values(
        CompCase{{0x0044, 0x0323, 0x0307}, {0x1E0C, 0x0307}},
        CompCase{{0x0041, 0x030A}, {0x00C5}},
        CompCase{{0x0915, 0x093C}, {0x0915, 0x093C}},  // U+0958 is excluded
        CompCase{{0x1100, 0x1161, 0x11A8}, {0xAC01}},
        CompCase{{0xAC00, 0x11A7}, {0xAC00, 0x11A7}},
        CompCase{{0xAC00, 0x11A8}, {0xAC01}},
        CompCase{{0xAC01, 0x11A8}, {0xAC01, 0x11A8}},  // already has a trailing consonant
        CompCase{{0x1100, 0x0301, 0x1161}, {0x1100, 0x0301, 0x1161}},
        // Blocked by an intervening mark of the same class, not by one of a lower class.
        CompCase{{0x0061, 0x0301, 0x0301}, {0x00E1, 0x0301}},
        CompCase{{0x0061, 0x0323, 0x0302}, {0x1EAD}},
        CompCase{{0x0061, 0x0304, 0x0301}, {0x0101, 0x0301}},
        // A starter after an uncomposed mark is blocked from the earlier starter.
        CompCase{{0x0B47, 0x0300, 0x0B3E}, {0x0B47, 0x0300, 0x0B3E}},
        CompCase{{0x0B47, 0x0B3E}, {0x0B4B}},
        // A leading non-starter never composes; the non-starter pairs are never applied.
        CompCase{{0x0308, 0x0301}, {0x0308, 0x0301}},
        CompCase{{0x0F71, 0x0F72}, {0x0F71, 0x0F72}},
        CompCase{{0x0061}, {0x0061}}),
    [](const auto &info) {
      std::string name;
      for (uint32_t code : info.param.in) name += vds_test::Hex(code) + "_";
      return vds_test::CaseName(name);
    });

TEST(UcComp, LooksUpPairs) {
  // The composite is examined only after a return of 1; after 0 the tests do not look at it.
  uint32_t composite = 0;
  EXPECT_EQ(uccomp(0x0041, 0x0300, &composite), 1);
  EXPECT_EQ(composite, 0x00C0u);
  EXPECT_EQ(uccomp(0x0308, 0x0301, &composite), 1);  // kept, though never applied
  EXPECT_EQ(composite, 0x0344u);
  EXPECT_EQ(uccomp(0x0915, 0x093C, &composite), 0);
  EXPECT_EQ(uccomp(0x1100, 0x1161, &composite), 0);  // Hangul by rule only
  EXPECT_EQ(uccomp(0x0041, 0x0041, &composite), 0);
  EXPECT_EQ(uccomp(0, 0, &composite), 0);
  // The lowest and highest possible pairs must both end the search without a match.
  EXPECT_EQ(uccomp(0xFFFFFFFF, 0xFFFFFFFF, &composite), 0);
}

TEST(UcCompHangul, ComposesJamoSequences) {
  // The first three jamo make U+AC01. The next two make U+AC1C, as the second vowel lies 28 places
  // after U+AC00. The last vowel has no leading consonant before it and stays, so seven codes
  // become four.
  Codes s = {0x1100, 0x1161, 0x11A8, 0x1100, 0x1162, 'x', 0x1161};
  int n = uccomp_hangul(s.data(), static_cast<int>(s.size()));
  s.resize(static_cast<std::size_t>(n));
  EXPECT_EQ(s, (Codes{0xAC01, 0xAC1C, 'x', 0x1161}));
}

// ---- Classes and numbers ---------------------------------------------------------------------

TEST(UcCombiningClass, LooksUpRanges) {
  struct Case {
    uint32_t code;
    unsigned cl;
  };
  // U+0300 and U+0301 share a class, U+1D1AA lies beyond 16 bits, and the two extreme codes fall
  // outside the ranges and give 0.
  for (Case c : {Case{0x0301, 230}, Case{0x0323, 220}, Case{0x0041, 0}, Case{0x1D1AA, 230},
                 Case{0x0300, 230}, Case{0x0345, 240}, Case{0x093C, 7}, Case{0x0F71, 129},
                 Case{0x0000, 0}, Case{0xFFFFFFFF, 0}})
    EXPECT_EQ(uccombining_class(c.code), c.cl) << std::hex << c.code;
}

TEST(UcNumbers, LooksUpValuesAndDigits) {
  struct Case {
    uint32_t code;
    int numerator, denominator, digit;
  };
  // -111 stands for "no value". A plain negative number could not, because U+0F33 is worth -1/2.
  // Having a number does not make a character a digit: U+00BD and U+216F have values but give -111
  // as digits, while the superscript U+00B2 counts as the digit 2.
  for (Case c : {Case{'0', 0, 1, 0}, Case{'2', 2, 1, 2}, Case{0x00BD, 1, 2, -111},
                 Case{0x0F33, -1, 2, -111}, Case{0x216F, 1000, 1, -111},
                 Case{0x2182, 10000, 1, -111}, Case{0x0664, 4, 1, 4}, Case{0x00B2, 2, 1, 2},
                 Case{'A', -111, -111, -111}, Case{0x4E00, -111, -111, -111}}) {
    UcNumber num = ucgetnumber(c.code);
    EXPECT_EQ(num.numerator, c.numerator) << std::hex << c.code;
    EXPECT_EQ(num.denominator, c.denominator) << std::hex << c.code;
    EXPECT_EQ(ucgetdigit(c.code), c.digit) << std::hex << c.code;
    UcNumber looked = {7, 7};
    // ucgetnumber reports a missing value inside the record, whereas this look-up reports it by
    // its return value; the two must agree.
    EXPECT_EQ(ucnumber_lookup(c.code, &looked), c.numerator != -111 ? 1 : 0);
  }
}

TEST(UcData, LoadAndUnloadDoNothing) {
  // A path that does not exist and a null path both succeed, because the character data does not
  // come from files at run time.
  EXPECT_EQ(ucdata_load("/nonexistent", 0x7F), 0);
  EXPECT_EQ(ucdata_reload(nullptr, 0x7F), 0);
  ucdata_unload(0x7F);
  // Look-ups must still work after everything has been unloaded.
  EXPECT_EQ(uctolower('A'), uint32_t{'a'});
}

}  // namespace
