// The user schema of the test directories: the naming types sn, ou and dc and the object
// classes domain, organizationalUnit and person, which the server's own schema leaves to its
// configuration, and the tests' own class testPerson. Each piece is the configuration file's
// "attributetype" or "objectclass" lines; a test with entries of its own appends their
// definitions after them.
#pragma once

#include <string>

namespace vds_test {

// The types sn (surname), ou (organizationalUnitName) and dc (domainComponent).
inline constexpr char kUserAttributeTypes[] =
    "attributetype ( 2.5.4.4 NAME ( 'sn' 'surname' ) SUP name )\n"
    "attributetype ( 2.5.4.11 NAME ( 'ou' 'organizationalUnitName' ) SUP name )\n"
    "attributetype ( 0.9.2342.19200300.100.1.25 NAME ( 'dc' 'domainComponent' ) "
    "EQUALITY caseIgnoreIA5Match SUBSTR caseIgnoreIA5SubstringsMatch "
    "SYNTAX 1.3.6.1.4.1.1466.115.121.1.26 SINGLE-VALUE )\n";

// The class of a suffix named by dc.
inline constexpr char kDomainClass[] =
    "objectclass ( 0.9.2342.19200300.100.4.13 NAME 'domain' SUP top STRUCTURAL MUST dc "
    "MAY description )\n";

inline constexpr char kOrganizationalUnitClass[] =
    "objectclass ( 2.5.6.5 NAME 'organizationalUnit' SUP top STRUCTURAL MUST ou "
    "MAY ( description $ seeAlso ) )\n";

inline constexpr char kPersonClass[] =
    "objectclass ( 2.5.6.6 NAME 'person' SUP top STRUCTURAL MUST ( sn $ cn ) "
    "MAY ( userPassword $ description $ seeAlso ) )\n";

// The class of the test directories under a cn suffix, whose entries are named by cn alone
// (needing no type of the user schema).
inline constexpr char kTestPersonClass[] =
    "objectclass ( 1.3.6.1.4.1.99999.7.1 NAME 'testPerson' SUP top STRUCTURAL MUST cn "
    "MAY ( userPassword $ uid $ description ) )\n";

// The whole user schema, testPerson apart: the types, then the classes.
std::string UserSchema();

}  // namespace vds_test
