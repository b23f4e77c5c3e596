// Value-level helpers beside the attribute operations: preparing an asserted value for
// matching, finding a value in a bare array, and the value sort with duplicate detection.
#pragma once

#include <cstdint>

#include "schema/matching_rule.h"
#include "schema/registry.h"
#include "vds/ber.h"

struct Attribute;
struct AttributeDescription;
struct Modification;

// The usage with which a lookup normalises the value it looks for: its match flags without the
// two already-normalized bits and without the bits above 0xfff.
inline vds_mask_t vds_lookup_usage(unsigned flags) {
  return flags &
         ~static_cast<unsigned>(VDS_MR_ASSERTED_VALUE_NORMALIZED_MATCH |
                                VDS_MR_ATTRIBUTE_VALUE_NORMALIZED_MATCH) &
         0xfffu;
}

// Checks an asserted value against the rule's assertion syntax and normalises it for matching
// with the rule (desc may be NULL): 0 with *out allocated in ctx, or 18 (inappropriateMatching)
// or 21 (invalidAttributeSyntax) with *text set to a fixed message.
int asserted_value_validate_normalize(AttributeDescription *ad, MatchingRule *mr, vds_mask_t usage,
                                      struct berval *in, struct berval *out, const char **text,
                                      void *ctx);

// Looks the value up in an array of normalized values (flags must carry
// VDS_MR_ATTRIBUTE_VALUE_NORMALIZED_MATCH) with the equality rule of desc's type: 0 found,
// 16 absent, 18 no equality rule or match function, 21 the value fails normalisation, or the
// match function's failure.
int value_find_ex(AttributeDescription *ad, unsigned flags, BervalArray vals, struct berval *val,
                  void *ctx);

// Sorts the values of an attribute (or of any record with the same four leading fields, given
// here as those fields) and checks them for duplicates: 0; 20 (typeOrValueExists) with *dup the
// input position of a value equal to another; or the result of the last comparison when it
// failed. The sort key is the normalized array when set and apart from the values, else the
// values; only types with the
// sorted-values flag have their arrays reordered, the others are only checked. Comparisons get
// text; the temporary arrays live in ctx.
int vds_sort_vals(Attribute *a, const char **text, int *dup, void *ctx);
int vds_sort_vals(Modification *ml, const char **text, int *dup, void *ctx);
int vds_sort_value_arrays(AttributeDescription *ad, BervalArray values, BervalArray normalized,
                          std::uint32_t numvals, const char **text, int *dup, void *ctx);
