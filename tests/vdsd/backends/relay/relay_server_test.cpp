// The real vdsd with relay databases from its configuration file; requests come from
// python3-ldap3, an independent client. A relay over a kvt or an ldif database answers every
// operation with the target's entries and results; loops, a relay without a target and the
// relay's own root DN are answered by the relay; refused configurations end the program.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "case_name.h"
#include "database_lines.h"
#include "user_schema.h"
#include "vdsd_server.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

const char kProgram[] = VDSD_PROGRAM_PATH;

const std::string kSchema = vds_test::UserSchema();

// A target database of the type for dc=example,dc=com, with its root DN.
std::string Target(const std::string &type) {
  return vds_test::DatabaseLines(type, "dc=example,dc=com");
}

// The relay for ou=relayed below the target's suffix comes first, so that the frontend chooses
// it for its suffix; it has a root DN of its own.
const std::string kRelay =
    "database relay\nsuffix ou=relayed,dc=example,dc=com\nrelay dc=example,dc=com\n"
    "rootdn cn=keeper,ou=relayed,dc=example,dc=com\nrootpw keeper-pw\n";

// Each step prints what was done and its result code, or the DNs found.
constexpr char kOperationsClient[] = R"py(import sys, ldap3
S = ldap3.Server('127.0.0.1', port=int(sys.argv[1]), get_info=ldap3.NONE)
a = ldap3.Connection(S, user='cn=admin,dc=example,dc=com', password='secret')
a.bind()
R = 'ou=relayed,dc=example,dc=com'
def done(what):
    print(what, a.result['result'])
def found(what, base):
    a.search(base, '(objectClass=*)', attributes=['description'])
    print(what, a.result['result'], ' '.join(
        e['dn'] + ''.join('[%s]' % d for d in e['attributes'].get('description', []))
        for e in a.response))
a.add('dc=example,dc=com', ['domain'], {'dc': 'example'}); done('add the suffix')
a.add(R, ['organizationalUnit'], {'ou': 'relayed'}); done('add through the relay')
a.add('cn=a,' + R, ['person'], {'cn': 'a', 'sn': 'a', 'userPassword': 'a-pw'}); done('add a')
found('search', R)
a.compare('cn=a,' + R, 'sn', 'a'); done('compare true')
a.compare('cn=a,' + R, 'sn', 'b'); done('compare false')
a.modify('cn=a,' + R, {'description': [(ldap3.MODIFY_ADD, ['changed'])]}); done('modify')
a.modify_dn('cn=a,' + R, 'cn=b'); done('modify DN')
found('search after', R)
u = ldap3.Connection(S, user='cn=b,' + R, password='a-pw')
u.bind(); print('bind as the moved entry', u.result['result'])
a.delete('cn=b,' + R); done('delete')
a.delete('cn=none,' + R); done('delete a missing entry')
found('the target holds', 'dc=example,dc=com')
)py";

class RelayOverATarget : public ::testing::TestWithParam<const char *> {};

TEST_P(RelayOverATarget, AnswersEveryOperationWithTheTargetsEntriesAndResults) {
  vds_test::VdsdServer server(kProgram);
  ASSERT_EQ(mkdir((server.dir() + "/db").c_str(), 0700), 0);
  ASSERT_TRUE(server.Start(kSchema + kRelay + Target(GetParam()))) << server.log();
  const std::string R = "ou=relayed,dc=example,dc=com";
  EXPECT_THAT(vds_test::RunPythonClient(server.dir(), kOperationsClient, server.port()),
              ElementsAre("add the suffix 0", "add through the relay 0", "add a 0",
                          "search 0 " + R + " cn=a," + R, "compare true 6", "compare false 5",
                          "modify 0", "modify DN 0", "search after 0 " + R + " cn=b," + R + "[changed]",
                          "bind as the moved entry 0", "delete 0", "delete a missing entry 32",
                          "the target holds 0 dc=example,dc=com " + R))
      << server.log();
  EXPECT_EQ(server.Stop(), 0) << server.log();
}

INSTANTIATE_TEST_SUITE_P(Types, RelayOverATarget, ::testing::Values("kvt", "ldif"),
                         [](const ::testing::TestParamInfo<const char *> &info) {
                           return vds_test::CaseName(info.param);
                         });

// The relay database's own root DN binds without the target; any other DN goes to the target.
constexpr char kBindClient[] = R"py(import sys, ldap3
S = ldap3.Server('127.0.0.1', port=int(sys.argv[1]), get_info=ldap3.NONE)
for dn, pw in [('cn=keeper,ou=relayed,dc=example,dc=com', 'keeper-pw'),
               ('cn=keeper,ou=relayed,dc=example,dc=com', 'wrong'),
               ('cn=someone,ou=relayed,dc=example,dc=com', 'any')]:
    c = ldap3.Connection(S, user=dn, password=pw)
    c.bind()
    print(dn.split(',')[0], pw, c.result['result'])
)py";

