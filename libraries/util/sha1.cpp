// SHA-1 message digest and its hexadecimal renderings.
#include "vds/util.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

// n must stay between 1 and 31, since a shift of a 32-bit value by 32 is undefined; the rounds use
// 1, 5 and 30.
inline uint32_t rol(uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }

// Each byte is widened to unsigned before its shift: a plain char promotes to int, where 0x80 <<
// 24 would reach the sign bit.
inline uint32_t load_be32(const unsigned char *p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

inline void store_be32(unsigned char *p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v >> 24);
  p[1] = static_cast<unsigned char>(v >> 16);
  p[2] = static_cast<unsigned char>(v >> 8);
  p[3] = static_cast<unsigned char>(v);
}

constexpr char kHexDigits[] = "0123456789abcdef";

}  // namespace

// One round, written for names that rotate through the five working words from round to
// round, so that the rounds move no values between registers.
template <typename F>
inline void sha1_round(uint32_t a, uint32_t &b, uint32_t c, uint32_t d, uint32_t &e, F f,
                       uint32_t k, uint32_t w) {
  // The new word is built in place in e, and the next call passes that variable as its a.
  e += rol(a, 5) + f(b, c, d) + k + w;
  b = rol(b, 30);
}

// Picks bit by bit: c where b has a 1, d where it has a 0.
inline uint32_t sha1_choose(uint32_t b, uint32_t c, uint32_t d) { return d ^ (b & (c ^ d)); }
inline uint32_t sha1_parity(uint32_t b, uint32_t c, uint32_t d) { return b ^ c ^ d; }
// A result bit is 1 when at least two of the three inputs have it set.
inline uint32_t sha1_majority(uint32_t b, uint32_t c, uint32_t d) {
  return (b & c) | (d & (b | c));
}

// Folds one 64-byte block into state. The result depends on the state left by the block before, so
// blocks must be passed in message order.
void lutil_SHA1Transform(uint32_t state[5], const unsigned char block[64]) {
  // The schedule is kept as a ring of 16 words; the unrolled rounds index it with constants.
  uint32_t w[16];
  for (int i = 0; i < 16; i++) w[i] = load_be32(block + 4 * i);
  // Must be called once per index in rising order, because from 16 on each call overwrites the
  // word of 16 rounds earlier. Index 16 mixes w[13], w[8], w[2] and w[0], then stores the result
  // in w[0].
  auto word = [&w](int i) -> uint32_t {
    if (i < 16) return w[i];
    uint32_t next = rol(w[(i + 13) & 15] ^ w[(i + 8) & 15] ^ w[(i + 2) & 15] ^ w[i & 15], 1);
    w[i & 15] = next;
    return next;
  };

  uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
  // After five rounds every name is back in its own place, so the loops can step by 5 with the
  // same argument orders.
  auto five = [&](int i, auto f, uint32_t k) {
    sha1_round(a, b, c, d, e, f, k, word(i));
    sha1_round(e, a, b, c, d, f, k, word(i + 1));
    sha1_round(d, e, a, b, c, f, k, word(i + 2));
    sha1_round(c, d, e, a, b, f, k, word(i + 3));
    sha1_round(b, c, d, e, a, f, k, word(i + 4));
  };
#pragma GCC unroll 4
  for (int i = 0; i < 20; i += 5) five(i, sha1_choose, 0x5a827999);
#pragma GCC unroll 4
  for (int i = 20; i < 40; i += 5) five(i, sha1_parity, 0x6ed9eba1);
#pragma GCC unroll 4
  for (int i = 40; i < 60; i += 5) five(i, sha1_majority, 0x8f1bbcdc);
#pragma GCC unroll 4
  for (int i = 60; i < 80; i += 5) five(i, sha1_parity, 0xca62c1d6);
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
  state[4] += e;
}

// Must run before the first update. sc_buffer is left unset: a count of zero says that none of its
// bytes are in use.
void lutil_SHA1Init(Sha1Context *context) {
  context->sc_state[0] = 0x67452301;
  context->sc_state[1] = 0xefcdab89;
  context->sc_state[2] = 0x98badcfe;
  context->sc_state[3] = 0x10325476;
  context->sc_state[4] = 0xc3d2e1f0;
  context->sc_count[0] = context->sc_count[1] = 0;
}

