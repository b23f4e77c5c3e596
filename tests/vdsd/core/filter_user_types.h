// The attribute types the filter tests and the filter decoder's fuzz target add to the built-in
// schema, as register_at definitions: name subtypes, a domain component, integers with an
// ordering rule (one kept sorted, one a subtype), a string type with ordering but no substrings
// rule, one with no rule at all, and a numeric string (equality without an approximate rule).
// Whoever registers them marks sortedRank's values as kept sorted.
#pragma once

namespace filter_test {

inline const char *const kUserTypes[] = {
    "( 2.5.4.4 NAME ( 'sn' 'surname' ) SUP name )",
    "( 2.5.4.10 NAME ( 'o' 'organizationName' ) SUP name )",
    "( 2.5.4.11 NAME ( 'ou' 'organizationalUnitName' ) SUP name )",
    "( 0.9.2342.19200300.100.1.25 NAME ( 'dc' 'domainComponent' ) EQUALITY caseIgnoreIA5Match "
    "SUBSTR caseIgnoreIA5SubstringsMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.26 SINGLE-VALUE )",
    "( 1.3.6.1.4.1.99999.3.1 NAME 'rank' EQUALITY integerMatch ORDERING integerOrderingMatch "
    "SYNTAX 1.3.6.1.4.1.1466.115.121.1.27 )",
    "( 1.3.6.1.4.1.99999.3.2 NAME 'sortedRank' EQUALITY integerMatch "
    "ORDERING integerOrderingMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.27 )",
    "( 1.3.6.1.4.1.99999.3.3 NAME 'nickname' EQUALITY caseIgnoreMatch "
    "ORDERING caseIgnoreOrderingMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 )",
    "( 1.3.6.1.4.1.99999.3.4 NAME 'note' SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 )",
    "( 1.3.6.1.4.1.99999.3.5 NAME 'subRank' SUP rank )",
    "( 1.3.6.1.4.1.99999.3.6 NAME 'code' EQUALITY numericStringMatch "
    "SYNTAX 1.3.6.1.4.1.1466.115.121.1.36 )",
};

}  // namespace filter_test
