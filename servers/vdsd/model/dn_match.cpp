// Byte helpers on DNs in canonical form: no parsing, the text is taken as it is.
#include <cstring>

#include "model/dn.h"

int dnIsSuffix(const berval *dn, const berval *suffix) {
  if (suffix->bv_len == 0) return 1;
  // The length difference as the 32-bit number it is compared as.
  const int d = static_cast<int>(dn->bv_len - suffix->bv_len);
  if (d < 0 || d == 1) return 0;
  if (d > 1 && dn->bv_val[d - 1] != ',') return 0;
  return std::memcmp(dn->bv_val + d, suffix->bv_val, suffix->bv_len) == 0 ? 1 : 0;
}
