// The vdsd program run as a separate process: the options that need no configuration with their
// output and exit status, the usage text, the choice of an offline tool by program name and by
// -T, and start-up and shut-down from a small configuration, in the foreground and detached.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "case_name.h"
#include "run_program.h"
#include "temp_dir.h"
#include "vdsd_server.h"

extern char **environ;

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr char kProgram[] = VDSD_PROGRAM_PATH;

// The usage text after its first line, as the program must print it.
constexpr char kUsageBody[] =
    "\t-4\t\tIPv4 only\n"
    "\t-6\t\tIPv6 only\n"
    "\t-T {acl|add|auth|cat|dn|index|passwd|test}\n"
    "\t\t\tRun in Tool mode\n"
    "\t-c cookie\tSync cookie of consumer\n"
    "\t-d level\tDebug level\n"
    "\t-f filename\tConfiguration file\n"
    "\t-F dir\tConfiguration directory\n"
    "\t-g group\tGroup (id or name) to run as\n"
    "\t-h URLs\t\tList of URLs to serve\n"
    "\t-l facility\tSyslog facility (default: LOCAL4)\n"
    "\t-n serverName\tService name\n"
    "\t-o <opt>[=val] generic means to specify options; supported options:\n"
    "\t\tslp[={on|off|(attrs)}] enable/disable SLP using (attrs)\n"
    "\t-r directory\tSandbox directory to chroot to\n"
    "\t-s level\tSyslog level\n"
    "\t-u user\t\tUser (id or name) to run as\n"
    "\t-V\t\tprint version info (-VV exit afterwards, -VVV print\n"
    "\t\t\tinfo about static overlays and backends)\n";

std::string Usage(const std::string &argv0) {
  return "usage: " + argv0 + " options\n" + kUsageBody;
}

using vds_test::Ran;
using vds_test::RunProgram;

Ran RunVdsd(const std::vector<std::string> &args, const std::string &dir = "",
            const std::vector<std::string> &extra_env = {}) {
  return RunProgram(kProgram, kProgram, args, dir, extra_env);
}

