// The global options record and the trace output, in the build the test links.
#include "ldap-int.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Collects one entry for each call of the print function. It is a global because that function is
// a plain pointer with no argument through which a fixture could be reached.
std::vector<std::string> printed;

void Capture(const char *text) { printed.emplace_back(text); }

// Sends the library's log output into the printed vector and puts together a session and handle by
// hand, without ldap_create. Each test sets the debug levels it needs; the global level and the
// print function are put back in TearDown.
class Trace : public ::testing::Test {
 protected:
  void SetUp() override {
    printed.clear();
    ASSERT_EQ(ber_set_option(nullptr, LBER_OPT_LOG_PRINT_FN, reinterpret_cast<void *>(Capture)),
              0);
    saved_ = ldap_int_global_options.lopt_debug;
    session_.ld_options.lopt_valid = LDAP_OPT_VALID_SESSION;
    handle_.ld_session = &session_;
  }
  void TearDown() override {
    ldap_int_global_options.lopt_debug = saved_;
    ber_set_option(nullptr, LBER_OPT_LOG_PRINT_FN, reinterpret_cast<void *>(ber_error_print));
  }
  int saved_ = 0;
  LDAPSession session_{};
  LDAP handle_{};
};

// Holds only while nothing earlier in the process has initialised the library.
TEST(GlobalOptions, ZeroFilledBeforeInitialisation) {
  EXPECT_EQ(ldap_int_global_options.lopt_valid, LDAP_OPT_UNINITIALIZED);
  EXPECT_EQ(ldap_int_global_options.lopt_debug, 0);
  EXPECT_EQ(ldap_int_global_options.lopt_urls, nullptr);
}

TEST_F(Trace, GlobalLevelZeroWritesNothing) {
  ldap_int_global_options.lopt_debug = 0;
  EXPECT_EQ(ldap_log_check(nullptr, LDAP_DEBUG_TRACE), 0);
  EXPECT_EQ(ldap_log_printf(nullptr, LDAP_DEBUG_TRACE, "call %d\n", 1), 0);
  // A level of -1 has every bit set, yet a global level of 0 still shares none with it.
  EXPECT_EQ(ldap_log_printf(nullptr, -1, "any\n"), 0);
  EXPECT_TRUE(printed.empty());
}

// A message is written when its level shares at least one bit with the level in force. With a
// handle that is the session's level, without one the global level, here 0, so the last row writes
// nothing.
TEST_F(Trace, SessionLevelDecidesForAHandle) {
  ldap_int_global_options.lopt_debug = 0;
  session_.ld_options.lopt_debug = LDAP_DEBUG_TRACE;
  struct Row { LDAP *ld; int level; int written; };
  const Row rows[] = {
      {&handle_, LDAP_DEBUG_TRACE, 1},
      {&handle_, LDAP_DEBUG_ARGS, 0},
      {&handle_, LDAP_DEBUG_ARGS | LDAP_DEBUG_TRACE, 1},
      {nullptr, LDAP_DEBUG_TRACE, 0},
  };
  for (const Row &row : rows) {
    printed.clear();
    EXPECT_EQ(ldap_log_check(row.ld, row.level), row.written);
    EXPECT_EQ(ldap_log_printf(row.ld, row.level, "ldap_%s: %d\n", "search", 7), row.written);
    // Stops the test on a wrong count, so that printed[0] is not read from an empty vector.
    ASSERT_EQ(printed.size(), static_cast<size_t>(row.written));
    if (row.written) {
      EXPECT_EQ(printed[0], "ldap_search: 7\n");
    }
  }
}

TEST_F(Trace, GlobalLevelWithoutHandle) {
  ldap_int_global_options.lopt_debug = 0x100;  // Stats: any bit of the server's levels
  EXPECT_EQ(ldap_log_printf(nullptr, 0x100, "stats\n"), 1);
  EXPECT_EQ(ldap_log_printf(nullptr, LDAP_DEBUG_TRACE, "trace\n"), 0);
  ASSERT_EQ(printed.size(), 1u);
  EXPECT_EQ(printed[0], "stats\n");
}

// Covers both sides of the limit: 2000 characters are cut to 1022 and still arrive in one call,
// while exactly 1022 pass whole.
TEST_F(Trace, LongTextIsCutTo1022Characters) {
  ldap_int_global_options.lopt_debug = LDAP_DEBUG_TRACE;
  std::string text(2000, 'x');
  EXPECT_EQ(ldap_log_printf(nullptr, LDAP_DEBUG_TRACE, "%s", text.c_str()), 1);
  ASSERT_EQ(printed.size(), 1u);
  EXPECT_EQ(printed[0], std::string(1022, 'x'));
  printed.clear();
  std::string exact(1022, 'y');
  ldap_log_printf(nullptr, LDAP_DEBUG_TRACE, "%s", exact.c_str());
  EXPECT_EQ(printed.at(0), exact);
}

}  // namespace
