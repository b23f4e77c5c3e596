// Decoding search filters from BER: every failure and absorption of the decoder, the nodes the
// schema cannot resolve, the nesting bound, elements that do not fill their length, and freeing
// and copying trees.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "case_name.h"
#include "filter_fixture.h"
#include "model/value.h"

namespace {

using filter_test::And;
using filter_test::Ava;
using filter_test::Eq;
using filter_test::Ext;
using filter_test::FilterTable;
using filter_test::FilterTest;
using filter_test::kDisconnect;
using filter_test::Not;
using filter_test::Or;
using filter_test::Present;
using filter_test::Str;
using filter_test::Substrings;
using filter_test::Tlv;
using filter_test::Tree;
using ::testing::HasSubstr;

// What the text output held before the call, to tell "unchanged" from "cleared".
constexpr char kBefore[] = "before";

// Each row drives one decode call. The three expectations belong together: with a non-zero rc the
// test stops before the tree, so rendered is left empty and is not read.
struct DecodeCase {
  const char *name;
  std::string bytes;
  int rc;
  const char *text;      // kBefore: unchanged; nullptr: cleared; else the message
  std::string rendered;  // the tree's text when rc is 0
};
using DecodeTable = FilterTable<DecodeCase>;

TEST_P(DecodeTable, ResultTextAndTree) {
  const DecodeCase &c = GetParam();
  // The address of op_ is non-null and is no filter, so the test can tell an output that was not
  // written from one set to null.
  Filter *f = reinterpret_cast<Filter *>(&op_);  // stays unless the decoder writes it
  const char *text = kBefore;
  const int rc = Decode(c.bytes, &f, &text);
  EXPECT_EQ(rc, c.rc);
  // Both special markers are compared by address, not by characters. kBefore is one array in this
  // test, so only a decoder that left the pointer alone passes; another string reading "before"
  // would not.
  if (c.text == nullptr || c.text == kBefore) {
    EXPECT_EQ(text, c.text);
  } else {
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, c.text);
  }
  // A failed decode must leave the output pointer untouched, whatever was already built. Returning
  // here also keeps the placeholder address, which is no filter, from reaching Tree and Text.
  if (rc != 0) {
    EXPECT_EQ(f, reinterpret_cast<Filter *>(&op_));
    return;
  }
  ASSERT_NE(f, reinterpret_cast<Filter *>(&op_));
  Tree tree(&op_, f);
  EXPECT_EQ(Text(f), c.rendered);
}

// A not nested n deep around (cn=a): its innermost node lies at depth n.
std::string NestedNot(int n) {
  std::string bytes = Eq("cn", "a");
  // Wraps from the inside out, so the equality ends up innermost: n = 2 encodes not(not(cn=a))
  // with the equality at depth 2, counting the outermost node as 0. Depth VDS_FILTER_MAX_DEPTH
  // must still decode, while one more not must fail.
  for (int i = 0; i < n; ++i) bytes = Not(bytes);
  return bytes;
}

// Gives the text expected for NestedNot(n) and has to nest the same way: n = 2 gives
// "(!(!(cn=a)))".
std::string NestedNotText(int n) {
  std::string text = "(cn=a)";
  for (int i = 0; i < n; ++i) text = "(!" + text + ")";
  return text;
}

