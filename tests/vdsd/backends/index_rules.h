// The small schema made ready for the backends' index and candidate tests: index keys for its
// rules (object classes, equality and substrings of caseIgnore, integers in value order), the
// gidNumber attribute ordered by integerOrderingMatch (from the configuration tests' frame), so
// that ranges walk the equality index, and the entryDN attribute.
#pragma once

#include <gtest/gtest.h>

#include "schema/internal_schema.h"
#include "schema/matching_rule.h"
#include "schema/value_functions.h"

namespace backends_test {

inline void UseIndexRules() {
  MatchingRule *sub = mr_find("caseIgnoreSubstringsMatch");
  sub->smr_indexer = octetStringSubstringsIndexer;
  sub->smr_filter = octetStringSubstringsFilter;
  MatchingRule *oid = mr_find("objectIdentifierMatch");
  oid->smr_indexer = octetStringIndexer;
  oid->smr_filter = octetStringFilter;
  MatchingRule *integer = mr_find("integerMatch");
  integer->smr_indexer = integerIndexer;
  integer->smr_filter = integerFilter;
  ASSERT_EQ(register_at("( 1.3.6.1.1.1.1.1 NAME 'gidNumber' EQUALITY integerMatch ORDERING "
                        "integerOrderingMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.27 )",
                        nullptr, 0),
            0);
  ASSERT_EQ(register_at("( 1.3.6.1.1.20 NAME 'entryDN' EQUALITY distinguishedNameMatch "
                        "SYNTAX 1.3.6.1.4.1.1466.115.121.1.12 SINGLE-VALUE "
                        "NO-USER-MODIFICATION USAGE directoryOperation )",
                        &vds_schema.si_ad_entryDN, 0),
            0);
}

}  // namespace backends_test
