// A dynamic module for the loader's tests, built once per registration result: init_module
// returns TEST_MODULE_RESULT (without it the module has no init_module at all). init_module and
// term_module append a line to the file named by VDS_TEST_MODULE_LOG, so a test sees which
// entry points ran and with which arguments.
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

void note(const std::string &line) {
  const char *path = std::getenv("VDS_TEST_MODULE_LOG");
  if (path == nullptr) return;
  if (FILE *log = std::fopen(path, "a")) {
    std::fprintf(log, "%s %s\n", TEST_MODULE_NAME, line.c_str());
    std::fclose(log);
  }
}

}  // namespace

#ifdef TEST_MODULE_RESULT
extern "C" int init_module(int argc, char *argv[]) {
  std::string line = "init " + std::to_string(argc);
  for (int i = 0; i < argc; ++i) line += std::string(i == 0 ? " " : "|") + argv[i];
  note(line);
  return TEST_MODULE_RESULT;
}
#endif

extern "C" int term_module(void) {
  note("term");
  return 0;
}

// A symbol for the resolver to find.
extern "C" const char test_module_name[] = TEST_MODULE_NAME;
