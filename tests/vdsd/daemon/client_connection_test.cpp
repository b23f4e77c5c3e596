// Client connections on the running event loop: an outgoing socket registered in the table runs
// its owner's task on the pool when it becomes readable, once until the owner asks again; it is
// released without closing its socket; an immediate shutdown runs its task so its owner sees the
// shutdown, while the gentle shutdown, the idle time-out and dropping pass it over.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "daemon_fixture.h"
#include "daemon/internal_operation.h"
#include "core/listener.h"

namespace daemon_test {
namespace {

using namespace std::chrono_literals;

// The owner of a client connection: its task reads what has arrived and notes each run.
class ClientOwner {
 public:
  ClientOwner() {
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds_), 0);
  }
  ~ClientOwner() {
    close(fds_[0]);
    close(fds_[1]);
  }
  ClientOwner(const ClientOwner &) = delete;
  ClientOwner &operator=(const ClientOwner &) = delete;

  // Registers the connection's socket with the event loop.
  Connection *Register() {
    conn_ = connection_client_setup(fds_[0], &ClientOwner::Task, this);
    return conn_;
  }
  // What the other end sends.
  bool PeerSends(const std::string &bytes) {
    return write(fds_[1], bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  }
  // Waits until the task has run n times in all: false after the timeout.
  bool WaitRuns(int n, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mutex_);
    return ran_.wait_for(lock, limit, [&] { return runs_ >= n; });
  }
  int runs() {
    std::lock_guard lock(mutex_);
    return runs_;
  }
  std::string received() {
    std::lock_guard lock(mutex_);
    return received_;
  }
  bool ran_on_test_thread() {
    std::lock_guard lock(mutex_);
    return ran_on_test_thread_;
  }
  bool saw_shutdown() {
    std::lock_guard lock(mutex_);
    return saw_shutdown_;
  }
  int sd() const { return fds_[0]; }
  Connection *conn() const { return conn_; }

 private:
  static void *Task(ThreadContext *, void *arg) {
    auto *self = static_cast<ClientOwner *>(arg);
    char buf[256];
    std::string got;
    for (ssize_t n; (n = read(self->fds_[0], buf, sizeof buf)) > 0;)
      got.append(buf, static_cast<std::size_t>(n));
    const bool shutting_down = vdsd_shutdown.load() != 0;
    // An owner that sees the server going away lets its connection go.
    if (shutting_down) connection_client_stop(self->conn_);
    std::lock_guard lock(self->mutex_);
    self->received_ += got;
    self->ran_on_test_thread_ =
        self->ran_on_test_thread_ || std::this_thread::get_id() == self->test_thread_;
    self->saw_shutdown_ = self->saw_shutdown_ || shutting_down;
    ++self->runs_;
    self->ran_.notify_all();
    return nullptr;
  }

  int fds_[2] = {-1, -1};
  Connection *conn_ = nullptr;
  const std::thread::id test_thread_ = std::this_thread::get_id();
  std::mutex mutex_;
  std::condition_variable ran_;
  int runs_ = 0;
  std::string received_;
  bool ran_on_test_thread_ = false;
  bool saw_shutdown_ = false;
};

class ClientConnection : public DaemonTest {
 protected:
  // A peer that has had an answer: the event loop runs, so sockets can be added to it.
  LdapPeer Served() {
    LdapPeer peer = LdapPeer::Tcp(port_);
    EXPECT_TRUE(peer.connected());
    EXPECT_TRUE(peer.Send(SearchRequest(1, "cn=x")));
    EXPECT_EQ(peer.Read().code, 0);
    return peer;
  }

  // No closed line names the descriptor.
  void NeverClosed(int sd) {
    for (const std::string &line : log_.Lines(" closed"))
      EXPECT_NE(Field(line, "fd"), sd) << line;
  }
};

TEST_F(ClientConnection, RunsItsTaskWhenReadableOnceUntilEnabledAgain) {
  RunningDaemon d(Tcp());
  ASSERT_EQ(d.init_result(), 0);
  LdapPeer peer = Served();
  ClientOwner owner;
  Connection *c = owner.Register();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->c_conn_state, VDS_C_CLIENT);
  EXPECT_EQ(c->c_struct_state, VDS_C_USED);
  EXPECT_EQ(c->c_conn_id, 0u);
  EXPECT_EQ(c->c_sd, owner.sd());
  EXPECT_EQ(c->c_listener, &unnamed_listener);
  EXPECT_EQ(c->c_peer_name.bv_len, 0u);
  EXPECT_EQ(c->c_peer_domain.bv_len, 0u);
  EXPECT_EQ(connection_valid(c), 1);

  ASSERT_TRUE(owner.PeerSends("a"));
  ASSERT_TRUE(owner.WaitRuns(1));
  EXPECT_EQ(owner.received(), "a");
  EXPECT_FALSE(owner.ran_on_test_thread());
  // Read interest is off until the owner turns it on again.
  ASSERT_TRUE(owner.PeerSends("b"));
  EXPECT_FALSE(owner.WaitRuns(2, 300ms));
  connection_client_enable(c);
  ASSERT_TRUE(owner.WaitRuns(2));
  EXPECT_EQ(owner.received(), "ab");

  // Released: out of the event loop and the table, its socket still the owner's.
  connection_client_enable(c);
  connection_client_stop(c);
  EXPECT_EQ(c->c_sd, -1);
  EXPECT_EQ(c->c_conn_state, VDS_C_INVALID);
  EXPECT_EQ(c->c_struct_state, VDS_C_UNUSED);
  EXPECT_EQ(connection_valid(c), 0);
  ASSERT_TRUE(owner.PeerSends("c"));
  EXPECT_FALSE(owner.WaitRuns(3, 300ms));
  char byte = 0;
  EXPECT_EQ(read(owner.sd(), &byte, 1), 1);
  EXPECT_EQ(byte, 'c');
  EXPECT_EQ(d.Stop(), 0);
  EXPECT_EQ(owner.runs(), 2);  // a released slot's task is not run at shutdown
  NeverClosed(owner.sd());
}