// Encodings that cannot be read end in kDisconnect, and the text shows which reader gave up; a
// substrings component that fails clears it instead. The split literals matter: c, a and b are hex
// digits, so "\x05" joined to "cn" would be read as a longer escape. That row declares five bytes
// and supplies two. In the row with a length beyond the bytes, 0x88 announces eight length octets,
// all 0xff. Where a list or a not contains the bad element, the inner message must come through
// unchanged.
INSTANTIATE_TEST_SUITE_P(
    BrokenEncodings, DecodeTable,
    ::testing::Values(
        DecodeCase{"no_element", "", kDisconnect, "error decoding filter", ""},
        DecodeCase{"present_text_unreadable",
                   "\x87\x05"
                   "cn",
                   kDisconnect, "error decoding filter", ""},
        DecodeCase{"value_assertion_unreadable", Tlv(0xa3, Str("cn")), kDisconnect,
                   "Error decoding attribute value assertion", ""},
        DecodeCase{"substrings_type_unreadable", Tlv(0xa4, ""), kDisconnect,
                   "error decoding filter", ""},
        DecodeCase{"substrings_component_unreadable",
                   Tlv(0xa4, Str("cn") + Tlv(0x30, std::string("\x80\x05"
                                                               "ab",
                                                               4))),
                   kDisconnect, nullptr, ""},
        DecodeCase{"substrings_sequence_missing", Tlv(0xa4, Str("cn")), kDisconnect, nullptr, ""},
        DecodeCase{"extensible_empty", Tlv(0xa9, ""), kDisconnect,
                   "Error parsing matching rule assertion", ""},
        DecodeCase{"extensible_nothing_after_rule", Tlv(0xa9, Tlv(0x81, "caseIgnoreMatch")),
                   kDisconnect, "Error parsing matching rule assertion", ""},
        DecodeCase{"extensible_nothing_after_type", Tlv(0xa9, Tlv(0x82, "cn")), kDisconnect,
                   "Error parsing matching rule assertion", ""},
        DecodeCase{"extensible_value_missing",
                   Tlv(0xa9, Tlv(0x81, "caseIgnoreMatch") + Tlv(0x84, "\xff")), kDisconnect,
                   "Missing value in matching rule assertion", ""},
        DecodeCase{"extensible_dnattrs_unreadable",
                   Tlv(0xa9, Tlv(0x82, "cn") + Tlv(0x83, "x") + Tlv(0x84, "12345")), kDisconnect,
                   "Error decoding dnattrs matching rule assertion", ""},
        DecodeCase{"error_inside_a_list", And({Eq("cn", "a"), Tlv(0xa3, Str("cn"))}), kDisconnect,
                   "Error decoding attribute value assertion", ""},
        DecodeCase{"length_beyond_the_bytes",
                   std::string("\xa3\x88\xff\xff\xff\xff\xff\xff\xff\xff", 10) + Str("cn"),
                   kDisconnect, "error decoding filter", ""},
        DecodeCase{"error_after_several_members",
                   Or({Eq("cn", "a"), And({Eq("sn", "b"), Present("cn")}), Eq("cn", "c"),
                       Tlv(0xa3, Str("cn"))}),
                   kDisconnect, "Error decoding attribute value assertion", ""},
        DecodeCase{"error_inside_a_not", Not(Tlv(0xa4, "")), kDisconnect, "error decoding filter",
                   ""},
        DecodeCase{"nested_deeper_than_the_bound", NestedNot(VDS_FILTER_MAX_DEPTH + 1), kDisconnect,
                   "filter nested too deeply", ""}),
    vds_test::ByName{});

