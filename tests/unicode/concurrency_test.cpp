// The normaliser on several threads at once gives every thread the same normal forms: it keeps
// no state and the tables are never written.
#include <vds/unicode.h>

#include <gtest/gtest.h>

#include "support.h"

#include <string>
#include <thread>
#include <vector>

namespace {

using unicode_test::FromHex;
using unicode_test::NormalizeHex;

TEST(Concurrency, ThreadsGetTheSameNormalForms) {
  const std::vector<std::string> values = {
      "616263", "414243", "65cc81", "e284ab", "efac81", "e18480e185a1", "e38e92",
      "efb7ba", "61cc81622063cc8164", "c328", "636166c3a9"};
  const unsigned flag_sets[] = {0, UCNORM_CASEFOLD, UCNORM_APPROX};
  std::vector<std::string> expected;
  for (const auto &v : values)
    for (unsigned f : flag_sets) expected.push_back(NormalizeHex(FromHex(v), f));

  constexpr int kThreads = 4;
  constexpr int kRounds = 200;
  std::vector<int> mismatches(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRounds; r++) {
        std::size_t k = 0;
        for (const auto &v : values)
          for (unsigned f : flag_sets)
            if (NormalizeHex(FromHex(v), f) != expected[k++]) mismatches[t]++;
      }
    });
  }
  for (auto &th : threads) th.join();
  for (int t = 0; t < kThreads; t++) EXPECT_EQ(mismatches[t], 0) << "thread " << t;
}

}  // namespace
