// A storm of mutated requests of every kind against the real program with a kvt database and
// TLS, from sixteen threads for a bounded time, with two thousand idle connections held beside
// it (half of them in the middle of a request); afterwards the server must still answer every
// one of those, hold the data it was given, and have closed every storm connection.
//
// Settings, from the environment: VDS_STORM_SECONDS (default 3), VDS_STORM_SEED (default: a
// random one; the seed is printed, and the same seed makes each thread send the same
// requests again), VDS_STORM_THREADS (16) and VDS_STORM_IDLE (2000).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "example_directory.h"
#include "ldap_peer.h"
#include "request_bytes.h"
#include "request_mutations.h"
#include "vdsd_server.h"

namespace {

using Clock = std::chrono::steady_clock;
using daemon_test::LdapPeer;
using daemon_test::Response;
namespace rb = request_bytes;

const char kProgram[] = VDSD_PROGRAM_PATH;
using example_directory::kSuffix;
constexpr int kSeedEntries = 20;

const std::string kConfig =
    "TLSCertificateFile %DIR%/cert.pem\n"
    "TLSCertificateKeyFile %DIR%/key.pem\n" +
    example_directory::Config(
        "access to attrs=userPassword by self write by anonymous auth by * none\n");

struct Settings {
  double seconds;
  std::uint64_t seed;
  int threads;
  int idle;
};

double EnvNumber(const char *name, double fallback) {
  const char *text = std::getenv(name);
  return text != nullptr && *text != '\0' ? std::strtod(text, nullptr) : fallback;
}

Settings FromEnvironment() {
  Settings s{};
  s.seconds = EnvNumber("VDS_STORM_SECONDS", 3);
  const char *seed = std::getenv("VDS_STORM_SEED");
  s.seed = seed != nullptr && *seed != '\0' ? std::strtoull(seed, nullptr, 10)
                                            : std::random_device{}();
  s.threads = static_cast<int>(EnvNumber("VDS_STORM_THREADS", 16));
  s.idle = static_cast<int>(EnvNumber("VDS_STORM_IDLE", 2000));
  return s;
}

std::string Description(int n) { return "seed entry " + std::to_string(n); }

// A non-blocking stream socket to the server's TCP port or its local socket: -1 when it
// cannot connect.
int Connect(const vds_test::VdsdServer &server, bool local) {
  const int fd = socket(local ? AF_LOCAL : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int rc;
  if (local) {
    sockaddr_un sun{};
    sun.sun_family = AF_LOCAL;
    std::strncpy(sun.sun_path, server.socket_path().c_str(), sizeof sun.sun_path - 1);
    rc = connect(fd, reinterpret_cast<sockaddr *>(&sun), sizeof sun);
  } else {
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(static_cast<std::uint16_t>(server.port()));
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    rc = connect(fd, reinterpret_cast<sockaddr *>(&sin), sizeof sin);
  }
  if (rc != 0) {
    close(fd);
    return -1;
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  return fd;
}

// Reads whatever the server sent: false once it closed the connection.
bool Drain(int fd) {
  char buf[65536];
  for (;;) {
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n > 0) continue;
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return true;
    return false;
  }
}

// Sends the bytes (a short request now and then in small pieces), reading responses while the
// socket is full: false when the server closed the connection, took nothing for two seconds, or
// the storm is over.
bool SendAll(int fd, const std::string &bytes, request_mutations::RequestMaker *maker,
             Clock::time_point deadline) {
  const bool pieces = bytes.size() < 2000 && maker->OneIn(5);
  const std::size_t piece = pieces ? 1 + maker->Below(16) : bytes.size();
  std::size_t done = 0;
  auto stalled_since = Clock::now();
  while (done < bytes.size()) {
    if (Clock::now() >= deadline) return false;
    const std::size_t n = std::min(piece, bytes.size() - done);
    const ssize_t sent = send(fd, bytes.data() + done, n, MSG_NOSIGNAL);
    if (sent > 0) {
      done += static_cast<std::size_t>(sent);
      stalled_since = Clock::now();
      if (piece < bytes.size()) std::this_thread::sleep_for(std::chrono::microseconds(200));
      continue;
    }
    if (sent < 0 && errno != EAGAIN && errno != EINTR) return false;
    if (Clock::now() - stalled_since > std::chrono::seconds(2)) return false;
    pollfd p{fd, POLLIN | POLLOUT, 0};
    poll(&p, 1, 100);
    if ((p.revents & POLLIN) != 0 && !Drain(fd)) return false;
  }
  return true;
}

struct Figures {
  std::atomic<long> connections{0};
  std::atomic<long> requests{0};
  std::atomic<long> bytes{0};
  std::atomic<long> refused_connects{0};
};

// One storm thread: connections one after the other, each given a batch of requests, and
// left with a FIN or a reset, until the deadline.
void Storm(const vds_test::VdsdServer &server, std::uint64_t seed, bool local,
           Clock::time_point deadline, Figures *figures) {
  request_mutations::RequestMaker maker(seed);
  while (Clock::now() < deadline) {
    const int fd = Connect(server, local);
    if (fd < 0) {
      ++figures->refused_connects;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    ++figures->connections;
    for (std::size_t n = 1 + maker.Below(12); n > 0 && Clock::now() < deadline; --n) {
      const std::string pdu = maker.Next();
      if (!SendAll(fd, pdu, &maker, deadline)) break;
      ++figures->requests;
      figures->bytes += static_cast<long>(pdu.size());
      if (!Drain(fd)) break;
    }
    if (maker.OneIn(3)) {
      linger l{1, 0};
      setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    } else if (maker.OneIn(2)) {
      pollfd p{fd, POLLIN, 0};
      poll(&p, 1, 20);
      Drain(fd);
    }
    close(fd);
  }
}

// The connections waiting in the accept queue of the listener on 127.0.0.1:port, as the kernel
// shows them for a listening socket in /proc/net/tcp: -1 when there is no such listener.
int AcceptQueueLength(int port) {
  std::ifstream in("/proc/net/tcp");
  char local[64];
  std::snprintf(local, sizeof local, "0100007F:%04X", static_cast<unsigned>(port));
  std::string line;
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, address, remote, state, queues;
    fields >> slot >> address >> remote >> state >> queues;
    if (address != local || state != "0A") continue;
    const std::size_t colon = queues.find(':');
    if (colon == std::string::npos) return -1;
    return static_cast<int>(std::strtol(queues.c_str() + colon + 1, nullptr, 16));
  }
  return -1;
}

// Reads from a blocking-mode wait on the descriptor until a search's result: its code, or -1
// when the connection closed or nothing came in time.
int SearchResult(int fd, int timeout_ms) {
  std::string buf;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (Clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) != 1) continue;
    char chunk[4096];
    const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return -1;
    buf.append(chunk, static_cast<std::size_t>(n));
    for (const rb::Seen &m : rb::TakeResponses(&buf))
      if (m.tag == 0x65) return m.code;
  }
  return -1;
}

