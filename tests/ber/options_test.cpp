// The option interface: which options apply with and without an element, and what they read
// and write.
#include <gtest/gtest.h>

#include "case_name.h"
#include "vds/ber.h"

namespace {

// Every case expects -1. With sets_param_error false, the call must also leave ber_errno as it
// was, so a caller cannot rely on the error number alone to notice a refusal.
struct RefusedCase {
  bool with_element;
  int option;
  bool sets_param_error;
};

class RefusedOption : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(RefusedOption, GetReturnsMinusOne) {
  auto [with_element, option, sets_param_error] = GetParam();
  BerElement ber{};
  // Zero initialisation is not enough for an element built by hand; the valid mark has to be set
  // before it is passed to the option calls.
  ber.ber_valid = LBER_VALID_BERELEMENT;
  long long out = 0;
  ber_errno = 0;
  EXPECT_EQ(ber_get_option(with_element ? &ber : nullptr, option, &out), -1);
  EXPECT_EQ(ber_errno, sets_param_error ? LBER_ERROR_PARAM : 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, RefusedOption, ::testing::Values(
    RefusedCase{false, LBER_OPT_MEMORY_INUSE, false},
    RefusedCase{false, LBER_OPT_LOG_PRINT_FN, true},
    RefusedCase{false, LBER_OPT_MEMORY_FNS, true},
    RefusedCase{false, LBER_OPT_LOG_PROC, true},
    RefusedCase{false, LBER_OPT_BER_OPTIONS, true},   // element option without an element
    RefusedCase{false, LBER_OPT_BER_MEMCTX, true},
    RefusedCase{true, LBER_OPT_LOG_PRINT_FILE, true}, // global option with an element
    RefusedCase{true, 0x77, true},
    RefusedCase{false, 0x77, true}),
    [](const auto &info) {
      // Option 0x77 is tried both with and without an element, so the prefix is needed to keep the
      // two test names apart.
      return vds_test::CaseName(info.param.with_element ? "element" : "global", "option",
                                info.param.option);
    });

TEST(Options, NullValuePointerIsRefused) {
  ber_errno = 0;
  EXPECT_EQ(ber_get_option(nullptr, LBER_OPT_DEBUG_LEVEL, nullptr), -1);
  EXPECT_EQ(ber_errno, LBER_ERROR_PARAM);
  ber_errno = 0;
  EXPECT_EQ(ber_set_option(nullptr, LBER_OPT_DEBUG_LEVEL, nullptr), -1);
  EXPECT_EQ(ber_errno, LBER_ERROR_PARAM);
  ber_errno = 0;
  int dummy = 0;
  // The value pointer is good here, so the refusal comes from the option itself, and as with
  // reading it leaves ber_errno at 0.
  EXPECT_EQ(ber_set_option(nullptr, LBER_OPT_MEMORY_INUSE, &dummy), -1);
  EXPECT_EQ(ber_errno, 0);
}

TEST(Options, GlobalDebugMaskRoundTrips) {
  int mask = 0x13;
  ASSERT_EQ(ber_set_option(nullptr, LBER_OPT_DEBUG_LEVEL, &mask), 0);
  int read = 0;
  ASSERT_EQ(ber_get_option(nullptr, LBER_OPT_DEBUG_LEVEL, &read), 0);
  EXPECT_EQ(read, 0x13);
  // The mask is shared by the whole process, so it is cleared for the tests that run afterwards.
  mask = 0;
  ber_set_option(nullptr, LBER_OPT_DEBUG_LEVEL, &mask);
}

TEST(Options, ElementOptionsReadAndMoveThePositions) {
  char bytes[16] = {};
  BerElement ber{};
  ber.ber_valid = LBER_VALID_BERELEMENT;
  ber.ber_buf = bytes;
  // With the buffer at 0, the position at 4 and the end at 10, the lengths read are 10 - 4 = 6
  // remaining, 10 - 0 = 10 in total and 4 - 0 = 4 to write.
  ber.ber_ptr = bytes + 4;
  ber.ber_end = bytes + 10;

  ber_len_t n = 0;
  ASSERT_EQ(ber_get_option(&ber, LBER_OPT_BER_REMAINING_BYTES, &n), 0);
  EXPECT_EQ(n, 6u);
  ASSERT_EQ(ber_get_option(&ber, LBER_OPT_BER_TOTAL_BYTES, &n), 0);
  EXPECT_EQ(n, 10u);
  ASSERT_EQ(ber_get_option(&ber, LBER_OPT_BER_BYTES_TO_WRITE, &n), 0);
  EXPECT_EQ(n, 4u);

  // Setting the remaining bytes moves the end relative to the position: 4 + 2 = 6. The total below
  // is counted from the start of the buffer instead, so 12 puts the end at 12, still inside the 16
  // bytes.
  n = 2;
  ASSERT_EQ(ber_set_option(&ber, LBER_OPT_BER_REMAINING_BYTES, &n), 0);
  EXPECT_EQ(ber.ber_end, bytes + 6);
  n = 12;
  ASSERT_EQ(ber_set_option(&ber, LBER_OPT_BER_TOTAL_BYTES, &n), 0);
  EXPECT_EQ(ber.ber_end, bytes + 12);
  // Here it is the position that moves, to 0 + 1, and not the end.
  n = 1;
  ASSERT_EQ(ber_set_option(&ber, LBER_OPT_BER_BYTES_TO_WRITE, &n), 0);
  EXPECT_EQ(ber.ber_ptr, bytes + 1);

  int value = LBER_USE_DER;
  ASSERT_EQ(ber_set_option(&ber, LBER_OPT_BER_OPTIONS, &value), 0);
  // Debug level and options are stored apart: setting one to 0x10 must leave the other at
  // LBER_USE_DER.
  value = 0x10;
  ASSERT_EQ(ber_set_option(&ber, LBER_OPT_BER_DEBUG, &value), 0);
  ASSERT_EQ(ber_get_option(&ber, LBER_OPT_BER_OPTIONS, &value), 0);
  EXPECT_EQ(value, LBER_USE_DER);
  ASSERT_EQ(ber_get_option(&ber, LBER_OPT_BER_DEBUG, &value), 0);
  EXPECT_EQ(value, 0x10);

  void *ctx = &value;
  // The option takes the address of the context pointer, for setting as for getting; what comes
  // back is the pointer stored, &value.
  ASSERT_EQ(ber_set_option(&ber, LBER_OPT_BER_MEMCTX, &ctx), 0);
  void *read = nullptr;
  ASSERT_EQ(ber_get_option(&ber, LBER_OPT_BER_MEMCTX, &read), 0);
  EXPECT_EQ(read, &value);
}

int *other_errno_location() {
  // Static, so that each call gives the same address and the number outlives the call.
  static int other = 0;
  return &other;
}

TEST(ErrorNumber, HookRedirectsTheAddress) {
  int *own = ber_errno_addr();
  ber_int_errno_fn = other_errno_location;
  EXPECT_EQ(ber_errno_addr(), other_errno_location());
  // The null string is used just to raise an error, which must land in the hook's integer.
  ber_strdup(nullptr);
  EXPECT_EQ(*other_errno_location(), LBER_ERROR_PARAM);
  // The hook is global; left in place, it would send the error numbers of later tests to the other
  // integer.
  ber_int_errno_fn = nullptr;
  EXPECT_EQ(ber_errno_addr(), own);
}

}  // namespace
