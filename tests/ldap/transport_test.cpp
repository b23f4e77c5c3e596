// TCP and local-socket transports: connects to a loopback peer, refusals, time-outs, socket
// options, connect callbacks, the peer's host name and the poll list.
#include "ldap-int.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ldap/scripted_peer.h"
#include "ldap/support.h"

namespace {

using ldap_test::ScriptedPeer;

using ldap_test::kNoInit;

std::vector<std::string> traced;
void Capture(const char *text) { traced.emplace_back(text); }

bool Traced(const std::string &line) {
  for (const std::string &t : traced)
    if (t == line) return true;
  return false;
}

class Transport : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kNoInit);
    ASSERT_EQ(ldap_create(&ld_), LDAP_SUCCESS);
    sb_ = ber_sockbuf_alloc();
    traced.clear();
  }
  void TearDown() override {
    ber_set_option(nullptr, LBER_OPT_LOG_PRINT_FN, reinterpret_cast<void *>(ber_error_print));
    ldap_int_global_options.lopt_debug = 0;
    ldap_int_global_options.lopt_connect_callbacks = nullptr;
    if (fd() >= 0) close(fd());
    ber_sockbuf_free(sb_);  // no layer: the descriptor is closed by hand
    ldap_unbind(ld_);
    ldap_free_urldesc(srv_);
  }

  URLDesc *Url(const std::string &text) {
    ldap_free_urldesc(srv_);
    srv_ = nullptr;
    EXPECT_EQ(ldap_url_parse(text.c_str(), &srv_), LDAP_URL_SUCCESS);
    return srv_;
  }
  int fd() {
    int fd = -1;
    ber_sockbuf_ctrl(sb_, LBER_SB_OPT_GET_FD, &fd);
    return fd;
  }
  int Connect(const std::string &text, int async = 0) {
    URLDesc *srv = Url(text);
    if (strcmp(srv->lud_scheme, "ldapi") == 0) return ldap_connect_to_path(ld_, sb_, srv, async);
    return ldap_connect_to_host(ld_, sb_, LDAP_PROTO_TCP, srv, async);
  }
  void SetNetworkTimeout(long sec, long usec) {
    struct timeval tv = {sec, usec};
    ASSERT_EQ(ldap_set_option(ld_, LDAP_OPT_NETWORK_TIMEOUT, &tv), LDAP_OPT_SUCCESS);
  }
  void TraceAll(LDAP *level_holder) {
    ber_set_option(nullptr, LBER_OPT_LOG_PRINT_FN, reinterpret_cast<void *>(Capture));
    int one = LDAP_DEBUG_TRACE;
    ldap_set_option(level_holder, LDAP_OPT_DEBUG_LEVEL, &one);
  }

  LDAP *ld_ = nullptr;
  Sockbuf *sb_ = nullptr;
  URLDesc *srv_ = nullptr;
};

TEST_F(Transport, ConnectsToALoopbackPeer) {
  for (auto kind : {ScriptedPeer::Transport::kTcp, ScriptedPeer::Transport::kLocal}) {
    ScriptedPeer peer(kind);
    peer.Accept().Send("x").ExpectClosed();
    peer.Start();
    ASSERT_EQ(Connect(peer.Url()), 0);
    ASSERT_GE(fd(), 0);
    char byte = 0;
    EXPECT_EQ(read(fd(), &byte, 1), 1);  // connected, and blocking again
    EXPECT_EQ(byte, 'x');
    close(fd());
    int none = -1;
    ber_sockbuf_ctrl(sb_, LBER_SB_OPT_SET_FD, &none);
    EXPECT_EQ(peer.Finish(), "");
  }
}

