// A compare that the frontend answers from the database's answer (hasSubordinates), on the real
// program with python3-ldap3 as the client, on kvt and hdb databases with and without an overlay:
// the database's rules decide it on the database's own record, an overlay or not, and when only
// disclose is granted the refusal says so (50) instead of hiding the entry (32).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "case_name.h"
#include "people_directory.h"
#include "vdsd_server.h"

namespace {

using ::testing::ElementsAre;

// Anyone reads below ou=Open, may only learn that the entries below ou=Shown exist, and sees
// nothing else.
constexpr char kRules[] =
    "access to dn.subtree=\"ou=Open,dc=example,dc=com\" by * read\n"
    "access to dn.subtree=\"ou=Shown,dc=example,dc=com\" by * disclose\n"
    "access to * by * none\n";

// Each compare prints the entry and the result code.
constexpr char kClient[] = R"py(
for ou in ('Open', 'Shown', 'Hidden'):
    admin.add('ou=%s,dc=example,dc=com' % ou, ['organizationalUnit'], {'ou': ou})
    admin.add('ou=child,ou=%s,dc=example,dc=com' % ou, ['organizationalUnit'], {'ou': 'child'})
print('adds', admin.result['result'])
anon = conn()
for dn in ('ou=Open', 'ou=child,ou=Open', 'ou=Shown', 'ou=Hidden'):
    anon.compare(dn + ',dc=example,dc=com', 'hasSubordinates', 'TRUE')
    print(dn, anon.result['result'])
)py";

// An overlay that decides no access itself.
constexpr char kOverlay[] = "overlay syncprov\n";

struct Database {
  const char *name;
  const char *backend;
  const char *overlay;  // lines after the rules
};

class CompareAccessOverTheWire : public ::testing::TestWithParam<Database> {
 protected:
  void TearDown() override {
    if (server_.running()) {
      EXPECT_EQ(server_.Stop(), 0) << server_.log();
    }
  }
  vds_test::VdsdServer server_{VDSD_PROGRAM_PATH};
};

TEST_P(CompareAccessOverTheWire, DatabaseRulesDecideHasSubordinates) {
  const Database &d = GetParam();
  ASSERT_EQ(mkdir((server_.dir() + "/db").c_str(), 0700), 0);
  ASSERT_TRUE(server_.Start(access_wire::PeopleDatabase(d.backend, kRules + std::string(d.overlay))))
      << server_.log();
  EXPECT_THAT(vds_test::RunPythonClient(server_.dir(),
                                        std::string(access_wire::kPeopleClientStart) + kClient,
                                        server_.port()),
              ElementsAre("adds 0", "ou=Open 6", "ou=child,ou=Open 5", "ou=Shown 50",
                          "ou=Hidden 32"))
      << server_.log();
}

INSTANTIATE_TEST_SUITE_P(Databases, CompareAccessOverTheWire,
                         ::testing::Values(Database{"kvt", "kvt", ""}, Database{"hdb", "hdb", ""},
                                           Database{"kvtBelowSyncprov", "kvt", kOverlay},
                                           Database{"hdbBelowSyncprov", "hdb", kOverlay}),
                         vds_test::ByName());

}  // namespace
