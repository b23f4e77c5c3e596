// The slot of a thread-context key found without scanning the context's keys on every call:
// each thread remembers where the key stood at its last lookup, and the slot is taken only
// while it still holds that key (slots move when a key before them is deleted, and a reset or
// a purge empties them). The context stays the owner of the data and of its release.
#pragma once

#include "vds/threads.h"

// The key's slot in ctx, or NULL when ctx is NULL or the key is not set. Hint is the caller's
// thread-local index of its key.
inline ThreadContextKey *vds_thread_key_slot(ThreadContext *ctx, void *key, int &hint) {
  if (ctx == nullptr) return nullptr;
  if (ctx->ltc_key[hint].ltk_key == key) return &ctx->ltc_key[hint];
  for (int i = 0; i < LDAP_PVT_THREAD_CONTEXT_KEYS && ctx->ltc_key[i].ltk_key != nullptr; i++) {
    if (ctx->ltc_key[i].ltk_key == key) {
      hint = i;
      return &ctx->ltc_key[i];
    }
  }
  return nullptr;
}
