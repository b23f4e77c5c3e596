// Diagnostics of the memory functions, and the exit when memory is exhausted.
#pragma once

// Writes one line through the debug output and, when the level is in the syslog mask, to syslog.
void vds_memory_log(int level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// Logs the line at level Any and ends the process at once with status 1.
[[noreturn]] void vds_memory_exhausted(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
