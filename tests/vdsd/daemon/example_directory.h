// The kvt database that the program tests of this folder run the real server on: the schema
// of its entries (a domain and persons), the database for dc=example,dc=com in the server's
// directory "db" (which the test makes), whose root DN binds with "secret", and that anyone
// may read.
#pragma once

#include <string>

namespace example_directory {

inline const std::string kSuffix = "dc=example,dc=com";
inline const std::string kRoot = "cn=admin,dc=example,dc=com";

// The configuration, with the database directives and access rules given put before the rule
// that lets anyone read.
inline std::string Config(const std::string &more = "") {
  return "attributetype ( 2.5.4.4 NAME ( 'sn' 'surname' ) SUP name )\n"
         "attributetype ( 0.9.2342.19200300.100.1.25 NAME ( 'dc' 'domainComponent' ) "
         "EQUALITY caseIgnoreIA5Match SYNTAX 1.3.6.1.4.1.1466.115.121.1.26 SINGLE-VALUE )\n"
         "objectclass ( 0.9.2342.19200300.100.4.13 NAME 'domain' SUP top STRUCTURAL MUST dc "
         "MAY description )\n"
         "objectclass ( 2.5.6.6 NAME 'person' SUP top STRUCTURAL MUST ( sn $ cn ) "
         "MAY ( userPassword $ description ) )\n"
         "database kvt\n"
         "suffix " + kSuffix + "\n"
         "directory %DIR%/db\n"
         "rootdn " + kRoot + "\n"
         "rootpw secret\n" +
         more + "access to * by * read\n";
}

}  // namespace example_directory