class RequestStorm : public ::testing::Test {
 protected:
  void SetUp() override {
    settings_ = FromEnvironment();
    // Room for the idle connections, the storm's and the server's own, in this process and in
    // the server, which inherits the limit.
    rlimit lim{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
    const rlim_t want = static_cast<rlim_t>(settings_.idle) + 1024;
    lim.rlim_cur = lim.rlim_max == RLIM_INFINITY || lim.rlim_max >= want ? want : lim.rlim_max;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lim), 0);
    if (lim.rlim_cur < want) settings_.idle = static_cast<int>(lim.rlim_cur) - 1024;
    ASSERT_GT(settings_.idle, 0) << "descriptor limit " << lim.rlim_cur;

    server_.set_debug("0");
    const std::string cmd =
        "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost -keyout " +
        server_.dir() + "/key.pem -out " + server_.dir() + "/cert.pem >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    ASSERT_EQ(mkdir((server_.dir() + "/db").c_str(), 0700), 0);
    ASSERT_TRUE(server_.Start(kConfig)) << server_.log();
  }

  LdapPeer Root() {
    LdapPeer root = LdapPeer::Tcp(server_.port());
    EXPECT_TRUE(root.Send(rb::SimpleBind(1, example_directory::kRoot, "secret")));
    EXPECT_EQ(root.Read().code, 0);
    return root;
  }

  void AddSeedEntries() {
    LdapPeer root = Root();
    ASSERT_TRUE(
        root.Send(rb::Add(2, kSuffix, {{"objectClass", {"domain"}}, {"dc", {"example"}}})));
    ASSERT_EQ(root.Read().code, 0);
    for (int n = 0; n < kSeedEntries; ++n) {
      const std::string cn = "user" + std::to_string(n);
      ASSERT_TRUE(root.Send(rb::Add(3 + n, "cn=" + cn + "," + kSuffix,
                                    {{"objectClass", {"person"}}, {"cn", {cn}}, {"sn", {cn}},
                                     {"description", {Description(n)}}})));
      ASSERT_EQ(root.Read().code, 0);
    }
  }

  // Every seed entry is there with its value, and nothing else is.
  void ExpectSeedData() {
    LdapPeer root = Root();
    ASSERT_TRUE(root.Send(rb::Search(2, kSuffix, 2, rb::Present("objectClass"))));
    int entries = 0;
    Response r = root.Read();
    for (; r.tag == 0x64; r = root.Read()) ++entries;
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(entries, kSeedEntries + 1);
    for (int n = 0; n < kSeedEntries; ++n) {
      ASSERT_TRUE(root.Send(rb::Compare(3 + n, "cn=user" + std::to_string(n) + "," + kSuffix,
                                        "description", Description(n))));
      EXPECT_EQ(root.Read().code, 6) << "cn=user" << n;  // compareTrue
    }
  }

  Settings settings_{};
  vds_test::VdsdServer server_{kProgram};
};

