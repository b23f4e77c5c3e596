// Search, bind and abandon over a real socket, with the event loop running in this process and
// python3-ldap3 (Debian's /usr/bin/python3) as an independent client: result codes and texts,
// the default referral, the default size limit, the bind policies, abandon, and the request
// lines of the log.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/request_settings.h"
#include "daemon_fixture.h"
#include "frontend_fixture.h"
#include "temp_dir.h"

namespace frontend_test {
namespace {

constexpr const char *kPython = "/usr/bin/python3";

// The client's side: each command prints one line "<name> <code> '<text>' [<referral>...]".
constexpr const char *kClient = R"PY(
import sys
import ldap3
from ldap3 import Server, Connection, BASE, LEVEL, SUBTREE

port = int(sys.argv[1])
server = Server('127.0.0.1', port=port, get_info=ldap3.NONE)

def show(name, c):
    r = c.result
    refs = ' '.join(r.get('referrals') or [])
    print(name, r['result'], repr(r['message']), refs, flush=True)

def connect(**kw):
    c = Connection(server, raise_exceptions=False, receive_timeout=10, auto_referrals=False,
                   **kw)
    c.open()
    return c

for line in sys.stdin:
    words = line.split()
    if not words:
        continue
    what = words[0]
    if what == 'bind':
        dn = words[1] if words[1] != '-' else None
        pw = words[2] if words[2] != '-' else None
        c = connect(user=dn, password=pw)
        c.bind()
        show('bind', c)
        c.unbind()
    elif what == 'search':
        scope = {'base': BASE, 'one': LEVEL, 'sub': SUBTREE}[words[2]]
        c = connect()
        c.search(words[1], '(objectClass=*)', search_scope=scope, size_limit=int(words[3]),
                 time_limit=int(words[4]),
                 attributes=words[5].split(',') if len(words) > 5 else None)
        show('search', c)
        c.unbind()
    elif what == 'abandon':
        c = Connection(server, raise_exceptions=False, receive_timeout=10,
                       client_strategy=ldap3.ASYNC)
        c.open()
        held = c.search('cn=hold,o=org', '(objectClass=*)')
        c.abandon(held)
        after = c.search('o=org', '(objectClass=*)')
        response, result = c.get_response(after)
        print('abandon', result['result'], flush=True)
        c.unbind()
)PY";

// An LDAPMessage around the protocol operation's bytes.
std::string Message(int msgid, const std::string &op) {
  // The ID is written as an integer of one byte, so it has to stay between 0 and 127. The string's
  // length is given explicitly rather than found by looking for a zero.
  std::string content = std::string("\x02\x01", 2) + static_cast<char>(msgid) + op;
  std::string out = "\x30";
  const std::size_t n = content.size();
  // Lengths below 128 fit in one byte. Above that, 0x82 announces two length bytes, high byte
  // first: 300 is written 82 01 2c. Contents over 65535 bytes would not fit.
  if (n < 128) {
    out += static_cast<char>(n);
  } else {
    out += static_cast<char>(0x82);
    out += static_cast<char>(n >> 8);
    out += static_cast<char>(n & 0xff);
  }
  return out + content;
}

class WireTest : public FrontendTest {
 protected:
  void SetUp() override {
    FrontendTest::SetUp();
    // Skipping here happens before the daemon exists, and TearDown still runs, which is why it
    // checks daemon_ for null.
    if (access(kPython, X_OK) != 0) GTEST_SKIP() << "no " << kPython;
    // The server runs in this process, so writing to a socket that the client has closed would
    // otherwise kill the whole test program.
    std::signal(SIGPIPE, SIG_IGN);
    // The database is added before the event loop starts, as are the settings it is started with.
    AddDb("o=org");
    port_ = daemon_test::FreePort();
    daemon_test::DaemonSettings s;
    s.urls = "ldap://127.0.0.1:" + std::to_string(port_) + "/";
    s.debug = VDS_LOG_STATS | VDS_LOG_TRACE;
    daemon_ = std::make_unique<daemon_test::RunningDaemon>(s);
    ASSERT_EQ(daemon_->init_result(), 0);
  }

  void TearDown() override {
    if (daemon_ != nullptr) daemon_->Stop();
    daemon_.reset();
    // The debug level is global, so it is put back for the tests that follow in the same process.
    vds_debug = 0;
    FrontendTest::TearDown();
  }

