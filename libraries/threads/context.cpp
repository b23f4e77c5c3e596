// Thread contexts: 32 key slots per worker, the main thread's shared context, and the table
// through which purgekey reaches every worker's context.
#include "internal.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace threads_internal {

// Gives threads a small array of keyed data with optional free functions.
// ldap_pvt_thread_pool_context finds the calling thread's context, or main_thread_context when
// none is set, and getkey and setkey work on the context they are given. Used slots are contiguous
// from 0, and searches stop at the first null key. A context entered by context_table_enter is
// within reach of purgekey until context_table_remove marks its slot.
ldap_pvt_thread_key_t thread_context_key;
ThreadContext main_thread_context;

}  // namespace threads_internal

namespace {

using threads_internal::main_thread_context;
using threads_internal::thread_context_key;

constexpr int kContextTableSize = 1024;

// Marks a table slot whose worker has left; it belongs to no context.
char removed_slot_mark;
// No real context can have the address of this private char, so the mark is compared and never
// dereferenced.
ThreadContext *const kRemoved = reinterpret_cast<ThreadContext *>(&removed_slot_mark);

// Written under the pool-list mutex; purgekey reads it without a lock.
std::atomic<ThreadContext *> context_table[kContextTableSize];

// Hash of the bytes of a thread id in memory order.
uint32_t thread_id_hash(ldap_pvt_thread_t tid) {
  unsigned char bytes[sizeof tid];
  std::memcpy(bytes, &tid, sizeof tid);
  // Unsigned arithmetic wraps on overflow. Bytes 1 and 2 give 1 + ((1 << 5) ^ 2) = 35.
  uint32_t h = bytes[0];
  for (size_t i = 1; i < sizeof bytes; i++) h = h + ((h << 5) ^ bytes[i]);
  return h;
}

// Deletes slot i: the later used slots move down by one and the last used one is cleared.
void clear_key_idx(ThreadContext *ctx, int i) {
  // With keys A, B, C and i = 0, B and C move to slots 0 and 1 and slot 2 is cleared. A gap would
  // hide the later keys from searches.
  int j = i + 1;
  for (; j < LDAP_PVT_THREAD_CONTEXT_KEYS && ctx->ltc_key[j].ltk_key != nullptr; j++)
    ctx->ltc_key[j - 1] = ctx->ltc_key[j];
  ctx->ltc_key[j - 1] = ThreadContextKey{};
}

}  // namespace

namespace threads_internal {

int context_table_enter(ThreadContext *ctx) {
  // The hash picks where to start; a taken slot leads to the next, wrapping from 1023 to 0. If all
  // 1024 are taken the result is -1, which context_table_remove ignores.
  int slot = static_cast<int>(thread_id_hash(ctx->ltc_tid) % kContextTableSize);
  for (int tries = 0; tries < kContextTableSize; tries++) {
    ThreadContext *held = context_table[slot].load(std::memory_order_relaxed);
    if (held == nullptr || held == kRemoved) {
      // Pairs with the acquire load in purgekey: a reader that sees the pointer also sees what was
      // written to the context before this store.
      context_table[slot].store(ctx, std::memory_order_release);
      return slot;
    }
    slot = (slot + 1) % kContextTableSize;
  }
  return -1;
}

void context_table_remove(int slot) {
  if (slot >= 0) context_table[slot].store(kRemoved, std::memory_order_release);
}

}  // namespace threads_internal

int ldap_pvt_thread_pool_getkey(ThreadContext *ctx, void *key, void **data,
                                ldap_pvt_thread_pool_keyfree_t *kfree) {
  if (ctx == nullptr || key == nullptr || data == nullptr) return EINVAL;
  for (int i = 0; i < LDAP_PVT_THREAD_CONTEXT_KEYS && ctx->ltc_key[i].ltk_key != nullptr; i++) {
    if (ctx->ltc_key[i].ltk_key == key) {
      *data = ctx->ltc_key[i].ltk_data;
      if (kfree != nullptr) *kfree = ctx->ltc_key[i].ltk_free;
      return 0;
    }
  }
  return ENOENT;
}

int ldap_pvt_thread_pool_setkey(ThreadContext *ctx, void *key, void *data,
                                ldap_pvt_thread_pool_keyfree_t kfree, void **olddatap,
                                ldap_pvt_thread_pool_keyfree_t *oldkfreep) {
  if (ctx == nullptr || key == nullptr) return EINVAL;
  int i = 0;
  while (i < LDAP_PVT_THREAD_CONTEXT_KEYS && ctx->ltc_key[i].ltk_key != nullptr &&
         ctx->ltc_key[i].ltk_key != key)
    i++;
  // Here i is the key's own slot, the first free slot, or LDAP_PVT_THREAD_CONTEXT_KEYS when other
  // keys fill the array, hence the bound test before the access.
  bool found = i < LDAP_PVT_THREAD_CONTEXT_KEYS && ctx->ltc_key[i].ltk_key == key;
  if (olddatap != nullptr) *olddatap = found ? ctx->ltc_key[i].ltk_data : nullptr;
  if (oldkfreep != nullptr) *oldkfreep = found ? ctx->ltc_key[i].ltk_free : nullptr;

  // Null data together with a null kfree asks for deletion, which succeeds for an absent key too.
  // The old free function is not called here; the caller can take the old data through olddatap.
  if (data != nullptr || kfree != nullptr) {
    if (i == LDAP_PVT_THREAD_CONTEXT_KEYS) return ENOMEM;
    ctx->ltc_key[i] = ThreadContextKey{key, data, kfree};
  } else if (found) {
    clear_key_idx(ctx, i);
  }
  return 0;
}

void ldap_pvt_thread_pool_purgekey(void *key) {
  BER_ASSERT(key != NULL);
  for (auto &entry : context_table) {
    ThreadContext *ctx = entry.load(std::memory_order_acquire);
    if (ctx == nullptr || ctx == kRemoved) continue;
    for (int i = 0; i < LDAP_PVT_THREAD_CONTEXT_KEYS && ctx->ltc_key[i].ltk_key != nullptr;
         i++) {
      if (ctx->ltc_key[i].ltk_key == key) {
        if (ctx->ltc_key[i].ltk_free != nullptr)
          ctx->ltc_key[i].ltk_free(key, ctx->ltc_key[i].ltk_data);
        clear_key_idx(ctx, i);
        // setkey stores a key at most once per context, so there is nothing more to find.
        break;
      }
    }
  }
}

ThreadContext *ldap_pvt_thread_pool_context(void) {
  void *ctx = nullptr;
  ldap_pvt_thread_key_getdata(thread_context_key, &ctx);
  return ctx != nullptr ? static_cast<ThreadContext *>(ctx) : &main_thread_context;
}

void ldap_pvt_thread_pool_context_reset(ThreadContext *ctx) {
  // Going down from the last slot leaves the lower ones contiguous, so a free function that calls
  // getkey still finds their keys.
  for (int i = LDAP_PVT_THREAD_CONTEXT_KEYS - 1; i >= 0; i--) {
    ThreadContextKey &slot = ctx->ltc_key[i];
    if (slot.ltk_key == nullptr) continue;
    if (slot.ltk_free != nullptr) slot.ltk_free(slot.ltk_key, slot.ltk_data);
    slot = ThreadContextKey{};
  }
}

ldap_pvt_thread_t ldap_pvt_thread_pool_tid(ThreadContext *ctx) { return ctx->ltc_tid; }
