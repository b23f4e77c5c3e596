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

struct Operation;

// ---- CSN generation and the commit rule ------------------------------------------------------
// Every function reaches the queue of the operation's database through be_self, so walk copies
// of overlay stacks work too. Only be_pending_csn_mutex is held while the queue changes.

// Writes a new CSN of this server into csn, whose length brings the buffer size (at least
// LDAP_PVT_CSNSTR_BUFSIZE), and sets the length to the text's; with queue set the CSN is also
// queued for the operation. 0, or 80 without a berval or when the buffer is too small.
int vds_get_csn(Operation *op, berval *csn, int queue);
// Queues a copy of the CSN as the operation's pending CSN and makes the operation's o_csn a
// copy of it in the operation's memory.
void vds_queue_csn(Operation *op, berval *csn);
// Marks the operation's queued CSN committed (*found 1 when it had one) and answers, in maxcsn,
// the newest committed CSN of the operation's server id queued before any pending CSN of that
// id; an empty text when there is none. maxcsn and found may be none.
void vds_get_commit_csn(Operation *op, berval *maxcsn, int *found);
// Sets the operation's queued CSN back to pending.
void vds_rewind_commit_csn(Operation *op);
// Removes the operation's queued CSN; its o_csn stays.
void vds_graduate_commit_csn(Operation *op);
