// Applying changes to an entry: adding, deleting, replacing and incrementing values with their
// result codes and texts, permissive mode, index prefixes, delete positions, and freeing
// change lists.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "case_name.h"
#include "model/modification.h"
#include "model/value.h"
#include "model_fixture.h"

namespace {

using model_test::Bv;
using model_test::ModelTable;
using model_test::ModelTest;
using model_test::PoolEntry;
using model_test::Texts;
using model_test::Values;
using Strings = std::vector<std::string>;

// Applies one change at a time to a small entry and compares the result code, the message and the
// values left behind. Most cases are ChangeCase rows that go through a single parameterized test:
// it merges the starting attributes with their normalized forms, lets Change build the
// modification and lets Apply pick the function for the operation. The four tables supply the rows
// for add, delete, replace and increment. Separate tests at the end cover what does not fit a row:
// a short message buffer, reported positions, freeing of lists and sorting.
constexpr int kAdd = LDAP_MOD_ADD;
constexpr int kDelete = LDAP_MOD_DELETE;
constexpr int kReplace = LDAP_MOD_REPLACE;
constexpr int kIncrement = LDAP_MOD_INCREMENT;

// One attribute of the entry a case starts from.
struct Present {
  const char *desc;
  Strings values;
};

// One change applied to an entry, and what the entry and the text are afterwards.
struct ChangeCase {
  const char *name;
  std::vector<Present> entry;
  int op;
  const char *desc;
  Strings values;  // none: the change has no values
  // Turns a conflict with the present state into success: adding B to a and b gives 0 instead of
  // 20, and deleting from an absent attribute gives 0 instead of 16.
  bool permissive;
  // An LDAP result code: 16 is no such attribute, 18 inappropriate matching, 19 constraint
  // violation, 20 attribute or value exists, 21 invalid attribute syntax and 80 other.
  int rc;
  const char *text;     // nullptr: no text set
  // Usually the same as desc. Where the change names an absent attribute, this can name another
  // one, to show that it was left alone.
  const char *checked;  // the attribute compared afterwards
  Strings after;        // its values; none: the entry has no such attribute
  // Tells an attribute with zero values from no attribute at all, since an empty after list alone
  // means the latter. It stands last with a default so that rows can omit it.
  bool left_empty = false;  // with no values: the attribute stays, without values
};

// Owns the storage a modification points into, so the result of Change can be used for the rest of
// the test body.
class Changes : public ModelTable<ChangeCase> {
 protected:
  void SetUp() override {
    // The base must run first, because the type registered next derives from uidNumber.
    ModelTable<ChangeCase>::SetUp();
    // counter states no syntax of its own, which lets a case show that increment accepts an
    // inherited integer syntax.
    ASSERT_EQ(register_at("( 1.3.6.1.4.1.99999.1.30 NAME 'counter' SUP uidNumber )", nullptr, 0),
              0);
  }

  // Builds the change the request handlers would: the values, and their normalized forms when
  // the type has an equality normaliser (none when a value does not normalise, so that the
  // lookups meet it).
  Modification Change(int op, const char *desc, const Strings &values) {
    Modification mod{};
    mod.sml_desc = Ad(desc);
    mod.sml_op = static_cast<short>(op);
    // Leaves the value pointers null and the count 0. That form asks a delete to remove the whole
    // attribute and a replace to leave none.
    if (values.empty()) return mod;
    // The array has to outlive this call, since the returned modification holds a bare pointer to
    // it.
    held_.emplace_back(values);
    mod.sml_values = held_.back().get();
    mod.sm_numvals = static_cast<std::uint32_t>(values.size());
    // The result is left unchecked on purpose: for seeAlso with "not a dn" the failure should come
    // from the function under test, which then answers 21.
    attr_normalize(mod.sml_desc, mod.sml_values, &mod.sml_nvalues, memctx_);
    return mod;
  }

  // Any operation other than add, delete and replace falls through to increment, so a new kind of
  // change needs its own case here.
  int Apply(Entry *e, Modification *mod, bool permissive, const char **text) {
    switch (mod->sml_op) {
      case kAdd:
        return modify_add_values(e, mod, permissive, text, buf_, sizeof buf_);
      case kDelete:
        return modify_delete_values(e, mod, permissive, text, buf_, sizeof buf_);
      case kReplace:
        return modify_replace_values(e, mod, permissive, text, buf_, sizeof buf_);
      default:
        return modify_increment_values(e, mod, permissive, text, buf_, sizeof buf_);
    }
  }

