// vdsd_daemon_bench: the server's connection handling against what the protocol costs. A load
// client in a process of its own keeps many connections busy with pipelines of searches, first
// against a canned server (the same answer bytes from one epoll loop per thread), then against
// vdsd's event loop and worker pool with a handler that answers with one small entry and its
// result; it prints operations per second, latency percentiles and vdsd's share of the canned
// server's rate, side by side for each pipeline depth. On request, between the two, the canned
// answers given only the hand-offs the server's design requires (its floor). Last, the resident
// memory one idle connection costs the server. With --kvt-users the server under measurement is
// the real program on a kvt database of generated users, answering indexed equality searches,
// base searches, searches of 1,000 entries or simple binds, beside a canned server that answers
// with user entries of the same size (or a bind success), for each count of worker threads
// asked for, with the processor time and the write calls each server spends on a request.
#include <arpa/inet.h>
#include <fcntl.h>
#include <sched.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench_server.h"
#include "canned_server.h"
#include "load_client.h"

namespace daemon_bench {
namespace {

constexpr const char *kUsage =
    "usage: vdsd_daemon_bench [option=value ...]\n"
    "  --threads=N          canned server loops and vdsd pool workers (default 4)\n"
    "  --loop-threads=N     vdsd event-loop threads (default 1)\n"
    "  --connections=N      client connections (default 32)\n"
    "  --depths=LIST        requests each connection keeps outstanding (default 1,4)\n"
    "  --client-threads=N   threads of the load client (default 4)\n"
    "  --seconds=N          measured seconds per run (default 5)\n"
    "  --warmup=N           seconds before measuring (default 1)\n"
    "  --rounds=N           runs of each server per depth, alternating (default 1)\n"
    "  --idle=N             idle connections for the memory figure (default 10000; 0: none)\n"
    "  --servers=LIST       of canned, handoff, claim, split and vdsd (default canned,vdsd):\n"
    "                       handoff answers as canned does from vdsd's pool behind an event\n"
    "                       loop, one hand-off a read pass; split also hands a pass's requests\n"
    "                       after its first to a second pool task; claim hands them likewise\n"
    "                       but answers them itself when that task has not started yet\n"
    "  --kvt-users=N        measure the real program on a kvt database of N generated users\n"
    "                       instead of the in-process handler (default 0: off)\n"
    "  --workload=LIST      with --kvt-users: uid (subtree (uid=userN) searches, default),\n"
    "                       uid12 (the same asking for twelve attributes by name), base (base\n"
    "                       searches of user entries), bind (simple binds as users, at depth 1\n"
    "                       only), sn (subtree (sn=SurnameK) searches of 1,000 entries each,\n"
    "                       over 4 connections, with 100,000 users)\n"
    "  --workers=LIST       with --kvt-users: worker counts to measure in turn, each with vdsd\n"
    "                       held to that many processors (default: --threads, not held)\n"
    "  --hold=0             with --workers: vdsd not held to processors\n"
    "  --loglevel=LIST      with --kvt-users: vdsd's loglevel settings, one vdsd each, measured\n"
    "                       in turn after the canned server (default 0: none); LEVEL+syslog\n"
    "                       runs with a listener at the system log socket (/dev/log, started\n"
    "                       for the run where none listens), LEVEL alone without one there\n"
    "  --vdsd=PATH          the program (default: the one built with this benchmark)\n"
    "  --fill=PATH          the kvt fill program of the test suite (default: this build's)\n";

struct Options {
  int threads = 4;
  int loop_threads = 1;
  int connections = 32;
  std::vector<int> depths{1, 4};
  int client_threads = 4;
  double seconds = 5;
  double warmup = 1;
  int rounds = 1;
  int idle = 10000;
  bool canned = true;
  bool handoff = false;
  bool claim = false;
  bool split = false;
  bool vdsd = true;
  std::uint64_t kvt_users = 0;
  std::vector<int> workloads{1};  // the load client's numbers: 1 uid, 2 base, 3 bind, 4 uid12,
                                  // 5 sn
  std::vector<int> workers;       // empty: one run with `threads`, not held to processors
  bool hold = true;               // the worker counts held to as many processors
  std::vector<std::string> loglevels{"0"};
  std::string program = VDSD_PROGRAM_PATH;
  std::string fill = KVT_FILL_PATH;
};

[[noreturn]] void Usage(const std::string &message) {
  std::fprintf(stderr, "vdsd_daemon_bench: %s\n%s", message.c_str(), kUsage);
  std::exit(2);
}

Options Parse(int argc, char **argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const std::size_t eq = arg.find('=');
    if (arg.rfind("--", 0) != 0 || eq == std::string::npos) Usage("bad option " + arg);
    const std::string key = arg.substr(2, eq - 2);
    const std::string value = arg.substr(eq + 1);
    auto list = [&](std::vector<int> *out, auto each) {
      out->clear();
      for (std::size_t at = 0; at <= value.size();) {
        const std::size_t comma = value.find(',', at);
        out->push_back(each(value.substr(at, comma - at)));
        if (comma == std::string::npos) break;
        at = comma + 1;
      }
    };
    if (key == "threads") {
      o.threads = std::atoi(value.c_str());
    } else if (key == "loop-threads") {
      o.loop_threads = std::atoi(value.c_str());
    } else if (key == "connections") {
      o.connections = std::atoi(value.c_str());
    } else if (key == "depths") {
      o.depths.clear();
      for (std::size_t at = 0; at <= value.size();) {
        const std::size_t comma = value.find(',', at);
        o.depths.push_back(std::atoi(value.substr(at, comma - at).c_str()));
        if (comma == std::string::npos) break;
        at = comma + 1;
      }
    } else if (key == "client-threads") {
      o.client_threads = std::atoi(value.c_str());
    } else if (key == "seconds") {
      o.seconds = std::atof(value.c_str());
    } else if (key == "warmup") {
      o.warmup = std::atof(value.c_str());
    } else if (key == "rounds") {
      o.rounds = std::atoi(value.c_str());
    } else if (key == "idle") {
      o.idle = std::atoi(value.c_str());
    } else if (key == "kvt-users") {
      o.kvt_users = std::strtoull(value.c_str(), nullptr, 10);
    } else if (key == "workload") {
      list(&o.workloads, [](const std::string &w) {
        static const char *const names[] = {"uid", "base", "bind", "uid12", "sn"};
        for (int i = 0; i < 5; ++i)
          if (w == names[i]) return i + 1;
        Usage("unknown workload " + w);
      });
    } else if (key == "workers") {
      list(&o.workers, [](const std::string &n) { return std::atoi(n.c_str()); });
    } else if (key == "hold") {
      o.hold = value != "0";
    } else if (key == "loglevel") {
      o.loglevels.clear();
      for (std::size_t at = 0; at <= value.size();) {
        const std::size_t comma = value.find(',', at);
        o.loglevels.push_back(value.substr(at, comma - at));
        if (comma == std::string::npos) break;
        at = comma + 1;
      }
    } else if (key == "vdsd") {
      o.program = value;
    } else if (key == "fill") {
      o.fill = value;
    } else if (key == "servers") {
      o.canned = value.find("canned") != std::string::npos;
      o.handoff = value.find("handoff") != std::string::npos;
      o.claim = value.find("claim") != std::string::npos;
      o.split = value.find("split") != std::string::npos;
      o.vdsd = value.find("vdsd") != std::string::npos;
    } else {
      Usage("unknown option " + arg);
    }
  }
  if (o.threads < 1 || o.loop_threads < 1 || o.connections < 1 || o.client_threads < 1 ||
      o.depths.empty() ||
      std::any_of(o.workers.begin(), o.workers.end(), [](int n) { return n < 1; }))
    Usage("counts must be at least 1");
  return o;
}

void RaiseDescriptorLimit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
}

int FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sin;
  bind(fd, reinterpret_cast<sockaddr *>(&sin), sizeof sin);
  getsockname(fd, reinterpret_cast<sockaddr *>(&sin), &len);
  close(fd);
  return ntohs(sin.sin_port);
}

// A child process running this program with the arguments; its standard output is read.
struct Child {
  pid_t pid = -1;
  FILE *out = nullptr;
  int in = -1;  // its standard input
};

Child Spawn(const std::vector<std::string> &args) {
  int out_pipe[2], in_pipe[2];
  if (pipe(out_pipe) != 0 || pipe(in_pipe) != 0) return {};
  std::vector<char *> argv;
  // The program's own path, which a tool the benchmark runs under (valgrind) reports as this
  // program's rather than its own.
  static char self[4096] = "/proc/self/exe";
  static const bool resolved = [] {
    char path[sizeof self];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return false;
    path[n] = '\0';
    std::memcpy(self, path, static_cast<std::size_t>(n) + 1);
    return true;
  }();
  (void)resolved;
  argv.push_back(self);
  for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out_pipe[1], 1);
    dup2(in_pipe[0], 0);
    close(out_pipe[0]);
    close(in_pipe[1]);
    execv(self, argv.data());
    _exit(127);
  }
  close(out_pipe[1]);
  close(in_pipe[0]);
  return {pid, fdopen(out_pipe[0], "r"), in_pipe[1]};
}

