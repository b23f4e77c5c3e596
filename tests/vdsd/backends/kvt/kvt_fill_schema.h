// The schema of the directory the kvt filler generates (units, people with test accounts), as
// configuration-file lines for the servers that serve it: the user schema and the accounts'
// types and classes.
#pragma once

#include <string>

#include "user_schema.h"

inline std::string KvtFillSchema() {
  return vds_test::UserSchema() +
         "attributetype ( 0.9.2342.19200300.100.1.3 NAME 'mail' EQUALITY caseIgnoreIA5Match "
         "SUBSTR caseIgnoreIA5SubstringsMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.26 )\n"
         "attributetype ( 2.16.840.1.113730.3.1.3 NAME 'employeeNumber' EQUALITY caseIgnoreMatch "
         "SUBSTR caseIgnoreSubstringsMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 SINGLE-VALUE )\n"
         "objectclass ( 1.3.6.1.4.1.1466.344 NAME 'dcObject' SUP top AUXILIARY MUST dc )\n"
         "objectclass ( 1.3.6.1.4.1.99999.42.1 NAME 'testAccount' SUP person STRUCTURAL MUST uid "
         "MAY ( mail $ uidNumber $ gidNumber $ employeeNumber ) )\n";
}