  // Growth of this vector moves the Values objects, but their inner buffers stay where they are,
  // so pointers taken earlier with get() remain valid.
  std::vector<Values> held_;
  // A returned text may point into this buffer. It is a member and not a local of Apply so that
  // the text can still be read after the call.
  char buf_[256] = {};
};

TEST_P(Changes, GiveTheirCodesAndTexts) {
  const ChangeCase &c = GetParam();
  PoolEntry e;
  for (const Present &p : c.entry) {
    Values vals(p.values);
    // Merging with normalization gives the stored values the same kind of comparison forms that
    // Change gives the new ones, so that A can find a.
    ASSERT_EQ(attr_merge_normalize(e.get(), Ad(p.desc), vals.get(), memctx_), 0);
  }
  Modification mod = Change(c.op, c.desc, c.values);
  // Starts null, so a text that was never set can be told from one that was.
  const char *text = nullptr;
  EXPECT_EQ(Apply(e.get(), &mod, c.permissive, &text), c.rc);
  if (c.text == nullptr) {
    EXPECT_EQ(text, nullptr);
  } else {
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, c.text);
  }
  Attribute *a = attr_find(e->e_attrs, Ad(c.checked));
  // Has to be tested before after.empty(): a left_empty row has no after values either and would
  // otherwise be expected to have lost its attribute.
  if (c.left_empty) {
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->a_numvals, 0u);
    EXPECT_EQ(Texts(a->a_vals), Strings{});
  } else if (c.after.empty()) {
    EXPECT_EQ(a, nullptr);
  } else {
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(Texts(a->a_vals), c.after);
    // The count is stored separately from the terminated array, so both have to agree after a
    // change.
    EXPECT_EQ(a->a_numvals, c.after.size());
  }
}

// Two values let a row tell the removal of one value from the loss of the whole attribute.
const std::vector<Present> kCn = {{"cn", {"a", "b"}}};

// A strict add is all or nothing: adding c and B to a and b fails on B, reported as value #1
// because positions count from 0, and c is not kept either. In permissive mode the present b is
// skipped and c is still added. For an ordered type the prefix is the insertion point, so {0}z
// goes first and the old {0}a and {1}b become {1}a and {2}b. A prefix such as {x} has no usable
// index, so the merge fails and the code is 80.
INSTANTIATE_TEST_SUITE_P(
    Add, Changes,
    ::testing::Values(
        ChangeCase{"new_attribute", {}, kAdd, "cn", {"a"}, false, 0, nullptr, "cn", {"a"}},
        ChangeCase{"more_values", kCn, kAdd, "cn", {"c"}, false, 0, nullptr, "cn",
                   {"a", "b", "c"}},
        // Values are compared by the equality rule: B is b.
        ChangeCase{"present_value", kCn, kAdd, "cn", {"c", "B"}, false, 20,
                   "modify/add: cn: value #1 already exists", "cn", {"a", "b"}},
        ChangeCase{"present_value_permissive", kCn, kAdd, "cn", {"B"}, true, 0, nullptr, "cn",
                   {"a", "b"}},
        ChangeCase{"permissive_adds_the_absent", kCn, kAdd, "cn", {"b", "c"}, true, 0, nullptr,
                   "cn", {"a", "b", "c"}},
        // Without an equality rule only a first value can be added.
        ChangeCase{"no_equality_rule", {{"noEquality", {"x"}}}, kAdd, "noEquality", {"y"},
                   false, 18, "modify/add: noEquality: no equality matching rule", "noEquality",
                   {"x"}},
        ChangeCase{"no_equality_rule_first_value", {}, kAdd, "noEquality", {"y"}, false, 0,
                   nullptr, "noEquality", {"y"}},
        ChangeCase{"ordered_by_prefix", {{"orderedName", {"{0}a", "{1}b"}}}, kAdd,
                   "orderedName", {"{0}z"}, false, 0, nullptr, "orderedName",
                   {"{0}z", "{1}a", "{2}b"}},
        ChangeCase{"merge_error", {{"orderedName", {"{0}a"}}}, kAdd, "orderedName", {"{x}z"},
                   false, 80, "modify/add: orderedName: merge error (-1)", "orderedName",
                   {"{0}a"}},
        // A value the lookup cannot normalise: the lookup's code, without text.
        ChangeCase{"lookup_failure", {{"seeAlso", {"cn=a"}}}, kAdd, "seeAlso", {"not a dn"},
                   false, 21, nullptr, "seeAlso", {"cn=a"}},
        ChangeCase{"sorted_type_in_order", {{"sortedName", {"b", "d"}}}, kAdd, "sortedName",
                   {"c", "a"}, false, 0, nullptr, "sortedName", {"a", "b", "c", "d"}}),
    vds_test::ByName());

