// Assertion records of search filters: what the filter decoder builds from a request and the
// matching rules' value functions read.
#pragma once

#include <cstdint>

#include "vds/ber.h"

struct AttributeDescription;
struct MatchingRule;

// An attribute value assertion (equality, ordering, approximate; also compare). The value is
// normalized for the rule its use selects, or kept as sent when the description is temporary
// or the value could not be normalized.
struct AttributeAssertion {
  AttributeDescription *ava_desc;
  berval ava_value;
};

// A substrings assertion: each component normalized for the type's equality rule. An absent
// initial or final has an empty value pointer; ssa_any is NULL when there is no any part.
struct SubstringsAssertion {
  AttributeDescription *ssa_desc;
  berval ssa_initial;
  BervalArray ssa_any;
  berval ssa_final;
};

// An extensible match. The record is one block with the rule text as sent, NUL-terminated,
// behind it (mra_rule_text points there; empty when no rule was named).
struct MatchingRuleAssertion {
  AttributeDescription *mra_desc;  // the type, or empty when none was sent
  berval mra_value;                // normalized by mra_rule
  MatchingRule *mra_rule;          // the named rule, or the type's equality rule
  berval mra_rule_text;
  std::int32_t mra_dnattrs;  // the dnAttributes flag
};
