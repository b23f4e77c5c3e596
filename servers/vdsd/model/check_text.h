// The diagnostic texts of the data model's checking functions: a message with arguments is
// formatted into the caller's buffer, cut to its size, and the text pointer set to it.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdio>

__attribute__((format(printf, 4, 5))) inline void set_check_text(const char **text, char *buf,
                                                                  std::size_t len,
                                                                  const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, len, fmt, ap);
  va_end(ap);
  *text = buf;
}
