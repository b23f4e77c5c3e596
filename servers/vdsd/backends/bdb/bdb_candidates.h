// The Berkeley DB backends' filter candidates and the candidates of a search's scope.
//
// Part of backends/bdb/.
#pragma once

#include <atomic>

#include "backends/bdb/bdb_cache.h"

class BdbStore;

// Fills ids (IDL_MEM_SIZE elements) with a superset of the IDs of the entries that can match
// the filter, as the kvt backend selects them (kvt_filter_candidates), on the attribute indices
// and the DN index of a bdb or hdb database read in txn; all IDs reach the highest ID in use.
// An entryDN scope assertion reads the DN index's scope list. 0; DB_NOTFOUND for an entryDN
// equality on a DN that is not there; DB_LOCK_DEADLOCK from any read, passed up at once
// (the list is then unfinished); another code when a read failed (the list is all IDs there).
int bdb_filter_candidates(Operation *op, DB_TXN *txn, Filter *f, ID *ids, ID *tmp, ID *stack);

// The candidates of a one-level, subtree or children search below base (the base's ID,
// normalized DN and cache node in e_private; the root entry for an empty base) into ids
// (IDL_MEM_SIZE elements): the scope's IDs from the DN index intersected with the candidates of
// the search filter, of which referral objects (sent as continuation references) and, when
// the subentries control asks for them, only subentries are kept. Read in the store's
// transaction; a lock conflict selects again in a renewed reader transaction, except inside an
// operation with an op info of the database, where a deadlock is left in its oi_error and
// answered LDAP_BUSY. 0, LDAP_BUSY, DB_NOTFOUND (an empty scope) or the failed read's code.
int bdb_search_candidates(Operation *op, BdbStore &store, Entry *base, ID *ids);

// A test hook: while runs is above 0, the key read numbered at (1: the first) of each
// candidate selection answers code instead of reading, and runs counts down by one per
// selection so hit.
struct BdbCandidateReadFault {
  std::atomic<int> code{0};
  std::atomic<int> at{0};
  std::atomic<int> runs{0};
};
extern BdbCandidateReadFault bdb_candidate_read_fault;
