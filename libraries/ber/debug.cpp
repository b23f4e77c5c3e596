// The server's debug-line writer: time-stamped lines to the log file and standard error.
#include <ctime>

#include "internal.h"

namespace {

constexpr std::size_t kLineSize = 4096;
constexpr int kTimePrefixLength = 9;   // "%08x "

// The log file set by the configuration; empty until then.
std::atomic<FILE *> debug_file{nullptr};

}  // namespace

int lutil_debug_file(FILE *file) {
  debug_file.store(file);
  ber_set_option(nullptr, LBER_OPT_LOG_PRINT_FILE, file);
  return 0;
}

void lutil_debug(int debug, int level, const char *fmt, ...) {
  if ((level & debug) == 0) return;
  char line[kLineSize];
  line[sizeof line - 1] = '\0';
  std::snprintf(line, kTimePrefixLength + 1, "%08x ",
                static_cast<unsigned>(static_cast<std::uint32_t>(std::time(nullptr))));
  va_list args;
  va_start(args, fmt);
  std::vsnprintf(line + kTimePrefixLength, sizeof line - kTimePrefixLength, fmt, args);
  va_end(args);
  if (FILE *file = debug_file.load(); file != nullptr) {
    std::fputs(line, file);
    std::fflush(file);
  }
  std::fputs(line, stderr);
}