TEST_F(RequestStorm, ServerAnswersEveryIdleConnectionAndKeepsItsDataAfterTheStorm) {
  AddSeedEntries();
  const std::string search = rb::Search(7, kSuffix, 0, rb::Present("objectClass"));
  const std::string half = search.substr(0, search.size() / 2);
  std::vector<int> idle;
  for (int i = 0; i < settings_.idle; ++i) {
    const int fd = Connect(server_, false);
    ASSERT_GE(fd, 0) << "idle connection " << i;
    if (i % 2 == 1) {
      ASSERT_EQ(send(fd, half.data(), half.size(), MSG_NOSIGNAL),
                static_cast<ssize_t>(half.size()));
    }
    idle.push_back(fd);
  }
  // The figures are taken once the server holds every idle connection: under load it may not
  // have accepted them all yet, however long a fixed wait.
  const auto accepted_by = Clock::now() + std::chrono::seconds(60);
  int queued = AcceptQueueLength(server_.port());
  while (queued > 0 && Clock::now() < accepted_by) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    queued = AcceptQueueLength(server_.port());
  }
  ASSERT_EQ(queued, 0) << "connections not accepted";
  const int fds_before = server_.OpenDescriptors();
  const long rss_before = server_.ResidentKilobytes();

  std::printf("request storm: seed=%llu (VDS_STORM_SEED=%llu replays it), %.1f s, %d threads,"
              " %d idle connections\n",
              static_cast<unsigned long long>(settings_.seed),
              static_cast<unsigned long long>(settings_.seed), settings_.seconds,
              settings_.threads, settings_.idle);
  std::fflush(stdout);
  Figures figures;
  const auto start = Clock::now();
  const auto deadline =
      start + std::chrono::milliseconds(static_cast<long>(settings_.seconds * 1000));
  std::vector<std::thread> threads;
  for (int t = 0; t < settings_.threads; ++t) {
    // The last thread speaks over the local socket.
    const bool local = settings_.threads > 1 && t == settings_.threads - 1;
    threads.emplace_back(Storm, std::cref(server_), settings_.seed * 1000003 + t, local,
                         deadline, &figures);
  }
  for (std::thread &t : threads) t.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();

  // Every storm connection is closed, and the idle ones are all still there.
  const int fds_after = server_.SettledDescriptors(fds_before, std::chrono::seconds(20));
  const long rss_after = server_.ResidentKilobytes();
  std::printf("request storm: %ld connections, %ld requests (%ld bytes) in %.1f s, %ld connects "
              "refused; server descriptors %d before, %d after; resident memory %ld kB before, "
              "%ld kB after\n",
              figures.connections.load(), figures.requests.load(), figures.bytes.load(), seconds,
              figures.refused_connects.load(), fds_before, fds_after, rss_before, rss_after);
  EXPECT_EQ(fds_after, fds_before) << "seed " << settings_.seed;
  EXPECT_GT(figures.requests.load(), 0);

  // Each idle connection is answered: a whole search, or the rest of the one it began.
  int unanswered = 0;
  for (std::size_t i = 0; i < idle.size(); ++i) {
    const std::string rest = i % 2 == 1 ? search.substr(half.size()) : search;
    const ssize_t sent = send(idle[i], rest.data(), rest.size(), MSG_NOSIGNAL);
    if (sent != static_cast<ssize_t>(rest.size()) || SearchResult(idle[i], 10000) != 0)
      ++unanswered;
    close(idle[i]);
  }
  EXPECT_EQ(unanswered, 0) << "seed " << settings_.seed;
  ExpectSeedData();
  EXPECT_EQ(server_.Stop(), 0) << "seed " << settings_.seed << "\n" << server_.log();
}

}  // namespace
