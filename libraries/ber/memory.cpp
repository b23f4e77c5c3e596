// The allocator with its optional memory context and hooks, and the berval helpers built on it.
#include <cstdlib>
#include <cstring>

#include "internal.h"

// Every block is obtained and released through four central functions, which choose on each call
// between the installed hooks and the C library. Hooks are used only when the caller passes a
// context and an installation has taken place. The berval, string, vector and array helpers are
// built on these functions and hand the same context down, so a value and the record holding it
// come from the same source. Vectors and arrays store no count: they end in a null entry, and
// adding, copying and freeing all walk to it. The variants without a context pass null and so use
// the C library.
std::atomic<const BerMemoryFunctions *> ber_int_memory_fns{nullptr};

namespace {

// The library's own copy of the installed hooks, so the caller's record need not outlive the
// installation.
BerMemoryFunctions installed_fns;
// Claimed by the first valid installation and never reset. It is separate from the published
// pointer, which is set only after the record has been copied.
std::atomic<bool> installing{false};

// Hooks apply only when installed and when the caller gives a context.
const BerMemoryFunctions *hooks_for(void *ctx) {
  // The choice is made afresh on each call, so a block must be released with the same context it
  // was obtained with, and hooks must be in place before the first block is requested with a
  // context. Otherwise one allocator would receive the other's block.
  if (ctx == nullptr) return nullptr;
  return ber_int_memory_fns.load(std::memory_order_acquire);
}

template <typename T>
T *alloc_array(ber_len_t count, void *ctx) {
  return static_cast<T *>(ber_memalloc_x(count * sizeof(T), ctx));
}

template <typename T>
T *realloc_array(T *block, ber_len_t count, void *ctx) {
  return static_cast<T *>(ber_memrealloc_x(block, count * sizeof(T), ctx));
}

// A berval whose value is a NUL-terminated copy of len bytes at s, in dst or in a new record.
berval *copy_into(berval *dst, const char *s, ber_len_t len, void *ctx) {
  // An old value in dst is overwritten without being freed; releasing it beforehand is up to the
  // caller.
  berval *bv = dst != nullptr ? dst : alloc_array<berval>(1, ctx);
  if (bv == nullptr) return nullptr;
  char *val = static_cast<char *>(ber_memalloc_x(len + 1, ctx));
  if (val == nullptr) {
    // Only a record allocated here is released; a caller's dst is still unchanged at this point.
    if (dst == nullptr) ber_memfree_x(bv, ctx);
    return nullptr;
  }
  if (len > 0) std::memcpy(val, s, len);
  val[len] = '\0';
  bv->bv_val = val;
  bv->bv_len = len;
  return bv;
}

// A berval from bytes: copied when dup is non-zero, otherwise pointing at the caller's bytes.
berval *bytes2bv(const char *s, ber_len_t len, int dup, berval *dst, void *ctx) {
  // Without a copy no NUL is added and the bytes must outlive the berval. Such a value may go to
  // ber_bvfree_x only if the bytes came from the matching allocator.
  if (dup) return copy_into(dst, s, len, ctx);
  berval *bv = dst != nullptr ? dst : alloc_array<berval>(1, ctx);
  if (bv == nullptr) return nullptr;
  bv->bv_val = const_cast<char *>(s);
  bv->bv_len = len;
  return bv;
}

}  // namespace

int ber_int_install_memory_fns(const BerMemoryFunctions *fns) {
  // Checked before the flag is claimed, so an incomplete record does not use up the single
  // installation.
  if (fns->bmf_malloc == nullptr || fns->bmf_calloc == nullptr ||
      fns->bmf_realloc == nullptr || fns->bmf_free == nullptr) {
    return -1;
  }
  if (installing.exchange(true)) return -1;  // hooks are installed once and never removed
  installed_fns = *fns;
  // The release store pairs with the acquire load in hooks_for: a thread that sees the pointer
  // also sees the fully copied record.
  ber_int_memory_fns.store(&installed_fns, std::memory_order_release);
  return 0;
}

