// The progress meter of long offline jobs, its linear estimator and its text display.
#include <sys/time.h>

#include <cmath>
#include <cstdio>
#include <cstring>

#include "vds/util.h"

namespace {

// Updates closer together than this are not drawn unless forced.
constexpr double kMinUpdateInterval = 0.5;

// ---- Linear estimator ----

int linear_open(void **datap) {
  // This estimator keeps no state, so opening it just clears the pointer;
  // lutil_meter_linear_estimator uses the same function for closing.
  BER_ASSERT(datap != NULL);
  *datap = nullptr;
  return 0;
}

// Assumes that the rest of the job runs at the average pace so far: elapsed / frac is the
// projected total. With 10 seconds gone at frac 0.25 the total is 40, and 40 - 10 + 0.5 is cut to
// 30 seconds remaining.
int linear_update(void **estimator_datap, double start, double frac, long *remaining) {
  BER_ASSERT(estimator_datap != NULL);
  BER_ASSERT(*estimator_datap == NULL);
  BER_ASSERT(start > 0.0);
  BER_ASSERT(frac >= 0.0);
  BER_ASSERT(frac <= 1.0);
  BER_ASSERT(remaining != NULL);
  double now;
  lutil_get_now(&now);
  double elapsed = now - start;
  BER_ASSERT(elapsed >= 0.0);
  // Without progress there is nothing to project from, and the division below would be by zero.
  // *remaining stays unset, so a caller must not read it after a nonzero result.
  if (frac == 0.0) return 1;
  if (frac >= 1.0) {
    *remaining = 0;
  } else {
    *remaining = static_cast<long>(elapsed / frac - elapsed + 0.5);
  }
  return 0;
}

// ---- Text display ----

struct TextDisplay {
  int buffer_length;
  char *buffer;
  // Set once a line is drawn, as drawing leaves the cursor on that line; text_close then ends it.
  int need_eol;
  int phase;
  FILE *output;
};

// 80 characters and the terminator.
constexpr int kLineLength = 81;
constexpr int kBarLength = 20;
constexpr char kSpinner[] = {'_', '.', '-', '*', '"', '*', '-', '.'};
constexpr char kRateUnits[] = " kMGTPEZY";

// Columns of the pieces of the line.
constexpr int kPercentColumn = 21;
// The percentage fills 8 columns from 21, so its terminator lands on 29, where the next piece
// overwrites it. In the same way 29 + 11 = 40 and 40 + 24 = 64. Changing the width of one piece
// means moving those behind it.
constexpr int kEtaColumn = 29;
constexpr int kElapsedColumn = 40;
constexpr int kSpeedColumn = 64;

int text_open(void **display_datap) {
  BER_ASSERT(display_datap != NULL);
  // phase and need_eol are not set below; they rely on the zeroed memory of ber_memcalloc.
  auto *data = static_cast<TextDisplay *>(ber_memcalloc(1, sizeof(TextDisplay)));
  if (data == nullptr) return 1;
  data->buffer = static_cast<char *>(ber_memcalloc(1, kLineLength));
  if (data->buffer == nullptr) {
    ber_memfree(data);
    return 1;
  }
  data->buffer_length = kLineLength;
  data->output = stderr;
  *display_datap = data;
  return 0;
}

int text_update(void **display_datap, double frac, long remaining, long elapsed,
                double byte_rate) {
  BER_ASSERT(display_datap != NULL);
  BER_ASSERT(*display_datap != NULL);
  auto *data = static_cast<TextDisplay *>(*display_datap);
  if (data->output == nullptr) return 1;

  char *buf = data->buffer;
  char *buf_end = buf + data->buffer_length - 1;
  BER_ASSERT((buf_end - buf) > kBarLength);
  // The limit for snprintf, terminator included: room(64) is 80 - 64 = 16, enough for the 14
  // characters of an ordinary speed text.
  auto room = [&](int column) { return static_cast<size_t>(buf_end - (buf + column)); };

  buf[0] = kSpinner[data->phase % 8];
  data->phase++;

  // Clamped to 0..20, so that the two memsets together fill exactly the bar: 0.33 gives 6 marks
  // and 14 blanks.
  int filled = frac < 0.0 ? 0 : frac >= 1.0 ? kBarLength : static_cast<int>(kBarLength * frac);
  std::memset(buf + 1, '#', static_cast<size_t>(filled));
  std::memset(buf + 1 + filled, ' ', static_cast<size_t>(kBarLength - filled));

  snprintf(buf + kPercentColumn, room(kPercentColumn), "%7.2f%%", frac * 100.0);

  // A term takes three characters, so the five terms of the elapsed time need 15 and a terminator.
  char time_text[20];
  if (lutil_time_string(time_text, static_cast<int>(remaining), 2) == 0) {
    snprintf(buf + kEtaColumn, room(kEtaColumn), " eta %6s", time_text);
  }
  if (lutil_time_string(time_text, static_cast<int>(elapsed), 5) == 0) {
    snprintf(buf + kElapsedColumn, room(kElapsedColumn), " elapsed %15s", time_text);
  }

  // Each division by 1024 moves one unit letter on, starting at the blank: 3145728 becomes 3.0
  // with M. The test of unit[1] stops at the last letter, so an infinite rate ends there and is
  // shown as fast.
  const char *unit = kRateUnits;
  while (byte_rate >= 1024.0 && unit[1] != '\0') {
    byte_rate /= 1024.0;
    ++unit;
  }
  if (byte_rate >= 1024.0) {
    snprintf(buf + kSpeedColumn, room(kSpeedColumn), " fast!");
  } else {
    snprintf(buf + kSpeedColumn, room(kSpeedColumn), " spd %5.1f %c/s", byte_rate, *unit);
  }

  // The carriage return draws over the previous line, and the padding to 79 columns wipes what a
  // longer one left behind.
  fprintf(data->output, "\r%-79s", buf);
  data->need_eol = 1;
  return 0;
}

// Data that is already null is accepted, and the pointer is cleared at the end, so closing twice
// does no harm.
int text_close(void **display_datap) {
  BER_ASSERT(display_datap != NULL);
  auto *data = static_cast<TextDisplay *>(*display_datap);
  if (data != nullptr) {
    if (data->need_eol) fputs("\n", data->output);
    ber_memfree(data->buffer);
    ber_memfree(data);
  }
  *display_datap = nullptr;
  return 0;
}

// Units of the time strings: letter and seconds, largest first.
struct TimeUnit {
  char letter;
  int seconds;
};
constexpr TimeUnit kTimeUnits[] = {{'y', 31556952}, {'w', 604800}, {'d', 86400},
                                   {'h', 3600},     {'m', 60},     {'s', 1}};

}  // namespace

