// Values with index prefixes: validating, prettying and normalising them with the prefix held
// apart, sorting an attribute by its prefixes, renumbering, and adding values at the positions
// their prefixes name. (Comparing such values is tested with the value lookups.)
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "case_name.h"
#include "model/ordered_value.h"
#include "model_fixture.h"

namespace {

using model_test::Bv;
using model_test::ModelTable;
using model_test::ModelTest;
using model_test::PoolEntry;
using model_test::Str;
using model_test::Texts;
using model_test::Values;
using Strings = std::vector<std::string>;

// The model's small schema, with ordered types of the DN and Integer syntaxes beside the
// ordered Directory String type orderedName.
class Ordered : public ModelTest {
 protected:
  void SetUp() override {
    ModelTest::SetUp();
    ASSERT_EQ(register_at("( 1.3.6.1.4.1.99999.1.20 NAME 'orderedDn' EQUALITY "
                          "distinguishedNameMatch SYNTAX " MT_SYN_DN " X-ORDERED 'VALUES' )",
                          nullptr, 0),
              0);
    ASSERT_EQ(register_at("( 1.3.6.1.4.1.99999.1.21 NAME 'orderedInt' EQUALITY integerMatch "
                          "SYNTAX " MT_SYN_INT " X-ORDERED 'SIBLINGS' )",
                          nullptr, 0),
              0);
  }
};

template <class Case>
class OrderedTable : public Ordered, public ::testing::WithParamInterface<Case> {};

// ---- Validating -------------------------------------------------------------------------------

struct ValidateCase {
  const char *desc;
  const char *value;
  int kind;  // 0 add, 1 delete
  int rc;
};
using OrderedValidate = OrderedTable<ValidateCase>;

TEST_P(OrderedValidate, SplitsOffNumericPrefixesOfOrderedTypes) {
  const ValidateCase &c = GetParam();
  std::string text(c.value);
  berval value = Bv(text);
  EXPECT_EQ(ordered_value_validate(Ad(c.desc), &value, c.kind), c.rc);
}

INSTANTIATE_TEST_SUITE_P(
    Values, OrderedValidate,
    ::testing::Values(
        // A delete may name a value by its bare index; an add hands the empty rest on.
        ValidateCase{"orderedName", "{1}", 1, 0}, ValidateCase{"orderedName", "{1}", 0, 21},
        ValidateCase{"orderedName", "{1}x", 0, 0}, ValidateCase{"orderedInt", "{1}5", 0, 0},
        ValidateCase{"orderedInt", "{1 }5", 0, 0}, ValidateCase{"orderedInt", "5", 0, 0},
        // A non-numeric prefix is part of the value, which is then no integer.
        ValidateCase{"orderedInt", "{x}5", 0, 21}, ValidateCase{"orderedInt", "{x}", 1, 21},
        // Types without X-ORDERED keep the braces in the value.
        ValidateCase{"uidNumber", "{1}5", 0, 21}, ValidateCase{"uidNumber", "{1}", 1, 21}),
    [](const auto &info) {
      return vds_test::CaseName(info.param.desc, vds_test::Spelled(info.param.value),
                                info.param.kind == 1 ? "delete" : "add");
    });

// ---- Prettying and normalising ----------------------------------------------------------------

struct FormCase {
  const char *desc;
  const char *value;
  int rc;
  const char *out;
};
using OrderedPretty = OrderedTable<FormCase>;
using OrderedNormalize = OrderedTable<FormCase>;

auto FormName = [](const auto &info) {
  return vds_test::CaseName(info.param.desc, vds_test::Spelled(info.param.value));
};

TEST_P(OrderedPretty, PutsThePrefixBackInFront) {
  const FormCase &c = GetParam();
  std::string text(c.value);
  berval value = Bv(text), out{0, nullptr};
  ASSERT_EQ(ordered_value_pretty(Ad(c.desc), &value, &out, memctx_), c.rc);
  if (c.rc == 0) {
    EXPECT_EQ(Str(out), c.out);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Values, OrderedPretty,
    ::testing::Values(FormCase{"orderedDn", "{2}CN=Foo , O=Bar", 0, "{2}cn=Foo,o=Bar"},
                      FormCase{"orderedDn", "CN=Foo , O=Bar", 0, "cn=Foo,o=Bar"},
                      // The prefix stays as written; an empty rest is the empty DN.
                      FormCase{"orderedDn", "{ 02}cn=x", 0, "{ 02}cn=x"},
                      FormCase{"orderedDn", "{7}", 0, "{7}"},
                      FormCase{"orderedDn", "{2}not a dn", 21, ""},
                      // Without X-ORDERED the prefix is part of the DN text.
                      FormCase{"seeAlso", "{2}cn=x", 21, ""}),
    FormName);

TEST_P(OrderedNormalize, NormalizesTheRestAlone) {
  const FormCase &c = GetParam();
  std::string text(c.value);
  berval value = Bv(text), out{0, nullptr};
  AttributeDescription *ad = Ad(c.desc);
  ASSERT_EQ(ordered_value_normalize(VDS_MR_VALUE_OF_ATTRIBUTE_SYNTAX, ad,
                                    ad->ad_type->sat_equality, &value, &out, memctx_),
            c.rc);
  if (c.rc == 0) {
    EXPECT_EQ(Str(out), c.out);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Values, OrderedNormalize,
    ::testing::Values(FormCase{"orderedName", "{1}  Foo   Bar ", 0, "{1}foo bar"},
                      FormCase{"orderedName", "{1 }Foo", 0, "{1 }foo"},
                      FormCase{"orderedName", "{3}", 0, "{3}"},
                      // A non-numeric prefix is normalised with the rest.
                      FormCase{"orderedName", "{X}Foo", 0, "{x}foo"},
                      FormCase{"orderedDn", "{1}CN=A , O=B", 0, "{1}cn=a,o=b"},
                      FormCase{"orderedDn", "{1}no dn", 21, ""},
                      FormCase{"seeAlso", "{1}cn=a", 21, ""}),
    FormName);

// ---- Sorting by index and renumbering ---------------------------------------------------------

struct SortCase {
  const char *name;
  Strings values;
  int renumber;
  int rc;
  Strings sorted;
  bool renumbered;  // the value strings were rewritten
};
using OrderedSort = OrderedTable<SortCase>;

TEST_P(OrderedSort, OrdersByIndexAndRenumbersWhenNeeded) {
  const SortCase &c = GetParam();
  PoolEntry e;
  Values vals(c.values);
  ASSERT_EQ(attr_merge_normalize(e.get(), Ad("orderedName"), vals.get(), memctx_), 0);
  Attribute *a = e->e_attrs;
  std::vector<char *> before;
  for (unsigned i = 0; i < a->a_numvals; ++i) before.push_back(a->a_vals[i].bv_val);

  ASSERT_EQ(ordered_value_sort(a, c.renumber), c.rc);
  EXPECT_EQ(Texts(a->a_vals), c.sorted);
  // The normalized values moved alongside (and were renumbered with the values).
  EXPECT_EQ(Texts(a->a_nvals), c.sorted);
  bool rewritten = false;
  for (unsigned i = 0; i < a->a_numvals; ++i) {
    bool kept = false;
    for (char *p : before) kept = kept || p == a->a_vals[i].bv_val;
    rewritten = rewritten || !kept;
  }
  EXPECT_EQ(rewritten, c.renumbered);
}

INSTANTIATE_TEST_SUITE_P(
    Values, OrderedSort,
    ::testing::Values(
        SortCase{"in_order_after_sort", {"{1}b", "{0}a"}, 1, 0, {"{0}a", "{1}b"}, false},
        SortCase{"gaps_renumbered", {"{5}a", "{7}b"}, 1, 0, {"{0}a", "{1}b"}, true},
        SortCase{"gaps_kept_without_flag", {"{7}b", "{5}a"}, 0, 0, {"{5}a", "{7}b"}, false},
        SortCase{"no_prefixes_renumbered", {"a", "b"}, 1, 0, {"{0}a", "{1}b"}, true},
        SortCase{"mixed_kinds", {"{0}a", "b"}, 1, 21, {"{0}a", "b"}, false},
        SortCase{"brace_without_close", {"{0a", "{1}b"}, 1, 21, {"{0a", "{1}b"}, false},
        SortCase{"index_not_a_number", {"{x}a", "{1}b"}, 1, 21, {"{x}a", "{1}b"}, false},
        // Indexes are read as C reads integers: 0x1 is 1 and 00 is 0.
        SortCase{"c_integer_forms", {"{2}c", "{0x1}b", "{00}a"}, 1, 0,
                 {"{00}a", "{0x1}b", "{2}c"}, false},
        // Equal indexes keep their order, and the last index is then not count - 1.
        SortCase{"stable_for_equal_indexes", {"{1}b", "{1}a", "{0}c"}, 1, 0,
                 {"{0}c", "{1}b", "{2}a"}, true}),
    vds_test::ByName());

TEST_F(Ordered, RenumberingReplacesAnyBracePrefix) {
  PoolEntry e;
  Attribute *a = Merge(e.get(), "orderedName", {"{x}a", "b", "{12}c"});
  ordered_value_renumber(a);
  EXPECT_EQ(Texts(a->a_vals), (Strings{"{0}a", "{1}b", "{2}c"}));
  EXPECT_EQ(Texts(a->a_nvals), (Strings{"{0}a", "{1}b", "{2}c"}));
}

// ---- Adding by position -----------------------------------------------------------------------

struct AddCase {
  const char *name;
  Strings present;  // empty: the entry has no such attribute yet
  Strings added;
  int rc;
  Strings after;
};
using OrderedAdd = OrderedTable<AddCase>;

TEST_P(OrderedAdd, PlacesValuesByTheirPrefixes) {
  const AddCase &c = GetParam();
  PoolEntry e;
  Attribute *cn = Merge(e.get(), "cn", {"x"});
  Attribute *a = nullptr;
  if (!c.present.empty()) {
    Values present(c.present);
    ASSERT_EQ(attr_merge_normalize(e.get(), Ad("orderedName"), present.get(), memctx_), 0);
    a = attr_find(e->e_attrs, Ad("orderedName"));
  }
  Values added(c.added);
  BervalArray nvals = nullptr;
  ASSERT_EQ(attr_normalize(Ad("orderedName"), added.get(), &nvals, memctx_), 0);

  EXPECT_EQ(ordered_value_add(e.get(), Ad("orderedName"), a, added.get(), nvals), c.rc);
  a = attr_find(e->e_attrs, Ad("orderedName"));
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(Texts(a->a_vals), c.after);
  EXPECT_EQ(Texts(a->a_nvals), c.after);
  EXPECT_EQ(a->a_numvals, c.after.size());
  // A new attribute goes to the end of the list.
  EXPECT_EQ(e->e_attrs, cn);
  EXPECT_EQ(cn->a_link, a);
}

INSTANTIATE_TEST_SUITE_P(
    Values, OrderedAdd,
    ::testing::Values(
        AddCase{"at_the_front", {"{0}a", "{1}b"}, {"{0}z"}, 0, {"{0}z", "{1}a", "{2}b"}},
        AddCase{"in_the_middle", {"{0}a", "{1}b"}, {"{1}z"}, 0, {"{0}a", "{1}z", "{2}b"}},
        AddCase{"index_beyond_count", {"{0}a", "{1}b"}, {"{9}z"}, 0, {"{0}a", "{1}b", "{2}z"}},
        AddCase{"index_equal_to_count", {"{0}a", "{1}b"}, {"{2}z"}, 0,
                {"{0}a", "{1}b", "{2}z"}},
        AddCase{"without_prefix", {"{0}a", "{1}b"}, {"z"}, 0, {"{0}a", "{1}b", "{2}z"}},
        // Each value is placed among the values present at that time.
        AddCase{"two_in_turn", {"{0}a", "{1}b"}, {"{1}y", "{0}x"}, 0,
                {"{0}x", "{1}a", "{2}y", "{3}b"}},
        // The present values are put in index order first.
        AddCase{"present_out_of_order", {"{1}b", "{0}a"}, {"{1}z"}, 0,
                {"{0}a", "{1}z", "{2}b"}},
        AddCase{"new_attribute", {}, {"{1}b", "{0}a"}, 0, {"{0}a", "{1}b"}},
        // A malformed prefix adds nothing; the present values stay, in index order.
        AddCase{"not_a_number", {"{1}b", "{0}a"}, {"{x}z"}, -1, {"{0}a", "{1}b"}},
        AddCase{"space_after_digits", {"{0}a"}, {"{1 }z"}, -1, {"{0}a"}},
        AddCase{"no_closing_brace", {"{0}a"}, {"{1z"}, -1, {"{0}a"}},
        AddCase{"negative_index", {"{0}a"}, {"{-1}z"}, -1, {"{0}a"}},
        AddCase{"second_value_malformed", {"{0}a"}, {"{0}y", "{x}z"}, -1, {"{0}a"}},
        AddCase{"malformed_on_new_attribute", {}, {"{x}z"}, -1, {}}),
    vds_test::ByName());

TEST_F(Ordered, AddingWithoutNormalizedValuesKeepsOneArray) {
  PoolEntry e;
  Values present({"{0}5", "{1}7"});
  ASSERT_EQ(attr_merge(e.get(), Ad("orderedInt"), present.get(), nullptr), 0);
  Attribute *a = e->e_attrs;
  Values added({"{1}6"});
  ASSERT_EQ(ordered_value_add(e.get(), Ad("orderedInt"), a, added.get(), nullptr), 0);
  EXPECT_EQ(Texts(a->a_vals), (Strings{"{0}5", "{1}6", "{2}7"}));
  EXPECT_EQ(a->a_nvals, a->a_vals);
}

}  // namespace
