// MD5 message digest.
#include "vds/util.h"

#include <cstring>

namespace {

// MD5 reads and writes its words least significant byte first.
uint32_t getu32(const unsigned char *addr) {
  // Each byte is widened to uint32_t before its shift, because a plain unsigned char would become
  // a signed int and a top byte of 0x80 or more would run into the sign bit.
  return (uint32_t{addr[3]} << 24) | (uint32_t{addr[2]} << 16) | (uint32_t{addr[1]} << 8) |
         addr[0];
}

void putu32(uint32_t data, unsigned char *addr) {
  addr[0] = static_cast<unsigned char>(data);
  addr[1] = static_cast<unsigned char>(data >> 8);
  addr[2] = static_cast<unsigned char>(data >> 16);
  addr[3] = static_cast<unsigned char>(data >> 24);
}

// n must lie in 1..31, since a shift by 32 is undefined; the values in kShift run from 4 to 23.
inline uint32_t rol(uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }

// Per-step shift amounts and additive constants (the integer part of 2^32 * |sin(i + 1)|).
constexpr int kShift[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                            5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                            4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                            6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};
constexpr uint32_t kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613,
    0xfd469501, 0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193,
    0xa679438e, 0x49b40821, 0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d,
    0x02441453, 0xd8a1e681, 0xe7d3fbc8, 0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed,
    0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a, 0xfffa3942, 0x8771f681, 0x6d9d6122,
    0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70, 0x289b7ec6, 0xeaa127fa,
    0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665, 0xf4292244,
    0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb,
    0xeb86d391};

}  // namespace

void lutil_MD5Transform(uint32_t state[4], const unsigned char block[64]) {
  uint32_t x[16];
  for (int i = 0; i < 16; i++) x[i] = getu32(block + 4 * i);
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  for (int i = 0; i < 64; i++) {
    uint32_t f;
    int g;
    if (i < 16) {
      f = (b & c) | (~b & d);
      // g picks the message word of the step. The first round takes the words in order; the later
      // ones walk through all sixteen in strides of 5, 3 and 7, so steps 16 and 17 use words 1 and
      // 6.
      g = i;
    } else if (i < 32) {
      f = (b & d) | (c & ~d);
      g = (5 * i + 1) & 15;
    } else if (i < 48) {
      f = b ^ c ^ d;
      g = (3 * i + 5) & 15;
    } else {
      f = c ^ (b | ~d);
      g = (7 * i) & 15;
    }
    // The four variables change roles here, and the order matters: c has to take b before b is
    // overwritten, and a is still the old value when the sum is formed.
    uint32_t t = d;
    d = c;
    c = b;
    b = b + rol(a + f + kSine[i] + x[g], kShift[i]);
    a = t;
  }
  // The block's result is added to the state it started from, which chains the blocks together.
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
}

void lutil_MD5Init(Md5Context *context) {
  context->mc_state[0] = 0x67452301;
  context->mc_state[1] = 0xefcdab89;
  context->mc_state[2] = 0x98badcfe;
  context->mc_state[3] = 0x10325476;
  context->mc_bits[0] = context->mc_bits[1] = 0;
}

void lutil_MD5Update(Md5Context *context, const unsigned char *data, uint64_t len) {
  // The bit count is kept as two 32-bit halves, low half first. Its byte count modulo 64 tells how
  // much of mc_in is waiting, so no separate fill counter exists.
  uint64_t bits = uint64_t{context->mc_bits[1]} << 32 | context->mc_bits[0];
  uint64_t used = (bits >> 3) & 63;
  bits += len << 3;
  context->mc_bits[0] = static_cast<uint32_t>(bits);
  context->mc_bits[1] = static_cast<uint32_t>(bits >> 32);

  // A partly filled mc_in has to be completed first, as its bytes come before the new ones. With
  // 60 bytes waiting and 10 arriving, 4 complete the block and 6 remain for the last memcpy.
  if (used != 0) {
    uint64_t room = 64 - used;
    if (len < room) {
      memcpy(context->mc_in + used, data, len);
      return;
    }
    memcpy(context->mc_in + used, data, room);
    lutil_MD5Transform(context->mc_state, context->mc_in);
    data += room;
    len -= room;
  }
  // Whole blocks are read straight from the caller's data; fewer than 64 bytes are left for mc_in.
  for (; len >= 64; data += 64, len -= 64) lutil_MD5Transform(context->mc_state, data);
  memcpy(context->mc_in, data, len);
}

void lutil_MD5Final(unsigned char digest[16], Md5Context *context) {
  unsigned char length[8];
  // The length is saved before padding, because lutil_MD5Update counts the padding bytes too.
  putu32(context->mc_bits[0], length);
  putu32(context->mc_bits[1], length + 4);
  uint32_t used = (context->mc_bits[0] >> 3) & 63;
  unsigned char pad[64] = {0x80};
  // Padding must end at 56 modulo 64 to leave 8 bytes for the length. With 10 bytes used it adds
  // 46; with 60 used it adds 60 and spills into another block. The longest case, 56 used, takes
  // all 64 bytes of pad.
  lutil_MD5Update(context, pad, used < 56 ? 56 - used : 120 - used);
  lutil_MD5Update(context, length, 8);
  for (int i = 0; i < 4; i++) putu32(context->mc_state[i], digest + 4 * i);
  // The digest has been copied out by now; the zeroed context needs lutil_MD5Init before it can be
  // used again.
  memset(context, 0, sizeof *context);
}
