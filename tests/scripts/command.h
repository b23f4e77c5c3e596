// Runs a shell command for the tests of the scripts.
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <string>
#include <utility>

namespace scripts_test {

// The command's standard output and its exit status (-1 when it did not exit normally).
inline std::pair<std::string, int> RunCommand(const std::string &command) {
  std::string text;
  int status = -1;
  if (FILE *p = popen(command.c_str(), "r")) {
    char buf[65536];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) text.append(buf, n);
    status = pclose(p);
  }
  return {text, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

}  // namespace scripts_test
