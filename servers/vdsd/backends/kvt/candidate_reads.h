// The reads a filter's candidate list is made of, as each database family gives them: the
// attribute indices, the DN look-ups of entryDN assertions, and what "all IDs" is. One walk over
// the filter (filter_candidates.cpp) turns any filter into candidates on any of them, so that
// the kvt backend and the Berkeley DB backends select candidates by the same rules.
//
// A reads object serves one candidate selection of one operation, in the transaction it was
// made with. Its codes are its library's.
//
// Part of backends/kvt/, shared with the floors above it.
#pragma once

#include <cstdint>

#include "core/filter.h"
#include "core/operation.h"
#include "model/entry.h"

class CandidateReads {
 public:
  virtual ~CandidateReads() = default;

  // "kvt" or "bdb": how the log lines of the walk begin.
  virtual const char *name() const = 0;
  // The highest ID of the all-IDs range: NOID, or the highest ID in use at the moment.
  virtual ID last_id() const = 0;
  virtual bool not_found(int rc) const = 0;
  // A code that ends the walk at once and passes up unchanged through every and and or (a lock
  // conflict that the search settles by selecting again or answering busy).
  virtual bool ends_walk(int) const { return false; }

  // Chooses the index that serves the filter choice (0x87, 0xA3, 0xA4, 0xA8) on the
  // description for the key reads that follow: 0 with its mask and key prefix, 18 when no
  // index serves it, or another code.
  virtual int index_param(AttributeDescription *desc, int ftype, std::uint64_t *mask,
                          berval *prefix) = 0;
  // The IDs under one exact key of the chosen index: 0, not found, or a code.
  virtual int key_read(berval *key, ID *ids) = 0;
  // The IDs under the next key of a range walk (kind 0xA5: keys at or above key; 0xA6: at or
  // below) of the chosen index, whose cursor the reads keep between calls: 0, not found once
  // the range is exhausted, or a code. A read that does not answer 0 has ended the walk.
  virtual int range_read(berval *key, ID *ids, int kind) = 0;
  // Ends a range walk that was stopped early.
  virtual void range_end() = 0;

  // The IDs of an equality assertion's keys in the index index_param chose for it (its mask
  // and prefix), as these reads remember them: true with the list in ids. Reads that follow
  // their family's writes may remember what equality_keep gave them; by default none is.
  virtual bool equality_kept(const AttributeAssertion *, std::uint64_t, const berval &, ID *) {
    return false;
  }
  // What the assertion's keys gave in that index (read whole, with no failure).
  virtual void equality_keep(const AttributeAssertion *, std::uint64_t, const berval &,
                             const ID *) {}

  // The ID of the entry of the normalized DN: 0, not found, or a code.
  virtual int dn_id(berval *ndn, ID *id) = 0;
  // The IDs of the existing superiors of the normalized DN (below the root) into ids, empty on
  // entry: 0, or a code with ids to be taken as all IDs.
  virtual int dn_superiors(berval *ndn, ID *ids) = 0;
  // Whether scope assertions on entryDN (dnSubtreeMatch, dnOneLevelMatch,
  // dnSubordinateMatch) are read from the DN index (else all IDs stand for them, and a
  // DN-relative rule without a rule of its own here is served as an exact DN; with scopes read,
  // all IDs stand for such a rule).
  virtual bool reads_dn_scopes() const = 0;
  // The IDs of the scope of the entry of the normalized DN into ids, empty on entry (scope 1:
  // its children; 2 and 3: its subtree, itself included), with stack (two lists of
  // IDL_MEM_SIZE IDs) for scratch: 0, not found (ids left empty), or a code.
  virtual int dn_scope(berval *ndn, int scope, ID *ids, ID *stack) = 0;
};

// Fills ids (IDL_MEM_SIZE elements) with a superset of the IDs of the entries that can match
// the filter: tmp is a scratch list and stack a row of further lists, one per nesting level of
// and/or (and two more for a DN scope read). Whatever no index serves, or fails to be read,
// gives all IDs. 0; not found for an entryDN equality on a DN that is not there (the list is
// then empty); a code that ends the walk, as it came; another code when a read failed (the
// list is all IDs there).
int filter_candidates(Operation *op, CandidateReads &reads, Filter *f, ID *ids, ID *tmp,
                      ID *stack);
