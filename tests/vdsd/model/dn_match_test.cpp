// Byte helpers on normalized DNs.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "case_name.h"
#include "model/dn.h"

namespace {

struct SuffixCase {
  const char *name;
  const char *dn;
  const char *suffix;
  int expected;
};

class DnIsSuffix : public ::testing::TestWithParam<SuffixCase> {};

// The tail must agree byte for byte and have a comma before it: xo=alpha ends in o=alpha, but the
// byte in front is an x, so the answer is 0.
TEST_P(DnIsSuffix, ComparesAtAnRdnBoundary) {
  const SuffixCase &c = GetParam();
  berval dn{std::strlen(c.dn), const_cast<char *>(c.dn)};
  berval suffix{std::strlen(c.suffix), const_cast<char *>(c.suffix)};
  EXPECT_EQ(dnIsSuffix(&dn, &suffix), c.expected);
}

// OneByteLonger has its comma in the right place, but 8 bytes against 7 leave no room for an RDN
// in front of it. An empty suffix needs no comma and matches the empty DN as well as a longer one.
INSTANTIATE_TEST_SUITE_P(
    Edges, DnIsSuffix,
    ::testing::Values(SuffixCase{"Equal", "o=alpha", "o=alpha", 1},
                      SuffixCase{"Below", "cn=a,o=alpha", "o=alpha", 1},
                      SuffixCase{"TwoLevelsBelow", "cn=a,ou=b,o=alpha", "o=alpha", 1},
                      SuffixCase{"EmptySuffixOfAnyDn", "cn=a,o=alpha", "", 1},
                      SuffixCase{"EmptySuffixOfEmptyDn", "", "", 1},
                      SuffixCase{"NoCommaBefore", "xo=alpha", "o=alpha", 0},
                      SuffixCase{"OneByteLonger", ",o=alpha", "o=alpha", 0},
                      SuffixCase{"ShorterThanSuffix", "o=alpha", "cn=a,o=alpha", 0},
                      SuffixCase{"OtherTail", "cn=a,o=beta", "o=alpha", 0},
                      SuffixCase{"CaseMatters", "cn=a,o=Alpha", "o=alpha", 0}),
    vds_test::ByName());

}  // namespace