// These inputs decode with rc 0 although part of them is unusable. A marked node keeps its name
// and value, as in "(?fooBar=x)", while a computed one renders only its outcome, as in
// "(?=undefined)". A null text means that an assertion could not be used; skipped choices, empty
// lists and usable assertions leave the text as it was. A not around a computed node is folded
// into its outcome: true becomes false, false becomes true and undefined stays undefined. The
// nickname row yields "bob" from "Bob", so components are normalized even where the type has no
// substrings rule.
INSTANTIATE_TEST_SUITE_P(
    Absorbed, DecodeTable,
    ::testing::Values(
        // Names, values and rules the schema cannot use: nodes with the undefined mark.
        DecodeCase{"unknown_attribute_type", Eq("fooBar", "x"), 0, nullptr, "(?fooBar=x)"},
        DecodeCase{"value_invalid_for_rule", Eq("rank", "12x"), 0, nullptr, "(?rank=12x)"},
        DecodeCase{"no_rule_for_usage", Ava(0xa5, "note", "x"), 0, nullptr, "(?note>=x)"},
        DecodeCase{"present_unknown_type", Present("fooBar"), 0, nullptr, "(?fooBar=*)"},
        DecodeCase{"substrings_unknown_type", Substrings("fooBar", {Tlv(0x80, "a")}), 0, nullptr,
                   "(?fooBar=a*)"},
        DecodeCase{"substrings_type_without_rule", Substrings("nickname", {Tlv(0x81, "Bob")}), 0,
                   nullptr, "(?nickname=*bob*)"},
        // Malformed substrings: computed undefined.
        DecodeCase{"substrings_empty_component", Substrings("cn", {Tlv(0x81, "")}), 0, nullptr,
                   "(?=undefined)"},
        DecodeCase{"substrings_two_initials", Substrings("cn", {Tlv(0x80, "a"), Tlv(0x80, "b")}), 0,
                   nullptr, "(?=undefined)"},
        DecodeCase{"substrings_initial_after_any",
                   Substrings("cn", {Tlv(0x81, "a"), Tlv(0x80, "b")}), 0, nullptr, "(?=undefined)"},
        DecodeCase{"substrings_any_after_final", Substrings("cn", {Tlv(0x82, "a"), Tlv(0x81, "b")}),
                   0, nullptr, "(?=undefined)"},
        DecodeCase{"substrings_two_finals", Substrings("cn", {Tlv(0x82, "a"), Tlv(0x82, "b")}), 0,
                   nullptr, "(?=undefined)"},
        DecodeCase{"substrings_unknown_component", Substrings("cn", {Tlv(0x83, "a")}), 0, nullptr,
                   "(?=undefined)"},
        DecodeCase{"substrings_no_component", Substrings("cn", {}), 0, nullptr, "(?=undefined)"},
        // Unusable extensible matches: computed undefined.
        DecodeCase{"extensible_unknown_rule", Ext("noSuchMatch", "cn", "x"), 0, nullptr,
                   "(?=undefined)"},
        DecodeCase{"extensible_neither_rule_nor_type", Ext("", "", "x"), 0, nullptr,
                   "(?=undefined)"},
        DecodeCase{"extensible_equality_not_extensible", Ext("", "entryUUID", "x"), 0, nullptr,
                   "(?=undefined)"},
        DecodeCase{"extensible_rule_not_for_type", Ext("integerMatch", "cn", "5"), 0, nullptr,
                   "(?=undefined)"},
        DecodeCase{"extensible_value_invalid", Ext("integerMatch", "rank", "five"), 0, nullptr,
                   "(?=undefined)"},
        // Unknown choices are skipped; empty lists are absolute.
        DecodeCase{"unknown_choice", Tlv(0xa7, Str("x")), 0, kBefore, "(?=undefined)"},
        DecodeCase{"empty_and", Tlv(0xa0, ""), 0, kBefore, "(?=true)"},
        DecodeCase{"empty_or", Tlv(0xa1, ""), 0, kBefore, "(?=false)"},
        DecodeCase{"not_of_empty_and", Not(Tlv(0xa0, "")), 0, kBefore, "(?=false)"},
        DecodeCase{"not_of_empty_or", Not(Tlv(0xa1, "")), 0, kBefore, "(?=true)"},
        DecodeCase{"not_of_unknown_choice", Not(Tlv(0xa7, "")), 0, kBefore, "(?=undefined)"},
        DecodeCase{"unknown_choice_in_a_list", And({Tlv(0xa7, "x"), Eq("cn", "a")}), 0, kBefore,
                   "(&(?=undefined)(cn=a))"},
        DecodeCase{"nested_to_the_bound", NestedNot(VDS_FILTER_MAX_DEPTH), 0, kBefore,
                   NestedNotText(VDS_FILTER_MAX_DEPTH)}),
    vds_test::ByName{});

