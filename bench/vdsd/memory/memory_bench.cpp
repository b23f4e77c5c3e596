// The allocation pattern of one operation (many small blocks, most freed in reverse order, then
// a reset) in stack-mode operation memory, in buddy mode, and on the heap.
#include <benchmark/benchmark.h>

#include <vector>

#include "memory/memory.h"
#include "vds/threads.h"

namespace {

constexpr int kBlocks = 64;

void Pattern(benchmark::State &state, void *(*alloc)(ber_len_t, void *),
             void (*release)(void *, void *), void *(*reset)()) {
  std::vector<void *> blocks(kBlocks);
  for (auto _ : state) {
    void *ctx = reset();
    for (int i = 0; i < kBlocks; i++) blocks[i] = alloc(16 + (i % 8) * 24, ctx);
    benchmark::DoNotOptimize(blocks.data());
    for (int i = kBlocks - 1; i >= 0; i--) release(blocks[i], ctx);
  }
  state.SetItemsProcessed(state.iterations() * kBlocks);
}

void *StackReset() {
  return vds_sl_mem_create(0x100000, 1, ldap_pvt_thread_pool_context(), 1);
}
void *BuddyReset() {
  return vds_sl_mem_create(0x100000, 0, ldap_pvt_thread_pool_context(), 1);
}
void *NoContext() { return nullptr; }

void BM_StackMode(benchmark::State &state) {
  ldap_pvt_thread_initialize();
  Pattern(state, vds_sl_malloc, vds_sl_free, StackReset);
}
BENCHMARK(BM_StackMode);

void BM_BuddyMode(benchmark::State &state) {
  ldap_pvt_thread_initialize();
  Pattern(state, vds_sl_malloc, vds_sl_free, BuddyReset);
}
BENCHMARK(BM_BuddyMode);

void BM_Heap(benchmark::State &state) { Pattern(state, vds_sl_malloc, vds_sl_free, NoContext); }
BENCHMARK(BM_Heap);

}  // namespace
