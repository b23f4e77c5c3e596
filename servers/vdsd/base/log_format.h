// The formatter of the server's log lines: what vsnprintf would write, at a fraction of its
// cost for the directives the lines use. Part of base/.
#pragma once

#include <cstdarg>
#include <cstddef>

// Writes the line into buf as vsnprintf(buf, size, fmt, ap) would (cut at size - 1 bytes and
// terminated, size at least 1) and returns the length written, without the terminator: at most
// size - 1 where vsnprintf returns the untruncated length, or a negative value on an encoding
// error. Conversions without flags or width of %s, %.*s, %c, %d, %i, %u, %x and %% (with
// the length modifiers l, ll and z for the integers) are done here; a format with anything
// else, or a null string argument, is handed to vsnprintf whole.
int vds_log_format(char *buf, std::size_t size, const char *fmt, va_list ap)
    __attribute__((format(printf, 3, 0)));
