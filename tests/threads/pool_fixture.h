// Helpers for the worker pool tests: tasks written as lambdas, a gate that holds tasks until
// the test opens it, and bounded waits for a pool figure.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <condition_variable>
#include <thread>

#include "vds/threads.h"

namespace pool_test {

using TaskBody = std::function<void(ThreadContext *)>;

// Runs the TaskBody its argument points at.
inline void *RunBody(ThreadContext *ctx, void *arg) {
  (*static_cast<TaskBody *>(arg))(ctx);
  return nullptr;
}

// Tasks wait at the gate until it opens; the test can wait for a number of arrivals.
class Gate {
 public:
  void Pass() {
    std::unique_lock lock(mutex_);
    arrived_++;
    cond_.notify_all();
    cond_.wait(lock, [&] { return open_; });
  }
  void Open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    cond_.notify_all();
  }
  bool AwaitArrivals(int count) {
    std::unique_lock lock(mutex_);
    return cond_.wait_for(lock, std::chrono::seconds(20), [&] { return arrived_ >= count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cond_;
  int arrived_ = 0;
  bool open_ = false;
};

// Waits (at most 20 seconds, polling) until `done` holds; false on time-out.
inline bool Eventually(const std::function<bool()> &done) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A pool figure; the query must succeed.
inline int QueryPool(ldap_pvt_thread_pool_t *pool, int param) {
  int value = -12345;
  EXPECT_EQ(ldap_pvt_thread_pool_query(pool, param, &value), 0) << "code " << param;
  return value;
}

// True once every task has finished and no thread is starting.
inline bool PoolDrained(ldap_pvt_thread_pool_t *pool) {
  return QueryPool(pool, LDAP_PVT_THREAD_POOL_PARAM_BACKLOAD) == 0 &&
         QueryPool(pool, LDAP_PVT_THREAD_POOL_PARAM_STARTING) == 0;
}

class PoolTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (pool_ != nullptr) {
      EXPECT_EQ(ldap_pvt_thread_pool_destroy(&pool_, 1), 0);
    }
  }

  void Init(int max_threads, int max_pending = 0) {
    ASSERT_EQ(ldap_pvt_thread_pool_init(&pool_, max_threads, max_pending), 0);
    ASSERT_NE(pool_, nullptr);
  }

  // Keeps the body alive for the test's whole run and submits it.
  int Submit(TaskBody body) {
    bodies_.push_back(std::move(body));
    return ldap_pvt_thread_pool_submit(&pool_, RunBody, &bodies_.back());
  }

  int Query(int param) { return QueryPool(&pool_, param); }

  std::string State() {
    const char *text = nullptr;
    EXPECT_EQ(ldap_pvt_thread_pool_query(&pool_, LDAP_PVT_THREAD_POOL_PARAM_STATE, &text), 0);
    return text != nullptr ? text : "";
  }

  bool Drained() { return PoolDrained(&pool_); }

  ldap_pvt_thread_pool_t pool_ = nullptr;
  std::deque<TaskBody> bodies_;
};

}  // namespace pool_test
