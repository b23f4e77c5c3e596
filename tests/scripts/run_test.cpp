// scripts/run tried as a new user would: it builds, makes the sample directory in a new
// directory, loads it and serves it in the foreground, printing the URL, the root DN, a sample
// user who can bind, a password command for the others and a search command, each of which
// works when pasted; python3-ldap3 and Net::LDAP, independent clients, add, search, modify and
// delete entries in it; Ctrl-C (SIGINT to the foreground process group) stops it cleanly, and a
// second run serves the same data, changes included, without loading. A port another program
// holds makes it show its server's error and end.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "command.h"
#include "temp_dir.h"
#include "vdsd_server.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using scripts_test::RunCommand;

// The first run builds the whole tree optimised (in a build root of its own, kept between test
// runs so that later runs only build what changed).
constexpr auto kStartLimit = std::chrono::minutes(20);
constexpr auto kStopLimit = std::chrono::seconds(60);

// scripts/run in a process group of its own, as a shell starts a foreground job, with its
// standard output and error read into one text as they come.
class RunScript {
 public:
  RunScript(int port, const std::string &data) {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      setpgid(0, 0);
      dup2(fds[1], 1);
      dup2(fds[1], 2);
      close(fds[0]);
      close(fds[1]);
      setenv("VDS_BUILD_ROOT", RUN_BUILD_ROOT, 1);
      const std::string p = std::to_string(port);
      execl("/bin/bash", "bash", RUN_SCRIPT, "-p", p.c_str(), data.c_str(), (char *)nullptr);
      _exit(127);
    }
    close(fds[1]);
    if (pid_ < 0) {
      close(fds[0]);
      return;
    }
    setpgid(pid_, pid_);
    reader_ = std::thread([this, fd = fds[0]] {
      char buf[4096];
      for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) {
        std::lock_guard<std::mutex> lock(mutex_);
        output_.append(buf, static_cast<size_t>(n));
        changed_.notify_all();
      }
      close(fd);
      std::lock_guard<std::mutex> lock(mutex_);
      ended_ = true;
      changed_.notify_all();
    });
  }

  ~RunScript() {
    if (pid_ > 0 && status_ == kRunning) {
      kill(-pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (reader_.joinable()) reader_.join();
  }

  // The rest of the line that begins with the prefix, once the script printed it; empty when
  // its output ended first or the limit passed.
  std::string WaitForLine(const std::string &prefix, std::chrono::seconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    std::string found;
    changed_.wait_for(lock, limit, [&] {
      std::istringstream in(output_);
      for (std::string line; std::getline(in, line);) {
        if (line.rfind(prefix, 0) == 0 && !in.eof()) {
          found = line.substr(prefix.size());
          return true;
        }
      }
      return ended_;
    });
    return found;
  }

  // Ctrl-C: SIGINT to the whole process group; then the exit status, or -1 when the script
  // did not end within the limit.
  int Interrupt(std::chrono::seconds limit) {
    kill(-pid_, SIGINT);
    return Wait(limit);
  }

  // The exit status once the script ended by itself, -1 past the limit.
  int Wait(std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (status_ == kRunning && std::chrono::steady_clock::now() < end) {
      int raw;
      if (waitpid(pid_, &raw, WNOHANG) == pid_) {
        status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (status_ != kRunning && reader_.joinable()) reader_.join();
    return status_ == kRunning ? -1 : status_;
  }

  std::string output() {
    std::lock_guard<std::mutex> lock(mutex_);
    return output_;
  }

 private:
  static constexpr int kRunning = -2;
  pid_t pid_ = -1;
  int status_ = kRunning;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string output_;
  bool ended_ = false;
};

// Each client prints one line per step: what was done and its result code, or what was found.
// Its arguments: the port and the file that holds the root DN's password.
constexpr char kPythonClient[] = R"(import sys, ldap3
S = ldap3.Server('127.0.0.1', port=int(sys.argv[1]), get_info=ldap3.NONE)
a = ldap3.Connection(S, user='cn=admin,dc=example,dc=com', password=open(sys.argv[2]).read())
a.bind()
print('bind', a.result['result'])
P = 'ou=People,dc=example,dc=com'
def count(f):
    a.search('dc=example,dc=com', f, search_scope=ldap3.SUBTREE, attributes=['1.1'])
    return len(a.response)
def show(dn, attrs):
    a.search(dn, '(objectClass=*)', search_scope=ldap3.BASE, attributes=attrs)
    if a.result['result'] != 0:
        return str(a.result['result'])
    r = a.response[0]['raw_attributes']
    return ' '.join('%s=%s' % (k, ','.join(v.decode() for v in r[k])) for k in attrs if k in r)
print('people', count('(objectClass=inetOrgPerson)'))
a.add('uid=pytest,' + P, ['inetOrgPerson', 'posixAccount'],
      {'uid': 'pytest', 'cn': 'Py Test', 'sn': 'Test', 'mail': 'pytest@example.com',
       'uidNumber': '20000', 'gidNumber': '5000', 'homeDirectory': '/home/pytest'})
print('add', a.result['result'])
print('found', show('uid=pytest,' + P, ['cn', 'mail']))
a.modify('uid=pytest,' + P, {'mail': [(ldap3.MODIFY_REPLACE, ['py@example.com'])],
                            'title': [(ldap3.MODIFY_ADD, ['Tester'])]})
print('modify', a.result['result'])
print('found', show('uid=pytest,' + P, ['mail', 'title']))
a.delete('uid=pytest,' + P)
print('delete', a.result['result'])
print('gone', show('uid=pytest,' + P, ['cn']))
a.modify('uid=aadams,' + P, {'title': [(ldap3.MODIFY_REPLACE, ['Chief Engineer'])]})
print('kept change', a.result['result'])
)";

constexpr char kPerlClient[] = R"(use strict; use warnings; use Net::LDAP;
my $l = Net::LDAP->new('127.0.0.1', port => $ARGV[0]) or die "$@";
open(my $f, '<', $ARGV[1]) or die; my $pw = do { local $/; <$f> };
print 'bind ', $l->bind('cn=admin,dc=example,dc=com', password => $pw)->code, "\n";
my $G = 'cn=perltest,ou=Groups,dc=example,dc=com';
sub show { my $r = $l->search(base => $G, scope => 'base', filter => '(objectClass=*)',
                              attrs => ['memberUid']);
           return $r->code if $r->code;
           return join(',', sort $r->entry(0)->get_value('memberUid')); }
print 'add ', $l->add($G, attrs => [objectClass => 'posixGroup', cn => 'perltest',
                                    gidNumber => 6000, memberUid => 'aadams'])->code, "\n";
print 'found ', show(), "\n";
print 'modify ', $l->modify($G, add => {memberUid => 'bhaddad'})->code, "\n";
print 'found ', show(), "\n";
my $r = $l->search(base => 'dc=example,dc=com', filter => '(&(objectClass=posixGroup)(memberUid=aadams))',
                   attrs => ['1.1']);
print 'groups of aadams ', join(' ', sort map { $_->dn } $r->entries), "\n";
print 'delete ', $l->delete($G)->code, "\n";
print 'gone ', show(), "\n";
)";

// Binds as the user of the DN with the password in the file and asks who it is.
constexpr char kUserClient[] = R"(import sys, ldap3
c = ldap3.Connection(ldap3.Server('127.0.0.1', port=int(sys.argv[1]), get_info=ldap3.NONE),
                     user=sys.argv[3], password=open(sys.argv[2]).read())
c.bind()
print('bind', c.result['result'])
print('who', c.extend.standard.who_am_i())
)";

