// Index database files asked for by many threads at once: each new file is opened once, and
// every thread gets its handle (run under ThreadSanitizer too).
#include <thread>

#include "bdb_fixture.h"

namespace bdb_test {
namespace {

using IndexFiles = BdbTest;

TEST_F(IndexFiles, ThreadsAskingForOneNewFileGetOneHandle) {
  OpenDb();
  for (int round = 0; round < 20; ++round) {
    const std::string name = "attr" + std::to_string(round);
    constexpr int kThreads = 8;
    DB *handles[kThreads] = {};
    int results[kThreads] = {};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        berval bv = Bv(name);
        results[t] = bdb_db_cache(be_, &bv, &handles[t]);
      });
    for (std::thread &t : threads) t.join();
    for (int t = 0; t < kThreads; ++t) {
      EXPECT_EQ(results[t], 0);
      EXPECT_EQ(handles[t], handles[0]) << name;
    }
  }
  EXPECT_EQ(Bi()->bi_db_count.load(), BDB_NDB + 20);
}

}  // namespace
}  // namespace bdb_test
