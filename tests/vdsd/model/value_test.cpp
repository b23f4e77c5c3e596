// Asserted values, lookups in bare arrays, the value sort with its duplicate detection, and
// the comparison of values with index prefixes.
#include "model/value.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "case_name.h"
#include "model/ordered_value.h"
#include "model_fixture.h"

namespace {

using model_test::Bv;
using model_test::ModelTable;
using model_test::ModelTest;
using model_test::Str;
using model_test::Texts;
using ::testing::AnyOf;

// Value arrays over texts that outlive them, with their twins when given.
struct Arrays {
  // The bervals are built from the object's own copy of the texts, so callers may pass a temporary
  // vector. The null berval at the end is the terminator that readers of a bare array stop at.
  explicit Arrays(const std::vector<std::string> &texts) : texts_(texts) {
    for (const std::string &t : texts_) vals.push_back(Bv(t));
    vals.push_back({0, nullptr});
  }
  // Twins run parallel to the values: nvals[i] is the normalized form of vals[i], so both lists
  // must have the same length.
  Arrays(const std::vector<std::string> &texts, const std::vector<std::string> &norms)
      : Arrays(texts) {
    norms_ = norms;
    for (const std::string &t : norms_) nvals.push_back(Bv(t));
    nvals.push_back({0, nullptr});
  }
  // An attribute record over the arrays (a_nvals the values when there are no twins).
  Attribute Record(AttributeDescription *ad) {
    // The record borrows the vectors' storage. Sorting it therefore reorders vals and nvals in
    // place, and it must not outlive the Arrays object or be released as an attribute that owns
    // its values.
    Attribute a{};
    a.a_desc = ad;
    a.a_vals = vals.data();
    // Pointing a_nvals at the values themselves is how an attribute says it has no separate
    // normalized array.
    a.a_nvals = nvals.empty() ? vals.data() : nvals.data();
    // The count leaves out the terminating null berval.
    a.a_numvals = static_cast<std::uint32_t>(texts_.size());
    return a;
  }
  std::vector<berval> vals, nvals;

 private:
  std::vector<std::string> texts_, norms_;
};

// ---- Asserted values ---------------------------------------------------------------------------

struct AssertedCase {
  const char *name;
  const char *rule;  // nullptr: none
  const char *value;
  int rc;
  const char *out_or_text;  // the normalized value, or the failure's text
};
using Asserted = ModelTable<AssertedCase>;

TEST_P(Asserted, ValidatedAndNormalizedForTheRule) {
  const AssertedCase &c = GetParam();
  MatchingRule *mr = c.rule != nullptr ? mr_find(c.rule) : nullptr;
  berval in = Bv(c.value), out{0, nullptr};
  const char *text = nullptr;
  const int rc =
      asserted_value_validate_normalize(Ad("cn"), mr, VDS_MR_EQUALITY, &in, &out, &text, memctx_);
  EXPECT_EQ(rc, c.rc);
  if (rc == 0) {
    EXPECT_EQ(Str(out), c.out_or_text);
    // The result must come from the caller's memory context, even for a rule that has nothing to
    // normalize and merely copies the value.
    EXPECT_EQ(vds_sl_context(out.bv_val), memctx_);
  } else {
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, c.out_or_text);
  }
}

// A missing rule is refused with 18 before the value is looked at. Otherwise the value is checked
// by its syntax and then normalized. For DNs the check is the pretty step, which refuses
// "cn=a+cn=b" because one RDN names the same type twice, while "CN=A+SN=B,DC=X" passes and comes
// out in lower case. A value that breaks the syntax gives 21 with the same text whichever check
// refuses it.
INSTANTIATE_TEST_SUITE_P(
    Values, Asserted,
    ::testing::Values(AssertedCase{"no_rule", nullptr, "x", 18, "inappropriate matching request"},
                      AssertedCase{"normalized", "caseIgnoreMatch", "  Foo   Bar ", 0, "foo bar"},
                      AssertedCase{"refused_by_syntax", "caseIgnoreMatch", "\xff", 21,
                                   "value does not conform to assertion syntax"},
                      AssertedCase{"prettied_then_normalized", "distinguishedNameMatch",
                                   "CN=A+SN=B,DC=X", 0, "cn=a+sn=b,dc=x"},
                      AssertedCase{"refused_by_pretty", "distinguishedNameMatch", "cn=a+cn=b", 21,
                                   "value does not conform to assertion syntax"},
                      AssertedCase{"copied_without_normalizer", "integerMatch", "42", 0, "42"},
                      AssertedCase{"integer_refused", "integerMatch", "4x2", 21,
                                   "value does not conform to assertion syntax"}),
    vds_test::ByName());