void Reap(Child &c) {
  if (c.in >= 0) close(c.in);
  if (c.out != nullptr) std::fclose(c.out);
  if (c.pid > 0) waitpid(c.pid, nullptr, 0);
}

// One load run against the port, in a client process of its own.
LoadResult Measure(const Options &o, int port, int depth, int workload = 0,
                   int connections = 0) {
  Child c = Spawn({"--client", std::to_string(port),
                   std::to_string(connections > 0 ? connections : o.connections),
                   std::to_string(depth), std::to_string(o.client_threads),
                   std::to_string(o.warmup), std::to_string(o.seconds),
                   std::to_string(workload), std::to_string(o.kvt_users)});
  LoadResult r;
  char line[512];
  if (c.out != nullptr && std::fgets(line, sizeof line, c.out) != nullptr) {
    int ok = 0;
    unsigned long long ops = 0;
    unsigned long long entries = 0;
    double p[4] = {};
    if (std::sscanf(line, "%d %llu %llu %lf %lf %lf %lf", &ok, &ops, &entries, &p[0], &p[1],
                    &p[2], &p[3]) == 7) {
      r.ok = ok != 0;
      r.ops = ops;
      r.entries = entries;
      r.seconds = o.seconds;
      // The client sends percentiles only; they are kept as a four-point distribution.
      for (double v : p) r.latency_ns.push_back(static_cast<std::uint64_t>(v * 1000));
    }
  }
  Reap(c);
  return r;
}

double Quantile(const LoadResult &r, int i) {
  return i < static_cast<int>(r.latency_ns.size()) ? r.latency_ns[i] / 1000.0 : 0;
}

void PrintRow(int depth, const char *server, const LoadResult &r, const char *note) {
  std::printf("%5d  %-7s %10.0f %9.1f %9.1f %9.1f %9.1f  %s%s\n", depth, server, r.Rate(),
              Quantile(r, 0), Quantile(r, 1), Quantile(r, 2), Quantile(r, 3), note,
              r.ok ? "" : " (client saw errors)");
}

long ResidentBytes() {
  FILE *f = std::fopen("/proc/self/statm", "r");
  long pages = 0, resident = 0;
  if (f != nullptr) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return resident * sysconf(_SC_PAGESIZE);
}

void MeasureIdle(const Options &o, int port) {
  const long before = ResidentBytes();
  Child c = Spawn({"--hold", std::to_string(port), std::to_string(o.idle)});
  char line[128];
  int opened = 0;
  if (c.out != nullptr && std::fgets(line, sizeof line, c.out) != nullptr)
    opened = std::atoi(line);
  // Every connection the client made is in the table once accepted.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (BenchServer::OpenConnections() < opened && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const int held = BenchServer::OpenConnections();
  const long after = ResidentBytes();
  if (held > 0) {
    std::printf("idle connections: %d held, resident growth %.1f MiB, %.0f bytes each\n", held,
                (after - before) / 1048576.0, static_cast<double>(after - before) / held);
  } else {
    std::printf("idle connections: none could be held\n");
  }
  Reap(c);
}