// ---- Allocation ----------------------------------------------------------------------------

void *ber_memalloc_x(ber_len_t size, void *ctx) {
  // A zero size yields null without setting the error number, so null alone does not prove that
  // memory ran out.
  if (size == 0) return nullptr;
  const BerMemoryFunctions *fns = hooks_for(ctx);
  void *block = fns != nullptr ? fns->bmf_malloc(size, ctx) : std::malloc(size);
  if (block == nullptr) ber_int_set_errno(LBER_ERROR_MEMORY);
  return block;
}

void *ber_memcalloc_x(ber_len_t count, ber_len_t size, void *ctx) {
  if (count == 0 || size == 0) return nullptr;
  const BerMemoryFunctions *fns = hooks_for(ctx);
  void *block = fns != nullptr ? fns->bmf_calloc(count, size, ctx) : std::calloc(count, size);
  if (block == nullptr) ber_int_set_errno(LBER_ERROR_MEMORY);
  return block;
}

void *ber_memrealloc_x(void *block, ber_len_t size, void *ctx) {
  if (block == nullptr) return ber_memalloc_x(size, ctx);
  // Shrinking to zero frees the block and returns null, which here is not a failure.
  if (size == 0) {
    ber_memfree_x(block, ctx);
    return nullptr;
  }
  const BerMemoryFunctions *fns = hooks_for(ctx);
  void *grown = fns != nullptr ? fns->bmf_realloc(block, size, ctx) : std::realloc(block, size);
  // After a failed std::realloc the old block is still allocated, so callers keep their pointer
  // until they have checked the result.
  if (grown == nullptr) ber_int_set_errno(LBER_ERROR_MEMORY);
  return grown;
}

void ber_memfree_x(void *block, void *ctx) {
  if (block == nullptr) return;
  const BerMemoryFunctions *fns = hooks_for(ctx);
  if (fns != nullptr) {
    BER_ASSERT( fns->bmf_free != 0 );
    fns->bmf_free(block, ctx);
  } else {
    std::free(block);
  }
}

void *ber_memalloc(ber_len_t size) { return ber_memalloc_x(size, nullptr); }
void *ber_memcalloc(ber_len_t count, ber_len_t size) {
  return ber_memcalloc_x(count, size, nullptr);
}
void *ber_memrealloc(void *block, ber_len_t size) {
  return ber_memrealloc_x(block, size, nullptr);
}
void ber_memfree(void *block) { ber_memfree_x(block, nullptr); }

void ber_memvfree_x(void **vector, void *ctx) {
  if (vector == nullptr) return;
  for (void **p = vector; *p != nullptr; ++p) ber_memfree_x(*p, ctx);
  ber_memfree_x(vector, ctx);
}
void ber_memvfree(void **vector) { ber_memvfree_x(vector, nullptr); }

// ---- Single values -------------------------------------------------------------------------

void ber_bvfree_x(berval *bv, void *ctx) {
  if (bv == nullptr) return;
  ber_memfree_x(bv->bv_val, ctx);
  ber_memfree_x(bv, ctx);
}
void ber_bvfree(berval *bv) { ber_bvfree_x(bv, nullptr); }

berval *ber_dupbv_x(berval *dst, const berval *src, void *ctx) {
  if (src == nullptr) {
    ber_int_set_errno(LBER_ERROR_PARAM);
    return nullptr;
  }
  // A null value stays null instead of becoming an empty string; only a non-null value of length 0
  // gets a one-byte copy holding the NUL.
  if (BER_BVISNULL(src)) {
    berval *bv = dst != nullptr ? dst : alloc_array<berval>(1, ctx);
    if (bv != nullptr) BER_BVZERO(bv);
    return bv;
  }
  return copy_into(dst, src->bv_val, src->bv_len, ctx);
}
berval *ber_dupbv(berval *dst, const berval *src) { return ber_dupbv_x(dst, src, nullptr); }
berval *ber_bvdup(const berval *src) { return ber_dupbv_x(nullptr, src, nullptr); }

