/*
 * Joins the directives of one database into a text whose %DIR% the server fixture fills in later.
 */
#include "database_lines.h"

namespace vds_test {

std::string DatabaseLines(const std::string &type, const std::string &suffix,
                          const std::string &subdir) {
  return "database " + type + "\nsuffix " + suffix + "\ndirectory %DIR%/" + subdir +
         "\nrootdn cn=admin," + suffix + "\nrootpw secret\n";
}

}  // namespace vds_test
