// Version-1 UUIDs, the text form of 16-byte UUIDs, and the entropy source.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <sys/time.h>
#include <thread>
#include <vector>

#include "vds/util.h"

namespace {

// Checks generated UUIDs by cutting fields out of their text form, then the formatting of given
// bytes and the entropy source. TimestampOf rebuilds the timestamp, whose lowest part comes first
// in the text. The sequence number is shared by the whole process, so the tests compare successive
// values and do not expect a particular start.
uint64_t TimestampOf(const std::string &u) {
  uint64_t low = std::stoull(u.substr(0, 8), nullptr, 16);
  uint64_t mid = std::stoull(u.substr(9, 4), nullptr, 16);
  // The first digit of this group is the version, so the mask keeps only the 12 timestamp bits
  // below it.
  uint64_t high = std::stoull(u.substr(14, 4), nullptr, 16) & 0x0fff;
  return high << 48 | mid << 32 | low;
}

TEST(Uuidstr, LayoutVersionVariantAndNode) {
  char buf[37];
  ASSERT_EQ(lutil_uuidstr(buf, sizeof buf), 36u);
  std::string u = buf;
  ASSERT_EQ(u.size(), 36u);
  for (size_t i : {8u, 13u, 18u, 23u}) EXPECT_EQ(u[i], '-');
  EXPECT_EQ(u[14], '1') << "version 1";
  EXPECT_TRUE(u[19] == '8' || u[19] == '9') << "variant bits 10, next bit 0";
  // The node is the process's own, with the multicast bit set.
  const unsigned char *node = lutil_eaddr();
  EXPECT_EQ(node[0] & 1, 1);
  char node_text[13];
  snprintf(node_text, sizeof node_text, "%02x%02x%02x%02x%02x%02x", node[0], node[1], node[2],
           node[3], node[4], node[5]);
  EXPECT_EQ(u.substr(24), node_text);
}

TEST(Uuidstr, TimestampIsTheCurrentTime) {
  struct timeval before, after;
  gettimeofday(&before, nullptr);
  char buf[37];
  lutil_uuidstr(buf, sizeof buf);
  gettimeofday(&after, nullptr);
  uint64_t t = TimestampOf(buf);
  auto units = [](const timeval &tv) {
    // Version-1 timestamps count 100 ns steps, so seconds are multiplied by 10^7 and microseconds
    // by 10. The constant shifts the origin from 1970 to the one UUIDs use.
    return uint64_t(tv.tv_sec) * 10000000 + uint64_t(tv.tv_usec) * 10 + 0x01B21DD213814000ULL;
  };
  EXPECT_GE(t, units(before));
  EXPECT_LE(t, units(after));
}

TEST(Uuidstr, ShortBufferGetsACutTextAndZero) {
  char buf[36];
  EXPECT_EQ(lutil_uuidstr(buf, sizeof buf), 0u);
  // A 36-byte buffer has room for 35 characters and the NUL; the text is still terminated although
  // the call returns 0.
  EXPECT_EQ(strlen(buf), 35u);
}

TEST(Uuidstr, SequenceAdvancesByOneAndRepeatsAfter8192) {
  char buf[37];
  lutil_uuidstr(buf, sizeof buf);
  unsigned first = std::stoul(std::string(buf).substr(19, 4), nullptr, 16);
  lutil_uuidstr(buf, sizeof buf);
  unsigned second = std::stoul(std::string(buf).substr(19, 4), nullptr, 16);
  // The counter has 13 bits, so the mask also covers the step from 8191 back to 0.
  EXPECT_EQ(second & 0x1fff, (first + 1) & 0x1fff);
  for (int i = 0; i < 8192; i++) lutil_uuidstr(buf, sizeof buf);
  unsigned later = std::stoul(std::string(buf).substr(19, 4), nullptr, 16);
  // 8192 further calls go once round the counter and land on the same value, as long as nothing
  // else in the process draws one in between.
  EXPECT_EQ(later, second);
}

TEST(Uuidstr, ConcurrentCallersNeverShareAValue) {
  constexpr int kThreads = 8, kEach = 500;  // 4000 < 8192, so no sequence value repeats
  std::vector<std::vector<std::string>> made(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++)
    threads.emplace_back([&made, t] {
      char buf[37];
      for (int i = 0; i < kEach; i++) {
        lutil_uuidstr(buf, sizeof buf);
        // Each thread appends only to its own list, and the outer vector is sized beforehand, so
        // no lock is needed.
        made[t].push_back(buf);
      }
    });
  for (auto &th : threads) th.join();
  // Only the sequence group is collected. That is stricter than comparing whole UUIDs, which could
  // differ by timestamp alone.
  std::set<std::string> sequences;
  for (auto &list : made)
    for (auto &u : list) sequences.insert(u.substr(19, 4));
  EXPECT_EQ(sequences.size(), size_t(kThreads * kEach));
}

TEST(UuidFromNormalized, WritesLowercaseGroups) {
  const char bytes[16] = {'\x00', '\x11', '\x22', '\x33', '\x44', '\x55', '\x66', '\x77',
                          '\x88', '\x99', '\xaa', '\xbb', '\xcc', '\xdd', '\xee', '\xff'};
  char buf[40];
  memset(buf, '#', sizeof buf);
  EXPECT_EQ(lutil_uuidstr_from_normalized(bytes, 16, buf, 37), 36);
  EXPECT_STREQ(buf, "00112233-4455-6677-8899-aabbccddeeff");
  memset(buf, '#', sizeof buf);
  // A buffer of exactly 36 is accepted and still returns 36, but the text is then not terminated
  // and must be used by its length. 35 is refused.
  EXPECT_EQ(lutil_uuidstr_from_normalized(bytes, 16, buf, 36), 36);
  EXPECT_EQ(buf[36], '#') << "no NUL with a buffer of exactly 36";
  EXPECT_EQ(lutil_uuidstr_from_normalized(bytes, 15, buf, 37), -1);
  EXPECT_EQ(lutil_uuidstr_from_normalized(bytes, 16, buf, 35), -1);
}

TEST(Entropy, FillsTheBufferAndAcceptsZero) {
  unsigned char a[64] = {}, b[64] = {};
  EXPECT_EQ(lutil_entropy(a, sizeof a), 0);
  EXPECT_EQ(lutil_entropy(b, sizeof b), 0);
  // Two draws of 64 random bytes do not match in practice, while a source that wrote nothing would
  // leave both buffers zero and equal.
  EXPECT_NE(memcmp(a, b, sizeof a), 0);
  EXPECT_EQ(lutil_entropy(nullptr, 0), 0);
}

}  // namespace
