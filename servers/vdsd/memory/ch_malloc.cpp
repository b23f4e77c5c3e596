// Checked heap allocation: the server's allocation functions never return NULL.
#include "memory/memory.h"

#include "memory/memory_log.h"

// Takes heap blocks from the BER allocator with a NULL context and sends a failed request to
// vds_memory_exhausted instead of returning it to the caller. Resizing and freeing first ask
// vds_sl_context whether the block lies in the calling thread's operation memory and, if so, give
// it back there. The hooks at the end offer the same functions in the allocator-table form.
void *ch_malloc(ber_len_t size) {
  // An empty value is a valid request: serve it rather than end the server.
  void *block = ber_memalloc_x(size != 0 ? size : 1, nullptr);
  if (block == nullptr) vds_memory_exhausted("ch_malloc of %lu bytes failed\n", static_cast<unsigned long>(size));
  return block;
}

void *ch_calloc(ber_len_t nelem, ber_len_t size) {
  // A zero count or size becomes one zeroed byte, so (0, 8) still yields a block to free.
  void *block = nelem != 0 && size != 0 ? ber_memcalloc_x(nelem, size, nullptr)
                                        : ber_memcalloc_x(1, 1, nullptr);
  if (block == nullptr)
    vds_memory_exhausted("ch_calloc of %lu elems of %lu bytes failed\n",
                         static_cast<unsigned long>(nelem), static_cast<unsigned long>(size));
  return block;
}

void *ch_realloc(void *block, ber_len_t size) {
  if (block == nullptr) return ch_malloc(size);
  // This NULL means freed, not failed; the old pointer is no longer valid.
  if (size == 0) {
    ch_free(block);
    return nullptr;
  }
  // The heap's realloc must not see a block cut from operation memory.
  if (void *ctx = vds_sl_context(block)) return vds_sl_realloc(block, size, ctx);
  void *resized = ber_memrealloc_x(block, size, nullptr);
  if (resized == nullptr)
    vds_memory_exhausted("ch_realloc of %lu bytes failed\n", static_cast<unsigned long>(size));
  return resized;
}

char *ch_strdup(const char *string) {
  char *copy = ber_strdup_x(string, nullptr);
  if (copy == nullptr) vds_memory_exhausted("ch_strdup(%s) failed\n", string != nullptr ? string : "(null)");
  return copy;
}

void ch_free(void *block) {
  // Freeing nothing is common (empty DNs of anonymous operations) and needs no context look-up.
  if (block == nullptr) return;
  // Such a block was never a heap block of its own, so the heap must not free it.
  if (void *ctx = vds_sl_context(block)) {
    vds_sl_free(block, ctx);
    return;
  }
  ber_memfree_x(block, nullptr);
}

namespace {

void *ch_malloc_hook(ber_len_t size, void *) { return ch_malloc(size); }
void *ch_calloc_hook(ber_len_t nelem, ber_len_t size, void *) { return ch_calloc(nelem, size); }
void *ch_realloc_hook(void *block, ber_len_t size, void *) { return ch_realloc(block, size); }
void ch_free_hook(void *block, void *) { ch_free(block); }

}  // namespace

// Entry order is malloc, calloc, realloc, free.
const BerMemoryFunctions ch_mfuncs = {ch_malloc_hook, ch_calloc_hook, ch_realloc_hook,
                                      ch_free_hook};
