// Capturing what the server's debug-line writer prints.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "base/log.h"

namespace vds_test {

// What the debug output received while fn ran with every level enabled.
template <class Fn>
std::string Logged(Fn fn) {
  const int saved = vds_debug;
  vds_debug = VDS_LOG_ANY;
  ::testing::internal::CaptureStderr();
  fn();
  std::string out = ::testing::internal::GetCapturedStderr();
  vds_debug = saved;
  return out;
}

}  // namespace vds_test
