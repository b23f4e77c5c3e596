// Filter evaluation: three-valued and, or and not, each assertion kind against a small entry,
// the attributes the server computes, search access, extensible matches with and without a
// type and over the DN, and the fast paths of sorted values.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>

#include "case_name.h"
#include "filter_fixture.h"

namespace {

using filter_test::FilterTable;
using filter_test::FilterTest;
using filter_test::kFalse;
using filter_test::kTrue;
using filter_test::kUndefined;
using filter_test::TestEntry;
using filter_test::Tree;

// LDAP result codes that test_filter returns besides its three truth values: insufficient access,
// inappropriate matching and other. They travel through lists and nots as further non-true
// outcomes.
constexpr int kDenied = 50;
constexpr int kInappropriate = 18;
constexpr int kOther = 80;

// Log lines without the time stamp the debug writer puts before each.
std::string WithoutStamps(const std::string &logged) {
  // Expects a stamp without spaces, followed by one space. Only that first space is cut, so "65a1
  // AND" keeps the four spaces of indentation that belong to the message.
  std::string out;
  std::size_t start = 0;
  while (start < logged.size()) {
    std::size_t end = logged.find('\n', start);
    // Moves past the newline so that it is copied with the line; a last line without one ends at
    // the end of the log.
    end = end == std::string::npos ? logged.size() : end + 1;
    const std::size_t space = logged.find(' ', start);
    // The search for a space can run on into a later line, so a hit counts only before end. A line
    // without a space is kept whole.
    const std::size_t text = space != std::string::npos && space < end ? space + 1 : start;
    out.append(logged, text, end - text);
    start = end;
  }
  return out;
}

// The entry most cases are tested against.
void FillPerson(TestEntry &e) {
  // Several values are chosen for particular rows. sortedRank is given out of order so that its
  // sorting matters, rank has two values on either side of the tested bounds, and cn;lang-de is an
  // attribute of its own, which can be denied separately from cn.
  e.Add("objectClass", {"top", "person"})
      .Add("cn", {"Alice Smith"})
      .Add("cn;lang-de", {"Alicia"})
      .Add("sn", {"Smith"})
      .Add("description", {"Team Lead"})
      .Add("rank", {"5", "12"})
      .Add("sortedRank", {"20", "3", "7"})
      .Add("nickname", {"Al"})
      .Add("code", {"123 456"});
}
// The entry has no ou or dc attribute, so a match on "people" or "example" can only come from this
// name.
constexpr char kPersonDn[] = "cn=Alice Smith,ou=People,dc=example,dc=com";

struct EvalCase {
  const char *name;
  const char *filter;
  // Where no operand of a list decides it, the later unresolved result is returned. With sn
  // denied, (&(foo=x)(sn=smith)) gives kDenied, while the operands swapped give kUndefined. A
  // false operand still settles an and, and a true one an or.
  int expected;
  std::set<std::string> denied = {};  // names without search access, through a test database
  bool database = false;              // evaluate on the test database even with nothing denied
  int has_subordinates = 0;           // what the database's slot answers; 0: no slot
};
using Evaluate = FilterTable<EvalCase>;

TEST_P(Evaluate, AgainstThePerson) {
  const EvalCase &c = GetParam();
  // Any one of the three fields brings in the test database. Rows that set none of them run
  // without a database, which is the offline case for hasSubordinates.
  if (c.database || !c.denied.empty() || c.has_subordinates != 0) {
    UseDatabase(c.denied, c.has_subordinates);
  }
  TestEntry e(kPersonDn);
  FillPerson(e);
  Tree f(&op_, Parse(c.filter));
  // A null result means that the filter text did not parse; it must stop the case here, before the
  // tree is evaluated.
  ASSERT_NE(f.get(), nullptr) << c.filter;
  EXPECT_EQ(test_filter(&op_, e.get(), f.get()), c.expected) << c.filter;
}

// True (&), false (|), undefined (an unknown type) and denied (sn) as operands.
INSTANTIATE_TEST_SUITE_P(
    TruthTables, Evaluate,
    ::testing::Values(
        EvalCase{"absolute_true", "(&)", kTrue}, EvalCase{"absolute_false", "(|)", kFalse},
        EvalCase{"undefined", "(foo=x)", kUndefined},
        EvalCase{"not_true", "(!(cn=alice smith))", kFalse},
        EvalCase{"not_false", "(!(cn=bob))", kTrue},
        EvalCase{"not_undefined", "(!(foo=x))", kUndefined},
        EvalCase{"not_denied", "(!(sn=smith))", kDenied, {"sn"}},
        EvalCase{"and_true_true", "(&(cn=alice smith)(sn=smith))", kTrue},
        EvalCase{"and_true_false", "(&(cn=alice smith)(sn=jones))", kFalse},
        EvalCase{"and_false_undefined", "(&(|)(foo=x))", kFalse},
        EvalCase{"and_undefined_false", "(&(foo=x)(|))", kFalse},
        EvalCase{"and_undefined_true", "(&(foo=x)(&))", kUndefined},
        EvalCase{"and_true_undefined", "(&(&)(foo=x))", kUndefined},
        EvalCase{"and_undefined_denied", "(&(foo=x)(sn=smith))", kDenied, {"sn"}},
        EvalCase{"and_denied_undefined", "(&(sn=smith)(foo=x))", kUndefined, {"sn"}},
        EvalCase{"and_denied_false", "(&(sn=smith)(|))", kFalse, {"sn"}},
        EvalCase{"or_false_false", "(|(cn=bob)(sn=jones))", kFalse},
        EvalCase{"or_false_true", "(|(cn=bob)(sn=smith))", kTrue},
        EvalCase{"or_true_undefined", "(|(&)(foo=x))", kTrue},
        EvalCase{"or_undefined_true", "(|(foo=x)(&))", kTrue},
        EvalCase{"or_undefined_false", "(|(foo=x)(|))", kUndefined},
        EvalCase{"or_false_undefined", "(|(|)(foo=x))", kUndefined},
        EvalCase{"or_undefined_denied", "(|(foo=x)(sn=smith))", kDenied, {"sn"}},
        EvalCase{"or_denied_undefined", "(|(sn=smith)(foo=x))", kUndefined, {"sn"}},
        EvalCase{"or_denied_true", "(|(sn=smith)(cn=alice smith))", kTrue, {"sn"}},
        EvalCase{"nested", "(&(|(foo=x)(cn=alice smith))(!(&(sn=smith)(|))))", kTrue}),
    vds_test::ByName{});

// A known type the entry lacks gives false, as with o, while a type missing from the schema gives
// undefined, as with mail. Asking for name reaches cn and sn as its subtypes, and a tagged request
// such as cn;lang-de sees only the tagged values. The code row matches because spaces do not
// count: "123 456" and "1234 56" are both 123456. The sorted rows test each side of the ends, so
// >=20 holds and >=21 does not.
INSTANTIATE_TEST_SUITE_P(
    Kinds, Evaluate,
    ::testing::Values(
        EvalCase{"equality", "(cn=ALICE  smith)", kTrue},
        EvalCase{"equality_mismatch", "(cn=alice)", kFalse},
        EvalCase{"equality_through_subtypes", "(name=smith)", kTrue},
        EvalCase{"equality_tagged_subtype", "(cn=alicia)", kTrue},
        EvalCase{"equality_tag_selects", "(cn;lang-de=alice smith)", kFalse},
        EvalCase{"equality_integer", "(rank=12)", kTrue},
        EvalCase{"equality_absent_attribute", "(o=people)", kFalse},
        EvalCase{"presence", "(cn=*)", kTrue},
        EvalCase{"presence_through_subtypes", "(name=*)", kTrue},
        EvalCase{"presence_absent", "(o=*)", kFalse},
        EvalCase{"presence_unknown_type", "(mail=*)", kUndefined},
        EvalCase{"greater_or_equal", "(rank>=12)", kTrue},
        EvalCase{"greater_or_equal_none", "(rank>=13)", kFalse},
        EvalCase{"less_or_equal", "(rank<=5)", kTrue},
        EvalCase{"less_or_equal_none", "(rank<=4)", kFalse},
        EvalCase{"ordering_strings", "(nickname>=ak)", kTrue},
        EvalCase{"ordering_strings_none", "(nickname<=ak)", kFalse},
        EvalCase{"ordering_without_rule", "(note>=x)", kUndefined},
        EvalCase{"approx", "(cn~=Alise Smyth)", kTrue},
        EvalCase{"approx_mismatch", "(cn~=Robert)", kFalse},
        EvalCase{"approx_by_equality_rule", "(code~=1234 56)", kTrue},
        EvalCase{"substrings_initial", "(cn=ali*)", kTrue},
        EvalCase{"substrings_any", "(cn=*CE SM*)", kTrue},
        EvalCase{"substrings_final", "(cn=*mith)", kTrue},
        EvalCase{"substrings_all", "(cn=a*e*h)", kTrue},
        EvalCase{"substrings_order_matters", "(cn=a*h*e)", kFalse},
        EvalCase{"substrings_mismatch", "(cn=x*)", kFalse},
        EvalCase{"substrings_through_subtypes", "(name=*mit*)", kTrue},
        EvalCase{"substrings_without_rule", "(nickname=a*)", kUndefined},
        // The sorted attribute holds 3, 7 and 20.
        EvalCase{"sorted_equality", "(sortedRank=7)", kTrue},
        EvalCase{"sorted_equality_none", "(sortedRank=8)", kFalse},
        EvalCase{"sorted_greater_or_equal", "(sortedRank>=20)", kTrue},
        EvalCase{"sorted_greater_or_equal_none", "(sortedRank>=21)", kFalse},
        EvalCase{"sorted_less_or_equal", "(sortedRank<=3)", kTrue},
        EvalCase{"sorted_less_or_equal_none", "(sortedRank<=2)", kFalse},
        EvalCase{"sorted_approx_scans", "(sortedRank~=7)", kTrue}),
    vds_test::ByName{});

// Without a type, the attributes to which the rule applies are searched; integerMatch with 12
// finds it in rank. With the dn flag the parts of the entry's name are tested as well, so
// (ou:dn:=people) is true and (ou:=people) false. caseExactMatch on cn shows that a named rule
// replaces the type's own equality rule.
INSTANTIATE_TEST_SUITE_P(
    Extensible, Evaluate,
    ::testing::Values(
        EvalCase{"type_and_equality_rule", "(cn:=ALICE SMITH)", kTrue},
        EvalCase{"type_and_other_rule", "(cn:caseExactMatch:=Alice Smith)", kTrue},
        EvalCase{"type_and_other_rule_mismatch", "(cn:caseExactMatch:=alice smith)", kFalse},
        EvalCase{"type_through_subtypes", "(name:caseIgnoreMatch:=smith)", kTrue},
        EvalCase{"no_type", "(:caseIgnoreMatch:=  SMITH )", kTrue},
        EvalCase{"no_type_integer", "(:integerMatch:=12)", kTrue},
        EvalCase{"no_type_mismatch", "(:integerMatch:=99)", kFalse},
        EvalCase{"no_type_ordering_rule", "(:integerOrderingMatch:=10)", kTrue},
        EvalCase{"dn_attributes_with_type", "(ou:dn:=people)", kTrue},
        EvalCase{"dn_attributes_with_supertype", "(name:dn:=people)", kTrue},
        EvalCase{"dn_attributes_with_rule", "(:dn:caseIgnoreMatch:=PEOPLE)", kTrue},
        EvalCase{"dn_attributes_ia5", "(dc:dn:=Example)", kTrue},
        EvalCase{"dn_value_needs_dn_flag", "(ou:=people)", kFalse},
        EvalCase{"dn_value_needs_dn_flag_no_type", "(:caseIgnoreMatch:=people)", kFalse},
        EvalCase{"dn_attributes_mismatch", "(ou:dn:=staff)", kFalse},
        EvalCase{"entry_dn_rule", "(entryDN:dnSubtreeMatch:=dc=example,dc=com)", kTrue},
        EvalCase{"entry_dn_rule_mismatch", "(entryDN:dnOneLevelMatch:=dc=example,dc=com)",
                 kFalse},
        EvalCase{"entry_dn_equality", "(entryDN:=CN=alice smith,OU=people,dc=example,dc=com)",
                 kTrue}),
    vds_test::ByName{});

// These attributes are not stored in the entry. hasSubordinates depends on the database: without
// one, or without its slot, both presence and equality are false, and with the slot answering
// kFalse the assertion FALSE is true. An answer that is neither truth value, here 9, must surface
// as kOther. The ordering row is undefined already when it is parsed.
INSTANTIATE_TEST_SUITE_P(
    Computed, Evaluate,
    ::testing::Values(
        EvalCase{"entry_dn", "(entryDN=CN=Alice  Smith,ou=people,DC=example,dc=com)", kTrue},
        EvalCase{"entry_dn_other", "(entryDN=cn=bob,dc=example,dc=com)", kFalse},
        EvalCase{"entry_dn_present", "(entryDN=*)", kTrue},
        EvalCase{"subschema_subentry_present", "(subschemaSubentry=*)", kTrue},
        EvalCase{"has_subordinates_present_offline", "(hasSubordinates=*)", kFalse},
        EvalCase{"has_subordinates_present_without_slot", "(hasSubordinates=*)", kFalse, {}, true},
        EvalCase{"has_subordinates_present", "(hasSubordinates=*)", kTrue, {}, true, kTrue},
        EvalCase{"has_subordinates_true", "(hasSubordinates=TRUE)", kTrue, {}, true, kTrue},
        EvalCase{"has_subordinates_not_false", "(hasSubordinates=FALSE)", kFalse, {}, true, kTrue},
        EvalCase{"has_subordinates_false", "(hasSubordinates=FALSE)", kTrue, {}, true, kFalse},
        EvalCase{"has_subordinates_approx", "(hasSubordinates~=TRUE)", kTrue, {}, true, kTrue},
        EvalCase{"has_subordinates_slot_nonsense", "(hasSubordinates=TRUE)", kOther, {}, true, 9},
        EvalCase{"has_subordinates_without_slot", "(hasSubordinates=TRUE)", kFalse, {}, true},
        EvalCase{"has_subordinates_ordering_undefined", "(hasSubordinates>=TRUE)", kUndefined,
                 {}, true, kTrue},
        EvalCase{"entry_dn_present_denied", "(entryDN=*)", kDenied, {"entryDN"}}),
    vds_test::ByName{});

// Denied access to the asserted type ends the test, but a denied subtype is passed over and
// remembered. With cn;lang-de denied, (name=smith) is still true through sn, whereas (name=alicia)
// could match only the denied value and gives kDenied. An extensible match without a type differs:
// it skips denied attributes silently, so the result is false and the caller learns nothing of the
// denial.
INSTANTIATE_TEST_SUITE_P(
    Access, Evaluate,
    ::testing::Values(
        EvalCase{"asserted_type_denied", "(cn=alice smith)", kDenied, {"cn"}},
        EvalCase{"denied_subtype_then_match", "(name=smith)", kTrue, {"cn;lang-de"}},
        EvalCase{"only_denied_subtype_could_match", "(name=alicia)", kDenied, {"cn;lang-de"}},
        EvalCase{"presence_denied_subtype_then_other", "(name=*)", kTrue, {"cn"}},
        EvalCase{"presence_all_subtypes_denied", "(name=*)", kDenied,
                 {"cn", "cn;lang-de", "sn"}},
        EvalCase{"presence_the_asserted_type_itself", "(cn=*)", kTrue, {"cn;lang-de"}},
        EvalCase{"substrings_denied", "(sn=*mit*)", kDenied, {"sn"}},
        EvalCase{"substrings_denied_subtypes", "(name=*mit*)", kDenied, {"cn", "sn"}},
        EvalCase{"substrings_denied_subtype_then_match", "(name=*mit*)", kTrue, {"sn"}},
        EvalCase{"ordering_denied", "(rank>=1)", kDenied, {"rank"}},
        EvalCase{"extensible_type_denied", "(cn:=alice smith)", kDenied, {"cn"}},
        EvalCase{"extensible_denied_subtype", "(name:caseIgnoreMatch:=smith)", kDenied, {"sn"}},
        EvalCase{"extensible_denied_subtype_then_match", "(name:=alice smith)", kTrue, {"sn"}},
        EvalCase{"extensible_dn_denied_subtype", "(name:dn:=people)", kDenied, {"ou"}},
        EvalCase{"extensible_no_type_skips_denied", "(:caseIgnoreMatch:=smith)", kFalse, {"sn"}},
        EvalCase{"extensible_no_type_dn_skips_denied", "(:dn:caseIgnoreMatch:=people)", kFalse,
                 {"ou"}}),
    vds_test::ByName{});

// The operation is used only for parsing here; the test itself gets null. The filter combines
// equality, substrings, DN and ordering tests, which check access on separate paths, so each of
// them has to cope with a missing operation.
TEST_F(FilterTest, WithoutAnOperationAccessIsGranted) {
  TestEntry e(kPersonDn);
  FillPerson(e);
  Tree f(&op_, Parse("(&(cn=alice smith)(name=*mit*)(:dn:caseIgnoreMatch:=people)(rank>=5))"));
  EXPECT_EQ(test_filter(nullptr, e.get(), f.get()), kTrue);
}

TEST_F(FilterTest, SubtypeWithoutTheAssertedRuleIsInappropriate) {
  // Changes the type in the live schema. The filter names rank, which keeps its ordering rule, so
  // the node parses as usable and the gap shows only when a value of the subtype is compared.
  at_find("subRank")->sat_ordering = nullptr;
  TestEntry e("cn=x");
  e.Add("subRank", {"5"});
  Tree f(&op_, Parse("(rank>=3)"));
  EXPECT_EQ(test_filter(&op_, e.get(), f.get()), kInappropriate);
  // A match on another attribute outweighs the failure. The error is returned only when nothing
  // matched.
  e.Add("rank", {"4"});
  EXPECT_EQ(test_filter(&op_, e.get(), f.get()), kTrue);
}

// Nodes without the undefined mark whose kinds the computed attributes do not support.
TEST_F(FilterTest, OrderingOnComputedAttributesIsInappropriate) {
  UseDatabase({}, kTrue);
  TestEntry e(kPersonDn);
  for (const char *text : {"(entryDN=cn=x)", "(hasSubordinates=TRUE)"}) {
    Tree f(&op_, Parse(text));
    ASSERT_EQ(f->f_kind, VDS_FILTER_EQUALITY) << text;
    for (std::uint64_t kind : {VDS_FILTER_GE, VDS_FILTER_LE}) {
      // The kind is changed after parsing because an ordering assertion on these types would parse
      // as undefined and not reach the code under test. Equality and ordering nodes hold the same
      // kind of value assertion, so the node stays well formed.
      f->f_kind = kind;
      EXPECT_EQ(test_filter(&op_, e.get(), f.get()), kInappropriate) << text;
    }
  }
}

TEST_F(FilterTest, UnknownNodeKindsAreProtocolErrors) {
  TestEntry e(kPersonDn);
  // Lives on the stack and is not given to a Tree, so nothing tries to free it. 0x99 appears in
  // the log as 153, and the 2 expected below is LDAP's protocol error.
  Filter unknown{};
  unknown.f_kind = 0x99;
  std::string logged;
  logged = Logged([&] { EXPECT_EQ(test_filter(&op_, e.get(), &unknown), 2); });
  EXPECT_THAT(logged, ::testing::HasSubstr("    unknown filter type 153\n"));
  Tree f(&op_, Parse("(&(foo=x)(&))"));
  logged = Logged([&] { test_filter(&op_, e.get(), f.get()); });
  // Compares the whole trace, so it also fixes the order of evaluation: an undefined operand does
  // not end an and. The second operand is still tested, gives true (6), and the list ends as
  // undefined (-1).
  EXPECT_EQ(WithoutStamps(logged),
            "=> test_filter\n    AND\n=> test_filter_and\n"
            "=> test_filter\n    UNDEFINED\n<= test_filter -1\n"
            "=> test_filter\n    COMPUTED true (6)\n<= test_filter 6\n"
            "<= test_filter_and -1\n<= test_filter -1\n");
}

// A rule whose comparison fails (other) on the stored value "fail" and compares bytes
// otherwise, to see which values a test compares.
int FragileMatch(int *match, vds_mask_t, Syntax *, MatchingRule *, berval *value, void *assertion) {
  const std::string_view v(value->bv_val, value->bv_len);
  const auto *a = static_cast<berval *>(assertion);
  // The failure is the return code, and match is left unwritten. It depends only on the stored
  // value, so a test that returns kOther must have compared "fail", and one that does not either
  // skipped it or found a match elsewhere.
  if (v == "fail") return kOther;
  *match = v.compare(std::string_view(a->bv_val, a->bv_len));
  return 0;
}

// Adds two types with the same rules, one plain and one sorted, so that any difference between
// their results comes from the sorted path alone.
class FragileValues : public FilterTest {
 protected:
  void SetUp() override {
    FilterTest::SetUp();
    static const MatchingRuleDefinition kRules[] = {
        {"( 1.3.6.1.4.1.99999.4.1 NAME 'fragileMatch' SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 )",
         VDS_MR_EQUALITY | VDS_MR_EXT, nullptr, nullptr, nullptr, FragileMatch, nullptr, nullptr,
         nullptr},
        {"( 1.3.6.1.4.1.99999.4.2 NAME 'fragileOrderingMatch' "
         "SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 )",
         VDS_MR_ORDERING | VDS_MR_EXT, nullptr, nullptr, nullptr, FragileMatch, nullptr, nullptr,
         "fragileMatch"}};
    // Order matters: the ordering rule names fragileMatch as its associated rule, and the types
    // below name both rules, so each name has to exist before it is used.
    for (const MatchingRuleDefinition &def : kRules) ASSERT_EQ(register_matching_rule(&def), 0);
    for (const char *def :
         {"( 1.3.6.1.4.1.99999.4.3 NAME 'fragile' EQUALITY fragileMatch "
          "ORDERING fragileOrderingMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 )",
          "( 1.3.6.1.4.1.99999.4.4 NAME 'sortedFragile' EQUALITY fragileMatch "
          "ORDERING fragileOrderingMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 )"}) {
      ASSERT_EQ(register_at(def, nullptr, 0), 0);
    }
    // Must be set before a test adds values, because they are put in order as they are added.
    at_find("sortedFragile")->sat_flags |= VDS_AT_SORTED_VAL;
  }