berval *ber_str2bv_x(const char *s, ber_len_t len, int dup, berval *bv, void *ctx) {
  if (s == nullptr) {
    ber_int_set_errno(LBER_ERROR_PARAM);
    return nullptr;
  }
  // Length 0 means "measure the string": "abcdef" with 0 gives length 6, with 3 it gives "abc". An
  // explicit length is taken as is, even past a NUL.
  return bytes2bv(s, len != 0 ? len : std::strlen(s), dup, bv, ctx);
}
berval *ber_str2bv(const char *s, ber_len_t len, int dup, berval *bv) {
  return ber_str2bv_x(s, len, dup, bv, nullptr);
}

berval *ber_mem2bv_x(const char *s, ber_len_t len, int dup, berval *bv, void *ctx) {
  if (s == nullptr) {
    ber_int_set_errno(LBER_ERROR_PARAM);
    return nullptr;
  }
  // Unlike in ber_str2bv_x, length 0 is taken literally and gives an empty value, so binary data
  // is never measured.
  return bytes2bv(s, len, dup, bv, ctx);
}
berval *ber_mem2bv(const char *s, ber_len_t len, int dup, berval *bv) {
  return ber_mem2bv_x(s, len, dup, bv, nullptr);
}

char *ber_strdup_x(const char *s, void *ctx) {
  if (s == nullptr) {
    ber_int_set_errno(LBER_ERROR_PARAM);
    return nullptr;
  }
  ber_len_t size = std::strlen(s) + 1;
  char *copy = static_cast<char *>(ber_memalloc_x(size, ctx));
  if (copy != nullptr) std::memcpy(copy, s, size);
  return copy;
}
char *ber_strdup(const char *s) { return ber_strdup_x(s, nullptr); }

// Reads at most len bytes, so s needs no NUL when it holds that many.
ber_len_t ber_strnlen(const char *s, ber_len_t len) {
  ber_len_t n = 0;
  while (n < len && s[n] != '\0') ++n;
  return n;
}

char *ber_strndup_x(const char *s, ber_len_t len, void *ctx) {
  if (s == nullptr) {
    ber_int_set_errno(LBER_ERROR_PARAM);
    return nullptr;
  }
  ber_len_t n = ber_strnlen(s, len);
  char *copy = static_cast<char *>(ber_memalloc_x(n + 1, ctx));
  if (copy == nullptr) return nullptr;
  std::memcpy(copy, s, n);
  copy[n] = '\0';
  return copy;
}
char *ber_strndup(const char *s, ber_len_t len) { return ber_strndup_x(s, len, nullptr); }

berval *ber_bvreplace_x(berval *dst, const berval *src, void *ctx) {
  BER_ASSERT( dst != NULL );
  BER_ASSERT( !BER_BVISNULL( src ) );
  // The current length stands in for the capacity. Replacing 5 bytes with 3 reuses the block and
  // records length 3; a following 5-byte value then reallocates to 6 bytes.
  if (BER_BVISNULL(dst) || dst->bv_len < src->bv_len) {
    char *grown = static_cast<char *>(ber_memrealloc_x(dst->bv_val, src->bv_len + 1, ctx));
    if (grown == nullptr) return dst;  // the old value stays; the error number says why
    dst->bv_val = grown;
  }
  // The source's NUL is written, not copied, so a source without one is never over-read.
  std::memmove(dst->bv_val, src->bv_val, src->bv_len);
  dst->bv_val[src->bv_len] = '\0';
  dst->bv_len = src->bv_len;
  return dst;
}
berval *ber_bvreplace(berval *dst, const berval *src) {
  return ber_bvreplace_x(dst, src, nullptr);
}

// ---- Vectors and arrays --------------------------------------------------------------------

