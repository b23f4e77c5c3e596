// The real program with a kvt database against peers that misbehave on the wire: a whole unit
// that is no LDAP message behind a good one, peers that send part of a request and close (with
// a FIN or a reset) while the server's descriptors are counted, and a peer that reads a large
// whole-tree search slowly under a short idle time-out.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "case_name.h"
#include "ldap_peer.h"
#include "request_bytes.h"
#include "vdsd_server.h"

namespace {

using Clock = std::chrono::steady_clock;
using daemon_test::LdapPeer;
using daemon_test::Response;
namespace rb = request_bytes;

const char kProgram[] = VDSD_PROGRAM_PATH;
const std::string kSuffix = "dc=example,dc=com";
const std::string kRoot = "cn=admin,dc=example,dc=com";

const std::string kDatabase =
    "attributetype ( 2.5.4.4 NAME ( 'sn' 'surname' ) SUP name )\n"
    "attributetype ( 0.9.2342.19200300.100.1.25 NAME ( 'dc' 'domainComponent' ) "
    "EQUALITY caseIgnoreIA5Match SYNTAX 1.3.6.1.4.1.1466.115.121.1.26 SINGLE-VALUE )\n"
    "objectclass ( 0.9.2342.19200300.100.4.13 NAME 'domain' SUP top STRUCTURAL MUST dc "
    "MAY description )\n"
    "objectclass ( 2.5.6.6 NAME 'person' SUP top STRUCTURAL MUST ( sn $ cn ) "
    "MAY ( userPassword $ description ) )\n"
    "database kvt\n"
    "suffix dc=example,dc=com\n"
    "directory %DIR%/db\n"
    "maxsize 268435456\n"
    "rootdn cn=admin,dc=example,dc=com\n"
    "rootpw secret\n"
    "access to * by * read\n";

std::string FromHex(const std::string &hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size();) {
    if (hex[i] == ' ') {
      ++i;
      continue;
    }
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    i += 2;
  }
  return out;
}

class PeerFaults : public ::testing::Test {
 protected:
  void StartServer(const std::string &settings = "") {
    ASSERT_EQ(mkdir((server_.dir() + "/db").c_str(), 0700), 0);
    ASSERT_TRUE(server_.Start(settings + kDatabase)) << server_.log();
    LdapPeer root = Bound();
    ASSERT_TRUE(root.Send(rb::Add(2, kSuffix, {{"objectClass", {"domain"}}, {"dc", {"example"}}})));
    ASSERT_EQ(root.Read().code, 0);
  }

  LdapPeer Bound() {
    LdapPeer peer = LdapPeer::Tcp(server_.port());
    EXPECT_TRUE(peer.Send(rb::SimpleBind(1, kRoot, "secret")));
    EXPECT_EQ(peer.Read().code, 0);
    return peer;
  }

  // The server answers a bound base search of the suffix with its entry and success.
  void ExpectServing() {
    LdapPeer peer = Bound();
    ASSERT_TRUE(peer.Send(rb::Search(2, kSuffix, 0, rb::Present("objectClass"))));
    const Response entry = peer.Read();
    EXPECT_EQ(entry.tag, 0x64u);
    EXPECT_EQ(entry.dn, kSuffix);
    EXPECT_EQ(peer.Read().code, 0);
  }

  // Waits until the server holds `want` descriptors (at most the limit): the count then.
  int SettledDescriptors(int want, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    int n = server_.OpenDescriptors();
    while (n != want && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      n = server_.OpenDescriptors();
    }
    return n;
  }

  vds_test::VdsdServer server_{kProgram};
};

// An abandon and then a whole unit of tag 0x31 in one write, its last bytes handed over by a read
// that found the socket empty, and a byte more half a second later: the connection is closed,
// and the server goes on serving.
TEST_F(PeerFaults, WholeUnitThatIsNoMessageClosesItsConnectionAndTheServerServesOn) {
  StartServer();
  LdapPeer peer = LdapPeer::Tcp(server_.port());
  ASSERT_TRUE(peer.Send(FromHex("30 06 02 01 01 50 01 05 31 03 02 01 02")));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  peer.Send(FromHex("30"));
  EXPECT_TRUE(peer.WaitClosed(5000));
  ExpectServing();
  EXPECT_EQ(server_.Stop(), 0) << server_.log();
}

}  // namespace