// Content that does not fill its element, or runs past it, is a broken encoding; a node whose
// content cannot be used is skipped whole, so what follows it decodes as it was sent.
INSTANTIATE_TEST_SUITE_P(
    ElementBounds, DecodeTable,
    ::testing::Values(
        DecodeCase{"value_assertion_with_a_third_part", Tlv(0xa3, Str("cn") + Str("a") + Str("b")),
                   kDisconnect, "error decoding filter", ""},
        DecodeCase{"value_assertion_reading_into_its_sibling",
                   And({Tlv(0xa3, Str("cn")), Present("cn")}), kDisconnect, "error decoding filter",
                   ""},
        DecodeCase{"not_holding_two_filters", Tlv(0xa2, Eq("cn", "a") + Eq("cn", "b")), kDisconnect,
                   "error decoding filter", ""},
        DecodeCase{"empty_not", Tlv(0xa2, ""), kDisconnect, "error decoding filter", ""},
        DecodeCase{"extensible_with_trailing_part",
                   Tlv(0xa9, Tlv(0x82, "cn") + Tlv(0x83, "x") + Tlv(0x84, "\xff") + Tlv(0x85, "")),
                   kDisconnect, "error decoding filter", ""},
        DecodeCase{"malformed_substrings_then_sibling",
                   And({Substrings("cn", {Tlv(0x80, "a"), Tlv(0x80, "b"), Tlv(0x81, "c")}),
                        Eq("cn", "x")}),
                   0, nullptr, "(&(?=undefined)(cn=x))"},
        DecodeCase{"extensible_without_dnattrs_before_sibling",
                   And({Ext("", "cn", "x"), Tlv(0x84, "\xff")}), 0, kBefore,
                   "(&(cn:=x)(?=undefined))"}),
    vds_test::ByName{});

// The outermost element's length counts all the bytes after its header, so no proper prefix is a
// complete filter. The sample mixes lists, a not, presence, value assertions, substrings, an
// extensible match and an unknown choice, so the cuts fall inside many kinds of content.
TEST_F(FilterTest, EveryTruncationIsABrokenEncoding) {
  const std::string whole =
      And({Eq("cn", "Alice"), Or({Present("sn"), Not(Ava(0xa5, "rank", "5"))}),
           Substrings("cn", {Tlv(0x80, "a"), Tlv(0x81, "b"), Tlv(0x82, "c")}),
           Ext("caseIgnoreMatch", "cn", "x", true), Tlv(0xa7, Str("x"))});
  // The uncut bytes must decode first. Otherwise a mistake in the sample itself would make the
  // whole loop below pass for the wrong reason.
  Filter *f = Decoded(whole);
  ASSERT_NE(f, nullptr);
  filter_free_x(&op_, f, 1);
  // Starts at 0, the empty input, and stops one byte short of the complete filter. The message is
  // not compared, only the code and the untouched output.
  for (std::size_t n = 0; n < whole.size(); ++n) {
    Filter *out = reinterpret_cast<Filter *>(&op_);
    const char *text = nullptr;
    EXPECT_EQ(Decode(whole.substr(0, n), &out, &text), kDisconnect) << n;
    EXPECT_EQ(out, reinterpret_cast<Filter *>(&op_)) << n;
  }
}

// Decoding a name the schema does not know must not leave a lasting entry behind, or clients could
// fill the shared lists with made-up names. Each kind of node that carries a type is tried, since
// each has to look the name up.
TEST_F(FilterTest, UnknownNamesNeverGrowTheCatchAllTypes) {
  for (const std::string &bytes :
       {Present("fOoBar"), Eq("fOoBar", "x"), Substrings("fOoBar", {Tlv(0x80, "a")}),
        Ext("caseIgnoreMatch", "fOoBar", "x")}) {
    Tree f(&op_, Decoded(bytes));
    AttributeDescription *ad = nullptr;
    const char *text = nullptr;
    berval name = BER_BVC("fOoBar");
    // VDS_AD_NOINSERT makes this a pure lookup; without it the check could create the very entry
    // it looks for. A non-zero result means the name is absent. The two calls cover the proxied
    // list and the plain undefined one.
    EXPECT_NE(vds_bv2undef_ad(&name, &ad, &text, VDS_AD_PROXIED | VDS_AD_NOINSERT), 0);
    EXPECT_NE(vds_bv2undef_ad(&name, &ad, &text, VDS_AD_NOINSERT), 0);
  }
  Tree present(&op_, Decoded(Present("fOoBar")));
  EXPECT_EQ(present->f_kind, VDS_FILTER_PRESENT | FILTER_UNDEFINED_BIT);
  // The node instead carries a temporary description, which belongs to the tree. Its name keeps
  // the mixed case in which it was sent.
  EXPECT_NE(present->f_desc->ad_flags & VDS_DESC_TEMPORARY, 0u);
  EXPECT_EQ(std::string(present->f_desc->ad_name.bv_val), "fOoBar");
}

