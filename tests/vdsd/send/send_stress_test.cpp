// The senders on a running event loop: a reply that cannot be encoded closes its connection
// instead of leaving the client waiting, and many searches of one connection sending entries to
// a slow reader all arrive whole, also while another client closes in the middle of its
// searches; the server stops afterwards without a deadlock.
#include <sys/socket.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core/connection.h"
#include "core/reply.h"
#include "daemon_fixture.h"
#include "send/send.h"
#include "schema/attribute_description.h"
#include "model/entry.h"
#include "schema/attribute_type.h"
#include "schema/internal_schema.h"
#include "vds/ldap.h"

namespace daemon_test {
namespace {

constexpr const char kEncodeFailure[] = "encode-failure";

// An attribute type and description of a user attribute "cn", enough for the entry sender.
struct CnDescription {
  AttributeType type{};
  AttributeDescription desc{};
  CnDescription() {
    desc.ad_type = &type;
    desc.ad_name = {2, const_cast<char *>("cn")};
  }
};

CnDescription &cn() {
  static CnDescription d;
  return d;
}

// Sends settings().entries entries named by the base through the connection's entry sender,
// then the result; the base "encode-failure" gets a result with a control too long to encode.
int SendingSearch(Operation *op, Reply *rs) {
  berval base{};
  if (ber_scanf(op->o_ber, "{m", &base) == LBER_ERROR) return LDAP_PROTOCOL_ERROR;
  const std::string dn(base.bv_val, base.bv_len);
  Connection *c = op->o_hdr->oh_conn;
  op->ors_size_limit = -1;
  if (dn == kEncodeFailure) {
    LDAPControl huge{const_cast<char *>("1.2.3"), {0x80000000u, const_cast<char *>("x")}, 0};
    LDAPControl *ctrls[] = {&huge, nullptr};
    rs->sr_ctrls = ctrls;
    c->c_send_ldap_result(op, rs);
    rs->sr_ctrls = nullptr;
    return LDAP_OTHER;
  }
  std::string value(settings().entry_bytes, 'v');
  berval vals[2] = {{value.size(), value.data()}, {}};
  Attribute attr{};
  attr.a_desc = &cn().desc;
  attr.a_vals = vals;
  attr.a_nvals = vals;
  attr.a_numvals = 1;
  Entry e{};
  e.e_name = base;
  e.e_nname = base;
  e.e_attrs = &attr;
  for (int i = 0; i < settings().entries; ++i) {
    rs->sr_entry = &e;
    rs->sr_flags = 0;
    if (c->c_send_search_entry(op, rs) != 0) break;
  }
  rs->sr_entry = nullptr;
  rs->sr_err = LDAP_SUCCESS;
  c->c_send_ldap_result(op, rs);
  return LDAP_SUCCESS;
}

class SendOnLoop : public DaemonTest {
 protected:
  void SetUp() override {
    DaemonTest::SetUp();
    vds_request_handlers[VDS_OP_SEARCH] = SendingSearch;
    // The entry and ref checks of the sender name these types; without access rules or
    // databases every check is granted.
    saved_ = vds_schema;
    vds_schema.si_ad_entry = &cn().desc;
    vds_schema.si_ad_ref = &cn().desc;
  }
  void TearDown() override {
    vds_schema = saved_;
    DaemonTest::TearDown();
  }
  InternalSchema saved_;
};

TEST_F(SendOnLoop, UnencodableReplyClosesTheConnection) {
  RunningDaemon d(Tcp());
  ASSERT_EQ(d.init_result(), 0);
  LdapPeer peer = LdapPeer::Tcp(port_);
  ASSERT_TRUE(peer.Send(SearchRequest(3, kEncodeFailure)));
  EXPECT_TRUE(peer.WaitClosed());
  ASSERT_TRUE(log_.WaitFor(" closed (response encoding failed)"));
  EXPECT_TRUE(log_.Lines(" RESULT ").empty()) << log_.Text();
  d.Stop();
}

// Reads every response of the searches; per message id: entries seen and the result code.
struct Tally {
  std::map<int, int> entries;
  std::map<int, int> results;
  bool complete(int searches, int per_search) const {
    if (static_cast<int>(results.size()) != searches) return false;
    for (const auto &[id, code] : results) {
      if (code != 0) return false;
      auto it = entries.find(id);
      if (it == entries.end() || it->second != per_search) return false;
    }
    return true;
  }
};

TEST_F(SendOnLoop, SlowReaderGetsEveryResponseOfConcurrentSearches) {
  constexpr int kSearches = 8;
  constexpr int kEntries = 16;
  DaemonSettings s = Tcp();
  s.debug = VDS_LOG_STATS | VDS_LOG_CONNS;
  RunningDaemon d(s);
  ASSERT_EQ(d.init_result(), 0);
  int small = 65536;
  settings().entries = kEntries;
  settings().entry_bytes = ValueBytesToFillLoopback(kSearches * kEntries, 64 * 1024, small);

  // A client that gives up half-way, closing while its searches are still writing.
  LdapPeer quitter = LdapPeer::Tcp(port_);
  setsockopt(quitter.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  for (int id = 1; id <= kSearches; ++id) ASSERT_TRUE(quitter.Send(SearchRequest(id, "cn=q")));

  LdapPeer slow = LdapPeer::Tcp(port_);
  setsockopt(slow.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  for (int id = 1; id <= kSearches; ++id) ASSERT_TRUE(slow.Send(SearchRequest(id, "cn=s")));

  std::thread closer([&] {
    for (int i = 0; i < 5; ++i) quitter.Read();
    quitter.Close();
  });

  // The slow reader reads nothing until the server has filled its socket.
  ASSERT_TRUE(log_.WaitFor("ber_flush2 failed errno=11 ", 20000));
  Tally t;
  for (int n = 0; n < kSearches * (kEntries + 1); ++n) {
    const Response r = slow.Read(20000);
    ASSERT_FALSE(r.eof || r.timeout) << "after " << n << " responses";
    if (r.tag == LDAP_RES_SEARCH_ENTRY) {
      EXPECT_EQ(r.dn, "cn=s");
      ++t.entries[r.msgid];
    } else {
      ASSERT_EQ(r.tag, LDAP_RES_SEARCH_RESULT);
      t.results[r.msgid] = r.code;
    }
    if (n % 16 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  closer.join();
  EXPECT_TRUE(t.complete(kSearches, kEntries));
  EXPECT_GE(log_.Lines("SEARCH RESULT tag=101 err=0 nentries=16").size(), kSearches);

  // The server still serves and stops cleanly.
  LdapPeer other = LdapPeer::Tcp(port_);
  ASSERT_TRUE(other.Send(SearchRequest(9, "cn=o")));
  for (int i = 0; i < kEntries; ++i) ASSERT_EQ(other.Read().tag, LDAP_RES_SEARCH_ENTRY) << i;
  EXPECT_EQ(other.Read().tag, LDAP_RES_SEARCH_RESULT);
  EXPECT_EQ(d.Stop(), 0);
}

}  // namespace
}  // namespace daemon_test
