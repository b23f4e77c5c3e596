// The configuration guide, docs/configuration.md, read as a test: every configuration block
// starts the real program through the fixture (a whole file, or the guide's first whole file
// with the block in its global section or at its end), after the shell blocks marked "run"
// have run; and the blocks the guide says more about do what it says: the access patterns, the
// limits an anonymous search meets, and TLS with the client configuration block. The guide's
// paths under /usr/local are those of an installed tree: here they lie in a directory of the
// test, but for the schema files, which come from the source tree.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "case_name.h"
#include "scripts/command.h"
#include "temp_dir.h"
#include "vdsd_server.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using scripts_test::RunCommand;

const char kProgram[] = VDSD_PROGRAM_PATH;
const std::string kGuide = std::string(SOURCE_DIR) + "/docs/configuration.md";
const std::string kSchemaDir = std::string(SOURCE_DIR) + "/servers/vdsd/schema/files";

// One fenced block of the guide: its language ("conf", "sh", "ldap.conf"), where a conf block
// goes ("whole", "global", "append"), its name ("#name"), whether a shell block runs, its text.
struct Block {
  std::string name;
  std::string language;
  std::string role;
  bool run = false;
  std::string text;
};

// A failing block is shown by its name.
void PrintTo(const Block &b, std::ostream *os) { *os << "#" << b.name; }

std::vector<Block> ReadGuide() {
  std::ifstream in(kGuide);
  std::vector<Block> blocks;
  Block *open = nullptr;
  for (std::string line; std::getline(in, line);) {
    if (open != nullptr) {
      if (line == "```") {
        open = nullptr;
      } else {
        open->text += line + "\n";
      }
      continue;
    }
    if (line.rfind("```", 0) != 0) continue;
    Block b;
    std::istringstream words(line.substr(3));
    words >> b.language;
    b.role = "whole";
    for (std::string w; words >> w;) {
      if (w[0] == '#') b.name = w.substr(1);
      if (w == "global" || w == "append") b.role = w;
      if (w == "run") b.run = true;
    }
    blocks.push_back(b);
    open = &blocks.back();
  }
  return blocks;
}

std::vector<Block> BlocksOf(const std::string &language) {
  std::vector<Block> found;
  for (const Block &b : ReadGuide()) {
    if (b.language == language) found.push_back(b);
  }
  return found;
}

void ReplaceAll(std::string *text, const std::string &from, const std::string &to) {
  for (std::size_t at = 0; (at = text->find(from, at)) != std::string::npos; at += to.size())
    text->replace(at, from.size(), to);
}

// The installed tree of the guide's paths, made once for the suite.
class InstalledTree {
 public:
  InstalledTree() {
    for (const char *d : {"etc/valdrine", "var/lib/valdrine", "var/run/valdrine",
                          "var/log/valdrine"})
      std::filesystem::create_directories(root_ / d);
  }
  // The text with the guide's paths put in this tree.
  std::string Installed(std::string text) const {
    ReplaceAll(&text, "/usr/local/share/valdrine/schema", kSchemaDir);
    ReplaceAll(&text, "/usr/local", root_.path());
    return text;
  }
  std::string path(const std::string &name) const { return root_ / name; }

 private:
  vds_test::TempDir root_;
};

// The configuration a block starts the program with: the root DN's password is "secret", and
// every directory named exists, empty.
std::string ConfigOf(const Block &block, const InstalledTree &tree) {
  std::string text = block.text;
  if (block.role != "whole") {
    const std::vector<Block> whole = BlocksOf("conf");
    std::string base = whole.empty() ? "" : whole.front().text;
    if (block.role == "append") {
      text = base + "\n" + block.text;
    } else {
      const std::size_t db = base.find("\ndatabase ");
      text = base.substr(0, db + 1) + block.text + base.substr(db + 1);
    }
  }
  text = tree.Installed(text);
  std::istringstream lines(text);
  std::string config;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("rootpw ", 0) == 0) line = "rootpw secret";
    if (line.rfind("directory ", 0) == 0) {
      const std::string dir = line.substr(10);
      std::filesystem::remove_all(dir);
      std::filesystem::create_directories(dir);
    }
    config += line + "\n";
  }
  return config;
}

// A python3-ldap3 client (an independent peer) with the root DN bound as "root" and helpers:
// bind(dn, password) gives a connection, show(what, c) prints the last result code.
constexpr char kPrelude[] = R"py(import sys, ldap3
S = ldap3.Server('127.0.0.1', port=int(sys.argv[1]), get_info=ldap3.NONE)
def bind(dn=None, pw=None):
    c = ldap3.Connection(S, user=dn, password=pw, raise_exceptions=False)
    c.bind()
    return c
def show(what, c):
    print(what, c.result['result'])
