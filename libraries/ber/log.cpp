// The BER log output: one replaceable print function, the formatted log entry points and the
// hex dump.
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "internal.h"

std::atomic<FILE *> ber_pvt_err_file{nullptr};
std::atomic<BER_LOG_FN *> ber_int_log_proc{nullptr};
BER_LOG_PRINT_FN *ber_pvt_log_print = ber_error_print;

namespace {

constexpr std::size_t kLogBufferSize = 1024;

// One hex dump line: 78 columns, a newline and a NUL.
constexpr std::size_t kDumpLineSize = 80;
constexpr int kDumpBytesPerLine = 16;
constexpr char kHexDigits[] = "0123456789abcdef";

void blank_line(char (&line)[kDumpLineSize]) {
  std::memset(line, ' ', kDumpLineSize - 2);
  line[kDumpLineSize - 2] = '\n';
  line[kDumpLineSize - 1] = '\0';
}

}  // namespace

void ber_int_assert_fail(const char *expr, const char *file, int line) {
  std::fprintf(stderr, "%s:%d: Assertion failed: %s\n", file, line, expr);
  std::fflush(stderr);
  std::abort();
}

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

void ber_bprint(const char *data, ber_len_t len) {
  BER_ASSERT( data != NULL );
  if (len == 0) {
    (*ber_pvt_log_print)("\n");
    return;
  }
  char line[kDumpLineSize];
  blank_line(line);
  for (ber_len_t i = 0; i < len; ++i) {
    int k = static_cast<int>(i % kDumpBytesPerLine);
    if (k == 0) {
      if (i > 0) {
        (*ber_pvt_log_print)(line);
        blank_line(line);
      }
      unsigned offset = static_cast<unsigned>(i % 0xffff);
      for (int d = 0; d < 4; ++d) line[2 + d] = kHexDigits[(offset >> (12 - 4 * d)) & 0xf];
      line[6] = ':';
    }
    unsigned char byte = static_cast<unsigned char>(data[i]);
    int hex = k < 8 ? 9 + 3 * k : 10 + 3 * k;
    line[hex] = kHexDigits[byte >> 4];
    line[hex + 1] = kHexDigits[byte & 0xf];
    line[(k < 8 ? 60 : 61) + k] = std::isprint(byte) ? static_cast<char>(byte) : '.';
  }
  (*ber_pvt_log_print)(line);
}

int ber_log_bprint(int level, int mask, const char *data, ber_len_t len) {
  BER_ASSERT( data != NULL );
  if ((level & mask) == 0) return 0;
  ber_bprint(data, len);
  return 1;
}

// ---- Element dumps -------------------------------------------------------------------------

void ber_dump(BerElement *ber, int inout) {
  BER_ASSERT( ber != NULL );
  BER_ASSERT( LBER_VALID( ber ) );
  const char *start = inout == 1 ? ber->ber_ptr : ber->ber_buf;
  long len = inout == 1 ? ber->ber_end - ber->ber_ptr : ber->ber_ptr - ber->ber_buf;
  char line[kLogBufferSize];
  std::snprintf(line, sizeof line, "ber_dump: buf=%p ptr=%p end=%p len=%ld\n",
                static_cast<void *>(ber->ber_buf), static_cast<void *>(ber->ber_ptr),
                static_cast<void *>(ber->ber_end), len);
  (*ber_pvt_log_print)(line);
  ber_bprint(start != nullptr ? start : "", static_cast<ber_len_t>(len));
}

int ber_log_dump(int level, int mask, BerElement *ber, int inout) {
  BER_ASSERT( ber != NULL );
  BER_ASSERT( LBER_VALID( ber ) );
  if ((level & mask) == 0) return 0;
  ber_dump(ber, inout);
  return 1;
}

int ber_log_sos_dump(int, int, void *) { return 0; }
void ber_sos_dump(void *) {}
