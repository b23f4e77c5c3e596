// The integration-test fixture: the real vdsd started from a configuration the test writes
// into a temporary directory, on a free loopback port and a local socket, with its log
// captured, and stopped with SIGTERM with its exit status checked.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "temp_dir.h"

namespace vds_test {

class VdsdServer {
 public:
  // The program to run: the path given, or the VDSD_PROGRAM environment variable when the
  // path is empty.
  explicit VdsdServer(std::string program = "");
  ~VdsdServer();
  VdsdServer(const VdsdServer &) = delete;
  VdsdServer &operator=(const VdsdServer &) = delete;

  // Writes the configuration ("%DIR%", "%PORT%" and "%SOCKET%" in it stand for the directory,
  // the port and the local socket's path) and starts the program in the foreground with
  // -d DEBUG -f FILE -h "LDAP-URL [LDAPS-URL] LDAPI-URL" and the extra arguments; waits until
  // it accepts connections on its ports. False when it ended first or did not listen within the limit.
  bool Start(const std::string &config, const std::vector<std::string> &extra_args = {},
             std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Runs the program on the configuration until it ends by itself: its exit status, or -1
  // when it was still running at the limit (it is then killed).
  int RunToExit(const std::string &config, const std::vector<std::string> &extra_args = {},
                std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Sends SIGTERM and waits: the exit status (128 + the signal for a killed program), or -1
  // when it did not end within the limit (it is then killed).
  int Stop(std::chrono::milliseconds limit = std::chrono::seconds(20));

  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // The program's open descriptors (the entries of /proc/PID/fd) and its resident memory in
  // kilobytes (VmRSS of /proc/PID/status): -1 when it does not run.
  int OpenDescriptors() const;
  long ResidentKilobytes() const;
  // Waits until the program holds `want` descriptors, at most for the limit: the count then.
  int SettledDescriptors(int want, std::chrono::milliseconds limit) const;
  int port() const { return port_; }
  const std::string &dir() const { return dir_.path(); }
  std::string config_path() const { return dir_ / "vdsd.conf"; }
  std::string socket_path() const { return dir_ / "ldapi"; }
  std::string ldap_url() const;
  std::string ldapi_url() const;
  // Everything the program wrote to its standard output and error so far.
  std::string log() const;
  // The debug level given with -d (default 256, the request lines).
  void set_debug(std::string level) { debug_ = std::move(level); }
  // From the next start on, whether the program is given its configuration file with -f (on
  // by default); without it only the extra arguments (such as -F DIR) name a configuration.
  void set_config_file(bool on) { config_file_ = on; }
  // From the next start on, the program also listens for ldaps on a free port of its own (its
  // TLS settings come from the configuration).
  void set_ldaps(bool on) { ldaps_ = on; }
  int ldaps_port() const { return ldaps_port_; }
  std::string ldaps_url() const;

 private:
  bool Spawn(const std::string &config, const std::vector<std::string> &extra_args);
  // The exit status once the program ended, -1 while it runs past the limit.
  int WaitFor(std::chrono::milliseconds limit);
  // The same, killing the program when it runs past the limit.
  int WaitOrKill(std::chrono::milliseconds limit);

  std::string program_;
  std::string debug_ = "256";
  TempDir dir_;
  pid_t pid_ = -1;
  int port_ = 0;
  bool ldaps_ = false;
  bool config_file_ = true;
  int ldaps_port_ = 0;
};

// Runs the Python script (Debian's python3, with python3-ldap3 as an independent client) from a
// file in dir, with the port as its first argument and the extra words after it: its output
// lines, standard error included.
std::vector<std::string> RunPythonClient(const std::string &dir, const std::string &script,
                                         int port, const std::vector<std::string> &extra = {});
// The same for a Perl script (Net::LDAP, a second independent client), with the port only.
std::vector<std::string> RunPerlClient(const std::string &dir, const std::string &script,
                                       int port);

// A free TCP port on 127.0.0.1, below the ephemeral range (free_port.h; bound and released, so
// another test may still take it first).
int FreeLoopbackPort();

// A socket listening on a free port of 127.0.0.1, held while the record lives: a port that
// another program holds.
class HeldLoopbackPort {
 public:
  HeldLoopbackPort();
  ~HeldLoopbackPort();
  HeldLoopbackPort(const HeldLoopbackPort &) = delete;
  HeldLoopbackPort &operator=(const HeldLoopbackPort &) = delete;
  // 0 when no port could be taken.
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// The program started for a whole suite of tests, quiet, with an ldif database for cn=example
// in its directory's "db" whose root DN cn=admin,cn=example binds with the password "secret":
// the running server, or none after a test failure.
std::unique_ptr<VdsdServer> StartExampleServer(const std::string &program);

}  // namespace vds_test
