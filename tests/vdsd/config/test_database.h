// Backend types for the configuration tests: "testdb", whose databases take directives of their
// own through a table (a text, a number and a regular expression in the database's private
// record), and "onedb", a type with one suffix per database that refuses lastmod.
#pragma once

#include <regex.h>

#include <string>
#include <vector>

#include "base/config.h"
#include "core/backend.h"

namespace config_test {

// The private record of a testdb database.
struct TestDb {
  char *directory = nullptr;
  int cachesize = 0;
  bool has_pattern = false;
  regex_t pattern{};
};

BackendType *testdb_type();
BackendType *onedb_type();
TestDb *testdb_of(BackendDB *be);

// What the databases of the test types did, in order ("open dc=a", ...).
std::vector<std::string> &db_events();

}  // namespace config_test
