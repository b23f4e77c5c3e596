// The kvt database that the program tests of this folder run the real server on: the schema
// of its entries (a domain and persons), the database for dc=example,dc=com in the server's
// directory "db" (which the test makes), whose root DN binds with "secret", and that anyone
// may read.
#pragma once

#include <string>

#include "database_lines.h"
#include "user_schema.h"

namespace example_directory {

inline const std::string kSuffix = "dc=example,dc=com";
inline const std::string kRoot = "cn=admin,dc=example,dc=com";

// The configuration, with the database directives and access rules given put before the rule
// that lets anyone read.
inline std::string Config(const std::string &more = "") {
  return vds_test::UserSchema() + vds_test::DatabaseLines("kvt", kSuffix) + more +
         "access to * by * read\n";
}

}  // namespace example_directory