// A slot released in the table can serve the next connection that gets the descriptor; the
// same socket registered again is a client connection again.
TEST_F(ClientConnection, ASlotReleasedCanBeRegisteredAgain) {
  RunningDaemon d(Tcp());
  ASSERT_EQ(d.init_result(), 0);
  LdapPeer peer = Served();
  ClientOwner owner;
  for (int round = 1; round <= 3; ++round) {
    Connection *c = owner.Register();
    ASSERT_NE(c, nullptr) << round;
    ASSERT_TRUE(owner.PeerSends(std::to_string(round)));
    ASSERT_TRUE(owner.WaitRuns(round)) << round;
    connection_client_stop(c);
  }
  EXPECT_EQ(owner.received(), "123");
  EXPECT_EQ(d.Stop(), 0);
}

// An immediate shutdown closes the accepted connections and hands each client connection's task
// to the pool once, so its owner learns of the shutdown.
TEST_F(ClientConnection, ImmediateShutdownRunsTheTaskInsteadOfClosing) {
  RunningDaemon d(Tcp());
  ASSERT_EQ(d.init_result(), 0);
  LdapPeer peer = Served();
  ClientOwner owner;
  ASSERT_NE(owner.Register(), nullptr);
  EXPECT_EQ(d.Stop(SIGTERM), 0);
  EXPECT_EQ(owner.runs(), 1);
  EXPECT_TRUE(owner.saw_shutdown());
  const std::vector<std::string> closed = log_.Lines(" closed (vdsd shutdown)");
  ASSERT_EQ(closed.size(), 1u) << log_.Text();
  EXPECT_NE(Field(closed[0], "fd"), owner.sd());
}

// A gentle shutdown waits for the accepted connections only.
TEST_F(ClientConnection, GentleShutdownDoesNotWaitForIt) {
  DaemonSettings s = Tcp();
  s.gentlehup = 1;
  RunningDaemon d(s);
  ASSERT_EQ(d.init_result(), 0);
  LdapPeer peer = Served();
  ClientOwner owner;
  ASSERT_NE(owner.Register(), nullptr);
  vds_sig_shutdown(SIGHUP);
  ASSERT_TRUE(log_.WaitFor("vdsd gentle shutdown\n"));
  EXPECT_FALSE(d.WaitStopped(300));
  ASSERT_TRUE(peer.Send(UnbindRequest(2)));
  peer.Close();
  EXPECT_TRUE(d.WaitStopped(10000)) << log_.Text();
  EXPECT_EQ(d.Stop(), 0);
  EXPECT_TRUE(log_.Lines("(vdsd shutdown)").empty());
  EXPECT_EQ(owner.runs(), 0);
}

// The idle time-out and dropping close the idle accepted connections; a client connection,
// idle as long, stays and still runs its task.
TEST_F(ClientConnection, IdleTimeoutAndDroppingPassItOver) {
  DaemonSettings s = Tcp();
  s.idletimeout = 1;
  RunningDaemon d(s);
  ASSERT_EQ(d.init_result(), 0);
  LdapPeer idle = Served();
  ClientOwner owner;
  Connection *c = owner.Register();
  ASSERT_NE(c, nullptr);
  EXPECT_TRUE(idle.WaitClosed(10000));
  ASSERT_TRUE(log_.WaitFor(" closed (idletimeout)"));
  // Twice the time-out later, checked several times over.
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(log_.Lines(" closed (idletimeout)").size(), 1u) << log_.Text();
  EXPECT_EQ(c->c_conn_state, VDS_C_CLIENT);
  ASSERT_TRUE(owner.PeerSends("x"));
  ASSERT_TRUE(owner.WaitRuns(1));

  // Dropped at once, long before it could be idle.
  LdapPeer dropped = LdapPeer::Tcp(port_);
  ASSERT_TRUE(dropped.connected());
  // In the table once accepted, with no operation to wait for.
  ASSERT_TRUE(log_.WaitForCount("ACCEPT from", 2));
  connections_drop();
  EXPECT_TRUE(dropped.WaitClosed(10000));
  EXPECT_EQ(log_.Lines(" closed (dropping)").size(), 1u) << log_.Text();
  EXPECT_EQ(c->c_conn_state, VDS_C_CLIENT);
  connection_client_enable(c);
  ASSERT_TRUE(owner.PeerSends("y"));
  ASSERT_TRUE(owner.WaitRuns(2));
  EXPECT_EQ(owner.received(), "xy");
  connection_client_stop(c);
  EXPECT_EQ(d.Stop(), 0);
  NeverClosed(owner.sd());
}

}  // namespace
}  // namespace daemon_test
