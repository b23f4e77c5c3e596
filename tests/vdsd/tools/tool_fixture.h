// The frame of the offline tools' tests: the real program run under a tool's name in a
// temporary directory, with a configuration the test writes (kvt databases in the directory),
// its standard input fed from a text and its outputs caught apart.
#pragma once

#include <gtest/gtest.h>

#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "case_name.h"
#include "database_lines.h"
#include "run_program.h"
#include "temp_dir.h"
#include "user_schema.h"
#include "vdsd_server.h"

namespace vds_tools_test {

inline const char kProgram[] = VDSD_PROGRAM_PATH;

// A database of the type for the suffix in the directory's subdirectory (created by the
// fixture).
inline std::string TypedDatabase(const std::string &type, const std::string &suffix,
                                 const std::string &subdir, const std::string &more = "") {
  return vds_test::DatabaseLines(type, suffix, subdir) + more;
}
inline std::string KvtDatabase(const std::string &suffix, const std::string &subdir,
                               const std::string &more = "") {
  return TypedDatabase("kvt", suffix, subdir, more);
}

// The line a tool logs once when it opens a kvt database and the configuration has no monitor
// database.
inline const std::string kMonitoringDisabled =
    "kvt_monitor_db_open: monitoring disabled; configure monitor database to enable\n";
// The same line of the bdb and hdb databases.
inline const std::string kBdbMonitoringDisabled =
    "bdb_monitor_db_open: monitoring disabled; configure monitor database to enable\n";

// The usage of a tool, as its usage text prints it.
inline std::string ToolUsage(const std::string &tool, const std::string &tail) {
  return "usage: " + tool +
         " [-v] [-d debuglevel] [-f configfile] [-F configdir] [-o <name>[=<value>]]" + tail;
}

inline const std::string kAddUsageTail =
    " [-c]\n\t[-g] [-n databasenumber | -b suffix]\n"
    "\t[-l ldiffile] [-j linenumber] [-q] [-u] [-s] [-w]\n";

// The log lines of the debug-line writer carry a time prefix of eight hexadecimal digits and a
// blank; the tests compare what follows.
inline std::string WithoutLogTimes(const std::string &text) {
  std::string out;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    end = end == std::string::npos ? text.size() : end + 1;
    std::size_t from = at;
    if (end - at > 9 && text[at + 8] == ' ' &&
        text.find_first_not_of("0123456789abcdef", at) == at + 8)
      from = at + 9;
    out.append(text, from, end - from);
    at = end;
  }
  return out;
}

// Whether the text has the shape of the pattern, where '9' stands for any decimal digit, 'x'
// for any hexadecimal digit, and every other character for itself.
inline bool Shaped(const std::string &text, const std::string &pattern) {
  if (text.size() != pattern.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char t = text[i], p = pattern[i];
    if (p == '9' ? !std::isdigit(static_cast<unsigned char>(t))
                 : p == 'x' ? !std::isxdigit(static_cast<unsigned char>(t)) : t != p)
      return false;
  }
  return true;
}

class ToolDir {
 public:
  const std::string &path() const { return dir_.path(); }
  std::string operator/(const std::string &name) const { return dir_ / name; }

