// GeneralizedTime text of a time.
#include "core/timestamp.h"

// Converts through gmtime_r into a local struct, sharing no static buffer; a failed conversion
// also yields length 0.
void vds_timestamp(std::time_t *tm, struct berval *bv) {
  struct std::tm utc;
  if (bv->bv_len <= 15 || gmtime_r(tm, &utc) == nullptr) {
    bv->bv_len = 0;
    return;
  }
  bv->bv_len = std::strftime(bv->bv_val, bv->bv_len, "%Y%m%d%H%M%SZ", &utc);
}
