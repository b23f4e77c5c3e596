// Page-number lists and ID-pair lists: the store's page bookkeeping.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kvt {

// Initial capacity of a page-number list and the most pairs an ID-pair list holds.
constexpr uint64_t KVT_IDL_UM_MAX = 0x1FFFF;
// Pairs allocated for an ID-pair list (entry 0 holds the count).
constexpr size_t KVT_IDL_UM_SIZE = KVT_IDL_UM_MAX + 1;

// A page-number list ("idl": ID list, in the shape of the system's lists of entry IDs): the
// pointer refers to element 0, the count; elements 1 to count are page numbers (descending once
// sorted). The word before element 0 holds the capacity.
using KidlList = uint64_t *;

inline uint64_t kidl_capacity(const uint64_t *list) { return list[-1]; }

// A list of capacity 131071 with an unset count, or null when out of memory.
KidlList kvt_kidl_alloc();
void kvt_kidl_free(KidlList list);
// Reallocates a grown list back to capacity 131071 (content not kept); 1 if shrunk, else 0.
int kvt_kidl_shrink(KidlList *list);
// Appends one number, growing by 131071 when full; 0 or -1 (list unchanged).
int kvt_kidl_append(KidlList *list, uint64_t pgno);
// Appends another list's numbers (order not restored); 0 or -1 (list unchanged).
int kvt_kidl_append_list(KidlList *list, const uint64_t *other);
// Sorts elements 1 to count into descending order.
void kvt_kidl_sort(KidlList list);

// An ID-pair list ("2l": a list of pairs of an ID and a pointer): pair 0's mid is the count;
// pairs 1 to count ascend by mid without repeats. In the dirty list of a write transaction, mid
// is a page number and mptr the address of the buffer that holds the page.
struct Kid2l {
  uint64_t mid;
  void *mptr;
};
using Kid2lList = Kid2l *;

// Index of the pair with that number, else where it would be inserted (1 to count + 1).
unsigned kvt_kid2l_search(const Kid2l *list, uint64_t id);
// Inserts in order; 0, -1 when the number is present, -2 when the list is full.
int kvt_kid2l_insert(Kid2lList list, const Kid2l *pair);
// Appends without checking order; 0 or -2 when full.
int kvt_kid2l_append(Kid2lList list, const Kid2l *pair);

} // namespace kvt