// When the name is already among the proxied types, the decoder must use that description rather
// than make a temporary one. The node still gets the undefined mark, because the schema itself
// does not define the type.
TEST_F(FilterTest, AnExistingProxiedDescriptionIsTaken) {
  AttributeDescription *proxied = nullptr;
  const char *text = nullptr;
  // Called without VDS_AD_NOINSERT, so this creates the entry. It has to run before the decodes
  // that are meant to find it.
  ASSERT_EQ(vds_str2undef_ad("remoteAttr", &proxied, &text, VDS_AD_PROXIED), 0);
  Tree present(&op_, Decoded(Present("remoteAttr")));
  EXPECT_EQ(present->f_kind, VDS_FILTER_PRESENT | FILTER_UNDEFINED_BIT);
  EXPECT_EQ(present->f_desc, proxied);
  Tree eq(&op_, Decoded(Eq("remoteAttr", "v")));
  EXPECT_EQ(eq->f_ava->ava_desc, proxied);
  EXPECT_EQ(std::string(eq->f_ava->ava_value.bv_val), "v");
}

TEST_F(FilterTest, ValuesAreNormalizedForTheRuleOfTheUsage) {
  // Outer spaces go, the inner run shrinks to one space and case is folded, so evaluation can
  // compare against an already normalized value.
  Tree eq(&op_, Decoded(Eq("cn", "  Alice   SMITH ")));
  EXPECT_EQ(eq->f_kind, VDS_FILTER_EQUALITY);
  EXPECT_EQ(std::string(eq->f_ava->ava_value.bv_val), "alice smith");
  // Approximate on a type without an approximate rule: the equality rule's normalizer.
  Tree approx(&op_, Decoded(Ava(0xa8, "code", "1 2 3")));
  EXPECT_EQ(approx->f_kind, VDS_FILTER_APPROX);
  EXPECT_EQ(std::string(approx->f_ava->ava_value.bv_val), "123");
  // A value that does not fit is kept as sent.
  Tree bad(&op_, Decoded(Eq("rank", " 12x")));
  EXPECT_EQ(bad->f_kind, VDS_FILTER_EQUALITY | FILTER_UNDEFINED_BIT);
  // The leading space is still there, which shows that the failed normalization left no partial
  // result in the node.
  EXPECT_EQ(std::string(bad->f_ava->ava_value.bv_val), " 12x");
}