TEST_F(ModelTest, AssertedValuesNeedUsableRulesAndSyntaxes) {
  berval in = Bv("-"), out{0, nullptr};
  const char *text = nullptr;
  // The rule is copied, as are the syntax and rules below, so that clearing a member does not
  // alter the registered schema that other tests use.
  MatchingRule no_match = *mr_find("caseIgnoreMatch");
  no_match.smr_match = nullptr;
  EXPECT_EQ(asserted_value_validate_normalize(nullptr, &no_match, 0, &in, &out, &text, nullptr),
            18);
  EXPECT_STREQ(text, "requested matching rule not supported");

  Syntax bare = *syn_find(MT_SYN_DS);
  // With neither a validator nor a pretty function there is no way to check the value, so the
  // request is refused with 18 and not let through unchecked.
  bare.ssyn_validate = nullptr;
  bare.ssyn_pretty = nullptr;
  MatchingRule no_syntax = *mr_find("caseIgnoreMatch");
  no_syntax.smr_syntax = &bare;
  EXPECT_EQ(asserted_value_validate_normalize(nullptr, &no_syntax, 0, &in, &out, &text, nullptr),
            18);
  EXPECT_STREQ(text, "inappropriate matching request");

  // "-" is a valid string for this rule's syntax, so the failure arises in the normalizer, and it
  // carries a text different from that of a syntax error.
  MatchingRule refusing = *mr_find("caseIgnoreMatch");
  refusing.smr_normalize = telephoneNumberNormalize;  // nothing is left of "-"
  EXPECT_EQ(asserted_value_validate_normalize(nullptr, &refusing, 0, &in, &out, &text, nullptr),
            21);
  EXPECT_STREQ(text, "unable to normalize value for matching");
}

TEST_F(ModelTest, FindingInABareArray) {
  Arrays norms({"alice", "bob"});
  // The two flag words differ in how the value passed in is treated. Under normalized, " BOB " is
  // compared as it stands and missed with 16; under asserted it is first normalized to "bob" and
  // found. For the same reason only asserted can report 21 for bytes that do not normalize.
  const unsigned normalized = 0x10D, asserted = 0x10B;
  berval bob = Bv("bob"), upper = Bv(" BOB "), carl = Bv("carl"), bad = Bv("\xff");
  EXPECT_EQ(value_find_ex(Ad("cn"), normalized, norms.vals.data(), &bob, memctx_), 0);
  EXPECT_EQ(value_find_ex(Ad("cn"), asserted, norms.vals.data(), &upper, memctx_), 0);
  EXPECT_EQ(value_find_ex(Ad("cn"), normalized, norms.vals.data(), &upper, memctx_), 16);
  EXPECT_EQ(value_find_ex(Ad("cn"), normalized, norms.vals.data(), &carl, memctx_), 16);
  EXPECT_EQ(value_find_ex(Ad("cn"), asserted, norms.vals.data(), &bad, memctx_), 21);
  // No equality rule: 18 before any normalisation is tried.
  EXPECT_EQ(value_find_ex(Ad("noEquality"), asserted, norms.vals.data(), &bad, memctx_), 18);
}

// ---- The value sort ----------------------------------------------------------------------------

