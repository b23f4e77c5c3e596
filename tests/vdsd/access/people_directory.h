// The directory the access tests on the real program share: a database of a given type for
// dc=example,dc=com on the user, cosine and inetOrgPerson schema files, whose root DN
// cn=admin,dc=example,dc=com binds with "secret", the start of a python3-ldap3 client that
// adds its suffix and ou=People, and the frame of a test over a table of database types.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "case_name.h"
#include "database_lines.h"
#include "vdsd_server.h"

namespace access_wire {

// The configuration of the database of the type given, followed by the access rules.
inline std::string PeopleDatabase(const std::string &backend, const std::string &rules) {
  const std::string files = VDS_SCHEMA_FILES_DIR;
  return "include " + files + "/rfc4519-user.schema\n" +
         "include " + files + "/rfc4524-cosine.schema\n" +
         "include " + files + "/rfc2798-inetorgperson.schema\n" +
         vds_test::DatabaseLines(backend, "dc=example,dc=com") + rules;
}

// The client's first lines: the server at the port given as its first argument, P the people's
// DN, conn(dn, password, connection options) a bound connection, admin the root DN's, and the
// suffix and ou=People added.
inline constexpr char kPeopleClientStart[] = R"py(import sys, ldap3
S = ldap3.Server('127.0.0.1', port=int(sys.argv[1]), get_info=ldap3.NONE)
P = 'ou=People,dc=example,dc=com'
def conn(dn=None, pw=None, **options):
    c = ldap3.Connection(S, user=dn, password=pw, **options)
    c.bind()
    return c
admin = conn('cn=admin,dc=example,dc=com', 'secret')
admin.add('dc=example,dc=com', ['domain'], {'dc': 'example'})
admin.add(P, ['organizationalUnit'], {'ou': 'People'})
)py";

// A test over a table of backend types: the real program on the people database of the type
// (the test's parameter), and a client that begins with kPeopleClientStart.
class PeopleOverTheWire : public ::testing::TestWithParam<const char *> {
 protected:
  // Starts the program with the access rules and runs the client: the lines it printed (none
  // when the program did not start).
  std::vector<std::string> RunClient(const std::string &rules, const std::string &client) {
    EXPECT_EQ(mkdir((server_.dir() + "/db").c_str(), 0700), 0);
    if (!server_.Start(PeopleDatabase(GetParam(), rules))) {
      ADD_FAILURE() << "the program did not start\n" << server_.log();
      return {};
    }
    return vds_test::RunPythonClient(server_.dir(), std::string(kPeopleClientStart) + client,
                                     server_.port());
  }

  // The program then ends cleanly.
  void TearDown() override {
    if (server_.running()) {
      EXPECT_EQ(server_.Stop(), 0) << server_.log();
    }
  }

  vds_test::VdsdServer server_{VDSD_PROGRAM_PATH};
};

// Names the cases of a table of backend types by the type.
struct ByBackend {
  std::string operator()(const ::testing::TestParamInfo<const char *> &info) const {
    return vds_test::CaseName(info.param);
  }
};

}  // namespace access_wire
