// Hex dumps and element dumps through the BER print function. Element dumps hide the secrets
// of what the element holds: bytes the secret scanner marks show as "**" and "*".
#include <algorithm>
#include <cctype>
#include <cstring>

#include "internal.h"
#include "secrets.h"

namespace {

// One hex dump line: 78 columns, a newline and a NUL.
constexpr std::size_t kDumpLineSize = 80;
constexpr int kDumpBytesPerLine = 16;
constexpr char kHexDigits[] = "0123456789abcdef";
constexpr char kHiddenHex[] = "**";
constexpr char kHiddenText = '*';
// How many of an element's first bytes tell what it holds.
constexpr std::size_t kGuessBytes = 32;

void blank_line(char (&line)[kDumpLineSize]) {
  std::memset(line, ' ', kDumpLineSize - 2);
  line[kDumpLineSize - 2] = '\n';
  line[kDumpLineSize - 1] = '\0';
}

const unsigned char *uptr(const char *p) { return reinterpret_cast<const unsigned char *>(p); }

}  // namespace

void ber_int_bprint_hidden(const char *data, ber_len_t len, SecretScanner *scanner, int first) {
  if (len == 0) {
    (*ber_pvt_log_print)("\n");
    return;
  }
  char line[kDumpLineSize];
  blank_line(line);
  bool hidden[kDumpBytesPerLine] = {};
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
      if (scanner != nullptr) {
        std::size_t n = static_cast<std::size_t>(std::min<ber_len_t>(kDumpBytesPerLine, len - i));
        unsigned char seen[kDumpBytesPerLine];
        std::memcpy(seen, data + i, n);
        if (i == 0 && first >= 0) seen[0] = static_cast<unsigned char>(first);
        scanner->Feed(seen, n, hidden);
      }
    }
    unsigned char byte = static_cast<unsigned char>(data[i]);
    int hex = k < 8 ? 9 + 3 * k : 10 + 3 * k;
    int text = (k < 8 ? 60 : 61) + k;
    if (hidden[k]) {
      std::memcpy(line + hex, kHiddenHex, 2);
      line[text] = kHiddenText;
    } else {
      line[hex] = kHexDigits[byte >> 4];
      line[hex + 1] = kHexDigits[byte & 0xf];
      line[text] = std::isprint(byte) ? static_cast<char>(byte) : '.';
    }
  }
  (*ber_pvt_log_print)(line);
}

void ber_bprint(const char *data, ber_len_t len) {
  BER_ASSERT( data != NULL );
  ber_int_bprint_hidden(data, len, nullptr);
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
  bool reading = inout == 1;
  const char *start = reading ? ber->ber_ptr : ber->ber_buf;
  long len = reading ? ber->ber_end - ber->ber_ptr : ber->ber_ptr - ber->ber_buf;
  ber_pvt_log_printf(LBER_DEBUG_ANY, LBER_DEBUG_ANY, "ber_dump: buf=%p ptr=%p end=%p len=%ld\n",
                     static_cast<void *>(ber->ber_buf), static_cast<void *>(ber->ber_ptr),
                     static_cast<void *>(ber->ber_end), len);
  if (start == nullptr || ber->ber_buf == nullptr || len <= 0) {
    ber_bprint(start != nullptr ? start : "", static_cast<ber_len_t>(len));
    return;
  }

  // The bytes as the decoder sees them: when an in-place read has written its NUL over the tag
  // under the read pointer, the cached tag holds that byte.
  int first = -1;
  if (reading && ber->ber_ptr != ber->ber_buf && *ber->ber_ptr == '\0' && ber->ber_tag <= 0xff) {
    first = static_cast<int>(ber->ber_tag);
  }
  const char *known_end = reading ? ber->ber_end : ber->ber_ptr;
  if (start < ber->ber_buf || known_end < ber->ber_buf) {
    ber_bprint(start, static_cast<ber_len_t>(len));
    return;
  }
  std::size_t offset = static_cast<std::size_t>(start - ber->ber_buf);
  unsigned char view[kGuessBytes];
  std::size_t viewed =
      std::min<std::size_t>(kGuessBytes, static_cast<std::size_t>(known_end - ber->ber_buf));
  std::memcpy(view, ber->ber_buf, viewed);
  if (first >= 0 && offset < viewed) view[offset] = static_cast<unsigned char>(first);

  SecretScanner::Start what;
  if (!SecretScanner::StartOf(ber->ber_options, view, viewed, &what)) {
    ber_bprint(start, static_cast<ber_len_t>(len));
    return;
  }
  SecretScanner scanner(what, static_cast<ber_len_t>(ber->ber_end - ber->ber_buf));
  scanner.Feed(uptr(ber->ber_buf), offset, nullptr);
  ber_int_bprint_hidden(start, static_cast<ber_len_t>(len), &scanner, first);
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