// The real program on a kvt database of generated users (every one with the password the
// load client binds with), filled once by the test suite's fill program in a temporary
// directory removed at the end.
constexpr char kKvtConfig[] =
    "attributetype ( 2.5.4.4 NAME 'sn' SUP name )\n"
    "attributetype ( 2.5.4.11 NAME 'ou' SUP name )\n"
    "attributetype ( 0.9.2342.19200300.100.1.25 NAME 'dc' EQUALITY caseIgnoreIA5Match "
    "SYNTAX 1.3.6.1.4.1.1466.115.121.1.26 SINGLE-VALUE )\n"
    "attributetype ( 0.9.2342.19200300.100.1.3 NAME 'mail' EQUALITY caseIgnoreIA5Match "
    "SYNTAX 1.3.6.1.4.1.1466.115.121.1.26 )\n"
    "attributetype ( 2.16.840.1.113730.3.1.3 NAME 'employeeNumber' EQUALITY caseIgnoreMatch "
    "SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 SINGLE-VALUE )\n"
    "objectclass ( 1.3.6.1.4.1.1466.344 NAME 'dcObject' SUP top AUXILIARY MUST dc )\n"
    "objectclass ( 2.5.6.5 NAME 'organizationalUnit' SUP top STRUCTURAL MUST ou "
    "MAY description )\n"
    "objectclass ( 2.5.6.6 NAME 'person' SUP top STRUCTURAL MUST ( sn $ cn ) "
    "MAY ( description $ userPassword ) )\n"
    "objectclass ( 1.3.6.1.4.1.99999.42.1 NAME 'testAccount' SUP person STRUCTURAL MUST uid "
    "MAY ( mail $ uidNumber $ gidNumber $ employeeNumber ) )\n"
    "sizelimit unlimited\n"
    "database kvt\n"
    "suffix \"dc=example,dc=com\"\n"
    "maxsize 4294967296\n"
    "index objectClass eq\n"
    "index uid eq\n"
    "index sn eq\n"
    "access to attrs=userPassword by anonymous auth by * none\n"
    "access to * by * read\n";

