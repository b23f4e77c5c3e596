// Key and duplicate comparison functions.
#include <cstring>

#include "internal.h"

namespace {

template <typename T> T load(const KvtValue *v) {
  T x;
  std::memcpy(&x, v->mv_data, sizeof(T));
  return x;
}

template <typename T> int order(T a, T b) { return a < b ? -1 : a > b ? 1 : 0; }

} // namespace

int kvt_cmp_memn(const KvtValue *a, const KvtValue *b) {
  size_t n = a->mv_size < b->mv_size ? a->mv_size : b->mv_size;
  int rc = n ? std::memcmp(a->mv_data, b->mv_data, n) : 0;
  if (rc) return rc;
  return order(a->mv_size, b->mv_size);
}

int kvt_cmp_memnr(const KvtValue *a, const KvtValue *b) {
  const auto *p = static_cast<const unsigned char *>(a->mv_data) + a->mv_size;
  const auto *q = static_cast<const unsigned char *>(b->mv_data) + b->mv_size;
  size_t n = a->mv_size < b->mv_size ? a->mv_size : b->mv_size;
  while (n--) {
    int diff = int(*--p) - int(*--q);
    if (diff) return diff;
  }
  return order(a->mv_size, b->mv_size);
}

// Values too short for the integer (only a damaged file holds such keys) are ordered by
// their bytes, so that no comparison reads past a value.
int kvt_cmp_int(const KvtValue *a, const KvtValue *b) {
  if (a->mv_size < sizeof(uint32_t) || b->mv_size < sizeof(uint32_t)) return kvt_cmp_memn(a, b);
  return order(load<uint32_t>(a), load<uint32_t>(b));
}

int kvt_cmp_long(const KvtValue *a, const KvtValue *b) {
  if (a->mv_size < sizeof(uint64_t) || b->mv_size < sizeof(uint64_t)) return kvt_cmp_memn(a, b);
  return order(load<uint64_t>(a), load<uint64_t>(b));
}

int kvt_cmp_cint(const KvtValue *a, const KvtValue *b) {
  if (a->mv_size == sizeof(uint64_t)) return kvt_cmp_long(a, b);
  return kvt_cmp_int(a, b);
}

namespace kvt {

KvtCmpFunc *kvt_branch_cmp(KvtCmpFunc *cmp, const Page *mp) {
  if (cmp != kvt_cmp_cint || num_keys(mp) < 2) return cmp;
  return node_at(mp, 1)->mn_ksize == sizeof(uint64_t) ? kvt_cmp_long : kvt_cmp_int;
}

} // namespace kvt
