// The BER log output: the print function, the level test, the log procedure and the hex dump.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "support.h"

namespace {

using ber_test::LogCapture;

// The two integers are ANDed, and the text is printed only when the result is nonzero: 0x2 & 0x10
// is 0, while 0x10 & 0x11 leaves 0x10. The result is a yes or no (0 or 1), not a character count
// as with printf. A value of -1 has every bit set, so it matches any nonzero mask.
TEST(LogPrintf, PrintsOnlyWhenLevelAndMaskShareABit) {
  LogCapture log;
  EXPECT_EQ(ber_pvt_log_printf(0x2, 0x10, "hidden %d\n", 1), 0);
  EXPECT_EQ(log.str(), "");
  EXPECT_EQ(ber_pvt_log_printf(0x10, 0x11, "shown %d\n", 2), 1);
  EXPECT_EQ(ber_pvt_log_printf(-1, 0x40, "any %s\n", "mask"), 1);
  EXPECT_EQ(log.str(), "shown 2\nany mask\n");
}

// Of the 3000 characters, the 1978 past the limit are dropped, not printed in a second piece.
TEST(LogPrintf, CutsLongTextsAt1022Characters) {
  LogCapture log;
  std::string long_text(3000, 'z');
  ber_pvt_log_printf(-1, -1, "%s", long_text.c_str());
  EXPECT_EQ(log.str(), std::string(1022, 'z'));
}

// Global because a log procedure is a plain function with no parameter for user data; each call
// replaces the text of the one before.
std::string proc_seen;
// The arguments arrive as a va_list, so the procedure has to format the text itself. Level and
// subsystem are passed on unchanged, which gives "vds_ber|5|n=42" below.
void record_proc(FILE *, const char *subsystem, int level, const char *fmt, va_list args) {
  char buf[128];
  std::vsnprintf(buf, sizeof buf, fmt, args);
  proc_seen = std::string(subsystem) + "|" + std::to_string(level) + "|" + buf;
}

TEST(LogOutput, FollowsTheGlobalBerBitOrTheInstalledProcedure) {
  LogCapture log;
  int mask = 0x1;
  ber_set_option(nullptr, LBER_OPT_DEBUG_LEVEL, &mask);
  EXPECT_EQ(ber_pvt_log_output("ber", 0x10, "quiet\n"), 1);
  EXPECT_EQ(log.str(), "");
  mask = LBER_DEBUG_BER;
  ber_set_option(nullptr, LBER_OPT_DEBUG_LEVEL, &mask);
  // Level 0 shares no bit with any mask, yet the line is printed: without a procedure the global
  // LBER_DEBUG_BER bit decides, not the level.
  EXPECT_EQ(ber_pvt_log_output("ber", 0, "level %s\n", "ignored"), 1);
  EXPECT_EQ(log.str(), "level ignored\n");

  log.clear();
  // The mask still holds LBER_DEBUG_BER here, so the empty log further down shows that the
  // procedure replaces the normal output and is not merely added to it.
  ASSERT_EQ(ber_set_option(nullptr, LBER_OPT_LOG_PROC, reinterpret_cast<const void *>(&record_proc)), 0);
  EXPECT_EQ(ber_pvt_log_output("vds_ber", 5, "n=%d", 42), 1);
  EXPECT_EQ(proc_seen, "vds_ber|5|n=42");
  EXPECT_EQ(log.str(), "");
  mask = 0;
  ber_set_option(nullptr, LBER_OPT_DEBUG_LEVEL, &mask);
}

TEST(Bprint, TwentyBytesMakeTwoLinesInTheFixedLayout) {
  LogCapture log;
  std::string bytes;
  for (char c = 0x41; c <= 0x54; ++c) bytes += c;
  ber_bprint(bytes.data(), bytes.size());
  // The width is 9 for the offset, 48 for the hex pairs with a wider gap after the eighth, 3
  // blanks, 18 for the characters and 1 for the newline: 79.
  const std::string first =
      "  0000:  41 42 43 44 45 46 47 48  49 4a 4b 4c 4d 4e 4f 50   ABCDEFGH IJKLMNOP \n";
  // The offset is hexadecimal, so byte 16 reads 0010. Missing bytes are padded with blanks to keep
  // the character column in place.
  const std::string second =
      "  0010:  51 52 53 54                                        QRST              \n";
  EXPECT_EQ(log.str(), first + second);
  EXPECT_EQ(first.size(), 79u);
}

TEST(Bprint, ShowsUnprintableBytesAsDotsAndBlanksAsBlanks) {
  LogCapture log;
  const char bytes[] = {'a', '\n', ' ', '\x7f', '\0'};
  ber_bprint(bytes, sizeof bytes);
  EXPECT_EQ(log.str(),
            "  0000:  61 0a 20 7f 00                                     a. ..             \n");
}

TEST(Bprint, LengthZeroPrintsOneEmptyLine) {
  LogCapture log;
  ber_bprint("", 0);
  EXPECT_EQ(log.str(), "\n");
  log.clear();
  EXPECT_EQ(ber_log_bprint(0x2, 0x10, "ab", 2), 0);
  EXPECT_EQ(log.str(), "");
  EXPECT_EQ(ber_log_bprint(0x10, 0x10, "ab", 2), 1);
  EXPECT_NE(log.str(), "");
}

TEST(ErrorPrint, WritesToStandardErrorWhichThenBecomesTheLogFile) {
  FILE *none = nullptr;
  ASSERT_EQ(ber_set_option(nullptr, LBER_OPT_LOG_PRINT_FILE, none), -1);  // value required
  ::testing::internal::CaptureStderr();
  ber_error_print("to stderr\n");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "to stderr\n");
  FILE *file = nullptr;
  ASSERT_EQ(ber_get_option(nullptr, LBER_OPT_LOG_PRINT_FILE, &file), 0);
  EXPECT_EQ(file, stderr);
}

TEST(ErrorPrint, WritesToTheLogFileAndToStandardError) {
  FILE *file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  ASSERT_EQ(ber_set_option(nullptr, LBER_OPT_LOG_PRINT_FILE, file), 0);
  ::testing::internal::CaptureStderr();
  ber_error_print("both\n");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "both\n");
  // A stream open for update needs a repositioning between writing and reading.
  std::rewind(file);
  char buf[32] = {};
  ASSERT_NE(std::fgets(buf, sizeof buf, file), nullptr);
  EXPECT_STREQ(buf, "both\n");
  // The option holds the FILE pointer itself, so stderr has to go back in before the close; later
  // messages would otherwise go to a closed stream.
  ber_set_option(nullptr, LBER_OPT_LOG_PRINT_FILE, stderr);
  std::fclose(file);
}

}  // namespace
