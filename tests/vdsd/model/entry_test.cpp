// Entries and attributes: the pools, attribute lists, value lookups and their slots, adding
// and merging values with their normalized twins, copies and comparators.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "case_name.h"
#include "model_fixture.h"

namespace {

using model_test::Bv;
using model_test::ModelTable;
using model_test::ModelTest;
using model_test::PoolEntry;
using model_test::Str;
using model_test::Texts;
using model_test::Values;

constexpr unsigned kNormalized = 0x10D;  // equality, both sides normalized
constexpr unsigned kAsserted = 0x10B;    // equality, an asserted value still to normalize

using Entries = ModelTest;

TEST_F(Entries, PoolsRecycleClearRecords) {
  Attribute *a = attr_alloc(Ad("sortedName"));
  EXPECT_EQ(a->a_bits, ATTR_SORTED);
  EXPECT_EQ(a->a_link, nullptr);
  attr_free(a);
  EXPECT_EQ(attrs_alloc(0), nullptr);
  Attribute *again = attr_alloc(Ad("cn"));
  EXPECT_EQ(again, a);
  EXPECT_EQ(again->a_bits, 0u);
  EXPECT_EQ(again->a_desc, Ad("cn"));
  attr_free(again);

  Entry *e = entry_alloc();
  e->e_id = 42;
  e->e_class_bits = 0x105;
  e->e_private = e;  // as a backend's data
  e->e_private = nullptr;
  entry_free(e);
  Entry *reused = entry_alloc();
  EXPECT_EQ(reused, e);
  EXPECT_EQ(reused->e_id, 0u);
  EXPECT_EQ(reused->e_class_bits.load(), 0u);
  EXPECT_EQ(reused->e_attrs, nullptr);
  entry_free(reused);
  EXPECT_EQ(entry_prealloc(0), 0);
  EXPECT_EQ(entry_prealloc(10), 0);
  EXPECT_EQ(attr_prealloc(10), 0);
}

TEST_F(Entries, AChainRequestIsServedInFull) {
  Attribute *chain = attrs_alloc(2500);
  std::set<Attribute *> seen;
  for (Attribute *a = chain; a != nullptr; a = a->a_link) {
    EXPECT_EQ(a->a_desc, nullptr);
    EXPECT_EQ(a->a_vals, nullptr);
    EXPECT_EQ(a->a_bits, 0u);
    seen.insert(a);
  }
  EXPECT_EQ(seen.size(), 2500u);
  attrs_free(chain);
  EXPECT_EQ(attr_alloc(nullptr), chain);  // the whole chain went back at once, in order
  attr_free(chain);
}

TEST_F(Entries, FindByIdentityOrSubtypeAndDelete) {
  PoolEntry e;
  Merge(e.get(), "cn", {"Alice"});
  Merge(e.get(), "cn;lang-en", {"Alice"});
  Attribute *cn = attr_find(e->e_attrs, Ad("cn"));
  ASSERT_NE(cn, nullptr);
  EXPECT_EQ(attr_find(e->e_attrs, Ad("name")), nullptr);
  EXPECT_EQ(attrs_find(e->e_attrs, Ad("name")), cn);
  EXPECT_EQ(attrs_find(e->e_attrs, Ad("cn;lang-en")), cn->a_link);
  EXPECT_EQ(attr_delete(&e->e_attrs, Ad("name")), 16);
  EXPECT_EQ(attr_delete(&e->e_attrs, Ad("cn")), 0);
  EXPECT_EQ(e->e_attrs->a_desc, Ad("cn;lang-en"));
  EXPECT_EQ(attr_delete(&e->e_attrs, Ad("cn")), 16);
}

struct SlotCase {
  const char *name;
  const char *value;
  unsigned flags;
  int rc;
  unsigned slot;
};
class Slots : public Entries, public ::testing::WithParamInterface<SlotCase> {};

// Sorted normalized values b and d: a lookup gives the index of a hit, or where the value
// would be inserted.
TEST_P(Slots, OfASortedAttribute) {
  const SlotCase &c = GetParam();
  PoolEntry e;
  Attribute *a = Merge(e.get(), "sortedName", {"B", "D"});
  ASSERT_EQ(Texts(a->a_nvals), (std::vector<std::string>{"b", "d"}));
  berval v = Bv(c.value);
  unsigned slot = 99;
  EXPECT_EQ(attr_valfind(a, c.flags, &v, &slot, memctx_), c.rc);
  EXPECT_EQ(slot, c.slot);
}

INSTANTIATE_TEST_SUITE_P(Lookups, Slots,
                         ::testing::Values(SlotCase{"before_all", "a", kNormalized, 16, 0},
                                           SlotCase{"between", "c", kNormalized, 16, 1},
                                           SlotCase{"after_all", "e", kNormalized, 16, 2},
                                           SlotCase{"first", "b", kNormalized, 0, 0},
                                           SlotCase{"last", "d", kNormalized, 0, 1},
                                           SlotCase{"normalized_first", "  D ", kAsserted, 0, 1},
                                           SlotCase{"not_normalized_again", "D", kNormalized, 16,
                                                    0}),
                         vds_test::ByName());

TEST_F(Entries, UnsortedLookupsScanInOrder) {
  PoolEntry e;
  Attribute *a = Merge(e.get(), "cn", {"Zed", "Amy", "Bob"});
  struct Row {
    const char *value;
    unsigned flags;
    int rc;
    unsigned slot;
  } rows[] = {{"amy", kNormalized, 0, 1},
              {"BOB", kAsserted, 0, 2},
              {"carl", kNormalized, 16, 3},
              {"\xff", kAsserted, 21, 99}};
  for (const Row &r : rows) {
    berval v = Bv(r.value);
    unsigned slot = 99;
    EXPECT_EQ(attr_valfind(a, r.flags, &v, &slot, memctx_), r.rc) << r.value;
    EXPECT_EQ(slot, r.slot) << r.value;
  }
  berval v = Bv("zed");
  EXPECT_EQ(attr_valfind(a, kNormalized, &v, nullptr, memctx_), 0);
  // With the ordering flag the type's ordering rule compares.
  Attribute *o = Merge(e.get(), "opaque", {"x", "y"});
  berval y = Bv("y");
  unsigned slot = 99;
  EXPECT_EQ(attr_valfind(o, VDS_MR_ORDERING | 0xD, &y, &slot, nullptr), 0);
  EXPECT_EQ(slot, 1u);
}

TEST_F(Entries, SortedAttributesKeepOrderAndRefuseDuplicates) {
  PoolEntry e;
  Attribute *a = Merge(e.get(), "sortedName", {"B", "D"});
  Values c({"C"}), nc({"c"});
  EXPECT_EQ(attr_valadd(a, c.get(), nc.get(), 1), 0);
  Values more({"A", "E"}), nmore({"a", "e"});
  EXPECT_EQ(attr_valadd(a, more.get(), nmore.get(), 2), 0);
  EXPECT_EQ(Texts(a->a_vals), (std::vector<std::string>{"A", "B", "C", "D", "E"}));
  EXPECT_EQ(Texts(a->a_nvals), (std::vector<std::string>{"a", "b", "c", "d", "e"}));
  EXPECT_EQ(a->a_numvals, 5u);
  // A duplicate ends the call; the values before it stay.
  Values dup({"F", "b", "G"}), ndup({"f", "b", "g"});
  EXPECT_EQ(attr_valadd(a, dup.get(), ndup.get(), 3), 20);
  EXPECT_EQ(a->a_numvals, 6u);
  EXPECT_EQ(Texts(a->a_nvals).back(), "f");

  // Unsorted attributes append without any check.
  Attribute *cn = Merge(e.get(), "cn", {"x"});
  Values same({"X"}), nsame({"x"});
  EXPECT_EQ(attr_valadd(cn, same.get(), nsame.get(), 1), 0);
  EXPECT_EQ(Texts(cn->a_vals), (std::vector<std::string>{"x", "X"}));
  EXPECT_EQ(cn->a_numvals, 2u);
}

TEST_F(Entries, MergeCreatesAttributesAtTheEnd) {
  PoolEntry e;
  Merge(e.get(), "sn", {"S"});
  Values vals({"one", "two"});
  EXPECT_EQ(attr_merge(e.get(), Ad("userCertificate;binary"), vals.get(), nullptr), 0);
  Attribute *cert = e->e_attrs->a_link;
  ASSERT_NE(cert, nullptr);
  EXPECT_EQ(cert->a_desc, Ad("userCertificate;binary"));
  EXPECT_EQ(cert->a_nvals, cert->a_vals);  // no normaliser: one array
  EXPECT_EQ(cert->a_numvals, 2u);
  berval three = Bv("three");
  EXPECT_EQ(attr_merge_one(e.get(), Ad("userCertificate;binary"), &three, nullptr), 0);
  EXPECT_EQ(Texts(cert->a_vals), (std::vector<std::string>{"one", "two", "three"}));
  EXPECT_EQ(attr_merge(e.get(), Ad("description"), nullptr, nullptr), 0);
  EXPECT_EQ(attr_find(e->e_attrs, Ad("description"))->a_numvals, 0u);
}

TEST_F(Entries, NormalisingValues) {
  Values vals({" Foo  Bar ", "BAZ"});
  BervalArray nvals = nullptr;
  ASSERT_EQ(attr_normalize(Ad("cn"), vals.get(), &nvals, memctx_), 0);
  EXPECT_EQ(Texts(nvals), (std::vector<std::string>{"foo bar", "baz"}));
  EXPECT_EQ(vds_sl_context(nvals), memctx_);
  ber_bvarray_free_x(nvals, memctx_);

  Values bad({"ok", "\xff"});
  nvals = reinterpret_cast<BervalArray>(0x1);
  EXPECT_EQ(attr_normalize(Ad("cn"), bad.get(), &nvals, memctx_), 21);
  EXPECT_EQ(nvals, nullptr);
  nvals = reinterpret_cast<BervalArray>(0x1);
  EXPECT_EQ(attr_normalize(Ad("userCertificate"), vals.get(), &nvals, memctx_), 0);
  EXPECT_EQ(nvals, nullptr);

  berval one = Bv("  X "), nval{1, nullptr};
  EXPECT_EQ(attr_normalize_one(Ad("cn"), &one, &nval, nullptr), 0);
  EXPECT_EQ(Str(nval), "x");
  vds_sl_free(nval.bv_val, nullptr);
  EXPECT_EQ(attr_normalize_one(Ad("userCertificate"), &one, &nval, nullptr), 0);
  EXPECT_EQ(nval.bv_val, nullptr);
}

// A value the normaliser refuses is added all the same, as its own twin in an attribute that
// keeps normalized values apart, so both arrays stay parallel.
TEST_F(Entries, RefusedValuesAreStillAdded) {
  PoolEntry e;
  berval bad = Bv("\xff"), good = Bv("Good");
  EXPECT_EQ(attr_merge_normalize_one(e.get(), Ad("cn"), &bad, memctx_), 0);
  Attribute *only_bad = attr_find(e->e_attrs, Ad("cn"));
  EXPECT_EQ(only_bad->a_nvals, only_bad->a_vals);
  EXPECT_EQ(only_bad->a_numvals, 1u);

  EXPECT_EQ(attr_merge_normalize_one(e.get(), Ad("sn"), &good, memctx_), 0);
  EXPECT_EQ(attr_merge_normalize_one(e.get(), Ad("sn"), &bad, memctx_), 0);
  Attribute *sn = attr_find(e->e_attrs, Ad("sn"));
  ASSERT_NE(sn->a_nvals, sn->a_vals);
  EXPECT_EQ(Texts(sn->a_vals), (std::vector<std::string>{"Good", "\xff"}));
  EXPECT_EQ(Texts(sn->a_nvals), (std::vector<std::string>{"good", "\xff"}));

  // A twin for an attribute that had none gives it normalized values of its own.
  EXPECT_EQ(attr_merge_normalize_one(e.get(), Ad("cn"), &good, memctx_), 0);
  ASSERT_NE(only_bad->a_nvals, only_bad->a_vals);
  EXPECT_EQ(Texts(only_bad->a_nvals), (std::vector<std::string>{"\xff", "good"}));
  EXPECT_EQ(Texts(only_bad->a_vals), (std::vector<std::string>{"\xff", "Good"}));
}

TEST_F(Entries, CleaningReleasesOnlyWhatIsOwned) {
  berval borrowed[] = {Bv("a"), {0, nullptr}};
  Attribute *a = attr_alloc(Ad("cn"));
  a->a_vals = a->a_nvals = borrowed;
  a->a_numvals = 1;
  a->a_bits = ATTR_BORROWED_ALL;
  attr_free(a);  // a free of the stack array would be reported

  Attribute *strings = attr_alloc(Ad("cn"));
  strings->a_vals = static_cast<BervalArray>(ber_memalloc(2 * sizeof(berval)));
  strings->a_vals[0] = Bv("borrowed");
  strings->a_vals[1] = {0, nullptr};
  strings->a_nvals = strings->a_vals;
  strings->a_bits = ATTR_BORROWED_VALUES;
  attr_free(strings);

  Attribute *dummy = attr_alloc(Ad("cn"));
  dummy->a_vals = dummy->a_nvals = &vds_dummy_bv;
  attr_free(dummy);
  // The dummy array is never grown either: the first value gives the attribute its own.
  Attribute *grown = attr_alloc(Ad("userCertificate"));
  grown->a_vals = grown->a_nvals = &vds_dummy_bv;
  berval v = Bv("v");
  EXPECT_EQ(attr_valadd(grown, &v, nullptr, 1), 0);
  EXPECT_NE(grown->a_vals, &vds_dummy_bv);
  EXPECT_EQ(Texts(grown->a_vals), (std::vector<std::string>{"v"}));
  attr_free(grown);
  EXPECT_EQ(vds_dummy_bv.bv_val, nullptr);
}

TEST_F(Entries, ValueArraysGrowByCopies) {
  BervalArray vals = nullptr;
  Values two({"a", "b"});
  EXPECT_EQ(value_add(&vals, two.get()), 0);
  EXPECT_EQ(Texts(vals), (std::vector<std::string>{"a", "b"}));
  EXPECT_NE(vals[0].bv_val, two.get()[0].bv_val);
  Values none({});
  EXPECT_EQ(value_add(&vals, none.get()), 0);
  EXPECT_EQ(value_add(&vals, nullptr), 0);
  EXPECT_EQ(Texts(vals), (std::vector<std::string>{"a", "b"}));
  berval c = Bv("c");
  EXPECT_EQ(value_add_one(&vals, &c), 0);
  EXPECT_EQ(Texts(vals), (std::vector<std::string>{"a", "b", "c"}));
  ber_bvarray_free(vals);
  BervalArray fresh = nullptr;
  EXPECT_EQ(value_add(&fresh, none.get()), 0);
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(fresh[0].bv_val, nullptr);
  ber_bvarray_free(fresh);
}

TEST_F(Entries, MatchingNeedsAMatchFunction) {
  MatchingRule without = *mr_find("caseIgnoreMatch");
  without.smr_match = nullptr;
  berval a = Bv("a"), b = Bv("a");
  int match = 7;
  EXPECT_EQ(value_match(&match, Ad("cn"), &without, kNormalized, &a, &b, nullptr), 18);
  EXPECT_EQ(value_match(&match, Ad("cn"), mr_find("caseIgnoreMatch"), kNormalized, &a, &b, nullptr),
            0);
  EXPECT_EQ(match, 0);
}

TEST_F(Entries, DeepCopies) {
  PoolEntry e;
  e->e_id = 7;
  e->e_name = {4, ch_strdup("cn=A")};
  e->e_nname = {4, ch_strdup("cn=a")};
  e->e_class_bits = 0x104;
  Merge(e.get(), "sortedName", {"A", "B"});
  Values certs({"c1"});
  ASSERT_EQ(attr_merge(e.get(), Ad("userCertificate"), certs.get(), nullptr), 0);

  Entry *copy = entry_dup(e.get());
  EXPECT_EQ(copy->e_id, 7u);
  EXPECT_EQ(Str(copy->e_name), "cn=A");
  EXPECT_NE(copy->e_name.bv_val, e->e_name.bv_val);
  EXPECT_EQ(Str(copy->e_nname), "cn=a");
  EXPECT_EQ(copy->e_class_bits.load(), 0x104u);
  Attribute *sorted = copy->e_attrs;
  ASSERT_NE(sorted, e->e_attrs);
  EXPECT_EQ(sorted->a_bits, ATTR_SORTED);
  EXPECT_EQ(Texts(sorted->a_vals), (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(Texts(sorted->a_nvals), (std::vector<std::string>{"a", "b"}));
  EXPECT_NE(sorted->a_vals[0].bv_val, e->e_attrs->a_vals[0].bv_val);
  Attribute *cert = sorted->a_link;
  EXPECT_EQ(cert->a_nvals, cert->a_vals);
  EXPECT_EQ(Texts(cert->a_vals), (std::vector<std::string>{"c1"}));
  EXPECT_EQ(cert->a_link, nullptr);
  entry_free(copy);

  Attribute borrowed{};
  borrowed.a_desc = Ad("cn");
  borrowed.a_bits = ATTR_BORROWED_ALL;
  Attribute *empty = attr_dup(&borrowed);
  EXPECT_EQ(empty->a_vals, nullptr);
  EXPECT_EQ(empty->a_bits, 0u);
  attr_free(empty);
  EXPECT_EQ(attr_dup(nullptr), nullptr);
  EXPECT_EQ(attrs_dup(nullptr), nullptr);
}

TEST_F(Entries, Comparators) {
  Entry a{}, b{};
  a.e_nname = Bv("dc=zz");
  b.e_nname = Bv("cn=a,dc=a");
  EXPECT_LT(entry_dn_cmp(&a, &b), 0);  // shorter first, whatever the bytes
  EXPECT_GT(entry_dn_cmp(&b, &a), 0);
  Entry c{};
  c.e_nname = Bv("dc=aa");
  EXPECT_GT(entry_dn_cmp(&a, &c), 0);
  EXPECT_EQ(entry_dn_cmp(&a, &a), 0);
  a.e_id = 1;
  b.e_id = NOID;
  EXPECT_EQ(entry_id_cmp(&a, &b), -1);
  EXPECT_EQ(entry_id_cmp(&b, &a), 1);
  EXPECT_EQ(entry_id_cmp(&a, &a), 0);
  EXPECT_EQ(entry_cmp(&a, &a), 0);
  EXPECT_EQ(entry_cmp(&a, &b), &a < &b ? -1 : 1);
}

}  // namespace
