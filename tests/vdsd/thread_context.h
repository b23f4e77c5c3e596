// A thread's context in tests: every free key of it taken for a scope (as a thread that has
// read many databases finds it), and a body run in the one worker of a pool of its own, whose
// context is fresh.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <vector>

#include "vds/threads.h"

namespace vds_test {

// Every free key of the context, each taken by a stand-in until the scope ends.
class KeysTaken {
 public:
  explicit KeysTaken(ThreadContext *ctx) : ctx_(ctx) {
    static char stand_ins[LDAP_PVT_THREAD_CONTEXT_KEYS];
    for (char &key : stand_ins) {
      if (ldap_pvt_thread_pool_setkey(ctx, &key, &key, nullptr, nullptr, nullptr) != 0) break;
      taken_.push_back(&key);
    }
  }
  ~KeysTaken() {
    for (void *key : taken_)
      ldap_pvt_thread_pool_setkey(ctx_, key, nullptr, nullptr, nullptr, nullptr);
  }
  KeysTaken(const KeysTaken &) = delete;
  KeysTaken &operator=(const KeysTaken &) = delete;
  bool empty() const { return taken_.empty(); }

 private:
  ThreadContext *ctx_;
  std::vector<void *> taken_;
};

// Makes *pool with one worker and runs body there with the worker's context while this thread
// waits: that context, which lasts until the caller destroys *pool (null when the run failed).
inline ThreadContext *RunInWorker(ldap_pvt_thread_pool_t *pool,
                                  const std::function<void(ThreadContext *)> &body) {
  EXPECT_EQ(ldap_pvt_thread_pool_init(pool, 1, 0), 0);
  struct Job {
    const std::function<void(ThreadContext *)> *body;
    ThreadContext *ctx;
    std::promise<void> done;
  } job{&body, nullptr, {}};
  const auto run = [](ThreadContext *ctx, void *arg) -> void * {
    auto *j = static_cast<Job *>(arg);
    j->ctx = ctx;
    (*j->body)(ctx);
    j->done.set_value();
    return nullptr;
  };
  if (ldap_pvt_thread_pool_submit(pool, run, &job) != 0) {
    ADD_FAILURE() << "the pool took no task";
    return nullptr;
  }
  job.done.get_future().wait();
  return job.ctx;
}

}  // namespace vds_test
