// The frame of the wire tests of the configuration tree: the real program started with -F
// (a configuration directory in its test directory), restarted from the directory alone, and
// python3-ldap3 running a list of operations against it, bound as cn=config.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "vdsd_server.h"

namespace vds_config_test {

// Runs the operations of ops.json in the server's directory, bound as cn=config: for each one
// "code message" (a search also prints "dn: DN" and "ATTR: VALUE" lines before it).
inline constexpr char kClient[] = R"(import sys, json, ldap3
port = int(sys.argv[1])
ops = json.load(open(sys.argv[2]))
c = ldap3.Connection(ldap3.Server('127.0.0.1', port=port, get_info=ldap3.NONE), 'cn=config',
                     'secret', auto_bind=True, raise_exceptions=False)
scopes = {'base': ldap3.BASE, 'one': ldap3.LEVEL, 'sub': ldap3.SUBTREE}
for o in ops:
    k = o['op']
    if k == 'add':
        c.add(o['dn'], attributes=o['attrs'])
    elif k == 'modify':
        c.modify(o['dn'], {a: [(getattr(ldap3, 'MODIFY_' + m), v)] for a, m, v in o['changes']})
    elif k == 'rename':
        c.modify_dn(o['dn'], o['rdn'], new_superior=o.get('sup'))
    elif k == 'bind':
        c.rebind(o['dn'], o['pw'])
    elif k == 'delete':
        c.delete(o['dn'])
    elif k == 'search':
        c.search(o['base'], o.get('filter', '(objectClass=*)'), scopes[o.get('scope', 'sub')],
                 attributes=o.get('attrs', ['1.1']))
        for e in c.response:
            if e['type'] != 'searchResEntry': continue
            print('dn: ' + e['dn'])
            for a in o.get('attrs', []):
                for v in e['raw_attributes'].get(a, []): print(a + ': ' + v.decode())
    print(c.result['result'], c.result['message'])
)";


class ConfigWireTest : public ::testing::Test {
 protected:
  // Makes the configuration directory and the other directories named in the test directory.
  void MakeDirs(std::initializer_list<const char *> dirs) {
    ASSERT_EQ(mkdir(Dir("/cfg").c_str(), 0700), 0);
    for (const char *d : dirs) ASSERT_EQ(mkdir(Dir(d).c_str(), 0700), 0) << d;
  }
  void TearDown() override {
    if (server_.running()) {
      EXPECT_EQ(server_.Stop(), 0) << server_.log();
    }
  }

  std::string Dir(const char *d) const { return server_.dir() + d; }

  // Converts the configuration file into the configuration directory and serves from both.
  void StartConverting(const std::string &config) {
    ASSERT_TRUE(server_.Start(config, {"-F", Dir("/cfg")})) << server_.log();
  }

  // Restarts the program from the configuration directory alone.
  void RestartFromDirectory() {
    ASSERT_EQ(server_.Stop(), 0) << server_.log();
    server_.set_config_file(false);
    ASSERT_TRUE(server_.Start("", {"-F", Dir("/cfg")})) << server_.log();
  }

  // The lines kClient prints for the operations.
  std::vector<std::string> Run(const std::string &ops_json) {
    const std::string path = server_.dir() + "/ops.json";
    std::ofstream(path) << ops_json;
    return vds_test::RunPythonClient(server_.dir(), kClient, server_.port(), {path});
  }

  vds_test::VdsdServer server_{VDSD_PROGRAM_PATH};
};

}  // namespace vds_config_test
