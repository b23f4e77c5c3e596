// An in-memory lower layer for the fuzz targets: reads hand out the input in small chunks,
// writes take a few bytes and count them, and with stutter every other call would block.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "vds/ber.h"

struct Stream {
  const uint8_t *data;
  size_t size;
  size_t pos;
  size_t chunk;        // most bytes one call moves
  bool stutter;        // every other call would block
  unsigned calls;
  size_t written;
};

inline Stream *stream_of(SockbufIODesc *sbiod) { return static_cast<Stream *>(sbiod->sbiod_pvt); }

inline int stream_setup(SockbufIODesc *sbiod, void *arg) {
  sbiod->sbiod_pvt = arg;
  return 0;
}

inline ber_slen_t stream_read(SockbufIODesc *sbiod, void *buf, ber_len_t len) {
  Stream *s = stream_of(sbiod);
  if (s->stutter && (s->calls++ & 1)) {
    errno = EWOULDBLOCK;
    return -1;
  }
  size_t n = s->size - s->pos;
  if (n > len) n = len;
  if (n > s->chunk) n = s->chunk;
  std::memcpy(buf, s->data + s->pos, n);
  s->pos += n;
  return static_cast<ber_slen_t>(n);
}

inline ber_slen_t stream_write(SockbufIODesc *sbiod, const void *, ber_len_t len) {
  Stream *s = stream_of(sbiod);
  if (s->stutter && (s->calls++ & 1)) {
    errno = EAGAIN;
    return -1;
  }
  size_t n = len < s->chunk ? len : s->chunk;
  s->written += n;
  return static_cast<ber_slen_t>(n);
}

inline const SockbufIO stream_io = {stream_setup, nullptr,      nullptr,
                                    stream_read,  stream_write, nullptr};
