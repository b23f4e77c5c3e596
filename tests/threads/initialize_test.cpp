// Start and stop of the thread machinery: once per process.
#include <gtest/gtest.h>

#include "vds/threads.h"

namespace {

TEST(ThreadInitialize, OnlyTheFirstCallStartsTheLayer) {
  EXPECT_EQ(ldap_pvt_thread_initialize(), 0);
  // The main thread's context belongs to the thread that started the layer.
  EXPECT_TRUE(pthread_equal(ldap_pvt_thread_pool_tid(ldap_pvt_thread_pool_context()),
                            ldap_pvt_thread_self()));
  EXPECT_EQ(ldap_pvt_thread_initialize(), -1);
  EXPECT_EQ(ldap_pvt_thread_destroy(), 0);
  EXPECT_EQ(ldap_pvt_thread_initialize(), -1);
}

}  // namespace