// Completes a partly filled buffer first, then hashes whole blocks straight from data and keeps
// the tail. With 60 bytes held and 70 new ones, 4 fill the buffer, 64 are hashed in place and 2
// are kept.
void lutil_SHA1Update(Sha1Context *context, const unsigned char *data, uint32_t len) {
  // The count is in bits, so dividing by 8 and taking the rest modulo 64 gives the bytes waiting
  // in sc_buffer.
  uint32_t used = (context->sc_count[0] >> 3) & 63;
  uint64_t bits = (uint64_t{context->sc_count[1]} << 32 | context->sc_count[0]) +
                  (uint64_t{len} << 3);
  context->sc_count[0] = static_cast<uint32_t>(bits);
  context->sc_count[1] = static_cast<uint32_t>(bits >> 32);

  uint32_t i = 0;
  if (used + len >= 64) {
    i = 64 - used;
    memcpy(context->sc_buffer + used, data, i);
    lutil_SHA1Transform(context->sc_state, context->sc_buffer);
    for (; i + 63 < len; i += 64) lutil_SHA1Transform(context->sc_state, data + i);
    used = 0;
  }
  memcpy(context->sc_buffer + used, data + i, len - i);
}

// As the context is untouched, a caller can take a digest midway and go on updating. A null digest
// skips only the output.
void lutil_SHA1Final(unsigned char digest[20], Sha1Context *context) {
  // Padding works on a copy so that the caller's context stays as it was: 0x80, zeros up to
  // 56 bytes into a block (into the next one when fewer than 9 bytes are left), then the
  // bit count, big-endian.
  Sha1Context work = *context;
  unsigned char *block = work.sc_buffer;
  uint32_t used = (work.sc_count[0] >> 3) & 63;
  block[used++] = 0x80;
  // The bit count needs the last 8 bytes of a block. With 55 bytes waiting, used is now 56 and the
  // count still fits; with 56 it is 57 and another block is needed.
  if (used > 56) {
    memset(block + used, 0, 64 - used);
    lutil_SHA1Transform(work.sc_state, block);
    used = 0;
  }
  memset(block + used, 0, 56 - used);
  store_be32(block + 56, work.sc_count[1]);
  store_be32(block + 60, work.sc_count[0]);
  lutil_SHA1Transform(work.sc_state, block);
  if (digest != nullptr)
    for (int i = 0; i < 5; i++) store_be32(digest + 4 * i, work.sc_state[i]);
  memset(&work, 0, sizeof work);
}

// A given buf must hold 41 bytes: 40 digits and the NUL. With a null buf the result is allocated
// by malloc and the caller frees it.
char *lutil_SHA1End(Sha1Context *context, char *buf) {
  if (buf == nullptr) {
    buf = static_cast<char *>(malloc(41));
    if (buf == nullptr) return nullptr;
  }
  unsigned char digest[20];
  lutil_SHA1Final(digest, context);
  for (int i = 0; i < 20; i++) {
    buf[2 * i] = kHexDigits[digest[i] >> 4];
    buf[2 * i + 1] = kHexDigits[digest[i] & 15];
  }
  buf[40] = '\0';
  return buf;
}

// Null means that opening, reading or allocating failed; buf is written only after the whole file
// has been read.
char *lutil_SHA1File(const char *filename, char *buf) {
  int fd = open(filename, O_RDONLY);
  if (fd < 0) return nullptr;
  Sha1Context context;
  lutil_SHA1Init(&context);
  unsigned char piece[1024];
  ssize_t n;
  while ((n = read(fd, piece, sizeof piece)) > 0)
    lutil_SHA1Update(&context, piece, static_cast<uint32_t>(n));
  // close may change errno, so the value left by a failed read is put back for the caller.
  int saved = errno;
  close(fd);
  errno = saved;
  if (n < 0) return nullptr;
  return lutil_SHA1End(&context, buf);
}

// With len 0 the loop never runs, data is not touched and the result is the digest of the empty
// message.
char *lutil_SHA1Data(const unsigned char *data, size_t len, char *buf) {
  Sha1Context context;
  lutil_SHA1Init(&context);
  // Updates take 32-bit lengths; longer data is fed in pieces.
  while (len > 0) {
    // The largest piece, 2^30 bytes, is a multiple of 64, so it leaves no partial block behind.
    uint32_t piece = len > 0x40000000 ? 0x40000000 : static_cast<uint32_t>(len);
    lutil_SHA1Update(&context, data, piece);
    data += piece;
    len -= piece;
  }
  return lutil_SHA1End(&context, buf);
}
