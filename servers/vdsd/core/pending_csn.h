// The CSNs of updates still running, queued per database in the order they were taken.
// Generation, commit and graduation of CSNs work on this queue; the database framework makes
// the queue when a database opens and frees what is left of it when the database goes.
//
// Part of core/. Includes only the BER library; any part of the server may include it.
#pragma once

#include <cstdint>

#include "vds/ber.h"

inline constexpr std::int64_t VDS_CSN_PENDING = 1;
inline constexpr std::int64_t VDS_CSN_COMMIT = 2;

// One queued CSN, heap-allocated and zeroed; it owns its text.
struct PendingCsn {
  berval ce_csn;
  int ce_sid;               // server id parsed from the CSN, -1 when malformed
  std::uint64_t ce_opid;    // the operation that took it
  std::uint64_t ce_connid;  // that operation's connection
  std::int64_t ce_state;    // VDS_CSN_PENDING or VDS_CSN_COMMIT
  PendingCsn *ce_next;      // next element
  PendingCsn **ce_prev;     // the link that points at this element
};

// The queue head: the first element and the address of the last link.
struct PendingCsnQueue {
  PendingCsn *pcq_first;
  PendingCsn **pcq_last;
};