std::string ReadFile(const std::string &path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool Exists(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

constexpr char kBanner[] = "vdsd 0.1 (Valdrine directory server)\n";

// ---- Options that end the program before any configuration is read --------------------------

struct OptionCase {
  const char *name;
  std::vector<std::string> args;
  int status;
  std::string err;  // the whole standard error; "%USAGE%" stands for the usage text
};

class OptionsWithoutConfiguration : public ::testing::TestWithParam<OptionCase> {};

TEST_P(OptionsWithoutConfiguration, PrintTheirTextAndExitWithTheirStatus) {
  const OptionCase &c = GetParam();
  const Ran ran = RunVdsd(c.args);
  std::string expected = c.err;
  if (const auto at = expected.find("%USAGE%"); at != std::string::npos)
    expected.replace(at, 7, Usage(kProgram));
  EXPECT_EQ(ran.status, c.status);
  EXPECT_EQ(ran.err, expected);
  EXPECT_EQ(ran.out, "");
}

INSTANTIATE_TEST_SUITE_P(
    Options, OptionsWithoutConfiguration,
    ::testing::Values(
        OptionCase{"TwoVersionsPrintTheBannerAndExit", {"-VV"}, 1, kBanner},
        OptionCase{"SeparateVersionOptionsCountToo", {"-V", "-V"}, 1, kBanner},
        OptionCase{"ThreeVersionsListTheBuiltInBackends",
                   {"-VVV"},
                   1,
                   std::string(kBanner) + "Included static overlays:\n    syncprov\n" +
                       "Included static backends:\n    config\n    ldif\n    bdb\n    hdb\n    kvt\n"
                       "    monitor\n    relay\n"},
        OptionCase{"AnUnknownToolNameIsRefused",
                   {"-T", "x"},
                   1,
                   "program name \"vdsx\" unrecognized; aborting...\n%USAGE%"},
        OptionCase{"AnUnknownOptionPrintsTheUsage", {"-Q"}, 1,
                   std::string(kProgram) + ": invalid option -- 'Q'\n%USAGE%"},
        OptionCase{"AnArgumentAfterTheOptionsPrintsTheUsage", {"-4", "extra"}, 1, "%USAGE%"},
        OptionCase{"TheSlpOptionMatchesWithoutRegardToCase",
                   {"-o", "SLP=on", "-VV"},
                   1,
                   std::string("vdsd: SLP support is not available\n") + kBanner},
        OptionCase{"APrefixOfAnOptionNameIsNoMatch", {"-o", "sl"}, 1, "%USAGE%"},
        OptionCase{"AnUnknownSyslogFacilityEndsStartUp", {"-l", "bogus"}, 1,
                   "unrecognized syslog user \"bogus\".\n"},
        OptionCase{"AKnownSyslogFacilityIsAccepted", {"-l", "local7", "-VV"}, 1, kBanner},
        OptionCase{"AnUnknownSyslogPriorityEndsStartUp", {"-S", "loud"}, 1,
                   "unknown syslog level \"loud\".\n"},
        OptionCase{"ANumericDebugLevelThatIsNotANumberEndsStartUp",
                   {"-d", "12x"},
                   1,
                   "unrecognized log level \"12x\"\n"},
        OptionCase{"ANegativeSyslogLevelThatIsNotANumberEndsStartUp",
                   {"-s", "-x"},
                   1,
                   "unrecognized log level \"-x\"\n"}),
    vds_test::ByName());

// ---- The offline tools ---------------------------------------------------------------------

struct ToolCase {
  const char *name;
  std::vector<std::string> args;
  std::string tool;     // the tool that must run
  std::string warning;  // what the program says before the tool, if anything
};

// Whether the tool's own output is there: a line it begins with its name, or its usage.
bool NamesTool(const std::string &err, const std::string &tool) {
  return err.starts_with(tool + ": ") || err.find("\n" + tool + ": ") != std::string::npos ||
         err.find("usage: " + tool + " ") != std::string::npos;
}

class ToolChoice : public ::testing::TestWithParam<ToolCase> {};

TEST_P(ToolChoice, RunsTheToolNamedByMinusT) {
  const ToolCase &c = GetParam();
  vds_test::TempDir dir;
  std::vector<std::string> args = c.args;
  // A configuration file that is not there: every tool that reads one ends at once.
  if (c.tool != "vdspasswd") args.insert(args.end(), {"-f", dir / "none.conf"});
  const Ran ran = RunVdsd(args);
  EXPECT_EQ(ran.status, 1);
  EXPECT_TRUE(ran.err.starts_with(c.warning)) << ran.err;
  EXPECT_TRUE(NamesTool(ran.err.substr(c.warning.size()), c.tool)) << ran.err;
}

INSTANTIATE_TEST_SUITE_P(
    Tools, ToolChoice,
    ::testing::Values(
        ToolCase{"ExactName", {"-T", "index"}, "vdsindex", ""},
        ToolCase{"Prefix", {"-T", "ind"}, "vdsindex", ""},
        ToolCase{"FirstPrefixInTableOrder", {"-T", "in"}, "vdsindex", ""},
        ToolCase{"EmptyTextIsTheFirstTool", {"-T", ""}, "vdsadd", ""},
        ToolCase{"ExactMatchBeforePrefix", {"-T", "dn"}, "vdsdn", ""},
        ToolCase{"AuthIsNotAcl", {"-Ta"}, "vdsadd", ""},
        ToolCase{"NotFirstWarns",
                 {"-d", "1", "-T", "dn"},
                 "vdsdn",
                 "warning: \"-T dn\" should be the first option.\n"}),
    vds_test::ByName());

TEST(ProgramName, AToolNameStartsTheToolAndAnyOtherNameTheServer) {
  vds_test::TempDir dir;
  const std::string tool = dir / "vdsindex";
  const std::string other = dir / "vdsindexer";
  ASSERT_EQ(symlink(kProgram, tool.c_str()), 0);
  ASSERT_EQ(symlink(kProgram, other.c_str()), 0);

  Ran ran = RunProgram(tool, tool, {"-VV"});
  EXPECT_EQ(ran.status, 1);
  EXPECT_TRUE(NamesTool(ran.err, "vdsindex")) << ran.err;

  // Not a tool's name: the server's options apply.
  ran = RunProgram(other, other, {"-VV"});
  EXPECT_EQ(ran.status, 1);
  EXPECT_EQ(ran.err, kBanner);
}

// ---- With a configuration ------------------------------------------------------------------

class WithConfiguration : public ::testing::Test {
 protected:
  std::string Write(const std::string &text) {
    const std::string path = dir_ / "vdsd.conf";
    std::ofstream(path) << text;
    return path;
  }
  vds_test::TempDir dir_;
};

TEST_F(WithConfiguration, LevelListPrintsTheNamesAndOpensNoListener) {
  const std::string conf = Write("");
  for (const char *option : {"-d", "-s"}) {
    const Ran ran = RunVdsd({option, "?", "-f", conf});
    EXPECT_EQ(ran.status, 0) << option << ran.err;
    EXPECT_THAT(ran.out, StartsWith("Installed log subsystems:\n")) << option;
    EXPECT_THAT(ran.out, HasSubstr("\tStats2 ")) << option;
  }
}

TEST_F(WithConfiguration, ConfigurationCheck) {
  Ran ran = RunVdsd({"-t", "-f", Write("")});
  EXPECT_EQ(ran.status, 0);
  EXPECT_EQ(ran.err,
            "option -t deprecated; use vdstest command instead\nconfig check succeeded\n");

  ran = RunVdsd({"-t", "-f", Write("frobnicate 1\n")});
  EXPECT_EQ(ran.status, 1);
  EXPECT_THAT(ran.err, HasSubstr("config check failed\n"));
}

TEST_F(WithConfiguration, DeferredLevelNamesStillUnknownEndStartUp) {
  const Ran ran = RunVdsd({"-d", "stats,bogus", "-t", "-f", Write("")});
  EXPECT_EQ(ran.status, 1);
  EXPECT_THAT(ran.err, HasSubstr("unrecognized log level \"bogus\" (deferred)\n"));
  EXPECT_THAT(ran.err, HasSubstr("unrecognized log level \"bogus\"\n"));
  EXPECT_THAT(ran.err, Not(HasSubstr("config check succeeded")));
}

// Sync cookies from -c: each parsed when given, a replica id named once; a refused one ends
// start-up before the configuration is read.
struct CookieCase {
  const char *name;
  std::vector<std::string> cookies;
  int status;
  const char *err;  // a line of standard error
};

class SyncCookies : public ::testing::TestWithParam<CookieCase> {
 protected:
  vds_test::TempDir dir_;
};

TEST_P(SyncCookies, AreCheckedWhenGiven) {
  const CookieCase &c = GetParam();
  const std::string conf = dir_ / "vdsd.conf";
  std::ofstream(conf) << "";
  std::vector<std::string> args = {"-d", "1"};
  for (const std::string &cookie : c.cookies) {
    args.push_back("-c");
    args.push_back(cookie);
  }
  args.insert(args.end(), {"-t", "-f", conf});
  const Ran ran = RunVdsd(args);
  EXPECT_EQ(ran.status, c.status) << ran.err;
  EXPECT_THAT(ran.err, HasSubstr(c.err));
  if (c.status != 0) {
    EXPECT_THAT(ran.err, Not(HasSubstr("config check")));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cookies, SyncCookies,
    ::testing::Values(
        CookieCase{"One", {"rid=001"}, 0, "config check succeeded\n"},
        CookieCase{"WithServerIdAndCsn",
                   {"rid=7,sid=01a,csn=20260101000000.000000Z#000000#01a#000000"},
                   0,
                   "config check succeeded\n"},
        CookieCase{"DistinctReplicas", {"rid=1", "rid=2", "rid=999"}, 0,
                   "config check succeeded\n"},
        CookieCase{"SameReplicaTwice", {"rid=1", "rid=2", "rid=001"}, 1,
                   "main: duplicated replica id in cookies\n"},
        CookieCase{"NoReplicaId", {"sid=001"}, 1, "main: invalid cookie \"sid=001\"\n"},
        CookieCase{"ReplicaIdAboveRange", {"rid=1000"}, 1, "main: invalid cookie \"rid=1000\"\n"},
        CookieCase{"ReplicaIdNotANumber", {"rid=x1"}, 1, "main: invalid cookie \"rid=x1\"\n"},
        CookieCase{"EmptyReplicaId", {"rid="}, 1, "main: invalid cookie \"rid=\"\n"},
        // Too short to hold a replica id: the parser refuses it before reading any.
        CookieCase{"EmptyText", {""}, 1, "main: invalid cookie \"\"\n"}),
    vds_test::ByName());

// What reaches syslog under -s, -S, -l and -n, seen through a library preloaded in place of
// the system's syslog calls. A configuration check is enough: the banner is logged at level
// Any, each directive's line at level Config.
struct SyslogCase {
  const char *name;
  std::vector<std::string> args;
  std::vector<std::string> lines;  // "openlog IDENT OPTIONS FACILITY", "syslog PRIORITY TEXT"
};

class SyslogOutput : public ::testing::TestWithParam<SyslogCase> {
 protected:
  vds_test::TempDir dir_;
};

TEST_P(SyslogOutput, HoldsTheLevelsAskedFor) {
  const SyslogCase &c = GetParam();
  const std::string conf = dir_ / "vdsd.conf";
  const std::string log = dir_ / "syslog";
  std::ofstream(conf) << "threads 4\n";
  std::vector<std::string> args = c.args;
  args.insert(args.end(), {"-t", "-f", conf});
  const char *asan = std::getenv("ASAN_OPTIONS");
  const Ran ran = RunVdsd(args, "",
                          {"LD_PRELOAD=" VDS_SYSLOG_CAPTURE, "VDS_TEST_SYSLOG=" + log,
                           // the preloaded library comes before the sanitizer's own
                           std::string("ASAN_OPTIONS=") + (asan != nullptr ? asan : "") +
                               ":verify_asan_link_order=0"});
  EXPECT_EQ(ran.status, 0) << ran.err;
  std::vector<std::string> lines;
  std::istringstream in(ReadFile(log));
  for (std::string line; std::getline(in, line);) {
    // The banner names the build; only its place matters.
    if (const auto at = line.find(" vdsd 0.1 "); at != std::string::npos)
      line = line.substr(0, at) + " BANNER";
    if (const auto at = line.find(dir_.path()); at != std::string::npos)
      line.replace(at, dir_.path().size(), "%DIR%");
    lines.push_back(line);
  }
  EXPECT_EQ(lines, c.lines);
}

INSTANTIATE_TEST_SUITE_P(
    Options, SyslogOutput,
    ::testing::Values(
        // Stats by default: the lines of level Any only (the banner, the last lines), at
        // priority DEBUG, facility LOCAL4.
        SyslogCase{"Default",
                   {},
                   {"openlog vdsd 0x19 0xa0", "syslog 7 BANNER", "syslog 7 vdsd stopped.",
                    "syslog 7 connections_destroy: nothing to destroy."}},
        SyslogCase{"ZeroSwitchesItOff", {"-s", "0"}, {"openlog vdsd 0x19 0xa0"}},
        // A name adds its level to the default Stats.
        SyslogCase{"ConfigByName",
                   {"-s", "config"},
                   {"openlog vdsd 0x19 0xa0", "syslog 7 BANNER",
                    "syslog 7 reading config file %DIR%/vdsd.conf", "syslog 7 line 1 (threads 4)",
                    "syslog 7 vdsd stopped.", "syslog 7 connections_destroy: nothing to destroy."}},
        SyslogCase{"ConfigByNumber",
                   {"-s", "64"},
                   {"openlog vdsd 0x19 0xa0", "syslog 7 BANNER",
                    "syslog 7 reading config file %DIR%/vdsd.conf", "syslog 7 line 1 (threads 4)",
                    "syslog 7 vdsd stopped.", "syslog 7 connections_destroy: nothing to destroy."}},
        SyslogCase{"FacilityPriorityAndServiceName",
                   {"-l", "LOCAL7", "-S", "warning", "-n", "dirsrv"},
                   {"openlog dirsrv 0x19 0xb8", "syslog 4 BANNER", "syslog 4 vdsd stopped.",
                    "syslog 4 connections_destroy: nothing to destroy."}},
        SyslogCase{"UserFacility",
                   {"-l", "user"},
                   {"openlog vdsd 0x19 0x8", "syslog 7 BANNER", "syslog 7 vdsd stopped.",
                    "syslog 7 connections_destroy: nothing to destroy."}}),
    vds_test::ByName());

TEST_F(WithConfiguration, StartsInTheForegroundWritesItsFilesAndStopsOnTermination) {
  const std::string pid_file = dir_ / "vdsd.pid";
  const std::string args_file = dir_ / "vdsd.args";
  vds_test::VdsdServer server(kProgram);
  ASSERT_TRUE(server.Start("pidfile " + pid_file + "\nargsfile " + args_file + "\n"))
      << server.log();
  EXPECT_THAT(server.log(), HasSubstr("vdsd starting\n"));
  EXPECT_THAT(ReadFile(pid_file), ::testing::MatchesRegex("[0-9]+\n"));
  EXPECT_THAT(ReadFile(args_file), StartsWith(std::string(kProgram) + " -d "));
  EXPECT_THAT(ReadFile(args_file), ::testing::EndsWith(" \n"));
  EXPECT_EQ(server.Stop(), 0) << server.log();
  EXPECT_THAT(server.log(), HasSubstr("vdsd stopped.\n"));
  EXPECT_FALSE(Exists(pid_file));
  EXPECT_FALSE(Exists(args_file));
}

TEST_F(WithConfiguration, DetachedTheParentExitsOnceTheChildServes) {
  const int port = vds_test::FreeLoopbackPort();
  const std::string pid_file = dir_ / "vdsd.pid";
  const std::string conf = Write("pidfile " + pid_file + "\n");
  const Ran ran = RunVdsd({"-f", conf, "-h", "ldap://127.0.0.1:" + std::to_string(port) + "/"});
  ASSERT_EQ(ran.status, 0) << ran.err;
  // The pid file is written before the child reports readiness.
  const pid_t child = std::stoi(ReadFile(pid_file));
  ASSERT_GT(child, 1);
  EXPECT_EQ(kill(child, SIGTERM), 0);
  for (int i = 0; i < 200 && kill(child, 0) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_NE(kill(child, 0), 0) << "the detached server did not stop";
  EXPECT_FALSE(Exists(pid_file));
}

// A database that cannot be opened (its data file is not a database) fails start-up after the
// process detached: the waiting parent learns of it and exits 1, and the child takes its pid
// file away again.
TEST_F(WithConfiguration, ADetachedStartWhoseDatabaseFailsMakesTheParentExitOne) {
  const int port = vds_test::FreeLoopbackPort();
  const std::string pid_file = dir_ / "vdsd.pid";
  const std::string db = dir_ / "db";
  ASSERT_EQ(mkdir(db.c_str(), 0700), 0);
  std::ofstream(db + "/data.kvt") << std::string(8192, 'Z');
  const std::string conf =
      Write("pidfile " + pid_file + "\ndatabase kvt\nsuffix cn=x\ndirectory " + db + "\n");
  const Ran ran = RunVdsd({"-f", conf, "-h", "ldap://127.0.0.1:" + std::to_string(port) + "/"});
  EXPECT_EQ(ran.status, 1) << ran.err;
  EXPECT_FALSE(Exists(pid_file));
}

// The process's ids as /proc shows them: "uid=R,E,S,F gid=R,E,S,F groups=G,...".
std::string ProcIdentity(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string uid, gid, groups;
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string key, word, joined;
    words >> key;
    std::vector<std::string> values;
    while (words >> word) values.push_back(word);
    if (key == "Groups:")
      std::sort(values.begin(), values.end(),
                [](const std::string &a, const std::string &b) { return std::stoul(a) < std::stoul(b); });
    for (const std::string &v : values) joined += (joined.empty() ? "" : ",") + v;
    if (key == "Uid:") uid = joined;
    if (key == "Gid:") gid = joined;
    if (key == "Groups:") groups = joined;
  }
  return "uid=" + uid + " gid=" + gid + " groups=" + groups;
}

// The identity initgroups(user, gid), setgid(gid) and setuid(uid) give, in ProcIdentity's form.
std::string ExpectedIdentity(uid_t uid, gid_t gid, const char *user) {
  int count = 64;
  std::vector<gid_t> groups(static_cast<std::size_t>(count));
  if (getgrouplist(user, gid, groups.data(), &count) == -1) {
    groups.resize(static_cast<std::size_t>(count));
    getgrouplist(user, gid, groups.data(), &count);
  }
  groups.resize(static_cast<std::size_t>(count));
  std::sort(groups.begin(), groups.end());
  groups.erase(std::unique(groups.begin(), groups.end()), groups.end());
  const std::string u = std::to_string(uid), g = std::to_string(gid);
  std::string text = "uid=" + u + "," + u + "," + u + "," + u + " gid=" + g + "," + g + "," + g +
                     "," + g + " groups=";
  for (std::size_t i = 0; i < groups.size(); ++i) text += (i ? "," : "") + std::to_string(groups[i]);
  return text;
}

// -u and -g as given to the program: it serves as that user and group, having opened its
// listeners first. Needs root; the user nobody and the group daemon are the system's own.
TEST(UserAndGroup, TheServerRunsAsTheUserAndGroupGiven) {
  if (getuid() != 0) GTEST_SKIP() << "changing the user needs root";
  const passwd *nobody = getpwnam("nobody");
  const group *daemon = getgrnam("daemon");
  if (nobody == nullptr || daemon == nullptr) GTEST_SKIP() << "no user nobody or group daemon";
  const uid_t uid = nobody->pw_uid;
  const gid_t own_gid = nobody->pw_gid, daemon_gid = daemon->gr_gid;
  struct {
    std::vector<std::string> args;
    std::string identity;
  } cases[] = {
      {{"-u", "nobody"}, ExpectedIdentity(uid, own_gid, "nobody")},
      {{"-u", std::to_string(uid), "-g", "daemon"}, ExpectedIdentity(uid, daemon_gid, "nobody")},
  };
  for (const auto &c : cases) {
    vds_test::VdsdServer server(kProgram);
    // The configuration is read after the change, the pid file written by the new user.
    ASSERT_EQ(chmod(server.dir().c_str(), 0755), 0);
    const std::string run = server.dir() + "/run";
    ASSERT_EQ(mkdir(run.c_str(), 0777), 0);
    ASSERT_EQ(chmod(run.c_str(), 0777), 0);
    ASSERT_TRUE(server.Start("pidfile " + run + "/vdsd.pid\n", c.args)) << server.log();
    const pid_t pid = std::stoi(ReadFile(run + "/vdsd.pid"));
    EXPECT_EQ(ProcIdentity(pid), c.identity) << c.args[0] << " " << c.args[1];
    EXPECT_EQ(server.Stop(), 0) << server.log();
  }
}

TEST_F(WithConfiguration, APidFileThatIsASymbolicLinkIsNotFollowed) {
  const int port = vds_test::FreeLoopbackPort();
  const std::string target = dir_ / "target";
  const std::string pid_file = dir_ / "vdsd.pid";
  std::ofstream(target) << "kept\n";
  ASSERT_EQ(symlink(target.c_str(), pid_file.c_str()), 0);
  const Ran ran = RunVdsd({"-d", "0", "-f", Write("pidfile " + pid_file + "\n"), "-h",
                           "ldap://127.0.0.1:" + std::to_string(port) + "/"});
  EXPECT_EQ(ran.status, 1);
  EXPECT_EQ(ReadFile(target), "kept\n");
  EXPECT_TRUE(Exists(pid_file));  // the link is not this process's file: it stays
}

TEST_F(WithConfiguration, ListenersThatCannotBeOpenedEndStartUp) {
  const Ran ran = RunVdsd({"-d", "0", "-f", Write(""), "-h", "ldap://256.1.1.1:1/"});
  EXPECT_EQ(ran.status, 1);
}

// ---- Start-up failures ----------------------------------------------------------------------

// A start-up that fails says why on standard error, whatever the debug level: the file, the line
// and the reason, in the foreground and when detaching (the waiting parent writes what the
// detached child reports), and once when -d already shows the lines.
struct FailureCase {
  const char *name;
  std::string config;              // "%DIR%" stands for the test's directory
  void (*prepare)(const std::string &dir);
  bool denied;                     // a refusal of the file system, which root escapes
  bool port_taken;                 // another socket listens on the server's port
  std::vector<std::string> args;
  std::vector<std::string> err;    // standard error's lines; "%DIR%", "%URL%" as they stand for
};

struct StartMode {
  const char *name;
  std::vector<std::string> args;
  bool debug_shows;  // the debug output shows the lines itself, time-stamped
};

void MakeDb(const std::string &dir) { ASSERT_EQ(mkdir((dir + "/db").c_str(), 0700), 0); }

void MakeReadOnlyDb(const std::string &dir) {
  ASSERT_EQ(mkdir((dir + "/db").c_str(), 0500), 0);
}

void MakeUnreadableInclude(const std::string &dir) {
  std::ofstream(dir + "/more.conf") << "threads 4\n";
  ASSERT_EQ(chmod((dir + "/more.conf").c_str(), 0), 0);
}

void MakeDbThatIsNoDatabase(const std::string &dir) {
  MakeDb(dir);
  std::ofstream(dir + "/db/data.kvt") << std::string(8192, 'Z');
}

const FailureCase kFailures[] = {
    {"UnknownDirective", "database kvt\nsuffix cn=x\ndirectory %DIR%/db\nindx cn eq\n", MakeDb,
     false, false, {},
     {"%DIR%/vdsd.conf: line 4: unknown directive <indx> inside backend database definition."}},
    {"BadValue", "threads abc\n", nullptr, false, false, {},
     {"%DIR%/vdsd.conf: line 1: <threads> unable to parse \"abc\" as int"}},
    {"UnreadableInclude", "include %DIR%/more.conf\n", MakeUnreadableInclude, true, false, {},
     {"could not open config file \"%DIR%/more.conf\": Permission denied (13)",
      "%DIR%/vdsd.conf: line 1: <include> handler exited with 1!"}},
    {"ListenerPortInUse", "", nullptr, false, true, {},
     {"daemon: bind(N) failed errno=98 (Address already in use)",
      "vds_open_listener: failed on %URL%"}},
    {"UnwritableDatabaseDirectory", "database kvt\nsuffix cn=x\ndirectory %DIR%/db\n",
     MakeReadOnlyDb, true, false, {},
     {"%DIR%/vdsd.conf: line 3: invalid path: Permission denied"}},
    // These fail after a detached start has detached: the child reports to the parent.
    {"DatabaseThatCannotBeOpened", "database kvt\nsuffix cn=x\ndirectory %DIR%/db\n",
     MakeDbThatIsNoDatabase, false, false, {},
     {"kvt_db_open: database \"cn=x\" cannot be opened, err -30793. Restore from backup!",
      "backend_startup_one (type=kvt, suffix=\"cn=x\"): bi_db_open failed! (-30793)"}},
    {"PidFileThatCannotBeWritten", "pidfile %DIR%/none/vdsd.pid\n", nullptr, false, false, {},
     {"unable to open pid file \"%DIR%/none/vdsd.pid\": 2 (No such file or directory)"}},
    // The change of user ends the process by itself.
    {"UnknownUser", "", nullptr, false, false, {"-u", "no-such-user-x"},
     {"No passwd entry for user no-such-user-x"}},
};

const StartMode kStartModes[] = {
    {"Foreground", {"-d", "0"}, false},
    {"Detached", {}, false},
    {"DebugConfig", {"-d", "config"}, true},
};

std::string Expand(std::string text, const std::string &dir, const std::string &url) {
  for (const auto &[from, to] : {std::pair<std::string, std::string>{"%DIR%", dir}, {"%URL%", url}})
    for (std::size_t at; (at = text.find(from)) != std::string::npos;)
      text.replace(at, from.size(), to);
  return text;
}

// How often the text stands in the whole output.
int Count(const std::string &out, const std::string &text) {
  int n = 0;
  for (std::size_t at = 0; (at = out.find(text, at)) != std::string::npos; at += text.size()) ++n;
  return n;
}

// The URL of a local socket at the path (of letters, digits, "-" and "/").
std::string LocalSocketUrl(const std::string &path) {
  std::string url = "ldapi://";
  for (char ch : path) url += ch == '/' ? std::string("%2F") : std::string(1, ch);
  return url + "/";
}

class StartUpFailures
    : public WithConfiguration,
      public ::testing::WithParamInterface<std::tuple<FailureCase, StartMode>> {};

TEST_P(StartUpFailures, ShowTheirReasonOnStandardError) {
  const auto &[c, mode] = GetParam();
  const std::string &dir = dir_.path();
  std::vector<std::string> args = mode.args;
  if (c.denied && geteuid() == 0) {
    // Root reads and writes everything: the server runs as nobody, whom the refusal stops.
    if (getpwnam("nobody") == nullptr) GTEST_SKIP() << "no user nobody";
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    args.insert(args.end(), {"-u", "nobody"});
  }
  if (c.prepare != nullptr) c.prepare(dir);
  const std::string conf = Write(Expand(c.config, dir, ""));
  ASSERT_EQ(chmod(conf.c_str(), 0644), 0);
  // Unless the case takes the port, the server listens on a local socket in the directory,
  // which no other test can hold.
  const vds_test::HeldLoopbackPort taken;
  ASSERT_NE(taken.port(), 0);
  const std::string url = c.port_taken ? "ldap://127.0.0.1:" + std::to_string(taken.port()) + "/"
                                       : LocalSocketUrl(dir + "/ldapi");
  args.insert(args.end(), {"-f", conf, "-h", url});
  args.insert(args.end(), c.args.begin(), c.args.end());

  const Ran ran = RunVdsd(args);
  EXPECT_EQ(ran.status, 1) << ran.err;
  std::string err = ran.err;
  // The descriptor of the bind line is whichever the process had free.
  for (std::size_t at = 0; (at = err.find("bind(", at)) != std::string::npos;) {
    at += 5;
    if (const std::size_t end = err.find(')', at); end != std::string::npos)
      err.replace(at, end - at, "N");
  }
  if (!mode.debug_shows) {
    std::string expected;
    for (const std::string &line : c.err) expected += Expand(line, dir, url) + "\n";
    EXPECT_EQ(err, expected);
    return;
  }
  // The debug output shows the lines of its levels, the report the others: each line once.
  for (const std::string &line : c.err) {
    const std::string text = Expand(line, dir, url) + "\n";
    EXPECT_EQ(Count(err, text), 1) << text << "in:\n" << err;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StartUpFailures,
    ::testing::Combine(::testing::ValuesIn(kFailures), ::testing::ValuesIn(kStartModes)),
    [](const ::testing::TestParamInfo<std::tuple<FailureCase, StartMode>> &info) {
      return vds_test::CaseName(std::get<0>(info.param).name, std::get<1>(info.param).name);
    });

}  // namespace
