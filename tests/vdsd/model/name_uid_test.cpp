// Name-and-UID values: the split at the last "#", the pretty and normalized forms, and the
// uniqueMember rule's match and index keys.
#include <gtest/gtest.h>

#include <string>

#include "case_name.h"
#include "model_fixture.h"

namespace {

using model_test::Bv;
using model_test::ModelTable;
using model_test::ModelTest;
using model_test::Str;

constexpr int kInvalid = 21;

// The validator's code is held apart from the code of the two conversions because they can differ:
// the row too_long validates with 0 but is refused with 21 when a form has to be built.
struct FormCase {
  const char *name;
  std::string value;
  int validate;
  int rc;  // of pretty and normalize
  std::string pretty;
  std::string normal;
};
using Forms = ModelTable<FormCase>;

TEST_P(Forms, DnPartAndUid) {
  const FormCase &c = GetParam();
  berval in = Bv(c.value), pretty{0, nullptr}, normal{0, nullptr};
  EXPECT_EQ(nameUIDValidate(nullptr, &in), c.validate);
  EXPECT_EQ(nameUIDPretty(nullptr, &in, &pretty, memctx_), c.rc);
  const int nrc = uniqueMemberNormalize(VDS_MR_VALUE_OF_ATTRIBUTE_SYNTAX, nullptr, nullptr, &in,
                                        &normal, memctx_);
  if (c.rc == 0) {
    EXPECT_EQ(nrc, 0);
    EXPECT_EQ(Str(pretty), c.pretty);
    EXPECT_EQ(Str(normal), c.normal);
  }
}

// Text after the last "#" is split off only when it is a bit string, so "cn=A#zz" stays whole as a
// DN. "cn=#zz" then fails, as a leading "#" announces hex digits and zz has none. In
// "cn=A\#1#'1'B" the split leaves "cn=A\#1", whose escape is dropped because "#" needs one only at
// the front. The last two rows pin the length limit: 3 + 8184 + 5 = 8192 bytes are accepted, one
// more is refused.
INSTANTIATE_TEST_SUITE_P(
    Values, Forms,
    ::testing::Values(
        FormCase{"with_uid", "CN=A,DC=X#'0101'B", 0, 0, "cn=A,dc=X#'0101'B", "cn=a,dc=x#'0101'B"},
        FormCase{"without_uid", "CN=A", 0, 0, "cn=A", "cn=a"},
        FormCase{"hash_without_bit_string", "cn=A#zz", 0, 0, "cn=A#zz", "cn=a#zz"},
        FormCase{"hash_without_bit_string_bad_dn", "cn=#zz", kInvalid, kInvalid, "", ""},
        FormCase{"escaped_hash_in_value", "cn=A\\#1#'1'B", 0, 0, "cn=A#1#'1'B", "cn=a#1#'1'B"},
        FormCase{"empty", "", 0, 0, "", ""},
        FormCase{"invalid_dn_part", "foo=x#'1'B", kInvalid, kInvalid, "", ""},
        FormCase{"longest", "cn=" + std::string(8184, 'A') + "#'1'B", 0, 0,
                 "cn=" + std::string(8184, 'A') + "#'1'B",
                 "cn=" + std::string(8184, 'a') + "#'1'B"},
        FormCase{"too_long", "cn=" + std::string(8185, 'a') + "#'1'B", 0, kInvalid, "", ""}),
    vds_test::ByName());

TEST_F(ModelTest, TheUidIsKeptAsGiven) {
  berval in = Bv("cn=X#'0110'B"), out{0, nullptr};
  ASSERT_EQ(nameUIDPretty(nullptr, &in, &out, nullptr), 0);
  EXPECT_EQ(Str(out), "cn=X#'0110'B");
  // bv_len does not count the terminator, which must follow the appended UID and not just the DN.
  EXPECT_EQ(out.bv_val[out.bv_len], '\0');
  vds_sl_free(out.bv_val, nullptr);
}

struct MatchCase {
  const char *name;
  const char *value;
  const char *assertion;
  vds_mask_t flags;
  int sign;  // of the comparison
};
using Match = ModelTable<MatchCase>;

TEST_P(Match, ComparesUidsThenDns) {
  const MatchCase &c = GetParam();
  berval value = Bv(c.value), assertion = Bv(c.assertion);
  // The start value is positive, so a rule that returned 0 without setting match would fail the
  // rows expecting 0 or -1.
  int match = 12345;
  ASSERT_EQ(uniqueMemberMatch(&match, c.flags, nullptr, nullptr, &value, &assertion), 0);
  // Reduced to -1, 0 or 1, since the rule promises a sign and no particular magnitude.
  EXPECT_EQ((match > 0) - (match < 0), c.sign) << match;
}

// UIDs decide first, by length and then by content: '1' sorts before '10', and '0' before '1'. A
// name with a UID sorts before the same name without one. The DNs are compared once the UIDs
// agree, so "cn=ab" against "cn=a" gives 1. Under the approximate flag a UID missing from the
// value no longer counts.
INSTANTIATE_TEST_SUITE_P(
    Values, Match,
    ::testing::Values(MatchCase{"same_uid", "cn=a#'1'B", "cn=a#'1'B", VDS_MR_EQUALITY, 0},
                      MatchCase{"shorter_uid", "cn=a#'1'B", "cn=a#'10'B", VDS_MR_EQUALITY, -1},
                      MatchCase{"longer_uid", "cn=a#'10'B", "cn=a#'1'B", VDS_MR_EQUALITY, 1},
                      MatchCase{"other_uid", "cn=a#'0'B", "cn=a#'1'B", VDS_MR_EQUALITY, -1},
                      MatchCase{"only_value_has_uid", "cn=a#'1'B", "cn=a", VDS_MR_EQUALITY, -1},
                      MatchCase{"only_assertion_has_uid", "cn=a", "cn=a#'1'B", VDS_MR_EQUALITY, 1},
                      MatchCase{"approximate_ignores_uid", "cn=a", "cn=a#'1'B",
                                VDS_MR_EQUALITY_APPROX, 0},
                      MatchCase{"approximate_same_uid_other_dn", "cn=a#'1'B", "cn=b#'1'B",
                                VDS_MR_EQUALITY_APPROX, -1},
                      MatchCase{"same_uid_other_dn", "cn=ab#'1'B", "cn=a#'1'B", VDS_MR_EQUALITY, 1},
                      MatchCase{"no_uids", "cn=a,dc=x", "cn=a,dc=x", VDS_MR_EQUALITY, 0}),
    vds_test::ByName());

// Keys ignore the UID: one key covers every holder of a name.
TEST_F(ModelTest, KeysOfTheDnPartOnly) {
  MatchingRule *mr = mr_find("uniqueMemberMatch");
  Syntax *syntax = syn_find(MT_SYN_NAME_UID);
  // The null berval ends the list. Four values must give four keys in the same order, duplicates
  // included, with a null key behind them at keys[4].
  berval values[] = {Bv("cn=a#'1'B"), Bv("cn=a#'0'B"), Bv("cn=a"), Bv("cn=b"), {0, nullptr}};
  BervalArray keys = nullptr;
  ASSERT_EQ(uniqueMemberIndexer(VDS_MR_EQUALITY, VDS_MR_EQUALITY, syntax, mr, nullptr, values,
                                &keys, nullptr),
            0);
  ASSERT_NE(keys, nullptr);
  EXPECT_EQ(Str(keys[0]), Str(keys[1]));
  EXPECT_EQ(Str(keys[0]), Str(keys[2]));
  EXPECT_NE(Str(keys[0]), Str(keys[3]));
  EXPECT_EQ(keys[4].bv_val, nullptr);

  // No indexed value holds the UID '11', yet the filter key equals theirs: the index only narrows
  // by name, and telling UIDs apart is left to the match rule.
  berval assertion = Bv("cn=a#'11'B");
  BervalArray filter_keys = nullptr;
  ASSERT_EQ(uniqueMemberFilter(VDS_MR_EQUALITY, VDS_MR_EQUALITY, syntax, mr, nullptr, &assertion,
                               &filter_keys, nullptr),
            0);
  ASSERT_NE(filter_keys, nullptr);
  EXPECT_EQ(Str(filter_keys[0]), Str(keys[0]));
  ber_bvarray_free(keys);
  ber_bvarray_free(filter_keys);
}

}  // namespace