// Deleting the last value also removes the attribute, so no empty one is left. The same request, a
// and z against a and b, shows both modes: strict mode fails and keeps both values, permissive
// mode removes a and leaves b. Naming one value twice, as a and A, is no error and removes it
// once. For an ordered type the survivors close the gap: after {0} is deleted from a, b and c, b
// becomes {0}b and c becomes {1}c.
INSTANTIATE_TEST_SUITE_P(
    Delete, Changes,
    ::testing::Values(
        ChangeCase{"whole_attribute", kCn, kDelete, "cn", {}, false, 0, nullptr, "cn", {}},
        ChangeCase{"whole_attribute_absent", kCn, kDelete, "description", {}, false, 16,
                   "modify/delete: description: no such attribute", "cn", {"a", "b"}},
        ChangeCase{"whole_attribute_absent_permissive", kCn, kDelete, "description", {}, true,
                   0, nullptr, "cn", {"a", "b"}},
        ChangeCase{"values_of_absent_attribute", kCn, kDelete, "description", {"x"}, false, 16,
                   "modify/delete: description: no such attribute", "cn", {"a", "b"}},
        ChangeCase{"values_of_absent_attribute_permissive", kCn, kDelete, "description", {"x"},
                   true, 0, nullptr, "cn", {"a", "b"}},
        ChangeCase{"one_value", kCn, kDelete, "cn", {"A"}, false, 0, nullptr, "cn", {"b"}},
        ChangeCase{"last_values", kCn, kDelete, "cn", {"b", "a"}, false, 0, nullptr, "cn", {}},
        // Nothing is removed unless every value is there.
        ChangeCase{"second_value_absent", kCn, kDelete, "cn", {"a", "z"}, false, 16,
                   "modify/delete: cn: no such value", "cn", {"a", "b"}},
        ChangeCase{"second_value_absent_permissive", kCn, kDelete, "cn", {"a", "z"}, true, 0,
                   nullptr, "cn", {"b"}},
        ChangeCase{"value_named_twice", kCn, kDelete, "cn", {"a", "A"}, false, 0, nullptr, "cn",
                   {"b"}},
        ChangeCase{"no_equality_rule", {{"noEquality", {"x"}}}, kDelete, "noEquality", {"x"},
                   false, 18, "modify/delete: noEquality: no equality matching rule",
                   "noEquality", {"x"}},
        ChangeCase{"matching_rule_failed", {{"seeAlso", {"cn=a"}}}, kDelete, "seeAlso",
                   {"not a dn"}, false, 21, "modify/delete: seeAlso: matching rule failed",
                   "seeAlso", {"cn=a"}},
        // What remains of an ordered attribute is renumbered; a bare index names a value.
        ChangeCase{"ordered_values_renumbered", {{"orderedName", {"{0}a", "{1}b", "{2}c"}}},
                   kDelete, "orderedName", {"{1}b"}, false, 0, nullptr, "orderedName",
                   {"{0}a", "{1}c"}},
        ChangeCase{"ordered_value_by_index", {{"orderedName", {"{0}a", "{1}b", "{2}c"}}},
                   kDelete, "orderedName", {"{0}"}, false, 0, nullptr, "orderedName",
                   {"{0}b", "{1}c"}}),
    vds_test::ByName());

// Replacing an absent attribute with no values succeeds even in strict mode, where a delete would
// answer 16. The old values go before the new ones are added, so a failing add does not bring them
// back. The message then starts with modify/replace although the add step failed.
INSTANTIATE_TEST_SUITE_P(
    Replace, Changes,
    ::testing::Values(
        ChangeCase{"with_values", kCn, kReplace, "cn", {"x", "y"}, false, 0, nullptr, "cn",
                   {"x", "y"}},
        ChangeCase{"without_values", kCn, kReplace, "cn", {}, false, 0, nullptr, "cn", {}},
        ChangeCase{"absent_without_values", kCn, kReplace, "description", {}, false, 0, nullptr,
                   "cn", {"a", "b"}},
        // The replaced values are gone; the empty attribute the ordered add made stays for
        // the caller to drop with the entry.
        ChangeCase{"merge_error_names_replace", {{"orderedName", {"{0}a"}}}, kReplace,
                   "orderedName", {"{x}z"}, false, 80,
                   "modify/replace: orderedName: merge error (-1)", "orderedName", {}, true}),
    vds_test::ByName());