void ber_bvecfree_x(BervalVector vector, void *ctx) {
  // The vector owns its entries: each berval is freed with its value, then the pointer block
  // itself.
  if (vector == nullptr) return;
  ber_len_t n = 0;
  while (vector[n] != nullptr) ++n;
  while (n > 0) ber_bvfree_x(vector[--n], ctx);
  ber_memfree_x(vector, ctx);
}
void ber_bvecfree(BervalVector vector) { ber_bvecfree_x(vector, nullptr); }

int ber_bvecadd_x(BervalVector *vector, berval *bv, void *ctx) {
  ber_len_t n = 0;
  if (*vector != nullptr) {
    while ((*vector)[n] != nullptr) ++n;
  }
  // A null bv adds nothing and just reports the current count.
  if (bv == nullptr) return static_cast<int>(n);
  // Room is needed for the old entries, the new one and the terminator: with 2 entries present, 4
  // slots are requested and 3 is returned. On failure *vector still refers to the old, intact
  // vector.
  BervalVector grown = *vector == nullptr ? alloc_array<berval *>(2, ctx)
                                          : realloc_array(*vector, n + 2, ctx);
  if (grown == nullptr) return -1;
  // The pointer itself is stored, so ber_bvecfree_x will later free the caller's berval.
  grown[n] = bv;
  grown[n + 1] = nullptr;
  *vector = grown;
  return static_cast<int>(n + 1);
}
int ber_bvecadd(BervalVector *vector, berval *bv) { return ber_bvecadd_x(vector, bv, nullptr); }

void ber_bvarray_free_x(BervalArray array, void *ctx) {
  if (array == nullptr) return;
  ber_len_t n = 0;
  while (array[n].bv_val != nullptr) ++n;
  while (n > 0) ber_memfree_x(array[--n].bv_val, ctx);
  ber_memfree_x(array, ctx);
}
void ber_bvarray_free(BervalArray array) { ber_bvarray_free_x(array, nullptr); }

int ber_bvarray_add_x(BervalArray *array, berval *bv, void *ctx) {
  ber_len_t n = 0;
  if (*array != nullptr) {
    while ((*array)[n].bv_val != nullptr) ++n;
  }
  if (bv == nullptr) return static_cast<int>(n);
  BervalArray grown = *array == nullptr ? alloc_array<berval>(2, ctx)
                                        : realloc_array(*array, n + 2, ctx);
  if (grown == nullptr) return -1;
  // The record is copied but its value is shared, so the array takes over bv_val while the caller
  // keeps the berval struct. The value must be non-null, since a null one would read as the
  // terminator.
  grown[n] = *bv;
  BER_BVZERO(&grown[n + 1]);
  *array = grown;
  return static_cast<int>(n + 1);
}
int ber_bvarray_add(BervalArray *array, berval *bv) {
  return ber_bvarray_add_x(array, bv, nullptr);
}

int ber_bvarray_dup_x(BervalArray *dst, BervalArray src, void *ctx) {
  ber_len_t n = 0;
  if (src != nullptr) {
    while (src[n].bv_val != nullptr) ++n;
  }
  // A null source and one with no entries both give a null array and count as success.
  if (n == 0) {
    *dst = nullptr;
    return 0;
  }
  BervalArray copy = alloc_array<berval>(n + 1, ctx);
  if (copy == nullptr) return -1;
  for (ber_len_t i = 0; i < n; ++i) {
    // If the copy at index 2 fails, the values at 1 and 0 are freed, then the array; *dst is
    // written only once everything has succeeded.
    if (ber_dupbv_x(&copy[i], &src[i], ctx) == nullptr) {
      while (i > 0) ber_memfree_x(copy[--i].bv_val, ctx);
      ber_memfree_x(copy, ctx);
      return -1;
    }
  }
  BER_BVZERO(&copy[n]);
  *dst = copy;
  return 0;
}
