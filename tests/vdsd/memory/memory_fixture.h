// A fresh operation memory in the calling thread's context for each test, released afterwards.
#pragma once

#include <gtest/gtest.h>

#include "base/log.h"
#include "base/run_mode.h"
#include "memory/memory.h"
#include "vds/threads.h"

class OperationMemoryTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ldap_pvt_thread_initialize(); }

  void SetUp() override {
    vdsMode = VDS_SERVER_MODE;
    vds_debug = 0;
    ctx_ = ldap_pvt_thread_pool_context();
  }

  void TearDown() override {
    // Releases the memory context kept in the thread context, area and all.
    ldap_pvt_thread_pool_context_reset(ctx_);
    vdsMode = 0;
    vds_debug = 0;
  }

  void *Create(ber_len_t size, int stack = 1, int fresh = 1) {
    return vds_sl_mem_create(size, stack, ctx_, fresh);
  }

  static char *C(void *p) { return static_cast<char *>(p); }

  ThreadContext *ctx_ = nullptr;
};
