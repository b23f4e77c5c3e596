// Operation memory: one area per worker thread, reset for every operation, in stack mode (blocks
// cut upwards, the most recent ones given back) or buddy mode (power-of-two blocks split and
// merged by halves). What the area cannot serve comes from the heap.
#include <cstdint>
#include <cstring>

#include "memory/memory.h"

#include "base/log.h"
#include "base/run_mode.h"
#include "memory/memory_log.h"
#include "memory/thread_key_slot.h"
#include "vds/util.h"

// Every block starts with one 64-bit header word; the caller gets the address behind it. In
// stack mode the header holds the block's size S (header included), with bit 0 set while the
// block directly below is free; a free block not yet given back holds its size in its last
// word. In buddy mode the header holds S - 8.
typedef uint64_t SlHeader;

// A free block of buddy mode on its free list (or a spare record in the pool).
struct SlBlockRecord {
  char *so_ptr;
  int so_blockhead;  // 1 for the first record of each batch of 64
  SlBlockRecord *so_next;
  SlBlockRecord **so_prev;  // the link that points at this record
};

struct OperationMemory {
  char *om_base;
  char *om_top;  // stack mode: the first byte not handed out
  char *om_end;
  int om_stack;
  int om_maxorder;             // buddy mode: M, the order of the whole area
  unsigned char **om_map;      // buddy mode: M - 1 bitmaps of allocated blocks
  SlBlockRecord **om_free;     // buddy mode: M - 1 free lists, newest first
  SlBlockRecord *om_pool;      // buddy mode: spare records
};

