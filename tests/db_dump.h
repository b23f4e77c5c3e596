// What Berkeley DB's own dump tool (its path in DB_DUMP_PATH, given by the test's build) prints
// of a database file of an environment: the stored records seen from outside.
#pragma once

#include <cstdio>
#include <string>

namespace vds_test {

// The printable dump of the file of the environment in dir (the tool's messages included).
inline std::string DbDump(const std::string &dir, const std::string &file) {
  const std::string cmd = std::string(DB_DUMP_PATH) + " -p -h " + dir + " " + file + " 2>&1";
  std::string out;
  if (FILE *p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    for (std::size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    pclose(p);
  }
  return out;
}

}  // namespace vds_test
