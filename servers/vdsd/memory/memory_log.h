// The exit of the memory functions when memory is exhausted.
#pragma once

// Logs the line at level Any and ends the process at once with status 1.
[[noreturn]] void vds_memory_exhausted(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
