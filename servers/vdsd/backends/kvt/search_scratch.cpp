// The per-thread scratch of kvt searches: the search stack of ID lists, the free list of scope
// chunks and a spare scope walk record, all kept in the worker thread's context so that a
// search allocates nothing for them once a thread has run one.
#include "backends/kvt/kvt_backend.h"
#include "memory/memory.h"

namespace {

// The keys of the thread-context slots; their addresses are the keys.
char search_stack_key;
char scope_scratch_key;

constexpr std::size_t kScopeChunkBytes = 0x300000;  // IDL_MEM_SIZE elements of ID2
static_assert(IDL_MEM_SIZE * sizeof(ID2) == kScopeChunkBytes);

// A stack block: its number of lists, then the lists.
struct StackBlock {
  ID depth;
  ID ids[1];
};

void search_stack_free(void *, void *data) { ch_free(data); }

// The thread's free scope chunks, linked through the data pointer of each chunk's element 0,
// and its spare scope walk record, in one holder that stays under its key, so that taking and
// giving back change the holder instead of the thread's keys, and a search finds both at once.
struct ScopeScratch {
  ID2L chunks;
  ScopeWalk *spare;
};

void scope_scratch_free(void *, void *data) {
  auto *scratch = static_cast<ScopeScratch *>(data);
  ID2L chunk = scratch->chunks;
  while (chunk != nullptr) {
    auto *next = static_cast<ID2L>(chunk[0].mval.mv_data);
    ch_free(chunk);
    chunk = next;
  }
  delete scratch->spare;
  delete scratch;
}

void scope_walk_reset(ScopeWalk *sw) {
  sw->sw_txn = nullptr;
  sw->sw_cursor = nullptr;
  sw->sw_lead = nullptr;
  sw->sw_id = 0;
  sw->sw_scopes = nullptr;
  sw->sw_numrdns = 0;
  sw->sw_nscope = 0;
  sw->sw_outside.ka_count = 0;
  sw->sw_copied = 0;
}

ThreadContext *thread_ctx(Operation *op) {
  return op->o_hdr != nullptr ? op->o_hdr->oh_thread_ctx : nullptr;
}

}  // namespace

ID *search_stack(Operation *op, int *depth) {
  auto *ki = static_cast<kvt_info *>(op->o_bd->be_private);
  return search_stack_of(op, ki->ki_search_depth, &ki->ki_search_stack, depth);
}

ID *search_stack_of(Operation *op, int lists, void **db_slot, int *depth) {
  ThreadContext *ctx = thread_ctx(op);
  void *data = nullptr;
  if (ctx != nullptr)
    ldap_pvt_thread_pool_getkey(ctx, &search_stack_key, &data, nullptr);
  else
    data = *db_slot;
  if (data == nullptr) {
    const ID n = static_cast<ID>(lists);
    // The lists, and one more behind them for the search's candidates.
    auto *block =
        static_cast<StackBlock *>(ch_malloc(sizeof(ID) * (1 + (n + 1) * IDL_MEM_SIZE)));
    block->depth = n;
    data = block;
    if (ctx == nullptr) {
      *db_slot = data;
    } else if (ldap_pvt_thread_pool_setkey(ctx, &search_stack_key, data, search_stack_free,
                                           nullptr, nullptr) != 0) {
      // No room left in the thread's context: the block could not be kept, and the caller
      // uses lists of its own.
      ch_free(block);
      if (depth != nullptr) *depth = 0;
      return nullptr;
    }
  }
  auto *block = static_cast<StackBlock *>(data);
  if (depth != nullptr) *depth = static_cast<int>(block->depth);
  return block->ids;
}

namespace {

// The thread's holder, made when asked and missing; null without one (no thread context, or
// none could be made).
ScopeScratch *scratch_of(Operation *op, bool make) {
  ThreadContext *ctx = thread_ctx(op);
  if (ctx == nullptr) return nullptr;
  void *data = nullptr;
  ldap_pvt_thread_pool_getkey(ctx, &scope_scratch_key, &data, nullptr);
  if (data == nullptr && make) {
    auto *made = new ScopeScratch{};
    if (ldap_pvt_thread_pool_setkey(ctx, &scope_scratch_key, made, scope_scratch_free, nullptr,
                                    nullptr) != 0) {
      delete made;
      return nullptr;
    }
    data = made;
  }
  return static_cast<ScopeScratch *>(data);
}

ID2L chunk_take(ScopeScratch *scratch) {
  if (scratch == nullptr || scratch->chunks == nullptr)
    return static_cast<ID2L>(ch_malloc(kScopeChunkBytes));
  ID2L chunk = scratch->chunks;
  scratch->chunks = static_cast<ID2L>(chunk[0].mval.mv_data);
  return chunk;
}

void chunk_give(ScopeScratch *scratch, ID2L chunk) {
  if (scratch == nullptr) {
    ch_free(chunk);
    return;
  }
  chunk[0].mval.mv_data = scratch->chunks;
  scratch->chunks = chunk;
}

// Taken off the thread while in use, so that a search run inside this one gets its own.
ScopeWalk *walk_take(ScopeScratch *scratch) {
  if (scratch == nullptr || scratch->spare == nullptr) {
    // The RDN arrays (64 KiB) are written before they are read: they are left uncleared.
    auto *sw = new ScopeWalk;
    scope_walk_reset(sw);
    return sw;
  }
  ScopeWalk *sw = scratch->spare;
  scratch->spare = nullptr;
  return sw;
}

void walk_give(ScopeScratch *scratch, ScopeWalk *sw) {
  scope_walk_reset(sw);
  if (scratch == nullptr || scratch->spare != nullptr) {
    delete sw;
    return;
  }
  scratch->spare = sw;
}

}  // namespace

ID2L scope_chunk_get(Operation *op) { return chunk_take(scratch_of(op, false)); }

void scope_chunk_ret(Operation *op, ID2L chunk) { chunk_give(scratch_of(op, true), chunk); }

ScopeWalk *scope_walk_get(Operation *op) { return walk_take(scratch_of(op, false)); }

void scope_walk_ret(Operation *op, ScopeWalk *sw) { walk_give(scratch_of(op, true), sw); }

void search_scratch_take(Operation *op, ID2L *chunk, ScopeWalk **sw) {
  ScopeScratch *scratch = scratch_of(op, false);
  *chunk = chunk_take(scratch);
  *sw = walk_take(scratch);
}

void search_scratch_give(Operation *op, ID2L chunk, ScopeWalk *sw) {
  ScopeScratch *scratch = chunk != nullptr || sw != nullptr ? scratch_of(op, true) : nullptr;
  if (chunk != nullptr) chunk_give(scratch, chunk);
  if (sw != nullptr) walk_give(scratch, sw);
}