  // Writes the configuration ("%DIR%" stands for the directory) and makes the database
  // directories it names inside the directory: its path.
  std::string Config(const std::string &body, const std::string &name = "vdsd.conf") {
    std::string text = vds_test::UserSchema() + body;
    for (std::size_t at; (at = text.find("%DIR%")) != std::string::npos;)
      text.replace(at, 5, dir_.path());
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      // Only directories inside the test's own directory are made.
      if (line.rfind("directory " + dir_.path() + "/", 0) == 0)
        std::filesystem::create_directories(line.substr(10));
    }
    Write(name, text);
    return dir_ / name;
  }

  void Write(const std::string &name, const std::string &text) const {
    std::ofstream out(dir_ / name, std::ios::binary);
    out << text;
  }

  std::string Read(const std::string &name) const {
    std::ifstream in(dir_ / name, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // Runs the program as the tool (argv[0] is the tool's name) in the directory.
  vds_test::Ran Run(const std::string &tool, const std::vector<std::string> &args,
                    const std::string &input = "",
                    const std::vector<std::string> &env = {}) const {
    return vds_test::RunProgram(kProgram, tool, args, dir_.path(), env, input);
  }

 private:
  vds_test::TempDir dir_;
};

// A small directory under dc=example,dc=com: the suffix, ou=people and the people named.
inline std::string ExampleLdif(const std::vector<std::string> &people = {"ann", "bob"}) {
  std::string text =
      "dn: dc=example,dc=com\nobjectClass: domain\ndc: example\n\n"
      "dn: ou=people,dc=example,dc=com\nobjectClass: organizationalUnit\nou: people\n\n";
  for (const std::string &cn : people)
    text += "dn: cn=" + cn + ",ou=people,dc=example,dc=com\nobjectClass: person\ncn: " + cn +
            "\nsn: " + cn + "\n\n";
  return text;
}

// A person entry record, with more attribute lines when given.
inline std::string Person(const std::string &dn, const std::string &cn,
                          const std::string &more = "") {
  return "dn: " + dn + "\nobjectClass: person\ncn: " + cn + "\nsn: " + cn + "\n" + more + "\n";
}

// The DNs of ExampleLdif(people), in load order.
inline std::vector<std::string> ExampleDns(const std::vector<std::string> &people) {
  std::vector<std::string> dns = {"dc=example,dc=com", "ou=people,dc=example,dc=com"};
  for (const std::string &cn : people) dns.push_back("cn=" + cn + ",ou=people,dc=example,dc=com");
  return dns;
}

// ExampleLdif({"ann", "bob"}) with the children before their parents: ann, then ou=people and
// the suffix, then bob.
inline std::string ChildrenFirstLdif() {
  return Person("cn=ann,ou=people,dc=example,dc=com", "ann") +
         "dn: ou=people,dc=example,dc=com\nobjectClass: organizationalUnit\nou: people\n\n"
         "dn: dc=example,dc=com\nobjectClass: domain\ndc: example\n\n" +
         Person("cn=bob,ou=people,dc=example,dc=com", "bob");
}
// What vdsadd -v reports for it: the child gets the ID after its two placeholders, which its
// parents then take.
inline const std::string kChildrenFirstAdded =
    "added: \"cn=ann,ou=people,dc=example,dc=com\" (00000003)\n"
    "added: \"ou=people,dc=example,dc=com\" (00000002)\n"
    "added: \"dc=example,dc=com\" (00000001)\n"
    "added: \"cn=bob,ou=people,dc=example,dc=com\" (00000004)\n";

// Writes the configuration and loads the LDIF with vdsadd: the configuration's path.
inline std::string Loaded(ToolDir &dir, const std::string &body, const std::string &ldif) {
  const std::string conf = dir.Config(body);
  const vds_test::Ran ran = dir.Run("vdsadd", {"-f", conf}, ldif);
  EXPECT_EQ(ran.status, 0) << ran.err;
  return conf;
}

// Prints, for every entry below the base (subtree, in the server's order), a "dn:" line and one
// "name: value" line per value of the attributes named after the base (all user attributes
// and the operational ones named, sorted by name and value).
inline const char kListScript[] = R"py(import sys, ldap3
S = ldap3.Server('127.0.0.1', port=int(sys.argv[1]), get_info=ldap3.NONE)
c = ldap3.Connection(S, user='cn=admin,dc=example,dc=com', password='secret', auto_bind=True)
base, names = sys.argv[2], sys.argv[3:]
c.search(base, '(objectClass=*)', attributes=names or ['*'])
for e in c.response:
    if e['type'] != 'searchResEntry': continue
    print('dn: ' + e['dn'])
    for name in sorted(e['raw_attributes'], key=str.lower):
        for v in sorted(e['raw_attributes'][name]):
            print('%s: %s' % (name, v.decode('utf-8', 'replace')))
print('result %d' % c.result['result'])
)py";

// Starts the real server on the configuration the directory holds (its databases already
// loaded), lists the entries below the base with kListScript, and stops it.
inline std::vector<std::string> ServedEntries(const ToolDir &dir, const std::string &base,
                                              const std::vector<std::string> &names = {}) {
  vds_test::VdsdServer server(kProgram);
  if (!server.Start(dir.Read("vdsd.conf"))) {
    ADD_FAILURE() << "the server did not start: " << server.log();
    return {};
  }
  std::vector<std::string> extra = {base};
  extra.insert(extra.end(), names.begin(), names.end());
  std::vector<std::string> lines = vds_test::RunPythonClient(dir.path(), kListScript,
                                                             server.port(), extra);
  EXPECT_EQ(server.Stop(), 0) << server.log();
  return lines;
}

// The "dn:" lines of a listing.
inline std::vector<std::string> DnsOf(const std::vector<std::string> &lines) {
  std::vector<std::string> dns;
  for (const std::string &l : lines)
    if (l.rfind("dn: ", 0) == 0) dns.push_back(l.substr(4));
  return dns;
}

struct Dialogue {
  int status;
  std::string screen;  // everything the terminal showed
};

// Runs the program as the tool on a new terminal (its standard input, output and error),
// typing each answer once the text before it has shown.
inline Dialogue OnTerminal(const std::string &tool, const std::vector<std::string> &args,
                           const std::vector<std::pair<std::string, std::string>> &script) {
  std::vector<std::string> words = {tool};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char *> argv;
  for (std::string &w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  int master = -1;
  const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) {
    execv(kProgram, argv.data());
    _exit(127);
  }
  Dialogue d{-1, ""};
  if (pid < 0) return d;
  std::size_t step = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    if (step < script.size() && d.screen.find(script[step].first) != std::string::npos) {
      const std::string &answer = script[step].second;
      if (write(master, answer.data(), answer.size()) != static_cast<ssize_t>(answer.size())) break;
      ++step;
      continue;
    }
    pollfd p{master, POLLIN, 0};
    if (std::chrono::steady_clock::now() > deadline || poll(&p, 1, 1000) < 0) break;
    if (p.revents == 0) continue;
    char buf[512];
    const ssize_t n = read(master, buf, sizeof buf);
    if (n <= 0) break;
    d.screen.append(buf, static_cast<std::size_t>(n));
  }
  close(master);
  int wstatus = 0;
  if (waitpid(pid, &wstatus, 0) == pid && WIFEXITED(wstatus)) d.status = WEXITSTATUS(wstatus);
  return d;
}

}  // namespace vds_tools_test