TEST_F(ModelTest, OneValueIsLeftAlone) {
  Arrays one({"x"});
  Attribute a = one.Record(Ad("sortedName"));
  // An odd start value shows that dup is not touched when there is nothing to compare.
  int dup = -7;
  EXPECT_EQ(vds_sort_vals(&a, &text_, &dup, memctx_), 0);
  EXPECT_EQ(dup, -7);
}

TEST_F(ModelTest, SortedTypesAreReorderedWithTheirTwins) {
  Arrays sorted_type({"B", "A", "C"}, {"b", "a", "c"});
  Attribute a = sorted_type.Record(Ad("sortedName"));
  int dup = -1;
  EXPECT_EQ(vds_sort_vals(&a, &text_, &dup, memctx_), 0);
  EXPECT_EQ(Texts(a.a_vals), (std::vector<std::string>{"A", "B", "C"}));
  EXPECT_EQ(Texts(a.a_nvals), (std::vector<std::string>{"a", "b", "c"}));

  // For a type that is not kept sorted the call only looks for duplicates, so both arrays must
  // come back in the order given.
  Arrays plain_type({"B", "A", "C"}, {"b", "a", "c"});
  Attribute p = plain_type.Record(Ad("cn"));
  EXPECT_EQ(vds_sort_vals(&p, &text_, &dup, memctx_), 0);
  EXPECT_EQ(Texts(p.a_vals), (std::vector<std::string>{"B", "A", "C"}));
  EXPECT_EQ(Texts(p.a_nvals), (std::vector<std::string>{"b", "a", "c"}));
  EXPECT_EQ(dup, -1);

  // A modification's values without twins sort on the values themselves.
  Arrays mod({"z", "x", "y"});
  EXPECT_EQ(
      vds_sort_value_arrays(Ad("sortedName"), mod.vals.data(), nullptr, 3, &text_, &dup, memctx_),
      0);
  EXPECT_EQ(Texts(mod.vals.data()), (std::vector<std::string>{"x", "y", "z"}));
}

// Values v00 ... v(n-1) in a scrambled order, of which two positions hold the same value.
struct DuplicateCase {
  const char *name;
  int count;
  int first;
  int second;
};
using Duplicates = ModelTable<DuplicateCase>;

// Multiplying by 37 modulo count visits each number once as long as count is not a multiple of the
// prime 37: for 8 the order is 0, 5, 2, 7, 4, 1, 6, 3. A count of 37 would make all texts equal.
// Starting at 1000 keeps the digits at four, so text order is numeric order.
std::vector<std::string> Scrambled(int count) {
  std::vector<std::string> texts;
  for (int i = 0; i < count; ++i) texts.push_back("v" + std::to_string(1000 + (i * 37) % count));
  return texts;
}

TEST_P(Duplicates, AreFoundWhereverTheyStand) {
  const DuplicateCase &c = GetParam();
  std::vector<std::string> texts = Scrambled(c.count);
  // Overwriting one text makes exactly one pair. With 50 values, position 24 holds v1038 and
  // position 25 held v1025, which becomes v1038 too.
  texts[c.second] = texts[c.first];
  Arrays arrays(texts);
  Attribute a = arrays.Record(Ad("sortedName"));
  int dup = -1;
  EXPECT_EQ(vds_sort_vals(&a, &text_, &dup, memctx_), 20);
  // Either position of the pair is a right answer, as which one is met first depends on the path
  // of the sort. It refers to the order passed in.
  EXPECT_THAT(dup, AnyOf(c.first, c.second));
  EXPECT_EQ(Texts(a.a_vals), texts);  // nothing is reordered
}

INSTANTIATE_TEST_SUITE_P(Values, Duplicates,
                         ::testing::Values(DuplicateCase{"first_and_last_of_three", 3, 0, 2},
                                           DuplicateCase{"neighbours_of_three", 3, 1, 2},
                                           DuplicateCase{"ends_of_eight", 8, 0, 7},
                                           DuplicateCase{"ends_of_nine", 9, 0, 8},
                                           DuplicateCase{"middle_of_nine", 9, 4, 5},
                                           DuplicateCase{"ends_of_fifty", 50, 0, 49},
                                           DuplicateCase{"pivot_of_fifty", 50, 24, 25},
                                           DuplicateCase{"apart_in_fifty", 50, 3, 41},
                                           DuplicateCase{"late_in_two_hundred", 200, 150, 199}),
                         vds_test::ByName());

