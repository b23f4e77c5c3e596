// Accepting connections over real sockets: the peer names of IPv4, IPv6 and local peers, the
// identity and strength a local peer gets for SASL EXTERNAL, the host access check of TCP
// wrappers, and the TLS handshake an ldaps connection starts with.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <tcpd.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "case_name.h"
#include "daemon_fixture.h"
#include "temp_dir.h"

namespace daemon_test {
namespace {

using vds_test::ByName;

class Accept : public DaemonTest {};

// What the SASL hooks were told about the last connection set up.
struct SaslSeen {
  // An authid of "(none)" means the hook was called without an identity, while an empty one means
  // it was not called at all.
  int opened = 0;
  unsigned ssf = 0;
  std::string authid;
  int closed = 0;
};

// The hooks capture nothing and reach the record through this function. The tests read it after an
// answer has arrived or the daemon has stopped, when the calls they count have been made.
SaslSeen &seen() {
  static SaslSeen s;
  return s;
}

class AcceptWithSaslHooks : public DaemonTest {
 protected:
  void SetUp() override {
    DaemonTest::SetUp();
    // The record outlives each test, so the counts start again from zero here.
    seen() = SaslSeen{};
    // The comma operator counts the call and then answers 0.
    connection_sasl_hooks.csh_open = [](Connection *, int) { return ++seen().opened, 0; };
    connection_sasl_hooks.csh_external = [](Connection *, unsigned ssf, berval *id) {
      seen().ssf = ssf;
      // Copies by length, as a berval's text is given by bv_len, and keeps nothing of the caller's
      // memory.
      seen().authid = id != nullptr ? std::string(id->bv_val, id->bv_len) : "(none)";
      return 0;
    };
    connection_sasl_hooks.csh_close = [](Connection *) { return ++seen().closed, 0; };
  }
  void TearDown() override {
    // Puts back default hooks, not saved ones, so that later tests do not count into this record.
    connection_sasl_hooks = ConnectionSaslHooks{};
    DaemonTest::TearDown();
  }
  vds_test::TempDir dir_;
};

TEST_F(AcceptWithSaslHooks, LocalPeerGetsItsCredentialsAndTheLocalStrength) {
  const std::string path = dir_ / "ldapi";
  DaemonSettings s;
  s.urls = LdapiUrl(path);
  RunningDaemon d(s);
  ASSERT_EQ(d.init_result(), 0);
  LdapPeer peer = LdapPeer::Local(path);
  ASSERT_TRUE(peer.connected());
  ASSERT_TRUE(peer.Send(SearchRequest(1, "cn=local")));
  // The answer shows that the connection has been set up, so the log and the hook record can be
  // read without waiting.
  EXPECT_EQ(peer.Read().code, 0);
  const auto accepts = log_.Lines(" ACCEPT from ");
  ASSERT_EQ(accepts.size(), 1u);
  EXPECT_NE(accepts[0].find("ACCEPT from PATH=" + path + " (PATH=" + path + ")"),
            std::string::npos)
      << accepts[0];
  EXPECT_EQ(seen().opened, 1);
  EXPECT_EQ(seen().ssf, 71u);
  // Client and daemon share this process, so the peer's credentials are the test's own effective
  // ids. Group 100 and user 1000 give
  // "gidNumber=100+uidNumber=1000,cn=peercred,cn=external,cn=auth".
  EXPECT_EQ(seen().authid, "gidNumber=" + std::to_string(getegid()) +
                               "+uidNumber=" + std::to_string(geteuid()) +
                               ",cn=peercred,cn=external,cn=auth");
  peer.Close();
  // Waits for the close the client caused before stopping the daemon. The count of 1 after the
  // stop then also shows that the shutdown did not close the connection a second time.
  ASSERT_TRUE(log_.WaitFor(" closed"));
  d.Stop();
  EXPECT_EQ(seen().closed, 1);
}

TEST_F(AcceptWithSaslHooks, TcpPeerHasNoIdentityAndNoStrength) {
  RunningDaemon d(Tcp());
  LdapPeer peer = LdapPeer::Tcp(port_);
  ASSERT_TRUE(peer.Send(SearchRequest(1, "cn=tcp")));
  EXPECT_EQ(peer.Read().code, 0);
  EXPECT_EQ(seen().opened, 1);
  EXPECT_EQ(seen().ssf, 0u);
  EXPECT_EQ(seen().authid, "(none)");
  d.Stop();
}

// A listener task still running when the loop has closed every connection at shutdown opens
// no connection: one opened then would keep its SASL state past the library's end.
TEST_F(AcceptWithSaslHooks, AConnectionAcceptedAfterShutdownBeganIsRefused) {
  RunningDaemon d(Tcp());
  ASSERT_EQ(d.init_result(), 0);
  vds_sig_shutdown(SIGTERM);
  // The loop must have ended before the call below, which plays the part of the late listener task
  // by calling connection_init directly with one end of a socket pair.
  ASSERT_TRUE(d.WaitStopped(10000));
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  Listener late{};
  EXPECT_EQ(connection_init(pair[0], &late, "unknown", "IP=127.0.0.1:1", 0, 0, nullptr), nullptr);
  EXPECT_EQ(seen().opened, 0);
  EXPECT_TRUE(log_.Lines(" ACCEPT from ").empty());
  close(pair[0]);
  close(pair[1]);
  d.Stop();
}

TEST_F(Accept, Ipv6PeerIsNamedInBrackets) {
  const int port = FreePort();
  DaemonSettings s;
  s.urls = "ldap://[::1]:" + std::to_string(port) + "/";
  RunningDaemon d(s);
  ASSERT_EQ(d.init_result(), 0);
  // A client of the IPv6 loopback.
  int fd = -1;
  // Retries while the listener is not yet accepting: up to 500 attempts 10 ms apart, about five
  // seconds. Each attempt takes a new socket, and fd stays -1 after a failure, which the assertion
  // below catches.
  for (int i = 0; i < 500 && fd < 0; ++i) {
    fd = socket(AF_INET6, SOCK_STREAM, 0);
    sockaddr_in6 sin6{};
    sin6.sin6_family = AF_INET6;
    sin6.sin6_port = htons(static_cast<std::uint16_t>(port));
    sin6.sin6_addr = in6addr_loopback;
    if (connect(fd, reinterpret_cast<sockaddr *>(&sin6), sizeof sin6) != 0) {
      close(fd);
      fd = -1;
      usleep(10000);
    }
  }
  ASSERT_GE(fd, 0);
  sockaddr_in6 local{};
  socklen_t len = sizeof local;
  // The system picks the client's port at connect, so it is asked for here to build the expected
  // name. With client port 40000 and listener port 3890 the line reads "IP=[::1]:40000
  // (IP=[::1]:3890)".
  getsockname(fd, reinterpret_cast<sockaddr *>(&local), &len);
  ASSERT_TRUE(log_.WaitFor(" ACCEPT from "));
  const auto accepts = log_.Lines(" ACCEPT from ");
  EXPECT_NE(accepts[0].find("ACCEPT from IP=[::1]:" + std::to_string(ntohs(local.sin6_port)) +
                            " (IP=[::1]:" + std::to_string(port) + ")"),
            std::string::npos)
      << accepts[0];
  close(fd);
  d.Stop();
}

// The host access tables of TCP wrappers, and whether the loopback client gets in.
struct WrapperCase {
  const char *name;
  const char *allow;
  const char *deny;
  bool served;
};

// Points the TCP wrappers library at two temporary tables for the length of one test. Its table
// names are global variables, so the old values are saved and put back.
class TcpWrappers : public DaemonTest, public ::testing::WithParamInterface<WrapperCase> {
 protected:
  void SetUp() override {
    DaemonTest::SetUp();
    saved_allow_ = hosts_allow_table;
    saved_deny_ = hosts_deny_table;
    allow_ = dir_ / "hosts.allow";
    deny_ = dir_ / "hosts.deny";
    // The temporary stream is closed at the end of the statement, so the rules are on disk before
    // a daemon starts.
    std::ofstream(allow_) << GetParam().allow;
    std::ofstream(deny_) << GetParam().deny;
    // The library keeps only the pointer, so the path strings are members and must not change
    // while the daemon runs.
    hosts_allow_table = allow_.data();
    hosts_deny_table = deny_.data();
  }
  void TearDown() override {
    hosts_allow_table = saved_allow_;
    hosts_deny_table = saved_deny_;
    DaemonTest::TearDown();
  }
  vds_test::TempDir dir_;
  std::string allow_, deny_;
  char *saved_allow_ = nullptr;
  char *saved_deny_ = nullptr;
};

TEST_P(TcpWrappers, HostAccessCheckDecides) {
  RunningDaemon d(Tcp());
  LdapPeer peer = LdapPeer::Tcp(port_);
  // Holds for refused clients too: the system completes the TCP connection before the server
  // decides, and a refusal shows only as a close without an answer.
  ASSERT_TRUE(peer.connected());
  ASSERT_TRUE(peer.Send(SearchRequest(1, "cn=x")));
  if (GetParam().served) {
    EXPECT_EQ(peer.Read().code, 0);
    EXPECT_TRUE(log_.Lines(" DENIED from ").empty());
  } else {
    EXPECT_TRUE(peer.WaitClosed());
    ASSERT_TRUE(log_.WaitFor(" DENIED from "));
    const auto denied = log_.Lines(" DENIED from ");
    EXPECT_NE(denied[0].find(" DENIED from unknown (127.0.0.1)"), std::string::npos)
        << denied[0];
    // A refused client must not be logged as accepted as well.
    EXPECT_TRUE(log_.Lines(" ACCEPT from ").empty());
  }
  d.Stop();
}

INSTANTIATE_TEST_SUITE_P(
    Tables, TcpWrappers,
    ::testing::Values(WrapperCase{"no_rules", "", "", true},
                      WrapperCase{"denied", "", "vdsd: 127.0.0.1\n", false},
                      WrapperCase{"denied_to_all", "", "ALL: ALL\n", false},
                      WrapperCase{"allowed_before_denied", "vdsd: 127.0.0.1\n", "ALL: ALL\n", true},
                      WrapperCase{"other_daemon_denied", "", "otherd: ALL\n", true}),
    ByName());

// The listener opens and takes the TCP connection even so; the failure belongs to the single
// connection, which is closed with its own reason in the log.
TEST_F(Accept, LdapsConnectionWithoutATlsContextIsClosed) {
  const int port = FreePort();
  DaemonSettings s;
  s.urls = "ldaps://127.0.0.1:" + std::to_string(port) + "/";
  RunningDaemon d(s);
  LdapPeer peer = LdapPeer::Tcp(port);
  ASSERT_TRUE(peer.connected());
  // The handshake the server expects cannot be made: no TLS context is configured.
  ASSERT_TRUE(peer.Send(SearchRequest(1, "cn=x")));
  EXPECT_TRUE(peer.WaitClosed());
  ASSERT_TRUE(log_.WaitFor(" closed (TLS negotiation failure)"));
  d.Stop();
}

}  // namespace
}  // namespace daemon_test