constexpr char kSecondRunClient[] = R"(import sys, ldap3
c = ldap3.Connection(ldap3.Server('127.0.0.1', port=int(sys.argv[1]), get_info=ldap3.NONE),
                     auto_bind=True)
c.search('dc=example,dc=com', '(objectClass=inetOrgPerson)', attributes=['1.1'])
print('people', len(c.response))
c.search('uid=aadams,ou=People,dc=example,dc=com', '(objectClass=*)', search_scope=ldap3.BASE,
         attributes=['title'])
print('title', c.response[0]['raw_attributes']['title'][0].decode())
)";

// The lines a client printed, standard error included.
std::vector<std::string> RunClient(const std::string &dir, const std::string &interpreter,
                                   const std::string &name, const std::string &script,
                                   int port, const std::string &password_file,
                                   const std::string &dn = "") {
  const std::string path = dir + "/" + name;
  std::ofstream(path) << script;
  auto [out, status] = RunCommand(interpreter + " " + path + " " + std::to_string(port) + " " +
                                  password_file + " '" + dn + "' 2>&1");
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  if (status != 0) lines.push_back("exit " + std::to_string(status));
  return lines;
}

std::string FileText(const std::string &path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Whether a server the script started ended because another process held its port: the
// load's server logs to load.log, the one that serves to the script's output.
bool PortWasTaken(const std::string &output, const std::string &data) {
  constexpr char kInUse[] = "errno=98 ";
  return output.find(kInUse) != std::string::npos ||
         FileText(data + "/load.log").find(kInUse) != std::string::npos;
}

// scripts/run serving the directory on a free port, chosen again when another test took the
// one chosen before the script's server bound it (the first run builds first, which leaves a
// long while for that); null when it ended before serving. The URL the script printed is put
// in *url and the port in *port; *ended gets what each attempt that ended before serving
// printed (a load it made counts for the run that serves).
std::unique_ptr<RunScript> StartServing(const std::string &data, int *port, std::string *url,
                                        std::string *ended) {
  constexpr int kAttempts = 4;
  ended->clear();
  for (int attempt = 1;; ++attempt) {
    *port = vds_test::FreeLoopbackPort();
    auto run = std::make_unique<RunScript>(*port, data);
    *url = run->WaitForLine("URL: ", kStartLimit);
    if (!url->empty()) return run;
    const int status = run->Wait(kStopLimit);
    const std::string output = run->output();
    *ended += "scripts/run ended with status " + std::to_string(status) +
              " before serving:\n" + output;
    if (attempt < kAttempts && status == 1 && PortWasTaken(output, data)) continue;
    return nullptr;
  }
}

TEST(RunScript, ServesTheSampleToIndependentClientsStopsOnCtrlCAndReusesItsData) {
  vds_test::TempDir temp;
  const std::string data = temp / "sample";
  int port = 0;
  std::string shown_url, ended;
  {
    const std::unique_ptr<RunScript> serving = StartServing(data, &port, &shown_url, &ended);
    ASSERT_NE(serving, nullptr) << ended;
    RunScript &run = *serving;
    EXPECT_EQ(shown_url, "ldap://127.0.0.1:" + std::to_string(port) + "/");
    EXPECT_EQ(run.WaitForLine("Root DN: ", kStopLimit),
              "cn=admin,dc=example,dc=com (its password is in " + data + "/rootpw)");
    EXPECT_EQ(run.WaitForLine("Sample user: ", kStopLimit),
              "uid=aadams,ou=People,dc=example,dc=com (its password is in " + data +
                  "/aadams.pw)");
    const std::string rekey =
        run.WaitForLine("Other users have none until the root DN gives one: ", kStopLimit);

    // The search command as printed, pasted into a shell.
    const std::string search = run.WaitForLine("Search: ", kStopLimit);
    auto [found, search_status] = RunCommand(search + " 2>&1");
    EXPECT_EQ(search_status, 0) << search << "\n" << found;
    EXPECT_THAT(found, HasSubstr("\ndn: uid=aadams,ou=People,dc=example,dc=com\ncn: Ada Adams\n"
                                 "mail: aadams@example.com\ntitle: Head of Engineering\n"));

    // The sample user binds with the password in its file; another gets one with the password
    // command as printed, pasted with the new password typed twice, and binds with it.
    EXPECT_THAT(RunClient(temp.path(), "/usr/bin/python3", "user.py", kUserClient, port,
                          data + "/aadams.pw", "uid=aadams,ou=People,dc=example,dc=com"),
                ElementsAre("bind 0", "who dn:uid=aadams,ou=People,dc=example,dc=com"));
    EXPECT_THAT(rekey, HasSubstr(" -S uid=bhaddad,ou=People,dc=example,dc=com"));
    auto [rekeyed, rekey_status] =
        RunCommand("printf 'bh-pw\\nbh-pw\\n' | setsid -w " + rekey + " 2>&1");
    EXPECT_EQ(rekey_status, 0) << rekey << "\n" << rekeyed;
    std::ofstream(temp / "bhaddad.pw") << "bh-pw";
    EXPECT_THAT(RunClient(temp.path(), "/usr/bin/python3", "user.py", kUserClient, port,
                          temp / "bhaddad.pw", "uid=bhaddad,ou=People,dc=example,dc=com"),
                ElementsAre("bind 0", "who dn:uid=bhaddad,ou=People,dc=example,dc=com"));

    // The passwords are kept only in their files, readable by their owner alone; the
    // configuration holds the root DN's hash.
    struct stat st;
    ASSERT_EQ(stat((data + "/rootpw").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stat((data + "/aadams.pw").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stat(data.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    const std::string password = FileText(data + "/rootpw");
    EXPECT_GE(password.size(), 16u);
    EXPECT_THAT(FileText(data + "/vdsd.conf"), Not(HasSubstr(password)));
    EXPECT_THAT(FileText(data + "/vdsd.conf"), HasSubstr("\ndatabase kvt\n"));
    // The schema files are included from the directory's own copy, not from the checkout.
    EXPECT_THAT(FileText(data + "/vdsd.conf"),
                HasSubstr("\ninclude \"" + data + "/schema/rfc4519-user.schema\"\n"));
    EXPECT_THAT(FileText(data + "/vdsd.conf"), Not(HasSubstr(CHECKOUT_DIR)));

    EXPECT_THAT(RunClient(temp.path(), "/usr/bin/python3", "client.py", kPythonClient, port,
                          data + "/rootpw"),
                ElementsAre("bind 0", "people 300", "add 0",
                            "found cn=Py Test mail=pytest@example.com", "modify 0",
                            "found mail=py@example.com title=Tester", "delete 0", "gone 32",
                            "kept change 0"))
        << run.output();
    EXPECT_THAT(RunClient(temp.path(), "perl", "client.pl", kPerlClient, port,
                          data + "/rootpw"),
                ElementsAre("bind 0", "add 0", "found aadams", "modify 0",
                            "found aadams,bhaddad",
                            "groups of aadams cn=engineering,ou=Groups,dc=example,dc=com "
                            "cn=perltest,ou=Groups,dc=example,dc=com",
                            "delete 0", "gone 32"))
        << run.output();

    EXPECT_EQ(run.Interrupt(kStopLimit), 0) << run.output();
    EXPECT_THAT(run.output(), HasSubstr("vdsd stopped."));
    EXPECT_THAT(ended + run.output(), HasSubstr("Loading the sample directory into " + data));
  }
  {
    // Another program listening on the port, answering nothing: the script says its server
    // did not start and ends, instead of taking the other program's connection for its own
    // server's answer (and waiting on it forever).
    const int held = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(held, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(bind(held, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(held, 16), 0);
    ASSERT_EQ(getsockname(held, reinterpret_cast<sockaddr *>(&addr), &len), 0);
    RunScript blocked(ntohs(addr.sin_port), temp / "held");
    EXPECT_EQ(blocked.WaitForLine("URL: ", kStopLimit), "") << blocked.output();
    EXPECT_EQ(blocked.Wait(kStopLimit), 1) << blocked.output();
    EXPECT_THAT(blocked.output(), HasSubstr("\ndaemon: bind("));
    EXPECT_THAT(blocked.output(), HasSubstr(" failed errno=98 (Address already in use)\n"
                                            "vds_open_listener: failed on ldap://127.0.0.1:" +
                                            std::to_string(ntohs(addr.sin_port)) +
                                            "/\nscripts/run: vdsd did not start to load the "
                                            "sample"));
    close(held);
  }
  {
    const std::unique_ptr<RunScript> serving = StartServing(data, &port, &shown_url, &ended);
    ASSERT_NE(serving, nullptr) << ended;
    RunScript &again = *serving;
    EXPECT_EQ(shown_url, "ldap://127.0.0.1:" + std::to_string(port) + "/");
    EXPECT_THAT(ended + again.output(), Not(HasSubstr("Loading the sample directory")));
    EXPECT_THAT(RunClient(temp.path(), "/usr/bin/python3", "again.py", kSecondRunClient, port,
                          data + "/rootpw"),
                ElementsAre("people 300", "title Chief Engineer"))
        << again.output();
    EXPECT_EQ(again.Interrupt(kStopLimit), 0) << again.output();
  }
}

// A directory that holds something else is refused before anything is written to it, and
// usage errors are refused before anything is built.
TEST(RunScript, RefusesAForeignDirectoryAndBadArguments) {
  vds_test::TempDir temp;
  std::ofstream(temp / "notes.txt") << "not a sample\n";
  struct Case {
    std::vector<std::string> args;
    int status;
    const char *message;
  } cases[] = {
      {{temp.path()}, 1, "is not empty and holds no sample directory (no vdsd.conf)"},
      {{"-p", "0", temp / "x"}, 2, "scripts/run: not a port: 0"},
      {{"-p", "65536", temp / "x"}, 2, "scripts/run: not a port: 65536"},
      {{"-q"}, 2, "usage: scripts/run [-p PORT] [DIRECTORY]"},
      {{temp / "a", temp / "b"}, 2, "usage: scripts/run [-p PORT] [DIRECTORY]"},
  };
  for (const Case &c : cases) {
    std::string command = std::string("VDS_BUILD_ROOT=") + RUN_BUILD_ROOT + " bash " +
                          RUN_SCRIPT;
    for (const std::string &a : c.args) command += " '" + a + "'";
    auto [out, status] = RunCommand(command + " 2>&1");
    EXPECT_EQ(status, c.status) << command << "\n" << out;
    EXPECT_THAT(out, HasSubstr(c.message)) << command;
  }
  EXPECT_EQ(FileText(temp / "notes.txt"), "not a sample\n");
  struct stat st;
  EXPECT_NE(stat((temp / "x").c_str(), &st), 0);
}

}  // namespace
