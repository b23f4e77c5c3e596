// Statistics blocks: the global block vds_counters and one block per worker thread, chained
// behind it and folded into it when the thread ends. The figures are added to with relaxed
// atomics (vds_count), so that a sender counts without a lock: an atomic add where several
// threads may share a block (the global one), a load and a store in the calling thread's own
// block, which only that thread adds to (readers see each figure whole either way); st_mutex
// guards the chain and the fold.
//
// Part of core/. Includes the thread library and core's operation header (for the number of
// operation types); any part of the server may include it.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/operation.h"
#include "vds/threads.h"

struct StatCounters {
  StatCounters *st_next;  // the thread blocks, headed by vds_counters
  ldap_pvt_thread_mutex_t st_mutex;
  std::uint64_t st_bytes;    // bytes sent
  std::uint64_t st_pdus;     // protocol data units sent
  std::uint64_t st_entries;  // search entries sent
  std::uint64_t st_refs;     // search references sent
  std::uint64_t st_ops_completed;
  std::uint64_t st_ops_initiated;
  std::uint64_t st_completed_by_op[VDS_OP_LAST];  // by operation-type index
  std::uint64_t st_initiated_by_op[VDS_OP_LAST];
};

extern StatCounters vds_counters;

static_assert(std::atomic_ref<std::uint64_t>::required_alignment <= alignof(std::uint64_t));

// The calling thread's own block, which no other thread adds to, or NULL: set when a worker
// starts an operation (conn_counter_init), left when its block is folded away.
extern constinit thread_local const StatCounters *vds_own_counters;

// Whether the figure lies in the calling thread's own block.
inline bool vds_counts_alone(const std::uint64_t &figure) {
  const StatCounters *own = vds_own_counters;
  if (own == nullptr) return false;
  const auto at = reinterpret_cast<std::uintptr_t>(&figure);
  const auto begin = reinterpret_cast<std::uintptr_t>(own);
  return at >= begin && at < begin + sizeof(StatCounters);
}

// Adds n to one figure of a block. In the thread's own block the add needs no locked
// instruction (a fence on every count of every response): nothing else writes the figure.
inline void vds_count(std::uint64_t &figure, std::uint64_t n = 1) {
  const std::atomic_ref<std::uint64_t> f(figure);
  if (vds_counts_alone(figure)) {
    f.store(f.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
  } else {
    f.fetch_add(n, std::memory_order_relaxed);
  }
}

// One figure of a block as it stands.
inline std::uint64_t vds_count_read(std::uint64_t &figure) {
  return std::atomic_ref<std::uint64_t>(figure).load(std::memory_order_relaxed);
}
