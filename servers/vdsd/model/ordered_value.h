// Values with index prefixes ("{0}first") of types whose values or siblings are ordered
// (X-ORDERED): validating, prettying, normalising and comparing them with the prefix handled
// apart from the rest, and keeping the values of an attribute in index order.
//
// An index prefix is a "{", a numeric string (digits and spaces) and a "}" at the start of a
// value; a brace pair around anything else stays part of the value.
#pragma once

#include "schema/registry.h"
#include "vds/ber.h"

struct Attribute;
struct AttributeDescription;
struct Entry;
struct MatchingRule;

// Validates a value with the syntax of desc's type after splitting off an index prefix: the
// validator's result, or 0 for a bare prefix when kind is 1 (a delete may name a value by its
// index alone).
int ordered_value_validate(AttributeDescription *ad, struct berval *in, int kind);
// The syntax's pretty form of the value with its prefix put back in front, in ctx: the pretty
// function's result.
int ordered_value_pretty(AttributeDescription *ad, struct berval *val, struct berval *out,
                         void *ctx);
// The normalized form by the equality normaliser of desc's type (called with mr) with the
// prefix put back in front, in ctx; a bare prefix is its own normalized form. The normaliser's
// result.
int ordered_value_normalize(vds_mask_t usage, AttributeDescription *ad, MatchingRule *mr,
                            struct berval *val, struct berval *normalized, void *ctx);

// Compares an attribute value with an asserted value. For an ordered type, numeric index
// prefixes are split off; with VDS_MR_VALUE_OF_ASSERTION_SYNTAX in flags and prefixes on both,
// differing prefix texts decide (as octet strings), and so does a bare asserted prefix.
// Otherwise the rule's match function decides, or without one a comparison by length and then
// bytes. *match gets the comparison: 0 or the match function's failure.
int ordered_value_match(int *match, AttributeDescription *ad, MatchingRule *mr, unsigned flags,
                        struct berval *v1, struct berval *v2, const char **text);

// Puts the values in ascending order of their prefixes (a stable sort; normalized values move
// alongside) and, with renumber set, renumbers them when the indexes do not run from 0 to the
// count minus 1 or there are none: 0, or 21 (invalidAttributeSyntax, values untouched) when
// prefixed and unprefixed values mix, a "{" has no "}" or an index is no number.
int ordered_value_sort(Attribute *a, int renumber);
// Rewrites every value's brace prefix (or gives it one) to "{position}", normalized values
// too. The attribute must own its values.
void ordered_value_renumber(Attribute *a);
// Adds copies of the values (nvals: their normalized twins, or NULL) to a, or to a new
// attribute of desc at the end of e's list when a is NULL, each at the position its prefix
// names (at the end without one or beyond the count), then renumbers: 0, or -1 for a malformed
// prefix (the attribute keeps its values, in index order).
int ordered_value_add(Entry *e, AttributeDescription *ad, Attribute *a, BervalArray vals,
                      BervalArray nvals);