// Values are changed in place, one after another, and a failure does not undo earlier ones. In the
// overflow row 1 becomes 2, then value #1, already 2^63 - 1, is refused with 19 and the 2 stays.
// The underflow row would reach -9223372036854775809, one below the smallest 64-bit number. An
// increment of 2^63 cannot be parsed at all, so it gives 21 and not 19. In permissive mode an
// absent attribute is created with the increment as its value, here 5.
INSTANTIATE_TEST_SUITE_P(
    Increment, Changes,
    ::testing::Values(
        ChangeCase{"by_one", {{"uidNumber", {"41"}}}, kIncrement, "uidNumber", {"1"}, false, 0,
                   nullptr, "uidNumber", {"42"}},
        ChangeCase{"every_value", {{"uidNumber", {"1", "-5"}}}, kIncrement, "uidNumber",
                   {"-7"}, false, 0, nullptr, "uidNumber", {"-6", "-12"}},
        ChangeCase{"by_zero", {{"uidNumber", {"41"}}}, kIncrement, "uidNumber", {"0"}, false, 0,
                   nullptr, "uidNumber", {"41"}},
        ChangeCase{"increment_not_a_number", {{"uidNumber", {"41"}}}, kIncrement, "uidNumber",
                   {"1x"}, false, 21, "modify/increment: invalid syntax of increment",
                   "uidNumber", {"41"}},
        // The values before the one that does not parse stay incremented.
        ChangeCase{"value_not_a_number", {{"uidNumber", {"1", "abc", "3"}}}, kIncrement,
                   "uidNumber", {"1"}, false, 21,
                   "modify/increment: invalid syntax of original value", "uidNumber",
                   {"2", "abc", "3"}},
        ChangeCase{"own_syntax_not_integer", {{"description", {"1"}}}, kIncrement,
                   "description", {"1"}, false, 19,
                   "modify/increment: description: increment not supported for value syntax "
                   "1.3.6.1.4.1.1466.115.121.1.15",
                   "description", {"1"}},
        // A type that names no syntax itself is judged by the one it inherits.
        ChangeCase{"inherited_syntax_not_integer", {{"cn", {"1"}}}, kIncrement, "cn", {"1"},
                   false, 19,
                   "modify/increment: cn: increment not supported for value syntax "
                   "1.3.6.1.4.1.1466.115.121.1.15",
                   "cn", {"1"}},
        ChangeCase{"inherited_integer_syntax", {{"counter", {"9"}}}, kIncrement, "counter",
                   {"1"}, false, 0, nullptr, "counter", {"10"}},
        ChangeCase{"absent_attribute", {}, kIncrement, "uidNumber", {"1"}, false, 16,
                   "modify/increment: uidNumber: no such attribute", "uidNumber", {}},
        ChangeCase{"absent_attribute_permissive", {}, kIncrement, "uidNumber", {"5"}, true, 0,
                   nullptr, "uidNumber", {"5"}},
        // Sums outside the signed 64-bit range are refused, never wrapped.
        ChangeCase{"overflow", {{"uidNumber", {"1", "9223372036854775807"}}}, kIncrement,
                   "uidNumber", {"1"}, false, 19,
                   "modify/increment: uidNumber: value #1 out of range after increment",
                   "uidNumber", {"2", "9223372036854775807"}},
        ChangeCase{"underflow", {{"uidNumber", {"-9223372036854775807"}}}, kIncrement,
                   "uidNumber", {"-2"}, false, 19,
                   "modify/increment: uidNumber: value #0 out of range after increment",
                   "uidNumber", {"-9223372036854775807"}},
        ChangeCase{"to_the_limit", {{"uidNumber", {"9223372036854775806"}}}, kIncrement,
                   "uidNumber", {"1"}, false, 0, nullptr, "uidNumber",
                   {"9223372036854775807"}},
        ChangeCase{"increment_out_of_range", {{"uidNumber", {"1"}}}, kIncrement, "uidNumber",
                   {"9223372036854775808"}, false, 21,
                   "modify/increment: invalid syntax of increment", "uidNumber", {"1"}}),
    vds_test::ByName());

// The texts with arguments are cut to the caller's buffer.
TEST_F(ModelTest, ChangeTextsFitTheBuffer) {
  PoolEntry e;
  Merge(e.get(), "cn", {"a"});
  Values vals({"a"});
  Modification mod{};
  mod.sml_desc = Ad("cn");
  mod.sml_values = vals.get();
  mod.sm_numvals = 1;
  // Holds exactly the 11 characters of "modify/add:" and the terminating NUL, so the rest of the
  // message is cut off.
  char small[12];
  const char *text = nullptr;
  // The shortened text does not affect the code, which is still 20 for a value that exists.
  EXPECT_EQ(modify_add_values(e.get(), &mod, 0, &text, small, sizeof small), 20);
  // The text is the caller's buffer itself, so it can be read only as long as that buffer lives.
  EXPECT_EQ(text, small);
  EXPECT_STREQ(text, "modify/add:");
}