TEST_F(ModelTest, LargeArraysComeOutSorted) {
  for (int count : {9, 10, 17, 64, 257}) {
    for (int order = 0; order < 3; ++order) {
      std::vector<std::string> texts = Scrambled(count);
      if (order == 1) std::sort(texts.begin(), texts.end());
      // Sorting through reverse iterators leaves the texts descending, so each size is tried
      // scrambled, ascending and descending.
      if (order == 2) std::sort(texts.rbegin(), texts.rend());
      Arrays arrays(texts);
      Attribute a = arrays.Record(Ad("sortedName"));
      int dup = -1;
      ASSERT_EQ(vds_sort_vals(&a, &text_, &dup, memctx_), 0) << count << " " << order;
      std::vector<std::string> expected = texts;
      std::sort(expected.begin(), expected.end());
      EXPECT_EQ(Texts(a.a_vals), expected) << count << " " << order;
    }
  }
}

// Permutations of distinct values in many shapes: none may be taken for a duplicate (the
// partition's downward scan must not compare the pivot with itself).
TEST_F(ModelTest, DistinctValuesAreNeverDuplicates) {
  // The fixed seed makes the 300 rounds repeat exactly, so a failing round number can be
  // reproduced.
  unsigned seed = 12345;
  // Each call steps the seed, with unsigned wraparound intended, and yields bits 8 to 23. The
  // lowest bits are dropped because they repeat with very short periods in such a generator.
  auto next = [&seed] { return seed = seed * 1103515245u + 12345u, (seed >> 8) & 0xffff; };
  for (int round = 0; round < 300; ++round) {
    // Gives 9 to 60 values.
    const int count = 9 + static_cast<int>(next() % 52);
    std::vector<std::string> texts;
    for (int i = 0; i < count; ++i) texts.push_back("v" + std::to_string(10000 + i));
    // A Fisher-Yates shuffle from the end: position i is swapped with one from 0 to i, so the
    // texts are permuted and stay distinct.
    for (int i = count - 1; i > 0; --i) std::swap(texts[i], texts[next() % (i + 1)]);
    Arrays arrays(texts);
    Attribute a = arrays.Record(Ad("sortedName"));
    int dup = -1;
    ASSERT_EQ(vds_sort_vals(&a, &text_, &dup, memctx_), 0) << round << ": dup " << dup;
    EXPECT_TRUE(std::is_sorted(a.a_vals, a.a_vals + count,
                               [](const berval &x, const berval &y) { return Str(x) < Str(y); }));
  }
}

// In the first pair the values differ in case but their twins are equal, which is a duplicate: the
// comparison works on the normalized values. "person" and "persons" share six bytes and are told
// apart by length.
TEST_F(ModelTest, ObjectClassValuesCompareByLengthThenBytes) {
  Arrays same({"Person", "PERSON"}, {"person", "person"});
  Attribute a = same.Record(vds_schema.si_ad_objectClass);
  int dup = -1;
  EXPECT_EQ(vds_sort_vals(&a, &text_, &dup, memctx_), 20);
  Arrays different({"person", "persons", "top"});
  Attribute b = different.Record(vds_schema.si_ad_objectClass);
  EXPECT_EQ(vds_sort_vals(&b, &text_, &dup, memctx_), 0);
}

// Writes a plausible nonzero match before failing, so the error can be noticed only through the
// return code.
int failing_match(int *match, vds_mask_t, Syntax *, MatchingRule *, berval *, void *) {
  *match = 1;
  return 80;
}

