// The reader table used by the threads of one process: the reader limit and slot reuse.
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "internal.h"
#include "kvt_fixture.h"

using namespace kvttest;

namespace {

unsigned slots_in_use(KvtEnvHandle *env) { return env->me_txns->mti_numreaders; }

// A thread that begins a read transaction and holds it until told to end.
class Reader {
 public:
  explicit Reader(KvtEnvHandle *env) : thread_([this, env] { run(env); }) {
    std::unique_lock<std::mutex> lock(m_);
    cv_.wait(lock, [this] { return started_; });
  }
  ~Reader() { finish(); }
  int result() const { return rc_; }
  void finish() {
    {
      std::lock_guard<std::mutex> lock(m_);
      stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void run(KvtEnvHandle *env) {
    KvtTxnHandle *txn = nullptr;
    int rc = kvt_txn_begin(env, nullptr, KVT_READ_ONLY, &txn);
    std::unique_lock<std::mutex> lock(m_);
    rc_ = rc;
    started_ = true;
    cv_.notify_all();
    cv_.wait(lock, [this] { return stop_; });
    kvt_txn_abort(txn);
  }
  std::mutex m_;
  std::condition_variable cv_;
  bool started_ = false, stop_ = false;
  int rc_ = -1;
  std::thread thread_;
};

TEST(ReaderTable, ReaderLimitAndSlotReuseAfterAThreadEnds) {
  TempDir dir;
  Env env;
  ASSERT_EQ(kvt_env_set_maxreaders(env, 4), 0);
  ASSERT_EQ(env.open(dir.path()), 0);
  std::vector<std::unique_ptr<Reader>> readers;
  for (int i = 0; i < 4; i++) {
    readers.push_back(std::make_unique<Reader>(env));
    EXPECT_EQ(readers.back()->result(), 0);
  }
  {
    Reader extra(env);
    EXPECT_EQ(extra.result(), KVT_READERS_FULL);
    EXPECT_STREQ(kvt_strerror(extra.result()),
                 "KVT_READERS_FULL: Environment maxreaders limit reached");
  }
  readers[1]->finish(); // the thread ends and gives its slot back
  Reader again(env);
  EXPECT_EQ(again.result(), 0);
  EXPECT_EQ(slots_in_use(env), 4u);
}

} // namespace
