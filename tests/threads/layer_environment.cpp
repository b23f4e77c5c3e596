// Starts the thread layer once for a whole test program and stops it at the end.
#include <gtest/gtest.h>

#include "vds/threads.h"

namespace {

class ThreadLayerEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { ASSERT_EQ(ldap_pvt_thread_initialize(), 0); }
  void TearDown() override { EXPECT_EQ(ldap_pvt_thread_destroy(), 0); }
};

const auto *const environment =
    ::testing::AddGlobalTestEnvironment(new ThreadLayerEnvironment);

}  // namespace
