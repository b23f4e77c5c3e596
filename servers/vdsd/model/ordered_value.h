// Values with index prefixes ("{0}first") of types whose values or siblings are ordered
// (X-ORDERED): comparing such values with their prefixes taken into account.
#pragma once

struct AttributeDescription;
struct MatchingRule;
struct berval;

// Compares an attribute value with an asserted value. For an ordered type, numeric index
// prefixes are split off; with VDS_MR_VALUE_OF_ASSERTION_SYNTAX in flags and prefixes on both,
// differing prefix texts decide (as octet strings), and so does a bare asserted prefix.
// Otherwise the rule's match function decides, or without one a comparison by length and then
// bytes. *match gets the comparison: 0 or the match function's failure.
int ordered_value_match(int *match, AttributeDescription *ad, MatchingRule *mr, unsigned flags,
                        struct berval *v1, struct berval *v2, const char **text);
