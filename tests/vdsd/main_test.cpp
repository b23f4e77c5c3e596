// The vdsd program run as a separate process: the options that need no configuration with their
// output and exit status, the usage text, the choice of an offline tool by program name and by
// -T, and start-up and shut-down from a small configuration, in the foreground and detached.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "case_name.h"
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

struct Ran {
  int status;  // exit status, 128 + signal, or -1 when it did not end in time
  std::string out;
  std::string err;
};

// Drains both pipes until they close.
void Drain(int out_fd, int err_fd, std::string &out, std::string &err) {
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string *bufs[2] = {&out, &err};
  int open_count = 2;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (open_count > 0 && std::chrono::steady_clock::now() < deadline) {
    if (poll(fds, 2, 1000) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        bufs[i]->append(buf, static_cast<std::size_t>(n));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  for (pollfd &p : fds)
    if (p.fd >= 0) close(p.fd);
}

int StatusOf(int wstatus) {
  if (WIFEXITED(wstatus)) return WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) return 128 + WTERMSIG(wstatus);
  return -1;
}

// Runs the program (path) as argv0 with the arguments, in the directory, until it ends; the
// pipes end when it and any child it detached have let go of them.
Ran RunProgram(const std::string &path, const std::string &argv0, const std::vector<std::string> &args,
        const std::string &dir = "") {
  int out[2], err[2];
  EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
  EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawn_file_actions_addclose(&actions, err[0]);
  if (!dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  std::vector<std::string> words = {argv0};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char *> argv;
  for (std::string &w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  close(err[1]);
  Ran ran{-1, "", ""};
  if (rc != 0) {
    close(out[0]);
    close(err[0]);
    ADD_FAILURE() << "cannot start " << path << ": " << std::strerror(rc);
    return ran;
  }
  Drain(out[0], err[0], ran.out, ran.err);
  int wstatus = 0;
  if (waitpid(pid, &wstatus, 0) == pid) ran.status = StatusOf(wstatus);
  return ran;
}

Ran RunVdsd(const std::vector<std::string> &args, const std::string &dir = "") {
  return RunProgram(kProgram, kProgram, args, dir);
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
                   std::string(kBanner) + "Included static backends:\n    config\n    ldif\n    kvt\n"},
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
        OptionCase{"AnUnknownSyslogFacilityEndsStartUp", {"-l", "bogus"}, 1, ""},
        OptionCase{"AKnownSyslogFacilityIsAccepted", {"-l", "local7", "-VV"}, 1, kBanner},
        OptionCase{"AnUnknownSyslogPriorityEndsStartUp", {"-S", "loud"}, 1, ""},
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
  std::string err;
};

class ToolChoice : public ::testing::TestWithParam<ToolCase> {};

TEST_P(ToolChoice, RunsTheToolNamedByMinusT) {
  const ToolCase &c = GetParam();
  const Ran ran = RunVdsd(c.args);
  EXPECT_EQ(ran.status, 1);
  EXPECT_EQ(ran.err, c.err);
}

INSTANTIATE_TEST_SUITE_P(
    Tools, ToolChoice,
    ::testing::Values(
        ToolCase{"ExactName", {"-T", "index"}, "vdsindex: this tool is not built\n"},
        ToolCase{"Prefix", {"-T", "ind"}, "vdsindex: this tool is not built\n"},
        ToolCase{"FirstPrefixInTableOrder", {"-T", "in"}, "vdsindex: this tool is not built\n"},
        ToolCase{"EmptyTextIsTheFirstTool", {"-T", ""}, "vdsadd: this tool is not built\n"},
        ToolCase{"ExactMatchBeforePrefix", {"-T", "dn"}, "vdsdn: this tool is not built\n"},
        ToolCase{"AuthIsNotAcl", {"-Ta"}, "vdsadd: this tool is not built\n"},
        ToolCase{"NotFirstWarns",
                 {"-d", "1", "-T", "dn"},
                 "warning: \"-T dn\" should be the first option.\n"
                 "vdsdn: this tool is not built\n"}),
    vds_test::ByName());

TEST(ProgramName, AToolNameStartsTheToolAndAnyOtherNameTheServer) {
  vds_test::TempDir dir;
  const std::string tool = dir / "vdsindex";
  const std::string other = dir / "vdsindexer";
  ASSERT_EQ(symlink(kProgram, tool.c_str()), 0);
  ASSERT_EQ(symlink(kProgram, other.c_str()), 0);

  Ran ran = RunProgram(tool, tool, {"-VV"});
  EXPECT_EQ(ran.status, 1);
  EXPECT_EQ(ran.err, "vdsindex: this tool is not built\n");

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

}  // namespace
