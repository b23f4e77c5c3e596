// Feeds arbitrary byte streams to ber_get_next through an in-memory layer that hands the bytes
// out in small chunks with would-block returns between them, under several incoming maxima.
// Every complete unit is decoded a little and written back with ber_flush2 through a sink
// that accepts partial writes.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "chunked_stream.h"
#include "vds/ber.h"

namespace {

constexpr ber_len_t kMaxima[] = {0, 1, 16, 100, 4096, 1 << 20, 0, 262143};

void write_back(Sockbuf *sb, Stream *stream, BerElement *unit, ber_tag_t tag, ber_len_t len) {
  BerElement *out = ber_alloc_t(0);
  if (out == nullptr) return;
  int size = ber_put_ostring(out, unit->ber_buf, len, tag);
  stream->written = 0;
  for (int tries = 0; size > 0 && tries < 100000; ++tries) {
    if (ber_flush2(sb, out, 0) == 0) break;
    if (errno != EAGAIN && errno != EWOULDBLOCK) break;
  }
  if (size > 0 && stream->written != static_cast<size_t>(size)) std::abort();
  ber_free(out, 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2) return 0;
  Stream stream = {data + 2, size - 2, 0, 1 + static_cast<size_t>(data[1] & 0x3f),
                   (data[1] & 0x40) != 0, 0, 0};
  Sockbuf *sb = ber_sockbuf_alloc();
  ber_sockbuf_add_io(sb, &stream_io, LBER_SBIOD_LEVEL_PROVIDER, &stream);
  ber_len_t max = kMaxima[data[0] & 7];
  ber_sockbuf_ctrl(sb, LBER_SB_OPT_SET_MAX_INCOMING, &max);

  BerElement *ber = ber_alloc_t(0);
  for (size_t round = 0; ber != nullptr && round < 2 * size + 16; ++round) {
    ber_len_t len = 0;
    ber_tag_t tag = ber_get_next(sb, &len, ber);
    if (tag == LBER_DEFAULT) {
      if (errno == EWOULDBLOCK || errno == EAGAIN) continue;
      break;   // refused, failed or at the end of the stream
    }
    if (len != static_cast<ber_len_t>(ber->ber_end - ber->ber_buf) || ber->ber_end[0] != '\0') {
      std::abort();
    }
    // A message starts with its ID and the operation's tag; a copy of the record reads them.
    BerElement copy = *ber;
    ber_int_t id = 0;
    ber_len_t oplen = 0;
    if (ber_scanf(&copy, "i", &id) != LBER_DEFAULT) ber_peek_tag(&copy, &oplen);
    write_back(sb, &stream, ber, tag, len);
    ber_free(ber, 1);
    ber = ber_alloc_t(0);
  }
  ber_free(ber, 1);
  ber_sockbuf_free(sb);
  return 0;
}
