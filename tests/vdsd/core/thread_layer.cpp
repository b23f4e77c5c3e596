// The server's memory functions look up the calling thread's context: the thread layer is
// initialised once for the whole test program.
#include <gtest/gtest.h>

#include "vds/threads.h"

namespace {

class ThreadLayer : public ::testing::Environment {
 public:
  void SetUp() override { ldap_pvt_thread_initialize(); }
};

[[maybe_unused]] ::testing::Environment *const kThreadLayer =
    ::testing::AddGlobalTestEnvironment(new ThreadLayer);

}  // namespace