const MeterDisplay lutil_meter_text_display = {text_open, text_update, text_close};
const MeterEstimator lutil_meter_linear_estimator = {linear_open, linear_update, linear_open};

int lutil_get_now(double *now) {
  BER_ASSERT(now);
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  *now = static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1000000.0;
  return 0;
}

// The goal may not be 0 because lutil_meter_update divides by it. The meter keeps the display and
// estimator pointers, so both tables must outlive it.
int lutil_meter_open(ProgressMeter *meter, const MeterDisplay *display,
                     const MeterEstimator *estimator, unsigned long goal_value) {
  BER_ASSERT(meter != NULL);
  BER_ASSERT(display != NULL);
  BER_ASSERT(estimator != NULL);
  if (goal_value < 1) return -1;

  std::memset(meter, 0, sizeof *meter);
  meter->display = display;
  meter->estimator = estimator;
  lutil_get_now(&meter->start_time);
  // Starting from the opening time makes the first unforced update wait for the interval as well.
  meter->last_update = meter->start_time;
  meter->goal_value = goal_value;
  meter->last_position = 0;

  int rc = display->display_open(&meter->display_data);
  if (rc != 0) return rc;
  rc = estimator->estimator_open(&meter->estimator_data);
  if (rc != 0) {
    // The display is already open at this point and has to be closed again when the estimator
    // fails.
    display->display_close(&meter->display_data);
    return rc;
  }
  return 0;
}

// position is the total reached so far, not an increment. An update skipped for being too early
// returns 0, like one that was drawn.
int lutil_meter_update(ProgressMeter *meter, unsigned long position, int force) {
  BER_ASSERT(meter != NULL);
  double now;
  lutil_get_now(&now);
  if (!force && now - meter->last_update < kMinUpdateInterval) return 0;

  double frac = static_cast<double>(position) / static_cast<double>(meter->goal_value);
  long elapsed = static_cast<long>(now - meter->start_time);
  if (frac <= 0.0) return 0;
  // A finished job needs no estimate and shows its average rate instead. elapsed is in whole
  // seconds, so a job that took less than one has elapsed 0 and reports INFINITY.
  if (frac >= 1.0) {
    double speed = elapsed > 0 ? static_cast<double>(position) / static_cast<double>(elapsed)
                               : INFINITY;
    return meter->display->display_update(&meter->display_data, 1.0, 0, elapsed, speed);
  }

  long remaining;
  int rc = meter->estimator->estimator_update(&meter->estimator_data, meter->start_time, frac,
                                              &remaining);
  if (rc != 0) return rc;
  double interval = now - meter->last_update;
  // The rate covers the time since the last drawn update: going from 1000 to 4000 in 1.5 seconds
  // gives 2000. Converting before subtracting keeps a position that moved back from wrapping round
  // as an unsigned value.
  double speed = interval > 0.0 ? (static_cast<double>(position) -
                                   static_cast<double>(meter->last_position)) / interval
                                : 0.0;
  rc = meter->display->display_update(&meter->display_data, frac, remaining, elapsed, speed);
  // After a failed drawing the old reference point stays, so the next rate spans both intervals.
  if (rc == 0) {
    meter->last_update = now;
    meter->last_position = position;
  }
  return rc;
}

int lutil_meter_close(ProgressMeter *meter) {
  BER_ASSERT(meter != NULL);
  meter->estimator->estimator_close(&meter->estimator_data);
  meter->display->display_close(&meter->display_data);
  return 0;
}

// Writes the largest units first and drops what max_terms cuts off: 93784 seconds give
// 01d02h03m04s with five terms and 01d02h with two. dest needs three bytes for each term and one
// for the terminator.
int lutil_time_string(char *dest, int duration, int max_terms) {
  BER_ASSERT(max_terms >= 2);
  dest[0] = '\0';
  if (duration < 0) return 1;
  if (duration == 0) {
    strcpy(dest, "none");
    return 0;
  }
  char *p = dest;
  int terms = 0;
  for (const TimeUnit &unit : kTimeUnits) {
    if (terms >= max_terms || duration == 0) break;
    if (unit.seconds < duration) {
      int quotient = duration / unit.seconds;
      // A count of three digits would break the fixed width that callers size their buffers by.
      if (quotient > 99) return 1;
      p += sprintf(p, "%02d%c", quotient, unit.letter);
      duration -= quotient * unit.seconds;
      ++terms;
    }
  }
  return 0;
}