namespace {

constexpr int kRecordsPerBatch = 64;

// The key of the memory context in a thread context.
void *context_key() { return reinterpret_cast<void *>(&vds_sl_mem_init); }
thread_local int context_hint = 0;

int floor_log2(uint64_t x) { return 63 - __builtin_clzll(x); }

// Size of a block serving n bytes: header plus n (0 counting as 1) rounded up to 8 bytes.
ber_len_t block_size(ber_len_t n) { return (sizeof(SlHeader) + (n != 0 ? n : 1) + 7) & ~ber_len_t{7}; }

SlHeader *header_of(void *ptr) { return static_cast<SlHeader *>(ptr) - 1; }

bool inside(const OperationMemory *sh, const void *ptr) {
  const char *p = static_cast<const char *>(ptr);
  return p >= sh->om_base && p < sh->om_end;
}

ber_len_t area_size(const OperationMemory *sh) {
  return static_cast<ber_len_t>(sh->om_end - sh->om_base);
}

// ---- record lists ----

void list_push(SlBlockRecord **head, SlBlockRecord *rec) {
  rec->so_next = *head;
  if (*head != nullptr) (*head)->so_prev = &rec->so_next;
  *head = rec;
  rec->so_prev = head;
}

void list_remove(SlBlockRecord *rec) {
  *rec->so_prev = rec->so_next;
  if (rec->so_next != nullptr) rec->so_next->so_prev = rec->so_prev;
}

SlBlockRecord *pool_take(OperationMemory *sh) {
  if (sh->om_pool == nullptr) vds_replenish_sopool(sh);
  SlBlockRecord *rec = sh->om_pool;
  list_remove(rec);
  return rec;
}

// ---- buddy bitmaps: order o has bitmap o - 2, one bit per block of 2^(o+1) bytes ----

uint64_t block_index(const OperationMemory *sh, const char *p, int order) {
  return static_cast<uint64_t>(p - sh->om_base) >> (order + 1);
}

bool bit_is_set(const OperationMemory *sh, int order, uint64_t i) {
  return (sh->om_map[order - 2][i >> 3] & (1u << (i & 7))) != 0;
}

void set_bit(OperationMemory *sh, int order, uint64_t i) {
  sh->om_map[order - 2][i >> 3] |= static_cast<unsigned char>(1u << (i & 7));
}

void clear_bit(OperationMemory *sh, int order, uint64_t i) {
  sh->om_map[order - 2][i >> 3] &= static_cast<unsigned char>(~(1u << (i & 7)));
}

// The rare paths stay out of line, so that the stack mode's malloc and free need no saved
// registers.
[[gnu::noinline, gnu::cold]] void *heap_fallback(ber_len_t size) {
  vds_log(VDS_LOG_TRACE, "sl_malloc %lu: ch_malloc\n", static_cast<unsigned long>(size));
  return ch_malloc(size);
}

void *stack_malloc(OperationMemory *sh, ber_len_t s) {
  if (s >= static_cast<ber_len_t>(sh->om_end - sh->om_top)) return heap_fallback(s - sizeof(SlHeader));
  auto *hdr = reinterpret_cast<SlHeader *>(sh->om_top);
  *hdr = s;
  sh->om_top += s;
  return hdr + 1;
}

char *buddy_take(OperationMemory *sh, char *block, int order, ber_len_t s) {
  set_bit(sh, order, block_index(sh, block, order));
  *reinterpret_cast<SlHeader *>(block) = s - sizeof(SlHeader);
  return block + sizeof(SlHeader);
}

[[gnu::noinline]] void *buddy_malloc(OperationMemory *sh, ber_len_t s) {
  int order = floor_log2(s - 1);
  int top = sh->om_maxorder;
  if (order > top) return heap_fallback(s - sizeof(SlHeader));
  int j = order;
  while (j <= top && sh->om_free[j - 2] == nullptr) j++;
  if (j > top) return heap_fallback(s - sizeof(SlHeader));

  if (j == order) {
    SlBlockRecord *rec = sh->om_free[order - 2];
    list_remove(rec);
    char *block = rec->so_ptr;
    list_push(&sh->om_pool, rec);
    return buddy_take(sh, block, order, s);
  }
  // Split down to the order: the upper halves stay free, the lower one is split further.
  for (int k = j; k > order; k--) {
    SlBlockRecord *rec = sh->om_free[k - 2];
    list_remove(rec);
    char *block = rec->so_ptr;
    SlBlockRecord *upper = pool_take(sh);
    upper->so_ptr = block + (uint64_t{1} << k);
    if (k == order + 1) {
      list_push(&sh->om_free[order - 2], upper);
      list_push(&sh->om_pool, rec);
      return buddy_take(sh, block, order, s);
    }
    list_push(&sh->om_free[k - 3], upper);
    list_push(&sh->om_free[k - 3], rec);
  }
  return nullptr;  // not reached: the loop ends at k == order + 1
}

void stack_free(OperationMemory *sh, void *ptr) {
  SlHeader *hdr = header_of(ptr);
  ber_len_t size = *hdr & ~SlHeader{1};
  char *next = reinterpret_cast<char *>(hdr) + size;
  if (next == sh->om_top) {
    // Top drops over this block and every free block directly below it.
    SlHeader *cur = hdr;
    while (*cur & 1) cur = reinterpret_cast<SlHeader *>(reinterpret_cast<char *>(cur) - cur[-1]);
    sh->om_top = reinterpret_cast<char *>(cur);
    return;
  }
  reinterpret_cast<SlHeader *>(next)[-1] = size;
  *reinterpret_cast<SlHeader *>(next) |= 1;
}

[[gnu::noinline]] void buddy_free(OperationMemory *sh, void *ptr) {
  SlHeader *hdr = header_of(ptr);
  int order = floor_log2(*hdr + 7);
  char *p = reinterpret_cast<char *>(hdr);
  SlBlockRecord *own = nullptr;  // p's record when the previous merge put it on the list
  for (; order <= sh->om_maxorder; order++) {
    uint64_t i = block_index(sh, p, order);
    clear_bit(sh, order, i);
    uint64_t span = uint64_t{1} << (order + 1);
    char *buddy = (i & 1) == 0 ? p + span : p - span;
    SlBlockRecord **list = &sh->om_free[order - 2];
    if (bit_is_set(sh, order, i ^ 1)) {
      if (own == nullptr) {
        SlBlockRecord *rec = pool_take(sh);
        rec->so_ptr = p;
        list_push(list, rec);
      }
      return;
    }
    if (own != nullptr) {
      list_remove(own);
      list_push(&sh->om_pool, own);
      own = nullptr;
    }
    SlBlockRecord *found = *list;
    while (found != nullptr && found->so_ptr != buddy) found = found->so_next;
    if (found == nullptr) {
      // The buddy is partly allocated at a lower order (or lies outside the area).
      SlBlockRecord *rec = pool_take(sh);
      rec->so_ptr = p;
      list_push(list, rec);
      return;
    }
    list_remove(found);
    p = p < buddy ? p : buddy;
    found->so_ptr = p;
    list_push(&sh->om_free[order - 1], found);
    own = found;
  }
}

// Releases the buddy structures of a context and clears their pointers.
void release_buddy(OperationMemory *sh) {
  int lists = sh->om_maxorder - 1;
  for (int k = 0; k < lists; k++) {
    while (SlBlockRecord *rec = sh->om_free[k]) {
      list_remove(rec);
      list_push(&sh->om_pool, rec);
    }
    ber_memfree_x(sh->om_map[k], nullptr);
  }
  ber_memfree_x(sh->om_map, nullptr);
  ber_memfree_x(sh->om_free, nullptr);
  // Only batch heads stay in the pool; freeing a head frees its whole batch.
  for (SlBlockRecord *rec = sh->om_pool, *next; rec != nullptr; rec = next) {
    next = rec->so_next;
    if (!rec->so_blockhead) list_remove(rec);
  }
  while (SlBlockRecord *head = sh->om_pool) {
    list_remove(head);
    ber_memfree_x(head, nullptr);
  }
  sh->om_map = nullptr;
  sh->om_free = nullptr;
  sh->om_maxorder = 0;
}

void setup_buddy(OperationMemory *sh, ber_len_t size) {
  int top = floor_log2(size - 1);
  sh->om_maxorder = top;
  sh->om_free = static_cast<SlBlockRecord **>(ch_calloc(top - 1, sizeof(SlBlockRecord *)));
  sh->om_pool = nullptr;
  vds_replenish_sopool(sh);
  SlBlockRecord *whole = pool_take(sh);
  whole->so_ptr = sh->om_base;
  list_push(&sh->om_free[top - 2], whole);
  sh->om_map = static_cast<unsigned char **>(ch_malloc((top - 1) * sizeof(unsigned char *)));
  for (int k = 0; k <= top - 2; k++) {
    ber_len_t nummaps = size >> (k + 3);
    BER_ASSERT(nummaps);
    ber_len_t bytes = nummaps >> 3;
    sh->om_map[k] = static_cast<unsigned char *>(ch_calloc(bytes != 0 ? bytes : 1, 1));
  }
}

}  // namespace