  // Runs the client on the commands (one per line): its output lines.
  std::vector<std::string> Client(const std::string &commands) {
    // The directory must outlive the client, which reads both files; it goes when the function
    // returns, after pclose has waited for the client to end.
    vds_test::TempDir dir;
    const std::string script = dir / "client.py";
    const std::string input = dir / "commands";
    FILE *f = std::fopen(script.c_str(), "w");
    std::fputs(kClient, f);
    std::fclose(f);
    f = std::fopen(input.c_str(), "w");
    std::fputs(commands.c_str(), f);
    std::fclose(f);
    // Standard error joins the output, so a Python traceback shows up as extra lines and is
    // printed by the size checks in the tests.
    const std::string cmd = std::string(kPython) + " " + script + " " + std::to_string(port_) +
                            " < " + input + " 2>&1";
    std::vector<std::string> lines;
    FILE *p = popen(cmd.c_str(), "r");
    char buf[4096];
    while (p != nullptr && std::fgets(buf, sizeof buf, p) != nullptr) {
      std::string line(buf);
      // fgets keeps the newline, which is removed here. An output line of 4096 characters or more
      // would be split into several.
      if (!line.empty() && line.back() == '\n') line.pop_back();
      lines.push_back(line);
    }
    if (p != nullptr) pclose(p);
    return lines;
  }

