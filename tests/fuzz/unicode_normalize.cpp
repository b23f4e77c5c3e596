// Arbitrary bytes as attribute values through the normaliser: every flag combination, and the
// comparison of the two halves of the input. Form KC of a normal form changes nothing, and a
// value compares equal to its normal form.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "vds/unicode.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  berval in = {size, reinterpret_cast<char *>(const_cast<uint8_t *>(data))};
  for (unsigned flags : {0u, unsigned{UCNORM_CASEFOLD}, unsigned{UCNORM_APPROX},
                         unsigned{UCNORM_APPROX | UCNORM_CASEFOLD}}) {
    berval *out = UTF8bvnormalize(&in, nullptr, flags, nullptr);
    if (out == nullptr) continue;
    check(out->bv_val[out->bv_len] == '\0');
    if (flags == 0) {
      berval *again = UTF8bvnormalize(out, nullptr, flags, nullptr);
      check(again != nullptr && again->bv_len == out->bv_len &&
            std::memcmp(again->bv_val, out->bv_val, out->bv_len) == 0);
      ber_memfree(again->bv_val);
      ber_memfree(again);
      check(UTF8bvnormcmp(&in, out, flags, nullptr) == 0);
    }
    ber_memfree(out->bv_val);
    ber_memfree(out);
  }
  berval a = {size / 2, in.bv_val};
  berval b = {size - size / 2, in.bv_val + size / 2};
  UTF8bvnormcmp(&a, &b, 0, nullptr);
  UTF8bvnormcmp(&a, &b, UCNORM_CASEFOLD | UCNORM_SECOND_COMPOSED, nullptr);
  return 0;
}
