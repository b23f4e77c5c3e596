// The server's debug-line writer: the level test, the time prefix, the cut at 4095 characters,
// and the log file shared with the BER log output.
#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <string>

#include "vds/ber.h"

namespace {

// Reads the whole stream from its start. The rewind is also what makes it legal to read a stream
// that has just been written.
std::string ReadAll(FILE *file) {
  std::string text;
  std::rewind(file);
  char buf[8192];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, file)) > 0) text.append(buf, n);
  return text;
}

TEST(DebugLine, WritesNothingWhenLevelAndMaskShareNoBit) {
  ::testing::internal::CaptureStderr();
  // 0x100 and 0x1 have no bit in common, so the line is dropped.
  lutil_debug(0x100, 0x1, "hidden %d\n", 1);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST(DebugLine, PrefixesTheTimeInEightHexDigits) {
  // The clock is read on both sides of the call, because the second may change in between.
  unsigned before = static_cast<unsigned>(std::time(nullptr));
  ::testing::internal::CaptureStderr();
  lutil_debug(0x100, 0x100, "conn=%d op=%d BIND\n", 7, 0);
  std::string line = ::testing::internal::GetCapturedStderr();
  unsigned after = static_cast<unsigned>(std::time(nullptr));
  // Eight digits and a space make 9, and "conn=7 op=0 BIND" with its newline makes 17.
  ASSERT_EQ(line.size(), 9u + 17u);
  EXPECT_EQ(line.substr(8), " conn=7 op=0 BIND\n");
  // The first character outside the lower-case hex set is at index 8, so all eight before it are
  // digits.
  EXPECT_EQ(line.find_first_not_of("0123456789abcdef"), 8u);
  unsigned stamp = static_cast<unsigned>(std::stoul(line.substr(0, 8), nullptr, 16));
  EXPECT_GE(stamp, before);
  EXPECT_LE(stamp, after);
}

TEST(DebugLine, LongMessagesAreCutTo4095Characters) {
  std::string message(5000, 'm');
  ::testing::internal::CaptureStderr();
  lutil_debug(-1, 0x4, "%s", message.c_str());
  std::string line = ::testing::internal::GetCapturedStderr();
  // The limit includes the prefix: 9 + 4086 = 4095.
  EXPECT_EQ(line.size(), 4095u);
  EXPECT_EQ(line.substr(9), std::string(4086, 'm'));
}

TEST(DebugLine, LogFileGetsTheLinesAndTheBerLogOutput) {
  FILE *file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(lutil_debug_file(file), 0);
  FILE *ber_file = nullptr;
  ber_get_option(nullptr, LBER_OPT_LOG_PRINT_FILE, &ber_file);
  EXPECT_EQ(ber_file, file);

  ::testing::internal::CaptureStderr();
  lutil_debug(0x8, 0x8, "to both\n");
  ber_pvt_log_printf(-1, 1, "ber text\n");
  std::string err = ::testing::internal::GetCapturedStderr();
  std::string logged = ReadAll(file);
  // Only the debug line carries a time; the BER text follows without a prefix.
  EXPECT_EQ(err.substr(8), " to both\nber text\n");
  EXPECT_EQ(logged, err);

  // Both outputs are taken off the file before it is closed, or later lines would go to a closed
  // stream.
  lutil_debug_file(nullptr);
  ber_set_option(nullptr, LBER_OPT_LOG_PRINT_FILE, stderr);
  std::fclose(file);
  ::testing::internal::CaptureStderr();
  lutil_debug(1, 1, "only stderr\n");
  EXPECT_EQ(::testing::internal::GetCapturedStderr().substr(8), " only stderr\n");
}

}  // namespace