  int port_ = -1;
  daemon_test::LogCapture log_;
  std::unique_ptr<daemon_test::RunningDaemon> daemon_;
};

TEST_F(WireTest, SearchResultsAndTexts) {
  const std::vector<std::string> out = Client(
      "search o=org sub 0 0\n"
      "search o=elsewhere sub 0 0\n"
      "search cn=a,o=org one 7 0 cn,sn\n");
  ASSERT_EQ(out.size(), 3u) << ::testing::PrintToString(out);
  // The line ends in a space because the client prints its list of referrals even when it is
  // empty.
  EXPECT_EQ(out[0], "search 0 '' ");
  EXPECT_EQ(out[1], "search 32 '' ");
  EXPECT_EQ(out[2], "search 0 '' ");
  // Two of the three searches reach the database; o=elsewhere belongs to none and is answered with
  // 32 before that. The limit of 7 is that of the last search.
  EXPECT_EQ(db_seen().searches, 2);
  EXPECT_EQ(db_seen().size_limit, 7);
  // The log is written by the server's threads, so a line may come after the client has its
  // answer; hence waiting instead of a single look. deref=3 is the client library's default.
  EXPECT_TRUE(log_.WaitFor("SRCH base=\"cn=a,o=org\" scope=1 deref=3 filter=\"(objectClass=*)\""));
  EXPECT_TRUE(log_.WaitFor("SRCH attr=cn sn\n"));
  EXPECT_TRUE(log_.WaitFor("SEARCH RESULT tag=101 err=32 nentries=0 text=\n"));
}

// The client library refuses to send negative limits, so these go out as raw requests.
TEST_F(WireTest, ProtocolErrorsOfRawRequests) {
  daemon_test::LdapPeer peer = daemon_test::LdapPeer::Tcp(port_);
  ASSERT_TRUE(peer.connected());
  SearchArgs a;
  a.base = "o=org";
  struct Row {
    int size, time, scope, deref;
    const char *text;
  };
  // The first row has both limits negative and shows that the time limit is checked first. Each of
  // the others has one bad field. All go over one connection, so these errors must not close it.
  const Row rows[] = {{-1, -1, 2, 0, "invalid time limit"},
                      {-1, 0, 2, 0, "invalid size limit"},
                      {0, 0, 5, 0, "invalid scope"},
                      {0, 0, 2, 9, "invalid deref"}};
  int msgid = 1;
  for (const Row &r : rows) {
    a.size = r.size;
    a.time = r.time;
    a.scope = r.scope;
    a.deref = r.deref;
    ASSERT_TRUE(peer.Send(Message(msgid, SearchBody(a))));
    const daemon_test::Response resp = peer.Read();
    EXPECT_EQ(resp.msgid, msgid);
    EXPECT_EQ(resp.tag, 0x65u);
    EXPECT_EQ(resp.code, 2);
    EXPECT_EQ(resp.text, r.text);
    ++msgid;
  }
  // Starts from fresh arguments; otherwise the bad deref of the last row would be sent again and
  // could hide the DN error.
  a = SearchArgs{};
  a.base = "not a dn";
  ASSERT_TRUE(peer.Send(Message(msgid, SearchBody(a))));
  daemon_test::Response resp = peer.Read();
  EXPECT_EQ(resp.code, 34);
  EXPECT_EQ(resp.text, "invalid DN");
  // An undecodable request ends the connection with a notice of disconnection.
  ASSERT_TRUE(peer.Send(Message(++msgid, TruncatedSearch(1))));
  resp = peer.Read();
  EXPECT_EQ(resp.tag, 0x78u);
  EXPECT_EQ(resp.code, 2);
  EXPECT_EQ(resp.text, "decoding error");
  EXPECT_TRUE(peer.WaitClosed());
}

TEST_F(WireTest, DefaultSizeLimitAndDefaultReferral) {
  berval url;
  // The array keeps the pointer it is given, so the text is copied to allocated memory first.
  ber_str2bv("ldap://other.example/", 0, 1, &url);
  ber_bvarray_add(&default_referral, &url);
  const std::vector<std::string> out = Client(
      "search o=org sub 0 0\n"
      "search ou=x,o=elsewhere one 0 0\n");
  ASSERT_EQ(out.size(), 2u) << ::testing::PrintToString(out);
  EXPECT_EQ(out[0], "search 0 '' ");
  // The client sent 0, no limit of its own, and the database received the server's default of 500.
  // The second search does not overwrite this, as it is answered with a referral.
  EXPECT_EQ(db_seen().size_limit, 500);
  // Code 10 is a referral. The server adds the search base and the scope to the configured URL;
  // the two question marks enclose an empty attribute list.
  EXPECT_EQ(out[1], "search 10 '' ldap://other.example/ou=x,o=elsewhere??one");
}

TEST_F(WireTest, BindPolicies) {
  // Anonymous binds give 48, while a name with a password still works. A DN outside the databases
  // gets 49, the same code as a wrong password, and not 32.
  global_disallows = VDS_DISALLOW_BIND_ANON;
  std::vector<std::string> out = Client(
      "bind - -\n"
      "bind cn=a,o=org secret\n"
      "bind cn=a,o=elsewhere secret\n");
  ASSERT_EQ(out.size(), 3u) << ::testing::PrintToString(out);
  EXPECT_EQ(out[0], "bind 48 'anonymous bind disallowed' ");
  EXPECT_EQ(out[1], "bind 0 '' ");
  EXPECT_EQ(out[2], "bind 49 '' ");
  // Method 128 is the tag 0x80 of simple authentication in decimal.
  EXPECT_TRUE(log_.WaitFor("BIND dn=\"cn=a,o=org\" method=128\n"));
  EXPECT_TRUE(log_.WaitFor("BIND dn=\"cn=a,o=org\" mech=SIMPLE ssf=0\n"));
  EXPECT_TRUE(log_.WaitFor(" UNBIND\n"));

  // The assignment replaces the first policy, so the anonymous bind is allowed again although it
  // also uses the simple method. The earlier client has ended by now, so no request is under way
  // during the change.
  global_disallows = VDS_DISALLOW_BIND_SIMPLE;
  out = Client("bind - -\nbind cn=a,o=org secret\n");
  ASSERT_EQ(out.size(), 2u) << ::testing::PrintToString(out);
  EXPECT_EQ(out[0], "bind 0 '' ");
  EXPECT_EQ(out[1], "bind 53 'unwilling to perform simple authentication' ");
}

TEST_F(WireTest, AbandonedSearchNeverAnswers) {
  const std::vector<std::string> out = Client("abandon\n");
  ASSERT_EQ(out.size(), 1u) << ::testing::PrintToString(out);
  EXPECT_EQ(out[0], "abandon 0");
  EXPECT_TRUE(log_.WaitFor(" ABANDON msg="));
  EXPECT_TRUE(log_.WaitFor(" found\n"));
  // Two searches were sent and one result was logged, so the abandoned one ended without an
  // answer. The count is taken after the wait for " found", when the abandon has reached its
  // search.
  EXPECT_EQ(log_.Lines("SEARCH RESULT").size(), 1u);
}

}  // namespace
}  // namespace frontend_test
