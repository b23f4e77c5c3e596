// The clock with its sub-second counter and CSN texts, in the build the test links.
#include "ldap-int.h"

#include <vds/util.h>

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace {

using Instant = std::tuple<int, int, int, int, int, int, int, int>;

Instant InstantOf(const TimeParts &t) {
  return {t.tp_year, t.tp_mon, t.tp_mday, t.tp_hour, t.tp_min, t.tp_sec, t.tp_usec, t.tp_usub};
}

// A whole second ahead of every instant handed out so far, in whatever order tests run, so
// that the clock's counter starts again at 0 there.
time_t AheadOfEverything() {
  static int hours = 0;
  struct timeval now;
  gettimeofday(&now, nullptr);
  return now.tv_sec + 3600 * ++hours;
}

// "YYYYmmddHHMMSS.uuuuuuZ#" then lower-case hexadecimal fields separated by "#".
bool CsnShape(const std::string &csn, const std::string &replica, const std::string &mod) {
  if (csn.size() < 23 || csn[14] != '.' || csn[21] != 'Z' || csn[22] != '#') return false;
  for (int i = 0; i < 21; i++)
    if (i != 14 && !isdigit(static_cast<unsigned char>(csn[i]))) return false;
  std::string rest = csn.substr(23);
  if (rest.size() < 7 || rest[6] != '#') return false;
  for (int i = 0; i < 6; i++)
    if (!isxdigit(static_cast<unsigned char>(rest[i])) || isupper(rest[i])) return false;
  return rest.substr(7) == replica + "#" + mod;
}

TEST(Clock, FieldsAreTheCurrentUtcTime) {
  time_t before = time(nullptr);
  TimeParts t;
  ldap_pvt_gettime(&t);
  time_t after = time(nullptr);
  struct tm lo, hi;
  gmtime_r(&before, &lo);
  gmtime_r(&after, &hi);
  EXPECT_GE(t.tp_year, lo.tm_year);
  EXPECT_LE(t.tp_year, hi.tm_year);
  EXPECT_GE(t.tp_mon, 0);
  EXPECT_LE(t.tp_mon, 11);
  EXPECT_GE(t.tp_mday, 1);
  EXPECT_LE(t.tp_mday, 31);
  EXPECT_GE(t.tp_usec, 0);
  EXPECT_LE(t.tp_usec, 999999);
}

TEST(Clock, NeverHandsOutTheSameInstantTwice) {
  constexpr int calls = 20000;
  std::vector<Instant> seen;
  seen.reserve(calls);
  for (int i = 0; i < calls; i++) {
    TimeParts t;
    ldap_pvt_gettime(&t);
    seen.push_back(InstantOf(t));
  }
  for (int i = 1; i < calls; i++) ASSERT_LT(seen[i - 1], seen[i]) << i;
}

#ifdef VDS_LDAP_THREADED
TEST(Clock, ConcurrentCallersGetDistinctInstants) {
  constexpr int threads = 4, calls = 5000;
  std::vector<std::vector<Instant>> per(threads);
  std::vector<std::thread> workers;
  for (int w = 0; w < threads; w++) {
    workers.emplace_back([&per, w] {
      for (int i = 0; i < calls; i++) {
        TimeParts t;
        ldap_pvt_gettime(&t);
        per[w].push_back(InstantOf(t));
      }
    });
  }
  for (auto &w : workers) w.join();
  std::set<Instant> all;
  for (auto &v : per) {
    for (size_t i = 1; i < v.size(); i++) ASSERT_LT(v[i - 1], v[i]);
    all.insert(v.begin(), v.end());
  }
  EXPECT_EQ(all.size(), static_cast<size_t>(threads * calls));
}
#endif

TEST(CsnText, ShapeAndLength) {
  char buf[LDAP_PVT_CSNSTR_BUFSIZE];
  size_t n = ldap_pvt_csnstr(buf, sizeof buf, 0x123, 0x4567);
  ASSERT_EQ(n, 40u);
  EXPECT_EQ(strlen(buf), 40u);
  EXPECT_TRUE(CsnShape(buf, "123", "004567")) << buf;

  n = ldap_pvt_csnstr(buf, sizeof buf, 0x1000, 0);
  EXPECT_EQ(n, 41u);
  EXPECT_TRUE(CsnShape(buf, "1000", "000000")) << buf;

  EXPECT_EQ(ldap_pvt_csnstr(buf, 40, 0, 0), 0u);  // 40 characters and the NUL do not fit
  EXPECT_EQ(ldap_pvt_csnstr(buf, 41, 0, 0), 40u);
  EXPECT_EQ(ldap_pvt_csnstr(buf, 0, 0, 0), 0u);
}

TEST(CsnText, MatchesTheClockFields) {
  struct timeval ahead = {AheadOfEverything(), 123456};
  TimeParts t;
  ldap_int_gettime_at(&ahead, &t);
  EXPECT_EQ(t.tp_usub, 0);
  EXPECT_EQ(t.tp_usec, 123456);

  // Until the system clock passes that instant, every CSN carries it with a higher counter:
  // two CSNs of one instant differ only in the counter field.
  char a[LDAP_PVT_CSNSTR_BUFSIZE], b[LDAP_PVT_CSNSTR_BUFSIZE];
  ASSERT_EQ(ldap_pvt_csnstr(a, sizeof a, 1, 0), 40u);
  ASSERT_EQ(ldap_pvt_csnstr(b, sizeof b, 1, 0), 40u);
  std::string sa(a), sb(b);
  EXPECT_EQ(sa.substr(0, 23), sb.substr(0, 23));
  EXPECT_EQ(sa.substr(29), sb.substr(29));
  EXPECT_EQ(std::stoul(sb.substr(23, 6), nullptr, 16), std::stoul(sa.substr(23, 6), nullptr, 16) + 1);
  char expected[80];  // room for any int in every field, so the compiler sees no cut
  snprintf(expected, sizeof expected, "%4d%02d%02d%02d%02d%02d.%06dZ", t.tp_year + 1900,
           t.tp_mon + 1, t.tp_mday, t.tp_hour, t.tp_min, t.tp_sec, t.tp_usec);
  EXPECT_EQ(sa.substr(0, 22), expected);
}

TEST(Clock, StepsBackwardsAndStandsStill) {
  time_t ahead = AheadOfEverything();
  struct timeval t0 = {ahead, 500};
  struct timeval same = t0;
  struct timeval back = {ahead - 200, 999999};
  struct timeval next = {ahead, 501};
  struct Step { const timeval *at; long sec; int usec; int counter; };
  const Step steps[] = {
      {&t0, t0.tv_sec, 500, 0},
      {&same, t0.tv_sec, 500, 1},     // the same microsecond
      {&back, t0.tv_sec, 500, 2},     // the clock stepped back: the last instant again
      {&same, t0.tv_sec, 500, 3},
      {&next, next.tv_sec, 501, 0},   // past the remembered instant: the counter restarts
  };
  for (const Step &s : steps) {
    TimeParts t;
    ldap_int_gettime_at(s.at, &t);
    time_t sec = s.sec;
    struct tm expect;
    gmtime_r(&sec, &expect);
    EXPECT_EQ(t.tp_sec, expect.tm_sec);
    EXPECT_EQ(t.tp_min, expect.tm_min);
    EXPECT_EQ(t.tp_hour, expect.tm_hour);
    EXPECT_EQ(t.tp_year, expect.tm_year);
    EXPECT_EQ(t.tp_usec, s.usec);
    EXPECT_EQ(t.tp_usub, s.counter);
  }
}

TEST(Ctime, CalendarText) {
  setenv("TZ", "UTC", 1);
  tzset();
  char buf[26];
  time_t t = 0;
  ASSERT_EQ(ldap_pvt_ctime(&t, buf), buf);
  EXPECT_STREQ(buf, "Thu Jan  1 00:00:00 1970\n");
  t = 1000000000;
  ASSERT_EQ(ldap_pvt_ctime(&t, buf), buf);
  EXPECT_STREQ(buf, "Sun Sep  9 01:46:40 2001\n");
}

}  // namespace
