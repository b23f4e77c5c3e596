// What the server's log shows of the requests it reads when the packets and BER debug levels
// are on: the traffic is dumped, and a simple bind's password never is, whether it arrives in one
// piece or cut across many reads, over TCP or a local socket.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "case_name.h"
#include "daemon_fixture.h"

namespace daemon_test {
namespace {

using vds_test::CaseName;

constexpr const char *kPassword = "Qx7Kw9Vz-Jm4Tp8R";
constexpr const char *kBindDn = "cn=admin,dc=example,dc=com";

// The hex of bytes as the dumps lay them out ("51 78 37").
std::string Hex(const std::string &bytes) {
  std::string out;
  char two[4];
  for (unsigned char ch : bytes) {
    std::snprintf(two, sizeof two, "%02x", ch);
    if (!out.empty()) out += ' ';
    out += two;
  }
  return out;
}

// Whether the log holds three bytes in a row of the text, as text or as hex. A dump line's
// middle gap or its end may cut a run; the others still show.
bool ShowsRunOf(const std::string &log, const std::string &text) {
  for (std::size_t i = 0; i + 3 <= text.size(); ++i) {
    const std::string run = text.substr(i, 3);
    if (log.find(run) != std::string::npos || log.find(Hex(run)) != std::string::npos)
      return true;
  }
  return false;
}

struct LogCase {
  int level;          // the server's debug mask and the BER library's
  std::size_t chunk;  // the bind request is sent in pieces of this size (0: in one piece)
  bool local;         // over a local socket instead of TCP
};

class RequestLog : public DaemonTest, public ::testing::WithParamInterface<LogCase> {
 protected:
  void TearDown() override {
    int none = 0;
    ber_set_option(nullptr, LBER_OPT_DEBUG_LEVEL, &none);
    if (!path_.empty()) unlink(path_.c_str());
    DaemonTest::TearDown();
  }
  std::string path_;
};

TEST_P(RequestLog, SimpleBindPasswordNeverReachesTheLog) {
  const LogCase c = GetParam();
  // Every socket buffer and element made from now on takes the BER library's level.
  int level = c.level;
  ber_set_option(nullptr, LBER_OPT_DEBUG_LEVEL, &level);
  DaemonSettings s = Tcp();
  if (c.local) {
    // The log shows the socket's path: one whose random letters hold three bytes of the
    // password in a row would read as a leak, so another is made.
    char dir[] = "/tmp/vdsd-log-XXXXXX";
    for (;;) {
      std::snprintf(dir, sizeof dir, "/tmp/vdsd-log-XXXXXX");
      ASSERT_NE(mkdtemp(dir), nullptr);
      if (!ShowsRunOf(dir, kPassword)) break;
      rmdir(dir);
    }
    path_ = std::string(dir) + "/ldapi";
    s.urls = LdapiUrl(path_);
  }
  s.debug = c.level;
  RunningDaemon d(s);
  ASSERT_EQ(d.init_result(), 0);
  LdapPeer peer = c.local ? LdapPeer::Local(path_) : LdapPeer::Tcp(port_);
  ASSERT_TRUE(peer.connected());

  const std::string bind = SimpleBindRequest(1, kBindDn, kPassword);
  ASSERT_TRUE(c.chunk == 0 ? peer.Send(bind) : peer.SendInChunks(bind, c.chunk, 200));
  const Response bound = peer.Read();
  EXPECT_EQ(bound.msgid, 1);
  EXPECT_EQ(bound.code, 0);
  ASSERT_TRUE(peer.Send(SearchRequest(2, "cn=after,dc=example,dc=com")));
  EXPECT_EQ(peer.Read().text, "cn=after,dc=example,dc=com");
  peer.Close();
  if (c.local) {
    unlink(path_.c_str());
    rmdir(path_.substr(0, path_.rfind('/')).c_str());
  }
  d.Stop();

  const std::string log = log_.Text();
  // The traffic was dumped, the bind DN with it, and something was hidden ...
  EXPECT_TRUE(ShowsRunOf(log, kBindDn)) << log;
  EXPECT_NE(log.find("**"), std::string::npos) << log;
  // ... but no three bytes of the password in a row, as text or as hex.
  EXPECT_FALSE(ShowsRunOf(log, kPassword)) << log;
}

INSTANTIATE_TEST_SUITE_P(
    Levels, RequestLog,
    ::testing::Values(LogCase{VDS_LOG_PACKETS, 0, false}, LogCase{VDS_LOG_BER, 0, false},
                      LogCase{VDS_LOG_PACKETS | VDS_LOG_BER, 0, false},
                      LogCase{VDS_LOG_PACKETS | VDS_LOG_BER, 3, false},
                      LogCase{VDS_LOG_PACKETS | VDS_LOG_BER | VDS_LOG_TRACE, 1, true}),
    [](const ::testing::TestParamInfo<LogCase> &info) {
      const LogCase &c = info.param;
      std::string levels = (c.level & VDS_LOG_PACKETS) ? "packets " : "";
      if (c.level & VDS_LOG_BER) levels += "ber ";
      if (c.level & VDS_LOG_TRACE) levels += "trace";
      return CaseName(levels, c.chunk, "byte pieces", c.local ? "local" : "tcp");
    });

// The prefix of an operation's log lines, for the edges of both numbers and an operation of no
// connection.
TEST(OperationLogPrefix, ConnectionAndOperationNumbers) {
  struct Case {
    unsigned long conn;
    unsigned long op;
    const char *prefix;
  };
  const Case cases[] = {
      {1000, 0, "conn=1000 op=0"},
      {0, 9, "conn=0 op=9"},
      {1009, 10, "conn=1009 op=10"},
      {static_cast<unsigned long>(-1), 7, "conn=-1 op=7"},
      {static_cast<unsigned long>(-2), static_cast<unsigned long>(-1),
       "conn=18446744073709551614 op=18446744073709551615"},
  };
  for (const Case &c : cases) {
    OperationHeader oh{};
    Operation op{};
    op.o_hdr = &oh;
    oh.oh_conn_id = c.conn;
    oh.oh_op_id = c.op;
    connection_init_log_prefix(&op);
    EXPECT_STREQ(oh.oh_log_prefix, c.prefix);
  }
}

}  // namespace
}  // namespace daemon_test
