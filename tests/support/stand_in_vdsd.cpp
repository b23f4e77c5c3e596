// A stand-in for vdsd that the fixture's own test runs: it takes the options the fixture gives
// (-d level, -f file, -h "ldap://127.0.0.1:PORT/ ldapi://PATH/"), refuses a configuration file
// it cannot read or a line other than a comment or "loglevel", listens on the TCP port and then
// the local socket, and ends with status 0 on SIGTERM. Like vdsd, it makes the local socket only
// once the port is bound and reports a failed bind with its errno, so that the fixture starts it
// again on another port when another test took the port first.
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace {

volatile sig_atomic_t stop_requested = 0;

void on_term(int) { stop_requested = 1; }

// The decoded path of an ldapi URL.
std::string LdapiPath(const std::string &url) {
  std::string enc = url.substr(std::strlen("ldapi://"));
  if (!enc.empty() && enc.back() == '/') enc.pop_back();
  std::string out;
  for (std::size_t i = 0; i < enc.size(); ++i) {
    if (enc[i] == '%' && i + 2 < enc.size() + 1) {
      out += static_cast<char>(std::strtol(enc.substr(i + 1, 2).c_str(), nullptr, 16));
      i += 2;
    } else {
      out += enc[i];
    }
  }
  return out;
}

// The listening socket, or -1 after the failure was reported as vdsd reports it.
int ListenTcp(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  const int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || listen(fd, 16) != 0) {
    const int err = errno;
    std::fprintf(stderr, "stand-in: bind(%d) failed errno=%d (%s)\n", fd, err,
                 std::strerror(err));
    close(fd);
    return -1;
  }
  return fd;
}

int ListenLocal(const std::string &path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || listen(fd, 16) != 0)
    return -1;
  return fd;
}

}  // namespace

int main(int argc, char **argv) {
  std::string file, urls;
  for (int opt; (opt = getopt(argc, argv, "+d:f:h:")) != -1;) {
    if (opt == 'f') file = optarg;
    if (opt == 'h') urls = optarg;
  }
  std::ifstream in(file);
  if (!in) {
    std::fprintf(stderr, "could not stat config file \"%s\"\n", file.c_str());
    return 1;
  }
  std::string line;
  for (int n = 1; std::getline(in, line); ++n) {
    if (line.empty() || line[0] == '#' || line.rfind("loglevel", 0) == 0) continue;
    std::fprintf(stderr, "%s: line %d: unknown directive <%s>\n", file.c_str(), n,
                 line.substr(0, line.find(' ')).c_str());
    return 1;
  }

  // SIGTERM is let through only while the loop below waits, so that one arriving between the
  // check of the flag and the wait still ends the wait.
  struct sigaction sa {};
  sa.sa_handler = on_term;
  sigaction(SIGTERM, &sa, nullptr);
  sigset_t term, waiting;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  sigprocmask(SIG_BLOCK, &term, &waiting);
  sigdelset(&waiting, SIGTERM);

  std::string tcp_url, local_url;
  std::istringstream words(urls);
  for (std::string url; words >> url;) {
    if (url.rfind("ldap://127.0.0.1:", 0) == 0) tcp_url = url;
    if (url.rfind("ldapi://", 0) == 0) local_url = url;
  }
  if (tcp_url.empty() || local_url.empty()) {
    std::fprintf(stderr, "cannot listen on %s\n", urls.c_str());
    return 1;
  }
  const int tcp = ListenTcp(std::atoi(tcp_url.c_str() + std::strlen("ldap://127.0.0.1:")));
  if (tcp < 0) return 1;
  const std::string local_path = LdapiPath(local_url);
  const int local = ListenLocal(local_path);
  if (local < 0) {
    std::fprintf(stderr, "cannot listen on %s\n", local_url.c_str());
    return 1;
  }
  std::fprintf(stderr, "vdsd starting\n");
  std::fflush(stderr);
  // Accepted connections are closed at once.
  while (!stop_requested) {
    pollfd p{tcp, POLLIN, 0};
    if (ppoll(&p, 1, nullptr, &waiting) == 1) {
      const int fd = accept(tcp, nullptr, nullptr);
      if (fd >= 0) close(fd);
    }
  }
  close(tcp);
  close(local);
  unlink(local_path.c_str());
  std::fprintf(stderr, "vdsd stopped\n");
  return 0;
}