root = bind('cn=admin,dc=example,dc=com', 'secret')
B = 'dc=example,dc=com'
P = 'ou=People,' + B
ADMINS = 'cn=admins,ou=Groups,' + B
root.add(B, ['dcObject', 'organization'], {'dc': 'example', 'o': 'Example'})
root.add(P, ['organizationalUnit'], {'ou': 'People'})
root.add('ou=Groups,' + B, ['organizationalUnit'], {'ou': 'Groups'})
for u in ['ann', 'bob']:
    root.add('uid=%s,%s' % (u, P), ['inetOrgPerson'],
             {'uid': u, 'cn': u, 'sn': u, 'mail': u + '@example.com', 'title': 'Engineer',
              'telephoneNumber': '+44 20 7946 0000', 'userPassword': u + '-pw'})
root.add(ADMINS, ['groupOfNames'], {'cn': 'admins', 'member': 'uid=bob,' + P})
ann = bind('uid=ann,' + P, 'ann-pw')
bob = bind('uid=bob,' + P, 'bob-pw')
anonymous = bind()
def change(c, who, attr, value):
    c.modify('uid=%s,%s' % (who, P), {attr: [(ldap3.MODIFY_REPLACE, [value])]})
    return c.result['result']
)py";

// What each named block is said to do, as the client sees it.
using Check = std::function<void(vds_test::VdsdServer &, const InstalledTree &)>;

std::vector<std::string> RunChecks(vds_test::VdsdServer &server, const std::string &body) {
  return vds_test::RunPythonClient(server.dir(), std::string(kPrelude) + body, server.port());
}

void CheckAccess(vds_test::VdsdServer &server, const InstalledTree &) {
  EXPECT_THAT(RunChecks(server, R"py(
anonymous.search('uid=ann,' + P, '(objectClass=*)', ldap3.BASE, attributes=['*'])
print('anonymous reads', ' '.join(sorted(anonymous.response[0]['raw_attributes'])))
print('anonymous changes mail', change(anonymous, 'ann', 'mail', 'x@example.com'))
show('ann binds', ann)
print('ann changes her mail', change(ann, 'ann', 'mail', 'ann2@example.com'))
print('ann changes her title', change(ann, 'ann', 'title', 'Boss'))
print('ann changes bob\'s mail', change(ann, 'bob', 'mail', 'x@example.com'))
print('ann changes her password', change(ann, 'ann', 'userPassword', 'ann-new'))
print('bob changes ann\'s title', change(bob, 'ann', 'title', 'Chief Engineer'))
print('bob changes ann\'s password', change(bob, 'ann', 'userPassword', 'ann-newer'))
show('ann binds with the new password', bind('uid=ann,' + P, 'ann-newer'))
)py"),
              ElementsAre("anonymous reads cn mail objectClass sn telephoneNumber title uid",
                          "anonymous changes mail 8", "ann binds 0",
                          "ann changes her mail 0", "ann changes her title 50",
                          "ann changes bob's mail 50", "ann changes her password 0",
                          "bob changes ann's title 0", "bob changes ann's password 0",
                          "ann binds with the new password 0"));
}

void CheckLimits(vds_test::VdsdServer &server, const InstalledTree &) {
  EXPECT_THAT(RunChecks(server, R"py(
for n in range(520):
    root.add('cn=d%d,%s' % (n, B), ['device'], {'cn': 'd%d' % n})
for who, c in [('anonymous', anonymous), ('ann', ann), ('bob', bob), ('root', root)]:
    c.search(B, '(objectClass=device)', attributes=['1.1'])
    print(who, len([r for r in c.response if r['type'] == 'searchResEntry']), c.result['result'])
)py"),
              ElementsAre("anonymous 500 4", "ann 520 0", "bob 520 0", "root 520 0"));
}

// The client block, with its URL the server's, names the authority the clients trust: over
// ldaps, and over StartTLS with the authority from the environment instead.
void CheckTls(vds_test::VdsdServer &server, const InstalledTree &tree) {
  const std::vector<Block> clients = BlocksOf("ldap.conf");
  ASSERT_EQ(clients.size(), 1u);
  std::string client = tree.Installed(clients[0].text);
  ReplaceAll(&client, "ldaps://ldap.example.com/", server.ldaps_url());
  std::ofstream(server.dir() + "/ldap.conf") << client;
  EXPECT_THAT(RunChecks(server, "show('entries added', root)\n"),
              ElementsAre("entries added 0"));
  const std::string env = "env -u LDAPNOINIT HOME='" + server.dir() + "' ";
  const std::string search = std::string(DIRQUERY) + " -x -LLL -s base 1.1 2>&1";
  auto [ldaps, ldaps_status] = RunCommand(env + "LDAPCONF='" + server.dir() + "/ldap.conf' " +
                                          search);
  EXPECT_EQ(ldaps_status, 0) << ldaps;
  EXPECT_EQ(ldaps, "dn: dc=example,dc=com\n\n");
  auto [starttls, starttls_status] =
      RunCommand(env + "LDAPTLS_CACERT='" + tree.path("etc/valdrine/tls/ca.pem") + "' " +
                 DIRQUERY + " -x -ZZ -H " + server.ldap_url() +
                 " -LLL -s base -b dc=example,dc=com 1.1 2>&1");
  EXPECT_EQ(starttls_status, 0) << starttls;
  EXPECT_EQ(starttls, "dn: dc=example,dc=com\n\n");
}