TEST_F(FilterTest, SubstringComponentsUseTheEqualityRuleAndTheirPosition) {
  // Has spaces at both ends and in the middle, so that the normalization for each position leaves
  // a different trace.
  const std::string raw = "  Mid  Dle  ";
  Tree f(&op_, Decoded(Substrings(
                   "cn", {Tlv(0x80, raw), Tlv(0x81, raw), Tlv(0x81, "b"), Tlv(0x82, raw)})));
  ASSERT_EQ(f->f_kind, VDS_FILTER_SUBSTRINGS);
  MatchingRule *mr = Ad("cn")->ad_type->sat_equality;
  // Works out the expected text by calling the normalizer directly for one position. The input
  // borrows the bytes of raw; the result is allocated without a memory context, so it is copied
  // into a string and then released with ch_free.
  auto normalized = [&](vds_mask_t usage) {
    berval in{raw.size(), const_cast<char *>(raw.data())}, out{0, nullptr};
    const char *text = nullptr;
    EXPECT_EQ(asserted_value_validate_normalize(Ad("cn"), mr, usage, &in, &out, &text, nullptr), 0);
    std::string s(out.bv_val, out.bv_len);
    ch_free(out.bv_val);
    return s;
  };
  // The positions differ in their space rules, so each component shows which one it had.
  EXPECT_NE(normalized(VDS_MR_SUBSTR_INITIAL), normalized(VDS_MR_SUBSTR_ANY));
  EXPECT_NE(normalized(VDS_MR_SUBSTR_FINAL), normalized(VDS_MR_SUBSTR_ANY));
  SubstringsAssertion *ssa = f->f_sub;
  EXPECT_EQ(ssa->ssa_desc, Ad("cn"));
  EXPECT_EQ(std::string(ssa->ssa_initial.bv_val), normalized(VDS_MR_SUBSTR_INITIAL));
  // Must hold before the array is indexed. ssa_any keeps the middle components in the order sent
  // and ends with an element whose bv_val is null, so two components take three slots.
  ASSERT_NE(ssa->ssa_any, nullptr);
  EXPECT_EQ(std::string(ssa->ssa_any[0].bv_val), normalized(VDS_MR_SUBSTR_ANY));
  EXPECT_EQ(std::string(ssa->ssa_any[1].bv_val), "b");
  EXPECT_EQ(ssa->ssa_any[2].bv_val, nullptr);
  EXPECT_EQ(std::string(ssa->ssa_final.bv_val), normalized(VDS_MR_SUBSTR_FINAL));
}

TEST_F(FilterTest, ExtensibleMatchKeepsItsRuleTextBehindTheRecord) {
  Tree f(&op_, Decoded(Ext("CASEignoreMATCH", "cn", " X  Y ", true)));
  ASSERT_EQ(f->f_kind, VDS_FILTER_EXT);
  MatchingRuleAssertion *mra = f->f_mra;
  EXPECT_EQ(mra->mra_desc, Ad("cn"));
  // The rule is found regardless of case, while the text kept below retains the spelling of the
  // request.
  EXPECT_EQ(mra->mra_rule, mr_find("caseIgnoreMatch"));
  EXPECT_NE(mra->mra_dnattrs, 0);
  EXPECT_EQ(std::string(mra->mra_value.bv_val, mra->mra_value.bv_len), "x y");
  // The text starts directly after the record, in the same block. Code that copies a record must
  // therefore point the text at the new block and must not free it separately.
  EXPECT_EQ(mra->mra_rule_text.bv_val, reinterpret_cast<char *>(mra + 1));
  EXPECT_EQ(std::string(mra->mra_rule_text.bv_val, mra->mra_rule_text.bv_len), "CASEignoreMATCH");
  // The terminator lies just past bv_len, so the text also works as a C string.
  EXPECT_EQ(mra->mra_rule_text.bv_val[mra->mra_rule_text.bv_len], '\0');

  // Without a rule the type's equality rule serves, and no rule text is kept.
  Tree typed(&op_, Decoded(Ext("", "cn", "x")));
  EXPECT_EQ(typed->f_mra->mra_rule, Ad("cn")->ad_type->sat_equality);
  EXPECT_EQ(typed->f_mra->mra_rule_text.bv_val, nullptr);
  EXPECT_EQ(typed->f_mra->mra_dnattrs, 0);
  // Without a type the rule alone.
  Tree untyped(&op_, Decoded(Ext("caseIgnoreMatch", "", "x")));
  // Code that reads an extensible match must be ready for a null description, which means that no
  // type was given.
  EXPECT_EQ(untyped->f_mra->mra_desc, nullptr);
}

