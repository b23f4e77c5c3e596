// Copies that return their end, the bounded formatter and the program name.
#include <gtest/gtest.h>

#include <cstring>
#include <string_view>

#include "case_name.h"
#include "vds/util.h"

namespace {

using namespace std::string_view_literals;

// Checks the small string helpers on stack buffers with exact contents and end pointers. The copy
// functions return where they stopped, so a second copy can continue there without measuring the
// string again, as "de" written at the end of "abc" shows. A null source copies nothing and a null
// destination gives null back.
TEST(Strcopy, ReturnsTheCopiedNul) {
  char buf[16];
  char *end = lutil_strcopy(buf, "abc");
  EXPECT_EQ(end, buf + 3);
  EXPECT_STREQ(buf, "abc");
  end = lutil_strcopy(end, "de");
  EXPECT_STREQ(buf, "abcde");
  EXPECT_EQ(lutil_strcopy(buf, nullptr), buf);
  EXPECT_EQ(lutil_strcopy(nullptr, "x"), nullptr);
}

struct StrncopyCase {
  const char *name;
  const char *source;
  size_t n;
  // A string_view keeps an embedded NUL in its size, so "ab\0"sv compares three bytes where a C
  // string would stop at two.
  std::string_view written;  // the destination's first bytes afterwards, NUL included
  size_t end;                // offset of the returned pointer
};

class Strncopy : public ::testing::TestWithParam<StrncopyCase> {};

TEST_P(Strncopy, NeverWritesPastN) {
  const auto &c = GetParam();
  char buf[16];
  // The filler makes a stray write visible, even a lone NUL.
  memset(buf, '#', sizeof buf);
  char *end = lutil_strncopy(buf, c.source, c.n);
  EXPECT_EQ(end - buf, static_cast<ptrdiff_t>(c.end));
  EXPECT_EQ(std::string_view(buf, c.written.size()), c.written);
  // Every byte from n on is untouched.
  for (size_t i = c.n; i < sizeof buf; i++) EXPECT_EQ(buf[i], '#') << "byte " << i;
}

INSTANTIATE_TEST_SUITE_P(
    Table, Strncopy,
    ::testing::Values(StrncopyCase{"LongerSourceCut", "abc", 2, "ab"sv, 2},
                      StrncopyCase{"ShorterSourceWithNul", "ab", 5, "ab\0"sv, 2},
                      StrncopyCase{"ExactFitWithoutNul", "abc", 3, "abc"sv, 3},
                      StrncopyCase{"RoomForTheNul", "abc", 4, "abc\0"sv, 3},
                      StrncopyCase{"EmptySourceWritesNul", "", 1, "\0"sv, 0},
                      StrncopyCase{"ZeroWritesNothing", "abc", 0, ""sv, 0}),
    vds_test::ByName());

TEST(Memcopy, HandlesOverlapAndReturnsTheEnd) {
  char buf[] = "abcdef";
  // The ranges overlap by two bytes. A plain forward byte copy would read bytes it had already
  // overwritten and give "aaaaef".
  EXPECT_EQ(static_cast<char *>(lutil_memcopy(buf + 1, buf, 3)), buf + 4);
  EXPECT_STREQ(buf, "aabcef");
}

TEST(Memrchr, FindsTheLastByte) {
  const char text[] = "a,b,c";
  EXPECT_EQ(lutil_memrchr(text, ',', 5), text + 3);
  // The count bounds the search: within the first 3 bytes, "a,b", the last comma is at offset 1.
  EXPECT_EQ(lutil_memrchr(text, ',', 3), text + 1);
  EXPECT_EQ(lutil_memrchr(text, 'x', 5), nullptr);
  EXPECT_EQ(lutil_memrchr(text, 'a', 0), nullptr);
}

TEST(Snprintf, ReportsFitAndCut) {
  char buf[5];
  char *next = nullptr;
  size_t len = 0;
  // A cut returns 1, and len is the full length the text needed, 10, not what was stored. next
  // points at the NUL, offset 4 in a buffer of 5.
  EXPECT_EQ(lutil_snprintf(buf, sizeof buf, &next, &len, "%s", "0123456789"), 1);
  EXPECT_EQ(len, 10u);
  EXPECT_EQ(next, buf + 4);
  EXPECT_STREQ(buf, "0123");
  EXPECT_EQ(lutil_snprintf(buf, sizeof buf, &next, &len, "%d", 42), 0);
  EXPECT_EQ(len, 2u);
  EXPECT_EQ(next, buf + 2);
  // Four characters and the NUL fill the buffer exactly, which still counts as a fit; both output
  // pointers may be null.
  EXPECT_EQ(lutil_snprintf(buf, sizeof buf, nullptr, nullptr, "abcd"), 0);
}

TEST(Progname, TakesTheLastPathComponent) {
  char a0[] = "/usr/local/sbin/vdsadd", a1[] = "vdsd", a2[] = "dir/";
  char *argv0[] = {a0}, *argv1[] = {a1}, *argv2[] = {a2};
  EXPECT_STREQ(lutil_progname("x", 1, argv0), "vdsadd");
  EXPECT_STREQ(lutil_progname("x", 1, argv1), "vdsd");
  EXPECT_STREQ(lutil_progname("x", 1, argv2), "");
  // With no arguments the default name is used and the null argv is not read.
  EXPECT_STREQ(lutil_progname("deflt", 0, nullptr), "deflt");
}

}  // namespace
