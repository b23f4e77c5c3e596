// Stopping the server, in a process of its own that runs the event loop (the test driver):
// SIGTERM closes what is open and ends with status 0; SIGHUP with gentlehup stops listening,
// serves the open connections to their end and then stops, or stops at once on a second
// signal; a listener that cannot listen ends the server with a non-zero status, whatever the
// number of event-loop threads, without hanging.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "case_name.h"
#include "daemon_fixture.h"
#include "temp_dir.h"

namespace daemon_test {
namespace {

using vds_test::CaseName;

// The driver running as a child process, its standard error in a file.
class DriverProcess {
 public:
  DriverProcess(const std::string &urls, int threads, bool gentlehup,
                const std::string &log_path)
      : log_path_(log_path) {
    const std::string t = std::to_string(threads);
    pid_ = fork();
    if (pid_ == 0) {
      const int fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(fd, 2);
      execl(VDSD_DAEMON_DRIVER, VDSD_DAEMON_DRIVER, urls.c_str(), t.c_str(),
            gentlehup ? "gentlehup" : nullptr, static_cast<char *>(nullptr));
      _exit(127);
    }
  }
  ~DriverProcess() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  DriverProcess(const DriverProcess &) = delete;
  DriverProcess &operator=(const DriverProcess &) = delete;

  void Signal(int sig) const { kill(pid_, sig); }
  // The exit status, or -1 when the process did not end in time (it is then killed).
  int Wait(int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      if (std::chrono::steady_clock::now() >= deadline) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  std::string Log() const {
    std::ifstream in(log_path_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  bool WaitLogged(const std::string &part, int timeout_ms = 10000) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (Log().find(part) == std::string::npos) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

 private:
  pid_t pid_ = -1;
  bool exited_ = false;
  std::string log_path_;
};

// Whether connecting to the port fails within 10 s.
bool StopsListening(int port) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (LdapPeer::Tcp(port, 100).connected()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

class Shutdown : public ::testing::Test {
 protected:
  std::string Url() const { return "ldap://127.0.0.1:" + std::to_string(port_) + "/"; }
  int port_ = FreePort();
  vds_test::TempDir dir_;
};

TEST_F(Shutdown, SigtermClosesTheConnectionsAndEndsWithStatus0) {
  DriverProcess server(Url(), 2, false, dir_ / "log");
  LdapPeer peer = LdapPeer::Tcp(port_);
  ASSERT_TRUE(peer.connected());
  ASSERT_TRUE(peer.Send(SearchRequest(1, "cn=before")));
  EXPECT_EQ(peer.Read().code, 0);
  server.Signal(SIGTERM);
  EXPECT_TRUE(peer.WaitClosed());
  EXPECT_EQ(server.Wait(20000), 0) << server.Log();
  const std::string log = server.Log();
  // The first connection of a server has number 1000.
  EXPECT_NE(log.find(" conn=1000 fd="), std::string::npos) << log;
  EXPECT_NE(log.find("ACCEPT from IP=127.0.0.1:"), std::string::npos);
  EXPECT_NE(log.find("daemon: shutdown requested and initiated.\n"), std::string::npos);
  EXPECT_NE(log.find(" closed (vdsd shutdown)\n"), std::string::npos);
  EXPECT_NE(log.find("vdsd shutdown: waiting for 0 operations/tasks to finish\n"),
            std::string::npos);
  EXPECT_NE(log.find("vdsd stopped.\n"), std::string::npos);
}

TEST_F(Shutdown, GentleShutdownServesOpenConnectionsToTheirEnd) {
  DriverProcess server(Url(), 2, true, dir_ / "log");
  LdapPeer peer = LdapPeer::Tcp(port_);
  ASSERT_TRUE(peer.connected());
  ASSERT_TRUE(peer.Send(SearchRequest(1, "cn=before")));
  EXPECT_EQ(peer.Read().code, 0);
  server.Signal(SIGHUP);
  ASSERT_TRUE(server.WaitLogged("vdsd gentle shutdown\n"));
  // No longer listening, still serving. The line is logged just before the listeners close,
  // so a connection may still reach the backlog for a moment after it.
  EXPECT_TRUE(StopsListening(port_));
  ASSERT_TRUE(peer.Send(SearchRequest(2, "cn=during")));
  const Response r = peer.Read();
  EXPECT_EQ(r.msgid, 2);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(server.Wait(300), -1);
  // The last connection's end ends the server.
  ASSERT_TRUE(peer.Send(UnbindRequest(3)));
  peer.Close();
  EXPECT_EQ(server.Wait(20000), 0) << server.Log();
  const std::string log = server.Log();
  EXPECT_NE(log.find("daemon: shutdown requested and initiated.\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("(vdsd shutdown)"), std::string::npos);
}

TEST_F(Shutdown, SecondSignalEndsAGentleShutdownAtOnce) {
  DriverProcess server(Url(), 1, true, dir_ / "log");
  LdapPeer peer = LdapPeer::Tcp(port_);
  ASSERT_TRUE(peer.connected());
  ASSERT_TRUE(peer.Send(SearchRequest(1, "cn=before")));
  EXPECT_EQ(peer.Read().code, 0);
  server.Signal(SIGHUP);
  ASSERT_TRUE(server.WaitLogged("vdsd gentle shutdown\n"));
  server.Signal(SIGTERM);
  EXPECT_EQ(server.Wait(20000), 0) << server.Log();
  EXPECT_NE(server.Log().find("daemon: shutdown requested and initiated.\n"), std::string::npos);
}

class FailedListen : public Shutdown, public ::testing::WithParamInterface<int> {};

TEST_P(FailedListen, EndsTheServerWithANonZeroStatus) {
  // Both sockets bind (SO_REUSEADDR, neither listens yet); the second cannot listen.
  DriverProcess server(Url() + " " + Url(), GetParam(), false, dir_ / "log");
  EXPECT_EQ(server.Wait(20000), 1);
  const std::string log = server.Log();
  EXPECT_NE(log.find("daemon: listen(" + Url() + ", 5) failed errno=98 "), std::string::npos)
      << log;
  EXPECT_NE(log.find("daemon: abnormal condition, shutdown initiated.\n"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Threads, FailedListen, ::testing::Values(1, 4, 16),
                         [](const ::testing::TestParamInfo<int> &info) {
                           return CaseName(info.param, "threads");
                         });

}  // namespace
}  // namespace daemon_test
