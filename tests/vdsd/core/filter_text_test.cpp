// The text form of filters: every row of the rendering with and without the marks of
// unresolved nodes, value escapes, values shown in readable form, and parsing text into trees.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "case_name.h"
#include "filter_fixture.h"

namespace {

using filter_test::Eq;
using filter_test::FilterTable;
using filter_test::FilterTest;
using filter_test::Substrings;
using filter_test::Tlv;
using filter_test::Tree;

// Each row is checked four ways: the parsed input is rendered with and without marks, first alone
// and then as the single member of a list. The two expected texts differ where a node is
// unresolved, so "(foo=value)" reads "(?foo=value)" and "(foo=value)", and for the absolute
// filters, where "(&)" reads "(?=true)" and "(&)".
struct RenderCase {
  const char *name;
  const char *input;   // filter text
  const char *marked;  // rendered with the marks
  const char *plain;   // rendered without them
};
using Render = FilterTable<RenderCase>;

TEST_P(Render, WithAndWithoutMarks) {
  const RenderCase &c = GetParam();
  // The tree is allocated and freed through the same operation. UseOperationMemory is not called
  // here, so both go to the heap.
  Tree f(&op_, Parse(c.input));
  ASSERT_NE(f.get(), nullptr) << c.input;
  // The second argument of Text is noundef: 0 keeps the marks, 1 leaves them out.
  EXPECT_EQ(Text(f.get(), 0), c.marked);
  EXPECT_EQ(Text(f.get(), 1), c.plain);
  // A lone equality node may be written by a shortcut, a member of a list never is: the node
  // inside a list must read as it does alone.
  Filter list{};
  // This list node lives on the stack and only borrows the parsed node. The Tree stays the sole
  // owner, so the list itself must never be passed to filter_free_x.
  list.f_kind = VDS_FILTER_AND;
  list.f_list = f.get();
  // For "(cn=Alice Smith)" this expects "(&(cn=alice smith))".
  EXPECT_EQ(Text(&list, 0), "(&" + std::string(c.marked) + ")");
  EXPECT_EQ(Text(&list, 1), "(&" + std::string(c.plain) + ")");
}

// Expected texts show normalized values, the type's primary name and upper-case hex in escapes, so
// "(commonName=x)" becomes "(cn=x)" and \2a becomes \2A. Values of unknown types stay as typed. In
// the last row the 16 bytes of the UUID are shown: 59 and 7a print as "Yz" and 27 as an
// apostrophe, while bytes such as e2 are escaped.
INSTANTIATE_TEST_SUITE_P(
    Rows, Render,
    ::testing::Values(
        RenderCase{"equality", "(cn=Alice Smith)", "(cn=alice smith)", "(cn=alice smith)"},
        RenderCase{"equality_by_another_name", "(commonName=x)", "(cn=x)", "(cn=x)"},
        RenderCase{"equality_of_an_empty_value", "(userPassword=)", "(userPassword=)",
                   "(userPassword=)"},
        RenderCase{"equality_with_one_escape", "(userPassword=a\\2ab)", "(userPassword=a\\2Ab)",
                   "(userPassword=a\\2Ab)"},
        RenderCase{"greater_or_equal", "(rank>=5)", "(rank>=5)", "(rank>=5)"},
        RenderCase{"less_or_equal", "(rank<=5)", "(rank<=5)", "(rank<=5)"},
        RenderCase{"approx", "(cn~=Alyce)", "(cn~=alyce)", "(cn~=alyce)"},
        RenderCase{"present", "(cn=*)", "(cn=*)", "(cn=*)"},
        RenderCase{"substrings_any", "(cn=*abc*)", "(cn=*abc*)", "(cn=*abc*)"},
        RenderCase{"substrings_all_parts", "(cn=a*b*c)", "(cn=a*b*c)", "(cn=a*b*c)"},
        RenderCase{"substrings_initial", "(cn=ab*)", "(cn=ab*)", "(cn=ab*)"},
        RenderCase{"substrings_final", "(cn=*ab)", "(cn=*ab)", "(cn=*ab)"},
        RenderCase{"and", "(&(cn=a)(sn=b))", "(&(cn=a)(sn=b))", "(&(cn=a)(sn=b))"},
        RenderCase{"or", "(|(cn=a)(sn=b))", "(|(cn=a)(sn=b))", "(|(cn=a)(sn=b))"},
        RenderCase{"not", "(!(cn=a))", "(!(cn=a))", "(!(cn=a))"},
        RenderCase{"extensible_rule_only", "(:caseIgnoreMatch:=Value)", "(:caseIgnoreMatch:=value)",
                   "(:caseIgnoreMatch:=value)"},
        RenderCase{"extensible_type_dn_no_rule", "(cn:dn:=Value)", "(cn:dn:=value)",
                   "(cn:dn:=value)"},
        RenderCase{"extensible_everything", "(cn:dn:2.5.13.2:=X)", "(cn:dn:2.5.13.2:=x)",
                   "(cn:dn:2.5.13.2:=x)"},
        RenderCase{"absolute_true", "(&)", "(?=true)", "(&)"},
        RenderCase{"absolute_false", "(|)", "(?=false)", "(|)"},
        RenderCase{"computed_undefined", "(cn:noSuchMatch:=x)", "(?=undefined)", "(?=undefined)"},
        RenderCase{"undefined_equality", "(foo=value)", "(?foo=value)", "(foo=value)"},
        RenderCase{"undefined_value", "(rank=five)", "(?rank=five)", "(rank=five)"},
        RenderCase{"undefined_present", "(foo=*)", "(?foo=*)", "(foo=*)"},
        RenderCase{"undefined_substrings", "(foo=a*b)", "(?foo=a*b)", "(foo=a*b)"},
        RenderCase{"undefined_extensible", "(foo:octetStringMatch:=v)",
                   "(?foo:octetStringMatch:=v)", "(foo:octetStringMatch:=v)"},
        RenderCase{"undefined_in_a_list", "(&(foo=1)(!(bar=*)))", "(&(?foo=1)(!(?bar=*)))",
                   "(&(foo=1)(!(bar=*)))"},
        RenderCase{"escapes", "(userPassword=a\\2a\\28\\29\\5c\\00\\01\\7f\\c3\\a9z)",
                   "(userPassword=a\\2A\\28\\29\\5C\\00\\01\\7F\\C3\\A9z)",
                   "(userPassword=a\\2A\\28\\29\\5C\\00\\01\\7F\\C3\\A9z)"},
        RenderCase{"escapes_in_substrings", "(userPassword=\\2a*\\28*\\00)",
                   "(?userPassword=\\2A*\\28*\\00)", "(userPassword=\\2A*\\28*\\00)"},
        RenderCase{"uuid_readable", "(entryUUID=597AE2F6-16A6-1027-98F4-ABCDEFABCDEF)",
                   "(entryUUID=597ae2f6-16a6-1027-98f4-abcdefabcdef)",
                   "(entryUUID=597ae2f6-16a6-1027-98f4-abcdefabcdef)"},
        RenderCase{"uuid_substrings_normalized",
                   "(entryUUID=*597ae2f6-16a6-1027-98f4-abcdefabcdef*)",
                   "(?entryUUID=*Yz\\E2\\F6\\16\\A6\\10'\\98\\F4\\AB\\CD\\EF\\AB\\CD\\EF*)",
                   "(entryUUID=*Yz\\E2\\F6\\16\\A6\\10'\\98\\F4\\AB\\CD\\EF\\AB\\CD\\EF*)"}),
    vds_test::ByName{});

// Nodes decoding never makes, built by hand: no node, a computed error and an unknown kind.
TEST_F(FilterTest, NodesOutsideTheDecoderRender) {
  // A null filter still gives text, and the noundef argument does not change it.
  EXPECT_EQ(Text(nullptr), "(?=none)");
  EXPECT_EQ(Text(nullptr, 1), "(?=none)");
  Filter computed{};
  computed.f_kind = FILTER_KIND_COMPUTED;
  // An outcome that is neither true, false nor undefined reads as an error, again with or without
  // marks.
  computed.f_outcome = 42;
  EXPECT_EQ(Text(&computed), "(?=error)");
  EXPECT_EQ(Text(&computed, 1), "(?=error)");
  Filter unknown{};
  unknown.f_kind = 0x99;
  EXPECT_EQ(Text(&unknown), "(?=unknown)");
  Filter empty_and{};
  // A hand-made AND without members stays a list and reads "(&)" even with marks. Parsing "(&)"
  // instead yields a node that reads "(?=true)".
  empty_and.f_kind = VDS_FILTER_AND;
  EXPECT_EQ(Text(&empty_and), "(&)");
}

// The readable form depends on the undefined bit itself, not on the marks.
TEST_F(FilterTest, AnUndefinedNodeShowsItsValueAsStored) {
  Tree f(&op_, Parse("(entryUUID=597ae2f6-16a6-1027-98f4-abcdefabcdef)"));
  // The kind is compared as a whole, so this also proves that the undefined bit is still clear
  // before the next line sets it.
  ASSERT_EQ(f->f_kind, VDS_FILTER_EQUALITY);
  f->f_kind |= FILTER_UNDEFINED_BIT;
  EXPECT_EQ(Text(f.get(), 0),
            "(?entryUUID=Yz\\E2\\F6\\16\\A6\\10'\\98\\F4\\AB\\CD\\EF\\AB\\CD\\EF)");
  // Without marks only the question mark goes; the value stays in its stored bytes. The same
  // filter without the bit renders the readable UUID, as the uuid_readable row shows.
  EXPECT_EQ(Text(f.get(), 1),
            "(entryUUID=Yz\\E2\\F6\\16\\A6\\10'\\98\\F4\\AB\\CD\\EF\\AB\\CD\\EF)");
}

TEST_F(FilterTest, TextThatIsNoFilterGivesNoTree) {
  // The cast gives every element the type const char *; a bare nullptr beside string literals
  // would leave the list's element type undeducible. The texts cover null and empty input, missing
  // and surplus parentheses, a doubled pair, two filters in a row and an escape that is not hex.
  for (const char *text : {static_cast<const char *>(nullptr), "", "(cn=a", "cn=a)", "(&(cn=a)",
                           "((cn=a))", "(cn=a)(sn=b)", "(cn=\\zz)"}) {
    EXPECT_EQ(Parse(text), nullptr) << (text != nullptr ? text : "null");
    // The heap parser must refuse the same texts as the one that works in the operation's memory.
    EXPECT_EQ(str2filter(text), nullptr) << (text != nullptr ? text : "null");
  }
}

TEST_F(FilterTest, HeapVariantsOutliveTheOperation) {
  // Switching the operation to its own memory first makes the checks below meaningful: had the
  // heap variants used the operation's allocator, vds_sl_context would return memctx_ instead of
  // null.
  UseOperationMemory();
  Filter *f = str2filter("(&(cn=Alice)(foo=*))");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(vds_sl_context(f), nullptr);
  // The second member names an unknown type. The description made for it must lie outside the
  // operation's memory too, not just the filter nodes.
  EXPECT_EQ(vds_sl_context(f->f_list->f_link->f_desc), nullptr);
  berval text{0, nullptr};
  filter2bv(f, &text);
  EXPECT_EQ(vds_sl_context(text.bv_val), nullptr);
  EXPECT_EQ(std::string(text.bv_val, text.bv_len), "(&(cn=alice)(?foo=*))");
  // The text must be freed before the next call, which stores a new pointer in the same berval.
  ch_free(text.bv_val);
  filter2bv_undef(f, 1, &text);
  EXPECT_EQ(std::string(text.bv_val, text.bv_len), "(&(cn=alice)(foo=*))");
  ch_free(text.bv_val);
  filter_free(f);

  // The operation's own variants stay in its memory.
  Filter *in_op = Parse("(cn=x)");
  ASSERT_NE(in_op, nullptr);
  EXPECT_EQ(vds_sl_context(in_op), memctx_);
  berval op_text{0, nullptr};
  // The rendered text comes from memctx_ as well, so it must not be given to ch_free.
  filter2bv_x(&op_, in_op, &op_text);
  EXPECT_EQ(vds_sl_context(op_text.bv_val), memctx_);
  EXPECT_EQ(std::string(op_text.bv_val, op_text.bv_len), "(cn=x)");
  filter_free_x(&op_, in_op, 1);
}

TEST_F(FilterTest, ParsingLogsTheText) {
  // Parsing and freeing both happen inside the captured call, so the log line is collected and no
  // tree is left on the heap. The match is on a substring, which allows for other log output
  // around it.
  const std::string logged = Logged([&] { filter_free_x(&op_, Parse("(cn=a)"), 1); });
  EXPECT_THAT(logged, ::testing::HasSubstr("str2filter \"(cn=a)\"\n"));
}

}  // namespace