TEST(RelayServer, TheRelaysRootDnBindsWithoutTheTarget) {
  vds_test::VdsdServer server(kProgram);
  ASSERT_EQ(mkdir((server.dir() + "/db").c_str(), 0700), 0);
  server.set_debug("260");  // the request lines and the kvt bind's own line
  ASSERT_TRUE(server.Start(kSchema + kRelay + Target("kvt"))) << server.log();
  EXPECT_THAT(vds_test::RunPythonClient(server.dir(), kBindClient, server.port()),
              ElementsAre("cn=keeper keeper-pw 0", "cn=keeper wrong 49", "cn=someone any 49"))
      << server.log();
  EXPECT_EQ(server.Stop(), 0) << server.log();
  EXPECT_THAT(server.log(), Not(HasSubstr("kvt_bind: dn: cn=keeper")));
  EXPECT_THAT(server.log(), HasSubstr("kvt_bind: dn: cn=someone,ou=relayed,dc=example,dc=com"));
}

// Two relays that point at each other, a relay without a directive, which selects itself, and
// the target they all stand before.
const std::string kLoops =
    "database relay\nsuffix ou=a,dc=example,dc=com\nrelay ou=b,dc=example,dc=com\n"
    "database relay\nsuffix ou=b,dc=example,dc=com\nrelay ou=a,dc=example,dc=com\n"
    "database relay\nsuffix ou=self,dc=example,dc=com\n";

constexpr char kLoopClient[] = R"py(import sys, ldap3
S = ldap3.Server('127.0.0.1', port=int(sys.argv[1]), get_info=ldap3.NONE)
a = ldap3.Connection(S, user='cn=admin,dc=example,dc=com', password='secret')
a.bind()
base = sys.argv[2]
if base == 'passwd':
    a.extend.standard.modify_password('cn=x,ou=self,dc=example,dc=com', None, 'new-pw')
else:
    a.search(base, '(objectClass=*)')
print(base, a.result['result'])
)py";

struct LoopCase {
  const char *name;
  const char *request;  // a search base, or "passwd" for a password change
  int code;
};

class RelayLoop : public ::testing::TestWithParam<LoopCase> {};

TEST_P(RelayLoop, IsAnsweredOnceAfterOneLogLine) {
  const LoopCase &k = GetParam();
  vds_test::VdsdServer server(kProgram);
  ASSERT_EQ(mkdir((server.dir() + "/db").c_str(), 0700), 0);
  ASSERT_TRUE(server.Start(kSchema + kLoops + Target("kvt"))) << server.log();
  EXPECT_THAT(vds_test::RunPythonClient(server.dir(), kLoopClient, server.port(), {k.request}),
              ElementsAre(std::string(k.request) + " " + std::to_string(k.code)))
      << server.log();
  EXPECT_EQ(server.Stop(), 0) << server.log();
  const std::string log = server.log();
  int lines = 0;
  for (std::size_t at = log.find("would call self"); at != std::string::npos;
       at = log.find("would call self", at + 1))
    ++lines;
  EXPECT_EQ(lines, 1) << log;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RelayLoop,
    ::testing::Values(LoopCase{"two relays entered at the first", "ou=a,dc=example,dc=com", 32},
                      LoopCase{"two relays entered at the second", "ou=b,dc=example,dc=com", 32},
                      LoopCase{"a relay that selects itself", "ou=self,dc=example,dc=com", 32},
                      // The relay leaves the extended result to the frontend to send.
                      LoopCase{"an extended operation without a target", "passwd", 32}),
    vds_test::ByName());

// ---- Refused configurations --------------------------------------------------------------------

struct RefusedCase {
  const char *name;
  const char *relay;  // the relay database's section
  const char *message;
};

class RefusedConfiguration : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(RefusedConfiguration, EndsTheProgramWithStatusOneAndItsText) {
  const RefusedCase &k = GetParam();
  vds_test::VdsdServer server(kProgram);
  ASSERT_EQ(mkdir((server.dir() + "/db").c_str(), 0700), 0);
  EXPECT_EQ(server.RunToExit(kSchema + Target("kvt") + k.relay), 1) << server.log();
  EXPECT_THAT(server.log(), HasSubstr(k.message)) << server.log();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedConfiguration,
    ::testing::Values(
        RefusedCase{"relay before suffix",
                    "database relay\nrelay dc=example,dc=com\nsuffix dc=relay\n",
                    "\"relay\" directive must appear after \"suffix\""},
        RefusedCase{"two suffixes",
                    "database relay\nsuffix dc=relay\nsuffix dc=other\nrelay dc=example,dc=com\n",
                    "relaying of multiple suffix database not supported"},
        RefusedCase{"relay to itself", "database relay\nsuffix dc=relay\nrelay dc=relay\n",
                    "relay dn \"dc=relay\" would call self in \"relay <dn>\" line"},
        RefusedCase{"a relay DN no database holds at open",
                    "database relay\nsuffix dc=relay\nrelay dc=nowhere\n",
                    "relay_back_db_open: cannot find database of relay dn \"dc=nowhere\" in "
                    "\"vdcRelay <dn>\""}),
    vds_test::ByName());

}  // namespace
