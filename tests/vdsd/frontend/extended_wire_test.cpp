// Cancel and the extended request decoder over a real socket, with the event loop running in
// this process and a test database whose searches of "cn=hold" run until they are stopped:
// python3-ldap3 (Debian's /usr/bin/python3) cancels a long search and an unknown message ID,
// and a raw peer checks the order of the responses and the notices of disconnection.
#include <gmock/gmock.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/request_settings.h"
#include "daemon_fixture.h"
#include "frontend/extended.h"
#include "frontend_fixture.h"
#include "temp_dir.h"
#include "vdsd_server.h"

namespace frontend_test {
namespace {

constexpr const char *kPython = "/usr/bin/python3";

// Searches of "cn=spin..." that saw their abandon flag before their cancel state (written by
// the search handler, read by the test).
std::atomic<int> abandoned_before_cancelled{0};

// The test database's search: a base of "cn=hold..." runs until the search is abandoned or
// cancelled (at most ten seconds) and then stops unanswered, as a database does; "cn=spin..."
// does the same looking all the time, so that it stops the moment the flag is set, and counts
// whether the cancel state was set by then; "cn=slow..." runs a little while without looking
// and then succeeds.
int held_search(Operation *op, Reply *rs) {
  const std::string base(op->o_req_ndn.bv_val, op->o_req_ndn.bv_len);
  const bool spin = base.rfind("cn=spin", 0) == 0;
  if (spin || base.rfind("cn=hold", 0) == 0) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (unsigned i = 0; !op->o_abandon; ++i) {
      if (spin && i % 4096 != 0) continue;
      if (std::chrono::steady_clock::now() >= deadline) break;
      if (spin)
        std::this_thread::yield();
      else
        usleep(10000);
    }
    if (spin && op->o_abandon && op->o_cancel == VDS_CANCEL_NONE) ++abandoned_before_cancelled;
    if (op->o_abandon) {
      rs->sr_err = RESULT_NO_REPLY;
      op->o_hdr->oh_conn->c_send_ldap_result(op, rs);
      return RESULT_NO_REPLY;
    }
  } else if (base.rfind("cn=slow", 0) == 0) {
    usleep(300000);
  }
  rs->sr_err = LDAP_SUCCESS;
  op->o_hdr->oh_conn->c_send_ldap_result(op, rs);
  return LDAP_SUCCESS;
}

// The client: a search that is cancelled, a cancel of a search that ends first, and a cancel
// of a message ID not in use; one line "<what> <code> '<text>'" per response.
constexpr const char *kClient = R"PY(
import sys, ldap3
S = ldap3.Server('127.0.0.1', port=int(sys.argv[1]), get_info=ldap3.NONE)
c = ldap3.Connection(S, client_strategy=ldap3.ASYNC, raise_exceptions=False, receive_timeout=10)
c.open()
def cancel(msgid):
    return c.extended('1.3.6.1.1.8', bytes([0x30, 3, 2, 1, msgid]), no_encode=True)
def show(what, msgid):
    response, result = c.get_response(msgid)
    print(what, result['result'], repr(result['message']), flush=True)
held = c.search('cn=hold,o=org', '(objectClass=*)')
cancelled = cancel(held)
show('search', held)
show('cancel', cancelled)
slow = c.search('cn=slow,o=org', '(objectClass=*)')
late = cancel(slow)
show('slow search', slow)
show('late cancel', late)
show('unknown', cancel(99))
c.unbind()
)PY";

// An LDAPMessage around the protocol operation's bytes.
std::string Message(int msgid, const std::string &op) {
  std::string content = std::string("\x02\x01", 2) + static_cast<char>(msgid) + op;
  return std::string("\x30", 1) + static_cast<char>(content.size()) + content;
}

std::string CancelRequest(int target) {
  const std::string value = Encode([&](BerElement *ber) { ber_printf(ber, "{i}", target); });
  return Encode([&](BerElement *ber) {
    ber_printf(ber, "t{tsto}", ber_tag_t{0x77}, ber_tag_t{0x80}, vds_EXOP_CANCEL,
               ber_tag_t{0x81}, value.data(), value.size());
  });
}

class ExtendedWireTest : public FrontendTest {
 protected:
  void SetUp() override {
    FrontendTest::SetUp();
    if (access(kPython, X_OK) != 0) GTEST_SKIP() << "no " << kPython;
    std::signal(SIGPIPE, SIG_IGN);
    ASSERT_EQ(extops_init(), 0);
    AddDb("o=org");
    core_test::memdb_type()->bi_op_search = held_search;
    port_ = daemon_test::FreePort();
    daemon_test::DaemonSettings s;
    s.urls = "ldap://127.0.0.1:" + std::to_string(port_) + "/";
    s.debug = VDS_LOG_STATS;
    daemon_ = std::make_unique<daemon_test::RunningDaemon>(s);
    ASSERT_EQ(daemon_->init_result(), 0);
  }

  void TearDown() override {
    if (daemon_ != nullptr) daemon_->Stop();
    daemon_.reset();
    extops_kill();
    vds_debug = 0;
    FrontendTest::TearDown();
  }

  int port_ = -1;
  daemon_test::LogCapture log_;
  std::unique_ptr<daemon_test::RunningDaemon> daemon_;
};

TEST_F(ExtendedWireTest, CancelOfALongSearchAndOfAnUnknownId) {
  vds_test::TempDir dir;
  const std::vector<std::string> out = vds_test::RunPythonClient(dir.path(), kClient, port_);
  EXPECT_THAT(out, ::testing::ElementsAre("search 118 ''", "cancel 0 ''", "slow search 0 ''",
                                          "late cancel 120 ''",
                                          "unknown 119 'message ID not found'"))
      << log_.Text();
  EXPECT_TRUE(log_.WaitFor(" CANCEL msg=1\n"));
  EXPECT_TRUE(log_.WaitFor(" CANCEL msg=99\n"));
}