TEST_F(FilterTest, DecodingLogsWhatItCouldNotUse) {
  // Pairs an input with a part of its log output. The choices are logged in decimal: 0xa7 appears
  // as 167 and 0x83 as 131. The last row writes the nesting bound out as 256, while its input uses
  // the macro, so the two have to agree.
  struct Row {
    std::string bytes;
    const char *line;
  };
  for (const Row &row :
       {Row{Present("fooBar"), "get_filter: conn 7 unknown attribute type=fooBar (17)\n"},
        Row{Tlv(0xa7, ""), "get_filter: unknown filter type=167\n"},
        Row{Substrings("fooBar", {Tlv(0x80, "a")}),
            "get_ssa: conn 7 unknown attribute type=fooBar (17)\n"},
        Row{Substrings("cn", {Tlv(0x83, "a")}), "  unknown substring choice=131\n"},
        Row{NestedNot(VDS_FILTER_MAX_DEPTH + 1),
            "get_filter: conn 7 filter nested deeper than 256 levels\n"}}) {
    const std::string logged = Logged([&] {
      Filter *f = nullptr;
      const char *text = nullptr;
      // Only a successful decode hands over a tree. The row nested too deeply fails and leaves f
      // null, so there is nothing to free.
      if (Decode(row.bytes, &f, &text) == 0) filter_free_x(&op_, f, 1);
    });
    EXPECT_THAT(logged, HasSubstr(row.line));
  }
}

// UseOperationMemory has to come before the decode, because memory is taken from the context in
// force at that moment. The checks cover the node, a normalized value and the temporary
// description of an unknown type, which are separate allocations.
TEST_F(FilterTest, TreesLiveInTheOperationsMemory) {
  UseOperationMemory();
  Filter *f = Decoded(And({Eq("cn", "a"), Present("fooBar"), Substrings("cn", {Tlv(0x81, "b")})}));
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(vds_sl_context(f), memctx_);
  EXPECT_EQ(vds_sl_context(f->f_list->f_ava->ava_value.bv_val), memctx_);
  EXPECT_EQ(vds_sl_context(f->f_list->f_link->f_desc), memctx_);
  // filter_free finds the context by itself.
  filter_free(f);
}

TEST_F(FilterTest, FreeingClearsTheUndefinedBitAndTakesNull) {
  Filter *f = Decoded(Eq("fooBar", "x"));
  ASSERT_EQ(f->f_kind, VDS_FILTER_EQUALITY | FILTER_UNDEFINED_BIT);
  // A last argument of 0 releases what the node holds but not the node itself. That is why f can
  // still be read on the next line and is then released by the caller.
  filter_free_x(&op_, f, 0);
  EXPECT_EQ(f->f_kind, VDS_FILTER_EQUALITY);
  ch_free(f);
  filter_free_x(&op_, nullptr, 1);
  filter_free(nullptr);
  EXPECT_EQ(filter_dup(nullptr, nullptr), nullptr);
}

// A chain of not nodes built by hand, n deep around a presence test.
Filter *HandBuiltNots(int n, AttributeDescription *ad) {
  // Zeroed memory leaves the sibling links null. Building by hand is needed because the decoder
  // refuses chains deeper than VDS_FILTER_MAX_DEPTH. The description is borrowed from the caller,
  // and n = 0 gives the presence test alone.
  auto *f = static_cast<Filter *>(ch_calloc(1, sizeof(Filter)));
  f->f_kind = VDS_FILTER_PRESENT;
  f->f_desc = ad;
  for (int i = 0; i < n; ++i) {
    auto *parent = static_cast<Filter *>(ch_calloc(1, sizeof(Filter)));
    parent->f_kind = VDS_FILTER_NOT;
    parent->f_not = f;
    f = parent;
  }
  return f;
}

// There is no expectation to check: the test passes if the call returns.
TEST_F(FilterTest, FreeingWalksAnyDepthWithoutRecursion) {
  // Deep enough that a recursive walk would run out of stack.
  filter_free(HandBuiltNots(500000, Ad("cn")));
}