SlBlockRecord *vds_replenish_sopool(OperationMemory *sh) {
  auto *batch = static_cast<SlBlockRecord *>(ch_malloc(kRecordsPerBatch * sizeof(SlBlockRecord)));
  for (int i = 0; i < kRecordsPerBatch; i++) {
    batch[i].so_ptr = nullptr;
    batch[i].so_blockhead = i == 0;
    list_push(&sh->om_pool, &batch[i]);
  }
  return batch;
}

void vds_sl_mem_init(void) { ber_set_option(nullptr, LBER_OPT_MEMORY_FNS, &vds_sl_mfuncs); }

void *vds_sl_mem_create(ber_len_t size, int stack, ThreadContext *ctx, int fresh) {
  ThreadContextKey *slot = vds_thread_key_slot(ctx, context_key(), context_hint);
  auto *sh = slot != nullptr ? static_cast<OperationMemory *>(slot->ltk_data) : nullptr;
  if (sh != nullptr && !fresh) return sh;

  size = (size + 7) & ~ber_len_t{7};
  if (sh == nullptr) {
    sh = static_cast<OperationMemory *>(ch_calloc(1, sizeof(OperationMemory)));
    sh->om_base = static_cast<char *>(ch_malloc(size));
    if (ldap_pvt_thread_pool_setkey(ctx, context_key(), sh, vds_sl_mem_destroy, nullptr,
                                    nullptr) != 0) {
      // Without its key the context's blocks would not be recognised: use the heap instead.
      ber_memfree_x(sh->om_base, nullptr);
      ber_memfree_x(sh, nullptr);
      return nullptr;
    }
  } else {
    vds_sl_mem_destroy(nullptr, sh);
    if (area_size(sh) < size) {
      // The area is resized on the heap directly: through ch_realloc it would be taken for a
      // block of this very context.
      void *grown = ber_memrealloc_x(sh->om_base, size, nullptr);
      if (grown == nullptr) {
        sh->om_stack = 1;
        sh->om_top = sh->om_base;
        return nullptr;
      }
      sh->om_base = static_cast<char *>(grown);
    }
  }
  sh->om_end = sh->om_base + size;
  sh->om_stack = stack;
  if (stack) {
    sh->om_top = sh->om_base;
  } else {
    setup_buddy(sh, size);
  }
  return sh;
}