TEST_F(Transport, RefusedConnections) {
  int port;
  {
    ScriptedPeer closed;
    port = closed.Port();
  }
  errno = 0;
  EXPECT_EQ(Connect("ldap://127.0.0.1:" + std::to_string(port) + "/"), -1);
  EXPECT_EQ(errno, ECONNREFUSED);
  EXPECT_EQ(fd(), -1);
  EXPECT_EQ(Connect("ldapi://%2Fnonexistent%2Fldapi-socket/"), -1);
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(Transport, TcpTimeOutsReportProgressOrFailure) {
  ldap_test::FullListener full(ScriptedPeer::Transport::kTcp);
  struct Row { long sec, usec; int async; int rc; int err; };
  const Row rows[] = {
      {0, 0, 0, -2, 0},             // a zero time-out: still connecting
      {0, 200000, 1, -2, 0},        // asynchronous: in progress at once
      {0, 200000, 0, -1, ETIMEDOUT},
  };
  for (const Row &row : rows) {
    SetNetworkTimeout(row.sec, row.usec);
    errno = 0;
    EXPECT_EQ(Connect(full.Url(), row.async), row.rc);
    if (row.rc == -1) {
      EXPECT_EQ(errno, row.err);
      EXPECT_EQ(fd(), -1);
    } else {
      EXPECT_GE(fd(), 0);  // installed, still connecting
      close(fd());
      int none = -1;
      ber_sockbuf_ctrl(sb_, LBER_SB_OPT_SET_FD, &none);
    }
  }
}

TEST_F(Transport, LocalTimeOutsFail) {
  ldap_test::FullListener full(ScriptedPeer::Transport::kLocal);
  for (long usec : {0L, 200000L}) {
    SetNetworkTimeout(0, usec);
    errno = 0;
    EXPECT_EQ(Connect(full.Url()), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_EQ(fd(), -1);
  }
}

TEST_F(Transport, LocalPathLengths) {
  std::string longest(107, 'p');
  longest[0] = '/';
  errno = 0;
  EXPECT_EQ(Connect("ldapi://" + ldap_test::EscapePath(longest) + "/"), -1);
  EXPECT_EQ(errno, ENOENT);  // accepted, but nothing listens there
  errno = 0;
  EXPECT_EQ(Connect("ldapi://" + ldap_test::EscapePath(longest + "p") + "/"), -1);
  EXPECT_EQ(errno, ENAMETOOLONG);
}

TEST_F(Transport, LocalDefaultPathAndTracesThroughTheHandle) {
  TraceAll(ld_);  // the session's level only
  Connect("ldapi:///");
  EXPECT_TRUE(Traced("ldap_connect_to_path: Trying /usr/local/var/run/ldapi\n"));
  EXPECT_TRUE(Traced("ldap_connect_to_path\n"));
  traced.clear();
  int port;
  {
    ScriptedPeer closed;
    port = closed.Port();
  }
  const std::string url = "ldap://127.0.0.1:" + std::to_string(port) + "/";
  EXPECT_EQ(Connect(url), -1);
  EXPECT_TRUE(traced.empty());  // TCP traces under the global level
  TraceAll(nullptr);
  EXPECT_EQ(Connect(url), -1);
  EXPECT_TRUE(Traced("ldap_connect_to_host: TCP 127.0.0.1:" + std::to_string(port) + "\n"));
  EXPECT_TRUE(Traced("ldap_connect_to_host: Trying 127.0.0.1:" + std::to_string(port) + "\n"));
  EXPECT_TRUE(Traced("connect errno: " + std::to_string(ECONNREFUSED) + "\n"));
}

TEST_F(Transport, TcpSocketOptions) {
  LDAPOptions &o = ld_->ld_session->ld_options;
  o.lopt_keepalive_idle = 30;
  o.lopt_keepalive_probes = 4;
  o.lopt_keepalive_interval = 7;
  ScriptedPeer peer;
  peer.Accept().ExpectClosed();
  peer.Start();
  ASSERT_EQ(Connect(peer.Url()), 0);
  struct Row { int level, name, value; };  // value 0: any non-zero value (switched on)
  const Row rows[] = {{SOL_SOCKET, SO_KEEPALIVE, 0}, {IPPROTO_TCP, TCP_NODELAY, 0},
                      {IPPROTO_TCP, TCP_KEEPIDLE, 30}, {IPPROTO_TCP, TCP_KEEPCNT, 4},
                      {IPPROTO_TCP, TCP_KEEPINTVL, 7}};
  for (const Row &row : rows) {
    int value = 0;
    socklen_t len = sizeof value;
    ASSERT_EQ(getsockopt(fd(), row.level, row.name, &value, &len), 0);
    if (row.value == 0) {
      EXPECT_NE(value, 0) << row.name;
    } else {
      EXPECT_EQ(value, row.value) << row.name;
    }
  }
  close(fd());
  int none = -1;
  ber_sockbuf_ctrl(sb_, LBER_SB_OPT_SET_FD, &none);
  EXPECT_EQ(peer.Finish(), "");
}

// Connect callbacks that log their calls and refuse when asked to.
struct Recorder {
  ConnectCallback cb;
  const char *name;
  int refuse;
};
std::vector<std::string> calls;

int RecordConnect(LDAP *, Sockbuf *, URLDesc *, struct sockaddr *, ConnectCallback *cb) {
  auto *r = reinterpret_cast<Recorder *>(cb);
  calls.push_back(std::string("add ") + r->name);
  return r->refuse;
}
void RecordDisconnect(LDAP *, Sockbuf *, ConnectCallback *cb) {
  calls.push_back(std::string("del ") + reinterpret_cast<Recorder *>(cb)->name);
}

TEST_F(Transport, ConnectCallbacksRunSessionFirstAndUndoOnRefusal) {
  Recorder s1{{RecordConnect, RecordDisconnect, nullptr}, "s1", 0};
  Recorder s2{{RecordConnect, RecordDisconnect, nullptr}, "s2", 0};
  Recorder g1{{RecordConnect, RecordDisconnect, nullptr}, "g1", 0};
  Recorder g2{{RecordConnect, RecordDisconnect, nullptr}, "g2", 0};
  ldap_set_option(ld_, LDAP_OPT_CONNECT_CALLBACK, &s1);
  ldap_set_option(ld_, LDAP_OPT_CONNECT_CALLBACK, &s2);  // newest first: s2, s1
  ldap_set_option(nullptr, LDAP_OPT_CONNECT_CALLBACK, &g1);
  ldap_set_option(nullptr, LDAP_OPT_CONNECT_CALLBACK, &g2);

  struct Row { Recorder *refuser; int rc; std::vector<std::string> calls; };
  const std::vector<Row> rows = {
      {nullptr, 0, {"add s2", "add s1", "add g2", "add g1"}},
      {&s1, 5, {"add s2", "add s1", "del s2"}},
      {&g1, 6, {"add s2", "add s1", "add g2", "add g1", "del g2", "del s2", "del s1"}},
  };
  for (const Row &row : rows) {
    ScriptedPeer peer;
    peer.Accept().ExpectClosed();
    peer.Start();
    calls.clear();
    if (row.refuser != nullptr) row.refuser->refuse = row.rc;
    EXPECT_EQ(Connect(peer.Url()), row.rc);
    EXPECT_EQ(calls, row.calls);
    if (row.rc == 0) close(fd());
    int none = -1;
    ber_sockbuf_ctrl(sb_, LBER_SB_OPT_SET_FD, &none);
    if (row.refuser != nullptr) row.refuser->refuse = 0;
    EXPECT_EQ(peer.Finish(), "");
  }
  // The records live on this stack: they leave the lists before the session is released.
  for (Recorder *r : {&s1, &s2}) ldap_get_option(ld_, LDAP_OPT_CONNECT_CALLBACK, r);
  for (Recorder *r : {&g1, &g2}) ldap_get_option(nullptr, LDAP_OPT_CONNECT_CALLBACK, r);
}

TEST_F(Transport, ARefusingCallbackMakesTheDefaultConnectionFail) {
  Recorder refuser{{RecordConnect, RecordDisconnect, nullptr}, "r", 3};
  ScriptedPeer peer;
  peer.Accept().ExpectClosed();
  peer.Start();
  ASSERT_EQ(ldap_set_option(ld_, LDAP_OPT_URI, peer.Url().c_str()), LDAP_OPT_SUCCESS);
  ASSERT_EQ(ldap_set_option(ld_, LDAP_OPT_CONNECT_CALLBACK, &refuser), LDAP_OPT_SUCCESS);
  calls.clear();
  EXPECT_EQ(ldap_open_defconn(ld_), -1);
  EXPECT_EQ(ld_->ld_errno, LDAP_SERVER_DOWN);
  EXPECT_EQ(ld_->ld_session->ld_conns, nullptr);
  EXPECT_EQ(calls, (std::vector<std::string>{"add r"}));
  ldap_get_option(ld_, LDAP_OPT_CONNECT_CALLBACK, &refuser);
  EXPECT_EQ(peer.Finish(), "");
}

TEST_F(Transport, PeerHostNameOfLocalPeersIsThisHost) {
  ASSERT_NE(ldap_int_hostname, nullptr);
  for (auto kind : {ScriptedPeer::Transport::kTcp, ScriptedPeer::Transport::kLocal}) {
    ScriptedPeer peer(kind);
    peer.Accept().ExpectClosed();
    peer.Start();
    ASSERT_EQ(Connect(peer.Url()), 0);
    char *name = ldap_host_connected_to(sb_, "fallback");
    ASSERT_NE(name, nullptr);
    EXPECT_STREQ(name, ldap_int_hostname);
    ber_memfree(name);
    close(fd());
    int none = -1;
    ber_sockbuf_ctrl(sb_, LBER_SB_OPT_SET_FD, &none);
    EXPECT_EQ(peer.Finish(), "");
  }
  EXPECT_EQ(ldap_host_connected_to(sb_, "fallback"), nullptr);  // no peer
}

TEST(TimevalDup, CopiesOrEmpties) {
  struct timeval *copy = reinterpret_cast<struct timeval *>(&copy);
  EXPECT_EQ(ldap_int_timeval_dup(&copy, nullptr), 0);
  EXPECT_EQ(copy, nullptr);
  struct timeval tv = {4, 5};
  EXPECT_EQ(ldap_int_timeval_dup(&copy, &tv), 0);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->tv_sec, 4);
  EXPECT_EQ(copy->tv_usec, 5);
  ber_memfree(copy);
}

// The poll list, seen through its slots: a count, then the poll records.
class Poll : public Transport {
 protected:
  Sockbuf *With(int fd) {
    ber_sockbuf_ctrl(sb_, LBER_SB_OPT_SET_FD, &fd);
    return sb_;
  }
  std::vector<std::pair<int, short>> Slots() {
    auto *list = static_cast<int *>(ld_->ld_session->ld_selectinfo);
    int count = list[0];
    auto *fds = reinterpret_cast<pollfd *>(list + 1);
    std::vector<std::pair<int, short>> out;
    for (int i = 0; i < count; i++) out.emplace_back(fds[i].fd, fds[i].events);
    return out;
  }
  void TearDown() override {
    int none = -1;
    ber_sockbuf_ctrl(sb_, LBER_SB_OPT_SET_FD, &none);
    Transport::TearDown();
  }
};

constexpr short kRead = POLLIN | POLLPRI | POLLERR | POLLHUP;
constexpr short kWrite = POLLOUT | POLLERR | POLLHUP;

TEST_F(Poll, SlotsAreSharedClearedAndReused) {
  using List = std::vector<std::pair<int, short>>;
  ldap_mark_select_read(ld_, With(7));
  ldap_mark_select_write(ld_, With(7));
  EXPECT_EQ(Slots(), (List{{7, kRead | kWrite}}));
  ldap_mark_select_write(ld_, With(9));
  ldap_clear_select_write(ld_, With(7));
  EXPECT_EQ(Slots(), (List{{7, POLLIN | POLLPRI}, {9, kWrite}}));
  ldap_mark_select_clear(ld_, With(7));
  EXPECT_EQ(Slots(), (List{{-1, 0}, {9, kWrite}}));
  ldap_mark_select_read(ld_, With(11));
  EXPECT_EQ(Slots(), (List{{11, kRead}, {9, kWrite}}));  // the freed slot, count unchanged
}

TEST_F(Poll, AFullListDropsNewDescriptors) {
  for (int fd = 100; fd < 100 + 4096; fd++) ldap_mark_select_read(ld_, With(fd));
  ldap_mark_select_read(ld_, With(50000));
  auto slots = Slots();
  ASSERT_EQ(slots.size(), 4096u);
  EXPECT_EQ(slots.back().first, 100 + 4095);
  ldap_mark_select_write(ld_, With(100));  // an existing slot still takes interest
  EXPECT_EQ(Slots().front().second, kRead | kWrite);
}

TEST_F(Poll, ReadinessFollowsThePoll) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  ber_sockbuf_add_io(sb_, &ber_sockbuf_io_fd, LBER_SBIOD_LEVEL_PROVIDER, nullptr);
  ldap_mark_select_read(ld_, With(pair[0]));
  ldap_mark_select_write(ld_, With(pair[0]));
  struct timeval zero = {0, 0};
  EXPECT_EQ(ldap_int_select(ld_, &zero), 1);
  EXPECT_NE(ldap_is_write_ready(ld_, sb_), 0);
  EXPECT_EQ(ldap_is_read_ready(ld_, sb_), 0);
  ASSERT_EQ(write(pair[1], "x", 1), 1);
  EXPECT_EQ(ldap_int_select(ld_, &zero), 1);
  EXPECT_NE(ldap_is_read_ready(ld_, sb_), 0);
  ber_sockbuf_remove_io(sb_, &ber_sockbuf_io_fd, LBER_SBIOD_LEVEL_PROVIDER);
  close(pair[0]);
  close(pair[1]);
}

}  // namespace
