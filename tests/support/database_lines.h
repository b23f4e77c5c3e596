// The directives of the database most test configurations serve: one of the type for the
// suffix, its files in a subdirectory of the server's directory (which the test makes), whose
// root DN cn=admin,SUFFIX binds with the password "secret".
#pragma once

#include <string>

namespace vds_test {

// "database TYPE", "suffix SUFFIX", "directory %DIR%/SUBDIR", "rootdn cn=admin,SUFFIX" and
// "rootpw secret", a line each; a test's further lines for the database follow them.
std::string DatabaseLines(const std::string &type, const std::string &suffix,
                          const std::string &subdir = "db");

}  // namespace vds_test
