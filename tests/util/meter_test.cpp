// The progress meter: when it draws, what it hands its display, the linear estimate, the text
// line and the time strings.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "case_name.h"
#include "vds/util.h"

namespace {

// A display and an estimator that record their calls.
struct Calls {
  int display_opens, display_updates, display_closes;
  int estimator_opens, estimator_closes;
  int estimator_open_rc, estimator_update_rc;
  double frac, speed;
  long remaining, elapsed;
};
Calls calls;

int fake_display_open(void **) { return ++calls.display_opens, 0; }
int fake_display_update(void **, double frac, long remaining, long elapsed, double speed) {
  ++calls.display_updates;
  calls.frac = frac;
  calls.remaining = remaining;
  calls.elapsed = elapsed;
  calls.speed = speed;
  return 0;
}
int fake_display_close(void **) { return ++calls.display_closes, 0; }
int fake_estimator_open(void **) { return ++calls.estimator_opens, calls.estimator_open_rc; }
int fake_estimator_update(void **, double, double, long *remaining) {
  *remaining = 42;
  return calls.estimator_update_rc;
}
int fake_estimator_close(void **) { return ++calls.estimator_closes, 0; }

const MeterDisplay kFakeDisplay = {fake_display_open, fake_display_update, fake_display_close};
const MeterEstimator kFakeEstimator = {fake_estimator_open, fake_estimator_update,
                                       fake_estimator_close};

double Now() {
  double now;
  lutil_get_now(&now);
  return now;
}

class Meter : public testing::Test {
 protected:
  void SetUp() override { calls = Calls{}; }
  ProgressMeter meter_{};
};

TEST_F(Meter, GoalZeroOpensNothing) {
  EXPECT_EQ(lutil_meter_open(&meter_, &kFakeDisplay, &kFakeEstimator, 0), -1);
  EXPECT_EQ(calls.display_opens, 0);
  EXPECT_EQ(calls.estimator_opens, 0);
}

TEST_F(Meter, EstimatorFailureClosesTheDisplayAgain) {
  calls.estimator_open_rc = 5;
  EXPECT_EQ(lutil_meter_open(&meter_, &kFakeDisplay, &kFakeEstimator, 10), 5);
  EXPECT_EQ(calls.display_opens, 1);
  EXPECT_EQ(calls.display_closes, 1);
}

TEST_F(Meter, DrawsAtMostEveryHalfSecondUnlessForced) {
  ASSERT_EQ(lutil_meter_open(&meter_, &kFakeDisplay, &kFakeEstimator, 100), 0);
  meter_.last_update = Now() + 1000;  // the last drawing is always too recent
  EXPECT_EQ(lutil_meter_update(&meter_, 50, 0), 0);
  EXPECT_EQ(calls.display_updates, 0);
  EXPECT_EQ(lutil_meter_update(&meter_, 50, 1), 0);
  EXPECT_EQ(calls.display_updates, 1);
  EXPECT_DOUBLE_EQ(calls.frac, 0.5);
  EXPECT_EQ(calls.remaining, 42);

  // Half a second after the last drawing an update draws again, with the speed since then.
  meter_.last_update = Now() - 2.0;
  meter_.last_position = 10;
  EXPECT_EQ(lutil_meter_update(&meter_, 50, 0), 0);
  EXPECT_EQ(calls.display_updates, 2);
  EXPECT_NEAR(calls.speed, 20.0, 0.5);
  EXPECT_EQ(meter_.last_position, 50u);
  EXPECT_EQ(lutil_meter_close(&meter_), 0);
  EXPECT_EQ(calls.estimator_closes, 1);
  EXPECT_EQ(calls.display_closes, 1);
}

TEST_F(Meter, NothingAtZeroAndAFullBarAtTheGoal) {
  ASSERT_EQ(lutil_meter_open(&meter_, &kFakeDisplay, &kFakeEstimator, 100), 0);
  EXPECT_EQ(lutil_meter_update(&meter_, 0, 1), 0);
  EXPECT_EQ(calls.display_updates, 0);

  meter_.start_time = meter_.last_update = Now() - 10.0;
  EXPECT_EQ(lutil_meter_update(&meter_, 100, 0), 0);
  EXPECT_EQ(calls.display_updates, 1);
  EXPECT_DOUBLE_EQ(calls.frac, 1.0);
  EXPECT_EQ(calls.remaining, 0);
  EXPECT_EQ(calls.elapsed, 10);
  EXPECT_DOUBLE_EQ(calls.speed, 10.0);
  lutil_meter_close(&meter_);
}

TEST_F(Meter, NoEstimateMeansNoDrawing) {
  ASSERT_EQ(lutil_meter_open(&meter_, &kFakeDisplay, &kFakeEstimator, 100), 0);
  calls.estimator_update_rc = 7;
  EXPECT_EQ(lutil_meter_update(&meter_, 30, 1), 7);
  EXPECT_EQ(calls.display_updates, 0);
  lutil_meter_close(&meter_);
}

TEST(LinearEstimator, RemainingTimeGrowsWithWhatIsLeft) {
  void *data = reinterpret_cast<void *>(1);
  ASSERT_EQ(lutil_meter_linear_estimator.estimator_open(&data), 0);
  EXPECT_EQ(data, nullptr);
  long remaining = -1;
  // A quarter done after ten seconds: thirty more.
  EXPECT_EQ(lutil_meter_linear_estimator.estimator_update(&data, Now() - 10.0, 0.25, &remaining),
            0);
  EXPECT_EQ(remaining, 30);
  EXPECT_EQ(lutil_meter_linear_estimator.estimator_update(&data, Now() - 10.0, 1.0, &remaining),
            0);
  EXPECT_EQ(remaining, 0);
  EXPECT_EQ(lutil_meter_linear_estimator.estimator_update(&data, Now() - 10.0, 0.0, &remaining),
            1);
  EXPECT_EQ(lutil_meter_linear_estimator.estimator_close(&data), 0);
}

// The text the display writes for one update, with a fresh display (spinner phase 0).
std::string DrawOnce(double frac, long remaining, long elapsed, double speed) {
  void *data = nullptr;
  EXPECT_EQ(lutil_meter_text_display.display_open(&data), 0);
  testing::internal::CaptureStderr();
  EXPECT_EQ(lutil_meter_text_display.display_update(&data, frac, remaining, elapsed, speed), 0);
  std::string line = testing::internal::GetCapturedStderr();
  testing::internal::CaptureStderr();
  lutil_meter_text_display.display_close(&data);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "\n");
  EXPECT_EQ(data, nullptr);
  return line;
}

