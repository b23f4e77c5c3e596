// The library's consistency walk of an environment's latest committed state, as the tests use
// it: empty when the state is consistent, else the description of the first fault found. The
// tests that use it also read the store's records, whose private header comes with it.
#pragma once

#include <string>

#include "internal.h"

namespace kvttest {

inline std::string check_env(KvtEnvHandle *env) {
  char fault[512];
  int rc = kvt_env_check(env, fault, sizeof(fault));
  if (rc == 0) return fault[0] ? "consistent, with a fault text: " + std::string(fault) : "";
  return std::string(fault).empty() ? "check failed without a text: " + std::to_string(rc) : fault;
}

} // namespace kvttest
