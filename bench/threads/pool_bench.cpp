// Cost of handing tasks to the worker pool, and of reaching per-thread data through a
// thread context's keys.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "vds/threads.h"

namespace {

struct LayerOnce {
  LayerOnce() { ldap_pvt_thread_initialize(); }
};
const LayerOnce layer;

struct Batch {
  std::atomic<long> left{0};
  std::mutex mutex;
  std::condition_variable done;
};

void *CountDown(ThreadContext *, void *arg) {
  auto *batch = static_cast<Batch *>(arg);
  if (batch->left.fetch_sub(1) == 1) {
    std::lock_guard lock(batch->mutex);
    batch->done.notify_all();
  }
  return nullptr;
}

// Submits a batch of empty tasks and waits until all have run.
void BM_SubmitAndRun(benchmark::State &state) {
  ldap_pvt_thread_pool_t pool = nullptr;
  ldap_pvt_thread_pool_init(&pool, static_cast<int>(state.range(0)), 0);
  constexpr long kBatch = 1000;
  Batch batch;
  for (auto _ : state) {
    batch.left = kBatch;
    for (long i = 0; i < kBatch; i++) ldap_pvt_thread_pool_submit(&pool, CountDown, &batch);
    std::unique_lock lock(batch.mutex);
    batch.done.wait(lock, [&] { return batch.left.load() == 0; });
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  ldap_pvt_thread_pool_destroy(&pool, 1);
}
BENCHMARK(BM_SubmitAndRun)->Arg(1)->Arg(4)->Arg(16)->UseRealTime();

// Looks up the last of a full set of keys: the slowest linear scan.
void BM_GetkeyInFullContext(benchmark::State &state) {
  static char keys[LDAP_PVT_THREAD_CONTEXT_KEYS];
  ThreadContext ctx{};
  for (auto &key : keys) ldap_pvt_thread_pool_setkey(&ctx, &key, &key, nullptr, nullptr, nullptr);
  void *data = nullptr;
  for (auto _ : state) {
    ldap_pvt_thread_pool_getkey(&ctx, &keys[LDAP_PVT_THREAD_CONTEXT_KEYS - 1], &data, nullptr);
    benchmark::DoNotOptimize(data);
  }
}
BENCHMARK(BM_GetkeyInFullContext);

}  // namespace