  int Test(TestEntry &e, const char *text) {
    Tree f(&op_, Parse(text));
    EXPECT_NE(f.get(), nullptr) << text;
    return test_filter(&op_, e.get(), f.get());
  }
};

TEST_F(FragileValues, SortedOrderingComparesOnlyTheExtremeValue) {
  TestEntry e("cn=x");
  // Added so that the sort never compares "fail" itself: kept as a, fail, zzz.
  e.Add("sortedFragile", {"zzz", "a", "fail"});
  e.Add("fragile", {"a", "fail", "zzz"});
  EXPECT_EQ(Test(e, "(sortedFragile>=b)"), kTrue);   // only zzz
  EXPECT_EQ(Test(e, "(sortedFragile<=b)"), kTrue);   // only a
  // The largest value, zzz, is below zzzz, so no other value can qualify. The result is kFalse
  // rather than kOther, which shows that "fail" was not compared.
  EXPECT_EQ(Test(e, "(sortedFragile>=zzzz)"), kFalse);
  EXPECT_EQ(Test(e, "(fragile>=b)"), kOther);        // a, then fail ends the attribute
  EXPECT_EQ(Test(e, "(fragile<=b)"), kTrue);         // a
}

TEST_F(FragileValues, FailuresOnSortedValuesReturnAtOnce) {
  TestEntry e("cn=x");
  e.Add("sortedFragile", {"a", "fail"});  // kept as a, fail
  // The tagged attribute holds a value that would satisfy the ordering tests, so reaching it would
  // turn the result into kTrue.
  e.Add("sortedFragile;lang-x", {"b"});
  e.Add("fragile", {"fail"});
  e.Add("fragile;lang-x", {"b"});
  // The largest sorted value fails to compare; the tagged attribute is never reached.
  EXPECT_EQ(Test(e, "(sortedFragile>=b)"), kOther);
  // On unsorted values the failure only waits while the next attribute matches.
  EXPECT_EQ(Test(e, "(fragile=b)"), kTrue);
  EXPECT_EQ(Test(e, "(fragile>=b)"), kTrue);
  // The tagged value b does not equal c, so no match replaces the failure and it is returned at
  // the end.
  EXPECT_EQ(Test(e, "(fragile=c)"), kOther);
}

}  // namespace
