// hdb's unsorted ID lists: scope walks append IDs in the order they meet them, keeping only the
// smallest ID first and the largest last (so that the list's bounds are right at every step and
// a list that grows too long becomes the right range), and sort the list once at the end.
#include <cstdint>
#include <cstring>
#include <utility>

#include "backends/bdb/bdb_backend.h"

namespace {

ID list_last(const ID *ids) { return KVT_IDL_LAST(ids); }

void insertion_sort(ID *ia, std::int64_t l, std::int64_t r) {
  for (std::int64_t j = l + 1; j <= r; ++j) {
    const ID a = ia[j];
    std::int64_t i = j - 1;
    while (i >= l && ia[i] > a) {
      ia[i + 1] = ia[i];
      --i;
    }
    ia[i + 1] = a;
  }
}

}  // namespace

int hdb_idl_append_one(ID *ids, ID id) {
  if (KVT_IDL_IS_RANGE(ids)) {
    if (id >= ids[1] && id <= ids[2]) return -1;
    if (id < ids[1])
      ids[1] = id;
    else
      ids[2] = id;
    return 0;
  }
  if (ids[0] > 0) {
    // The smallest stays first and the largest last: a smaller value takes the first place
    // (the old first goes on being appended), a value below the last takes the last place.
    if (id < ids[1]) std::swap(id, ids[1]);
    if (ids[0] > 1 && id < ids[ids[0]]) std::swap(id, ids[ids[0]]);
  }
  ++ids[0];
  if (ids[0] >= IDL_MEM_MAX) {
    ids[0] = NOID;
    ids[2] = id;
  } else {
    ids[ids[0]] = id;
  }
  return 0;
}

int hdb_idl_append(ID *a, ID *b) {
  if (KVT_IDL_IS_ZERO(b)) return 0;
  if (KVT_IDL_IS_ZERO(a)) {
    std::memcpy(a, b, (KVT_IDL_IS_RANGE(b) ? 3 : b[0] + 1) * sizeof(ID));
    return 0;
  }
  if (!KVT_IDL_IS_RANGE(b) && b[0] == 1) return hdb_idl_append_one(a, b[1]);
  if (KVT_IDL_IS_RANGE(a) || KVT_IDL_IS_RANGE(b) || a[0] + b[0] >= IDL_MEM_MAX) {
    const ID lo = std::min(KVT_IDL_FIRST(a), KVT_IDL_FIRST(b));
    const ID hi = std::max(list_last(a), list_last(b));
    a[0] = NOID;
    a[1] = lo;
    a[2] = hi;
    return 0;
  }
  // The larger of the two last IDs ends the result: it is exchanged into b's last place for
  // the copy, and b's own last ID is put back afterwards.
  const ID b_last = b[b[0]];
  bool swapped = false;
  if (a[a[0]] > b_last) {
    std::swap(a[a[0]], b[b[0]]);
    swapped = true;
  }
  // The smaller first ID starts the result, the larger one is appended.
  const ID larger_first = std::max(a[1], b[1]);
  a[1] = std::min(a[1], b[1]);
  a[a[0] + 1] = larger_first;
  if (b[0] > 1) std::memcpy(&a[a[0] + 2], &b[2], (b[0] - 1) * sizeof(ID));
  a[0] += b[0];
  if (swapped) b[b[0]] = b_last;
  return 0;
}

void hdb_idl_sort(ID *ids, ID *tmp) {
  if (KVT_IDL_IS_RANGE(ids) || ids[0] < 2) return;
  // Quicksort over positions 1..n around the median of three, with the parts still to sort
  // kept as pairs of 32-bit positions in the scratch buffer; small parts by insertion.
  ID *ia = ids;
  auto *istack = reinterpret_cast<std::int32_t *>(tmp);
  int jstack = 0;
  std::int64_t l = 1;
  std::int64_t ir = static_cast<std::int64_t>(ids[0]);
  for (;;) {
    if (ir - l < 8) {
      insertion_sort(ia, l, ir);
      if (jstack == 0) break;
      ir = istack[jstack--];
      l = istack[jstack--];
      continue;
    }
    const std::int64_t k = (l + ir) >> 1;
    std::swap(ia[k], ia[l + 1]);
    if (ia[l] > ia[ir]) std::swap(ia[l], ia[ir]);
    if (ia[l + 1] > ia[ir]) std::swap(ia[l + 1], ia[ir]);
    if (ia[l] > ia[l + 1]) std::swap(ia[l], ia[l + 1]);
    std::int64_t i = l + 1;
    std::int64_t j = ir;
    const ID pivot = ia[l + 1];
    for (;;) {
      do ++i;
      while (ia[i] < pivot);
      do --j;
      while (ia[j] > pivot);
      if (j < i) break;
      std::swap(ia[i], ia[j]);
    }
    ia[l + 1] = ia[j];
    ia[j] = pivot;
    jstack += 2;
    if (ir - i + 1 >= j - l) {
      istack[jstack] = static_cast<std::int32_t>(ir);
      istack[jstack - 1] = static_cast<std::int32_t>(i);
      ir = j - 1;
    } else {
      istack[jstack] = static_cast<std::int32_t>(j - 1);
      istack[jstack - 1] = static_cast<std::int32_t>(l);
      l = i;
    }
  }
}
