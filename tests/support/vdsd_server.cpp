// The integration-test fixture.
#include "vdsd_server.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "database_lines.h"
#include "free_port.h"

namespace vds_test {

namespace {

constexpr auto kPollStep = std::chrono::milliseconds(20);
// Bounds both the restarts after a port was taken and the draws for an LDAPS port that differs
// from the LDAP one.
constexpr int kStartAttempts = 4;

bool IsSocket(const std::string &path) {
  struct stat st {};
  // lstat doesn't follow links, so a symbolic link to a socket doesn't count.
  return lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

void ReplaceAll(std::string *text, const std::string &from, const std::string &to) {
  // The search goes on after the inserted text, so a replacement that contains the placeholder
  // can't loop.
  for (std::size_t at = 0; (at = text->find(from, at)) != std::string::npos; at += to.size())
    text->replace(at, from.size(), to);
}

// A path written into an LDAP URL: every character other than a letter, digit, "-", "." or
// "_" percent-encoded.
std::string UrlEncode(const std::string &path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The unsigned type keeps isalnum defined for bytes above 127 and the shift below within 0 to
  // 15. "/tmp/a" becomes "%2Ftmp%2Fa".
  for (unsigned char c : path) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    }
  }
  return out;
}

// Makes a real connection and drops it at once, so the server sees one short-lived client for each
// successful probe.
bool Accepts(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

int StatusOf(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

int FreeLoopbackPort() { return vds_test::FreeListenPort(); }

// Binding to port 0 lets the kernel choose, and getsockname tells which port it was. The socket
// goes on listening until the destructor, so the port stays taken; port_ is set only when each
// step has succeeded.
HeldLoopbackPort::HeldLoopbackPort() : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 &&
      listen(fd_, 16) == 0 && getsockname(fd_, reinterpret_cast<sockaddr *>(&addr), &len) == 0)
    port_ = ntohs(addr.sin_port);
}

HeldLoopbackPort::~HeldLoopbackPort() {
  if (fd_ >= 0) close(fd_);
}

// An empty path falls back on the VDSD_PROGRAM environment variable. With neither, program_ stays
// empty and Spawn refuses to run.
VdsdServer::VdsdServer(std::string program) : program_(std::move(program)) {
  if (program_.empty()) {
    const char *env = std::getenv("VDSD_PROGRAM");
    if (env != nullptr) program_ = env;
  }
}

VdsdServer::~VdsdServer() {
  if (running()) Stop();
}

// Counts the entries of the server's /proc directory, leaving out "." and "..". The result is -1
// when no server runs or the directory can't be opened.
int VdsdServer::OpenDescriptors() const {
  if (!running()) return -1;
  DIR *dir = opendir(("/proc/" + std::to_string(pid_) + "/fd").c_str());
  if (dir == nullptr) return -1;
  int count = 0;
  while (const dirent *d = readdir(dir)) {
    if (d->d_name[0] != '.') ++count;
  }
  closedir(dir);
  return count;
}

// Returns the last count whether or not it reached the wanted one, so the caller still has to
// compare. The count is taken at least once, even with a limit of zero.
int VdsdServer::SettledDescriptors(int want, std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int n = OpenDescriptors();
  while (n != want && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    n = OpenDescriptors();
  }
  return n;
}

long VdsdServer::ResidentKilobytes() const {
  if (!running()) return -1;
  std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
  for (std::string line; std::getline(in, line);) {
    // The six characters of "VmRSS:" are skipped and strtol stops at the unit: "VmRSS:  5120 kB"
    // gives 5120.
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

std::string VdsdServer::ldap_url() const {
  return "ldap://127.0.0.1:" + std::to_string(port_) + "/";
}

std::string VdsdServer::ldaps_url() const {
  return "ldaps://127.0.0.1:" + std::to_string(ldaps_port_) + "/";
}

std::string VdsdServer::ldapi_url() const { return "ldapi://" + UrlEncode(socket_path()) + "/"; }

std::string VdsdServer::log() const {
  std::ifstream in(dir_ / "vdsd.log");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// True means only that the fork succeeded. A program that can't be executed shows up later, as
// status 127 from the wait.
bool VdsdServer::Spawn(const std::string &config, const std::vector<std::string> &extra_args) {
  if (program_.empty() || running()) return false;
  port_ = FreeLoopbackPort();
  ldaps_port_ = 0;
  for (int i = 0; ldaps_ && i < kStartAttempts && (ldaps_port_ == 0 || ldaps_port_ == port_); ++i)
    ldaps_port_ = FreeLoopbackPort();
  // A socket left by an earlier run in this directory would pass for the new one's.
  if (IsSocket(socket_path())) unlink(socket_path().c_str());
  // The placeholders are filled in a copy, after the ports are chosen, so that each new attempt
  // writes its own port into the configuration.
  std::string text = config;
  ReplaceAll(&text, "%DIR%", dir());
  ReplaceAll(&text, "%PORT%", std::to_string(port_));
  ReplaceAll(&text, "%SOCKET%", socket_path());
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // server is started.
  std::ofstream(config_path()) << text;

  const std::string urls = ldap_url() + " " + (ldaps_ ? ldaps_url() + " " : "") + ldapi_url();
  std::vector<std::string> args = {program_, "-d", debug_};
  if (config_file_) args.insert(args.end(), {"-f", config_path()});
  args.insert(args.end(), {"-h", urls});
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  // The argument array is built before the fork, leaving the child only a few system calls to
  // make. It points into args, which must not change afterwards.
  std::vector<char *> argv;
  for (std::string &a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string log_path = dir_ / "vdsd.log";

  pid_ = fork();
  if (pid_ < 0) return false;
  if (pid_ == 0) {
    // The child: its output goes to the log, its input is empty.
    const int out = open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    const int in = open("/dev/null", O_RDONLY);
    // _exit leaves without running the test program's exit handlers or flushing its copied stream
    // buffers.
    if (out < 0 || in < 0) _exit(127);
    dup2(in, 0);
    dup2(out, 1);
    dup2(out, 2);
    execv(argv[0], argv.data());
    _exit(127);
  }
  return true;
}

// A result of -1 has two meanings, told apart by pid_: still set, the time ran out and the program
// is running; cleared, waitpid failed and there is nothing left to wait for. A limit of zero still
// checks once.
int VdsdServer::WaitFor(std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    const pid_t got = waitpid(pid_, &status, WNOHANG);
    if (got == pid_) {
      // Once reaped, the number may be given to another process, so it must not be signalled
      // again.
      pid_ = -1;
      return StatusOf(status);
    }
    if (got < 0) {
      pid_ = -1;
      return -1;
    }
    if (std::chrono::steady_clock::now() >= end) return -1;
    std::this_thread::sleep_for(kPollStep);
  }
}

bool VdsdServer::Start(const std::string &config, const std::vector<std::string> &extra_args,
                       std::chrono::milliseconds limit) {
  // One deadline covers all attempts together. When it passes, the result is false with the
  // program perhaps still running, which is left for Stop or the destructor to end.
  const auto end = std::chrono::steady_clock::now() + limit;
  // A free port can be taken by another test between its choice and the server's bind: the
  // server then ends at once, and starts again on another port.
  for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
    if (!Spawn(config, extra_args)) return false;
    while (std::chrono::steady_clock::now() < end) {
      // The local socket in this server's own directory tells it from another server that
      // holds the port: it is made only after the port is bound.
      if (Accepts(port_) && (!ldaps_ || Accepts(ldaps_port_)) && IsSocket(socket_path()))
        return true;
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        // A program that ends without a word (killed, or never started) leaves its status.
        std::ofstream(dir_ / "vdsd.log", std::ios::app)
            << "(the test's note: the program ended before it listened, status "
            << StatusOf(status) << ")\n";
        // Leaves only the polling loop; the test below decides on another attempt.
        break;
      }
      std::this_thread::sleep_for(kPollStep);
    }
    // errno 98 is EADDRINUSE on Linux. A program still running at the deadline, or one whose log
    // lacks that error, isn't started again.
    if (running() || log().find("errno=98 ") == std::string::npos) break;
  }
  return false;
}

int VdsdServer::WaitOrKill(std::chrono::milliseconds limit) {
  const int status = WaitFor(limit);
  // running() separates a timeout from a failed wait, where pid_ is already cleared and must not
  // go to kill.
  if (status == -1 && running()) {
    kill(pid_, SIGKILL);
    // The second wait reaps the killed process and clears pid_, so the fixture can start again.
    // The caller gets -1 rather than 137, the status of a death by SIGKILL.
    WaitFor(std::chrono::seconds(5));
    return -1;
  }
  return status;
}

int VdsdServer::RunToExit(const std::string &config, const std::vector<std::string> &extra_args,
                          std::chrono::milliseconds limit) {
  // The listeners are bound before the configuration is read, so a port taken by another test
  // between its choice and the bind ends the run before the configuration is tried: it runs
  // again on another port.
  int status = -1;
  for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
    // The log is appended to by every run, so the search below starts at its present end; an
    // address error left by an earlier run would otherwise cause a needless retry.
    const std::size_t seen = log().size();
    if (!Spawn(config, extra_args)) return -1;
    status = WaitOrKill(limit);
    // Success and a timeout (-1) end the loop at once; only a positive status with a fresh address
    // error leads to another port.
    if (status <= 0 || log().find("errno=98 ", seen) == std::string::npos) break;
  }
  return status;
}

int VdsdServer::Stop(std::chrono::milliseconds limit) {
  if (!running()) return -1;
  kill(pid_, SIGTERM);
  return WaitOrKill(limit);
}

// Returns null after recording a test failure when the server doesn't start, so callers must check
// the pointer. The suffix cn=example is named by cn, which needs none of the user schema's types.
std::unique_ptr<VdsdServer> StartExampleServer(const std::string &program) {
  auto server = std::make_unique<VdsdServer>(program);
  server->set_debug("0");
  const std::string db = server->dir() + "/db";
  EXPECT_EQ(mkdir(db.c_str(), 0700), 0) << db;
  if (!server->Start(DatabaseLines("ldif", "cn=example"))) {
    ADD_FAILURE() << server->log();
    return nullptr;
  }
  return server;
}

namespace {

// The output lines of the shell command, standard error included.
std::vector<std::string> OutputLines(const std::string &cmd) {
  std::vector<std::string> lines;
  // If the shell can't be started the result is empty. The command's exit status is dropped, so a
  // failing client is noticed only by its lines.
  if (FILE *p = popen((cmd + " 2>&1").c_str(), "r")) {
    // A line longer than 4095 characters comes back as several elements.
    char buf[4096];
    while (std::fgets(buf, sizeof buf, p) != nullptr) {
      std::string line(buf);
      if (!line.empty() && line.back() == '\n') line.pop_back();
      lines.push_back(line);
    }
    pclose(p);
  }
  return lines;
}

}  // namespace

// The port is the script's first argument and the extra words follow it. Each word is wrapped in
// single quotes for the shell, so it must not contain one itself, and the directory is passed
// unquoted, so it must hold no blanks. A second call in the same directory overwrites the script.
std::vector<std::string> RunPythonClient(const std::string &dir, const std::string &script,
                                         int port, const std::vector<std::string> &extra) {
  const std::string path = dir + "/client.py";
  std::ofstream(path) << script;
  std::string cmd = "/usr/bin/python3 " + path + " " + std::to_string(port);
  for (const std::string &word : extra) cmd += " '" + word + "'";
  return OutputLines(cmd);
}

std::vector<std::string> RunPerlClient(const std::string &dir, const std::string &script,
                                       int port) {
  const std::string path = dir + "/client.pl";
  // Closing the temporary stream writes the script out before perl opens it.
  std::ofstream(path) << script;
  return OutputLines("perl " + path + " " + std::to_string(port));
}

}  // namespace vds_test
