// The filter a search selects its candidates with: the search filter, widened so that the
// entries the search sends whatever the filter says (referral objects, as continuation
// references) are kept, and narrowed to subentries when the subentries control asks for them.
//
// Part of backends/kvt/, shared with the floors above it.
#pragma once

#include "core/filter.h"
#include "core/operation.h"
#include "model/entry.h"

// The nodes of that filter, on the caller's stack; they must outlive the filter built on them.
struct CandidateFilter {
  AttributeAssertion ref_ava;
  AttributeAssertion sub_ava;
  Filter scope_node;
  Filter ref_node;
  Filter or_node;
  Filter sub_node;
  Filter and_node;
};

// Logs the start of the candidate selection of a search below base, and gives the candidate
// filter of the operation's search filter, built on nodes; *depth (1 on entry)
// receives the nesting depth of and/or levels it needs. (|(objectClass=referral) filter) unless
// the filter is a presence of objectClass, the subentries control asks for subentries, or
// manageDSAit or domain scope is present; with subentries asked for, an and of
// (objectClass=subentry) with that. With scoped set, the filter is always an and that begins
// with a computed success node, which the candidate walk skips, so that the list the walk is
// given (the scope's IDs) is intersected with the rest instead of replaced.
Filter *candidate_filter(Operation *op, const Entry *base, CandidateFilter *nodes, bool scoped,
                         int *depth);
// Logs the end of the selection: "<family>_search_candidates: failed (rc=...)" for a non-zero
// code, else the candidates' count and bounds.
void candidates_selected(const char *family, int rc, const ID *ids);