std::string Padded(const std::string &line) {
  return "\r" + line + std::string(line.size() < 79 ? 79 - line.size() : 0, ' ');
}

struct LineCase {
  double frac;
  long remaining, elapsed;
  double speed;
  const char *line;
};

class TextDisplay : public testing::TestWithParam<LineCase> {};

TEST_P(TextDisplay, DrawsTheLine) {
  const LineCase &c = GetParam();
  EXPECT_EQ(DrawOnce(c.frac, c.remaining, c.elapsed, c.speed), Padded(c.line));
}

INSTANTIATE_TEST_SUITE_P(
    Lines, TextDisplay,
    testing::Values(
        LineCase{0.5, 30, 10, 25.0,
                 "_##########            50.00% eta    30s elapsed             10s spd  25.0  /s"},
        LineCase{0.25, 3725, 90061, 2048.0,
                 "_#####                 25.00% eta 01h02m elapsed       01d01h01m spd   2.0 k/s"},
        LineCase{1.0, 0, 0, INFINITY,
                 "_#################### 100.00% eta   none elapsed            none fast!"},
        LineCase{1.5, 0, 0, 0.0,
                 "_#################### 150.00% eta   none elapsed            none spd   0.0  /s"},
        LineCase{-0.1, 0, 0, 1.0,
                 "_                     -10.00% eta   none elapsed            none spd   1.0  /s"},
        LineCase{0.5, -1, 10, 1.0, "_##########            50.00%"},
        LineCase{0.5, 1, -1, 1.0, "_##########            50.00% eta       "}),
    [](const auto &info) {
      const LineCase &c = info.param;
      return vds_test::CaseName(static_cast<int>(c.frac * 100), "percent",
                                c.remaining < 0 ? "no_remaining" : "",
                                c.elapsed < 0 ? "no_elapsed" : "",
                                std::isinf(c.speed) ? "infinite_speed" : "");
    });

TEST(TextDisplay, SpinsAndEndsTheLineOnlyAfterDrawing) {
  void *data = nullptr;
  ASSERT_EQ(lutil_meter_text_display.display_open(&data), 0);
  testing::internal::CaptureStderr();
  lutil_meter_text_display.display_close(&data);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  ASSERT_EQ(lutil_meter_text_display.display_open(&data), 0);
  std::string spinner;
  for (int i = 0; i < 9; ++i) {
    testing::internal::CaptureStderr();
    lutil_meter_text_display.display_update(&data, 0.5, 1, 1, 1.0);
    spinner += testing::internal::GetCapturedStderr()[1];
  }
  EXPECT_EQ(spinner, "_.-*\"*-._");
  testing::internal::CaptureStderr();
  lutil_meter_text_display.display_close(&data);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "\n");
}

struct TimeCase {
  int duration;
  int terms;
  int rc;
  const char *text;
};

class TimeString : public testing::TestWithParam<TimeCase> {};

TEST_P(TimeString, WritesTheTerms) {
  const TimeCase &c = GetParam();
  char text[32] = "junk";
  EXPECT_EQ(lutil_time_string(text, c.duration, c.terms), c.rc);
  EXPECT_STREQ(text, c.text);
}

INSTANTIATE_TEST_SUITE_P(
    Durations, TimeString,
    testing::Values(TimeCase{-1, 2, 1, ""}, TimeCase{0, 2, 0, "none"},
                    TimeCase{3725, 2, 0, "01h02m"}, TimeCase{60, 2, 0, "60s"},
                    TimeCase{61, 5, 0, "01m"}, TimeCase{90061, 5, 0, "01d01h01m"},
                    TimeCase{90061, 2, 0, "01d01h"}, TimeCase{1, 2, 0, ""},
                    TimeCase{604800, 5, 0, "07d"}, TimeCase{1209600, 5, 0, "02w"},
                    TimeCase{2147483647, 5, 0, "68y02w04d15h28m"}),
    [](const auto &info) {
      return vds_test::CaseName(info.param.duration, "seconds_in", info.param.terms, "terms");
    });

}  // namespace
