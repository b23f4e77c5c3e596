// Comparing, searching and upper-casing arrays of code points.
#include <vds/unicode.h>

#include <gtest/gtest.h>

#include <vector>

namespace {

using Codes = std::vector<std::uint32_t>;

TEST(UcStr, ComparesAsUnsignedUpToASharedZero) {
  struct Case {
    Codes a, b;
    std::size_t n;
    int plain, folded;
  };
  for (const Case &c : {
           Case{{0x41, 0}, {0x41, 0, 0x42}, 3, 0, 0},  // the shared 0 ends it
           Case{{0x80000000}, {1}, 1, 1, 1},           // unsigned comparison
           Case{{1}, {0x80000000}, 1, -1, -1},
           Case{{'a', 'b'}, {'a', 'c'}, 2, -1, -1},
           Case{{'a', 'b'}, {'a', 'c'}, 1, 0, 0},      // only n code points
           Case{{'A', 0x00C9}, {'a', 0x00E9}, 2, -1, 0},
           Case{{0x212A}, {'k'}, 1, 1, 0},
           Case{{'x'}, {'y'}, 0, 0, 0},
       }) {
    EXPECT_EQ(ucstrncmp(c.a.data(), c.b.data(), c.n), c.plain);
    EXPECT_EQ(ucstrncasecmp(c.a.data(), c.b.data(), c.n), c.folded);
  }
}

TEST(UcStr, FindsCodePoints) {
  const Codes s = {'a', 0x00C9, 'b', 0x00E9};
  EXPECT_EQ(ucstrnchr(s.data(), s.size(), 0x00E9), &s[3]);
  EXPECT_EQ(ucstrnchr(s.data(), 3, 0x00E9), nullptr);
  EXPECT_EQ(ucstrnchr(s.data(), s.size(), 'c'), nullptr);
  EXPECT_EQ(ucstrncasechr(s.data(), s.size(), 0x00E9), &s[1]);
  EXPECT_EQ(ucstrncasechr(s.data(), s.size(), 'B'), &s[2]);
  EXPECT_EQ(ucstrnchr(s.data(), 0, 'a'), nullptr);
}

TEST(UcStr, UpperCasesInPlace) {
  Codes s = {'a', 0x00E9, 0x01C6, '1', 0x00DF, 'Z'};
  EXPECT_EQ(ucstr2upper(s.data(), 5), s.data());
  EXPECT_EQ(s, (Codes{'A', 0x00C9, 0x01C4, '1', 0x00DF, 'Z'}));
}

}  // namespace
