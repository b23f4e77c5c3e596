// The exit of the memory functions when memory is exhausted.
#include "memory/memory_log.h"

#include <cstdarg>
#include <cstdlib>
#include <unistd.h>

#include "base/log.h"

void vds_memory_exhausted(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vds_vlog(VDS_LOG_ANY, fmt, ap);
  va_end(ap);
  // No exit handlers: other threads keep running and may hold the allocator.
  _exit(EXIT_FAILURE);
}
