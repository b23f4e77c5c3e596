// The tests of the shared validator and normalizer tables; each test file instantiates them
// with its own rows.
#include "value_test_support.h"

namespace value_test {

TEST_P(Validate, Checks) {
  const ValidateCase &c = GetParam();
  berval v = Bv(c.value);
  EXPECT_EQ(c.fn(nullptr, &v), c.rc);
}

TEST_P(NormalizeTable, Normalizes) {
  const NormalizeCase &c = GetParam();
  EXPECT_EQ(Normalize(c.fn, c.usage, RuleOf(c.rule), c.value), c.expected);
}

}  // namespace value_test