TEST_F(FilterTest, CopiesBeyondTheWalkBoundBecomeUndefined) {
  // The nots lie at depths 0 to VDS_FILTER_WALK_DEPTH + 4. Those down to the bound itself are
  // copied, which makes VDS_FILTER_WALK_DEPTH + 1 of them; the node after that becomes undefined
  // in the copy and replaces the four remaining nots and the presence test.
  Filter *deep = HandBuiltNots(VDS_FILTER_WALK_DEPTH + 5, Ad("cn"));
  Filter *copy = filter_dup(deep, nullptr);
  int nots = 0;
  Filter *n = copy;
  for (; n->f_kind == VDS_FILTER_NOT; n = n->f_not) ++nots;
  EXPECT_EQ(nots, VDS_FILTER_WALK_DEPTH + 1);
  EXPECT_EQ(n->f_kind, FILTER_KIND_COMPUTED);
  EXPECT_EQ(n->f_outcome, FILTER_OUTCOME_UNDEFINED);
  filter_test::TestEntry e("cn=x");
  e.Add("cn", {"x"});
  // Evaluation and rendering stop at a bound too. Negating undefined gives undefined, so the
  // outcome climbs unchanged through all the nots, although the entry has a cn and a full walk
  // would have given a definite answer.
  EXPECT_EQ(test_filter(nullptr, e.get(), deep), filter_test::kUndefined);
  EXPECT_THAT(Text(deep), HasSubstr("(!(?=undefined))"));
  filter_free(copy);
  filter_free(deep);
}

TEST_F(FilterTest, CopiesKeepTemporaryDescriptionsOfTheirOwn) {
  // Holds one member or more of each node kind, with tmpA to tmpD unknown to the schema, so that
  // the copy has to deal with temporary descriptions under presence, equality, substrings and
  // extensible nodes.
  Filter *source =
      Decoded(And({Present("tmpA"), Eq("tmpB", "x"), Ava(0xa6, "rank", "7"),
                   Substrings("tmpC", {Tlv(0x80, "a"), Tlv(0x81, "b"), Tlv(0x82, "c")}),
                   Ext("octetStringMatch", "tmpD", "y", true), Ext("", "cn", "z"),
                   Not(Present("cn")), Tlv(0xa7, "")}));
  ASSERT_NE(source, nullptr);
  const std::string text = Text(source);
  EXPECT_EQ(text,
            "(&(?tmpA=*)(?tmpB=x)(rank<=7)(?tmpC=a*b*c)(?tmpD:dn:octetStringMatch:=y)(cn:=z)"
            "(!(cn=*))(?=undefined))");
  Filter *copy = filter_dup(source, memctx_);
  EXPECT_EQ(vds_sl_context(copy), memctx_);
  Filter *p = copy->f_list;
  // Sharing would leave the copy pointing at a description that goes away with the source.
  // Descriptions from the schema outlive both trees, so they may be shared.
  EXPECT_NE(p->f_desc, source->f_list->f_desc);
  EXPECT_EQ(vds_sl_context(p->f_desc), memctx_);
  // Four links from the first member lead to the fifth, the octetStringMatch assertion. Its rule
  // text must lie behind the copied record, not in the source's block.
  Filter *mra = p->f_link->f_link->f_link->f_link;
  EXPECT_EQ(mra->f_mra->mra_rule_text.bv_val, reinterpret_cast<char *>(mra->f_mra + 1));
  // The ordinary description is shared.
  EXPECT_EQ(p->f_link->f_link->f_ava->ava_desc, Ad("rank"));
  // The source goes first on purpose: anything the copy still shared with it would now be read
  // after being freed.
  filter_free_x(&op_, source, 1);
  EXPECT_EQ(Text(copy), text);
  filter_free(copy);
}

TEST_F(FilterTest, TheStaticPresenceFilter) {
  ASSERT_NE(vds_filter_objectClass_pres, nullptr);
  EXPECT_EQ(vds_filter_objectClass_pres->f_kind, VDS_FILTER_PRESENT);
  EXPECT_EQ(vds_filter_objectClass_pres->f_desc, vds_schema.si_ad_objectClass);
  // The node stands alone as a complete filter, so it must not link to a sibling.
  EXPECT_EQ(vds_filter_objectClass_pres->f_link, nullptr);
  ASSERT_NE(vds_filterstr_objectClass_pres, nullptr);
  EXPECT_EQ(
      std::string(vds_filterstr_objectClass_pres->bv_val, vds_filterstr_objectClass_pres->bv_len),
      "(objectClass=*)");
  // The node and the ready-made string are separate objects; rendering one into the other shows
  // that they agree.
  EXPECT_EQ(Text(vds_filter_objectClass_pres), "(objectClass=*)");
}

}  // namespace
