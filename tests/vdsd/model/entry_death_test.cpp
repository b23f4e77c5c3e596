// Internal misuse of entries and attributes stops the process with the failed assertion.
#include <gtest/gtest.h>

#include "case_name.h"
#include "model_fixture.h"

namespace {

using model_test::Bv;
using model_test::ModelTest;

struct MisuseCase {
  const char *name;
  void (*misuse)(ModelTest *t);
  // EXPECT_DEATH takes this as a regular expression, so parentheses, stars and bars in the
  // asserted text must be escaped.
  const char *assertion;
};

class Misuse : public ModelTest, public ::testing::WithParamInterface<MisuseCase> {
 public:
  // The misuse functions are not members, so they reach the fixture's Ad through this public
  // method.
  AttributeDescription *Desc(const char *name) { return Ad(name); }
};

TEST_P(Misuse, StopsWithTheAssertion) {
  // The threadsafe style starts the test binary anew for the child, so the fixture is set up there
  // again before the misuse runs.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(GetParam().misuse(this), std::string("assertion failed: ") + GetParam().assertion);
}

void CleanWithBackendData(ModelTest *) {
  Entry *e = entry_alloc();
  // Any non-null pointer will do as backend data; the entry's own address is at hand.
  e->e_private = e;
  entry_clean(e);
}

void DupIntoEntryWithBackendData(ModelTest *) {
  Entry *src = entry_alloc();
  Entry *dest = entry_alloc();
  dest->e_private = dest;
  entry_dup2(dest, src);
}

void DupWithoutNormalizedValues(ModelTest *) {
  berval vals[] = {Bv("x"), {0, nullptr}};
  Attribute src{};
  // Zero initialization leaves a_nvals null, so the source has a value but no normalized array,
  // not even one shared with a_vals.
  src.a_vals = vals;
  src.a_numvals = 1;
  Attribute dst{};
  attr_dup2(&dst, &src);
}

void MergeTwinsIntoAttributeWithout(ModelTest *t) {
  Entry *e = entry_alloc();
  // The cast holds because the Misuse test body passes its own this.
  AttributeDescription *ad = static_cast<Misuse *>(t)->Desc("cn");
  berval vals[] = {Bv("X"), {0, nullptr}};
  berval nvals[] = {Bv("x"), {0, nullptr}};
  attr_merge(e, ad, vals, nullptr);
  // The first merge left a_nvals equal to a_vals. With nvals now given, the assertion's first
  // alternative fails, and its second needs both arrays null or different.
  attr_merge(e, ad, vals, nvals);
}

INSTANTIATE_TEST_SUITE_P(
    Records, Misuse,
    ::testing::Values(
        MisuseCase{"clean_with_backend_data", CleanWithBackendData, "e->e_private == NULL"},
        MisuseCase{"dup_into_entry_with_backend_data", DupIntoEntryWithBackendData,
                   "dest->e_private == NULL"},
        MisuseCase{"dup_without_normalized_values", DupWithoutNormalizedValues,
                   "a->a_nvals != NULL"},
        MisuseCase{"merge_twins_into_attribute_without", MergeTwinsIntoAttributeWithout,
                   "\\( nvals == NULL && \\(\\*a\\)->a_nvals == \\(\\*a\\)->a_vals \\) \\|\\| "
                   "\\( nvals != NULL && \\( \\( \\(\\*a\\)->a_vals == NULL && "
                   "\\(\\*a\\)->a_nvals == NULL \\) \\|\\| \\( \\(\\*a\\)->a_nvals != "
                   "\\(\\*a\\)->a_vals \\) \\) \\)"}),
    vds_test::ByName());

}  // namespace
