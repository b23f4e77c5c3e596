// The headers of the system log writer's datagrams, which it puts together once for each
// priority and second and points each datagram at: in bursts that mix more priorities than
// it keeps headers for and that run over several seconds, every line arrives with its own
// priority, the second it was given in, the identity and process id, and its text whole and
// in order. A process of its own (the writer is one per process).
#include <gtest/gtest.h>
#include <syslog.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "base/system_log.h"
#include "log_listener.h"

namespace {

// The stamp "Mmm dd hh:mm:ss" of a second, as the system's writer puts it.
std::string Stamp(std::time_t t) {
  static const char *const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm tm{};
  localtime_r(&t, &tm);
  char text[32];
  std::snprintf(text, sizeof text, "%s %2d %02d:%02d:%02d", kMonths[tm.tm_mon], tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  return text;
}

struct Sent {
  int pri;          // as the datagram must carry it, the facility included
  std::time_t from;  // the second before the line was given, and after
  std::time_t to;
  std::string text;
};

TEST(SystemLogHeaders, EveryLineCarriesItsPrioritySecondAndIdentity) {
  char tmpl[] = "/tmp/vdsd-syslog-header-test-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string path = std::string(tmpl) + "/log";
  {
    Listener listener(path);
    ASSERT_TRUE(listener.bound());
    listener.SetReceiveBuffer(4 << 20);
    vds_system_log_socket(path.c_str());
    vds_openlog("vdsd-header", LOG_PID | LOG_NDELAY, LOG_LOCAL2);
    ASSERT_TRUE(vds_system_log_ready());
    vds_system_log_start();

    // Six priorities, one with a facility of its own, where the writer keeps four headers.
    const int kPriorities[] = {LOG_DEBUG, LOG_ERR, LOG_INFO, LOG_LOCAL5 | LOG_CRIT, LOG_NOTICE,
                               LOG_WARNING};
    // Read as the lines go, as a syslog daemon does (its queue holds a few datagrams).
    std::vector<std::string> got;
    std::thread reader([&] { got = listener.Drain(1500); });
    std::vector<Sent> sent;
    const std::string long_text(4000, 'w');
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(2200);
    for (int burst = 0; std::chrono::steady_clock::now() < until; ++burst) {
      for (int i = 0; i < 40; ++i) {
        const int priority = kPriorities[(burst + i) % 6];
        const std::string text = i == 17 && burst % 10 == 0 ? long_text
                                         : "burst " + std::to_string(burst) + " line " +
                                               std::to_string(i);
        Sent s{(priority & LOG_FACMASK) != 0 ? priority : LOG_LOCAL2 | priority,
               std::time(nullptr), 0, text};
        vds_system_log(priority, text.data(), text.size());
        s.to = std::time(nullptr);
        sent.push_back(s);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(15));
    }
    reader.join();
    ASSERT_GE(sent.back().to - sent.front().from, 2);

    const std::string ident = " vdsd-header[" + std::to_string(getpid()) + "]: ";
    ASSERT_EQ(got.size(), sent.size());
    EXPECT_EQ(vds_system_log_dropped(), 0u);
    for (std::size_t i = 0; i < got.size(); ++i) {
      const Sent &s = sent[i];
      const std::string pri = "<" + std::to_string(s.pri) + ">";
      const std::string tail = ident + s.text;
      const std::string &d = got[i];
      ASSERT_EQ(d.size(), pri.size() + 15 + tail.size()) << "line " << i << ": " << d;
      EXPECT_EQ(d.substr(0, pri.size()), pri) << "line " << i;
      const std::string stamp = d.substr(pri.size(), 15);
      EXPECT_TRUE(stamp == Stamp(s.from) || stamp == Stamp(s.to))
          << "line " << i << " stamped " << stamp << ", given at " << Stamp(s.from);
      EXPECT_EQ(d.substr(pri.size() + 15), tail) << "line " << i;
    }
  }
  rmdir(tmpl);
}

}  // namespace
