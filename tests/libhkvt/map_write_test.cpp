// Copies of commit pages into the writable map: a branch or leaf page is copied whole except
// the lines of 64 bytes that lie wholly in its free gap, which keep what the map held there;
// every byte outside those lines is the page's, also when the test seam cuts the copy short.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "file.h"

namespace {

constexpr size_t kPage = 4096;

struct GapCase {
  const char *name;
  size_t lower, upper;
  size_t kept_from, kept_to; // the bytes of the map left as they were
};

class MapWritePage : public ::testing::TestWithParam<GapCase> {};

// A write cut to `step` bytes each time, as a short write would go.
struct ShortWrites {
  size_t step;
  unsigned calls = 0;
  kvt::FaultHook hook{&ShortWrites::before, this};
  static int before(void *ctx, kvt::SysCall call, size_t *len) {
    auto *self = static_cast<ShortWrites *>(ctx);
    if (call != kvt::SysCall::Write) return 0;
    self->calls++;
    if (*len > self->step) *len = self->step;
    return 0;
  }
};

// What the map holds after the page was written over a map filled with 0xEE.
std::vector<unsigned char> written(const GapCase &c, ShortWrites *cut) {
  std::vector<unsigned char> page(kPage), map(kPage, 0xEE);
  for (size_t i = 0; i < kPage; i++) page[i] = static_cast<unsigned char>(i * 7 + 1);
  if (cut) kvt::kvt_set_fault_hook(&cut->hook);
  int rc = kvt::kvt_map_write_page(map.data(), page.data(), kPage, c.lower, c.upper);
  if (cut) kvt::kvt_set_fault_hook(nullptr);
  EXPECT_EQ(rc, 0);
  return map;
}

void expect_kept_only(const GapCase &c, const std::vector<unsigned char> &map) {
  for (size_t i = 0; i < kPage; i++) {
    bool kept = i >= c.kept_from && i < c.kept_to;
    unsigned char want = kept ? 0xEE : static_cast<unsigned char>(i * 7 + 1);
    ASSERT_EQ(map[i], want) << "byte " << i << (kept ? " of the gap was written" : " not copied");
  }
}

TEST_P(MapWritePage, LeavesOnlyTheLinesWhollyInTheGap) {
  expect_kept_only(GetParam(), written(GetParam(), nullptr));
}

TEST_P(MapWritePage, ShortWritesCopyTheSameBytes) {
  for (size_t step : {size_t{1}, size_t{100}, size_t{64}, size_t{1000}}) {
    SCOPED_TRACE("parts of " + std::to_string(step));
    ShortWrites cut{step};
    expect_kept_only(GetParam(), written(GetParam(), &cut));
    EXPECT_EQ(cut.calls, (kPage + step - 1) / step);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Gaps, MapWritePage,
    ::testing::Values(
        // A line holding the end of the offsets or the start of the nodes is copied whole.
        GapCase{"unaligned", 16 + 2 * 30, 3000, 128, 2944},
        GapCase{"aligned", 128, 2944, 128, 2944},
        GapCase{"empty_page", 16, kPage, 64, kPage},
        GapCase{"full_page", 2000, 2000, 0, 0},
        GapCase{"gap_inside_one_line", 70, 120, 0, 0},
        GapCase{"gap_within_two_lines", 100, 150, 0, 0},
        // Bounds a page of this writer never has: the page is copied whole.
        GapCase{"upper_past_the_page", 64, kPage + 64, 0, 0},
        GapCase{"lower_past_upper", 3000, 100, 0, 0}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(MapWrite, AFailedPartStopsTheCopyWithItsError) {
  struct Failing {
    unsigned calls = 0;
    kvt::FaultHook hook{&Failing::before, this};
    static int before(void *ctx, kvt::SysCall call, size_t *len) {
      auto *self = static_cast<Failing *>(ctx);
      if (call != kvt::SysCall::Write) return 0;
      if (self->calls++ == 1) return ENOSPC;
      *len = 1000;
      return 0;
    }
  } failing;
  std::vector<unsigned char> page(kPage, 0x11), map(kPage, 0xEE);
  kvt::kvt_set_fault_hook(&failing.hook);
  int rc = kvt::kvt_map_write_page(map.data(), page.data(), kPage, 1500, 3000);
  kvt::kvt_set_fault_hook(nullptr);
  EXPECT_EQ(rc, ENOSPC);
  EXPECT_EQ(map[999], 0x11);
  EXPECT_EQ(map[1000], 0xEE) << "nothing after the failed part is copied";
  EXPECT_EQ(map[2999], 0xEE);
  EXPECT_EQ(map[kPage - 1], 0xEE);
}

} // namespace
