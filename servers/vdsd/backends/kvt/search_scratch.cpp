// The per-thread scratch of kvt searches: the search stack of ID lists, the free list of scope
// chunks and a spare scope walk record, all kept in the worker thread's context so that a
// search allocates nothing for them once a thread has run one.
#include "backends/kvt/kvt_backend.h"
#include "memory/memory.h"

namespace {

// The keys of the thread-context slots; their addresses are the keys.
char search_stack_key;
char scope_chunk_key;
char scope_walk_key;

constexpr std::size_t kScopeChunkBytes = 0x300000;  // IDL_MEM_SIZE elements of ID2
static_assert(IDL_MEM_SIZE * sizeof(ID2) == kScopeChunkBytes);

// A stack block: its number of lists, then the lists.
struct StackBlock {
  ID depth;
  ID ids[1];
};

void search_stack_free(void *, void *data) { ch_free(data); }

void scope_chunk_free(void *, void *data) {
  auto *chunk = static_cast<ID2L>(data);
  while (chunk != nullptr) {
    auto *next = static_cast<ID2L>(chunk[0].mval.mv_data);
    ch_free(chunk);
    chunk = next;
  }
}

void scope_walk_reset(ScopeWalk *sw) {
  sw->sw_txn = nullptr;
  sw->sw_cursor = nullptr;
  sw->sw_id = 0;
  sw->sw_scopes = nullptr;
  sw->sw_numrdns = 0;
  sw->sw_nscope = 0;
  sw->sw_outside.ka_count = 0;
  sw->sw_copied = 0;
}

void scope_walk_free(void *, void *data) { delete static_cast<ScopeWalk *>(data); }

ThreadContext *thread_ctx(Operation *op) {
  return op->o_hdr != nullptr ? op->o_hdr->oh_thread_ctx : nullptr;
}

}  // namespace

ID *search_stack(Operation *op, int *depth) {
  auto *ki = static_cast<kvt_info *>(op->o_bd->be_private);
  ThreadContext *ctx = thread_ctx(op);
  void *data = nullptr;
  if (ctx != nullptr)
    ldap_pvt_thread_pool_getkey(ctx, &search_stack_key, &data, nullptr);
  else
    data = ki->ki_search_stack;
  if (data == nullptr) {
    const ID lists = static_cast<ID>(ki->ki_search_depth);
    // The lists, and one more behind them for the search's candidates.
    auto *block =
        static_cast<StackBlock *>(ch_malloc(sizeof(ID) * (1 + (lists + 1) * IDL_MEM_SIZE)));
    block->depth = lists;
    data = block;
    if (ctx != nullptr)
      ldap_pvt_thread_pool_setkey(ctx, &search_stack_key, data, search_stack_free, nullptr,
                                  nullptr);
    else
      ki->ki_search_stack = data;
  }
  auto *block = static_cast<StackBlock *>(data);
  if (depth != nullptr) *depth = static_cast<int>(block->depth);
  return block->ids;
}

ID2L scope_chunk_get(Operation *op) {
  ThreadContext *ctx = thread_ctx(op);
  void *data = nullptr;
  if (ctx != nullptr) ldap_pvt_thread_pool_getkey(ctx, &scope_chunk_key, &data, nullptr);
  auto *chunk = static_cast<ID2L>(data);
  if (chunk == nullptr) return static_cast<ID2L>(ch_malloc(kScopeChunkBytes));
  void *next = chunk[0].mval.mv_data;
  ldap_pvt_thread_pool_setkey(ctx, &scope_chunk_key, next, next != nullptr ? scope_chunk_free : nullptr,
                              nullptr, nullptr);
  return chunk;
}

void scope_chunk_ret(Operation *op, ID2L chunk) {
  ThreadContext *ctx = thread_ctx(op);
  if (ctx == nullptr) {
    ch_free(chunk);
    return;
  }
  void *data = nullptr;
  ldap_pvt_thread_pool_getkey(ctx, &scope_chunk_key, &data, nullptr);
  chunk[0].mval.mv_data = data;
  if (ldap_pvt_thread_pool_setkey(ctx, &scope_chunk_key, chunk, scope_chunk_free, nullptr,
                                  nullptr) != 0) {
    chunk[0].mval.mv_data = nullptr;
    ch_free(chunk);
  }
}

ScopeWalk *scope_walk_get(Operation *op) {
  ThreadContext *ctx = thread_ctx(op);
  void *data = nullptr;
  if (ctx != nullptr) ldap_pvt_thread_pool_getkey(ctx, &scope_walk_key, &data, nullptr);
  if (data == nullptr) {
    // The RDN arrays (64 KiB) are written before they are read: they are left uncleared.
    auto *sw = new ScopeWalk;
    scope_walk_reset(sw);
    return sw;
  }
  // Taken off the thread while in use, so that a search run inside this one gets its own.
  ldap_pvt_thread_pool_setkey(ctx, &scope_walk_key, nullptr, nullptr, nullptr, nullptr);
  return static_cast<ScopeWalk *>(data);
}

void scope_walk_ret(Operation *op, ScopeWalk *sw) {
  ThreadContext *ctx = thread_ctx(op);
  void *data = nullptr;
  if (ctx != nullptr) ldap_pvt_thread_pool_getkey(ctx, &scope_walk_key, &data, nullptr);
  scope_walk_reset(sw);
  if (ctx == nullptr || data != nullptr ||
      ldap_pvt_thread_pool_setkey(ctx, &scope_walk_key, sw, scope_walk_free, nullptr,
                                  nullptr) != 0)
    delete sw;
}
