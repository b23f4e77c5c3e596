// The BER log output: one replaceable print function and the formatted log entry points.
#include "internal.h"

std::atomic<FILE *> ber_pvt_err_file{nullptr};
std::atomic<BER_LOG_FN *> ber_int_log_proc{nullptr};
BER_LOG_PRINT_FN *ber_pvt_log_print = ber_error_print;

namespace {

constexpr std::size_t kLogBufferSize = 1024;

}  // namespace

void ber_error_print(const char *data) {
  BER_ASSERT( data != NULL );
  FILE *file = ber_pvt_err_file.load();
  if (file == nullptr) {
    // Standard error becomes the BER log file, and reads back as such from now on.
    FILE *none = nullptr;
    ber_pvt_err_file.compare_exchange_strong(none, stderr);
    file = ber_pvt_err_file.load();
  }
  std::fputs(data, file);
  if (file != stderr) {
    std::fputs(data, stderr);
    std::fflush(stderr);
  }
  std::fflush(file);
}

void ber_int_log_vprint(const char *fmt, va_list args) {
  char buf[kLogBufferSize];
  buf[sizeof buf - 1] = '\0';
  std::vsnprintf(buf, sizeof buf - 1, fmt, args);
  (*ber_pvt_log_print)(buf);
}

int ber_pvt_log_printf(int level, int mask, const char *fmt, ...) {
  BER_ASSERT( fmt != NULL );
  if ((level & mask) == 0) return 0;
  va_list args;
  va_start(args, fmt);
  ber_int_log_vprint(fmt, args);
  va_end(args);
  return 1;
}

int ber_pvt_log_output(const char *subsystem, int level, const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  if (BER_LOG_FN *proc = ber_int_log_proc.load(); proc != nullptr) {
    proc(ber_pvt_err_file.load(), subsystem, level, fmt, args);
  } else if (ber_int_options.load(std::memory_order_relaxed) & LBER_DEBUG_BER) {
    ber_int_log_vprint(fmt, args);
  }
  va_end(args);
  return 1;
}