// The log file holds a copy of what -d writes (the fixture runs the program with -d 256, the
// operations).
void CheckLogging(vds_test::VdsdServer &server, const InstalledTree &tree) {
  EXPECT_THAT(RunChecks(server, "show('entries added', root)\n"),
              ElementsAre("entries added 0"));
  std::ifstream in(tree.path("var/log/valdrine/vdsd.log"));
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_THAT(text.str(), HasSubstr(" BIND dn=\"cn=admin,dc=example,dc=com\" method=128\n"));
  EXPECT_THAT(server.log(), HasSubstr(" BIND dn=\"cn=admin,dc=example,dc=com\" method=128\n"));
}

// The relay's own restriction refuses writes below its suffix; reads reach the target, which
// holds no such entry; the rest of the tree takes writes.
void CheckRelay(vds_test::VdsdServer &server, const InstalledTree &) {
  EXPECT_THAT(RunChecks(server, R"py(
root.add('ou=Archive,' + B, ['organizationalUnit'], {'ou': 'Archive'})
show('add below the relay', root)
root.search('ou=Archive,' + B, '(objectClass=*)', ldap3.BASE)
print('read below the relay', root.result['result'], root.result['dn'])
root.add('ou=Elsewhere,' + B, ['organizationalUnit'], {'ou': 'Elsewhere'})
show('add elsewhere', root)
)py"),
              ElementsAre("add below the relay 53", "read below the relay 32 dc=example,dc=com",
                          "add elsewhere 0"));
}

const std::map<std::string, Check> &Checks() {
  static const std::map<std::string, Check> checks = {{"access", CheckAccess},
                                                      {"limits", CheckLimits},
                                                      {"logging", CheckLogging},
                                                      {"relay", CheckRelay},
                                                      {"tls", CheckTls}};
  return checks;
}

class GuideBlocks : public ::testing::TestWithParam<Block> {
 protected:
  // The shell blocks run first, in order, in the installed tree.
  static void SetUpTestSuite() {
    tree_ = std::make_unique<InstalledTree>();
    for (const Block &b : BlocksOf("sh")) {
      if (!b.run) continue;
      std::ofstream(tree_->path("block.sh")) << tree_->Installed(b.text);
      auto [out, status] = RunCommand("cd '" + tree_->path("") + "' && bash -e " +
                                      tree_->path("block.sh") + " 2>&1");
      EXPECT_EQ(status, 0) << b.text << out;
    }
  }
  static void TearDownTestSuite() { tree_.reset(); }
  static std::unique_ptr<InstalledTree> tree_;
};
std::unique_ptr<InstalledTree> GuideBlocks::tree_;

TEST_P(GuideBlocks, StartTheServer) {
  const Block &block = GetParam();
  vds_test::VdsdServer server(kProgram);
  const std::string config = ConfigOf(block, *tree_);
  server.set_ldaps(config.find("TLSCertificateFile") != std::string::npos);
  ASSERT_TRUE(server.Start(config)) << config << server.log();
  auto check = Checks().find(block.name);
  if (check != Checks().end()) check->second(server, *tree_);
  EXPECT_EQ(server.Stop(), 0) << server.log();
}

INSTANTIATE_TEST_SUITE_P(Guide, GuideBlocks, ::testing::ValuesIn(BlocksOf("conf")),
                         vds_test::ByName());

// The guide's blocks are as the test reads them: the first is a whole file, every one has a
// name of its own, and every check has its block.
TEST(ConfigurationGuide, BlocksAreNamedAndEveryCheckHasOne) {
  const std::vector<Block> conf = BlocksOf("conf");
  ASSERT_FALSE(conf.empty()) << kGuide;
  EXPECT_EQ(conf.front().role, "whole");
  std::map<std::string, int> names;
  for (const Block &b : conf) {
    EXPECT_FALSE(b.name.empty()) << b.text;
    EXPECT_EQ(++names[b.name], 1) << b.name;
  }
  for (const auto &[name, check] : Checks()) EXPECT_EQ(names.count(name), 1u) << name;
  bool runs = false;
  for (const Block &b : BlocksOf("sh")) runs = runs || b.run;
  EXPECT_TRUE(runs);
}

}  // namespace
