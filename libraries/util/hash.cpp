// The 32-bit FNV-1 string hash.
#include "vds/util.h"

namespace {
constexpr uint32_t kOffsetBasis = 0x811c9dc5;
constexpr uint32_t kPrime = 0x01000193;
}  // namespace

void lutil_HASHInit(StringHashContext *context) { context->hc_value = kOffsetBasis; }

void lutil_HASHUpdate(StringHashContext *context, const unsigned char *buf, size_t len) {
  uint32_t value = context->hc_value;
  // Multiplying before the XOR is what makes this FNV-1; swapping the two steps would change
  // stored hashes.
  for (size_t i = 0; i < len; i++) value = (value * kPrime) ^ buf[i];
  context->hc_value = value;
}

void lutil_HASHFinal(unsigned char digest[4], StringHashContext *context) {
  uint32_t value = context->hc_value;
  // Least significant byte first on every machine: the empty string gives c5 9d 1c 81.
  for (int i = 0; i < 4; i++) digest[i] = static_cast<unsigned char>(value >> (8 * i));
}
