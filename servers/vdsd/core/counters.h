// Statistics blocks: the global block vds_counters and one block per worker thread, chained
// behind it and folded into it when the thread ends. The figures are added to with relaxed
// atomic adds (vds_count), so that a sender counts without a lock and no add is lost where
// several threads share a block (the global one); st_mutex guards the chain and the fold.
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

// Adds n to one figure of a block.
inline void vds_count(std::uint64_t &figure, std::uint64_t n = 1) {
  std::atomic_ref<std::uint64_t>(figure).fetch_add(n, std::memory_order_relaxed);
}

// One figure of a block as it stands.
inline std::uint64_t vds_count_read(std::uint64_t &figure) {
  return std::atomic_ref<std::uint64_t>(figure).load(std::memory_order_relaxed);
}
