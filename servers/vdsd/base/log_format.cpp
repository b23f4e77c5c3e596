// The log lines' formatter: the directives of the server's lines done in place, anything else
// by vsnprintf, so that a line reads the same whichever formats it.
#include "base/log_format.h"

#include <sys/types.h>

#include <cstdio>
#include <cstring>

namespace {

// The bytes written so far into a buffer that keeps room for its terminator; what does not
// fit is cut off.
class LineOut {
 public:
  LineOut(char *buf, std::size_t size) : start_(buf), at_(buf), end_(buf + size - 1) {}

  void put(const char *text, std::size_t len) {
    const std::size_t room = static_cast<std::size_t>(end_ - at_);
    if (len > room) len = room;
    std::memcpy(at_, text, len);
    at_ += len;
  }
  void put(char c) {
    if (at_ != end_) *at_++ = c;
  }
  // The text up to the first NUL or `most` bytes (all of it when `most` is negative).
  void put_string(const char *s, long most) {
    const std::size_t room = static_cast<std::size_t>(end_ - at_);
    std::size_t limit = room;
    if (most >= 0 && static_cast<std::size_t>(most) < limit) limit = static_cast<std::size_t>(most);
    const std::size_t len = strnlen(s, limit);
    std::memcpy(at_, s, len);
    at_ += len;
  }
  void put_unsigned(unsigned long long v, unsigned base) {
    char digits[24];
    char *d = digits + sizeof digits;
    do {
      *--d = "0123456789abcdef"[v % base];
      v /= base;
    } while (v != 0);
    put(d, static_cast<std::size_t>(digits + sizeof digits - d));
  }
  void put_signed(long long v) {
    if (v < 0) {
      put('-');
      put_unsigned(0ULL - static_cast<unsigned long long>(v), 10);
    } else {
      put_unsigned(static_cast<unsigned long long>(v), 10);
    }
  }
  int finish() {
    *at_ = '\0';
    return static_cast<int>(at_ - start_);
  }

 private:
  char *start_;
  char *at_;
  char *end_;
};

enum class Length { kInt, kLong, kLongLong, kSize };

// Formats the line in place: false, with the buffer's content undefined, at the first
// directive it leaves to vsnprintf. A line cut short is still read to its end: vsnprintf
// fails a malformed format wherever the fault is.
bool format_in_place(LineOut &out, const char *fmt, va_list ap) {
  for (const char *p = fmt; *p != '\0';) {
    if (*p != '%') {
      const char *next = std::strchr(p, '%');
      const std::size_t len = next != nullptr ? static_cast<std::size_t>(next - p) : std::strlen(p);
      out.put(p, len);
      p += len;
      continue;
    }
    ++p;
    if (*p == '%') {
      out.put('%');
      ++p;
      continue;
    }
    if (p[0] == '.' && p[1] == '*' && p[2] == 's') {
      const int most = va_arg(ap, int);
      const char *s = va_arg(ap, const char *);
      if (s == nullptr) return false;
      out.put_string(s, most);
      p += 3;
      continue;
    }
    Length length = Length::kInt;
    if (*p == 'l') {
      ++p;
      length = Length::kLong;
      if (*p == 'l') {
        ++p;
        length = Length::kLongLong;
      }
    } else if (*p == 'z') {
      ++p;
      length = Length::kSize;
    }
    const char conversion = *p++;
    switch (conversion) {
      case 's': {
        if (length != Length::kInt) return false;
        const char *s = va_arg(ap, const char *);
        if (s == nullptr) return false;
        out.put_string(s, -1);
        break;
      }
      case 'c':
        if (length != Length::kInt) return false;
        out.put(static_cast<char>(va_arg(ap, int)));
        break;
      case 'd':
      case 'i':
        switch (length) {
          case Length::kInt: out.put_signed(va_arg(ap, int)); break;
          case Length::kLong: out.put_signed(va_arg(ap, long)); break;
          case Length::kLongLong: out.put_signed(va_arg(ap, long long)); break;
          case Length::kSize: out.put_signed(va_arg(ap, ssize_t)); break;
        }
        break;
      case 'u':
      case 'x': {
        const unsigned base = conversion == 'u' ? 10 : 16;
        switch (length) {
          case Length::kInt: out.put_unsigned(va_arg(ap, unsigned), base); break;
          case Length::kLong: out.put_unsigned(va_arg(ap, unsigned long), base); break;
          case Length::kLongLong: out.put_unsigned(va_arg(ap, unsigned long long), base); break;
          case Length::kSize: out.put_unsigned(va_arg(ap, std::size_t), base); break;
        }
        break;
      }
      default:
        return false;  // flags, a width, a precision or another conversion
    }
  }
  return true;
}

}  // namespace

int vds_log_format(char *buf, std::size_t size, const char *fmt, va_list ap) {
  LineOut out(buf, size);
  va_list mine;
  va_copy(mine, ap);
  const bool done = format_in_place(out, fmt, mine);
  va_end(mine);
  if (done) return out.finish();
  const int len = std::vsnprintf(buf, size, fmt, ap);
  if (len < 0) return len;
  return static_cast<std::size_t>(len) < size ? len : static_cast<int>(size - 1);
}
