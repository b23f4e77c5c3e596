// The system log's queue: lines come out whole and in order, over many turns of a small ring
// with lines of every length (the room at the ring's end skipped); a full queue refuses lines
// until the reader releases some; a line read but not released keeps its room; callers on
// several threads at once lose no line the queue took and keep each one's order.
#include "base/system_log_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr std::size_t kRing = 4096;

std::string Text(std::size_t n, int seed) {
  std::string text(n, ' ');
  for (std::size_t i = 0; i < n; ++i) text[i] = static_cast<char>('a' + (seed + i) % 26);
  return text;
}

bool Put(SystemLogQueue &q, int priority, std::int64_t when, const std::string &text) {
  return q.put(priority, when, text.data(), text.size());
}

TEST(SystemLogQueue, LinesOfEveryLengthComeOutWholeAndInOrderOverManyTurns) {
  SystemLogQueue q(kRing);
  int put = 0, read = 0;
  // Lengths 0 to 300 in an order that lands lines on every offset near the ring's end.
  for (int round = 0; round < 400; ++round) {
    const int batch = 1 + round % 7;
    for (int i = 0; i < batch; ++i, ++put) {
      const std::size_t len = static_cast<std::size_t>((put * 37) % 301);
      ASSERT_TRUE(Put(q, put % 8, 1000 + put, Text(len, put))) << "line " << put;
    }
    SystemLogQueue::Line line;
    while (q.next(line)) {
      const std::size_t len = static_cast<std::size_t>((read * 37) % 301);
      ASSERT_EQ(line.priority, read % 8) << "line " << read;
      ASSERT_EQ(line.when, 1000 + read) << "line " << read;
      ASSERT_EQ(std::string(line.text, line.len), Text(len, read)) << "line " << read;
      ++read;
    }
    q.release(q.position());
    ASSERT_EQ(read, put);
    ASSERT_TRUE(q.empty());
    ASSERT_EQ(q.used(), 0u);
  }
}

TEST(SystemLogQueue, AFullQueueRefusesLinesUntilTheReaderReleasesThem) {
  SystemLogQueue q(kRing);
  const std::string text = Text(100, 0);  // 128 bytes a line with its own 16
  int taken = 0;
  while (Put(q, 0, 0, text)) ++taken;
  EXPECT_EQ(taken, static_cast<int>(kRing / 128));
  EXPECT_FALSE(q.empty());

  // Read but not released: the room stays taken.
  SystemLogQueue::Line line;
  ASSERT_TRUE(q.next(line));
  const std::uint64_t after_first = q.position();
  ASSERT_TRUE(q.next(line));
  EXPECT_FALSE(Put(q, 0, 0, text));

  // Released up to the first line: room for exactly one.
  q.release(after_first);
  EXPECT_TRUE(Put(q, 1, 0, text));
  EXPECT_FALSE(Put(q, 1, 0, text));

  // A line longer than half the ring never fits.
  q.release(q.position());
  while (q.next(line)) {
  }
  q.release(q.position());
  EXPECT_TRUE(q.empty());
  EXPECT_FALSE(Put(q, 0, 0, Text(kRing / 2, 0)));
  EXPECT_TRUE(Put(q, 0, 0, Text(kRing / 2 - 16, 0)));
}

TEST(SystemLogQueue, CallersOnManyThreadsLoseNoTakenLineAndKeepTheirOrder) {
  SystemLogQueue q(16 * 1024);
  constexpr int kThreads = 4;
  constexpr int kLines = 20000;
  std::atomic<int> done{0};
  std::vector<int> taken(kThreads, 0);
  std::vector<std::thread> callers;
  for (int t = 0; t < kThreads; ++t) {
    callers.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) {
        char text[64];
        const int n =
            std::snprintf(text, sizeof text, "%d %d %s", t, i, i % 3 == 0 ? "x" : "longer");
        if (q.put(t, i, text, static_cast<std::size_t>(n))) ++taken[static_cast<std::size_t>(t)];
      }
      done.fetch_add(1);
    });
  }
  std::vector<int> last(kThreads, -1);
  std::vector<int> seen(kThreads, 0);
  SystemLogQueue::Line line;
  for (;;) {
    const bool finished = done.load() == kThreads;
    while (q.next(line)) {
      int t = -1, i = -1;
      ASSERT_EQ(std::sscanf(std::string(line.text, line.len).c_str(), "%d %d", &t, &i), 2);
      ASSERT_EQ(line.priority, t);
      ASSERT_EQ(line.when, i);
      ASSERT_GT(i, last[static_cast<std::size_t>(t)]) << "caller " << t;
      last[static_cast<std::size_t>(t)] = i;
      ++seen[static_cast<std::size_t>(t)];
    }
    q.release(q.position());
    if (finished && q.empty()) break;
  }
  for (auto &c : callers) c.join();
  EXPECT_EQ(seen, taken);
}

}  // namespace
