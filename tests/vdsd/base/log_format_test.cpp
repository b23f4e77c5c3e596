// The log lines' formatter against vsnprintf: for every format of the table, and for buffers
// from one byte to the debug-line writer's 4 KB, the same bytes and the length written;
// directives it leaves to vsnprintf (flags, widths, precisions, other conversions, a null
// string) read the same as the ones it does itself.
#include "base/log_format.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace {

struct Written {
  std::string text;  // the buffer up to the length returned
  int len;
  bool terminated;  // a NUL right after the text
};

Written Fast(std::size_t size, const char *fmt, ...) {
  std::vector<char> buf(size + 1, '#');
  va_list ap;
  va_start(ap, fmt);
  const int len = vds_log_format(buf.data(), size, fmt, ap);
  va_end(ap);
  if (len < 0) return {"", len, false};
  return {std::string(buf.data(), static_cast<std::size_t>(len)), len,
          buf[static_cast<std::size_t>(len)] == '\0'};
}

Written Reference(std::size_t size, const char *fmt, ...) {
  std::vector<char> buf(size + 1, '#');
  va_list ap;
  va_start(ap, fmt);
  const int full = std::vsnprintf(buf.data(), size, fmt, ap);
  va_end(ap);
  if (full < 0) return {"", full, false};
  const int len = static_cast<std::size_t>(full) < size ? full : static_cast<int>(size - 1);
  return {std::string(buf.data(), static_cast<std::size_t>(len)), len,
          buf[static_cast<std::size_t>(len)] == '\0'};
}

// A case formats the same arguments with the formatter given.
using Formatting = std::function<Written(Written (*)(std::size_t, const char *, ...), std::size_t)>;
struct FormatCase {
  const char *name;
  Formatting run;
};

void PrintTo(const FormatCase &c, std::ostream *os) { *os << c.name; }

#define FORMAT_CASE(name, ...) \
  FormatCase { name, [](auto f, std::size_t size) { return f(size, __VA_ARGS__); } }

const std::string kLong(5000, 'v');
// Held in a variable: a format the compiler cannot check, as a caller's table may hold one.
const char *const kLonePercentAtEnd = "ends with %";
const char *const kLengthAtEnd = "ends with %l";
const char *const kNullString = nullptr;

const FormatCase kCases[] = {
    FORMAT_CASE("Empty", "%s", ""),
    FORMAT_CASE("PlainText", "no directives at all\n"),
    FORMAT_CASE("Percent", "100%% sure, %%%s%%", "x"),
    FORMAT_CASE("Strings", "%s SRCH base=\"%s\" filter=\"%s\"\n", "conn=1 op=2",
                "ou=people,dc=example,dc=com", "(uid=user17)"),
    FORMAT_CASE("LongStringIsCut", "[%s] after", kLong.c_str()),
    FORMAT_CASE("PrecisionShorter", "<%.*s>", 3, "abcdef"),
    FORMAT_CASE("PrecisionZero", "<%.*s>", 0, "abcdef"),
    FORMAT_CASE("PrecisionLonger", "<%.*s>", 40, "abcdef"),
    FORMAT_CASE("PrecisionNegative", "<%.*s>", -1, "abcdef"),
    FORMAT_CASE("PrecisionStopsWithin", "<%.*s|", 4, "ab\0cd"),
    FORMAT_CASE("Ints", "%d %d %d %d %i", 0, -1, INT_MIN, INT_MAX, 42),
    FORMAT_CASE("Unsigned", "%u %u %x %x %x", 0u, UINT_MAX, 0u, 255u, UINT_MAX),
    FORMAT_CASE("Longs", "%ld %ld %lu %lx %li", LONG_MIN, LONG_MAX, ULONG_MAX, ULONG_MAX, -7L),
    FORMAT_CASE("LongLongs", "%lld %lld %llu %llx", LLONG_MIN, LLONG_MAX, ULLONG_MAX,
                0x1234abcdULL),
    FORMAT_CASE("Sizes", "%zu %zx %zd", SIZE_MAX, static_cast<std::size_t>(4096),
                static_cast<ssize_t>(-5)),
    FORMAT_CASE("Chars", "[%c%c%c]", 'A', ' ', '~'),
    FORMAT_CASE("NulChar", "a%cb", 0),
    FORMAT_CASE("ResultLine", "%s SEARCH RESULT tag=%lu err=%d nentries=%d text=%s\n",
                "conn=1000 op=123456", 101ul, 0, 1, ""),
    FORMAT_CASE("ConnectionLine", "conn=%lu fd=%ld closed (%s)\n", 18446744073709551615ul,
                -1L, "connection lost"),
    // Left to vsnprintf, whole.
    FORMAT_CASE("ZeroPaddedHex", "id=%08lx op=%03x", 0xbeefUL, 7u),
    FORMAT_CASE("Width", "[%5d][%-5s][%5s]", 42, "ab", "cd"),
    FORMAT_CASE("Flags", "%+d % d %#x", 5, 5, 255u),
    FORMAT_CASE("IntPrecision", "%.3d", 7),
    FORMAT_CASE("StringPrecision", "%.2s", "abc"),
    FORMAT_CASE("Pointer", "%s at %p", "here", reinterpret_cast<void *>(0x1000)),
    FORMAT_CASE("Floating", "%s %.2f", "rate", 2.5),
    FORMAT_CASE("ShortInt", "%hd %hhu", 70000, 300),
    FORMAT_CASE("NullString", "a=%s b=%d", kNullString, 3),
    FORMAT_CASE("NullStringWithPrecision", "a=%.*s b=%d", 3, kNullString, 3),
    FORMAT_CASE("DirectiveAfterTheCut", "%s then %08x", kLong.c_str(), 1u),
    FORMAT_CASE("LonePercentAtEnd", kLonePercentAtEnd),
    FORMAT_CASE("LengthAtEnd", kLengthAtEnd),
};

class LogFormat : public ::testing::TestWithParam<FormatCase> {};

TEST_P(LogFormat, WritesWhatVsnprintfWrites) {
  const FormatCase &c = GetParam();
  for (const std::size_t size : {std::size_t{1}, std::size_t{2}, std::size_t{7},
                                 std::size_t{24}, std::size_t{4096}}) {
    const Written fast = c.run(Fast, size);
    const Written reference = c.run(Reference, size);
    EXPECT_EQ(fast.len, reference.len) << "buffer of " << size;
    EXPECT_EQ(fast.text, reference.text) << "buffer of " << size;
    EXPECT_EQ(fast.terminated, reference.terminated) << "buffer of " << size;
  }
}

INSTANTIATE_TEST_SUITE_P(Formats, LogFormat, ::testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
