// Base64 with the standard alphabet and "=" padding; the decoder is strict about padding and
// trailing bits.
#include "vds/util.h"

#include <cstring>

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kPad = '=';

// What a byte is to the decoder: an alphabet value (0 to 63), or one of these.
constexpr signed char kNotBase64 = -1;
constexpr signed char kBlank = -2;
constexpr signed char kPadding = -3;

constexpr auto kDecodeTable = [] {
  struct Table {
    signed char of[256];
  } t{};
  for (signed char &v : t.of) v = kNotBase64;
  for (int i = 0; i < 64; i++)
    t.of[static_cast<unsigned char>(kAlphabet[i])] = static_cast<signed char>(i);
  constexpr char kBlanks[] = " \t\n\v\f\r";
  for (const char *b = kBlanks; *b != '\0'; b++) t.of[static_cast<unsigned char>(*b)] = kBlank;
  t.of[static_cast<unsigned char>(kPad)] = kPadding;
  return t;
}();

bool is_blank(int ch) { return kDecodeTable.of[ch] == kBlank; }

}  // namespace

int lutil_b64_ntop(const unsigned char *src, size_t srclength, char *target, size_t targsize) {
  size_t out = 0;
  while (srclength > 0) {
    unsigned char in[3] = {0, 0, 0};
    size_t take = srclength < 3 ? srclength : 3;
    memcpy(in, src, take);
    src += take;
    srclength -= take;
    if (out + 4 > targsize) return -1;
    target[out++] = kAlphabet[in[0] >> 2];
    target[out++] = kAlphabet[((in[0] & 0x03) << 4) | (in[1] >> 4)];
    target[out++] = take > 1 ? kAlphabet[((in[1] & 0x0f) << 2) | (in[2] >> 6)] : kPad;
    target[out++] = take > 2 ? kAlphabet[in[2] & 0x3f] : kPad;
  }
  if (out >= targsize) return -1;
  target[out] = '\0';
  return static_cast<int>(out);
}

int lutil_b64_pton(const char *src, unsigned char *target, size_t targsize) {
  size_t index = 0;
  int state = 0;  // characters of the current group of four seen so far
  int ch;

  for (;;) {
    // A whole group of four alphabet characters at a group's start gives three bytes at once:
    // what the steps below write for it, with the same room checks.
    while (state == 0) {
      const auto *s = reinterpret_cast<const unsigned char *>(src);
      const int a = kDecodeTable.of[s[0]];
      if (a < 0) break;
      const int b = kDecodeTable.of[s[1]];
      if (b < 0) break;
      const int c = kDecodeTable.of[s[2]];
      if (c < 0) break;
      const int d = kDecodeTable.of[s[3]];
      if (d < 0) break;
      if (target != nullptr) {
        if (index + 3 > targsize) break;
        target[index] = static_cast<unsigned char>(a << 2 | b >> 4);
        target[index + 1] = static_cast<unsigned char>((b & 0x0f) << 4 | c >> 2);
        target[index + 2] = static_cast<unsigned char>((c & 0x03) << 6 | d);
      }
      index += 3;
      src += 4;
    }
    if ((ch = static_cast<unsigned char>(*src++)) == '\0') break;
    int value = kDecodeTable.of[ch];
    if (value < 0) {
      if (value == kBlank) continue;
      if (value == kPadding) break;
      return -1;
    }
    switch (state) {
      case 0:
        if (target != nullptr) {
          if (index >= targsize) return -1;
          target[index] = static_cast<unsigned char>(value << 2);
        }
        break;
      case 1:
        if (target != nullptr) {
          if (index + 1 >= targsize) return -1;
          target[index] |= static_cast<unsigned char>(value >> 4);
          target[index + 1] = static_cast<unsigned char>((value & 0x0f) << 4);
        }
        index++;
        break;
      case 2:
        if (target != nullptr) {
          if (index + 1 >= targsize) return -1;
          target[index] |= static_cast<unsigned char>(value >> 2);
          target[index + 1] = static_cast<unsigned char>((value & 0x03) << 6);
        }
        index++;
        break;
      default:
        if (target != nullptr) {
          if (index >= targsize) return -1;
          target[index] |= static_cast<unsigned char>(value);
        }
        index++;
        break;
    }
    state = (state + 1) & 3;
  }

  if (ch != kPad) return state == 0 ? static_cast<int>(index) : -1;

  // Padding: two characters of a group take "==", three take "=", then only white space.
  if (state < 2) return -1;
  ch = static_cast<unsigned char>(*src++);
  if (state == 2) {
    while (ch != '\0' && is_blank(ch)) ch = static_cast<unsigned char>(*src++);
    if (ch != kPad) return -1;
    ch = static_cast<unsigned char>(*src++);
  }
  for (; ch != '\0'; ch = static_cast<unsigned char>(*src++))
    if (!is_blank(ch)) return -1;
  // The bits of the last character beyond the decoded bytes must be zero.
  if (target != nullptr && target[index] != 0) return -1;
  return static_cast<int>(index);
}