void vds_sl_mem_detach(ThreadContext *ctx, void *) {
  ldap_pvt_thread_pool_setkey(ctx, context_key(), nullptr, nullptr, nullptr, nullptr);
}

void vds_sl_mem_destroy(void *key, void *data) {
  auto *sh = static_cast<OperationMemory *>(data);
  if (!sh->om_stack && sh->om_free != nullptr) release_buddy(sh);
  if (key != nullptr) {
    // Heap frees directly: while the thread context still holds the key, ch_free would take
    // the area for a block of the context.
    ber_memfree_x(sh->om_base, nullptr);
    ber_memfree_x(sh, nullptr);
  }
}

void *vds_sl_malloc(ber_len_t size, void *ctx) {
  auto *sh = static_cast<OperationMemory *>(ctx);
  if (sh == nullptr) {
    void *block = ber_memalloc_x(size != 0 ? size : 1, nullptr);
    if (block == nullptr)
      vds_memory_exhausted("vds_sl_malloc of %lu bytes failed\n", static_cast<unsigned long>(size));
    return block;
  }
  // Requests the area could never hold go to the heap before their block size is computed.
  if (size >= area_size(sh)) return heap_fallback(size);
  ber_len_t s = block_size(size);
  return sh->om_stack ? stack_malloc(sh, s) : buddy_malloc(sh, s);
}

void *vds_sl_calloc(ber_len_t n, ber_len_t size, void *ctx) {
  if ((n > 0xffffffffu || size > 0xffffffffu) && n != 0 && (n * size) / n != size)
    vds_memory_exhausted("vds_sl_calloc(%lu,%lu) out of range\n", static_cast<unsigned long>(n),
                         static_cast<unsigned long>(size));
  void *block = vds_sl_malloc(n * size, ctx);
  memset(block, 0, n * size);
  return block;
}

void *vds_sl_realloc(void *ptr, ber_len_t size, void *ctx) {
  if (ptr == nullptr) return vds_sl_malloc(size, ctx);
  auto *sh = static_cast<OperationMemory *>(ctx);
  if (size == 0) {
    vds_sl_free(ptr, ctx);
    return nullptr;
  }
  if (sh == nullptr || !inside(sh, ptr)) {
    void *resized = ber_memrealloc_x(ptr, size, nullptr);
    if (resized == nullptr)
      vds_memory_exhausted("vds_sl_realloc of %lu bytes failed\n", static_cast<unsigned long>(size));
    return resized;
  }

  SlHeader *hdr = header_of(ptr);
  SlHeader h = *hdr;
  if (!sh->om_stack) {
    void *moved = vds_sl_malloc(size, ctx);
    memcpy(moved, ptr, h < size ? h : size);
    vds_sl_free(ptr, ctx);
    return moved;
  }

  ber_len_t old_size = h & ~SlHeader{1};
  char *at = reinterpret_cast<char *>(hdr);
  if (size < area_size(sh)) {
    ber_len_t s = block_size(size);
    if (s <= h) return ptr;  // blocks never shrink
    if (at + old_size == sh->om_top && s < static_cast<ber_len_t>(sh->om_end - at)) {
      // The topmost block grows in place.
      sh->om_top = at + s;
      *hdr = s | (h & 1);
      return ptr;
    }
  }
  void *moved = vds_sl_malloc(size, ctx);
  memcpy(moved, ptr, old_size - sizeof(SlHeader));
  vds_sl_free(ptr, ctx);
  return moved;
}

void vds_sl_free(void *ptr, void *ctx) {
  if (ptr == nullptr) return;
  auto *sh = static_cast<OperationMemory *>(ctx);
  if (sh == nullptr || !inside(sh, ptr)) {
    ber_memfree_x(ptr, nullptr);
    return;
  }
  if (sh->om_stack)
    stack_free(sh, ptr);
  else
    buddy_free(sh, ptr);
}

void *vds_sl_context(void *ptr) {
  if (vdsMode & VDS_TOOL_MODE) return nullptr;
  void *data = nullptr;
  if (ldap_pvt_thread_pool_getkey(ldap_pvt_thread_pool_context(), context_key(), &data, nullptr) != 0)
    return nullptr;
  auto *sh = static_cast<OperationMemory *>(data);
  return sh != nullptr && inside(sh, ptr) ? sh : nullptr;
}

const BerMemoryFunctions vds_sl_mfuncs = {vds_sl_malloc, vds_sl_calloc, vds_sl_realloc,
                                          vds_sl_free};