TEST_F(ModelTest, AFailingComparisonLeavesTheInputOrder) {
  AttributeType *at = at_find("sortedName");
  MatchingRule failing = *at->sat_equality;
  failing.smr_match = failing_match;
  MatchingRule *saved = at->sat_equality;
  // The type is shared with the rest of the program and now points to a rule on this stack frame,
  // so it has to be put back before returning. The checks in between are EXPECTs for that reason:
  // a failing ASSERT would leave the function early and skip the restore.
  at->sat_equality = &failing;
  Arrays arrays({"c", "a", "b"});
  Attribute a = arrays.Record(Ad("sortedName"));
  int dup = -1;
  EXPECT_EQ(vds_sort_vals(&a, &text_, &dup, memctx_), 80);
  EXPECT_EQ(Texts(a.a_vals), (std::vector<std::string>{"c", "a", "b"}));
  at->sat_equality = saved;
}

// ---- Index prefixes ----------------------------------------------------------------------------

struct OrderedCase {
  const char *name;
  const char *desc;  // nullptr: no description and no rule
  unsigned flags;
  const char *value;
  const char *asserted;
  bool equal;
};
using OrderedMatch = ModelTable<OrderedCase>;

TEST_P(OrderedMatch, HonoursIndexPrefixes) {
  const OrderedCase &c = GetParam();
  AttributeDescription *ad = c.desc != nullptr ? Ad(c.desc) : nullptr;
  // The rule comes from the described type, so rows without a description also run without a rule.
  MatchingRule *mr = ad != nullptr ? ad->ad_type->sat_equality : nullptr;
  berval value = Bv(c.value), asserted = Bv(c.asserted);
  // A nonzero start value makes the equal rows fail if match is never set.
  int match = 12345;
  EXPECT_EQ(ordered_value_match(&match, ad, mr, c.flags, &value, &asserted, nullptr), 0);
  EXPECT_EQ(match == 0, c.equal) << match;
}

// With 0x101 the index counts, and it is compared as text: "{01}x" differs from "{1}x", although
// sorting reads both as 1. A bare "{2}" matches whatever follows the same index. With 0x100
// numeric prefixes are cut off and only the rest is compared, so "{1}cn=a" equals "{2}cn=a".
// Braces that hold no number, or that belong to a type without ordering such as cn, remain part of
// the value.
INSTANTIATE_TEST_SUITE_P(
    Values, OrderedMatch,
    ::testing::Values(
        OrderedCase{"index_texts_differ", "orderedName", 0x101, "{1}cn=a", "{2}cn=a", false},
        OrderedCase{"index_texts_as_text", "orderedName", 0x101, "{01}x", "{1}x", false},
        OrderedCase{"same_index_and_rest", "orderedName", 0x101, "{1}x", "{1}x", true},
        OrderedCase{"bare_asserted_index", "orderedName", 0x101, "{2}anything", "{2}", true},
        OrderedCase{"index_with_space", "orderedName", 0x101, "{1 }x", "{1 }x", true},
        OrderedCase{"prefixes_split_off", "orderedName", 0x100, "{1}cn=a", "{2}cn=a", true},
        OrderedCase{"non_numeric_not_split", "orderedName", 0x100, "{x}a", "{y}a", false},
        OrderedCase{"non_numeric_index_texts", "orderedName", 0x101, "{x}a", "{x}a", true},
        OrderedCase{"unordered_type_keeps_braces", "cn", 0x100, "{1}a", "{2}a", false},
        OrderedCase{"no_rule_by_length", nullptr, 0x100, "ab", "b", false},
        OrderedCase{"no_rule_equal", nullptr, 0x100, "ab", "ab", true}),
    vds_test::ByName());

TEST_F(ModelTest, WithoutARuleShorterValuesSortFirst) {
  // Byte order would put "aaa" first; the negative result shows that length, 2 against 3, is
  // compared before content.
  berval shorter = Bv("zz"), longer = Bv("aaa");
  int match = 0;
  EXPECT_EQ(ordered_value_match(&match, nullptr, nullptr, 0, &shorter, &longer, nullptr), 0);
  EXPECT_LT(match, 0);
}

}  // namespace
