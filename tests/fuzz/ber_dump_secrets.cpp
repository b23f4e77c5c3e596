// Feeds arbitrary byte streams to the dumps that hide secrets. The debug layer dumps the stream
// read in two chunk sizes: both dumps must hide the same bytes and show every other byte as it
// is. The bytes are then dumped as an element of each kind while ber_scanf reads values in
// place, and as a written unit flushed a few bytes at a time.
//   byte 0: the two chunk sizes; byte 1: the kind of element and the letters' seed
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "chunked_stream.h"
#include "vds/ber.h"

namespace {

std::string collected;
void collect(const char *text) { collected += text; }

Sockbuf *open_stream(Stream *stream, int debug) {
  Sockbuf *sb = ber_sockbuf_alloc();
  sb->sb_debug = debug;
  ber_sockbuf_add_io(sb, &stream_io, LBER_SBIOD_LEVEL_PROVIDER, stream);
  ber_sockbuf_add_io(sb, &ber_sockbuf_io_debug, LBER_SBIOD_LEVEL_TOP, nullptr);
  return sb;
}

int hex_value(char c) { return c <= '9' ? c - '0' : c - 'a' + 10; }

// The cells of the dump lines in the log: the byte, or -1 where it is hidden. A line that does
// not keep the layout aborts.
std::vector<int> cells_of(const std::string &log) {
  std::vector<int> cells;
  size_t at = 0;
  while (at < log.size()) {
    size_t nl = log.find('\n', at);
    if (nl == std::string::npos) std::abort();
    std::string line = log.substr(at, nl - at);
    at = nl + 1;
    if (line.size() != 78 || line[6] != ':') continue;
    for (int k = 0; k < 16; ++k) {
      int hex = k < 8 ? 9 + 3 * k : 10 + 3 * k;
      char text = line[(k < 8 ? 60 : 61) + k];
      if (line[hex] == ' ') break;
      if (line[hex] == '*') {
        if (line[hex + 1] != '*' || text != '*') std::abort();
        cells.push_back(-1);
      } else {
        cells.push_back(hex_value(line[hex]) << 4 | hex_value(line[hex + 1]));
      }
    }
  }
  return cells;
}

std::vector<int> dump_read_in_chunks(const uint8_t *data, size_t size, size_t chunk) {
  Stream stream = {data, size, 0, chunk, true, 0, 0};
  Sockbuf *sb = open_stream(&stream, LBER_DEBUG_PACKETS);
  collected.clear();
  char buf[64];
  while (stream.pos < size) ber_int_sb_read(sb, buf, sizeof buf);
  ber_sockbuf_free(sb);
  return cells_of(collected);
}

constexpr int kKinds[] = {0, LBER_HOLDS_MESSAGE_BODY, LBER_HOLDS_PASSWD_REQUEST,
                          LBER_HOLDS_PASSWD_RESPONSE};

// Dumps the bytes as an element of one kind at every position that ber_scanf reaches while it
// reads values in place.
void dump_while_decoding(const uint8_t *data, size_t size, uint8_t seed) {
  std::string bytes(reinterpret_cast<const char *>(data), size);
  berval bv = {bytes.size(), bytes.data()};
  BerElement ber;
  ber_init2(&ber, &bv, 0);
  int kind = kKinds[seed & 3];
  ber_set_option(&ber, LBER_OPT_BER_OPTIONS, &kind);
  ber.ber_debug = -1;
  unsigned letters = seed >> 2;
  for (int step = 0; step < 64; ++step, letters = letters * 5 + 1) {
    berval value;
    ber_tag_t rc;
    switch (letters % 4) {
      case 0: rc = ber_scanf(&ber, "{"); break;
      case 1: rc = ber_scanf(&ber, "m", &value); break;
      case 2: rc = ber_scanf(&ber, "x"); break;
      default: {
        ber_tag_t tag;
        rc = ber_scanf(&ber, "tm", &tag, &value);
        break;
      }
    }
    if (rc == LBER_DEFAULT) break;
  }
  ber_dump(&ber, 0);
  ber_dump(&ber, 1);
}

// Flushes the bytes as one written unit in at most about 32 pieces, a write that would block
// after each: every re-flush dumps the rest of the unit.
void flush_in_pieces(const uint8_t *data, size_t size, size_t chunk) {
  if (chunk < size / 16) chunk = size / 16;
  Stream stream = {data, 0, 0, chunk, true, 0, 0};
  Sockbuf *sb = open_stream(&stream, -1);
  BerElement *ber = ber_alloc_t(0);
  ber_write(ber, reinterpret_cast<const char *>(data), size, 0);
  for (size_t tries = 0; tries <= 2 * size + 2 && ber_flush2(sb, ber, 0) != 0; ++tries) {
  }
  if (stream.written != size) std::abort();
  ber_free(ber, 1);
  ber_sockbuf_free(sb);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2) return 0;
  size_t first = 1 + (data[0] & 0x0f);
  size_t second = 1 + 7 * (data[0] >> 4);
  uint8_t seed = data[1];
  data += 2;
  size -= 2;
  ber_set_option(nullptr, LBER_OPT_LOG_PRINT_FN, reinterpret_cast<const void *>(&collect));

  std::vector<int> a = dump_read_in_chunks(data, size, first);
  std::vector<int> b = dump_read_in_chunks(data, size, second);
  if (a != b || a.size() != size) std::abort();
  for (size_t i = 0; i < size; ++i) {
    if (a[i] != -1 && a[i] != data[i]) std::abort();
  }

  collected.clear();
  dump_while_decoding(data, size, seed);
  collected.clear();
  if (size > 0) flush_in_pieces(data, size, first);
  collected.clear();
  return 0;
}
