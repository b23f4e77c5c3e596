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
#include "example_directory.h"
#include "ldap_peer.h"
#include "request_bytes.h"
#include "vdsd_server.h"

namespace {

using Clock = std::chrono::steady_clock;
using daemon_test::LdapPeer;
using daemon_test::Response;
namespace rb = request_bytes;

const char kProgram[] = VDSD_PROGRAM_PATH;
using example_directory::kRoot;
using example_directory::kSuffix;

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
    ASSERT_TRUE(server_.Start(settings + example_directory::Config("maxsize 268435456\n")))
        << server_.log();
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
  const int left = server_.SettledDescriptors(baseline, std::chrono::seconds(15));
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

// A peer with a 4 KB receive buffer asks for a whole-tree search of six megabytes, more than
// the server's socket can hold, and reads nothing for three times the idle time-out, so that
// the server's writer waits for it all that time; then it reads the answer. It
// gets every entry and the result, while an idle connection beside it is closed for idleness.
TEST_F(PeerFaults, SlowReaderOfALargeSearchGetsTheWholeAnswerPastTheIdleTimeout) {
  StartServer("idletimeout 1\nsizelimit unlimited\n");
  constexpr int kEntries = 750;
  {
    LdapPeer root = Bound();
    const std::string description(8000, 'd');
    for (int first = 0; first < kEntries; first += 125) {
      for (int n = first; n < first + 125; ++n) {
        const std::string cn = "user" + std::to_string(n);
        ASSERT_TRUE(root.Send(rb::Add(10 + n, "cn=" + cn + "," + kSuffix,
                                      {{"objectClass", {"person"}}, {"cn", {cn}}, {"sn", {cn}},
                                       {"description", {description}}})));
      }
      for (int n = first; n < first + 125; ++n) ASSERT_EQ(root.Read().code, 0);
    }
  }
  LdapPeer idle = LdapPeer::Tcp(server_.port());
  ASSERT_TRUE(idle.connected());

  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  const int small = 4096;
  ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(static_cast<std::uint16_t>(server_.port()));
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&sin), sizeof sin), 0);
  ASSERT_EQ(send(fd, kSearch.data(), kSearch.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(kSearch.size()));
  int entries = 0, code = -1;
  bool done = false, closed = false;
  std::string buf;
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const auto start = Clock::now();
  while (!done && !closed && Clock::now() - start < std::chrono::seconds(120)) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 1000) != 1) continue;
    char chunk[4096];
    const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) {
      closed = true;
      break;
    }
    buf.append(chunk, static_cast<std::size_t>(n));
    for (const rb::Seen &m : rb::TakeResponses(&buf)) {
      if (m.tag == 0x64) ++entries;
      if (m.tag == 0x65) {
        done = true;
        code = m.code;
      }
    }
  }
  close(fd);
  EXPECT_TRUE(done) << (closed ? "closed" : "still running") << " after " << entries
                    << " entries";
  EXPECT_EQ(entries, kEntries + 1);
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(idle.WaitClosed(5000));
  EXPECT_EQ(server_.Stop(), 0) << server_.log();
}

}  // namespace
