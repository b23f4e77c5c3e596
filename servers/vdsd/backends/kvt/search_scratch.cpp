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

// The thread's free scope chunks, linked through the data pointer of each chunk's element 0,
// and its spare scope walk record: each kept in a holder that stays under its key, so that
// taking and giving back change the holder instead of the thread's keys.
struct ChunkList {
  ID2L head;
};
struct SpareWalk {
  ScopeWalk *sw;
};

void scope_chunk_free(void *, void *data) {
  auto *list = static_cast<ChunkList *>(data);
  ID2L chunk = list->head;
  while (chunk != nullptr) {
    auto *next = static_cast<ID2L>(chunk[0].mval.mv_data);
    ch_free(chunk);
    chunk = next;
  }
  delete list;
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

void scope_walk_free(void *, void *data) {
  auto *spare = static_cast<SpareWalk *>(data);
  delete spare->sw;
  delete spare;
}

// The holder under the key, made (with its free function) when asked and missing; null when
// there is none.
template <class Holder>
Holder *holder_of(ThreadContext *ctx, char *key, void (*kfree)(void *, void *), bool make) {
  void *data = nullptr;
  ldap_pvt_thread_pool_getkey(ctx, key, &data, nullptr);
  if (data == nullptr && make) {
    auto *made = new Holder{};
    if (ldap_pvt_thread_pool_setkey(ctx, key, made, kfree, nullptr, nullptr) != 0) {
      delete made;
      return nullptr;
    }
    data = made;
  }
  return static_cast<Holder *>(data);
}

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
  ChunkList *list =
      ctx != nullptr ? holder_of<ChunkList>(ctx, &scope_chunk_key, scope_chunk_free, false) : nullptr;
  if (list == nullptr || list->head == nullptr)
    return static_cast<ID2L>(ch_malloc(kScopeChunkBytes));
  ID2L chunk = list->head;
  list->head = static_cast<ID2L>(chunk[0].mval.mv_data);
  return chunk;
}

void scope_chunk_ret(Operation *op, ID2L chunk) {
  ThreadContext *ctx = thread_ctx(op);
  ChunkList *list =
      ctx != nullptr ? holder_of<ChunkList>(ctx, &scope_chunk_key, scope_chunk_free, true) : nullptr;
  if (list == nullptr) {
    ch_free(chunk);
    return;
  }
  chunk[0].mval.mv_data = list->head;
  list->head = chunk;
}

ScopeWalk *scope_walk_get(Operation *op) {
  ThreadContext *ctx = thread_ctx(op);
  SpareWalk *spare =
      ctx != nullptr ? holder_of<SpareWalk>(ctx, &scope_walk_key, scope_walk_free, false) : nullptr;
  if (spare == nullptr || spare->sw == nullptr) {
    // The RDN arrays (64 KiB) are written before they are read: they are left uncleared.
    auto *sw = new ScopeWalk;
    scope_walk_reset(sw);
    return sw;
  }
  // Taken off the thread while in use, so that a search run inside this one gets its own.
  ScopeWalk *sw = spare->sw;
  spare->sw = nullptr;
  return sw;
}

void scope_walk_ret(Operation *op, ScopeWalk *sw) {
  ThreadContext *ctx = thread_ctx(op);
  scope_walk_reset(sw);
  SpareWalk *spare =
      ctx != nullptr ? holder_of<SpareWalk>(ctx, &scope_walk_key, scope_walk_free, true) : nullptr;
  if (spare == nullptr || spare->sw != nullptr) {
    delete sw;
    return;
  }
  spare->sw = sw;
}