class KvtDirectory {
 public:
  explicit KvtDirectory(const Options &o) {
    char tmpl[] = "/tmp/vdsd-kvt-bench-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return;
    dir_ = tmpl;
    if (mkdir(db().c_str(), 0700) != 0) return;
    // The fill program reads the database's settings from the program's configuration.
    const std::string conf = WriteConfig(o, 2, "0");
    const std::string fill = o.fill + " " + conf + " " + std::to_string(o.kvt_users) + " " +
                             kUserPassword + " > " + dir_ + "/fill.log 2>&1";
    ok_ = !conf.empty() && std::system(fill.c_str()) == 0;
    if (!ok_) std::fprintf(stderr, "vdsd_daemon_bench: %s failed\n", fill.c_str());
  }
  ~KvtDirectory() {
    if (dir_.empty()) return;
    const std::string rm = "rm -rf " + dir_;
    if (std::system(rm.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", dir_.c_str());
  }
  KvtDirectory(const KvtDirectory &) = delete;
  KvtDirectory &operator=(const KvtDirectory &) = delete;
  bool ok() const { return ok_; }

  // The program's configuration with that many pool workers and the log level; its path,
  // empty on failure.
  std::string WriteConfig(const Options &o, int workers, const std::string &loglevel) const {
    const std::string conf =
        dir_ + "/vdsd-" + std::to_string(workers) + "-" + loglevel + ".conf";
    FILE *f = std::fopen(conf.c_str(), "w");
    if (f == nullptr) return "";
    std::fprintf(f, "threads %d\nlistener-threads %d\nloglevel %s\n%sdirectory %s\n", workers,
                 o.loop_threads, loglevel.c_str(), kKvtConfig, db().c_str());
    std::fclose(f);
    return conf;
  }

 private:
  std::string db() const { return dir_ + "/db"; }
  std::string dir_;
  bool ok_ = false;
};

// The program on the directory with `workers` pool workers. The configuration takes at least
// two workers, so a single one is measured as two held to one processor; with `cpus` > 0 the
// whole process is held to that many processors (the highest numbered ones).
class RealServer {
 public:
  RealServer(const Options &o, const KvtDirectory &dir, int port, int workers, int cpus,
             const std::string &loglevel) {
    const std::string conf = dir.WriteConfig(o, std::max(workers, 2), loglevel);
    if (conf.empty()) return;
    const std::string url = "ldap://127.0.0.1:" + std::to_string(port) + "/";
    cpu_set_t set;
    CPU_ZERO(&set);
    const int online = static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
    for (int c = online - 1; c >= 0 && c >= online - cpus; --c) CPU_SET(c, &set);
    pid_ = fork();
    if (pid_ == 0) {
      const int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      dup2(null, 2);
      if (cpus > 0) sched_setaffinity(0, sizeof set, &set);
      execl(o.program.c_str(), o.program.c_str(), "-d", "0", "-f", conf.c_str(), "-h",
            url.c_str(), static_cast<char *>(nullptr));
      _exit(127);
    }
    // Listening once a connection is accepted.
    for (int i = 0; i < 600 && !ok_ && pid_ > 0; ++i) {
      const int fd = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in sin{};
      sin.sin_family = AF_INET;
      sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      sin.sin_port = htons(static_cast<std::uint16_t>(port));
      ok_ = connect(fd, reinterpret_cast<sockaddr *>(&sin), sizeof sin) == 0;
      close(fd);
      if (!ok_) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  ~RealServer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  RealServer(const RealServer &) = delete;
  RealServer &operator=(const RealServer &) = delete;
  bool ok() const { return ok_; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  bool ok_ = false;
};

constexpr int kBindWorkload = 3;
constexpr int kSurnameWorkload = 5;
// The users each surname is shared by, and the connections that search for them.
constexpr int kSurnameEntries = 1000;
constexpr int kSurnameConnections = 4;

const char *WorkloadName(int workload) {
  switch (workload) {
    case 1: return "(uid=userN) subtree searches";
    case 2: return "user base searches";
    case 3: return "user simple binds";
    case 4: return "(uid=userN) subtree searches asking for twelve attributes";
    default: return "(sn=SurnameK) subtree searches of 1,000 entries, 4 connections";
  }
}

double LoadAverage() {
  double load = 0;
  FILE *f = std::fopen("/proc/loadavg", "r");
  if (f != nullptr) {
    if (std::fscanf(f, "%lf", &load) != 1) load = 0;
    std::fclose(f);
  }
  return load;
}

// What a server process has spent: processor seconds (user, system) and write calls.
struct ProcessCost {
  double user = 0;
  double system = 0;
  double writes = -1;  // unknown: -1
};

ProcessCost CostOf(pid_t pid) {
  ProcessCost cost;
  if (pid <= 0) {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    cost.user = ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6;
    cost.system = ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6;
    pid = getpid();
  } else {
    const std::string stat = "/proc/" + std::to_string(pid) + "/stat";
    if (FILE *f = std::fopen(stat.c_str(), "r")) {
      char text[1024];
      const std::size_t n = std::fread(text, 1, sizeof text - 1, f);
      std::fclose(f);
      text[n] = '\0';
      // The fields after the command's closing parenthesis: state is the first, utime the 12th.
      if (const char *after = std::strrchr(text, ')')) {
        unsigned long long utime = 0, stime = 0;
        if (std::sscanf(after + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu",
                        &utime, &stime) == 2) {
          const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
          cost.user = static_cast<double>(utime) / tick;
          cost.system = static_cast<double>(stime) / tick;
        }
      }
    }
  }
  const std::string io = "/proc/" + std::to_string(pid) + "/io";
  if (FILE *f = std::fopen(io.c_str(), "r")) {
    char line[128];
    unsigned long long v = 0;
    while (std::fgets(line, sizeof line, f) != nullptr)
      if (std::sscanf(line, "syscw: %llu", &v) == 1) cost.writes = static_cast<double>(v);
    std::fclose(f);
  }
  return cost;
}

// A load run with what the server (pid, or this process for 0) spent on each request, over
// the warm-up and the measured seconds alike.
struct CostedResult {
  LoadResult load;
  double user_us = 0, system_us = 0, writes = -1;  // a request
};

CostedResult MeasureCosted(const Options &o, int port, int depth, int workload, pid_t pid) {
  const int connections = workload == kSurnameWorkload ? kSurnameConnections : 0;
  const ProcessCost before = CostOf(pid);
  CostedResult r;
  r.load = Measure(o, port, depth, workload, connections);
  const ProcessCost after = CostOf(pid);
  const double ops = r.load.Rate() * (o.seconds + o.warmup);
  if (ops > 0) {
    r.user_us = (after.user - before.user) * 1e6 / ops;
    r.system_us = (after.system - before.system) * 1e6 / ops;
    // Only the server's own process counts its writes apart from the benchmark's.
    if (pid > 0 && before.writes >= 0) r.writes = (after.writes - before.writes) / ops;
  }
  return r;
}

void PrintCostedRow(int depth, const std::string &server, const CostedResult &r,
                    double canned_rate, bool entries) {
  char share[16] = "";
  if (canned_rate > 0) std::snprintf(share, sizeof share, "%.0f%%", 100.0 * r.load.Rate() / canned_rate);
  char writes[16] = "";
  if (r.writes >= 0) std::snprintf(writes, sizeof writes, "%.2f", r.writes);
  std::printf("%5d  %-18s %10.0f %11.0f %9.1f %9.1f %6s %8.2f %8.2f %8s%s\n", depth,
              server.c_str(), r.load.Rate(),
              entries ? static_cast<double>(r.load.entries) / r.load.seconds : 0.0,
              Quantile(r.load, 0), Quantile(r.load, 2), share, r.user_us, r.system_us, writes,
              r.load.ok ? "" : " (client saw errors)");
}

constexpr char kSyslogSocket[] = "/dev/log";

// A listener at the system log socket that reads and drops every line, as a syslog daemon
// that keeps up would; only where no socket is there yet, and removed when it stops.
class SyslogListener {
 public:
  // Whether a daemon listens at the socket already.
  static bool Present() {
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un sun{};
    sun.sun_family = AF_UNIX;
    std::memcpy(sun.sun_path, kSyslogSocket, sizeof kSyslogSocket);
    const bool present = connect(fd, reinterpret_cast<sockaddr *>(&sun), sizeof sun) == 0;
    close(fd);
    return present;
  }

  SyslogListener() {
    struct stat st{};
    if (lstat(kSyslogSocket, &st) == 0) return;  // somebody else's: left alone
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un sun{};
    sun.sun_family = AF_UNIX;
    std::memcpy(sun.sun_path, kSyslogSocket, sizeof kSyslogSocket);
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr *>(&sun), sizeof sun) != 0) {
      if (fd_ >= 0) close(fd_);
      fd_ = -1;
      return;
    }
    chmod(kSyslogSocket, 0666);
    int size = 4 << 20;
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    reader_ = std::thread([this] {
      char line[8192];
      while (!stop_.load(std::memory_order_relaxed)) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        while (recv(fd_, line, sizeof line, MSG_DONTWAIT) > 0) lines_.fetch_add(1);
      }
    });
  }
  ~SyslogListener() {
    if (fd_ < 0) return;
    stop_ = true;
    reader_.join();
    unlink(kSyslogSocket);
    close(fd_);
  }
  SyslogListener(const SyslogListener &) = delete;
  SyslogListener &operator=(const SyslogListener &) = delete;
  bool ok() const { return fd_ >= 0; }
  std::uint64_t lines() const { return lines_.load(); }

 private:
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> lines_{0};
  std::thread reader_;
};

// One vdsd of the run: its log level and whether the system log socket has a listener.
struct LogVariant {
  std::string level;
  bool syslog = false;
  std::string Name() const { return "vdsd " + level + (syslog ? "+syslog" : ""); }
};

int RunKvtBenchmark(const Options &o) {
  RaiseDescriptorLimit();
  KvtDirectory dir(o);
  if (!dir.ok()) return 1;
  const bool held = !o.workers.empty() && o.hold;
  const std::vector<int> counts = o.workers.empty() ? std::vector<int>{o.threads} : o.workers;
  std::vector<LogVariant> variants;
  std::string levels;
  for (const std::string &l : o.loglevels) {
    const std::size_t plus = l.find("+syslog");
    variants.push_back({l.substr(0, plus), plus != std::string::npos});
    levels += (levels.empty() ? "" : ", ") + l;
  }
  const bool daemon_present = SyslogListener::Present();
  std::printf("vdsd_daemon_bench: kvt, %llu users; %d connections, %d client threads, %.0f s per "
              "run after %.0f s warm-up; vdsd loglevel %s, %d event-loop thread%s; %s\n",
              static_cast<unsigned long long>(o.kvt_users), o.connections, o.client_threads,
              o.seconds, o.warmup, levels.c_str(), o.loop_threads, o.loop_threads > 1 ? "s" : "",
              daemon_present ? "a syslog daemon listens at /dev/log"
                             : "nothing listens at /dev/log but the benchmark's listener");
  if (!o.workers.empty())
    std::printf("each worker count N: canned N epoll loops; vdsd N pool workers (two when N is "
                "1)%s\n", held ? ", the process held to N processors" : "");
  std::printf("processor time and write calls a request: the server's process over warm-up and "
              "measured seconds (canned: this benchmark's process, writes not counted)\n");
  for (int workers : counts) {
    const int canned_port = FreePort();
    const int many_port = FreePort();
    CannedServer canned(canned_port, workers, UserEntryOperation());
    CannedServer many(many_port, workers, UserEntryOperation(), kSurnameEntries);
    std::vector<std::unique_ptr<RealServer>> servers;
    std::vector<int> ports;
    for (const LogVariant &v : variants) {
      ports.push_back(FreePort());
      servers.push_back(std::make_unique<RealServer>(o, dir, ports.back(), workers,
                                                     held ? workers : 0, v.level));
      if (!servers.back()->ok()) break;
    }
    if (!canned.ok() || !many.ok() || !servers.back()->ok()) {
      std::fprintf(stderr, "vdsd_daemon_bench: a server could not start\n");
      return 1;
    }
    for (int workload : o.workloads) {
      const bool entries = workload == kSurnameWorkload;
      std::printf("\n%d worker%s, %s, load %.1f\n", workers, workers > 1 ? "s" : "",
                  WorkloadName(workload), LoadAverage());
      std::printf("%5s  %-18s %10s %11s %9s %9s %6s %8s %8s %8s\n", "depth", "server", "ops/s",
                  "entries/s", "p50 us", "p99 us", "share", "user us", "sys us", "writes");
      for (int depth : o.depths) {
        if (workload == kBindWorkload && depth > 1) {
          // A client sends nothing after a bind until its response, and the server abandons
          // what a connection has outstanding when a bind arrives: binds have no pipeline.
          std::printf("%5d  binds are not pipelined: not measured\n", depth);
          continue;
        }
        for (int round = 0; round < o.rounds; ++round) {
          const CostedResult base =
              MeasureCosted(o, entries ? many_port : canned_port, depth, workload, 0);
          PrintCostedRow(depth, "canned", base, 0, entries);
          for (std::size_t i = 0; i < variants.size(); ++i) {
            std::optional<SyslogListener> listener;
            if (variants[i].syslog && !daemon_present) {
              listener.emplace();
              if (!listener->ok()) {
                std::printf("%5d  %-18s could not listen at %s: not measured\n", depth,
                            variants[i].Name().c_str(), kSyslogSocket);
                continue;
              }
              // The server finds the socket at its next attempt to reach it.
              std::this_thread::sleep_for(std::chrono::milliseconds(1500));
            }
            if (!variants[i].syslog && daemon_present) {
              std::printf("%5d  %-18s a syslog daemon listens: not measured\n", depth,
                          variants[i].Name().c_str());
              continue;
            }
            const CostedResult ours =
                MeasureCosted(o, ports[i], depth, workload, servers[i]->pid());
            PrintCostedRow(depth, variants[i].Name(), ours, base.load.Rate(), entries);
          }
          std::fflush(stdout);
        }
      }
    }
  }
  return 0;
}

// A load run of a server in this process, with the processor time (user, system) and the
// context switches of this process for each operation, over the warm-up and the measured
// seconds alike.
LoadResult MeasureInProcess(const Options &o, int port, int depth, std::string *cost) {
  rusage before{}, after{};
  getrusage(RUSAGE_SELF, &before);
  LoadResult r = Measure(o, port, depth);
  getrusage(RUSAGE_SELF, &after);
  auto us = [](const timeval &tv) { return tv.tv_sec * 1e6 + tv.tv_usec; };
  const double ops = r.Rate() * (o.seconds + o.warmup);
  if (ops > 0) {
    const double user = us(after.ru_utime) - us(before.ru_utime);
    const double system = us(after.ru_stime) - us(before.ru_stime);
    const double switches = static_cast<double>(after.ru_nvcsw - before.ru_nvcsw +
                                                after.ru_nivcsw - before.ru_nivcsw);
    char text[80];
    std::snprintf(text, sizeof text, "%5.2f+%5.2f us user+sys %4.2f cs /op", user / ops,
                  system / ops, switches / ops);
    *cost = text;
  }
  return r;
}

int RunBenchmark(const Options &o) {
  if (o.kvt_users > 0) return RunKvtBenchmark(o);
  RaiseDescriptorLimit();
  const int canned_port = FreePort();
  const int vdsd_port = FreePort();
  const int handoff_port = FreePort();
  const int claim_port = FreePort();
  const int split_port = FreePort();
  CannedServer canned(canned_port, o.threads);
  // The pooled canned servers submit to the pool the server under measurement makes.
  BenchServer vdsd(vdsd_port, o.loop_threads, o.threads);
  using Rest = PooledCannedServer::Rest;
  std::optional<PooledCannedServer> handoff, claim, split;
  if (o.handoff) handoff.emplace(handoff_port, o.loop_threads, Rest::kAnswered);
  if (o.claim) claim.emplace(claim_port, o.loop_threads, Rest::kClaimed);
  if (o.split) split.emplace(split_port, o.loop_threads, Rest::kHanded);
  const auto failed = [](const std::optional<PooledCannedServer> &s) { return s && !s->ok(); };
  if (!canned.ok() || !vdsd.ok() || failed(handoff) || failed(claim) || failed(split)) {
    std::fprintf(stderr, "vdsd_daemon_bench: a server could not listen\n");
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::printf("vdsd_daemon_bench: %d connections, %d client threads, %.0f s per run after %.0f s "
              "warm-up\n",
              o.connections, o.client_threads, o.seconds, o.warmup);
  std::printf("canned: %d epoll loops; vdsd: %d event-loop thread%s, %d pool workers\n", o.threads,
              o.loop_threads, o.loop_threads > 1 ? "s" : "", o.threads);
  if (o.handoff || o.claim || o.split)
    std::printf("handoff, claim, split: canned answers from vdsd's pool behind %d event-loop "
                "thread%s\n", o.loop_threads, o.loop_threads > 1 ? "s" : "");
  std::printf("%5s  %-7s %10s %9s %9s %9s %9s  %s\n", "depth", "server", "ops/s", "p50 us",
              "p90 us", "p99 us", "p99.9 us", "of canned, server cost");
  for (int depth : o.depths) {
    for (int round = 0; round < o.rounds; ++round) {
      LoadResult base;
      std::string cost;
      if (o.canned) {
        base = MeasureInProcess(o, canned_port, depth, &cost);
        PrintRow(depth, "canned", base, ("     " + cost).c_str());
      }
      // A server measured against the canned one: its share and its cost.
      const auto against_canned = [&](const char *name, int port) {
        const LoadResult ours = MeasureInProcess(o, port, depth, &cost);
        char note[128] = "";
        if (base.Rate() > 0) {
          std::snprintf(note, sizeof note, "%3.0f%% %s", 100.0 * ours.Rate() / base.Rate(),
                        cost.c_str());
        } else {
          std::snprintf(note, sizeof note, "     %s", cost.c_str());
        }
        PrintRow(depth, name, ours, note);
      };
      if (o.handoff) against_canned("handoff", handoff_port);
      if (o.claim) against_canned("claim", claim_port);
      if (o.split) against_canned("split", split_port);
      if (o.vdsd) against_canned("vdsd", vdsd_port);
      std::fflush(stdout);
    }
  }
  if (o.idle > 0 && o.vdsd) MeasureIdle(o, vdsd_port);
  return 0;
}

// --client PORT CONNECTIONS DEPTH THREADS WARMUP SECONDS WORKLOAD USERS: one load run; prints
// "ok ops entries p50 p90 p99 p99.9" (microseconds).
int RunClient(char **argv) {
  LoadSettings s;
  s.port = std::atoi(argv[0]);
  s.connections = std::atoi(argv[1]);
  s.depth = std::atoi(argv[2]);
  s.threads = std::atoi(argv[3]);
  s.warmup_seconds = std::atof(argv[4]);
  s.seconds = std::atof(argv[5]);
  s.workload = std::atoi(argv[6]);
  s.users = std::strtoull(argv[7], nullptr, 10);
  const LoadResult r = RunLoad(s);
  std::printf("%d %llu %llu %.1f %.1f %.1f %.1f\n", r.ok ? 1 : 0,
              static_cast<unsigned long long>(r.ops), static_cast<unsigned long long>(r.entries),
              r.Percentile(0.5), r.Percentile(0.9), r.Percentile(0.99), r.Percentile(0.999));
  return r.ok ? 0 : 1;
}

// --hold PORT COUNT: opens the connections, prints how many, and holds them until standard
// input ends.
int RunHolder(char **argv) {
  RaiseDescriptorLimit();
  const std::vector<int> fds = OpenIdleConnections(std::atoi(argv[0]), std::atoi(argv[1]));
  std::printf("%zu\n", fds.size());
  std::fflush(stdout);
  char byte;
  while (read(0, &byte, 1) > 0) {
  }
  for (int fd : fds) close(fd);
  return 0;
}

}  // namespace
}  // namespace daemon_bench

int main(int argc, char **argv) {
  using namespace daemon_bench;
  if (argc >= 10 && std::strcmp(argv[1], "--client") == 0) return RunClient(argv + 2);
  if (argc >= 4 && std::strcmp(argv[1], "--hold") == 0) return RunHolder(argv + 2);
  return RunBenchmark(Parse(argc, argv));
}
