// Values-return filters (the matched-values control of RFC 3876): a chain of simple filter
// items that selects which values of each returned attribute are sent. The control's parser
// decodes and prints the chain and keeps it in the operation's slot for that control; the entry
// sender asks which values of an attribute list the chain selects.
#pragma once

#include <cstdint>

#include "schema/assertion.h"
#include "vds/ber.h"

struct Attribute;
struct AttributeDescription;
struct Operation;

// One item, in the operation's memory. Its kinds, undefined bit and computed outcomes are those
// of Filter (core/filter.h), without and, or and not.
struct ValuesReturnFilter {
  std::uint64_t vrf_kind;
  union {
    AttributeAssertion *vrf_ava;
    SubstringsAssertion *vrf_sub;
    AttributeDescription *vrf_desc;
    MatchingRuleAssertion *vrf_mra;
    std::int32_t vrf_outcome;
  };
  ValuesReturnFilter *vrf_link;
};

// Decodes a SEQUENCE of simple items into a chain in the operation's memory (an empty SEQUENCE
// gives an empty chain): 0, or RESULT_DISCONNECT (-1025) with *text set. Items the schema cannot
// use select nothing; names a client sends never create a lasting description.
int get_vrFilter(Operation *op, BerElement *ber, ValuesReturnFilter **vrf, const char **text);
// Frees every item of the chain with the operation's memory functions.
void vrFilter_free(Operation *op, ValuesReturnFilter *vrf);
// The chain as text in the operation's memory: "((cn=a)(sn=b))", or "No filter!" for none.
void vrFilter2bv(Operation *op, ValuesReturnFilter *vrf, struct berval *fstr);

// Applies the operation's values-return chain (its control slot) to an attribute list.
// e_flags has one row per attribute of the list, in list order, of one zeroed byte per value;
// a byte selected by an item is set to 1. The result is the last item's: 0, 2 for an item the
// schema could not resolve, or a matching error; -1 is the only failure for the caller.
int filter_matched_values(Operation *op, Attribute *a, char **e_flags);
