// The threaded build: one session used from several threads at once.
#include "ldap-int.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "ldap/support.h"

namespace {

// Sending and abandoning from two threads: the session's mutexes are always taken in one
// order, which the thread sanitizer build checks.
TEST(Concurrency, SendAndAbandonKeepOneLockOrder) {
  ASSERT_TRUE(ldap_test::kNoInit);
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  std::thread drain([fd = pair[1]] {
    char buf[4096];
    while (read(fd, buf, sizeof buf) > 0) {
    }
    close(fd);
  });
  LDAP *ld;
  ASSERT_EQ(ldap_init_fd(pair[0], LDAP_PROTO_IPC, nullptr, &ld), LDAP_SUCCESS);
  int three = 3;
  ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &three);
  std::atomic<int> last{0};
  std::thread sender([&] {
    for (int i = 0; i < 200; i++) {
      int msgid;
      if (ldap_search_ext(ld, "dc=x", 0, nullptr, nullptr, 0, nullptr, nullptr, nullptr, 0,
                          &msgid) == LDAP_SUCCESS)
        last = msgid;
    }
  });
  for (int i = 0; i < 200; i++) ldap_abandon_ext(ld, last.load(), nullptr, nullptr);
  sender.join();
  ldap_unbind(ld);  // closes the socket, which ends the drain
  drain.join();
}


// The debug level is set under the options mutex while other threads read it for every trace
// line without it; the thread sanitizer build checks that the two never race.
TEST(Concurrency, DebugLevelSetWhileOtherThreadsTrace) {
  ASSERT_TRUE(ldap_test::kNoInit);
  std::atomic<bool> stop{false};
  std::atomic<int> seen{0};
  std::thread reader([&] {
    while (!stop.load()) seen += ldap_log_check(nullptr, LDAP_DEBUG_ARGS);
  });
  for (int i = 0; i < 2000; i++) {
    int level = (i % 2) ? LDAP_DEBUG_ARGS : 0;
    ASSERT_EQ(ldap_set_option(nullptr, LDAP_OPT_DEBUG_LEVEL, &level), LDAP_OPT_SUCCESS);
    int back = -1;
    ASSERT_EQ(ldap_get_option(nullptr, LDAP_OPT_DEBUG_LEVEL, &back), LDAP_OPT_SUCCESS);
    EXPECT_EQ(back, level);
  }
  stop = true;
  reader.join();
  int zero = 0;
  ldap_set_option(nullptr, LDAP_OPT_DEBUG_LEVEL, &zero);
}

}  // namespace
