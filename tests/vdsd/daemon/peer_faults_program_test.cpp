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

// What a peer sends before it closes, and how it closes.
struct CloseCase {
  const char *name;
  std::string bytes;
  bool reset;  // SO_LINGER 0: the close sends a reset instead of a FIN
};

const std::string kSearch = rb::Search(1, kSuffix, 2, rb::Present("objectClass"));

class PeerClosesMidRequest : public PeerFaults, public ::testing::WithParamInterface<CloseCase> {};

// Many peers send part of a request and close at once, from four threads: every connection is
// closed, so the server's descriptors come back to what they were.
TEST_P(PeerClosesMidRequest, EveryConnectionIsClosed) {
  StartServer();
  ExpectServing();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const int baseline = server_.OpenDescriptors();
  ASSERT_GT(baseline, 0);
  constexpr int kThreads = 4;
  constexpr int kPerThread = 100;
  const CloseCase &c = GetParam();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kPerThread; ++i) {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_port = htons(static_cast<std::uint16_t>(server_.port()));
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd, reinterpret_cast<sockaddr *>(&sin), sizeof sin) == 0) {
          send(fd, c.bytes.data(), c.bytes.size(), MSG_NOSIGNAL);
          if (c.reset) {
            linger l{1, 0};
            setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
          }
        }
        close(fd);
      }
    });
  }
  for (std::thread &t : threads) t.join();
  const int left = SettledDescriptors(baseline, std::chrono::seconds(15));
  EXPECT_EQ(left, baseline) << left - baseline << " of " << kThreads * kPerThread
                            << " connections left open";
  ExpectServing();
  EXPECT_EQ(server_.Stop(), 0) << server_.log();
}

INSTANTIATE_TEST_SUITE_P(
    Closes, PeerClosesMidRequest,
    ::testing::Values(CloseCase{"fin_after_first_byte", kSearch.substr(0, 1), false},
                      CloseCase{"fin_after_half_a_search", kSearch.substr(0, kSearch.size() / 2),
                                false},
                      CloseCase{"fin_after_a_search_and_half_another",
                                kSearch + kSearch.substr(0, kSearch.size() / 2), false},
                      CloseCase{"reset_after_first_byte", kSearch.substr(0, 1), true},
                      CloseCase{"reset_after_half_a_search",
                                kSearch.substr(0, kSearch.size() / 2), true},
                      CloseCase{"reset_after_a_search_and_half_another",
                                kSearch + kSearch.substr(0, kSearch.size() / 2), true}),
    vds_test::ByName());

}  // namespace
