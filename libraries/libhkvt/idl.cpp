// Page-number lists and ID-pair lists.
#include "idl.h"

#include <cstdlib>
#include <utility>

#include "file.h"

namespace kvt {

namespace {

// A list block: capacity word, count word, capacity entries.
uint64_t *block_of(KidlList list) { return list - 1; }

int grow(KidlList *list, uint64_t by) {
  uint64_t *block = block_of(*list);
  uint64_t capacity = block[0] + by;
  // The two extra words hold the capacity and the count; on failure the old block and *list stay
  // as they were.
  auto *grown = static_cast<uint64_t *>(kvt_realloc(block, (capacity + 2) * sizeof(uint64_t)));
  if (!grown) return -1;
  grown[0] = capacity;
  *list = grown + 1;
  return 0;
}

} // namespace

KidlList kvt_kidl_alloc() {
  auto *block = static_cast<uint64_t *>(kvt_malloc((KVT_IDL_UM_MAX + 2) * sizeof(uint64_t)));
  if (!block) return nullptr;
  block[0] = KVT_IDL_UM_MAX;
  return block + 1;
}

void kvt_kidl_free(KidlList list) {
  if (list) std::free(block_of(list));
}

int kvt_kidl_shrink(KidlList *list) {
  uint64_t *block = block_of(*list);
  if (block[0] <= KVT_IDL_UM_MAX) return 0;
  auto *small =
      static_cast<uint64_t *>(kvt_realloc(block, (KVT_IDL_UM_MAX + 2) * sizeof(uint64_t)));
  // A failed shrink is no error: the larger block stays in use.
  if (!small) return 0;
  // The count word comes over unchanged and may exceed the new capacity, so the caller must set it
  // before appending.
  small[0] = KVT_IDL_UM_MAX;
  *list = small + 1;
  return 1;
}

int kvt_kidl_append(KidlList *list, uint64_t pgno) {
  if ((*list)[0] >= kidl_capacity(*list) && grow(list, KVT_IDL_UM_MAX) != 0) return -1;
  uint64_t n = ++(*list)[0];
  (*list)[n] = pgno;
  return 0;
}

int kvt_kidl_append_list(KidlList *list, const uint64_t *other) {
  // The other list's capacity is at least its count, so this growth suffices even when the list is
  // already full.
  if ((*list)[0] + other[0] >= kidl_capacity(*list) && grow(list, kidl_capacity(other)) != 0)
    return -1;
  // Taken after grow, which may have moved the block.
  uint64_t *ids = *list;
  for (uint64_t i = 1; i <= other[0]; i++) ids[ids[0] + i] = other[i];
  ids[0] += other[0];
  return 0;
}

// Quicksort into descending order with an explicit stack, insertion sort for short runs.
void kvt_kidl_sort(KidlList ids) {
  constexpr int kSmall = 8;
  // The larger part is pushed and the smaller sorted next, so the range at least halves per push
  // and 32 pairs of bounds suffice.
  int64_t stack[64];
  int top = -1;
  int64_t l = 1, r = int64_t(ids[0]);
  for (;;) {
    if (r - l < kSmall) {
      for (int64_t j = l + 1; j <= r; j++) {
        uint64_t a = ids[j];
        int64_t i = j - 1;
        // Partitioning left nothing smaller than a before l, so the scan stops there; the bound of
        // 1 protects the count.
        for (; i >= 1; i--) {
          if (ids[i] >= a) break;
          ids[i + 1] = ids[i];
        }
        ids[i + 1] = a;
      }
      if (top < 0) break;
      r = stack[top--];
      l = stack[top--];
    } else {
      int64_t k = (l + r) >> 1;
      // Median of three: afterwards ids[l] >= ids[l + 1] >= ids[r], with the pivot at l + 1. These
      // ends stop the two scans below, which check no bounds.
      std::swap(ids[k], ids[l + 1]);
      if (ids[l] < ids[r]) std::swap(ids[l], ids[r]);
      if (ids[l + 1] < ids[r]) std::swap(ids[l + 1], ids[r]);
      if (ids[l] < ids[l + 1]) std::swap(ids[l], ids[l + 1]);
      int64_t i = l + 1, j = r;
      uint64_t a = ids[l + 1];
      for (;;) {
        do i++; while (ids[i] > a);
        do j--; while (ids[j] < a);
        if (j < i) break;
        std::swap(ids[i], ids[j]);
      }
      ids[l + 1] = ids[j];
      ids[j] = a;
      top += 2;
      if (r - i + 1 >= j - l) {
        stack[top] = r;
        stack[top - 1] = i;
        r = j - 1;
      } else {
        stack[top] = j - 1;
        stack[top - 1] = l;
        l = i;
      }
    }
  }
}

// base counts leading pairs known to be below id. With mids 10, 20, 30, id 25 probes pairs 2 and 3
// and yields 3; id 35 yields 4, and an empty list 1.
unsigned kvt_kid2l_search(const Kid2l *list, uint64_t id) {
  unsigned base = 0, cursor = 1;
  unsigned n = unsigned(list[0].mid);
  int val = 0;
  while (n > 0) {
    unsigned pivot = n >> 1;
    cursor = base + pivot + 1;
    uint64_t mid = list[cursor].mid;
    val = id < mid ? -1 : id > mid ? 1 : 0;
    if (val < 0) {
      n = pivot;
    } else if (val > 0) {
      base = cursor;
      n -= pivot + 1;
    } else {
      return cursor;
    }
  }
  return val > 0 ? cursor + 1 : cursor;
}

int kvt_kid2l_insert(Kid2lList list, const Kid2l *pair) {
  unsigned x = kvt_kid2l_search(list, pair->mid);
  if (x < 1) return -2;
  // x may be count + 1, past the last pair. A repeat returns -1 even when the list is full.
  if (x <= list[0].mid && list[x].mid == pair->mid) return -1;
  if (list[0].mid >= KVT_IDL_UM_MAX) return -2;
  list[0].mid++;
  for (unsigned i = unsigned(list[0].mid); i > x; i--) list[i] = list[i - 1];
  list[x] = *pair;
  return 0;
}

// kvt_kid2l_search relies on ascending mids, so the caller must append a mid above the last one
// before searching again.
int kvt_kid2l_append(Kid2lList list, const Kid2l *pair) {
  if (list[0].mid >= KVT_IDL_UM_MAX) return -2;
  list[0].mid++;
  list[list[0].mid] = *pair;
  return 0;
}

} // namespace kvt