TEST_F(ModelTest, DeletePositionsAreThoseBeforeTheDelete) {
  PoolEntry e;
  Merge(e.get(), "cn", {"a", "b", "c"});
  Values vals({"c", "zz", "a"});
  Modification mod{};
  mod.sml_desc = Ad("cn");
  mod.sml_op = LDAP_MOD_DELETE;
  mod.sml_values = vals.get();
  mod.sm_numvals = 3;
  // Filled with 7, which is no possible position among three values, so a slot the function did
  // not write would show up.
  int positions[3] = {7, 7, 7};
  char buf[64];
  const char *text = nullptr;
  // The 1 selects permissive mode; without it the absent zz would make the whole delete fail.
  EXPECT_EQ(modify_delete_vindex(e.get(), &mod, 1, &text, buf, sizeof buf, positions), 0);
  // Slots follow the order of the request: c was at index 2 of a, b, c, zz was not found and gets
  // -1, and a was at index 0.
  EXPECT_EQ(positions[0], 2);
  EXPECT_EQ(positions[1], -1);
  EXPECT_EQ(positions[2], 0);
  EXPECT_EQ(Texts(e->e_attrs->a_vals), (Strings{"b"}));
  // The normalized twins must lose the same elements as the values, or the two arrays would no
  // longer correspond index by index.
  EXPECT_EQ(Texts(e->e_attrs->a_nvals), (Strings{"b"}));
}

TEST_F(ModelTest, ChangeListsAreFreedWithTheirValues) {
  // Records and arrays on the heap, as the request decoder makes them; the sanitizer's leak
  // check sees anything left behind.
  Modification *first = nullptr;
  // Points at the link to fill next, so the first record needs no special case. The zeroed
  // allocation leaves the last record's link null, which ends the list.
  Modification **tail = &first;
  for (const char *v : {"x", "y"}) {
    auto *mod = static_cast<Modification *>(ch_calloc(1, sizeof(Modification)));
    berval value = Bv(v);
    // The array pointers start null from ch_calloc, and value_add_one builds the array from there.
    // Each record gets separate arrays for values and normalized values, so both have to be freed.
    ASSERT_EQ(value_add_one(&mod->sml_values, &value), 0);
    ASSERT_EQ(value_add_one(&mod->sml_nvalues, &value), 0);
    *tail = mod;
    tail = &mod->sml_link;
  }
  // With 0 the record itself is kept and its value pointers are cleared, which is why the next
  // lines may still read it.
  vds_mod_free(first->sml_link, 0);
  EXPECT_EQ(first->sml_link->sml_values, nullptr);
  EXPECT_EQ(first->sml_link->sml_nvalues, nullptr);
  // Frees the whole list with its values. The second record's arrays are already gone, so the walk
  // must accept null pointers there.
  vds_mods_free(first, 1);

  auto *bare = static_cast<Modification *>(ch_calloc(1, sizeof(Modification)));
  // A record that never had values is released too, with the flag at 0; if it were kept, the leak
  // check would report it.
  vds_mods_free(bare, 0);
}

TEST_F(ModelTest, ModificationValuesSortLikeAttributeValues) {
  Values vals({"c", "a", "b"});
  Modification mod{};
  mod.sml_desc = Ad("sortedName");
  mod.sml_values = vals.get();
  mod.sm_numvals = 3;
  int dup = -1;
  // No normalized values are set here, so the sort has to work from the values alone. It reorders
  // the array inside vals in place.
  EXPECT_EQ(vds_sort_vals(&mod, &text_, &dup, memctx_), 0);
  EXPECT_EQ(Texts(mod.sml_values), (Strings{"a", "b", "c"}));

  // b and B differ as bytes but are equal under the type's case-ignoring rule, so sorting has to
  // detect a duplicate.
  Values twice({"b", "a", "B"});
  BervalArray nvals = nullptr;
  // Yields the forms b, a and b, in which the first and third values coincide.
  ASSERT_EQ(attr_normalize(Ad("sortedName"), twice.get(), &nvals, memctx_), 0);
  mod.sml_values = twice.get();
  mod.sml_nvalues = nvals;
  EXPECT_EQ(vds_sort_vals(&mod, &text_, &dup, memctx_), 20);
  // Either member of the equal pair may be reported, depending on how the sort meets them. Index 1
  // would be wrong, since a occurs once.
  EXPECT_TRUE(dup == 0 || dup == 2) << dup;
}

}  // namespace
