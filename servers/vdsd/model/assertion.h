// Assertion records of search filters that the matching rules' value functions read.
#pragma once

#include "vds/ber.h"

struct AttributeDescription;

// A substrings assertion: each component normalized for the type's equality rule. An absent
// initial or final has an empty value pointer; ssa_any is NULL when there is no any part.
struct SubstringsAssertion {
  AttributeDescription *ssa_desc;
  berval ssa_initial;
  BervalArray ssa_any;
  berval ssa_final;
};