// The cancelled search answers before the cancel.
TEST_F(ExtendedWireTest, TheCancelledSearchAnswersFirst) {
  daemon_test::LdapPeer peer = daemon_test::LdapPeer::Tcp(port_);
  ASSERT_TRUE(peer.connected());
  ASSERT_TRUE(peer.Send(daemon_test::SearchRequest(1, "cn=hold,o=org")));
  ASSERT_TRUE(peer.Send(Message(2, CancelRequest(1))));
  daemon_test::Response first = peer.Read();
  daemon_test::Response second = peer.Read();
  EXPECT_EQ(first.msgid, 1);
  EXPECT_EQ(first.tag, 0x65u);
  EXPECT_EQ(first.code, 118);
  EXPECT_EQ(second.msgid, 2);
  EXPECT_EQ(second.tag, 0x78u);
  EXPECT_EQ(second.code, 0);
  // A second cancel of the finished search finds nothing.
  ASSERT_TRUE(peer.Send(Message(3, CancelRequest(1))));
  const daemon_test::Response third = peer.Read();
  EXPECT_EQ(third.code, 119);
}

// A search that stops the moment it sees itself abandoned by a cancel still answers
// "canceled": the cancel is known before the abandon is.
TEST_F(ExtendedWireTest, ASearchStoppingAtOnceWhenCancelledAnswersCancelled) {
  abandoned_before_cancelled = 0;
  for (int connection = 0; connection < 4; ++connection) {
    daemon_test::LdapPeer peer = daemon_test::LdapPeer::Tcp(port_);
    ASSERT_TRUE(peer.connected());
    for (int round = 0; round < 50; ++round) {
      const int search = 2 * round + 1;
      const int cancel = search + 1;
      ASSERT_TRUE(peer.Send(daemon_test::SearchRequest(search, "cn=spin,o=org") +
                            Message(cancel, CancelRequest(search))));
      const daemon_test::Response first = peer.Read();
      ASSERT_EQ(first.msgid, search) << "round " << round;
      ASSERT_EQ(first.code, 118) << "round " << round;
      const daemon_test::Response second = peer.Read();
      ASSERT_EQ(second.msgid, cancel) << "round " << round;
      ASSERT_EQ(second.code, 0) << "round " << round;
    }
  }
  EXPECT_EQ(abandoned_before_cancelled.load(), 0);
}

// StartTLS while a search of the connection still runs is refused; the search goes on.
TEST_F(ExtendedWireTest, StartTlsWhileASearchRunsIsRefused) {
  ASSERT_EQ(starttls_load(), 0);
  daemon_test::LdapPeer peer = daemon_test::LdapPeer::Tcp(port_);
  ASSERT_TRUE(peer.connected());
  ASSERT_TRUE(peer.Send(daemon_test::SearchRequest(1, "cn=hold,o=org")));
  ASSERT_TRUE(log_.WaitFor("SRCH base=\"cn=hold,o=org\""));
  const std::string starttls = Encode([&](BerElement *ber) {
    ber_printf(ber, "t{ts}", ber_tag_t{0x77}, ber_tag_t{0x80}, vds_EXOP_START_TLS);
  });
  ASSERT_TRUE(peer.Send(Message(2, starttls)));
  const daemon_test::Response refused = peer.Read();
  EXPECT_EQ(refused.msgid, 2);
  EXPECT_EQ(refused.code, LDAP_OPERATIONS_ERROR);
  EXPECT_EQ(refused.text, "cannot start TLS when operations are outstanding");
  ASSERT_TRUE(peer.Send(Message(3, CancelRequest(1))));
  EXPECT_EQ(peer.Read().code, 118);
  EXPECT_EQ(peer.Read().code, 0);
}

TEST_F(ExtendedWireTest, UndecodableRequestsEndTheConnection) {
  struct Row {
    std::string body;
    const char *text;
  };
  const Row rows[] = {
      // The request name is missing.
      {std::string("\x77\x00", 2), "decoding error"},
      // The request name runs past the end of the request.
      {std::string("\x77\x03\x80\x05\x31", 5), "decoding error"},
  };
  for (const Row &r : rows) {
    daemon_test::LdapPeer peer = daemon_test::LdapPeer::Tcp(port_);
    ASSERT_TRUE(peer.connected());
    ASSERT_TRUE(peer.Send(Message(1, r.body)));
    const daemon_test::Response resp = peer.Read();
    EXPECT_EQ(resp.tag, 0x78u);
    EXPECT_EQ(resp.code, 2);
    EXPECT_EQ(resp.text, r.text);
    EXPECT_TRUE(peer.WaitClosed());
  }
}

TEST_F(ExtendedWireTest, AVersionTwoClientIsDisconnected) {
  global_allows = VDS_ALLOW_BIND_V2;
  daemon_test::LdapPeer peer = daemon_test::LdapPeer::Tcp(port_);
  ASSERT_TRUE(peer.connected());
  ASSERT_TRUE(peer.Send(Message(1, SimpleBindBody(2, "", ""))));
  EXPECT_EQ(peer.Read().code, 0);
  ASSERT_TRUE(peer.Send(Message(2, CancelRequest(1))));
  const daemon_test::Response resp = peer.Read();
  EXPECT_EQ(resp.tag, 0x78u);
  EXPECT_EQ(resp.code, 2);
  EXPECT_EQ(resp.text, "requires LDAPv3");
  EXPECT_TRUE(peer.WaitClosed());
}

}  // namespace
}  // namespace frontend_test
