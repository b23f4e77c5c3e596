// Runs a program to its end as a separate process, with its standard input fed from a text and
// its standard output and error caught apart: for the tests of the program's own command lines.
#pragma once

#include <string>
#include <vector>

namespace vds_test {

struct Ran {
  int status;  // exit status, 128 + signal, or -1 when it did not end in time
  std::string out;
  std::string err;
};

// The environment with the extra "NAME=value" entries, which replace entries of the same name.
std::vector<std::string> Environment(const std::vector<std::string> &extra);

// Runs the program (path) as argv0 with the arguments, in the directory and with the extra
// environment entries, until it ends; standard input is the text given (empty: at its end at
// once). The pipes end when it and any child it detached have let go of them.
Ran RunProgram(const std::string &path, const std::string &argv0,
               const std::vector<std::string> &args, const std::string &dir = "",
               const std::vector<std::string> &extra_env = {}, const std::string &input = "");

}  // namespace vds_test
